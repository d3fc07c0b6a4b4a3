// One panel of the wall: its controller's handle and system information, its
// place on the wall, its part of the current picture, a preview, and a worker
// on which the panel's conversions and sends run, one picture at a time.
#pragma once

#include "panora/ProjectTools/EPD/Partialupdate.h"
#include "panora/ProjectTools/EPD/Vellinbinding.h"

#include "common/Buffertools.h"
#include "common/Myexethread.h"
#include "common/Vclbitmap.h"
#include "common/Vclstream.h"
#include "common/Vclstrings.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

// The look-up table handed to the conversion.
struct _TLUT_BUFFER_DATA {
    uint8_t* lpData;
    uint32_t u32Size;
};

namespace panora {

// The parameters of one picture.
struct _TSHOWBITMAP_PARAM_DATA {
    _TEPD_RECT stArea;      // panel pixels; empty: the whole panel
    uint32_t u32UpdateMode; // 0xFFFFFFFF: the controller's default
    uint32_t u32UpdateFlag;
    uint32_t u32ConvertFlag;
    uint32_t u32DitherMode;
    TPartialRules stPartial; // whether only what changed is updated
    bool bWhole = false;     // this picture is updated whole (a blank, a refresh)
    bool bPreview = true;    // the panel keeps a copy of its picture to be drawn
};

// Where a node finds its part of a wall picture: the picture covers the
// screen area from its own top-left corner, and what lies outside it is the
// background.
struct TSliceSource {
    int32_t i32OriginX = 0;
    int32_t i32OriginY = 0;
    TColor stBackground = 0x00FFFFFF;
};

constexpr uint32_t kNoPanelId = 0xFFFFFFFF;

// _TUpgradeFlashMode bits.
enum : uint32_t { UFM_FW = 0x2, UFM_LUT = 0x4, UFM_COMPARE = 0x10000 };
constexpr uint32_t kNoFlashAddress = 0xFFFFFFFF;

// What a panel's flash operation has reached, for progress and the report.
struct TFlashReport {
    enum TPhase : int { fpIdle, fpBackup, fpErase, fpBlankCheck, fpWrite, fpVerify, fpDone };
    std::atomic<int> iPhase{fpIdle};
    std::atomic<uint64_t> u64Range{0}; // bytes of the block range (the file's size for a compare)
    std::atomic<uint64_t> u64Saved{0}; // read into the backup
    std::atomic<uint64_t> u64Erased{0};
    std::atomic<uint64_t> u64Written{0};
    std::atomic<uint64_t> u64Verified{0};
    std::atomic<bool> bSuccess{false};
    std::mutex fstMutex;    // guards the texts below
    std::string stBackup;   // the ".Bak" file of an upgrade, complete on disk
    std::string stWorkFile; // the work file the operation reached
    std::string stMessage;  // why it failed
};
constexpr uint32_t kDefaultMode = 0xFFFFFFFF;

class TEPDNodeData {
public:
    TEPDNodeData(const std::string& driveName, int bufferNodeCount);
    ~TEPDNodeData();
    TEPDNodeData(const TEPDNodeData&) = delete;
    TEPDNodeData& operator=(const TEPDNodeData&) = delete;

    void SetDriveName(const std::string& name);
    const std::string& DriveName() const { return fstDriveName; }
    EPDHANDLE Handle() const { return fhEPD; }
    uint32_t ConnectionType() const { return fu32ConnectionType; }
    const _TRSP_EPD_SYSTEM_INFO_DATA* GetSystemInfoData() const { return &fstSystemInfo; }
    bool GetEPDStatus();
    bool GetPortIsReady();
    bool GetIsUpdateDone();
    // Whether the last picture reached the panel and the controller still
    // answered after it.
    bool LastShowOk() const { return fbLastShowOk; }

    // Queues one picture; always true. Takes the token until the picture's
    // finish function has run.
    bool ShowBitmap(const TBitmap* bitmap, const _TSHOWBITMAP_PARAM_DATA* param, CRITICAL_SECTION* imageLock,
                    bool whole, const TSliceSource& source = {});
    void CBEFunShowBitmap(void* param);
    void* CBEFNFShowBitmap(void* param);
    uint32_t MyImageToRAWBuffer(IMGHANDLE image, uint32_t convertFlags, _TIMAGE_BUFFER_NODE* bufferNode);
    // The raw data of the last finished conversion, appended to `out`.
    void AppendLastRAWData(std::vector<uint8_t>& out);
    void CmdTokenRequest();
    void CmdTokenRelease();

