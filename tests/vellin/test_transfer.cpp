// Image transfer and display update through the exports, against virtual
// controllers: what reaches controller memory, what the panel shows, and
// the order of the updates.
#include "tests/vellin/EngineFixture.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <thread>

namespace {

// Adds what the tests below share to the engine fixture: building a record, reading back
// controller memory, and spelling numbers the way the log prints them. It holds no state of its
// own, so the helpers are static.
class Transfer : public EngineTest {
protected:
    // A record on the caller's side: never freed by the library.
    static _TUPDATE_CMD_PARAM_DATA record(uint8_t* data, int mode, uint32_t flags) {
        // Value initialisation zeroes the fields not set here, so a record starts with no
        // callbacks and an empty rectangle. Tests that need those fill them in afterwards.
        _TUPDATE_CMD_PARAM_DATA r{};
        r.lpImageData = data;
        r.u32UpdateMode = static_cast<uint32_t>(mode);
        // The records made here live on the test's stack, so the keep flag must be set whatever
        // flags the caller passes. Without it disposal would try to free memory that did not come
        // from the heap.
        r.u32Flags = flags | EPD_UPDATE_KEEP_RECORD;
        return r;
    }
    static std::vector<uint8_t> memory(const sim::VirtualController& controller, uint32_t length) {
        std::vector<uint8_t> bytes(length);
        // ASSERT_TRUE can't be used in a function that returns a value, so a failed read is
        // recorded and the test goes on with whatever the vector then holds.
        EXPECT_TRUE(controller.readMemory(controller.imageBufferBase(), bytes.data(), length));
        return bytes;
    }
    // What a panel shows of one-bit rows: bit 0 leftmost, set is white.
    static std::vector<uint8_t> unpack(const uint8_t* data, int width, int height, int stride) {
        // The result has one byte per pixel and no padding, the same layout picture() is compared
        // in. The stride is in bytes and may exceed width / 8; the surplus bytes at the end of a
        // row are skipped. Pixel x = 10, for example, comes from bit 2 of byte 1 in its row.
        std::vector<uint8_t> grey(size_t(width) * height);
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x)
                grey[size_t(y) * width + x] = (data[size_t(y) * stride + x / 8] >> (x % 8)) & 1 ? 0xFF : 0x00;
        return grey;
    }
    static std::string hex8(uint32_t value) {
        char text[16];
        std::snprintf(text, sizeof(text), "%08X", value);
        return text;
    }
    // The log prints addresses as eight hex digits, so on a 64-bit build only the lower half of a
    // pointer can be compared.
    static uint32_t low32(const void* p) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p)); }
};

// Plain i * 37 would repeat every 256 bytes; the i / 251 term shifts the sequence so that blocks
// differ. Byte 0 is 0 and byte 256 is 1, as is byte 64512, where a second packet starts. Data
// landing at the wrong offset therefore shows up in a comparison.
std::vector<uint8_t> pattern(size_t length) {
    std::vector<uint8_t> bytes(length);
    for (size_t i = 0; i < length; ++i)
        bytes[i] = static_cast<uint8_t>((i * 37 + i / 251) & 0xFF);
    return bytes;
}

} // namespace

TEST_F(Transfer, NullHandleGivesNothing) {
    _TUPDATE_CMD_PARAM_DATA r{};
    // Both out parameters start with values a getter could not leave by accident; the checks after
    // the loop show that a refused call writes nothing through them.
    int value = 7;
    bool flag = true;
    uint8_t pixels[4] = {};
    // Wrapping the calls in std::function gives exports with different parameters one common
    // shape, so a single loop can check them. The lambdas capture by reference, so the locals
    // above must outlive the table.
    const std::vector<std::pair<const char*, std::function<int()>>> rows = {
        {"SendAndUpdate", [&] { return EPDAPISendAndUpdate(nullptr, &r, {}); }},
        {"ForkSendAndUpdate", [&] { return EPDAPIForkSendAndUpdate(nullptr, &r, {}); }},
        {"ClearFullyScreen", [] { return EPDAPIClearFullyScreen(nullptr, 2, 1); }},
        {"UpdateDisplayArea",
         [] {
             return EPDAPIUpdateDisplayArea(nullptr, nullptr, {0, 0, 8, 8}, 2, 0, false, false);
         }},
        {"WaitForPanelReady", [] { return EPDAPIWaitForPanelReady(nullptr, 3); }},
        {"WriteImageBufferDatas", [&] { return EPDCmdWriteImageBufferDatas(nullptr, 0, 0, 0, 2, 2, pixels); }},
        {"WriteFullyImageBufferDatas", [&] { return EPDCmdWriteFullyImageBufferDatas(nullptr, 0, pixels, 4); }},
        {"DisplayArea", [] { return EPDCmdDisplayArea(nullptr, 0, 0, 0, 8, 8, 2, 0); }},
        {"GetDefaultFGColor", [&] { return EPDAPIGetDefaultFGColor(nullptr, &value); }},
        {"SetDefaultBGColor", [] { return EPDAPISetDefaultBGColor(nullptr, 3); }},
        {"GetSrcFormat", [&] { return EPDAPIGetSrcFormat(nullptr, &flag, &value); }},
        {"SetSrcFormat", [] { return EPDAPISetSrcFormat(nullptr, true); }},
    };
    for (const auto& [name, call] : rows)
        EXPECT_EQ(call(), 0) << name;
    EXPECT_EQ(value, 7);
    EXPECT_TRUE(flag);
}

