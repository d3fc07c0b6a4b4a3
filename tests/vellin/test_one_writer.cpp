// One handle driven from several threads at once, back-to-back updates, and
// the byte counts of filled pictures: what reaches the controller must be
// what each caller asked for, whatever runs beside it.
#include "sim/Bus.h"
#include "tests/vellin/EngineFixture.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

namespace {

// The simulator plants one value in this register and nothing in the tests writes it again, so a
// read that returns anything else took another caller's reply.
constexpr uint32_t kTestRegister = 0x18001300;

class OneWriter : public EngineTest {
protected:
    // A handle on the first USB controller, found by a scan as a host does.
    EPDHANDLE openUsb(const sim::ControllerConfig& config, std::shared_ptr<sim::VirtualController>* out) {
        // The controller has to be attached before the scan runs. The scan must then count exactly
        // one drive, so a caller that loops detaches earlier controllers first.
        std::string path;
        *out = sim::Registry::instance().attachUsb(config, &path);
        EPDHANDLE handle = create();
        char list[8] = {};
        EXPECT_EQ(EPDAPIScanDriverList(handle, list, sizeof(list)), 1);
        EXPECT_EQ(EPDAPIGetDriveSystemInfoData(handle, nullptr, 0, "0:"), 156);
        return handle;
    }
};

std::vector<uint8_t> pattern(size_t length, unsigned seed) {
    std::vector<uint8_t> bytes(length);
    // 37 * i alone would repeat after 256 bytes; i / 251 shifts later blocks, so data that lands
    // 256 bytes off does not match. With seed 1, byte 0 is 101 and byte 256 is 101 + 1 = 102. As
    // 101 is odd, two seeds that differ by less than 256 disagree at each offset.
    for (size_t i = 0; i < length; ++i)
        bytes[i] = static_cast<uint8_t>((i * 37 + seed * 101 + i / 251) & 0xFF);
    return bytes;
}

} // namespace

