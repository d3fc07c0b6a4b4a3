/*
 * Runs bitmaps through the conversion that turns, scales and dithers them into a caller's buffer
 * node, and checks the bytes, the reported length and the logged steps. The fixture points the
 * program folder at a temporary directory, so the diagnostic pictures land there. A separate test
 * covers the tracked buffers, where the log tells a repeated release from a first one.
 */
#include "platform/Platform.h"
#include "tests/support/Logcapture.h"
#include "tests/support/Tempdir.h"
#include "vellin/image/Libimage.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace {

class LibImage : public testing::Test {
protected:
    void SetUp() override {
        testLog().Clear();
        platform::setProgramFolderOverride(dir_.file());
    }
    void TearDown() override {
        // Runs while the temporary folder still exists and is still the program folder; the member
        // directory is destroyed only after this method.
        LibImageFree();
        platform::setProgramFolderOverride("");
    }

    // A 24-bit picture: a grey ramp across, darker towards the bottom.
    static TBitmap picture(int width, int height) {
        TBitmap bitmap;
        bitmap.SetPixelFormat(pf24bit);
        bitmap.SetSize(width, height);
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x) {
                // Integer arithmetic, left to right: at 64 x 16, x = 63 gives 255 in row 0 and 255
                // * 1 / 16 = 15 in row 15. The width must be at least 2, or the division is by
                // zero.
                const uint8_t v = static_cast<uint8_t>(255 * x / (width - 1) * (height - y) / height);
                uint8_t* p = bitmap.ScanLine(y) + 3 * x;
                p[0] = p[1] = p[2] = v;
            }
        return bitmap;
    }

    // Owns a buffer with 16 guard bytes of 0xEE beyond the size it reports, so an overrun shows
    // up. The node points into the vector, so a copied Node would still point at the original's
    // store.
    struct Node {
        explicit Node(uint32_t size) : store(size + 16, 0xEE) {
            node.lpData = store.data();
            node.u32BufferSize = size;
        }
        std::vector<uint8_t> store;
        _TIMAGE_BUFFER_NODE node{};
    };

    TempDir dir_;
};

} // namespace

TEST_F(LibImage, TrackedBuffersAreFreedOnce) {
    void* store = EPDAllocateBuffNode(100);
    ASSERT_TRUE(store);
    EXPECT_EQ(static_cast<uint8_t*>(store)[99], 0) << "zeroed";
    EXPECT_EQ(EPDReleaseBuffNode(store), 0);
    EXPECT_TRUE(testLog().lines().empty());
    // The second release also returns 0, so the log line is the only sign of it. The pointer is
    // used just as a value here, its low 32 bits printed as eight hex digits.
    EXPECT_EQ(EPDReleaseBuffNode(store), 0);
    char line[64];
    snprintf(line, sizeof(line), "Illegal memory (%08X)\n\r",
             static_cast<uint32_t>(reinterpret_cast<uintptr_t>(store)));
    EXPECT_EQ(testLog().lines(), std::vector<std::string>{line});
}

TEST_F(LibImage, GreyConversionFillsOneBytePerPixel) {
    TBitmap bitmap = picture(64, 16);
    Node out(64 * 16);
    ProcessBitmap(nullptr, _TEPD_RECT{0, 0, 64, 16}, &bitmap, &out.node, 0, DM_GRAY_256, PRF_1P1BYTE);
    EXPECT_EQ(out.node.u32DataLength, 64u * 16);
    for (int i = 0; i < 64 * 15; ++i) {
        if (i % 64 != 0 && i % 64 != 63) {
            // Sixteen levels from 0 to 255 lie 255 / 15 = 17 apart. The outer columns and the
            // bottom row are left out of this check.
            ASSERT_EQ(out.store[i] % 17, 0) << "sixteen grey levels, pixel " << i;
        }
    }
    EXPECT_EQ(out.store[64 * 16], 0xEE) << "nothing past the store";
    EXPECT_EQ(testLog().matching("Dither mode (00000004).\n\r").size(), 1u);
    EXPECT_EQ(testLog().matching(":: Convert Gray 256 Mode done\n\r").size(), 1u);
}

TEST_F(LibImage, BlackAndWhiteConversionScalesAndKeepsADiagnosticCopy) {
    TBitmap bitmap = picture(64, 16);
    Node out(16 * 4);
    // Read before the conversion, which names its file with this number and then advances it;
    // after 254 it wraps to 0.
    const int number = LibImageDiagnosticNumber();
    ProcessBitmap(nullptr, _TEPD_RECT{0, 0, 32, 8}, &bitmap, &out.node, 0, DM_BW_LOCAL_THRESHOLD, PRF_8P1BYTE);
    EXPECT_EQ(testLog().matching(":: Resampling done\n\r").size(), 1u) << "64 x 16 scaled to 32 x 8";
    EXPECT_EQ(testLog().matching(":: Convert BWLocalThreshold done\n\r").size(), 1u);
    EXPECT_EQ(out.node.u32DataLength, 8u * 4) << "eight rows of 32 pixels, one bit each";
    // The left (dark) edge is black, the right (bright) top is white.
    EXPECT_EQ(out.store[0] & 1, 0);
    // If pixels fill each byte from the low bit, this is pixel 31, the right end of the top row,
    // as bit 0 of byte 0 is the left end.
    EXPECT_EQ(out.store[3] >> 7, 1);
    char name[32];
    snprintf(name, sizeof(name), "Log/Capture_%04d.jpeg", number);
    EXPECT_TRUE(std::filesystem::exists(dir_.file(name))) << name;
    EXPECT_EQ(LibImageDiagnosticNumber(), (number + 1) % 255);
}

TEST_F(LibImage, RotationTurnsThePictureFirst) {
    TBitmap bitmap = picture(16, 64);
    Node out(64 * 16);
    // The target is 64 x 16 while the source is 16 x 64, so scaling before the turn would have
    // logged a resampling step.
    ProcessBitmap(nullptr, _TEPD_RECT{0, 0, 64, 16}, &bitmap, &out.node, 90, DM_GRAY_256, PRF_1P1BYTE);
    EXPECT_EQ(testLog().matching(":: Rotate done\n\r").size(), 1u);
    EXPECT_TRUE(testLog().matching(":: Resampling done\n\r").empty()) << "a quarter turn made it 64 x 16";
    EXPECT_EQ(out.node.u32DataLength, 64u * 16);
}
