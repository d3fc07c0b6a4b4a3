// The system-information reply of a controller, as the engine takes it:
// a reply it refuses leaves no panel; one it accepts sets up the engine,
// which must then work with what it took.
#include "sim/Registry.h"
#include "vellin/api/Vellinapis.h"

#include <algorithm>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto& registry = sim::Registry::instance();
    sim::ControllerConfig config;
    config.width = 64;
    config.height = 16;
    auto controller = registry.attachUsb(config);
    if (!controller)
        __builtin_trap();
    controller->replyWith(0x80, std::vector<uint8_t>(data, data + std::min<size_t>(size, sim::kSystemInfoLength)));
    EPDHANDLE handle = VellinCreate(2);
    char list[16] = {};
    EPDAPIScanDriverList(handle, list, sizeof(list));
    _TRSP_EPD_SYSTEM_INFO_DATA info{};
    if (EPDAPIGetDriveSystemInfoData(handle, &info, sizeof(info), "0:") == int(sizeof(info))) {
        if (info.u32Width == 0 || info.u32Height == 0)
            __builtin_trap(); // accepted without a panel
        _TIMAGE_BUFFER_NODE* node = EPDAPIGetImageBufferNode(handle, 0);
        if (node && node->lpData && node->u32BufferSize)
            node->lpData[node->u32BufferSize - 1] = 0; // the pool holds what it says
        EPDAPIGetDefaultUpdateMode(handle);
        _TRSP_EPD_SYSTEM_INFO_DATA again{};
        EPDAPIGetOriginalSystemInfoData(handle, &again, sizeof(again));
    }
    VellinRelease(handle);
    registry.detachAll();
    return 0;
}