    void SetWorkArea(const _TEPD_RECT& rect);
    const _TEPD_RECT& WorkArea() const { return fstWorkArea; }
    int WorkWidth() const { return fstWorkArea.right - fstWorkArea.left; }
    int WorkHeight() const { return fstWorkArea.bottom - fstWorkArea.top; }
    void SetDefaultFlipMode(uint32_t bits, bool clear);
    uint32_t DefaultFlipMode() const { return fu32DefaultFlipMode; }
    uint32_t NodeFlag() const { return fu32NodeFlag; }
    // How the panel hangs: 0, 90, 180 or 270 degrees clockwise. The work
    // area is the turned place; the part is turned back before it is sent.
    void SetRotateAngle(int32_t angle);
    int32_t RotateAngle() const { return fi32RotateAngle; }
    // The panel's own size, before the turn.
    int PanelWidth() const { return fi32RotateAngle % 180 ? WorkHeight() : WorkWidth(); }
    int PanelHeight() const { return fi32RotateAngle % 180 ? WorkWidth() : WorkHeight(); }
    // The greys the glass shows for codes 0, 17, ..., 255; empty: the ideal ramp.
    void SetGreyLevels(std::vector<uint8_t> levels) { fu8GreyLevels = std::move(levels); }
    const std::vector<uint8_t>& GreyLevels() const { return fu8GreyLevels; }
    void SetDualSourceDrive(bool on) { fbDualSourceDrive = on; }
    bool DualSourceDrive() const { return fbDualSourceDrive; }
    void SetAutoPMICCtrl(bool on) { fbAutoPMICCtrl = on; }
    void SetLUTBuffer(const uint8_t* data, uint32_t size);
    void PMICCtrl(bool on, uint16_t value);
    // The display update and the ready wait the wall sends each panel itself.
    bool UpdateDisplayArea(uint32_t mode, bool oneBit, const _TEPD_RECT& area);
    // The update the last picture planned, sent by the wall (FW sync mode):
    // nothing, its rectangles, or the whole panel in `wholeMode`.
    bool UpdateAsPlanned(uint32_t wholeMode, bool oneBit);
    // What the last picture's update did.
    TPanelUpdate LastUpdate();
    // The last picture's update command goes to the controller now.
    void MarkUpdateSent();
    // The panel's picture is no longer known: the next one is updated whole.
    void ForgetShown();
    bool WaitForPanelReady(int count);
    int SetTemperatureValue(int t);
    int32_t GetTemperatureValue();
    int32_t Temperature() const { return fi32Temperature; }
    bool GetIsSupportColorMode() const { return fu32ColorBufferAddr != 0 && fu32ColorBufferSize != 0; }
    uint32_t PanelId() const { return fu32PanelId; }
    const std::string& FWVersion() const { return fstFWVersion; }
    const std::string& LUTVersion() const { return fstLUTVersion; }

    int APIGetAllUpdateModeToTString(TStrings* list);
    uint32_t APIGetUpdateMode(const std::string& name);
    int APIGetIndexOfUpdateMode(int value);
    int APIGetDefaultClearMode();
    int APIGetDefaultA2Mode();

    void DumpEPDInfo(TStrings* lines);
    // Draws the preview at the work area (shifted by the origin) and its frame.
    void UIDrawEPD(TBitmap* target, int originX = 0, int originY = 0);
    void UIClearImageBuffer(bool white);
    // A copy of the preview of the last picture.
    void CopyPreview(TBitmap& out);

    // ---- flash ----
    // Queues the operation (UFM_* bits) on the worker; `done` runs on the
    // worker afterwards, or at once when there is nothing to do. The address
    // is the mode's (0, or the LUT address) unless one is given.
    void ApiUpgradeFlash(const std::string& path, uint32_t mode, std::function<void(TEPDNodeData*)> done,
                         uint32_t address = kNoFlashAddress);
    static std::string GetOpModeString(uint32_t mode);
    // Whole blocks: false unless every byte was read and the file is complete on disk.
    bool ApiReadFlash(const std::string& path, uint32_t address, uint32_t size);
    // False unless every byte of the file from `offset` on was written.
    bool ApiWriteFlash(const std::string& path, uint32_t address, uint32_t offset);
    TFlashReport& FlashReport() { return fstFlashReport; }
    // The flash geometry: block (erase) size and flash size; false without it.
    bool FlashGeometry(uint32_t& blockSize, uint32_t& flashSize);
    // Where the mode's region begins and ends in flash; false when the panel has none.
    bool FlashRegion(uint32_t mode, uint32_t& begin, uint32_t& end);
    // The controller's device path as the library reports it; empty when unknown.
    std::string DevicePath();

