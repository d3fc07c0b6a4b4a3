// What the decoder knows of a picture before any of its pixels: which of the
// six formats its first bytes name, and the size and depth its header
// states, for a budget that refuses a picture before anything is allocated
// for it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace panora {

// The image library's codes of the formats taken (IMG_FORMAT_* of the API).
enum class TPictureFormat : int {
    Unknown = -1,
    Bmp = 0,
    Jpeg = 2,
    Png = 13,
    Tiff = 18,
    Gif = 25,
    Webp = 35,
};

// The one format the first bytes are the signature of; Unknown for anything
// else, whatever else they hold.
TPictureFormat SniffPicture(const uint8_t* data, size_t size);
const char* PictureFormatName(TPictureFormat format);
// The file name extension of the format ("jpg", "png", ...; "bin" for Unknown).
const char* PictureExtension(TPictureFormat format);

struct TPictureHeader {
    uint32_t u32Width = 0;
    uint32_t u32Height = 0;
    // Bytes a decoded pixel takes at the depth the header states (a 16-bit
    // RGBA PNG: 8), before any conversion.
    uint32_t u32BytesPerPixel = 0;
};

// Reads the size and depth of the first picture; false, with a reason, when
// the header is cut short or states no picture.
bool ReadPictureHeader(const uint8_t* data, size_t size, TPictureFormat format, TPictureHeader& header,
                       std::string& reason);

struct TPictureBudget {
    uint64_t u64MaxPixels = uint64_t{64} << 20;
    // The decoded picture at its header's depth: 64 megapixels of 4 bytes.
    uint64_t u64MaxBytes = uint64_t{256} << 20;
};

// False, with a reason, when the header's picture is beyond the budget.
bool WithinBudget(const TPictureHeader& header, const TPictureBudget& budget, std::string& reason);

} // namespace panora
