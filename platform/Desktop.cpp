/*
 * Answers desktop questions from state held in the process: the monitor list comes from a
 * replaceable provider, and the mouse speed is a stored number that is not passed on to a real
 * pointer.
 */
#include "platform/Platform.h"

#include <atomic>
#include <mutex>

namespace {

std::mutex gMonitorMutex; // guards gMonitors
platform::MonitorProvider gMonitors;
std::atomic<UINT> gMouseSpeed{10};

} // namespace

namespace platform {

void setMonitorProvider(MonitorProvider provider) {
    std::lock_guard<std::mutex> lock(gMonitorMutex);
    gMonitors = std::move(provider);
}

std::vector<RECT> monitors() {
    std::lock_guard<std::mutex> lock(gMonitorMutex);
    // The provider runs under the lock, so it must not call monitors() or setMonitorProvider()
    // itself. Without one the list is empty.
    return gMonitors ? gMonitors() : std::vector<RECT>{};
}

} // namespace platform

BOOL SystemParametersInfoA(UINT action, UINT, void* pvParam, UINT) {
    switch (action) {
    case SPI_GETMOUSESPEED:
        if (!pvParam)
            break;
        *static_cast<UINT*>(pvParam) = gMouseSpeed.load();
        return TRUE;
    case SPI_SETMOUSESPEED: {
        // Windows passes the speed itself in the pointer argument.
        auto speed = static_cast<UINT>(reinterpret_cast<uintptr_t>(pvParam));
        if (speed < 1 || speed > 20)
            break;
        gMouseSpeed.store(speed);
        return TRUE;
    }
    default:
        break;
    }
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
}
