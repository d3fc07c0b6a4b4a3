// The image object's exports (IMGAPI*): nothing thrown inside an operation reaches the caller.
#include "vellin/image/Tfibitmap.h"

#include "common/Dithertools.h"
#include "common/Mytools.h"
#include "common/Vclbitmap.h"
#include "platform/Platform.h"
#include "vellin/api/Vellinapis.h"
#include "vellin/image/Greyscale.h"
#include "vellin/image/Imagemetadata.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <vector>

namespace {

// Ordered-dither setting: the FreeImage algorithm of each index of IMGAPISetOrderedMode.
constexpr FREE_IMAGE_DITHER kOrderedModes[] = {FID_BAYER4x4,   FID_BAYER8x8,   FID_BAYER16x16,
                                               FID_CLUSTER6x6, FID_CLUSTER8x8, FID_CLUSTER16x16};
// One setting for the whole process, shared by all images and atomic so that threads may change it
// while others dither. The start value is the last entry of kOrderedModes, index 5. It has to be
// one of the table's entries, or IMGAPIGetOrderedMode would find no index for it.
std::atomic<FREE_IMAGE_DITHER> gi32OrderedDither{FID_CLUSTER16x16};

// Runs one operation on the object behind a handle and turns the outcome into the exports' return
// code. A null handle gives 0 before the operation is called, and anything thrown gives 0 as well.
// A result of 1 means only that the operation came back without throwing, so an operation that
// reports failure by a return value has to carry it out separately, as IMGAPIDitherWith and
// IMGAPIScaleIntoBitmap do.
template <typename Operation> int Guarded(IMGHANDLE hImage, Operation&& operation) {
    auto* image = static_cast<TFIBitmap*>(hImage);
    if (!image)
        return 0;
    try {
        operation(*image);
        return 1;
    } catch (...) {
        return 0;
    }
}

// Two objects: both must be given.
template <typename Operation> int Guarded(IMGHANDLE hImage, IMGHANDLE hOther, Operation&& operation) {
    auto* other = static_cast<TFIBitmap*>(hOther);
    if (!other)
        return 0;
    // The first handle is checked by the one-object overload, which also catches what the
    // operation throws.
    return Guarded(hImage, [&](TFIBitmap& image) { operation(image, *other); });
}

// Reads one of the picture's figures through a member pointer. A null handle gives UINT32_MAX and
// not 0, because 0 is what an object without a picture holds in these fields.
uint32_t Property(IMGHANDLE hImage, uint32_t TFIBitmap::*field) {
    auto* image = static_cast<TFIBitmap*>(hImage);
    return image ? image->*field : UINT32_MAX;
}

} // namespace

// Nothing needs preparing here: FreeImage starts with the first object that TFIBitmap::Create
// makes and goes with the last release.
int IMGAPIInitial(void) {
    return 1;
}

int IMGAPIRelease(void) {
    return 1;
}

const char* IMGAPIGetDllVersion(void) {
    return FIBitmapVersion();
}

// A failed creation becomes a null handle, which the other exports accept and answer with their
// own failure value.
IMGHANDLE IMGAPICreateImage(void) {
    try {
        return TFIBitmap::Create();
    } catch (...) {
        return nullptr;
    }
}

// The result is null whatever happens, so a caller can write the return value back over its handle
// and keep no stale pointer.
IMGHANDLE IMGAPIReleaseImage(IMGHANDLE hImage) {
    try {
        TFIBitmap::Release(static_cast<TFIBitmap*>(hImage));
    } catch (...) {
    }
    return nullptr;
}

// A null name is replaced before the call because a std::string must not be built from a null
// pointer. The defaults of OpenImage apply: full size, and no grey picture asked for.
int IMGAPIOpenImage(IMGHANDLE hImage, const char* lpszFile) {
    return Guarded(hImage, [&](TFIBitmap& image) { image.OpenImage(lpszFile ? lpszFile : ""); });
}

int IMGAPIOpenImageFor(IMGHANDLE hImage, const char* lpszFile, uint32_t u32MinWidth, uint32_t u32MinHeight, int iGrey) {
    return Guarded(hImage, [&](TFIBitmap& image) {
        image.OpenImage(lpszFile ? lpszFile : "", u32MinWidth, u32MinHeight, iGrey != 0);
    });
}

// iFormat is a FreeImage format number and is handed on as it is. The bytes carry no file name, so
// "memory" stands for them in the log.
int IMGAPIOpenImageMemory(IMGHANDLE hImage, const void* lpData, uint32_t u32Size, int iFormat, uint32_t u32MinWidth,
                          uint32_t u32MinHeight, int iGrey) {
    return Guarded(hImage, [&](TFIBitmap& image) {
        image.OpenImageMemory(static_cast<const uint8_t*>(lpData), u32Size, iFormat, u32MinWidth, u32MinHeight,
                              iGrey != 0, "memory");
    });
}