TEST_F(Transfer, DataOutsideThePoolIsSentWithTheComputedCount) {
    std::shared_ptr<sim::VirtualController> controller;
    EPDHANDLE h = openVolume(panel(64, 16), &controller);
    // flags go into the record; sent is the number of bytes expected to reach the controller.
    struct Row {
        uint32_t flags;
        uint32_t sent;
    };
    // With no length to go by, the count follows from the panel size and pixel format: 64 * 16 =
    // 1024 bytes at one byte per pixel, 1024 / 8 = 128 at one bit.
    for (const Row& row : {Row{0, 64 * 16}, Row{EPD_UPDATE_1BPP, 64 * 16 / 8}}) {
        // The marker covers 2048 bytes, twice the largest transfer, so bytes written past the
        // expected count are noticed as well as missing ones.
        controller->writeMemory(controller->imageBufferBase(), std::vector<uint8_t>(2048, 0xEE).data(), 2048);
        testLog().Clear();
        // An ordinary heap vector, not a buffer from the engine's own nodes, so there is no node
        // header in front of the pixels.
        std::vector<uint8_t> data = pattern(64 * 16);
        _TUPDATE_CMD_PARAM_DATA r = record(data.data(), 2, row.flags);
        ASSERT_EQ(EPDAPISendAndUpdate(h, &r, {}), 1);

        // The engine looks for a node header directly before the image data and logs that address.
        // Only the address is computed here, for comparison with the log; nothing is read from it.
        const std::string header = hex8(low32(data.data() - sizeof(_TIMAGE_BUFFER_NODE)));
        EXPECT_EQ(testLog().matching("Unknow signature buffer"),
                  std::vector<std::string>{"Unknow signature buffer (" + header + ", 00000000) format.\n\r"})
            << row.flags;
        // The expected memory is the sent part of the source followed by untouched marker bytes.
        // For the one-bit row that is 128 bytes of pattern and 1920 of 0xEE.
        std::vector<uint8_t> expected(data.begin(), data.begin() + row.sent);
        expected.resize(2048, 0xEE);
        EXPECT_EQ(memory(*controller, 2048), expected) << row.flags;
    }
    // The handle stays open across both rows, so the count has grown by one for each send.
    EXPECT_EQ(EPDAPIGetBufferSendCount(h), 2);
}

// Here the data comes from a node, so its header supplies the length. A length of 0 is logged as
// illegal and replaced by the computed 1024 bytes; 100 and 1024 are taken as they are, even though
// 100 is less than a full picture.
TEST_F(Transfer, NodeDataLengthDecidesTheCount) {
    std::shared_ptr<sim::VirtualController> controller;
    EPDHANDLE h = openVolume(panel(64, 16), &controller);
    _TIMAGE_BUFFER_NODE* node = EPDAPIGetImageBufferNode(h, 0);
    ASSERT_NE(node, nullptr);
    const std::vector<uint8_t> data = pattern(64 * 16);
    std::memcpy(node->lpData, data.data(), data.size());
    struct Row {
        uint32_t length;
        uint32_t sent;
        bool illegal;
    };
    for (const Row& row : {Row{0, 64 * 16, true}, Row{100, 100, false}, Row{64 * 16, 64 * 16, false}}) {
        controller->writeMemory(controller->imageBufferBase(), std::vector<uint8_t>(2048, 0xEE).data(), 2048);
        testLog().Clear();
        node->u32DataLength = row.length;
        // The record must point at the node's own lpData: that is how the engine gets back to the
        // header and its length. The check for no "Unknow signature" line below confirms that it
        // was recognised.
        _TUPDATE_CMD_PARAM_DATA r = record(node->lpData, 2, 0);
        ASSERT_EQ(EPDAPISendAndUpdate(h, &r, {}), 1);

        const auto illegal = testLog().matching("Illegal buffer");
        if (row.illegal)
            EXPECT_EQ(illegal, std::vector<std::string>{"Illegal buffer (" + hex8(low32(node)) + ") format.\n\r"});
        else
            EXPECT_TRUE(illegal.empty()) << row.length;
        EXPECT_TRUE(testLog().matching("Unknow signature").empty());
        std::vector<uint8_t> expected(data.begin(), data.begin() + row.sent);
        expected.resize(2048, 0xEE);
        EXPECT_EQ(memory(*controller, 2048), expected) << row.length;
    }
}

TEST_F(Transfer, OneBitRowsOf1200PixelsTravelInCutPackets) {
    // 1200 pixels are 37.5 units of 32, rounded up to 38; at 4 bytes a unit that makes 152 bytes a
    // row, the last two of them padding. Over 500 rows this gives 76000 bytes.
    constexpr int kWidth = 1200, kHeight = 500,
                  kRow = 152; // 150 bytes padded to 38 units of 32 pixels
    std::shared_ptr<sim::VirtualController> controller;
    EPDHANDLE h = openVolume(panel(kWidth, kHeight), &controller);
    _TIMAGE_BUFFER_NODE* node = EPDAPIGetImageBufferNode(h, 0);
    const std::vector<uint8_t> data = pattern(size_t(kRow) * kHeight); // 76000 = 64512 + 11488
    std::memcpy(node->lpData, data.data(), data.size());
    node->u32DataLength = static_cast<uint32_t>(data.size());
    // Tells the engine that the rows in this node are padded to 32 pixels. The pitch has to follow
    // the 152-byte rows for the picture to come out straight.
    node->u32NodeFlags = IBN_PAD32;
    // Taken before the send so that packets counted earlier, such as while opening, don't matter;
    // only the difference is checked.
    const int packetsBefore = EngineOf(h)->fiPacketCount;

    _TUPDATE_CMD_PARAM_DATA r = record(node->lpData, 2, EPD_UPDATE_1BPP);
    ASSERT_EQ(EPDAPISendAndUpdate(h, &r, {}), 1);

    const auto sent = testLog().matching("Data:: u32TargetAddress");
    ASSERT_EQ(sent.size(), 1u);
    // 0x128E0 is 76000, the full transfer. The PkSize value in this line is not the size the data
    // is cut at, so the number of packets is checked separately through the counter: one full
    // packet of 64512 bytes and one of 11488.
    EXPECT_NE(sent[0].find("iSize(000128E0), PkSize(0000FFE8), DSPB(000128E0)"), std::string::npos) << sent[0];
    EXPECT_EQ(EngineOf(h)->fiPacketCount - packetsBefore, 2);
    // The comparison covers the padding bytes too, since memory gets the rows exactly as they lie
    // in the node. The picture check further down leaves them out through the stride.
    EXPECT_EQ(memory(*controller, static_cast<uint32_t>(data.size())), data);
    const auto updates = controller->updates();
    ASSERT_EQ(updates.size(), 1u);
    EXPECT_TRUE(updates[0].oneBit);
    EXPECT_EQ(controller->picture(), unpack(data.data(), kWidth, kHeight, kRow));
    // The pitch is back to plain bytes after the update.
    EXPECT_EQ(controller->reg(sim::kRegPitchControl) & sim::kPitchBits, 0u);
    // At one byte per pixel the pitch equals the panel width. A later grey update would come out
    // skewed if the one-bit pitch were left in place.
    EXPECT_EQ(controller->reg(sim::kRegPitchValue), uint32_t(kWidth));
}

