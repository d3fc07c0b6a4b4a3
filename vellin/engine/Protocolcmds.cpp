/*
 * Runs the dialogue with the panel controller: a command is packed into one shared block,
 * SendCommand passes it to the port, and data in either direction goes through one shared buffer.
 * The port's callbacks leave the result in fields that SendCommand then reads.
 * GetDriveSystemInfoData opens the port, checks the panel's record and sizes the image buffers;
 * the pitch calls build on that record. The command lock must span packing, sending and reading
 * the reply. The state lock guards the idle flag and the buffer pool, the transfer lock the result
 * of the running command.
 */
#include "vellin/engine/Protocolcmds.h"

#include "common/Memorytools.h"
#include "common/Mytools.h"
#include "platform/Platform.h"
#include "vellin/transport/Packagecmds.h"

#include <cstdio>
#include <cstring>

// One flag for all engines in the process. While it is false RunColorSubCommand sends nothing and
// QueryColorBuffer records address and size 0.
std::atomic<bool> gbColorSupported{false};

namespace {

// Turns each big-endian word into host order in place: the bytes 00 00 05 A0 become 1440. It
// treats the whole record as 32-bit words, so a narrower field added to it would be scrambled.
void swapWords(_TRSP_EPD_SYSTEM_INFO_DATA& info) {
    auto* words = reinterpret_cast<uint32_t*>(&info);
    for (size_t i = 0; i < sizeof(info) / 4; ++i)
        words[i] = GetBE32(&words[i]);
}

// The signature word reads "R7K2" or "R7K6" in memory once it is in host order.
bool knownSignature(uint32_t signature, bool* r7k6) {
    // Bytes are compared in memory order, so on a little-endian host the test works only after
    // swapWords: \"6K7R\" as received becomes \"R7K6\". The flag is written only on a match, so
    // the caller must give it a first value.
    char text[4];
    std::memcpy(text, &signature, 4);
    if (std::memcmp(text, "R7K", 3) != 0 || (text[3] != '2' && text[3] != '6'))
        return false;
    *r7k6 = text[3] == '6';
    return true;
}

std::string nowText() {
    SYSTEMTIME t;
    GetLocalTime(&t);
    char text[32];
    snprintf(text, sizeof(text), "%04u/%02u/%02u %02u:%02u", t.wYear, t.wMonth, t.wDay, t.wHour, t.wMinute);
    return text;
}

} // namespace

TProtocolCmd::TProtocolCmd(int iBufferCount) : fu8DataBuffer(kDataBufferSize, 0) {
    // The locks come first because BuildBufferPool below already takes the state lock.
    InitializeCriticalSection(&fstCSCapture);
    InitializeCriticalSection(&fstCSState);
    InitializeCriticalSection(&fstCSTransfer);
    InitializeCriticalSection(&fstCSCommand);
    fstPort.SetRetryCount(5);
    // The rotating index needs a node besides node 0.
    fiBufferNodeCount = iBufferCount < 2 ? 2 : iBufferCount;
    flpWorker = new TThreadExecute("ProtocolCmd Sending", "ProtocolCmd");
    flpWinUSBDevices = std::make_unique<TWinUSBDevices>("");
    // No panel is known yet, so the nodes are made without stores and their lpData is null.
    // ApplySystemInfo builds the real pool.
    BuildBufferPool(0);
    fstCreationTime = nowText();
    fstTableVersion = "1.0";
    fstUpdateModeFile = platform::configFile("UpdateMode.INI");
    LoadUpdateModes();
    gbColorSupported = false;
}

TProtocolCmd::~TProtocolCmd() {
    ClearModes();
    // The worker ends before the pool and the port go, as its tasks may still use them.
    TThreadExecute::DoTerminateFlow(flpWorker);
    FreeBufferPool();
    fstPort.ClosePort();
    flpWinUSBDevices.reset();
    // The locks go last: FreeBufferPool takes the state lock, and the port's callbacks take the
    // state and transfer locks.
    DeleteCriticalSection(&fstCSCapture);
    DeleteCriticalSection(&fstCSTransfer);
    DeleteCriticalSection(&fstCSState);
    DeleteCriticalSection(&fstCSCommand);
}

