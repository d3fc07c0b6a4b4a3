// Image transfer and display update: pixel bytes go into the controller's
// image buffer in fast-load packets (or load-image-area commands), then a
// display-area command refreshes the panel from it. The send-and-update
// body runs on the caller's thread or on the engine's worker.
#include "common/Mytools.h"
#include "platform/Platform.h"
#include "vellin/api/Vellinapis.h"
#include "vellin/engine/Protocolcmds.h"
#include "vellin/engine/ProtocolcmdsPackets.h"
#include "vellin/transport/Packagecmds.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <vector>

namespace {

// Ceiling for one packet of whole rows in SendImageBuffer, counted in bytes, and for one slice in
// LoadImageAreaRows, counted in pixels. The size of the data buffer may cut either of them
// further.
constexpr uint32_t kRowPacketLimit = 65536;
// The comparison is made after counting, so the eleventh accepted command of LoadImageAreaRows is
// the first one followed by message handling.
constexpr int kCommandsBeforePump = 10;
// A number of status reads, not a time. It bounds the wait that RunUpdate does itself when the
// display command was sent without an engine wait.
constexpr int kPanelReadyPolls = 65536;
constexpr int kModeGC = 2;
constexpr int kModeA2 = 6;
// Under this mode RunUpdate switches pitch off before firing instead of setting it, and
// UpdateDisplayArea returns before its second panel wait.
constexpr int kModeNoPitch = 20;
// The bit is inverted against the API flag: EPDAPIGetSrcFormat reports true while it is clear, and
// EPDAPISetSrcFormat sets it for false.
constexpr uint32_t kSourceFormatBit = 0x400000;
// The one status value that makes WaitForPanelReady poll again; another non-zero value ends the
// wait as not ready.
constexpr uint32_t kStatusBusy = 0x7FFF;

// Cuts an address to 32 bits to fit the %08X fields of the log lines. On a 64-bit build the result
// cannot be turned back into a pointer.
uint32_t Low32(const void* p) {
    return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p));
}

// Code below the first 64 KiB is no function: such a closure is absent.
template <typename TClosure> bool Present(const TClosure& closure) {
    return reinterpret_cast<uintptr_t>(closure.fnCode) >= 0x10000;
}

// Right and bottom are exclusive edges: left 10 with right 10 is empty, left 10 with right 11 is
// one column. A rectangle with swapped edges counts as empty too.
bool RectEmpty(const _TEPD_RECT& r) {
    return r.right <= r.left || r.bottom <= r.top;
}

// Context that RunPacketLoop passes through untouched as a void pointer. It keeps the base
// address, and the step adds its own offset, so a repeated attempt goes to the same place.
struct TFastLoadLoop {
    uint32_t u32Address;
};

// Sends one packet and returns what SendCommand reports. RunPacketLoop takes a result other than
// iPacket as a failed attempt and calls again with the same offset and bytes, so the step must
// keep no state of its own between calls.
int FastLoadStep(TProtocolCmd& engine, void* lpContext, uint32_t u32Offset, uint8_t* lpPart, int iPacket) {
    const auto* ctx = static_cast<const TFastLoadLoop*>(lpContext);
    // The command block is shared by the engine's commands, so filling and sending it belong under
    // one lock. WriteImagePackets already holds the lock when it gets here, so the lock has to
    // nest on one thread.
    TCommandLock lock(engine);
    PackageCmdFastLoadImageArea(&engine.fstCommandBlock, ctx->u32Address + u32Offset, nullptr, iPacket);
    // The packet goes from the picture straight into the request's data area, staged once.
    return engine.SendCommand(&engine.fstCommandBlock, iPacket,
                              [lpPart, iPacket](_TRBC_TRANSFER_REQUEST*, uint8_t* area, uint32_t* length) {
                                  // An empty packet may come with a null pointer, which
                                  // EPDCmdWriteFullyImageBufferDatas permits, so the copy is
                                  // skipped for it.
                                  if (iPacket > 0)
                                      std::memcpy(area, lpPart, static_cast<size_t>(iPacket));
                                  *length = static_cast<uint32_t>(std::max(iPacket, 0));
                              });
}

// Sends the refresh with the coordinates exactly as given; clipping to the panel is the work of
// UpdateDisplayArea. Waiting for the panel is left to the caller as well.
int SendDisplayArea(TProtocolCmd& engine, uint32_t u32Address, int iX, int iY, int iWidth, int iHeight, int iMode,
                    int iEngine) {
    TCommandLock lock(engine);
    PackageCmdDispayArea(&engine.fstCommandBlock);
    // The block is built in the shared data buffer, so the lock must be held from here until the
    // send is over. Mind the argument order: the mode comes before the rectangle here, but after
    // it in this function's own parameters.
    PackageDisplayAreaBlock(engine.fu8DataBuffer.data(), u32Address, static_cast<uint32_t>(iMode), iX, iY, iWidth,
                            iHeight, static_cast<uint32_t>(iEngine));
    return engine.SendCommand(&engine.fstCommandBlock, EPD_DISPLAY_AREA_BLOCK_LENGTH);
}