// Two retry levels multiply: five tries per command in the port, three per packet in the transfer,
// so a packet has 15 attempts. After 14 failures the last attempt still gets through; after 15 the
// transfer gives up.
TEST_F(Transfer, PacketFailingThreeTimesStopsTheTransfer) {
    constexpr int kWidth = 1200, kHeight = 500, kRow = 152;
    struct Row {
        int failures; // the port tries each command five times
        bool stopped;
    };
    for (const Row& row : {Row{14, false}, Row{15, true}}) {
        std::shared_ptr<sim::VirtualController> controller;
        EPDHANDLE h = openVolume(panel(kWidth, kHeight), &controller);
        _TIMAGE_BUFFER_NODE* node = EPDAPIGetImageBufferNode(h, 0);
        const std::vector<uint8_t> data = pattern(size_t(kRow) * kHeight);
        std::memcpy(node->lpData, data.data(), data.size());
        node->u32DataLength = static_cast<uint32_t>(data.size());
        testLog().Clear();
        // A failed packet does not raise the count, so both error lines are expected to show the
        // value from before the send.
        const int packets = EngineOf(h)->fiPacketCount;
        // Armed only after the volume is open and the node filled, so that the failures are spent
        // on the transfer and not on opening.
        controller->failNext(0xA5, row.failures, ERROR_GEN_FAILURE);

        _TUPDATE_CMD_PARAM_DATA r = record(node->lpData, 2, EPD_UPDATE_1BPP);
        // The call returns 1 in both rows. A stopped transfer shows only in the log and in
        // controller memory, not in the result.
        ASSERT_EQ(EPDAPISendAndUpdate(h, &r, {}), 1);

        const std::string source = hex8(low32(node->lpData));
        const auto errors = testLog().matching("[Error] Retry fail.");
        if (row.stopped) {
            // Two lines come from one failure. The first is about the packet: 0xFC00 = 64512 bytes
            // wanted against a result of -1. The second is about the whole transfer: 0x128E0 =
            // 76000 bytes wanted against 0 sent.
            const std::vector<std::string> expected = {
                "[Error] Retry fail. (Data Context:: PacketCount(" + std::to_string(packets) +
                    "), PacketSize(0000FC00 vs. FFFFFFFF) - SrcBuf(" + source + "), Offset(00000000)).\n\r",
                "[Error] Retry fail. (Data Context:: PacketCount(" + std::to_string(packets) +
                    "), PacketSize(000128E0 vs. 00000000) - SrcBuf(" + source + "), Offset(00000000)).\n\r",
            };
            EXPECT_EQ(errors, expected);
            // The first of the two packets is the one that fails, so the whole range must still be
            // zero. Had the loop gone on, the last 11488 bytes would hold pattern data.
            EXPECT_EQ(memory(*controller, static_cast<uint32_t>(data.size())), std::vector<uint8_t>(data.size(), 0x00))
                << "nothing after the failed packet was sent";
        } else {
            EXPECT_TRUE(errors.empty());
            EXPECT_EQ(memory(*controller, static_cast<uint32_t>(data.size())), data);
        }
        EXPECT_EQ(controller->updates().size(), 1u) << "the display update still runs";
        EXPECT_EQ(EPDAPICheckExecuteIsFinished(h), 1);
        // Every row opens its own controller. The handle is released first, then dropped from the
        // fixture's list so it isn't used again, and last the controller is detached so the next
        // row starts with an empty registry.
        VellinRelease(h);
        handles_.clear();
        sim::Registry::instance().detachAll();
    }
}

