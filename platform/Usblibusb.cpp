// Real USB devices through libusb-1.0, loaded by name so that the library
// runs (with virtual devices only) where libusb is not installed.
//
// Which devices count as controllers: the vendor:product pairs listed in
// "UsbDevices.ini" (in the program folder, or where platform::configFile
// finds it for an installed program), in a section [Devices]:
//
//     [Devices]
//     ; any key name, one pair per line, hexadecimal with or without 0x
//     Device0=0x1D50:0x6018
//     Device1=1d50:6019
//
// Section names are compared without regard to case; lines starting with
// ';' or '#' and values that are not two 16-bit hex numbers are skipped.
// The file is read at each enumeration, so an edit needs no restart.
#include "platform/Usblibusb.h"

#include <dlfcn.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <tuple>

namespace platform {

// Shared by the provider and its opened devices, so the library stays loaded until the last of
// them is gone. The context must be closed before dlclose, because the exit call is code inside
// that library. Either member may be null: the context after a failed init, the library with a
// test double.
struct LibusbProvider::Session {
    libusb::Api api{};
    libusb::Context* context = nullptr;
    void* library = nullptr;
    ~Session() {
        if (context)
            api.exit(context);
        if (library)
            dlclose(library);
    }
};

// The device pointer is borrowed from libusb's device list and must not be used after that list is
// freed. The path is an own copy and may outlive it.
struct LibusbProvider::Found {
    libusb::Device* device;
    uint8_t bus;
    std::vector<uint8_t> ports;
    std::string path;
};

namespace {

const char* const kIniName = "UsbDevices.ini";
constexpr unsigned kEventTickUs = 100000; // how soon the event thread notices a stop

std::string trim(const std::string& text) {
    size_t begin = text.find_first_not_of(" \t\r\n");
    if (begin == std::string::npos)
        return std::string();
    size_t end = text.find_last_not_of(" \t\r\n");
    return text.substr(begin, end - begin + 1);
}

// Accepts one to four hex digits after trimming and an optional 0x, so the sum cannot exceed
// 0xFFFF. " 0x1D50" becomes "1D50" and then 0x1D50; "12345" is refused for its length. On failure
// *value is left untouched.
bool parseHex16(std::string text, uint16_t* value) {
    text = trim(text);
    // A bare "0x" keeps its prefix here and is then refused at the 'x'.
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X'))
        text.erase(0, 2);
    if (text.empty() || text.size() > 4)
        return false;
    unsigned result = 0;
    for (char c : text) {
        int digit;
        if (c >= '0' && c <= '9')
            digit = c - '0';
        else if (c >= 'a' && c <= 'f')
            digit = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            digit = c - 'A' + 10;
        else
            return false;
        result = result * 16 + static_cast<unsigned>(digit);
    }
    *value = static_cast<uint16_t>(result);
    return true;
}

// Both texts must end together, so "Device" does not match "Devices". The casts to unsigned char
// are needed because tolower is undefined for negative char values.
bool equalsIgnoreCase(const std::string& a, const char* b) {
    size_t i = 0;
    for (; i < a.size() && b[i]; ++i)
        if (tolower(static_cast<unsigned char>(a[i])) != tolower(static_cast<unsigned char>(b[i])))
            return false;
    return i == a.size() && !b[i];
}

bool isListed(const std::vector<UsbIdPair>& listed, UsbIdPair ids) {
    return std::find(listed.begin(), listed.end(), ids) != listed.end();
}

// An error (a negative count) and a device without ports both give an empty vector, which
// libusbDevicePath writes as port "0".
std::vector<uint8_t> portsOf(const libusb::Api& api, libusb::Device* device) {
    uint8_t ports[8]; // USB allows at most seven tiers of hubs
    int count = api.get_port_numbers(device, ports, static_cast<int>(sizeof(ports)));
    return count > 0 ? std::vector<uint8_t>(ports, ports + count) : std::vector<uint8_t>();
}

class LibusbDevice;

// One transfer through libusb's asynchronous interface. Its completion
// arrives inside libusb's event handling, which the waiting thread does
// itself (or finds done by the hot-plug thread, which libusb then wakes it for).
class LibusbTransfer : public UsbTransfer {
public:
    LibusbTransfer(std::shared_ptr<LibusbDevice> device, const libusb::Api& api, libusb::Context* context)
        : device_(std::move(device)), api_(api), context_(context) {}
    ~LibusbTransfer() override {
        if (!transfer_)
            return;
        // libusb still owns a submitted transfer and its buffer until its callback.
        if (submitted_ && !wait(std::chrono::steady_clock::now())) {
            cancel();
            wait(std::chrono::steady_clock::time_point::max());
        }
        api_.free_transfer(transfer_);
    }
    LibusbTransfer(const LibusbTransfer&) = delete;
    LibusbTransfer& operator=(const LibusbTransfer&) = delete;

