// The libusb path against an emulated device. umockdev stands a USB device
// into sysfs, udev and /dev for this process (the test runs under
// umockdev-wrapper); its usbdevfs ioctls, which libusb issues as it would to
// the kernel, are answered here by a virtual controller's bulk-only face.
// libusb itself is the real one.
#include "platform/Devices.h"
#include "platform/Usblibusb.h"
#include "sim/BulkOnly.h"
#include "tests/support/Tempdir.h"
#include "vellin/api/Vellinapis.h"

#include <gtest/gtest.h>
#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>
#include <umockdev.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>

namespace {

using platform::LibusbProvider;
using Bytes = std::vector<uint8_t>;

// Handed to LibusbProvider::load by each test that builds a provider. The name carries the major
// version 0, so it is found without a development symlink.
constexpr const char* kLibusb = "libusb-1.0.so.0";

// A high-speed device with one interface of class 8 and the face's two bulk
// pipes of 512 bytes, as the descriptors file of sysfs holds them. The
// record format takes hexadecimal in capitals only.
std::string descriptorsHex(uint16_t vendor, uint16_t product) {
    // The 18-byte device descriptor. Both ids go low byte first, so 0x1d50 and 0x6018 come out as
    // "50 1D 18 60". The text takes 54 characters and leaves ample room in the buffer.
    char device[128];
    std::snprintf(device, sizeof(device), "12 01 00 02 00 00 00 40 %02X %02X %02X %02X 00 01 01 02 03 01 ",
                  vendor & 0xFF, vendor >> 8, product & 0xFF, product >> 8);
    // The configuration's total length is 0x0020, which is 9 + 9 + 7 + 7 for the configuration,
    // the interface and two endpoints; adding a descriptor means changing that count too. Endpoint
    // 0x81 is the bulk input, 0x01 the bulk output, and "00 02" is 512 low byte first.
    return std::string(device) + "09 02 20 00 01 01 00 80 FA 09 04 00 00 02 08 06 50 00 "
                                 "07 05 81 02 00 02 00 07 05 01 02 00 02 00";
}

// Builds the umockdev record of one device on bus 1. Port 1 with devnum 2 gives the sysfs path
// ending in "1-1" and the node "bus/usb/001/002". EmulatedController forms the same two paths on
// its own for the ioctls and the removal, so the formats here and there must stay alike.
std::string deviceRecord(int port, int devnum, uint16_t vendor, uint16_t product) {
    // The 50 descriptor bytes become 100 digits and stand in the record twice, which with the
    // fixed lines still fits in 1024.
    char text[1024];
    const std::string hex = descriptorsHex(vendor, product);
    std::string compact;
    // The record wants one unbroken run of digits, so the spaces kept for reading are dropped
    // here.
    for (char c : hex)
        if (c != ' ')
            compact += c;
    // The descriptors serve as the content of the device node and again as the sysfs attribute, so
    // a reader of either finds the same bytes. The arguments follow the placeholders strictly,
    // with devnum used four times. PRODUCT is unpadded hexadecimal, and its last part 100 matches
    // the 0x0100 in the device descriptor, while idVendor and idProduct are padded to four digits.
    std::snprintf(text, sizeof(text),
                  "P: /devices/pci0000:00/0000:00:14.0/usb1/1-%d\n"
                  "N: bus/usb/001/%03d=%s\n"
                  "E: BUSNUM=001\n"
                  "E: DEVNUM=%03d\n"
                  "E: DEVNAME=/dev/bus/usb/001/%03d\n"
                  "E: DEVTYPE=usb_device\n"
                  "E: DRIVER=usb\n"
                  "E: PRODUCT=%x/%x/100\n"
                  "E: SUBSYSTEM=usb\n"
                  "A: busnum=1\n"
                  "A: devnum=%d\n"
                  "A: idVendor=%04x\n"
                  "A: idProduct=%04x\n"
                  "A: speed=480\n"
                  "A: bConfigurationValue=1\n"
                  "A: bNumConfigurations=1\n"
                  "H: descriptors=%s\n",
                  port, devnum, compact.c_str(), devnum, devnum, vendor, product, devnum, vendor, product,
                  compact.c_str());
    return text;
}

// One emulated controller: its node in the testbed and the ioctls on it.
class EmulatedController {
public:
    // Adds the device first and the ioctl handler second, because the handler is attached to the
    // node that the record creates. A refusal is reported as a test failure but does not stop the
    // constructor. Tests send no arrival event by hand: adding the device is enough for a running
    // provider to hear of it.
    EmulatedController(UMockdevTestbed* testbed, int port, int devnum, uint16_t vendor = 0x1d50,
                       uint16_t product = 0x6018)
        : testbed_(testbed) {
        char sys[128];
        std::snprintf(sys, sizeof(sys), "/sys/devices/pci0000:00/0000:00:14.0/usb1/1-%d", port);
        sysPath_ = sys;
        char node[64];
        std::snprintf(node, sizeof(node), "/dev/bus/usb/001/%03d", devnum);
        devnode_ = node;
        GError* error = nullptr;
        if (!umockdev_testbed_add_from_string(testbed_, deviceRecord(port, devnum, vendor, product).c_str(), &error))
            ADD_FAILURE() << "device record refused: " << (error ? error->message : "?");
        handler_ = umockdev_ioctl_base_new();
        // The signal keeps the bare this pointer, so the object must stay at its address until the
        // destructor has detached the handler. That is why the fixture holds controllers by
        // unique_ptr.
        g_signal_connect(handler_, "handle-ioctl", G_CALLBACK(&EmulatedController::onIoctl), this);
        if (!umockdev_testbed_attach_ioctl(testbed_, devnode_.c_str(), handler_, &error))
            ADD_FAILURE() << "ioctl handler refused: " << (error ? error->message : "?");
        g_clear_error(&error);
    }
    // Unplugs first, so a late ioctl is answered with ENODEV, then detaches the handler, and only
    // then gives up the reference to it. An error from detaching is dropped.
    ~EmulatedController() {
        unplug();
        GError* error = nullptr;
        umockdev_testbed_detach_ioctl(testbed_, devnode_.c_str(), &error);
        g_clear_error(&error);
        g_object_unref(handler_);
    }