void TProtocolCmd::LockEngine(CRITICAL_SECTION* lock) {
    MTProtectStart(lock);
}

void TProtocolCmd::UnlockEngine(CRITICAL_SECTION* lock) {
    MTProtectEnd(lock);
}

// The filler used when a caller gives none. For a reply nothing is copied, but the length is still
// set so the port knows how much to expect. SendCommand has already held the length to the size of
// the buffer.
void TProtocolCmd::OnFill(uint8_t* lpArea, uint32_t* lpLength) {
    const uint32_t length = fstTransferRequest.u32DataLength;
    if (!fstTransferRequest.bDataIn && length > 0)
        std::memcpy(lpArea, fu8DataBuffer.data(), length);
    *lpLength = length;
}

void TProtocolCmd::OnCompletion(_TRBC_TRANSFER_REQUEST* request, uint8_t* lpArea, uint32_t u32Count) {
    // The count comes from the port, so it is held to the size of our buffer before the copy.
    const uint32_t count = u32Count < kDataBufferSize ? u32Count : kDataBufferSize;
    if (request->bDataIn && count > 0)
        std::memcpy(fu8DataBuffer.data(), lpArea, count);
    // The data is in place before the flag is set, so whoever sees the flag also finds the reply
    // and its count.
    LockEngine(&fstCSTransfer);
    fiTransferResult = static_cast<int>(count);
    fbTransferDone = true;
    UnlockEngine(&fstCSTransfer);
}

// Leaves fiTransferResult at the -1 that SendCommand put there, which is how a failure reaches the
// caller.
void TProtocolCmd::OnFailure() {
    if (fstPort.GetLastErrorCode() == ERROR_FILE_NOT_FOUND) {
        // The controller has gone: whoever waits for an update stops waiting.
        LockEngine(&fstCSState);
        fbUpdateDone = true;
        // With width and height at zero, the next GetDriveSystemInfoData asks the controller again
        // instead of trusting the old record.
        std::memset(&fstSystemInfo, 0, sizeof(fstSystemInfo));
        fstPort.OpenPort(" ");
        UnlockEngine(&fstCSState);
    }
    LockEngine(&fstCSTransfer);
    // Set on failure too, or the loop in SendCommand would go on waiting.
    fbTransferDone = true;
    UnlockEngine(&fstCSTransfer);
}

// Returns the number of bytes transferred, or -1 when the length is out of range, the command
// cannot start or the transfer fails. A reply stays in fu8DataBuffer until the next one, so
// callers that read it hold the command lock themselves.
int TProtocolCmd::SendCommand(_TBULKONLY_CBW_DATA* block, int iLength, TRBCCommand::TFillFun fill) {
    if (iLength < 0 || static_cast<uint32_t>(iLength) > kDataBufferSize)
        return -1; // the data buffer is the limit of one data phase
    TCommandLock lock(*this);
    // The top bit of the flags gives the direction: 0x80 means the device sends, 0 means the host
    // sends.
    fstTransferRequest.bDataIn = (block->bmCBWFlags & 0x80) ? 1 : 0;
    std::memcpy(fstTransferRequest.u8Cdb, block->CBWCB, 16);
    fstTransferRequest.u32DataLength = static_cast<uint32_t>(iLength);
    // A caller's own filler writes straight into the port's area and bypasses the data buffer. The
    // filler is set anew for each command, so one from an earlier command cannot be used again.
    if (fill)
        fstPort.SetFillCallback(std::move(fill));
    else
        fstPort.SetFillCallback(
            [this](_TRBC_TRANSFER_REQUEST*, uint8_t* area, uint32_t* length) { OnFill(area, length); });
    fstPort.SetCompletionCallback(
        [this](_TRBC_TRANSFER_REQUEST* request, uint8_t* area, uint32_t count) { OnCompletion(request, area, count); });
    fstPort.SetFailureCallback([this](_TRBC_TRANSFER_REQUEST*, uint8_t*) { OnFailure(); });

    // Must come before StartCommand: the callbacks run inside it, and a later reset would wipe out
    // their result.
    LockEngine(&fstCSTransfer);
    fbTransferDone = false;
    fiTransferResult = -1;
    UnlockEngine(&fstCSTransfer);
    if (!fstPort.StartCommand(&fstTransferRequest))
        return -1;
    // The port is synchronous: its callbacks have run by now.
    for (;;) {
        LockEngine(&fstCSTransfer);
        const bool done = fbTransferDone;
        UnlockEngine(&fstCSTransfer);
        if (done)
            break;
        // A closed port brings no more callbacks, so without this test the loop could run for
        // ever.
        if (!fstPort.IsPortOpen())
            return -1;
        platform::processMessages();
    }
    LockEngine(&fstCSTransfer);
    const int result = fiTransferResult;
    UnlockEngine(&fstCSTransfer);
    return result;
}

