// The row kernels behind the converters, one table per instruction set.
#pragma once

#include "common/Buffertools.h"

#include <cstddef>
#include <cstdint>

struct TBufferKernelTable {
    // Reverses the bit order of every byte; src and dst do not overlap (the
    // vector versions redo the last whole block for the tail).
    void (*ReverseBits)(const uint8_t* src, uint8_t* dst, size_t count);
    // 16-level diffusion of a run of pixels with the carry starting at 0;
    // src and dst may be the same.
    void (*DiffuseRun)(const uint8_t* src, uint8_t* dst, size_t count);
    // Two runs of the same length, each as DiffuseRun: rows never share a
    // carry, so a vector set may work on both at once.
    void (*DiffuseRunPair)(const uint8_t* srcA, uint8_t* dstA, const uint8_t* srcB, uint8_t* dstB, size_t count);
    // dst: a[0], b[0], a[1], b[1], ...
    void (*InterleaveRows)(const uint8_t* a, const uint8_t* b, uint8_t* dst, size_t count);
    // Host-order RGB565 values to bytes, high byte first.
    void (*SwapRGB565)(const uint16_t* pixels, uint8_t* dst, size_t count);
    // 3 or 4 bytes per pixel (blue, green, red[, alpha]) to RGB565.
    void (*BGRToRGB565)(const uint8_t* src, size_t bytesPerPixel, uint16_t* pixels, size_t count);
    // The same written as bytes, high byte first: the two above in one pass.
    void (*BGRToRGB565Bytes)(const uint8_t* src, size_t bytesPerPixel, uint8_t* dst, size_t count);
};

// The table in use.
const TBufferKernelTable& BufferKernelTable();

// The CRC-32 (zlib's polynomial, reflected) of whole 16-byte blocks, at least
// four of them, folded with PCLMULQDQ; `state` and the result are the
// register's own (zlib's value inverted). Only where CRC32FoldAvailable().
bool CRC32FoldAvailable();
uint32_t CRC32Fold(uint32_t state, const uint8_t* data, size_t length);