TEST_F(OneWriter, RegisterReadsRaceForkedUpdatesAndAFlashWrite) {
    constexpr int kWidth = 256, kHeight = 128;
    for (bool usb : {true, false}) {
        SCOPED_TRACE(usb ? "USB face" : "volume face");
        sim::Registry::instance().detachAll();
        std::shared_ptr<sim::VirtualController> controller;
        EPDHANDLE h =
            usb ? openUsb(panel(kWidth, kHeight), &controller) : openVolume(panel(kWidth, kHeight), &controller);
        ASSERT_TRUE(controller);
        controller->setReg(kTestRegister, 0x5EC0FFEE);
        const std::vector<uint8_t> picture = pattern(size_t(kWidth) * kHeight, 1);
        std::atomic<int> wrongPictures{0};
        // Runs at each update and compares what the controller holds with what was sent, so
        // register or scratch traffic leaking into a picture is counted. The counter is atomic
        // because this need not run on the thread that reads it.
        controller->setUpdateListener([&](const sim::UpdateRecord&) {
            if (controller->picture() != picture)
                ++wrongPictures;
        });

        // The worker sends pictures while the caller's threads read registers,
        // use controller memory and program flash on the same handle.
        std::atomic<bool> updatesDone{false};
        std::thread updates([&] {
            // Twelve turns give the twelve updates counted below. All use mode 2, since a change
            // of mode would add a white flash and raise the count.
            for (int i = 0; i < 12; ++i) {
                _TIMAGE_BUFFER_NODE* node = EPDAPIGetImageBufferNode(h, 0);
                // On the heap and not local, because the forked send can still be using it after
                // this turn ends; nothing here frees it. calloc leaves fields not set below, such
                // as the flags, at zero.
                auto* record = static_cast<_TUPDATE_CMD_PARAM_DATA*>(std::calloc(1, sizeof(_TUPDATE_CMD_PARAM_DATA)));
                // Each picture gets a node of its own by waiting for the previous one.
                while (!EPDAPICheckExecuteIsFinished(h))
                    std::this_thread::yield();
                std::memcpy(node->lpData, picture.data(), picture.size());
                node->u32DataLength = static_cast<uint32_t>(picture.size());
                record->lpImageData = node->lpData;
                record->u32UpdateMode = 2;
                EPDAPIForkSendAndUpdate(h, record, {});
            }
            updatesDone = true;
        });
        // 3 * 32768 + 100 = 98404 bytes, so the write does not end on a 32 KB boundary. Seed 2
        // makes it differ from the picture at each offset they share, which lets a mix-up show in
        // the flash.
        const std::vector<uint8_t> firmware = pattern(3 * 0x8000 + 100, 2);
        std::thread flash([&] {
            EPDAPIEraseFlash(h, 0x100000, static_cast<int>(firmware.size()));
            EXPECT_EQ(
                EPDAPIWriteFlash(h, 0x100000, const_cast<uint8_t*>(firmware.data()), static_cast<int>(firmware.size())),
                static_cast<int>(firmware.size()));
        });
        // Free memory past the image buffer.
        const uint32_t scratch = controller->imageBufferBase() + 0x10000;
        int reads = 0, wrongReads = 0;
        // Goes on until the worker is done and at least 200 turns have run, so a fast worker still
        // leaves enough reads to test.
        while (!updatesDone || reads < 200) {
            uint32_t value = 0;
            if (EPDCmdReadRegister(h, static_cast<int>(kTestRegister), &value) != 4 || value != 0x5EC0FFEE)
                ++wrongReads;
            int temperature = 0;
            if (EPDCmdGetTemperature(h, &temperature) != 1 || temperature != controller->temperature())
                ++wrongReads;
            std::vector<uint8_t> bytes = pattern(512, reads), back(512);
            EPDAPIWriteMemoryDatas(h, static_cast<int>(scratch), 512, 0, bytes.data());
            if (EPDAPIReadMemoryDatas(h, static_cast<int>(scratch), 512, 0, back.data()) != 512 || back != bytes)
                ++wrongReads;
            ++reads;
        }
        updates.join();
        flash.join();
        ASSERT_TRUE(waitIdle(h));
        // The listener refers to locals of this round, so it goes before they do, and after
        // waitIdle so that the last picture was still compared.
        controller->setUpdateListener(nullptr);

        EXPECT_EQ(wrongReads, 0) << "of " << reads;
        EXPECT_EQ(wrongPictures.load(), 0);
        EXPECT_EQ(controller->updates().size(), 12u);
        EXPECT_EQ(controller->reg(kTestRegister), 0x5EC0FFEEu) << "no write went astray";
        std::vector<uint8_t> programmed(firmware.size());
        ASSERT_TRUE(controller->readFlash(0x100000, programmed.data(), static_cast<uint32_t>(programmed.size())));
        EXPECT_TRUE(programmed == firmware) << "the flash holds the firmware, no picture bytes";
        std::vector<uint8_t> readBack(firmware.size());
        EXPECT_EQ(EPDAPIReadFlash(h, 0x100000, readBack.data(), static_cast<int>(readBack.size())),
                  static_cast<int>(readBack.size()));
        EXPECT_TRUE(readBack == firmware);
        std::vector<uint8_t> untouched(0x8000);
        ASSERT_TRUE(controller->readFlash(0, untouched.data(), 0x8000));
        EXPECT_EQ(untouched, std::vector<uint8_t>(0x8000, 0xFF)) << "nothing written outside the range";
        // handles_ is emptied by hand so the fixture's list does not keep a handle that was
        // already released.
        VellinRelease(h);
        handles_.clear();
    }
}

TEST_F(OneWriter, BackToBackClearsShowEachItsOwnPicture) {
    // The first clear is still sending node 0 when the second is asked for.
    std::shared_ptr<sim::VirtualController> controller;
    EPDHANDLE h = openUsb(panel(1024, 768), &controller);
    std::vector<std::vector<uint8_t>> shown;
    controller->setUpdateListener([&](const sim::UpdateRecord&) { shown.push_back(controller->picture()); });
    // With timing on, transfers take simulated time, so the later clears arrive while the first is
    // still running; without it they could finish one by one and the overlap would go untested.
    sim::Bus::shared().setTimingEnabled(true);
    EXPECT_EQ(EPDAPIClearFullyScreen(h, 2, 0), 1);
    EXPECT_EQ(EPDAPIClearFullyScreen(h, 2, 1), 1);
    EXPECT_EQ(EPDAPIClearFullyScreen(h, 2, 0), 1);
    ASSERT_TRUE(waitIdle(h));
    sim::Bus::shared().setTimingEnabled(false);
    controller->setUpdateListener(nullptr);
    ASSERT_EQ(shown.size(), 3u);
    const size_t pixels = 1024 * 768;
    EXPECT_TRUE(shown[0] == std::vector<uint8_t>(pixels, 0x00)) << "black, then white, then black";
    EXPECT_TRUE(shown[1] == std::vector<uint8_t>(pixels, 0xFF));
    EXPECT_TRUE(shown[2] == std::vector<uint8_t>(pixels, 0x00));

    // A black clear in another mode flashes white first and still ends black.
    shown.clear();
    controller->setUpdateListener([&](const sim::UpdateRecord&) { shown.push_back(controller->picture()); });
    // Mode 2 was in use until now, so the change to mode 3 adds one white update: two pictures and
    // not one.
    EXPECT_EQ(EPDAPIClearFullyScreen(h, 3, 0), 1);
    ASSERT_TRUE(waitIdle(h));
    controller->setUpdateListener(nullptr);
    ASSERT_EQ(shown.size(), 2u);
    EXPECT_TRUE(shown[0] == std::vector<uint8_t>(pixels, 0xFF));
    EXPECT_TRUE(shown[1] == std::vector<uint8_t>(pixels, 0x00)) << "the clear's own black";
}

