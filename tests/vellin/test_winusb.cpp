#include "platform/Devices.h"
#include "sim/Bus.h"
#include "tests/vellin/TransportFixture.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

namespace {

class WinUsbNode : public TransportTest {
protected:
    // One USB controller, scanned and opened as device "0:".
    void attach(uint16_t maxPacket = 512) {
        controller_ = sim::Registry::instance().attachUsb(panel(), &path_, maxPacket);
        face_ = sim::Registry::instance().usbDevice(path_);
        TWinUSBDevices::ScanWinUSBDevices(nullptr);
        TWinUSBDevices::LockList();
        node_ = TWinUSBDevices::NodeAt(0);
        TWinUSBDevices::UnlockList();
        ASSERT_TRUE(node_ && node_->IsOpen());
        ASSERT_TRUE(port_.OpenPort("0:"));
        port_.SetRetryCount(1);
        testLog().Clear();
    }

    std::shared_ptr<sim::VirtualController> controller_;
    std::shared_ptr<sim::BulkOnlyFace> face_;
    std::string path_;
    TWinUSBDeviceNode* node_ = nullptr;
    TRBCCommand port_;
};

// A USB device of the test's own, for shapes the virtual controller never has.
class ScriptedDevice : public platform::UsbDevice {
public:
    UCHAR speed() override { return FullSpeed; }
    std::vector<USB_INTERFACE_DESCRIPTOR> interfaceSettings() override {
        return {USB_INTERFACE_DESCRIPTOR{9, 4, 0, 0, static_cast<UCHAR>(pipes_.size()), 0xFF, 0, 0, 0}};
    }
    std::vector<WINUSB_PIPE_INFORMATION> pipes(UCHAR) override { return pipes_; }
    DWORD bulkTransfer(UCHAR, UCHAR*, ULONG length, ULONG* transferred, unsigned) override {
        if (transferred)
            *transferred = length;
        return ERROR_SUCCESS;
    }
    DWORD clearHalt(UCHAR) override { return ERROR_SUCCESS; }
    std::vector<WINUSB_PIPE_INFORMATION> pipes_;
};

class ScriptedProvider : public platform::UsbProvider {
public:
    explicit ScriptedProvider(std::shared_ptr<platform::UsbDevice> device) : device_(std::move(device)) {}
    std::vector<std::string> devicePaths() override { return {"test:scripted"}; }
    std::shared_ptr<platform::UsbDevice> open(const std::string& path, DWORD* error) override {
        if (path == "test:scripted")
            return device_;
        *error = ERROR_FILE_NOT_FOUND;
        return nullptr;
    }
    std::shared_ptr<platform::UsbDevice> device_;
};

// Plugs in the provider's device and scans it into the list.
TWinUSBDeviceNode* plugScripted(const std::shared_ptr<ScriptedProvider>& provider) {
    platform::addUsbProvider(provider);
    TWinUSBDevices::ScanWinUSBDevices(nullptr);
    TWinUSBDevices::LockList();
    TWinUSBDeviceNode* node = TWinUSBDevices::NodeByName("test:scripted");
    TWinUSBDevices::UnlockList();
    return node;
}

} // namespace

TEST_F(WinUsbNode, TagsStartAtTwoAndCount) {
    attach();
    std::vector<uint8_t> info(112);
    for (uint32_t tag = 2; tag <= 5; ++tag) {
        ASSERT_TRUE(run(port_, systemInfoCdb(), true, info));
        EXPECT_EQ(node_->TagCounter(), tag);
    }
    EXPECT_TRUE(testLog().matching("Got Error").empty()) << "every status wrapper echoed its tag";
    EXPECT_EQ(node_->StateWord() & (WUS_IDLE | WUS_ERROR), uint32_t(WUS_IDLE));
}

