#include "vellin/image/Libimage.h"

#include "common/Mytools.h"
#include "common/Vclstream.h"
#include "platform/Capture.h"
#include "vellin/api/Vellinapis.h"

#include <algorithm>
#include <cstring>
#include <list>
#include <mutex>

// The runtime's converters read the buffer nodes' flag by its value.
static_assert(IBN_PAD32 == RSF_PAD32);

namespace {

// Work state shared by every caller, under the library-wide lock.
TFIBitmap* glpConvertImage = nullptr;
// The part of the capture that is wanted, cropped and then turned.
TFIBitmap* glpCaptureImage = nullptr;
// The whole capture as a picture, from which glpCaptureImage is cut.
TFIBitmap* glpCaptureScratch = nullptr;
std::unique_ptr<TBitmap> glpScreenBitmap;
RECT gstScreenRect{0, 0, 0, 0};
// Number of the next diagnostic file; it runs from 0 to 254 and starts over.
int giDiagnosticNumber = 0;

// Kept between exported captures for reuse. LibImageFree leaves these two alone;
// LibImageFreeShared drops them.
std::unique_ptr<TBitmap> glpCaptureBitmap;
std::unique_ptr<TMemoryStream> glpCaptureStream;

// One node for each buffer handed out, found again by its data address.
std::list<std::unique_ptr<_TIMAGE_BUFFER_NODE>> gTrackedNodes;
std::mutex gTrackedMutex; // guards gTrackedNodes

// Made once and never deleted: handles, image contexts and captures may come
// and go in any order, from any thread.
CRITICAL_SECTION* LibraryCS() {
    // The language runs this initialiser once, even when several threads arrive together.
    static CRITICAL_SECTION* cs = [] {
        auto* made = new CRITICAL_SECTION;
        InitializeCriticalSection(made);
        return made;
    }();
    return cs;
}

// Right and bottom are exclusive, so 10 to 30 is 20 wide.
int rectWidth(const _TEPD_RECT& r) {
    return r.right - r.left;
}
int rectHeight(const _TEPD_RECT& r) {
    return r.bottom - r.top;
}
bool rectEmpty(const _TEPD_RECT& r) {
    return r.right <= r.left || r.bottom <= r.top;
}

// Times one step the way the log reports every step.
template <typename F> void timed(const char* name, F step) {
    // Both calls share this pair of times. A step that throws skips the second call, and the
    // exception goes on to the caller.
    uint32_t now = 0, last = 0;
    MTShowTimeDiff(name, now, last, false);
    step();
    MTShowTimeDiff(name, now, last, true);
}

// A BMP file image of a 24-bit bitmap: headers, then rows bottom-up, padded to 4 bytes.
void saveBmp(const TBitmap& bitmap, TMemoryStream& stream) {
    const uint32_t w = static_cast<uint32_t>(bitmap.Width()), h = static_cast<uint32_t>(bitmap.Height());
    // Rounds up to a multiple of 4: 5 pixels are 15 bytes, stored as 16.
    const uint32_t row = (w * 3 + 3) / 4 * 4;
    const uint32_t size = 54 + row * h;
    // Fields not set below stay zero, among them the compression, where zero means plain pixels.
    uint8_t header[54] = {'B', 'M'};
    // Copied bytewise because offsets such as 2 and 10 are not aligned for 32 bits. This gives the
    // machine's byte order, which is BMP's own on a little-endian machine.
    auto put32 = [&header](int at, uint32_t v) { std::memcpy(header + at, &v, 4); };
    auto put16 = [&header](int at, uint16_t v) { std::memcpy(header + at, &v, 2); };
    put32(2, size);
    put32(10, 54);
    put32(14, 40);
    put32(18, w);
    // A positive height declares the rows bottom-up, which is why the loop below runs from the
    // last row to the first.
    put32(22, h);
    put16(26, 1);
    put16(28, 24);
    put32(34, row * h);
    // The stream is reused, so it is emptied first: a smaller picture must not keep the tail of a
    // larger one.
    stream.SetSize(0);
    stream.SetPosition(0);
    stream.Write(header, sizeof(header));
    // Only the pixel bytes are overwritten for each row, so the padding at the end stays zero.
    std::vector<uint8_t> line(row, 0);
    for (uint32_t y = h; y-- > 0;) {
        std::memcpy(line.data(), bitmap.ScanLine(static_cast<int>(y)), w * 3);
        stream.Write(line.data(), row);
    }
}

// Stretch-copies an area of a 24-bit bitmap into an area of another (nearest pixel).
void stretchCopy(TBitmap& dest, const _TEPD_RECT& to, const TBitmap& source, const _TEPD_RECT& from) {
    // Empty or inverted areas draw nothing, and both divisors below are then above zero.
    const int dw = rectWidth(to), dh = rectHeight(to), sw = rectWidth(from), sh = rectHeight(from);
    if (dw <= 0 || dh <= 0 || sw <= 0 || sh <= 0)
        return;
    for (int y = 0; y < dh; ++y) {
        // Rounds down, so the source row stays inside its area: 2 rows stretched to 4 are read as
        // 0, 0, 1, 1. The 64-bit product cannot overflow.
        const int dy = to.top + y, sy = from.top + static_cast<int>(int64_t(y) * sh / dh);
        // Rows outside either bitmap are skipped one by one, which clips the picture without
        // shifting the rest.
        if (dy < 0 || dy >= dest.Height() || sy < 0 || sy >= source.Height())
            continue;
        uint8_t* out = dest.ScanLine(dy);
        const uint8_t* in = source.ScanLine(sy);
        for (int x = 0; x < dw; ++x) {
            const int dx = to.left + x, sx = from.left + static_cast<int>(int64_t(x) * sw / dw);
            if (dx < 0 || dx >= dest.Width() || sx < 0 || sx >= source.Width())
                continue;
            std::memcpy(out + 3 * dx, in + 3 * sx, 3);
        }
    }
}

} // namespace

