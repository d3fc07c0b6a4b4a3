// panora: the operator's window over the wall.
#include "panora/forms/Fmmain.h"

#include "panora/ProjectTools/EPD/Virtualwall.h"

#include "common/Mytools.h"

#include <QApplication>
#include <QMessageBox>

#include <cstdio>
#include <cstring>
#include <string>

// Arguments are read before any Qt object exists, so --help, --version and a usage error (exit
// code 2) also work without a display. As this loop sees the arguments first, Qt's own options
// such as -platform end as unknown arguments.
int main(int argc, char** argv) {
    // --virtual-wall COLSxROWS[@WxH]: virtual panels for a machine without any.
    // --show FILE: the picture to show once the wall is found; --screenshot
    // PREFIX: a picture of each tab and of the picker, then exit (for the docs).
    panora::VirtualWall virtualWall;
    std::string show, screenshot;
    static const char kUsage[] =
        "usage: panora [--virtual-wall COLSxROWS[@WxH]] [--show PICTURE] [--screenshot PREFIX]\n"
        "The operator's window over a wall of e-paper panels.\n"
        "  --virtual-wall COLSxROWS[@WxH]  virtual panels, for a machine without any (at most 64)\n"
        "  --show PICTURE                  the picture to show once the wall is found\n"
        "  --screenshot PREFIX             a picture of each tab, then exit\n"
        "  --help, --version\n"
        "panora-cli drives the same wall without a window.\n";
    for (int i = 1; i < argc; ++i) {
        // A --show or --screenshot in last place has no value and falls through to the
        // unknown-argument branch. The value itself is not examined: "--show --help" takes
        // "--help" as the picture's name.
        const bool hasValue = i + 1 < argc;
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            fputs(kUsage, stdout);
            return 0;
        } else if (std::strcmp(argv[i], "--version") == 0) {
            printf("panora %s\n", PANORA_VERSION);
            return 0;
        } else if (std::strcmp(argv[i], "--virtual-wall") == 0) {
            if (!hasValue || !panora::parseVirtualWall(argv[++i], virtualWall)) {
                fprintf(stderr, "panora: --virtual-wall takes COLSxROWS or COLSxROWS@WxH (at most 64 panels)\n");
                return 2;
            }
        } else if (std::strcmp(argv[i], "--show") == 0 && hasValue) {
            show = argv[++i];
        } else if (std::strcmp(argv[i], "--screenshot") == 0 && hasValue) {
            screenshot = argv[++i];
        } else {
            fprintf(stderr, "panora: unknown argument %s (panora --help lists them)\n", argv[i]);
            return 2;
        }
    }
    // QApplication ends the process itself when it finds no display, so this test must come before
    // it. QT_QPA_PLATFORM counts as a display because it can select a platform such as offscreen.
    if (qEnvironmentVariableIsEmpty("DISPLAY") && qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY") &&
        qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
        fprintf(stderr, "panora: no display (DISPLAY is not set); panora-cli drives the wall without one\n");
        return 1;
    }
    // Installed before QApplication so that messages from its construction reach the log too. The
    // lambda must stay without captures, since Qt takes a plain function pointer.
    qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString& text) {
        ShowDebugMessageS("qt: " + text.toStdString() + "\n\r");
    });
    QApplication app(argc, argv);
    app.setApplicationName("Panora");
    panora::TfmMain window;
    window.show();
    // Zero columns mean the option was not given. A failed start is only reported, and the window
    // still opens.
    if (virtualWall.columns && !window.StartVirtualWall(virtualWall)) {
        fprintf(stderr, "panora: --virtual-wall: the virtual panels could not be attached (see the Log tab)\n");
    }
    if (!show.empty())
        window.LoadImageFile(show);
    // This path never enters app.exec(), so events are handled only by the processEvents() calls.
    // With the prefix "out" the tabs go to out-panels.png, out-setting.png and out-log.png; the
    // names must keep the order of the tab pages.
    if (!screenshot.empty()) {
        window.DrawCanvasRound();
        const char* const tabs[] = {"panels", "setting", "log"};
        for (int tab = 0; tab < 3; ++tab) {
            window.Controls().PgCtrlMain->setCurrentIndex(tab);
            for (int i = 0; i < 20; ++i)
                QApplication::processEvents();
            if (tab == 0)
                window.DrawCanvasRound();
            window.grab().save(QString::fromStdString(screenshot + "-" + tabs[tab] + ".png"));
        }
        if (panora::TImageViwerDlg* picker = window.ImageViewer()) {
            // The picker opened on the shown picture, with its preview.
            picker->SetFilename(show.empty() ? std::string(".") : show);
            // show() returns at once, which lets the loop below paint the picker before it is
            // grabbed.
            picker->show();
            for (int i = 0; i < 20; ++i)
                QApplication::processEvents();
            picker->grab().save(QString::fromStdString(screenshot + "-picker.png"));
        }
        return 0;
    }
    return app.exec();
}
