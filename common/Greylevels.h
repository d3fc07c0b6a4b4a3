// A panel's measured grey ramp: the grey a picture of the glass shows for
// each of the 16 codes 0, 17, ..., 255 it is sent. Read by the wall's layout
// and by the virtual panels, so both take the same text the same way.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

constexpr int kGreyLevelCount = 16;

// "0, 20, ..., 250": 16 integers 0..255, non-decreasing. False with the
// reason otherwise; `levels` is only changed on success.
bool ParseGreyLevels(const std::string& text, std::vector<uint8_t>& levels, std::string& why);
// What a byte shows on glass with that ramp: its code (byte / 17, rounded)
// as the ramp's value. An empty ramp shows the byte itself.
inline uint8_t GreyLevelShown(const std::vector<uint8_t>& levels, uint8_t byte) {
    return levels.size() == kGreyLevelCount ? levels[(byte + 8) / 17] : byte;
}
