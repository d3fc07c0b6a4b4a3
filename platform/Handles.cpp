#include "platform/Platform.h"

#include <map>
#include <mutex>

namespace {

std::mutex gHandleMutex; // guards gHandles and gNextHandle
std::map<intptr_t, std::shared_ptr<platform::HandleObject>> gHandles;
intptr_t gNextHandle = 0x10;

} // namespace

namespace platform {

HANDLE registerHandle(std::shared_ptr<HandleObject> object) {
    if (!object)
        return INVALID_HANDLE_VALUE;
    std::lock_guard<std::mutex> lock(gHandleMutex);
    // Numbers are not reused soon, so a stale handle does not reach a new object.
    intptr_t id = gNextHandle;
    gNextHandle += 4;
    if (gNextHandle <= 0)
        gNextHandle = 0x10;
    gHandles.emplace(id, std::move(object));
    return reinterpret_cast<HANDLE>(id);
}

std::shared_ptr<HandleObject> lookupHandle(HANDLE handle) {
    std::lock_guard<std::mutex> lock(gHandleMutex);
    auto it = gHandles.find(reinterpret_cast<intptr_t>(handle));
    return it == gHandles.end() ? nullptr : it->second;
}

} // namespace platform

BOOL CloseHandle(HANDLE handle) {
    std::shared_ptr<platform::HandleObject> object;
    {
        std::lock_guard<std::mutex> lock(gHandleMutex);
        auto it = gHandles.find(reinterpret_cast<intptr_t>(handle));
        if (it == gHandles.end()) {
            SetLastError(ERROR_INVALID_HANDLE);
            return FALSE;
        }
        object = std::move(it->second);
        gHandles.erase(it);
    }
    // The object closes outside the table lock; users still holding it keep it alive.
    object.reset();
    return TRUE;
}
