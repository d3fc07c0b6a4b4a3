#include "common/BuffertoolsKernels.h"

#include <atomic>

#if defined(__x86_64__) // SSE2 is part of every x86-64 CPU
#include <immintrin.h>
#define BUFFERTOOLS_X86 1
#define AVX2_TARGET __attribute__((target("avx2")))
// For the blocks of loops that must keep their registers.
#define SSE2_INLINE __attribute__((always_inline)) inline
#define AVX2_INLINE __attribute__((target("avx2"), always_inline)) inline
#endif

namespace {

// ---- Plain C++: any CPU ----

uint8_t ReverseByte(uint8_t b) { // the compiler vectorises this form
    b = static_cast<uint8_t>((b >> 4) | (b << 4));
    b = static_cast<uint8_t>(((b >> 2) & 0x33) | ((b & 0x33) << 2));
    return static_cast<uint8_t>(((b >> 1) & 0x55) | ((b & 0x55) << 1));
}

void ReverseBitsPlain(const uint8_t* src, uint8_t* dst, size_t count) {
    for (size_t i = 0; i < count; ++i)
        dst[i] = ReverseByte(src[i]);
}

// With S the run's pixels up to and including j, the carry after j is
// S mod 17 and pixel j becomes 17 x (S / 17 - S' / 17), S' being S before j:
// the loop then carries a plain sum instead of a division.
void DiffuseRunPlain(const uint8_t* src, uint8_t* dst, size_t count) {
    uint64_t sum = 0, before = 0;
    for (size_t j = 0; j < count; ++j) {
        sum += src[j];
        const uint64_t q = sum / 17;
        dst[j] = static_cast<uint8_t>(17 * (q - before));
        before = q;
    }
}

template <void (*Run)(const uint8_t*, uint8_t*, size_t)>
void DiffuseOneByOne(const uint8_t* srcA, uint8_t* dstA, const uint8_t* srcB, uint8_t* dstB, size_t count) {
    Run(srcA, dstA, count);
    Run(srcB, dstB, count);
}

void InterleaveRowsPlain(const uint8_t* a, const uint8_t* b, uint8_t* dst, size_t count) {
    for (size_t j = 0; j < count; ++j) {
        dst[2 * j] = a[j];
        dst[2 * j + 1] = b[j];
    }
}

void SwapRGB565Plain(const uint16_t* pixels, uint8_t* dst, size_t count) {
    for (size_t j = 0; j < count; ++j) {
        dst[2 * j] = static_cast<uint8_t>(pixels[j] >> 8);
        dst[2 * j + 1] = static_cast<uint8_t>(pixels[j]);
    }
}

void BGRToRGB565Plain(const uint8_t* src, size_t bytesPerPixel, uint16_t* pixels, size_t count) {
    for (size_t j = 0; j < count; ++j, src += bytesPerPixel)
        pixels[j] = static_cast<uint16_t>((src[2] & 0xF8) << 8 | (src[1] & 0xFC) << 3 | src[0] >> 3);
}

void BGRToRGB565BytesPlain(const uint8_t* src, size_t bytesPerPixel, uint8_t* dst, size_t count) {
    for (size_t j = 0; j < count; ++j, src += bytesPerPixel) {
        dst[2 * j] = static_cast<uint8_t>((src[2] & 0xF8) | src[1] >> 5);
        dst[2 * j + 1] = static_cast<uint8_t>((src[1] & 0x1C) << 3 | src[0] >> 3);
    }
}

const TBufferKernelTable kPlain = {ReverseBitsPlain,     DiffuseRunPlain, DiffuseOneByOne<DiffuseRunPlain>,
                                   InterleaveRowsPlain,  SwapRGB565Plain, BGRToRGB565Plain,
                                   BGRToRGB565BytesPlain};

#ifdef BUFFERTOOLS_X86

// The diffusion in blocks, with the sums of DiffuseRunPlain: the result stays
// right when a multiple of 17 is added to every S, so the block's base sum is
// kept below 65536 by dropping multiples of 17 now and then, and only that
// base is carried from block to block.
//
// A 16-bit word holds a pair of pixels. The pair sums give S at the odd
// pixel in one prefix; S at the odd pixel before is that less the pair, and
// S at the even one that plus the even pixel, so no quotient moves between
// words. The two steps of a word are its two output bytes, stored as they
// stand.
//
// A row's last pixels are one more block over its last whole one, the
// pixels done there as zeros: their sums stay at base and their steps are 0.
// That block is read before the one under it is stored (src may be dst) and
// stored first, so the earlier block's bytes stand in the end.

// ---- SSE2: every x86-64 CPU ----

__m128i Load16(const uint8_t* p) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

__m128i Prefix8(__m128i x) {
    x = _mm_add_epi16(x, _mm_slli_si128(x, 2));
    x = _mm_add_epi16(x, _mm_slli_si128(x, 4));
    return _mm_add_epi16(x, _mm_slli_si128(x, 8));
}

// x / 17 for any 16-bit x: (x * 61681) >> 20.
__m128i Div17(__m128i x) {
    return _mm_srli_epi16(_mm_mulhi_epu16(x, _mm_set1_epi16(static_cast<short>(61681))), 4);
}

__m128i LastWord(__m128i x) {
    return _mm_shuffle_epi32(_mm_shufflehi_epi16(x, 0xFF), 0xFF);
}

void Reverse16SSE2(const uint8_t* src, uint8_t* dst) {
    const __m128i m4 = _mm_set1_epi8(0x0F), m2 = _mm_set1_epi8(0x33), m1 = _mm_set1_epi8(0x55);
    __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src));
    x = _mm_or_si128(_mm_and_si128(_mm_srli_epi16(x, 4), m4), _mm_slli_epi16(_mm_and_si128(x, m4), 4));
    x = _mm_or_si128(_mm_and_si128(_mm_srli_epi16(x, 2), m2), _mm_slli_epi16(_mm_and_si128(x, m2), 2));
    x = _mm_or_si128(_mm_and_si128(_mm_srli_epi16(x, 1), m1), _mm_slli_epi16(_mm_and_si128(x, m1), 1));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst), x);
}