    // Gives the face without taking the mutex. Tests use it between transfers, when no submitted
    // URB is working on it.
    sim::BulkOnlyFace& face() { return face_; }
    sim::VirtualController& controller() { return *controller_; }

    // Gone from sysfs and udev, as a pulled cable leaves it; transfers fail.
    void unplug() {
        // The flag is set under the same mutex that handle holds, so an ioctl is either finished
        // before the unplugging or sees it. The remove event names the sysfs path and therefore
        // goes out before the path is taken away.
        std::lock_guard<std::mutex> lock(mutex_);
        // A test may unplug a device that the destructor unplugs again; the second call sends no
        // second event.
        if (unplugged_)
            return;
        unplugged_ = true;
        umockdev_testbed_uevent(testbed_, sysPath_.c_str(), "remove");
        umockdev_testbed_remove_device(testbed_, sysPath_.c_str());
    }

    // Names of the requests seen, in order, but for reaps that found nothing.
    std::vector<std::string> requests() {
        std::lock_guard<std::mutex> lock(mutex_);
        return requests_;
    }
    std::vector<unsigned> claimed() {
        std::lock_guard<std::mutex> lock(mutex_);
        return claimed_;
    }
    // Bulk URBs as "IN 13", "OUT 31": in the order submitted, and in the order reaped.
    std::vector<std::string> submitted() {
        std::lock_guard<std::mutex> lock(mutex_);
        return submitted_;
    }
    std::vector<std::string> reaped() {
        std::lock_guard<std::mutex> lock(mutex_);
        return reaped_;
    }
    int discarded() {
        std::lock_guard<std::mutex> lock(mutex_);
        return discarded_;
    }
    // Everything submitted and reaped, in the order it happened: "+IN 13" / "-IN 13".
    std::vector<std::string> events() {
        std::lock_guard<std::mutex> lock(mutex_);
        return events_;
    }

private:
    // Glue from the C signal to the object. TRUE tells umockdev that the ioctl was dealt with,
    // which holds because every path through handle and submit completes the client exactly once.
    static gboolean onIoctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer self) {
        static_cast<EmulatedController*>(self)->handle(client);
        return TRUE;
    }

    // Gives the names that tests search for in requests(). A request without a case is shown as
    // its hexadecimal number, at most 18 characters, so an unexpected ioctl can still be
    // recognised.
    static std::string nameOf(unsigned long request) {
        switch (request) {
        case USBDEVFS_GET_CAPABILITIES:
            return "GET_CAPABILITIES";
        case USBDEVFS_CLAIMINTERFACE:
            return "CLAIMINTERFACE";
        case USBDEVFS_RELEASEINTERFACE:
            return "RELEASEINTERFACE";
        case USBDEVFS_DISCONNECT_CLAIM:
            return "DISCONNECT_CLAIM";
        case USBDEVFS_GETDRIVER:
            return "GETDRIVER";
        case USBDEVFS_IOCTL:
            return "IOCTL";
        case USBDEVFS_SUBMITURB:
            return "SUBMITURB";
        case USBDEVFS_REAPURB:
            return "REAPURB";
        case USBDEVFS_REAPURBNDELAY:
            return "REAPURBNDELAY";
        case USBDEVFS_DISCARDURB:
            return "DISCARDURB";
        case USBDEVFS_CLEAR_HALT:
            return "CLEAR_HALT";
        case USBDEVFS_RESET:
            return "RESET";
        case USBDEVFS_SETINTERFACE:
            return "SETINTERFACE";
        case USBDEVFS_SETCONFIGURATION:
            return "SETCONFIGURATION";
        default: {
            char text[32];
            std::snprintf(text, sizeof(text), "0x%lx", request);
            return text;
        }
        }
    }

    // Follows the ioctl's argument to the 32-bit number it points to in the caller's memory. The
    // pointer serves for reading an interface or endpoint and for writing the capabilities; null
    // means the address could not be resolved.
    static uint32_t* resolveUint(UMockdevIoctlData* arg) {
        UMockdevIoctlData* data = umockdev_ioctl_data_resolve(arg, 0, sizeof(uint32_t), nullptr);
        return data ? reinterpret_cast<uint32_t*>(data->data) : nullptr;
    }