// The rectangle holds left, top, right and bottom, while the update record holds a position and a
// size: {8, 4, 40, 12} becomes 32 x 8 at (8, 4).
TEST_F(Transfer, UpdateDisplayAreaClampsAndPollsOnlyWithAnEngine) {
    struct Row {
        _TEPD_RECT rect;
        int engine;
        int busy;
        int result;
        sim::UpdateRecord shown;
        bool stillBusy;
    };
    // The first row reaches over the panel on all sides and is cut to 0, 0, 64, 16; with engine 0
    // there is no polling, so the panel is still busy on return. The second waits out 3 busy
    // polls. In the third, 25 busy polls outlast the wait and the result is 0, though the update
    // was sent. The address field in the table is not compared.
    const Row rows[] = {
        {{-5, -3, 100, 40}, 0, 3, 1, {0, 2, 0, 0, 64, 16, 0, false}, true},
        {{8, 4, 40, 12}, 1, 3, 1, {0, 2, 8, 4, 32, 8, 1, false}, false},
        {{8, 4, 40, 12}, 1, 25, 0, {0, 2, 8, 4, 32, 8, 1, false}, true},
    };
    for (const Row& row : rows) {
        std::shared_ptr<sim::VirtualController> controller;
        EPDHANDLE h = openVolume(panel(64, 16), &controller);
        controller->statusBusyFor(row.busy);
        // The last argument asks for blocking. It is true in all the rows, so what differs between
        // them comes from the engine number and the busy count.
        EXPECT_EQ(EPDAPIUpdateDisplayArea(h, nullptr, row.rect, 2, row.engine, false, true), row.result);
        const auto updates = controller->updates();
        ASSERT_EQ(updates.size(), 1u);
        EXPECT_EQ(updates[0].address, controller->imageBufferBase());
        EXPECT_EQ(updates[0].mode, row.shown.mode);
        EXPECT_EQ(std::vector<int>({updates[0].x, updates[0].y, updates[0].width, updates[0].height}),
                  std::vector<int>({row.shown.x, row.shown.y, row.shown.width, row.shown.height}));
        EXPECT_EQ(updates[0].engine, row.shown.engine);
        EXPECT_EQ(controller->reg(sim::kRegStatus) == sim::kStatusBusy, row.stillBusy) << row.busy;
        VellinRelease(h);
        handles_.clear();
        sim::Registry::instance().detachAll();
    }
}

TEST_F(Transfer, ModeSixWithPitchShowsOneBitAndRestoresThePitch) {
    std::shared_ptr<sim::VirtualController> controller;
    EPDHANDLE h = openVolume(panel(64, 16), &controller);
    // The fifth argument after the rectangle's mode and engine turns on the firmware pitch, as the
    // log lines below show. With it, mode 6 is displayed as one bit per pixel, and the pitch
    // registers must be back to normal once the call returns.
    EXPECT_EQ(EPDAPIUpdateDisplayArea(h, nullptr, {0, 0, 64, 16}, 6, 0, true, false), 1);
    ASSERT_EQ(controller->updates().size(), 1u);
    EXPECT_TRUE(controller->updates()[0].oneBit);
    EXPECT_EQ(controller->reg(sim::kRegPitchControl) & sim::kPitchBits, 0u);
    EXPECT_EQ(controller->reg(sim::kRegPitchValue), 64u);
    EXPECT_EQ(testLog().matching("UpdateDisplayArea:"),
              (std::vector<std::string>{"UpdateDisplayArea: Rect(0, 0, 64, 16)\n\r",
                                        "UpdateDisplayArea: Mode(6), Engine(0), EnableFWPitch(1), IsBlocking(0)\n\r"}));
}

// Going from mode 2 to mode 6 puts an extra white update between the two pictures, so two sends
// give three updates. The first send has no mode before it and causes no flash.
TEST_F(Transfer, ModeChangeFlashesWhiteWithThePreviousMode) {
    std::shared_ptr<sim::VirtualController> controller;
    EPDHANDLE h = openVolume(panel(64, 16), &controller);
    std::vector<std::pair<uint32_t, std::vector<uint8_t>>> shown;
    // The picture is copied inside the listener because the next update overwrites it. By the time
    // the listener runs the panel already shows the update, which is why shown[0] holds black.
    controller->setUpdateListener(
        [&](const sim::UpdateRecord& update) { shown.emplace_back(update.mode, controller->picture()); });
    std::vector<uint8_t> black(64 * 16, 0x00);
    const std::vector<uint8_t> grey(64 * 16, 0x80);

    _TUPDATE_CMD_PARAM_DATA first = record(black.data(), 2, 0);
    ASSERT_EQ(EPDAPISendAndUpdate(h, &first, {}), 1);
    // The record takes a non-const pointer, so a copy is sent and the const original is kept for
    // the comparison.
    std::vector<uint8_t> picture = grey;
    _TUPDATE_CMD_PARAM_DATA second = record(picture.data(), 6, 0);
    ASSERT_EQ(EPDAPISendAndUpdate(h, &second, {}), 1);
    // The listener refers to locals of this test, so it is removed before they go. It also keeps
    // shown at three entries while the third send runs.
    controller->setUpdateListener(nullptr);

    ASSERT_EQ(shown.size(), 3u);
    EXPECT_EQ(shown[0].first, 2u);
    EXPECT_EQ(shown[0].second, black);
    EXPECT_EQ(shown[1].first, 2u) << "the flash uses the previous mode";
    EXPECT_EQ(shown[1].second, std::vector<uint8_t>(64 * 16, 0xFF));
    EXPECT_EQ(shown[2].first, 6u);
    EXPECT_EQ(shown[2].second, grey);
    EXPECT_EQ(testLog().matching("Got lpCmdParamInfoData->u32UpdateMode GC Mode.\n\r").size(), 1u);
    // Only the caller's sends count; the white flash does not.
    EXPECT_EQ(EPDAPIGetBufferSendCount(h), 2);

    // The same mode again: no flash.
    _TUPDATE_CMD_PARAM_DATA third = record(picture.data(), 6, 0);
    ASSERT_EQ(EPDAPISendAndUpdate(h, &third, {}), 1);
    // Three updates so far plus one for the third send. A flash would have made it five.
    EXPECT_EQ(controller->updates().size(), 4u);
}

