// The bulk-only exchange: command wrapper, data stage and status wrapper,
// with chunked transfers, retries and pipe recovery, and the state word
// that serialises exchanges on one node.
#include "vellin/transport/Twinusb.h"

#include "common/Mytools.h"
#include "platform/Platform.h"

#include <chrono>
#include <cmath>
#include <cstring>
#include <vector>

namespace {

// Stored low byte first by putLe32, so the bytes on the wire read 55 53 42 43, which is "USBC" in
// order.
constexpr uint32_t kCbwSignature = 0x43425355; // "USBC"
constexpr uint32_t kCswSignature = 0x53425355; // "USBS"

// Keeps only the low half of a 64-bit pointer or handle, which suits the %08X log fields; the
// result can't be turned back into a pointer.
uint32_t low32(const void* p) {
    return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p));
}

// Works byte by byte, so neither host byte order nor the alignment of p matters: 0x00000200 is
// stored as 00 02 00 00.
void putLe32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<uint8_t>(v >> (8 * i));
}

constexpr double kMicroframeNanos = 125000;
// Pieces from this size on are paced by the bus rather than by the latency.
constexpr uint32_t kPacedPiece = 16384;

uint32_t getLe32(const uint8_t* p) {
    // Each byte is widened before its shift; a plain p[3] would be promoted to signed int, and a
    // shift by 24 could reach the sign bit.
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}

} // namespace

// Gives a snapshot under the node lock. The word may have changed by the time the caller uses it,
// so decisions belong in ChangeState, which tests and sets under one lock.
uint32_t TWinUSBDeviceNode::StateWord() {
    MTProtectStart(&fstCSNode);
    uint32_t state = fu32State;
    MTProtectEnd(&fstCSNode);
    return state;
}

// A transfer is tried up to five times, with pipe recovery between the
// tries. A try that failed after moving part of the bytes is resumed after
// them: no byte goes to the device twice, none is skipped.
bool TWinUSBDeviceNode::CmdReadFromDevice(UCHAR u8PipeId, UCHAR* lpBuffer, ULONG u32Length, ULONG* lpTransferred,
                                          TOpInfoData* lpOpInfo, bool bStatusQueued) {
    if (!lpBuffer || u32Length == 0)
        return false;
    MTProtectStart(&fstCSUse);
    bool ok = false;
    ULONG done = 0;
    for (int attempt = 0; attempt < 5 && IsOpen() && done < u32Length; ++attempt) {
        ULONG moved = 0;
        if (attempt == 0 && bStatusQueued && fbStatusQueued) {
            // The read went to the host controller with the data stage: this try takes its completion.
            fbStatusQueued = false;
            SetLastError(fu32StatusCallError);
            ok = MyWinUsbCompletePipe(fhInterface, lpOpInfo, fiStatusCall, &moved);
        } else {
            ok = MyWinUsb_ReadPipe(fhInterface, u8PipeId, lpBuffer + done, u32Length - done, &moved, lpOpInfo);
        }
        done += moved < u32Length - done ? moved : u32Length - done;
        fu32LastReadActual = done;
        if (ok)
            break;
        ReportCmdResult("TWinUSBDeviceNode::CmdReadFromDevice", u8PipeId, false);
        // A stalled pipe needs its halt cleared; anything else is cut off.
        RecoverPipe(u8PipeId, fu32LastError == ERROR_GEN_FAILURE ? RPA_RESET : RPA_ABORT);
    }
    if (lpTransferred)
        *lpTransferred = done;
    MTProtectEnd(&fstCSUse);
    return ok;
}

