// Capture-and-update: a BMP image handed over in memory or a captured
// window is converted into a pool node, compared with the previous picture
// by CRC-32 and, when it differs, queued to the worker as a forked update.
// The counters let a host that refreshes continuously watch the effect.
#include "common/Buffertools.h"
#include "common/Mytools.h"
#include "platform/Capture.h"
#include "vellin/api/Vellinapis.h"
#include "vellin/engine/Protocolcmds.h"
#include "vellin/image/Libimage.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace {

// Brings a picture from a memory image or a window into one 24-bit bitmap, converts it into a pool
// node and hands that node to the worker when an update is due. The export holds fstCSCapture for
// the whole call, since the capture stream and the scratch bitmap belong to the engine and are
// reused from call to call. CaptureUpdate takes the idle flag before it writes a node, and the
// flag then passes to ForkImageUpdate or is released when nothing is queued. fbUpdateDone covers
// the conversion and the queueing, so it can be set again while the panel is still refreshing.
constexpr uint32_t kCaptureCopy = 0x02;
constexpr uint32_t kCaptureRotate270 = 0x40;
constexpr int kModeGC = 2;
// Pictures past this many pixels are not believed (1 GiB of 24-bit pixels).
constexpr uint64_t kMaxBmpPixels = (uint64_t(1) << 30) / 3;

uint32_t le32(const uint8_t* p) {
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}
uint16_t le16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

// Reads an uncompressed BMP file image (1, 4, 8, 24 or 32 bits a pixel,
// bottom-up or top-down) into a 24-bit bitmap; false leaves it untouched.
bool LoadBmpImage(const uint8_t* lpData, size_t size, TBitmap& bitmap) {
    // The 54 bytes are the 14-byte file header and the smallest accepted info header of 40 bytes.
    // With them present, the fixed-offset reads below, the last of which ends at byte 50, stay
    // inside the image.
    if (lpData == nullptr || size < 54 || lpData[0] != 'B' || lpData[1] != 'M')
        return false;
    const uint32_t pixelOffset = le32(lpData + 10);
    const uint32_t headerSize = le32(lpData + 14);
    if (headerSize < 40 || 14 + uint64_t(headerSize) > size)
        return false;
    const int32_t width = static_cast<int32_t>(le32(lpData + 18));
    const int32_t rawHeight = static_cast<int32_t>(le32(lpData + 22));
    const uint16_t bits = le16(lpData + 28);
    const uint32_t compression = le32(lpData + 30);
    uint32_t colours = le32(lpData + 46);
    // A negative height marks a top-down picture and is negated below. INT32_MIN has no positive
    // counterpart in 32 bits, so it has to be refused before that.
    if (width <= 0 || rawHeight == 0 || rawHeight == INT32_MIN)
        return false;
    const bool topDown = rawHeight < 0;
    const int32_t height = topDown ? -rawHeight : rawHeight;
    if (uint64_t(width) * uint64_t(height) > kMaxBmpPixels)
        return false;
    // Bit fields are read only in their common 32-bit form: blue, green, red bytes.
    if (!(compression == 0 || (compression == 3 && bits == 32)))
        return false;
    if (bits != 1 && bits != 4 && bits != 8 && bits != 24 && bits != 32)
        return false;
    const uint8_t* palette = nullptr;
    if (bits <= 8) {
        const uint32_t most = 1u << bits;
        // A count of 0 stands for the full table, 16 entries at 4 bits, and a larger count is cut
        // to it. Entries take 4 bytes each and must lie wholly inside the image, because the pixel
        // loop reads them without a further check.
        if (colours == 0 || colours > most)
            colours = most;
        const uint64_t paletteStart = 14 + uint64_t(headerSize);
        if (paletteStart + uint64_t(colours) * 4 > size)
            return false;
        palette = lpData + paletteStart;
    }
    // Rows in the file are padded to 4 bytes: 10 pixels of 24 bits are 240 bits, (240 + 31) / 32 =
    // 8 words, so 32 bytes. The sum with the pixel offset is done in 64 bits, where a huge offset
    // cannot wrap round and pass the size test.
    const uint64_t stride = (uint64_t(width) * bits + 31) / 32 * 4;
    if (uint64_t(pixelOffset) + stride * uint64_t(height) > size)
        return false;

    TBitmap loaded;
    loaded.SetPixelFormat(pf24bit);
    if (!loaded.SetSize(width, height))
        return false;
    for (int32_t y = 0; y < height; ++y) {
        // In a bottom-up picture of height 4, output row 0 comes from file row 3.
        const int32_t fileRow = topDown ? y : height - 1 - y;
        const uint8_t* src = lpData + pixelOffset + uint64_t(fileRow) * stride;
        uint8_t* dst = loaded.ScanLine(y);
        for (int32_t x = 0; x < width; ++x, dst += 3) {
            if (bits >= 24) {
                const uint8_t* px = src + size_t(x) * (bits / 8);
                dst[0] = px[0];
                dst[1] = px[1];
                dst[2] = px[2];
                continue;
            }
            const uint32_t bitPos = uint32_t(x) * bits;
            // Pixels are packed from the high bits down. At 4 bits, x = 3 gives bit 12: byte 1,
            // shift 8 - 4 - 4 = 0, the low half of the byte.
            const uint32_t index = (src[bitPos / 8] >> (8 - bits - bitPos % 8)) & ((1u << bits) - 1);
            // An index past a short table takes its last entry: with 10 colours, index 12 reads
            // entry 9. Without the limit the read could leave the range checked above.
            const uint8_t* entry = palette + std::min(index, colours - 1) * 4;
            dst[0] = entry[0];
            dst[1] = entry[1];
            dst[2] = entry[2];
        }
    }
    bitmap = std::move(loaded);
    return true;
}

} // namespace

