/*
 * Runs the controller engine through the exported functions against simulated controllers, over
 * volume names such as "E:" and USB names such as "0:". The central path is the system information
 * flow: it opens the named device, reads the controller's record, checks signature and version,
 * and sets up the panel size, the default modes and the image buffer pool. Most other calls depend
 * on what that flow stored, so tests run it first, directly or through openVolume. A failed flow
 * or a lost controller has to leave the panel size at zero. The simulated registry, the log and
 * the colour switch lie outside the handle and are shared by all handles.
 */
#include "tests/vellin/EngineFixture.h"

#include "common/Memorytools.h"
#include "platform/Platform.h"

#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>

namespace {

class Engine : public EngineTest {};

// Replies carry numbers high byte first. The bytes 00 00 08 00 give 8 << 8 = 2048.
uint32_t be32(const uint8_t* p) {
    return (uint32_t(p[0]) << 24) | (p[1] << 16) | (p[2] << 8) | p[3];
}

} // namespace

TEST_F(Engine, NullHandleReturnsAtOnce) {
    uint8_t buffer[256] = {};
    uint8_t cdb[16] = {0xFE};
    // Results of different types are brought to intptr_t so one loop can compare them. The one -1
    // is INVALID_HANDLE_VALUE seen as a number.
    struct Row {
        const char* name;
        std::function<intptr_t()> call;
        intptr_t expected;
    } rows[] = {
        {"GetDriveSystemInfoData", [&] { return EPDAPIGetDriveSystemInfoData(nullptr, buffer, 156, "E:"); }, 0},
        {"CmdGetSystemInfoData", [&] { return EPDCmdGetSystemInfoData(nullptr, buffer); }, 0},
        {"SendBulkCmdData", [&] { return EPDSendBulkCmdData(nullptr, cdb); }, 0},
        {"SendBulkOutData", [&] { return EPDSendBulkOutData(nullptr, cdb, buffer, 4); }, 0},
        {"SendBulkInData", [&] { return EPDSendBulkInData(nullptr, cdb, buffer, 4); }, 0},
        {"CheckExecuteIsFinished", [] { return EPDAPICheckExecuteIsFinished(nullptr); }, 0},
        {"CheckPortIsReady", [] { return EPDAPICheckPortIsReady(nullptr); }, 0},
        {"GetImageBufferNode", [] { return reinterpret_cast<intptr_t>(EPDAPIGetImageBufferNode(nullptr, 1)); }, 0},
        {"ScanDriverList", [&] { return EPDAPIScanDriverList(nullptr, reinterpret_cast<char*>(buffer), 16); }, 0},
        {"RBCCreatePort", [] { return EPDAPIRBCCreatePort(nullptr); }, 0},
        {"RBCGotPort", [] { return EPDAPIRBCGotPort(nullptr); }, 0},
        {"GetDeviceSystemHandle", [] { return reinterpret_cast<intptr_t>(EPDAPIGetDeviceSystemHandle(nullptr)); }, -1},
        {"GetSystemInfoData", [&] { return EPDAPIGetSystemInfoData(nullptr, buffer, 156); }, 0},
        {"GetOriginalSystemInfoData", [&] { return EPDAPIGetOriginalSystemInfoData(nullptr, buffer, 156); }, 0},
        {"GetPanelWidth", [] { return EPDAPIGetPanelWidth(nullptr); }, 0},
        {"GetPanelHeight", [] { return EPDAPIGetPanelHeight(nullptr); }, 0},
        {"GetWorkArea", [] { return EPDAPIGetWorkArea(nullptr, nullptr); }, 0},
        {"CRCCheck", [] { return EPDFunCRCCheck(nullptr, 1); }, 0},
        {"GetLastCRCValue", [] { return static_cast<intptr_t>(EPDFunGetLastCRCValue(nullptr)); }, 0},
    };
    for (const Row& row : rows)
        EXPECT_EQ(row.call(), row.expected) << row.name;
    EXPECT_TRUE(testLog().lines().empty()) << "a null handle logs nothing";
}