TLibraryLock::TLibraryLock() {
    MTProtectStart(LibraryCS());
}

TLibraryLock::~TLibraryLock() {
    MTProtectEnd(LibraryCS());
}

void LibImageDefaultInitial() {
    if (!glpScreenBitmap) {
        glpScreenBitmap = std::make_unique<TBitmap>();
        glpScreenBitmap->SetPixelFormat(pf24bit);
    }
    // Asked anew on each call, so the bitmap follows a changed work area.
    gstScreenRect = MTGetScreenWorkArea();
    glpScreenBitmap->SetSize(gstScreenRect.right - gstScreenRect.left, gstScreenRect.bottom - gstScreenRect.top);
}

// Makes just the images that are missing, so repeated calls are harmless to those in use. Neither
// argument is used.
void LibImageInitial(TFIBitmap*, int) {
    if (!glpConvertImage)
        glpConvertImage = TFIBitmap::Create();
    if (!glpCaptureScratch)
        glpCaptureScratch = TFIBitmap::Create();
    if (!glpCaptureImage)
        glpCaptureImage = TFIBitmap::Create();
    LibImageDefaultInitial();
}

void LibImageFree() {
    // Goes through the addresses of the globals so that they become null themselves; the null is
    // what makes later calls create them again.
    for (TFIBitmap** image : {&glpConvertImage, &glpCaptureImage, &glpCaptureScratch}) {
        if (*image)
            TFIBitmap::Release(*image);
        *image = nullptr;
    }
    glpScreenBitmap.reset();
}

int LibImageDiagnosticNumber() {
    return giDiagnosticNumber;
}

