// A ".pis" layout file loaded by the wall core, then matched to a wall
// without panels (a layout names panels that may not be there).
#include "panora/ProjectTools/EPD/TEPDGroupList.h"
#include "tests/fuzz/FuzzFile.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    panora::TEPDGroupList layout;
    layout.LoadPanelLayout(FuzzFile(data, size, "wall.pis"));
    layout.DumpPanelInfoDatas();
    const std::vector<std::unique_ptr<panora::TEPDNodeData>> none;
    layout.RemappingEPDList(none);
    for (uint32_t g = 0; g < layout.GetDetectedGroupCount(); ++g)
        if (!layout.GetDetectedGroupData(g))
            __builtin_trap();
    return 0;
}