    void handle(UMockdevIoctlClient* client) {
        const unsigned long request = umockdev_ioctl_client_get_request(client);
        UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
        std::lock_guard<std::mutex> lock(mutex_);
        if (request != USBDEVFS_REAPURBNDELAY || !done_.empty()) // libusb polls for reaps all the time
            requests_.push_back(nameOf(request));
        if (unplugged_) {
            umockdev_ioctl_client_complete(client, -1, ENODEV);
            return;
        }
        switch (request) {
        case USBDEVFS_GET_CAPABILITIES:
            *resolveUint(arg) = USBDEVFS_CAP_NO_PACKET_SIZE_LIM | USBDEVFS_CAP_BULK_CONTINUATION;
            umockdev_ioctl_client_complete(client, 0, 0);
            return;
        case USBDEVFS_CLAIMINTERFACE:
            claimed_.push_back(*resolveUint(arg));
            umockdev_ioctl_client_complete(client, 0, 0);
            return;
        case USBDEVFS_DISCONNECT_CLAIM: {
            UMockdevIoctlData* data = umockdev_ioctl_data_resolve(arg, 0, sizeof(usbdevfs_disconnect_claim), nullptr);
            claimed_.push_back(reinterpret_cast<usbdevfs_disconnect_claim*>(data->data)->interface);
            umockdev_ioctl_client_complete(client, 0, 0);
            return;
        }
        case USBDEVFS_GETDRIVER:
            umockdev_ioctl_client_complete(client, -1, ENODATA); // no kernel driver holds it
            return;
        case USBDEVFS_CLEAR_HALT:
            face_.clearHalt(static_cast<uint8_t>(*resolveUint(arg)));
            umockdev_ioctl_client_complete(client, 0, 0);
            return;
        case USBDEVFS_SUBMITURB:
            submit(client, arg);
            return;
        case USBDEVFS_DISCARDURB:
            discard(client, arg);
            return;
        case USBDEVFS_REAPURB:
        case USBDEVFS_REAPURBNDELAY: {
            settle();
            if (done_.empty()) {
                umockdev_ioctl_client_complete(client, -1, EAGAIN);
                return;
            }
            // The argument points to the caller's pointer, which gets the URB's address.
            UMockdevIoctlData* slot = umockdev_ioctl_data_resolve(arg, 0, sizeof(void*), nullptr);
            const unsigned long urb = done_.front();
            done_.pop_front();
            reaped_.push_back(submittedOf(urb));
            std::memcpy(slot->data, &urb, sizeof(urb));
            umockdev_ioctl_client_complete(client, 0, 0);
            return;
        }
        case USBDEVFS_RELEASEINTERFACE:
        case USBDEVFS_RESET:
        case USBDEVFS_SETINTERFACE:
        case USBDEVFS_SETCONFIGURATION:
            umockdev_ioctl_client_complete(client, 0, 0);
            return;
        default:
            umockdev_ioctl_client_complete(client, -1, ENOTTY);
            return;
        }
    }

    // A bulk URB goes to the face's queue as a host controller queues it: one
    // the device takes at once is reapable at once, a read that finds nothing
    // to send waits until the device has it (or until it is discarded). The
    // client is this process: its URB and buffer are reached directly.
    void submit(UMockdevIoctlClient* client, UMockdevIoctlData* arg) {
        UMockdevIoctlData* urbData = umockdev_ioctl_data_resolve(arg, 0, sizeof(usbdevfs_urb), nullptr);
        auto* copy = reinterpret_cast<usbdevfs_urb*>(urbData->data);
        if (copy->type != USBDEVFS_URB_TYPE_BULK || copy->buffer_length < 0) {
            umockdev_ioctl_client_complete(client, -1, EINVAL);
            return;
        }
        const std::string name =
            std::string(copy->endpoint & 0x80 ? "IN " : "OUT ") + std::to_string(copy->buffer_length);
        submitted_.push_back(name);
        events_.push_back("+" + name);
        auto* urb = reinterpret_cast<usbdevfs_urb*>(urbData->client_addr);
        urbNames_.emplace_back(urbData->client_addr, name);
        held_.push_back(Held{urb, face_.submit(copy->endpoint, static_cast<uint8_t*>(copy->buffer),
                                               static_cast<uint32_t>(copy->buffer_length))});
        settle();
        umockdev_ioctl_client_complete(client, 0, 0);
    }

    // URBs whose transfer completed become reapable; a data stage's a little
    // later, as its packets take the bus a while, a wrapper's at once.
    void settle() {
        const auto now = std::chrono::steady_clock::now();
        for (auto it = held_.begin(); it != held_.end();) {
            if (!it->transfer->completed()) {
                ++it;
                continue;
            }
            const bool wrapper = it->urb->buffer_length == 31 || it->urb->buffer_length == 13;
            if (!it->reapableAt)
                it->reapableAt = now + (wrapper ? std::chrono::milliseconds(0) : std::chrono::milliseconds(2));
            if (now < *it->reapableAt) {
                ++it;
                continue;
            }
            const sim::Result result = it->transfer->result();
            it->urb->actual_length = static_cast<int>(result.transferred);
            it->urb->status = result.ok()                                  ? 0
                              : result.error == ERROR_OPERATION_ABORTED    ? -ENOENT
                              : face_.halted(it->urb->endpoint)            ? -EPIPE
                              : result.error == ERROR_DEVICE_NOT_CONNECTED ? -ENODEV
                                                                           : -EPROTO;
            done_.push_back(reinterpret_cast<unsigned long>(it->urb));
            it = held_.erase(it);
        }
    }

    // A URB still waiting is cancelled and reaped as such; one unknown (done
    // and reaped already) is not found, as the kernel answers.
    void discard(UMockdevIoctlClient* client, UMockdevIoctlData* arg) {
        unsigned long address = 0;
        std::memcpy(&address, arg->data, sizeof(address));
        for (Held& held : held_) {
            if (reinterpret_cast<unsigned long>(held.urb) != address)
                continue;
            held.transfer->cancel();
            ++discarded_;
            settle();
            umockdev_ioctl_client_complete(client, 0, 0);
            return;
        }
        umockdev_ioctl_client_complete(client, -1, EINVAL);
    }