// Returns the engine's one block, valid only until the next command is packed; the caller holds
// the command lock until it is sent. All 16 bytes of lpCDB are read.
_TBULKONLY_CBW_DATA* TProtocolCmd::StageRawCommand(const uint8_t* lpCDB, int iLength, bool bDataIn) {
    PackageCmdReqHeadData(&fstCommandBlock);
    fstCommandBlock.dCBWDataTransferLength = static_cast<uint32_t>(iLength);
    fstCommandBlock.bmCBWFlags = bDataIn ? 0x80 : 0x00;
    std::memcpy(fstCommandBlock.CBWCB, lpCDB, 16);
    return &fstCommandBlock;
}

void TProtocolCmd::AcquireIdle() {
    for (;;) {
        LockEngine(&fstCSState);
        // Reading the old value and writing false under one lock lets a single waiter win. If two
        // threads wait, the first reads true; the second reads false, writes false again without
        // effect and goes round once more.
        const bool taken = fbIdle;
        fbIdle = false;
        UnlockEngine(&fstCSState);
        if (taken)
            return;
        // Pumps with the state lock released, so ReleaseIdle on another thread can get in.
        platform::processMessages();
    }
}

// Must follow each AcquireIdle, or the next AcquireIdle and VellinRelease wait without end. A
// flag, unlike a critical section, may be given back by a different thread.
void TProtocolCmd::ReleaseIdle() {
    LockEngine(&fstCSState);
    fbIdle = true;
    UnlockEngine(&fstCSState);
}

bool TProtocolCmd::IsIdle() {
    LockEngine(&fstCSState);
    const bool idle = fbIdle;
    UnlockEngine(&fstCSState);
    return idle;
}

bool TProtocolCmd::BuildBufferPool(uint32_t u32StoreSize) {
    // Made before the old pool goes, outside the state lock: a failed
    // allocation leaves the engine as it was. The stores are not zeroed, as
    // every conversion overwrites what it sends.
    std::vector<std::unique_ptr<uint8_t[]>> pool;
    try {
        for (int i = 0; i < fiBufferNodeCount; ++i) {
            // Header and store share one block, so they are freed together and lpData must not be
            // freed by itself.
            std::unique_ptr<uint8_t[]> block(new (std::nothrow) uint8_t[sizeof(_TIMAGE_BUFFER_NODE) + u32StoreSize]);
            if (!block)
                return false;
            auto* node = reinterpret_cast<_TIMAGE_BUFFER_NODE*>(block.get());
            *node = _TIMAGE_BUFFER_NODE{};
            node->lpData = u32StoreSize ? block.get() + sizeof(_TIMAGE_BUFFER_NODE) : nullptr;
            node->u32Signature = fu32BufferNodeSignature;
            node->u32BufferSize = u32StoreSize;
            pool.push_back(std::move(block));
        }
    } catch (...) {
        return false;
    }
    // Only the swap needs the lock. The old nodes now sit in the local vector and are freed on
    // return, so pointers handed out earlier are dead after a rebuild.
    LockEngine(&fstCSState);
    flpBufferNodes.swap(pool);
    // Node 0 is kept for callers that ask for the first one, so the rotation starts at 1.
    fiNextBufferNode = 1;
    UnlockEngine(&fstCSState);
    return true;
}

