// Dithers of our own for grey pictures: error diffusion with the usual
// kernels, ordered dithering with Bayer and blue-noise masks, each to one
// bit, to the panel's 16 levels or to any table of levels, compared in linear
// light; and the tone steps that adapt a picture to the glass first.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// The dithers by number; the library's IDA_* and IDF_* have the same values.
constexpr uint32_t DA_QUANTISE = 0; // the nearest level, no dither
constexpr uint32_t DA_FLOYD_STEINBERG = 1, DA_ATKINSON = 2, DA_BURKES = 3, DA_STUCKI = 4, DA_SIERRA_LITE = 5;
constexpr uint32_t DA_BAYER4 = 6, DA_BAYER8 = 7, DA_BAYER16 = 8, DA_BLUE_NOISE = 9; // ordered
constexpr uint32_t DA_COUNT = 10;
constexpr uint32_t DF_SERPENTINE = 0x00000001u; // error diffusion: every other row right to left
constexpr uint32_t DF_ENCODED = 0x00000002u;    // compare the grey values as they stand, not in linear light

// One dither: the algorithm (DA_*), flags (DF_*), 2 to 256 levels (code k
// written as k x 255 / (count - 1)) and the grey each code shows, ascending
// (null: the codes' own bytes). The library's dither record has these fields.
struct TDitherParams {
    uint32_t u32Algorithm;
    uint32_t u32Flags;
    uint32_t u32LevelCount;
    const uint8_t* lpLevels;
};

// A part of the picture whose glass shows other levels (a panel with a
// measured ramp): `levels` holds the grey value each code shows, ascending.
struct TDitherZone {
    int left, top, right, bottom;
    std::vector<uint8_t> levels;
};

// Grey values (sRGB-like, 0..255) to linear light and back, by the 2.2 power
// that e-paper ramps and pictures are usually measured with.
double DitherToLinear(double grey);
double DitherFromLinear(double linear);

// The byte a code is sent as: code k of n levels is k x 255 / (n - 1), rounded.
uint8_t DitherCodeByte(int code, int levelCount);

// Dithers an 8-bit grey picture in place; afterwards every pixel is one of
// the output bytes (DitherCodeByte) of its zone's level count. The levels of
// `param` hold outside every zone; zones must have as many levels as
// `param`. The picture's white and black are mapped onto the range that every
// zone can show, so panels with different ramps come out alike. False for a
// parameter that makes no sense (nothing is changed then).
bool DitherGreyPicture(uint8_t* pixels, int width, int height, ptrdiff_t stride, const TDitherParams& param,
                       const std::vector<TDitherZone>& zones = {});
// The same with the library's dither record, or any record with its fields.
template <typename Param>
bool DitherGreyPicture(uint8_t* pixels, int width, int height, ptrdiff_t stride, const Param& param,
                       const std::vector<TDitherZone>& zones = {}) {
    const TDitherParams own{param.u32Algorithm, param.u32Flags, param.u32LevelCount, param.lpLevels};
    return DitherGreyPicture(pixels, width, height, stride, own, zones);
}

// Tone for the glass, on an 8-bit grey picture in place, in this order:
// levels stretched between the 0.5 % and 99.5 % percentiles, contrast,
// brightness, gamma; then an unsharp mask.
struct TToneParams {
    bool bAutoLevels = false;
    double dbContrast = 0;   // -100 .. 100: 0 keeps, -100 flat grey, 100 twice as steep around mid-grey
    double dbBrightness = 0; // -100 .. 100: percent of full scale added
    double dbGamma = 1;      // > 0: values above 1 lighten the mid-tones
    double dbSharpen = 0;    // unsharp mask amount (0 off, 0.5 .. 2 usual), radius about one pixel
    bool IsNeutral() const {
        return !bAutoLevels && dbContrast == 0 && dbBrightness == 0 && dbGamma == 1 && dbSharpen == 0;
    }
};
void ToneGreyPicture(uint8_t* pixels, int width, int height, ptrdiff_t stride, const TToneParams& tone);

// The threshold masks of ordered dithering, size x size ranks 0 .. size^2 - 1
// (row-major): Bayer 4, 8 and 16, and a 64 x 64 blue-noise mask made by
// void-and-cluster (deterministic, made once on first use).
const std::vector<uint16_t>& DitherMask(uint32_t algorithm, int& size);