// The format is fixed to JPEG; the extension of the name has no say in it.
int IMGAPISaveImage(IMGHANDLE hImage, const char* lpszFile) {
    return Guarded(hImage, [&](TFIBitmap& image) { image.SaveImage(lpszFile ? lpszFile : "", FIF_JPEG); });
}

int IMGAPIResample(IMGHANDLE hImage, int iWidth, int iHeight, int iBitsPerPixel) {
    return Guarded(hImage, [&](TFIBitmap& image) { image.Resample(iWidth, iHeight, iBitsPerPixel); });
}

int IMGAPIDitherFloydSteinberg(IMGHANDLE hImage) {
    return Guarded(hImage, [](TFIBitmap& image) { image.Dither(FID_FS); });
}

// The mode is read when the dither runs, so a change by IMGAPISetOrderedMode applies to the next
// call for any image.
int IMGAPIDitherOrdered(IMGHANDLE hImage) {
    return Guarded(hImage, [](TFIBitmap& image) { image.Dither(gi32OrderedDither.load()); });
}

// Index 1, for example, selects FID_BAYER8x8. With six entries, index 6 or more returns 0 and
// leaves the setting alone.
int IMGAPISetOrderedMode(uint32_t u32Index) {
    if (u32Index >= std::size(kOrderedModes))
        return 0;
    gi32OrderedDither = kOrderedModes[u32Index];
    return 1;
}

int IMGAPIGetOrderedMode(uint32_t* lpIndex) {
    if (!lpIndex)
        return 0;
    // Loaded once, so that the whole search compares against one value even if another thread sets
    // a new mode meanwhile.
    const FREE_IMAGE_DITHER current = gi32OrderedDither.load();
    for (uint32_t i = 0; i < std::size(kOrderedModes); ++i)
        if (kOrderedModes[i] == current)
            *lpIndex = i;
    return 1;
}

int IMGAPIDitherThreshold(IMGHANDLE hImage, int iThreshold) {
    return Guarded(hImage, [&](TFIBitmap& image) { image.Threshold(iThreshold); });
}

// The dithers of the runtime are the library's by number.
static_assert(DA_QUANTISE == IDA_QUANTISE && DA_FLOYD_STEINBERG == IDA_FLOYD_STEINBERG && DA_ATKINSON == IDA_ATKINSON &&
              DA_BURKES == IDA_BURKES && DA_STUCKI == IDA_STUCKI && DA_SIERRA_LITE == IDA_SIERRA_LITE &&
              DA_BAYER4 == IDA_BAYER4 && DA_BAYER8 == IDA_BAYER8 && DA_BAYER16 == IDA_BAYER16 &&
              DA_BLUE_NOISE == IDA_BLUE_NOISE && DA_COUNT == IDA_COUNT && DF_SERPENTINE == IDF_SERPENTINE &&
              DF_ENCODED == IDF_ENCODED);

// Dithers the picture in place after making it grey. The result is 1 only if DitherGreyPicture
// itself reports success.
int IMGAPIDitherWith(IMGHANDLE hImage, const _TDITHER_PARAM_DATA* lpParam) {
    if (!lpParam)
        return 0;
    // Stays false when the lambda returns early or the dither refuses; Guarded alone would report
    // 1 in both cases.
    bool done = false;
    const int guarded = Guarded(hImage, [&](TFIBitmap& image) {
        image.Gray();
        const int width = static_cast<int>(image.fu32Width), height = static_cast<int>(image.fu32Height);
        // The dither works on one byte per pixel and needs a first row, so a picture that is not
        // 8-bit after Gray, or has no rows, ends here and the export returns 0.
        if (image.fu32BitsPerPixel != 8 || height <= 0)
            return;
        // Rows are evenly spaced; the distance between two gives the stride.
        const ptrdiff_t stride = height > 1 ? image.GetScanLine(1) - image.GetScanLine(0) : width;
        done = DitherGreyPicture(image.GetScanLine(0), width, height, stride, *lpParam);
        // With two levels the picture is passed on through Threshold at 128, the middle of the
        // 8-bit range.
        if (done && lpParam->u32LevelCount == 2)
            image.Threshold(128);
    });
    return guarded && done ? 1 : 0;
}

// The same dither on the caller's own buffer, with no image object involved. The null test on
// lpParam must come first, since the call dereferences it.
int IMGAPIDitherBuffer(uint8_t* lpPixels, int iWidth, int iHeight, int iStride, const _TDITHER_PARAM_DATA* lpParam) {
    try {
        return lpParam && DitherGreyPicture(lpPixels, iWidth, iHeight, iStride, *lpParam) ? 1 : 0;
    } catch (...) {
        return 0;
    }
}