bool TWinUSBDeviceNode::CmdWriteToDevice(UCHAR u8PipeId, UCHAR* lpBuffer, ULONG u32Length, ULONG* lpTransferred,
                                         TOpInfoData* lpOpInfo, bool bQueueStatus) {
    MTProtectStart(&fstCSUse);
    bool ok = false;
    ULONG done = 0;
    for (int attempt = 0; attempt < 5 && IsOpen() && (done < u32Length || attempt == 0); ++attempt) {
        ULONG moved = 0;
        UCHAR* from = lpBuffer ? lpBuffer + done : nullptr;
        if (attempt == 0 && bQueueStatus) {
            const auto begin = std::chrono::steady_clock::now();
            const int started = MyWinUsbStartPipe(false, fhInterface, u8PipeId, from, u32Length - done, lpOpInfo);
            const DWORD error = GetLastError();
            bool signalled = false;
            if (started || error == ERROR_IO_PENDING) {
                // Late in the piece, the status read waits less for the
                // device, its polls answered NAK; it is queued all the same.
                const DWORD lead = StatusLead(u32Length - done);
                signalled = lead > 0 && MyWinUsbAwaitPipe(lpOpInfo, lead);
                if (!signalled)
                    QueueStatusRead();
            }
            SetLastError(error);
            ok = MyWinUsbCompletePipe(fhInterface, lpOpInfo, started, &moved, signalled);
            if (ok && moved >= kPacedPiece) {
                // Its last packet went about a microframe before its completion came.
                const double took =
                    std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - begin).count();
                const double perByte = (took > kMicroframeNanos ? took - kMicroframeNanos : 0) / moved;
                fdPieceNanosPerByte = fdPieceNanosPerByte > 0 ? (3 * fdPieceNanosPerByte + perByte) / 4 : perByte;
            }
        } else {
            ok = MyWinUsb_WritePipe(fhInterface, u8PipeId, from, u32Length - done, &moved, lpOpInfo);
        }
        done += moved < u32Length - done ? moved : u32Length - done;
        if (ok)
            break;
        ReportCmdResult("TWinUSBDeviceNode::CmdWriteToDevice", u8PipeId, false);
        // The piece is retried or given up as it always was: nothing of the
        // queued status read may reach the device before that.
        DropQueuedStatus();
        RecoverPipe(u8PipeId, RPA_ABORT);
    }
    if (lpTransferred)
        *lpTransferred = done;
    MTProtectEnd(&fstCSUse);
    return ok;
}

// The status wrapper's read goes to the host controller while the last piece
// of the data-out stage runs: the wrapper is taken as soon as the device has
// it, instead of a completion later. Only ever behind data going out, which
// the device must have whole before it sends anything on its IN pipe. A
// data-in stage shares that pipe, and a read queued behind a data read that
// fails would take the stage's next bytes, which the retry must have.
void TWinUSBDeviceNode::QueueStatusRead() {
    if (fbStatusQueued || !InOpInfoData || !InOpInfoData->bHasPipe)
        return;
    // A short wrapper must not pass the last one's bytes off as its own.
    std::memset(fu8CSW, 0, sizeof(fu8CSW));
    fiStatusCall =
        MyWinUsbStartPipe(true, fhInterface, InOpInfoData->stPipe.PipeId, fu8CSW, sizeof(fu8CSW), InOpInfoData.get());
    fu32StatusCallError = GetLastError();
    fbStatusQueued = true;
}

// How long to let a data-out piece run before the status read is queued
// behind it, in whole milliseconds, so that the read's polls (answered NAK
// until the device has its wrapper) take little of the wire: until a
// microframe before the piece could be through on an idle bus (a high-speed
// microframe carries at most 13 packets, a full-speed frame 19), or, on a
// bus that the last large pieces found busy, two microframes before it is
// likely through at their pace. Guessing late only costs the overlap: the
// status is then read after the piece, as any other.
DWORD TWinUSBDeviceNode::StatusLead(uint32_t u32Length) const {
    const uint32_t packet = OutOpInfoData ? OutOpInfoData->stPipe.MaximumPacketSize : 0;
    if (packet == 0)
        return 0;
    const double packets = std::ceil(double(u32Length) / packet);
    const double frameNanos = fbHighSpeed ? kMicroframeNanos : 8 * kMicroframeNanos;
    double lead = packets / (fbHighSpeed ? 13 : 19) * frameNanos - frameNanos;
    if (u32Length >= kPacedPiece && fdPieceNanosPerByte * u32Length - 2 * frameNanos > lead)
        lead = fdPieceNanosPerByte * u32Length - 2 * frameNanos;
    return lead >= 1e6 ? static_cast<DWORD>(lead / 1e6) : 0;
}

// Cancels a queued status read that the exchange will not take: the device
// has seen nothing of it, or a wrapper it had sent already is dropped. The
// thread's last error stays the failure's.
void TWinUSBDeviceNode::DropQueuedStatus() {
    if (!fbStatusQueued)
        return;
    const bool running = fiStatusCall || fu32StatusCallError == ERROR_IO_PENDING;
    fbStatusQueued = false;
    // Closing the interface has ended every transfer already.
    if (!running || !IsOpen() || !InOpInfoData)
        return;
    const DWORD cause = GetLastError();
    if (gstWinUsb.AbortPipe)
        gstWinUsb.AbortPipe(fhInterface, InOpInfoData->stPipe.PipeId);
    uint32_t dropped = 0;
    MyWinUsbCompletePipe(fhInterface, InOpInfoData.get(), TRUE, &dropped);
    SetLastError(cause);
}