// One load-image-area command: header and pixels in the data buffer.
int SendImageArea(TProtocolCmd& engine, uint32_t u32Address, int iX, int iY, int iWidth, int iHeight,
                  const uint8_t* lpPixels) {
    // One byte per pixel. Nothing is measured here: both callers make sure beforehand that the
    // sizes are not negative and that header and pixels fit the data buffer together.
    const size_t pixels = static_cast<size_t>(iWidth) * static_cast<size_t>(iHeight);
    TCommandLock lock(engine);
    PackageImageAreaHeader(engine.fu8DataBuffer.data(), u32Address, iX, iY, iWidth, iHeight);
    if (pixels > 0)
        std::memcpy(engine.fu8DataBuffer.data() + EPD_IMAGE_AREA_HEADER_LENGTH, lpPixels, pixels);
    // The transfer length covers the header as well as the pixels. That is why the callers compare
    // the result with pixels plus EPD_IMAGE_AREA_HEADER_LENGTH rather than with the pixel count.
    const int iLength = PackageCmdLoadImageArea(&engine.fstCommandBlock, static_cast<int>(pixels));
    return engine.SendCommand(&engine.fstCommandBlock, iLength);
}

// Picks the area to refresh. The record's rectangle counts only when its flag is set and it is not
// empty; otherwise the area is the whole panel from 0, 0 to the width and height in info.
_TEPD_RECT UpdateRect(const _TUPDATE_CMD_PARAM_DATA& record, const _TRSP_EPD_SYSTEM_INFO_DATA& info) {
    if ((record.u32Flags & EPD_UPDATE_RECT) && !RectEmpty(record.stUpdateRect))
        return record.stUpdateRect;
    return _TEPD_RECT{0, 0, static_cast<int32_t>(info.u32Width), static_cast<int32_t>(info.u32Height)};
}

} // namespace

// ---- engine operations --------------------------------------------------------

uint32_t ImageRowBytes(uint32_t u32Width, uint32_t u32Flags) {
    // One-bit rows are padded to whole 32-bit words: 800 pixels take 100 bytes, while 801 pixels
    // take 26 words, which is 104 bytes. This flag is tested first, so it wins when the RGB565
    // flag is set too, the same precedence SendImageBuffer uses for its colour path.
    if (u32Flags & EPD_UPDATE_1BPP)
        return u32Width % 32 ? (u32Width + 31) / 32 * 4 : u32Width / 8;
    return u32Flags & EPD_UPDATE_RGB565 ? u32Width * 2 : u32Width;
}

// Returns how many bytes got through, counted in whole packets up to the first one that failed all
// its attempts. A closed port, a null source or a zero count gives 0. A caller finds a partial
// transfer by comparing the result with u32Count.
uint32_t TProtocolCmd::WriteImagePackets(uint32_t u32Address, uint8_t* lpSource, uint32_t u32Count,
                                         uint32_t u32PacketSize) {
    TCommandLock lock(*this);
    if (!fstPort.IsPortOpen() || lpSource == nullptr || u32Count == 0)
        return 0;
    // A packet size of 0 stands for the full data buffer, and a larger one is cut to it, because
    // FastLoadStep copies its packet into the request's data area in one piece.
    const uint32_t packet = std::min(u32PacketSize ? u32PacketSize : kDataBufferSize, kDataBufferSize);
    TFastLoadLoop ctx{u32Address};
    return static_cast<uint32_t>(RunPacketLoop(*this, static_cast<int>(u32Count), static_cast<int>(packet), lpSource,
                                               "SrcBuf", FastLoadStep, &ctx));
}

