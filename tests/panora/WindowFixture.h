// The operator's window on the offscreen platform, over virtual controllers
// in process: what the window's tests share.
#pragma once

#include "panora/forms/Fmmain.h"
#include "tests/panora/WallFixture.h"

#include <QCoreApplication>

#include <memory>
#include <string>

class WindowTest : public OwnFolderTest {
protected:
    void TearDown() override {
        window_.reset();
        OwnFolderTest::TearDown();
    }
    panora::TfmMain& window() {
        if (!window_)
            window_ = std::make_unique<panora::TfmMain>(true);
        return *window_;
    }
    // The Log tab's text, once the queued lines arrived.
    std::string memo() {
        QCoreApplication::processEvents();
        return window().Controls().MemResult->toPlainText().toStdString();
    }
    std::unique_ptr<panora::TfmMain> window_;
};
