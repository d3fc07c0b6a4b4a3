// What stands behind the device calls: USB devices (real ones through
// libusb, virtual ones registered by the virtual controller) and SCSI
// volumes (real disks through SG_IO, virtual volumes by drive letter).
// Each backend turns its own errors into Windows codes where it calls out.
#pragma once

#include "platform/Platform.h"
#include "platform/Winusb.h"

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace platform {

struct UsbPipe {
    WINUSB_PIPE_INFORMATION info;
};

// A bulk transfer started by UsbDevice::submitBulk. Its buffer belongs to
// the transfer until it has completed.
class UsbTransfer {
public:
    // One that has not completed is cancelled and waited for.
    virtual ~UsbTransfer() = default;
    // Waits until the transfer has completed or the deadline has passed; true
    // once it has completed. The waiting thread carries the completion (it
    // handles libusb's events, or sleeps until the modelled bus delivers it).
    virtual bool wait(std::chrono::steady_clock::time_point deadline) = 0;
    // Asks for the transfer to end and returns at once. It still completes:
    // with ERROR_OPERATION_ABORTED, unless it had completed first.
    virtual void cancel() = 0;
    // The outcome once completed: a Windows code, and what moved.
    virtual DWORD result(ULONG* transferred) = 0;
};

// One opened USB device with the interface the controllers use (the first).
class UsbDevice {
public:
    virtual ~UsbDevice() = default;
    virtual UCHAR speed() = 0; // LowSpeed, FullSpeed or HighSpeed
    // Alternate settings of the first interface, in the device's order.
    virtual std::vector<USB_INTERFACE_DESCRIPTOR> interfaceSettings() = 0;
    virtual std::vector<WINUSB_PIPE_INFORMATION> pipes(UCHAR alternateSetting) = 0;
    // One synchronous bulk transfer; *transferred holds what moved, also on failure.
    virtual DWORD bulkTransfer(UCHAR pipeId, UCHAR* buffer, ULONG length, ULONG* transferred, unsigned timeoutMs) = 0;
    virtual DWORD clearHalt(UCHAR pipeId) = 0;
    // Starts one bulk transfer and returns without waiting for it; null with
    // *error set when it cannot start. The transfers of a pipe are carried
    // out in the order they were started, as a host controller runs its
    // queue: a read queued while the device has nothing to send waits for
    // it. A device without a queue of its own carries the transfer out here,
    // with bulkTransfer, and hands it back completed.
    virtual std::shared_ptr<UsbTransfer> submitBulk(UCHAR pipeId, UCHAR* buffer, ULONG length, unsigned timeoutMs,
                                                    DWORD* error);
};

// A source of USB devices: the libusb backend, or the virtual controllers.
class UsbProvider {
public:
    virtual ~UsbProvider() = default;
    // Device paths of the controllers present now, in a stable order.
    virtual std::vector<std::string> devicePaths() = 0;
    // Opens the device at that path (exact match); null with *error set when it cannot.
    virtual std::shared_ptr<UsbDevice> open(const std::string& path, DWORD* error) = 0;
};

// Providers are asked in the order they were added; the libusb backend is
// put before them all on first use of the enumeration (real hardware first).
void addUsbProvider(std::shared_ptr<UsbProvider> provider);
void removeUsbProvider(const std::shared_ptr<UsbProvider>& provider);
std::vector<std::shared_ptr<UsbProvider>> usbProviders();
// Every controller's device path, provider by provider.
std::vector<std::string> usbDevicePaths();
// Opens the device with that path (compared without regard to case) from
// whichever provider lists it; null with *error set otherwise.
std::shared_ptr<UsbDevice> openUsbDevice(const std::string& path, DWORD* error);
// Why real USB devices are not enumerated ("libusb-1.0.so.0 not found", ...);
// empty while the libusb backend runs. Starts the backend when it has not run.
std::string usbBackendStatus();

// What CreateFileA hands out for a USB device path; WinUsb_Initialize takes it.
class UsbFile : public HandleObject {
public:
    UsbFile(std::string devicePath, std::shared_ptr<UsbDevice> opened)
        : path(std::move(devicePath)), device(std::move(opened)) {}
    const std::string path;
    const std::shared_ptr<UsbDevice> device;
};

// One SCSI target: a volume behind a drive letter, or a SCSI generic node.
class ScsiTarget {
public:
    virtual ~ScsiTarget() = default;
    // Runs one pass-through request; returns a Windows code, 0 on success,
    // with *transferred the bytes of the data phase that moved.
    virtual DWORD execute(const UCHAR* cdb, UCHAR cdbLength, UCHAR dataIn, void* data, ULONG length, ULONG timeoutMs,
                          ULONG* transferred) = 0;
};

// Virtual volumes: asked first for every drive letter that is opened.
using VolumeResolver = std::function<std::shared_ptr<ScsiTarget>(char letter)>;
void setVolumeResolver(VolumeResolver resolver);

// Device-interface arrival and removal, as the window system broadcasts them.
struct DeviceNotice {
    bool arrived;
    std::string path;
};
using DeviceNoticeSink = std::function<void(const DeviceNotice&)>;
// The sink hears every later notice, on the thread that raised it.
void setDeviceNoticeSink(DeviceNoticeSink sink);
void postDeviceNotice(const DeviceNotice& notice);

// The controllers' device interface class.
extern const GUID kControllerInterfaceGuid; // {F0CFF988-E528-4B4A-8CE8-2F70DA273649}

// The device-interface broadcast header of a notice: size, device type 5,
// reserved, class GUID, and the path in 16-bit characters with a final 0.
struct DEV_BROADCAST_DEVICEINTERFACE_W {
    DWORD dbcc_size;
    DWORD dbcc_devicetype;
    DWORD dbcc_reserved;
    GUID dbcc_classguid;
    char16_t dbcc_name[1];
};
enum : DWORD { DBT_DEVTYP_DEVICEINTERFACE = 5, DBT_DEVICEARRIVAL = 0x8000, DBT_DEVICEREMOVECOMPLETE = 0x8004 };
std::vector<uint8_t> makeDeviceBroadcast(const std::string& path);
// The path of a broadcast, narrowed to 8-bit text; empty for other headers.
std::string broadcastPath(const void* header);

} // namespace platform