// Leaves its result in `node`. The work image keeps its last state, and nothing thrown here
// reaches the caller.
void ProcessBitmap(TBitmap*, const _TEPD_RECT& target, TBitmap* bitmap, _TIMAGE_BUFFER_NODE* node, double rotateAngle,
                   int ditherMode, int pixelFormat) {
    try {
        // Releasing any context frees the work images, so this one may be gone.
        if (!glpConvertImage)
            glpConvertImage = TFIBitmap::Create();
        TFIBitmap& image = *glpConvertImage;
        image.FromBitmap(bitmap);
        if (rotateAngle != 0)
            timed("Rotate", [&] { image.Rotate(rotateAngle); });
        // Compared after the rotation, which changes the size: 800 x 600 turned by 90 degrees
        // already fits a 600 x 800 target and is not resampled.
        const int w = rectWidth(target), h = rectHeight(target);
        if (int(image.fu32Width) != w || int(image.fu32Height) != h)
            timed("Resampling", [&] { image.Scale(w, h); });
        ShowDebugMessageM("Dither mode (%08X).\n\r", static_cast<uint32_t>(ditherMode));
        const auto format = static_cast<_TPixelRAWDataFormat>(pixelFormat);
        // These modes stay at 8 bits and return early, so they save no diagnostic picture and use
        // up no number.
        if (ditherMode == DM_GRAY_256 || ditherMode == DM_TEST1) {
            timed(ditherMode == DM_GRAY_256 ? "Convert Gray 256 Mode" : "Convert Test1 Mode", [&] {
                image.Gray();
                TFIBitmapAccess access(&image);
                FIBitmapToDataBuffer(&access, node, format);
            });
            return;
        }
        switch (ditherMode) {
        case DM_BW_THRESHOLD:
            // Threshold keeps the low byte of its argument, so -1 means 255.
            timed("Convert BWTHreadhold", [&] { image.Threshold(-1); });
            break;
        case DM_BW_LOCAL_THRESHOLD:
            // By the same rule -128 means 128.
            timed("Convert BWLocalThreshold", [&] { image.Threshold(-128); });
            break;
        case DM_BW_FLOYD_STEINBERG:
            timed("Convert BW_FloydSteinberg", [&] { image.Dither(FID_FS); });
            break;
        case DM_BW_ORDERED:
            // Uses the algorithm chosen through IMGAPISetOrderedMode. It reports failure by its
            // result instead of throwing, so the conversion then goes on with the picture as it
            // is.
            timed("Convert BWOrdered", [&] { IMGAPIDitherOrdered(&image); });
            break;
        // Other modes keep the picture's depth and continue with the steps below.
        default:
            break;
        }
        // The diagnostic copy: a one-bit picture is widened first, since JPEG holds no one-bit pictures.
        char name[32];
        snprintf(name, sizeof(name), "Capture_%04d.jpeg", giDiagnosticNumber);
        // Advanced before the saving, so a failed save uses up its number as well; after 254 comes
        // 0.
        giDiagnosticNumber = (giDiagnosticNumber + 1) % 255;
        if (image.fu32BitsPerPixel < 8) {
            // Widened in a copy, because the buffer conversion at the end still needs the one-bit
            // picture.
            TFIBitmap* copy = TFIBitmap::Create();
            if (copy) {
                copy->FromFIBitmap(image);
                copy->Gray();
                copy->SaveImage(FIBitmapLogFolder() + name, FIF_JPEG);
                TFIBitmap::Release(copy);
            }
        } else {
            image.SaveImage(FIBitmapLogFolder() + name, FIF_JPEG);
        }
        timed("Convert bitmap to buffer", [&] {
            TFIBitmapAccess access(&image);
            FIBitmapToDataBuffer(&access, node, format);
        });
    } catch (...) {
        // A failed conversion leaves the node with what was written.
    }
}

