// Capture-and-update through the exports, against virtual controllers: BMP
// images handed over in memory are converted, compared by CRC-32 and shown.
#include "tests/vellin/EngineFixture.h"

#include "common/Buffertools.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <thread>

namespace {

using GreyAt = std::function<uint8_t(int x, int y)>;

// memcpy is used because offsets such as 2 and 10 are not aligned for a 32-bit store. The value
// goes in with the machine's byte order, which is the one BMP wants on a little-endian host.
void put32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
    std::memcpy(b.data() + at, &v, 4);
}

// A BMP file image of a grey picture: 8 bits with a grey palette, 24 or 32 bits.
std::vector<uint8_t> bmp(int w, int h, const GreyAt& grey, int bits = 24, bool topDown = false) {
    const uint32_t paletteBytes = bits == 8 ? 256 * 4 : 0;
    // Rows are padded to whole 32-bit words: 5 pixels of 24 bits are 120 bits, (120 + 31) / 32 is
    // 4 words, so the row takes 16 bytes for 15 in use.
    const uint32_t stride = (uint32_t(w) * bits + 31) / 32 * 4;
    // The 54 bytes are the file header of 14 and the info header of 40; with the palette the
    // pixels start at 1078.
    const uint32_t offset = 54 + paletteBytes;
    std::vector<uint8_t> b(offset + size_t(stride) * h, 0);
    b[0] = 'B';
    b[1] = 'M';
    put32(b, 2, static_cast<uint32_t>(b.size()));
    put32(b, 10, offset);
    put32(b, 14, 40);
    put32(b, 18, static_cast<uint32_t>(w));
    // A negative height is BMP's mark for rows stored from the top down.
    put32(b, 22, static_cast<uint32_t>(topDown ? -h : h));
    b[26] = 1;
    b[28] = static_cast<uint8_t>(bits);
    // Blue, green and red of entry i are all i, so a pixel's index is also its grey value. The
    // fourth byte stays 0.
    for (uint32_t i = 0; i < paletteBytes / 4; ++i)
        b[54 + 4 * i] = b[55 + 4 * i] = b[56 + 4 * i] = static_cast<uint8_t>(i);
    for (int y = 0; y < h; ++y) {
        // Without topDown the last row is stored first: of 12 rows, picture row 0 lands in stored
        // row 11.
        uint8_t* row = b.data() + offset + size_t(topDown ? y : h - 1 - y) * stride;
        for (int x = 0; x < w; ++x) {
            const uint8_t g = grey(x, y);
            // With 8 bits the grey value is the palette index. Otherwise three colour bytes are
            // set, and at 32 bits the fourth is left 0.
            if (bits == 8)
                row[x] = g;
            else
                std::memset(row + size_t(x) * (bits / 8), g, 3);
        }
    }
    return b;
}

// Adds to the engine fixture a capture that waits for its own work, access to the converted
// picture, and a reset for tests that open a new controller for every row of a table.
class CaptureUpdate : public EngineTest {
protected:
    void SetUp() override {
        EngineTest::SetUp();
        // Every conversion goes through the image library: without it each
        // test would fail as a CRC or rotation fault instead of saying so.
        IMGHANDLE probe = IMGAPICreateImage();
        // Copied into a string while the probe image still exists, so the check below does not
        // depend on what its release does.
        const std::string version = IMGAPIGetDllVersion();
        IMGAPIReleaseImage(probe);
        ASSERT_FALSE(version.empty()) << "the image library libfreeimage.so.3 could not be loaded";
    }
    // Waits for the forked work whatever the result, so a caller can look at the controller at
    // once and the image stays alive meanwhile. The result is the export's own answer from before
    // the wait.
    static int capture(EPDHANDLE h, std::vector<uint8_t>& image, int dither, int flags) {
        const int result = EPDAPICaptureNUpdate(h, image.data(), static_cast<int>(image.size()), dither, flags, 0);
        EXPECT_TRUE(waitIdle(h));
        return result;
    }
    // The rotating node a capture converts into (the only one of a pool of two).
    static const _TIMAGE_BUFFER_NODE* convertedNode(EPDHANDLE h) {
        // Index 1 fits because create() asks for two buffers unless told otherwise; another pool
        // size would need another look at which node is used.
        return reinterpret_cast<const _TIMAGE_BUFFER_NODE*>(EngineOf(h)->flpBufferNodes[1].get());
    }
    // Does between table rows what the fixture does between tests. The list of handles is emptied
    // so that TearDown does not release them a second time.
    void reset() {
        for (EPDHANDLE handle : handles_)
            VellinRelease(handle);
        handles_.clear();
        sim::Registry::instance().detachAll();
        testLog().Clear();
    }
};