void TProtocolCmd::FreeBufferPool() {
    LockEngine(&fstCSState);
    flpBufferNodes.clear();
    UnlockEngine(&fstCSState);
}

// Node 0 answers bFirst; the others take turns: with three nodes the calls give 1, 2, 1, 2, with
// two they give 1 each time. Nothing marks a node as taken, so its user must be done before the
// turn comes round again.
_TIMAGE_BUFFER_NODE* TProtocolCmd::GetImageBufferNode(bool bFirst) {
    LockEngine(&fstCSState);
    int index = 0;
    if (!bFirst) {
        index = fiNextBufferNode;
        if (++fiNextBufferNode >= fiBufferNodeCount)
            fiNextBufferNode = 1;
    }
    _TIMAGE_BUFFER_NODE* node = nullptr;
    // After FreeBufferPool the vector is empty and the answer is null.
    if (index < static_cast<int>(flpBufferNodes.size())) {
        node = reinterpret_cast<_TIMAGE_BUFFER_NODE*>(flpBufferNodes[static_cast<size_t>(index)].get());
        node->u32NodeFlags = 0;
    }
    UnlockEngine(&fstCSState);
    return node;
}

bool TProtocolCmd::ApplySystemInfo(const _TRSP_EPD_SYSTEM_INFO_DATA& info) {
    // The width is rounded up to a multiple of 32 and each pixel gets 4 bytes: 1448 by 1072
    // becomes 1472 * 1072 * 4 = 6311936 bytes. The caller's 1 GiB limit on the whole pool keeps
    // the product inside 32 bits.
    const uint64_t aligned = (uint64_t(info.u32Width) + 31) / 32 * 32;
    // The pool is built before any field changes, so a failed allocation leaves the former panel
    // record as it was.
    if (!BuildBufferPool(static_cast<uint32_t>(aligned * info.u32Height * 4)))
        return false;
    fstOriginalSystemInfo = info;
    fstSystemInfo = info;
    fbWidthNotAligned = info.u32Width % 32 != 0;
    fstWorkArea = _TEPD_RECT{0, 0, static_cast<int32_t>(info.u32Width), static_cast<int32_t>(info.u32Height)};
    return true;
}

// Hands over the reply as the controller sent it, with no byte swap and no checks, and leaves the
// engine's own record alone. On failure the caller's buffer is zeroed.
int TProtocolCmd::CmdGetSystemInfoData(void* lpBuffer) {
    TCommandLock lock(*this);
    PackageCmdGetSystemInfo(&fstCommandBlock, nullptr, 0);
    const int result = SendCommand(&fstCommandBlock, kSystemInfoReplySize);
    if (result < 1) {
        std::memset(lpBuffer, 0, kSystemInfoReplySize);
        return result;
    }
    std::memcpy(lpBuffer, fu8DataBuffer.data(), kSystemInfoReplySize);
    // The record as the library holds it: the caller's buffer may end after the reply.
    _TRSP_EPD_SYSTEM_INFO_DATA record{};
    std::memcpy(&record, fu8DataBuffer.data(), kSystemInfoReplySize);
    TDumpTools::DumpMemoryToStringsByByte("Get System Information", &record, kSystemInfoSize);
    return result;
}