// A device cannot tell one large transfer from the packets it is made of, so
// the data stage moves in transfers as large as the controller's data buffer
// allows, unless UsbDevices.ini asks for smaller pieces.
uint32_t TWinUSBDeviceNode::PieceLimit(const TOpInfoData& record) const {
    // Must not be zero, as it is the divisor below; BulkBuffer checks that before it calls.
    const uint32_t packet = record.stPipe.MaximumPacketSize;
    // Rounded down to whole packets, because a packet shorter than the maximum ends a bulk
    // transfer and may stand only at the end of the data. An endpoint whose packet reaches the
    // ceiling moves one packet at a time.
    uint32_t limit = packet < kLargestBulkPiece ? kLargestBulkPiece / packet * packet : packet;
    if (fu32PieceSize > 0) {
        // With 512-byte packets a configured 1000 becomes 512, and 100 is raised to 512. The
        // setting can only lower the limit, never lift it.
        const uint32_t asked = fu32PieceSize < packet ? packet : fu32PieceSize / packet * packet;
        limit = asked < limit ? asked : limit;
    }
    return limit;
}

bool TWinUSBDeviceNode::BulkBuffer(bool bRead, void* lpBuffer, uint32_t u32Size, uint32_t* lpMoved,
                                   bool bOverlapStatus) {
    if (lpMoved)
        *lpMoved = 0;
    TOpInfoData* record = bRead ? InOpInfoData.get() : OutOpInfoData.get();
    if (!record || !record->bHasPipe || record->stPipe.MaximumPacketSize == 0) {
        ShowDebugMessageM(bRead ? "No found any in pipe information\n\r" : "No found any out pipe information\n\r");
        return false;
    }
    std::vector<uint8_t> scratch;
    if (bRead && !lpBuffer && u32Size > 0) {
        scratch.resize(u32Size); // the data is read and discarded
        lpBuffer = scratch.data();
    }
    auto* bytes = static_cast<UCHAR*>(lpBuffer);
    const uint32_t piece = PieceLimit(*record);
    uint32_t offset = 0, remaining = u32Size;
    bool ok = true;
    while (remaining > 0) {
        const uint32_t chunk = remaining < piece ? remaining : piece;
        ULONG transferred = 0;
        ok = bRead ? CmdReadFromDevice(record->stPipe.PipeId, bytes + offset, chunk, &transferred, record,
                                       bOverlapStatus && offset == 0)
                   : CmdWriteToDevice(record->stPipe.PipeId, bytes + offset, chunk, &transferred, record,
                                      bOverlapStatus && chunk == remaining);
        const uint32_t advance = ok ? chunk : (transferred < chunk ? transferred : chunk);
        offset += advance;
        remaining -= advance;
        if (!ok)
            break;
    }
    if (lpMoved)
        *lpMoved = u32Size - remaining;
    if (!ok)
        ShowDebugMessageM("[ERROR] %s:: Fail. DataBuffer(%08X).BufferSize(%08X)\n\r",
                          bRead ? "APIReadBulkDataBuffer" : "APIWriteBulkDataBuffer", low32(lpBuffer), u32Size);
    return ok;
}

bool TWinUSBDeviceNode::APIWriteBulkDataBuffer(void* lpBuffer, uint32_t u32Size, uint32_t* lpMoved) {
    return BulkBuffer(false, lpBuffer, u32Size, lpMoved);
}

bool TWinUSBDeviceNode::APIReadBulkDataBuffer(void* lpBuffer, uint32_t u32Size, uint32_t* lpMoved) {
    return BulkBuffer(true, lpBuffer, u32Size, lpMoved);
}

