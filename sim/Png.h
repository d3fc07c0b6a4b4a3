// A small PNG writer for the virtual panels' pictures.
#pragma once

#include <cstdint>
#include <string>

namespace sim {

// Writes 8-bit grey (channels 1) or RGB (channels 3) rows, top row first.
// The file is replaced in one rename, so a viewer never sees half a picture.
bool writePng(const std::string& path, int width, int height, int channels, const uint8_t* pixels);

} // namespace sim
