// A host of libvellin.so in a few lines: it loads the library that sits
// beside it (else the installed one) by name at run time, binds the exports
// it needs by name, and
// works the controllers the library finds: panel size, temperature, and a
// flash block erased, written and read back, first over USB ("0:"), then
// on the volume "E:". Exits 0 only when every step gave what it should.
#if __has_include(<vellin/Vellinapis.h>)
#include <vellin/Vellinapis.h> // installed
#else
#include "vellin/api/Vellinapis.h" // in the source tree
#endif

#include <dlfcn.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

// Built in the source tree, the probe carries a version for the library to read.
#ifdef PROBE_VERSION_MAJOR
#include "common/Programversion.h"
// Loads the library at run time, fills an Api table with its exports and drives two controllers
// through it. main calls run, which binds the whole table before the first call, opens the debug
// port, and then gives each controller its own Handle and passes that to workController. A failed
// step reports through fail and turns the result false, yet the volume is still worked after a USB
// failure, so one run can show the faults of both. A run that succeeds leaves the test pattern in
// the flash block.
PANORA_PROGRAM_VERSION(PROBE_VERSION_MAJOR, PROBE_VERSION_MINOR, PROBE_VERSION_PATCH, 0);
#endif

namespace {

// The types come from the header's declarations; decltype does not evaluate its operand, so naming
// the functions here needs no link to the library.
struct Api {
    decltype(&::VellinCreate) VellinCreate = nullptr;
    decltype(&::VellinRelease) VellinRelease = nullptr;
    decltype(&::EPDFunGetDLLVersion) EPDFunGetDLLVersion = nullptr;
    decltype(&::EPDTCPDebugCreatePort) EPDTCPDebugCreatePort = nullptr;
    decltype(&::EPDTCPDebugClosePort) EPDTCPDebugClosePort = nullptr;
    decltype(&::EPDAPIScanDriverList) EPDAPIScanDriverList = nullptr;
    decltype(&::EPDAPIGetDriveSystemInfoData) EPDAPIGetDriveSystemInfoData = nullptr;
    decltype(&::EPDAPIGetPanelWidth) EPDAPIGetPanelWidth = nullptr;
    decltype(&::EPDAPIGetPanelHeight) EPDAPIGetPanelHeight = nullptr;
    decltype(&::EPDCmdGetTemperature) EPDCmdGetTemperature = nullptr;
    decltype(&::EPDAPIEraseFlash) EPDAPIEraseFlash = nullptr;
    decltype(&::EPDAPIWriteFlash) EPDAPIWriteFlash = nullptr;
    decltype(&::EPDAPIReadFlash) EPDAPIReadFlash = nullptr;
};

// F is deduced from the Api member, so the untyped address gets that export's type. The lookup is
// by name alone and cannot notice a differing signature.
template <class F> bool bind(void* library, const char* name, F& function) {
    function = reinterpret_cast<F>(dlsym(library, name));
    if (!function)
        fprintf(stderr, "vellin-probe: the library has no export %s\n", name);
    return function != nullptr;
}

bool bindAll(void* library, Api& api) {
    bool ok = true;
// bind stands left of &&, so it runs even when ok is already false and each missing export gets
// its own message.
#define BIND(name) ok = bind(library, #name, api.name) && ok
    BIND(VellinCreate);
    BIND(VellinRelease);
    BIND(EPDFunGetDLLVersion);
    BIND(EPDTCPDebugCreatePort);
    BIND(EPDTCPDebugClosePort);
    BIND(EPDAPIScanDriverList);
    BIND(EPDAPIGetDriveSystemInfoData);
    BIND(EPDAPIGetPanelWidth);
    BIND(EPDAPIGetPanelHeight);
    BIND(EPDCmdGetTemperature);
    BIND(EPDAPIEraseFlash);
    BIND(EPDAPIWriteFlash);
    BIND(EPDAPIReadFlash);
#undef BIND
    return ok;
}

std::string ownFolder() {
    char path[PATH_MAX];
    // readlink writes no terminator, so the string below is built from the returned length.
    ssize_t n = readlink("/proc/self/exe", path, sizeof(path) - 1);
    if (n <= 0)
        return "./";
    std::string exe(path, static_cast<size_t>(n));
    // The slash is kept, so that /opt/demo/probe gives /opt/demo/ and a file name can be appended
    // directly.
    return exe.substr(0, exe.find_last_of('/') + 1);
}

// Returns false so that a caller can report and fail in one return statement.
bool fail(const char* device, const char* what) {
    fprintf(stderr, "vellin-probe: [%s] %s\n", device, what);
    return false;
}

// One handle per controller; released however the work ends.
class Handle {
public:
    explicit Handle(const Api& api) : api_(api), handle_(api.VellinCreate(2)) {}
    ~Handle() { api_.VellinRelease(handle_); }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    EPDHANDLE get() const { return handle_; }

private:
    // Held by reference: the Api must outlive the handle, because the destructor still calls
    // through it.
    const Api& api_;
    EPDHANDLE handle_;
};

constexpr int kFlashAddress = 0x100000;
constexpr int kFlashBlock = 0x8000;

bool workController(const Api& api, EPDHANDLE handle, const char* device) {
    _TRSP_EPD_SYSTEM_INFO_DATA info{};
    // This call has to come first, as it alone gets the device name and the later ones carry just
    // the handle. Anything but the full structure size counts as failure.
    if (api.EPDAPIGetDriveSystemInfoData(handle, &info, sizeof(info), device) != static_cast<int>(sizeof(info)))
        return fail(device, "cannot open the controller or read its system information");
    const int width = api.EPDAPIGetPanelWidth(handle);
    const int height = api.EPDAPIGetPanelHeight(handle);
    if (width <= 0 || height <= 0 || static_cast<uint32_t>(width) != info.u32Width ||
        static_cast<uint32_t>(height) != info.u32Height)
        return fail(device, "the panel size disagrees with the system information");
    // INT_MIN marks a value that was not filled in, so a positive result with an untouched output
    // still fails.
    int temperature = INT_MIN;
    if (api.EPDCmdGetTemperature(handle, &temperature) <= 0 || temperature == INT_MIN)
        return fail(device, "cannot read the temperature");
    // The four signature bytes have no terminator of their own; the zeroed fifth byte ends the
    // string for printf.
    char signature[5] = {};
    std::memcpy(signature, &info.u32Signature, 4);
    printf("[%s] panel %d x %d, controller %s, temperature %d C\n", device, width, height, signature, temperature);

    std::vector<uint8_t> block(kFlashBlock);
    // The result of the erase is not looked at; the read and the 0xFF check below decide whether
    // it worked.
    api.EPDAPIEraseFlash(handle, kFlashAddress, kFlashBlock);
    if (api.EPDAPIReadFlash(handle, kFlashAddress, block.data(), kFlashBlock) != kFlashBlock)
        return fail(device, "cannot read the erased flash block");
    for (uint8_t byte : block)
        if (byte != 0xFF)
            return fail(device, "the flash block is not blank after erasing");

    std::vector<uint8_t> pattern(kFlashBlock);
    // Adding i / 251 keeps the pattern from repeating every 256 bytes: for "0:" byte 0 is 48 and
    // byte 256 is 49. The device letter makes the two controllers' patterns differ, for "E:"
    // starts at 69.
    for (size_t i = 0; i < pattern.size(); ++i)
        pattern[i] = static_cast<uint8_t>((i * 7 + i / 251 + device[0]) & 0xFF);
    if (api.EPDAPIWriteFlash(handle, kFlashAddress, pattern.data(), kFlashBlock) != kFlashBlock)
        return fail(device, "cannot write the flash block");
    // Wipes the 0xFF bytes of the blank check, so the comparison rests on what the next read
    // delivers.
    std::fill(block.begin(), block.end(), 0);
    if (api.EPDAPIReadFlash(handle, kFlashAddress, block.data(), kFlashBlock) != kFlashBlock)
        return fail(device, "cannot read the flash block back");
    if (block != pattern)
        return fail(device, "the flash block read back differs from what was written");
    printf("[%s] flash 0x%X bytes at 0x%X erased, written and read back alike\n", device, kFlashBlock, kFlashAddress);
    return true;
}

int run() {
    const std::string path = ownFolder() + "libvellin.so";
    // A library beside the program wins, and if that file exists but does not load, the installed
    // one is not tried. RTLD_NOW makes unresolved symbols fail here and not at a later call.
    void* library = access(path.c_str(), F_OK) == 0 ? dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL)
                                                    : dlopen("libvellin.so.1", RTLD_NOW | RTLD_LOCAL);
    if (!library) {
        fprintf(stderr, "vellin-probe: cannot load %s or libvellin.so.1: %s\n", path.c_str(), dlerror());
        return 1;
    }
    Api api;
    if (!bindAll(library, api))
        return 1;
    api.EPDTCPDebugCreatePort();