// Completes a wrapper whose signature and command bytes CmdDeviceIoControl has already placed in
// fu8CBW, then sends it. Both pipes are checked up front, since the status comes back on the in
// pipe even when the data goes out.
bool TWinUSBDeviceNode::SendCBW(uint32_t u32DataLength, bool bDataIn, UCHAR u8Lun) {
    if (!InOpInfoData || !InOpInfoData->bHasPipe) {
        ShowDebugMessageM("No found any in pipe information\n\r");
        return false;
    }
    if (!OutOpInfoData || !OutOpInfoData->bHasPipe) {
        ShowDebugMessageM("No found any out pipe information\n\r");
        return false;
    }
    // Cleared so that the code CmdDeviceIoControl looks up after a failed write was set during
    // this send and not by an earlier command.
    fu32LastError = 0;
    // The device echoes the tag in its status wrapper, where ReceiveCSW compares it to tell this
    // command's status from an older one.
    ++fu32Tag;
    putLe32(fu8CBW + 4, fu32Tag);
    putLe32(fu8CBW + 8, u32DataLength);
    fu32ExpectedLength = u32DataLength;
    // Bit 7 set means device to host.
    fu8CBW[12] = bDataIn ? 0x80 : 0x00;
    fu8CBW[13] = u8Lun;
    fu8CBW[14] = 16;
    fu8CBW[16] = u8Lun;
    return APIWriteBulkDataBuffer(fu8CBW, sizeof(fu8CBW), nullptr);
}

bool TWinUSBDeviceNode::ReceiveCSW() {
    const bool queued = fbStatusQueued;
    // A short wrapper must not pass the last one's bytes off as its own (a
    // queued read's buffer was cleared before it started).
    if (!queued)
        std::memset(fu8CSW, 0, sizeof(fu8CSW));
    fu32LastReadActual = 0;
    uint32_t moved = 0;
    if (!BulkBuffer(true, fu8CSW, sizeof(fu8CSW), &moved, queued))
        return false;
    const uint32_t signature = getLe32(fu8CSW);
    const uint32_t tag = getLe32(fu8CSW + 4);
    // Logged, never failed: the caller judges a command by its data.
    if (fu32LastReadActual < sizeof(fu8CSW))
        ShowDebugMessageM("Got Error CSW Length (%u)\n\r", fu32LastReadActual);
    else if (signature != kCswSignature)
        ShowDebugMessageM("Got Error CSW Signture (%08X)\n\r", signature);
    else if (tag != fu32Tag)
        ShowDebugMessageM("Got Error Tag (%08X)\n\r", tag);
    return true;
}

// Waits until a bit of u32Mask is set, then adds u32Bit and records the ticket. iTries is the
// number of looks: 3 gives up after the third, while 0 waits without limit until the state fits or
// WUS_ERROR appears.
bool TWinUSBDeviceNode::ChangeState(uint32_t u32Ticket, uint32_t u32Mask, uint32_t u32Bit, int iTries) {
    for (;;) {
        MTProtectStart(&fstCSNode);
        const bool ok = (fu32State & u32Mask) != 0;
        if (ok) {
            // Only WUS_IDLE is taken out; its absence keeps the next exchange waiting until
            // EndExchange puts it back.
            fu32State = (fu32State & ~uint32_t(WUS_IDLE)) | u32Bit;
            fu32OwnerTicket = u32Ticket;
        }
        const bool failed = (fu32State & WUS_ERROR) != 0;
        MTProtectEnd(&fstCSNode);
        // Tested before failed, so the very step that sets WUS_ERROR still reports success.
        if (ok)
            return true;
        if (failed)
            return false;
        if (iTries > 0 && --iTries == 0)
            return false;
        // Runs with the node lock released, so that another thread can change the state between
        // two looks.
        platform::processMessages();
    }
}

void TWinUSBDeviceNode::EndExchange(uint32_t u32Ticket, bool bFailed) {
    // No transfer of an exchange outlives it.
    DropQueuedStatus();
    if (bFailed) {
        // A failed exchange may leave the device mid-stage or the node marked
        // failed for good: reopening resets the pipes, and the node serves again.
        RecoverAfterFailure();
        MTProtectStart(&fstCSNode);
        fu32State = WUS_IDLE;
        fu32OwnerTicket = u32Ticket;
        MTProtectEnd(&fstCSNode);
        return;
    }
    if (!ChangeState(u32Ticket, WUS_CSW, WUS_IDLE, 0))
        ShowDebugMessageM("[Error] (%08X) Try to set CSW finished State fail (%08X)\n\r", low32(fhFile), StateWord());
}