void ReverseBitsSSE2(const uint8_t* src, uint8_t* dst, size_t count) {
    size_t i = 0;
    for (; i + 16 <= count; i += 16)
        Reverse16SSE2(src + i, dst + i);
    if (i < count && count >= 16) // the last whole block again instead of a byte loop
        Reverse16SSE2(src + count - 16, dst + count - 16);
    else
        ReverseBitsPlain(src + i, dst + i, count - i);
}

// 16 pixels, in order.
SSE2_INLINE __m128i DiffuseBlockSSE2(__m128i v, __m128i& base) {
    const __m128i even = _mm_and_si128(v, _mm_set1_epi16(0xFF));
    const __m128i pairs = _mm_add_epi16(even, _mm_srli_epi16(v, 8));
    const __m128i prefix = Prefix8(pairs);
    const __m128i odd = _mm_add_epi16(prefix, base);
    base = _mm_add_epi16(base, LastWord(prefix));
    const __m128i before = _mm_sub_epi16(odd, pairs);
    const __m128i qBefore = Div17(before), qEven = Div17(_mm_add_epi16(before, even)), qOdd = Div17(odd);
    // Both steps are 0 .. 15: the even pixel's in the low byte, the odd one's in the high.
    const __m128i steps = _mm_or_si128(_mm_sub_epi16(qEven, qBefore), _mm_slli_epi16(_mm_sub_epi16(qOdd, qEven), 8));
    return _mm_mullo_epi16(steps, _mm_set1_epi16(17));
}

// Keeps base below 65536: it grows by at most 16 x 255 a block.
SSE2_INLINE void DropSeventeens(int& block, __m128i& base) {
    if (++block % 8 == 0)
        base = _mm_sub_epi16(base, _mm_mullo_epi16(Div17(base), _mm_set1_epi16(17)));
}

void DiffuseRunSSE2(const uint8_t* src, uint8_t* dst, size_t count) {
    if (count < 16) {
        DiffuseRunPlain(src, dst, count);
        return;
    }
    __m128i base = _mm_setzero_si128(); // sum before the block (mod 17 kept), in every word
    int block = 0;
    size_t j = 0;
    for (; j + 32 <= count; j += 16) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + j), DiffuseBlockSSE2(Load16(src + j), base));
        DropSeventeens(block, base);
    }
    const __m128i out = DiffuseBlockSSE2(Load16(src + j), base); // the last whole block
    DropSeventeens(block, base);
    if (j + 16 < count) {
        const __m128i todo = _mm_cmpgt_epi8(_mm_setr_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15),
                                            _mm_set1_epi8(static_cast<char>(15 - (count - j - 16))));
        const __m128i tail = DiffuseBlockSSE2(_mm_and_si128(Load16(src + count - 16), todo), base);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + count - 16), tail);
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + j), out);
}

