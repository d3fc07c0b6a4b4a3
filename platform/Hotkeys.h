// System-wide hotkeys on X11: key combinations grabbed on the root window of
// DISPLAY, so they fire whichever window has the focus. Xlib is loaded by
// name, as for capture. The stand-in for RegisterHotKey and WM_HOTKEY.
#pragma once

#include "platform/Winapi.h"

#include <cstdint>
#include <functional>
#include <string>

namespace platform {

// Windows modifier flags.
enum : uint32_t { MOD_ALT = 0x1, MOD_CONTROL = 0x2, MOD_SHIFT = 0x4, MOD_WIN = 0x8 };
constexpr UINT WM_HOTKEY = 0x0312;

// Receives (id, modifiers, virtual key) on the grabber's own thread.
using HotkeyHandler = std::function<void(int id, uint32_t modifiers, uint32_t virtualKey)>;

// Why hotkeys cannot work here (no libX11, no display); empty when they can.
std::string hotkeyStatus();
// Registers the combination of a virtual key (digits and letters as their
// ASCII codes) under `id`; false with the Windows error set when the X
// server refuses it (ERROR_HOTKEY_ALREADY_REGISTERED: another program holds
// it) or hotkeys are unavailable.
bool registerHotKey(int id, uint32_t modifiers, uint32_t virtualKey, HotkeyHandler handler);
bool unregisterHotKey(int id);

} // namespace platform
