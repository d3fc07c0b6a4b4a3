// The date a photograph was taken, read from the EXIF block of a JPEG or a
// TIFF, for captions and for ordering a slide show by date.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace panora {

// The date a photograph was taken, from its EXIF DateTimeOriginal (else DateTime) as "YYYY-MM-DD"; false when the file
// has none.
bool ExifDateOf(const std::string& path, std::string& date);
// The same of bytes in memory (a JPEG with an APP1 Exif segment, or a TIFF).
bool ExifDateOf(const uint8_t* data, size_t size, std::string& date);

} // namespace panora