void InterleaveRowsSSE2(const uint8_t* a, const uint8_t* b, uint8_t* dst, size_t count) {
    size_t j = 0;
    for (; j + 16 <= count; j += 16) {
        const __m128i va = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a + j));
        const __m128i vb = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + j));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 2 * j), _mm_unpacklo_epi8(va, vb));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 2 * j + 16), _mm_unpackhi_epi8(va, vb));
    }
    InterleaveRowsPlain(a + j, b + j, dst + 2 * j, count - j);
}

void SwapRGB565SSE2(const uint16_t* pixels, uint8_t* dst, size_t count) {
    size_t j = 0;
    for (; j + 8 <= count; j += 8) {
        const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(pixels + j));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 2 * j),
                         _mm_or_si128(_mm_slli_epi16(x, 8), _mm_srli_epi16(x, 8)));
    }
    SwapRGB565Plain(pixels + j, dst + 2 * j, count - j);
}

const TBufferKernelTable kSSE2 = {ReverseBitsSSE2,      DiffuseRunSSE2, DiffuseOneByOne<DiffuseRunSSE2>,
                                  InterleaveRowsSSE2,   SwapRGB565SSE2, BGRToRGB565Plain,
                                  BGRToRGB565BytesPlain};

// ---- AVX2 ----

AVX2_TARGET __m256i Prefix8x2(__m256i x) {
    x = _mm256_add_epi16(x, _mm256_slli_si256(x, 2));
    x = _mm256_add_epi16(x, _mm256_slli_si256(x, 4));
    return _mm256_add_epi16(x, _mm256_slli_si256(x, 8));
}

AVX2_TARGET __m256i Div17x2(__m256i x) {
    return _mm256_srli_epi16(_mm256_mulhi_epu16(x, _mm256_set1_epi16(static_cast<short>(61681))), 4);
}

AVX2_TARGET __m256i Load32(const uint8_t* p) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}

AVX2_TARGET void Reverse32AVX2(const uint8_t* src, uint8_t* dst) {
    // A nibble reversed, placed in the high and in the low half of a byte.
    const __m256i toHigh = _mm256_setr_epi8(0, -128, 64, -64, 32, -96, 96, -32, 16, -112, 80, -48, 48, -80, 112, -16, 0,
                                            -128, 64, -64, 32, -96, 96, -32, 16, -112, 80, -48, 48, -80, 112, -16);
    const __m256i toLow = _mm256_setr_epi8(0, 8, 4, 12, 2, 10, 6, 14, 1, 9, 5, 13, 3, 11, 7, 15, 0, 8, 4, 12, 2, 10, 6,
                                           14, 1, 9, 5, 13, 3, 11, 7, 15);
    const __m256i m4 = _mm256_set1_epi8(0x0F);
    const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src));
    const __m256i lo = _mm256_and_si256(x, m4), hi = _mm256_and_si256(_mm256_srli_epi16(x, 4), m4);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst),
                        _mm256_or_si256(_mm256_shuffle_epi8(toHigh, lo), _mm256_shuffle_epi8(toLow, hi)));
}

AVX2_TARGET void ReverseBitsAVX2(const uint8_t* src, uint8_t* dst, size_t count) {
    size_t i = 0;
    for (; i + 32 <= count; i += 32)
        Reverse32AVX2(src + i, dst + i);
    const bool redoLast = i < count && count >= 32; // as in ReverseBitsSSE2
    if (redoLast)
        Reverse32AVX2(src + count - 32, dst + count - 32);
    // Clean the upper halves before leaving: the compiler omits it before a
    // tail call, and dirty halves slow every later SSE instruction.
    _mm256_zeroupper();
    if (!redoLast)
        ReverseBitsSSE2(src + i, dst + i, count - i);
}

