// A process with the library's device list alive and virtual controllers
// attached through the registry, as an engine would see them.
#pragma once

#include "sim/Registry.h"
#include "tests/support/Logcapture.h"
#include "vellin/transport/Epddeviceioapis.h"
#include "vellin/transport/Trbccmd.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>

// Gives a test a fresh device list over an empty registry and a way to push a single command
// through a port. SetUp detaches old controllers before the list is built, and TearDown drops the
// list before it detaches those of the test. The command builders return 16-byte blocks that run
// copies into a request.
class TransportTest : public testing::Test {
protected:
    void SetUp() override {
        sim::Registry::instance().detachAll();
        devices_ = std::make_unique<TWinUSBDevices>("");
        // Cleared last, so that lines logged while the list was built do not count for the test.
        testLog().Clear();
    }
    void TearDown() override {
        devices_.reset();
        sim::Registry::instance().detachAll();
    }

    static sim::ControllerConfig panel(int width = 64, int height = 16) {
        sim::ControllerConfig config;
        config.width = width;
        config.height = height;
        return config;
    }

    // One vendor command through the port; the data phase lands in `data`.
    static bool run(TRBCCommand& port, std::vector<uint8_t> cdb, bool dataIn, std::vector<uint8_t>& data,
                    uint32_t* transferred = nullptr) {
        // Zeroed first, so a command shorter than 16 bytes is padded with zeros.
        _TRBC_TRANSFER_REQUEST request{};
        request.bDataIn = dataIn;
        // A read needs data sized beforehand too: its size is the announced length and caps what
        // is copied back.
        request.u32DataLength = static_cast<uint32_t>(data.size());
        std::memcpy(request.u8Cdb, cdb.data(), std::min<size_t>(cdb.size(), 16));
        // Both callbacks refer to the caller's vector, which must therefore outlive the port's use
        // of them.
        port.SetFillCallback([&data](_TRBC_TRANSFER_REQUEST*, uint8_t* area, uint32_t* length) {
            if (!data.empty())
                std::memcpy(area, data.data(), data.size());
            *length = static_cast<uint32_t>(data.size());
        });
        port.SetCompletionCallback([&data, transferred](_TRBC_TRANSFER_REQUEST* r, uint8_t* area, uint32_t count) {
            if (r->bDataIn && !data.empty())
                std::memcpy(data.data(), area, std::min<size_t>(count, data.size()));
            if (transferred)
                *transferred = count;
        });
        return port.StartCommand(&request);
    }

    static std::vector<uint8_t> systemInfoCdb() {
        return {0xFE, 0x00, 0x52, 0x37, 0x4B, 0x32, 0x80, 0x00, 0x01, 0x00, 0x02, 0, 0, 0, 0, 0};
    }
    // Address and length go in high byte first: address 0x00100000 fills bytes 2 to 5 with 00 10
    // 00 00, and length 0x8000 fills bytes 7 and 8 with 80 00.
    static std::vector<uint8_t> memoryCdb(uint8_t sub, uint32_t address, uint32_t length) {
        return {0xFE,
                0,
                uint8_t(address >> 24),
                uint8_t(address >> 16),
                uint8_t(address >> 8),
                uint8_t(address),
                sub,
                uint8_t(length >> 8),
                uint8_t(length),
                0,
                0,
                0,
                0,
                0,
                0,
                0};
    }
    static uint32_t be32(const uint8_t* p) { return (uint32_t(p[0]) << 24) | (p[1] << 16) | (p[2] << 8) | p[3]; }

    std::unique_ptr<TWinUSBDevices> devices_;
};
