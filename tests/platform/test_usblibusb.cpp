/*
 * Runs the libusb provider without hardware by giving it a table of functions that record calls
 * and return scripted results. The table's lambdas capture nothing, so they find their state
 * through the global gFake, which the fixture sets before a test and clears once the provider is
 * gone. A fixture test scripts fake_, makes its first call to provider(), which builds the
 * provider, and then compares the results and the recorded calls. Hot-plug events go through a
 * queue that the provider's event thread drains, so those fields share a mutex. The parsing,
 * naming and library-loading tests use no double.
 */
#include "platform/Usblibusb.h"
#include "tests/support/Tempdir.h"

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>

namespace {

using platform::LibusbProvider;
namespace libusb = platform::libusb;

// ---- a recording double of libusb

struct FakeDevice {
    // The address of this struct is handed out as the libusb::Device pointer, so the vector that
    // holds it must not be resized while the provider may still use such a pointer.
    uint8_t bus;
    // Ports on the way from the bus to the device: bus 1 with {2, 3} becomes "usb:1-2.3" in the
    // device path.
    std::vector<uint8_t> ports;
    uint16_t vendor;
    uint16_t product;
    int speed = libusb::SPEED_HIGH;
    uint8_t interfaceNumber = 0;
};

// These descriptors point at one another inside the struct, so it must stay at one address for as
// long as the provider reads it.
struct FakeConfig {
    libusb::ConfigDescriptor config{};
    libusb::Interface interface {};
    libusb::InterfaceDescriptor alts[2]{};
    libusb::EndpointDescriptor bulk[2]{};
    libusb::EndpointDescriptor interrupt[1]{};
};

// Created by a successful open and deleted by close.
struct FakeHandle {
    FakeDevice* device;
};

// The arguments of one bulk transfer. Transfers are recorded here and not in calls, so they never
// disturb the checks on call order.
struct Bulk {
    unsigned char endpoint;
    int length;
    unsigned timeoutMs;
};

struct FakeLibusb {
    // Scripted results.
    int initResult = libusb::SUCCESS;
    // Scripted before the first provider() call, because the hot-plug decision is expected to be
    // in place once the provider exists.
    bool hotplugCapable = false;
    int configResult = libusb::SUCCESS;
    int openResult = libusb::SUCCESS;
    int claimResult = libusb::SUCCESS;
    int clearHaltResult = libusb::SUCCESS;
    // Each transfer takes one pair from the front. With the queue empty, a transfer succeeds and
    // moves its full length.
    std::deque<std::pair<int, int>> bulkReplies; // result, bytes moved
    // Hot-plug events name a device by its index here, so reordering the list changes which device
    // they announce.
    std::vector<FakeDevice> devices;

    // What was called, in order.
    std::vector<std::string> calls;
    std::vector<Bulk> bulks;
    // Keyed by the pointer the provider receives, so freeing a descriptor finds its owner. An
    // entry left over at the end of a test is a leak.
    std::map<libusb::ConfigDescriptor*, std::unique_ptr<FakeConfig>> configs;
    // Lists handed out minus lists freed.
    int listsOut = 0;