    char version[32] = {};
    // One byte is held back in the zeroed buffer, so version stays terminated even when the export
    // fills all it is offered.
    api.EPDFunGetDLLVersion(version, sizeof(version) - 1);
    printf("program version (as the library reads it): %s\n", version);
    bool ok = true;
#ifdef PROBE_VERSION_MAJOR
    char expected[32];
    // The fourth part is the fixed 0 given to the version macro, so version 1.2.3 is expected as
    // V.1.2.3.0.
    snprintf(expected, sizeof(expected), "V.%d.%d.%d.0", PROBE_VERSION_MAJOR, PROBE_VERSION_MINOR, PROBE_VERSION_PATCH);
    ok = std::strcmp(version, expected) == 0 || fail("version", "the library read another version");
#endif

    {
        // The inner scope releases this handle before the volume is opened and before the debug
        // port is closed.
        Handle usb(api);
        char list[256] = {};
        const int found = api.EPDAPIScanDriverList(usb.get(), list, sizeof(list));
        printf("scan: %d controller(s) \"%s\"\n", found, list);
        if (found <= 0 || !std::strchr(list, '0'))
            ok = fail("scan", "no USB controller 0 found");
        else
            ok = workController(api, usb.get(), "0:") && ok;
    }
    {
        // A scan lists USB controllers only when there are any, so the volume is opened by name.
        Handle volume(api);
        // The call stands before && ok, so the volume is worked even after an earlier failure,
        // which the result still keeps.
        ok = workController(api, volume.get(), "E:") && ok;
    }
    api.EPDTCPDebugClosePort();

    if (!ok) {
        fprintf(stderr, "vellin-probe: FAILED\n");
        return 1;
    }
    printf("vellin-probe: both controllers answered and every check passed\n");
    return 0;
}

} // namespace

int main() {
    return run();
}
