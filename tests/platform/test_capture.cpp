// Runs under a virtual X server (xvfb-run): a window of known colours is
// captured by its id, and the whole screen by id 0.
#include "platform/Capture.h"

#include <gtest/gtest.h>

#include <X11/Xlib.h>

#include <cstdlib>
#include <string>

namespace {

// A skip in SetUp keeps the test body from running, but TearDown still runs, hence its check for a
// null display.
class Capture : public testing::Test {
protected:
    void SetUp() override {
        display_ = XOpenDisplay(nullptr);
        if (!display_)
            GTEST_SKIP() << "no X display";
    }
    void TearDown() override {
        if (display_)
            XCloseDisplay(display_);
    }

    // A mapped window whose background is the given 24-bit colour.
    Window window(int width, int height, unsigned long rgb) {
        Window w = XCreateSimpleWindow(display_, DefaultRootWindow(display_), 10, 10, width, height, 0, 0, rgb);
        // Events are chosen before mapping; otherwise the Expose could be missed and the loop
        // below would block for ever.
        XSelectInput(display_, w, ExposureMask | StructureNotifyMask);
        XMapWindow(display_, w);
        XEvent event;
        do
            XNextEvent(display_, &event);
        while (event.type != Expose);
        // Paints the background, then waits until the server has done it, so a capture over
        // another connection sees the colour.
        XClearWindow(display_, w);
        XSync(display_, False);
        return w;
    }

    Display* display_ = nullptr;
};

} // namespace

TEST_F(Capture, WindowContentsArriveAsBlueGreenRed) {
    ASSERT_EQ(DefaultDepth(display_, DefaultScreen(display_)), 24) << "the virtual screen is 24-bit";
    Window w = window(40, 30, 0xFF8000); // orange: red 255, green 128, blue 0
    RECT rect{};
    ASSERT_TRUE(platform::windowRect(w, &rect));
    EXPECT_EQ(rect.right, 40);
    EXPECT_EQ(rect.bottom, 30);

    platform::CapturedImage image;
    ASSERT_EQ(platform::captureWindow(w, image), DWORD(ERROR_SUCCESS));
    ASSERT_EQ(image.width, 40);
    ASSERT_EQ(image.height, 30);
    // The first pixel, one inside (row 20, column 13, index 813) and the last. Index 3 * i holds
    // only if rows are packed without padding, 120 bytes each.
    for (int i : {0, 20 * 40 + 13, 40 * 30 - 1}) {
        EXPECT_EQ(image.bgr[3 * i], 0) << i;
        EXPECT_EQ(image.bgr[3 * i + 1], 128) << i;
        EXPECT_EQ(image.bgr[3 * i + 2], 255) << i;
    }
    XDestroyWindow(display_, w);
}

TEST_F(Capture, WholeScreenAndBadWindows) {
    platform::CapturedImage screen;
    ASSERT_EQ(platform::captureWindow(0, screen), DWORD(ERROR_SUCCESS));
    EXPECT_EQ(screen.width, DisplayWidth(display_, DefaultScreen(display_)));
    EXPECT_EQ(screen.height, DisplayHeight(display_, DefaultScreen(display_)));

    platform::CapturedImage none;
    // Xlib's default handler ends the process on such an error, so the capture has to deal with it
    // itself.
    EXPECT_EQ(platform::captureWindow(0x7FFFFFF, none), DWORD(ERROR_INVALID_HANDLE))
        << "a bad id fails, the process lives";
    EXPECT_FALSE(platform::windowRect(0x7FFFFFF, nullptr));
    EXPECT_TRUE(platform::captureStatus().empty());

    // Copied, because the pointer from getenv may not outlive unsetenv, and put back for the tests
    // that follow.
    const std::string display = getenv("DISPLAY");
    unsetenv("DISPLAY");
    EXPECT_EQ(platform::captureWindow(0, none), DWORD(ERROR_NOT_READY));
    EXPECT_EQ(platform::captureStatus(), "no DISPLAY");
    setenv("DISPLAY", display.c_str(), 1);
}
