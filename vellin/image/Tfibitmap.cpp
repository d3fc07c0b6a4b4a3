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

// The section lives as long as the process, so a creation racing the last
// release never meets a deleted lock.
CRITICAL_SECTION gstCSImageLib; // guards gu32ImageCount, start-up and shutdown
uint32_t gu32ImageCount = 0;
// Written only at start-up, under the lock; handed out as a C text.
char gszFreeImageVersion[32] = "";
std::string gstLogFolder;

class TImageLibLock {
public:
    TImageLibLock() { MTProtectStart(&gstCSImageLib); }
    ~TImageLibLock() { MTProtectEnd(&gstCSImageLib); }
    TImageLibLock(const TImageLibLock&) = delete;
    TImageLibLock& operator=(const TImageLibLock&) = delete;
};

struct TPictureUnload {
    void operator()(FIBITMAP* picture) const {
        if (picture && gstFreeImage.Unload)
            gstFreeImage.Unload(picture);
    }
};
using TPicture = std::unique_ptr<FIBITMAP, TPictureUnload>;

// Pictures beyond these are refused before their pixels are decoded.
constexpr uint32_t kMaxImageSide = 32768;
constexpr uint64_t kMaxImagePixels = uint64_t{256} << 20;

void StartUp() {
    FreeImageDllLoad();
    gstLogFolder = GranteeCreateDir(platform::userFolder(platform::FileKind::State), "Log");
    // Without FreeImage the version stays unknown; the objects still work safely.
    if (gstFreeImage.GetVersion) {
        const char* version = gstFreeImage.GetVersion();
        snprintf(gszFreeImageVersion, sizeof(gszFreeImageVersion), "%s", version ? version : "");
        ShowDebugMessageM("FreeImage Dll Version (%s).\n\r", gszFreeImageVersion);
    }
}

bool SizeAllowed(uint32_t width, uint32_t height) {
    return width <= kMaxImageSide && height <= kMaxImageSide && uint64_t{width} * height <= kMaxImagePixels;
}

// Reads past the next marker code and returns it, skipping stray bytes, fill
// bytes and, inside scan data, stuffed zeros and restart markers; -1 when
// the data ends first.
int NextJpegMarker(const uint8_t* data, size_t size, size_t& at, bool inScan) {
    for (;;) {
        while (at < size && data[at] != 0xFF)
            ++at;
        while (at < size && data[at] == 0xFF)
            ++at;
        if (at >= size)
            return -1;
        const int c = data[at++];
        if (c == 0x00 || (inScan && c >= 0xD0 && c <= 0xD7))
            continue;
        return c;
    }
}

// The JPEG decoder fills a picture cut short with grey and only warns;
// walking the segments to the end-of-image marker finds such a one first.
bool JpegReachesEnd(const uint8_t* data, size_t size) {
    if (size < 2 || data[0] != 0xFF || data[1] != 0xD8)
        return false;
    size_t at = 2;
    bool inScan = false;
    for (;;) {
        const int marker = NextJpegMarker(data, size, at, inScan);
        if (marker < 0)
            return false;
        if (marker == 0xD9)
            return true;
        if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7))
            continue; // markers without a segment
        if (size - at < 2)
            return false;
        const size_t length = size_t{data[at]} << 8 | data[at + 1];
        if (length < 2 || length > size - at)
            return false;
        at += length;
        inScan = marker == 0xDA;
    }
}

// The JPEG flags for a picture of width x height wanted at no less than
// minWidth x minHeight: grey straight from the luminance, and scaled down in
// the decoder when the picture is at least twice as large as needed.
int JpegFlags(uint32_t width, uint32_t height, uint32_t minWidth, uint32_t minHeight, bool grey) {
    int flags = grey ? JPEG_GREYSCALE : 0;
    if (minWidth == 0 || minHeight == 0 || width == 0 || height == 0)
        return flags;
    const double scale = std::max(double(minWidth) / width, double(minHeight) / height);
    const double side = std::ceil(std::max(width, height) * scale);
    if (scale <= 0.5 && side >= 1 && side <= 0xFFFF)
        flags |= static_cast<int>(side) << JPEG_SIZE_SHIFT;
    return flags;
}

uint32_t le16(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8;
}
uint32_t le32(const uint8_t* p) {
    return le16(p) | le16(p + 2) << 16;
}