    struct Held {
        usbdevfs_urb* urb;
        std::unique_ptr<sim::BulkOnlyFace::Transfer> transfer;
        std::optional<std::chrono::steady_clock::time_point> reapableAt{};
    };

    UMockdevTestbed* testbed_;
    std::string sysPath_;
    std::string devnode_;
    UMockdevIoctlBase* handler_ = nullptr;
    // Must stay declared before face_, which is built from it; members are initialised in the
    // order of declaration.
    std::shared_ptr<sim::VirtualController> controller_ = std::make_shared<sim::VirtualController>();
    sim::BulkOnlyFace face_{controller_};

    std::mutex mutex_; // guards the members below; ioctls come from umockdev's thread
    bool unplugged_ = false;
    std::deque<unsigned long> done_; // addresses of URBs carried out, not yet reaped
    std::vector<Held> held_;         // URBs submitted, not yet carried out
    std::vector<std::pair<unsigned long, std::string>> urbNames_;
    std::vector<std::string> requests_;
    std::vector<unsigned> claimed_;
    std::vector<std::string> submitted_, reaped_, events_;
    int discarded_ = 0;

    std::string submittedOf(unsigned long urb) {
        for (auto it = urbNames_.rbegin(); it != urbNames_.rend(); ++it)
            if (it->first == urb) {
                events_.push_back("-" + it->second);
                return it->second;
            }
        return "?";
    }
};

class EmulatedUsb : public testing::Test {
protected:
    // The testbed exists before the assertion, so TearDown, which runs even after a failed SetUp,
    // has something to release. The ini file lists a single id pair; a device with another pair
    // stays invisible to the provider until a test rewrites the file.
    void SetUp() override {
        testbed_ = umockdev_testbed_new();
        ASSERT_TRUE(umockdev_in_mock_environment()) << "run under umockdev-wrapper";
        folder_.write("UsbDevices.ini", "[Devices]\nDevice0=0x1D50:0x6018\n");
        platform::setProgramFolderOverride(folder_.file());
    }
    // The controllers go before the testbed, because their destructors still send the removal and
    // detach their handlers through it.
    void TearDown() override {
        platform::setProgramFolderOverride("");
        controllers_.clear();
        g_object_unref(testbed_);
    }

    // The reference stays valid until TearDown: a growing vector moves the unique_ptrs, not the
    // controllers they own.
    EmulatedController& plug(int port, int devnum, uint16_t vendor = 0x1d50, uint16_t product = 0x6018) {
        controllers_.push_back(std::make_unique<EmulatedController>(testbed_, port, devnum, vendor, product));
        return *controllers_.back();
    }

    UMockdevTestbed* testbed_ = nullptr;
    TempDir folder_;
    std::vector<std::unique_ptr<EmulatedController>> controllers_;
};

TEST_F(EmulatedUsb, ListedControllersAreEnumeratedByPortPath) {
    plug(1, 2);
    plug(3, 4, 0x1d50, 0x6019); // not listed
    auto provider = LibusbProvider::load(kLibusb);
    ASSERT_EQ(provider->status(), "");
    // The name is made of bus and port, "1-1", and not of the device number 2, so it stays the
    // same when a device is plugged in again at the same port.
    EXPECT_EQ(provider->devicePaths(), std::vector<std::string>{"usb:1-1:vid_1d50:pid_6018"});

    // The same provider sees the new list, so the file is consulted on each call. Ids without the
    // 0x prefix and in either case are accepted.
    folder_.write("UsbDevices.ini", "[Devices]\nDevice0=1d50:6018\nDevice1=1D50:6019\n");
    EXPECT_EQ(provider->devicePaths(),
              (std::vector<std::string>{"usb:1-1:vid_1d50:pid_6018", "usb:1-3:vid_1d50:pid_6019"}));
}

TEST_F(EmulatedUsb, OpenClaimsTheInterfaceAndDescribesItsPipes) {
    EmulatedController& emulated = plug(1, 2);
    auto provider = LibusbProvider::load(kLibusb);
    // Starts as a failure code, so the later comparison proves that a successful open writes
    // ERROR_SUCCESS.
    DWORD error = ERROR_GEN_FAILURE;
    auto device = provider->open("usb:1-1:vid_1d50:pid_6018", &error);
    ASSERT_TRUE(device) << error;
    EXPECT_EQ(error, ERROR_SUCCESS);
    EXPECT_EQ(device->speed(), HighSpeed);
    auto settings = device->interfaceSettings();
    ASSERT_EQ(settings.size(), 1u);
    EXPECT_EQ(settings[0].bInterfaceClass, 8);
    auto pipes = device->pipes(0);
    ASSERT_EQ(pipes.size(), 2u);
    // The pipes come in descriptor order, input first, with the packet size 0x0200 decoded to 512.
    EXPECT_EQ(pipes[0].PipeId, 0x81);
    EXPECT_EQ(pipes[1].PipeId, 0x01);
    EXPECT_EQ(pipes[0].MaximumPacketSize, 512);
    // Exactly one claim, for interface 0; a second claim or another number would make the lists
    // differ.
    EXPECT_EQ(emulated.claimed(), std::vector<unsigned>{0});
    // The interface is given back when the device object goes, so the request list is read only
    // after this.
    device.reset();
    auto requests = emulated.requests();
    EXPECT_NE(std::find(requests.begin(), requests.end(), "RELEASEINTERFACE"), requests.end());
}