TEST_F(Engine, SystemInformationFlowOverBothFaces) {
    auto volume = sim::Registry::instance().attachVolume('E', panel(1872, 1404));
    EPDHANDLE byVolume = create();
    _TRSP_EPD_SYSTEM_INFO_DATA info{};
    ASSERT_EQ(EPDAPIGetDriveSystemInfoData(byVolume, &info, sizeof(info), "E:"), 156);
    EXPECT_EQ(info.u32Width, 1872u);
    EXPECT_EQ(info.u32Height, 1404u);
    // The signature field keeps the characters in memory order, so its four bytes can be read as
    // text.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&info.u32Signature), 4), "R7K2");
    EXPECT_EQ(info.u32ImageBufBase, volume->imageBufferBase());
    EXPECT_EQ(EPDAPIGetPanelWidth(byVolume), 1872);
    _TEPD_RECT area{};
    EXPECT_EQ(EPDAPIGetWorkArea(byVolume, &area), 1);
    EXPECT_EQ(area.right, 1872);
    EXPECT_EQ(area.bottom, 1404);
    // 0x750 is 1872 and 0x57C is 1404, the panel size given above.
    EXPECT_EQ(testLog().matching("Panel :: WH(00000750, 0000057C).\n\r").size(), 1u);
    EXPECT_EQ(volume->reg(sim::kRegPitchValue), 1872u) << "the flow leaves the pitch at the panel width";
    EXPECT_EQ(testLog().matching("FW Color RGB565 BufferAddr("),
              std::vector<std::string>{"FW Color RGB565 BufferAddr(00000000), BufferSize(00000000).\n\r"})
        << "logged with colour support off too";

    std::string path;
    sim::Registry::instance().attachUsb(panel(800, 600), &path);
    EPDHANDLE byUsb = create();
    char list[8];
    // The volume attached above isn't in this list, so the USB controller is the single entry,
    // with index 0.
    ASSERT_EQ(EPDAPIScanDriverList(byUsb, list, sizeof(list)), 1);
    EXPECT_STREQ(list, "0");
    // The caller may pass no buffer: the flow still runs and returns the record's size, 156.
    ASSERT_EQ(EPDAPIGetDriveSystemInfoData(byUsb, nullptr, 0, "0:"), 156);
    EXPECT_EQ(EPDAPIGetPanelHeight(byUsb), 600);
    EXPECT_EQ(EPDAPICheckPortIsReady(byUsb), 1);
    EXPECT_EQ(EPDAPIRBCGotPort(byUsb), 1);
    EXPECT_NE(EPDAPIGetDeviceSystemHandle(byUsb), INVALID_HANDLE_VALUE);
}

TEST_F(Engine, SignatureAndVersionDecideTheFlow) {
    // The last three rows each spoil one thing: the signature's end, its start, or the version.
    // One mismatch is enough to refuse the controller.
    struct Row {
        const char* signature;
        uint32_t version;
        bool ok;
        bool r7k6;
    } rows[] = {{"R7K2", 0x00010002, true, false},
                {"R7K6", 0x00010002, true, true},
                {"R7K3", 0x00010002, false, false},
                {"Q7K2", 0x00010002, false, false},
                {"R7K2", 0x00010003, false, false}};
    for (const Row& row : rows) {
        // All rows use the name E:, so the previous controller has to go before the next is
        // attached.
        sim::Registry::instance().detachAll();
        sim::ControllerConfig config = panel();
        config.signature = row.signature;
        config.protocolVersion = row.version;
        ASSERT_TRUE(sim::Registry::instance().attachVolume('E', config)) << row.signature;
        EPDHANDLE handle = create();
        EXPECT_EQ(EPDAPIGetDriveSystemInfoData(handle, nullptr, 0, "E:"), row.ok ? 156 : 0) << row.signature;
        // A refused controller leaves no panel size behind; 64 is the width of the default test
        // panel.
        EXPECT_EQ(EPDAPIGetPanelWidth(handle), row.ok ? 64 : 0) << row.signature;
        EXPECT_EQ(EngineOf(handle)->IsR7K6(), row.r7k6) << row.signature;
    }
}

TEST_F(Engine, A2ModeIndexSetsTheDefaults) {
    struct Row {
        uint32_t index;
        int expected;
    };
    // Indexes up to 15 are kept as they are; 15 and 16 sit on both sides of the limit. From 16 on
    // the mode becomes 6, so 20 gives 6 as well.
    for (Row row : {Row{20, 6}, Row{4, 4}, Row{15, 15}, Row{16, 6}}) {
        sim::Registry::instance().detachAll();
        testLog().Clear();
        sim::ControllerConfig config = panel();
        config.a2ModeIndex = row.index;
        EPDHANDLE handle = openVolume(config);
        EXPECT_EQ(EngineOf(handle)->fiDefaultA2Mode, row.expected) << row.index;
        EXPECT_EQ(EngineOf(handle)->fiDefaultUpdateMode, row.expected) << row.index;
        const std::string line = "Got (E:) A2 mode index from(" + std::to_string(row.expected) + ") --> to (" +
                                 std::to_string(row.expected) + ")\n\r";
        EXPECT_EQ(testLog().matching(line).size(), 1u) << line;
    }
}