// Left half black, right half white.
uint8_t split(int x, int w) {
    return x < w / 2 ? 0x00 : 0xFF;
}

} // namespace

TEST_F(CaptureUpdate, CrcDecidesWhetherAPictureIsSent) {
    struct Row {
        int crcCheck;
        std::vector<int> results;
        std::vector<int> sameCounts;
    };
    // With the check on, the repeated picture is held back, giving result 0 and a same-image count
    // of 1, and the different one sets that count back to 0. With it off, all three are sent and
    // the count stays 0.
    const Row rows[] = {{1, {1, 0, 1}, {0, 1, 0}}, {0, {1, 1, 1}, {0, 0, 0}}};
    for (const Row& row : rows) {
        std::shared_ptr<sim::VirtualController> controller;
        EPDHANDLE h = openVolume(panel(64, 16), &controller);
        EPDFunCRCCheck(h, row.crcCheck);
        std::vector<uint8_t> a = bmp(64, 16, [](int x, int) { return split(x, 64); });
        std::vector<uint8_t> b = bmp(64, 16, [](int x, int) { return uint8_t(0xFF - split(x, 64)); });
        std::vector<std::vector<uint8_t>*> pictures = {&a, &a, &b};
        for (size_t i = 0; i < pictures.size(); ++i) {
            // The flag is passed in both rows, so the second row shows that the handle's own
            // switch can still turn the comparison off.
            EXPECT_EQ(capture(h, *pictures[i], DM_GRAY_256, EPD_UPDATE_CRC_CHECK), row.results[i])
                << "crc " << row.crcCheck << " call " << i;
            EXPECT_EQ(EPDAPIGetSameImageCRCCount(h), row.sameCounts[i]) << "call " << i;
        }
        // Calls are counted whether or not the picture is sent, unlike the send count below.
        EXPECT_EQ(EPDAPIGetUpdateImageCount(h), 3);
        const int sent = row.crcCheck ? 2 : 3;
        EXPECT_EQ(EPDAPIGetBufferSendCount(h), sent);
        EXPECT_EQ(controller->updates().size(), size_t(sent));
        EXPECT_EQ(EPDAPICheckUpdateDone(h), 1);

        const auto crcLines = testLog().matching("CRC32:: ");
        if (row.crcCheck) {
            // One line per call is expected, so index 1 is the repeated picture and index 2 the
            // changed one.
            ASSERT_EQ(crcLines.size(), 3u);
            unsigned last = 0, current = 0;
            ASSERT_EQ(std::sscanf(crcLines[1].c_str(), "CRC32:: Last(%08X) vs. Current(%08X)", &last, &current), 2);
            EXPECT_EQ(last, current) << crcLines[1];
            // A value other than 0 shows that the first capture really stored its CRC, and that
            // the match is not between two unset values.
            EXPECT_NE(last, 0u);
            ASSERT_EQ(std::sscanf(crcLines[2].c_str(), "CRC32:: Last(%08X) vs. Current(%08X)", &last, &current), 2);
            EXPECT_NE(last, current);
            EXPECT_EQ(EPDFunGetLastCRCValue(h), current);
            const _TIMAGE_BUFFER_NODE* node = convertedNode(h);
            // The CRC covers the converted picture, one byte per pixel, and not the BMP that was
            // handed in.
            EXPECT_EQ(current, BufferCRC32(0, node->lpData, 64 * 16));
        } else {
            EXPECT_TRUE(crcLines.empty());
        }
        reset();
    }
}

