// Opening and closing a USB controller: interface, speed, settings, pipes
// and their policies, pipe recovery and the diagnostic dumps.
#include "vellin/transport/Twinusb.h"

#include "common/Mytools.h"
#include "common/Vclinifile.h"
#include "platform/Platform.h"

#include <atomic>

namespace {

uint32_t low32(const void* p) {
    return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p));
}

// Starts at 1 because a port uses serial 0 for "no USB node". Atomic, so nodes created on
// different threads still get different serials.
std::atomic<uint64_t> gu64NextSerial{1};

// Bit 7 of an endpoint address is its direction: 0x81 is IN, 0x02 is OUT. Operations on the whole
// node pass 0 and are therefore logged as OUT.
const char* direction(UCHAR u8PipeId) {
    return (u8PipeId & 0x80) ? "IN" : "OUT";
}

void heading(const std::string& title) {
    ShowDebugMessageM("===================== %s ======================= \n\r", title.c_str());
}

} // namespace

// Both critical sections must exist before SetDeviceName, which opens the interface and enters
// fstCSUse. A failed opening does not fail the construction: the node then keeps its path, with
// FileHandle invalid and IsOpen false.
TWinUSBDeviceNode::TWinUSBDeviceNode(const std::string& path) : fu64Serial(gu64NextSerial++) {
    InitializeCriticalSection(&fstCSNode);
    InitializeCriticalSection(&fstCSUse);
    SetDeviceName(path);
}

// Closing comes first because CloseInterface still enters fstCSUse.
TWinUSBDeviceNode::~TWinUSBDeviceNode() {
    CloseInterface();
    DeleteCriticalSection(&fstCSUse);
    DeleteCriticalSection(&fstCSNode);
}

// An empty or unchanged path does nothing, so this cannot be used to retry a failed opening of the
// same path; OpenInterface does that.
void TWinUSBDeviceNode::SetDeviceName(const std::string& path) {
    if (path.empty() || path == fstDevicePath)
        return;
    fstDevicePath = path;
    OpenInterface();
}

// On failure this also records the thread's last error in the node, so it has to be called right
// after the operation, before another call can change that error. A success leaves the earlier
// recorded error in place.
void TWinUSBDeviceNode::ReportCmdResult(const char* lpszOperation, UCHAR u8PipeId, bool bOk) {
    std::string text = std::string(lpszOperation) + "(" + direction(u8PipeId) + ") ";
    if (bOk) {
        text += " Succ.";
    } else {
        fu32LastError = GetLastError();
        text += " Fail!! " + DecodeErrorToString(fu32LastError, false);
    }
    ShowDebugMessageM("%s\n\r", text.c_str());
}

bool TWinUSBDeviceNode::OpenInterface() {
    // CloseInterface enters the same lock again on this thread, so the lock has to be re-entrant.
    MTProtectStart(&fstCSUse);
    CloseInterface();
    bool ok = false;
    try {
        // WinUSB needs a file handle opened for overlapped work, and the two transfer records
        // carry the matching OVERLAPPED structures.
        fhFile = CreateFileA(fstDevicePath.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                             nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OVERLAPPED, nullptr);
        if (fhFile != INVALID_HANDLE_VALUE) {
            ShowDebugMessageM("File Handle:: %08X(%s).\n\r", low32(fhFile), fstDevicePath.c_str());
            ok = OpenInterfaceOnFile();
        }
    } catch (...) {
        // An exception is turned into an ordinary failure, so the clean-up and the release of the
        // lock below still happen.
        ok = false;
    }
    if (!ok) {
        // Reported before the clean-up, whose own calls could replace the error that explains the
        // failure.
        ReportCmdResult("TWinUSBDeviceNode::OpenInterface", 0, false);
        CloseInterface();
    }
    MTProtectEnd(&fstCSUse);
    return ok;
}

