#include "common/Buffertools.h"

#include "common/BuffertoolsKernels.h"
#include "common/Mytools.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace {

struct TMissingRow {};

uint32_t low32(const void* p) {
    return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p));
}

// A row the accessor cannot give ends the conversion like any other fault.
const uint8_t* SourceRow(const TImageAccess& image, int row) {
    const uint8_t* line = image.ScanLine(row);
    if (!line)
        throw TMissingRow{};
    return line;
}

// Hands out where each row of the result goes. The row that crosses the
// store's end is built aside and only its first part kept, so a store that is
// too small holds exactly the beginning of the full result.
class TStoreWriter {
public:
    explicit TStoreWriter(TRawStore* node) : fNode(node), fSize(node->lpData ? node->u32BufferSize : 0) {
        node->u32DataLength = 0;
    }
    // Null when no byte of the row fits.
    uint8_t* Begin(uint64_t offset, size_t length) {
        if (offset + length <= fSize)
            return fNode->lpData + offset;
        if (offset >= fSize)
            return nullptr;
        fAside.resize(length);
        return fAside.data();
    }
    void Commit(uint64_t offset, size_t length) {
        if (offset + length > fSize)
            std::memcpy(fNode->lpData + offset, fAside.data(), fSize - offset);
        fNode->u32DataLength = static_cast<uint32_t>(std::min<uint64_t>(offset + length, fSize));
    }
    // The whole picture is done: count `needed` bytes, or log the cut.
    void Finish(uint64_t needed) {
        fNode->u32DataLength = static_cast<uint32_t>(std::min<uint64_t>(needed, fSize));
        if (needed > fSize)
            ShowDebugMessageM("[ERROR] Buffer (%08X) too small: %u of %u bytes written.\n\r", low32(fNode->lpData),
                              fNode->u32DataLength, static_cast<uint32_t>(std::min<uint64_t>(needed, UINT32_MAX)));
    }

private:
    TRawStore* fNode;
    uint64_t fSize;
    std::vector<uint8_t> fAside;
};

// A row that is not the picture's last: the first and last pixels stay.
void DiffuseRow(const uint8_t* src, uint8_t* dst, size_t width) {
    if (width < 3) {
        std::memmove(dst, src, width);
        return;
    }
    dst[0] = src[0];
    BufferKernelTable().DiffuseRun(src + 1, dst + 1, width - 2);
    dst[width - 1] = src[width - 1];
}

// Two such rows at once (the kernels may work on both together).
void DiffuseRows(const uint8_t* srcA, uint8_t* dstA, const uint8_t* srcB, uint8_t* dstB, size_t width) {
    if (width < 3) {
        DiffuseRow(srcA, dstA, width);
        DiffuseRow(srcB, dstB, width);
        return;
    }
    dstA[0] = srcA[0];
    dstB[0] = srcB[0];
    BufferKernelTable().DiffuseRunPair(srcA + 1, dstA + 1, srcB + 1, dstB + 1, width - 2);
    dstA[width - 1] = srcA[width - 1];
    dstB[width - 1] = srcB[width - 1];
}

void PatternRow(uint8_t* dst, int row, int width, int height, uint32_t flags) {
    if (flags & CCF_TEST_BLOCKS) {
        // Pictures under 4 pixels give each row or column a band of its own.
        const int bandW = std::max(1, width / 4), bandH = std::max(1, height / 4);
        const int band = ((row / bandH) & 3) * 4;
        for (int col = 0; col < width; ++col)
            dst[col] = static_cast<uint8_t>((band + ((col / bandW) & 3)) * 17);
    } else {
        for (int col = 0; col < width; ++col)
            dst[col] = (col & 1) ? 0xFF : 0x00;
    }
}

// The converters' frame: the store is emptied first, a picture without
// pixels writes nothing, and nothing is thrown to the caller.
template <typename Body> void Convert(const TImageAccess* image, TRawStore* node, Body body) {
    if (!node)
        return;
    node->u32DataLength = 0;
    if (!image)
        return;
    try {
        const int w = image->Width(), h = image->Height();
        if (w > 0 && h > 0)
            body(w, h);
    } catch (...) {
    }
}

} // namespace

