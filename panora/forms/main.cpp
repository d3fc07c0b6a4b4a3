// panora: the operator's window over the wall.
#include "panora/forms/Fmmain.h"

#include "panora/ProjectTools/EPD/Virtualwall.h"

#include "common/Mytools.h"

#include <QApplication>
#include <QMessageBox>

#include <cstdio>
#include <cstring>
#include <string>

int main(int argc, char** argv) {
    // --virtual-wall COLSxROWS[@WxH]: virtual panels for a machine without any.
    // --show FILE: the picture to show once the wall is found; --screenshot
    // PREFIX: a picture of each tab and of the picker, then exit (for the docs).
    panora::VirtualWall virtualWall;
    std::string show, screenshot;
    for (int i = 1; i < argc; ++i) {
        const bool hasValue = i + 1 < argc;
        if (std::strcmp(argv[i], "--virtual-wall") == 0) {
            if (!hasValue || !panora::parseVirtualWall(argv[++i], virtualWall)) {
                fprintf(stderr, "panora: --virtual-wall takes COLSxROWS or COLSxROWS@WxH (at most 64 panels)\n");
                return 2;
            }
        } else if (std::strcmp(argv[i], "--show") == 0 && hasValue) {
            show = argv[++i];
        } else if (std::strcmp(argv[i], "--screenshot") == 0 && hasValue) {
            screenshot = argv[++i];
        } else {
            fprintf(stderr,
                    "panora: unknown argument %s\nusage: panora [--virtual-wall COLSxROWS[@WxH]] "
                    "[--show PICTURE] [--screenshot PREFIX]\n",
                    argv[i]);
            return 2;
        }
    }
    if (qEnvironmentVariableIsEmpty("DISPLAY") && qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY") &&
        qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
        fprintf(stderr, "panora: no display (DISPLAY is not set); panora-cli drives the wall without one\n");
        return 1;
    }
    qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString& text) {
        ShowDebugMessageS("qt: " + text.toStdString() + "\n\r");
    });
    QApplication app(argc, argv);
    app.setApplicationName("Panora");
    panora::TfmMain window;
    window.show();
    if (virtualWall.columns && !window.StartVirtualWall(virtualWall)) {
        fprintf(stderr, "panora: --virtual-wall: the virtual panels could not be attached (see the Log tab)\n");
    }
    if (!show.empty())
        window.LoadImageFile(show);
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
            picker->show();
            for (int i = 0; i < 20; ++i)
                QApplication::processEvents();
            picker->grab().save(QString::fromStdString(screenshot + "-picker.png"));
        }
        return 0;
    }
    return app.exec();
}
