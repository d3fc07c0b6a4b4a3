// Handles of the library against virtual controllers, through the exports.
#pragma once

#include "sim/Registry.h"
#include "tests/support/Logcapture.h"
#include "vellin/engine/Protocolcmds.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

class EngineTest : public testing::Test {
protected:
    void SetUp() override {
        sim::Registry::instance().detachAll();
        testLog().Clear();
    }
    void TearDown() override {
        for (EPDHANDLE handle : handles_)
            VellinRelease(handle);
        sim::Registry::instance().detachAll();
        EPDCmdColorIsSupported(0);
    }

    // Waits until the handle's forked work is done; false after about 20 s.
    static bool waitIdle(EPDHANDLE handle) {
        for (int i = 0; i < 20000; ++i) {
            if (EPDAPICheckExecuteIsFinished(handle))
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return false;
    }
    EPDHANDLE create(int buffers = 2) {
        handles_.push_back(VellinCreate(buffers));
        return handles_.back();
    }
    static sim::ControllerConfig panel(int width = 64, int height = 16) {
        sim::ControllerConfig config;
        config.width = width;
        config.height = height;
        return config;
    }
    // A handle opened on a volume at E: (the flow run once).
    EPDHANDLE openVolume(const sim::ControllerConfig& config, std::shared_ptr<sim::VirtualController>* out = nullptr) {
        auto controller = sim::Registry::instance().attachVolume('E', config);
        if (out)
            *out = controller;
        EPDHANDLE handle = create();
        EXPECT_EQ(EPDAPIGetDriveSystemInfoData(handle, nullptr, 0, "E:"), 156);
        return handle;
    }

    std::vector<EPDHANDLE> handles_;
};
