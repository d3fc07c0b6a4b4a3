// Runs under a virtual X server: a window of a known colour, captured by the
// export into a BMP file image of the destination's size.
#include "vellin/image/Libimage.h"

#include <gtest/gtest.h>

#include <X11/Xlib.h>

#include <cstring>

namespace {

uint32_t le32(const uint8_t* p) { return uint32_t(p[0]) | (p[1] << 8) | (p[2] << 16) | (uint32_t(p[3]) << 24); }

class CaptureExport : public testing::Test {
protected:
    void SetUp() override {
        display_ = XOpenDisplay(nullptr);
        if (!display_)
            GTEST_SKIP() << "no X display";
        context_ = EPDLibImgCreate(nullptr, 0);
        ASSERT_TRUE(context_);
    }
    void TearDown() override {
        if (context_)
            EPDLibImgRelease(context_);
        if (display_)
            XCloseDisplay(display_);
    }
    Window window(int width, int height, unsigned long rgb) {
        Window w = XCreateSimpleWindow(display_, DefaultRootWindow(display_), 0, 0, width, height, 0, 0, rgb);
        XSelectInput(display_, w, ExposureMask);
        XMapWindow(display_, w);
        XEvent event;
        do
            XNextEvent(display_, &event);
        while (event.type != Expose);
        XSync(display_, False);
        return w;
    }

    Display* display_ = nullptr;
    TLibImgContext* context_ = nullptr;
};

} // namespace

TEST_F(CaptureExport, WindowBecomesABmpOfTheDestinationSize) {
    Window w = window(48, 20, 0x2080C0); // red 0x20, green 0x80, blue 0xC0
    const _TEPD_RECT dest{0, 0, 48, 20};
    const uint32_t size = EPDLibImgCaptureWHnd(nullptr, 0, &dest, w, nullptr, 0, 0);
    ASSERT_EQ(size, 54u + 20 * 144) << "headers, then 20 rows of 48 x 3 bytes";
    std::vector<uint8_t> bmp(size);
    ASSERT_EQ(EPDLibImgCaptureWHnd(bmp.data(), size, &dest, w, nullptr, 0, 0), size);
    EXPECT_EQ(bmp[0], 'B');
    EXPECT_EQ(bmp[1], 'M');
    EXPECT_EQ(le32(&bmp[18]), 48u);
    EXPECT_EQ(le32(&bmp[22]), 20u);
    for (size_t at : {size_t(54), size_t(54 + 10 * 144 + 3 * 17), size_t(size - 3)}) {
        EXPECT_EQ(bmp[at], 0xC0) << at;
        EXPECT_EQ(bmp[at + 1], 0x80) << at;
        EXPECT_EQ(bmp[at + 2], 0x20) << at;
    }
    std::vector<uint8_t> part(10);
    EXPECT_EQ(EPDLibImgCaptureWHnd(part.data(), 10, &dest, w, nullptr, 0, 0), 10u) << "cut to the buffer";

    // A quarter turn makes it 20 x 48; a destination of that size holds all of it.
    const _TEPD_RECT turned{0, 0, 20, 48};
    std::vector<uint8_t> rotated(54 + 48 * 60);
    ASSERT_EQ(EPDLibImgCaptureWHnd(rotated.data(), uint32_t(rotated.size()), &turned, w, nullptr, 0x10, 0),
              rotated.size());
    EXPECT_EQ(rotated[54 + 47 * 60 + 3 * 19], 0xC0) << "the last pixel is painted too";
    XDestroyWindow(display_, w);
}

TEST_F(CaptureExport, BadWindowGivesAnUnpaintedBitmap) {
    const _TEPD_RECT dest{0, 0, 4, 4};
    std::vector<uint8_t> bmp(54 + 16 * 3);
    EXPECT_EQ(EPDLibImgCaptureWHnd(bmp.data(), uint32_t(bmp.size()), &dest, 0x7FFFFFF, nullptr, 0, 0), bmp.size());
    EXPECT_EQ(bmp[54], 0) << "nothing was captured";
}