// The icon reader trusts an icon's directory and its image header: a
// directory past the end of the file made it go on with leftovers of its
// buffers (and allocate by them), and sizes that disagree made it read more
// than it had room for. An icon is decoded only when its directory and its
// first image (the one decoded) lie in the file and their sizes agree.
bool IconConsistent(const uint8_t* bytes, size_t size) {
    if (size < 6 || le16(&bytes[0]) != 0 || (le16(&bytes[2]) != 1 && le16(&bytes[2]) != 2))
        return false;
    const uint64_t count = le16(&bytes[4]);
    if (count == 0 || 6 + 16 * count > size)
        return false;
    const uint64_t length = le32(&bytes[6 + 8]), offset = le32(&bytes[6 + 12]);
    if (offset < 6 + 16 * count || length < 40 || offset + length > size)
        return false;
    // An icon whose image is a PNG is refused too: the icon reader's way into
    // the PNG decoder corrupted memory on a malformed one.
    const uint8_t* image = &bytes[offset];
    const uint32_t header = le32(image), bits = le16(image + 14), compression = le32(image + 16);
    const int32_t width = static_cast<int32_t>(le32(image + 4)), height = static_cast<int32_t>(le32(image + 8));
    if (header < 40 || header > length || width <= 0 || width > 32768 || height < 2 || height > 65536 ||
        compression != 0 || (bits != 1 && bits != 4 && bits != 8 && bits != 16 && bits != 24 && bits != 32))
        return false;
    const uint64_t colours = bits <= 8 ? (le32(image + 32) ? le32(image + 32) : 1u << bits) : 0;
    if (bits <= 8 && colours > (1u << bits))
        return false;
    // The colour rows and the mask rows, each padded to 32 bits, for half the height.
    const uint64_t rows = static_cast<uint64_t>(height) / 2;
    const uint64_t colourPitch = (uint64_t(width) * bits + 31) / 32 * 4, maskPitch = (uint64_t(width) + 31) / 32 * 4;
    return offset + header + colours * 4 + (colourPitch + maskPitch) * rows <= size;
}

// FreeImage's EXIF reader trusts the offsets and counts of the block (a
// malformed one crashed it), and nothing here uses what it reads: JPEG and
// WebP are decoded from their bytes without the metadata.
class TDecodeSource {
public:
    TDecodeSource(const uint8_t* data, size_t size, FREE_IMAGE_FORMAT format)
        : fu8Data(data), fu64Size(size), fi32Format(format) {}
    // False when the picture's structure is broken before its pixels.
    bool Prepare() {
        if (!HasStrippableMetadata(fi32Format))
            return fu64Size <= UINT32_MAX;
        if (!WithoutMetadata(fu8Data, fu64Size, fi32Format, fstBytes))
            return false;
        fu8Data = fstBytes.data();
        fu64Size = fstBytes.size();
        return true;
    }
    FIBITMAP* Load(int flags) {
        // FreeImage only reads from a stream it did not allocate.
        std::unique_ptr<FIMEMORY, void (*)(FIMEMORY*)> memory(
            FIAPI(OpenMemory)(const_cast<uint8_t*>(fu8Data), static_cast<uint32_t>(fu64Size)), FIAPI(CloseMemory));
        return memory ? FIAPI(LoadFromMemory)(fi32Format, memory.get(), flags) : nullptr;
    }

private:
    const uint8_t* fu8Data;
    uint64_t fu64Size;
    const FREE_IMAGE_FORMAT fi32Format;
    std::vector<uint8_t> fstBytes;
};