// The interface, its settings and pipes on the file handle the node holds.
bool TWinUSBDeviceNode::OpenInterfaceOnFile() {
    // Unnamed: a named event is one object for every node, and transfers of
    // two nodes running side by side would take each other's completions.
    InOpInfoData = std::make_unique<TOpInfoData>();
    // Auto-reset and unsignalled at first: a completed wait clears the event, so the next transfer
    // does not see the previous signal.
    InOpInfoData->hEvent = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    // The same event is kept twice: the OVERLAPPED copy is signalled by the transfer, the record's
    // own is the one ReleaseInterface closes.
    InOpInfoData->stOverlapped.hEvent = InOpInfoData->hEvent;
    OutOpInfoData = std::make_unique<TOpInfoData>();
    OutOpInfoData->hEvent = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    OutOpInfoData->stOverlapped.hEvent = OutOpInfoData->hEvent;
    WINUSB_INTERFACE_HANDLE handle = nullptr;
    if (!gstWinUsb.Initialize || !gstWinUsb.Initialize(fhFile, &handle)) {
        ShowDebugMessageM("Try to get interface fail. (%s).\n\r", GetErrorString().c_str());
        ShowDebugMessageM("Try to get interface : got fail. (%s).\n\r", GetErrorString().c_str());
        return false;
    }
    // Set only after success, since IsOpen tests this field and the queries below refuse to run
    // without it.
    fhInterface = handle;
    // The order matters: the pipe query takes its endpoint count from the settings that the step
    // before it collected. The first failure skips the rest, and the callers then release what has
    // been opened.
    const bool ok = CmdQueryUSBSpeed() && CmdQueryInterfaceSettings() && CmdQueryUSBPipeInfos(0);
    if (ok)
        CmdQueryUSBSpeed();
    // Read at each opening, so that an edit takes effect at the next plug-in.
    const int piece = TIniFile(platform::configFile("UsbDevices.ini")).ReadInteger("Transfer", "PieceSize", 0);
    // Zero, negative or absent values all mean no configured limit: -1 becomes 0, while 4096 stays
    // 4096.
    fu32PieceSize = piece > 0 ? static_cast<uint32_t>(piece) : 0;
    if (fu32PieceSize)
        ShowDebugMessageM("Transfer piece size (%u) for %s.\n\r", fu32PieceSize, fstDevicePath.c_str());
    return ok;
}

// After a failed exchange the interface is opened again on the same file
// handle, which resets the pipes: a handle a host holds stays valid, and the
// failure's cause stays the node's and the thread's last error.
void TWinUSBDeviceNode::RecoverAfterFailure() {
    // The node's own error is preferred and the thread's is used only when the node has none. It
    // is taken before anything else, because releasing and reopening can change both.
    const DWORD cause = fu32LastError != 0 ? fu32LastError.load() : GetLastError();
    if (fhFile != INVALID_HANDLE_VALUE) {
        // Only the interface, events and pipe lists go; fhFile is left open for the reopening.
        ReleaseInterface();
        try {
            if (!OpenInterfaceOnFile())
                ReleaseInterface();
        } catch (...) {
            ReleaseInterface();
        }
    }
    // Needed even when the reopening succeeds, since listing the settings leaves
    // ERROR_NO_MORE_ITEMS in this field.
    fu32LastError = cause;
    SetLastError(cause);
}

void TWinUSBDeviceNode::ReleaseInterface() {
    fstPipes.clear();
    fstInterfaceSettings.clear();
    // The interface first: freeing it ends any transfer still running, which
    // completes into its record.
    if (fhInterface != WINUSB_INVALID_INTERFACE) {
        try {
            if (gstWinUsb.Free)
                gstWinUsb.Free(fhInterface);
        } catch (...) {
        }
        fhInterface = WINUSB_INVALID_INTERFACE;
    }
    fbStatusQueued = false;
    for (auto* record : {&InOpInfoData, &OutOpInfoData}) {
        if (*record && (*record)->hEvent)
            CloseHandle((*record)->hEvent);
        record->reset();
    }
}

bool TWinUSBDeviceNode::CloseInterface() {
    MTProtectStart(&fstCSUse);
    // The WinUSB interface is built on the file handle and so must be freed before that handle is
    // closed.
    ReleaseInterface();
    if (fhFile != INVALID_HANDLE_VALUE) {
        ShowDebugMessageM("CloseHandle:: (%08X).\n\r", low32(fhFile));
        CloseHandle(fhFile);
        fhFile = INVALID_HANDLE_VALUE;
    }
    MTProtectEnd(&fstCSUse);
    return true;
}

bool TWinUSBDeviceNode::CmdQueryUSBDeviceInformation(ULONG u32Type, ULONG u32Length, void* lpBuffer) {
    if (!IsOpen() || !gstWinUsb.QueryDeviceInformation)
        return false;
    // The API overwrites the length with the size it returned. A local copy is used, so the
    // caller's buffer must hold u32Length bytes and the caller does not learn the actual size.
    ULONG length = u32Length;
    bool ok = gstWinUsb.QueryDeviceInformation(fhInterface, u32Type, &length, lpBuffer);
    if (!ok)
        ReportCmdResult("TWinUSBDeviceNode::CmdQueryUSBDeviceInformation", 0, false);
    return ok;
}