    // Hot-plug: the registered callback, and events the event loop will deliver.
    std::mutex hotplugMutex; // guards the members below
    libusb::HotplugCallback callback = nullptr;
    void* userData = nullptr;
    int registeredEvents = 0;
    int registeredVendor = 0;
    bool deregistered = false;
    int eventLoopCalls = 0;
    // The event loop delivers these in order and turns each index into a device pointer at
    // delivery.
    std::deque<std::pair<int, size_t>> hotplugQueue; // event, device index
};

// The lambdas use this without a null check, so it must be set for as long as a provider or an
// open device built on fakeApi() exists.
FakeLibusb* gFake = nullptr;
// Just its address matters, as a context pointer that is not null.
int gContext;

// This and fromDevice undo each other. The provider sees libusb::Device as an opaque pointer and
// hands it back unchanged.
libusb::Device* asDevice(FakeDevice& device) {
    return reinterpret_cast<libusb::Device*>(&device);
}
FakeDevice* fromDevice(libusb::Device* device) {
    return reinterpret_cast<FakeDevice*>(device);
}

// Builds one interface with two alternate settings: setting 0 has two bulk endpoints, setting 1 a
// single interrupt endpoint. Each call makes a separate copy that has to be freed on its own.
FakeConfig* makeConfig(const FakeDevice& device) {
    auto made = std::make_unique<FakeConfig>();
    FakeConfig* c = made.get();
    c->bulk[0] = {7, 5, 0x81, 0x02, 512, 0, 0, 0, nullptr, 0};
    c->bulk[1] = {7, 5, 0x02, 0x02, 512, 0, 0, 0, nullptr, 0};
    c->interrupt[0] = {7, 5, 0x83, 0x03, 16, 4, 0, 0, nullptr, 0};
    // Both settings carry the device's own interface number. It is 0 by default and 2 for one
    // device, which shows whether a claim uses this number or the position in the array.
    c->alts[0] = {9, 4, device.interfaceNumber, 0, 2, 0x08, 0x06, 0x50, 0, c->bulk, nullptr, 0};
    c->alts[1] = {9, 4, device.interfaceNumber, 1, 1, 0xFF, 0x00, 0x00, 3, c->interrupt, nullptr, 0};
    c->interface = {c->alts, 2};
    c->config = {9, 2, 48, 1, 1, 0, 0x80, 50, &c->interface, nullptr, 0};
    // Moving the unique_ptr transfers ownership but leaves the object in place, so c and the
    // pointers stored inside it stay valid.
    gFake->configs[&c->config] = std::move(made);
    return c;
}

libusb::Api fakeApi() {
    libusb::Api api{};
    // The context is written even when the scripted result is a failure, so a provider that looked
    // at the pointer instead of the result would go on to call exit and be caught.
    api.init = [](libusb::Context** ctx) {
        gFake->calls.push_back("init");
        *ctx = reinterpret_cast<libusb::Context*>(&gContext);
        return gFake->initResult;
    };
    api.exit = [](libusb::Context*) { gFake->calls.push_back("exit"); };
    api.get_device_list = [](libusb::Context*, libusb::Device*** list) -> ssize_t {
        gFake->calls.push_back("get_device_list");
        // One slot more than there are devices holds the closing null, so an empty list is still a
        // valid array.
        auto* devices = new libusb::Device*[gFake->devices.size() + 1];
        for (size_t i = 0; i < gFake->devices.size(); ++i)
            devices[i] = asDevice(gFake->devices[i]);
        devices[gFake->devices.size()] = nullptr;
        *list = devices;
        ++gFake->listsOut;
        return static_cast<ssize_t>(gFake->devices.size());
    };
    // The unref flag becomes part of the recorded text, which lets a test demand that it was 1.
    api.free_device_list = [](libusb::Device** list, int unref) {
        gFake->calls.push_back("free_device_list " + std::to_string(unref));
        delete[] list;
        --gFake->listsOut;
    };
    api.get_device_descriptor = [](libusb::Device* device, libusb::DeviceDescriptor* descriptor) {
        *descriptor = {18,     1, 0x0200, 0, 0, 0, 64, fromDevice(device)->vendor, fromDevice(device)->product,
                       0x0100, 1, 2,      3, 1};
        return 0;
    };
    api.get_active_config_descriptor = [](libusb::Device* device, libusb::ConfigDescriptor** config) {
        gFake->calls.push_back("get_active_config_descriptor");
        // A failure returns before anything is built, so the provider then has no descriptor to
        // free.
        if (gFake->configResult != libusb::SUCCESS)
            return gFake->configResult;
        *config = &makeConfig(*fromDevice(device))->config;
        return 0;
    };
    api.free_config_descriptor = [](libusb::ConfigDescriptor* config) {
        gFake->calls.push_back("free_config_descriptor");
        // Erasing destroys the whole FakeConfig, including its interface and endpoint arrays.
        // Whatever the provider wants to keep must be copied out before this call.
        gFake->configs.erase(config);
    };
    api.get_bus_number = [](libusb::Device* device) { return fromDevice(device)->bus; };
    api.get_port_numbers = [](libusb::Device* device, uint8_t* ports, int length) {
        const auto& own = fromDevice(device)->ports;
        // A buffer that is too small gets an error and no partial copy. The casts give both
        // returns the type int, which the lambda needs to deduce a single return type.
        if (static_cast<int>(own.size()) > length)
            return static_cast<int>(libusb::ERROR_OVERFLOW);
        std::copy(own.begin(), own.end(), ports);
        return static_cast<int>(own.size());
    };
    api.get_device_speed = [](libusb::Device* device) { return fromDevice(device)->speed; };
    api.open = [](libusb::Device* device, libusb::DeviceHandle** handle) {
        gFake->calls.push_back("open " + std::to_string(fromDevice(device)->bus));
        // On failure no handle is allocated and *handle is left alone, so no close is due.
        if (gFake->openResult != libusb::SUCCESS)
            return gFake->openResult;
        *handle = reinterpret_cast<libusb::DeviceHandle*>(new FakeHandle{fromDevice(device)});
        return 0;
    };
    api.close = [](libusb::DeviceHandle* handle) {
        gFake->calls.push_back("close");
        delete reinterpret_cast<FakeHandle*>(handle);
    };
    api.claim_interface = [](libusb::DeviceHandle*, int number) {
        gFake->calls.push_back("claim_interface " + std::to_string(number));
        return gFake->claimResult;
    };
    api.release_interface = [](libusb::DeviceHandle*, int number) {
        gFake->calls.push_back("release_interface " + std::to_string(number));
        return 0;
    };
    api.set_auto_detach_kernel_driver = [](libusb::DeviceHandle*, int enable) {
        gFake->calls.push_back("set_auto_detach_kernel_driver " + std::to_string(enable));
        return 0;
    };
    api.bulk_transfer = [](libusb::DeviceHandle*, unsigned char endpoint, unsigned char*, int length, int* moved,
                           unsigned timeoutMs) {
        gFake->bulks.push_back({endpoint, length, timeoutMs});
        // The default reply is success with everything moved: a request for 31 bytes reports 31.
        auto reply = std::make_pair(0, length);
        if (!gFake->bulkReplies.empty()) {
            reply = gFake->bulkReplies.front();
            gFake->bulkReplies.pop_front();
        }
        *moved = reply.second;
        // The byte count is stored before this return whatever the result is, so a scripted
        // failure can still report a partial transfer.
        return reply.first;
    };
    api.clear_halt = [](libusb::DeviceHandle*, unsigned char endpoint) {
        gFake->calls.push_back("clear_halt " + std::to_string(endpoint));
        return gFake->clearHaltResult;
    };
    api.has_capability = [](uint32_t capability) {
        // The comparison and the flag are joined before the conditional applies, so asking about a
        // different capability yields 0 even when hotplugCapable is set.
        return capability == libusb::CAP_HAS_HOTPLUG && gFake->hotplugCapable ? 1 : 0;
    };
    api.hotplug_register_callback = [](libusb::Context*, int events, int flags, int vendor, int, int,
                                       libusb::HotplugCallback callback, void* userData,
                                       libusb::HotplugHandle* handle) {
        // The event loop reads the callback and its user data from another thread under this same
        // mutex.
        std::lock_guard<std::mutex> lock(gFake->hotplugMutex);
        EXPECT_EQ(flags, 0) << "devices present already are enumerated, not announced";
        gFake->callback = callback;
        gFake->userData = userData;
        gFake->registeredEvents = events;
        gFake->registeredVendor = vendor;
        *handle = 7;
        return 0;
    };
    api.hotplug_deregister_callback = [](libusb::Context*, libusb::HotplugHandle handle) {
        std::lock_guard<std::mutex> lock(gFake->hotplugMutex);
        // 7 is the handle that registration gave out, so this proves the provider kept it.
        EXPECT_EQ(handle, 7);
        gFake->deregistered = true;
    };
    // Runs repeatedly on the provider's event thread. It adds nothing to calls, which has no lock
    // of its own.
    api.handle_events_timeout_completed = [](libusb::Context* ctx, timeval* tv, int*) {
        EXPECT_LE(tv->tv_sec, 1) << "the event thread must notice a stop soon";
        std::deque<std::pair<int, size_t>> events;
        libusb::HotplugCallback callback;
        void* userData;
        {
            std::lock_guard<std::mutex> lock(gFake->hotplugMutex);
            ++gFake->eventLoopCalls;
            // Takes the whole queue at once, so an event is delivered a single time and later ones
            // wait for the next round.
            events.swap(gFake->hotplugQueue);
            callback = gFake->callback;
            userData = gFake->userData;
        }
        // The callbacks run after the lock is released. The mutex is not recursive, so a callback
        // that came back into a hot-plug function of the double would otherwise deadlock.
        for (auto [event, index] : events)
            callback(ctx, asDevice(gFake->devices[index]), event, userData);
        // The double returns at once when nothing is queued, so this pause keeps the event thread
        // from spinning.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return 0;
    };
    return api;
}

// Gives the position of the first match, or npos when the call was not made. As npos is larger
// than any position, a less-than check against it passes, so a test must rule it out first.
size_t indexOf(const std::vector<std::string>& calls, const std::string& call) {
    auto it = std::find(calls.begin(), calls.end(), call);
    return it == calls.end() ? std::string::npos : static_cast<size_t>(it - calls.begin());
}

// ---- pure helpers

TEST(UsbDeviceList, ReadsThePairsOfTheDevicesSection) {
    TempDir folder;
    struct Row {
        const char* what;
        const char* text;
        std::vector<platform::UsbIdPair> pairs;
    };
    // The key name does not matter, so X=5:6 counts. In the row of bad values just G survives: the
    // others lack a second number, have five digits, have no digits after 0x, contain a letter
    // that is not hex, or have three parts.
    const Row rows[] = {
        {"0x prefix, upper case", "[Devices]\nDevice0=0x1D50:0x6018\n", {{0x1D50, 0x6018}}},
        {"bare lower-case hex, blanks, CRLF",
         "[devices]\r\n Device0 = 1d50 : 6019 \r\nDevice1=F0CF:7C2E\r\n",
         {{0x1D50, 0x6019}, {0xF0CF, 0x7C2E}}},
        {"comments and other sections",
         "; note\n[Other]\nDevice0=1111:2222\n[Devices]\n# off\n;Device1=3:4\nX=5:6\n",
         {{0x0005, 0x0006}}},
        {"bad values skipped",
         "[Devices]\nA=1D50\nB=1D50:\nC=12345:1\nD=0x:1\nE=1G00:1\nF=1:2:3\nG=0xABCD:0x0001\n",
         {{0xABCD, 0x0001}}},
        {"a pair listed twice counts once", "[Devices]\nA=1:2\nB=0x0001:0x0002\n", {{1, 2}}},
        {"lines before any section", "A=1:2\n[Devices]\n", {}},
    };
    // Each row overwrites the same file, so a row sees its own text alone.
    for (const Row& row : rows)
        EXPECT_EQ(platform::readUsbDeviceList(folder.write("UsbDevices.ini", std::string(row.text))), row.pairs)
            << row.what;
    EXPECT_TRUE(platform::readUsbDeviceList(folder.file("missing.ini")).empty());
}

TEST(LibusbNames, DevicePathSpeedAndErrors) {
    // Bus and ports are decimal with dots between ports, while the ids are four lower-case hex
    // digits padded with zeros.
    EXPECT_EQ(platform::libusbDevicePath(1, {2, 3}, 0x1D50, 0x6018), "usb:1-2.3:vid_1d50:pid_6018");
    EXPECT_EQ(platform::libusbDevicePath(12, {4}, 0xF0CF, 0x7C2E), "usb:12-4:vid_f0cf:pid_7c2e");
    EXPECT_EQ(platform::libusbDevicePath(3, {}, 0x1D6B, 0x0002), "usb:3-0:vid_1d6b:pid_0002") << "a root hub";
    EXPECT_EQ(platform::libusbDevicePath(1, {1, 10, 255}, 0, 0), "usb:1-1.10.255:vid_0000:pid_0000");

    // Speeds above high are reported as HighSpeed, and an unknown speed as FullSpeed.
    const std::pair<int, UCHAR> speeds[] = {{libusb::SPEED_LOW, LowSpeed},         {libusb::SPEED_FULL, FullSpeed},
                                            {libusb::SPEED_HIGH, HighSpeed},       {libusb::SPEED_SUPER, HighSpeed},
                                            {libusb::SPEED_SUPER_PLUS, HighSpeed}, {libusb::SPEED_UNKNOWN, FullSpeed}};
    for (auto [speed, expected] : speeds)
        EXPECT_EQ(platform::speedFromLibusb(speed), expected) << speed;
}

// ---- the provider over the double

class LibusbBackend : public testing::Test {
protected:
    // The folder override makes the provider read the UsbDevices.ini written here rather than one
    // beside the test program.
    void SetUp() override {
        gFake = &fake_;
        platform::setProgramFolderOverride(folder_.file());
        // The order is deliberately not the sorted one. The hot-plug test refers to index 0 (ports
        // 2.3) and index 2 (the mouse).
        fake_.devices = {
            {1, {2, 3}, 0x1D50, 0x6018},
            {1, {1}, 0x1D50, 0x6018, libusb::SPEED_FULL},
            {2, {1}, 0x046D, 0xC077},                        // a mouse: not listed
            {1, {10}, 0xF0CF, 0x7C2E, libusb::SPEED_LOW, 2}, // listed, interface number 2
        };
        listDevices("Device0=0x1D50:0x6018\nDevice1=0xF0CF:0x7C2E\n");
    }
    void TearDown() override {
        // Goes first because the provider's cleanup still calls through gFake, and the leak checks
        // below mean something only after that cleanup.
        provider_.reset();
        EXPECT_EQ(fake_.listsOut, 0) << "every device list is freed";
        EXPECT_TRUE(fake_.configs.empty()) << "every configuration descriptor is freed";
        platform::setDeviceNoticeSink(nullptr);
        platform::setProgramFolderOverride("");
        gFake = nullptr;
    }
    // Replaces the whole file, so earlier entries are gone after a second call.
    void listDevices(const std::string& lines) { folder_.write("UsbDevices.ini", "[Devices]\n" + lines); }
    // Built on first use so that a test can script the init result or the hot-plug capability
    // beforehand. After a reset, another call would build a new provider.
    LibusbProvider& provider() {
        if (!provider_)
            provider_ = std::make_unique<LibusbProvider>(fakeApi());
        return *provider_;
    }
    std::shared_ptr<platform::UsbDevice> open(const std::string& path, DWORD* error = nullptr) {
        // A value no test expects, so an open that forgot to set the code cannot pass for
        // ERROR_SUCCESS.
        DWORD code = 0xDEAD;
        auto device = provider().open(path, &code);
        if (error)
            *error = code;
        return device;
    }

