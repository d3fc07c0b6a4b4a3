// Discovery of the wall's panels, their default placement, the screen area
// and the identification picture.
#include "panora/ProjectTools/EPD/Panora.h"

#include "panora/ProjectTools/EPD/Libcanvas.h"

#include "platform/Platform.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <sys/stat.h>

namespace panora {

namespace {

bool RectEmpty(const _TEPD_RECT& r) {
    return r.right <= r.left || r.bottom <= r.top;
}

// An empty operand is ignored, so {0, 0, 0, 0} does not drag the result to the origin. {0, 0, 100,
// 50} and {100, 0, 200, 80} give {0, 0, 200, 80}.
_TEPD_RECT Union(const _TEPD_RECT& a, const _TEPD_RECT& b) {
    if (RectEmpty(a))
        return b;
    if (RectEmpty(b))
        return a;
    return _TEPD_RECT{std::min(a.left, b.left), std::min(a.top, b.top), std::max(a.right, b.right),
                      std::max(a.bottom, b.bottom)};
}

// Orders by left edge, then by top. Two nodes with the same corner compare as equal, and
// stable_sort then keeps their order.
bool TMultEPDSorting(const std::unique_ptr<TEPDNodeData>& a, const std::unique_ptr<TEPDNodeData>& b) {
    if (a->WorkArea().left != b->WorkArea().left)
        return a->WorkArea().left < b->WorkArea().left;
    return a->WorkArea().top < b->WorkArea().top;
}

// Why the panels do not fit a canvas of w x h (empty when they do): every
// place must lie inside it, which begins at the origin.
std::string CanvasProblem(const std::vector<std::unique_ptr<TEPDNodeData>>& nodes, int32_t w, int32_t h) {
    const auto text = [](const char* format, auto... args) {
        char line[256];
        snprintf(line, sizeof(line), format, args...);
        return std::string(line);
    };
    int32_t right = 0, bottom = 0;
    const TEPDNodeData* outside = nullptr;
    for (const auto& node : nodes) {
        const _TEPD_RECT& wa = node->WorkArea();
        if (wa.left < 0 || wa.top < 0)
            return text("panel %d begins at (%d, %d), outside the canvas %dx%d, which begins at (0, 0)",
                        static_cast<int32_t>(node->PanelId()), wa.left, wa.top, w, h);
        right = std::max(right, wa.right);
        bottom = std::max(bottom, wa.bottom);
        if (!outside && (wa.right > w || wa.bottom > h))
            outside = node.get();
    }
    if (!outside)
        return std::string();
    return text("the canvas %dx%d is smaller than the panels' bounding box %dx%d: panel %d reaches (%d, %d)", w, h,
                right, bottom, static_cast<int32_t>(outside->PanelId()), outside->WorkArea().right,
                outside->WorkArea().bottom);
}

} // namespace

TPanora::TPanora(uint32_t bufferNodeCount) : fu32BufferNodeCount(bufferNodeCount) {
    InitializeCriticalSection(&fstCSImage);
    InitializeCriticalSection(&fstCSGroup);
    fhWallImage = IMGAPICreateImage();
    fpProcessedBitmap->SetPixelFormat(pf24bit);
    GranteeCreateAPSubfolder("Log", &fstLogFolder);
    fstRawDataFile = fstLogFolder + "LoadFile";
}

TPanora::~TPanora() {
    // Teardown follows use: pending group work ends first, then the workers go while the nodes
    // still exist, then the nodes and the image. The locks go last, when nothing is left to take
    // them.
    WaitForPanoraReady();
    while (!flpGroupWorkers.empty())
        flpGroupWorkers.pop_back(); // the last first
    FreeEPDList();
    if (fhWallImage)
        IMGAPIReleaseImage(fhWallImage);
    DeleteCriticalSection(&fstCSGroup);
    DeleteCriticalSection(&fstCSImage);
}

// Completes a bare name with a colon, "E" becoming "E:", and leaves a name that already has one
// alone. A node with a bad status is destroyed here and null returned, so callers must test before
// they add it to the list.
std::unique_ptr<TEPDNodeData> TPanora::AddEPDNodeData(std::string name) {
    if (name.find(':') == std::string::npos)
        name += ":";
    auto node = std::make_unique<TEPDNodeData>(name, static_cast<int>(fu32BufferNodeCount));
    if (!node->GetEPDStatus())
        return nullptr;
    return node;
}

void TPanora::FreeEPDList() {
    // No group task may still serve a node that goes now.
    WaitForPanoraReady();
    fstLayout.ClearDetectedGroupData();
    flpNodes.clear();
    fstScreenArea = _TEPD_RECT{0, 0, 0, 0};
    fbOnCanvas = false;
    fstCanvasError.clear();
}

// Rebuilds the wall from nothing: local drives first, then at most one net device, then placement.
// The result is true only when at least one node was found and no exception came up; nodes added
// before an exception stay in the list.
bool TPanora::ScanDriverList() {
    EPDHANDLE scanner = VellinCreate(2);
    FreeEPDList();
    bool found = false;
    try {
        char list[256] = {};
        // Each of the first n characters is one drive letter. Without a scanner n is 0 and the net
        // step is skipped as well, so the scan ends with false.
        const int n = scanner ? EPDAPIScanDriverList(scanner, list, sizeof(list)) : 0;
        for (int i = 0; i < n; ++i) {
            char name[4];
            snprintf(name, sizeof(name), "%c:", list[i]);
            if (auto node = AddEPDNodeData(name)) {
                std::string fw, lut;
                if (ReadVersionBlock(node->Handle(), fw, lut)) {
                    ShowDebugMessageM("[%s] FW  Version : %s.\n\r", node->DriveName().c_str(), fw.c_str());
                    ShowDebugMessageM("[%s] LUT Version : %s.\n\r", node->DriveName().c_str(), lut.c_str());
                }
                flpNodes.push_back(std::move(node));
            }
        }
        // The net entry points can be null, so each is tested before it is called.
        if (EPDAPINetGetDeviceNo && scanner) {
            const int count = EPDAPINetGetDeviceNo(scanner);
            ShowDebugMessageM("Net Epd Device No (%d).\n\r", count);
            if (count != 0 && EPDAPINetGetDeviceIPAddress) {
                char address[512] = {};
                // The last argument carries the number 512 itself in a pointer-typed parameter,
                // not the address of a size.
                EPDAPINetGetDeviceIPAddress(scanner, nullptr, address,
                                            reinterpret_cast<void*>(static_cast<uintptr_t>(sizeof(address))));
                // Ends the text even if the call has filled the whole buffer.
                address[sizeof(address) - 1] = 0;
                ShowDebugMessageM("IP Address (%s).\n\r", address);
                if (auto node = AddEPDNodeData(address))
                    flpNodes.push_back(std::move(node));
            }
        }
        if (!flpNodes.empty()) {
            // Remapping comes before the area because ResetWorkAreaInfoData stacks the panels only
            // when no group was detected.
            fstLayout.RemappingEPDList(flpNodes);
            fstScreenArea = CalculateScreenArea();
            ShowFWInfo();
            found = true;
        }
    } catch (...) {
        found = false;
    }
    // Outside the try block, so the scanner is released after an exception too.
    if (scanner)
        VellinRelease(scanner);
    return found;
}

void TPanora::ShowFWInfo() {
    for (const auto& node : flpNodes) {
        std::string fw, lut;
        if (ReadVersionBlock(node->Handle(), fw, lut)) {
            ShowDebugMessageM("[%s] FW  Version : %s.\n\r", node->DriveName().c_str(), fw.c_str());
            ShowDebugMessageM("[%s] LUT Version : %s.\n\r", node->DriveName().c_str(), lut.c_str());
        }
        ShowDebugMessageM("[%s] Wbf         : RunType(%d), FPLotNumber(%d).\n\r", node->DriveName().c_str(),
                          node->GetSystemInfoData()->u32RunType, node->GetSystemInfoData()->u32FPLotNumber);
    }
}

_TEPD_RECT TPanora::CalculateScreenArea() {
    _TEPD_RECT r{0, 0, 0, 0};
    fbOnCanvas = false;
    fstCanvasError.clear();
    if (flpNodes.empty()) {
        ShowDebugMessageM("No EPD Info.\n\r");
    } else {
        std::stable_sort(flpNodes.begin(), flpNodes.end(), TMultEPDSorting);
        ResetWorkAreaInfoData();
        std::stable_sort(flpNodes.begin(), flpNodes.end(), TMultEPDSorting);
        for (const auto& node : flpNodes) {
            const _TEPD_RECT& wa = node->WorkArea();
            ShowDebugMessageM("Sorted EPD: %s - LT(%d, %d), BR(%d, %d).\n\r", node->DriveName().c_str(), wa.left,
                              wa.top, wa.right, wa.bottom);
            if (RectEmpty(r))
                r = _TEPD_RECT{0, 0, wa.left, wa.top};
            r = Union(r, wa);
        }
    }
    ShowDebugMessageM("Union Rect LT(%u, %u), RB(%u, %u).\n\r", r.left, r.top, r.right, r.bottom);
    int32_t w = 0, h = 0;
    if (!flpNodes.empty() && Canvas(w, h)) {
        fstCanvasError = CanvasProblem(flpNodes, w, h);
        if (fstCanvasError.empty()) {
            r = _TEPD_RECT{0, 0, w, h};
            fbOnCanvas = true;
            ShowDebugMessageM("Canvas WH(%d, %d).\n\r", w, h);
        } else {
            ShowDebugMessageM("[%s] %s; the wall is its panels' bounding box.\n\r", "ERROR", fstCanvasError.c_str());
        }
    }
    return r;
}

// Default placement: one column with its left edge at 0, in which the panel ID picks the row. Once
// the layout has detected a group, its placement stands and nothing is changed here.
void TPanora::ResetWorkAreaInfoData() {
    if (fstLayout.GetDetectedGroupCount() > 0)
        return;
    const int64_t count = static_cast<int64_t>(flpNodes.size());
    for (const auto& node : flpNodes) {
        // A panel without an ID keeps the area its controller reports.
        if (node->PanelId() == kNoPanelId)
            continue;
        const int64_t w = node->GetSystemInfoData()->u32Width;
        const int64_t h = node->GetSystemInfoData()->u32Height;
        // Among four nodes of height 600, ID 1 gets top 600, or in inverse order row 2 and top
        // 1200. The count includes nodes without an ID. The arithmetic is signed, so in inverse
        // order an ID of 5 gives row -2 and top -1200.
        const int64_t i = fstSettings.bInverseOrder ? count - 1 - int64_t(node->PanelId()) : int64_t(node->PanelId());
        const int64_t top = i * h;
        // Computed in 64 bits so that an extreme ID is noticed instead of wrapping; such a panel
        // keeps the area it has.
        if (top < INT32_MIN || top + h > INT32_MAX)
            continue;
        node->SetRotateAngle(0); // stacked as the controllers report, unturned
        node->SetWorkArea(
            _TEPD_RECT{0, static_cast<int32_t>(top), static_cast<int32_t>(w), static_cast<int32_t>(top + h)});
    }
}

void TPanora::IdentifyEPD(uint32_t mode) {
    if (flpNodes.empty()) {
        ShowDebugMessageM("No EPD Info\n\r");
        return;
    }
    try {
        const int width = fstScreenArea.right - fstScreenArea.left;
        const int height = fstScreenArea.bottom - fstScreenArea.top;
        TBitmap& canvas = OwnProcessedBitmap();
        canvas.SetPixelFormat(pf24bit);
        canvas.SetSizeForOverwrite(std::max(width, 0), std::max(height, 0));
        LibClearCanvas(&canvas, 0x00FFFFFF);
        std::vector<TTextBlock> blocks;
        for (const auto& node : flpNodes) {
            const _TEPD_RECT& wa = node->WorkArea();
            auto line = [](const char* format, auto... args) {
                char text[160];
                snprintf(text, sizeof(text), format, args...);
                return std::string(text);
            };
            const bool vertical = TEPDNodeData::EPDNodeFlagIsMatch(node->NodeFlag(), CCF_FLIP_V);
            const bool horizontal = TEPDNodeData::EPDNodeFlagIsMatch(node->NodeFlag(), CCF_FLIP_H);
            // Placed relative to the screen area, which the picture covers.
            blocks.push_back(TTextBlock{
                wa.left - fstScreenArea.left,
                wa.top - fstScreenArea.top,
                {line("Panel ID   : 0x%02X", node->PanelId()), line("Drive      : (%s)", node->DriveName().c_str()),
                 line("Area       : LT(%d, %d), RB(%d, %d)", wa.left, wa.top, wa.right, wa.bottom),
                 line("Resolution : Width(%d), Height(%d)", node->WorkWidth(), node->WorkHeight()),
                 line("Flip       : Vertical(%s), Horizontal(%s)", vertical ? "True" : "False",
                      horizontal ? "True" : "False"),
                 line("Temperature: %d C", node->GetTemperatureValue())}});
        }
        LibDrawTextBlocks(&canvas, blocks);
        IMGAPIFromBitmap(fhWallImage, &canvas);
        fbCaptioned = false;
        uint32_t flags = 0;
        TBitmap* processed = ProcessImage(fhWallImage, fstScreenArea, DM_GRAY_256, true, &flags);
        fbWholeNext = true; // each panel shows itself, also when it showed the same before
        SendSliceImage(processed, false, DM_GRAY_256, mode, flags);
    } catch (...) {
    }
}

void TPanora::DumpEPDList(TStrings* lines) {
    for (const auto& node : flpNodes)
        node->DumpEPDInfo(lines);
}

// Falls back to the whole work area when no monitor is listed.
_TEPD_RECT TPanora::GetMonitorTRect(int index) {
    const std::vector<RECT> monitors = platform::monitors();
    if (monitors.empty()) {
        const RECT all = MTGetScreenWorkArea();
        return _TEPD_RECT{all.left, all.top, all.right, all.bottom};
    }
    // The index is clamped rather than refused: with two monitors, -1 gives the first and 5 the
    // second.
    const RECT& m = monitors[static_cast<size_t>(std::clamp<int>(index, 0, int(monitors.size()) - 1))];
    return _TEPD_RECT{m.left, m.top, m.right, m.bottom};
}

void TPanora::SetCanvas(int32_t width, int32_t height) {
    WaitForPanoraReady();
    fi32CanvasWidth = std::max(width, 0);
    fi32CanvasHeight = std::max(height, 0);
    fstScreenArea = CalculateScreenArea();
}

bool TPanora::Canvas(int32_t& width, int32_t& height) const {
    const bool own = fi32CanvasWidth > 0 && fi32CanvasHeight > 0;
    width = own ? fi32CanvasWidth : fstLayout.CanvasWidth();
    height = own ? fi32CanvasHeight : fstLayout.CanvasHeight();
    return width > 0 && height > 0;
}

// Waits first, because remapping changes nodes that a group task may still be using. The area is
// computed again after the remapping, in the same order as in ScanDriverList. Returns the number
// of groups from the remapping.
uint32_t TPanora::LoadPanelLayout(const std::string& path) {
    WaitForPanoraReady();
    fstLayout.LoadPanelLayout(path);
    const uint32_t groups = fstLayout.RemappingEPDList(flpNodes);
    fstScreenArea = CalculateScreenArea();
    return groups;
}

// The node stays owned by the list, so the pointer is good only until the next FreeEPDList, which
// a new scan also calls. An index out of range gives null.
TEPDNodeData* TPanora::APIGetEPDNodeData(int index) const {
    return index >= 0 && index < GetEPDNodeCount() ? flpNodes[static_cast<size_t>(index)].get() : nullptr;
}

// Compares addresses, not contents; null or a node of an earlier scan gives -1.
int TPanora::IndexOf(const TEPDNodeData* node) const {
    for (size_t i = 0; i < flpNodes.size(); ++i)
        if (flpNodes[i].get() == node)
            return static_cast<int>(i);
    return -1;
}

// One unfinished node makes this false; an empty wall counts as done.
bool TPanora::CheckAllNodesIsUpdateDone() {
    for (const auto& node : flpNodes)
        if (!node->GetIsUpdateDone())
            return false;
    return true;
}

// Colour needs every panel to support it. An empty wall gives true, so callers that need a panel
// must check the count as well.
bool TPanora::GetIsSupportColorMode() {
    for (const auto& node : flpNodes)
        if (!node->GetIsSupportColorMode())
            return false;
    return true;
}

void TPanora::SetAutoPMICCtrl(bool on) {
    for (const auto& node : flpNodes)
        node->SetAutoPMICCtrl(on);
}

// The first node answers for the whole wall, here and in the mode lookups below. After
// CalculateScreenArea that is the leftmost node, the upper one on a tie. An empty wall adds
// nothing to the list and returns 0.
int TPanora::APIGetAllUpdateModeToTString(TStrings* list) {
    return flpNodes.empty() ? 0 : flpNodes.front()->APIGetAllUpdateModeToTString(list);
}

uint32_t TPanora::APIGetUpdateMode(const std::string& name) {
    return flpNodes.empty() ? kDefaultMode : flpNodes.front()->APIGetUpdateMode(name);
}

uint32_t TPanora::APIGetIndexOfUpdateMode(int value) {
    return flpNodes.empty() ? kDefaultMode : static_cast<uint32_t>(flpNodes.front()->APIGetIndexOfUpdateMode(value));
}

uint32_t TPanora::APIGetDefaultClearMode() {
    return flpNodes.empty() ? kDefaultMode : static_cast<uint32_t>(flpNodes.front()->APIGetDefaultClearMode());
}

uint32_t TPanora::APIGetDefaultA2Mode() {
    return flpNodes.empty() ? kDefaultMode : static_cast<uint32_t>(flpNodes.front()->APIGetDefaultA2Mode());
}

void TPanora::APISetTemperature(int t) {
    for (auto it = flpNodes.rbegin(); it != flpNodes.rend(); ++it)
        (*it)->SetTemperatureValue(t);
}

int32_t TPanora::APIGetTemperature() {
    // An empty wall has no temperature to average: 0.
    if (flpNodes.empty())
        return 0;
    int64_t sum = 0;
    for (auto it = flpNodes.rbegin(); it != flpNodes.rend(); ++it) {
        // The group lock is taken anew for each node, so group work can get in between two
        // readings.
        MTProtectStart(&fstCSGroup);
        sum += (*it)->GetTemperatureValue(); // under the node's own handle lock too
        MTProtectEnd(&fstCSGroup);
    }
    // Integer division drops the fraction toward zero: 24, 25 and 25 give 24, and -1 and -2 give
    // -1.
    return static_cast<int32_t>(sum / static_cast<int64_t>(flpNodes.size()));
}

// Loads the table once and hands every node the same bytes. The nodes receive an address inside
// flpLUTStream, which a later load or reset makes invalid, so they are always given the new one
// before this returns.
void TPanora::SetLUTTableBufferf(const std::string& path) {
    struct stat info {};
    if (!path.empty() && stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode)) {
        // A path already loaded is not read again, so changes to that file go unnoticed until
        // another path, or an empty one, has been set in between.
        if (path != fstLUTPath || !flpLUTStream) {
            fstLUTPath = path;
            if (!flpLUTStream)
                flpLUTStream = std::make_unique<TMemoryStream>();
            // A failed load keeps the previous bytes, so they are cleared here; otherwise the
            // nodes would get the old table under the new path.
            if (!flpLUTStream->LoadFromFile(path))
                flpLUTStream->SetSize(0);
        }
    } else {
        // An empty path is the regular way to drop the table and is not reported.
        if (!path.empty())
            ShowDebugMessageM("No found LUT file (%s)!!", path.c_str());
        fstLUTPath.clear();
        flpLUTStream.reset();
    }
    const uint8_t* data = flpLUTStream ? flpLUTStream->Memory() : nullptr;
    const uint32_t size = flpLUTStream ? static_cast<uint32_t>(flpLUTStream->Size()) : 0;
    for (auto it = flpNodes.rbegin(); it != flpNodes.rend(); ++it)
        (*it)->SetLUTBuffer(data, size);
}