TEST_F(Transfer, ClearFillsThePanelOnlyForAKnownMode) {
    std::shared_ptr<sim::VirtualController> controller;
    EPDHANDLE h = openVolume(panel(64, 16), &controller);
    // An unknown mode must be refused before anything is queued. An unchanged request count shows
    // that the worker was not given the job, which an unchanged panel alone would not prove.
    const uint32_t requests = EngineOf(h)->flpWorker->RequestCount();
    EXPECT_EQ(EPDAPIClearFullyScreen(h, 99, 1), 0);
    EXPECT_EQ(testLog().matching("Send Clear Blank"),
              std::vector<std::string>{"[ERROR] Send Clear Blank : mode is null)\n\r"});
    EXPECT_EQ(EngineOf(h)->flpWorker->RequestCount(), requests);
    EXPECT_EQ(EPDAPICheckExecuteIsFinished(h), 1);

    struct Row {
        int white;
        uint8_t value;
    };
    for (const Row& row : {Row{0, 0x00}, Row{1, 0xFF}}) {
        testLog().Clear();
        EXPECT_EQ(EPDAPIClearFullyScreen(h, 2, row.white), 1);
        // The clear is carried out by the worker after the call has returned, so the picture may
        // only be read once the engine is idle.
        ASSERT_TRUE(waitIdle(h));
        EXPECT_EQ(testLog().matching("Send Clear Blank"),
                  std::vector<std::string>{"Send Clear Blank : mode FULL16(2)\n\r"});
        EXPECT_EQ(controller->picture(), std::vector<uint8_t>(64 * 16, row.value));
        EXPECT_EQ(controller->updates().back().mode, 2u);
    }
    // One update per accepted clear; the refused mode 99 added none.
    EXPECT_EQ(controller->updates().size(), 2u);
}

// The foreground grey is the low byte of the register and the background grey the byte above it.
// From 0xFF00, setting 0x1234 keeps only 0x34 and gives 0xFF34; setting 0x56 then gives 0x5634.
// Each setter leaves the other's byte alone.
TEST_F(Transfer, DefaultGreysFollowTheSignature) {
    struct Row {
        const char* signature;
        bool applies;
    };
    for (const Row& row : {Row{"R7K2", true}, Row{"R7K6", false}}) {
        sim::ControllerConfig config = panel(64, 16);
        config.signature = row.signature;
        std::shared_ptr<sim::VirtualController> controller;
        EPDHANDLE h = openVolume(config, &controller);
        testLog().Clear();
        // The setters return 1 for both signatures, even where they change nothing. Only the
        // getters tell a caller that the greys don't apply, by returning 0.
        EXPECT_EQ(EPDAPISetDefaultFGColor(h, 0x1234), 1);
        EXPECT_EQ(EPDAPISetDefaultBGColor(h, 0x56), 1);
        // A value no grey byte can have, so an untouched out parameter can be told from one that
        // was read as 0.
        int fg = -1, bg = -1;
        EXPECT_EQ(EPDAPIGetDefaultFGColor(h, &fg), row.applies ? 1 : 0);
        EXPECT_EQ(EPDAPIGetDefaultBGColor(h, &bg), row.applies ? 1 : 0);
        if (row.applies) {
            EXPECT_EQ(controller->reg(sim::kRegDefaultGrey), 0x5634u);
            EXPECT_EQ(fg, 0x34);
            EXPECT_EQ(bg, 0x56);
            EXPECT_EQ(
                testLog().matching("Bitmap Gray Value"),
                (std::vector<std::string>{"APISetDefaultFGColor:: Bitmap Gray Value (0000FF00) --> (0000FF34).\n\r",
                                          "APISetDefaultBGColor:: Bitmap Gray Value (0000FF34) --> (00005634).\n\r"}));
        } else {
            EXPECT_EQ(controller->reg(sim::kRegDefaultGrey), 0xFF00u) << "nothing changes";
            EXPECT_EQ(fg, -1);
            EXPECT_TRUE(testLog().matching("Bitmap Gray Value").empty());
        }
        VellinRelease(h);
        handles_.clear();
        sim::Registry::instance().detachAll();
    }
}

TEST_F(Transfer, SourceFormatIsBit22Inverted) {
    std::shared_ptr<sim::VirtualController> controller;
    EPDHANDLE h = openVolume(panel(64, 16), &controller);
    // Bit 22 is clear in 0x81, so the flag reads true. The low bits are there to show that setting
    // the format changes bit 22 alone: 0x81 becomes 0x400081 and goes back to 0x81.
    controller->setReg(sim::kRegSourceFormat, 0x81);
    bool flag = false;
    int raw = 0;
    EXPECT_EQ(EPDAPIGetSrcFormat(h, &flag, &raw), 1);
    EXPECT_TRUE(flag);
    EXPECT_EQ(raw, 0x81);

    EXPECT_EQ(EPDAPISetSrcFormat(h, false), 1);
    EXPECT_EQ(controller->reg(sim::kRegSourceFormat), 0x400081u);
    EXPECT_EQ(EPDAPIGetSrcFormat(h, &flag, &raw), 1);
    EXPECT_FALSE(flag);
    EXPECT_EQ(raw, 0x400081);
    EXPECT_EQ(EPDAPISetSrcFormat(h, true), 1);
    EXPECT_EQ(controller->reg(sim::kRegSourceFormat), 0x81u);

    // Five failures use up the port's five tries, so the register can't be read. Writing
    // regardless would lose the other bits, here 0x81, so the call has to fail and leave the
    // register as it was.
    controller->failNext(0x83, 5, ERROR_GEN_FAILURE);
    EXPECT_EQ(EPDAPISetSrcFormat(h, false), 0) << "no write without the old value";
    EXPECT_EQ(controller->reg(sim::kRegSourceFormat), 0x81u);
}

