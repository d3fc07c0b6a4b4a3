// Internal side of the command block builders: the big-endian wire values
// and the parameter blocks that travel in data-out phases. The builders
// themselves are declared in the exported header.
#pragma once

#include "vellin/api/Vellinapis.h"

#include <cstddef>
#include <cstdint>

// Writes the low `bytes` bytes of the value most significant first and
// returns the position after them, so a block is written field by field.
uint8_t* PutBigEndian(uint8_t* lpDst, uint32_t u32Value, size_t bytes);
inline uint8_t* PutBE32(uint8_t* lpDst, uint32_t u32Value) {
    return PutBigEndian(lpDst, u32Value, 4);
}
inline uint8_t* PutBE16(uint8_t* lpDst, uint32_t u32Value) {
    return PutBigEndian(lpDst, u32Value, 2);
}

// Reads a reply value written most significant byte first.
uint32_t GetBigEndian(const uint8_t* lpSrc, size_t bytes);
inline uint32_t GetBE32(const void* lpSrc) {
    return GetBigEndian(static_cast<const uint8_t*>(lpSrc), 4);
}
inline uint16_t GetBE16(const void* lpSrc) {
    return static_cast<uint16_t>(GetBigEndian(static_cast<const uint8_t*>(lpSrc), 2));
}

// Parameter blocks; each returns the number of bytes it wrote.
int PackageDisplayAreaBlock(void* lpBlock, uint32_t u32ImageAddress, uint32_t u32UpdateMode, int iX, int iY, int iWidth,
                            int iHeight, uint32_t u32Engine);
// Followed directly by width x height pixel bytes.
int PackageImageAreaHeader(void* lpBlock, uint32_t u32ImageAddress, int iX, int iY, int iWidth, int iHeight);
int PackageFlashTransferBlock(void* lpBlock, uint32_t u32FlashAddress, uint32_t u32MemoryAddress, int iLength);
int PackageFlashEraseBlock(void* lpBlock, uint32_t u32UnitIndex, uint32_t u32UnitSize);
