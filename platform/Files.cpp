#include "platform/Sgio.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <limits>
#include <mutex>
#include <string_view>
#include <unistd.h>

namespace {

// Built on first use: the library may be asked for volumes while its
// static objects are still being set up.
struct State {
    std::mutex mutex; // guards the fields below
    platform::VolumeResolver volumeResolver;
    std::string sysRoot = "/sys";
    std::string devRoot = "/dev";
};
State& state() {
    static State s;
    return s;
}

// A volume or a SCSI generic node: what DeviceIoControl passes requests to.
class ScsiHandle : public platform::HandleObject {
public:
    explicit ScsiHandle(std::shared_ptr<platform::ScsiTarget> scsiTarget) : target(std::move(scsiTarget)) {}
    const std::shared_ptr<platform::ScsiTarget> target;
};

class FileHandle : public platform::HandleObject {
public:
    explicit FileHandle(int fd) : fd_(fd) {}
    ~FileHandle() override { ::close(fd_); }
    FileHandle(const FileHandle&) = delete;
    FileHandle& operator=(const FileHandle&) = delete;

private:
    const int fd_;
};

HANDLE fail(DWORD error) {
    SetLastError(error);
    return INVALID_HANDLE_VALUE;
}

bool startsWithNoCase(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), text.begin(), [](char a, char b) {
               return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
           });
}

std::pair<std::string, std::string> deviceRoots() {
    std::lock_guard<std::mutex> lock(state().mutex);
    return {state().sysRoot, state().devRoot};
}

// The kernel passes vendor commands only through a node opened read-write,
// whatever access the caller asked for. An sg node is opened exclusively, so
// that no second program interleaves its commands with ours; the sg driver
// then answers EBUSY, which is a sharing violation, not a controller gone.
// A block node is not: a mounted disk is always busy.
HANDLE openScsiNode(const std::string& path, bool exclusive) {
    int fd = ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC | (exclusive ? O_EXCL : 0));
    if (fd < 0)
        return fail(exclusive && errno == EBUSY ? ERROR_SHARING_VIOLATION : platform::errorFromErrno(errno));
    return platform::registerHandle(std::make_shared<ScsiHandle>(platform::makeSgTarget(fd)));
}

HANDLE openVolume(char letter) {
    const char upper = static_cast<char>(std::toupper(static_cast<unsigned char>(letter)));
    platform::VolumeResolver resolver;
    {
        std::lock_guard<std::mutex> lock(state().mutex);
        resolver = state().volumeResolver;
    }
    // Called outside the lock: the resolver may take locks of its own.
    if (resolver) {
        if (auto target = resolver(upper))
            return platform::registerHandle(std::make_shared<ScsiHandle>(std::move(target)));
    }

    const std::string disk = std::string("sd") + static_cast<char>(std::tolower(static_cast<unsigned char>(letter)));
    const auto [sysRoot, devRoot] = deviceRoots();
    // A disk has at most one sg node; without the sg driver only the block node is left.
    std::error_code ec;
    for (const auto& entry :
         std::filesystem::directory_iterator(sysRoot + "/block/" + disk + "/device/scsi_generic", ec)) {
        const std::string node = entry.path().filename().string();
        if (node.rfind("sg", 0) == 0)
            return openScsiNode(devRoot + "/" + node, true);
    }
    return openScsiNode(devRoot + "/" + disk, false);
}

HANDLE openPhysicalDrive(std::string_view number) {
    const bool digits = !number.empty() && number.size() <= 9 &&
                        std::all_of(number.begin(), number.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (!digits)
        return fail(ERROR_FILE_NOT_FOUND);
    return openScsiNode(deviceRoots().second + "/sg" + std::to_string(std::stoul(std::string(number))), true);
}

HANDLE openUsb(const std::string& path, DWORD* error) {
    auto device = platform::openUsbDevice(path, error);
    if (!device)
        return INVALID_HANDLE_VALUE;
    return platform::registerHandle(std::make_shared<platform::UsbFile>(path, std::move(device)));
}

// Seconds to milliseconds; 0 stays 0 so that the target applies its default.
ULONG timeoutMs(ULONG seconds) {
    const unsigned long long ms = static_cast<unsigned long long>(seconds) * 1000;
    return static_cast<ULONG>(std::min<unsigned long long>(ms, std::numeric_limits<ULONG>::max()));
}

HANDLE openFile(const char* name, DWORD access, DWORD creation) {
    // Only opening what exists is asked of this layer.
    if (creation != OPEN_EXISTING)
        return fail(ERROR_INVALID_PARAMETER);
    const bool read = access & GENERIC_READ;
    const bool write = access & GENERIC_WRITE;
    const int mode = write ? (read ? O_RDWR : O_WRONLY) : O_RDONLY;
    int fd = ::open(name, mode | O_CLOEXEC);
    if (fd < 0)
        return fail(platform::errorFromErrno(errno));
    return platform::registerHandle(std::make_shared<FileHandle>(fd));
}

} // namespace

