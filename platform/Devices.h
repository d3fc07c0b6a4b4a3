// What stands behind the device calls: USB devices (real ones through
// libusb, virtual ones registered by the virtual controller) and SCSI
// volumes (real disks through SG_IO, virtual volumes by drive letter).
// Each backend turns its own errors into Windows codes where it calls out.
#pragma once

#include "platform/Platform.h"
#include "platform/Winusb.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace platform {

struct UsbPipe {
    WINUSB_PIPE_INFORMATION info;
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
