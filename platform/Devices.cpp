/*
 * Keeps the list of USB providers and offers it in two forms: as plain functions that list and
 * open devices by path, and as SetupAPI-style calls that enumerate a snapshot of those paths
 * through a handle. The first use of the list starts the libusb backend and puts it at the front.
 * Arrival and removal notices take a separate path, through one replaceable sink and a pair of
 * functions that pack a path into a broadcast record and read it back. The list and the sink each
 * have their own mutex, and neither is held while a provider or the sink is called.
 */
#include "platform/Devices.h"

#include "platform/Usblibusb.h"

#include <cstddef>
#include <cstring>
#include <mutex>

namespace {

// Declared before the provider list so that it outlives it: the backend's
// event thread may still post a notice while the list is destroyed.
std::mutex gSinkMutex; // guards gSink
// Empty until one is set; notices posted meanwhile are dropped.
platform::DeviceNoticeSink gSink;

std::mutex gProviderMutex; // guards gProviders and gBackend
std::vector<std::shared_ptr<platform::UsbProvider>> gProviders;
// The same object as the backend's entry in gProviders, kept apart so that its status can be asked
// for.
std::shared_ptr<platform::LibusbProvider> gBackend;
std::once_flag gBackendOnce;

const char* const kLibusbName = "libusb-1.0.so.0";

// Callers that arrive during the first run wait in call_once until the backend is in the list. It
// locks gProviderMutex itself, so it must be called without that lock.
void startBackend() {
    std::call_once(gBackendOnce, [] {
        // Loaded before the lock is taken, so adding or removing a provider does not wait for the
        // library.
        auto backend = platform::LibusbProvider::load(kLibusbName);
        std::lock_guard<std::mutex> lock(gProviderMutex);
        gBackend = backend;
        // Real hardware is listed before the virtual controllers.
        gProviders.insert(gProviders.begin(), backend);
    });
}

bool equalsIgnoreCase(const std::string& a, const std::string& b) {
    if (a.size() != b.size())
        return false;
    // The casts matter: tolower is undefined for negative values, which a plain char above 0x7F
    // may be.
    for (size_t i = 0; i < a.size(); ++i)
        if (tolower(static_cast<unsigned char>(a[i])) != tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

// Comparing bytes is enough: fields of 4, 2, 2 and 8 bytes fill the 16 without padding.
bool sameGuid(const GUID& a, const GUID& b) {
    return std::memcmp(&a, &b, sizeof(GUID)) == 0;
}

// The value of one hex digit in either case, or -1 for another character: 'b' gives 1 + 10 = 11.
int hexDigit(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// A snapshot of the controllers present when the set was made, as SetupAPI keeps one.
class DeviceInfoSet : public platform::HandleObject {
public:
    DeviceInfoSet(GUID classGuid, std::vector<std::string> found) : guid(classGuid), paths(std::move(found)) {}
    // Both members are const, so calls on several threads can read one set without a lock.
    const GUID guid;
    const std::vector<std::string> paths;
};

// The shared pointer keeps the set alive for the whole call, even if its handle is closed
// meanwhile. On null the last error is already set, and callers just return FALSE.
std::shared_ptr<DeviceInfoSet> infoSet(HDEVINFO set) {
    auto found = platform::lookupHandleAs<DeviceInfoSet>(set);
    if (!found)
        SetLastError(ERROR_INVALID_HANDLE);
    return found;
}

// DevInst counts from 1 and Reserved from 0: index 2 gives 3 and 2. cbSize is left as the caller
// had it.
void fillInfo(const DeviceInfoSet& set, DWORD index, SP_DEVINFO_DATA* data) {
    data->ClassGuid = set.guid;
    data->DevInst = index + 1;
    data->Reserved = index;
}

constexpr DWORD kInterfaceActive = 0x00000001; // SPINT_ACTIVE

// A transfer that was carried out before it was handed back.
class CompletedTransfer : public platform::UsbTransfer {
public:
    CompletedTransfer(DWORD code, ULONG moved) : code_(code), moved_(moved) {}
    // True whatever the deadline, as the outcome was known at construction.
    bool wait(std::chrono::steady_clock::time_point) override { return true; }
    // Nothing is left to stop, so the result stays what the transfer gave.
    void cancel() override {}
    DWORD result(ULONG* transferred) override {
        if (transferred)
            *transferred = moved_;
        return code_;
    }

private:
    const DWORD code_;
    const ULONG moved_;
};

} // namespace

namespace platform {

// The fallback for devices without a queue: it blocks for the whole transfer. A failed transfer
// still returns an object, with the failure in result() and *error at success, because *error
// speaks only of starting. A timeout after 512 bytes thus shows as its code with 512 moved.
std::shared_ptr<UsbTransfer> UsbDevice::submitBulk(UCHAR pipeId, UCHAR* buffer, ULONG length, unsigned timeoutMs,
                                                   DWORD* error) {
    ULONG moved = 0;
    const DWORD code = bulkTransfer(pipeId, buffer, length, &moved, timeoutMs);
    if (error)
        *error = ERROR_SUCCESS;
    return std::make_shared<CompletedTransfer>(code, moved);
}

} // namespace platform

const GUID platform::kControllerInterfaceGuid = {
    0xF0CFF988, 0xE528, 0x4B4A, {0x8C, 0xE8, 0x2F, 0x70, 0xDA, 0x27, 0x36, 0x49}};

namespace platform {

void addUsbProvider(std::shared_ptr<UsbProvider> provider) {
    if (!provider)
        return;
    std::lock_guard<std::mutex> lock(gProviderMutex);
    gProviders.push_back(std::move(provider));
}

void removeUsbProvider(const std::shared_ptr<UsbProvider>& provider) {
    std::lock_guard<std::mutex> lock(gProviderMutex);
    // Removes every entry for this provider. Lists already handed out by usbProviders() still hold
    // it, so it may be asked once more after this returns.
    std::erase(gProviders, provider);
}

std::vector<std::shared_ptr<UsbProvider>> usbProviders() {
    // Must come before the lock, which startBackend() takes too; the other order would deadlock on
    // the first call.
    startBackend();
    std::lock_guard<std::mutex> lock(gProviderMutex);
    // Returned as a copy, whose shared pointers keep the providers alive while a caller walks it
    // unlocked.
    return gProviders;
}

std::vector<std::string> usbDevicePaths() {
    std::vector<std::string> paths;
    // Providers are asked outside the list lock: one may block in its device.
    for (const auto& provider : usbProviders())
        for (std::string& path : provider->devicePaths())
            paths.push_back(std::move(path));
    return paths;
}

// The first listed path that matches decides: if its provider cannot open it, later providers are
// not tried.
std::shared_ptr<UsbDevice> openUsbDevice(const std::string& path, DWORD* error) {
    for (const auto& provider : usbProviders()) {
        for (const std::string& listed : provider->devicePaths()) {
            if (equalsIgnoreCase(listed, path)) {
                DWORD code = ERROR_SUCCESS;
                // The provider gets its own spelling of the path, since open() matches exactly
                // while the search ignores case. A null device with code 0 is reported as
                // ERROR_GEN_FAILURE, so a failure never reads as success.
                auto device = provider->open(listed, &code);
                if (error)
                    *error = device ? ERROR_SUCCESS : (code ? code : ERROR_GEN_FAILURE);
                return device;
            }
        }
    }
    if (error)
        *error = ERROR_FILE_NOT_FOUND;
    return nullptr;
}

std::string usbBackendStatus() {
    startBackend();
    std::lock_guard<std::mutex> lock(gProviderMutex);
    return gBackend ? gBackend->status() : std::string();
}

// A notice under way may have copied the old sink already, so that sink can still be called once
// after this returns.
void setDeviceNoticeSink(DeviceNoticeSink sink) {
    std::lock_guard<std::mutex> lock(gSinkMutex);
    gSink = std::move(sink);
}

void postDeviceNotice(const DeviceNotice& notice) {
    DeviceNoticeSink sink;
    {
        std::lock_guard<std::mutex> lock(gSinkMutex);
        sink = gSink;
    }
    // Called without the lock: the sink may replace itself or post again.
    if (sink)
        sink(notice);
}

std::vector<uint8_t> makeDeviceBroadcast(const std::string& path) {
    // The fixed fields take 28 bytes, and each character two, with one more for the final 0: a
    // path of 10 characters needs 28 + 11 * 2 = 50.
    size_t size = offsetof(DEV_BROADCAST_DEVICEINTERFACE_W, dbcc_name) + (path.size() + 1) * sizeof(char16_t);
    // Zero-filled, so the terminator is in place without being written.
    std::vector<uint8_t> bytes(size, 0);
    DEV_BROADCAST_DEVICEINTERFACE_W header{};
    header.dbcc_size = static_cast<DWORD>(size);
    header.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
    header.dbcc_reserved = 0;
    header.dbcc_classguid = kControllerInterfaceGuid;
    // Copies only up to the name. The whole struct is 32 bytes with its padding, more than the 30
    // that an empty path allots.
    std::memcpy(bytes.data(), &header, offsetof(DEV_BROADCAST_DEVICEINTERFACE_W, dbcc_name));
    uint8_t* name = bytes.data() + offsetof(DEV_BROADCAST_DEVICEINTERFACE_W, dbcc_name);
    for (size_t i = 0; i < path.size(); ++i) {
        // The ANSI code page here is Latin-1: each byte is the character of that number.
        char16_t c = static_cast<unsigned char>(path[i]);
        // Copied bytewise, as the byte buffer is not typed as char16_t.
        std::memcpy(name + i * sizeof(char16_t), &c, sizeof(c));
    }
    return bytes;
}

std::string broadcastPath(const void* header) {
    if (!header)
        return std::string();
    DEV_BROADCAST_DEVICEINTERFACE_W fixed{};
    std::memcpy(&fixed, header, offsetof(DEV_BROADCAST_DEVICEINTERFACE_W, dbcc_name));
    // The size check also keeps the unsigned subtraction below from wrapping round.
    if (fixed.dbcc_devicetype != DBT_DEVTYP_DEVICEINTERFACE ||
        fixed.dbcc_size < offsetof(DEV_BROADCAST_DEVICEINTERFACE_W, dbcc_name))
        return std::string();
    const uint8_t* name = static_cast<const uint8_t*>(header) + offsetof(DEV_BROADCAST_DEVICEINTERFACE_W, dbcc_name);
    // The record's own size bounds the read: 50 bytes give (50 - 28) / 2 = 11 characters, the
    // final 0 among them. A name without a 0 ends at that count.
    size_t count = (fixed.dbcc_size - offsetof(DEV_BROADCAST_DEVICEINTERFACE_W, dbcc_name)) / sizeof(char16_t);
    std::string path;
    for (size_t i = 0; i < count; ++i) {
        char16_t c;
        std::memcpy(&c, name + i * sizeof(char16_t), sizeof(c));
        if (c == 0)
            break;
        // The reverse of the Latin-1 widening: 0xE9 becomes that one byte, while 0x20AC does not
        // fit and becomes '?'.
        path += c <= 0xFF ? static_cast<char>(c) : '?';
    }
    return path;
}

} // namespace platform

// Takes only the braced form of 38 characters, hex digits in either case. On false, *guid is
// untouched, since it is written after the whole text has been read.
bool GuidFromString(const char* text, GUID* guid) {
    // {XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}
    if (!text || !guid || std::strlen(text) != 38 || text[0] != '{' || text[37] != '}')
        return false;
    uint8_t bytes[16];
    size_t at = 1;
    for (int i = 0; i < 16; ++i) {
        // Hyphens stand before bytes 4, 6, 8 and 10. With the opening brace at 0, the first four
        // bytes fill positions 1 to 8, so the first hyphen is at 9; the last byte ends at 36, just
        // before the closing brace.
        if (at == 9 || at == 14 || at == 19 || at == 24) {
            if (text[at] != '-')
                return false;
            ++at;
        }
        int high = hexDigit(text[at]);
        int low = hexDigit(text[at + 1]);
        if (high < 0 || low < 0)
            return false;
        bytes[i] = static_cast<uint8_t>(high << 4 | low);
        at += 2;
    }
    // The first three fields are written most significant digit first, so they are put together by
    // shifts, whatever the host's byte order: F0 CF F9 88 gives 0xF0CFF988. Data4 is a plain byte
    // array and keeps the text's order.
    guid->Data1 = static_cast<uint32_t>(bytes[0]) << 24 | static_cast<uint32_t>(bytes[1]) << 16 |
                  static_cast<uint32_t>(bytes[2]) << 8 | bytes[3];
    guid->Data2 = static_cast<uint16_t>(bytes[4] << 8 | bytes[5]);
    guid->Data3 = static_cast<uint16_t>(bytes[6] << 8 | bytes[7]);
    std::memcpy(guid->Data4, bytes + 8, 8);
    return true;
}

// An unknown class is no error: it yields an empty set, whose enumeration ends at index 0. The
// caller releases the handle with SetupDiDestroyDeviceInfoList.
HDEVINFO SetupDiGetClassDevsA(const GUID* classGuid, const char* /*enumerator*/, void* /*window*/, DWORD /*flags*/) {
    if (!classGuid) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    std::vector<std::string> paths;
    if (sameGuid(*classGuid, platform::kControllerInterfaceGuid))
        paths = platform::usbDevicePaths();
    else
        platform::usbProviders(); // the backend starts with the first enumeration, whatever its class
    return platform::registerHandle(std::make_shared<DeviceInfoSet>(*classGuid, std::move(paths)));
}

BOOL SetupDiEnumDeviceInfo(HDEVINFO set, DWORD index, SP_DEVINFO_DATA* data) {
    auto found = infoSet(set);
    if (!found)
        return FALSE;
    if (!data) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // This code is the normal end of a caller's loop over 0, 1, 2 and so on.
    if (index >= found->paths.size()) {
        SetLastError(ERROR_NO_MORE_ITEMS);
        return FALSE;
    }
    fillInfo(*found, index, data);
    return TRUE;
}

BOOL SetupDiEnumDeviceInterfaces(HDEVINFO set, SP_DEVINFO_DATA* /*data*/, const GUID* guid, DWORD index,
                                 SP_DEVICE_INTERFACE_DATA* interfaceData) {
    auto found = infoSet(set);
    if (!found)
        return FALSE;
    if (!guid || !interfaceData) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // Asking for a class other than the set's own looks like an empty list, not like a bad
    // parameter.
    if (!sameGuid(*guid, found->guid) || index >= found->paths.size()) {
        SetLastError(ERROR_NO_MORE_ITEMS);
        return FALSE;
    }
    interfaceData->InterfaceClassGuid = *guid;
    interfaceData->Flags = kInterfaceActive;
    interfaceData->Reserved = index + 1; // names the entry; 0 is a record never filled
    return TRUE;
}

BOOL SetupDiGetDeviceInterfaceDetailA(HDEVINFO set, SP_DEVICE_INTERFACE_DATA* interfaceData,
                                      SP_DEVICE_INTERFACE_DETAIL_DATA_A* detail, DWORD detailSize, DWORD* requiredSize,
                                      SP_DEVINFO_DATA* data) {
    auto found = infoSet(set);
    if (!found)
        return FALSE;
    // Reserved is the index plus one, as the enumeration filled it. Refusing 0 keeps the
    // subtraction below from wrapping, and the upper bound keeps the index inside this set.
    if (!interfaceData || interfaceData->Reserved == 0 || interfaceData->Reserved > found->paths.size()) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    DWORD index = static_cast<DWORD>(interfaceData->Reserved - 1);
    const std::string& path = found->paths[index];
    DWORD required = static_cast<DWORD>(offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_A, DevicePath) + path.size() + 1);
    // Written before the buffer is checked, so a caller can ask with no buffer, allocate this many
    // bytes and call again.
    if (requiredSize)
        *requiredSize = required;
    if (!detail) {
        // No buffer with size 0 is the size query; no buffer with a size claimed for it is a
        // caller's mistake.
        SetLastError(detailSize ? ERROR_INVALID_USER_BUFFER : ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    // cbSize states the size of the declared struct, not of the buffer, which detailSize gives.
    if (detail->cbSize != sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A)) {
        SetLastError(ERROR_INVALID_USER_BUFFER);
        return FALSE;
    }
    if (detailSize < required) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    // The path runs past the declared one-character array, into the caller's detailSize bytes.
    char* target = reinterpret_cast<char*>(detail) + offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_A, DevicePath);
    // The extra byte is the terminator, already counted in `required`.
    std::memcpy(target, path.c_str(), path.size() + 1);
    if (data)
        fillInfo(*found, index, data);
    return TRUE;
}

BOOL SetupDiDestroyDeviceInfoList(HDEVINFO set) {
    // Checked first so that a handle that is not a device set is refused here instead of being
    // closed.
    if (!infoSet(set))
        return FALSE;
    return CloseHandle(set);
}
