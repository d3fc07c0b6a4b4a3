// The command engine behind every handle: the staging buffers, the port
// that carries commands, the controller's system information and the image
// buffer pool derived from it, the locks and worker that serialise update
// work, and the controller's update-mode table.
#pragma once

#include "common/Myexethread.h"
#include "common/Mytools.h"
#include "common/Vclbitmap.h"
#include "common/Vclstream.h"
#include "common/Vclstrings.h"
#include "vellin/api/Vellinapis.h"
#include "vellin/image/Libimage.h"
#include "vellin/transport/Epddeviceioapis.h"
#include "vellin/transport/Trbccmd.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

constexpr uint32_t kDataBufferSize = 0xFC00; // 64512: the largest data phase
constexpr uint32_t kBufferNodeSignature = 0x7C2E;
constexpr uint32_t kSystemInfoSize = sizeof(_TRSP_EPD_SYSTEM_INFO_DATA); // 156
constexpr uint32_t kSystemInfoReplySize = 112;

// Registers the engine relies on.
constexpr uint32_t REG_STATUS = 0x18001224;
constexpr uint32_t REG_STATUS_R7K6 = 0x180013D8;
constexpr uint32_t REG_PITCH_CONTROL = 0x18001138;
constexpr uint32_t REG_PITCH_VALUE = 0x1800124C;
constexpr uint32_t REG_DEFAULT_GREY = 0x18001250;
constexpr uint32_t REG_SOURCE_FORMAT = 0x180011C0;

// Controller flags.
constexpr uint32_t CF_R7K6 = 0x1;

// The library-wide colour support flag: set by EPDCmdColorIsSupported,
// cleared whenever an engine is constructed.
extern std::atomic<bool> gbColorSupported;

class TProtocolCmd {
public:
    explicit TProtocolCmd(int iBufferCount);
    ~TProtocolCmd();
    TProtocolCmd(const TProtocolCmd&) = delete;
    TProtocolCmd& operator=(const TProtocolCmd&) = delete;

    // ---- command execution ----
    // Executes the command staged in `block` with a data phase of `length`
    // bytes through the data buffer; bytes moved, or -1.
    int SendCommand(_TBULKONLY_CBW_DATA* block, int iLength, TRBCCommand::TFillFun fill = nullptr);
    // Stages the caller's 16-byte CDB with the given direction and length.
    _TBULKONLY_CBW_DATA* StageRawCommand(const uint8_t* lpCDB, int iLength, bool bDataIn);
    void LockEngine(CRITICAL_SECTION* lock);
    void UnlockEngine(CRITICAL_SECTION* lock);
    void AcquireIdle();
    void ReleaseIdle();
    bool IsIdle();
    _TIMAGE_BUFFER_NODE* GetImageBufferNode(bool bFirst);
    // Builds the pool for the panel first; false leaves the engine as it was.
    bool ApplySystemInfo(const _TRSP_EPD_SYSTEM_INFO_DATA& info);
    // The system-information flow: opens the named controller and learns it.
    int GetDriveSystemInfoData(void* lpBuffer, unsigned u32Size, const char* lpszName);
    int CmdGetSystemInfoData(void* lpBuffer);
    // Colour sub-command with three tries; the transfer result, or 0.
    int RunColorSubCommand(uint8_t u8Code, const uint8_t* lpParam, uint8_t* lpReply);
    int ScanDriverList(char* lpBuffer, unsigned u32Size);

    // ---- registers (the 4-, 2- and 1-byte forms, logged) ----
    int CmdWriteRegister(uint32_t u32Address, uint32_t u32Value, int iWidth);
    int CmdReadRegister(uint32_t u32Address, uint32_t* lpValue, int iWidth);
    bool EnableFWPitch(bool bOn);
    bool DisableFWPitch();

    // ---- image transfer and display update ----
    int SendImageBuffer(const _TRSP_EPD_SYSTEM_INFO_DATA* info, uint8_t* lpData, uint32_t u32Count, uint32_t u32Flags);
    uint32_t WriteImagePackets(uint32_t u32Address, uint8_t* lpSource, uint32_t u32Count, uint32_t u32PacketSize);
    bool LoadImageAreaRows(const _TRSP_EPD_SYSTEM_INFO_DATA* info, int iLeft, int iTop, int iRight, int iBottom,
                           const uint8_t* lpData);
    bool UpdateDisplayArea(const _TRSP_EPD_SYSTEM_INFO_DATA* info, int iLeft, int iTop, int iRight, int iBottom,
                           int iMode, int iEngine, bool bEnablePitch, bool bBlocking);
    bool WaitForPanelReady(int iCount);
    void RunUpdate(_TUPDATE_CMD_PARAM_DATA* lpRecord);
    void DisposeUpdate(_TUPDATE_CMD_PARAM_DATA* lpRecord);
    // Queues RunUpdate and DisposeUpdate of the record to the worker.
    void QueueUpdate(_TUPDATE_CMD_PARAM_DATA* lpRecord);
    // Queues an update of lpData; the caller holds the idle flag already
    // (it wrote lpData under it) and hands it over.
    bool ForkImageUpdate(const _TRSP_EPD_SYSTEM_INFO_DATA* info, uint8_t* lpData, int iMode, uint32_t u32Flags,
                         _TUPDATE_CHECK_FUN fnCheck, _TUPDATE_PROCESS_FUN fnProcess, void* lpFreeBuffer);
    // Fills node 0 for the whole panel in the byte layout the flags give.
    uint8_t* MakeFilledBuffer(const _TRSP_EPD_SYSTEM_INFO_DATA* info, bool bWhite, uint32_t u32Flags);

