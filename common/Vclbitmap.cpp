/*
 * Holds a raster image as rows of pixels plus a grey or caller-set palette, over memory that the
 * bitmap either owns or merely borrows. The bits pointer serves both cases: it equals the owning
 * pointer after an allocation, while a wrapped buffer leaves the owner null. Sizing, format
 * changes and copies go through one allocator, which replaces the old buffer only once the new one
 * exists. Pixel access goes through the bounds-checked row lookup, and indexed formats then
 * resolve their value in the palette.
 */
#include "common/Vclbitmap.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <new>
#include <utility>

namespace {

// Bytes that hold pixels, without padding: 10 pixels at 1 bit give (10 + 7) / 8 = 2. The 64-bit
// width keeps the product from overflowing int.
int64_t packedRowBytes(int64_t width, int bpp) {
    return (width * bpp + 7) / 8;
}

// DIB rows: whole 32-bit words.
int64_t paddedRowBytes(int64_t width, int bpp) {
    // Three pixels at 24 bits are 72 bits: (72 + 31) / 32 = 3 words, so 12 bytes for 9 bytes of
    // pixels.
    return (width * bpp + 31) / 32 * 4;
}

// Red sits in the lowest byte, the reverse of the blue-first order of the pixels in memory.
TColor rgb(uint8_t r, uint8_t g, uint8_t b) {
    return r | (g << 8) | (b << 16);
}

} // namespace

int TBitmap::PaletteSize(TPixelFormat pf) {
    switch (pf) {
    case pf1bit:
        return 2;
    case pf4bit:
        return 16;
    case pf8bit:
        return 256;
    default:
        return 0;
    }
}

TBitmap::TBitmap(TBitmap&& other) noexcept {
    Take(other);
}

TBitmap& TBitmap::operator=(TBitmap&& other) noexcept {
    // Taking from itself would end by clearing its own palette.
    if (this != &other)
        Take(other);
    return *this;
}

// The moved-from bitmap is left empty rather than pointing at memory it lost.
void TBitmap::Take(TBitmap& other) noexcept {
    fOwned = std::move(other.fOwned);
    fBits = std::exchange(other.fBits, nullptr);
    fWidth = std::exchange(other.fWidth, 0);
    fHeight = std::exchange(other.fHeight, 0);
    fStride = std::exchange(other.fStride, 0);
    fPixelFormat = std::exchange(other.fPixelFormat, pfDevice);
    fPalette = std::move(other.fPalette);
    other.fPalette.clear();
}

// Borrows the caller's memory, which must outlive its use here. Unusable arguments, a negative
// stride among them, give an empty bitmap that still has the format and its palette.
TBitmap TBitmap::Wrap(uint8_t* bits, int width, int height, int stride, TPixelFormat pf) {
    TBitmap bitmap;
    bitmap.fPixelFormat = pf;
    bitmap.ResetPalette();
    int bpp = BitsPerPixel(pf);
    if (bits == nullptr || width <= 0 || height <= 0 || bpp == 0 || stride < packedRowBytes(width, bpp))
        return bitmap;
    bitmap.fBits = bits;
    bitmap.fWidth = width;
    bitmap.fHeight = height;
    bitmap.fStride = stride;
    return bitmap;
}

void TBitmap::Assign(const TBitmap& source) {
    if (&source == this)
        return;
    // The copy is built aside, so a source that wraps this bitmap's own pixels stays readable
    // until Take releases them.
    TBitmap copy;
    copy.fPixelFormat = source.fPixelFormat;
    copy.SetSizeForOverwrite(source.fWidth, source.fHeight);
    // Only pixel bytes are copied, since a wrapped source may have another stride than the copy.
    size_t rowBytes = static_cast<size_t>(packedRowBytes(source.fWidth, source.BitsPerPixel()));
    for (int y = 0; y < source.fHeight && rowBytes > 0; ++y)
        std::memcpy(copy.ScanLine(y), source.ScanLine(y), rowBytes);
    copy.fPalette = source.fPalette;
    Take(copy);
}

void TBitmap::SetPixelFormat(TPixelFormat pf) {
    if (pf == fPixelFormat)
        return;
    fPixelFormat = pf;
    ResetPalette();
    // The old pixels are not converted: success gives a zeroed buffer, and failure empties the
    // bitmap, because the old buffer's layout no longer matches the format.
    if (!SetSize(fWidth, fHeight))
        SetSize(0, 0);
}

bool TBitmap::SetSize(int width, int height) {
    return Allocate(width, height, true);
}

bool TBitmap::SetSizeForOverwrite(int width, int height) {
    // Reuses only memory it owns, old pixels included; a wrapped bitmap gets a buffer of its own,
    // so the borrowed one is not overwritten.
    if (fOwned && fBits == fOwned.get() && width == fWidth && height == fHeight)
        return true;
    return Allocate(width, height, false);
}