// Opens the named port, then uses the panel record already held or asks for a new one, which must
// pass the signature, version and size checks. Returns the bytes copied, the full record size when
// lpBuffer is null, or 0 on failure with the buffer left zeroed.
int TProtocolCmd::GetDriveSystemInfoData(void* lpBuffer, unsigned u32Size, const char* lpszName) {
    const std::string name = lpszName ? lpszName : "";
    const unsigned copied = u32Size < kSystemInfoSize ? u32Size : kSystemInfoSize;
    if (lpBuffer)
        std::memset(lpBuffer, 0, copied);
    _TRSP_EPD_SYSTEM_INFO_DATA local{};
    TCommandLock lock(*this);
    fstPort.OpenPort(name);

    // A known size means the record is still good, so a repeated call skips the query.
    // ScanDriverList on a closed port and OnFailure on a lost controller clear it.
    bool ok = Width() != 0 && Height() != 0;
    if (!ok) {
        PackageCmdGetSystemInfo(&fstCommandBlock, nullptr, 0);
        if (SendCommand(&fstCommandBlock, kSystemInfoReplySize) < 0) {
            ShowDebugMessageM("CmdGetSystemInfoDataFlow: Fail\n\r");
            return 0;
        }
        std::memcpy(&local, fu8DataBuffer.data(), kSystemInfoReplySize);
        // Has to come before the first field is read; the size, signature and version tests below
        // all expect host order.
        swapWords(local);
        ShowDebugMessageM("Panel :: WH(%08X, %08X).\n\r", local.u32Width, local.u32Height);
        bool r7k6 = false;
        if (knownSignature(local.u32Signature, &r7k6)) {
            ShowDebugMessageM("Addr(%8X): ModeNo(%08X), FrameCount(%08X), NumImgBuf(%08X), MultiPanelIndex(%08X)\n\r",
                              static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&local)), 0x24u, 0x28u, 0x48u, 0x54u);
            ShowDebugMessageM("lpCmdInfoDatas(%08X), FRAME_COUNT_ARRAY_LENGTH(%08X), Value(%08X)\n\r", 0x70u, 8u,
                              local.u32MultiPanelIndex);
            // A panel whose whole pool would pass 1 GiB is not believed.
            const uint64_t poolBytes =
                (uint64_t(local.u32Width) + 31) / 32 * 32 * local.u32Height * 4 * uint64_t(fiBufferNodeCount);
            // Nor is a panel without pixels: it would be opened and then asked again at every call.
            const bool sized = local.u32Width != 0 && local.u32Height != 0;
            if (!sized)
                ShowDebugMessageM("[ERROR] Panel size (%u x %u) refused.\n\r", local.u32Width, local.u32Height);
            if (local.u32Version == 0x00010002 && sized && poolBytes <= (uint64_t(1) << 30)) {
                ok = ApplySystemInfo(local);
                if (!ok)
                    ShowDebugMessageM("[ERROR] Image buffer pool of %u bytes could not be allocated.\n\r",
                                      static_cast<uint32_t>(poolBytes));
            }
            // Recorded before DisableFWPitch runs below, which asks IsR7K6 whether to leave the
            // pitch registers alone.
            fu32ControllerFlags = r7k6 ? (fu32ControllerFlags | CF_R7K6) : (fu32ControllerFlags & ~CF_R7K6);
        }
    }
    // Cleared before the failure return, so a refused panel does not keep the colour buffer of an
    // earlier one.
    fu32ColorBufferAddr = 0;
    fu32ColorBufferSize = 0;
    if (!ok)
        return 0;
    // DisableFWPitch refuses to work while this is false, so it is set ahead of that call.
    fbPitchControlAllowed = true;
    const uint32_t a2 = fstSystemInfo.u32A2Mode;
    // A mode index below 16 is taken as reported, so 4 stays 4; 16 or more falls back to 6.
    fiDefaultA2Mode = a2 < 16 ? static_cast<int>(a2) : 6;
    fiDefaultUpdateMode = fiDefaultA2Mode;
    ShowDebugMessageM("Got (%s) A2 mode index from(%d) --> to (%d)\n\r", name.c_str(), fiDefaultA2Mode,
                      fiDefaultUpdateMode);
    if (lpBuffer)
        std::memcpy(lpBuffer, &fstSystemInfo, copied);
    QueryColorBuffer();
    DisableFWPitch();
    return lpBuffer ? static_cast<int>(copied) : static_cast<int>(kSystemInfoSize);
}