namespace {

// What the callbacks of a forked update saw.
struct ForkProbe {
    std::promise<void> entered;
    std::shared_future<void> go;
    std::thread::id processThread;
    // Stays -1 if the process callback did not run, which differs from both answers seen from the
    // finished check, 0 and 1.
    int finishedInside = -1;
    EPDHANDLE handle = nullptr;
    int fireDone = 0;
    // Kept for comparing the address only. The record may already be freed when the test looks at
    // it, so it must not be dereferenced.
    _TUPDATE_CMD_PARAM_DATA* released = nullptr;
};

// Holds the worker in the middle of an update until the test lets it go. The fields are written
// before set_value, so they are visible to the test once its wait returns. A promise can be set
// only once, so this callback must not run twice for one probe.
void probeProcess(void* object, _TUPDATE_CMD_PARAM_DATA*) {
    auto* probe = static_cast<ForkProbe*>(object);
    probe->processThread = std::this_thread::get_id();
    probe->finishedInside = EPDAPICheckExecuteIsFinished(probe->handle);
    probe->entered.set_value();
    probe->go.wait();
}

void probeFireDone(void* object, _TUPDATE_CMD_PARAM_DATA*) {
    ++static_cast<ForkProbe*>(object)->fireDone;
}

// Hands the same record back, so the engine goes on to dispose of it.
_TUPDATE_CMD_PARAM_DATA* probeRelease(void* object, _TUPDATE_CMD_PARAM_DATA* record) {
    static_cast<ForkProbe*>(object)->released = record;
    return record;
}

} // namespace

