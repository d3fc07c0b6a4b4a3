/*
 * Gathers independent helpers for folder paths, error text, time ticks, file names, monitor
 * bounds, byte order and binding the functions of a loaded module. They keep no state between
 * calls: MTShowTimeDiff leaves its tick with the caller, and LoadDLLEntryTable writes through the
 * pointers in the caller's table.
 */
#include "common/Mytools.h"

#include "platform/Platform.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>

void GetAPWorkFullPath(std::string& out) {
    out = platform::programFolder();
}

void GetAPWorkSubfolderFullPath(const std::string& sub, std::string& out) {
    out = platform::programFolder() + sub;
    if (out.empty() || out.back() != '/')
        out += '/';
}

// The path comes back whatever mkdir returns, so an existing folder is no error and a failed
// creation shows only when the path is used.
std::string GranteeCreateDir(const std::string& base, const std::string& sub) {
    std::string path = base;
    if (!path.empty() && path.back() != '/')
        path += '/';
    path += sub;
    if (path.empty() || path.back() != '/')
        path += '/';
    // One level only: a missing parent is left for the caller to notice.
    mkdir(path.c_str(), 0777);
    return path;
}

void GranteeCreateAPSubfolder(const std::string& sub, std::string* out) {
    std::string path = GranteeCreateDir(platform::userFolder(platform::FileKind::State), sub);
    if (out)
        *out = path;
}

std::string DecodeErrorToString(DWORD code, bool plain) {
    std::string text = platform::errorText(code);
    if (text.empty())
        text = "Unknow";
    else if (text.size() >= 2) {
        std::string tail = text.substr(text.size() - 2);
        if (tail == "\r\n" || tail == "\n\r")
            text.resize(text.size() - 2);
    }
    if (plain)
        return text;
    char head[16];
    snprintf(head, sizeof(head), "%08X", code);
    return std::string(head) + " - " + text;
}

std::string GetErrorString() {
    return DecodeErrorToString(GetLastError(), false);
}

// Runs from 0 to 3599999 and then restarts, so two ticks are compared through MTTickDiff.
uint32_t GetSystemTimeMills() {
    SYSTEMTIME t;
    GetSystemTime(&t);
    return t.wMinute * 60000u + t.wSecond * 1000u + t.wMilliseconds;
}

uint32_t MTTickDiff(uint32_t now, uint32_t last) {
    // The tick restarts every hour; a plain subtraction would report ~4e9 ms.
    constexpr uint32_t kHour = 3600000;
    // With last 3599000 and now 500 this gives 500 + 3600000 - 3599000 = 1500 ms. Gaps of an hour
    // or more lose their whole hours.
    return now >= last ? now - last : now + kHour - last;
}

// A last of 0 means no earlier tick. A call with show false clears it, returns 0 and stores a new
// starting point; a following call with show true logs the time since then.
uint32_t MTShowTimeDiff(const std::string& text, uint32_t& now, uint32_t& last, bool show) {
    if (!show)
        last = 0;
    now = GetSystemTimeMills();
    uint32_t diff = last == 0 ? 0 : MTTickDiff(now, last);
    last = now;
    if (show)
        ShowDebugMessageM("Exeuting Time - (%08u:%08u:: %s done\n\r", now, diff, text.c_str());
    return diff;
}

std::string GenerateFileName(const std::string& prefix, const std::string& extension) {
    SYSTEMTIME t;
    GetLocalTime(&t);
    char stamp[32];
    snprintf(stamp, sizeof(stamp), "%02u%02u_%02u%02u%02u", t.wMonth, t.wDay, t.wHour, t.wMinute, t.wSecond);
    return prefix + stamp + "." + extension;
}

RECT MTGetScreenWorkArea() {
    RECT area{0, 0, 0, 0};
    std::vector<RECT> all = platform::monitors();
    if (all.empty())
        return area;
    // Starts from a real monitor, since a zero rectangle would pull the origin into the union: a
    // single monitor spanning 1920 to 3840 would come out as 0 to 3840.
    area = all.front();
    for (size_t i = 1; i < all.size(); ++i) {
        area.left = std::min(area.left, all[i].left);
        area.top = std::min(area.top, all[i].top);
        area.right = std::max(area.right, all[i].right);
        area.bottom = std::max(area.bottom, all[i].bottom);
    }
    return area;
}

void MTSwapDWordStr(void* dst, const void* src) {
    auto* d = static_cast<uint8_t*>(dst);
    const auto* s = static_cast<const uint8_t*>(src);
    // All four bytes are read before one is written, so dst may be src: 11 22 33 44 becomes 44 33
    // 22 11.
    uint8_t tmp[4] = {s[3], s[2], s[1], s[0]};
    std::copy(tmp, tmp + 4, d);
}

void MTSwapWordStr(void* dst, const void* src) {
    auto* d = static_cast<uint8_t*>(dst);
    const auto* s = static_cast<const uint8_t*>(src);
    uint8_t tmp[2] = {s[1], s[0]};
    std::copy(tmp, tmp + 2, d);
}

bool LoadDLLEntryTable(HMODULE module, const _TDLL_ENTRY_TABLE* table, int count) {
    bool ok = true;
    for (int i = 0; i < count; ++i) {
        const _TDLL_ENTRY_TABLE& row = table[i];
        if (!row.lppProcAddr)
            continue;
        *row.lppProcAddr = GetProcAddress(module, row.lpszProcName);
        // A missing function leaves its pointer null and the loop goes on, so each gap is logged
        // and the functions found stay bound.
        if (!*row.lppProcAddr) {
            ShowDebugMessageM("[%s] Cant find API(%s) from (%08X)\n\r", "ERROR", row.lpszProcName,
                              static_cast<uint32_t>(reinterpret_cast<uintptr_t>(module)));
            ok = false;
        }
    }
    return ok;
}

// Clears the pointers but does not unload the module.
bool ReleaseDLLEntryTable(HMODULE, const _TDLL_ENTRY_TABLE* table, int count) {
    for (int i = 0; i < count; ++i)
        if (table[i].lppProcAddr)
            *table[i].lppProcAddr = nullptr;
    return true;
}
