// The bitmap pictures are exchanged in: rows top-down, 24-bit pixels B, G, R.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

// In this order: the ordinal is what gets logged.
enum TPixelFormat { pfDevice, pf1bit, pf4bit, pf8bit, pf15bit, pf16bit, pf24bit, pf32bit, pfCustom };

struct TPaletteEntry {
    uint8_t peRed, peGreen, peBlue, peFlags;
};

// 0x00BBGGRR, red in the low byte.
using TColor = int32_t;
constexpr TColor clNone = 0x1FFFFFFF;

// pfDevice and pfCustom name no layout here: such a bitmap has a size but no
// pixels. Owned rows are padded to 4 bytes as in a DIB; 1- and 4-bit pixels
// fill a byte from its high bits.
class TBitmap {
public:
    TBitmap() = default;
    ~TBitmap() = default;
    TBitmap(TBitmap&& other) noexcept;
    TBitmap& operator=(TBitmap&& other) noexcept;
    // Copies are made on purpose only, with Assign.
    TBitmap(const TBitmap&) = delete;
    TBitmap& operator=(const TBitmap&) = delete;

    // Uses the caller's memory as it is, top row first. SetSize and a change of
    // format detach a wrapped bitmap into memory of its own. Null bits or a
    // stride shorter than a row give an empty bitmap.
    static TBitmap Wrap(uint8_t* bits, int width, int height, int stride, TPixelFormat pf);

    // A deep copy that owns its memory, whatever the source wraps.
    void Assign(const TBitmap& source);

    int Width() const { return fWidth; }
    int Height() const { return fHeight; }
    bool Empty() const { return fWidth == 0 || fHeight == 0; }
    TPixelFormat PixelFormat() const { return fPixelFormat; }
    // Keeps the size; the pixels are zeroed, not converted, and the palette is
    // reset. Setting the current format changes nothing.
    void SetPixelFormat(TPixelFormat pf);
    // Reallocates zeroed pixels; false (and unchanged) for a negative size,
    // rows too long for an int or memory that cannot be had.
    bool SetSize(int width, int height);
    // For a caller that writes every pixel next: the memory is kept when the
    // size and format stay (a wrapped bitmap detaches), and fresh memory is
    // not zeroed, only each row's padding. False as SetSize.
    bool SetSizeForOverwrite(int width, int height);

    int BitsPerPixel() const { return BitsPerPixel(fPixelFormat); }
    static int BitsPerPixel(TPixelFormat pf);
    int Stride() const { return fStride; }
    bool IsWrapped() const { return fBits != nullptr && fBits != fOwned.get(); }

    // Row y, 0 being the top; nullptr outside the bitmap or without pixels.
    uint8_t* ScanLine(int y);
    const uint8_t* ScanLine(int y) const;

    // The colour at (x, y) through the palette for 1/4/8 bits; clNone outside
    // the bitmap and for the 15/16-bit formats.
    TColor GetPixel(int x, int y) const;
    // 24 and 32 bits only; false elsewhere.
    bool SetPixel(int x, int y, TColor color);

    // Palette of 2, 16 or 256 entries for pf1bit, pf4bit and pf8bit; the
    // result is the number of entries handled.
    // Entries the palette of a format holds: 2, 16, 256, or 0 without a palette.
    static int PaletteSize(TPixelFormat pf);
    int GetPaletteEntries(int start, int count, TPaletteEntry* out) const;
    int SetPaletteEntries(int start, int count, const TPaletteEntry* in);

private:
    void ResetPalette();
    void Take(TBitmap& other) noexcept;
    bool Allocate(int width, int height, bool zeroed);

    std::unique_ptr<uint8_t[]> fOwned;
    uint8_t* fBits = nullptr;
    int fWidth = 0;
    int fHeight = 0;
    int fStride = 0;
    TPixelFormat fPixelFormat = pfDevice;
    std::vector<TPaletteEntry> fPalette;
};