TEST_F(Engine, SecondFlowDoesNotAskAgain) {
    // openVolume already ran the flow once, so the call below is the second and is answered from
    // the stored record.
    EPDHANDLE handle = openVolume(panel());
    EXPECT_EQ(EPDAPIGetDriveSystemInfoData(handle, nullptr, 0, "E:"), 156);
    EXPECT_EQ(testLog().matching("Panel :: WH(").size(), 1u) << "one get-system-information for two flows";
}

TEST_F(Engine, R7K6FlagFollowsTheControllerAcrossAReconnect) {
    sim::ControllerConfig r7k6 = panel();
    r7k6.signature = "R7K6";
    std::shared_ptr<sim::VirtualController> first;
    EPDHANDLE handle = openVolume(r7k6, &first);
    ASSERT_TRUE(EngineOf(handle)->IsR7K6());

    // The controller vanishes under a command: error 2 clears what the engine knew.
    sim::Registry::instance().detach("E:");
    uint32_t value = 0;
    // The engine isn't told about the detach. It finds out when this command fails, and that
    // failure resets the stored panel size and the port state.
    EXPECT_EQ(EngineOf(handle)->CmdReadRegister(0x18001000, &value, 4), -1);
    EXPECT_EQ(EPDAPIGetPanelWidth(handle), 0);
    EXPECT_EQ(EPDAPICheckPortIsReady(handle), 0);
    EXPECT_TRUE(EngineOf(handle)->fbUpdateDone);

    // The panel has a different width and the other signature, so leftovers from the first
    // controller would show in the checks below.
    sim::ControllerConfig r7k2 = panel(96, 24);
    sim::Registry::instance().attachVolume('E', r7k2);
    EXPECT_EQ(EPDAPIGetDriveSystemInfoData(handle, nullptr, 0, "E:"), 156) << "a later flow reopens it";
    EXPECT_EQ(EPDAPIGetPanelWidth(handle), 96);
    EXPECT_FALSE(EngineOf(handle)->IsR7K6());
}

TEST_F(Engine, ImageBufferPoolRotates) {
    sim::Registry::instance().attachVolume('E', panel(100, 10));
    EPDHANDLE handle = create(3);
    // Nodes exist as soon as the handle does, but their size depends on the panel, so before the
    // flow they have a header and no data.
    _TIMAGE_BUFFER_NODE* empty = EPDAPIGetImageBufferNode(handle, 1);
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->u32BufferSize, 0u) << "no store before the panel is known";
    EXPECT_EQ(empty->lpData, nullptr);
    ASSERT_EQ(EPDAPIGetDriveSystemInfoData(handle, nullptr, 0, "E:"), 156);

    _TIMAGE_BUFFER_NODE* first = EPDAPIGetImageBufferNode(handle, 1);
    std::vector<_TIMAGE_BUFFER_NODE*> turns;
    for (int i = 0; i < 4; ++i)
        turns.push_back(EPDAPIGetImageBufferNode(handle, 0));
    // Of the three nodes, the first is kept aside and the other two take turns, so every second
    // call returns the same node.
    EXPECT_EQ(turns[0], turns[2]);
    EXPECT_EQ(turns[1], turns[3]);
    EXPECT_NE(turns[0], turns[1]);
    EXPECT_NE(turns[0], first);
    EXPECT_EQ(EPDAPIGetImageBufferNode(handle, 1), first) << "node 0 is for callers that ask for the first";
    for (_TIMAGE_BUFFER_NODE* node : {first, turns[0], turns[1]}) {
        EXPECT_EQ(node->u32Signature, 0x7C2Eu);
        // The width of 100 is rounded up to 128, so a node holds 128 x 10 x 4 = 5120 bytes.
        EXPECT_EQ(node->u32BufferSize, 128u * 10 * 4) << "aligned width x height x 4";
        // Header and pixels lie in one block: the data starts right after the node structure and
        // has no life of its own.
        EXPECT_EQ(node->lpData, reinterpret_cast<uint8_t*>(node) + sizeof(_TIMAGE_BUFFER_NODE));
    }
    turns[0]->u32NodeFlags = IBN_PAD32;
    EPDAPIGetImageBufferNode(handle, 0);
    EXPECT_EQ(EPDAPIGetImageBufferNode(handle, 0)->u32NodeFlags, 0u) << "flags are cleared when handed out";
}