// The output bytes of a block from its pixels, their pair sums and S at each odd pixel.
AVX2_INLINE __m256i DiffusedAVX2(__m256i v, __m256i pairs, __m256i odd) {
    const __m256i before = _mm256_sub_epi16(odd, pairs);
    const __m256i even = _mm256_add_epi16(before, _mm256_and_si256(v, _mm256_set1_epi16(0xFF)));
    const __m256i qBefore = Div17x2(before), qEven = Div17x2(even), qOdd = Div17x2(odd);
    const __m256i steps =
        _mm256_or_si256(_mm256_sub_epi16(qEven, qBefore), _mm256_slli_epi16(_mm256_sub_epi16(qOdd, qEven), 8));
    return _mm256_mullo_epi16(steps, _mm256_set1_epi16(17));
}

AVX2_INLINE __m256i LastWordOfHalves(__m256i x) {
    const __m256i lastWord = _mm256_setr_epi8(14, 15, 14, 15, 14, 15, 14, 15, 14, 15, 14, 15, 14, 15, 14, 15, 14, 15,
                                              14, 15, 14, 15, 14, 15, 14, 15, 14, 15, 14, 15, 14, 15);
    return _mm256_shuffle_epi8(x, lastWord);
}

// 32 pixels of a row, each 128-bit half 16 of them in order.
AVX2_INLINE __m256i DiffuseBlockAVX2(__m256i v, __m256i& base) {
    const __m256i pairs = _mm256_maddubs_epi16(v, _mm256_set1_epi8(1));
    const __m256i prefix = Prefix8x2(pairs);
    const __m256i total = LastWordOfHalves(prefix);
    const __m256i odd = _mm256_add_epi16(prefix, _mm256_add_epi16(base, _mm256_permute2x128_si256(total, total, 0x08)));
    base = _mm256_add_epi16(base, _mm256_add_epi16(total, _mm256_permute2x128_si256(total, total, 0x01)));
    return DiffusedAVX2(v, pairs, odd);
}

// 16 pixels of two rows, one in each 128-bit half: nothing crosses the
// halves, and each row carries its own base.
AVX2_INLINE __m256i DiffusePairBlockAVX2(__m256i v, __m256i& base) {
    const __m256i pairs = _mm256_maddubs_epi16(v, _mm256_set1_epi8(1));
    const __m256i prefix = Prefix8x2(pairs);
    const __m256i odd = _mm256_add_epi16(prefix, base);
    base = _mm256_add_epi16(base, LastWordOfHalves(prefix));
    return DiffusedAVX2(v, pairs, odd);
}

// Keeps base below 65536: each word grows by at most 32 x 255 a block of a
// row, 16 x 255 a block of a pair.
template <int Every> AVX2_INLINE void DropSeventeens(int& block, __m256i& base) {
    if (++block % Every == 0)
        base = _mm256_sub_epi16(base, _mm256_mullo_epi16(Div17x2(base), _mm256_set1_epi16(17)));
}

AVX2_TARGET void DiffuseRunAVX2(const uint8_t* src, uint8_t* dst, size_t count) {
    if (count < 32) {
        _mm256_zeroupper(); // see ReverseBitsAVX2
        DiffuseRunSSE2(src, dst, count);
        return;
    }
    __m256i base = _mm256_setzero_si256(); // sum before the block (mod 17 kept), in every word
    int block = 0;
    size_t j = 0;
    for (; j + 64 <= count; j += 32) {
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + j), DiffuseBlockAVX2(Load32(src + j), base));
        DropSeventeens<4>(block, base);
    }
    // The last whole block and the tail as in DiffuseRunSSE2.
    const __m256i out = DiffuseBlockAVX2(Load32(src + j), base);
    DropSeventeens<4>(block, base);
    if (j + 32 < count) {
        const __m256i todo =
            _mm256_cmpgt_epi8(_mm256_setr_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20,
                                               21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31),
                              _mm256_set1_epi8(static_cast<char>(31 - (count - j - 32))));
        const __m256i tail = DiffuseBlockAVX2(_mm256_and_si256(Load32(src + count - 32), todo), base);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + count - 32), tail);
    }
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + j), out);
}

// 16 bytes to each 128-bit half (no shuffle across the halves, slow on some cores).
AVX2_INLINE __m256i LoadHalves(const uint8_t* low, const uint8_t* high) {
    return _mm256_loadu2_m128i(reinterpret_cast<const __m128i*>(high), reinterpret_cast<const __m128i*>(low));
}