    static uint32_t EPDNodeFlagSet(uint32_t word, uint32_t bits, bool clear);
    static bool EPDNodeFlagIsMatch(uint32_t word, uint32_t bits);
    static bool EPDNodeFlagIsFit(uint32_t word, uint32_t bits);

private:
    struct TUpgradeTask;
    void CBEFunUpgradeFlash(void* task);
    void* CBEFNFUpgradeFlash(void* task);
    bool UpgradeFlash(TUpgradeTask& task);
    // The ".Bak.json" beside a backup just read from `address`.
    bool RecordBackup(const std::string& backup, uint32_t mode, uint32_t address, uint32_t flashSize);
    uint32_t ConvertToRAWBuffer(IMGHANDLE image, uint32_t convertFlags, uint32_t dither,
                                _TIMAGE_BUFFER_NODE* bufferNode);
    void FillPanelImage(const TBitmap* bitmap, CRITICAL_SECTION* imageLock, bool whole, const TSliceSource& source);

    std::string fstDriveName;
    EPDHANDLE fhEPD = nullptr;
    const uint32_t fu32UpdateFlagBase = 8;
    int32_t fi32RotateAngle = 0;
    std::vector<uint8_t> fu8GreyLevels;
    uint32_t fu32ConnectionType = 0;
    uint32_t fu32NodeFlag = 0;
    _TEPD_RECT fstWorkArea{0, 0, 0, 0};
    bool fbDualSourceDrive = false;
    std::atomic<bool> fbAutoPMICCtrl{false};
    std::unique_ptr<TMemoryStream> flpLUTStream;
    _TLUT_BUFFER_DATA fstLUTBuffer{nullptr, 0};
    uint32_t fu32TimeStamps[2] = {0, 0};
    IMGHANDLE fhPanelImage = nullptr;
    // The raw data of the last picture, in the pool node it was converted
    // into: the next picture goes to the next node of the rotation, so this
    // one keeps it without a copy until the pool is made again (SetDriveName
    // lets go of it first). Null when there is none.
    const uint8_t* fpLastRAWData = nullptr;
    uint32_t fu32LastRAWBytes = 0;
    // Whether the panel shows that picture, and what partial updates have cost since a whole one.
    bool fbShownKnown = false;
    TGhostBudget fstGhost;
    TPanelUpdate fstLastUpdate;
    bool LoadAreas(const uint8_t* raw, const std::vector<_TEPD_RECT>& rects);
    TBitmap fstPreview;
    bool fbToken = false;
    TThreadExecute* flpWorker = nullptr;
    CRITICAL_SECTION fstCSNode;     // guards the token
    CRITICAL_SECTION fstCSNodeData; // guards the preview and the last raw data
    CRITICAL_SECTION fstCSHandle;   // one caller of the library handle at a time, from any thread
    const uint32_t fu32FrameInset = 2;
    _TRSP_EPD_SYSTEM_INFO_DATA fstSystemInfo{};
    _TSHOWBITMAP_PARAM_DATA fstShowParam{};
    std::string fstLogFolder;
    const uint8_t fu8FGColor = 240;
    const uint8_t fu8BGColor = 0;
    uint32_t fu32PanelId = kNoPanelId;
    bool fbColorMode = false;
    uint32_t fu32ColorBufferAddr = 0;
    uint32_t fu32ColorBufferSize = 0;
    std::atomic<int32_t> fi32Temperature{0};
    std::atomic<bool> fbLastShowOk{true};
    TFlashReport fstFlashReport;
    std::string fstFWVersion;
    std::string fstLUTVersion;
    uint32_t fu32DefaultFlipMode = 0;
};

// Fills the whole bitmap with a colour; nothing without a bitmap.
void LibClearCanvas(TBitmap* canvas, TColor colour);
// A rectangle outline, pen width 4, inset on every side.
void UIDrawRoundRect(TBitmap* target, const _TEPD_RECT& rect, int inset, TColor colour);
// The 15-character version texts at bytes 288 and 304 of the flash's first
// 512 bytes; false unless all 512 bytes came back.
bool ReadVersionBlock(EPDHANDLE handle, std::string& fw, std::string& lut);

} // namespace panora
