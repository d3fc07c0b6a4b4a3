// Raw-buffer converters: turn a picture into the pixel layouts a controller
// takes (one bit, one byte or two bytes per pixel), with the 16-level error
// diffusion, the test patterns and the checksum used for same-image detection.
#pragma once

#include <cstdint>

// What a converter needs of a picture. The library implements it over its
// image objects, the program over the functions it binds; row 0 is the top
// row. A method may throw: the converter then stops quietly.
class TImageAccess {
public:
    virtual ~TImageAccess() = default;
    virtual int Width() const = 0;
    virtual int Height() const = 0;
    // 1, 8, 24, 32, ...
    virtual int BitsPerPixel() const = 0;
    // At least ceil(Width() x BitsPerPixel() / 8) bytes; null outside the
    // picture. One bit per pixel: bit 7 is the leftmost pixel, a set bit is
    // white. Eight bits: grey levels.
    virtual const uint8_t* ScanLine(int row) const = 0;
    // Width() RGB565 values (r5g6b5, host order) of one row; false when the
    // picture has no RGB565 form. An implementation that can only convert a
    // whole picture may convert once and serve the rows from its copy.
    virtual bool RGB565Line(int row, uint16_t* pixels) const = 0;
};

// Where a converter writes: a store of bytes and what the last conversion put
// in it. The library's buffer nodes have these fields too (see the overload
// of FIBitmapToDataBuffer below).
struct TRawStore {
    uint8_t* lpData = nullptr;
    uint32_t u32BufferSize = 0;
    uint32_t u32DataLength = 0; // bytes the last conversion produced
    uint32_t u32NodeFlags = 0;  // RSF_PAD32
};
// One-bit rows advance by whole 32-bit words (the buffer nodes' IBN_PAD32).
constexpr uint32_t RSF_PAD32 = 0x00000001u;

// The panel's waveform data; only the program's own path reads it.
struct _TLUT_BUFFER_DATA;

// Conversion flag bits (_TCONVERT_COTRL_FLAG::u32Flags).
constexpr uint32_t CCF_FLIP_H = 0x00000004u;
constexpr uint32_t CCF_FLIP_V = 0x00000008u;
constexpr uint32_t CCF_NO_PROCESS = 0x00000200u;
constexpr uint32_t CCF_TEST_STRIPES = 0x00010000u;
constexpr uint32_t CCF_TEST_BLOCKS = 0x00020000u; // wins over stripes
constexpr uint32_t CCF_DSD = 0x02000000u;
// The program's own: the picture holds the panel's levels already (the wall
// was dithered as one picture), so its bytes are packed, not diffused again.
constexpr uint32_t CCF_LEVELS_DONE = 0x00000400u;

enum _TDitherMode : int32_t {
    DM_BW_THRESHOLD = 0,
    DM_BW_LOCAL_THRESHOLD = 1,
    DM_BW_FLOYD_STEINBERG = 2,
    DM_BW_ORDERED = 3,
    DM_GRAY_256 = 4,
    DM_TEST1 = 5,
    DM_RAW_32 = 6,
    DM_RAW_8 = 7,
    DM_RGB565 = 8,
};

enum _TPixelRAWDataFormat : int32_t {
    PRF_8P1BYTE = 0,       // 1 bit per pixel
    PRF_1P1BYTE = 1,       // 1 byte per pixel, rows paired with CCF_DSD
    PRF_4BYTE = 2,         // no converter
    PRF_1P1BYTE_PLAIN = 3, // 1 byte per pixel, never paired
    PRF_RGB565 = 4,        // 2 bytes per pixel, high byte first
};

// One conversion request.
struct _TCONVERT_COTRL_FLAG {
    uint32_t u32Flags;
    _TDitherMode eDitherMode;
    double dbRotateAngle; // degrees
    _TLUT_BUFFER_DATA* lpLUTData;
};

// Every converter sets node->u32DataLength to 0 first and then counts what it
// produced. None writes past node->u32BufferSize: the store then holds the
// first u32BufferSize bytes of the full result and the cut is logged.
void FIBitmapToDataBuffer(const TImageAccess* image, TRawStore* node, _TPixelRAWDataFormat pixelFormat,
                          const _TCONVERT_COTRL_FLAG* request = nullptr);
// A buffer node of the library's, or any record with the store's fields:
// converted through a store, its produced length set.
template <typename Node>
void FIBitmapToDataBuffer(const TImageAccess* image, Node* node, _TPixelRAWDataFormat pixelFormat,
                          const _TCONVERT_COTRL_FLAG* request = nullptr) {
    if (!node)
        return;
    TRawStore store{node->lpData, node->u32BufferSize, 0, node->u32NodeFlags};
    FIBitmapToDataBuffer(image, &store, pixelFormat, request);
    node->u32DataLength = store.u32DataLength;
}
// One bit per pixel, leftmost pixel in bit 0; rows of ceil(w / 8) bytes whose
// unused bits are white, advancing by that or, with RSF_PAD32, by
// ceil(w / 32) x 4; padding bytes are written white (0xFF). u32DataLength is
// h x advance. Only 1-bit pictures are converted.
void FIBitmapToDataBuffer8P1Byte(const TImageAccess* image, TRawStore* node, const _TCONVERT_COTRL_FLAG* request);
// One byte per pixel (or a test pattern), then the 16-level diffusion.
// Pictures of fewer than 8 bits per pixel are not read (their rows are
// shorter than one byte per pixel).
void FIBitmapToDataBuffer1P1Byte(const TImageAccess* image, TRawStore* node, const _TCONVERT_COTRL_FLAG* request);
// One byte per pixel, rows interleaved in pairs; an odd last row is dropped
// while u32DataLength still counts w x h. Needs 8 or more bits per pixel.
void FIBitmapToDataBuffer1P1ByteDSD(const TImageAccess* image, TRawStore* node, const _TCONVERT_COTRL_FLAG* request);
// RGB565, high byte first; nothing when the picture has no RGB565 form.
void FIBitmapToDataBufferRGB565(const TImageAccess* image, TRawStore* node, const _TCONVERT_COTRL_FLAG* request);

// 16-level error diffusion in place over rows 0 .. height - 2 and columns
// 1 .. width - 2, the carry staying inside its row. False only for a missing
// buffer with rows to work on.
bool FIBErrorDiffusion16(uint8_t* buffer, int width, int height);

// zlib's CRC-32; feeding a previous result continues it. No data: crc as given.
uint32_t BufferCRC32(uint32_t crc, const void* data, uint32_t length);

// True unless both sizes are landscape or both portrait (a square always rotates).
bool MTIsNeedRotate(int w1, int h1, int w2, int h2);

// For TImageAccess::RGB565Line: count pixels of a 24- or 32-bit scan line
// (blue, green, red[, alpha] in memory) as r5g6b5; false for other depths.
bool BufferBGRToRGB565(const uint8_t* line, int bitsPerPixel, uint16_t* pixels, int count);

// The converters' row kernels. The best set the CPU offers is used; tests and
// benchmarks switch sets to cover each. False when the CPU lacks the set.
enum class TBufferKernels { Plain, SSE2, AVX2 };
bool BufferUseKernels(TBufferKernels kernels);
TBufferKernels BufferBestKernels();
