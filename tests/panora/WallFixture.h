// A wall of virtual controllers driven through the wall core, in process.
#pragma once

#include "panora/ProjectTools/EPD/Panora.h"
#include "platform/Platform.h"
#include "sim/Registry.h"
#include "tests/support/Logcapture.h"
#include "tests/support/Tempdir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>

// The binding's entries, pointed at the library linked into the test.
inline void BindInProcess() {
#define VELLIN_EXPORT(name) panora::name = &::name;
#include "panora/ProjectTools/EPD/Vellinexports.def"
#undef VELLIN_EXPORT
    panora::VellinSetMessagePump = &::VellinSetMessagePump;
    panora::VellinSetLogSink = &::VellinSetLogSink;
    panora::VellinSetDeviceNotice = &::VellinSetDeviceNotice;
    panora::VellinAttachVirtualPanels = &::VellinAttachVirtualPanels;
    panora::VellinGetDevicePath = &::VellinGetDevicePath;
    panora::IMGAPIOpenImageFor = &::IMGAPIOpenImageFor;
    panora::IMGAPIScaleIntoBitmap = &::IMGAPIScaleIntoBitmap;
}

class WallTest : public testing::Test {
protected:
    void SetUp() override {
        BindInProcess();
        sim::Registry::instance().detachAll();
        testLog().Clear();
    }
    void TearDown() override {
        wall_.reset();
        sim::Registry::instance().detachAll();
    }

    // Attaches USB panels with these multi-panel index words, in this order.
    std::vector<std::shared_ptr<sim::VirtualController>> attach(const std::vector<uint32_t>& words, int width,
                                                                int height) {
        std::vector<std::shared_ptr<sim::VirtualController>> controllers;
        for (uint32_t word : words) {
            sim::ControllerConfig config;
            config.width = width;
            config.height = height;
            config.multiPanelIndex = word;
            controllers.push_back(sim::Registry::instance().attachUsb(config));
        }
        return controllers;
    }
    // The USB face through which the wall reaches this controller.
    static std::shared_ptr<sim::BulkOnlyFace> usbFaceOf(const std::shared_ptr<sim::VirtualController>& controller) {
        for (const auto& a : sim::Registry::instance().attachments())
            if (a.controller == controller)
                return a.usb;
        return nullptr;
    }
    panora::TPanora& wall() {
        if (!wall_)
            wall_ = std::make_unique<panora::TPanora>(4);
        return *wall_;
    }
    std::string writeFile(const std::string& name, const std::string& text) {
        const std::string path = dir_.file(name);
        std::ofstream(path) << text;
        return path;
    }

    TempDir dir_;
    std::unique_ptr<panora::TPanora> wall_;
};

#ifdef VELLIN_UPDATE_MODES
// The program folder is the test's own, with the update modes: the window's
// settings and Log folder stay in it.
class OwnFolderTest : public WallTest {
protected:
    void SetUp() override {
        WallTest::SetUp();
        std::filesystem::copy_file(VELLIN_UPDATE_MODES, dir_.file("UpdateMode.INI"));
#ifdef PANORA_DECODE_PATH
        std::filesystem::create_symlink(PANORA_DECODE_PATH, dir_.file("panora-decode"));
#endif
        platform::setProgramFolderOverride(dir_.file());
    }
    void TearDown() override {
        platform::setProgramFolderOverride("");
        WallTest::TearDown();
    }
};
#endif
