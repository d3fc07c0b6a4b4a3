// VirtualPanels.ini: the virtual wall a program attaches at start.
#include "sim/Registry.h"
#include "tests/fuzz/FuzzFile.h"

// Traps unless the returned count is within 0 to kMaxWallPanels and equals the registry's
// attachments; the process-wide registry must be emptied afterwards, or the next input's count
// would not match.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto& registry = sim::Registry::instance();
    const int attached = registry.attachFromFile(FuzzFile(data, size, "VirtualPanels.ini"));
    if (attached < 0 || attached > sim::Registry::kMaxWallPanels ||
        registry.attachments().size() != static_cast<size_t>(attached))
        __builtin_trap();
    registry.detachAll();
    return 0;
}
