// One USB controller behind its device path: the interface and its bulk
// pipes, the pipe policies, and the bulk-only exchange that carries one
// SCSI pass-through request as command wrapper, data and status wrapper.
#pragma once

#include "vellin/transport/Mywinusb.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// State word bits. WUS_IDLE is the node's busy flag: clear while an
// exchange runs.
enum : uint32_t {
    WUS_IDLE = 0x00000002,
    WUS_CBW = 0x00000004,
    WUS_DATA_IN = 0x00000008,
    WUS_DATA_OUT = 0x00000010,
    WUS_NO_DATA = 0x00000020,
    WUS_CSW = 0x00000040,
    WUS_ERROR = 0x80000000,
};

// The largest transfer of a data stage: the controller's data buffer.
constexpr uint32_t kLargestBulkPiece = 64512;

// Pipe recovery actions.
enum : uint32_t { RPA_ABORT = 0x2, RPA_FLUSH = 0x4, RPA_RESET = 0x8 };

class TWinUSBDeviceNode {
public:
    explicit TWinUSBDeviceNode(const std::string& path);
    ~TWinUSBDeviceNode();
    TWinUSBDeviceNode(const TWinUSBDeviceNode&) = delete;
    TWinUSBDeviceNode& operator=(const TWinUSBDeviceNode&) = delete;

    void SetDeviceName(const std::string& path);
    bool OpenInterface();
    bool CloseInterface();
    BOOL CmdDeviceIoControl(HANDLE hDevice, DWORD u32Code, void* lpIn, DWORD u32InSize, void* lpOut, DWORD u32OutSize,
                            DWORD* lpReturned, OVERLAPPED* lpOverlapped);

    bool APIWriteBulkDataBuffer(void* lpBuffer, uint32_t u32Size, uint32_t* lpMoved);
    bool APIReadBulkDataBuffer(void* lpBuffer, uint32_t u32Size, uint32_t* lpMoved);
    // bStatusQueued: the first try is the status wrapper's read that was
    // queued behind the data stage (QueueStatusRead).
    bool CmdReadFromDevice(UCHAR u8PipeId, UCHAR* lpBuffer, ULONG u32Length, ULONG* lpTransferred,
                           TOpInfoData* lpOpInfo, bool bStatusQueued = false);
    // bQueueStatus: once the first try has started, the status wrapper's
    // read is queued behind it.
    bool CmdWriteToDevice(UCHAR u8PipeId, UCHAR* lpBuffer, ULONG u32Length, ULONG* lpTransferred, TOpInfoData* lpOpInfo,
                          bool bQueueStatus = false);
    bool CmdSetPolicy(UCHAR u8PipeId, ULONG u32Type, ULONG u32Value, ULONG u32Length);
    bool CmdGetPolicy(UCHAR u8PipeId, ULONG u32Type, ULONG u32Length, void* lpValue);
    bool CmdQueryUSBDeviceInformation(ULONG u32Type, ULONG u32Length, void* lpBuffer);
    bool CmdQueryUSBPipeInfos(UCHAR u8AlternateSetting);
    bool CmdFlushUsbPipe(UCHAR u8PipeId);
    bool CmdAbortUsbPipe(UCHAR u8PipeId);
    bool CmdResetUsbPipe(UCHAR u8PipeId);
    bool RecoverPipe(UCHAR u8PipeId, uint32_t u32Actions);

    void DumpUSBInterfaceDescriptors();
    void DumpUSBPipeInifo();
    void DumpPolicy(UCHAR u8PipeId);

    bool IsOpen() const { return fhInterface != WINUSB_INVALID_INTERFACE; }
    HANDLE FileHandle() const { return fhFile; }
    WINUSB_INTERFACE_HANDLE InterfaceHandle() const { return fhInterface; }
    const std::string& DevicePath() const { return fstDevicePath; }
    // Never reused, unlike the node's address: tells a port whether the node
    // it opened is still the one in the list.
    uint64_t Serial() const { return fu64Serial; }
    DWORD LastError() const { return fu32LastError; }
    bool HighSpeed() const { return fbHighSpeed; }
    uint32_t StateWord();
    uint32_t TagCounter() const { return fu32Tag; }

private:
    bool OpenInterfaceOnFile();
    void RecoverAfterFailure();
    void ReleaseInterface();
    bool CmdQueryUSBSpeed();
    bool CmdQueryInterfaceSettings();
    bool SendCBW(uint32_t u32DataLength, bool bDataIn, UCHAR u8Lun);
    bool ReceiveCSW();
    bool ChangeState(uint32_t u32Ticket, uint32_t u32Mask, uint32_t u32Bit, int iTries);
    void EndExchange(uint32_t u32Ticket, bool bFailed);
    void ReportCmdResult(const char* lpszOperation, UCHAR u8PipeId, bool bOk);
    bool SetPolicyLogged(UCHAR u8PipeId, ULONG u32Type, const char* lpszName, ULONG u32Value);
    // bOverlapStatus: for a write, the status wrapper's read is queued behind
    // the last piece; for a read, the status read queued so is its first try.
    bool BulkBuffer(bool bRead, void* lpBuffer, uint32_t u32Size, uint32_t* lpMoved, bool bOverlapStatus = false);
    void QueueStatusRead();
    DWORD StatusLead(uint32_t u32Length) const;
    void DropQueuedStatus();
    uint32_t PieceLimit(const TOpInfoData& record) const;

    const uint64_t fu64Serial;
    CRITICAL_SECTION fstCSNode; // guards the state word, the owner ticket and the request counter
    // One exchange, opening or closing at a time on this node; transfers of
    // other nodes go on meanwhile.
    CRITICAL_SECTION fstCSUse;
    // Read by other threads (the device list, error queries) while an exchange runs.
    std::atomic<HANDLE> fhFile{INVALID_HANDLE_VALUE};
    std::atomic<WINUSB_INTERFACE_HANDLE> fhInterface{WINUSB_INVALID_INTERFACE};
    std::string fstDevicePath;
    bool fbHighSpeed = false;
    std::atomic<DWORD> fu32LastError{0};
    uint32_t fu32PieceSize = 0; // [Transfer] PieceSize of UsbDevices.ini at opening; 0: as large as possible
    SCSI_PASS_THROUGH_DIRECT fstRequest{};
    uint32_t fu32OwnerTicket = 0;
    uint32_t fu32State = WUS_IDLE;
    int fiRequestCounter = 0;
    std::vector<USB_INTERFACE_DESCRIPTOR> fstInterfaceSettings;
    std::vector<WINUSB_PIPE_INFORMATION> fstPipes;
    std::unique_ptr<TOpInfoData> InOpInfoData;
    std::unique_ptr<TOpInfoData> OutOpInfoData;
    uint32_t fu32Tag = 1;
    uint8_t fu8CBW[31] = {};
    uint8_t fu8CSW[13] = {};
    uint32_t fu32LastReadActual = 0; // bytes the device gave to the last read
    uint32_t fu32ExpectedLength = 0;
    // The status wrapper's read, queued behind the data-out stage and not yet
    // taken, and its start call's result (a transfer runs if it started or pends).
    bool fbStatusQueued = false;
    int fiStatusCall = 0;
    DWORD fu32StatusCallError = 0;
    // How long the last large data-out pieces were on the bus, per byte, as
    // their completions told (0: none yet).
    double fdPieceNanosPerByte = 0;
};