bool TWinUSBDeviceNode::CmdQueryUSBSpeed() {
    UCHAR speed = 0;
    if (!CmdQueryUSBDeviceInformation(DEVICE_SPEED, 1, &speed))
        return false;
    // WinUSB reports 1 for low, 2 for full and 3 for high speed, so only 3 sets the flag. If the
    // query fails, the flag keeps its former value.
    fbHighSpeed = (speed & 3) == 3;
    return true;
}

bool TWinUSBDeviceNode::CmdQueryInterfaceSettings() {
    fstInterfaceSettings.clear();
    if (!gstWinUsb.QueryInterfaceSettings)
        return false;
    // Asks for settings by rising index until one is refused; 256 is all that a UCHAR index can
    // address. With two settings, indexes 0 and 1 are stored and index 2 ends the loop.
    for (int index = 0; index < 256; ++index) {
        USB_INTERFACE_DESCRIPTOR descriptor{};
        if (!gstWinUsb.QueryInterfaceSettings(fhInterface, static_cast<UCHAR>(index), &descriptor))
            break;
        fstInterfaceSettings.push_back(descriptor);
    }
    fu32LastError = GetLastError();
    // Running out of items is the normal end of the list. With a different error the list may be
    // incomplete, so it is emptied and the opening fails.
    if (fu32LastError != ERROR_NO_MORE_ITEMS) {
        fstInterfaceSettings.clear();
        return false;
    }
    return true;
}

bool TWinUSBDeviceNode::CmdQueryUSBPipeInfos(UCHAR u8AlternateSetting) {
    if (!IsOpen() || !gstWinUsb.QueryPipe)
        return false;
    fstPipes.clear();
    // Cleared before the checks below, so a failed query cannot leave a record pointing at a pipe
    // of an earlier setting.
    InOpInfoData->bHasPipe = false;
    OutOpInfoData->bHasPipe = false;
    // Also covers an empty list: setting 0 of 0 settings is refused.
    if (u8AlternateSetting >= fstInterfaceSettings.size())
        return false;
    const USB_INTERFACE_DESCRIPTOR& setting = fstInterfaceSettings[u8AlternateSetting];
    ShowDebugMessageM("End Pointers (%d)\n\r", setting.bNumEndpoints);
    for (UCHAR index = 0; index < setting.bNumEndpoints; ++index) {
        WINUSB_PIPE_INFORMATION pipe{};
        // One unreadable endpoint discards all pipes collected so far; the node does not work with
        // a partial set.
        if (!gstWinUsb.QueryPipe(fhInterface, u8AlternateSetting, index, &pipe)) {
            ReportCmdResult("TWinUSBDeviceNode::CmdQueryUSBPipeInfos", 0, false);
            fstPipes.clear();
            InOpInfoData->bHasPipe = false;
            OutOpInfoData->bHasPipe = false;
            return false;
        }
        if (pipe.PipeType == UsbdPipeTypeBulk) {
            // A bulk pipe goes to the record of its direction: 0x81 fills the IN record, 0x02 the
            // OUT record. If a setting has several bulk pipes in one direction, the last one is
            // used.
            TOpInfoData& record = (pipe.PipeId & 0x80) ? *InOpInfoData : *OutOpInfoData;
            record.bHasPipe = true;
            record.stPipe = pipe;
            DumpPolicy(pipe.PipeId);
            // Clears a stall or data toggle left from earlier use before the first transfer. The
            // result is only logged and does not stop the opening.
            RecoverPipe(pipe.PipeId, RPA_RESET);
        }
        // The policies apply to non-bulk pipes too. Their results are ignored, so a policy the
        // driver refuses shows up in the log without failing the opening.
        SetPolicyLogged(pipe.PipeId, AUTO_CLEAR_STALL, "AUTO_CLEAR_STALL", 1);
        // The timeout is in milliseconds, so a transfer that hangs is given up after 5 seconds.
        CmdSetPolicy(pipe.PipeId, PIPE_TRANSFER_TIMEOUT, 5000, 4);
        SetPolicyLogged(pipe.PipeId, RESET_PIPE_ON_RESUME, "RESET_PIPE_ON_RESUME", 1);
        SetPolicyLogged(pipe.PipeId, AUTO_FLUSH, "AUTO_FLUSH", 1);
        fstPipes.push_back(pipe);
    }
    return true;
}

