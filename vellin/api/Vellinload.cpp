// Runs when libvellin.so is loaded: the virtual panels described beside the
// program are attached as if they had been plugged in.
#include "platform/Platform.h"
#include "sim/Registry.h"

namespace {

__attribute__((constructor)) void attachVirtualPanels() {
    try {
        sim::Registry::instance().attachFromFile(platform::programFolder() + "VirtualPanels.ini");
    } catch (...) {
        // A broken wall file must not keep the library from loading.
    }
}

} // namespace
