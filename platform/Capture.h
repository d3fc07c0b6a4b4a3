// Window and screen capture over Xlib, loaded by name at the first capture
// so that hosts without X still load. A window is an X11 window id; 0 is the
// whole screen (the root window of DISPLAY).
#pragma once

#include "platform/Winapi.h"

#include <cstdint>
#include <string>
#include <vector>

namespace platform {

struct CapturedImage {
    int width = 0;
    int height = 0;
    std::vector<uint8_t> bgr; // top row first, 3 bytes a pixel (blue, green, red), rows packed
};

// Captures the window's contents; a Windows code, 0 on success.
DWORD captureWindow(uint64_t window, CapturedImage& out);
// The window's size as (0, 0, width, height); false without X or for a bad window.
bool windowRect(uint64_t window, RECT* rect);
// Why capture cannot work here (no libX11, no display); empty when it can.
std::string captureStatus();

} // namespace platform
