// What the library reads of a picture's metadata itself, without FreeImage:
// the EXIF orientation (tag 0x0112 of the first IFD) from a JPEG's APP1
// "Exif" segment, a TIFF's own first IFD or a WebP's EXIF chunk; and the
// picture's bytes with that metadata left out, for the decoder. Everything
// works on the bytes in memory; a file is read whole first.
#pragma once

#include "vellin/image/Dllfibitmap.h"

#include <cstdint>
#include <string>
#include <vector>

// 1 to 8 as the tag states it; 1 (as stored) for other formats, a file
// without the tag, and anything malformed or cut short.
uint32_t ExifOrientationOf(const uint8_t* data, size_t size, FREE_IMAGE_FORMAT format);
// The same of a file; 1 when it cannot be read.
uint32_t ExifOrientationOf(const std::string& path, FREE_IMAGE_FORMAT format);

// Orientations 5 to 8 turn the picture a quarter: its sides swap.
constexpr bool ExifTurnsAcross(uint32_t orientation) {
    return orientation >= 5 && orientation <= 8;
}

// True for the formats whose metadata ReadWithoutMetadata leaves out.
bool HasStrippableMetadata(FREE_IMAGE_FORMAT format);
// A JPEG without its APP1 to APP13, APP15 and comment segments before the
// first scan, or a WebP without its EXIF and XMP chunks; false, with nothing
// in `bytes`, when its structure runs past its end.
bool WithoutMetadata(const uint8_t* data, size_t size, FREE_IMAGE_FORMAT format, std::vector<uint8_t>& bytes);

// A regular file's bytes (at most 4 GiB, what FreeImage's memory streams
// take); false, with nothing in `bytes`, when it cannot be read.
bool ReadWholeFile(const std::string& path, std::vector<uint8_t>& bytes);