int IMGAPIToRGB24(IMGHANDLE hImage) {
    return Guarded(hImage, [](TFIBitmap& image) { image.ToRGB24(); });
}

int IMGAPIToRGB565(IMGHANDLE hImage) {
    return Guarded(hImage, [](TFIBitmap& image) { image.ToRGB565(); });
}

int IMGAPIGray(IMGHANDLE hImage) {
    return Guarded(hImage, [](TFIBitmap& image) { image.Gray(); });
}

int IMGAPIRotate(IMGHANDLE hImage, double dbAngle) {
    return Guarded(hImage, [&](TFIBitmap& image) { image.Rotate(dbAngle); });
}

int IMGAPICopyRect(IMGHANDLE hDest, IMGHANDLE hSource, int iLeft, int iTop, int iRight, int iBottom) {
    return Guarded(hDest, hSource,
                   [&](TFIBitmap& dest, TFIBitmap& source) { dest.CopyRect(source, iLeft, iTop, iRight, iBottom); });
}

int IMGAPIPastFrom(IMGHANDLE hDest, IMGHANDLE hSource, int iLeft, int iTop, int iAlpha) {
    return Guarded(hDest, hSource,
                   [&](TFIBitmap& dest, TFIBitmap& source) { dest.PastFrom(source, iLeft, iTop, iAlpha); });
}

int IMGAPIFlip(IMGHANDLE hImage, int iVertical) {
    return Guarded(hImage, [&](TFIBitmap& image) { image.Flip(iVertical); });
}

int IMGAPIScale(IMGHANDLE hImage, int iWidth, int iHeight) {
    return Guarded(hImage, [&](TFIBitmap& image) { image.Scale(iWidth, iHeight); });
}

// Returns 0 for a null handle, for an exception and when ScaleInto refuses the depth or the
// rectangle; done tells that last case from success.
int IMGAPIScaleIntoBitmap(IMGHANDLE hImage, void* lpBitmap, int iLeft, int iTop, int iWidth, int iHeight) {
    bool done = false;
    const int guarded = Guarded(hImage, [&](TFIBitmap& image) {
        done = image.ScaleInto(static_cast<TBitmap*>(lpBitmap), iLeft, iTop, iWidth, iHeight);
    });
    return guarded && done ? 1 : 0;
}

// lpBitmap has to point to a TBitmap: the cast from void* cannot check the type.
int IMGAPIFromBitmap(IMGHANDLE hImage, void* lpBitmap) {
    return Guarded(hImage, [&](TFIBitmap& image) { image.FromBitmap(static_cast<TBitmap*>(lpBitmap)); });
}

int IMGAPIFromFIBitmap(IMGHANDLE hDest, IMGHANDLE hSource) {
    return Guarded(hDest, hSource, [](TFIBitmap& dest, TFIBitmap& source) { dest.FromFIBitmap(source); });
}

int IMGAPIToBitmap(IMGHANDLE hImage, void* lpBitmap) {
    return Guarded(hImage, [&](TFIBitmap& image) { image.ToBitmap(static_cast<TBitmap*>(lpBitmap)); });
}

int IMGAPIFillColor(IMGHANDLE hImage, int iValue) {
    return Guarded(hImage, [&](TFIBitmap& image) { image.FillColor(iValue); });
}

int IMGAPIColorMask(IMGHANDLE hImage, int iRedMask, int iGreenMask, int iBlueMask) {
    return Guarded(hImage, [&](TFIBitmap& image) { image.ColorMask(iRedMask, iGreenMask, iBlueMask); });
}

// Null means either no handle or an object without a picture. The picture still belongs to the
// image object, so the pointer must not be used after the object takes another picture or is
// released.
void* IMGAPIGetFIBitmapHandle(IMGHANDLE hImage) {
    auto* image = static_cast<TFIBitmap*>(hImage);
    return image ? image->flpFIBitmap : nullptr;
}

uint32_t IMGAPIGetWidth(IMGHANDLE hImage) {
    return Property(hImage, &TFIBitmap::fu32Width);
}

uint32_t IMGAPIGetHeight(IMGHANDLE hImage) {
    return Property(hImage, &TFIBitmap::fu32Height);
}

uint32_t IMGAPIGetImageSize(IMGHANDLE hImage) {
    return Property(hImage, &TFIBitmap::fu32MemorySize);
}

uint32_t IMGAPIGetPixelFormat(IMGHANDLE hImage) {
    return Property(hImage, &TFIBitmap::fu32BitsPerPixel);
}

// Has its own try block because Guarded can only return a success code, while this export returns
// a pointer. A null handle and an exception both give null.
uint8_t* IMGAPIGetScanLine(IMGHANDLE hImage, int iRow) {
    auto* image = static_cast<TFIBitmap*>(hImage);
    try {
        return image ? image->GetScanLine(iRow) : nullptr;
    } catch (...) {
        return nullptr;
    }
}