// Decodes a picture after checking what can be checked first: the picture's
// size from its header (where the format can read the header alone) and the
// end of a JPEG. Refusals are logged under `name` and give none.
FIBITMAP* LoadChecked(const uint8_t* data, size_t size, const char* name, FREE_IMAGE_FORMAT format, uint32_t minWidth,
                      uint32_t minHeight, bool grey) {
    TDecodeSource source(data, size, format);
    if ((format == FIF_JPEG && !JpegReachesEnd(data, size)) || (format == FIF_ICO && !IconConsistent(data, size)) ||
        !source.Prepare()) {
        ShowDebugMessageM("Image file is truncated(%s).\n\r", name);
        return nullptr;
    }
    auto hasPixels = FreeImageBound(gstFreeImageProbe.HasPixels, "FreeImage_HasPixels");
    TPicture picture(source.Load(FIF_LOAD_NOPIXELS));
    for (int pass = 0; pass < 2 && picture; ++pass) {
        uint32_t width = FIAPI(GetWidth)(picture.get());
        uint32_t height = FIAPI(GetHeight)(picture.get());
        if (!SizeAllowed(width, height)) {
            ShowDebugMessageM("Image too large (%u x %u): %s\n\r", width, height, name);
            return nullptr;
        }
        // A format that cannot read the header alone has decoded everything already.
        if (hasPixels(picture.get()))
            return picture.release();
        const int flags = format == FIF_JPEG ? JpegFlags(width, height, minWidth, minHeight, grey) : 0;
        picture.reset(source.Load(flags));
        // A decoder that scaled further than asked is not trusted: the full picture instead.
        if (picture && (flags >> JPEG_SIZE_SHIFT) != 0 &&
            (FIAPI(GetWidth)(picture.get()) < std::min(minWidth, width) ||
             FIAPI(GetHeight)(picture.get()) < std::min(minHeight, height)))
            picture.reset(source.Load(flags & 0xFFFF));
    }
    ShowDebugMessageM("Cannot decode image file(%s).\n\r", name);
    return nullptr;
}

// VCL pixel formats: bits per pixel and bytes per pixel (in eighths of a byte).
struct TVclFormat {
    TPixelFormat ePixelFormat;
    uint32_t u32Bits;
    uint32_t u32Eighths;
};
constexpr TVclFormat kVclFormats[] = {
    {pf1bit, 1, 1},    {pf4bit, 4, 4},    {pf8bit, 8, 8},    {pf15bit, 15, 16},
    {pf16bit, 16, 16}, {pf24bit, 24, 24}, {pf32bit, 32, 32},
};

const TVclFormat* VclFormatOf(TPixelFormat pf) {
    for (const TVclFormat& format : kVclFormats)
        if (format.ePixelFormat == pf)
            return &format;
    return nullptr;
}

const TVclFormat* VclFormatOfBits(uint32_t bits) {
    for (const TVclFormat& format : kVclFormats)
        if (format.u32Bits == bits)
            return &format;
    return nullptr;
}

} // namespace

uint32_t FIBitmapObjectCount() {
    TImageLibLock lock;
    return gu32ImageCount;
}

const std::string& FIBitmapLogFolder() {
    return gstLogFolder;
}

const char* FIBitmapVersion() {
    return gszFreeImageVersion;
}

TFIBitmap* TFIBitmap::Create() {
    auto image = std::make_unique<TFIBitmap>();
    TImageLibLock lock;
    if (gu32ImageCount == 0)
        StartUp();
    ++gu32ImageCount;
    return image.release();
}

void TFIBitmap::Release(TFIBitmap* image) {
    if (!image)
        return;
    delete image;
    TImageLibLock lock;
    if (gu32ImageCount > 0 && --gu32ImageCount == 0)
        FreeImageDllFree();
}

TFIBitmap::~TFIBitmap() {
    TPictureUnload()(flpFIBitmap);
}

void TFIBitmap::Install(FIBITMAP* lpPicture) {
    TPicture old(lpPicture == flpFIBitmap ? nullptr : flpFIBitmap);
    flpFIBitmap = lpPicture;
    if (!lpPicture) {
        fu32Width = fu32Height = fu32MemorySize = fu32BitsPerPixel = 0;
        return;
    }
    fu32Width = FIAPI(GetWidth)(lpPicture);
    fu32Height = FIAPI(GetHeight)(lpPicture);
    fu32MemorySize = FIAPI(GetMemorySize)(lpPicture);
    fu32BitsPerPixel = FIAPI(GetBPP)(lpPicture);
}

bool TFIBitmap::IsGrey() const {
    return flpFIBitmap && fu32BitsPerPixel == 8 && FIAPI(GetColorType)(flpFIBitmap) == FIC_MINISBLACK;
}

bool TFIBitmap::HasImage() const {
    if (flpFIBitmap)
        return true;
    ShowDebugMessageM("No loaded image.\n\r");
    return false;
}