// Device notices as the platform raises them, from libusb's hot-plug events.
class Notices {
public:
    // The sink holds this object's address and may run on another thread, hence the lock around
    // seen_ and the wake-up for waitFor.
    Notices() {
        platform::setDeviceNoticeSink([this](const platform::DeviceNotice& notice) {
            std::lock_guard<std::mutex> lock(mutex_);
            seen_.push_back((notice.arrived ? "arrived " : "left ") + notice.path);
            changed_.notify_all();
        });
    }
    // Takes the sink away before the mutex and the list it uses are destroyed.
    ~Notices() { platform::setDeviceNoticeSink(nullptr); }
    // True once that notice came (every wait ends: at most five seconds).
    bool waitFor(const std::string& notice) {
        // The condition looks through all notices so far, so one that arrived before the call ends
        // the wait at once and no wake-up can be missed.
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(5),
                                 [&] { return std::find(seen_.begin(), seen_.end(), notice) != seen_.end(); });
    }
    std::vector<std::string> seen() {
        std::lock_guard<std::mutex> lock(mutex_);
        return seen_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> seen_;
};

TEST_F(EmulatedUsb, ArrivalAndRemovalOfAListedDeviceAreAnnounced) {
    auto provider = LibusbProvider::load(kLibusb);
    // Without running hot-plug events the waits below could only time out, so this is settled
    // first.
    ASSERT_TRUE(provider->hotplugRunning());
    // Installed before the first plug, so no arrival is lost, and destroyed before the provider
    // because it is declared after it.
    Notices notices;
    EmulatedController& listed = plug(1, 2);
    plug(3, 4, 0x1d50, 0x6019); // not listed: never announced
    ASSERT_TRUE(notices.waitFor("arrived usb:1-1:vid_1d50:pid_6018"));
    EXPECT_EQ(provider->devicePaths(), std::vector<std::string>{"usb:1-1:vid_1d50:pid_6018"});
    DWORD error = ERROR_GEN_FAILURE;
    // The opened device is a temporary and is closed again at the end of this statement, before
    // the cable is pulled.
    EXPECT_TRUE(provider->open("usb:1-1:vid_1d50:pid_6018", &error)) << error;

    listed.unplug();
    ASSERT_TRUE(notices.waitFor("left usb:1-1:vid_1d50:pid_6018"));
    EXPECT_TRUE(provider->devicePaths().empty());
    // The unlisted device was plugged in before the removal, so an announcement of it would be
    // expected in this exact list.
    EXPECT_EQ(notices.seen(),
              (std::vector<std::string>{"arrived usb:1-1:vid_1d50:pid_6018", "left usb:1-1:vid_1d50:pid_6018"}));
}

// ---- the bulk-only exchange over usbdevfs

void putLe32(uint8_t* p, uint32_t v) {
    // Low byte first, as the bulk-only wrappers need it: 112 is stored as 70 00 00 00.
    for (int i = 0; i < 4; ++i)
        p[i] = uint8_t(v >> (8 * i));
}

// The top byte is widened to unsigned before its shift; as an int, a value of 0x80 or more would
// overflow into the sign bit.
uint32_t le32(const uint8_t* p) {
    return p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24;
}

// The command wrapper of get-system-information: 112 bytes in.
Bytes systemInfoCbw(uint32_t tag) {
    // Bytes 8 to 11 announce the data length, byte 12 the direction (0x80 is towards the host) and
    // byte 14 the command length. Eleven command bytes are filled in from offset 15; the other
    // five of the 16 keep their zeros and complete the 31 bytes.
    Bytes b(31, 0);
    putLe32(&b[0], sim::kCbwSignature);
    putLe32(&b[4], tag);
    putLe32(&b[8], 112);
    b[12] = 0x80;
    b[14] = 16;
    const uint8_t cdb[] = {0xFE, 0x00, 0x52, 0x37, 0x4B, 0x32, 0x80, 0x00, 0x01, 0x00, 0x02};
    std::memcpy(&b[15], cdb, sizeof(cdb));
    return b;
}

struct Moved {
    DWORD error;
    Bytes bytes;
};

// One bulk transfer with a limit of a second. For an OUT pipe the vector holds what is sent; for
// an IN pipe only its size matters. It is then cut to the bytes that really moved, so a short read
// shows in the size of the result.
Moved transfer(platform::UsbDevice& device, uint8_t pipe, Bytes bytes) {
    ULONG moved = 0;
    DWORD error = device.bulkTransfer(pipe, bytes.data(), ULONG(bytes.size()), &moved, 1000);
    bytes.resize(moved);
    return {error, bytes};
}

// Wrapper, data and status of one exchange; the data read, empty when a step failed.
Bytes systemInfoExchange(platform::UsbDevice& device, uint32_t tag) {
    // The three stages must run in this order, since the status follows the data on the same IN
    // pipe. When the wrapper fails there is nothing to read and the exchange ends here.
    if (transfer(device, sim::kPipeOut, systemInfoCbw(tag)).error != ERROR_SUCCESS)
        return {};
    Moved data = transfer(device, sim::kPipeIn, Bytes(112));
    Moved csw = transfer(device, sim::kPipeIn, Bytes(13));
    EXPECT_EQ(csw.error, ERROR_SUCCESS);
    EXPECT_EQ(csw.bytes.size(), 13u);
    // Stops before the fixed offsets below are read from a status that came too short.
    if (csw.bytes.size() != 13)
        return {};
    EXPECT_EQ(le32(&csw.bytes[0]), sim::kCswSignature);
    // The status repeats the tag of its wrapper, which ties the answer to this command and not to
    // an earlier one.
    EXPECT_EQ(le32(&csw.bytes[4]), tag);
    EXPECT_EQ(csw.bytes[12], 0);
    return data.error == ERROR_SUCCESS ? data.bytes : Bytes{};
}