int TProtocolCmd::SendImageBuffer(const _TRSP_EPD_SYSTEM_INFO_DATA* info, uint8_t* lpData, uint32_t u32Count,
                                  uint32_t u32Flags) {
    // The whole picture goes in one piece: a flash transfer stages in the
    // same controller memory.
    TCommandLock lock(*this);
    // These cases return 0 with nothing sent, and RunUpdate reports a 0 as a failed full image.
    if (!fstPort.IsPortOpen() || info == nullptr || info->u32Width == 0 || info->u32Height == 0 || lpData == nullptr)
        return 0;
    const uint32_t width = info->u32Width;
    uint32_t target = info->u32ImageBufBase;
    const bool colour = !(u32Flags & EPD_UPDATE_1BPP) && (u32Flags & EPD_UPDATE_RGB565);
    uint32_t count = u32Count;
    // A count of 0 asks for the whole picture: 800 by 600 is 480000 bytes in 8-bit grey and 960000
    // in RGB565. A node of the pool may still replace this number below.
    if (count == 0)
        count = ImageRowBytes(width, u32Flags) * info->u32Height;
    // Colour pixels always go to the colour buffer, whoever counted them.
    if (colour)
        target = fu32ColorBufferAddr;

    // Only a node of this engine's pool is looked at: memory before any other
    // buffer is not ours to read.
    const _TIMAGE_BUFFER_NODE* node = nullptr;
    // The node list is walked under the state lock so that it cannot change during the search.
    LockEngine(&fstCSState);
    for (const auto& block : flpBufferNodes) {
        const auto* candidate = reinterpret_cast<const _TIMAGE_BUFFER_NODE*>(block.get());
        // Only the exact start of a node's pixels matches. A pointer into the middle of a pool
        // picture is handled like a foreign buffer.
        if (candidate->lpData == lpData)
            node = candidate;
    }
    UnlockEngine(&fstCSState);
    // Only the address in front of the pixels is worked out, for the log; the memory there is not
    // read.
    const uint32_t header = Low32(lpData - sizeof(_TIMAGE_BUFFER_NODE));
    if (node == nullptr || node->u32Signature != fu32BufferNodeSignature) {
        // This is no refusal. A buffer from outside the pool is still sent, with the count given
        // by the caller or worked out from the panel size.
        ShowDebugMessageM("Unknow signature buffer (%08X, %08X) format.\n\r", header, node ? node->u32Signature : 0u);
    } else if (node->u32DataLength == 0) {
        ShowDebugMessageM("Illegal buffer (%08X) format.\n\r", header);
    } else {
        // For a pool buffer the node's recorded length replaces the caller's count, and the node's
        // capacity caps it so that the send cannot run past the buffer.
        count = std::min(node->u32DataLength, node->u32BufferSize);
    }

    const uint32_t row = ImageRowBytes(width, u32Flags);
    // Rounds the packet down to whole rows: 800-byte rows give 65536 / 800 = 81 rows, so 64800
    // bytes. A row length of 0 must not be divided by, and a row above the limit rounds down to 0,
    // which the next test replaces.
    uint32_t packet = row ? kRowPacketLimit / row * row : kRowPacketLimit;
    if (packet == 0)
        packet = kRowPacketLimit; // a row longer than a packet: the cut to the data buffer decides
    ShowDebugMessageM("---------------------------------------------\n\r");
    ShowDebugMessageM("  Send Buffer \n\r");
    uint32_t offset = 0;
    uint32_t currentRow = 0;
    // A grey or one-bit picture leaves in a single pass, because its chunk is the whole rest. A
    // colour picture goes round once per filling of the colour buffer. The target address stays
    // the same, so a chunk must be transformed before the next one overwrites it.
    while (offset < count) {
        const uint32_t remaining = count - offset;
        uint32_t chunk = remaining;
        if (colour) {
            // Without a known colour buffer there is nowhere to stage the pixels. A buffer size of
            // 0 would also make the chunk 0, and the offset would then stay where it is for good.
            if (fu32ColorBufferAddr == 0 || fu32ColorBufferSize == 0)
                break;
            chunk = std::min(chunk, fu32ColorBufferSize);
        }
        ShowDebugMessageM("\n\r");
        ShowDebugMessageM("Data:: u32TargetAddress(%08X), SrcBuf(%08X) iStartPos(%08X), "
                          "iSize(%08X), PkSize(%08X), DSPB(%08X).\n\r",
                          target, Low32(lpData + offset), offset, remaining, packet, chunk);
        // WriteImagePackets counts its own offsets from 0, so a colour chunk starts at the
        // beginning of the colour buffer whatever its place in the picture.
        const uint32_t written = WriteImagePackets(target, lpData + offset, chunk, packet);
        if (written < chunk) {
            LogRetryFail("SrcBuf", fiPacketCount, static_cast<int>(chunk), static_cast<int>(written), lpData,
                         static_cast<int>(offset));
            break;
        }
        if (colour) {
            // The transform works in rows, so the bytes are turned back into rows: 160000 bytes at
            // 1600 per row are 100 rows, and the next chunk is then placed from row 100 on.
            const uint32_t rows = row ? written / row : 0;
            const char letter = fstPort.DriveLetter();
            ShowDebugMessageM("===> Send Start Transform \n\r");
            ShowDebugMessageM("(%c) Send Start Transform LTWH(%08X, %08X, %08X, %08X).\n\r", letter, 0u, currentRow,
                              width, rows);
            // Four big-endian 16-bit fields: left, top, width and number of rows. A width of 800
            // is stored as 03 20. PutBE16 returns the position after the field it wrote, so the
            // last return value is not needed.
            uint8_t param[8];
            uint8_t* p = PutBE16(param, 0);
            p = PutBE16(p, currentRow);
            p = PutBE16(p, width);
            PutBE16(p, rows);
            uint8_t reply[8];
            // A transform that fails is logged and the picture goes on with its next chunk, unlike
            // a failed pixel transfer, which ends the loop.
            if (RunColorSubCommand(EPD_COLOR_START_TRANSFORM, param, reply) <= 0)
                ShowDebugMessageM("[ERROR] (%c) Send Start Transform fail.LTWH(%08X, %08X, %08X, %08X).\n\r", letter,
                                  0u, currentRow, width, rows);
            currentRow += rows;
        }
        offset += chunk;
    }
    return static_cast<int>(count);
}

// Loads a rectangle as a stack of horizontal slices, one command for each. lpData holds just the
// rectangle, packed at iRight - iLeft bytes per row, not a full picture with a longer row. The
// first slice that is not accepted in full ends the call with false; slices sent before it stay in
// the image buffer.
bool TProtocolCmd::LoadImageAreaRows(const _TRSP_EPD_SYSTEM_INFO_DATA* info, int iLeft, int iTop, int iRight,
                                     int iBottom, const uint8_t* lpData) {
    TCommandLock lock(*this);
    if (!fstPort.IsPortOpen() || info == nullptr || lpData == nullptr)
        return false;
    const int w = iRight - iLeft;
    const int h = iBottom - iTop;
    if (w <= 0 || h <= 0)
        return false;
    // A slice's header and pixels share the data buffer.
    const int fit = static_cast<int>(kDataBufferSize - EPD_IMAGE_AREA_HEADER_LENGTH) / w;
    // A slice has as many whole rows as both limits allow. For a width of 800 the first limit
    // gives 81 rows, and the data buffer may allow fewer. If not even one row fits, nothing is
    // sent.
    const int rowsPerCommand = std::min(static_cast<int>(kRowPacketLimit) / w, fit);
    if (rowsPerCommand <= 0)
        return false;
    int commands = 0;
    for (int sent = 0; sent < h; sent += rowsPerCommand) {
        // The last slice takes what is left: 200 rows at 81 per command go out as 81, 81 and 38.
        const int rows = std::min(rowsPerCommand, h - sent);
        const int result = SendImageArea(*this, info->u32ImageBufBase, iLeft, iTop + sent, w, rows,
                                         lpData + static_cast<size_t>(sent) * static_cast<size_t>(w));
        if (result != w * rows + static_cast<int>(EPD_IMAGE_AREA_HEADER_LENGTH))
            return false;
        if (++commands > kCommandsBeforePump)
            platform::processMessages();
    }
    return true;
}