// Reads, sets and reads back, logging each step and stopping at the first failure; a policy that
// cannot be read is therefore not set. The value read back is logged, not compared, so true means
// that the three calls succeeded.
bool TWinUSBDeviceNode::SetPolicyLogged(UCHAR u8PipeId, ULONG u32Type, const char* lpszName, ULONG u32Value) {
    ULONG value = 0;
    bool ok = CmdGetPolicy(u8PipeId, u32Type, 4, &value);
    ShowDebugMessageM("%s: Original (%08X) (%s)\n\r", lpszName, value, ok ? "SUCC" : "FAIL");
    if (!ok)
        return false;
    ok = CmdSetPolicy(u8PipeId, u32Type, u32Value, 4);
    ShowDebugMessageM("%s: Set (%08X) (%s)\n\r", lpszName, u32Value, ok ? "SUCC" : "FAIL");
    if (!ok)
        return false;
    // Zeroed again so that the log cannot show the earlier value, and so that a policy shorter
    // than 4 bytes leaves the remaining bytes zero.
    value = 0;
    ok = CmdGetPolicy(u8PipeId, u32Type, 4, &value);
    ShowDebugMessageM("%s: Get (%08X) (%s)\n\r", lpszName, value, ok ? "SUCC" : "FAIL");
    return ok;
}

bool TWinUSBDeviceNode::CmdSetPolicy(UCHAR u8PipeId, ULONG u32Type, ULONG u32Value, ULONG u32Length) {
    if (!IsOpen() || !gstWinUsb.SetPipePolicy)
        return false;
    // The API reads from the by-value parameter, so u32Length must not exceed the 4 bytes of a
    // ULONG.
    bool ok = gstWinUsb.SetPipePolicy(fhInterface, u8PipeId, u32Type, u32Length, &u32Value);
    ReportCmdResult("TWinUSBDeviceNode::CmdSetPolicy", u8PipeId, ok);
    return ok;
}

bool TWinUSBDeviceNode::CmdGetPolicy(UCHAR u8PipeId, ULONG u32Type, ULONG u32Length, void* lpValue) {
    if (!IsOpen() || !gstWinUsb.GetPipePolicy)
        return false;
    // As with the device query, the returned size stays local; lpValue must have room for
    // u32Length bytes.
    ULONG length = u32Length;
    bool ok = gstWinUsb.GetPipePolicy(fhInterface, u8PipeId, u32Type, &length, lpValue);
    ReportCmdResult("TWinUSBDeviceNode::CmdGetPolicy", u8PipeId, ok);
    return ok;
}

// Drops data that WinUSB has read from an IN pipe but not yet handed out.
bool TWinUSBDeviceNode::CmdFlushUsbPipe(UCHAR u8PipeId) {
    if (!IsOpen() || !gstWinUsb.FlushPipe)
        return false;
    bool ok = gstWinUsb.FlushPipe(fhInterface, u8PipeId);
    ReportCmdResult("TWinUSBDeviceNode::CmdFlushUsbPipe", u8PipeId, ok);
    return ok;
}

// Cancels the transfers still pending on the pipe.
bool TWinUSBDeviceNode::CmdAbortUsbPipe(UCHAR u8PipeId) {
    if (!IsOpen() || !gstWinUsb.AbortPipe)
        return false;
    bool ok = gstWinUsb.AbortPipe(fhInterface, u8PipeId);
    ReportCmdResult("TWinUSBDeviceNode::CmdAbortUsbPipe", u8PipeId, ok);
    return ok;
}

// Clears the pipe's stall condition and resets its data toggle.
bool TWinUSBDeviceNode::CmdResetUsbPipe(UCHAR u8PipeId) {
    if (!IsOpen() || !gstWinUsb.ResetPipe)
        return false;
    bool ok = gstWinUsb.ResetPipe(fhInterface, u8PipeId);
    ReportCmdResult("TWinUSBDeviceNode::CmdResetUsbPipe", u8PipeId, ok);
    return ok;
}

