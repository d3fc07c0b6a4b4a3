/*
 * Keeps one process-wide log in a TStrings sink and wraps critical sections so that waiting
 * threads keep pumping messages. MTInitial has to come first: it creates the lock shared by the
 * sink pointer, the appends and the mouse speed call. A message is formatted before that lock is
 * taken and added under it. MTFree saves the collected lines to a file, drops the sink and deletes
 * the lock.
 */
#include "common/Mytools.h"

#include "platform/Platform.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <vector>

namespace {

std::atomic<bool> gbIsInitialed{false};
CRITICAL_SECTION gstCSMTResource; // guards glpDebugMemo and every write into it
TStrings* glpDebugMemo = nullptr;
std::atomic<uint32_t> gu32MouseSpeed{10};

std::mutex gPrefixMutex; // guards gstLogFilePrefix
std::string gstLogFilePrefix;

void appendLine(const std::string& text) {
    if (!gbIsInitialed.load())
        return;
    MTProtectStart(&gstCSMTResource);
    try {
        // Tested under the lock, since MTSetLogSink may swap the pointer until then.
        if (glpDebugMemo)
            glpDebugMemo->Add(text);
    } catch (...) {
        // A failing sink loses this one message, never the caller's work.
    }
    MTProtectEnd(&gstCSMTResource);
}

// Tries a 512-byte stack buffer first. vsnprintf returns the full length, so 511 characters fit
// and 512 go to a heap buffer of 513 bytes. A formatting error gives an empty string.
std::string formatV(const char* format, va_list args) {
    char small[512];
    va_list copy;
    // The first pass uses up its va_list, so it gets a copy and args stays fresh for the second.
    va_copy(copy, args);
    int n = vsnprintf(small, sizeof(small), format, copy);
    va_end(copy);
    if (n < 0)
        return std::string();
    if (static_cast<size_t>(n) < sizeof(small))
        return std::string(small, static_cast<size_t>(n));
    std::vector<char> big(static_cast<size_t>(n) + 1);
    vsnprintf(big.data(), big.size(), format, args);
    return std::string(big.data(), static_cast<size_t>(n));
}

} // namespace

void MTInitial(TStrings* memo) {
    // exchange lets a single caller through; a second run would initialise a lock that may be
    // held.
    if (gbIsInitialed.exchange(true))
        return;
    InitializeCriticalSection(&gstCSMTResource);
    UINT speed = 10;
    if (SystemParametersInfoA(SPI_GETMOUSESPEED, 0, &speed, 0) != TRUE)
        speed = 10;
    gu32MouseSpeed = speed;
    MTProtectStart(&gstCSMTResource);
    MTSetLogToFile(glpDebugMemo, "Memo");
    glpDebugMemo = memo;
    MTProtectEnd(&gstCSMTResource);
}

void MTSetLogSink(TStrings* memo) {
    MTInitial(nullptr);
    MTProtectStart(&gstCSMTResource);
    glpDebugMemo = memo;
    MTProtectEnd(&gstCSMTResource);
}

void MTAddLogLine(TStrings* lines, const std::string& text) {
    if (!lines)
        return;
    // No lock exists before MTInitial, so the line is added directly, and here an exception from
    // Add reaches the caller.
    if (!gbIsInitialed.load()) {
        lines->Add(text);
        return;
    }
    MTProtectStart(&gstCSMTResource);
    try {
        lines->Add(text);
    } catch (...) {
    }
    MTProtectEnd(&gstCSMTResource);
}

void MTFree() {
    // Has to run before the lock is deleted, because it enters that lock.
    MTSetMouseSpeed(10);
    MTProtectStart(&gstCSMTResource);
    MTSetLogToFile(glpDebugMemo, "Memo");
    glpDebugMemo = nullptr;
    MTProtectEnd(&gstCSMTResource);
    DeleteCriticalSection(&gstCSMTResource);
}

void ShowDebugMessageM(const char* format, ...) {
    if (!gbIsInitialed.load() || !format)
        return;
    va_list args;
    va_start(args, format);
    std::string text = formatV(format, args);
    va_end(args);
    appendLine(text);
}

void ShowDebugMessageS(const std::string& text) {
    appendLine(text);
}

void MTSetLogFileNamePrefix(const std::string& prefix) {
    std::lock_guard<std::mutex> lock(gPrefixMutex);
    gstLogFilePrefix = prefix;
}

bool MTSetLogToFile(TStrings* memo, const std::string& name) {
    if (!memo)
        return true;
    std::string folder;
    GranteeCreateAPSubfolder("Log", &folder);
    SYSTEMTIME t;
    GetLocalTime(&t);
    char stamp[32];
    snprintf(stamp, sizeof(stamp), "%04u%02u%02u_%02u%02u%02u", t.wYear, t.wMonth, t.wDay, t.wHour, t.wMinute,
             t.wSecond);
    std::string prefix;
    {
        // Copied in a scope of its own so that gPrefixMutex is not held during the file write.
        std::lock_guard<std::mutex> lock(gPrefixMutex);
        prefix = gstLogFilePrefix;
    }
    return memo->SaveToFile(folder + prefix + name + "_" + stamp + ".log");
}

void MTProtectStart(CRITICAL_SECTION* cs) {
    while (!TryEnterCriticalSection(cs))
        platform::processMessages();
}

void MTProtectEnd(CRITICAL_SECTION* cs) {
    LeaveCriticalSection(cs);
}

// With tries at 3, two failed attempts pump messages and the third returns false without pumping.
bool MTTryProtectStart(CRITICAL_SECTION* cs, int tries) {
    for (int attempt = 1;; ++attempt) {
        if (TryEnterCriticalSection(cs))
            return true;
        if (tries > 0 && attempt >= tries)
            return false;
        platform::processMessages();
    }
}

void MTSetMouseSpeed(uint32_t speed) {
    if (speed >= 20)
        speed = 20;
    if (speed == 0)
        speed = gu32MouseSpeed.load();
    MTProtectStart(&gstCSMTResource);
    // The speed travels in the pointer argument itself, not behind it.
    SystemParametersInfoA(SPI_SETMOUSESPEED, 0, reinterpret_cast<void*>(static_cast<uintptr_t>(speed)),
                          SPIF_SENDCHANGE);
    MTProtectEnd(&gstCSMTResource);
}