TEST_F(CaptureUpdate, PanelShowsTheConvertedPictureByteForByte) {
    struct Row {
        const char* name;
        int width, height;
        int dither;
        bool oneBit;
        uint32_t compared; // bytes the CRC covers: padded rows for one bit
    };
    // One bit per pixel makes 100 pixels 13 bytes, padded to 16 per row, so 16 * 20 bytes are
    // compared. 64 pixels fill 8 bytes and need no padding.
    const Row rows[] = {
        {"grey 64 x 16", 64, 16, DM_GRAY_256, false, 64 * 16},
        {"grey 100 x 20", 100, 20, DM_GRAY_256, false, 100 * 20},
        {"one bit 100 x 20", 100, 20, DM_BW_THRESHOLD, true, 16 * 20},
        {"one bit 64 x 16", 64, 16, DM_BW_THRESHOLD, true, 8 * 16},
    };
    for (const Row& row : rows) {
        std::shared_ptr<sim::VirtualController> controller;
        EPDHANDLE h = openVolume(panel(row.width, row.height), &controller);
        EPDFunCRCCheck(h, 1);
        const int w = row.width, hh = row.height;
        // Mixes black, white and mid grey without symmetry, so shifted or mirrored pixels show. On
        // 100 x 20, pixel (0, 0) is black, (1, 0) white and (50, 0) mid grey.
        std::vector<uint8_t> image = bmp(w, hh, [w, hh](int x, int y) {
            return uint8_t((x * 7 + y * 13) % 3 == 0 ? 0x00 : (x < w / 2 || y > hh / 2 ? 0xFF : 0x80));
        });
        ASSERT_EQ(capture(h, image, row.dither, EPD_UPDATE_CRC_CHECK), 1) << row.name;

        const _TIMAGE_BUFFER_NODE* node = convertedNode(h);
        const auto updates = controller->updates();
        ASSERT_EQ(updates.size(), 1u) << row.name;
        EXPECT_EQ(updates[0].oneBit, row.oneBit) << row.name;
        EXPECT_EQ(std::vector<int>({updates[0].x, updates[0].y, updates[0].width, updates[0].height}),
                  std::vector<int>({0, 0, w, hh}));
        std::vector<uint8_t> expected(size_t(w) * hh);
        if (row.oneBit) {
            // Has to match the padding of the node: for 100 pixels (100 + 31) / 32 is 4 words, or
            // 16 bytes.
            const int stride = (w + 31) / 32 * 4;
            EXPECT_EQ(node->u32DataLength, uint32_t(stride * hh)) << row.name;
            // The padding flag is expected just for widths that are no multiple of 32, so for 100
            // but not for 64.
            EXPECT_EQ((node->u32NodeFlags & IBN_PAD32) != 0, w % 32 != 0) << row.name;
            // The lowest bit is the leftmost pixel and a set bit is white: pixel 9 of a row is bit
            // 1 of byte 1.
            for (int y = 0; y < hh; ++y)
                for (int x = 0; x < w; ++x)
                    expected[size_t(y) * w + x] = (node->lpData[size_t(y) * stride + x / 8] >> (x % 8)) & 1 ? 0xFF : 0;
        } else {
            // An ASSERT, because the copy below reads w * hh bytes from the node.
            ASSERT_EQ(node->u32DataLength, uint32_t(w * hh)) << row.name;
            std::memcpy(expected.data(), node->lpData, expected.size());
        }
        const std::vector<uint8_t> shown = controller->picture();
        EXPECT_EQ(shown, expected) << row.name;
        // Both extremes must occur; a blank panel would otherwise match a blank node and pass.
        EXPECT_NE(std::count(shown.begin(), shown.end(), 0x00), 0) << row.name;
        EXPECT_NE(std::count(shown.begin(), shown.end(), 0xFF), 0) << row.name;
        EXPECT_EQ(EPDFunGetLastCRCValue(h), BufferCRC32(0, node->lpData, row.compared)) << row.name;
        reset();
    }
}

TEST_F(CaptureUpdate, PicturesAreRotatedWhenOrientationsDiffer) {
    struct Row {
        int imageW, imageH;
        int panelW, panelH;
        bool rotated;
    };
    // The first picture is wide and its panel tall, so it is turned; in the second both are wide.
    // A square picture is expected turned on either panel shape.
    const Row rows[] = {
        {1280, 720, 800, 1280, true},
        {1280, 720, 1280, 800, false},
        {1000, 1000, 128, 96, true},
        {1000, 1000, 96, 128, true},
    };
    for (const Row& row : rows) {
        std::shared_ptr<sim::VirtualController> controller;
        EPDHANDLE h = openVolume(panel(row.panelW, row.panelH), &controller);
        const int iw = row.imageW;
        std::vector<uint8_t> image = bmp(row.imageW, row.imageH, [iw](int x, int) { return split(x, iw); });
        ASSERT_EQ(capture(h, image, DM_GRAY_256, 0), 1);

        const std::vector<uint8_t> shown = controller->picture();
        const int w = row.panelW, hh = row.panelH;
        // Widened to int so that the differences below can be negative before abs.
        auto at = [&](int x, int y) { return int(shown[size_t(y) * w + x]); };
        // Upright, the halves lie side by side; turned, one above the other.
        const bool acrossRows = std::abs(at(w / 2, hh / 4) - at(w / 2, 3 * hh / 4)) > 128;
        // Upright on 1280 x 800, the points (320, 200) and (960, 200) fall in the black and the
        // white half and differ by far more than 128. In a turned picture both lie in the same
        // half.
        const bool acrossColumns = std::abs(at(w / 4, hh / 4) - at(3 * w / 4, hh / 4)) > 128;
        EXPECT_EQ(acrossRows, row.rotated) << row.imageW << "x" << row.imageH << " on " << w << "x" << hh;
        EXPECT_EQ(acrossColumns, !row.rotated) << row.imageW << "x" << row.imageH << " on " << w << "x" << hh;
        reset();
    }
}