    DWORD start(libusb::DeviceHandle* handle, UCHAR pipeId, UCHAR* buffer, ULONG length, unsigned timeoutMs) {
        transfer_ = api_.alloc_transfer(0);
        if (!transfer_)
            return ERROR_NOT_ENOUGH_MEMORY;
        *transfer_ = libusb::Transfer{};
        transfer_->dev_handle = handle;
        transfer_->endpoint = pipeId;
        transfer_->type = libusb::TRANSFER_TYPE_BULK;
        transfer_->timeout = timeoutMs;
        transfer_->buffer = buffer;
        transfer_->length = static_cast<int>(length);
        transfer_->callback = &LibusbTransfer::onCompletion;
        transfer_->user_data = this;
        const int rc = api_.submit_transfer(transfer_);
        submitted_ = rc == libusb::SUCCESS;
        return errorFromLibusb(rc);
    }

    bool wait(std::chrono::steady_clock::time_point deadline) override {
        constexpr auto kTick = std::chrono::milliseconds(100); // how soon a deadline is noticed
        for (;;) {
            {
                std::lock_guard<std::mutex> lock(mutex_);
                if (completed_)
                    return true;
            }
            const auto now = std::chrono::steady_clock::now();
            if (now >= deadline)
                return false;
            const auto left = std::chrono::duration_cast<std::chrono::microseconds>(
                std::min(deadline - now, std::chrono::duration_cast<std::chrono::steady_clock::duration>(kTick)));
            timeval tv{static_cast<time_t>(left.count() / 1000000), static_cast<suseconds_t>(left.count() % 1000000)};
            api_.handle_events_timeout_completed(context_, &tv, &completedFlag_);
        }
    }
    void cancel() override {
        // Refused once it has completed; it completes cancelled otherwise.
        if (submitted_)
            api_.cancel_transfer(transfer_);
    }
    DWORD result(ULONG* transferred) override {
        std::lock_guard<std::mutex> lock(mutex_);
        if (transferred)
            *transferred = actual_ > 0 ? static_cast<ULONG>(actual_) : 0;
        return errorFromTransferStatus(status_);
    }

private:
    static void onCompletion(libusb::Transfer* transfer) {
        auto* self = static_cast<LibusbTransfer*>(transfer->user_data);
        std::lock_guard<std::mutex> lock(self->mutex_);
        self->status_ = transfer->status;
        self->actual_ = transfer->actual_length;
        self->completed_ = true;
        self->completedFlag_ = 1; // what libusb's event handling looks at
    }

    const std::shared_ptr<LibusbDevice> device_; // its handle outlives the transfer
    const libusb::Api& api_;
    libusb::Context* const context_;
    libusb::Transfer* transfer_ = nullptr;
    bool submitted_ = false;
    std::mutex mutex_; // guards the members below
    bool completed_ = false;
    int completedFlag_ = 0;
    int status_ = libusb::TRANSFER_ERROR;
    int actual_ = 0;
};

class LibusbDevice : public UsbDevice, public std::enable_shared_from_this<LibusbDevice> {
public:
    LibusbDevice(std::shared_ptr<LibusbProvider::Session> session, libusb::DeviceHandle* handle, int interfaceNumber)
        : session_(std::move(session)), handle_(handle), interfaceNumber_(interfaceNumber) {}
    ~LibusbDevice() override {
        // The interface is given back while the handle is still open. session_ is destroyed after
        // this body, so the library is still loaded for both calls.
        session_->api.release_interface(handle_, interfaceNumber_);
        session_->api.close(handle_);
    }

