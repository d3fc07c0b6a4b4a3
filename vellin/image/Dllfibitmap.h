// FreeImage, loaded by name with the first image object and freed with the
// last: the module, its 48 bound functions and the few more that let a file
// be probed before it is decoded. Nothing links FreeImage; its types are
// only seen through pointers, so its header is not needed either.
#pragma once

#include "platform/Winapi.h"

#include <cstdint>
#include <stdexcept>

struct FIBITMAP;
struct FIMEMORY;

using FREE_IMAGE_FORMAT = int;
using FREE_IMAGE_DITHER = int;
using FREE_IMAGE_FILTER = int;
using FREE_IMAGE_COLOR_TYPE = int;
using FIBOOL = int32_t;
constexpr FREE_IMAGE_COLOR_TYPE FIC_MINISBLACK = 1; // grey, the palette rising from black

constexpr FREE_IMAGE_FORMAT FIF_UNKNOWN = -1;
constexpr FREE_IMAGE_FORMAT FIF_BMP = 0;
constexpr FREE_IMAGE_FORMAT FIF_ICO = 1;
constexpr FREE_IMAGE_FORMAT FIF_JPEG = 2;
constexpr FREE_IMAGE_FORMAT FIF_PNG = 13;
constexpr FREE_IMAGE_FORMAT FIF_TIFF = 18;
constexpr FREE_IMAGE_FORMAT FIF_WEBP = 35;
// The highest format code FreeImage 3.18 knows.
constexpr FREE_IMAGE_FORMAT FIF_LAST_KNOWN = 36;

constexpr FREE_IMAGE_DITHER FID_FS = 0;
constexpr FREE_IMAGE_DITHER FID_BAYER4x4 = 1;
constexpr FREE_IMAGE_DITHER FID_BAYER8x8 = 2;
constexpr FREE_IMAGE_DITHER FID_CLUSTER6x6 = 3;
constexpr FREE_IMAGE_DITHER FID_CLUSTER8x8 = 4;
constexpr FREE_IMAGE_DITHER FID_CLUSTER16x16 = 5;
constexpr FREE_IMAGE_DITHER FID_BAYER16x16 = 6;

constexpr FREE_IMAGE_FILTER FILTER_BILINEAR = 2;

constexpr int FIF_LOAD_NOPIXELS = 0x8000;
constexpr int JPEG_QUALITYSUPERB = 0x80;
constexpr int JPEG_GREYSCALE = 0x0010; // decoded straight from the luminance
// A JPEG load flag: the largest side wanted, in the upper 16 bits, lets the
// decoder scale down in its DCT.
constexpr int JPEG_SIZE_SHIFT = 16;

// A palette entry in FreeImage's little-endian byte order.
struct _TFI_RGBQUAD {
    uint8_t rgbBlue;
    uint8_t rgbGreen;
    uint8_t rgbRed;
    uint8_t rgbReserved;
};