TEST_F(CaptureUpdate, EveryBmpFormGivesTheSamePicture) {
    std::shared_ptr<sim::VirtualController> controller;
    EPDHANDLE h = openVolume(panel(40, 12), &controller);
    // Cells are 5 x 3 pixels, which gives four bands in 12 rows. Reading the rows upside down
    // would swap black and white everywhere, so a wrong row order cannot go unnoticed.
    const GreyAt grey = [](int x, int y) { return uint8_t(((x / 5 + y / 3) % 2) ? 0xFF : 0x00); };
    std::vector<uint8_t> reference = bmp(40, 12, grey);
    ASSERT_EQ(capture(h, reference, DM_GRAY_256, 0), 1);
    const std::vector<uint8_t> expected = controller->picture();
    // Guards the reference itself: if the panel were still all white, the comparisons below would
    // prove little.
    ASSERT_NE(expected, std::vector<uint8_t>(40 * 12, 0xFF));

    struct Row {
        const char* name;
        int bits;
        bool topDown;
    };
    for (const Row& row : {Row{"24 top-down", 24, true}, Row{"8 palette", 8, false}, Row{"32 bits", 32, false},
                           Row{"8 palette top-down", 8, true}}) {
        // Overwrites the previous picture in the controller's memory, so a capture that sends
        // nothing cannot pass on old pixels.
        controller->writeMemory(controller->imageBufferBase(), std::vector<uint8_t>(40 * 12, 0x55).data(), 40 * 12);
        EXPECT_EQ(EPDAPIClearFullyScreen(h, 2, 1), 1);
        // The clear has to finish before the next capture is handed over, or the two would
        // overlap.
        ASSERT_TRUE(waitIdle(h));
        std::vector<uint8_t> image = bmp(40, 12, grey, row.bits, row.topDown);
        ASSERT_EQ(capture(h, image, DM_GRAY_256, 0), 1) << row.name;
        EXPECT_EQ(controller->picture(), expected) << row.name;
    }

    // A cut image is not read; the call still goes on and shows what the node holds.
    std::vector<uint8_t> cut = bmp(40, 12, grey);
    // The headers still announce the full size while 100 bytes of pixels are gone.
    cut.resize(cut.size() - 100);
    const size_t before = controller->updates().size();
    EXPECT_EQ(capture(h, cut, DM_GRAY_256, 0), 1);
    EXPECT_EQ(controller->updates().size(), before + 1);
}

TEST_F(CaptureUpdate, FlagsChooseTheModeAndOneBitAddsItsFlag) {
    struct Row {
        int flags;
        int dither;
        uint32_t mode;
        bool gcLines;
        bool oneBit;
    };
    // Without flags mode 6 is used; the clear flag gives mode 2 and its two log lines. One-bit
    // dithering leaves the mode at 6 and shows up in the update's one-bit mark alone.
    const Row rows[] = {
        {0, DM_GRAY_256, 6, false, false},
        {EPD_UPDATE_CLEAR_MODE, DM_GRAY_256, 2, true, false},
        {0, DM_BW_FLOYD_STEINBERG, 6, false, true},
    };
    for (const Row& row : rows) {
        std::shared_ptr<sim::VirtualController> controller;
        EPDHANDLE h = openVolume(panel(64, 16), &controller);
        std::vector<uint8_t> image = bmp(64, 16, [](int x, int) { return split(x, 64); });
        EXPECT_EQ(capture(h, image, row.dither, row.flags), 1);
        const auto updates = controller->updates();
        ASSERT_EQ(updates.size(), 1u);
        EXPECT_EQ(updates[0].mode, row.mode);
        EXPECT_EQ(updates[0].oneBit, row.oneBit);
        EXPECT_EQ(testLog().matching("Got u32UpdateMode GC Mode.\n\r").size(), row.gcLines ? 1u : 0u);
        EXPECT_EQ(testLog().matching("Got GC Mode.\n\r").size(), row.gcLines ? 1u : 0u);
        EXPECT_EQ(testLog().matching("Fork Send And Update Image").size(), 1u);
        reset();
    }
}