    TempDir folder_;
    FakeLibusb fake_;
    std::unique_ptr<LibusbProvider> provider_;
};

TEST_F(LibusbBackend, ListsTheListedDevicesInBusAndPortOrder) {
    EXPECT_EQ(provider().status(), "");
    // Ports compare as numbers, giving 1, 2.3, 10. Compared as text, 10 would come before 2.3.
    EXPECT_EQ(provider().devicePaths(),
              (std::vector<std::string>{"usb:1-1:vid_1d50:pid_6018", "usb:1-2.3:vid_1d50:pid_6018",
                                        "usb:1-10:vid_f0cf:pid_7c2e"}));
    // Building the provider recorded init at 0 and the enumeration get_device_list at 1, so the
    // matching free sits at 2.
    EXPECT_EQ(indexOf(fake_.calls, "free_device_list 1"), 2u) << "devices are unreferenced with the list";

    listDevices("Device0=046d:c077\n");
    EXPECT_EQ(provider().devicePaths(), std::vector<std::string>{"usb:2-1:vid_046d:pid_c077"})
        << "the file is read again at each enumeration";
}

TEST_F(LibusbBackend, NothingCountsWithoutTheListFile) {
    std::filesystem::remove(folder_.file("UsbDevices.ini"));
    EXPECT_TRUE(provider().devicePaths().empty());
    // Without listed pairs there is nothing to match, so libusb is not even asked for its devices.
    EXPECT_EQ(indexOf(fake_.calls, "get_device_list"), std::string::npos);
    DWORD error = 0;
    EXPECT_EQ(open("usb:1-1:vid_1d50:pid_6018", &error), nullptr);
    EXPECT_EQ(error, ERROR_FILE_NOT_FOUND);
}

TEST_F(LibusbBackend, OpenClaimsTheFirstInterfaceAndReadsItsDescriptors) {
    DWORD error = 0xDEAD;
    auto device = open("usb:1-2.3:vid_1d50:pid_6018", &error);
    ASSERT_NE(device, nullptr);
    EXPECT_EQ(error, ERROR_SUCCESS);
    size_t openAt = indexOf(fake_.calls, "open 1");
    size_t detachAt = indexOf(fake_.calls, "set_auto_detach_kernel_driver 1");
    size_t claimAt = indexOf(fake_.calls, "claim_interface 0");
    // Once claimAt is known to be a real position, the two checks below also prove that the other
    // calls were made, since npos would be larger.
    ASSERT_NE(claimAt, std::string::npos);
    EXPECT_LT(openAt, detachAt);
    EXPECT_LT(detachAt, claimAt) << "the kernel driver is detached by the claim";

    // Two listed devices are on bus 1 and both record "open 1". The speed tells them apart, as the
    // one at port 1 is full speed.
    EXPECT_EQ(device->speed(), HighSpeed);
    auto settings = device->interfaceSettings();
    ASSERT_EQ(settings.size(), 2u);
    EXPECT_EQ(settings[0].bLength, 9);
    EXPECT_EQ(settings[0].bNumEndpoints, 2);
    EXPECT_EQ(settings[0].bInterfaceClass, 0x08);
    EXPECT_EQ(settings[0].bInterfaceProtocol, 0x50);
    EXPECT_EQ(settings[1].bAlternateSetting, 1);
    EXPECT_EQ(settings[1].iInterface, 3);

    auto pipes = device->pipes(0);
    ASSERT_EQ(pipes.size(), 2u);
    EXPECT_EQ(pipes[0].PipeType, UsbdPipeTypeBulk);
    EXPECT_EQ(pipes[0].PipeId, 0x81);
    EXPECT_EQ(pipes[0].MaximumPacketSize, 512);
    EXPECT_EQ(pipes[1].PipeId, 0x02);
    auto alternate = device->pipes(1);
    ASSERT_EQ(alternate.size(), 1u);
    EXPECT_EQ(alternate[0].PipeType, UsbdPipeTypeInterrupt);
    EXPECT_EQ(alternate[0].Interval, 4);
    // A setting the interface does not have gives an empty list, not an error.
    EXPECT_TRUE(device->pipes(2).empty());

    auto slow = open("usb:1-10:vid_f0cf:pid_7c2e");
    ASSERT_NE(slow, nullptr);
    EXPECT_EQ(slow->speed(), LowSpeed);
    EXPECT_NE(indexOf(fake_.calls, "claim_interface 2"), std::string::npos) << "the first interface's own number";

    // Clearing first lets the exact comparison cover the closing calls alone: the interface is
    // released while its handle is still open. The second device stays open and adds nothing.
    fake_.calls.clear();
    device.reset();
    EXPECT_EQ(fake_.calls, (std::vector<std::string>{"release_interface 0", "close"}));
}

TEST_F(LibusbBackend, OpenFailuresBecomeWindowsCodes) {
    struct Row {
        const char* what;
        const char* path;
        int configResult, openResult, claimResult;
        DWORD error;
    };
    // The steps are configuration, open and claim, and 0 means success. Each of the last four rows
    // fails a single step, so the expected code can come from that step alone.
    const Row rows[] = {
        {"path not listed", "usb:2-1:vid_046d:pid_c077", 0, 0, 0, ERROR_FILE_NOT_FOUND},
        {"path of nothing", "usb:9-9:vid_1d50:pid_6018", 0, 0, 0, ERROR_FILE_NOT_FOUND},
        {"case differs: the provider matches exactly", "USB:1-1:VID_1D50:PID_6018", 0, 0, 0, ERROR_FILE_NOT_FOUND},
        {"unconfigured device", "usb:1-1:vid_1d50:pid_6018", libusb::ERROR_NOT_FOUND, 0, 0, ERROR_FILE_NOT_FOUND},
        {"no permission", "usb:1-1:vid_1d50:pid_6018", 0, libusb::ERROR_ACCESS, 0, ERROR_ACCESS_DENIED},
        {"unplugged meanwhile", "usb:1-1:vid_1d50:pid_6018", 0, libusb::ERROR_NO_DEVICE, 0, ERROR_DEVICE_NOT_CONNECTED},
        {"claimed by another program", "usb:1-1:vid_1d50:pid_6018", 0, 0, libusb::ERROR_BUSY, ERROR_BUSY},
    };
    for (const Row& row : rows) {
        fake_.configResult = row.configResult;
        fake_.openResult = row.openResult;
        fake_.claimResult = row.claimResult;
        // Without this, a close recorded by an earlier row could satisfy the check below.
        fake_.calls.clear();
        DWORD error = 0;
        EXPECT_EQ(open(row.path, &error), nullptr) << row.what;
        EXPECT_EQ(error, row.error) << row.what;
        if (row.claimResult) {
            EXPECT_NE(indexOf(fake_.calls, "close"), std::string::npos) << "a handle that failed its claim is closed";
        }
    }
}

TEST_F(LibusbBackend, BulkTransfersPassTheirArgumentsAndMapErrors) {
    auto device = open("usb:1-2.3:vid_1d50:pid_6018");
    ASSERT_NE(device, nullptr);
    UCHAR buffer[512] = {};
    // A starting value that no transfer here moves, so the check shows that the count was really
    // written.
    ULONG moved = 99;
    EXPECT_EQ(device->bulkTransfer(0x02, buffer, 31, &moved, 5000), ERROR_SUCCESS);
    EXPECT_EQ(moved, 31u);
    // Scripts a short read: 13 bytes arrive although 512 are requested.
    fake_.bulkReplies.push_back({0, 13});
    EXPECT_EQ(device->bulkTransfer(0x81, buffer, 512, &moved, 0), ERROR_SUCCESS);
    EXPECT_EQ(moved, 13u) << "a short read reports what came";
    ASSERT_EQ(fake_.bulks.size(), 2u);
    EXPECT_EQ(fake_.bulks[0].endpoint, 0x02);
    EXPECT_EQ(fake_.bulks[0].length, 31);
    EXPECT_EQ(fake_.bulks[0].timeoutMs, 5000u);
    EXPECT_EQ(fake_.bulks[1].endpoint, 0x81);
    EXPECT_EQ(fake_.bulks[1].timeoutMs, 0u) << "0 is libusb's wait without limit too";

    struct Row {
        int result;
        DWORD error;
    };
    // Several names exist on both sides: the libusb:: value goes in and the Windows code comes
    // out. Results with no closer match, including the unknown -42, become ERROR_GEN_FAILURE.
    const Row rows[] = {
        {libusb::ERROR_TIMEOUT, ERROR_SEM_TIMEOUT},
        {libusb::ERROR_PIPE, ERROR_GEN_FAILURE},
        {libusb::ERROR_NO_DEVICE, ERROR_DEVICE_NOT_CONNECTED},
        {libusb::ERROR_ACCESS, ERROR_ACCESS_DENIED},
        {libusb::ERROR_BUSY, ERROR_BUSY},
        {libusb::ERROR_NOT_FOUND, ERROR_FILE_NOT_FOUND},
        {libusb::ERROR_INVALID_PARAM, ERROR_INVALID_PARAMETER},
        {libusb::ERROR_INTERRUPTED, ERROR_OPERATION_ABORTED},
        {libusb::ERROR_NO_MEM, ERROR_NOT_ENOUGH_MEMORY},
        {libusb::ERROR_NOT_SUPPORTED, ERROR_NOT_SUPPORTED},
        {libusb::ERROR_IO, ERROR_GEN_FAILURE},
        {libusb::ERROR_OVERFLOW, ERROR_GEN_FAILURE},
        {libusb::ERROR_OTHER, ERROR_GEN_FAILURE},
        {-42, ERROR_GEN_FAILURE},
    };
    for (const Row& row : rows) {
        fake_.bulkReplies.push_back({row.result, 5});
        // Reset so that the 5 must come from this transfer and not from the row before.
        moved = 0;
        EXPECT_EQ(device->bulkTransfer(0x81, buffer, 512, &moved, 100), row.error) << row.result;
        EXPECT_EQ(moved, 5u) << "bytes moved before a failure are reported: " << row.result;
        EXPECT_EQ(platform::errorFromLibusb(row.result), row.error) << row.result;
    }
}

TEST_F(LibusbBackend, ClearHaltGoesToTheEndpoint) {
    auto device = open("usb:1-2.3:vid_1d50:pid_6018");
    ASSERT_NE(device, nullptr);
    EXPECT_EQ(device->clearHalt(0x81), ERROR_SUCCESS);
    // The double records the endpoint in decimal, so 0x81 appears as 129.
    EXPECT_NE(indexOf(fake_.calls, "clear_halt 129"), std::string::npos);
    fake_.clearHaltResult = libusb::ERROR_NO_DEVICE;
    EXPECT_EQ(device->clearHalt(0x02), ERROR_DEVICE_NOT_CONNECTED);
}

TEST_F(LibusbBackend, AnOpenDeviceKeepsLibusbUntilItCloses) {
    auto device = open("usb:1-1:vid_1d50:pid_6018");
    ASSERT_NE(device, nullptr);
    // The open device has to hold its own share of the libusb context, so dropping the provider
    // must not end it.
    provider_.reset();
    EXPECT_EQ(indexOf(fake_.calls, "exit"), std::string::npos);
    ULONG moved = 0;
    UCHAR byte = 0;
    EXPECT_EQ(device->bulkTransfer(0x02, &byte, 1, &moved, 0), ERROR_SUCCESS);
    device.reset();
    size_t closeAt = indexOf(fake_.calls, "close");
    ASSERT_NE(closeAt, std::string::npos);
    // The exit comes directly after the close, because the device was the last holder of the
    // context.
    EXPECT_EQ(indexOf(fake_.calls, "exit"), closeAt + 1);
}

TEST_F(LibusbBackend, HotplugOfListedDevicesReachesTheSink) {
    std::mutex mutex;
    std::condition_variable heardOne;
    std::vector<platform::DeviceNotice> heard;
    // The sink runs on the provider's event thread while the test waits on its own, so heard is
    // touched under the mutex.
    platform::setDeviceNoticeSink([&](const platform::DeviceNotice& notice) {
        std::lock_guard<std::mutex> lock(mutex);
        heard.push_back(notice);
        heardOne.notify_all();
    });
    auto waitFor = [&](size_t count) {
        std::unique_lock<std::mutex> lock(mutex);
        // The predicate is checked before sleeping, so a notice that came earlier is not missed.
        // The ten seconds merely bound a failing run.
        return heardOne.wait_for(lock, std::chrono::seconds(10), [&] { return heard.size() >= count; });
    };

    fake_.hotplugCapable = true;
    ASSERT_TRUE(provider().hotplugRunning());
    {
        std::lock_guard<std::mutex> lock(fake_.hotplugMutex);
        EXPECT_EQ(fake_.registeredEvents, libusb::HOTPLUG_EVENT_DEVICE_ARRIVED | libusb::HOTPLUG_EVENT_DEVICE_LEFT);
        EXPECT_EQ(fake_.registeredVendor, libusb::HOTPLUG_MATCH_ANY) << "the list file decides, when it happens";
        // Queued ahead of the listed device on purpose: were it let through, it would become
        // heard[0] and the path check would fail.
        fake_.hotplugQueue.push_back({libusb::HOTPLUG_EVENT_DEVICE_ARRIVED, 2}); // the mouse: not listed
        fake_.hotplugQueue.push_back({libusb::HOTPLUG_EVENT_DEVICE_ARRIVED, 0});
    }
    // Waiting for the arrival before queueing the removal shows that the event loop keeps running
    // after a first delivery.
    ASSERT_TRUE(waitFor(1));
    {
        std::lock_guard<std::mutex> lock(fake_.hotplugMutex);
        fake_.hotplugQueue.push_back({libusb::HOTPLUG_EVENT_DEVICE_LEFT, 0});
    }
    ASSERT_TRUE(waitFor(2));
    // Destroying the provider ends its event thread, which is why the lines below can read heard
    // and the double's fields without a lock.
    provider_.reset();
    EXPECT_TRUE(fake_.deregistered);
    ASSERT_EQ(heard.size(), 2u);
    EXPECT_TRUE(heard[0].arrived);
    EXPECT_EQ(heard[0].path, "usb:1-2.3:vid_1d50:pid_6018");
    EXPECT_FALSE(heard[1].arrived);
    EXPECT_EQ(heard[1].path, "usb:1-2.3:vid_1d50:pid_6018");
    EXPECT_EQ(fake_.calls.back(), "exit") << "libusb ends after its event thread";
}

TEST_F(LibusbBackend, NoEventThreadWithoutHotplug) {
    fake_.hotplugCapable = false;
    EXPECT_FALSE(provider().hotplugRunning());
    provider_.reset();
    // Read after the provider is gone, so a thread started by mistake would have had its chance to
    // count.
    EXPECT_EQ(fake_.eventLoopCalls, 0);
    EXPECT_EQ(fake_.callback, nullptr);
}

TEST_F(LibusbBackend, FailedInitListsNothingAndSaysWhy) {
    fake_.initResult = libusb::ERROR_OTHER;
    // Hot-plug is offered here so that the missing event thread must be due to the failed init.
    fake_.hotplugCapable = true;
    EXPECT_EQ(provider().status(), "libusb_init failed (-99)");
    EXPECT_TRUE(provider().devicePaths().empty());
    DWORD error = 0;
    EXPECT_EQ(open("usb:1-1:vid_1d50:pid_6018", &error), nullptr);
    EXPECT_EQ(error, ERROR_FILE_NOT_FOUND);
    EXPECT_FALSE(provider().hotplugRunning());
    provider_.reset();
    // The exact list also shows that neither the enumeration nor the open reached libusb.
    EXPECT_EQ(fake_.calls, std::vector<std::string>{"init"}) << "a context that never started is not ended";
}

// ---- loading the real library by name

TEST(LibusbLoading, MissingOrWrongLibraryListsNothingAndSaysWhy) {
    TempDir folder;
    // A device is listed so that an empty result below cannot be blamed on an empty list file.
    folder.write("UsbDevices.ini", std::string("[Devices]\nDevice0=1d50:6018\n"));
    platform::setProgramFolderOverride(folder.file());

    auto missing = LibusbProvider::load("libusb-none-such.so.0");
    EXPECT_EQ(missing->status(), "libusb-none-such.so.0 not found");
    EXPECT_TRUE(missing->devicePaths().empty());
    DWORD error = 0;
    EXPECT_EQ(missing->open("usb:1-1:vid_1d50:pid_6018", &error), nullptr);
    EXPECT_EQ(error, ERROR_FILE_NOT_FOUND);

    // A library that loads but has no libusb functions, which separates a missing symbol from a
    // missing file.
    auto wrong = LibusbProvider::load("libm.so.6");
    EXPECT_EQ(wrong->status(), "libm.so.6 lacks libusb_init");
    EXPECT_TRUE(wrong->devicePaths().empty());

    // The process-wide backend says the same about the real library.
    std::string status = platform::usbBackendStatus();
    // Probes whether this machine has the library, as both outcomes are accepted. When it is
    // present the check merely excludes "not found", since the status may still report another
    // problem.
    if (void* real = dlopen("libusb-1.0.so.0", RTLD_NOW | RTLD_LOCAL)) {
        dlclose(real);
        EXPECT_EQ(status.find("not found"), std::string::npos) << status;
    } else {
        EXPECT_EQ(status, "libusb-1.0.so.0 not found");
    }
    // The override is process-wide, so it is undone before other tests run.
    platform::setProgramFolderOverride("");
}

} // namespace