// The 48 functions, in the order they are bound.
struct TFreeImageApi {
    FIBITMAP* (*Load)(FREE_IMAGE_FORMAT fif, const char* filename, int flags);
    FIBOOL (*Save)(FREE_IMAGE_FORMAT fif, FIBITMAP* dib, const char* filename, int flags);
    void (*Unload)(FIBITMAP* dib);
    FIBITMAP* (*Allocate)(int width, int height, int bpp, unsigned red, unsigned green, unsigned blue);
    FIBITMAP* (*Clone)(FIBITMAP* dib);
    const char* (*GetVersion)();
    unsigned (*GetBPP)(FIBITMAP* dib);
    FREE_IMAGE_COLOR_TYPE (*GetColorType)(FIBITMAP* dib);
    unsigned (*GetColorsUsed)(FIBITMAP* dib);
    unsigned (*GetDIBSize)(FIBITMAP* dib);
    FREE_IMAGE_FORMAT (*GetFileType)(const char* filename, int size);
    unsigned (*GetHeight)(FIBITMAP* dib);
    unsigned (*GetLine)(FIBITMAP* dib);
    unsigned (*GetMemorySize)(FIBITMAP* dib);
    _TFI_RGBQUAD* (*GetPalette)(FIBITMAP* dib);
    unsigned (*GetPitch)(FIBITMAP* dib);
    unsigned (*GetWidth)(FIBITMAP* dib);
    FIBITMAP* (*Dither)(FIBITMAP* dib, FREE_IMAGE_DITHER algorithm);
    FIBITMAP* (*Threshold)(FIBITMAP* dib, uint8_t threshold);
    FIBITMAP* (*Rescale)(FIBITMAP* dib, int width, int height, FREE_IMAGE_FILTER filter);
    FIBITMAP* (*MakeThumbnail)(FIBITMAP* dib, int maxPixelSize, FIBOOL convert);
    FIBITMAP* (*RescaleRect)(FIBITMAP* dib, int width, int height, int left, int top, int right, int bottom,
                             FREE_IMAGE_FILTER filter, unsigned flags);
    FIBITMAP* (*ConvertTo4Bits)(FIBITMAP* dib);
    FIBITMAP* (*ConvertTo8Bits)(FIBITMAP* dib);
    FIBITMAP* (*ConvertToGreyscale)(FIBITMAP* dib);
    FIBITMAP* (*ConvertTo24Bits)(FIBITMAP* dib);
    FIBITMAP* (*ConvertTo16Bits565)(FIBITMAP* dib);
    FIBOOL (*FlipHorizontal)(FIBITMAP* dib);
    FIBOOL (*FlipVertical)(FIBITMAP* dib);
    FIBITMAP* (*Rotate)(FIBITMAP* dib, double angle, const void* background);
    FIBITMAP* (*RotateClassic)(FIBITMAP* dib, double angle);
    FIBITMAP* (*RotateEx)(FIBITMAP* dib, double angle, double xShift, double yShift, double xOrigin, double yOrigin,
                          FIBOOL useMask);
    FIBOOL (*AcquireMemory)(FIMEMORY* stream, uint8_t** data, uint32_t* size);
    void (*CloseMemory)(FIMEMORY* stream);
    FIBITMAP* (*LoadFromMemory)(FREE_IMAGE_FORMAT fif, FIMEMORY* stream, int flags);
    FIMEMORY* (*OpenMemory)(uint8_t* data, uint32_t size);
    unsigned (*ReadMemory)(void* buffer, unsigned size, unsigned count, FIMEMORY* stream);
    FIBOOL (*SaveToMemory)(FREE_IMAGE_FORMAT fif, FIBITMAP* dib, FIMEMORY* stream, int flags);
    FIBOOL (*SeekMemory)(FIMEMORY* stream, long offset, int origin);
    long (*TellMemory)(FIMEMORY* stream);
    unsigned (*WriteMemory)(const void* buffer, unsigned size, unsigned count, FIMEMORY* stream);
    FIBITMAP* (*Copy)(FIBITMAP* dib, int left, int top, int right, int bottom);
    FIBOOL (*Paste)(FIBITMAP* dst, FIBITMAP* src, int left, int top, int alpha);
    FIBITMAP* (*CreateView)(FIBITMAP* dib, unsigned left, unsigned top, unsigned right, unsigned bottom);
    uint8_t* (*GetBits)(FIBITMAP* dib);
    uint8_t* (*GetScanLine)(FIBITMAP* dib, int scanline);
    FIBOOL (*GetPixelIndex)(FIBITMAP* dib, unsigned x, unsigned y, uint8_t* value);
    FIBOOL (*SetPixelColor)(FIBITMAP* dib, unsigned x, unsigned y, _TFI_RGBQUAD* value);
};

// What the probe of a file needs besides the 48.
struct TFreeImageProbeApi {
    FIBOOL (*HasPixels)(FIBITMAP* dib);
    FIBOOL (*FIFSupportsNoPixels)(FREE_IMAGE_FORMAT fif);
};

// All null while FreeImage is not loaded, and each one that did not bind.
extern TFreeImageApi gstFreeImage;
extern TFreeImageProbeApi gstFreeImageProbe;

// Loads the module from the program folder (else the system's) and binds it;
// false, logged, when it cannot be loaded.
bool FreeImageDllLoad();
// Clears every slot and frees the module, so that a later load binds afresh.
void FreeImageDllFree();
HMODULE FreeImageDllModule();

// Raised instead of calling a slot that is not bound; the exports turn it into false.
class TFreeImageMissing : public std::runtime_error {
public:
    explicit TFreeImageMissing(const char* name) : std::runtime_error(name) {}
};

template <typename F> F FreeImageBound(F slot, const char* name) {
    if (!slot)
        throw TFreeImageMissing(name);
    return slot;
}
#define FIAPI(name) FreeImageBound(gstFreeImage.name, "FreeImage_" #name)