TEST_F(CaptureUpdate, ClosedPortStillCountsTheCall) {
    // No volume is attached or opened, so this handle has no port to send through.
    EPDHANDLE h = create();
    EPDFunCRCCheck(h, 1);
    std::vector<uint8_t> image = bmp(64, 16, [](int x, int) { return split(x, 64); });
    // Noted before the call; the same number afterwards shows that no work was handed to the
    // worker.
    const uint32_t requests = EngineOf(h)->flpWorker->RequestCount();
    EXPECT_EQ(
        EPDAPICaptureNUpdate(h, image.data(), static_cast<int>(image.size()), DM_GRAY_256, EPD_UPDATE_CRC_CHECK, 0), 0);
    EXPECT_EQ(EPDAPIGetUpdateImageCount(h), 1);
    EXPECT_EQ(EPDAPIGetBufferSendCount(h), 0);
    EXPECT_EQ(EPDAPIGetSameImageCRCCount(h), 0);
    EXPECT_EQ(EPDAPICheckUpdateDone(h), 1);
    EXPECT_EQ(EngineOf(h)->flpWorker->RequestCount(), requests);
    // The check is switched on and its flag passed, yet no comparison may be logged when the port
    // is closed.
    EXPECT_TRUE(testLog().matching("CRC32::").empty());
}

TEST_F(CaptureUpdate, CountersAreSetAndReadBack) {
    EPDHANDLE h = create();
    // Three different values, so a setter that wrote to a neighbouring counter would be caught.
    EPDAPISetSameImageCRCCount(h, 5);
    EPDAPISetUpdateImageCount(h, 7);
    EPDAPISetBufferSendCount(h, 9);
    EXPECT_EQ(EPDAPIGetSameImageCRCCount(h), 5);
    EXPECT_EQ(EPDAPIGetUpdateImageCount(h), 7);
    EXPECT_EQ(EPDAPIGetBufferSendCount(h), 9);

    // A null handle must be accepted: the setter returns and the calls below answer 0.
    EPDAPISetSameImageCRCCount(nullptr, 5);
    EXPECT_EQ(EPDAPIGetSameImageCRCCount(nullptr), 0);
    EXPECT_EQ(EPDAPIGetUpdateImageCount(nullptr), 0);
    EXPECT_EQ(EPDAPIGetBufferSendCount(nullptr), 0);
    EXPECT_EQ(EPDAPICheckUpdateDone(nullptr), 0);
    EXPECT_EQ(EPDAPICaptureNUpdate(nullptr, nullptr, 0, DM_GRAY_256, 0, 0), 0);
}

TEST_F(CaptureUpdate, ImageContextsComingAndGoingNeverPullTheWorkImagesAway) {
    // Capture-and-update converts through work images that image contexts
    // create and free; both sides hold the library-wide lock.
    std::shared_ptr<sim::VirtualController> controller;
    EPDHANDLE h = openVolume(panel(64, 16), &controller);
    std::vector<uint8_t> image = bmp(64, 16, [](int x, int) { return split(x, 64); });
    // Atomic because the churn thread reads it while this thread writes it.
    std::atomic<bool> stop{false};
    std::thread churn([&] {
        while (!stop) {
            TLibImgContext* context = EPDLibImgCreate(nullptr, 0);
            EPDLibImgRelease(context);
        }
    });
    // Adds up the results of 1. No CRC flag is passed, so the repeated picture is sent on all 40
    // rounds.
    int shown = 0;
    for (int i = 0; i < 40; ++i)
        shown += capture(h, image, DM_GRAY_256, 0);
    // Set before the join, which would otherwise wait for an endless loop. No ASSERT may stand
    // between the thread's start and its join: returning early would destroy a running std::thread
    // and end the process.
    stop = true;
    churn.join();
    EXPECT_EQ(shown, 40);
    std::vector<uint8_t> expected(64 * 16);
    // The picture fits the panel one to one, so column i % 64 gives the expected value: 0 to 31
    // black, 32 to 63 white.
    for (int i = 0; i < 64 * 16; ++i)
        expected[size_t(i)] = split(i % 64, 64);
    EXPECT_EQ(controller->picture(), expected);
}