    UCHAR speed() override { return speed_; }
    std::vector<USB_INTERFACE_DESCRIPTOR> interfaceSettings() override { return settings_; }
    std::vector<WINUSB_PIPE_INFORMATION> pipes(UCHAR alternateSetting) override {
        // An alternate setting that the device does not have yields an empty list, not an error.
        for (size_t i = 0; i < settings_.size(); ++i)
            if (settings_[i].bAlternateSetting == alternateSetting)
                return pipes_[i];
        return {};
    }
    DWORD bulkTransfer(UCHAR pipeId, UCHAR* buffer, ULONG length, ULONG* transferred, unsigned timeoutMs) override {
        *transferred = 0;
        // libusb takes the length as a signed int, so a larger value would turn negative in the
        // cast below.
        if (length > static_cast<ULONG>(INT_MAX))
            return ERROR_INVALID_PARAMETER;
        int moved = 0;
        int rc = session_->api.bulk_transfer(handle_, pipeId, buffer, static_cast<int>(length), &moved, timeoutMs);
        *transferred = moved > 0 ? static_cast<ULONG>(moved) : 0;
        // The count is stored whatever the result, because a transfer can time out after part of
        // the data has moved.
        return errorFromLibusb(rc);
    }
    DWORD clearHalt(UCHAR pipeId) override { return errorFromLibusb(session_->api.clear_halt(handle_, pipeId)); }

    std::shared_ptr<UsbTransfer> submitBulk(UCHAR pipeId, UCHAR* buffer, ULONG length, unsigned timeoutMs,
                                            DWORD* error) override {
        const libusb::Api& api = session_->api;
        if (!api.alloc_transfer || !api.free_transfer || !api.submit_transfer || !api.cancel_transfer ||
            !api.handle_events_timeout_completed)
            return UsbDevice::submitBulk(pipeId, buffer, length, timeoutMs, error);
        if (length > static_cast<ULONG>(INT_MAX)) {
            *error = ERROR_INVALID_PARAMETER;
            return nullptr;
        }
        auto transfer = std::make_shared<LibusbTransfer>(shared_from_this(), api, session_->context);
        *error = transfer->start(handle_, pipeId, buffer, length, timeoutMs);
        return *error == ERROR_SUCCESS ? transfer : nullptr;
    }