// ---- engine operations --------------------------------------------------------

bool TProtocolCmd::IsImageChanged(const uint8_t* lpData, uint32_t u32Count) {
    // With the check switched off each picture counts as changed, and neither the last CRC nor the
    // same-image count moves.
    if (!fbCRCCheck)
        return true;
    LockEngine(&fstCSState);
    if (!fstPort.IsPortOpen()) {
        fu32SameImageCount = 0;
        fu32LastCRC = 0;
        UnlockEngine(&fstCSState);
        return true;
    }
    // A null picture is hashed over zero bytes, so the pointer's length is not relied on.
    fu32CurrentCRC = BufferCRC32(0, lpData, lpData ? u32Count : 0);
    ShowDebugMessageM("CRC32:: Last(%08X) vs. Current(%08X)\n\r", fu32LastCRC.load(), fu32CurrentCRC);
    const bool changed = fu32CurrentCRC != fu32LastCRC;
    // The count is of repeats: when A is new, the sequence A, A, A, B leaves 0, 1, 2, 0. The load
    // and the store are two steps on the atomic, which is why fstCSState is held around them.
    fu32SameImageCount = changed ? 0 : fu32SameImageCount + 1;
    fu32LastCRC = fu32CurrentCRC;
    UnlockEngine(&fstCSState);
    return changed;
}

