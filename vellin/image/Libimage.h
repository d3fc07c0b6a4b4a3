// The library's work images: the conversion routine the engines use for
// capture-and-update, window and screen capture, and tracked buffers.
#pragma once

#include "common/Buffertools.h"
#include "common/Vclbitmap.h"
#include "vellin/api/Vellinapis.h"
#include "vellin/image/Tfibitmap.h"

#include <memory>

// The conversion routine every engine holds (capture-and-update).
using TProcessBitmapFun = void (*)(TBitmap* scratch, const _TEPD_RECT& target, TBitmap* bitmap,
                                   _TIMAGE_BUFFER_NODE* node, double rotateAngle, int ditherMode, int pixelFormat);
void ProcessBitmap(TBitmap* scratch, const _TEPD_RECT& target, TBitmap* bitmap, _TIMAGE_BUFFER_NODE* node,
                   double rotateAngle, int ditherMode, int pixelFormat);

void LibImageDefaultInitial();
void LibImageInitial(TFIBitmap* image, int option);
void LibImageFree();
// Captures a window (an X11 id; 0 the whole screen) into destBitmap.
void CaptureHandleImage(TBitmap* destBitmap, uint32_t flags, uint64_t window, int cursorSize,
                        const _TEPD_RECT* sourceRect, const _TEPD_RECT* destRect);
// Frees the capture bitmap and stream (when the last handle goes).
void LibImageFreeShared();
// The library-wide lock: guards the work images above, the capture bitmap
// and stream; waits the way MTProtectStart does. Lives as long as the process.
class TLibraryLock {
public:
    TLibraryLock();
    ~TLibraryLock();
    TLibraryLock(const TLibraryLock&) = delete;
    TLibraryLock& operator=(const TLibraryLock&) = delete;
};

// The diagnostic picture number (0 .. 254) of the next conversion.
int LibImageDiagnosticNumber();
