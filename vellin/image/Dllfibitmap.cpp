/*
 * Binds FreeImage at run time into two global structs of function pointers, which start out null.
 * Two tables pair the address of each slot with an export name, and the same tables drive both the
 * binding and the clearing, so a slot added to a table takes part in both. The module handle is
 * the only load state: while it is set, another load changes nothing and reports success. Loads
 * are not counted, so a single free undoes them all.
 */
#include "vellin/image/Dllfibitmap.h"

#include "common/Mytools.h"

#include <iterator>
#include <string>

TFreeImageApi gstFreeImage{};
TFreeImageProbeApi gstFreeImageProbe{};

namespace {

HMODULE ghFreeImageDll = nullptr;
const char* const gstFreeImageDllFile = "FreeImage.dll";

// The 64-bit library exports the plain names, not the decorated 32-bit ones.
#define FREEIMAGE_ROW(name)                                                                                            \
    { reinterpret_cast<void**>(&gstFreeImage.name), "FreeImage_" #name }
// A row such as Load pairs the address of gstFreeImage.Load with the name "FreeImage_Load". The
// table is const, but the slots it points to stay writable.
const _TDLL_ENTRY_TABLE kFreeImageTable[] = {
    FREEIMAGE_ROW(Load),
    FREEIMAGE_ROW(Save),
    FREEIMAGE_ROW(Unload),
    FREEIMAGE_ROW(Allocate),
    FREEIMAGE_ROW(Clone),
    FREEIMAGE_ROW(GetVersion),
    FREEIMAGE_ROW(GetBPP),
    FREEIMAGE_ROW(GetColorType),
    FREEIMAGE_ROW(GetColorsUsed),
    FREEIMAGE_ROW(GetDIBSize),
    FREEIMAGE_ROW(GetFileType),
    FREEIMAGE_ROW(GetHeight),
    FREEIMAGE_ROW(GetLine),
    FREEIMAGE_ROW(GetMemorySize),
    FREEIMAGE_ROW(GetPalette),
    FREEIMAGE_ROW(GetPitch),
    FREEIMAGE_ROW(GetWidth),
    FREEIMAGE_ROW(Dither),
    FREEIMAGE_ROW(Threshold),
    FREEIMAGE_ROW(Rescale),
    FREEIMAGE_ROW(MakeThumbnail),
    FREEIMAGE_ROW(RescaleRect),
    FREEIMAGE_ROW(ConvertTo4Bits),
    FREEIMAGE_ROW(ConvertTo8Bits),
    FREEIMAGE_ROW(ConvertToGreyscale),
    FREEIMAGE_ROW(ConvertTo24Bits),
    FREEIMAGE_ROW(ConvertTo16Bits565),
    FREEIMAGE_ROW(FlipHorizontal),
    FREEIMAGE_ROW(FlipVertical),
    FREEIMAGE_ROW(Rotate),
    FREEIMAGE_ROW(RotateClassic),
    FREEIMAGE_ROW(RotateEx),
    FREEIMAGE_ROW(AcquireMemory),
    FREEIMAGE_ROW(CloseMemory),
    FREEIMAGE_ROW(LoadFromMemory),
    FREEIMAGE_ROW(OpenMemory),
    FREEIMAGE_ROW(ReadMemory),
    FREEIMAGE_ROW(SaveToMemory),
    FREEIMAGE_ROW(SeekMemory),
    FREEIMAGE_ROW(TellMemory),
    FREEIMAGE_ROW(WriteMemory),
    FREEIMAGE_ROW(Copy),
    FREEIMAGE_ROW(Paste),
    FREEIMAGE_ROW(CreateView),
    FREEIMAGE_ROW(GetBits),
    FREEIMAGE_ROW(GetScanLine),
    FREEIMAGE_ROW(GetPixelIndex),
    FREEIMAGE_ROW(SetPixelColor),
};
#undef FREEIMAGE_ROW
constexpr int kFreeImageRows = static_cast<int>(std::size(kFreeImageTable));
// Together the two checks stop the build when a slot is added to the struct without a row here, or
// a row without a slot.
static_assert(kFreeImageRows == 48, "one row per slot");
static_assert(sizeof(TFreeImageApi) == 48 * sizeof(void*), "one slot per row");

const _TDLL_ENTRY_TABLE kFreeImageProbeTable[] = {
    {reinterpret_cast<void**>(&gstFreeImageProbe.HasPixels), "FreeImage_HasPixels"},
    {reinterpret_cast<void**>(&gstFreeImageProbe.FIFSupportsNoPixels), "FreeImage_FIFSupportsNoPixels"},
};
constexpr int kFreeImageProbeRows = static_cast<int>(std::size(kFreeImageProbeTable));

} // namespace

bool FreeImageDllLoad() {
    if (ghFreeImageDll)
        return true;
    std::string path;
    GetAPWorkFullPath(path);
    path += gstFreeImageDllFile;
    ShowDebugMessageM("Load DLL (%s).\n\r", path.c_str());
    ghFreeImageDll = LoadLibraryA(path.c_str());
    if (!ghFreeImageDll) {
        ShowDebugMessageM("Get Free Image DLL(%s) Fail.(%s)", path.c_str(), GetErrorString().c_str());
        return false;
    }
    // A name the build lacks stays null and is logged; the others still serve.
    LoadDLLEntryTable(ghFreeImageDll, kFreeImageTable, kFreeImageRows);
    LoadDLLEntryTable(ghFreeImageDll, kFreeImageProbeTable, kFreeImageProbeRows);
    return true;
}

// The slots are released while the module is still loaded, so none is left pointing into code that
// FreeLibrary has unmapped.
void FreeImageDllFree() {
    ReleaseDLLEntryTable(ghFreeImageDll, kFreeImageTable, kFreeImageRows);
    ReleaseDLLEntryTable(ghFreeImageDll, kFreeImageProbeTable, kFreeImageProbeRows);
    if (ghFreeImageDll)
        FreeLibrary(ghFreeImageDll);
    // Without this reset the next FreeImageDllLoad would return true at once and leave the slots
    // null.
    ghFreeImageDll = nullptr;
}

HMODULE FreeImageDllModule() {
    return ghFreeImageDll;
}
