// The libusb-1.0 backend of the USB device layer. libusb is loaded by name on
// first use; every call goes through one table, so tests can stand a
// recording double in for the library.
#pragma once

#include "platform/Devices.h"

#include <sys/time.h>
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace platform {

// The part of libusb's public interface that we use, declared here so that
// building needs no libusb headers.
namespace libusb {

struct Context;
struct Device;
struct DeviceHandle;

struct DeviceDescriptor {
    uint8_t bLength;
    uint8_t bDescriptorType;
    uint16_t bcdUSB;
    uint8_t bDeviceClass;
    uint8_t bDeviceSubClass;
    uint8_t bDeviceProtocol;
    uint8_t bMaxPacketSize0;
    uint16_t idVendor;
    uint16_t idProduct;
    uint16_t bcdDevice;
    uint8_t iManufacturer;
    uint8_t iProduct;
    uint8_t iSerialNumber;
    uint8_t bNumConfigurations;
};

struct EndpointDescriptor {
    uint8_t bLength;
    uint8_t bDescriptorType;
    uint8_t bEndpointAddress;
    uint8_t bmAttributes;
    uint16_t wMaxPacketSize;
    uint8_t bInterval;
    uint8_t bRefresh;
    uint8_t bSynchAddress;
    const unsigned char* extra;
    int extra_length;
};

struct InterfaceDescriptor {
    uint8_t bLength;
    uint8_t bDescriptorType;
    uint8_t bInterfaceNumber;
    uint8_t bAlternateSetting;
    uint8_t bNumEndpoints;
    uint8_t bInterfaceClass;
    uint8_t bInterfaceSubClass;
    uint8_t bInterfaceProtocol;
    uint8_t iInterface;
    const EndpointDescriptor* endpoint;
    const unsigned char* extra;
    int extra_length;
};

struct Interface {
    const InterfaceDescriptor* altsetting;
    int num_altsetting;
};

struct ConfigDescriptor {
    uint8_t bLength;
    uint8_t bDescriptorType;
    uint16_t wTotalLength;
    uint8_t bNumInterfaces;
    uint8_t bConfigurationValue;
    uint8_t iConfiguration;
    uint8_t bmAttributes;
    uint8_t MaxPower;
    const Interface* interface;
    const unsigned char* extra;
    int extra_length;
};

enum Error : int {
    SUCCESS = 0,
    ERROR_IO = -1,
    ERROR_INVALID_PARAM = -2,
    ERROR_ACCESS = -3,
    ERROR_NO_DEVICE = -4,
    ERROR_NOT_FOUND = -5,
    ERROR_BUSY = -6,
    ERROR_TIMEOUT = -7,
    ERROR_OVERFLOW = -8,
    ERROR_PIPE = -9,
    ERROR_INTERRUPTED = -10,
    ERROR_NO_MEM = -11,
    ERROR_NOT_SUPPORTED = -12,
    ERROR_OTHER = -99,
};

enum Speed : int {
    SPEED_UNKNOWN = 0,
    SPEED_LOW = 1,
    SPEED_FULL = 2,
    SPEED_HIGH = 3,
    SPEED_SUPER = 4,
    SPEED_SUPER_PLUS = 5
};

constexpr uint32_t CAP_HAS_HOTPLUG = 0x0001;
constexpr int HOTPLUG_EVENT_DEVICE_ARRIVED = 0x01;
constexpr int HOTPLUG_EVENT_DEVICE_LEFT = 0x02;
constexpr int HOTPLUG_MATCH_ANY = -1;

using HotplugCallback = int (*)(Context* ctx, Device* device, int event, void* userData);
using HotplugHandle = int;

// An asynchronous transfer (libusb_transfer), without its isochronous part.
struct Transfer;
using TransferCallback = void (*)(Transfer* transfer);
struct Transfer {
    DeviceHandle* dev_handle;
    uint8_t flags;
    unsigned char endpoint;
    unsigned char type;
    unsigned int timeout;
    int status; // TransferStatus
    int length;
    int actual_length;
    TransferCallback callback;
    void* user_data;
    unsigned char* buffer;
    int num_iso_packets;
};

enum TransferStatus : int {
    TRANSFER_COMPLETED = 0,
    TRANSFER_ERROR = 1,
    TRANSFER_TIMED_OUT = 2,
    TRANSFER_CANCELLED = 3,
    TRANSFER_STALL = 4,
    TRANSFER_NO_DEVICE = 5,
    TRANSFER_OVERFLOW = 6,
};

constexpr unsigned char TRANSFER_TYPE_BULK = 2;

// The bound calls. The hot-plug members may stay null: the library is then
// used without hot-plug; without the asynchronous ones (or without event
// handling) every transfer is a synchronous one.
struct Api {
    int (*init)(Context** ctx);
    void (*exit)(Context* ctx);
    ssize_t (*get_device_list)(Context* ctx, Device*** list);
    void (*free_device_list)(Device** list, int unrefDevices);
    int (*get_device_descriptor)(Device* device, DeviceDescriptor* descriptor);
    int (*get_active_config_descriptor)(Device* device, ConfigDescriptor** config);
    void (*free_config_descriptor)(ConfigDescriptor* config);
    uint8_t (*get_bus_number)(Device* device);
    int (*get_port_numbers)(Device* device, uint8_t* ports, int length);
    int (*get_device_speed)(Device* device);
    int (*open)(Device* device, DeviceHandle** handle);
    void (*close)(DeviceHandle* handle);
    int (*claim_interface)(DeviceHandle* handle, int interfaceNumber);
    int (*release_interface)(DeviceHandle* handle, int interfaceNumber);
    int (*set_auto_detach_kernel_driver)(DeviceHandle* handle, int enable);
    int (*bulk_transfer)(DeviceHandle* handle, unsigned char endpoint, unsigned char* data, int length,
                         int* transferred, unsigned int timeoutMs);
    int (*clear_halt)(DeviceHandle* handle, unsigned char endpoint);
    int (*has_capability)(uint32_t capability);
    int (*hotplug_register_callback)(Context* ctx, int events, int flags, int vendorId, int productId, int deviceClass,
                                     HotplugCallback callback, void* userData, HotplugHandle* handle);
    void (*hotplug_deregister_callback)(Context* ctx, HotplugHandle handle);
    int (*handle_events_timeout_completed)(Context* ctx, struct timeval* tv, int* completed);
    Transfer* (*alloc_transfer)(int isoPackets);
    void (*free_transfer)(Transfer* transfer);
    int (*submit_transfer)(Transfer* transfer);
    int (*cancel_transfer)(Transfer* transfer);
};

} // namespace libusb

// libusb's result codes as Windows codes.
DWORD errorFromLibusb(int code);
// The outcome of an asynchronous transfer as a Windows code, as the
// synchronous call would report it; a cancelled one is ERROR_OPERATION_ABORTED.
DWORD errorFromTransferStatus(int status);
UCHAR speedFromLibusb(int speed);
// "usb:1-2.3:vid_1d50:pid_6018": bus, port path (0 for none), vendor, product.
std::string libusbDevicePath(uint8_t bus, const std::vector<uint8_t>& ports, uint16_t vendor, uint16_t product);

using UsbIdPair = std::pair<uint16_t, uint16_t>; // vendor, product
// The pairs listed in the [Devices] section of that file; none when it is missing.
std::vector<UsbIdPair> readUsbDeviceList(const std::string& fileName);

class LibusbProvider : public UsbProvider {
public:
    // Loads the library by file name and binds the table; a provider that
    // lists nothing (with its status saying why) when that fails.
    static std::shared_ptr<LibusbProvider> load(const std::string& fileName);
    // Starts libusb over a bound table; `library` is the dlopen handle it
    // came from, closed with the last user (null for a test double).
    explicit LibusbProvider(const libusb::Api& api, void* library = nullptr);
    ~LibusbProvider() override;
    LibusbProvider(const LibusbProvider&) = delete;
    LibusbProvider& operator=(const LibusbProvider&) = delete;

    std::vector<std::string> devicePaths() override;
    std::shared_ptr<UsbDevice> open(const std::string& path, DWORD* error) override;
    // Why no device is listed; empty while libusb runs.
    std::string status() const { return status_; }
    bool hotplugRunning() const { return eventThread_.joinable(); }

    // The library and its context; kept alive by every opened device.
    struct Session;

private:
    explicit LibusbProvider(std::string status) : status_(std::move(status)) {}
    struct Found;
    // Every device of the list whose pair is listed, sorted by bus and ports.
    std::vector<Found> listedDevices(libusb::Device*** list, ssize_t* count);
    void startHotplug();
    void eventLoop();
    void postPending();
    static int onHotplug(libusb::Context* ctx, libusb::Device* device, int event, void* userData);

    std::shared_ptr<Session> session_;
    std::string status_;

    libusb::HotplugHandle hotplugHandle_ = 0;
    std::atomic<bool> stopping_{false};
    std::thread eventThread_;
    std::mutex pendingMutex_; // guards pending_
    struct Pending {
        bool arrived;
        UsbIdPair ids;
        std::string path;
    };
    // Filled inside libusb's callback, posted after it returns: a sink may
    // call back into libusb, which the callback must not do.
    std::vector<Pending> pending_;
};

} // namespace platform
