// What platform/ offers beyond the Windows calls: the hooks that the
// programs and the tests install, and the handle table of the device layer.
#pragma once

#include "platform/Winapi.h"

#include <chrono>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// Process-wide message pump. A host installs the pump of its GUI; without one,
// processMessages() yields the thread so that spinning waits stay cheap.
using MessagePump = void (*)();
void setMessagePump(MessagePump pump);
MessagePump messagePump();
void processMessages();

// Whether `path` names a regular file: not a folder, a FIFO or a device.
bool regularFileExists(const std::string& path);
// Writes `bytes` beside `path` and renames them over it: a reader sees the old
// file or the new one, whole; `durable`, also after a power cut. A new file gets
// `mode`, an existing one keeps its own. False with errno saying why.
bool writeFileAtomically(const std::string& path, std::string_view bytes, unsigned mode = 0644, bool durable = true);

// The folder of the running executable with a trailing '/'.
std::string programFolder();
// Tests point the program folder elsewhere; an empty text restores the real one.
void setProgramFolderOverride(const std::string& folder);

// Where the programs' and the library's files live; every file goes through
// these. A program folder that can be written and has no installed
// share/panora/ beside it (a build tree, a portable copy) holds everything.
// An installed program reads shipped defaults from <prefix>/share/panora/
// and keeps the user's files under the XDG folders: settings, play lists,
// layouts and the controller lists in $XDG_CONFIG_HOME/panora/, logs and
// backups in $XDG_STATE_HOME/panora/.
enum class FileKind { Config, State };
bool installedLayout();
// The folder for the user's files of that kind, with a trailing '/'; created.
std::string userFolder(FileKind kind);
// The shipped defaults: share/panora/ in the program folder's parent.
std::string sharedFolder();
// The file to read by that name: the user's, else the shipped default;
// the user's path when there is neither.
std::string configFile(const std::string& name);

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

// What brings an event to its signal when the thread that waits for it has
// to carry the work: an overlapped transfer whose completion is delivered to
// whoever waits (libusb's events are handled by the waiter; the modelled bus
// delivers at the modelled moment). WaitForMultipleObjects runs it outside
// every lock while the event is not signalled, with the wait's deadline; it
// returns false when it has nothing to wait for. Null removes it.
using EventDriver = std::function<bool(std::chrono::steady_clock::time_point deadline)>;
void setEventDriver(HANDLE event, EventDriver driver);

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