// Clips the rectangle, fires the refresh and reports the panel's state. With iEngine 0 the result
// is true at once, without polling. Otherwise it comes from WaitForPanelReady with ten polls,
// except that kModeNoPitch polls only when bBlocking is set.
bool TProtocolCmd::UpdateDisplayArea(const _TRSP_EPD_SYSTEM_INFO_DATA* info, int iLeft, int iTop, int iRight,
                                     int iBottom, int iMode, int iEngine, bool bEnablePitch, bool bBlocking) {
    if (info == nullptr)
        info = &fstSystemInfo;
    TCommandLock lock(*this);
    ShowDebugMessageM("UpdateDisplayArea: Rect(%d, %d, %d, %d)\n\r", iLeft, iTop, iRight - iLeft, iBottom - iTop);
    ShowDebugMessageM("UpdateDisplayArea: Mode(%d), Engine(%d), EnableFWPitch(%d), IsBlocking(%d)\n\r", iMode, iEngine,
                      bEnablePitch ? 1 : 0, bBlocking ? 1 : 0);
    // A2 makes this call even when pitch is off, handing the false through. DisableFWPitch at the
    // end is its counterpart for that mode.
    if (iMode == kModeA2 || bEnablePitch)
        EnableFWPitch(bEnablePitch);
    // The clip uses the engine's own original panel size, not info, which may come from the
    // caller. On an 800 by 600 panel, -5, 0, 900, 600 becomes 0, 0, 800, 600. Width and height are
    // taken after the clip, so they match the corrected edges.
    const int width = static_cast<int>(fstOriginalSystemInfo.u32Width);
    const int height = static_cast<int>(fstOriginalSystemInfo.u32Height);
    iLeft = std::max(iLeft, 0);
    iTop = std::max(iTop, 0);
    iRight = std::min(iRight, width);
    iBottom = std::min(iBottom, height);
    SendDisplayArea(*this, info->u32ImageBufBase, iLeft, iTop, iRight - iLeft, iBottom - iTop, iMode, iEngine);
    bool result = iEngine == 0 || (bBlocking && WaitForPanelReady(10));
    if (iMode == kModeNoPitch)
        return result;
    if (iEngine != 0)
        result = WaitForPanelReady(10);
    // Pitch is put back after the wait above, not straight after the command was sent.
    if (iMode == kModeA2)
        DisableFWPitch();
    return result;
}

// Reads the status register up to iCount times and returns true only if the last status read was
// 0. The readings 0x7FFF, 0x7FFF, 0 give true on the third poll; a reading of 1 gives false at
// once. With an iCount of 0 or less nothing is read and the answer is false.
bool TProtocolCmd::WaitForPanelReady(int iCount) {
    const uint32_t reg = IsR7K6() ? REG_STATUS_R7K6 : REG_STATUS;
    bool read = false;
    uint32_t status = kStatusBusy;
    for (int i = 0; i < iCount; ++i) {
        uint32_t value = 0;
        // A status that cannot be read is no ready panel.
        if (CmdReadRegister(reg, &value, 4) != 4)
            return false;
        read = true;
        // Only the low 16 bits count, so whatever the upper half of the register holds plays no
        // part in the decision.
        status = value & 0xFFFF;
        if (status != kStatusBusy)
            break;
        // There is no sleep between polls, so the length of the wait depends on the register reads
        // and on message handling. Handlers of the host may run here while a caller such as
        // UpdateDisplayArea holds the command lock.
        platform::processMessages();
    }
    return read && status == 0;
}

// Fills the engine's own node with one colour and returns its pixels. Whatever picture the node
// held is lost, so a caller that still needs it must copy it first, as RunUpdate does. The memory
// stays with the pool and must not be freed by the caller.
uint8_t* TProtocolCmd::MakeFilledBuffer(const _TRSP_EPD_SYSTEM_INFO_DATA* info, bool bWhite, uint32_t u32Flags) {
    if (info == nullptr)
        info = &fstSystemInfo;
    _TIMAGE_BUFFER_NODE* node = GetImageBufferNode(true);
    if (node == nullptr || node->lpData == nullptr)
        return nullptr;
    // The product is made in 64 bits, so large dimensions cannot wrap to a small number before the
    // cut to the node's capacity.
    const uint64_t total = uint64_t(ImageRowBytes(info->u32Width, u32Flags)) * info->u32Height;
    const uint32_t bytes = static_cast<uint32_t>(std::min<uint64_t>(total, node->u32BufferSize));
    std::memset(node->lpData, bWhite ? 0xFF : 0x00, bytes);
    // SendImageBuffer takes the length of a pool picture from here; a length left over from an
    // earlier picture would send the wrong amount.
    node->u32DataLength = bytes;
    return node->lpData;
}

