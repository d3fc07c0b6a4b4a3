// A file descriptor closed by its last holder.
#pragma once

#include <unistd.h>

namespace panora {

// A file opened once, closed by its last holder: what is checked is what is read.
class OpenFile {
public:
    explicit OpenFile(int fd = -1) : fd_(fd) {}
    ~OpenFile() {
        if (fd_ >= 0)
            close(fd_);
    }
    OpenFile(const OpenFile&) = delete;
    OpenFile& operator=(const OpenFile&) = delete;
    int fd() const { return fd_; }

private:
    const int fd_;
};

} // namespace panora