bool TBitmap::Allocate(int width, int height, bool zeroed) {
    if (width < 0 || height < 0)
        return false;
    const int bpp = BitsPerPixel();
    const int64_t stride = paddedRowBytes(width, bpp);
    if (stride > INT_MAX)
        return false;
    const size_t bytes = static_cast<size_t>(stride) * static_cast<size_t>(height);
    std::unique_ptr<uint8_t[]> pixels;
    if (bytes > 0) {
        pixels.reset(zeroed ? new (std::nothrow) uint8_t[bytes]() : new (std::nothrow) uint8_t[bytes]);
        if (!pixels)
            return false;
        // Rows are written whole by the caller, their padding never.
        const auto row = static_cast<size_t>(packedRowBytes(width, bpp));
        if (!zeroed && row < static_cast<size_t>(stride))
            for (int y = 0; y < height; ++y)
                std::memset(pixels.get() + size_t(y) * size_t(stride) + row, 0, size_t(stride) - row);
    }
    // Nothing was changed before this point, so a failed call leaves the previous image intact.
    fOwned = std::move(pixels);
    fBits = fOwned.get();
    fWidth = width;
    fHeight = height;
    fStride = static_cast<int>(stride);
    return true;
}

int TBitmap::BitsPerPixel(TPixelFormat pf) {
    switch (pf) {
    case pf1bit:
        return 1;
    case pf4bit:
        return 4;
    case pf8bit:
        return 8;
    case pf15bit:
    case pf16bit:
        return 16;
    case pf24bit:
        return 24;
    case pf32bit:
        return 32;
    default:
        return 0;
    }
}

uint8_t* TBitmap::ScanLine(int y) {
    return const_cast<uint8_t*>(static_cast<const TBitmap*>(this)->ScanLine(y));
}

const uint8_t* TBitmap::ScanLine(int y) const {
    if (fBits == nullptr || y < 0 || y >= fHeight)
        return nullptr;
    return fBits + static_cast<ptrdiff_t>(y) * fStride;
}

TColor TBitmap::GetPixel(int x, int y) const {
    const uint8_t* row = ScanLine(y);
    if (row == nullptr || x < 0 || x >= fWidth)
        return clNone;
    int index;
    switch (fPixelFormat) {
    case pf1bit:
        // The leftmost pixel is the highest bit: x = 10 reads byte 1, shifted right by 5.
        index = (row[x / 8] >> (7 - x % 8)) & 1;
        break;
    case pf4bit:
        // Even x takes the high half of the byte, odd x the low half.
        index = x % 2 ? row[x / 2] & 0x0F : row[x / 2] >> 4;
        break;
    case pf8bit:
        index = row[x];
        break;
    case pf24bit:
        return rgb(row[3 * x + 2], row[3 * x + 1], row[3 * x]);
    case pf32bit:
        return rgb(row[4 * x + 2], row[4 * x + 1], row[4 * x]);
    default:
        return clNone;
    }
    // The index always fits: ResetPalette sizes the palette to the format's full range, and
    // SetPaletteEntries never resizes it.
    const TPaletteEntry& e = fPalette[static_cast<size_t>(index)];
    return rgb(e.peRed, e.peGreen, e.peBlue);
}

bool TBitmap::SetPixel(int x, int y, TColor color) {
    uint8_t* row = ScanLine(y);
    if (row == nullptr || x < 0 || x >= fWidth || (fPixelFormat != pf24bit && fPixelFormat != pf32bit))
        return false;
    uint8_t* p = row + static_cast<ptrdiff_t>(x) * (BitsPerPixel() / 8);
    // Stored as blue, green, red; the fourth byte of a 32-bit pixel keeps its value.
    p[0] = static_cast<uint8_t>(color >> 16);
    p[1] = static_cast<uint8_t>(color >> 8);
    p[2] = static_cast<uint8_t>(color);
    return true;
}

int TBitmap::GetPaletteEntries(int start, int count, TPaletteEntry* out) const {
    int size = static_cast<int>(fPalette.size());
    if (out == nullptr || start < 0 || start >= size || count <= 0)
        return 0;
    // Clamped to the palette's end: start 250 and count 10 of 256 entries give 6.
    int n = std::min(count, size - start);
    std::copy_n(fPalette.begin() + start, n, out);
    return n;
}

int TBitmap::SetPaletteEntries(int start, int count, const TPaletteEntry* in) {
    int size = static_cast<int>(fPalette.size());
    if (in == nullptr || start < 0 || start >= size || count <= 0)
        return 0;
    int n = std::min(count, size - start);
    std::copy_n(in, n, fPalette.begin() + start);
    return n;
}

// A fresh palette is a grey ramp from black to white.
void TBitmap::ResetPalette() {
    int n = TBitmap::PaletteSize(fPixelFormat);
    fPalette.assign(static_cast<size_t>(n), TPaletteEntry{});
    for (int i = 0; i < n; ++i) {
        // With 16 entries the step is 17, ending at 255. Any n that enters the loop is at least 2,
        // so the divisor is not zero.
        uint8_t grey = static_cast<uint8_t>(i * 255 / (n - 1));
        fPalette[static_cast<size_t>(i)] = {grey, grey, grey, 0};
    }
}