// Carries out one accepted record: process callback, a white flash if the mode changed, loading,
// before-fire callback, refresh, fire-done callback. It does not free the record. DisposeUpdate
// has to follow, as it does in EPDAPISendAndUpdate and through the worker's finish function.
void TProtocolCmd::RunUpdate(_TUPDATE_CMD_PARAM_DATA* lpRecord) {
    _TUPDATE_CMD_PARAM_DATA& record = *lpRecord;
    const _TRSP_EPD_SYSTEM_INFO_DATA* info = record.lpSystemInfo ? record.lpSystemInfo : &fstSystemInfo;
    const uint32_t flags = record.u32Flags;
    const int mode = static_cast<int>(record.u32UpdateMode);
    // The value 0 makes UpdateDisplayArea return without polling; RunUpdate then does the long
    // wait itself after firing.
    const int engineValue = (flags & EPD_UPDATE_NO_ENGINE_WAIT) ? 0 : 1;
    const bool onePitch = (flags & EPD_UPDATE_1BPP) != 0;

    // The callback runs before the command lock is taken. Mode, flags and info were copied above,
    // so changing them in the record no longer steers those locals, though UpdateRect looks at the
    // record's flags again. The picture pointer and the rectangle are read later, so the callback
    // can still set them.
    if (Present(record.fnProcess))
        record.fnProcess.fnCode(record.fnProcess.lpObject, lpRecord);
    LockEngine(&fstCSState);
    ++fu32BufferSendCount;
    const int lastMode = fiLastUpdateMode;
    UnlockEngine(&fstCSState);

    // Loading and firing are each one piece on the controller; the host's
    // before-fire callback runs in between without the staging area.
    std::optional<TCommandLock> lock(std::in_place, *this);
    // A change of mode first flashes the panel white with the previous mode.
    if (lastMode != 0 && lastMode != mode) {
        // The white is made in node 0, which may hold this very picture (a
        // clear): it is put back once the white is on its way.
        _TIMAGE_BUFFER_NODE* first = GetImageBufferNode(true);
        // Stays empty unless the picture is the node's own. An empty copy also tells the code
        // below that there is nothing to put back.
        std::vector<uint8_t> kept;
        if (first && first->lpData && first->lpData == record.lpImageData)
            kept.assign(first->lpData, first->lpData + first->u32DataLength);
        // The order matters: save the picture, fill with white, send the white, then restore. The
        // host copy can be overwritten as soon as SendImageBuffer returns, since the refresh reads
        // the controller's image buffer.
        if (uint8_t* white = MakeFilledBuffer(info, true, flags)) {
            SendImageBuffer(info, white, 0, flags);
            if (!kept.empty()) {
                std::memcpy(first->lpData, kept.data(), kept.size());
                first->u32DataLength = static_cast<uint32_t>(kept.size());
            }
            if (mode != kModeNoPitch)
                EnableFWPitch(onePitch);
            const _TEPD_RECT r = UpdateRect(record, *info);
            UpdateDisplayArea(info, r.left, r.top, r.right, r.bottom, lastMode, engineValue, false, true);
            // UpdateDisplayArea did not wait in this case. The picture loaded next goes into the
            // same image buffer, so the white refresh gets its time here.
            if (flags & EPD_UPDATE_NO_ENGINE_WAIT)
                WaitForPanelReady(kPanelReadyPolls);
            if (mode != kModeNoPitch)
                DisableFWPitch();
        }
    }

    // The rectangle is read here without a look at EPD_UPDATE_RECT. lpImageData must hold just
    // that area, one byte per pixel, while the other branch sends a full picture.
    if (flags & EPD_UPDATE_LOAD_AREA) {
        const _TEPD_RECT& r = record.stUpdateRect;
        LoadImageAreaRows(info, r.left, r.top, r.right, r.bottom, record.lpImageData);
    } else if (SendImageBuffer(info, record.lpImageData, 0, flags) == 0) {
        ShowDebugMessageM("Send Fully Image Fail.\n\r");
    }
    if (mode == kModeNoPitch)
        DisableFWPitch();
    else
        EnableFWPitch(onePitch);

    // An on-request update without a before-fire callback is loaded but not shown. If the callback
    // is there, its answer replaces the flag in both directions.
    bool fire = !(flags & EPD_UPDATE_ON_REQUEST);
    if (Present(record.fnBeforeFire)) {
        lock.reset();
        fire = record.fnBeforeFire.fnCode(record.fnBeforeFire.lpObject, lpRecord);
        lock.emplace(*this);
    }
    if (fire) {
        const _TEPD_RECT r = UpdateRect(record, *info);
        if (mode == kModeGC)
            ShowDebugMessageM("Got lpCmdParamInfoData->u32UpdateMode GC Mode.\n\r");
        UpdateDisplayArea(info, r.left, r.top, r.right, r.bottom, mode, engineValue, false, true);
        if (flags & EPD_UPDATE_NO_ENGINE_WAIT)
            WaitForPanelReady(kPanelReadyPolls);
    }

    // Takes back the pitch set before the before-fire callback, also when the callback decided
    // against firing.
    if (mode != kModeNoPitch)
        DisableFWPitch();
    // The lock is given up before fnFireDone runs, so the callback does not hold up commands of
    // other threads.
    lock.reset();
    LockEngine(&fstCSState);
    fiLastUpdateMode = mode;
    UnlockEngine(&fstCSState);
    if (Present(record.fnFireDone))
        record.fnFireDone.fnCode(record.fnFireDone.lpObject, lpRecord);
}