TEST_F(Engine, PanelTooLargeForThePoolFailsTheFlow) {
    // 32768 x 8192 x 4 is exactly 1 GiB, so the height of 8193 goes just past it for a single
    // node. In the second row each node is well below that, and only the sum of five is too large.
    struct Row {
        uint32_t width, height;
        int buffers;
    } rows[] = {
        {32768, 8193, 2}, // more than 1 GiB a node
        {8192, 8192, 5},  // 256 MiB a node, 1.25 GiB in all
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.buffers);
        sim::Registry::instance().detachAll();
        sim::ControllerConfig liar = panel();
        // The controller claims a size that differs from its real panel, so the engine is tested
        // with a huge size without a huge simulated panel.
        liar.reportedWidth = row.width;
        liar.reportedHeight = row.height;
        sim::Registry::instance().attachVolume('E', liar);
        EPDHANDLE handle = create(row.buffers);
        EXPECT_EQ(EPDAPIGetDriveSystemInfoData(handle, nullptr, 0, "E:"), 0);
        // The size must not stay stored without a pool behind it, or later calls would work with
        // buffers that don't exist.
        EXPECT_EQ(EPDAPIGetPanelWidth(handle), 0);
        EXPECT_EQ(EPDAPIGetPanelHeight(handle), 0);
    }
}

// The sanitizers reserve more address space than a limit would allow.
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
#define PANORA_ADDRESS_LIMITS 1
#endif

#ifdef PANORA_ADDRESS_LIMITS
namespace {

uint64_t addressSpaceInUse() {
    unsigned long pages = 0;
    if (FILE* f = std::fopen("/proc/self/statm", "r")) {
        // The first number in statm is the total size of the address space, in pages. If it can't
        // be read, the function returns 0.
        if (std::fscanf(f, "%lu", &pages) != 1)
            pages = 0;
        std::fclose(f);
    }
    return uint64_t(pages) * uint64_t(sysconf(_SC_PAGESIZE));
}

bool limitAddressSpace(uint64_t bytes) {
    rlimit limit{};
    getrlimit(RLIMIT_AS, &limit);
    // Only the soft limit changes. The hard limit stays as it was, so the soft one can be raised
    // again later in the same process.
    limit.rlim_cur = bytes;
    return setrlimit(RLIMIT_AS, &limit) == 0;
}

// In a child process of its own, under an address-space limit: a pool or a
// handle that cannot be made fails cleanly and leaves the library working.
int RunOutOfMemory() {
    sim::ControllerConfig liar;
    liar.width = 64;
    liar.height = 16;
    liar.reportedWidth = 8192;
    liar.reportedHeight = 8192; // a pool of 2 x 256 MiB: within the bound
    sim::Registry::instance().attachVolume('E', liar);
    sim::ControllerConfig small = liar;
    // A reported size of zero makes the controller give its real one, which is why the flow on F:
    // below expects a width of 64.
    small.reportedWidth = small.reportedHeight = 0;
    sim::Registry::instance().attachVolume('F', small);
    // The handle is made before the limit is set, so the first failure comes from the pool and not
    // from the handle.
    EPDHANDLE handle = VellinCreate(2);
    // 64 MiB of headroom is enough for ordinary work but not for a single node of 256 MiB. Each
    // step has its own return code, so the exit status tells which one failed.
    if (!handle || !limitAddressSpace(addressSpaceInUse() + (64u << 20)))
        return 10;
    if (EPDAPIGetDriveSystemInfoData(handle, nullptr, 0, "E:") != 0)
        return 11;
    // The failed flow clears the width, yet node 0 can still be asked for and isn't null.
    if (EPDAPIGetPanelWidth(handle) != 0 || EPDAPIGetImageBufferNode(handle, 1) == nullptr)
        return 12;
    uint32_t value = 0;
    if (EPDCmdReadRegister(handle, 0x18001250, &value) != 4)
        return 13; // the handle still talks to its controller
    // The same handle moves on to F:, whose small pool fits under the limit, so the failed pool
    // didn't use up the handle.
    if (EPDAPIGetDriveSystemInfoData(handle, nullptr, 0, "F:") != 156 || EPDAPIGetPanelWidth(handle) != 64)
        return 14;
    // A handle whose worker thread cannot start is none, and is not counted.
    if (!limitAddressSpace(addressSpaceInUse() + (1u << 20)))
        return 15;
    // About 1 MiB is left, less than the stack a new thread usually reserves on Linux, so the
    // worker can't start and the call gives null.
    if (VellinCreate(2) != nullptr)
        return 16;
    // The limit has to be lifted first, or the next handle would fail for the same reason.
    limitAddressSpace(RLIM_INFINITY);
    testLog().Clear();
    EPDHANDLE second = VellinCreate(2);
    // The failed handle must not take a number: the first handle was 1, so this one has to log 2
    // and not 3.
    if (!second || testLog().matching("CreatePortNo(2)").size() != 1)
        return 17;
    VellinRelease(second);
    VellinRelease(handle);
    return 0;
}

} // namespace
#endif

