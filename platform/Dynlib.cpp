/*
 * Carries the Windows module calls over to dlopen, dlsym and dlclose. LoadLibraryA looks a name up
 * among the registered resolvers, then in a fixed table of file names, and failing both hands it
 * to dlopen as given. The module it returns holds either a resolver or a dlopen handle;
 * GetProcAddress chooses its lookup by that, and FreeLibrary ends the module. bindSystemLibrary
 * stands apart and fills a caller's slots from one system library.
 */
#include "platform/Platform.h"

#include <dlfcn.h>
#include <strings.h>
#include <unistd.h>

#include <map>
#include <mutex>

struct PlatformModule {
    void* dl = nullptr;                          // dlopen handle, or
    platform::BuiltinResolver builtin = nullptr; // a module of platform/ itself
};

namespace {

std::mutex gBuiltinMutex; // guards gBuiltins
std::map<std::string, platform::BuiltinResolver> gBuiltins;

// Folder and case drop out of the key: "C:\app\Vellin.DLL" gives "vellin.dll". Names in kNameMap
// must therefore be written in lower case to match.
std::string lowerBaseName(const char* name) {
    std::string s(name);
    auto slash = s.find_last_of("/\\");
    if (slash != std::string::npos)
        s.erase(0, slash + 1);
    for (char& c : s)
        c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return s;
}

// Windows module names that stand for our own Linux files: the file in the
// program folder (a build tree, a portable copy), else the one the loader
// finds by the system name (an installed program's library folder, which its
// run path names, or the system's).
struct NameMap {
    const char* windowsName;
    const char* fileName;
    const char* systemName;
};
constexpr NameMap kNameMap[] = {
    {"vellin.dll", "libvellin.so", "libvellin.so.1"},
    {"freeimage.dll", "libfreeimage.so.3", "libfreeimage.so.3"},
};

void* openMapped(const NameMap& map) {
    std::string local = platform::programFolder() + map.fileName;
    // A local file that exists but does not load ends the attempt; the system name is not tried
    // after it.
    if (access(local.c_str(), F_OK) == 0)
        return dlopen(local.c_str(), RTLD_NOW | RTLD_LOCAL);
    return dlopen(map.systemName, RTLD_NOW | RTLD_LOCAL);
}

} // namespace

namespace platform {

void registerBuiltinModule(const std::string& name, BuiltinResolver resolver) {
    std::lock_guard<std::mutex> lock(gBuiltinMutex);
    gBuiltins[lowerBaseName(name.c_str())] = resolver;
}

} // namespace platform

HMODULE LoadLibraryA(const char* name) {
    if (!name || !*name) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    std::string base = lowerBaseName(name);
    {
        std::lock_guard<std::mutex> lock(gBuiltinMutex);
        auto it = gBuiltins.find(base);
        if (it != gBuiltins.end())
            return new PlatformModule{nullptr, it->second};
    }
    void* dl = nullptr;
    bool mapped = false;
    for (const NameMap& map : kNameMap) {
        if (base == map.windowsName) {
            dl = openMapped(map);
            mapped = true;
            break;
        }
    }
    if (!mapped)
        dl = dlopen(name, RTLD_NOW | RTLD_LOCAL);
    if (!dl) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return nullptr;
    }
    return new PlatformModule{dl, nullptr};
}

FARPROC GetProcAddress(HMODULE module, const char* name) {
    if (!module || !name) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    void* address = module->builtin ? module->builtin(name) : dlsym(module->dl, name);
    if (!address)
        SetLastError(ERROR_PROC_NOT_FOUND);
    return address;
}

BOOL FreeLibrary(HMODULE module) {
    if (!module) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    // A built-in module has no dlopen handle to give back. For the others this drops the one
    // reference that their own LoadLibraryA call took.
    if (module->dl)
        dlclose(module->dl);
    delete module;
    return TRUE;
}

std::string platform::bindSystemLibrary(const char* soname, std::initializer_list<Symbol> symbols) {
    void* lib = dlopen(soname, RTLD_NOW | RTLD_LOCAL);
    if (!lib)
        return std::string(soname) + " not found";
    // Slots are filled in order, so a missing symbol leaves the earlier ones set; callers must go
    // by the returned text, which is empty on success. The library stays open because the stored
    // addresses point into it.
    for (const Symbol& symbol : symbols) {
        *symbol.slot = dlsym(lib, symbol.name);
        if (!*symbol.slot)
            return std::string(soname) + " lacks " + symbol.name;
    }
    return {};
}
