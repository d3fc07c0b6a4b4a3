// The "winusb.dll" module of platform/: the 22 WinUSB calls over a
// platform::UsbDevice, found by GetProcAddress in this file's own table.
#include "platform/Winusb.h"
#include "platform/Devices.h"

#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <vector>

namespace {

// 0x200000 is 2,097,152 bytes. The figure is only reported through WinUsb_GetPipePolicy:
// WinUsb_SetPipePolicy refuses to change it, and transfer() does not split or reject longer
// requests by it.
constexpr ULONG kDefaultMaximumTransferSize = 0x200000;
constexpr ULONG kLastPipePolicy = RESET_PIPE_ON_RESUME;

// Power policies of WinUSB; stored and reported, never applied.
constexpr ULONG kAutoSuspend = 0x81;
constexpr ULONG kSuspendDelay = 0x83;

// One pipe's policies, indexed directly by WinUSB's policy number. Slot 0 belongs to no policy,
// which is why the accessors refuse 0 as well as numbers above kLastPipePolicy. Whatever the
// constructor does not set starts at 0, the transfer timeout among them.
struct PipePolicies {
    ULONG values[kLastPipePolicy + 1] = {};
    PipePolicies() {
        // As a freshly opened WinUSB device has them.
        values[ALLOW_PARTIAL_READS] = 1;
        values[MAXIMUM_TRANSFER_SIZE] = kDefaultMaximumTransferSize;
    }
};

// What an OVERLAPPED holds while its transfer runs (Windows' STATUS_PENDING).
constexpr uintptr_t kStatusPending = 0x103;

using Clock = std::chrono::steady_clock;

// Tells which policies may be passed as a single byte. Unknown numbers count as boolean here too;
// they are turned away later by the range check in policy() and setPolicy().
bool isBooleanPolicy(ULONG policy) {
    return policy != PIPE_TRANSFER_TIMEOUT && policy != MAXIMUM_TRANSFER_SIZE;
}

// What a WINUSB_INTERFACE_HANDLE refers to: the shared device, the stored policies and the
// overlapped transfers still under way. start() enters a transfer in pending_, and complete()
// takes it out again, whether called from the event's wait, from WinUsb_GetOverlappedResult or
// from abort(). Objects must be owned by a shared_ptr, since start() calls shared_from_this().
class WinUsbInterface : public platform::HandleObject, public std::enable_shared_from_this<WinUsbInterface> {
public:
    explicit WinUsbInterface(std::shared_ptr<platform::UsbDevice> usbDevice) : device(std::move(usbDevice)) {
        // Collects the pipes of every alternate setting. emplace() leaves an existing key alone,
        // so a pipe id that occurs in several settings has one common set of policies. Pipes are
        // not added later, which makes this map the test for a valid pipe id.
        for (const USB_INTERFACE_DESCRIPTOR& setting : device->interfaceSettings())
            for (const WINUSB_PIPE_INFORMATION& pipe : device->pipes(setting.bAlternateSetting))
                pipes_.emplace(pipe.PipeId, PipePolicies());
        power_[kAutoSuspend] = 1;
        power_[kSuspendDelay] = 5000;
    }

    const std::shared_ptr<platform::UsbDevice> device;

    bool hasPipe(UCHAR pipeId) {
        std::lock_guard<std::mutex> lock(mutex_);
        return pipes_.count(pipeId) != 0;
    }
    // False for an unknown pipe or policy.
    bool policy(UCHAR pipeId, ULONG policy, ULONG* value) {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = pipes_.find(pipeId);
        // The policy number becomes an array index in the next step, so the range has to be
        // checked first. On failure *value keeps what the caller had in it.
        if (it == pipes_.end() || policy == 0 || policy > kLastPipePolicy)
            return false;
        *value = it->second.values[policy];
        return true;
    }
    // Stores the value as given; WinUsb_SetPipePolicy has already checked its size, reduced
    // booleans to 0 or 1 and refused the read-only policy.
    bool setPolicy(UCHAR pipeId, ULONG policy, ULONG value) {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = pipes_.find(pipeId);
        if (it == pipes_.end() || policy == 0 || policy > kLastPipePolicy)
            return false;
        it->second.values[policy] = value;
        return true;
    }
    bool powerPolicy(ULONG policy, ULONG* value) {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = power_.find(policy);
        if (it == power_.end())
            return false;
        *value = it->second;
        return true;
    }
    // Only the two keys entered by the constructor exist. Looking the key up with find() rather
    // than operator[] keeps an unknown policy from being added.
    bool setPowerPolicy(ULONG policy, ULONG value) {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = power_.find(policy);
        if (it == power_.end())
            return false;
        it->second = value;
        return true;
    }