    // The alternate settings of the configuration's first interface and their pipes.
    void describe(const libusb::ConfigDescriptor& config, int speed) {
        // Everything needed is copied by value here, since open frees the descriptor right after
        // this call.
        speed_ = speedFromLibusb(speed);
        if (config.bNumInterfaces == 0 || !config.interface)
            return;
        const libusb::Interface& first = config.interface[0];
        for (int a = 0; a < first.num_altsetting; ++a) {
            const libusb::InterfaceDescriptor& alt = first.altsetting[a];
            settings_.push_back(USB_INTERFACE_DESCRIPTOR{
                alt.bLength, alt.bDescriptorType, alt.bInterfaceNumber, alt.bAlternateSetting, alt.bNumEndpoints,
                alt.bInterfaceClass, alt.bInterfaceSubClass, alt.bInterfaceProtocol, alt.iInterface});
            std::vector<WINUSB_PIPE_INFORMATION> pipes;
            // A null endpoint array ends the loop at once. The empty list is still stored below,
            // which keeps pipes_ in step with settings_.
            for (int e = 0; e < alt.bNumEndpoints && alt.endpoint; ++e) {
                const libusb::EndpointDescriptor& ep = alt.endpoint[e];
                // The transfer type in bits 0-1 follows the order of USBD_PIPE_TYPE.
                pipes.push_back(WINUSB_PIPE_INFORMATION{static_cast<USBD_PIPE_TYPE>(ep.bmAttributes & 0x03),
                                                        ep.bEndpointAddress, ep.wMaxPacketSize, ep.bInterval});
            }
            pipes_.push_back(std::move(pipes));
        }
    }

private:
    std::shared_ptr<LibusbProvider::Session> session_;
    libusb::DeviceHandle* handle_;
    int interfaceNumber_;
    UCHAR speed_ = FullSpeed;
    std::vector<USB_INTERFACE_DESCRIPTOR> settings_;
    std::vector<std::vector<WINUSB_PIPE_INFORMATION>> pipes_; // by index of settings_
};

// A missing symbol leaves null in the slot. load relies on the result for the required calls,
// while startHotplug tests the slots of the optional ones.
template <typename T> bool bind(void* library, const char* name, T* slot) {
    *slot = reinterpret_cast<T>(dlsym(library, name));
    return *slot != nullptr;
}

} // namespace

// The libusb:: prefix matters in each case label: libusb::ERROR_BUSY is -6, while the plain
// ERROR_BUSY that is returned is the Windows code 170.
DWORD errorFromLibusb(int code) {
    switch (code) {
    case libusb::SUCCESS:
        return ERROR_SUCCESS;
    case libusb::ERROR_TIMEOUT:
        return ERROR_SEM_TIMEOUT;
    case libusb::ERROR_PIPE:
        return ERROR_GEN_FAILURE; // a stall: the caller resets the pipe
    case libusb::ERROR_NO_DEVICE:
        return ERROR_DEVICE_NOT_CONNECTED;
    case libusb::ERROR_ACCESS:
        return ERROR_ACCESS_DENIED;
    case libusb::ERROR_BUSY:
        return ERROR_BUSY;
    case libusb::ERROR_NOT_FOUND:
        return ERROR_FILE_NOT_FOUND;
    case libusb::ERROR_INVALID_PARAM:
        return ERROR_INVALID_PARAMETER;
    case libusb::ERROR_INTERRUPTED:
        return ERROR_OPERATION_ABORTED;
    case libusb::ERROR_NO_MEM:
        return ERROR_NOT_ENOUGH_MEMORY;
    case libusb::ERROR_NOT_SUPPORTED:
        return ERROR_NOT_SUPPORTED;
    default:
        return ERROR_GEN_FAILURE; // IO, OVERFLOW, OTHER and codes we do not know
    }
}

DWORD errorFromTransferStatus(int status) {
    switch (status) {
    case libusb::TRANSFER_COMPLETED:
        return ERROR_SUCCESS;
    case libusb::TRANSFER_TIMED_OUT:
        return errorFromLibusb(libusb::ERROR_TIMEOUT);
    case libusb::TRANSFER_STALL:
        return errorFromLibusb(libusb::ERROR_PIPE);
    case libusb::TRANSFER_NO_DEVICE:
        return errorFromLibusb(libusb::ERROR_NO_DEVICE);
    case libusb::TRANSFER_CANCELLED:
        return ERROR_OPERATION_ABORTED;
    default:
        return errorFromLibusb(libusb::ERROR_IO); // ERROR, OVERFLOW and what we do not know
    }
}

// Full speed and an unknown speed both take the default branch.
UCHAR speedFromLibusb(int speed) {
    switch (speed) {
    case libusb::SPEED_LOW:
        return LowSpeed;
    case libusb::SPEED_HIGH:
    case libusb::SPEED_SUPER:
    case libusb::SPEED_SUPER_PLUS:
        return HighSpeed; // WinUSB names nothing faster
    default:
        return FullSpeed;
    }
}

// This text is both the name given out and the key that open compares exactly, and hot-plug
// notices carry it too, so all of them must build it here. It names the place as well as the
// model: the same device in another port gets another path.
std::string libusbDevicePath(uint8_t bus, const std::vector<uint8_t>& ports, uint16_t vendor, uint16_t product) {
    std::string portPath;
    for (uint8_t port : ports)
        portPath += (portPath.empty() ? "" : ".") + std::to_string(port);
    if (portPath.empty())
        portPath = "0";
    // Each id prints as exactly four hex digits, so the text takes 18 characters and the
    // terminator.
    char ids[32];
    std::snprintf(ids, sizeof(ids), ":vid_%04x:pid_%04x", vendor, product);
    return "usb:" + std::to_string(bus) + "-" + portPath + ids;
}

// Pairs keep the order of the file, and a repeated pair is stored once. When the file cannot be
// opened the first getline fails and the result is empty.
std::vector<UsbIdPair> readUsbDeviceList(const std::string& fileName) {
    std::vector<UsbIdPair> pairs;
    std::ifstream in(fileName);
    std::string line;
    bool inDevices = false;
    while (std::getline(in, line)) {
        line = trim(line);
        if (line.empty() || line[0] == ';' || line[0] == '#')
            continue;
        if (line[0] == '[') {
            size_t close = line.find(']');
            // For "[Devices]" the bracket is at index 8, so substr(1, 7) gives "Devices". Any
            // other header, or one without ']', ends the section.
            inDevices = close != std::string::npos && equalsIgnoreCase(trim(line.substr(1, close - 1)), "Devices");
            continue;
        }
        size_t equals = line.find('=');
        if (!inDevices || equals == std::string::npos)
            continue;
        // "Device0=0x1D50:0x6018" leaves "0x1D50:0x6018", split at the colon into 0x1D50 and
        // 0x6018. Text after the pair, as in "1d50:6019 ; note", makes the second half too long,
        // and the line is skipped.
        std::string value = line.substr(equals + 1);
        size_t colon = value.find(':');
        UsbIdPair ids;
        if (colon != std::string::npos && parseHex16(value.substr(0, colon), &ids.first) &&
            parseHex16(value.substr(colon + 1), &ids.second) && !isListed(pairs, ids))
            pairs.push_back(ids);
    }
    return pairs;
}

std::shared_ptr<LibusbProvider> LibusbProvider::load(const std::string& fileName) {
    void* library = dlopen(fileName.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!library)
        return std::shared_ptr<LibusbProvider>(new LibusbProvider(fileName + " not found"));
    libusb::Api api{};
    struct Required {
        const char* name;
        bool bound;
    };
    const Required required[] = {
        {"libusb_init", bind(library, "libusb_init", &api.init)},
        {"libusb_exit", bind(library, "libusb_exit", &api.exit)},
        {"libusb_get_device_list", bind(library, "libusb_get_device_list", &api.get_device_list)},
        {"libusb_free_device_list", bind(library, "libusb_free_device_list", &api.free_device_list)},
        {"libusb_get_device_descriptor", bind(library, "libusb_get_device_descriptor", &api.get_device_descriptor)},
        {"libusb_get_active_config_descriptor",
         bind(library, "libusb_get_active_config_descriptor", &api.get_active_config_descriptor)},
        {"libusb_free_config_descriptor", bind(library, "libusb_free_config_descriptor", &api.free_config_descriptor)},
        {"libusb_get_bus_number", bind(library, "libusb_get_bus_number", &api.get_bus_number)},
        {"libusb_get_port_numbers", bind(library, "libusb_get_port_numbers", &api.get_port_numbers)},
        {"libusb_get_device_speed", bind(library, "libusb_get_device_speed", &api.get_device_speed)},
        {"libusb_open", bind(library, "libusb_open", &api.open)},
        {"libusb_close", bind(library, "libusb_close", &api.close)},
        {"libusb_claim_interface", bind(library, "libusb_claim_interface", &api.claim_interface)},
        {"libusb_release_interface", bind(library, "libusb_release_interface", &api.release_interface)},
        {"libusb_set_auto_detach_kernel_driver",
         bind(library, "libusb_set_auto_detach_kernel_driver", &api.set_auto_detach_kernel_driver)},
        {"libusb_bulk_transfer", bind(library, "libusb_bulk_transfer", &api.bulk_transfer)},
        {"libusb_clear_halt", bind(library, "libusb_clear_halt", &api.clear_halt)},
    };
    for (const Required& call : required) {
        if (!call.bound) {
            dlclose(library);
            return std::shared_ptr<LibusbProvider>(new LibusbProvider(fileName + " lacks " + call.name));
        }
    }
    // Without these the devices work, only arrival and removal go unnoticed.
    bind(library, "libusb_has_capability", &api.has_capability);
    bind(library, "libusb_hotplug_register_callback", &api.hotplug_register_callback);
    bind(library, "libusb_hotplug_deregister_callback", &api.hotplug_deregister_callback);
    bind(library, "libusb_handle_events_timeout_completed", &api.handle_events_timeout_completed);
    // Without these, transfers are synchronous ones.
    bind(library, "libusb_alloc_transfer", &api.alloc_transfer);
    bind(library, "libusb_free_transfer", &api.free_transfer);
    bind(library, "libusb_submit_transfer", &api.submit_transfer);
    bind(library, "libusb_cancel_transfer", &api.cancel_transfer);
    return std::make_shared<LibusbProvider>(api, library);
}

// When init fails, session_ stays null. The provider then lists no devices, opens none and starts
// no event thread, and status() holds the libusb code.
LibusbProvider::LibusbProvider(const libusb::Api& api, void* library) {
    auto session = std::make_shared<Session>();
    session->api = api;
    session->library = library;
    libusb::Context* context = nullptr;
    int rc = api.init(&context);
    if (rc != libusb::SUCCESS) {
        status_ = "libusb_init failed (" + std::to_string(rc) + ")";
        return; // the session closes the library
    }
    // Set only after init succeeded, so that the session's destructor does not call exit for a
    // context that was never made.
    session->context = context;
    // Must come before startHotplug, which reads session_, as do the callback and the event thread
    // it sets up.
    session_ = std::move(session);
    startHotplug();
}

// A running event thread implies a registered callback, so without one there is nothing to undo.
// Opened devices may outlive the provider, as they hold the session themselves.
LibusbProvider::~LibusbProvider() {
    if (!eventThread_.joinable())
        return;
    // Set before the wake-up below, so that the woken loop sees the flag and ends without waiting
    // out another tick.
    stopping_ = true;
    // Deregistering also wakes the event thread inside libusb.
    session_->api.hotplug_deregister_callback(session_->context, hotplugHandle_);
    // The thread uses session_, pending_ and its mutex, so it must have ended before the members
    // are destroyed.
    eventThread_.join();
}

void LibusbProvider::startHotplug() {
    const libusb::Api& api = session_->api;
    // The null checks come first because has_capability is itself one of the optional calls.
    if (!api.has_capability || !api.hotplug_register_callback || !api.hotplug_deregister_callback ||
        !api.handle_events_timeout_completed || !api.has_capability(libusb::CAP_HAS_HOTPLUG))
        return;
    // With flags at 0 libusb reports changes from now on, not the devices already attached; those
    // are found through devicePaths.
    int rc = api.hotplug_register_callback(
        session_->context, libusb::HOTPLUG_EVENT_DEVICE_ARRIVED | libusb::HOTPLUG_EVENT_DEVICE_LEFT, 0,
        libusb::HOTPLUG_MATCH_ANY, libusb::HOTPLUG_MATCH_ANY, libusb::HOTPLUG_MATCH_ANY, &LibusbProvider::onHotplug,
        this, &hotplugHandle_);
    // The thread starts after registration has filled hotplugHandle_, which the destructor needs.
    // If registration fails, hotplugRunning() stays false and the provider works without notices.
    if (rc == libusb::SUCCESS)
        eventThread_ = std::thread([this] { eventLoop(); });
}

// Each round lets libusb run onHotplug for waiting events and then posts what it queued, outside
// the callback. The timeout of 100000 microseconds bounds the wait, so stopping_ is looked at
// about ten times a second when nothing happens.
void LibusbProvider::eventLoop() {
    while (!stopping_) {
        timeval tick{0, kEventTickUs};
        session_->api.handle_events_timeout_completed(session_->context, &tick, nullptr);
        postPending();
    }
}

// Turns an event into a queued entry and leaves the check against the device list to postPending,
// which keeps file reading out of the callback. An event whose descriptor cannot be read is
// dropped.
int LibusbProvider::onHotplug(libusb::Context* /*ctx*/, libusb::Device* device, int event, void* userData) {
    auto* self = static_cast<LibusbProvider*>(userData);
    const libusb::Api& api = self->session_->api;
    // Only cached descriptor data is read here: libusb allows no I/O inside its callback.
    libusb::DeviceDescriptor descriptor{};
    if (api.get_device_descriptor(device, &descriptor) == libusb::SUCCESS) {
        std::string path = libusbDevicePath(api.get_bus_number(device), portsOf(api, device), descriptor.idVendor,
                                            descriptor.idProduct);
        // libusb runs the callback on whichever thread is handling its events, and a blocking bulk
        // transfer can be that thread, so the queue needs the lock.
        std::lock_guard<std::mutex> lock(self->pendingMutex_);
        self->pending_.push_back(Pending{event == libusb::HOTPLUG_EVENT_DEVICE_ARRIVED,
                                         {descriptor.idVendor, descriptor.idProduct},
                                         std::move(path)});
    }
    return 0; // stay registered
}

void LibusbProvider::postPending() {
    std::vector<Pending> pending;
    {
        // The swap empties the queue in one short step. The file is read and the notices are
        // posted without the lock, so a callback arriving meanwhile is not held up.
        std::lock_guard<std::mutex> lock(pendingMutex_);
        pending.swap(pending_);
    }
    // A provider that is stopping announces nothing: at exit the sink may be gone.
    if (pending.empty() || stopping_)
        return;
    // Read once per batch, and only when something is waiting, so idle ticks do not touch the
    // file.
    auto listed = readUsbDeviceList(configFile(kIniName));
    for (const Pending& notice : pending)
        if (isListed(listed, notice.ids))
            postDeviceNotice(DeviceNotice{notice.arrived, notice.path});
}

// The caller must free *list when it is not null, and only after its last use of a Found::device.
// *list stays null when there is no session or no listed pair, so callers that test it never reach
// through a null session_.
std::vector<LibusbProvider::Found> LibusbProvider::listedDevices(libusb::Device*** list, ssize_t* count) {
    *list = nullptr;
    *count = 0;
    std::vector<Found> found;
    auto listed = readUsbDeviceList(configFile(kIniName));
    if (!session_ || listed.empty())
        return found;
    const libusb::Api& api = session_->api;
    *count = api.get_device_list(session_->context, list);
    // A failed listing returns a negative count, for which the loop does not run.
    for (ssize_t i = 0; i < *count; ++i) {
        libusb::Device* device = (*list)[i];
        libusb::DeviceDescriptor descriptor{};
        if (api.get_device_descriptor(device, &descriptor) != libusb::SUCCESS ||
            !isListed(listed, {descriptor.idVendor, descriptor.idProduct}))
            continue;
        uint8_t bus = api.get_bus_number(device);
        std::vector<uint8_t> ports = portsOf(api, device);
        std::string path = libusbDevicePath(bus, ports, descriptor.idVendor, descriptor.idProduct);
        found.push_back(Found{device, bus, std::move(ports), std::move(path)});
    }
    // Ports compare as numbers, so 1-2 comes before 1-10, which sorting the path text would
    // reverse. A hub's own path comes before those of the devices behind it, as 1-2 before 1-2.3.
    std::sort(found.begin(), found.end(),
              [](const Found& a, const Found& b) { return std::tie(a.bus, a.ports) < std::tie(b.bus, b.ports); });
    return found;
}

std::vector<std::string> LibusbProvider::devicePaths() {
    libusb::Device** list;
    ssize_t count;
    std::vector<std::string> paths;
    for (Found& device : listedDevices(&list, &count))
        paths.push_back(std::move(device.path));
    // The 1 also drops the reference that the list holds on each device.
    if (list)
        session_->api.free_device_list(list, 1);
    return paths;
}

// Looks the path up in a fresh listing, then reads the configuration, opens the device and claims
// its first interface. A failed step skips the later ones through rc. With no match the result is
// null and the code stays ERROR_FILE_NOT_FOUND.
std::shared_ptr<UsbDevice> LibusbProvider::open(const std::string& path, DWORD* error) {
    DWORD code = ERROR_FILE_NOT_FOUND;
    std::shared_ptr<LibusbDevice> opened;
    libusb::Device** list;
    ssize_t count;
    for (const Found& found : listedDevices(&list, &count)) {
        if (found.path != path)
            continue;
        const libusb::Api& api = session_->api;
        libusb::ConfigDescriptor* config = nullptr;
        int rc = api.get_active_config_descriptor(found.device, &config);
        libusb::DeviceHandle* handle = nullptr;
        if (rc == libusb::SUCCESS)
            rc = api.open(found.device, &handle);
        // Interface numbers need not start at 0, so the number is taken from the descriptor, with
        // 0 as the fallback when there is no setting to read.
        int interfaceNumber = 0;
        if (rc == libusb::SUCCESS) {
            if (config->bNumInterfaces > 0 && config->interface && config->interface[0].num_altsetting > 0)
                interfaceNumber = config->interface[0].altsetting[0].bInterfaceNumber;
            // A kernel driver may hold the interface (usb-storage does): let libusb detach it while we own it.
            api.set_auto_detach_kernel_driver(handle, 1);
            // The result of the detach request is ignored; if a driver still holds the interface,
            // the claim fails and its code is reported.
            rc = api.claim_interface(handle, interfaceNumber);
            // No LibusbDevice owns the handle yet, so it has to be closed here.
            if (rc != libusb::SUCCESS)
                api.close(handle);
        }
        if (rc == libusb::SUCCESS) {
            // From here the device object owns the handle and the claim, and its destructor undoes
            // both.
            opened = std::make_shared<LibusbDevice>(session_, handle, interfaceNumber);
            opened->describe(*config, api.get_device_speed(found.device));
        }
        // Also reached when opening or claiming failed, since the descriptor was obtained before
        // either.
        if (config)
            api.free_config_descriptor(config);
        code = errorFromLibusb(rc);
        break;
    }
    // An open handle keeps its own reference to the device, so freeing the list does not disturb
    // it.
    if (list)
        session_->api.free_device_list(list, 1);
    if (error)
        *error = opened ? ERROR_SUCCESS : code;
    return opened;
}

} // namespace platform