// Writes the byte-by-byte difference of two logged files of equal size. The result tells whether
// that difference was saved, not whether the files match: matching files give a file of zeros and
// true.
bool TPanora::CompareLogFile(const std::string& name) {
    try {
        const std::string source = fstRawDataFile + ".bin";
        const std::string target = fstLogFolder + "LoadRAWFile.bin";
        TMemoryStream a, b;
        if (!a.LoadFromFile(source)) {
            ShowDebugMessageM("Original file (%s) no found!!", source.c_str());
            return false;
        }
        if (!b.LoadFromFile(target)) {
            ShowDebugMessageM("Target file (%s) no found!!", target.c_str());
            return false;
        }
        if (a.Size() != b.Size()) {
            ShowDebugMessageM("The size is not equal (%d vs. %d)", static_cast<int>(a.Size()),
                              static_cast<int>(b.Size()));
            return false;
        }
        TMemoryStream out;
        out.SetSize(a.Size());
        // Target minus source, modulo 256: 3 minus 5 is stored as 254, and equal bytes as 0.
        for (int64_t i = 0; i < a.Size(); ++i)
            out.Memory()[i] = static_cast<uint8_t>(b.Memory()[i] - a.Memory()[i]);
        return out.SaveToFile(name + ".bin");
    } catch (...) {
        return false;
    }
}

} // namespace panora