void TFIBitmap::OpenImage(const std::string& path, uint32_t minWidth, uint32_t minHeight, bool grey) {
    if (!platform::regularFileExists(path)) {
        ShowDebugMessageM("file not found (%s).\n\r", path.c_str());
        return;
    }
    FREE_IMAGE_FORMAT format = FIAPI(GetFileType)(path.c_str(), 0);
    if (format == FIF_UNKNOWN) {
        ShowDebugMessageM("Unsupported file format(%s).\n\r", path.c_str());
        return;
    }
    std::vector<uint8_t> bytes;
    if (!ReadWholeFile(path, bytes)) {
        ShowDebugMessageM("Cannot read image file(%s).\n\r", path.c_str());
        return;
    }
    OpenImageMemory(bytes.data(), bytes.size(), format, minWidth, minHeight, grey, path.c_str());
}

void TFIBitmap::OpenImageMemory(const uint8_t* data, size_t size, FREE_IMAGE_FORMAT format, uint32_t minWidth,
                                uint32_t minHeight, bool grey, const char* name) {
    if (!data || size == 0 || format < 0 || format > FIF_LAST_KNOWN) {
        ShowDebugMessageM("Unsupported file format(%s).\n\r", name);
        return;
    }
    // The decoder scales the picture as stored: turned a quarter, its sides swap.
    const uint32_t orientation = ExifOrientationOf(data, size, format);
    if (ExifTurnsAcross(orientation))
        std::swap(minWidth, minHeight);
    // A refused or broken picture leaves the object as it was.
    FIBITMAP* picture = LoadChecked(data, size, name, format, minWidth, minHeight, grey);
    if (!picture)
        return;
    fi32FileFormat = format;
    Install(picture);
    FIAPI(FlipVertical)(flpFIBitmap);
    Upright(orientation);
    if (grey && !IsGrey())
        Gray();
}

void TFIBitmap::Upright(uint32_t orientation) {
    if (orientation < 2 || orientation > 8 || !HasImage())
        return;
    if (ExifTurnsAcross(orientation)) {
        // FreeImage turns counter-clockwise with its rows bottom-up: 90 turns ours clockwise.
        TPicture turned(FIAPI(Rotate)(flpFIBitmap, orientation == 8 ? -90.0 : 90.0, nullptr));
        if (!turned) {
            ShowDebugMessageM("Cannot turn image upright (%u).\n\r", orientation);
            return;
        }
        Install(turned.release());
    }
    // What is left after the quarter turn is a mirror, or both for a half turn.
    if (orientation == 2 || orientation == 3 || orientation == 5)
        FIAPI(FlipHorizontal)(flpFIBitmap);
    if (orientation == 3 || orientation == 4 || orientation == 7)
        FIAPI(FlipVertical)(flpFIBitmap);
}

void TFIBitmap::SaveImage(const std::string& path, FREE_IMAGE_FORMAT format) {
    if (platform::regularFileExists(path) && fi32FileFormat == FIF_JPEG) {
        ShowDebugMessageM("File exists(%s).\n\r", path.c_str());
        return;
    }
    if (format < 0 || format > FIF_LAST_KNOWN) {
        ShowDebugMessageM("Not supported target image format (%d).\n\r", format);
        return;
    }
    if (!HasImage())
        return;
    // Files hold the top row first in FreeImage's order: save a turned copy.
    TPicture copy(FIAPI(Clone)(flpFIBitmap));
    if (!copy)
        return;
    FIAPI(FlipVertical)(copy.get());
    FIAPI(Save)(format, copy.get(), path.c_str(), format == FIF_JPEG ? JPEG_QUALITYSUPERB : 0);
}

void TFIBitmap::Resample(int width, int height, int bitsPerPixel) {
    Install(FIAPI(Allocate)(width, height, bitsPerPixel, 0, 0, 0));
}

void TFIBitmap::Dither(FREE_IMAGE_DITHER algorithm) {
    if (HasImage())
        Install(FIAPI(Dither)(flpFIBitmap, algorithm));
}

void TFIBitmap::Threshold(int threshold) {
    if (HasImage())
        Install(FIAPI(Threshold)(flpFIBitmap, static_cast<uint8_t>(threshold & 0xFF)));
}

void TFIBitmap::ToRGB24() {
    if (HasImage())
        Install(FIAPI(ConvertTo24Bits)(flpFIBitmap));
}