AVX2_INLINE void StorePair(uint8_t* a, uint8_t* b, __m256i x) {
    _mm256_storeu2_m128i(reinterpret_cast<__m128i*>(b), reinterpret_cast<__m128i*>(a), x);
}

// As DiffuseRunSSE2, on both rows.
AVX2_TARGET void DiffuseRunPairAVX2(const uint8_t* srcA, uint8_t* dstA, const uint8_t* srcB, uint8_t* dstB,
                                    size_t count) {
    if (count < 16) {
        DiffuseOneByOne<DiffuseRunPlain>(srcA, dstA, srcB, dstB, count);
        return;
    }
    __m256i base = _mm256_setzero_si256(); // each half: its row's sum before the block (mod 17 kept)
    int block = 0;
    size_t j = 0;
    for (; j + 32 <= count; j += 16) {
        StorePair(dstA + j, dstB + j, DiffusePairBlockAVX2(LoadHalves(srcA + j, srcB + j), base));
        DropSeventeens<8>(block, base);
    }
    const __m256i out = DiffusePairBlockAVX2(LoadHalves(srcA + j, srcB + j), base);
    DropSeventeens<8>(block, base);
    if (j + 16 < count) {
        const __m256i todo = _mm256_cmpgt_epi8(_mm256_setr_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 0,
                                                                1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15),
                                               _mm256_set1_epi8(static_cast<char>(15 - (count - j - 16))));
        const size_t at = count - 16;
        const __m256i tail = DiffusePairBlockAVX2(_mm256_and_si256(LoadHalves(srcA + at, srcB + at), todo), base);
        StorePair(dstA + at, dstB + at, tail);
    }
    StorePair(dstA + j, dstB + j, out);
}

AVX2_TARGET void SwapRGB565AVX2(const uint16_t* pixels, uint8_t* dst, size_t count) {
    const __m256i swap = _mm256_setr_epi8(1, 0, 3, 2, 5, 4, 7, 6, 9, 8, 11, 10, 13, 12, 15, 14, 1, 0, 3, 2, 5, 4, 7, 6,
                                          9, 8, 11, 10, 13, 12, 15, 14);
    size_t j = 0;
    for (; j + 16 <= count; j += 16) {
        const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(pixels + j));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + 2 * j), _mm256_shuffle_epi8(x, swap));
    }
    _mm256_zeroupper(); // see ReverseBitsAVX2
    SwapRGB565SSE2(pixels + j, dst + 2 * j, count - j);
}

// Pixels in 32-bit words to RGB565 values in their low halves: the bytes
// masked to the bits kept, each pair weighted to its place and added
// (maddubs), the two halves joined (madd), and the sum shifted down. Every
// field lands on bits of its own, so the adds are ORs.
template <int Shift>
AVX2_INLINE __m256i Pack565(__m256i words, __m256i keep, __m256i byteWeights, __m256i halfWeights) {
    return _mm256_srli_epi32(
        _mm256_madd_epi16(_mm256_maddubs_epi16(_mm256_and_si256(words, keep), byteWeights), halfWeights), Shift);
}

// Words of blue, green, red[, alpha]: 8 x (red << 8 | green << 3 | blue >> 3) first.
AVX2_INLINE __m256i HostRGB565(__m256i bgr) {
    return Pack565<3>(bgr, _mm256_set1_epi32(0x00F8FCF8), _mm256_set1_epi32(0x00014001), _mm256_set1_epi32(0x08000001));
}

// Words of green, red, blue, green: the value with its bytes swapped, high
// byte first in memory, 32 times first.
AVX2_INLINE __m256i SwappedRGB565(__m256i grbg) {
    return Pack565<5>(grbg, _mm256_set1_epi32(0x1CF8F8E0), _mm256_set1_epi32(0x40012001),
                      _mm256_set1_epi32(0x04000001));
}

// 16 pixels: pixels 0 .. 3 and 8 .. 11 in `a`, 4 .. 7 and 12 .. 15 in `b`,
// so that the pack within the halves puts them in order.
AVX2_INLINE void Store16(void* dst, __m256i a, __m256i b) {
    _mm256_storeu_si256(static_cast<__m256i*>(dst), _mm256_packus_epi32(a, b));
}