// Draws the capture into `destBitmap` at the bitmap's present size. When the capture fails, the
// destination is not touched.
void CaptureHandleImage(TBitmap* destBitmap, uint32_t flags, uint64_t window, int /*cursorSize*/,
                        const _TEPD_RECT* sourceRect, const _TEPD_RECT* destRect) {
    if (!destBitmap)
        return;
    LibImageDefaultInitial();
    // LibImageFree may have dropped these since the last capture.
    if (!glpCaptureImage || !glpCaptureScratch)
        LibImageInitial(nullptr, 0);
    platform::CapturedImage captured;
    const DWORD error = platform::captureWindow(window, captured);
    if (error != ERROR_SUCCESS) {
        ShowDebugMessageM("[%s] Capture of window (%08X) fail. (%s)\n\r", "ERROR", static_cast<uint32_t>(window),
                          DecodeErrorToString(error, false).c_str());
        return;
    }
    // A window whose bounds can be read replaces the caller's rectangle; if the area is still
    // empty after that, the whole capture is taken.
    _TEPD_RECT source = sourceRect ? *sourceRect : _TEPD_RECT{0, 0, 0, 0};
    RECT windowBounds{};
    if (window && platform::windowRect(window, &windowBounds))
        source = _TEPD_RECT{0, 0, windowBounds.right, windowBounds.bottom};
    // The screen bitmap takes what the display holds (the monitors' union when known).
    glpScreenBitmap->SetSize(captured.width, captured.height);
    // The captured rows lie packed without padding, 3 bytes a pixel, so each is copied to its own
    // scan line.
    for (int y = 0; y < captured.height; ++y)
        std::memcpy(glpScreenBitmap->ScanLine(y), captured.bgr.data() + size_t(y) * captured.width * 3,
                    size_t(captured.width) * 3);
    // Settled only now, since the size is unknown before the capture.
    if (rectEmpty(source))
        source = _TEPD_RECT{0, 0, captured.width, captured.height};
    try {
        glpCaptureScratch->FromBitmap(glpScreenBitmap.get());
        glpCaptureImage->CopyRect(*glpCaptureScratch, 0, 0, rectWidth(source), rectHeight(source));
    } catch (...) {
    }
    try {
        // Taken before `source` is overwritten. A quarter turn swaps them: 800 x 600 with flag
        // 0x10 becomes 600 x 800. If several turn flags are set, the first one tested wins.
        const int sw = rectWidth(source), sh = rectHeight(source);
        if (flags & 0x10) {
            glpCaptureImage->Rotate(90);
            source = _TEPD_RECT{0, 0, sh, sw};
        } else if (flags & 0x20) {
            glpCaptureImage->Rotate(180);
            source = _TEPD_RECT{0, 0, sw, sh};
        } else if (flags & 0x40) {
            glpCaptureImage->Rotate(270);
            source = _TEPD_RECT{0, 0, sh, sw};
        } else {
            source = _TEPD_RECT{0, 0, sw, sh};
        }
        TBitmap temp;
        // stretchCopy moves 3 bytes a pixel, so the picture must come out as 24 bits.
        temp.SetPixelFormat(pf24bit);
        glpCaptureImage->ToBitmap(&temp);
        _TEPD_RECT from = rectEmpty(source) ? _TEPD_RECT{0, 0, temp.Width(), temp.Height()} : source;
        _TEPD_RECT to = destRect ? *destRect : _TEPD_RECT{0, 0, 0, 0};
        // Without a destination area the picture is drawn at its own size and place.
        if (rectEmpty(to)) {
            ShowDebugMessageM("Error:: Dest is Empty 1");
            to = from;
        }
        // With flag 0x02 the whole source is stretched to the destination. Without it, nothing is
        // scaled.
        if (!(flags & 0x02)) {
            // Clip: the source moved to the origin, met with the destination.
            const _TEPD_RECT moved{0, 0, rectWidth(from), rectHeight(from)};
            const _TEPD_RECT meet{std::max(moved.left, to.left), std::max(moved.top, to.top),
                                  std::min(moved.right, to.right), std::min(moved.bottom, to.bottom)};
            if (rectEmpty(meet)) {
                ShowDebugMessageM("IntersectRect Got Error!!");
                // An empty area makes stretchCopy return at once.
                to = _TEPD_RECT{0, 0, 0, 0};
            } else {
                to = meet;
            }
            // Both areas now have the same size, so the copy is one to one. A source of 800 x 600
            // and a destination from (100, 50) to (1000, 500) meet from (100, 50) to (800, 500),
            // and just that part is drawn.
            from = _TEPD_RECT{to.left + from.left, to.top + from.top, to.right + from.left, to.bottom + from.top};
        }
        stretchCopy(*destBitmap, to, temp, from);
    } catch (...) {
    }
}

void LibImageFreeShared() {
    // Unlike LibImageFree, this takes the lock itself.
    TLibraryLock lock;
    glpCaptureBitmap.reset();
    glpCaptureStream.reset();
}

// ---- exports ----

