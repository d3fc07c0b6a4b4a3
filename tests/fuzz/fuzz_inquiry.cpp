// The INQUIRY identity of a disk that may be a controller: a scan without
// USB controllers asks every volume, and takes the ones whose reply says so.
#include "sim/Registry.h"
#include "vellin/api/Vellinapis.h"

#include <algorithm>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto& registry = sim::Registry::instance();
    sim::ControllerConfig config;
    config.width = 64;
    config.height = 16;
    auto controller = registry.attachVolume('E', config);
    if (!controller)
        __builtin_trap();
    controller->replyWith(0, std::vector<uint8_t>(data, data + std::min<size_t>(size, 255)));
    EPDHANDLE handle = VellinCreate(2);
    char list[32] = {};
    const int found = EPDAPIScanDriverList(handle, list, sizeof(list));
    if (found < 0 || found > 1)
        __builtin_trap(); // one volume: found or not
    _TRSP_EPD_SYSTEM_INFO_DATA info{};
    EPDAPIGetDriveSystemInfoData(handle, &info, sizeof(info), "E:");
    VellinRelease(handle);
    registry.detachAll();
    return 0;
}
