// An image object of the library for as long as a test needs it.
#pragma once

#include "vellin/api/Vellinapis.h"

namespace vellin_test {

class Image {
public:
    Image() : handle_(IMGAPICreateImage()) {}
    ~Image() { IMGAPIReleaseImage(handle_); }
    Image(const Image&) = delete;
    Image& operator=(const Image&) = delete;
    operator IMGHANDLE() const { return handle_; }

private:
    IMGHANDLE handle_;
};

} // namespace vellin_test