// The caller holds fstCSCapture. The result is 0 for a closed port or a repeated picture and
// otherwise 1, which says nothing yet about the panel.
int TProtocolCmd::CaptureUpdate(int iDitherMode, TBitmap* bitmap, uint32_t u32Flags, uint64_t) {
    const bool packed = iDitherMode < DM_GRAY_256;
    LockEngine(&fstCSState);
    // Cleared first so that a polling host sees the call as running; both returns below set it
    // again. The image count rises before the port is tested, so a call on a closed port is
    // counted too.
    fbUpdateDone = false;
    ++fu32UpdateImageCount;
    UnlockEngine(&fstCSState);
    if (!fstPort.IsPortOpen()) {
        LockEngine(&fstCSState);
        fbUpdateDone = true;
        UnlockEngine(&fstCSState);
        return 0;
    }

    const int width = Width(), height = Height();
    const double angle = MTIsNeedRotate(bitmap->Width(), bitmap->Height(), width, height) ? 90.0 : 0.0;
    // The update in flight may be reading the node this conversion writes:
    // the idle flag is taken first and handed to the forked update.
    AcquireIdle();
    _TIMAGE_BUFFER_NODE* node = GetImageBufferNode(false);
    // Padded rows keep every one-bit picture at the firmware pitch.
    if (node && width % 32 != 0)
        node->u32NodeFlags |= IBN_PAD32;
    if (fnProcessBitmap && node) {
        TLibraryLock lock; // the work images are shared by every engine
        fnProcessBitmap(&fstScratchBitmap, _TEPD_RECT{0, 0, width, height}, bitmap, node, angle, iDitherMode,
                        packed ? PRF_8P1BYTE : PRF_1P1BYTE);
    }

    uint32_t flags = u32Flags;
    uint32_t count = static_cast<uint32_t>(width) * static_cast<uint32_t>(height);
    if (packed) {
        // A padded row holds more than width / 8 bytes: all of them count.
        const uint32_t row = width % 32 ? (static_cast<uint32_t>(width) + 31) / 32 * 4 : width / 8;
        count = row * static_cast<uint32_t>(height);
        flags |= EPD_UPDATE_1BPP;
    }
    if (node)
        count = std::min(count, node->u32BufferSize);
    bool changed = true;
    // Two switches must agree: this flag asks for the comparison, and fbCRCCheck inside
    // IsImageChanged permits it.
    if (flags & EPD_UPDATE_CRC_CHECK)
        changed = IsImageChanged(node ? node->lpData : nullptr, count);

    const int mode = (flags & EPD_UPDATE_CLEAR_MODE) ? fiDefaultClearMode : fiDefaultUpdateMode;
    if (mode == kModeGC)
        ShowDebugMessageM("Got u32UpdateMode GC Mode.\n\r");
    if (changed && node) {
        uint8_t* data = node->lpData;
        // A Test1 update shows the picture from the next pool node, so the
        // converted node stays as it is for the next comparison.
        if (mode == fiDefaultTest1Mode) {
            _TIMAGE_BUFFER_NODE* next = GetImageBufferNode(false);
            // If the pool hands back the same node there is nothing to copy and the picture is
            // sent from where it is. Length and flags travel with the pixels because
            // SendImageBuffer takes its byte count from the node it is given.
            if (next && next != node && next->lpData && node->lpData) {
                const uint32_t bytes = std::min(node->u32DataLength, next->u32BufferSize);
                std::memcpy(next->lpData, node->lpData, bytes);
                next->u32DataLength = bytes;
                next->u32NodeFlags = node->u32NodeFlags;
                data = next->lpData;
            }
        }
        // The idle flag goes with this call, which releases it itself if nothing gets queued.
        // Releasing it here as well would open the node to the next conversion while the worker
        // reads it.
        ForkImageUpdate(&fstSystemInfo, data, mode, flags, _TUPDATE_CHECK_FUN{}, _TUPDATE_PROCESS_FUN{}, nullptr);
    } else {
        ReleaseIdle();
    }
    LockEngine(&fstCSState);
    fbUpdateDone = true;
    UnlockEngine(&fstCSState);
    return changed ? 1 : 0;
}

// ---- exports ------------------------------------------------------------------