class EmulatedExchange : public EmulatedUsb {
protected:
    void SetUp() override {
        EmulatedUsb::SetUp();
        emulated_ = &plug(1, 2);
        provider_ = LibusbProvider::load(kLibusb);
        DWORD error = ERROR_GEN_FAILURE;
        device_ = provider_->open("usb:1-1:vid_1d50:pid_6018", &error);
        ASSERT_TRUE(device_) << error;
    }
    // Device and provider go first: closing them still sends ioctls to the emulated controller,
    // which the base class then destroys along with the testbed.
    void TearDown() override {
        device_.reset();
        provider_.reset();
        EmulatedUsb::TearDown();
    }

    EmulatedController* emulated_ = nullptr;
    std::shared_ptr<LibusbProvider> provider_;
    std::shared_ptr<platform::UsbDevice> device_;
};

TEST_F(EmulatedExchange, BulkTransfersCarryACommandItsDataAndItsStatus) {
    EXPECT_EQ(systemInfoExchange(*device_, 7), emulated_->controller().systemInfoReply());
    // A second round with a new tag shows that the first left no unread bytes in the pipe.
    EXPECT_EQ(systemInfoExchange(*device_, 8), emulated_->controller().systemInfoReply());

    // A data stage as large as the controller takes, in one transfer.
    Bytes pattern(65536);
    // The low byte of i * 7 repeats after 256 bytes, so the shifted term marks each packet of 512:
    // byte 0 is 0 and byte 512 is 1. Packets lost, doubled or swapped therefore show up in the
    // comparison.
    for (size_t i = 0; i < pattern.size(); ++i)
        pattern[i] = uint8_t(i * 7 + (i >> 9));
    const uint32_t address = emulated_->controller().imageBufferBase();
    // The pattern is placed straight into the controller's memory, so the USB path is used for the
    // reading alone.
    ASSERT_TRUE(emulated_->controller().writeMemory(address, pattern.data(), uint32_t(pattern.size())));
    Bytes cbw(31, 0);
    putLe32(&cbw[0], sim::kCbwSignature);
    putLe32(&cbw[4], 9);
    // 64512 is 0xFC00, or 126 packets of 512. The same number stands high byte first near the end
    // of the command below, and the two must agree.
    putLe32(&cbw[8], 64512);
    cbw[12] = 0x80;
    cbw[14] = 16;
    const uint8_t cdb[] = {
        0xFE, 0x00, uint8_t(address >> 24), uint8_t(address >> 16), uint8_t(address >> 8), uint8_t(address), 0x81,
        0xFC, 0x00}; // read memory, 0xFC00 bytes
    std::memcpy(&cbw[15], cdb, sizeof(cdb));
    ASSERT_EQ(transfer(*device_, sim::kPipeOut, cbw).error, ERROR_SUCCESS);
    Moved data = transfer(*device_, sim::kPipeIn, Bytes(64512));
    EXPECT_EQ(data.error, ERROR_SUCCESS);
    EXPECT_EQ(data.bytes, Bytes(pattern.begin(), pattern.begin() + 64512));
    // The status is fetched as well, so the exchange is complete and nothing stays in the pipe.
    EXPECT_EQ(transfer(*device_, sim::kPipeIn, Bytes(13)).bytes.size(), 13u);
}

TEST_F(EmulatedExchange, AStalledPipeFailsUntilItsHaltIsCleared) {
    emulated_->face().stall(sim::kPipeIn);
    EXPECT_EQ(transfer(*device_, sim::kPipeIn, Bytes(13)).error, ERROR_GEN_FAILURE) << "a stall reads as EPIPE";
    // The failed read does not lift the stall by itself; the pipe stays halted until it is cleared
    // explicitly.
    EXPECT_EQ(transfer(*device_, sim::kPipeIn, Bytes(13)).error, ERROR_GEN_FAILURE) << "and stays";

    EXPECT_EQ(device_->clearHalt(sim::kPipeIn), ERROR_SUCCESS);
    // The clearing is checked three ways: the face is no longer halted, the ioctl was really sent,
    // and a whole exchange works again.
    EXPECT_FALSE(emulated_->face().halted(sim::kPipeIn));
    auto requests = emulated_->requests();
    EXPECT_NE(std::find(requests.begin(), requests.end(), "CLEAR_HALT"), requests.end());
    EXPECT_EQ(systemInfoExchange(*device_, 2), emulated_->controller().systemInfoReply());
}

TEST_F(EmulatedExchange, AnUnpluggedDeviceFailsAsNotConnected) {
    // The device object is still open here; its next submit gets ENODEV, and the caller sees that
    // as a missing device and not as a general failure.
    emulated_->unplug();
    EXPECT_EQ(transfer(*device_, sim::kPipeOut, systemInfoCbw(1)).error, ERROR_DEVICE_NOT_CONNECTED);
    EXPECT_TRUE(provider_->devicePaths().empty());
}

// ---- transfers queued through libusb's asynchronous interface