    // ---- capture-and-update ----
    int CaptureUpdate(int iDitherMode, TBitmap* bitmap, uint32_t u32Flags, uint64_t u64Window);
    bool IsImageChanged(const uint8_t* lpData, uint32_t u32Count);

    // ---- update modes ----
    void LoadUpdateModes();
    const _TUPDATE_MODE_DATA* FindModeByValue(int iValue) const;
    const _TUPDATE_MODE_DATA* FindModeByName(const std::string& name) const;
    int IndexOfModeByName(const std::string& name) const;
    int IndexOfMode(int iValue, int iRate, const std::string& name) const;
    const _TUPDATE_MODE_DATA* AddMode(const std::string& name, int iValue, int iRate);
    void ClearModes();
    void DumpUpdateModes() const;

    // ---- state (the engine's fields, used by its command families) ----
    _TBULKONLY_CBW_DATA fstCommandBlock{};
    std::vector<uint8_t> fu8DataBuffer;
    int fiTransferResult = 0;
    bool fbTransferDone = false;
    _TRBC_TRANSFER_REQUEST fstTransferRequest{};
    TRBCCommand fstPort;
    std::unique_ptr<TStringList> flpDeviceList;
    bool fbWidthNotAligned = false;
    _TRSP_EPD_SYSTEM_INFO_DATA fstOriginalSystemInfo{};
    _TRSP_EPD_SYSTEM_INFO_DATA fstSystemInfo{};
    bool fbPitchControlAllowed = false;
    uint32_t fu32ControllerFlags = 0;
    _TEPD_RECT fstWorkArea{};
    uint32_t fu32ColorBufferAddr = 0;
    uint32_t fu32ColorBufferSize = 0;
    std::atomic<bool> fbUpdateDone{true};
    CRITICAL_SECTION fstCSCapture; // guards the capture path
    int fiNextBufferNode = 1;
    int fiBufferNodeCount = 0;
    std::vector<std::unique_ptr<uint8_t[]>> flpBufferNodes; // header, then store, per node
    TThreadExecute* flpWorker = nullptr;
    bool fbIdle = true;
    uint32_t fu32TimeStamps[2] = {0, 0};
    CRITICAL_SECTION fstCSState;    // guards idle, update done and the counters
    CRITICAL_SECTION fstCSTransfer; // guards transfer done and transfer result
    // Guards the staging area (command block, data buffer, transfer request)
    // and the port from staging a command to reading its reply back; a
    // sequence that must not be interleaved holds it throughout.
    CRITICAL_SECTION fstCSCommand;
    // Read by hosts without a lock while the worker counts.
    std::atomic<uint32_t> fu32LastCRC{0};
    uint32_t fu32CurrentCRC = 0;
    std::atomic<bool> fbCRCCheck{false};
    std::atomic<uint32_t> fu32SameImageCount{0};
    std::atomic<uint32_t> fu32UpdateImageCount{0};
    std::atomic<uint32_t> fu32BufferSendCount{0};
    int fiLastUpdateMode = 0;
    int fiDefaultUpdateMode = 6;
    int fiDefaultA2Mode = 6;
    int fiDefaultClearMode = 2;
    int fiDefaultDUMode = 1;
    std::vector<std::unique_ptr<_TUPDATE_MODE_DATA>> flpUpdateModeList;
    int fiDefaultTest1Mode = 0;
    int fiPacketCount = 0;
    std::string fstUpdateModeFile;
    std::string fstCreationTime;
    std::string fstTableVersion;
    const uint32_t fu32BufferNodeSignature = kBufferNodeSignature;
    std::unique_ptr<TWinUSBDevices> flpWinUSBDevices;
    _TFLASH_INFO_DATA fstFlashInfo{0, 0, 0x8000, 4, 32, 0x20000, 0x400000};
    TMemoryStream fstCaptureStream;              // the BMP image of the current capture call
    TBitmap fstScratchBitmap;                    // work space of the conversion routine
    TProcessBitmapFun fnProcessBitmap = nullptr; // installed by VellinCreate

    int Width() const { return static_cast<int>(fstSystemInfo.u32Width); }
    int Height() const { return static_cast<int>(fstSystemInfo.u32Height); }
    bool IsR7K6() const { return (fu32ControllerFlags & CF_R7K6) != 0; }

private:
    // The worker's job and finish callbacks of a forked update.
    void RunUpdateJob(void* lpParam);
    void* DisposeUpdateJob(void* lpParam);
    bool BuildBufferPool(uint32_t u32StoreSize);
    void FreeBufferPool();
    void QueryColorBuffer();
    void OnFill(uint8_t* lpArea, uint32_t* lpLength);
    void OnCompletion(_TRBC_TRANSFER_REQUEST* request, uint8_t* lpArea, uint32_t u32Count);
    void OnFailure();
};

// Holds an engine's staging area; waits the way MTProtectStart does.
class TCommandLock {
public:
    explicit TCommandLock(TProtocolCmd& engine) : fstCS(engine.fstCSCommand) { MTProtectStart(&fstCS); }
    ~TCommandLock() { MTProtectEnd(&fstCS); }
    TCommandLock(const TCommandLock&) = delete;
    TCommandLock& operator=(const TCommandLock&) = delete;

private:
    CRITICAL_SECTION& fstCS;
};

// Bytes of a whole-panel picture in the layout the update flags give; one-bit
// rows are padded to the firmware pitch when the width needs it.
uint32_t ImageRowBytes(uint32_t u32Width, uint32_t u32Flags);

// The handle of a host is the engine's address.
inline TProtocolCmd* EngineOf(EPDHANDLE hEPD) {
    return static_cast<TProtocolCmd*>(hEPD);
}