int EPDAPICaptureNUpdate(EPDHANDLE hEPD, void* lpImage, int iSize, int iDitherMode, int iFlags, uint64_t u64Window) {
    TProtocolCmd* engine = EngineOf(hEPD);
    if (engine == nullptr)
        return 0;
    int result = 0;
    TBitmap bitmap;
    engine->LockEngine(&engine->fstCSCapture);
    try {
        // A negative size counts as 0, which LoadBmpImage then refuses as too short. The stream is
        // resized only when the size differs, so a host sending equal pictures reuses the same
        // store.
        const int64_t size = iSize > 0 ? iSize : 0;
        if (engine->fstCaptureStream.Size() != size)
            engine->fstCaptureStream.SetSize(size);
        if (lpImage != nullptr) {
            engine->fstCaptureStream.SetPosition(0);
            engine->fstCaptureStream.Write(lpImage, size);
            engine->fstCaptureStream.SetPosition(0);
            LoadBmpImage(engine->fstCaptureStream.Memory(), static_cast<size_t>(size), bitmap);
        } else {
            const int width = engine->Width(), height = engine->Height();
            const _TEPD_RECT panel{0, 0, width, height};
            RECT window{0, 0, 0, 0};
            platform::windowRect(u64Window, &window);
            // Only the window's size matters here: a window from (100, 50) to (900, 650) becomes
            // the source 0, 0, 800, 600.
            const _TEPD_RECT source{0, 0, window.right - window.left, window.bottom - window.top};
            // The bitmap gets the panel's size, so a turn has to be chosen from the window's size
            // and done during the capture.
            if (bitmap.Width() != width || bitmap.Height() != height) {
                bitmap.SetPixelFormat(pf24bit);
                bitmap.SetSize(width, height);
            }
            const bool rotate = MTIsNeedRotate(source.right, source.bottom, width, height);
            TLibraryLock lock;
            CaptureHandleImage(&bitmap, rotate ? (kCaptureRotate270 | kCaptureCopy) : kCaptureCopy, u64Window, 1,
                               &source, &panel);
        }
    } catch (...) {
        // The picture stays as it was; the update still runs.
    }
    // This has its own try block so that a failed capture does not skip it. No exception may leave
    // before the unlock below, because fstCSCapture is released by hand and would stay held.
    try {
        result = engine->CaptureUpdate(iDitherMode, &bitmap, static_cast<uint32_t>(iFlags), u64Window);
    } catch (...) {
        result = 0;
    }
    engine->UnlockEngine(&engine->fstCSCapture);
    return result;
}

int EPDAPICheckUpdateDone(EPDHANDLE hEPD) {
    TProtocolCmd* engine = EngineOf(hEPD);
    return engine && engine->fbUpdateDone ? 1 : 0;
}

int EPDAPIGetSameImageCRCCount(EPDHANDLE hEPD) {
    TProtocolCmd* engine = EngineOf(hEPD);
    return engine ? static_cast<int>(engine->fu32SameImageCount) : 0;
}

int EPDAPIGetUpdateImageCount(EPDHANDLE hEPD) {
    TProtocolCmd* engine = EngineOf(hEPD);
    return engine ? static_cast<int>(engine->fu32UpdateImageCount) : 0;
}

int EPDAPIGetBufferSendCount(EPDHANDLE hEPD) {
    TProtocolCmd* engine = EngineOf(hEPD);
    return engine ? static_cast<int>(engine->fu32BufferSendCount) : 0;
}

namespace {

// The member pointer picks the counter. The lock keeps a host's value from landing between the
// load and the store with which IsImageChanged advances the same-image count.
void SetCounter(EPDHANDLE hEPD, std::atomic<uint32_t> TProtocolCmd::*counter, int iValue) {
    TProtocolCmd* engine = EngineOf(hEPD);
    if (engine == nullptr)
        return;
    engine->LockEngine(&engine->fstCSState);
    engine->*counter = static_cast<uint32_t>(iValue);
    engine->UnlockEngine(&engine->fstCSState);
}

} // namespace

void EPDAPISetSameImageCRCCount(EPDHANDLE hEPD, int iValue) {
    SetCounter(hEPD, &TProtocolCmd::fu32SameImageCount, iValue);
}

void EPDAPISetUpdateImageCount(EPDHANDLE hEPD, int iValue) {
    SetCounter(hEPD, &TProtocolCmd::fu32UpdateImageCount, iValue);
}

void EPDAPISetBufferSendCount(EPDHANDLE hEPD, int iValue) {
    SetCounter(hEPD, &TProtocolCmd::fu32BufferSendCount, iValue);
}
