/*
 * Gives the program its own function pointers, null at start and named like the library's exports,
 * and fills them from Vellin.dll at run time. The names in Vellinexports.def are expanded twice,
 * once into pointer variables and once into table rows that pair each variable's address with its
 * export name. IMVellinInitial has to succeed before a call goes through a pointer, and even then
 * single pointers can be null. The two query functions read the same table to turn null pointers
 * back into names a caller can report.
 */
#include "panora/ProjectTools/EPD/Vellinbinding.h"

namespace panora {

// Names, not expressions: they cannot be put in parentheses.
#define VELLIN_EXPORT(name) decltype(&::name) name = nullptr; // NOLINT(bugprone-macro-parentheses)
#include "panora/ProjectTools/EPD/Vellinexports.def"
#undef VELLIN_EXPORT

// These pointers have no row in gstDLLEntryTable, so IMVellinMissing cannot report them; a caller
// has to test the pointer itself for null. decltype only takes the type from the library's header,
// so no link to the function is needed.
decltype(&::VellinSetMessagePump) VellinSetMessagePump = nullptr;
decltype(&::VellinSetLogSink) VellinSetLogSink = nullptr;
decltype(&::VellinSetDeviceNotice) VellinSetDeviceNotice = nullptr;
decltype(&::VellinAttachVirtualPanels) VellinAttachVirtualPanels = nullptr;
decltype(&::VellinGetDevicePath) VellinGetDevicePath = nullptr;
decltype(&::IMGAPIOpenImageFor) IMGAPIOpenImageFor = nullptr;
decltype(&::IMGAPIScaleIntoBitmap) IMGAPIScaleIntoBitmap = nullptr;

HMODULE gDllHndVellin = nullptr;
const char* const gstVellinDLLFile = "Vellin.dll";

// Inside this namespace the plain name means the pointer variable, not the library's function, so
// each row holds the place where the address is to be stored.
#define VELLIN_EXPORT(name) {reinterpret_cast<void**>(&name), #name}, // NOLINT(bugprone-macro-parentheses)
// The size counts the closing null row, which leaves room for 128 names; with fewer, the rest of
// the array is null rows too. The same 129 stands in the header and in the LoadDLLEntryTable call,
// so change them together.
const _TDLL_ENTRY_TABLE gstDLLEntryTable[129] = {
#include "panora/ProjectTools/EPD/Vellinexports.def"
    {nullptr, nullptr},
};
#undef VELLIN_EXPORT

int IMVellinInitial() {
    // The handle doubles as the "already bound" mark: a repeated call leaves the pointers
    // untouched.
    if (gDllHndVellin)
        return 1;
    std::string folder;
    GetAPWorkFullPath(folder);
    // The file name is appended directly, so the folder has to end with a separator.
    const std::string path = folder + gstVellinDLLFile;
    gDllHndVellin = LoadLibraryA(path.c_str());
    if (!gDllHndVellin) {
        ShowDebugMessageM("[%s] Can't load DLL (%s).\n\r", "ERROR", gstVellinDLLFile);
        return 0;
    }
    LoadDLLEntryTable(gDllHndVellin, gstDLLEntryTable, 129);
    // GetProcAddress gives null for a name the library does not export, so a library without these
    // still loads and the result is still 1.
    VellinSetMessagePump =
        reinterpret_cast<decltype(VellinSetMessagePump)>(GetProcAddress(gDllHndVellin, "VellinSetMessagePump"));
    VellinSetLogSink = reinterpret_cast<decltype(VellinSetLogSink)>(GetProcAddress(gDllHndVellin, "VellinSetLogSink"));
    VellinSetDeviceNotice =
        reinterpret_cast<decltype(VellinSetDeviceNotice)>(GetProcAddress(gDllHndVellin, "VellinSetDeviceNotice"));
    VellinAttachVirtualPanels = reinterpret_cast<decltype(VellinAttachVirtualPanels)>(
        GetProcAddress(gDllHndVellin, "VellinAttachVirtualPanels"));
    VellinGetDevicePath =
        reinterpret_cast<decltype(VellinGetDevicePath)>(GetProcAddress(gDllHndVellin, "VellinGetDevicePath"));
    IMGAPIOpenImageFor =
        reinterpret_cast<decltype(IMGAPIOpenImageFor)>(GetProcAddress(gDllHndVellin, "IMGAPIOpenImageFor"));
    IMGAPIScaleIntoBitmap =
        reinterpret_cast<decltype(IMGAPIScaleIntoBitmap)>(GetProcAddress(gDllHndVellin, "IMGAPIScaleIntoBitmap"));
    return 1;
}

int IMVellinRelease() {
    // Unloading here would leave the pointers aimed at code that is gone, while a handle still set
    // would keep IMVellinInitial from binding them again.
    return 1;
}

// Each entry is the address of a pointer variable, not the function's address held in it. If
// &VellinCreate is bound and &IMGAPIFlip is null, the result is {"IMGAPIFlip"}. Names come back in
// the order given.
std::vector<std::string> IMVellinMissing(std::initializer_list<const void*> entries) {
    std::vector<std::string> missing;
    for (const void* entry : entries) {
        for (const _TDLL_ENTRY_TABLE& row : gstDLLEntryTable) {
            // The address is compared first, so a pointer is read only in its own row. An address
            // found in no row adds nothing to the result.
            if (row.lppProcAddr == entry && !*row.lppProcAddr) {
                missing.push_back(row.lpszProcName);
                break;
            }
        }
    }
    return missing;
}

std::vector<std::string> IMVellinWallMissing() {
    // Only variables with a table row belong here: &VellinGetDevicePath would compile but never be
    // reported. Before the library is loaded, the whole list comes back.
    return IMVellinMissing({&VellinCreate,
                            &VellinRelease,
                            &EPDAPIScanDriverList,
                            &EPDAPIGetDriveSystemInfoData,
                            &EPDAPICheckPortIsReady,
                            &EPDAPICheckUpdateDone,
                            &EPDAPIGetImageBufferNode,
                            &EPDAPISendAndUpdate,
                            &EPDAPIUpdateDisplayArea,
                            &EPDAPIWaitForPanelReady,
                            &EPDAPIRect2RectData,
                            &EPDAPIRectData2Rect,
                            &EPDAPIReadFlash,
                            &EPDAPIWriteFlash,
                            &EPDAPIEraseFlash,
                            &EPDAPIGetFlashInfo,
                            &EPDCmdGetTemperature,
                            &EPDCmdSetTemperature,
                            &EPDAPIPMICControl,
                            &EPDCmdColorIsSupported,
                            &EPDAPISetDefaultFGColor,
                            &EPDAPISetDefaultBGColor,
                            &EPDCmdColorAlgGetBufferAddr,
                            &EPDCmdColorAlgGetBufferSize,
                            &EPDAPIGetDefaultA2Mode,
                            &EPDAPIGetDefaultClearMode,
                            &EPDAPIGetDefaultUpdateMode,
                            &EPDAPIGetUpdateModeNo,
                            &EPDAPIGetNthUpdateModeData,
                            &EPDAPIGetIndexOfUpdateModeDataByName,
                            &EPDAPIGetIndexOfUpdateModeData,
                            &EPDAPIGetWorkArea,
                            &IMGAPICreateImage,
                            &IMGAPIReleaseImage,
                            &IMGAPIOpenImage,
                            &IMGAPIGetWidth,
                            &IMGAPIGetHeight,
                            &IMGAPIGetPixelFormat,
                            &IMGAPIGetScanLine,
                            &IMGAPIFromBitmap,
                            &IMGAPIToBitmap,
                            &IMGAPIScale,
                            &IMGAPIResample,
                            &IMGAPIRotate,
                            &IMGAPIFlip,
                            &IMGAPIGray,
                            &IMGAPIDitherFloydSteinberg,
                            &IMGAPIDitherThreshold,
                            &IMGAPIDitherOrdered,
                            &IMGAPICopyRect,
                            &IMGAPIPastFrom,
                            &IMGAPIFillColor,
                            &IMGAPIFromFIBitmap,
                            &IMGAPIToRGB24});
}

} // namespace panora
