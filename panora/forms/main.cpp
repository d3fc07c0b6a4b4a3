// panora: the operator's window over the wall.
#include "panora/forms/Fmmain.h"

#include "panora/ProjectTools/EPD/Virtualwall.h"

#include "common/Mytools.h"
#include "platform/Platform.h"

#include <QApplication>
#include <QMessageBox>

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

int main(int argc, char** argv) {
    // --virtual-wall COLSxROWS[@WxH]: virtual panels for a machine without any.
    // --show FILE: the picture to show once the wall is found; --screenshot
    // PNG: a picture of each tab of the window, then exit (for the docs).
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
            fprintf(stderr, "panora: unknown argument %s\nusage: panora [--virtual-wall COLSxROWS[@WxH]] "
                            "[--show PICTURE] [--screenshot PREFIX]\n", argv[i]);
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
    panora::WallFile wallFile;
    if (virtualWall.columns) {
        std::string error;
        const std::string folder = platform::programFolder();
        if (!wallFile.write(folder, panora::virtualWallFile(virtualWall, folder + "Log/"), error) &&
            !error.empty()) {
            fprintf(stderr, "panora: --virtual-wall: %s\n", error.c_str());
            return 1;
        }
    }
    panora::TfmMain window;
    window.show();
    if (virtualWall.columns) {
        // The library reads the wall file with the scan's first handle.
        window.BtnScanEPDClick();
        wallFile.remove();
        // Without a layout of the user's the virtual panels hang in their rows.
        if (window.Wall() && window.Wall()->Layout().PanelInfos().empty()) {
            char name[] = "/tmp/panora-wall-XXXXXX.pis";
            const int fd = mkstemps(name, 4);
            if (fd >= 0) {
                const std::string text = panora::virtualWallLayout(virtualWall);
                const bool written = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
                close(fd);
                if (written)
                    window.Wall()->LoadPanelLayout(name);
                unlink(name);
                window.Reseting();
                window.BtnIdentifyClick();
            }
        }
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
        return 0;
    }
    return app.exec();
}