// Asks for the size first and for the address only when there is one. If the address cannot be
// read the size is dropped too, so a nonzero size is stored only after the address request has
// succeeded.
void TProtocolCmd::QueryColorBuffer() {
    uint8_t reply[8];
    uint32_t size = 0, address = 0;
    if (gbColorSupported && RunColorSubCommand(8, nullptr, reply) > 0)
        size = GetBE32(reply + 4);
    if (size != 0) {
        if (RunColorSubCommand(7, nullptr, reply) > 0)
            address = GetBE32(reply + 4);
        else
            size = 0;
    }
    fu32ColorBufferAddr = address;
    fu32ColorBufferSize = size;
    ShowDebugMessageM("FW Color RGB565 BufferAddr(%08X), BufferSize(%08X).\n\r", address, size);
}

// Tries up to three times. In the 8-byte reply a nonzero byte 0 means busy, and byte 1 equal to 1
// means success; QueryColorBuffer takes its value from bytes 4 to 7. Returns 0 when no attempt
// succeeds.
int TProtocolCmd::RunColorSubCommand(uint8_t u8Code, const uint8_t* lpParam, uint8_t* lpReply) {
    if (!gbColorSupported)
        return 0;
    std::memset(lpReply, 0, 8);
    // Held over all attempts, because the reply is read in the shared buffer and another command
    // would overwrite it.
    TCommandLock lock(*this);
    for (int attempt = 0; attempt < 3; ++attempt) {
        ShowDebugMessageM("SubCmd (%02X) Times(%08X).\n\r", u8Code, attempt);
        PackageCmdColorAlgorithmData(&fstCommandBlock, u8Code, reinterpret_cast<const char*>(lpParam));
        const int result = SendCommand(&fstCommandBlock, 8);
        // A short reply is not examined, since the rest of the buffer may still hold bytes of an
        // earlier command.
        if (result < 8) {
            ShowDebugMessageM("SubCmd (%02X) Bulk Cmd Fail (Times %02X).\n\r", u8Code, attempt);
            continue;
        }
        const uint8_t* reply = fu8DataBuffer.data();
        if (reply[0] != 0) {
            ShowDebugMessageM("SubCmd (%02X) Is Busy, Try to Retry (Times %02X).\n\r", u8Code, attempt);
            Sleep(10);
        } else if (reply[1] == 1) {
            ShowDebugMessageM("SubCmd (%02X) Succ (Times %02X).\n\r", u8Code, attempt);
            std::memcpy(lpReply, reply, 8);
            return result;
        } else {
            ShowDebugMessageM("SubCmd (%02X) Fail Try to Retry (Times %02X).\n\r", u8Code, attempt);
            Sleep(10);
        }
    }
    return 0;
}

// Writes one character for each device, the first of its list entry, then a terminator: entries
// starting with E and F give \"EF\" and the result 2.
int TProtocolCmd::ScanDriverList(char* lpBuffer, unsigned u32Size) {
    if (!lpBuffer || u32Size == 0)
        return 0; // nothing may be written into a buffer of no size
    lpBuffer[0] = 0;
    TCommandLock lock(*this);
    // With a port open no scan is made and the list of the last scan is returned again.
    if (!fstPort.IsPortOpen()) {
        std::memset(&fstSystemInfo, 0, sizeof(fstSystemInfo));
        fstPort.SetIdentity("Generic Storage RamDisc 1.00");
        if (!flpDeviceList)
            flpDeviceList = std::make_unique<TStringList>();
        flpDeviceList->Clear();
        fstPort.ScanPorts(*flpDeviceList);
    }
    // Reset even when no scan was made, so EPDFunGetLastCRCValue reads 0 after this call.
    fu32LastCRC = 0;
    fu32SameImageCount = 0;
    int n = flpDeviceList ? flpDeviceList->Count() : 0;
    // Leaves room for the terminator: a buffer of 4 takes three devices. The size is at least 1
    // here, so the subtraction cannot wrap.
    if (static_cast<unsigned>(n) > u32Size - 1)
        n = static_cast<int>(u32Size - 1);
    for (int i = 0; i < n; ++i)
        lpBuffer[i] = (*flpDeviceList)[i][0];
    lpBuffer[n] = 0;
    return n;
}