namespace platform {

void setVolumeResolver(VolumeResolver resolver) {
    std::lock_guard<std::mutex> lock(state().mutex);
    state().volumeResolver = std::move(resolver);
}

void setDeviceRootsForTests(const std::string& sysRoot, const std::string& devRoot) {
    std::lock_guard<std::mutex> lock(state().mutex);
    state().sysRoot = sysRoot.empty() ? "/sys" : sysRoot;
    state().devRoot = devRoot.empty() ? "/dev" : devRoot;
}

} // namespace platform

HANDLE CreateFileA(const char* name, DWORD access, DWORD /*share*/, void* /*security*/, DWORD creation, DWORD /*flags*/,
                   HANDLE /*templateFile*/) {
    if (name == nullptr || *name == '\0')
        return fail(ERROR_PATH_NOT_FOUND);
    const std::string_view text(name);

    // "\\.\" and "\\?\" name devices only, never files.
    if (text.starts_with("\\\\.\\") || text.starts_with("\\\\?\\")) {
        const std::string_view device = text.substr(4);
        if (device.size() == 2 && device[1] == ':' && std::isalpha(static_cast<unsigned char>(device[0])))
            return openVolume(device[0]);
        if (startsWithNoCase(device, "PhysicalDrive"))
            return openPhysicalDrive(device.substr(13));
        DWORD error = ERROR_FILE_NOT_FOUND;
        HANDLE handle = openUsb(name, &error);
        return handle != INVALID_HANDLE_VALUE ? handle : fail(error);
    }

    // USB device paths carry no prefix; a name that no provider lists is a file.
    DWORD error = ERROR_FILE_NOT_FOUND;
    HANDLE handle = openUsb(name, &error);
    if (handle != INVALID_HANDLE_VALUE)
        return handle;
    if (error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND)
        return fail(error); // listed, but it would not open
    return openFile(name, access, creation);
}

BOOL DeviceIoControl(HANDLE device, DWORD code, void* in, DWORD inSize, void* out, DWORD outSize, DWORD* returned,
                     OVERLAPPED* /*overlapped: every request completes before the call returns*/) {
    if (returned != nullptr)
        *returned = 0;
    auto object = platform::lookupHandle(device);
    if (!object) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    auto scsi = std::dynamic_pointer_cast<ScsiHandle>(object);
    if (code != IOCTL_SCSI_PASS_THROUGH_DIRECT || !scsi) {
        SetLastError(ERROR_INVALID_FUNCTION);
        return FALSE;
    }
    constexpr DWORD kSize = sizeof(SCSI_PASS_THROUGH_DIRECT);
    if (in == nullptr || inSize < kSize || (out != nullptr && outSize < kSize)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    SCSI_PASS_THROUGH_DIRECT request;
    std::memcpy(&request, in, kSize);
    if (request.CdbLength == 0 || request.CdbLength > sizeof request.Cdb ||
        (request.DataTransferLength > 0 && request.DataBuffer == nullptr)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }

    ULONG moved = 0;
    DWORD error = scsi->target->execute(request.Cdb, request.CdbLength, request.DataIn, request.DataBuffer,
                                        request.DataTransferLength, timeoutMs(request.TimeOutValue), &moved);
    if (error != ERROR_SUCCESS) {
        SetLastError(error);
        return FALSE;
    }
    request.DataTransferLength = std::min(moved, request.DataTransferLength);
    request.ScsiStatus = 0;
    if (out != nullptr)
        std::memcpy(out, &request, kSize);
    if (returned != nullptr)
        *returned = kSize;
    return TRUE;
}