    // Overlapped transfers: started here, completed by whoever waits for
    // them (the event's wait, GetOverlappedResult, an abort).
    BOOL start(UCHAR pipeId, UCHAR* buffer, ULONG length, unsigned timeoutMs, OVERLAPPED* overlapped);
    // NotPending means that pending_ has no entry for the OVERLAPPED: it was never started, failed
    // at the start or has already been completed. In the last two cases its outcome is in the
    // structure itself.
    enum class Progress { NotPending, Running, Completed };
    // Completes the transfer of that OVERLAPPED when it has completed by the
    // deadline: its outcome goes into the OVERLAPPED, its event is signalled.
    Progress complete(OVERLAPPED* overlapped, Clock::time_point deadline);
    // Cancels the pipe's transfers (every pipe's for 0) and completes them.
    void abort(UCHAR pipeId);

private:
    // Policies and transfers have separate mutexes, and no method here holds both at once.
    std::mutex mutex_; // guards pipes_ and power_
    std::map<UCHAR, PipePolicies> pipes_;
    std::map<ULONG, ULONG> power_;

    // The event handle is copied from the OVERLAPPED at the start, so completion signals that
    // event even if the caller has since changed the field.
    struct Pending {
        UCHAR pipeId;
        HANDLE event;
        std::shared_ptr<platform::UsbTransfer> transfer; // null while it is being started
    };
    std::mutex ioMutex_; // guards pending_ and the OVERLAPPEDs in it
    // Keyed by the caller's address, so the OVERLAPPED must stay in place until its transfer
    // completes: complete() writes the outcome through this pointer.
    std::map<OVERLAPPED*, Pending> pending_;
};

// Returns FALSE in every case, as an overlapped WinUSB call does; the last error tells a running
// transfer (ERROR_IO_PENDING) from a failed one. The work is done in two locked steps with the
// submission between them, so ioMutex_ is not held while the device is called.
BOOL WinUsbInterface::start(UCHAR pipeId, UCHAR* buffer, ULONG length, unsigned timeoutMs, OVERLAPPED* overlapped) {
    {
        std::lock_guard<std::mutex> lock(ioMutex_);
        if (pending_.count(overlapped)) {
            SetLastError(ERROR_INVALID_PARAMETER); // one transfer per OVERLAPPED at a time
            return FALSE;
        }
        overlapped->Internal = kStatusPending;
        overlapped->InternalHigh = 0;
        // The entry goes in before the submission to reserve the OVERLAPPED: a second start() with
        // the same one is refused by the check above. Until the transfer is filled in, complete()
        // reports Running and signals nothing, so the event reset that follows cannot wipe out
        // this transfer's own signal.
        pending_[overlapped] = Pending{pipeId, overlapped->hEvent, nullptr};
    }
    // As Windows does when an overlapped operation starts.
    if (overlapped->hEvent)
        ResetEvent(overlapped->hEvent);
    DWORD error = ERROR_SUCCESS;
    auto transfer = device->submitBulk(pipeId, buffer, length, timeoutMs, &error);
    std::lock_guard<std::mutex> lock(ioMutex_);
    if (!transfer) {
        // Failed at once: nothing runs, no event is signalled.
        pending_.erase(overlapped);
        // Replaces the pending mark, so that a later WinUsb_GetOverlappedResult finds no entry and
        // reports this same error.
        overlapped->Internal = error;
        SetLastError(error);
        return FALSE;
    }
    pending_[overlapped].transfer = std::move(transfer);
    if (overlapped->hEvent) {
        // The callback stays with the event, so it holds a weak reference; a strong one would keep
        // the interface, and through it the device, alive for as long as the event had the
        // callback.
        std::weak_ptr<WinUsbInterface> self = shared_from_this();
        // No thread here completes transfers in the background. The callback lets a wait on the
        // event do it, passing its own deadline on to complete().
        platform::setEventDriver(overlapped->hEvent, [self, overlapped](Clock::time_point deadline) {
            auto usb = self.lock();
            return usb && usb->complete(overlapped, deadline) != Progress::NotPending;
        });
    }
    SetLastError(ERROR_IO_PENDING);
    return FALSE;
}

// Works in three steps: find the transfer under the lock, wait for it without the lock, then take
// the lock again to record the outcome. A deadline already reached makes it a poll, and
// time_point::max() an unlimited wait.
WinUsbInterface::Progress WinUsbInterface::complete(OVERLAPPED* overlapped, Clock::time_point deadline) {
    std::shared_ptr<platform::UsbTransfer> transfer;
    {
        std::lock_guard<std::mutex> lock(ioMutex_);
        auto it = pending_.find(overlapped);
        // An entry without a transfer is between the two locked steps of start(). It is reported
        // as Running at once, whatever the deadline, because there is nothing to wait on yet.
        if (it == pending_.end() || !it->second.transfer)
            return it == pending_.end() ? Progress::NotPending : Progress::Running;
        // The copied shared_ptr keeps the transfer alive during the unlocked wait, even if another
        // thread completes it and erases the entry meanwhile.
        transfer = it->second.transfer;
    }
    // Waiting under ioMutex_ would block start() and abort() on every pipe of this interface,
    // including the abort meant to end this very wait.
    if (!transfer->wait(deadline))
        return Progress::Running;
    ULONG moved = 0;
    const DWORD code = transfer->result(&moved);
    HANDLE event = nullptr;
    {
        std::lock_guard<std::mutex> lock(ioMutex_);
        auto it = pending_.find(overlapped);
        // Comparing the transfer as well as the key covers an OVERLAPPED that was completed
        // elsewhere and already started again: the old outcome must not be written over the new
        // transfer. The pointer held here keeps the old object's address from being reused, so the
        // comparison is reliable.
        if (it == pending_.end() || it->second.transfer != transfer)
            return Progress::Completed; // another thread completed it
        // Internal receives a Windows error code rather than an NTSTATUS, and
        // WinUsb_GetOverlappedResult reads it back as such. Both fields are written before the
        // event is signalled, so a woken waiter finds the result in place.
        overlapped->Internal = code;
        overlapped->InternalHigh = moved;
        event = it->second.event;
        pending_.erase(it);
    }
    if (event) {
        // The transfer has left pending_, so the event needs no driver any more; it is detached
        // before the signal.
        platform::setEventDriver(event, nullptr);
        SetEvent(event);
    }
    return Progress::Completed;
}

void WinUsbInterface::abort(UCHAR pipeId) {
    // A copy of the matching entries, because complete() locks ioMutex_ itself and erases from
    // pending_. Calling it while iterating under the lock would deadlock on the non-recursive
    // mutex.
    std::vector<std::pair<OVERLAPPED*, std::shared_ptr<platform::UsbTransfer>>> running;
    {
        std::lock_guard<std::mutex> lock(ioMutex_);
        for (const auto& [overlapped, pending] : pending_)
            if ((pipeId == 0 || pending.pipeId == pipeId) && pending.transfer)
                running.emplace_back(overlapped, pending.transfer);
    }
    // All are cancelled before the first is waited for, so they wind down side by side instead of
    // one after another.
    for (const auto& entry : running)
        entry.second->cancel();
    // The wait has no time limit, so abort() returns only when each of these transfers has ended.
    // One that finished before the cancel keeps its real result.
    for (const auto& entry : running)
        complete(entry.first, Clock::time_point::max());
}

// The returned shared_ptr keeps the interface alive for the whole call, even if another thread
// closes the handle meanwhile. When it is null the last error is already set, so callers just
// return FALSE.
std::shared_ptr<WinUsbInterface> interfaceOf(WINUSB_INTERFACE_HANDLE handle) {
    auto found = platform::lookupHandleAs<WinUsbInterface>(handle);
    if (!found)
        SetLastError(ERROR_INVALID_HANDLE);
    return found;
}

// Sets the error and yields FALSE in one expression, for use in return statements and conditional
// expressions.
BOOL fail(DWORD code) {
    SetLastError(code);
    return FALSE;
}

// A policy value of 1 or 4 bytes (booleans come as either), or 4 bytes only.
bool readValue(ULONG length, const void* value, bool oneByteAllowed, ULONG* result) {
    if (!value)
        return false;
    // The length must match exactly: 2, 3 or 8 bytes are refused for every policy. memcpy is used
    // because the caller's pointer need not be aligned for a ULONG.
    if (length == sizeof(ULONG)) {
        std::memcpy(result, value, sizeof(ULONG));
        return true;
    }
    if (length == 1 && oneByteAllowed) {
        *result = *static_cast<const UCHAR*>(value);
        return true;
    }
    return false;
}

// Writes a 4-byte value when the caller has room for one, else the low byte
// of a boolean policy.
bool writeValue(ULONG* length, void* value, bool oneByteAllowed, ULONG stored) {
    if (!length || !value)
        return false;
    // *length is the room on entry and the bytes written on return. With room for 2, a boolean
    // policy writes 1 byte and sets *length to 1, while a timeout fails and leaves both untouched.
    // With room for 8, either writes 4.
    if (*length >= sizeof(ULONG)) {
        std::memcpy(value, &stored, sizeof(ULONG));
        *length = sizeof(ULONG);
        return true;
    }
    if (*length >= 1 && oneByteAllowed) {
        *static_cast<UCHAR*>(value) = static_cast<UCHAR>(stored);
        *length = 1;
        return true;
    }
    return false;
}

// The common path of WinUsb_ReadPipe and WinUsb_WritePipe; `in` is the direction the caller asked
// for, and the pipe's own address must agree with it.
BOOL transfer(WINUSB_INTERFACE_HANDLE handle, UCHAR pipeId, bool in, UCHAR* buffer, ULONG length, ULONG* transferred,
              OVERLAPPED* overlapped) {
    auto usb = interfaceOf(handle);
    if (!usb)
        return FALSE;
    if (transferred)
        *transferred = 0;
    ULONG timeout = 0;
    // Bit 0x80 of an endpoint address marks an IN pipe. Reading from 0x81 passes, while reading
    // from 0x02 is refused. The policy lookup doubles as the check that the pipe exists. A null
    // buffer is accepted only with length 0, for an empty packet.
    if (((pipeId & 0x80) != 0) != in || !usb->policy(pipeId, PIPE_TRANSFER_TIMEOUT, &timeout) || (!buffer && length))
        return fail(ERROR_INVALID_PARAMETER);
    // With an OVERLAPPED the call only starts the transfer, as on Windows:
    // it is pending (ERROR_IO_PENDING) until its completion, which signals
    // the event and is read with WinUsb_GetOverlappedResult.
    if (overlapped)
        return usb->start(pipeId, buffer, length, timeout, overlapped);
    ULONG moved = 0;
    // The byte count is handed over on failure too, so a caller can see how much moved before,
    // say, a timeout.
    DWORD code = usb->device->bulkTransfer(pipeId, buffer, length, &moved, timeout);
    if (transferred)
        *transferred = moved;
    return code == ERROR_SUCCESS ? TRUE : fail(code);
}

// Walks the descriptors in [start, end); each begins with its length and type.
const UCHAR* findDescriptor(const UCHAR* start, const UCHAR* end, bool (*match)(const UCHAR*, const void*),
                            const void* context) {
    // The two bytes of length and type must fit before either is read; a single leftover byte ends
    // the walk. The second check then guarantees match() that all at[0] bytes of the descriptor
    // lie inside the buffer.
    for (const UCHAR* at = start; at + 2 <= end; at += at[0]) {
        if (at[0] < 2 || at + at[0] > end)
            return nullptr; // a malformed length would loop or overrun
        if (match(at, context))
            return at;
    }
    return nullptr;
}

// The search criteria of WinUsb_ParseConfigurationDescriptor. They stay LONG so that the wildcard
// -1 remains distinct from the byte value 255.
struct InterfaceMatch {
    LONG number, setting, interfaceClass, subClass, protocol;
};

constexpr UCHAR kConfigurationType = 2;
constexpr UCHAR kInterfaceType = 4;

struct Export {
    const char* name;
    void* address;
};

// A name, taken as text and as a function: it cannot be put in parentheses.
#define WINUSB_EXPORT(name)                                                                                            \
    { #name, reinterpret_cast < void*>(&name) } // NOLINT(bugprone-macro-parentheses)
// GetProcAddress can find only what is listed here, so a new WinUsb_ call needs its entry as well
// as its definition. The order is free, as the lookup is a linear search by name.
const Export kExports[] = {
    WINUSB_EXPORT(WinUsb_Initialize),
    WINUSB_EXPORT(WinUsb_Free),
    WINUSB_EXPORT(WinUsb_GetAssociatedInterface),
    WINUSB_EXPORT(WinUsb_GetDescriptor),
    WINUSB_EXPORT(WinUsb_QueryInterfaceSettings),
    WINUSB_EXPORT(WinUsb_QueryDeviceInformation),
    WINUSB_EXPORT(WinUsb_SetCurrentAlternateSetting),
    WINUSB_EXPORT(WinUsb_GetCurrentAlternateSetting),
    WINUSB_EXPORT(WinUsb_QueryPipe),
    WINUSB_EXPORT(WinUsb_SetPipePolicy),
    WINUSB_EXPORT(WinUsb_GetPipePolicy),
    WINUSB_EXPORT(WinUsb_ReadPipe),
    WINUSB_EXPORT(WinUsb_WritePipe),
    WINUSB_EXPORT(WinUsb_ControlTransfer),
    WINUSB_EXPORT(WinUsb_ResetPipe),
    WINUSB_EXPORT(WinUsb_AbortPipe),
    WINUSB_EXPORT(WinUsb_FlushPipe),
    WINUSB_EXPORT(WinUsb_SetPowerPolicy),
    WINUSB_EXPORT(WinUsb_GetPowerPolicy),
    WINUSB_EXPORT(WinUsb_GetOverlappedResult),
    WINUSB_EXPORT(WinUsb_ParseConfigurationDescriptor),
    WINUSB_EXPORT(WinUsb_ParseDescriptors),
};
#undef WINUSB_EXPORT

// The name must match exactly, including case; an unlisted one gives null.
void* resolveWinusb(const char* name) {
    for (const Export& entry : kExports)
        if (std::strcmp(entry.name, name) == 0)
            return entry.address;
    return nullptr;
}

// Registered when the folder of the system's modules is asked for, which is
// how every user finds "winusb.dll": at run time, so no static initializer
// order matters, and the reference keeps this file in the static library.
void registerWinusb() {
    platform::registerBuiltinModule("winusb.dll", resolveWinusb);
}

const char kSystemDirectory[] = "/usr/lib/";

} // namespace

UINT GetSystemDirectoryA(char* buffer, UINT size) {
    // Comes before the argument check, so a call that only asks for the needed size registers the
    // module too.
    registerWinusb();
    // The path has 9 characters without its terminating 0. A size of 9 is therefore too small and
    // returns 10, while a size of 10 copies all 10 bytes and returns 9.
    constexpr UINT length = sizeof(kSystemDirectory) - 1;
    if (!buffer || size <= length)
        return length + 1; // the size needed, with the terminating 0
    std::memcpy(buffer, kSystemDirectory, length + 1);
    return length;
}

extern "C" {

// Each call makes a new interface with default policies and no transfers, even for a device that
// already has one. The interface takes its own share of the UsbDevice. *interfaceHandle is written
// only on success.
BOOL WinUsb_Initialize(HANDLE device, WINUSB_INTERFACE_HANDLE* interfaceHandle) {
    if (!interfaceHandle)
        return fail(ERROR_INVALID_PARAMETER);
    // The handle must refer to an opened USB device; handles of other kinds fail the typed lookup.
    auto file = platform::lookupHandleAs<platform::UsbFile>(device);
    if (!file || !file->device)
        return fail(ERROR_INVALID_HANDLE);
    *interfaceHandle = platform::registerHandle(std::make_shared<WinUsbInterface>(file->device));
    return TRUE;
}

BOOL WinUsb_Free(WINUSB_INTERFACE_HANDLE interfaceHandle) {
    auto usb = interfaceOf(interfaceHandle);
    if (!usb)
        return FALSE;
    // Nothing may complete into an OVERLAPPED after its owner let the interface go.
    usb->abort(0);
    // `usb` still holds a reference here, so closing the handle does not destroy the interface
    // before this function returns.
    return CloseHandle(interfaceHandle);
}

BOOL WinUsb_GetAssociatedInterface(WINUSB_INTERFACE_HANDLE interfaceHandle, UCHAR /*index*/,
                                   WINUSB_INTERFACE_HANDLE* associated) {
    if (!interfaceOf(interfaceHandle))
        return FALSE;
    if (!associated)
        return fail(ERROR_INVALID_PARAMETER);
    return fail(ERROR_NO_MORE_ITEMS); // only the device's first interface is served
}

BOOL WinUsb_GetDescriptor(WINUSB_INTERFACE_HANDLE interfaceHandle, UCHAR, UCHAR, USHORT, UCHAR*, ULONG,
                          ULONG* transferred) {
    if (!interfaceOf(interfaceHandle))
        return FALSE;
    if (transferred)
        *transferred = 0;
    return fail(ERROR_NOT_SUPPORTED); // a UsbDevice offers no control pipe
}

// alternateIndex is a position in the device's list of settings, not a bAlternateSetting value.
// Callers enumerate from 0 until ERROR_NO_MORE_ITEMS.
BOOL WinUsb_QueryInterfaceSettings(WINUSB_INTERFACE_HANDLE interfaceHandle, UCHAR alternateIndex,
                                   USB_INTERFACE_DESCRIPTOR* descriptor) {
    auto usb = interfaceOf(interfaceHandle);
    if (!usb)
        return FALSE;
    if (!descriptor)
        return fail(ERROR_INVALID_PARAMETER);
    auto settings = usb->device->interfaceSettings();
    if (alternateIndex >= settings.size())
        return fail(ERROR_NO_MORE_ITEMS);
    *descriptor = settings[alternateIndex];
    return TRUE;
}

BOOL WinUsb_QueryDeviceInformation(WINUSB_INTERFACE_HANDLE interfaceHandle, ULONG type, ULONG* length, void* buffer) {
    auto usb = interfaceOf(interfaceHandle);
    if (!usb)
        return FALSE;
    // The speed is the only information served, as a single byte; *length must offer at least 1
    // and is set to 1.
    if (type != DEVICE_SPEED || !length || !buffer)
        return fail(ERROR_INVALID_PARAMETER);
    if (*length < 1)
        return fail(ERROR_INSUFFICIENT_BUFFER);
    *static_cast<UCHAR*>(buffer) = usb->device->speed();
    *length = 1;
    return TRUE;
}

BOOL WinUsb_SetCurrentAlternateSetting(WINUSB_INTERFACE_HANDLE interfaceHandle, UCHAR setting) {
    if (!interfaceOf(interfaceHandle))
        return FALSE;
    // Changing it needs a control request, which a UsbDevice cannot make.
    return setting == 0 ? TRUE : fail(ERROR_NOT_SUPPORTED);
}

// The answer can be constant because WinUsb_SetCurrentAlternateSetting accepts nothing but 0.
BOOL WinUsb_GetCurrentAlternateSetting(WINUSB_INTERFACE_HANDLE interfaceHandle, UCHAR* setting) {
    if (!interfaceOf(interfaceHandle))
        return FALSE;
    if (!setting)
        return fail(ERROR_INVALID_PARAMETER);
    *setting = 0;
    return TRUE;
}

// Here alternateSetting is the setting's number, passed on to the device, while pipeIndex is a
// position in that setting's pipe list.
BOOL WinUsb_QueryPipe(WINUSB_INTERFACE_HANDLE interfaceHandle, UCHAR alternateSetting, UCHAR pipeIndex,
                      WINUSB_PIPE_INFORMATION* pipe) {
    auto usb = interfaceOf(interfaceHandle);
    if (!usb)
        return FALSE;
    if (!pipe)
        return fail(ERROR_INVALID_PARAMETER);
    auto pipes = usb->device->pipes(alternateSetting);
    if (pipeIndex >= pipes.size())
        return fail(ERROR_NO_MORE_ITEMS);
    *pipe = pipes[pipeIndex];
    return TRUE;
}

BOOL WinUsb_SetPipePolicy(WINUSB_INTERFACE_HANDLE interfaceHandle, UCHAR pipeId, ULONG policy, ULONG length,
                          void* value) {
    auto usb = interfaceOf(interfaceHandle);
    if (!usb)
        return FALSE;
    ULONG stored = 0;
    // MAXIMUM_TRANSFER_SIZE is reported by the driver, not set.
    if (policy == MAXIMUM_TRANSFER_SIZE || !readValue(length, value, isBooleanPolicy(policy), &stored))
        return fail(ERROR_INVALID_PARAMETER);
    // Any non-zero value becomes 1. A 4-byte 256 stored as it came would read back as 0 through
    // the one-byte form of WinUsb_GetPipePolicy, which returns the low byte alone.
    if (isBooleanPolicy(policy))
        stored = stored != 0;
    return usb->setPolicy(pipeId, policy, stored) ? TRUE : fail(ERROR_INVALID_PARAMETER);
}

BOOL WinUsb_GetPipePolicy(WINUSB_INTERFACE_HANDLE interfaceHandle, UCHAR pipeId, ULONG policy, ULONG* length,
                          void* value) {
    auto usb = interfaceOf(interfaceHandle);
    if (!usb)
        return FALSE;
    ULONG stored = 0;
    // An unknown pipe, an unknown policy and too small a buffer all give ERROR_INVALID_PARAMETER;
    // *length is not updated with the size needed.
    if (!usb->policy(pipeId, policy, &stored) || !writeValue(length, value, isBooleanPolicy(policy), stored))
        return fail(ERROR_INVALID_PARAMETER);
    return TRUE;
}

BOOL WinUsb_ReadPipe(WINUSB_INTERFACE_HANDLE interfaceHandle, UCHAR pipeId, UCHAR* buffer, ULONG length,
                     ULONG* transferred, OVERLAPPED* overlapped) {
    return transfer(interfaceHandle, pipeId, true, buffer, length, transferred, overlapped);
}

BOOL WinUsb_WritePipe(WINUSB_INTERFACE_HANDLE interfaceHandle, UCHAR pipeId, UCHAR* buffer, ULONG length,
                      ULONG* transferred, OVERLAPPED* overlapped) {
    return transfer(interfaceHandle, pipeId, false, buffer, length, transferred, overlapped);
}

BOOL WinUsb_ControlTransfer(WINUSB_INTERFACE_HANDLE interfaceHandle, WINUSB_SETUP_PACKET /*setup*/, UCHAR*, ULONG,
                            ULONG* transferred, OVERLAPPED* /*overlapped*/) {
    if (!interfaceOf(interfaceHandle))
        return FALSE;
    if (transferred)
        *transferred = 0;
    return fail(ERROR_NOT_SUPPORTED);
}

BOOL WinUsb_ResetPipe(WINUSB_INTERFACE_HANDLE interfaceHandle, UCHAR pipeId) {
    auto usb = interfaceOf(interfaceHandle);
    if (!usb)
        return FALSE;
    if (!usb->hasPipe(pipeId))
        return fail(ERROR_INVALID_PARAMETER);
    // The halt is cleared on an idle pipe: what runs on it is cancelled first.
    usb->abort(pipeId);
    DWORD code = usb->device->clearHalt(pipeId);
    return code == ERROR_SUCCESS ? TRUE : fail(code);
}

// Cancels the pipe's overlapped transfers and returns once they have
// completed (ERROR_OPERATION_ABORTED, unless they had completed first).
BOOL WinUsb_AbortPipe(WINUSB_INTERFACE_HANDLE interfaceHandle, UCHAR pipeId) {
    auto usb = interfaceOf(interfaceHandle);
    if (!usb)
        return FALSE;
    // Also stops a pipe id of 0 that the device does not list, which abort() would take to mean
    // every pipe.
    if (!usb->hasPipe(pipeId))
        return fail(ERROR_INVALID_PARAMETER);
    usb->abort(pipeId);
    return TRUE;
}

// Nothing is buffered on a pipe (RAW_IO is never applied): nothing to flush.
BOOL WinUsb_FlushPipe(WINUSB_INTERFACE_HANDLE interfaceHandle, UCHAR pipeId) {
    auto usb = interfaceOf(interfaceHandle);
    if (!usb)
        return FALSE;
    return usb->hasPipe(pipeId) ? TRUE : fail(ERROR_INVALID_PARAMETER);
}

BOOL WinUsb_SetPowerPolicy(WINUSB_INTERFACE_HANDLE interfaceHandle, ULONG policy, ULONG length, void* value) {
    auto usb = interfaceOf(interfaceHandle);
    if (!usb)
        return FALSE;
    ULONG stored = 0;
    // Only the auto-suspend policy may come as one byte; the delay needs all 4. Other policy
    // numbers are refused by setPowerPolicy().
    if (!readValue(length, value, policy == kAutoSuspend, &stored) || !usb->setPowerPolicy(policy, stored))
        return fail(ERROR_INVALID_PARAMETER);
    return TRUE;
}

BOOL WinUsb_GetPowerPolicy(WINUSB_INTERFACE_HANDLE interfaceHandle, ULONG policy, ULONG* length, void* value) {
    auto usb = interfaceOf(interfaceHandle);
    if (!usb)
        return FALSE;
    ULONG stored = 0;
    if (!usb->powerPolicy(policy, &stored) || !writeValue(length, value, policy == kAutoSuspend, stored))
        return fail(ERROR_INVALID_PARAMETER);
    return TRUE;
}

BOOL WinUsb_GetOverlappedResult(WINUSB_INTERFACE_HANDLE interfaceHandle, OVERLAPPED* overlapped, ULONG* transferred,
                                BOOL wait) {
    auto usb = interfaceOf(interfaceHandle);
    if (!usb)
        return FALSE;
    if (!overlapped || !transferred)
        return fail(ERROR_INVALID_PARAMETER);
    // Without `wait` the deadline is now, which makes this a poll. NotPending goes on like
    // Completed: if a wait on the event has already completed the transfer, its outcome is read
    // from the OVERLAPPED, and it can be read repeatedly.
    if (usb->complete(overlapped, wait ? Clock::time_point::max() : Clock::now()) ==
        WinUsbInterface::Progress::Running) {
        *transferred = 0;
        return fail(ERROR_IO_INCOMPLETE);
    }
    *transferred = static_cast<ULONG>(overlapped->InternalHigh);
    DWORD code = static_cast<DWORD>(overlapped->Internal);
    return code == ERROR_SUCCESS ? TRUE : fail(code);
}

// Returns the first interface descriptor at or after `start` that meets every criterion, or null.
// As `start` itself is examined, a caller looking for the next match must pass the descriptor
// after the last one found. `start` must be at the beginning of a descriptor, since the walk goes
// by length bytes.
void* WinUsb_ParseConfigurationDescriptor(void* configuration, void* start, LONG number, LONG setting,
                                          LONG interfaceClass, LONG subClass, LONG protocol) {
    auto* config = static_cast<const UCHAR*>(configuration);
    if (!config || !start || config[1] != kConfigurationType)
        return nullptr;
    // The total is little-endian: bytes 0x29 and 0x01 give 0x129, or 297. It is taken from the
    // descriptor itself, so the caller's buffer must really hold that many bytes.
    const UCHAR* end = config + (config[2] | config[3] << 8); // wTotalLength
    auto* from = static_cast<const UCHAR*>(start);
    if (from < config || from >= end)
        return nullptr;
    // -1 in a criterion matches any value.
    InterfaceMatch match{number, setting, interfaceClass, subClass, protocol};
    // findDescriptor() takes a plain function pointer, so the lambda captures nothing and receives
    // the criteria through `context`.
    auto isMatch = [](const UCHAR* at, const void* context) {
        auto* m = static_cast<const InterfaceMatch*>(context);
        auto fits = [](LONG wanted, UCHAR actual) { return wanted == -1 || wanted == actual; };
        // The length test comes before the field reads: it ensures that at[2] to at[7] belong to
        // this descriptor and not to the next one or to memory past the end.
        return at[1] == kInterfaceType && at[0] >= sizeof(USB_INTERFACE_DESCRIPTOR) && fits(m->number, at[2]) &&
               fits(m->setting, at[3]) && fits(m->interfaceClass, at[5]) && fits(m->subClass, at[6]) &&
               fits(m->protocol, at[7]);
    };
    return const_cast<UCHAR*>(findDescriptor(from, end, isMatch, &match));
}

// The general form of the search: the first descriptor of the given type at or after `start`,
// within `length` bytes of `buffer`. The end comes from the caller here, not from a descriptor, so
// any run of descriptors can be searched.
void* WinUsb_ParseDescriptors(void* buffer, ULONG length, void* start, LONG type) {
    auto* begin = static_cast<const UCHAR*>(buffer);
    auto* from = static_cast<const UCHAR*>(start);
    if (!begin || !from || from < begin || from >= begin + length)
        return nullptr;
    // The type byte is compared as a LONG, so a value outside 0 to 255 matches nothing. In a
    // 9-byte configuration followed by a 9-byte interface, searching for type 4 steps from offset
    // 0 to 9 and stops there.
    auto isType = [](const UCHAR* at, const void* context) { return at[1] == *static_cast<const LONG*>(context); };
    return const_cast<UCHAR*>(findDescriptor(from, begin + length, isType, &type));
}

} // extern "C"