void TFIBitmap::ToRGB565() {
    if (HasImage())
        Install(FIAPI(ConvertTo16Bits565)(flpFIBitmap));
}

void TFIBitmap::Gray() {
    // A grey picture would only be copied.
    if (HasImage() && !IsGrey())
        Install(FIAPI(ConvertToGreyscale)(flpFIBitmap));
}

void TFIBitmap::Rotate(double angle) {
    if (!HasImage())
        return;
    // FreeImage sizes its result from the angle; an infinite one makes no size at all.
    if (!std::isfinite(angle)) {
        ShowDebugMessageM("Illegal rotate angle (%f).\n\r", angle);
        return;
    }
    // The same as taking 360 away until below it, without looping on huge angles.
    if (angle >= 360)
        angle = std::fmod(angle, 360.0);
    // FreeImage turns counter-clockwise with its rows bottom-up; ours are top-down.
    Install(FIAPI(Rotate)(flpFIBitmap, -angle, nullptr));
}

void TFIBitmap::CopyRect(const TFIBitmap& source, int left, int top, int right, int bottom) {
    if (!source.HasImage())
        return;
    const int64_t height = source.fu32Height;
    const int64_t fromTop = height - top;
    const int64_t fromBottom = height - bottom;
    if (fromTop < 0 || fromTop > height || fromBottom < 0 || fromBottom > height) {
        ShowDebugMessageM("Illegal target area LT(%d, %d), RB(%d, %d).\n\r", left, top, right, bottom);
        return;
    }
    // FreeImage counts rows from its top, which is our bottom.
    Install(FIAPI(Copy)(source.flpFIBitmap, left, static_cast<int>(fromTop), right, static_cast<int>(fromBottom)));
}

void TFIBitmap::PastFrom(const TFIBitmap& source, int left, int top, int alpha) {
    if (HasImage() && source.HasImage())
        FIAPI(Paste)(flpFIBitmap, source.flpFIBitmap, left, top, alpha);
}

void TFIBitmap::Flip(int vertical) {
    if (!HasImage())
        return;
    if (vertical & 0xFF)
        FIAPI(FlipVertical)(flpFIBitmap);
    else
        FIAPI(FlipHorizontal)(flpFIBitmap);
}

void TFIBitmap::Scale(int width, int height) {
    if (!HasImage())
        return;
    if (IsGrey() && width > 0 && height > 0) {
        // Grey pictures are the wall's usual ones: resized on every core.
        TPicture resized(FIAPI(Allocate)(width, height, 8, 0, 0, 0));
        if (resized) {
            vellin::ResizeGrey(
                {FIAPI(GetBits)(flpFIBitmap), static_cast<int>(fu32Width), static_cast<int>(fu32Height),
                 static_cast<ptrdiff_t>(FIAPI(GetPitch)(flpFIBitmap))},
                {FIAPI(GetBits)(resized.get()), width, height, static_cast<ptrdiff_t>(FIAPI(GetPitch)(resized.get()))});
            Install(resized.release());
        }
        return;
    }
    Install(FIAPI(Rescale)(flpFIBitmap, width, height, FILTER_BILINEAR));
}

bool TFIBitmap::ScaleInto(TBitmap* bitmap, int left, int top, int width, int height) const {
    if (!HasImage() || !bitmap || width <= 0 || height <= 0 || left < 0 || top < 0 ||
        int64_t(left) + width > bitmap->Width() || int64_t(top) + height > bitmap->Height())
        return false;
    const TPixelFormat pf = bitmap->PixelFormat();
    const bool grey = IsGrey() && pf == pf8bit;
    if (grey) {
        // Scan line y is the bitmap's row y, as ToBitmap copies them.
        vellin::ResizeGrey({FIAPI(GetBits)(flpFIBitmap), static_cast<int>(fu32Width), static_cast<int>(fu32Height),
                            static_cast<ptrdiff_t>(FIAPI(GetPitch)(flpFIBitmap))},
                           {bitmap->ScanLine(top) + left, width, height, bitmap->Stride()});
        return true;
    }
    if (fu32BitsPerPixel != 24 || pf != pf24bit)
        return false;
    TPicture scaled(FIAPI(Rescale)(flpFIBitmap, width, height, FILTER_BILINEAR));
    if (!scaled)
        return false;
    for (int y = 0; y < height; ++y)
        std::memcpy(bitmap->ScanLine(top + y) + size_t(left) * 3, FIAPI(GetScanLine)(scaled.get(), y),
                    size_t(width) * 3);
    return true;
}

