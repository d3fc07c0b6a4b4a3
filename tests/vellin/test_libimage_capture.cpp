// Runs under a virtual X server: a window of a known picture, captured by the
// export into a BMP file image of the destination's size.
#include "vellin/image/Libimage.h"

#include <gtest/gtest.h>

#include <X11/Xlib.h>

#include <cstring>

namespace {

uint32_t le32(const uint8_t* p) {
    return uint32_t(p[0]) | (p[1] << 8) | (p[2] << 16) | (uint32_t(p[3]) << 24);
}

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

namespace {

// Background with a mark in the top-left corner only: a mirrored row order,
// a mirrored row or a turn the wrong way all move the mark.
constexpr unsigned long kBackground = 0x2080C0, kMark = 0xE01040;
constexpr int kMarkWidth = 12, kMarkHeight = 5;

unsigned long paintedAt(int x, int y) {
    return x < kMarkWidth && y < kMarkHeight ? kMark : kBackground;
}

// The pixel (x, y), row 0 on top, of a bottom-up 24-bit BMP file image.
unsigned long bmpAt(const std::vector<uint8_t>& bmp, int width, int height, int x, int y) {
    const size_t stride = (size_t(width) * 3 + 3) / 4 * 4;
    const uint8_t* p = bmp.data() + 54 + size_t(height - 1 - y) * stride + size_t(x) * 3;
    return (unsigned long)p[2] << 16 | (unsigned long)p[1] << 8 | p[0];
}

} // namespace

TEST_F(CaptureExport, WindowBecomesABmpOfTheDestinationSize) {
    constexpr int kWidth = 48, kHeight = 20;
    Window w = window(kWidth, kHeight, kBackground);
    GC gc = XCreateGC(display_, w, 0, nullptr);
    XSetForeground(display_, gc, kMark);
    XFillRectangle(display_, w, gc, 0, 0, kMarkWidth, kMarkHeight);
    XFreeGC(display_, gc);
    XSync(display_, False);

    const _TEPD_RECT dest{0, 0, kWidth, kHeight};
    const uint32_t size = EPDLibImgCaptureWHnd(nullptr, 0, &dest, w, nullptr, 0, 0);
    ASSERT_EQ(size, 54u + kHeight * kWidth * 3) << "headers, then 20 rows of 48 x 3 bytes";
    std::vector<uint8_t> bmp(size);
    ASSERT_EQ(EPDLibImgCaptureWHnd(bmp.data(), size, &dest, w, nullptr, 0, 0), size);
    EXPECT_EQ(bmp[0], 'B');
    EXPECT_EQ(bmp[1], 'M');
    EXPECT_EQ(le32(&bmp[18]), uint32_t(kWidth));
    EXPECT_EQ(le32(&bmp[22]), uint32_t(kHeight));
    int wrong = 0;
    for (int y = 0; y < kHeight; ++y)
        for (int x = 0; x < kWidth; ++x)
            wrong += bmpAt(bmp, kWidth, kHeight, x, y) != paintedAt(x, y);
    EXPECT_EQ(wrong, 0) << "the window as painted, row 0 on top";
    std::vector<uint8_t> part(10);
    EXPECT_EQ(EPDLibImgCaptureWHnd(part.data(), 10, &dest, w, nullptr, 0, 0), 10u) << "cut to the buffer";

    // A quarter turn (counter-clockwise, row 0 on top) makes it 20 x 48.
    const _TEPD_RECT turned{0, 0, kHeight, kWidth};
    std::vector<uint8_t> rotated(54 + kWidth * kHeight * 3);
    ASSERT_EQ(EPDLibImgCaptureWHnd(rotated.data(), uint32_t(rotated.size()), &turned, w, nullptr, 0x10, 0),
              rotated.size());
    wrong = 0;
    for (int y = 0; y < kWidth; ++y)
        for (int x = 0; x < kHeight; ++x)
            wrong += bmpAt(rotated, kHeight, kWidth, x, y) != paintedAt(kWidth - 1 - y, x);
    EXPECT_EQ(wrong, 0) << "the mark lands in the bottom-left corner";
    XDestroyWindow(display_, w);
}

TEST_F(CaptureExport, BadWindowGivesAnUnpaintedBitmap) {
    const _TEPD_RECT dest{0, 0, 4, 4};
    std::vector<uint8_t> bmp(54 + 16 * 3);
    EXPECT_EQ(EPDLibImgCaptureWHnd(bmp.data(), uint32_t(bmp.size()), &dest, 0x7FFFFFF, nullptr, 0, 0), bmp.size());
    EXPECT_EQ(bmp[54], 0) << "nothing was captured";
}
