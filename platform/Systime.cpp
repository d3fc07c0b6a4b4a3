/*
 * Answers the Windows clock and sleep calls from the C++ clock and thread library. Both time calls
 * first ask a replaceable clock function, kept in one mutex-guarded global, and read the system
 * clock when none is installed. An installed clock serves UTC and local callers with the same
 * value.
 */
#include "platform/Platform.h"

#include <chrono>
#include <ctime>
#include <mutex>
#include <thread>

namespace {

std::mutex gClockMutex; // guards gClock
std::function<SYSTEMTIME()> gClock;

bool overridden(SYSTEMTIME* time) {
    std::lock_guard<std::mutex> lock(gClockMutex);
    // The clock function runs with the mutex held, so it must not call back into the time calls or
    // setClockOverride.
    if (!gClock)
        return false;
    *time = gClock();
    return true;
}

void fill(SYSTEMTIME* time, bool local) {
    using namespace std::chrono;
    auto now = system_clock::now();
    // One reading feeds both parts: 1700000000123 ms gives 1700000000 seconds and wMilliseconds
    // 123.
    auto ms = duration_cast<milliseconds>(now.time_since_epoch()).count();
    time_t secs = static_cast<time_t>(ms / 1000);
    struct tm tm {};
    if (local)
        localtime_r(&secs, &tm);
    else
        gmtime_r(&secs, &tm);
    time->wYear = static_cast<WORD>(tm.tm_year + 1900);
    time->wMonth = static_cast<WORD>(tm.tm_mon + 1);
    time->wDayOfWeek = static_cast<WORD>(tm.tm_wday);
    time->wDay = static_cast<WORD>(tm.tm_mday);
    time->wHour = static_cast<WORD>(tm.tm_hour);
    time->wMinute = static_cast<WORD>(tm.tm_min);
    time->wSecond = static_cast<WORD>(tm.tm_sec);
    time->wMilliseconds = static_cast<WORD>(ms % 1000);
}

} // namespace

void GetSystemTime(SYSTEMTIME* time) {
    if (!overridden(time))
        fill(time, false);
}

void GetLocalTime(SYSTEMTIME* time) {
    if (!overridden(time))
        fill(time, true);
}

void Sleep(DWORD milliseconds) {
    if (milliseconds == 0)
        std::this_thread::yield();
    else
        std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

namespace platform {

void setClockOverride(std::function<SYSTEMTIME()> clock) {
    std::lock_guard<std::mutex> lock(gClockMutex);
    gClock = std::move(clock);
}

} // namespace platform
