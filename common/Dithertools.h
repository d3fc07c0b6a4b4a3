// Dithers of our own for grey pictures: error diffusion with the usual
// kernels, ordered dithering with Bayer and blue-noise masks, each to one
// bit, to the panel's 16 levels or to any table of levels, compared in linear
// light; and the tone steps that adapt a picture to the glass first.
#pragma once

#include "vellin/api/Vellinapis.h" // _TDITHER_PARAM_DATA, IDA_*, IDF_*

#include <cstddef>
#include <cstdint>
#include <vector>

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
bool DitherGreyPicture(uint8_t* pixels, int width, int height, ptrdiff_t stride, const _TDITHER_PARAM_DATA& param,
                       const std::vector<TDitherZone>& zones = {});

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
