// Resizing 8-bit grey pictures: the fit of a whole wall's picture is the
// largest piece of work between the decoder and the panels.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vellin {

// A grey plane: rows of `width` bytes, `stride` bytes apart.
struct TGreyPlane {
    uint8_t* bits;
    int width;
    int height;
    ptrdiff_t stride;
};

// Bilinear (triangle) resampling, widened by the factor when shrinking so
// that every source pixel counts; the rows are shared out to the cores.
// Throws std::bad_alloc when memory runs out; `to` is then incomplete.
void ResizeGrey(const TGreyPlane& from, const TGreyPlane& to);

} // namespace vellin