TEST_F(OneWriter, WhiteFlashCoversThePictureInItsOwnLayout) {
    constexpr int kWidth = 64, kHeight = 16;
    struct Row {
        uint32_t flags;
        uint32_t bytes; // of the white flash
    };
    // For 64 x 16 pixels the rows give 1024 bytes at one byte a pixel, 1024 / 8 = 128 at one bit
    // and 1024 * 2 = 2048 at two bytes.
    for (const Row& row : {Row{0, kWidth * kHeight}, Row{EPD_UPDATE_1BPP, kWidth * kHeight / 8},
                           Row{EPD_UPDATE_RGB565, kWidth * kHeight * 2}}) {
        SCOPED_TRACE(row.flags);
        sim::Registry::instance().detachAll();
        sim::ControllerConfig config = panel(kWidth, kHeight);
        config.colour = true;
        auto controller = sim::Registry::instance().attachVolume('E', config);
        EPDHANDLE h = create();
        // Takes no handle, so it is set before the system info is read and put back to 0 at the
        // end of the round, to keep it from reaching other tests.
        EPDCmdColorIsSupported(1);
        ASSERT_EQ(EPDAPIGetDriveSystemInfoData(h, nullptr, 0, "E:"), 156);
        const bool colour = row.flags & EPD_UPDATE_RGB565;
        const uint32_t target = colour ? controller->colourBufferBase() : controller->imageBufferBase();
        // What lies behind the picture must stay as it is.
        const std::vector<uint8_t> sentinel(64, 0x5A);
        ASSERT_TRUE(controller->writeMemory(target + row.bytes, sentinel.data(), 64));

        _TIMAGE_BUFFER_NODE* node = EPDAPIGetImageBufferNode(h, 0);
        std::vector<uint8_t> dark(row.bytes, 0x00);
        std::memcpy(node->lpData, dark.data(), dark.size());
        node->u32DataLength = row.bytes;
        _TUPDATE_CMD_PARAM_DATA first{};
        first.lpImageData = node->lpData;
        first.u32UpdateMode = 2;
        // A record on the stack must not be taken over by the send. The second record inherits the
        // flag when it is copied from this one.
        first.u32Flags = row.flags | EPD_UPDATE_KEEP_RECORD;
        ASSERT_EQ(EPDAPISendAndUpdate(h, &first, {}), 1);

        // A change of mode flashes white first: check memory as that flash shows.
        std::vector<uint8_t> flashed, behind(64);
        controller->setUpdateListener([&](const sim::UpdateRecord&) {
            // The mode change yields two updates, the flash and then the picture. The first is the
            // one under test, and the dark picture would otherwise overwrite it with zeros.
            if (!flashed.empty())
                return;
            flashed.resize(row.bytes);
            controller->readMemory(target, flashed.data(), row.bytes);
            controller->readMemory(target + row.bytes, behind.data(), 64);
        });
        node = EPDAPIGetImageBufferNode(h, 0);
        std::memcpy(node->lpData, dark.data(), dark.size());
        node->u32DataLength = row.bytes;
        _TUPDATE_CMD_PARAM_DATA second = first;
        second.lpImageData = node->lpData;
        second.u32UpdateMode = 3;
        ASSERT_EQ(EPDAPISendAndUpdate(h, &second, {}), 1);
        controller->setUpdateListener(nullptr);
        EXPECT_EQ(flashed, std::vector<uint8_t>(row.bytes, 0xFF)) << "the whole picture is white";
        EXPECT_EQ(behind, sentinel) << "and not a byte more";
        VellinRelease(h);
        handles_.clear();
        EPDCmdColorIsSupported(0);
    }
}