// Ends the life of a record. fnRelease may hand back the same record, another one or null, and
// what it returns is what gets freed; null means that nothing is freed here. ReleaseIdle runs in
// all of these cases, so a thread waiting for the engine can go on.
void TProtocolCmd::DisposeUpdate(_TUPDATE_CMD_PARAM_DATA* lpRecord) {
    _TUPDATE_CMD_PARAM_DATA* disposed = lpRecord;
    if (lpRecord && Present(lpRecord->fnRelease))
        disposed = lpRecord->fnRelease.fnCode(lpRecord->fnRelease.lpObject, lpRecord);
    LockEngine(&fstCSState);
    if (disposed && !(disposed->u32Flags & EPD_UPDATE_KEEP_RECORD)) {
        // Record and buffer are released with std::free, so they must come from the matching
        // allocator unless the keep flags are set. A kept record keeps its buffer too. lpImageData
        // is not freed unless lpFreeBuffer points to the same memory.
        if (disposed->lpFreeBuffer && !(disposed->u32Flags & EPD_UPDATE_KEEP_BUFFER))
            std::free(disposed->lpFreeBuffer);
        std::free(disposed);
    }
    UnlockEngine(&fstCSState);
    ReleaseIdle();
}

void TProtocolCmd::RunUpdateJob(void* lpParam) {
    RunUpdate(static_cast<_TUPDATE_CMD_PARAM_DATA*>(lpParam));
}

void* TProtocolCmd::DisposeUpdateJob(void* lpParam) {
    DisposeUpdate(static_cast<_TUPDATE_CMD_PARAM_DATA*>(lpParam));
    return nullptr;
}

// Hands the record over to the worker, which runs RunUpdateJob and then DisposeUpdateJob once. The
// caller must not touch the record after this, as it may already have been freed.
void TProtocolCmd::QueueUpdate(_TUPDATE_CMD_PARAM_DATA* lpRecord) {
    flpWorker->RegisterExecuteFun(MakeExecuteFun<&TProtocolCmd::RunUpdateJob>(this),
                                  MakeFinishFun<&TProtocolCmd::DisposeUpdateJob>(this), lpRecord, emRunOnce);
}

// Builds a record for an update started inside the library and queues it. The caller must have
// called AcquireIdle: the failure paths here release it directly, and a queued record releases it
// through DisposeUpdate. The result is true on each path, so it does not tell whether something
// was queued.
bool TProtocolCmd::ForkImageUpdate(const _TRSP_EPD_SYSTEM_INFO_DATA* info, uint8_t* lpData, int iMode,
                                   uint32_t u32Flags, _TUPDATE_CHECK_FUN fnCheck, _TUPDATE_PROCESS_FUN fnProcess,
                                   void* lpFreeBuffer) {
    MTShowTimeDiff("Fork Send And Update Image", fu32TimeStamps[0], fu32TimeStamps[1], true);
    // The zero fill matters: callbacks and pointers that are not set below read as absent. The
    // allocation also pairs with the std::free in DisposeUpdate.
    auto* record = static_cast<_TUPDATE_CMD_PARAM_DATA*>(std::calloc(1, sizeof(_TUPDATE_CMD_PARAM_DATA)));
    if (record == nullptr) {
        ReleaseIdle();
        return true;
    }
    if (info == nullptr)
        info = &fstSystemInfo;
    record->lpSystemInfo = const_cast<_TRSP_EPD_SYSTEM_INFO_DATA*>(info);
    record->lpImageData = lpData;
    // Counted in pixels, not bytes: 800 by 600 gives 480000 whatever the format flags say.
    record->u32ImageSize = info->u32Width * info->u32Height;
    record->u32UpdateMode = static_cast<uint32_t>(iMode);
    if (iMode == kModeGC)
        ShowDebugMessageM("Got GC Mode.\n\r");
    // The library made this record, so the library frees it.
    record->u32Flags = u32Flags & ~EPD_UPDATE_KEEP_RECORD;
    record->fnProcess = fnProcess;
    record->lpFreeBuffer = lpFreeBuffer;
    // The check sees the completed record before the worker does. With no check given, the update
    // is accepted.
    const bool ok = !Present(fnCheck) || fnCheck.fnCode(fnCheck.lpObject, record);
    if (ok) {
        QueueUpdate(record);
    } else {
        std::free(record);
        ReleaseIdle();
    }
    return true;
}

// ---- exports ------------------------------------------------------------------

int EPDAPISendAndUpdate(EPDHANDLE hEPD, _TUPDATE_CMD_PARAM_DATA* lpRecord, _TUPDATE_CHECK_FUN fnCheck) {
    TProtocolCmd* engine = EngineOf(hEPD);
    if (engine == nullptr || lpRecord == nullptr)
        return 0;
    // Idle is taken before the check, so the check runs after the update in flight has ended. An
    // accepted record gives idle back in DisposeUpdate, a refused one in the branch below, where
    // the record stays with the caller. Both outcomes return 1.
    engine->AcquireIdle();
    const bool ok = !Present(fnCheck) || fnCheck.fnCode(fnCheck.lpObject, lpRecord);
    if (ok) {
        engine->RunUpdate(lpRecord);
        engine->DisposeUpdate(lpRecord);
    } else {
        engine->ReleaseIdle();
    }
    return 1;
}

