// What platform/ offers beyond the Windows calls: the hooks that the
// programs and the tests install, and the handle table of the device layer.
#pragma once

#include "platform/Winapi.h"

#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

namespace platform {

// Process-wide message pump. A host installs the pump of its GUI; without one,
// processMessages() yields the thread so that spinning waits stay cheap.
using MessagePump = void (*)();
void setMessagePump(MessagePump pump);
MessagePump messagePump();
void processMessages();

// The folder of the running executable with a trailing '/'.
std::string programFolder();
// Tests point the program folder elsewhere; an empty text restores the real one.
void setProgramFolderOverride(const std::string& folder);

// Tests fix the clock: the function's reading is taken as both UTC and
// local time. A null function restores the real clock.
void setClockOverride(std::function<SYSTEMTIME()> clock);

// Bounds of the monitors of the desktop; none by default.
using MonitorProvider = std::function<std::vector<RECT>()>;
void setMonitorProvider(MonitorProvider provider);
std::vector<RECT> monitors();

// Short English text for a Windows error code we use; empty for others.
std::string errorText(DWORD code);
// errno to the Windows code callers expect.
DWORD errorFromErrno(int err);

// A module that platform/ provides itself (the USB layer), resolved by name.
using BuiltinResolver = void* (*)(const char* name);
void registerBuiltinModule(const std::string& name, BuiltinResolver resolver);

// Opens a system library that may be missing and fills each slot with its
// symbol; empty when all were found, else why not ("libX.so not found",
// "libX.so lacks XFoo"). The library stays loaded.
struct Symbol {
    void** slot;
    const char* name;
};
std::string bindSystemLibrary(const char* soname, std::initializer_list<Symbol> symbols);

// Handles are small integers that name objects owned by platform/.
class HandleObject {
public:
    virtual ~HandleObject() = default;
};
HANDLE registerHandle(std::shared_ptr<HandleObject> object);
std::shared_ptr<HandleObject> lookupHandle(HANDLE handle);
template <typename T> std::shared_ptr<T> lookupHandleAs(HANDLE handle) {
    return std::dynamic_pointer_cast<T>(lookupHandle(handle));
}

} // namespace platform