TEST_F(WinUsbNode, ZeroLengthRequestRunsWrapperAndStatusOnly) {
    attach();
    auto before = sim::Bus::shared().counters();
    std::vector<uint8_t> none;
    std::vector<uint8_t> cdb = memoryCdb(0xA4, 0, 0);
    cdb[7] = 1;
    cdb[8] = 0xF6; // set temperature -10
    uint32_t transferred = 99;
    ASSERT_TRUE(run(port_, cdb, false, none, &transferred));
    EXPECT_EQ(transferred, 0u);
    EXPECT_EQ(controller_->temperature(), -10);
    auto after = sim::Bus::shared().counters();
    EXPECT_EQ(after.transfers - before.transfers, 2u);
    EXPECT_EQ(after.bytes - before.bytes, 31u + 13u);
}

TEST_F(WinUsbNode, WrapperCarriesSixteenCommandBytesAndTheLun) {
    attach();
    // A 6-byte command block: the wrapper still says 16, and byte 1 is the LUN.
    std::vector<uint8_t> data(40);
    SCSI_PASS_THROUGH_DIRECT request{};
    request.Length = sizeof(request);
    request.CdbLength = 6;
    request.Lun = 0;
    request.DataIn = SCSI_IOCTL_DATA_IN;
    request.DataTransferLength = 40;
    request.DataBuffer = data.data();
    const uint8_t inquiry[6] = {0x12, 0xEE, 0, 0, 0x24, 0};
    std::memcpy(request.Cdb, inquiry, 6);
    DWORD returned = 0;
    HANDLE handle = port_.GetSystemHandle();
    ASSERT_TRUE(TWinUSBDevices::APIDeviceIoControl(handle, IOCTL_SCSI_PASS_THROUGH_DIRECT, &request, sizeof(request),
                                                   nullptr, 0, &returned, nullptr));
    EXPECT_EQ(returned, 40u);
    EXPECT_EQ(std::string(data.begin() + 8, data.begin() + 36), "Generic Storage RamDisc 1.00")
        << "byte 1 was replaced by the LUN, so the device saw a plain INQUIRY";
    EXPECT_EQ(request.DataTransferLength, 40u) << "the request itself is not written back";
}

TEST_F(WinUsbNode, DataStageMovesInMaximumPackets) {
    attach();
    std::vector<uint8_t> pattern(1000);
    for (size_t i = 0; i < pattern.size(); ++i)
        pattern[i] = uint8_t(i * 3);
    ASSERT_TRUE(controller_->writeMemory(controller_->imageBufferBase(), pattern.data(), 1000));
    auto before = sim::Bus::shared().counters();
    std::vector<uint8_t> data(1000);
    uint32_t transferred = 0;
    ASSERT_TRUE(run(port_, memoryCdb(0x81, controller_->imageBufferBase(), 1000), true, data, &transferred));
    auto after = sim::Bus::shared().counters();
    EXPECT_EQ(data, pattern);
    EXPECT_EQ(transferred, 1000u);
    EXPECT_EQ(after.transfers - before.transfers, 4u) << "wrapper, 512, 488, status";
    EXPECT_EQ(after.modelledNanos - before.modelledNanos,
              uint64_t((sim::Bus::transferCost(31) + sim::Bus::transferCost(512) + sim::Bus::transferCost(488) +
                        sim::Bus::transferCost(13))
                           .count()));
}

TEST_F(WinUsbNode, FailedPiecesAreRecoveredAndRetried) {
    struct Row {
        const char* name;
        int failures;
        DWORD error;
        const char* recovery; // the pipe action after each failed read
        bool ok;
    } rows[] = {
        {"stall cleared by reset", 1, ERROR_GEN_FAILURE, "TWinUSBDeviceNode::CmdResetUsbPipe(IN)  Succ.\n\r", true},
        {"timeout cut off by abort", 4, ERROR_SEM_TIMEOUT, "TWinUSBDeviceNode::CmdAbortUsbPipe(IN)  Succ.\n\r", true},
        {"fifth failure ends the stage", 5, ERROR_GEN_FAILURE, "TWinUSBDeviceNode::CmdResetUsbPipe(IN)  Succ.\n\r", false},
    };
    for (const Row& row : rows) {
        sim::Registry::instance().detachAll();
        attach();
        face_->failNextTransfers(row.failures, row.error, sim::kPipeIn);
        std::vector<uint8_t> info(112);
        EXPECT_EQ(run(port_, systemInfoCdb(), true, info), row.ok) << row.name;
        EXPECT_EQ(testLog().matching("TWinUSBDeviceNode::CmdReadFromDevice(IN)  Fail!! ").size(), size_t(row.failures))
            << row.name;
        // A failed exchange reopens the node, whose pipe discovery resets each pipe once more.
        EXPECT_EQ(testLog().matching(row.recovery).size(), size_t(row.failures + (row.ok ? 0 : 1))) << row.name;
        if (row.ok) {
            EXPECT_EQ(info, controller_->systemInfoReply()) << row.name;
        } else {
            EXPECT_EQ(testLog().matching("[ERROR] APIReadBulkDataBuffer:: Fail.").size(), 1u) << row.name;
            EXPECT_EQ(testLog().matching("DATA IN/OUT fail").size(), 1u) << row.name;
            // The failed node was reopened: the next request is served.
            EXPECT_EQ(node_->StateWord(), uint32_t(WUS_IDLE)) << row.name;
            port_.SetRetryCount(2);
            EXPECT_TRUE(run(port_, systemInfoCdb(), true, info)) << row.name;
            EXPECT_EQ(info, controller_->systemInfoReply()) << row.name;
        }
    }
}