int EPDAPIForkSendAndUpdate(EPDHANDLE hEPD, _TUPDATE_CMD_PARAM_DATA* lpRecord, _TUPDATE_CHECK_FUN fnCheck) {
    TProtocolCmd* engine = EngineOf(hEPD);
    if (engine == nullptr || lpRecord == nullptr)
        return 0;
    // Decided once, before the check gets the record. If the check changes the flags, the release
    // below still matches what was acquired here.
    const bool takeIdle = !(lpRecord->u32Flags & EPD_UPDATE_ON_REQUEST);
    if (takeIdle)
        engine->AcquireIdle();
    const bool ok = !Present(fnCheck) || fnCheck.fnCode(fnCheck.lpObject, lpRecord);
    if (ok)
        engine->QueueUpdate(lpRecord);
    else if (takeIdle)
        engine->ReleaseIdle();
    return 1;
}

// Fills node 0 with white or black and queues it as an ordinary update. The result is 0 for a
// missing engine or an unknown mode; otherwise it is 1, without waiting for the panel.
int EPDAPIClearFullyScreen(EPDHANDLE hEPD, int iMode, int iWhite) {
    TProtocolCmd* engine = EngineOf(hEPD);
    if (engine == nullptr)
        return 0;
    const _TUPDATE_MODE_DATA* mode = engine->FindModeByValue(iMode);
    if (mode == nullptr) {
        ShowDebugMessageM("[ERROR] Send Clear Blank : mode is null)\n\r");
        return 0;
    }
    ShowDebugMessageM("Send Clear Blank : mode %s(%d)\n\r", mode->szDescription, mode->iModeValue);
    // Node 0 may still be read by the update in flight: wait for it first.
    engine->AcquireIdle();
    // No format flag is passed, so the fill uses one byte per pixel.
    const uint32_t flags = engine->fbCRCCheck ? EPD_UPDATE_CRC_CHECK : 0;
    if (uint8_t* data = engine->MakeFilledBuffer(&engine->fstSystemInfo, iWhite != 0, flags))
        engine->ForkImageUpdate(&engine->fstSystemInfo, data, mode->iModeValue, flags, _TUPDATE_CHECK_FUN{},
                                _TUPDATE_PROCESS_FUN{}, nullptr);
    else
        engine->ReleaseIdle();
    return 1;
}

// The rectangle is given by its edges, not by width and height. A null lpSystemInfo selects the
// engine's own, and 0 stands for a missing engine as well as for a panel not reported ready.
int EPDAPIUpdateDisplayArea(EPDHANDLE hEPD, _TRSP_EPD_SYSTEM_INFO_DATA* lpSystemInfo, _TEPD_RECT stRect, int iMode,
                            int iEngine, bool bEnablePitch, bool bBlocking) {
    TProtocolCmd* engine = EngineOf(hEPD);
    if (engine == nullptr)
        return 0;
    return engine->UpdateDisplayArea(lpSystemInfo, stRect.left, stRect.top, stRect.right, stRect.bottom, iMode, iEngine,
                                     bEnablePitch, bBlocking)
               ? 1
               : 0;
}

int EPDAPIWaitForPanelReady(EPDHANDLE hEPD, int iCount) {
    TProtocolCmd* engine = EngineOf(hEPD);
    return engine && engine->WaitForPanelReady(iCount) ? 1 : 0;
}

int EPDCmdWriteImageBufferDatas(EPDHANDLE hEPD, int iAddress, int iX, int iY, int iWidth, int iHeight,
                                const void* lpData) {
    TProtocolCmd* engine = EngineOf(hEPD);
    if (engine == nullptr)
        return 0;
    // The header and the pixels must fit the data buffer together.
    const int64_t pixels = int64_t(iWidth) * iHeight;
    // The product above is 64-bit so that a size such as 70000 by 70000 is refused here instead of
    // wrapping into range. A null pointer is accepted only when there are no pixels to copy.
    if (iWidth < 0 || iHeight < 0 || pixels > int64_t(kDataBufferSize - EPD_IMAGE_AREA_HEADER_LENGTH) ||
        (lpData == nullptr && pixels > 0))
        return -1;
    const int result = SendImageArea(*engine, static_cast<uint32_t>(iAddress), iX, iY, iWidth, iHeight,
                                     static_cast<const uint8_t*>(lpData));
    // The header is hidden from the caller: 100 by 50 pixels sent in full return 5000. Another
    // result is passed on as it came.
    const int full = static_cast<int>(pixels) + static_cast<int>(EPD_IMAGE_AREA_HEADER_LENGTH);
    return result == full ? static_cast<int>(pixels) : result;
}

int EPDCmdWriteFullyImageBufferDatas(EPDHANDLE hEPD, int iAddress, const void* lpData, int iLength) {
    TProtocolCmd* engine = EngineOf(hEPD);
    if (engine == nullptr)
        return 0;
    // One packet is all this call sends, so a longer picture is refused with -1 rather than split.
    // There is no retry either, because RunPacketLoop is not involved.
    if (iLength < 0 || static_cast<uint32_t>(iLength) > kDataBufferSize || (lpData == nullptr && iLength > 0))
        return -1;
    TFastLoadLoop ctx{static_cast<uint32_t>(iAddress)};
    return FastLoadStep(*engine, &ctx, 0, static_cast<uint8_t*>(const_cast<void*>(lpData)), iLength);
}