// Runs the chosen actions in the fixed order reset, abort, flush, whatever the order of the bits:
// 0xC resets and then flushes. True means the actions were attempted; the outcome of each is only
// logged. Pipe 0 is the control pipe and is refused.
bool TWinUSBDeviceNode::RecoverPipe(UCHAR u8PipeId, uint32_t u32Actions) {
    if (u8PipeId == 0)
        return false;
    try {
        if (u32Actions & RPA_RESET)
            CmdResetUsbPipe(u8PipeId);
        if (u32Actions & RPA_ABORT)
            CmdAbortUsbPipe(u8PipeId);
        if (u32Actions & RPA_FLUSH)
            CmdFlushUsbPipe(u8PipeId);
    } catch (...) {
        return false;
    }
    return true;
}

void TWinUSBDeviceNode::DumpPolicy(UCHAR u8PipeId) {
    ShowDebugMessageM("===================== %s (%s pipe) ======================= \n\r",
                      "TWinUSBDeviceNode::DumpPolicy", direction(u8PipeId));
    struct Policy {
        ULONG type;
        const char* name;
    };
    static const Policy kPolicies[] = {{PIPE_TRANSFER_TIMEOUT, "PIPE_TRANSFER_TIMEOUT"},
                                       {IGNORE_SHORT_PACKETS, "IGNORE_SHORT_PACKETS"},
                                       {ALLOW_PARTIAL_READS, "ALLOW_PARTIAL_READS"},
                                       {AUTO_FLUSH, "AUTO_FLUSH"},
                                       {RAW_IO, "RAW_IO"},
                                       {MAXIMUM_TRANSFER_SIZE, "MAXIMUM_TRANSFER_SIZE"}};
    for (const Policy& policy : kPolicies) {
        ULONG value = 0, length = 4;
        // A closed interface or an absent table entry counts as a failed read. ReportCmdResult
        // then stores the last error, so even this diagnostic dump can change fu32LastError.
        bool ok = IsOpen() && gstWinUsb.GetPipePolicy &&
                  gstWinUsb.GetPipePolicy(fhInterface, u8PipeId, policy.type, &length, &value);
        ReportCmdResult(policy.name, u8PipeId, ok);
        if (policy.type == PIPE_TRANSFER_TIMEOUT)
            ShowDebugMessageM("PIPE_TRANSFER_TIMEOUT (%ul) \n\r", value);
    }
}

// Prints the descriptors collected at the last opening without asking the device, so after a close
// there are none to show.
void TWinUSBDeviceNode::DumpUSBInterfaceDescriptors() {
    heading("TWinUSBDeviceNode::DumpUSBInterfaceDescriptors");
    ShowDebugMessageM("DeviceName %s\n\r", fstDevicePath.c_str());
    int index = 0;
    for (const USB_INTERFACE_DESCRIPTOR& d : fstInterfaceSettings) {
        ShowDebugMessageM("USB interface %d\n\r", index++);
        ShowDebugMessageM("Length: %d\n\r", d.bLength);
        ShowDebugMessageM("DescriptorType: %d\n\r", d.bDescriptorType);
        ShowDebugMessageM("InterfaceNumber: %d\n\r", d.bInterfaceNumber);
        ShowDebugMessageM("AlternateSetting: %d\n\r", d.bAlternateSetting);
        ShowDebugMessageM("NumEndpoints: %d\n\r", d.bNumEndpoints);
        ShowDebugMessageM("InterfaceClass: %d\n\r", d.bInterfaceClass);
        ShowDebugMessageM("InterfaceSubClass: %d\n\r", d.bInterfaceSubClass);
        ShowDebugMessageM("InterfaceProtocol: %d\n\r", d.bInterfaceProtocol);
        ShowDebugMessageM("Interface: %d\n\r", d.iInterface);
    }
}

void TWinUSBDeviceNode::DumpUSBPipeInifo() {
    // The order follows the USB pipe type values, where 0 is control and 3 is interrupt.
    static const char* const kTypes[] = {"Control", "Isochronous", "Bulk", "Interrupt"};
    heading("TWinUSBDeviceNode::DumpUSBPipeInifo");
    for (const WINUSB_PIPE_INFORMATION& pipe : fstPipes) {
        // The mask keeps the index inside the four names: type 2 prints "Bulk".
        ShowDebugMessageM("PopeType:          (%02X, %s)\n\r", pipe.PipeType, kTypes[pipe.PipeType & 3]);
        ShowDebugMessageM("PipeId:            (%02X)\n\r", pipe.PipeId);
        ShowDebugMessageM("MaximumPacketSize: (%04X)\n\r", pipe.MaximumPacketSize);
        ShowDebugMessageM("Interval:          (%02X)\n\r", pipe.Interval);
    }
}