TEST_F(WinUsbNode, WrongStatusWrapperIsLoggedButTheRequestSucceeds) {
    attach();
    std::vector<uint8_t> info(112);
    face_->wrongCswTag(1);
    ASSERT_TRUE(run(port_, systemInfoCdb(), true, info));
    char expected[64];
    snprintf(expected, sizeof(expected), "Got Error Tag (%08X)\n\r", node_->TagCounter() + 1);
    EXPECT_EQ(testLog().matching("Got Error Tag"), std::vector<std::string>{expected});
    face_->wrongCswSignature(1);
    ASSERT_TRUE(run(port_, systemInfoCdb(), true, info));
    EXPECT_EQ(testLog().matching("Got Error CSW Signture (53425358)\n\r").size(), 1u);
    EXPECT_EQ(info, controller_->systemInfoReply());
}

TEST_F(WinUsbNode, OpeningSetsPoliciesAndLogsEachStep) {
    attach();
    testLog().Clear();
    ASSERT_TRUE(node_->OpenInterface());
    auto lines = testLog().lines();
    auto has = [&](const std::string& line) { return std::find(lines.begin(), lines.end(), line) != lines.end(); };
    EXPECT_TRUE(has("End Pointers (2)\n\r"));
    for (const char* policy : {"AUTO_CLEAR_STALL", "RESET_PIPE_ON_RESUME", "AUTO_FLUSH"}) {
        EXPECT_TRUE(has(std::string(policy) + ": Original (00000000) (SUCC)\n\r")) << policy;
        EXPECT_TRUE(has(std::string(policy) + ": Set (00000001) (SUCC)\n\r")) << policy;
        EXPECT_TRUE(has(std::string(policy) + ": Get (00000001) (SUCC)\n\r")) << policy;
    }
    EXPECT_EQ(testLog().matching("===================== TWinUSBDeviceNode::DumpPolicy (IN pipe) ").size(), 1u);
    EXPECT_EQ(testLog().matching("===================== TWinUSBDeviceNode::DumpPolicy (OUT pipe) ").size(), 1u);
    EXPECT_TRUE(node_->HighSpeed());
    ULONG timeout = 0;
    ASSERT_TRUE(node_->CmdGetPolicy(sim::kPipeIn, PIPE_TRANSFER_TIMEOUT, 4, &timeout));
    EXPECT_EQ(timeout, 5000u);
}

TEST_F(WinUsbNode, DeviceWithoutBulkPipesFailsAtTheWrapper) {
    auto device = std::make_shared<ScriptedDevice>();
    device->pipes_ = {WINUSB_PIPE_INFORMATION{UsbdPipeTypeInterrupt, 0x83, 8, 1}};
    auto provider = std::make_shared<ScriptedProvider>(device);
    TWinUSBDeviceNode* node = plugScripted(provider);
    ASSERT_TRUE(node);
    EXPECT_TRUE(node->IsOpen()) << "pipe discovery succeeds without bulk pipes";
    EXPECT_FALSE(node->HighSpeed());

    TRBCCommand port;
    ASSERT_TRUE(port.OpenPort("0:"));
    testLog().Clear();
    std::vector<uint8_t> info(112);
    EXPECT_FALSE(run(port, systemInfoCdb(), true, info));
    EXPECT_EQ(testLog().matching("No found any in pipe information\n\r").size(), 1u);
    EXPECT_EQ(testLog().matching("[ERROR] Send CBW fail. 00000103 - ").size(), 1u)
        << "the last error still holds what opening left there";
    EXPECT_EQ(node->StateWord() & WUS_ERROR, 0u) << "reopened after the failure, not stuck for good";
    platform::removeUsbProvider(provider);
}