int TProtocolCmd::CmdWriteRegister(uint32_t u32Address, uint32_t u32Value, int iWidth) {
    const uint32_t handle = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(this));
    if (iWidth == 4)
        ShowDebugMessageM("[%08X] Write Register:: Addr(%08X), Value(%08X)\n\r", handle, u32Address, u32Value);
    else if (iWidth == 2)
        ShowDebugMessageM("[%08X] Write Register:: Addr(%08X), Value(%04X)\n\r", handle, u32Address, u32Value & 0xFFFF);
    else
        ShowDebugMessageM("[%08X] Write Register:: Addr(%08X), Value(%02X)\n\r", handle, u32Address, u32Value & 0xFF);
    TCommandLock lock(*this);
    // The value goes out with its high byte first: 0x1234 at width 2 is sent as 12 34. The lock is
    // taken before this, as the buffer is shared.
    PutBigEndian(fu8DataBuffer.data(), u32Value, static_cast<size_t>(iWidth));
    PackageCmdWriteRegister(&fstCommandBlock, u32Address, iWidth);
    return SendCommand(&fstCommandBlock, iWidth);
}

int TProtocolCmd::CmdReadRegister(uint32_t u32Address, uint32_t* lpValue, int iWidth) {
    uint32_t value = 0;
    int result = 0;
    {
        TCommandLock lock(*this);
        PackageCmdReadRegister(&fstCommandBlock, u32Address, iWidth);
        result = SendCommand(&fstCommandBlock, iWidth);
        // Only a reply of the full width is decoded. Otherwise *lpValue becomes 0, which a
        // register may also hold, so callers must look at the result.
        if (result == iWidth)
            value = GetBigEndian(fu8DataBuffer.data(), static_cast<size_t>(iWidth));
    }
    const uint32_t handle = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(this));
    if (iWidth == 4)
        ShowDebugMessageM("[%08X] Read Register:: Addr(%08X), Value(%08X)\n\r", handle, u32Address, value);
    else if (iWidth == 2)
        ShowDebugMessageM("[%08X] Read Register:: Addr(%08X), Value(%04X)\n\r", handle, u32Address, value);
    else
        ShowDebugMessageM("[%08X] Read Register:: Addr(%08X), Value(%02X)\n\r", handle, u32Address, value);
    if (lpValue)
        *lpValue = value;
    return result;
}

// On an R7K6 controller both pitch calls report success without touching a register. Passing false
// does not switch the pitch off; DisableFWPitch does that.
bool TProtocolCmd::EnableFWPitch(bool bOn) {
    if (IsR7K6())
        return true;
    if (!fbPitchControlAllowed || !bOn)
        return false;
    TCommandLock lock(*this); // read, modify, write: nothing in between
    uint32_t control = 0;
    if (CmdReadRegister(REG_PITCH_CONTROL, &control, 4) <= 0)
        return false;
    // Sets bits 17 and 18 and keeps the rest of the register as it was read.
    if (CmdWriteRegister(REG_PITCH_CONTROL, control | 0x60000, 4) <= 0)
        return false;
    const uint32_t width = fstSystemInfo.u32Width;
    // The pitch is given in units of 32 pixels, rounded up: a width of 1448 is 45 units and 8
    // pixels over, so 46 is written.
    return CmdWriteRegister(REG_PITCH_VALUE, width / 32 + (width % 32 ? 1 : 0), 4) > 0;
}

bool TProtocolCmd::DisableFWPitch() {
    if (IsR7K6())
        return true;
    if (!fbPitchControlAllowed)
        return false;
    // Held from the read to the last write, so no other thread can change the control register in
    // between; the register calls take the same lock again inside.
    TCommandLock lock(*this);
    uint32_t control = 0;
    if (CmdReadRegister(REG_PITCH_CONTROL, &control, 4) <= 0)
        return false;
    if (CmdWriteRegister(REG_PITCH_CONTROL, control & ~uint32_t(0x60000), 4) <= 0)
        return false;
    // With the two bits cleared the register gets the plain width in pixels, 1448 in the example
    // above, not the count of 32-pixel units.
    return CmdWriteRegister(REG_PITCH_VALUE, fstSystemInfo.u32Width, 4) > 0;
}