void TFIBitmap::FromFIBitmap(const TFIBitmap& source) {
    if (source.flpFIBitmap)
        Install(FIAPI(Clone)(source.flpFIBitmap));
}

void TFIBitmap::FromBitmap(TBitmap* bitmap) {
    if (!bitmap) {
        ShowDebugMessageM("[%s] SrcBitMap is NULL.\n\r", "ERROR");
        return;
    }
    const TVclFormat* format = VclFormatOf(bitmap->PixelFormat());
    if (!format) {
        ShowDebugMessageM("[%s] No support pixelformat(%d).\n\r", "ERROR", static_cast<int>(bitmap->PixelFormat()));
        return;
    }
    // FreeImage has no 15-bit layout: its 16 bits without masks are the same 5-5-5 pixels.
    const uint32_t bits = format->u32Bits == 15 ? 16 : format->u32Bits;
    const uint32_t width = static_cast<uint32_t>(bitmap->Width());
    const uint32_t height = static_cast<uint32_t>(bitmap->Height());
    if (fu32Width != width || fu32Height != height || fu32BitsPerPixel != bits) {
        Install(FIAPI(Allocate)(bitmap->Width(), bitmap->Height(), static_cast<int>(bits), 0, 0, 0));
        if (!flpFIBitmap)
            return;
    }
    // Never more than a row of the picture holds, whatever depth FreeImage gave it.
    const size_t pictureRow = (size_t{fu32Width} * fu32BitsPerPixel + 7) / 8;
    const size_t rowBytes = std::min<size_t>(size_t{width} * format->u32Eighths / 8, pictureRow);
    for (uint32_t row = 0; row < height && row < fu32Height; ++row) {
        const uint8_t* from = bitmap->ScanLine(static_cast<int>(row));
        uint8_t* to = FIAPI(GetScanLine)(flpFIBitmap, static_cast<int>(row));
        if (from && to)
            std::memcpy(to, from, rowBytes);
    }
    const uint32_t entries = static_cast<uint32_t>(TBitmap::PaletteSize(bitmap->PixelFormat()));
    _TFI_RGBQUAD* palette = entries ? FIAPI(GetPalette)(flpFIBitmap) : nullptr;
    if (palette) {
        std::vector<TPaletteEntry> colours(entries);
        bitmap->GetPaletteEntries(0, static_cast<int>(entries), colours.data());
        for (uint32_t i = 0; i < entries; ++i) {
            palette[i].rgbRed = colours[i].peRed;
            palette[i].rgbGreen = colours[i].peGreen;
            palette[i].rgbBlue = colours[i].peBlue;
        }
    }
}

void TFIBitmap::ToBitmap(TBitmap* bitmap) {
    if (!bitmap || !HasImage())
        return;
    if (!VclFormatOfBits(fu32BitsPerPixel)) {
        ShowDebugMessageM("No support pixelformat(%d).\n\r", fu32BitsPerPixel);
        return;
    }
    FIBITMAP* picture = flpFIBitmap;
    uint32_t bits = fu32BitsPerPixel;
    TPicture wide;
    if (bitmap->PixelFormat() == pfDevice) {
        bitmap->SetPixelFormat(pf24bit);
        if (bits != 24) {
            wide.reset(FIAPI(ConvertTo24Bits)(flpFIBitmap));
            if (!wide)
                return;
            picture = wide.get();
            bits = 24;
        }
    }
    const TPixelFormat pf = bitmap->PixelFormat();
    if (bits == 1 && (pf == pf24bit || pf == pf8bit)) {
        // The object itself keeps the 8-bit picture afterwards.
        Install(FIAPI(ConvertTo8Bits)(flpFIBitmap));
        if (!flpFIBitmap)
            return;
        picture = flpFIBitmap;
        bits = 8;
    }
    const bool byRows = (bits == 24 && pf == pf24bit) || (bits == 8 && pf == pf8bit) || (bits == 4 && pf == pf4bit) ||
                        (bits == 1 && pf == pf1bit);
    const bool byPalette = (bits == 4 || bits == 8) && pf == pf24bit;
    if (!byRows && !byPalette)
        return;
    const int width = static_cast<int>(FIAPI(GetWidth)(picture));
    const int height = static_cast<int>(FIAPI(GetHeight)(picture));
    if (!bitmap->SetSizeForOverwrite(width, height))
        return;
    if (byRows) {
        const size_t rowBytes = (size_t(width) * VclFormatOf(pf)->u32Eighths + 7) / 8;
        for (int row = 0; row < height; ++row) {
            const uint8_t* from = FIAPI(GetScanLine)(picture, row);
            if (from)
                std::memcpy(bitmap->ScanLine(row), from, rowBytes);
        }
        return;
    }
    const _TFI_RGBQUAD* palette = FIAPI(GetPalette)(picture);
    if (!palette)
        return;
    // Row by row through the palette: a call per pixel costs more than the picture.
    for (int row = 0; row < height; ++row) {
        const uint8_t* from = FIAPI(GetScanLine)(picture, row);
        uint8_t* to = bitmap->ScanLine(row);
        if (!from || !to)
            continue;
        for (int x = 0; x < width; ++x, to += 3) {
            const uint8_t index = bits == 8 ? from[x] : uint8_t((from[x / 2] >> (x % 2 ? 0 : 4)) & 0x0F);
            to[0] = palette[index].rgbBlue;
            to[1] = palette[index].rgbGreen;
            to[2] = palette[index].rgbRed;
        }
    }
}

