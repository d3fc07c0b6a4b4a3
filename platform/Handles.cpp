#include "platform/Platform.h"

#include <map>
#include <mutex>

namespace {

// The table outlives every other static object: handles may still be closed
// while the process tears its objects down, in whatever order that happens.
struct Table {
    std::mutex mutex; // guards the fields below
    std::map<intptr_t, std::shared_ptr<platform::HandleObject>> handles;
    intptr_t next = 0x10;
};
Table& table() {
    static Table* t = new Table;
    return *t;
}

} // namespace

namespace platform {

HANDLE registerHandle(std::shared_ptr<HandleObject> object) {
    if (!object)
        return INVALID_HANDLE_VALUE;
    std::lock_guard<std::mutex> lock(table().mutex);
    // Numbers are not reused soon, so a stale handle does not reach a new object.
    intptr_t id = table().next;
    table().next += 4;
    if (table().next <= 0)
        table().next = 0x10;
    table().handles.emplace(id, std::move(object));
    return reinterpret_cast<HANDLE>(id);
}

std::shared_ptr<HandleObject> lookupHandle(HANDLE handle) {
    std::lock_guard<std::mutex> lock(table().mutex);
    auto it = table().handles.find(reinterpret_cast<intptr_t>(handle));
    return it == table().handles.end() ? nullptr : it->second;
}

} // namespace platform

BOOL CloseHandle(HANDLE handle) {
    std::shared_ptr<platform::HandleObject> object;
    {
        std::lock_guard<std::mutex> lock(table().mutex);
        auto it = table().handles.find(reinterpret_cast<intptr_t>(handle));
        if (it == table().handles.end()) {
            SetLastError(ERROR_INVALID_HANDLE);
            return FALSE;
        }
        object = std::move(it->second);
        table().handles.erase(it);
    }
    // The object closes outside the table lock; users still holding it keep it alive.
    object.reset();
    return TRUE;
}