TEST_F(Engine, FailedAllocationsLeaveAWorkingLibrary) {
#ifdef PANORA_ADDRESS_LIMITS
    // This style starts the test program afresh for the child rather than only forking it. That
    // suits a library with worker threads, and the child's port count begins at zero.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The function's return code becomes the exit status, so any code from 10 to 17 fails the
    // test. The address limit ends with the child.
    EXPECT_EXIT(std::exit(RunOutOfMemory()), testing::ExitedWithCode(0), "");
#else
    GTEST_SKIP() << "the sanitizers reserve more address space than the limit allows";
#endif
}

TEST_F(Engine, RawCommands) {
    std::shared_ptr<sim::VirtualController> controller;
    EPDHANDLE handle = openVolume(panel(), &controller);
    const uint32_t address = controller->imageBufferBase();
    std::vector<uint8_t> pattern(64512);
    // Neighbouring bytes differ by 7 modulo 256 (1, 8, 15 and so on), so data that is shifted or
    // cut short would not match.
    for (size_t i = 0; i < pattern.size(); ++i)
        pattern[i] = uint8_t(i * 7 + 1);
    ASSERT_TRUE(controller->writeMemory(address, pattern.data(), uint32_t(pattern.size())));

    // Bytes 2 to 5 hold the address and bytes 7 and 8 the length, both high byte first: 0xFC00 is
    // 64512.
    uint8_t read[16] = {
        0xFE, 0,   uint8_t(address >> 24), uint8_t(address >> 16), uint8_t(address >> 8), uint8_t(address), 0x81,
        0xFC, 0x00};
    std::vector<uint8_t> data(100000, 0xEE);
    EXPECT_EQ(EPDSendBulkInData(handle, read, data.data(), 100000), 64512) << "cut to the data buffer";
    EXPECT_EQ(std::vector<uint8_t>(data.begin(), data.begin() + 64512), pattern);
    // The first byte past the transfer keeps its fill value, so nothing was written beyond the
    // returned length.
    EXPECT_EQ(data[64512], 0xEE);

    uint8_t write[16] = {
        0xFE, 0,   uint8_t(address >> 24), uint8_t(address >> 16), uint8_t(address >> 8), uint8_t(address), 0x82,
        0x00, 0x04};
    const uint8_t four[4] = {9, 8, 7, 6};
    EXPECT_EQ(EPDSendBulkOutData(handle, write, four, 4), 4);
    uint8_t back[4];
    // Read straight from the controller's memory, so the check doesn't depend on the library's own
    // read path.
    controller->readMemory(address, back, 4);
    EXPECT_EQ(std::vector<uint8_t>(back, back + 4), std::vector<uint8_t>(four, four + 4));

    // The last byte is a signed value: 0xF6 is 246, and 246 - 256 = -10.
    uint8_t temperature[16] = {0xFE, 0, 0, 0, 0, 0, 0xA4, 0x01, 0xF6};
    EXPECT_EQ(EPDSendBulkCmdData(handle, temperature), 0);
    EXPECT_EQ(controller->temperature(), -10);

    TStringList dump;
    // The dump tool writes into this local list, so it is detached again right after the call that
    // is being watched.
    TDumpTools::SetOutputStrings(&dump);
    // A buffer of exactly the reply's size: the dump reads only the library's own copy.
    auto info = std::make_unique<uint8_t[]>(112);
    // The fill marks the caller's bytes: an "EE" in the dump would mean it had been taken from
    // this buffer.
    std::memset(info.get(), 0xEE, 112);
    EXPECT_EQ(EPDCmdGetSystemInfoData(handle, info.get()), 112);
    TDumpTools::SetOutputStrings(nullptr);
    // This call gives the raw reply with its byte order untouched, unlike the flow's record, whose
    // fields can be compared directly as numbers.
    EXPECT_EQ(std::vector<uint8_t>(info.get(), info.get() + 112), controller->systemInfoReply()) << "kept big-endian";
    ASSERT_GE(dump.Count(), 4);
    EXPECT_EQ(dump[1], "Get System Information");
    // At 16 bytes a row, 156 bytes take ten rows, the last with 12 bytes; the other five lines
    // surround them.
    EXPECT_EQ(dump.Count(), 2 + 2 + 10 + 1) << "the whole 156-byte record is dumped";
    // Sixteen bytes at three characters each make the 48 characters of hex in a row; the first 20
    // characters are skipped.
    EXPECT_EQ(dump[4].substr(20, 48).find("EE"), std::string::npos) << "the reply, not the caller's bytes";

    controller->failNext(0x80, 10, ERROR_GEN_FAILURE);
    // The buffer still holds the good reply from above, so zeros afterwards show that a failure
    // clears it.
    EXPECT_LT(EPDCmdGetSystemInfoData(handle, info.get()), 1);
    EXPECT_EQ(std::vector<uint8_t>(info.get(), info.get() + 112), std::vector<uint8_t>(112, 0)) << "cleared on failure";
}

