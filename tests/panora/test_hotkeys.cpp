// The window's global hotkeys under a virtual X server: pressed while
// another window has the focus, they drive the wall; a combination another
// program holds is reported and the others still work.
#include "panora/forms/Fmmain.h"
#include "tests/panora/WallFixture.h"

#include "platform/Platform.h"
#include "sim/Png.h"

#include <QApplication>
#include <QScreen>
#include <QTest>

#include <cstdlib>
#include <filesystem>

// After Qt and the test headers: Xlib's macros would break them.
#include <X11/Xlib.h>

using namespace panora;

using Desktop = OwnFolderTest;

// The key is grabbed first, from a separate X connection, so the wall's window meets a combination
// that is already held. Then a second window takes the focus, and a synthetic key press must still
// reach the wall.
TEST_F(Desktop, HotkeysDriveTheWallFromAnyWindow) {
    Display* display = XOpenDisplay(nullptr);
    if (!display)
        GTEST_SKIP() << "no X display";
    // Another program holds Shift+Alt+1.
    const int one = XKeysymToKeycode(display, '1');
    // X lets one client hold a passive grab for a key and modifier pair; a second client asking
    // for the same pair is refused. This makes the window's own registration fail.
    XGrabKey(display, one, ShiftMask | Mod1Mask, DefaultRootWindow(display), False, GrabModeAsync, GrabModeAsync);
    // Xlib buffers requests. Without this round trip the window could register the key before the
    // server has seen this grab.
    XSync(display, False);

    auto panels = attach({0, 1}, 64, 32);
    {
        TfmMain window(true);
        window.show();
        window.BtnScanEPDClick();
        std::vector<uint8_t> grey(64 * 64, 0x80);
        ASSERT_TRUE(sim::writePng(dir_.file("p.png"), 64, 64, 1, grey.data()));
        window.LoadImageFile(dir_.file("p.png"));
        window.WaitForPanoraReady();
        QWidget other;
        other.setWindowTitle("another program");
        other.show();
        other.activateWindow();
        QTest::qWait(200);

        // Counted after the picture has loaded, so updates from the load can't pass for the
        // hotkey's refresh.
        const size_t before = panels[0]->updates().size();
        // The key goes through the X server rather than to a Qt object, so it takes the path of a
        // real key press.
        ASSERT_EQ(std::system("xdotool key shift+alt+3"), 0);
        // Waiting runs the event loop, which must turn for the key event to be handled; a plain
        // sleep would see nothing.
        EXPECT_TRUE(QTest::qWaitFor([&] { return panels[0]->updates().size() > before; }, 10000))
            << "Shift+Alt+3 refreshed the wall";
        QCoreApplication::processEvents();
        const QString log = window.Controls().MemResult->toPlainText();
        // The log counts actions from 0 and keys from 1: key 3 is Refresh 2, key 1 is Capture
        // Screen 0, key 4 is Load Image 3.
        EXPECT_TRUE(log.contains("Got Hotkey: Refresh 2")) << log.toStdString();
        EXPECT_TRUE(log.contains("Registry Hot Key Fail. Capture Screen 0(")) << "the held key is reported";
        EXPECT_TRUE(log.contains("Hot key is already registered."));
        EXPECT_TRUE(log.contains("Shift + Alt + 4 - Load Image 3"));
        window.Controls().CkBAutoScan->setChecked(false);
    }
    XUngrabKey(display, one, ShiftMask | Mod1Mask, DefaultRootWindow(display));
    XCloseDisplay(display);
}

// The Capture button sends what the screen shows: a black window over the
// whole screen reaches the panels as black.
TEST_F(Desktop, CaptureSendsTheScreen) {
    Display* display = XOpenDisplay(nullptr);
    if (!display)
        GTEST_SKIP() << "no X display";
    // The connection only answers whether a display exists; the test itself draws through Qt.
    XCloseDisplay(display);
    auto panels = attach({0, 1}, 64, 32);
    {
        TfmMain window(true);
        window.show();
        window.BtnScanEPDClick();
        ASSERT_EQ(window.Wall()->GetEPDNodeCount(), 2);
        // Mean grey from 0 to 255. An empty picture gives -1, which fails the check for a light
        // panel below.
        auto mean = [](const std::vector<uint8_t>& grey) {
            double sum = 0;
            for (uint8_t v : grey)
                sum += v;
            return grey.empty() ? -1.0 : sum / double(grey.size());
        };
        // The panel must start light, or the dark result at the end would prove nothing.
        ASSERT_GT(mean(panels[0]->picture()), 128) << "identified: light with a number";
        QWidget black;
        black.setStyleSheet("background: black");
        black.setGeometry(QGuiApplication::primaryScreen()->geometry());
        black.show();
        black.raise();
        QTest::qWait(300);
        const size_t before = panels[0]->updates().size();
        QTest::mouseClick(window.Controls().BtnCapture, Qt::LeftButton);
        window.WaitForPanoraReady();
        ASSERT_GT(panels[0]->updates().size(), before);
        for (auto& panel : panels)
            EXPECT_LT(mean(panel->picture()), 40) << "the black screen";
        window.Controls().CkBAutoScan->setChecked(false);
    }
}

int main(int argc, char** argv) {
    // Built before any widget, and before GoogleTest reads the arguments, so Qt takes its own
    // options out of argv first.
    QApplication app(argc, argv);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