Bytes memoryWriteCbw(uint32_t tag, uint32_t address, uint16_t length) {
    Bytes b(31, 0);
    putLe32(&b[0], sim::kCbwSignature);
    putLe32(&b[4], tag);
    putLe32(&b[8], length);
    b[14] = 16;
    const uint8_t cdb[] = {0xFE,
                           0x00,
                           uint8_t(address >> 24),
                           uint8_t(address >> 16),
                           uint8_t(address >> 8),
                           uint8_t(address),
                           0x82,
                           uint8_t(length >> 8),
                           uint8_t(length)};
    std::memcpy(&b[15], cdb, sizeof(cdb));
    return b;
}

std::chrono::steady_clock::time_point in(int milliseconds) {
    return std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
}

// A status read queued before the data it follows: its IN tokens are NAKed
// until the device has the data, then it carries the status wrapper.
TEST_F(EmulatedExchange, AReadQueuedAheadWaitsForTheStatusWrapper) {
    const uint32_t address = emulated_->controller().imageBufferBase();
    ASSERT_EQ(transfer(*device_, sim::kPipeOut, memoryWriteCbw(3, address, 16)).error, ERROR_SUCCESS);
    Bytes csw(13), data(16);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = uint8_t(0xA0 + i);
    DWORD error = ERROR_GEN_FAILURE;
    auto status = device_->submitBulk(sim::kPipeIn, csw.data(), 13, 5000, &error);
    ASSERT_TRUE(status) << error;
    EXPECT_FALSE(status->wait(in(50))) << "nothing to send while the data is due";
    auto out = device_->submitBulk(sim::kPipeOut, data.data(), 16, 5000, &error);
    ASSERT_TRUE(out) << error;
    ASSERT_TRUE(out->wait(in(5000)));
    ULONG moved = 0;
    EXPECT_EQ(out->result(&moved), ERROR_SUCCESS);
    EXPECT_EQ(moved, 16u);
    ASSERT_TRUE(status->wait(in(5000)));
    EXPECT_EQ(status->result(&moved), ERROR_SUCCESS);
    EXPECT_EQ(moved, 13u);
    EXPECT_EQ(le32(&csw[0]), sim::kCswSignature);
    EXPECT_EQ(le32(&csw[4]), 3u);
    EXPECT_EQ(emulated_->submitted(), (std::vector<std::string>{"OUT 31", "IN 13", "OUT 16"}));
    EXPECT_EQ(emulated_->reaped().size(), 3u);
    Bytes memory(16);
    ASSERT_TRUE(emulated_->controller().readMemory(address, memory.data(), 16));
    EXPECT_EQ(memory, data);
}

TEST_F(EmulatedExchange, AQueuedReadIsCancelledWithoutEffectOrTimesOut) {
    Bytes csw(13);
    DWORD error = ERROR_GEN_FAILURE;
    auto status = device_->submitBulk(sim::kPipeIn, csw.data(), 13, 0, &error); // no command: nothing to send
    ASSERT_TRUE(status) << error;
    EXPECT_FALSE(status->wait(in(30)));
    status->cancel();
    ASSERT_TRUE(status->wait(in(5000)));
    ULONG moved = 99;
    EXPECT_EQ(status->result(&moved), ERROR_OPERATION_ABORTED);
    EXPECT_EQ(moved, 0u);
    EXPECT_EQ(emulated_->discarded(), 1);
    EXPECT_FALSE(emulated_->face().halted(sim::kPipeIn)) << "the device saw nothing of it";
    EXPECT_EQ(systemInfoExchange(*device_, 4), emulated_->controller().systemInfoReply());

    // libusb ends one that waits past its time-out, as the synchronous call did.
    auto late = device_->submitBulk(sim::kPipeIn, csw.data(), 13, 100, &error);
    ASSERT_TRUE(late) << error;
    ASSERT_TRUE(late->wait(in(5000)));
    EXPECT_EQ(late->result(&moved), ERROR_SEM_TIMEOUT);
    EXPECT_EQ(systemInfoExchange(*device_, 5), emulated_->controller().systemInfoReply());
}

// (A read still queued when the cable is pulled ends on the kernel's POLLERR,
// which umockdev's device node never raises; its time-out ends it here.)
TEST_F(EmulatedExchange, NothingStartsOnAnUnpluggedDevice) {
    emulated_->unplug();
    Bytes csw(13);
    DWORD error = ERROR_SUCCESS;
    EXPECT_FALSE(device_->submitBulk(sim::kPipeIn, csw.data(), 13, 1000, &error));
    EXPECT_EQ(error, ERROR_DEVICE_NOT_CONNECTED);
}

// ---- the library over the emulated device

class EmulatedLibrary : public EmulatedUsb {
protected:
    // A handle on the first controller, found and opened as a host does; null (and a failure) when not.
    static EPDHANDLE openFirst(_TRSP_EPD_SYSTEM_INFO_DATA& info) {
        EPDHANDLE handle = VellinCreate(2);
        char list[256] = {};
        const int found = EPDAPIScanDriverList(handle, list, sizeof(list));
        info = {};
        if (found == 1 && EPDAPIGetDriveSystemInfoData(handle, &info, sizeof(info), "0:") == int(sizeof(info)))
            return handle;
        ADD_FAILURE() << "the controller was not opened; the scan found " << found << ": " << list;
        VellinRelease(handle);
        return nullptr;
    }
};

