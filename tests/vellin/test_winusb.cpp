#include "platform/Devices.h"
#include "platform/Platform.h"
#include "sim/Bus.h"
#include "tests/support/Tempdir.h"
#include "tests/vellin/TransportFixture.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

namespace {

// Sees one controller from both ends: controller_ and face_ are the device side, for memory,
// recording and injected failures, while node_ and port_ are the host side under test.
class WinUsbNode : public TransportTest {
protected:
    // One USB controller, scanned and opened as device "0:".
    void attach(uint16_t maxPacket = 512) {
        // The order is fixed: attaching fills in path_, which leads to the face, and only a scan
        // puts the node into the list that OpenPort("0:") relies on. Tests with several rows call
        // this again after detachAll, which replaces the pointers.
        controller_ = sim::Registry::instance().attachUsb(panel(), &path_, maxPacket);
        face_ = sim::Registry::instance().usbDevice(path_);
        TWinUSBDevices::ScanWinUSBDevices(nullptr);
        TWinUSBDevices::LockList();
        node_ = TWinUSBDevices::NodeAt(0);
        TWinUSBDevices::UnlockList();
        ASSERT_TRUE(node_ && node_->IsOpen());
        ASSERT_TRUE(port_.OpenPort("0:"));
        // One attempt per command keeps the port's retries out of the picture, so a success after
        // failures is due to the node.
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
    // Each open returns the same object, so a node that reopens meets the device in the state it
    // left.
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
    // The provider is registered for the whole process: it has to come before the scan, and the
    // caller removes it again with removeUsbProvider so that later scans do not find it.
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
    // The first command after opening carries tag 2, and TagCounter holds the tag of the latest
    // exchange, one higher each time.
    for (uint32_t tag = 2; tag <= 5; ++tag) {
        ASSERT_TRUE(run(port_, systemInfoCdb(), true, info));
        EXPECT_EQ(node_->TagCounter(), tag);
    }
    EXPECT_TRUE(testLog().matching("Got Error").empty()) << "every status wrapper echoed its tag";
    EXPECT_EQ(node_->StateWord() & (WUS_IDLE | WUS_ERROR), uint32_t(WUS_IDLE));
}

TEST_F(WinUsbNode, ZeroLengthRequestRunsWrapperAndStatusOnly) {
    attach();
    // The bus counters are running totals, so the exchange is measured as a difference: two
    // transfers, 31 + 13 = 44 bytes, with no data stage between them.
    auto before = sim::Bus::shared().counters();
    std::vector<uint8_t> none;
    std::vector<uint8_t> cdb = memoryCdb(0xA4, 0, 0);
    cdb[7] = 1;
    // As a signed byte 0xF6 is 246 - 256 = -10.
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
    // Byte 1 starts as 0xEE so that its replacement by the LUN matters. The command asks for 0x24
    // = 36 bytes while the request has room for 40, and 40 is what comes back as the count.
    const uint8_t inquiry[6] = {0x12, 0xEE, 0, 0, 0x24, 0};
    std::memcpy(request.Cdb, inquiry, 6);
    DWORD returned = 0;
    HANDLE handle = port_.GetSystemHandle();
    ASSERT_TRUE(TWinUSBDevices::APIDeviceIoControl(handle, IOCTL_SCSI_PASS_THROUGH_DIRECT, &request, sizeof(request),
                                                   nullptr, 0, &returned, nullptr));
    EXPECT_EQ(returned, 40u);
    // In INQUIRY data, vendor (8), product (16) and revision (4) stand side by side from byte 8,
    // which makes these 28 characters.
    EXPECT_EQ(std::string(data.begin() + 8, data.begin() + 36), "Generic Storage RamDisc 1.00")
        << "byte 1 was replaced by the LUN, so the device saw a plain INQUIRY";
    EXPECT_EQ(request.DataTransferLength, 40u) << "the request itself is not written back";
}

// The data stage moves in transfers as large as the stage (up to the
// controller's data buffer), or in the pieces UsbDevices.ini asks for.
TEST_F(WinUsbNode, DataStageTransferSizes) {
    // PieceSize 600 is rounded down to one 512-byte packet, so 64512 bytes take 64512 / 512 = 126
    // transfers. 2048 is already four whole packets and splits 3000 into 2048 + 952. A setting of
    // 100000 is held to the 64512 of the data buffer.
    struct Row {
        uint32_t length;
        int pieceSize; // 0: no [Transfer] section
        bool dataIn;
        std::vector<uint32_t> transfers; // of the data stage, in order
    } rows[] = {
        {0, 0, true, {}},
        {1, 0, true, {1}},
        {511, 0, true, {511}},
        {512, 0, false, {512}},
        {1000, 0, true, {1000}},
        {1000, 0, false, {1000}},
        {64512, 0, true, {64512}},
        {64512, 0, false, {64512}},
        {1000, 512, true, {512, 488}},
        {1000, 512, false, {512, 488}},
        {64512, 600, true, std::vector<uint32_t>(126, 512)}, // rounded down to whole packets
        {3000, 2048, false, {2048, 952}},
        {64512, 100000, false, {64512}}, // never beyond the data buffer
    };
    TempDir folder;
    platform::setProgramFolderOverride(folder.file());
    for (const Row& row : rows) {
        const std::string name =
            std::to_string(row.length) + (row.dataIn ? " in" : " out") + ", piece " + std::to_string(row.pieceSize);
        // Rewritten for each row before attach(), so the node opens with this row's setting and
        // nothing is left from the row before.
        folder.write("UsbDevices.ini",
                     row.pieceSize ? "[Transfer]\nPieceSize=" + std::to_string(row.pieceSize) + "\n" : "");
        sim::Registry::instance().detachAll();
        attach();
        // i * 7 alone repeats after 256 bytes, which would make 512-byte pieces look the same; the
        // i / 251 term tells them apart, so swapped or repeated pieces show.
        std::vector<uint8_t> pattern(row.length);
        for (size_t i = 0; i < pattern.size(); ++i)
            pattern[i] = uint8_t(i * 7 + i / 251);
        const uint32_t base = controller_->imageBufferBase();
        // For a read the pattern starts in the controller's memory, for a write in the host's
        // buffer; the final check looks at the other end.
        if (row.dataIn) {
            ASSERT_TRUE(controller_->writeMemory(base, pattern.data(), row.length)) << name;
        }
        // Recording starts only now, which keeps the traffic of opening the device out of the
        // list.
        face_->recordTransfers(true);
        std::vector<uint8_t> data = row.dataIn ? std::vector<uint8_t>(row.length) : pattern;
        uint32_t transferred = 99;
        ASSERT_TRUE(run(port_, memoryCdb(row.dataIn ? 0x81 : 0x82, base, row.length), row.dataIn, data, &transferred))
            << name;
        const auto record = face_->transfers();
        ASSERT_GE(record.size(), 2u) << name;
        EXPECT_EQ(record.front().length, 31u) << name;
        EXPECT_EQ(record.back().length, 13u) << name;
        std::vector<uint32_t> stage;
        // The first and the last record are the wrappers, so the data stage is what lies between;
        // a zero-length request has just those two and leaves it empty.
        for (size_t i = 1; i + 1 < record.size(); ++i) {
            EXPECT_EQ(record[i].pipe, row.dataIn ? sim::kPipeIn : sim::kPipeOut) << name;
            stage.push_back(record[i].length);
        }
        EXPECT_EQ(stage, row.transfers) << name;
        EXPECT_EQ(transferred, row.length) << name;
        std::vector<uint8_t> memory(row.length);
        if (row.length) {
            ASSERT_TRUE(controller_->readMemory(base, memory.data(), row.length)) << name;
        }
        EXPECT_EQ(row.dataIn ? data : memory, pattern) << name;
    }
    platform::setProgramFolderOverride("");
}

// A transfer that fails after moving part of the stage goes on after those
// bytes: nothing is sent or read twice, nothing is skipped.
TEST_F(WinUsbNode, TransferFailingMidStageResumesAfterWhatItMoved) {
    // Each failing transfer first moves movedFirst bytes, and the next one asks for what remains:
    // 64512 - 20000 = 44512 with one failure, and 64512, 34512, 4512 with two failures of 30000
    // bytes.
    struct Row {
        bool dataIn;
        int failures;
        uint32_t movedFirst;
        std::vector<uint32_t> transfers; // asked for, of the data stage
    } rows[] = {
        {false, 1, 20000, {64512, 44512}},
        {true, 1, 10000, {64512, 54512}},
        {false, 2, 30000, {64512, 34512, 4512}},
    };
    for (const Row& row : rows) {
        const std::string name = std::string(row.dataIn ? "in" : "out") + ", " + std::to_string(row.failures);
        sim::Registry::instance().detachAll();
        attach();
        std::vector<uint8_t> pattern(64512);
        for (size_t i = 0; i < pattern.size(); ++i)
            pattern[i] = uint8_t(i * 13 + i / 509);
        const uint32_t base = controller_->imageBufferBase();
        if (row.dataIn) {
            ASSERT_TRUE(controller_->writeMemory(base, pattern.data(), 64512)) << name;
        }
        face_->recordTransfers(true);
        std::vector<uint8_t> data = row.dataIn ? std::vector<uint8_t>(64512) : pattern;
        face_->failDataStageTransfers(row.failures, ERROR_SEM_TIMEOUT, row.movedFirst);
        // The port has a single attempt, so success means that the node resumed the data stage
        // within this one exchange.
        ASSERT_TRUE(run(port_, memoryCdb(row.dataIn ? 0x81 : 0x82, base, 64512), row.dataIn, data)) << name;
        std::vector<uint32_t> stage;
        // Lengths 31 and 13 are the wrappers; no data transfer in these rows has either length.
        for (const auto& t : face_->transfers())
            if (t.length != 31 && t.length != 13)
                stage.push_back(t.length);
        EXPECT_EQ(stage, row.transfers) << name;
        std::vector<uint8_t> memory(64512);
        ASSERT_TRUE(controller_->readMemory(base, memory.data(), 64512)) << name;
        EXPECT_EQ(row.dataIn ? data : memory, pattern) << name;
        EXPECT_EQ(testLog()
                      .matching(row.dataIn ? "TWinUSBDeviceNode::CmdReadFromDevice(IN)  Fail!! "
                                           : "TWinUSBDeviceNode::CmdWriteToDevice(OUT)  Fail!! ")
                      .size(),
                  size_t(row.failures))
            << name;
    }
}

// Controllers on one bus move their data side by side; each controller's
// own exchanges keep their order: wrapper, data, status, one after another on
// the wire. The status read is queued while the data stage still runs.
TEST_F(TransportTest, ExchangesWithTwoControllersOverlapEachInItsOwnOrder) {
    constexpr int kCommands = 6;
    constexpr uint32_t kLength = 64512;
    std::string paths[2];
    std::shared_ptr<sim::VirtualController> controllers[2];
    std::shared_ptr<sim::BulkOnlyFace> faces[2];
    for (int i = 0; i < 2; ++i) {
        controllers[i] = sim::Registry::instance().attachUsb(panel(), &paths[i]);
        faces[i] = sim::Registry::instance().usbDevice(paths[i]);
    }
    TWinUSBDevices::ScanWinUSBDevices(nullptr);
    TRBCCommand ports[2];
    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(ports[i].OpenPort(i == 0 ? "0:" : "1:"));
        faces[i]->recordTransfers(true);
    }
    struct TimingOn {
        TimingOn() { sim::Bus::shared().setTimingEnabled(true); }
        ~TimingOn() { sim::Bus::shared().setTimingEnabled(false); }
    } timing;
    std::vector<uint8_t> patterns[2];
    bool ok[2] = {false, false};
    std::thread senders[2];
    for (int i = 0; i < 2; ++i) {
        patterns[i].resize(kLength);
        for (size_t b = 0; b < kLength; ++b)
            patterns[i][b] = uint8_t(b * (i + 3) + i);
        senders[i] = std::thread([&, i] {
            bool all = true;
            for (int n = 0; n < kCommands; ++n) {
                std::vector<uint8_t> data = patterns[i];
                all = run(ports[i], memoryCdb(0x82, controllers[i]->imageBufferBase(), kLength), false, data) && all;
            }
            ok[i] = all;
        });
    }
    for (auto& sender : senders)
        sender.join();
    bool overlapped = false;
    int queuedEarly = 0; // status reads queued while their data stage still ran
    for (int i = 0; i < 2; ++i) {
        EXPECT_TRUE(ok[i]) << i;
        const auto record = faces[i]->transfers();
        ASSERT_EQ(record.size(), size_t(3 * kCommands)) << i;
        for (size_t t = 0; t < record.size(); ++t) {
            const uint32_t expected[] = {31, kLength, 13};
            EXPECT_EQ(record[t].length, expected[t % 3]) << i << ", transfer " << t;
            EXPECT_TRUE(record[t].ok) << i << ", transfer " << t;
            if (t > 0) {
                // Its packets follow the last packet of the one before.
                EXPECT_LE(record[t - 1].end - sim::kTransferOverhead, record[t].start) << i << ", transfer " << t;
                if (t % 3 == 2) {
                    queuedEarly += record[t].queued < record[t - 1].end;
                } else {
                    // A wrapper or a data stage goes out once the transfer before it has completed.
                    EXPECT_LE(record[t - 1].end, record[t].queued) << i << ", transfer " << t;
                }
            }
            for (const auto& other : faces[1 - i]->transfers())
                overlapped = overlapped || (other.start < record[t].end && record[t].start < other.end);
        }
        std::vector<uint8_t> memory(kLength);
        ASSERT_TRUE(controllers[i]->readMemory(controllers[i]->imageBufferBase(), memory.data(), kLength));
        EXPECT_EQ(memory, patterns[i]) << i;
    }
    EXPECT_TRUE(overlapped) << "a transfer of one controller ran while the other's did";
    EXPECT_GT(queuedEarly, 0);
}

TEST_F(WinUsbNode, FailedPiecesAreRecoveredAndRetried) {
    // The error decides the recovery: a general failure resets the pipe, a timeout aborts it. The
    // data stage gets five tries, so four failures still end well and the fifth ends the exchange.
    // That last row logs six resets: five after the failed reads and one from reopening.
    struct Row {
        const char* name;
        int failures;
        DWORD error;
        const char* recovery; // the pipe action after each failed read
        bool ok;
    } rows[] = {
        {"stall cleared by reset", 1, ERROR_GEN_FAILURE, "TWinUSBDeviceNode::CmdResetUsbPipe(IN)  Succ.\n\r", true},
        {"timeout cut off by abort", 4, ERROR_SEM_TIMEOUT, "TWinUSBDeviceNode::CmdAbortUsbPipe(IN)  Succ.\n\r", true},
        {"fifth failure ends the stage", 5, ERROR_GEN_FAILURE, "TWinUSBDeviceNode::CmdResetUsbPipe(IN)  Succ.\n\r",
         false},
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

namespace {

std::vector<uint8_t> patternOf(uint32_t length, int seed) {
    std::vector<uint8_t> bytes(length);
    for (size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = uint8_t(i * (seed + 5) + i / 499 + seed);
    return bytes;
}

// What the device took, wrappers as "CBW"/"CSW" and data as their length;
// a read the host cancelled before the device took it as "(CSW)".
std::vector<std::string> shapeOf(const std::vector<sim::BulkOnlyFace::TransferRecord>& record) {
    std::vector<std::string> shape;
    for (const auto& t : record) {
        std::string item = t.length == 31 && t.pipe == sim::kPipeOut  ? "CBW"
                           : t.length == 13 && t.pipe == sim::kPipeIn ? "CSW"
                                                                      : std::to_string(t.length);
        if (t.cancelled)
            item = "(" + item + ")";
        else if (!t.ok)
            item += " failed";
        shape.push_back(item);
    }
    return shape;
}

} // namespace

// Behind data going out, the status read is queued while the data stage runs
// and costs no completion latency of its own; behind data coming in (the same
// pipe) and behind a wrapper alone it is read once the stage has completed.
TEST_F(WinUsbNode, StatusReadIsQueuedBehindDataGoingOutOnly) {
    attach();
    struct TimingOn {
        TimingOn() { sim::Bus::shared().setTimingEnabled(true); }
        ~TimingOn() { sim::Bus::shared().setTimingEnabled(false); }
    } timing;
    const uint32_t base = controller_->imageBufferBase();
    struct Row {
        const char* name;
        std::vector<uint8_t> cdb;
        bool dataIn;
        uint32_t length;
        bool queued;
    } rows[] = {
        {"data out", memoryCdb(0x82, base, 32768), false, 32768, true},
        {"data in", memoryCdb(0x81, base, 4096), true, 4096, false},
        {"system information", systemInfoCdb(), true, 112, false},
    };
    for (const Row& row : rows) {
        std::vector<uint8_t> data = row.dataIn ? std::vector<uint8_t>(row.length) : patternOf(row.length, 1);
        face_->recordTransfers(true);
        const sim::BusCounters before = sim::Bus::shared().counters();
        ASSERT_TRUE(run(port_, row.cdb, row.dataIn, data)) << row.name;
        const sim::BusCounters after = sim::Bus::shared().counters();
        const auto record = face_->transfers();
        ASSERT_EQ(shapeOf(record), (std::vector<std::string>{"CBW", std::to_string(row.length), "CSW"})) << row.name;
        EXPECT_EQ(record[2].queued < record[1].end, row.queued) << row.name;
        // Each transfer costs its wire time and one latency, but for a queued
        // one, whose latency overlaps the data stage's.
        const auto wires = sim::Bus::wireTime(31) + sim::Bus::wireTime(row.length) + sim::Bus::wireTime(13);
        const auto latencies = sim::kTransferOverhead * (row.queued ? 2 : 3);
        EXPECT_EQ(after.modelledNanos - before.modelledNanos, uint64_t((wires + latencies).count())) << row.name;
    }
    EXPECT_EQ(testLog().matching("Fail").size(), 0u);
}

// A piece that takes more than a millisecond on the bus lets the status read
// wait less for the device: it is queued a microframe before the piece could
// be through on an idle bus (here 1 ms into a piece of 1.2 ms), never later.
// Where the piece is through before that (the bus untimed), the status is
// read after it, as any other.
TEST_F(WinUsbNode, StatusReadBehindALongPieceIsQueuedLateInIt) {
    attach();
    const uint32_t base = controller_->imageBufferBase();
    std::vector<uint8_t> data = patternOf(64512, 8);
    face_->recordTransfers(true);
    ASSERT_TRUE(run(port_, memoryCdb(0x82, base, 64512), false, data));
    auto record = face_->transfers();
    ASSERT_EQ(shapeOf(record), (std::vector<std::string>{"CBW", "64512", "CSW"}));
    EXPECT_LE(record[1].end, record[2].queued) << "the untimed piece was through at once";

    struct TimingOn {
        TimingOn() { sim::Bus::shared().setTimingEnabled(true); }
        ~TimingOn() { sim::Bus::shared().setTimingEnabled(false); }
    } timing;
    face_->recordTransfers(true);
    const sim::BusCounters before = sim::Bus::shared().counters();
    ASSERT_TRUE(run(port_, memoryCdb(0x82, base, 64512), false, data));
    const sim::BusCounters after = sim::Bus::shared().counters();
    record = face_->transfers();
    ASSERT_EQ(shapeOf(record), (std::vector<std::string>{"CBW", "64512", "CSW"}));
    EXPECT_GE(record[2].queued - record[1].queued, std::chrono::milliseconds(1));
    // However late the thread woke, the exchange costs no more than one read
    // after the piece would have, nor less than a read that shares its latency.
    const auto wires = sim::Bus::wireTime(31) + sim::Bus::wireTime(64512) + sim::Bus::wireTime(13);
    EXPECT_GE(after.modelledNanos - before.modelledNanos, uint64_t((wires + 2 * sim::kTransferOverhead).count()));
    EXPECT_LE(after.modelledNanos - before.modelledNanos, uint64_t((wires + 3 * sim::kTransferOverhead).count()));
}

// A data stage that stalls while the status read is queued behind it: the read
// is cancelled before the device sees it, and the stage is retried, given up
// and recovered from exactly as without it.
TEST_F(WinUsbNode, StalledDataStageCancelsTheQueuedStatusReadFirst) {
    attach();
    const uint32_t base = controller_->imageBufferBase();
    const std::vector<uint8_t> before = patternOf(32768, 2);
    ASSERT_TRUE(controller_->writeMemory(base, before.data(), 32768));
    face_->recordTransfers(true);
    face_->stallDataStage(1, 20000);
    std::vector<uint8_t> data = patternOf(32768, 3);
    EXPECT_FALSE(run(port_, memoryCdb(0x82, base, 32768), false, data));
    const std::vector<std::string> stalled = {"CBW",          "32768 failed", "(CSW)",       "12768 failed",
                                              "12768 failed", "12768 failed", "12768 failed"};
    EXPECT_EQ(shapeOf(face_->transfers()), stalled) << "no status read reached the device";
    EXPECT_EQ(face_->transfers()[1].moved, 20000u);
    EXPECT_EQ(testLog().matching("TWinUSBDeviceNode::CmdWriteToDevice(OUT)  Fail!! ").size(), 5u);
    EXPECT_EQ(testLog().matching("TWinUSBDeviceNode::CmdAbortUsbPipe(OUT)  Succ.").size(), 5u);
    EXPECT_EQ(testLog().matching("TWinUSBDeviceNode::CmdReadFromDevice").size(), 0u);
    EXPECT_EQ(testLog().matching("DATA IN/OUT fail").size(), 1u);
    EXPECT_EQ(node_->LastError(), DWORD(ERROR_GEN_FAILURE));
    std::vector<uint8_t> memory(32768);
    ASSERT_TRUE(controller_->readMemory(base, memory.data(), 32768));
    EXPECT_EQ(memory, before) << "a void exchange writes nothing";

    // Reopening cleared the halt: the next exchange is served at once.
    EXPECT_FALSE(face_->halted(sim::kPipeOut));
    EXPECT_FALSE(face_->halted(sim::kPipeIn));
    EXPECT_EQ(node_->StateWord(), uint32_t(WUS_IDLE));
    face_->recordTransfers(true);
    ASSERT_TRUE(run(port_, memoryCdb(0x82, base, 32768), false, data));
    EXPECT_EQ(shapeOf(face_->transfers()), (std::vector<std::string>{"CBW", "32768", "CSW"}));
    ASSERT_TRUE(controller_->readMemory(base, memory.data(), 32768));
    EXPECT_EQ(memory, data);
}

// A data-out stage cut short (a piece that fails after moving part of its
// bytes): the queued status read is cancelled, the piece resumes after what it
// moved, and the status wrapper is read once the stage is whole.
TEST_F(WinUsbNode, DataOutCutShortResumesWithTheStatusReadTakenAfterIt) {
    attach();
    const uint32_t base = controller_->imageBufferBase();
    face_->recordTransfers(true);
    face_->failDataStageTransfers(1, ERROR_SEM_TIMEOUT, 30000);
    std::vector<uint8_t> data = patternOf(32768, 4);
    uint32_t transferred = 0;
    ASSERT_TRUE(run(port_, memoryCdb(0x82, base, 32768), false, data, &transferred));
    EXPECT_EQ(shapeOf(face_->transfers()), (std::vector<std::string>{"CBW", "32768 failed", "(CSW)", "2768", "CSW"}));
    EXPECT_EQ(transferred, 32768u);
    std::vector<uint8_t> memory(32768);
    ASSERT_TRUE(controller_->readMemory(base, memory.data(), 32768));
    EXPECT_EQ(memory, data);
    EXPECT_EQ(testLog().matching("TWinUSBDeviceNode::CmdWriteToDevice(OUT)  Fail!! ").size(), 1u);
    EXPECT_EQ(testLog().matching("TWinUSBDeviceNode::CmdAbortUsbPipe(OUT)  Succ.").size(), 1u);
}

// A data-in stage shorter than announced (the device sends a short packet,
// then its status wrapper): the stage counts as whole, as it always did, and
// the status read is only made once the short read has completed.
TEST_F(WinUsbNode, ShortDataInStageIsFollowedByTheStatusRead) {
    attach();
    face_->recordTransfers(true);
    face_->shortDataIn(1, 50);
    std::vector<uint8_t> info(112);
    uint32_t transferred = 0;
    ASSERT_TRUE(run(port_, systemInfoCdb(), true, info, &transferred));
    const auto record = face_->transfers();
    ASSERT_EQ(shapeOf(record), (std::vector<std::string>{"CBW", "112", "CSW"}));
    EXPECT_EQ(record[1].moved, 50u);
    EXPECT_LE(record[1].end, record[2].queued);
    EXPECT_EQ(transferred, 112u);
    const std::vector<uint8_t> reply = controller_->systemInfoReply();
    EXPECT_TRUE(std::equal(info.begin(), info.begin() + 50, reply.begin()));
    EXPECT_EQ(testLog().matching("Got Error").size(), 0u);
}

// The status wrapper read queued behind the data stage fails (the device
// stalls its IN pipe instead of sending it): the read is recovered and tried
// again like any status read.
TEST_F(WinUsbNode, FailedQueuedStatusReadIsRecoveredAndRetried) {
    attach();
    const uint32_t base = controller_->imageBufferBase();
    face_->recordTransfers(true);
    face_->failNextTransfers(1, ERROR_GEN_FAILURE, sim::kPipeIn);
    std::vector<uint8_t> data = patternOf(4096, 5);
    ASSERT_TRUE(run(port_, memoryCdb(0x82, base, 4096), false, data));
    EXPECT_EQ(shapeOf(face_->transfers()), (std::vector<std::string>{"CBW", "4096", "CSW failed", "CSW"}));
    EXPECT_EQ(testLog().matching("TWinUSBDeviceNode::CmdReadFromDevice(IN)  Fail!! ").size(), 1u);
    EXPECT_EQ(testLog().matching("TWinUSBDeviceNode::CmdResetUsbPipe(IN)  Succ.").size(), 1u);
}

// A data stage that fails after the device had taken all of it: the status
// wrapper the device sent meanwhile is taken and dropped, the exchange fails
// as it did, and the device is left ready for the next one.
TEST_F(WinUsbNode, StatusWrapperOfAFailedWholeDataStageIsDropped) {
    attach();
    const uint32_t base = controller_->imageBufferBase();
    face_->recordTransfers(true);
    face_->failDataStageTransfers(1, ERROR_SEM_TIMEOUT, 32768);
    std::vector<uint8_t> data = patternOf(32768, 6);
    EXPECT_FALSE(run(port_, memoryCdb(0x82, base, 32768), false, data));
    EXPECT_EQ(shapeOf(face_->transfers()), (std::vector<std::string>{"CBW", "32768 failed", "CSW"}));
    EXPECT_EQ(testLog().matching("DATA IN/OUT fail").size(), 1u);
    EXPECT_EQ(node_->LastError(), DWORD(ERROR_SEM_TIMEOUT));
    face_->recordTransfers(true);
    ASSERT_TRUE(run(port_, memoryCdb(0x82, base, 32768), false, data));
    EXPECT_EQ(shapeOf(face_->transfers()), (std::vector<std::string>{"CBW", "32768", "CSW"}));
}

// A controller that vanishes in its data stage or at its status wrapper, with
// the status read queued: the exchange fails as not connected, nothing is
// left running on the face, and the node is idle again.
TEST_F(WinUsbNode, ControllerVanishingMidExchangeLeavesNothingRunning) {
    for (auto point : {sim::BulkOnlyFace::Vanish::InDataStage, sim::BulkOnlyFace::Vanish::AtStatus}) {
        const bool atStatus = point == sim::BulkOnlyFace::Vanish::AtStatus;
        sim::Registry::instance().detachAll();
        attach();
        face_->recordTransfers(true);
        face_->vanishAt(point);
        std::vector<uint8_t> data = patternOf(4096, 7);
        EXPECT_FALSE(run(port_, memoryCdb(0x82, controller_->imageBufferBase(), 4096), false, data)) << atStatus;
        EXPECT_TRUE(controller_->removed());
        const std::vector<std::string> taken =
            atStatus ? std::vector<std::string>{"CBW", "4096"} : std::vector<std::string>{"CBW"};
        EXPECT_EQ(shapeOf(face_->transfers()), taken) << atStatus;
        EXPECT_EQ(node_->LastError(), DWORD(ERROR_DEVICE_NOT_CONNECTED)) << atStatus;
        EXPECT_EQ(node_->StateWord(), uint32_t(WUS_IDLE)) << atStatus;
        EXPECT_EQ(
            testLog().matching(atStatus ? "CmdReadFromDevice(IN)  Fail!! " : "CmdWriteToDevice(OUT)  Fail!! ").size(),
            5u)
            << atStatus;
    }
}

TEST_F(WinUsbNode, WrongStatusWrapperIsLoggedButTheRequestSucceeds) {
    attach();
    std::vector<uint8_t> info(112);
    face_->wrongCswTag(1);
    ASSERT_TRUE(run(port_, systemInfoCdb(), true, info));
    char expected[64];
    // The log names the tag that arrived, which the simulated device makes one higher than the tag
    // just used.
    snprintf(expected, sizeof(expected), "Got Error Tag (%08X)\n\r", node_->TagCounter() + 1);
    EXPECT_EQ(testLog().matching("Got Error Tag"), std::vector<std::string>{expected});
    face_->wrongCswSignature(1);
    ASSERT_TRUE(run(port_, systemInfoCdb(), true, info));
    // A correct status wrapper carries the signature 53425355; this one ends in 58. Neither
    // mismatch fails the request, and the data is still delivered.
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
    // The third argument is the size of the value, a 4-byte ULONG; this policy counts in
    // milliseconds, so transfers time out after 5 seconds.
    ASSERT_TRUE(node_->CmdGetPolicy(sim::kPipeIn, PIPE_TRANSFER_TIMEOUT, 4, &timeout));
    EXPECT_EQ(timeout, 5000u);
}

TEST_F(WinUsbNode, DeviceWithoutBulkPipesFailsAtTheWrapper) {
    auto device = std::make_shared<ScriptedDevice>();
    // A single interrupt pipe leaves the node with neither a bulk IN nor a bulk OUT pipe to send
    // through.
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
    // Hexadecimal 103 is 259, ERROR_NO_MORE_ITEMS. ScriptedDevice itself reports no transfer
    // errors, so this code stems from opening the node.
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
        // An IN transfer that is not 13 bytes long must be the data stage. The flag is cleared at
        // once, so one stage is held and later ones pass. Waiting gives up the mutex, which lets
        // the test thread read events() and call release() meanwhile.
        if (in && length != sim::kCswLength) {
            std::unique_lock<std::mutex> lock(mutex_);
            if (holdNextData_) {
                holdNextData_ = false;
                held_ = true;
                changed_.notify_all();
                changed_.wait(lock, [this] { return !held_; });
            }
        }
        // The lock has been given up by now, so the transfer runs without it and the event is
        // noted only after it has finished.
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
        // The limit makes the test fail after ten seconds, where a request that does not reach its
        // data stage would hang it.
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
    // Serves both waits, for being held and for being released; each checks held_ again when it
    // wakes.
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
    // Armed before the first thread starts, so its data stage cannot slip through.
    device->holdNextDataStage();
    std::thread one([&] {
        EXPECT_TRUE(node->CmdDeviceIoControl(handle, IOCTL_SCSI_PASS_THROUGH_DIRECT, &a, sizeof(a), nullptr, 0, nullptr,
                                             nullptr));
    });
    // From here on the first exchange has sent its wrapper and sits in its data stage, so the
    // second request meets it halfway.
    ASSERT_TRUE(device->waitUntilHeld());
    std::thread two([&] {
        EXPECT_TRUE(node->CmdDeviceIoControl(handle, IOCTL_SCSI_PASS_THROUGH_DIRECT, &b, sizeof(b), nullptr, 0, nullptr,
                                             nullptr));
    });
    // The device holds the first data stage: no second wrapper may arrive meanwhile.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(device->events(), std::vector<std::string>{"CBW"});
    // The release has to come before the joins, since the first thread cannot end while its stage
    // is held.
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
        HANDLE hostHandle =
            EPDIoAPICreateFile(path_.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        ASSERT_EQ(hostHandle, node_->FileHandle());
        // Every try of the data stage fails: the exchange fails and the node recovers.
        face_->failNextTransfers(5, error, sim::kPipeIn);
        std::vector<uint8_t> info(112);
        EXPECT_FALSE(run(port_, systemInfoCdb(), true, info)) << error;
        // (0:1) is attempt 0 of 1, as attach() allows one.
        const std::string line =
            "RBC (0:1):: DoCmd(80) Fail - " + DecodeErrorToString(error, true) + "(" + std::to_string(error) + ").\n\r";
        EXPECT_EQ(testLog().matching("RBC (0:1):: DoCmd(80) Fail - "), std::vector<std::string>{line}) << error;
        EXPECT_EQ(port_.GetLastErrorCode(), int(error));
        // The recovery makes calls of its own after the failure, yet the node and the host's
        // handle must still report the error that started it.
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
        // The second request skips the port and goes through the host's older handle, using one
        // structure for both input and output.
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