// The loops read pixels of 3 bytes 16 bytes at a time from pixel 4k: each
// stops while the last read stays inside the row.
constexpr bool Reads24Fit(size_t left) {
    return left * 3 >= 36 + 16;
}

AVX2_TARGET void BGRToRGB565AVX2(const uint8_t* src, size_t bytesPerPixel, uint16_t* pixels, size_t count) {
    size_t j = 0;
    if (bytesPerPixel == 4) {
        for (; j + 16 <= count; j += 16) {
            const uint8_t* p = src + 4 * j;
            Store16(pixels + j, HostRGB565(LoadHalves(p, p + 32)), HostRGB565(LoadHalves(p + 16, p + 48)));
        }
    } else {
        const __m256i bgr = _mm256_setr_epi8(0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11, -1, 0, 1, 2, -1, 3, 4, 5,
                                             -1, 6, 7, 8, -1, 9, 10, 11, -1);
        for (; j + 16 <= count && Reads24Fit(count - j); j += 16) {
            const uint8_t* p = src + 3 * j;
            Store16(pixels + j, HostRGB565(_mm256_shuffle_epi8(LoadHalves(p, p + 24), bgr)),
                    HostRGB565(_mm256_shuffle_epi8(LoadHalves(p + 12, p + 36), bgr)));
        }
    }
    _mm256_zeroupper(); // see ReverseBitsAVX2
    BGRToRGB565Plain(src + bytesPerPixel * j, bytesPerPixel, pixels + j, count - j);
}

AVX2_TARGET void BGRToRGB565BytesAVX2(const uint8_t* src, size_t bytesPerPixel, uint8_t* dst, size_t count) {
    size_t j = 0;
    if (bytesPerPixel == 4) {
        const __m256i grbg = _mm256_setr_epi8(1, 2, 0, 1, 5, 6, 4, 5, 9, 10, 8, 9, 13, 14, 12, 13, 1, 2, 0, 1, 5, 6, 4,
                                              5, 9, 10, 8, 9, 13, 14, 12, 13);
        for (; j + 16 <= count; j += 16) {
            const uint8_t* p = src + 4 * j;
            Store16(dst + 2 * j, SwappedRGB565(_mm256_shuffle_epi8(LoadHalves(p, p + 32), grbg)),
                    SwappedRGB565(_mm256_shuffle_epi8(LoadHalves(p + 16, p + 48), grbg)));
        }
    } else {
        const __m256i grbg = _mm256_setr_epi8(1, 2, 0, 1, 4, 5, 3, 4, 7, 8, 6, 7, 10, 11, 9, 10, 1, 2, 0, 1, 4, 5, 3, 4,
                                              7, 8, 6, 7, 10, 11, 9, 10);
        for (; j + 16 <= count && Reads24Fit(count - j); j += 16) {
            const uint8_t* p = src + 3 * j;
            Store16(dst + 2 * j, SwappedRGB565(_mm256_shuffle_epi8(LoadHalves(p, p + 24), grbg)),
                    SwappedRGB565(_mm256_shuffle_epi8(LoadHalves(p + 12, p + 36), grbg)));
        }
    }
    _mm256_zeroupper(); // see ReverseBitsAVX2
    BGRToRGB565BytesPlain(src + bytesPerPixel * j, bytesPerPixel, dst + 2 * j, count - j);
}

const TBufferKernelTable kAVX2 = {ReverseBitsAVX2, DiffuseRunAVX2,  DiffuseRunPairAVX2,  InterleaveRowsSSE2,
                                  SwapRGB565AVX2,  BGRToRGB565AVX2, BGRToRGB565BytesAVX2};

#endif

const TBufferKernelTable* TableOf(TBufferKernels kernels) {
#ifdef BUFFERTOOLS_X86
    __builtin_cpu_init(); // may run before the constructors that would do it
#endif
    switch (kernels) {
    case TBufferKernels::Plain:
        return &kPlain;
#ifdef BUFFERTOOLS_X86
    case TBufferKernels::SSE2:
        return &kSSE2;
    case TBufferKernels::AVX2:
        return __builtin_cpu_supports("avx2") ? &kAVX2 : nullptr;
#endif
    default:
        return nullptr;
    }
}