TEST_F(Transfer, ForkedUpdateRunsOnTheWorkerUntilFinished) {
    std::shared_ptr<sim::VirtualController> controller;
    EPDHANDLE h = openVolume(panel(64, 16), &controller);
    ForkProbe probe;
    probe.handle = h;
    std::promise<void> release;
    // A shared_future can be waited on through the probe, which the callback reaches only as a
    // plain pointer.
    probe.go = release.get_future().share();

    std::vector<uint8_t> picture(64 * 16, 0x40);
    // Allocated as a host must: disposal frees the record and its buffer.
    auto* r = static_cast<_TUPDATE_CMD_PARAM_DATA*>(std::calloc(1, sizeof(_TUPDATE_CMD_PARAM_DATA)));
    r->lpImageData = picture.data();
    r->u32UpdateMode = 2;
    r->fnProcess = {probeProcess, &probe};
    r->fnFireDone = {probeFireDone, &probe};
    r->fnRelease = {probeRelease, &probe};
    // A separate block for disposal to free. The pixels themselves belong to the vector, so
    // lpImageData must not be given here.
    r->lpFreeBuffer = std::malloc(32);

    ASSERT_EQ(EPDAPIForkSendAndUpdate(h, r, {}), 1);
    // The time limit turns a callback that doesn't come into a failed test instead of a hang.
    ASSERT_EQ(probe.entered.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
    // The worker is held inside the process callback at this point: the job counts as unfinished
    // and nothing has been displayed, so the callback runs ahead of the display update.
    EXPECT_EQ(EPDAPICheckExecuteIsFinished(h), 0);
    EXPECT_TRUE(controller->updates().empty());
    release.set_value();
    // The probe, the picture and the record are in use by the worker until it is idle, so this
    // wait must come before the results are read and before the locals go out of scope.
    ASSERT_TRUE(waitIdle(h));

    EXPECT_NE(probe.processThread, std::this_thread::get_id());
    EXPECT_EQ(probe.finishedInside, 0);
    EXPECT_EQ(probe.fireDone, 1);
    EXPECT_EQ(probe.released, r);
    EXPECT_EQ(controller->picture(), picture);
}

namespace {

bool answerYes(void*, _TUPDATE_CMD_PARAM_DATA*) {
    return true;
}
bool answerNo(void*, _TUPDATE_CMD_PARAM_DATA*) {
    return false;
}

// Makes a function pointer out of a small number. Such a pointer can't be called, so if the engine
// took it for a real callback the test would crash rather than fail quietly.
template <typename Code> Code lowAddress(uintptr_t address) {
    return reinterpret_cast<Code>(address);
}

} // namespace

TEST_F(Transfer, CallbacksDecideTheUpdateAndLowCodeIsAbsent) {
    using Check = decltype(_TUPDATE_CHECK_FUN::fnCode);
    using Process = decltype(_TUPDATE_PROCESS_FUN::fnCode);
    using Release = decltype(_TUPDATE_RELEASE_FUN::fnCode);
    // sent means the image went to the controller, shown that a display update followed. They are
    // separate because a callback can stop the second without the first.
    struct Row {
        const char* name;
        uint32_t flags;
        Check beforeFire;
        Check check;
        bool sent;
        bool shown;
    };
    // The before-fire answer controls only the display: a no, or an on-request update with nobody
    // to answer, leaves the image sent but not shown. A no from the check stops the send as well.
    // Code addresses up to 0xFFFF act like null, so the low-code row behaves like the one without
    // callbacks.
    const Row rows[] = {
        {"no callbacks", 0, nullptr, nullptr, true, true},
        {"on request without answer", EPD_UPDATE_ON_REQUEST, nullptr, nullptr, true, false},
        {"on request, yes", EPD_UPDATE_ON_REQUEST, answerYes, nullptr, true, true},
        {"before fire says no", 0, answerNo, nullptr, true, false},
        {"low code is absent", 0, lowAddress<Check>(0xFFFF), lowAddress<Check>(0x10), true, true},
        {"check says no", 0, nullptr, answerNo, false, false},
    };
    for (const Row& row : rows) {
        std::shared_ptr<sim::VirtualController> controller;
        EPDHANDLE h = openVolume(panel(64, 16), &controller);
        std::vector<uint8_t> picture(64 * 16, 0x30);
        _TUPDATE_CMD_PARAM_DATA r = record(picture.data(), 2, row.flags);
        r.fnBeforeFire = {row.beforeFire, nullptr};
        // The remaining callbacks get low addresses in all the rows, so the sends also show that
        // process, fire-done and release code of this kind is skipped.
        r.fnProcess = {lowAddress<Process>(0x8000), nullptr};
        r.fnFireDone = {lowAddress<Process>(1), nullptr};
        r.fnRelease = {lowAddress<Release>(0xFFF0), nullptr};
        // Even an update refused by the check returns 1; the send count is what tells the cases
        // apart.
        EXPECT_EQ(EPDAPISendAndUpdate(h, &r, {row.check, nullptr}), 1) << row.name;
        EXPECT_EQ(EPDAPIGetBufferSendCount(h), row.sent ? 1 : 0) << row.name;
        EXPECT_EQ(controller->updates().size(), row.shown ? 1u : 0u) << row.name;
        EXPECT_EQ(EPDAPICheckExecuteIsFinished(h), 1) << row.name;
        VellinRelease(h);
        handles_.clear();
        sim::Registry::instance().detachAll();
    }
}

TEST_F(Transfer, WaitForPanelReadyCountsBusyPolls) {
    struct Row {
        const char* signature;
        int busy;
        int count;
        int ready;
    };
    // The count is the number of polls allowed, and the panel is ready only if one of them finds
    // it idle. Three busy polls need a count of 4, since 3 polls all see busy. A count of 0 makes
    // no poll and gives 0 even for an idle panel.
    const Row rows[] = {
        {"R7K2", 0, 1, 1}, {"R7K2", 3, 4, 1}, {"R7K2", 3, 3, 0}, {"R7K2", 0, 0, 0}, {"R7K6", 2, 3, 1},
    };
    for (const Row& row : rows) {
        sim::ControllerConfig config = panel(64, 16);
        config.signature = row.signature;
        std::shared_ptr<sim::VirtualController> controller;
        EPDHANDLE h = openVolume(config, &controller);
        controller->statusBusyFor(row.busy);
        EXPECT_EQ(EPDAPIWaitForPanelReady(h, row.count), row.ready)
            << row.signature << " busy " << row.busy << " count " << row.count;
        VellinRelease(h);
        handles_.clear();
        sim::Registry::instance().detachAll();
    }
}

TEST_F(Transfer, SingleCommandsStayWithinTheDataBuffer) {
    std::shared_ptr<sim::VirtualController> controller;
    EPDHANDLE h = openVolume(panel(1872, 1404), &controller);
    const int base = static_cast<int>(controller->imageBufferBase());
    // A few bytes more than the limit, so the 64513-byte call is refused for its length while the
    // memory behind it is real.
    const std::vector<uint8_t> pixels = pattern(64512 + 8);

    struct AreaRow {
        int width, height;
        int result;
    };
    // An area write shares the 64512-byte buffer with a 20-byte header. 1402 * 46 = 64492 fills it
    // exactly; 1403 * 46 = 64538 is too much. A negative width is refused too.
    for (const AreaRow& row : {AreaRow{1402, 46, 64492}, AreaRow{1403, 46, -1}, AreaRow{-2, 4, -1}}) {
        const uint64_t commands = controller->counters().commands;
        EXPECT_EQ(EPDCmdWriteImageBufferDatas(h, base, 10, 20, row.width, row.height, pixels.data()), row.result)
            << row.width << " x " << row.height;
        if (row.result < 0) {
            EXPECT_EQ(controller->counters().commands, commands) << "nothing is sent";
            continue;
        }
        // Rows land at their place in a panel-wide image.
        for (int y : {0, row.height - 1}) {
            // The first and last rows are enough to show both the start and the row step. The
            // source is packed at row.width, while the target advances by 1872: row 45 starts at
            // (20 + 45) * 1872 + 10.
            std::vector<uint8_t> line(size_t(row.width));
            ASSERT_TRUE(controller->readMemory(uint32_t(base) + uint32_t((20 + y) * 1872 + 10), line.data(),
                                               uint32_t(row.width)));
            EXPECT_EQ(line, std::vector<uint8_t>(pixels.begin() + size_t(y) * row.width,
                                                 pixels.begin() + size_t(y + 1) * row.width));
        }
    }

    struct FullRow {
        int length;
        int result;
    };
    // A plain write carries pixels only, so here the whole 64512 bytes are usable and one byte
    // more is refused.
    for (const FullRow& row : {FullRow{64512, 64512}, FullRow{64513, -1}, FullRow{-1, -1}}) {
        const uint64_t commands = controller->counters().commands;
        EXPECT_EQ(EPDCmdWriteFullyImageBufferDatas(h, base + 4096, pixels.data(), row.length), row.result)
            << row.length;
        if (row.result < 0) {
            EXPECT_EQ(controller->counters().commands, commands);
        }
    }
    std::vector<uint8_t> loaded(64512);
    ASSERT_TRUE(controller->readMemory(uint32_t(base) + 4096, loaded.data(), 64512));
    EXPECT_EQ(loaded, std::vector<uint8_t>(pixels.begin(), pixels.begin() + 64512));

    EXPECT_EQ(EPDCmdDisplayArea(h, base, 3, 5, 7, 9, 4, 1), EPD_DISPLAY_AREA_BLOCK_LENGTH);
    const auto updates = controller->updates();
    // Exactly one update, from the display command; the writes before it changed memory without
    // refreshing the panel.
    ASSERT_EQ(updates.size(), 1u);
    EXPECT_EQ(std::vector<int>({int(updates[0].mode), updates[0].x, updates[0].y, updates[0].width, updates[0].height,
                                int(updates[0].engine)}),
              std::vector<int>({4, 3, 5, 7, 9, 1}));
}

TEST_F(Transfer, LoadAreaSlicesRowsToFitTheDataBuffer) {
    std::shared_ptr<sim::VirtualController> controller;
    EPDHANDLE h = openVolume(panel(1000, 200), &controller);
    // 800 pixels a row: 81 rows would be 64820 bytes with the header, 80 fit.
    const _TEPD_RECT rect{100, 10, 900, 150};
    std::vector<uint8_t> data = pattern(800 * 140);
    _TUPDATE_CMD_PARAM_DATA r = record(data.data(), 2, EPD_UPDATE_LOAD_AREA | EPD_UPDATE_RECT);
    r.stUpdateRect = rect;
    ASSERT_EQ(EPDAPISendAndUpdate(h, &r, {}), 1);

    // All the rows are compared, so the seam between row 79 and row 80 is covered. A wrong start
    // address for the second slice would show there first.
    for (int y = 0; y < 140; ++y) {
        std::vector<uint8_t> line(800);
        ASSERT_TRUE(
            controller->readMemory(controller->imageBufferBase() + uint32_t((10 + y) * 1000 + 100), line.data(), 800));
        ASSERT_EQ(line, std::vector<uint8_t>(data.begin() + y * 800, data.begin() + (y + 1) * 800)) << "row " << y;
    }
    const auto updates = controller->updates();
    ASSERT_EQ(updates.size(), 1u);
    EXPECT_EQ(std::vector<int>({updates[0].x, updates[0].y, updates[0].width, updates[0].height}),
              std::vector<int>({100, 10, 800, 140}));
    // The packed source row must appear at columns 100 to 899 of panel row 10, which shows that
    // the display update used the same rectangle as the load.
    const std::vector<uint8_t> shown = controller->picture();
    EXPECT_EQ(std::vector<uint8_t>(shown.begin() + 10 * 1000 + 100, shown.begin() + 10 * 1000 + 900),
              std::vector<uint8_t>(data.begin(), data.begin() + 800));
    EXPECT_EQ(shown[0], 0xFF) << "outside the rectangle the panel is unchanged";
}

TEST_F(Transfer, ColourPicturesGoThroughTheColourBufferInChunks) {
    constexpr int kWidth = 64, kHeight = 16;
    struct Row {
        uint32_t colourBufferSize; // 0: the whole picture
        std::vector<std::string> transforms;
    };
    // A 64-pixel row takes 128 bytes at two bytes per pixel, so a buffer of 1024 bytes holds 8 of
    // the 16 rows. The picture then needs two transforms, the second starting at row 8.
    const Row rows[] = {
        {0, {"(E) Send Start Transform LTWH(00000000, 00000000, 00000040, 00000010).\n\r"}},
        {kWidth * kHeight, // half the picture a chunk
         {"(E) Send Start Transform LTWH(00000000, 00000000, 00000040, 00000008).\n\r",
          "(E) Send Start Transform LTWH(00000000, 00000008, 00000040, 00000008).\n\r"}},
    };
    for (const Row& row : rows) {
        sim::ControllerConfig config = panel(kWidth, kHeight);
        config.colour = true;
        config.colourBufferSize = row.colourBufferSize;
        // The volume is attached and opened by hand because the colour switch has to be set
        // between creating the engine and reading the drive information.
        auto controller = sim::Registry::instance().attachVolume('E', config);
        EPDHANDLE h = create();
        EPDCmdColorIsSupported(1); // after the engine: constructing one clears it
        ASSERT_EQ(EPDAPIGetDriveSystemInfoData(h, nullptr, 0, "E:"), 156);
        _TIMAGE_BUFFER_NODE* node = EPDAPIGetImageBufferNode(h, 0);
        // Red rows above blue rows, RGB565 high byte first.
        for (int i = 0; i < kWidth * kHeight; ++i) {
            const uint16_t value = i < kWidth * kHeight / 2 ? 0xF800 : 0x001F;
            node->lpData[2 * i] = static_cast<uint8_t>(value >> 8);
            node->lpData[2 * i + 1] = static_cast<uint8_t>(value & 0xFF);
        }
        node->u32DataLength = kWidth * kHeight * 2;
        testLog().Clear();
        _TUPDATE_CMD_PARAM_DATA r = record(node->lpData, 2, EPD_UPDATE_RGB565);
        ASSERT_EQ(EPDAPISendAndUpdate(h, &r, {}), 1);

        EXPECT_EQ(testLog().matching("Send Start Transform LTWH"), row.transforms);
        EXPECT_TRUE(testLog().matching("[ERROR]").empty());
        ASSERT_TRUE(controller->hasColourPicture());
        const std::vector<uint8_t> colour = controller->colourPicture();
        const std::vector<uint8_t> red = {0xFF, 0x00, 0x00}, blue = {0x00, 0x00, 0xFF};
        // Rows 0, 7, 8 and 15 are the outer edges and both sides of the chunk seam. The colour
        // changes at that same seam, so a chunk placed a row too high or too low gives the wrong
        // colour.
        for (int y : {0, kHeight / 2 - 1, kHeight / 2, kHeight - 1}) {
            // Three bytes per pixel in red, green, blue order, sampled at column 5. The full
            // five-bit values 0xF800 and 0x001F are expected to widen to 0xFF.
            const size_t at = (size_t(y) * kWidth + 5) * 3;
            EXPECT_EQ(std::vector<uint8_t>(colour.begin() + at, colour.begin() + at + 3), y < kHeight / 2 ? red : blue)
                << "row " << y;
        }
        VellinRelease(h);
        handles_.clear();
        sim::Registry::instance().detachAll();
        // The switch takes no handle and so is not tied to the engine just released. It is put
        // back here so that later tests don't start with colour on.
        EPDCmdColorIsSupported(0);
    }
}