namespace {

// A virtual controller's USB face that notes each wrapper as it crosses and
// can hold the first data stage inside the device.
class WatchedDevice : public platform::UsbDevice {
public:
    explicit WatchedDevice(std::shared_ptr<sim::BulkOnlyFace> face) : face_(std::move(face)) {}
    UCHAR speed() override { return HighSpeed; }
    std::vector<USB_INTERFACE_DESCRIPTOR> interfaceSettings() override {
        return {USB_INTERFACE_DESCRIPTOR{9, 4, 0, 0, 2, 0xFF, 0x06, 0x50, 0}};
    }
    std::vector<WINUSB_PIPE_INFORMATION> pipes(UCHAR) override {
        return {WINUSB_PIPE_INFORMATION{UsbdPipeTypeBulk, sim::kPipeIn, face_->maxPacketSize(), 0},
                WINUSB_PIPE_INFORMATION{UsbdPipeTypeBulk, sim::kPipeOut, face_->maxPacketSize(), 0}};
    }
    DWORD bulkTransfer(UCHAR pipe, UCHAR* buffer, ULONG length, ULONG* transferred, unsigned) override {
        const bool in = pipe & 0x80;
        if (in && length != sim::kCswLength) {
            std::unique_lock<std::mutex> lock(mutex_);
            if (holdNextData_) {
                holdNextData_ = false;
                held_ = true;
                changed_.notify_all();
                changed_.wait(lock, [this] { return !held_; });
            }
        }
        sim::Result result = in ? face_->read(pipe, buffer, length) : face_->write(pipe, buffer, length);
        if (transferred)
            *transferred = result.transferred;
        std::lock_guard<std::mutex> lock(mutex_);
        if (!in && length == sim::kCbwLength)
            events_.push_back("CBW");
        else if (in && length == sim::kCswLength)
            events_.push_back("CSW");
        return result.error;
    }
    DWORD clearHalt(UCHAR pipe) override { return face_->clearHalt(pipe) ? ERROR_SUCCESS : ERROR_INVALID_PARAMETER; }

    void holdNextDataStage() {
        std::lock_guard<std::mutex> lock(mutex_);
        holdNextData_ = true;
    }
    bool waitUntilHeld() {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(10), [this] { return held_; });
    }
    void release() {
        std::lock_guard<std::mutex> lock(mutex_);
        held_ = false;
        changed_.notify_all();
    }
    std::vector<std::string> events() {
        std::lock_guard<std::mutex> lock(mutex_);
        return events_;
    }

private:
    std::shared_ptr<sim::BulkOnlyFace> face_;
    std::mutex mutex_; // guards everything below
    std::condition_variable changed_;
    bool holdNextData_ = false, held_ = false;
    std::vector<std::string> events_;
};

} // namespace