TBufferKernels Best() {
#ifdef BUFFERTOOLS_X86
    return TableOf(TBufferKernels::AVX2) ? TBufferKernels::AVX2 : TBufferKernels::SSE2;
#else
    return TBufferKernels::Plain;
#endif
}

// Chosen on first use; constant-initialised, so usable from any constructor.
std::atomic<const TBufferKernelTable*> gTable{nullptr};

} // namespace

const TBufferKernelTable& BufferKernelTable() {
    const TBufferKernelTable* table = gTable.load(std::memory_order_acquire);
    if (!table) {
        table = TableOf(Best());
        gTable.store(table, std::memory_order_release);
    }
    return *table;
}

bool BufferUseKernels(TBufferKernels kernels) {
    const TBufferKernelTable* table = TableOf(kernels);
    if (!table)
        return false;
    gTable.store(table, std::memory_order_release);
    return true;
}

TBufferKernels BufferBestKernels() {
    return Best();
}

#ifdef BUFFERTOOLS_X86
namespace {

#define CLMUL_TARGET __attribute__((target("pclmul,sse4.1")))

// One 128-bit lane folded over 128 bits (or 512 with the four-lane keys) and the next block added.
CLMUL_TARGET inline __m128i Fold(__m128i x, __m128i keys, __m128i next) {
    return _mm_xor_si128(_mm_xor_si128(_mm_clmulepi64_si128(x, keys, 0x00), _mm_clmulepi64_si128(x, keys, 0x11)), next);
}

} // namespace

// The folding constants of the reflected polynomial 0xEDB88320: x^(4*128+32), x^(4*128-32),
// x^(128+32), x^(128-32) mod P, x^64 mod P, and P and its Barrett quotient.
CLMUL_TARGET uint32_t CRC32Fold(uint32_t state, const uint8_t* data, size_t length) {
    const __m128i k1k2 = _mm_set_epi64x(0x01c6e41596, 0x0154442bd4);
    const __m128i k3k4 = _mm_set_epi64x(0x00ccaa009e, 0x01751997d0);
    const __m128i k5 = _mm_set_epi64x(0, 0x0163cd6124);
    const __m128i poly = _mm_set_epi64x(0x01f7011641, 0x01db710641);
    const __m128i low32 = _mm_setr_epi32(~0, 0, ~0, 0);
    __m128i x1 = _mm_xor_si128(Load16(data), _mm_cvtsi32_si128(static_cast<int>(state)));
    __m128i x2 = Load16(data + 16), x3 = Load16(data + 32), x4 = Load16(data + 48);
    data += 64;
    length -= 64;
    for (; length >= 64; data += 64, length -= 64) {
        x1 = Fold(x1, k1k2, Load16(data));
        x2 = Fold(x2, k1k2, Load16(data + 16));
        x3 = Fold(x3, k1k2, Load16(data + 32));
        x4 = Fold(x4, k1k2, Load16(data + 48));
    }
    // Four lanes into one, then the blocks left one by one.
    x1 = Fold(x1, k3k4, x2);
    x1 = Fold(x1, k3k4, x3);
    x1 = Fold(x1, k3k4, x4);
    for (; length >= 16; data += 16, length -= 16)
        x1 = Fold(x1, k3k4, Load16(data));
    // 128 bits to 64, 64 to 32, then Barrett's reduction to the remainder.
    x1 = _mm_xor_si128(_mm_srli_si128(x1, 8), _mm_clmulepi64_si128(x1, k3k4, 0x10));
    x1 = _mm_xor_si128(_mm_srli_si128(x1, 4), _mm_clmulepi64_si128(_mm_and_si128(x1, low32), k5, 0x00));
    __m128i t = _mm_clmulepi64_si128(_mm_and_si128(x1, low32), poly, 0x10);
    t = _mm_clmulepi64_si128(_mm_and_si128(t, low32), poly, 0x00);
    return static_cast<uint32_t>(_mm_extract_epi32(_mm_xor_si128(x1, t), 1));
}

bool CRC32FoldAvailable() {
    static const bool has = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1");
    }();
    return has && &BufferKernelTable() != &kPlain;
}
#else
bool CRC32FoldAvailable() {
    return false;
}
uint32_t CRC32Fold(uint32_t state, const uint8_t*, size_t) {
    return state;
}
#endif
