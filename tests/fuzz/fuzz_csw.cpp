// Any status wrapper a USB controller may send back, as the host takes it:
// the host logs what is wrong with it and judges a command by its data, and
// the exchanges after such wrappers are served as if nothing had happened.
// The first byte chooses whether the exchange's tag is put in (bit 0) and
// how many wrappers in a row are these bytes (1 to 3); the rest are the wrapper.
#include "sim/Registry.h"
#include "vellin/api/Vellinapis.h"

#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1)
        return 0;
    auto& registry = sim::Registry::instance();
    sim::ControllerConfig config;
    config.width = 64;
    config.height = 16;
    auto controller = registry.attachUsb(config);
    std::shared_ptr<sim::BulkOnlyFace> face;
    for (const auto& a : registry.attachments())
        if (a.controller == controller)
            face = a.usb;
    if (!controller || !face)
        __builtin_trap();
    EPDHANDLE handle = VellinCreate(2);
    char list[16] = {};
    EPDAPIScanDriverList(handle, list, sizeof(list));
    _TRSP_EPD_SYSTEM_INFO_DATA info{};
    if (EPDAPIGetDriveSystemInfoData(handle, &info, sizeof(info), "0:") != int(sizeof(info)))
        __builtin_trap();

    const int count = 1 + (data[0] >> 1) % 3;
    face->cswWith(count, std::vector<uint8_t>(data + 1, data + size), data[0] & 1);
    const int address = static_cast<int>(controller->imageBufferBase());
    uint8_t bytes[64];
    for (int i = 0; i < count; ++i)
        EPDAPIReadMemoryDatas(handle, address, sizeof(bytes), 0, bytes);

    // Served again: a write and a read of the controller's memory.
    uint8_t pattern[64];
    for (size_t i = 0; i < sizeof(pattern); ++i)
        pattern[i] = uint8_t(i * 5 + 1);
    EPDAPIWriteMemoryDatas(handle, address, sizeof(pattern), 0, pattern);
    std::memset(bytes, 0, sizeof(bytes));
    EPDAPIReadMemoryDatas(handle, address, sizeof(bytes), 0, bytes);
    uint8_t stored[64] = {};
    controller->readMemory(static_cast<uint32_t>(address), stored, sizeof(stored));
    if (std::memcmp(stored, pattern, sizeof(pattern)) != 0 || std::memcmp(bytes, pattern, sizeof(pattern)) != 0)
        __builtin_trap();
    VellinRelease(handle);
    registry.detachAll();
    return 0;
}