BOOL TWinUSBDeviceNode::CmdDeviceIoControl(HANDLE hDevice, DWORD u32Code, void* lpIn, DWORD u32InSize, void* lpOut,
                                           DWORD u32OutSize, DWORD* lpReturned, OVERLAPPED* lpOverlapped) {
    if (u32Code != IOCTL_SCSI_PASS_THROUGH_DIRECT)
        return DeviceIoControl(hDevice, u32Code, lpIn, u32InSize, lpOut, u32OutSize, lpReturned, lpOverlapped);
    if (!lpIn || u32InSize < sizeof(SCSI_PASS_THROUGH_DIRECT)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const uint32_t handle = low32(hDevice);
    bool result = false;
    MTProtectStart(&fstCSUse);
    try {
        MTProtectStart(&fstCSNode);
        const uint32_t ticket = static_cast<uint32_t>(++fiRequestCounter);
        MTProtectEnd(&fstCSNode);

        if (!ChangeState(ticket, WUS_IDLE, WUS_CBW, 0)) {
            ShowDebugMessageM("[Error] (%08X) Try to get CBW State fail (%08X)\n\r", handle, StateWord());
            MTProtectEnd(&fstCSUse);
            return FALSE;
        }
        std::memcpy(&fstRequest, lpIn, sizeof(fstRequest));
        if (lpReturned)
            *lpReturned = 0;
        putLe32(fu8CBW, kCbwSignature);
        const UCHAR cdbLength = fstRequest.CdbLength < 16 ? fstRequest.CdbLength : 16;
        std::memcpy(fu8CBW + 15, fstRequest.Cdb, cdbLength);
        const uint32_t length = fstRequest.DataTransferLength;
        const bool dataIn = fstRequest.DataIn == SCSI_IOCTL_DATA_IN;
        constexpr uint32_t kStages = WUS_DATA_IN | WUS_DATA_OUT | WUS_NO_DATA;

        bool failed = false;
        if (!SendCBW(length, dataIn, fstRequest.Lun)) {
            ShowDebugMessageM("[ERROR] Send CBW fail. %08X - %s.\n\r", fu32LastError.load(),
                              DecodeErrorToString(fu32LastError, false).c_str());
            if (fu32LastError != 0 && fu32LastError != WAIT_TIMEOUT && !ChangeState(ticket, WUS_CBW, WUS_ERROR, 0))
                ShowDebugMessageM("[Error] (%08X) Try to get CBW fail State fail (%08X)\n\r", handle, StateWord());
            failed = true;
        }
        uint32_t moved = 0;
        if (!failed) {
            const char* stateError = nullptr;
            bool transferred = true;
            if (length == 0) {
                if (!ChangeState(ticket, WUS_CBW, WUS_NO_DATA, 0))
                    stateError = "[Error] (%08X) Try to get NO DATA State fail (%08X)\n\r";
            } else if (dataIn) {
                if (!ChangeState(ticket, WUS_CBW, WUS_DATA_IN, 0))
                    stateError = "[Error] (%08X) Try to get DATA IN State fail (%08X)\n\r";
                else
                    transferred = APIReadBulkDataBuffer(fstRequest.DataBuffer, length, &moved);
            } else {
                if (!ChangeState(ticket, WUS_CBW, WUS_DATA_OUT, 0))
                    stateError = "[Error] (%08X) Try to get DATA OUT State fail (%08X)\n\r";
                else
                    transferred = BulkBuffer(false, fstRequest.DataBuffer, length, &moved, true);
            }
            if (stateError) {
                ShowDebugMessageM(stateError, handle, StateWord());
                failed = true;
            } else if (!transferred) {
                ShowDebugMessageM("[Error] (%08X) DATA IN/OUT fail (%08X)\n\r", handle, StateWord());
                ChangeState(ticket, kStages, WUS_ERROR, 0);
                failed = true;
            } else if (!ChangeState(ticket, kStages, WUS_CSW, 0)) {
                ShowDebugMessageM("[Error] (%08X) Try to set CSW State fail (%08X)\n\r", handle, StateWord());
                failed = true;
            }
        }
        if (!failed) {
            result = ReceiveCSW();
            if (result && lpReturned)
                *lpReturned = moved;
            failed = !result;
        }
        EndExchange(ticket, failed);
    } catch (...) {
        DropQueuedStatus();
        result = false;
    }
    MTProtectEnd(&fstCSUse);
    return result ? TRUE : FALSE;
}