struct TLibImgContext {
    void* lpOwner;
    int iOption;
    // Owned by the context and released with it, apart from the shared work images.
    TFIBitmap* lpImage;
};

TLibImgContext* EPDLibImgCreate(void* lpOwner, int iOption) {
    try {
        auto* context = new TLibImgContext{lpOwner, iOption, TFIBitmap::Create()};
        TLibraryLock lock;
        LibImageInitial(context->lpImage, iOption);
        return context;
    } catch (...) {
        return nullptr;
    }
}

int EPDLibImgRelease(TLibImgContext* lpContext) {
    if (!lpContext)
        return 0;
    {
        // Held only for the shared images, which go even while other contexts exist; the context's
        // own image is released after the lock is given up.
        TLibraryLock lock;
        LibImageFree();
    }
    if (lpContext->lpImage)
        TFIBitmap::Release(lpContext->lpImage);
    delete lpContext;
    return 0;
}

// Returns the bytes written, or the full BMP size when `lpBuffer` is null, so a caller can ask
// first. A 100 x 50 area needs 54 + 300 * 50 = 15054 bytes; a buffer of 10000 gets the first
// 10000. On an exception the result is 0.
uint32_t EPDLibImgCaptureWHnd(void* lpBuffer, uint32_t u32BufferSize, const _TEPD_RECT* lpDestRect, uint64_t u64Window,
                              const _TEPD_RECT* lpSourceRect, uint32_t u32Flags, int iCursorSize) {
    TLibraryLock lock;
    try {
        if (!glpCaptureBitmap) {
            glpCaptureBitmap = std::make_unique<TBitmap>();
            glpCaptureBitmap->SetPixelFormat(pf24bit);
        }
        const _TEPD_RECT dest = lpDestRect ? *lpDestRect : _TEPD_RECT{0, 0, 0, 0};
        // A missing or inverted rectangle gives size 0, never a negative one.
        glpCaptureBitmap->SetSize(std::max(0, rectWidth(dest)), std::max(0, rectHeight(dest)));
        if (!glpCaptureStream)
            glpCaptureStream = std::make_unique<TMemoryStream>();
        CaptureHandleImage(glpCaptureBitmap.get(), u32Flags, u64Window, iCursorSize, lpSourceRect, lpDestRect);
        saveBmp(*glpCaptureBitmap, *glpCaptureStream);
        uint32_t count = static_cast<uint32_t>(glpCaptureStream->Size());
        if (lpBuffer) {
            count = std::min(count, u32BufferSize);
            // Writing left the position at the end of the stream.
            glpCaptureStream->SetPosition(0);
            glpCaptureStream->Read(lpBuffer, count);
        }
        return count;
    } catch (...) {
        return 0;
    }
}

void* EPDAllocateBuffNode(uint32_t u32Size) {
    try {
        auto node = std::make_unique<_TIMAGE_BUFFER_NODE>();
        // Size 0 still gets one byte, so the caller receives an address of its own; the
        // parentheses zero the buffer.
        node->lpData = new uint8_t[u32Size ? u32Size : 1]();
        node->u32BufferSize = u32Size;
        // Taken before the move, which leaves `node` null.
        void* store = node->lpData;
        std::lock_guard<std::mutex> lock(gTrackedMutex);
        gTrackedNodes.push_back(std::move(node));
        return store;
    } catch (...) {
        return nullptr;
    }
}

int EPDReleaseBuffNode(void* lpStore) {
    std::lock_guard<std::mutex> lock(gTrackedMutex);
    for (auto it = gTrackedNodes.begin(); it != gTrackedNodes.end(); ++it) {
        if ((*it)->lpData == lpStore) {
            // The buffer goes first, while the node still holds its address; the iterator is
            // invalid after the erase, hence the return.
            delete[](*it)->lpData;
            gTrackedNodes.erase(it);
            return 0;
        }
    }
    // An address not handed out here, or already released, is only logged; the result is 0 either
    // way.
    ShowDebugMessageM("Illegal memory (%08X)\n\r", static_cast<uint32_t>(reinterpret_cast<uintptr_t>(lpStore)));
    return 0;
}