TEST_F(WinUsbNode, SecondRequestWaitsForTheRunningExchange) {
    auto controller = std::make_shared<sim::VirtualController>(panel());
    auto device = std::make_shared<WatchedDevice>(std::make_shared<sim::BulkOnlyFace>(controller));
    auto provider = std::make_shared<ScriptedProvider>(device);
    TWinUSBDeviceNode* node = plugScripted(provider);
    ASSERT_TRUE(node && node->IsOpen());

    std::vector<uint8_t> first(112), second(112);
    SCSI_PASS_THROUGH_DIRECT a{}, b{};
    for (auto* r : {&a, &b}) {
        r->Length = sizeof(*r);
        r->CdbLength = 16;
        r->DataIn = SCSI_IOCTL_DATA_IN;
        r->DataTransferLength = 112;
        std::memcpy(r->Cdb, systemInfoCdb().data(), 16);
    }
    a.DataBuffer = first.data();
    b.DataBuffer = second.data();
    HANDLE handle = node->FileHandle();
    device->holdNextDataStage();
    std::thread one([&] {
        EXPECT_TRUE(node->CmdDeviceIoControl(handle, IOCTL_SCSI_PASS_THROUGH_DIRECT, &a, sizeof(a), nullptr, 0,
                                             nullptr, nullptr));
    });
    ASSERT_TRUE(device->waitUntilHeld());
    std::thread two([&] {
        EXPECT_TRUE(node->CmdDeviceIoControl(handle, IOCTL_SCSI_PASS_THROUGH_DIRECT, &b, sizeof(b), nullptr, 0,
                                             nullptr, nullptr));
    });
    // The device holds the first data stage: no second wrapper may arrive meanwhile.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(device->events(), std::vector<std::string>{"CBW"});
    device->release();
    one.join();
    two.join();
    EXPECT_EQ(device->events(), (std::vector<std::string>{"CBW", "CSW", "CBW", "CSW"}))
        << "the second wrapper follows the first status wrapper";
    EXPECT_EQ(first, controller->systemInfoReply());
    EXPECT_EQ(second, controller->systemInfoReply());
    platform::removeUsbProvider(provider);
}

TEST_F(WinUsbNode, FailedExchangeKeepsItsCauseAndTheHostsHandle) {
    for (DWORD error : {DWORD(ERROR_SEM_TIMEOUT), DWORD(ERROR_GEN_FAILURE), DWORD(ERROR_DEVICE_NOT_CONNECTED)}) {
        sim::Registry::instance().detachAll();
        attach();
        HANDLE hostHandle = EPDIoAPICreateFile(path_.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                               OPEN_EXISTING, 0, nullptr);
        ASSERT_EQ(hostHandle, node_->FileHandle());
        // Every try of the data stage fails: the exchange fails and the node recovers.
        face_->failNextTransfers(5, error, sim::kPipeIn);
        std::vector<uint8_t> info(112);
        EXPECT_FALSE(run(port_, systemInfoCdb(), true, info)) << error;
        const std::string line = "RBC (0:1):: DoCmd(80) Fail - " + DecodeErrorToString(error, true) + "(" +
                                 std::to_string(error) + ").\n\r";
        EXPECT_EQ(testLog().matching("RBC (0:1):: DoCmd(80) Fail - "), std::vector<std::string>{line}) << error;
        EXPECT_EQ(port_.GetLastErrorCode(), int(error));
        EXPECT_EQ(node_->LastError(), error);
        EXPECT_EQ(EPDIoAPIGetDeviceLastErrorCode(hostHandle), error);
        EXPECT_TRUE(port_.IsPortOpen()) << "none of these closes the port";

        // The recovery kept the file handle: the host's handle still reaches the controller.
        EXPECT_EQ(node_->FileHandle(), hostHandle) << error;
        EXPECT_EQ(EPDIoAPIGetDeviceNode(hostHandle), node_) << error;
        EXPECT_EQ(node_->StateWord(), uint32_t(WUS_IDLE));
        // The device was left mid-stage: the first exchange after may still fail.
        port_.SetRetryCount(2);
        EXPECT_TRUE(run(port_, systemInfoCdb(), true, info)) << error;
        SCSI_PASS_THROUGH_DIRECT request{};
        request.Length = sizeof(request);
        request.CdbLength = 16;
        request.DataIn = SCSI_IOCTL_DATA_IN;
        request.DataTransferLength = 112;
        request.DataBuffer = info.data();
        std::memcpy(request.Cdb, systemInfoCdb().data(), 16);
        DWORD returned = 0;
        EXPECT_TRUE(EPDIoAPIDeviceIoControl(hostHandle, IOCTL_SCSI_PASS_THROUGH_DIRECT, &request, sizeof(request),
                                            &request, sizeof(request), &returned, nullptr))
            << error;
        EXPECT_EQ(info, controller_->systemInfoReply()) << error;
    }
}
