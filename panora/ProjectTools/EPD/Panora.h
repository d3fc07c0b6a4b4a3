// The wall: the panels found, their layout and groups, the screen area that
// one picture covers, and the ways a picture reaches every panel.
#pragma once

#include "panora/ProjectTools/EPD/Caption.h"
#include "panora/ProjectTools/EPD/Sandboxdecode.h"
#include "panora/ProjectTools/EPD/TEDPNodeData.h"
#include "panora/ProjectTools/EPD/TEPDGroupList.h"

#include "common/Dithertools.h"

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace panora {

// Contain and cover keep the picture's aspect ratio: the whole picture as
// large as it fits on the background, or the whole area filled and the
// overflow cut, both centred.
enum TProcessMode : int32_t { pmAutoScale = 0, pmCenter = 1, pmKeepLeftTop = 2, pmContain = 3, pmCover = 4 };

// A restore as asked: the backup, the region to write (UFM_FW or UFM_LUT),
// and what the caller names.
struct TRestoreRequest {
    std::string stBackup;
    uint32_t u32Mode = 0;
    uint32_t u32PanelId = kNoPanelId; // the target; kNoPanelId: the panel the record names
    std::string stRegion;             // what a backup without a record holds: "fw" or "lut"
    bool bForce = false;              // accept a controller on another device path
};

// The answer of a restore check; every verdict but rvOk is a refusal.
enum TRestoreVerdict : int {
    rvOk,
    rvNeedsNames, // no record: the region and the panel must be named
    rvUnreadable, // the backup or its record cannot be read
    rvRegion,     // the backup holds another region than the one asked
    rvRange,      // its address or length is not the target's region
    rvCrc,        // its bytes are not the ones the record counted
    rvNoPanel,    // the target panel is not on the wall
    rvController, // the target's controller is of another kind
    rvDevice,     // the target sits on another device path (--force takes it)
};
struct TRestoreCheck {
    TRestoreVerdict eVerdict = rvOk;
    std::string stMessage;          // why, naming the panel and what to do
    TEPDNodeData* lpNode = nullptr; // the target, once found
    uint32_t u32Address = 0;        // where the backup goes
    bool bRecord = false;           // the backup has its record
    bool bDeviceMoved = false;      // accepted on another device path
};

// The settings a send works with; each send takes a copy when it starts.
struct TPanoraSettings {
    bool bAutoRotateOutput = false;
    int32_t i32OutputAngle = 0;
    bool bAutoRotateSource = false;
    int32_t i32SourceAngle = 0;
    bool bWaitPerPanel = false;
    bool bCaptureFullySize = true;
    bool bOutputProcessed = false;
    uint32_t u32RawDataModeFlag = 0;
    bool bFWSyncMode = false;
    bool bInverseOrder = false;
    bool bTopToDown = false;
    TProcessMode eProcessMode = pmAutoScale;
    TColor stBackgroundColor = 0x00FFFFFF;
    bool bDumpRawData = true;
    // The whole wall dithered once after the fit (IDA_*; -1: every panel
    // dithers its own part), across panel borders, toward each panel's levels.
    int32_t i32WallDither = -1;
    bool bSerpentine = false;
    // Tone for the glass, on grey pictures, after the fit.
    TToneParams stTone;
    // Updates of what changed, panel by panel.
    TPartialRules stPartial;
    // Each panel keeps a copy of its picture for the window to draw; a
    // program without a window spares the wall that memory.
    bool bKeepPreviews = true;
    // A caption band under pictures from files, pages and uploads: "{name}",
    // "{date}" and "{time}" filled in; empty: none.
    std::string stCaption;
    // Called in FW sync mode once every panel of a group holds its picture,
    // before the update command: a caller may hold the update back (to a
    // time that other walls share).
    std::function<void()> fnBeforeSyncUpdate;
};

class TPanora {
public:
    explicit TPanora(uint32_t bufferNodeCount);
    ~TPanora();
    TPanora(const TPanora&) = delete;
    TPanora& operator=(const TPanora&) = delete;

    // ---- discovery and screen area ----
    bool ScanDriverList();
    std::unique_ptr<TEPDNodeData> AddEPDNodeData(std::string name);
    void FreeEPDList();
    _TEPD_RECT CalculateScreenArea();
    void ResetWorkAreaInfoData();
    const _TEPD_RECT& ScreenArea() const { return fstScreenArea; }
    // The whole wall's size when this wall drives only a part of it, its
    // panels placed in the whole (0 x 0: none set; the layout's own canvas
    // then counts). A picture is then fitted, toned and dithered over the
    // whole canvas, as a wall of all of it would, and only the panels' places
    // are cut out of it.
    void SetCanvas(int32_t width, int32_t height);
    // The canvas in force: the one set, else the layout's; false without one.
    bool Canvas(int32_t& width, int32_t& height) const;
    // Whether the screen area is the canvas in force.
    bool OnCanvas() const { return fbOnCanvas; }
    // Why the canvas in force cannot be the wall: a panel lies outside it
    // (empty when it can, or without one). The wall is then the panels'
    // bounding box, as without a canvas.
    const std::string& CanvasError() const { return fstCanvasError; }
    void IdentifyEPD(uint32_t mode);
    void ShowFWInfo();
    void DumpEPDList(TStrings* lines);
    _TEPD_RECT GetMonitorTRect(int index);
    uint32_t LoadPanelLayout(const std::string& path);
    int APIGetEPDNo() const { return GetEPDNodeCount(); }
    int GetEPDNodeCount() const { return static_cast<int>(flpNodes.size()); }
    TEPDNodeData* APIGetEPDNodeData(int index) const;
    const TEPDGroupList& Layout() const { return fstLayout; }
    bool CheckAllNodesIsUpdateDone();
    bool GetIsSupportColorMode();
    void SetAutoPMICCtrl(bool on);
    int APIGetAllUpdateModeToTString(TStrings* list);
    uint32_t APIGetUpdateMode(const std::string& name);
    uint32_t APIGetIndexOfUpdateMode(int value);
    uint32_t APIGetDefaultClearMode();
    uint32_t APIGetDefaultA2Mode();
    void APISetTemperature(int t);
    int32_t APIGetTemperature();

    // ---- settings ----
    TPanoraSettings& Settings() { return fstSettings; }
    const TPanoraSettings& Settings() const { return fstSettings; }
    // Loads a look-up table file (once per path) and hands each panel its
    // copy; a missing file empties every panel's table.
    void SetLUTTableBufferf(const std::string& path);
    // The byte difference of the last send's raw data and the Log folder's
    // "LoadRAWFile.bin", into name + ".bin".
    bool CompareLogFile(const std::string& name);

    // ---- flash ----
    struct TUpgradeState {
        uint32_t u32Remain;
        uint32_t u32Total;
    };
    // Runs the operation (UFM_* bits) on every panel at once and waits for all.
    bool ApiUpgradeFlash(const std::string& file, uint32_t mode,
                         const std::function<void(const TUpgradeState&)>& state);
    // Whether a backup may go back, decided before anything is erased: its
    // record (or, for a backup without one, the region and panel the caller
    // names) against the region asked and the panel found by its ID.
    TRestoreCheck CheckRestore(const TRestoreRequest& request);
    // Checks, then writes the backup back at the address it came from with
    // the upgrade's checks, and waits for it. False when refused (`check`
    // says why) or when the write failed (the panel's report says why).
    bool RestoreFlash(const TRestoreRequest& request, TRestoreCheck& check,
                      const std::function<void(const TUpgradeState&)>& state);
    void CbFunUpgradeFw(TEPDNodeData* node);
    const std::string& RawDataFileBase() const { return fstRawDataFile; }

    // ---- sending ----
    // A dither mode to use instead of the one the mode chooses (-1: none).
    void SetDitherOverride(int dither) { fiDitherOverride = dither; }
    int DitherOverride() const { return fiDitherOverride; }
    bool SendFile(const std::string& path, bool sameImage, bool colour, bool rawFile, uint32_t mode);
    // Sends a picture already decoded; the wall takes the image (and releases
    // it when it holds no picture).
    bool SendImage(IMGHANDLE image, bool sameImage, bool colour, bool rawFile, uint32_t mode);
    // Decodes the picture behind `fd` in the sandboxed decoder at the size
    // SendFile would open it for, and sends it: 200; 415 when it is not one of
    // the formats taken; 422 when it was refused or broke the decoder (see
    // Sandboxdecode.h for the rest), with the reason in `error`.
    int SendDescriptor(int fd, bool sameImage, bool colour, bool rawFile, uint32_t mode, std::string& error);
    // Decodes it as SendDescriptor would, and sends nothing: the picture, or its status and reason.
    TSandboxResult DecodeDescriptor(int fd, bool colour, bool rawFile, uint32_t mode, std::string& error);
    // The decoder program SendDescriptor runs (empty: the one beside the program).
    void SetDecoderPath(const std::string& path) { fstDecoderPath = path; }
    bool CaptureWindow(uint64_t window, bool sameImage, bool colour, bool rawFile, uint32_t mode);
    bool APIRefresh(bool sameImage, bool colour, bool rawFile);
    void APIRefreshUpdate();
    void APIJustUpdateArea(uint32_t mode, bool oneBit);
    // A white page (black with `white` false) on every panel.
    void APIClearFullyScreen(uint32_t dither, uint32_t mode, bool white = true);
    void UIDrawEPDs(TBitmap* target);
    // The name the caption gives the next picture instead of its file's (a page's address, an upload's name).
    void NameNextPicture(std::string name) { fstNextName = std::move(name); }
    // What the caption of the last picture was made of.
    const TCaptionFacts& CaptionFacts() const { return fstCaptionFacts; }
    // The next picture is updated whole on every panel (a clean refresh).
    void UpdateWholeNext() { fbWholeNext = true; }
    // What the last picture's update did on each panel, in the panels' order.
    std::vector<TPanelUpdate> LastUpdates() const;
    // Prepares the wall picture; `convertFlags` gets what the panels are to do
    // with it (CCF_NO_PROCESS when it is processed already, CCF_LEVELS_DONE
    // when it holds their levels and is only to be packed).
    TBitmap* ProcessImage(IMGHANDLE image, const _TEPD_RECT& area, uint32_t dither, bool noRotation,
                          uint32_t* convertFlags = nullptr);
    void ProcessSrcImage(IMGHANDLE image, TProcessMode processMode, TColor backgroundColour);
    void SendSliceImage(TBitmap* bitmap, bool sameImage, uint32_t dither, uint32_t mode, uint32_t flags);
    // Waits, pumping, until no group task of any send is pending and every
    // panel has finished its picture; false when a panel's port closed.
    bool WaitForPanoraReady();
    bool CaptureHandleImage1(TBitmap* bitmap, const _TEPD_RECT& dest, uint32_t captureMode, uint64_t window,
                             const _TEPD_RECT& source, int cursorSize);
    IMGHANDLE WallImage() const { return fhWallImage; }
    TBitmap* ProcessedBitmap() { return fpProcessedBitmap.get(); }

    struct TSendState;
    struct TGroupTask;

private:
    uint32_t ChooseDither(bool colour, bool rawFile, uint32_t mode);
    // The fitted wall image into the processed bitmap, with the described
    // processing of "Output Be Processed" first.
    void ToProcessedBitmap(IMGHANDLE image, uint32_t dither, bool wallDither);
    // The fitted grey wall picture dithered once, in place; false when refused.
    bool DitherWall(TBitmap& picture, uint32_t levels, const TPanoraSettings& settings);
    // The wall image prepared for the wall and sent, as its entry points do.
    void PrepareAndSend(bool sameImage, bool colour, bool rawFile, uint32_t mode, bool noRotation);
    // The least size a fit needs of the picture (0 x 0: the full size) and
    // whether the panels take it grey.
    void SizeHint(bool colour, bool rawFile, uint32_t mode, uint32_t& width, uint32_t& height, bool& grey);
    void SendSliceGroup(const TBitmap* bitmap, TEPDGroupData* group, bool sameImage, uint32_t dither, uint32_t mode,
                        uint32_t flags, const TPanoraSettings& settings, bool whole, std::vector<uint8_t>& raw);
    TEPDNodeData* GetOrderEPDNode(int& index, bool reverse, TEPDNodeData* previous, TEPDGroupData* group);
    // The processed bitmap, to be written: a group of an earlier send that
    // outlived its time-out keeps the old one, and this one is then new.
    TBitmap& OwnProcessedBitmap();
    bool EPDFlowControl(TEPDNodeData* node);
    void CBEFunSendSliceImage(void* task);
    void* CBEFNFSendSliceImage(void* task);
    int IndexOf(const TEPDNodeData* node) const;

    std::vector<std::unique_ptr<TEPDNodeData>> flpNodes;
    TEPDGroupList fstLayout;
    _TEPD_RECT fstScreenArea{0, 0, 0, 0};
    int32_t fi32CanvasWidth = 0, fi32CanvasHeight = 0; // set by the front end; 0: the layout's
    bool fbOnCanvas = false;
    std::string fstCanvasError;
    TPanoraSettings fstSettings;
    const uint32_t fu32BufferNodeCount;
    IMGHANDLE fhWallImage = nullptr;
    std::shared_ptr<TBitmap> fpProcessedBitmap = std::make_shared<TBitmap>();
    TBitmap fstSourceBitmap;     // a window capture, before it becomes the wall image
    CRITICAL_SECTION fstCSImage; // guards reading the wall picture into the panels
    std::string fstLUTPath;
    std::unique_ptr<TMemoryStream> flpLUTStream;
    uint32_t fu32UpgradePending = 0; // panels still upgrading; under the group lock
    std::string fstRawDataFile;
    std::string fstDecoderPath;
    std::string fstLogFolder;
    CRITICAL_SECTION fstCSGroup;               // guards the group workers and temperature reads
    std::atomic<uint32_t> fu32PendingTasks{0}; // group tasks of every send not finished yet
    std::vector<std::unique_ptr<TThreadExecute, void (*)(TThreadExecute*)>> flpGroupWorkers;
    int fiDitherOverride = -1;
    bool fbWholeNext = false;
    std::string fstNextName;
    TCaptionFacts fstCaptionFacts;
    bool fbCaptioned = false; // the wall image is a picture that takes the caption
};

} // namespace panora