void FIBitmapToDataBuffer(const TImageAccess* image, TRawStore* node, _TPixelRAWDataFormat pixelFormat,
                          const _TCONVERT_COTRL_FLAG* request) {
    if (!image)
        return;
    switch (pixelFormat) {
    case PRF_8P1BYTE:
        FIBitmapToDataBuffer8P1Byte(image, node, request);
        break;
    case PRF_1P1BYTE:
        if (request && (request->u32Flags & CCF_DSD))
            FIBitmapToDataBuffer1P1ByteDSD(image, node, request);
        else
            FIBitmapToDataBuffer1P1Byte(image, node, request);
        break;
    case PRF_1P1BYTE_PLAIN:
        FIBitmapToDataBuffer1P1Byte(image, node, request);
        break;
    case PRF_RGB565:
        FIBitmapToDataBufferRGB565(image, node, request);
        break;
    default: // PRF_4BYTE has no converter: the store stays as it is
        break;
    }
}

void FIBitmapToDataBuffer8P1Byte(const TImageAccess* image, TRawStore* node, const _TCONVERT_COTRL_FLAG*) {
    Convert(image, node, [&](int w, int h) {
        if (image->BitsPerPixel() != 1)
            return;
        const size_t rowBytes = (static_cast<size_t>(w) + 7) / 8;
        const size_t advance = (node->u32NodeFlags & RSF_PAD32) ? (static_cast<size_t>(w) + 31) / 32 * 4 : rowBytes;
        const unsigned partial = static_cast<unsigned>(w) % 8;
        const TBufferKernelTable& kernels = BufferKernelTable();
        TStoreWriter out(node);
        for (int row = 0; row < h; ++row) {
            const uint64_t offset = static_cast<uint64_t>(row) * advance;
            uint8_t* dst = out.Begin(offset, advance);
            if (!dst)
                break;
            kernels.ReverseBits(SourceRow(*image, row), dst, rowBytes);
            if (partial) // the bits past the row's last pixel are white
                dst[rowBytes - 1] |= static_cast<uint8_t>(0xFF << partial);
            // Padding is written white so the panel never shows what the store held before.
            for (size_t i = rowBytes; i < advance; ++i) // at most 3 bytes: no memset call
                dst[i] = 0xFF;
            out.Commit(offset, advance);
        }
        out.Finish(static_cast<uint64_t>(h) * advance);
    });
}

void FIBitmapToDataBuffer1P1Byte(const TImageAccess* image, TRawStore* node, const _TCONVERT_COTRL_FLAG* request) {
    Convert(image, node, [&](int w, int h) {
        const uint32_t flags = request ? request->u32Flags : 0;
        const bool pattern = flags & (CCF_TEST_STRIPES | CCF_TEST_BLOCKS);
        // A row of fewer than 8 bits per pixel is shorter than w bytes.
        if (!pattern && image->BitsPerPixel() < 8)
            return;
        // A pattern row is made in its place and diffused there.
        const auto rowFrom = [&](int row, uint8_t* dst) -> const uint8_t* {
            if (!pattern)
                return SourceRow(*image, row);
            PatternRow(dst, row, w, h, flags);
            return dst;
        };
        TStoreWriter out(node);
        // The diffusion runs on each row as it is written: the same result as
        // a second pass over the whole store, in one pass; two rows at a time
        // while both are diffused and the second has a place.
        for (int row = 0; row < h; ++row) {
            const uint64_t offset = static_cast<uint64_t>(row) * w;
            uint8_t* dst = out.Begin(offset, w);
            if (!dst)
                break;
            const uint8_t* src = rowFrom(row, dst);
            uint8_t* nextDst = row + 2 < h ? out.Begin(offset + w, w) : nullptr;
            if (nextDst) {
                const uint8_t* nextSrc = nullptr;
                try {
                    nextSrc = rowFrom(row + 1, nextDst);
                } catch (...) { // the row before a fault is kept, as one by one
                    DiffuseRow(src, dst, w);
                    out.Commit(offset, w);
                    throw;
                }
                DiffuseRows(src, dst, nextSrc, nextDst, w);
                out.Commit(offset, w);
                out.Commit(offset + w, w);
                ++row;
            } else {
                if (row < h - 1)
                    DiffuseRow(src, dst, w);
                else if (src != dst)
                    std::memcpy(dst, src, w);
                out.Commit(offset, w);
            }
        }
        out.Finish(static_cast<uint64_t>(w) * h);
    });
}