void TFIBitmap::FillColor(int value) {
    if (!HasImage() || fu32BitsPerPixel < 8)
        return;
    const size_t rowBytes = size_t{fu32BitsPerPixel / 8} * fu32Width;
    for (uint32_t row = 0; row < fu32Height; ++row)
        std::memset(FIAPI(GetScanLine)(flpFIBitmap, static_cast<int>(row)), value & 0xFF, rowBytes);
}

void TFIBitmap::ColorMask(int red, int green, int blue) {
    if (!HasImage() || (fu32BitsPerPixel != 24 && fu32BitsPerPixel != 32))
        return;
    const uint32_t step = fu32BitsPerPixel / 8;
    for (uint32_t row = 0; row < fu32Height; ++row) {
        uint8_t* pixel = FIAPI(GetScanLine)(flpFIBitmap, static_cast<int>(row));
        for (uint32_t x = 0; x < fu32Width; ++x, pixel += step) {
            pixel[0] &= static_cast<uint8_t>(blue);
            pixel[1] &= static_cast<uint8_t>(green);
            pixel[2] &= static_cast<uint8_t>(red);
        }
    }
}

uint8_t* TFIBitmap::GetScanLine(int row) const {
    if (!flpFIBitmap || row < 0 || static_cast<uint32_t>(row) >= fu32Height)
        return nullptr;
    return FIAPI(GetScanLine)(flpFIBitmap, row);
}

TFIBitmapAccess::~TFIBitmapAccess() {
    TPictureUnload()(flpRGB565);
}

int TFIBitmapAccess::Width() const {
    return flpImage ? static_cast<int>(flpImage->fu32Width) : 0;
}

int TFIBitmapAccess::Height() const {
    return flpImage ? static_cast<int>(flpImage->fu32Height) : 0;
}

int TFIBitmapAccess::BitsPerPixel() const {
    return flpImage ? static_cast<int>(flpImage->fu32BitsPerPixel) : 0;
}

const uint8_t* TFIBitmapAccess::ScanLine(int row) const {
    return flpImage ? flpImage->GetScanLine(row) : nullptr;
}

bool TFIBitmapAccess::RGB565Line(int row, uint16_t* pixels) const {
    const uint8_t* line = ScanLine(row);
    if (!line || !pixels)
        return false;
    const int bits = BitsPerPixel();
    // Colour rows are packed on the fly, with FreeImage's rounding down.
    if (bits == 24 || bits == 32)
        return BufferBGRToRGB565(line, bits, pixels, Width());
    if (!flpRGB565)
        flpRGB565 = FIAPI(ConvertTo16Bits565)(flpImage->flpFIBitmap);
    const uint8_t* converted = flpRGB565 ? FIAPI(GetScanLine)(flpRGB565, row) : nullptr;
    if (!converted)
        return false;
    std::memcpy(pixels, converted, size_t(Width()) * sizeof(uint16_t));
    return true;
}