TEST_F(Engine, ColourSubCommandLoop) {
    sim::ControllerConfig config = panel();
    config.colour = true;
    std::shared_ptr<sim::VirtualController> controller;
    EPDHANDLE handle = openVolume(config, &controller);
    TProtocolCmd* engine = EngineOf(handle);
    uint8_t reply[8];

    const auto commandsBefore = controller->counters().commands;
    EXPECT_EQ(engine->RunColorSubCommand(8, nullptr, reply), 0) << "support off: nothing is sent";
    EXPECT_EQ(controller->counters().commands, commandsBefore);

    // The switch takes no handle, so it isn't tied to this engine. It goes on after openVolume,
    // which is why the first flow ran without colour.
    EPDCmdColorIsSupported(1);
    controller->colourBusyFor(2);
    testLog().Clear();
    // Two busy answers are followed by a success on the third try. The "Times 02" in the log
    // counts the retries, not the tries.
    EXPECT_EQ(engine->RunColorSubCommand(8, nullptr, reply), 8);
    // The second half of the reply is the buffer size: 64 x 16 pixels at two bytes each, 2048.
    EXPECT_EQ(be32(reply + 4), 64u * 16 * 2);
    EXPECT_EQ(testLog().matching("Is Busy, Try to Retry").size(), 2u);
    EXPECT_EQ(testLog().matching("SubCmd (08) Succ (Times 02).\n\r").size(), 1u);

    controller->colourBusyFor(3);
    // The limit is three tries, so three busy answers leave none for a success.
    EXPECT_EQ(engine->RunColorSubCommand(8, nullptr, reply), 0) << "busy three times gives up";
    // The reply was filled by the successful call before, so the zeros come from this failed one.
    EXPECT_EQ(std::vector<uint8_t>(reply, reply + 8), std::vector<uint8_t>(8, 0));

    controller->failNext(0xAE, 15, ERROR_GEN_FAILURE);
    testLog().Clear();
    EXPECT_EQ(engine->RunColorSubCommand(7, nullptr, reply), 0);
    // Failed transfers share the limit of three tries with busy answers, and each try logs one
    // line.
    EXPECT_EQ(testLog().matching("Bulk Cmd Fail").size(), 3u);

    // With support on, the flow learns the colour buffer.
    EngineOf(handle)->fstSystemInfo.u32Width = 0;
    // The width was set to zero so that the engine treats the panel as unknown and asks the
    // controller again. Otherwise it would answer from its stored record and never fetch the
    // colour buffer.
    ASSERT_EQ(EPDAPIGetDriveSystemInfoData(handle, nullptr, 0, "E:"), 156);
    EXPECT_EQ(engine->fu32ColorBufferAddr, controller->colourBufferBase());
    EXPECT_EQ(engine->fu32ColorBufferSize, controller->colourBufferSize());
}