// The command engine, the bulk-only transport and the platform's WinUSB calls
// with libusb underneath: what a real controller on a real bus gets. (A suite
// of its own, run as a process of its own: the library's libusb backend lives
// as long as the process and would hear the other tests' devices.)
TEST_F(EmulatedLibrary, WorksAControllerThroughLibusb) {
    EmulatedController& emulated = plug(1, 2);
    _TRSP_EPD_SYSTEM_INFO_DATA info{};
    EPDHANDLE handle = openFirst(info);
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(info.u32Width, 1872u);
    EXPECT_EQ(info.u32Height, 1404u);

    // Flash out and back: data stages both ways, larger than one transfer of the pipe.
    constexpr int kAddress = 0x100000, kBlock = 0x8000;
    Bytes pattern(kBlock);
    for (size_t i = 0; i < pattern.size(); ++i)
        pattern[i] = uint8_t(i * 13 + (i >> 10));
    EPDAPIEraseFlash(handle, kAddress, kBlock);
    ASSERT_EQ(EPDAPIWriteFlash(handle, kAddress, pattern.data(), kBlock), kBlock);
    Bytes stored(kBlock);
    ASSERT_TRUE(emulated.controller().readFlash(kAddress, stored.data(), kBlock));
    EXPECT_EQ(stored, pattern);
    Bytes back(kBlock);
    ASSERT_EQ(EPDAPIReadFlash(handle, kAddress, back.data(), kBlock), kBlock);
    EXPECT_EQ(back, pattern);
    VellinRelease(handle);

    auto requests = emulated.requests();
    EXPECT_GT(std::count(requests.begin(), requests.end(), "SUBMITURB"), 6);
    EXPECT_NE(std::find(requests.begin(), requests.end(), "RELEASEINTERFACE"), requests.end());
}

// Each exchange of the library: behind data going out, the status read is
// submitted while the data stage still runs; behind data coming in, once
// the data stage has been reaped.
TEST_F(EmulatedLibrary, TheStatusReadIsQueuedBehindDataGoingOutOnly) {
    EmulatedController& emulated = plug(1, 2);
    _TRSP_EPD_SYSTEM_INFO_DATA info{};
    EPDHANDLE handle = openFirst(info);
    ASSERT_NE(handle, nullptr);
    constexpr int kAddress = 0x100000, kBlock = 0x8000;
    Bytes pattern(kBlock, 0x5A);
    EPDAPIEraseFlash(handle, kAddress, kBlock);
    ASSERT_EQ(EPDAPIWriteFlash(handle, kAddress, pattern.data(), kBlock), kBlock);
    VellinRelease(handle);

    // libusb may carry one stage in several URBs: "+OUT 16384", "+OUT 16384".
    const auto events = emulated.events();
    auto isData = [](const std::string& e, char sign, const char* pipe) {
        return e[0] == sign && e.rfind(std::string(1, sign) + pipe, 0) == 0 &&
               e != std::string(1, sign) + pipe + "31" && e != std::string(1, sign) + pipe + "13";
    };
    // libusb's event thread may reap a short data-out stage before the status
    // read is submitted (the race goes either way on a busy machine); a data-in
    // stage is always reaped first, by the exchange itself.
    int out = 0, in = 0, overlapped = 0;
    for (size_t i = 0; i < events.size(); ++i) {
        const bool dataOut = isData(events[i], '+', "OUT "), dataIn = isData(events[i], '+', "IN ");
        if (!dataOut && !dataIn)
            continue;
        size_t status = i;
        while (status < events.size() && events[status] != "+IN 13")
            ++status;
        size_t reaped = i;
        while (reaped < events.size() && !isData(events[reaped], '-', dataOut ? "OUT " : "IN "))
            ++reaped;
        if (dataOut) {
            ++out;
            // The status read goes out before the stage has been reaped, with
            // nothing but the stage's own pieces and their reaping before it.
            if (status < reaped)
                ++overlapped;
            for (size_t k = i; k < status; ++k)
                EXPECT_TRUE(isData(events[k], '+', "OUT ") || isData(events[k], '-', "OUT "))
                    << events[k] << " at " << k;
        } else {
            ++in;
            EXPECT_LT(reaped, status) << events[i] << " at " << i;
        }
        while (i + 1 < events.size() && isData(events[i + 1], '+', dataOut ? "OUT " : "IN "))
            ++i;
    }
    EXPECT_GT(out, 0);
    EXPECT_GT(overlapped, 0) << "no status read went out while its data stage ran";
    EXPECT_GT(in, 0);
    EXPECT_EQ(emulated.discarded(), 0);
}

// A data stage that stalls with the status read queued behind it: libusb
// discards the read before the stage's retries, and the library recovers.
TEST_F(EmulatedLibrary, AStalledDataStageDiscardsTheQueuedStatusRead) {
    EmulatedController& emulated = plug(1, 2);
    _TRSP_EPD_SYSTEM_INFO_DATA info{};
    EPDHANDLE handle = openFirst(info);
    ASSERT_NE(handle, nullptr);
    constexpr int kAddress = 0x100000, kBlock = 0x1000;
    Bytes pattern(kBlock, 0x3C);
    EPDAPIEraseFlash(handle, kAddress, kBlock);
    emulated.face().stallDataStage(1, 1000);
    EPDAPIWriteFlash(handle, kAddress, pattern.data(), kBlock);
    EXPECT_GE(emulated.discarded(), 1);
    // Whatever the engine made of the failure, the controller is served again.
    ASSERT_EQ(EPDAPIGetDriveSystemInfoData(handle, &info, sizeof(info), "0:"), int(sizeof(info)));
    EXPECT_EQ(info.u32Width, 1872u);
    VellinRelease(handle);
}

} // namespace
