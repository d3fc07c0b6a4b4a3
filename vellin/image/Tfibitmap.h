// The image object behind the IMGAPI exports: one picture in a FreeImage
// bitmap, held top-down (row 0 is the top row of the picture).
#pragma once

#include "common/Buffertools.h"
#include "vellin/image/Dllfibitmap.h"

#include <cstdint>
#include <string>

class TBitmap;

class TFIBitmap {
public:
    FREE_IMAGE_FORMAT fi32FileFormat = FIF_UNKNOWN; // of the file the picture came from
    FIBITMAP* flpFIBitmap = nullptr;
    uint32_t fu32Width = 0;
    uint32_t fu32Height = 0;
    uint32_t fu32MemorySize = 0;
    uint32_t fu32BitsPerPixel = 0;

    TFIBitmap() = default;
    ~TFIBitmap();
    TFIBitmap(const TFIBitmap&) = delete;
    TFIBitmap& operator=(const TFIBitmap&) = delete;

    // The first creation starts FreeImage, the last release frees it.
    static TFIBitmap* Create();
    static void Release(TFIBitmap* image);

    // Drops the old picture and takes the new one; none leaves the object empty.
    void Install(FIBITMAP* lpPicture);
    // False, logged, for an empty object.
    bool HasImage() const;
    // An 8-bit picture of grey levels, not of a palette (false, not logged, for an empty object).
    bool IsGrey() const;

    // minWidth x minHeight: the least size the caller needs (0: full size);
    // grey: an 8-bit grey picture is wanted.
    void OpenImage(const std::string& path, uint32_t minWidth = 0, uint32_t minHeight = 0, bool grey = false);
    // The same of a picture in memory, decoded as `format` whatever its bytes
    // look like; `name` stands for it in the log.
    void OpenImageMemory(const uint8_t* data, size_t size, FREE_IMAGE_FORMAT format, uint32_t minWidth,
                         uint32_t minHeight, bool grey, const char* name);
    // Turns and mirrors the picture from how it is stored to how it is seen,
    // by an EXIF orientation (1 to 8; others leave it).
    void Upright(uint32_t orientation);
    void SaveImage(const std::string& path, FREE_IMAGE_FORMAT format);
    void Resample(int width, int height, int bitsPerPixel);
    void Dither(FREE_IMAGE_DITHER algorithm);
    void Threshold(int threshold);
    void ToRGB24();
    void ToRGB565();
    void Gray();
    void Rotate(double angle);
    void CopyRect(const TFIBitmap& source, int left, int top, int right, int bottom);
    void PastFrom(const TFIBitmap& source, int left, int top, int alpha);
    void Flip(int vertical);
    void Scale(int width, int height);
    // Scaled into a rectangle of a bitmap of the same depth; false (the
    // bitmap untouched) for another depth or a rectangle outside it.
    bool ScaleInto(TBitmap* bitmap, int left, int top, int width, int height) const;
    void FromFIBitmap(const TFIBitmap& source);
    void FromBitmap(TBitmap* bitmap);
    void ToBitmap(TBitmap* bitmap);
    void FillColor(int value);
    void ColorMask(int red, int green, int blue);
    uint8_t* GetScanLine(int row) const;
};

// The raw-buffer converters' view of an image object, for one conversion:
// the picture must not change while the view exists.
class TFIBitmapAccess : public TImageAccess {
public:
    explicit TFIBitmapAccess(const TFIBitmap* image) : flpImage(image) {}
    ~TFIBitmapAccess() override;
    TFIBitmapAccess(const TFIBitmapAccess&) = delete;
    TFIBitmapAccess& operator=(const TFIBitmapAccess&) = delete;

    int Width() const override;
    int Height() const override;
    int BitsPerPixel() const override;
    const uint8_t* ScanLine(int row) const override;
    bool RGB565Line(int row, uint16_t* pixels) const override;

private:
    const TFIBitmap* flpImage;
    mutable FIBITMAP* flpRGB565 = nullptr; // pictures not of 24 or 32 bits, converted once
};

// Process-wide image state, for the library's own users and the tests.
uint32_t FIBitmapObjectCount();
const std::string& FIBitmapLogFolder();
const char* FIBitmapVersion();