// The bare command: no clipping, no pitch handling and no wait, unlike EPDAPIUpdateDisplayArea.
// The result is that of SendCommand.
int EPDCmdDisplayArea(EPDHANDLE hEPD, int iAddress, int iX, int iY, int iWidth, int iHeight, int iMode, int iEngine) {
    TProtocolCmd* engine = EngineOf(hEPD);
    if (engine == nullptr)
        return 0;
    return SendDisplayArea(*engine, static_cast<uint32_t>(iAddress), iX, iY, iWidth, iHeight, iMode, iEngine);
}

// ---- default grey values and source format ------------------------------------

namespace {

// The foreground grey sits in bits 0-7 of the default-grey register, the background in bits 8-15.
int GetDefaultGrey(EPDHANDLE hEPD, int iShift, int* lpValue) {
    TProtocolCmd* engine = EngineOf(hEPD);
    // On an R7K6 engine the getter fails and leaves the caller's value alone, while the setter
    // below reports success without touching a register.
    if (engine == nullptr || engine->IsR7K6())
        return 0;
    uint32_t value = 0;
    if (engine->CmdReadRegister(REG_DEFAULT_GREY, &value, 4) != 4)
        return 0;
    if (lpValue)
        *lpValue = static_cast<int>((value >> iShift) & 0xFF);
    return 1;
}

// Replaces one byte of the register and keeps the rest: 0x1234 with shift 8 and value 0xF0 becomes
// 0xF034. Only the low 8 bits of iValue are used, so 0x1F0 stores 0xF0 too.
int SetDefaultGrey(EPDHANDLE hEPD, int iShift, int iValue, const char* lpszName) {
    TProtocolCmd* engine = EngineOf(hEPD);
    if (engine == nullptr)
        return 0;
    if (engine->IsR7K6())
        return 1;
    // Held from the read to the write. Otherwise a thread setting the other grey in between would
    // have its byte overwritten with the old one.
    TCommandLock lock(*engine);
    uint32_t before = 0, after = 0;
    if (engine->CmdReadRegister(REG_DEFAULT_GREY, &before, 4) != 4)
        return 0;
    const uint32_t field = uint32_t(0xFF) << iShift;
    const uint32_t value = (before & ~field) | ((static_cast<uint32_t>(iValue) & 0xFF) << iShift);
    const bool written = engine->CmdWriteRegister(REG_DEFAULT_GREY, value, 4) == 4;
    // The value read back goes to the log and is not compared with the one written. Success means
    // that both the write and this read completed.
    const bool read = engine->CmdReadRegister(REG_DEFAULT_GREY, &after, 4) == 4;
    ShowDebugMessageM("%s:: Bitmap Gray Value (%08X) --> (%08X).\n\r", lpszName, before, after);
    return written && read ? 1 : 0;
}

} // namespace

int EPDAPIGetDefaultFGColor(EPDHANDLE hEPD, int* lpValue) {
    return GetDefaultGrey(hEPD, 0, lpValue);
}

int EPDAPIGetDefaultBGColor(EPDHANDLE hEPD, int* lpValue) {
    return GetDefaultGrey(hEPD, 8, lpValue);
}

int EPDAPISetDefaultFGColor(EPDHANDLE hEPD, int iValue) {
    return SetDefaultGrey(hEPD, 0, iValue, "APISetDefaultFGColor");
}

int EPDAPISetDefaultBGColor(EPDHANDLE hEPD, int iValue) {
    return SetDefaultGrey(hEPD, 8, iValue, "APISetDefaultBGColor");
}

// Both outputs are optional, and neither is written when the register cannot be read. The raw
// output gives the whole register, not just the format bit.
int EPDAPIGetSrcFormat(EPDHANDLE hEPD, bool* lpFlag, int* lpRaw) {
    TProtocolCmd* engine = EngineOf(hEPD);
    if (engine == nullptr)
        return 0;
    uint32_t value = 0;
    if (engine->CmdReadRegister(REG_SOURCE_FORMAT, &value, 4) != 4)
        return 0;
    if (lpRaw)
        *lpRaw = static_cast<int>(value);
    if (lpFlag)
        *lpFlag = (value & kSourceFormatBit) == 0;
    return 1;
}

int EPDAPISetSrcFormat(EPDHANDLE hEPD, bool bFlag) {
    TProtocolCmd* engine = EngineOf(hEPD);
    if (engine == nullptr)
        return 0;
    uint32_t value = 0;
    // Covers the read and the write together, so that a change made by another thread in between
    // is not undone.
    TCommandLock lock(*engine);
    // Without the old value the other bits would be overwritten.
    if (engine->CmdReadRegister(REG_SOURCE_FORMAT, &value, 4) != 4)
        return 0;
    // The bit is cleared first and set again only for false, so its old state does not matter:
    // 0x00400003 becomes 0x00000003 for true and stays as it is for false.
    value &= ~kSourceFormatBit;
    if (!bFlag)
        value |= kSourceFormatBit;
    return engine->CmdWriteRegister(REG_SOURCE_FORMAT, value, 4) == 4 ? 1 : 0;
}
