// panora-cli capture under a virtual X server: a window of two halves shown
// on a wall of two panels.
#include <QImage>

#include <gtest/gtest.h>
// After the test headers: Xlib's macros (None, Bool, ...) would break them.
#include <X11/Xlib.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace fs = std::filesystem;

TEST(PanoraCliCapture, WindowHalvesLandOnTheirPanels) {
    Display* display = XOpenDisplay(nullptr);
    if (!display)
        GTEST_SKIP() << "no X display";
    // The window is black from the start, so the test has to paint no more than the right half.
    Window w = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 256, 128, 0, 0, 0x000000);
    XSelectInput(display, w, ExposureMask);
    XMapWindow(display, w);
    XEvent event;
    // Mapping is only a request to the server. What is drawn before the first Expose can be lost,
    // so the test waits for that event.
    do
        XNextEvent(display, &event);
    while (event.type != Expose);
    GC gc = XCreateGC(display, w, 0, nullptr);
    XSetForeground(display, gc, 0xFFFFFF);
    XFillRectangle(display, w, gc, 128, 0, 128, 128); // the right half white
    XFreeGC(display, gc);
    // panora-cli reads the window over a connection of its own, so the server must have carried
    // out the fill before the command starts.
    XSync(display, False);

    char pattern[] = "/tmp/panora-capture-test.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const fs::path dir = pattern;
    fs::copy_file(PANORA_CLI_PATH, dir / "panora-cli");
    fs::copy_file(VELLIN_LIBRARY_PATH, dir / "libvellin.so");
    fs::copy_file(VELLIN_UPDATE_MODES, dir / "UpdateMode.INI");
    // The command runs inside the folder, so the relative name w.png lands there and goes with it.
    const std::string command = "cd '" + dir.string() + "' && ./panora-cli capture --window " + std::to_string(w) +
                                " --virtual-wall 2x1@128x64 --wall-png w.png -q";
    const int status = std::system(command.c_str());
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    const QImage wall =
        QImage(QString::fromStdString((dir / "w.png").string())).convertToFormat(QImage::Format_Grayscale8);
    // Two panels of 128 x 64 side by side make 256 x 64. Panel 0 takes x 0 to 127 and panel 1
    // takes 128 to 255, so x 20 and 230 lie well away from the join.
    ASSERT_EQ(wall.size(), QSize(256, 64));
    EXPECT_LT(qGray(wall.pixel(20, 30)), 40) << "the black half on panel 0";
    EXPECT_GT(qGray(wall.pixel(230, 30)), 215) << "the white half on panel 1";
    fs::remove_all(dir);
    XDestroyWindow(display, w);
    XCloseDisplay(display);
}
