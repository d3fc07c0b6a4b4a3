// Maintenance exports against virtual controllers: registers, memory and its
// packet loops, flash through the staging area, temperature, PMIC, scenario,
// hardware lines and the colour algorithm.
#include "platform/Platform.h"
#include "sim/Registry.h"
#include "tests/support/Logcapture.h"
#include "vellin/api/Vellinapis.h"
#include "vellin/engine/Protocolcmds.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

// Log lines print handles and buffer pointers with %08X, so expected text has to drop the upper
// half of a 64-bit pointer in the same way.
uint32_t low32(const void* p) {
    return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p));
}

// The format attribute stands on a separate declaration because GCC rejects it on a definition. It
// lets the compiler check arguments against a literal format; a format held in a variable, such as
// row.line, is not checked.
std::string printed(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string printed(const char* fmt, ...) {
    // vsnprintf cuts the text at 511 characters plus the terminator, so a longer expected line
    // would be shortened and the comparison would fail.
    char text[512];
    va_list args;
    va_start(args, fmt);
    std::vsnprintf(text, sizeof(text), fmt, args);
    va_end(args);
    return text;
}

// Repeatable test bytes from a linear congruential generator: the same seed gives the same bytes,
// so a failure can be reproduced. With seed 0 the state starts at 1, becomes 0x41C67EA6, and the
// first byte is 0xC6.
std::vector<uint8_t> pattern(size_t size, uint32_t seed) {
    std::vector<uint8_t> bytes(size);
    // Unsigned arithmetic wraps, and an odd multiplier maps different seeds to different starting
    // states, so patterns 1 to 9 do not coincide.
    uint32_t x = seed * 2654435761u + 1;
    for (auto& b : bytes) {
        x = x * 1103515245u + 12345u;
        // Bits 16 to 23 are taken because the low bits of such a generator repeat after very few
        // steps. A short cycle could hide swapped or shifted packets.
        b = static_cast<uint8_t>(x >> 16);
    }
    return bytes;
}

// The pump hook is a plain function without a context argument, so its count has to live at file
// scope. A test resets it before measuring.
std::atomic<int> gPumps{0};
void countingPump() {
    ++gPumps;
}

// Gives each test an empty registry, a fresh handle and an empty log. The handle has no device
// open until a test calls openVolume or openUsb.
class MaintenanceTest : public testing::Test {
protected:
    void SetUp() override {
        sim::Registry::instance().detachAll();
        // The log is touched before the handle exists and cleared after it, so whatever creation
        // logs stays out of the tests' exact log comparisons.
        testLog();
        handle_ = VellinCreate(2);
        // A fatal failure here makes GoogleTest skip the test body but still run TearDown, which
        // is why TearDown checks the handle for null.
        ASSERT_NE(handle_, nullptr);
        testLog().Clear();
    }
    void TearDown() override {
        if (handle_ != nullptr)
            VellinRelease(handle_);
        // The colour support flag belongs to the process, not to a handle, so a test that switched
        // it on would otherwise change the tests that follow.
        EPDCmdColorIsSupported(0);
        sim::Registry::instance().detachAll();
    }

    // The small 64 x 16 size keeps pictures cheap to compare pixel by pixel. The colour tests
    // derive their expected sizes from it, for example 64 * 16 * 2 = 2048 bytes, so changing it
    // means changing them.
    static sim::ControllerConfig panel(bool colour = false) {
        sim::ControllerConfig config;
        config.width = 64;
        config.height = 16;
        config.colour = colour;
        return config;
    }

    // A volume "E:" opened by the system-information flow; the log starts empty.
    std::shared_ptr<sim::VirtualController> openVolume(const sim::ControllerConfig& config = panel()) {
        auto controller = sim::Registry::instance().attachVolume('E', config);
        EXPECT_TRUE(controller);
        // The call is made for its side effect of opening the drive. The null buffer of size 0
        // says the information itself is not wanted, and a positive result counts as success.
        EXPECT_GT(EPDAPIGetDriveSystemInfoData(handle_, nullptr, 0, "E:"), 0);
        testLog().Clear();
        return controller;
    }

    // The first USB device, "0:", found by a scan and opened.
    std::shared_ptr<sim::VirtualController> openUsb(const sim::ControllerConfig& config = panel()) {
        auto controller = sim::Registry::instance().attachUsb(config);
        EXPECT_TRUE(controller);
        char list[16] = {};
        // Just the success of the scan matters here. The returned list is dropped, since the sole
        // attached USB device is addressed as "0:" below.
        EXPECT_GT(EPDAPIScanDriverList(handle_, list, sizeof(list)), 0);
        EXPECT_GT(EPDAPIGetDriveSystemInfoData(handle_, nullptr, 0, "0:"), 0);
        testLog().Clear();
        return controller;
    }

    // Reaches the protocol object behind the handle so tests can look at the packet counter and
    // the data buffer. The pointer is dereferenced unchecked, relying on SetUp having asserted a
    // non-null handle.
    TProtocolCmd& engine() { return *EngineOf(handle_); }

    // Reads the virtual chip directly and not through the exports, so a write test cannot pass
    // because a read export repeats the same mistake. A failed read is recorded as a test failure,
    // but the vector is still returned.
    static std::vector<uint8_t> flash(const sim::VirtualController& c, uint32_t address, uint32_t size) {
        std::vector<uint8_t> bytes(size);
        EXPECT_TRUE(c.readFlash(address, bytes.data(), size));
        return bytes;
    }

    EPDHANDLE handle_ = nullptr;
};

// ---- null handle --------------------------------------------------------------

class MaintenanceNullHandle : public MaintenanceTest {};

TEST_F(MaintenanceNullHandle, EveryExportReturnsZeroWithoutLogging) {
    uint8_t buffer[64] = {};
    uint32_t u32 = 0;
    uint16_t u16 = 0;
    uint8_t u8 = 0;
    int value = 0;
    struct Row {
        const char* name;
        std::function<int()> call;
    };
    // The 70000-byte rows exceed the 64512 limit, which gives -1 on a real handle. Getting 0 shows
    // that the null check comes first, and also that the 64-byte buffer is never used for that
    // length.
    const Row rows[] = {
        {"WriteRegister", [] { return EPDCmdWriteRegister(nullptr, 1, 2); }},
        {"WriteRegisterW", [] { return EPDCmdWriteRegisterW(nullptr, 1, 2); }},
        {"WriteRegisterB", [] { return EPDCmdWriteRegisterB(nullptr, 1, 2); }},
        {"ReadRegister", [&] { return EPDCmdReadRegister(nullptr, 1, &u32); }},
        {"ReadRegisterW", [&] { return EPDCmdReadRegisterW(nullptr, 1, &u16); }},
        {"ReadRegisterB", [&] { return EPDCmdReadRegisterB(nullptr, 1, &u8); }},
        {"ReadMemoryDatas", [&] { return EPDCmdReadMemoryDatas(nullptr, 0, 70000, 0, buffer); }},
        {"WriteMemoryDatas", [&] { return EPDCmdWriteMemoryDatas(nullptr, 0, 70000, 0, buffer); }},
        {"APIReadMemoryDatas", [&] { return EPDAPIReadMemoryDatas(nullptr, 0, 64, 0, buffer); }},
        {"APIWriteMemoryDatas", [&] { return EPDAPIWriteMemoryDatas(nullptr, 0, 64, 0, buffer); }},
        {"ReadFlash", [&] { return EPDAPIReadFlash(nullptr, 0, buffer, 64); }},
        {"WriteFlash", [&] { return EPDAPIWriteFlash(nullptr, 0, buffer, 64); }},
        {"EraseFlash", [] { return EPDAPIEraseFlash(nullptr, 0, 1); }},
        {"GetFlashInfo", [&] { return EPDAPIGetFlashInfo(nullptr, buffer); }},
        {"SetTemperature", [] { return EPDCmdSetTemperature(nullptr, 20); }},
        {"GetTemperature", [&] { return EPDCmdGetTemperature(nullptr, &value); }},
        {"PMICControl", [] { return EPDAPIPMICControl(nullptr, 1, 1); }},
        {"CtrlPMIC", [] { return EPDCmdCtrlPMIC(nullptr, 1, 1); }},
        {"ScenariorConf", [&] { return EPDCmdScenariorConf(nullptr, 1, 2, buffer); }},
        {"HWDrawLine", [] { return EPDCmdHWDrawLine(nullptr, 1, 2, 3, 4, 5, 6); }},
        {"ColorAlgorithm", [&] { return EPDCmdColorAlgorithm(nullptr, 8, nullptr, buffer); }},
        {"ColorAlgGetBufferAddr", [&] { return EPDCmdColorAlgGetBufferAddr(nullptr, &value); }},
        {"ColorAlgGetBufferSize", [&] { return EPDCmdColorAlgGetBufferSize(nullptr, &value); }},
        {"ColorAlgStartTransform", [] { return EPDCmdColorAlgStartTransform(nullptr, 0, 0, 8, 8); }},
    };
    // A device is open and colour support is on, so a result of 0 can come from neither a missing
    // controller nor the colour flag, just from the null handle.
    openVolume();
    EPDCmdColorIsSupported(1);
    for (const Row& row : rows)
        EXPECT_EQ(row.call(), 0) << row.name;
    // openVolume cleared the log, so this covers the colour switch and all the calls in the table.
    EXPECT_TRUE(testLog().lines().empty());
}

// ---- registers ------------------------------------------------------------------

class MaintenanceRegisters : public MaintenanceTest {};

TEST_F(MaintenanceRegisters, WritesOfEachWidthLogAndReachTheRegister) {
    constexpr uint32_t kAddress = 0x18001300;
    // The write functions share one signature, so the table can hold them as pointers. Each is
    // expected to return its width in bytes.
    struct Row {
        int (*write)(EPDHANDLE, int, int);
        int width;
        const char* line;
        uint32_t logged;
        uint32_t after; // the register, which held 0xAABBCCDD
    };
    // The same value 0x12345678 goes to all three. The word write keeps the upper half AABB and
    // stores 5678; the byte write replaces just DD with 78. The log shows the truncated value, not
    // the argument.
    const Row rows[] = {
        {EPDCmdWriteRegister, 4, "[%08X] Write Register:: Addr(%08X), Value(%08X)\n\r", 0x12345678, 0x12345678},
        {EPDCmdWriteRegisterW, 2, "[%08X] Write Register:: Addr(%08X), Value(%04X)\n\r", 0x5678, 0xAABB5678},
        {EPDCmdWriteRegisterB, 1, "[%08X] Write Register:: Addr(%08X), Value(%02X)\n\r", 0x78, 0xAABBCC78},
    };
    auto controller = openVolume();
    for (const Row& row : rows) {
        // The register is restored for every row, because the bytes a narrow write must leave
        // alone can be checked only against a known old value.
        controller->setReg(kAddress, 0xAABBCCDD);
        testLog().Clear();
        EXPECT_EQ(row.write(handle_, static_cast<int>(kAddress), 0x12345678), row.width);
        EXPECT_EQ(controller->reg(kAddress), row.after) << row.width;
        // The whole log is compared, so an extra line would fail the test as well as a wrong one.
        EXPECT_EQ(testLog().lines(), std::vector<std::string>{printed(row.line, low32(handle_), kAddress, row.logged)});
    }
}

TEST_F(MaintenanceRegisters, ReadsOfEachWidthTakeTheLowBytesBigEndian) {
    constexpr uint32_t kAddress = 0x18001304;
    auto controller = openVolume();
    controller->setReg(kAddress, 0x89AB1234); // the low two bytes are 12 34

    // Outputs start with all bits set, so a read that left some bytes unwritten would show up as
    // stray FF digits.
    uint32_t u32 = 0xFFFFFFFF;
    EXPECT_EQ(EPDCmdReadRegister(handle_, static_cast<int>(kAddress), &u32), 4);
    EXPECT_EQ(u32, 0x89AB1234u);
    uint16_t u16 = 0xFFFF;
    EXPECT_EQ(EPDCmdReadRegisterW(handle_, static_cast<int>(kAddress), &u16), 2);
    EXPECT_EQ(u16, 0x1234);
    uint8_t u8 = 0xFF;
    EXPECT_EQ(EPDCmdReadRegisterB(handle_, static_cast<int>(kAddress), &u8), 1);
    EXPECT_EQ(u8, 0x34);

    const uint32_t h = low32(handle_);
    // All three widths log the register address unchanged: a narrow read takes the low bytes of
    // the value and does not shift the address.
    const std::vector<std::string> expected = {
        printed("[%08X] Read Register:: Addr(%08X), Value(%08X)\n\r", h, kAddress, 0x89AB1234u),
        printed("[%08X] Read Register:: Addr(%08X), Value(%04X)\n\r", h, kAddress, 0x1234u),
        printed("[%08X] Read Register:: Addr(%08X), Value(%02X)\n\r", h, kAddress, 0x34u),
    };
    EXPECT_EQ(testLog().lines(), expected);
}

// ---- memory -------------------------------------------------------------------------

class MaintenanceMemory : public MaintenanceTest {};

TEST_F(MaintenanceMemory, SingleReadMasksTheAddressAndCopiesOnlyAFullReply) {
    auto controller = openVolume();
    const uint32_t address = controller->imageBufferBase() + 0x100;
    const auto bytes = pattern(256, 1);
    // The bytes are planted directly in the virtual controller, so the test depends on the read
    // export alone.
    ASSERT_TRUE(controller->writeMemory(address, bytes.data(), 256));

    // Filling with 0xEE makes an untouched buffer differ from one that was cleared, which the
    // failing read below relies on.
    std::vector<uint8_t> out(256, 0xEE);
    // The top four address bits are replaced by the high bits given (here none).
    EXPECT_EQ(EPDCmdReadMemoryDatas(handle_, static_cast<int>(address | 0xF0000000u), 256, 0, out.data()), 256);
    EXPECT_EQ(out, bytes);

    // Past the end of controller memory: the command fails and nothing is copied.
    std::vector<uint8_t> untouched(256, 0xEE);
    const uint32_t end = controller->memoryBase() + controller->memorySize();
    // Just 16 of the 256 bytes lie inside memory. The call has to fail as a whole, not return a
    // short count or copy the 16 valid bytes.
    EXPECT_EQ(EPDCmdReadMemoryDatas(handle_, static_cast<int>(end - 16), 256, 0, untouched.data()), -1);
    EXPECT_EQ(untouched, std::vector<uint8_t>(256, 0xEE));
}

TEST_F(MaintenanceMemory, SingleWriteCopiesTheCallersBytesOrSendsTheDataBufferAsItStands) {
    auto controller = openVolume();
    const uint32_t address = controller->imageBufferBase();
    const auto bytes = pattern(300, 2);
    EXPECT_EQ(EPDCmdWriteMemoryDatas(handle_, static_cast<int>(address), 300, 0, const_cast<uint8_t*>(bytes.data())),
              300);
    std::vector<uint8_t> stored(300);
    ASSERT_TRUE(controller->readMemory(address, stored.data(), 300));
    EXPECT_EQ(stored, bytes);

    // The data buffer itself as the source: no copy onto itself.
    const auto staged = pattern(500, 3);
    // The source is placed straight into the engine's own buffer and that same pointer is passed
    // in. A different seed and length keep the 300 bytes stored above from satisfying this check.
    std::memcpy(engine().fu8DataBuffer.data(), staged.data(), staged.size());
    EXPECT_EQ(EPDCmdWriteMemoryDatas(handle_, static_cast<int>(address), 500, 0, engine().fu8DataBuffer.data()), 500);
    stored.resize(500);
    ASSERT_TRUE(controller->readMemory(address, stored.data(), 500));
    EXPECT_EQ(stored, staged);
}

// The limit is 64512 bytes: that length passes and 64513 is refused, as is a negative length.
TEST_F(MaintenanceMemory, SingleCommandsRefuseLengthsTheDataBufferCannotHold) {
    auto controller = openVolume();
    const uint32_t address = controller->memoryBase();
    // Larger than any length in the table, so a missing length check would show as a failed
    // expectation and not as an overrun of this buffer.
    std::vector<uint8_t> buffer(70000, 0x5A);
    struct Row {
        bool read;
        int length;
        int result;
    };
    const Row rows[] = {
        {true, 64513, -1}, {false, 64513, -1},   {true, -1, -1},
        {false, -1, -1},   {true, 64512, 64512}, {false, 64512, 64512},
    };
    for (const Row& row : rows) {
        const uint64_t before = controller->counters().commands;
        const int result =
            row.read ? EPDCmdReadMemoryDatas(handle_, static_cast<int>(address), row.length, 0, buffer.data())
                     : EPDCmdWriteMemoryDatas(handle_, static_cast<int>(address), row.length, 0, buffer.data());
        EXPECT_EQ(result, row.result) << row.read << " " << row.length;
        // The result alone would not tell a refusal from a command that was sent and failed. The
        // counter shows that refused lengths send nothing and accepted ones send exactly one
        // command.
        EXPECT_EQ(controller->counters().commands - before, row.result < 0 ? 0u : 1u) << row.read << " " << row.length;
    }
}

// The loops over both faces of a controller: one volume, one USB device.
class MaintenanceMemoryLoop : public MaintenanceTest, public testing::WithParamInterface<bool> {
protected:
    // The parameter picks the device: false opens the volume, true the USB device. Every test of
    // this suite therefore expects the same packets and counts from both.
    std::shared_ptr<sim::VirtualController> open() { return GetParam() ? openUsb() : openVolume(); }
};

TEST_P(MaintenanceMemoryLoop, ReadOf100000BytesTakesPacketsOf64512And35488) {
    auto controller = open();
    const uint32_t address = controller->memoryBase();
    const auto bytes = pattern(100000, 4);
    ASSERT_TRUE(controller->writeMemory(address, bytes.data(), 100000));
    // The snapshot is taken after the device was opened and the memory filled, so the differences
    // below belong to the transfer alone.
    const auto before = controller->counters();
    const int packets = engine().fiPacketCount;

    std::vector<uint8_t> out(100000);
    EXPECT_EQ(EPDAPIReadMemoryDatas(handle_, static_cast<int>(address), 100000, 0, out.data()), 100000);
    EXPECT_EQ(out, bytes);
    EXPECT_EQ(controller->counters().commands - before.commands, 2u);
    EXPECT_EQ(controller->counters().bytesIn - before.bytesIn, 100000u);
    // The packet counter runs on from one transfer to the next, so tests compare differences, not
    // absolute values.
    EXPECT_EQ(engine().fiPacketCount - packets, 2);
    // The data buffer holds the last packet: 35488 bytes from offset 64512, zeros after.
    const auto& data = engine().fu8DataBuffer;
    EXPECT_TRUE(std::equal(data.begin(), data.begin() + 35488, bytes.begin() + 64512));
    // Without clearing between packets, the bytes from 35488 up to 64512 would still hold the end
    // of the first packet.
    EXPECT_TRUE(std::all_of(data.begin() + 35488, data.end(), [](uint8_t b) { return b == 0; }));
    EXPECT_TRUE(testLog().matching("[Error] Retry fail.").empty());
}

TEST_P(MaintenanceMemoryLoop, WriteOf100000BytesReachesControllerMemory) {
    auto controller = open();
    // The 8-byte shift away from the base would expose a loop that ignored the given address and
    // wrote at the start of memory.
    const uint32_t address = controller->memoryBase() + 8;
    const auto bytes = pattern(100000, 5);
    const auto before = controller->counters();
    EXPECT_EQ(EPDAPIWriteMemoryDatas(handle_, static_cast<int>(address), 100000, 0, const_cast<uint8_t*>(bytes.data())),
              100000);
    std::vector<uint8_t> stored(100000);
    ASSERT_TRUE(controller->readMemory(address, stored.data(), 100000));
    EXPECT_EQ(stored, bytes);
    EXPECT_EQ(controller->counters().commands - before.commands, 2u);
    // For memory writes the counter equals the payload, 64512 + 35488. Flash commands add bytes of
    // their own, as the flash write test shows.
    EXPECT_EQ(controller->counters().bytesOut - before.bytesOut, 100000u);
}

// testing::Bool() yields false and true. The lambda turns them into readable test name endings,
// which GoogleTest limits to letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(MaintenanceFaces, MaintenanceMemoryLoop, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& face) { return face.param ? "Usb" : "Volume"; });

TEST_F(MaintenanceMemory, LoopStopsAtThePacketThatFailsThreeTimes) {
    auto controller = openVolume();
    const uint32_t end = controller->memoryBase() + controller->memorySize();
    // The first packet ends 10 bytes before the end of memory; the second runs past it.
    const uint32_t address = end - 64512 - 10;
    struct Row {
        bool read;
        const char* buffer;
    };
    for (const Row row : {Row{true, "DstBuf"}, Row{false, "SrcBuf"}}) {
        // 64612 bytes make one full packet and one of 100. The second starts 10 bytes before the
        // end of memory and would run 90 bytes past it.
        std::vector<uint8_t> data(64512 + 100, 0x11);
        const int packets = engine().fiPacketCount;
        testLog().Clear();
        const int result = row.read ? EPDAPIReadMemoryDatas(handle_, static_cast<int>(address), 64612, 0, data.data())
                                    : EPDAPIWriteMemoryDatas(handle_, static_cast<int>(address), 64612, 0, data.data());
        // The result is the number of bytes in complete packets, so a partly failed transfer
        // returns a short count and not -1.
        EXPECT_EQ(result, 64512) << row.buffer;
        // The message names the failing packet by its number, the size wanted against the last
        // result (100 against -1, printed as FFFFFFFF), the start of the caller's buffer, and the
        // offset reached, 64512.
        const std::string context =
            printed("Data Context:: PacketCount(%d), PacketSize(%08X vs. %08X) - %s(%08X), Offset(%08X)", packets + 1,
                    100u, 0xFFFFFFFFu, row.buffer, low32(data.data()), 64512u);
        EXPECT_EQ(testLog().matching("[Error] Retry fail."),
                  std::vector<std::string>{"[Error] Retry fail. (" + context + ").\n\r"});
        // Just the first packet counts. The failed one is announced as packets + 1 but does not
        // advance the counter.
        EXPECT_EQ(engine().fiPacketCount, packets + 1) << row.buffer;
    }
}

TEST_F(MaintenanceMemory, EachPacketIsTriedThreeTimes) {
    auto controller = openVolume();
    const uint32_t address = controller->memoryBase();
    std::vector<uint8_t> out(1000);
    // The port tries each command five times: ten failures cost two attempts.
    controller->failNext(0x81, 10, 31);
    EXPECT_EQ(EPDAPIReadMemoryDatas(handle_, static_cast<int>(address), 1000, 0, out.data()), 1000);
    EXPECT_TRUE(testLog().matching("[Error] Retry fail.").empty());

    // Three attempts of five port tries each make 15, so this is the smallest number of failures
    // that uses up the packet. With 10, the third attempt still got through.
    controller->failNext(0x81, 15, 31);
    testLog().Clear();
    EXPECT_EQ(EPDAPIReadMemoryDatas(handle_, static_cast<int>(address), 1000, 0, out.data()), 0);
    EXPECT_EQ(testLog().matching("[Error] Retry fail. (Data Context:: PacketCount(").size(), 1u);
    // 0x3E8 is the full 1000 bytes, and FFFFFFFF is the -1 of the last attempt.
    EXPECT_EQ(testLog().matching("PacketSize(000003E8 vs. FFFFFFFF) - DstBuf(").size(), 1u);
}

// ---- flash ----------------------------------------------------------------------------

class MaintenanceFlash : public MaintenanceTest {};

TEST_F(MaintenanceFlash, WriteOf0x10001BytesTakesThreePacketsThroughTheStagingArea) {
    auto controller = openVolume();
    const auto bytes = pattern(0x10001, 6);
    // Programming flash can clear bits but not set them, so the area has to be erased to 0xFF
    // before the pattern can be stored exactly. The 0x10001 bytes fit in the single 0x20000-byte
    // sector that starts here.
    EXPECT_EQ(EPDAPIEraseFlash(handle_, 0x20000, 0x10001), 0);
    const auto before = controller->counters();
    const int packets = engine().fiPacketCount;

    // Flash writes use packets of 0x8000 bytes, smaller than the 64512 of the other transfers:
    // 0x8000 + 0x8000 + 1 = 0x10001.
    EXPECT_EQ(EPDAPIWriteFlash(handle_, 0x20000, const_cast<uint8_t*>(bytes.data()), 0x10001), 0x10001);
    EXPECT_EQ(flash(*controller, 0x20000, 0x10001), bytes);
    // Each packet: a memory write to the staging area, then the flash command.
    EXPECT_EQ(controller->counters().commands - before.commands, 6u);
    // Each of the three flash commands carries 12 bytes of its own on top of the data, giving
    // 65537 + 36 = 65573 bytes.
    EXPECT_EQ(controller->counters().bytesOut - before.bytesOut, 0x10001u + 3 * 12);
    EXPECT_EQ(engine().fiPacketCount - packets, 3);
    // The staging area keeps the last packet (1 byte) over the second (0x8000 bytes).
    std::vector<uint8_t> staging(0x8000);
    ASSERT_TRUE(controller->readMemory(controller->imageBufferBase(), staging.data(), 0x8000));
    EXPECT_EQ(staging[0], bytes[0x10000]);
    // The third packet overwrote just the first staging byte, so the rest must still be the second
    // packet from its own second byte on, at offset 0x8000 + 1.
    EXPECT_TRUE(std::equal(staging.begin() + 1, staging.end(), bytes.begin() + 0x8001));

    std::vector<uint8_t> back(0x10001);
    EXPECT_EQ(EPDAPIReadFlash(handle_, 0x20000, back.data(), 0x10001), 0x10001);
    EXPECT_EQ(back, bytes);
}

TEST_F(MaintenanceFlash, PacketThatNeverReachedTheStagingAreaIsNotProgrammed) {
    auto controller = openVolume();
    const auto bytes = pattern(0x8000, 9);
    EXPECT_EQ(EPDAPIEraseFlash(handle_, 0x40000, 0x8000), 0);
    // Stale zeros in the staging area would clear every bit of the sector if programmed.
    const std::vector<uint8_t> stale(0x8000, 0x00);
    ASSERT_TRUE(controller->writeMemory(controller->imageBufferBase(), stale.data(), 0x8000));
    controller->failNext(0x82, 5, ERROR_GEN_FAILURE); // the whole first attempt's staging write fails

    // Five failures use up one attempt, and the retry must repeat the staging write as well as the
    // flash command. Had the zeros been programmed first, the retry could not turn those bits back
    // to 1.
    EXPECT_EQ(EPDAPIWriteFlash(handle_, 0x40000, const_cast<uint8_t*>(bytes.data()), 0x8000), 0x8000);
    EXPECT_EQ(flash(*controller, 0x40000, 0x8000), bytes) << "the second attempt's data, not the stale staging bytes";
}

TEST_F(MaintenanceFlash, ReadTakesPacketsOf64512) {
    auto controller = openVolume();
    const auto bytes = pattern(0x20000, 7);
    // Plants the data without an erase or a staging write, so the counters and the result concern
    // the read path alone.
    ASSERT_TRUE(controller->writeFlashRaw(0x100000, bytes.data(), 0x20000));
    const auto before = controller->counters();
    std::vector<uint8_t> out(0x20000);
    EXPECT_EQ(EPDAPIReadFlash(handle_, 0x100000, out.data(), 0x20000), 0x20000);
    EXPECT_EQ(out, bytes);
    // 64512 + 64512 + 2048: a flash command and a memory read each.
    EXPECT_EQ(controller->counters().commands - before.commands, 6u);
    // Only the memory reads bring data back; the three flash commands add nothing to this count.
    EXPECT_EQ(controller->counters().bytesIn - before.bytesIn, 0x20000u);
}

TEST_F(MaintenanceFlash, EraseCoversWholeSectorsFromTheSectorOfTheAddress) {
    struct Row {
        int address;
        int size;
        std::vector<int> erased; // sectors 0..3
    };
    // The first sector is address / 0x20000, and the number of sectors is the size divided by
    // 0x20000, rounded up. A range that crosses a boundary gets no extra sector: 0x1FFFF with size
    // 2 erases just sector 0, and 0x30000 with size 0x20000 just sector 1. Size 0 erases nothing.
    const Row rows[] = {
        {0x20000, 1, {1}},          {0x1FFFF, 2, {0}},       {0x00000, 0x20001, {0, 1}},
        {0x40000, 0x40000, {2, 3}}, {0x30000, 0x20000, {1}}, {0x20000, 0, {}},
    };
    auto controller = openVolume();
    for (const Row& row : rows) {
        // All four sectors return to zero before each row, so one row's erase cannot pass for
        // another's. The temporary vector lives until the end of the statement, long enough for
        // the call.
        ASSERT_TRUE(controller->writeFlashRaw(0, std::vector<uint8_t>(0x80000, 0).data(), 0x80000));
        EXPECT_EQ(EPDAPIEraseFlash(handle_, row.address, row.size), 0);
        for (int sector = 0; sector < 4; ++sector) {
            const bool erased = std::find(row.erased.begin(), row.erased.end(), sector) != row.erased.end();
            const auto bytes = flash(*controller, static_cast<uint32_t>(sector) * 0x20000, 0x20000);
            EXPECT_EQ(bytes, std::vector<uint8_t>(0x20000, erased ? 0xFF : 0x00))
                << std::hex << row.address << "+" << row.size << " sector " << sector;
        }
    }
}

TEST_F(MaintenanceFlash, InfoIsTheFixedGeometry) {
    openVolume();
    uint32_t info[8];
    // The array is one word longer than the reply. Its last word must keep the filler, which
    // proves that exactly seven words are written.
    std::fill(std::begin(info), std::end(info), 0xEEEEEEEEu);
    EXPECT_EQ(EPDAPIGetFlashInfo(handle_, info), 1);
    // The values agree with each other: 4 * 0x8000 = 0x20000, and 32 * 0x20000 = 0x400000.
    const uint32_t expected[8] = {0, 0, 0x8000, 4, 32, 0x20000, 0x400000, 0xEEEEEEEEu};
    EXPECT_TRUE(std::equal(std::begin(info), std::end(info), std::begin(expected)));
    EXPECT_EQ(EPDAPIGetFlashInfo(handle_, nullptr), 1);
}

TEST_F(MaintenanceFlash, MessagesArePumpedAfterEachPacketBeyondTheTenth) {
    auto controller = openVolume();
    // The message pump is shared by the whole process, so the old one is kept and put back at the
    // end. The checks in between are EXPECT and not ASSERT, so a failed one cannot skip that step.
    const platform::MessagePump previous = platform::messagePump();
    platform::setMessagePump(countingPump);
    // Ten packets must pump zero times and twelve twice, once after the eleventh and once after
    // the twelfth. The flash is not erased first, as its contents are not checked here.
    for (const int packets : {10, 12}) {
        const auto bytes = pattern(static_cast<size_t>(packets) * 0x8000, 8);
        gPumps = 0;
        EXPECT_EQ(EPDAPIWriteFlash(handle_, 0, const_cast<uint8_t*>(bytes.data()), static_cast<int>(bytes.size())),
                  static_cast<int>(bytes.size()));
        EXPECT_EQ(gPumps.load(), packets - 10) << packets;
    }
    platform::setMessagePump(previous);
}

TEST_F(MaintenanceFlash, PacketThatFailsThreeTimesEndsTheTransfer) {
    auto controller = openVolume();
    std::vector<uint8_t> data(0x100, 0x42);

    // Fifteen failures cover all three attempts of five port tries each, so the staging write
    // never succeeds.
    controller->failNext(0x82, 15, 31);
    const auto before = controller->counters();
    EXPECT_EQ(EPDAPIWriteFlash(handle_, 0, data.data(), 0x100), 0);
    // No staging write got through, so no flash command was sent.
    EXPECT_EQ(controller->counters().commands - before.commands, 0u);
    EXPECT_EQ(testLog().matching("[Error] Retry fail. (Data Context:: PacketCount(").size(), 1u);
    EXPECT_EQ(testLog()
                  .matching(printed("PacketSize(00000100 vs. FFFFFFFF) - DataBuffer(%08X), Offset(00000000)).\n\r",
                                    low32(data.data())))
                  .size(),
              1u);

    testLog().Clear();
    // For a read, the failure is placed on the memory read that fetches the data. Both directions
    // name the caller's buffer DataBuffer in the message, unlike the memory loops with DstBuf and
    // SrcBuf.
    controller->failNext(0x81, 15, 31);
    EXPECT_EQ(EPDAPIReadFlash(handle_, 0, data.data(), 0x100), 0);
    EXPECT_EQ(testLog().matching("[Error] Retry fail. (Data Context:: PacketCount(").size(), 1u);
    EXPECT_EQ(testLog().matching(" - DataBuffer(").size(), 1u);
}

// ---- temperature, PMIC, scenario, drawing -----------------------------------------

class MaintenanceDevice : public MaintenanceTest {};

TEST_F(MaintenanceDevice, TemperatureTravelsAsASignedByte) {
    struct Row {
        int set;
        int got;
    };
    auto controller = openVolume();
    // 300 is 0x12C; its low byte 0x2C comes back as 44. -10 travels as 0xF6 and is sign-extended
    // again on the way back. 127 and -128 are the ends of the range.
    for (const Row row : {Row{-10, -10}, Row{300, 44}, Row{127, 127}, Row{-128, -128}}) {
        testLog().Clear();
        EXPECT_EQ(EPDCmdSetTemperature(handle_, row.set), 0) << row.set;
        EXPECT_EQ(controller->temperature(), row.got);
        // 1000 does not fit in a signed byte, so an output left unwritten cannot look like a valid
        // reading.
        int temperature = 1000;
        EXPECT_EQ(EPDCmdGetTemperature(handle_, &temperature), 1);
        EXPECT_EQ(temperature, row.got);
        // The set line logs the caller's full value, for example 300, while the get line logs what
        // the controller returned, 44.
        const std::vector<std::string> expected = {printed("CmdSetTemperature:: Temperature(%d).\n\r", row.set),
                                                   printed("CmdGetTemperature:: Temperature(%d).\n\r", row.got)};
        EXPECT_EQ(testLog().lines(), expected);
    }
    // A null output is accepted; the reading is still made and the call reports success.
    EXPECT_EQ(EPDCmdGetTemperature(handle_, nullptr), 1);
}

TEST_F(MaintenanceDevice, PmicExportsOrderAndPassTheirArgumentsDifferently) {
    struct Row {
        const char* name;
        std::function<int(EPDHANDLE)> call;
        int result;
        bool on;
        uint16_t value;
    };
    // PMICControl takes the switch first and reduces the value to 0 or 1, so 500 arrives as 1.
    // CtrlPMIC takes the value first and passes it on as it is. A switch of 256 still means on,
    // although its low byte is zero. Success is 1 for the first export and 0 for the second.
    const Row rows[] = {
        {"PMICControl(1, 500)", [](EPDHANDLE h) { return EPDAPIPMICControl(h, 1, 500); }, 1, true, 1},
        {"PMICControl(1, 0)", [](EPDHANDLE h) { return EPDAPIPMICControl(h, 1, 0); }, 1, true, 0},
        {"PMICControl(0, 7)", [](EPDHANDLE h) { return EPDAPIPMICControl(h, 0, 7); }, 1, false, 1},
        {"CtrlPMIC(5, 1)", [](EPDHANDLE h) { return EPDCmdCtrlPMIC(h, 5, 1); }, 0, true, 5},
        {"CtrlPMIC(200, 0)", [](EPDHANDLE h) { return EPDCmdCtrlPMIC(h, 200, 0); }, 0, false, 200},
        {"CtrlPMIC(3, 256)", [](EPDHANDLE h) { return EPDCmdCtrlPMIC(h, 3, 256); }, 0, true, 3},
    };
    // One controller serves all rows. Neighbouring rows expect different values, so a call that
    // changed nothing could not pass on the state left by the row before.
    auto controller = openVolume();
    for (const Row& row : rows) {
        EXPECT_EQ(row.call(handle_), row.result) << row.name;
        EXPECT_EQ(controller->pmicOn(), row.on) << row.name;
        EXPECT_EQ(controller->pmicValue(), row.value) << row.name;
    }
}

TEST_F(MaintenanceDevice, ScenarioCopiesTheReplyAndLogsTheLowByteOfTheSubMode) {
    auto controller = openVolume();
    uint8_t reply[6] = {0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE};
    // A first argument of 1 sets and 0 gets. The sub mode 0x105 is cut to its low byte, 5, both on
    // the controller and in the log.
    EXPECT_EQ(EPDCmdScenariorConf(handle_, 1, 0x105, reply), 4);
    EXPECT_EQ(controller->scenarioSubMode(), 5);
    // The reply is four bytes long, matching the result. The last two bytes must keep their
    // filler, so nothing is written past the reply.
    const uint8_t set[6] = {1, 7, 5, 0, 0xEE, 0xEE};
    EXPECT_TRUE(std::equal(std::begin(reply), std::end(reply), std::begin(set)));

    std::fill(std::begin(reply), std::end(reply), 0xEE);
    EXPECT_EQ(EPDCmdScenariorConf(handle_, 0, 3, reply), 4);
    EXPECT_EQ(controller->scenarioSubMode(), 5) << "a get changes nothing";
    // The third byte is still 5, the mode set earlier, and not the 3 passed to the get. That
    // argument appears just in the log line.
    EXPECT_TRUE(std::equal(std::begin(reply), std::end(reply), std::begin(set)));
    EXPECT_EQ(EPDCmdScenariorConf(handle_, 0, 3, nullptr), 4);

    const std::vector<std::string> expected = {"CmdScenariorConf: Set SubMode(5)\n\r",
                                               "CmdScenariorConf: Get SubMode(3)\n\r",
                                               "CmdScenariorConf: Get SubMode(3)\n\r"};
    EXPECT_EQ(testLog().lines(), expected);
}

TEST_F(MaintenanceDevice, DrawnLinesReachTheControllerInOrder) {
    auto controller = openVolume();
    EXPECT_EQ(EPDCmdHWDrawLine(handle_, 1, 2, 3, 4, 5, 6), 64);
    // Negative values and the largest 32-bit integer show that each argument travels at full width
    // with its sign, and that nothing clips it to the 64 x 16 panel.
    EXPECT_EQ(EPDCmdHWDrawLine(handle_, -7, 0x7FFFFFFF, 30, 40, -50, 60), 64);
    const auto lines = controller->drawLines();
    // Fatal on purpose, because the lines below index both entries.
    ASSERT_EQ(lines.size(), 2u);
    const int32_t first[6] = {lines[0].a1, lines[0].a2, lines[0].a3, lines[0].a4, lines[0].a5, lines[0].a6};
    const int32_t second[6] = {lines[1].a1, lines[1].a2, lines[1].a3, lines[1].a4, lines[1].a5, lines[1].a6};
    EXPECT_EQ(std::vector<int32_t>(std::begin(first), std::end(first)), (std::vector<int32_t>{1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(std::vector<int32_t>(std::begin(second), std::end(second)),
              (std::vector<int32_t>{-7, 0x7FFFFFFF, 30, 40, -50, 60}));
}

// ---- colour algorithm ---------------------------------------------------------------

class MaintenanceColour : public MaintenanceTest {};

TEST_F(MaintenanceColour, SupportFlagFollowsTheArgument) {
    // Any non-zero argument, negative ones included, switches support on and gives 1. The values
    // alternate, so each step from the second on must change the flag.
    for (const auto& [flag, result] : {std::pair{5, 1}, std::pair{0, 0}, std::pair{-1, 1}, std::pair{0, 0}}) {
        EXPECT_EQ(EPDCmdColorIsSupported(flag), result) << flag;
        EXPECT_EQ(gbColorSupported.load(), result != 0) << flag;
    }
}

TEST_F(MaintenanceColour, SupportOffSendsNothingAndLeavesTheOutputs) {
    // The controller does support colour, so the flag alone can be the reason that nothing is
    // sent.
    auto controller = openVolume(panel(true));
    EPDCmdColorIsSupported(0);
    const uint64_t before = controller->counters().commands;
    int size = 1234, address = 5678;
    EXPECT_EQ(EPDCmdColorAlgGetBufferSize(handle_, &size), 0);
    EXPECT_EQ(EPDCmdColorAlgGetBufferAddr(handle_, &address), 0);
    EXPECT_EQ(size, 1234);
    EXPECT_EQ(address, 5678);
    uint8_t reply[8];
    std::fill(std::begin(reply), std::end(reply), 0xEE);
    EXPECT_EQ(EPDCmdColorAlgorithm(handle_, 8, nullptr, reply), 0);
    // The general call differs from the two above: it clears the reply buffer even when it sends
    // nothing, while size and address keep their old values.
    EXPECT_TRUE(std::all_of(std::begin(reply), std::end(reply), [](uint8_t b) { return b == 0; }));
    EXPECT_EQ(EPDCmdColorAlgStartTransform(handle_, 0, 0, 8, 8), 0);
    EXPECT_EQ(controller->counters().commands, before);
}

TEST_F(MaintenanceColour, BufferSizeAndAddressOfAColourController) {
    auto controller = openVolume(panel(true));
    EPDCmdColorIsSupported(1);
    int size = 0, address = 0;
    // Success returns the length of the reply, 8 bytes, and not the size or address itself, which
    // go to the output argument.
    EXPECT_EQ(EPDCmdColorAlgGetBufferSize(handle_, &size), 8);
    EXPECT_EQ(EPDCmdColorAlgGetBufferAddr(handle_, &address), 8);
    EXPECT_EQ(static_cast<uint32_t>(size), controller->colourBufferSize());
    EXPECT_EQ(static_cast<uint32_t>(address), controller->colourBufferBase());
    // Two bytes per pixel of the 64 x 16 panel make 2048.
    EXPECT_EQ(size, 64 * 16 * 2);

    uint8_t reply[8] = {};
    EXPECT_EQ(EPDCmdColorAlgorithm(handle_, EPD_COLOR_GET_BUFFER_SIZE, nullptr, reply), 8);
    // The last four bytes hold the size with the high byte first: 0x00000800 is 2048.
    const uint8_t expected[8] = {0, 1, 0, 0, 0, 0, 0x08, 0x00};
    EXPECT_TRUE(std::equal(std::begin(reply), std::end(reply), std::begin(expected)));
}

TEST_F(MaintenanceColour, BusyAnswersAreRetriedUpToThreeTimes) {
    struct Row {
        int busy;
        int result;
    };
    auto controller = openVolume(panel(true));
    EPDCmdColorIsSupported(1);
    // Two busy answers leave the third try to succeed with 8. Five outlast all three tries, so the
    // call gives 0 and the output keeps its -1.
    for (const Row row : {Row{2, 8}, Row{5, 0}}) {
        controller->colourBusyFor(row.busy);
        int size = -1;
        EXPECT_EQ(EPDCmdColorAlgGetBufferSize(handle_, &size), row.result) << row.busy;
        EXPECT_EQ(size, row.result ? 64 * 16 * 2 : -1) << row.busy;
        // Drops busy answers that were not used up, so that they cannot reach a later command.
        controller->colourBusyFor(0);
    }
}

TEST_F(MaintenanceColour, ControllerWithoutColourAnswersNothing) {
    // Here the flag is on and the controller lacks colour. The result is the same as with the flag
    // off: 0, and the output is left alone.
    openVolume(panel(false));
    EPDCmdColorIsSupported(1);
    int size = -1;
    EXPECT_EQ(EPDCmdColorAlgGetBufferSize(handle_, &size), 0);
    EXPECT_EQ(size, -1);
}

TEST_F(MaintenanceColour, StartTransformRendersTheRectangleFromLeftTopRightBottom) {
    auto controller = openVolume(panel(true));
    EPDCmdColorIsSupported(1);
    // Right and bottom are exclusive, and width and height differ, so swapped arguments or an edge
    // wrong by one would change the picture.
    constexpr int kLeft = 8, kTop = 4, kRight = 24, kBottom = 12; // 16 x 8
    constexpr int kW = kRight - kLeft, kH = kBottom - kTop;
    std::vector<uint8_t> rgb565;
    for (int r = 0; r < kH; ++r) {
        for (int c = 0; c < kW; ++c) {
            // Packs an RGB565 pixel: the row in the five red bits, the column in the six green
            // bits and full blue. Rows up to 7 and columns up to 15 fit their fields, so each
            // pixel of the rectangle has its own colour.
            const uint16_t v = static_cast<uint16_t>((r << 11) | (c << 5) | 0x1F);
            // The high byte goes first, and the rows are packed at the rectangle's width of 16
            // pixels, not at the panel's 64. The whole block takes 16 * 8 * 2 = 256 bytes.
            rgb565.push_back(static_cast<uint8_t>(v >> 8));
            rgb565.push_back(static_cast<uint8_t>(v));
        }
    }
    ASSERT_TRUE(
        controller->writeMemory(controller->colourBufferBase(), rgb565.data(), static_cast<uint32_t>(rgb565.size())));

    EXPECT_EQ(EPDCmdColorAlgStartTransform(handle_, kLeft, kTop, kRight, kBottom), 8);
    ASSERT_TRUE(controller->hasColourPicture());
    const auto picture = controller->colourPicture();
    // Three bytes per pixel of the whole panel, 3072 in all. The check is fatal because the loop
    // below indexes without bounds checks.
    ASSERT_EQ(picture.size(), 64u * 16 * 3);
    for (int y = 0; y < 16; ++y) {
        for (int x = 0; x < 64; ++x) {
            const uint8_t* px = &picture[(static_cast<size_t>(y) * 64 + x) * 3];
            const bool inside = x >= kLeft && x < kRight && y >= kTop && y < kBottom;
            // Red carries the row, green the column of the rectangle; outside stays white.
            const int red = inside ? ((y - kTop) << 3) | ((y - kTop) >> 2) : 0xFF;
            const int green = inside ? ((x - kLeft) << 2) | ((x - kLeft) >> 4) : 0xFF;
            // ASSERT stops at the first wrong pixel; EXPECT could report up to three failures for
            // each of the 1024 pixels.
            ASSERT_EQ(px[0], red) << x << "," << y;
            ASSERT_EQ(px[1], green) << x << "," << y;
            ASSERT_EQ(px[2], 0xFF) << x << "," << y;
        }
    }
}

// ---- closed port ---------------------------------------------------------------------

class MaintenanceClosedPort : public MaintenanceTest {};

TEST_F(MaintenanceClosedPort, LoopsReturnZeroAtOnceAndSingleCommandsFail) {
    sim::Registry::instance().attachVolume('E', panel()); // present, but never opened
    std::vector<uint8_t> buffer(0x10000, 0x33);
    const std::string refused = "Handle is not vailue";

    struct Row {
        const char* name;
        std::function<int()> call;
        int result;
        size_t attempts; // commands the port was asked for
    };
    uint8_t* data = buffer.data();
    // A local copy lets the [=] lambdas capture the handle by value; naming handle_ in them would
    // capture the fixture pointer instead.
    const EPDHANDLE h = handle_;
    // The packet loops see the closed port first and give 0 without asking it for a command.
    // EraseFlash asks once per sector, here 0x40000 / 0x20000 = 2 times, and still returns 0.
    // PMICControl returns 1 although its command was refused, whereas CtrlPMIC reports -1.
    const Row rows[] = {
        {"APIReadMemoryDatas", [=] { return EPDAPIReadMemoryDatas(h, 0x100000, 0x10000, 0, data); }, 0, 0},
        {"APIWriteMemoryDatas", [=] { return EPDAPIWriteMemoryDatas(h, 0x100000, 0x10000, 0, data); }, 0, 0},
        {"ReadFlash", [=] { return EPDAPIReadFlash(h, 0, data, 0x10000); }, 0, 0},
        {"WriteFlash", [=] { return EPDAPIWriteFlash(h, 0, data, 0x10000); }, 0, 0},
        {"EraseFlash", [=] { return EPDAPIEraseFlash(h, 0, 0x40000); }, 0, 2},
        {"ReadMemoryDatas", [=] { return EPDCmdReadMemoryDatas(h, 0x100000, 16, 0, data); }, -1, 1},
        {"WriteMemoryDatas", [=] { return EPDCmdWriteMemoryDatas(h, 0x100000, 16, 0, data); }, -1, 1},
        {"SetTemperature", [=] { return EPDCmdSetTemperature(h, 20); }, -1, 1},
        {"CtrlPMIC", [=] { return EPDCmdCtrlPMIC(h, 1, 1); }, -1, 1},
        {"PMICControl", [=] { return EPDAPIPMICControl(h, 1, 1); }, 1, 1},
        {"HWDrawLine", [=] { return EPDCmdHWDrawLine(h, 1, 2, 3, 4, 5, 6); }, -1, 1},
    };
    for (const Row& row : rows) {
        testLog().Clear();
        EXPECT_EQ(row.call(), row.result) << row.name;
        // Each refused command logs one such line, so counting them gives the number of commands
        // that reached the port and shows that a refusal is not retried.
        EXPECT_EQ(testLog().matching(refused).size(), row.attempts) << row.name;
    }
    // No read may touch the caller's data on a closed port, including the single ReadMemoryDatas
    // that failed with -1.
    EXPECT_EQ(buffer, std::vector<uint8_t>(0x10000, 0x33));

    int temperature = 99;
    EXPECT_EQ(EPDCmdGetTemperature(handle_, &temperature), -1);
    // These small reads behave differently from the memory read: on failure they set their output
    // to zero, so the old 99, 0xFFFF and 9s must be gone.
    EXPECT_EQ(temperature, 0);
    uint16_t value = 0xFFFF;
    EXPECT_EQ(EPDCmdReadRegisterW(handle_, 0x18001250, &value), -1);
    EXPECT_EQ(value, 0);
    uint8_t reply[4] = {9, 9, 9, 9};
    EXPECT_EQ(EPDCmdScenariorConf(handle_, 0, 1, reply), -1);
    EXPECT_TRUE(std::all_of(std::begin(reply), std::end(reply), [](uint8_t b) { return b == 0; }));
}

} // namespace