void FIBitmapToDataBuffer1P1ByteDSD(const TImageAccess* image, TRawStore* node, const _TCONVERT_COTRL_FLAG*) {
    Convert(image, node, [&](int w, int h) {
        if (image->BitsPerPixel() < 8)
            return;
        const size_t pairBytes = 2 * static_cast<size_t>(w);
        TStoreWriter out(node);
        for (int pair = 0; pair < h / 2; ++pair) {
            const uint64_t offset = static_cast<uint64_t>(pair) * pairBytes;
            uint8_t* dst = out.Begin(offset, pairBytes);
            if (!dst)
                break;
            BufferKernelTable().InterleaveRows(SourceRow(*image, 2 * pair), SourceRow(*image, 2 * pair + 1), dst, w);
            out.Commit(offset, pairBytes);
        }
        out.Finish(static_cast<uint64_t>(w) * h);
    });
}

void FIBitmapToDataBufferRGB565(const TImageAccess* image, TRawStore* node, const _TCONVERT_COTRL_FLAG*) {
    Convert(image, node, [&](int w, int h) {
        const size_t rowBytes = 2 * static_cast<size_t>(w);
        // Colour rows go to the store's bytes in one pass; other depths through their RGB565 form.
        const int bits = image->BitsPerPixel();
        const bool direct = bits == 24 || bits == 32;
        std::vector<uint16_t> pixels(direct ? 0 : w);
        const TBufferKernelTable& kernels = BufferKernelTable();
        TStoreWriter out(node);
        for (int row = 0; row < h; ++row) {
            const uint64_t offset = static_cast<uint64_t>(row) * rowBytes;
            uint8_t* dst = out.Begin(offset, rowBytes);
            if (!dst)
                break;
            if (direct) {
                const uint8_t* line = image->ScanLine(row);
                if (!line)
                    return;
                kernels.BGRToRGB565Bytes(line, size_t(bits / 8), dst, size_t(w));
            } else {
                if (!image->RGB565Line(row, pixels.data()))
                    return; // no RGB565 form: what was written stays counted
                kernels.SwapRGB565(pixels.data(), dst, w);
            }
            out.Commit(offset, rowBytes);
        }
        out.Finish(static_cast<uint64_t>(rowBytes) * h);
    });
}

bool FIBErrorDiffusion16(uint8_t* buffer, int width, int height) {
    if (width < 3 || height < 2)
        return true;
    if (!buffer)
        return false;
    const TBufferKernelTable& kernels = BufferKernelTable();
    int row = 0;
    for (; row + 2 < height; row += 2) {
        uint8_t* line = buffer + static_cast<size_t>(row) * width;
        kernels.DiffuseRunPair(line + 1, line + 1, line + width + 1, line + width + 1, width - 2);
    }
    if (row < height - 1) {
        uint8_t* line = buffer + static_cast<size_t>(row) * width;
        kernels.DiffuseRun(line + 1, line + 1, width - 2);
    }
    return true;
}

uint32_t BufferCRC32(uint32_t crc, const void* data, uint32_t length) {
    if (!data)
        return crc;
    const auto* bytes = static_cast<const uint8_t*>(data);
    // Whole 16-byte blocks by carry-less multiplication where the processor has it; the rest by zlib.
    if (length >= 64 && CRC32FoldAvailable()) {
        const uint32_t blocks = length & ~15u;
        crc = ~CRC32Fold(~crc, bytes, blocks);
        bytes += blocks;
        length -= blocks;
    }
    return static_cast<uint32_t>(crc32(crc, bytes, length));
}

bool MTIsNeedRotate(int w1, int h1, int w2, int h2) {
    const bool bothLandscape = h1 < w1 && h2 < w2;
    const bool bothPortrait = w1 < h1 && w2 < h2;
    return !(bothLandscape || bothPortrait);
}

bool BufferBGRToRGB565(const uint8_t* line, int bitsPerPixel, uint16_t* pixels, int count) {
    if ((bitsPerPixel != 24 && bitsPerPixel != 32) || !line || !pixels)
        return false;
    if (count > 0)
        BufferKernelTable().BGRToRGB565(line, bitsPerPixel / 8, pixels, count);
    return true;
}
