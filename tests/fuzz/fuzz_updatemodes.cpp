// The update-mode file every engine loads when it is made, and the lookups
// that the programs fill their mode lists from.
#include "platform/Platform.h"
#include "tests/fuzz/FuzzFile.h"
#include "vellin/api/Vellinapis.h"

#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzFile(data, size, "UpdateMode.INI");
    platform::setProgramFolderOverride(FuzzFolder());
    EPDHANDLE handle = VellinCreate(2);
    const int count = EPDAPIGetUpdateModeNo(handle);
    for (int i = 0; i < count && i < 256; ++i) {
        _TUPDATE_MODE_DATA mode{};
        if (EPDAPIGetNthUpdateModeData(handle, &mode, sizeof(mode), i) > 0) {
            char name[sizeof(mode.szDescription) + 1] = {};
            std::memcpy(name, mode.szDescription, sizeof(mode.szDescription));
            _TUPDATE_MODE_DATA same{};
            EPDAPIGetUpdateModeDataByName(handle, &same, sizeof(same), name);
        }
    }
    EPDAPIGetDefaultUpdateMode(handle);
    VellinRelease(handle);
    return 0;
}
