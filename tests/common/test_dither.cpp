/*
 * Checks the dithering and tone functions on synthetic grey pictures, through pixel values,
 * averages and error scores, with no stored reference images. Scene makes a repeatable textured
 * picture, Dithered runs DitherGreyPicture on a copy, and Codes lists the bytes a result may hold.
 * Averages are taken after DitherToLinear, because light adds up in reflectance and not in encoded
 * bytes. Output pixels are code bytes spread over 0 to 255 even where a level table applies, so
 * the zone test turns them back into codes before looking up what they show.
 */
#include "common/Dithertools.h"
#include "vellin/api/Vellinapis.h" // IDA_*, IDF_* and the dither record of the library's

#include "bench/Tonemetric.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace {

using tonemetric::Grey;
using tonemetric::Ramp;

constexpr uint32_t kAll[] = {IDA_QUANTISE,    IDA_FLOYD_STEINBERG, IDA_ATKINSON, IDA_BURKES,  IDA_STUCKI,
                             IDA_SIERRA_LITE, IDA_BAYER4,          IDA_BAYER8,   IDA_BAYER16, IDA_BLUE_NOISE};

const char* Name(uint32_t a) {
    static const char* const kNames[] = {"quantise",    "floyd-steinberg", "atkinson", "burkes",  "stucki",
                                         "sierra-lite", "bayer4",          "bayer8",   "bayer16", "blue-noise"};
    // The algorithm number is the index, so the names must stand in the order of the IDA_ values;
    // a new algorithm needs an entry here and in kAll.
    return kNames[a];
}

// A smooth scene with texture: gradients, a disc, fine noise.
Grey Scene(int width, int height, uint32_t seed = 7) {
    Grey g{width, height, std::vector<uint8_t>(size_t(width) * size_t(height))};
    // The standard fixes the output of mt19937 for a given seed, so the thresholds below meet the
    // same noise on any platform.
    std::mt19937 rng(seed);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            double v = 40 + 150.0 * x / width + 40 * std::sin(y * 0.05);
            const double dx = x - width * 0.6, dy = y - height * 0.4;
            // The disc's radius is a quarter of the height: (height / 4) squared is height *
            // height / 16.
            if (dx * dx + dy * dy < double(height * height) / 16)
                v = 230 - 0.2 * y;
            v += int(rng() % 21) - 10;
            // The clamp is needed at the dark end: at the left edge, 40 - 40 - 10 gives -10, and
            // converting a negative double to uint8_t is undefined.
            g.at(x, y) = static_cast<uint8_t>(std::clamp(v, 0.0, 255.0));
        }
    return g;
}

// Takes the picture by value, so the caller's source stays intact for comparison with the result.
// Rows are packed: the stride passed on is the width.
Grey Dithered(Grey g, uint32_t algorithm, uint32_t levels, uint32_t flags = 0, const uint8_t* table = nullptr,
              const std::vector<TDitherZone>& zones = {}) {
    const _TDITHER_PARAM_DATA p{algorithm, flags, levels, table};
    // EXPECT and not ASSERT, since a fatal assertion returns without a value and compiles only in
    // void functions.
    EXPECT_TRUE(DitherGreyPicture(g.pixels.data(), g.width, g.height, g.width, p, zones));
    return g;
}

std::set<uint8_t> Codes(uint32_t levels) {
    std::set<uint8_t> s;
    for (uint32_t k = 0; k < levels; ++k)
        s.insert(DitherCodeByte(static_cast<int>(k), static_cast<int>(levels)));
    return s;
}

TEST(Dither, CodeBytes) {
    EXPECT_EQ(DitherCodeByte(0, 2), 0);
    EXPECT_EQ(DitherCodeByte(1, 2), 255);
    // Codes are spread evenly over a byte: 16 levels lie 255 / 15 = 17 apart, 4 levels 255 / 3 =
    // 85 apart.
    for (int k = 0; k < 16; ++k)
        EXPECT_EQ(DitherCodeByte(k, 16), 17 * k);
    EXPECT_EQ(DitherCodeByte(1, 4), 85);
}

// Every pixel, the edges included, is one of the levels, for every dither and
// level count; an odd width and stride cover the tails of the vector loops.
TEST(Dither, EveryPixelIsALevel) {
    for (uint32_t levels : {2u, 4u, 16u, 256u})
        for (uint32_t a : kAll)
            for (uint32_t flags : {0u, uint32_t(IDF_SERPENTINE)}) {
                Grey g = Scene(131, 37);
                // Leaves 9 bytes after each row. Their filler 0xAB is 171, neither 0, 255 nor a
                // multiple of 17, so a 2-level or 16-level code written there shows up.
                const int stride = 140;
                std::vector<uint8_t> padded(size_t(stride) * 37, 0xAB);
                for (int y = 0; y < 37; ++y)
                    std::copy_n(&g.pixels[size_t(y) * 131], 131, &padded[size_t(y) * stride]);
                const _TDITHER_PARAM_DATA p{a, flags, levels, nullptr};
                ASSERT_TRUE(DitherGreyPicture(padded.data(), 131, 37, stride, p));
                const std::set<uint8_t> codes = Codes(levels);
                for (int y = 0; y < 37; ++y) {
                    for (int x = 0; x < 131; ++x)
                        ASSERT_TRUE(codes.count(padded[size_t(y) * stride + size_t(x)]))
                            << Name(a) << " levels " << levels << " at " << x << "," << y;
                    for (int x = 131; x < stride; ++x)
                        ASSERT_EQ(padded[size_t(y) * stride + size_t(x)], 0xAB) << "wrote past the row";
                }
            }
}

// Flat areas keep their brightness in linear light: the mean reflectance of
// the output matches the source's within a small fraction of a step.
TEST(Dither, FlatGreysKeepTheirLinearMean) {
    for (uint32_t a : kAll) {
        // Plain quantisation turns a flat grey into one single level, so its mean cannot follow
        // the source.
        if (a == IDA_QUANTISE)
            continue;
        for (uint32_t levels : {2u, 16u})
            for (int grey : {30, 128, 200}) {
                // A side of 128 is a whole multiple of the 4 and 64 cell masks, so no partly used
                // tile skews their mean.
                Grey g{128, 128, std::vector<uint8_t>(128 * 128, uint8_t(grey))};
                const Grey out = Dithered(g, a, levels);
                double mean = 0;
                for (uint8_t v : out.pixels)
                    mean += DitherToLinear(v);
                mean /= double(out.pixels.size());
                const double want = DitherToLinear(grey);
                // A mask of n cells has n + 1 tones between two levels; Atkinson
                // passes on three quarters of the error only, which shifts
                // mid-tones in one bit (its known look).
                int cells = 0;
                // Called for the size it writes to cells; the mask itself is not used. The size is
                // a side length, squared next into the number of cells.
                DitherMask(a, cells);
                cells *= cells;
                double tolerance = 0.01;
                // Half the spacing between two mask tones, plus a small margin: 0.5 / 16 + 0.002 =
                // 0.033 for the 4 x 4 mask. Relies on the masks being numbered from IDA_BAYER4
                // upwards, after the error diffusions.
                if (levels == 2 && a >= IDA_BAYER4)
                    tolerance = 0.5 / cells + 0.002;
                else if (levels == 2 && a == IDA_ATKINSON)
                    tolerance = 0.08;
                EXPECT_NEAR(mean, want, tolerance) << Name(a) << " levels " << levels << " grey " << grey;
            }
    }
}

TEST(Dither, ToneErrorBeatsPlainQuantisation) {
    const Grey scene = Scene(320, 240);
    const double plain16 = tonemetric::ToneError(scene, Dithered(scene, IDA_QUANTISE, 16));
    const double fs16 = tonemetric::ToneError(scene, Dithered(scene, IDA_FLOYD_STEINBERG, 16));
    const double fs2 = tonemetric::ToneError(scene, Dithered(scene, IDA_FLOYD_STEINBERG, 2));
    EXPECT_LT(fs16, plain16 / 2);
    EXPECT_LT(fs2, 4.0);
    // Comparing in the encoded values makes one-bit pictures far too light.
    const double encoded = tonemetric::ToneError(scene, Dithered(scene, IDA_FLOYD_STEINBERG, 2, IDF_ENCODED));
    EXPECT_GT(encoded, 4 * fs2);
    // On a ramp, diffusion leaves a third of plain quantisation's error at most.
    const Grey ramp = Ramp(512, 64);
    EXPECT_LT(tonemetric::ToneError(ramp, Dithered(ramp, IDA_FLOYD_STEINBERG, 16)),
              tonemetric::ToneError(ramp, Dithered(ramp, IDA_QUANTISE, 16)) / 3);
}

TEST(Dither, RefusesWhatMakesNoSense) {
    uint8_t pixels[16] = {};
    const uint8_t falling[2] = {200, 100};
    const uint8_t flat[2] = {90, 90};
    const struct {
        const char* what;
        _TDITHER_PARAM_DATA p;
        int width;
    } kCases[] = {
        {"unknown algorithm", {IDA_COUNT, 0, 2, nullptr}, 4},
        {"one level", {IDA_FLOYD_STEINBERG, 0, 1, nullptr}, 4},
        {"too many levels", {IDA_FLOYD_STEINBERG, 0, 257, nullptr}, 4},
        {"levels falling", {IDA_FLOYD_STEINBERG, 0, 2, falling}, 4},
        {"levels all alike", {IDA_BAYER4, 0, 2, flat}, 4},
        {"no width", {IDA_FLOYD_STEINBERG, 0, 2, nullptr}, 0},
    };
    for (const auto& c : kCases) {
        // Refilled for each case, so a change made by one cannot be blamed on the next. 77 is
        // neither 0 nor 255, the two-level codes.
        std::fill(std::begin(pixels), std::end(pixels), 77);
        EXPECT_FALSE(DitherGreyPicture(pixels, c.width, 4, 4, c.p)) << c.what;
        EXPECT_EQ(pixels[0], 77) << c.what << " changed the picture";
    }
    const _TDITHER_PARAM_DATA ok{IDA_FLOYD_STEINBERG, 0, 2, nullptr};
    EXPECT_FALSE(DitherGreyPicture(pixels, 4, 4, 3, ok)) << "stride shorter than a row";
    EXPECT_FALSE(DitherGreyPicture(nullptr, 4, 4, 4, ok));
    // The zone brings three levels where the parameters ask for two; a zone's table must have
    // exactly as many entries as there are levels.
    const std::vector<TDitherZone> wrongCount{{0, 0, 2, 2, {0, 128, 255}}};
    EXPECT_FALSE(DitherGreyPicture(pixels, 4, 4, 4, ok, wrongCount));
}

// Two halves whose glass shows different ramps: each half is dithered to its
// own levels and both show the same reflectance for the same source.
TEST(Dither, ZonesWithDifferentRampsComeOutAlike) {
    std::vector<uint8_t> dark(16), light(16);
    for (int k = 0; k < 16; ++k) {
        dark[size_t(k)] = static_cast<uint8_t>(12 + k * 13);  // 12 .. 207
        light[size_t(k)] = static_cast<uint8_t>(30 + k * 15); // 30 .. 255
    }
    // A zone is left, top, right, bottom and its levels; right and bottom are exclusive, so column
    // 100 belongs to the second zone only.
    const std::vector<TDitherZone> zones{{0, 0, 100, 60, dark}, {100, 0, 200, 60, light}};
    for (uint32_t a : {uint32_t(IDA_FLOYD_STEINBERG), uint32_t(IDA_BLUE_NOISE)})
        for (int grey : {0, 90, 160, 255}) {
            Grey g{200, 60, std::vector<uint8_t>(200 * 60, uint8_t(grey))};
            const Grey out = Dithered(g, a, 16, 0, nullptr, zones);
            double mean[2] = {0, 0};
            for (int y = 0; y < 60; ++y)
                for (int x = 0; x < 200; ++x) {
                    // With 16 levels the byte is 17 times the code. A byte of 34 is code 2, which
                    // shows as 38 on the dark half and 60 on the light one.
                    const int code = out.at(x, y) / 17;
                    ASSERT_EQ(out.at(x, y), code * 17);
                    mean[x >= 100] += DitherToLinear((x < 100 ? dark : light)[size_t(code)]);
                }
            EXPECT_NEAR(mean[0] / 6000, mean[1] / 6000, 0.01) << Name(a) << " grey " << grey;
            // Black and white land on the range both can show.
            if (grey == 0) {
                // 30 is the light ramp's lowest level. The dark ramp has no such level and must
                // mix, for instance, 25 and 38 to match it.
                EXPECT_NEAR(mean[1] / 6000, DitherToLinear(30), 0.005);
            }
            if (grey == 255) {
                // The reverse at the top: 207 is the dark ramp's highest level, and the light half
                // has to mix its own levels, such as 195 and 210.
                EXPECT_NEAR(mean[0] / 6000, DitherToLinear(207), 0.005);
            }
        }
}

TEST(Dither, MasksHoldEveryRankOnce) {
    for (uint32_t a : {uint32_t(IDA_BAYER4), uint32_t(IDA_BAYER8), uint32_t(IDA_BAYER16), uint32_t(IDA_BLUE_NOISE)}) {
        int size = 0;
        const std::vector<uint16_t>& mask = DitherMask(a, size);
        ASSERT_EQ(mask.size(), size_t(size) * size_t(size)) << Name(a);
        std::vector<uint16_t> sorted = mask;
        std::sort(sorted.begin(), sorted.end());
        // Once sorted, the ranks must equal their indices, so a missing or repeated rank shows at
        // the first place where they part.
        for (size_t i = 0; i < sorted.size(); ++i)
            ASSERT_EQ(sorted[i], i) << Name(a);
    }
    int size = 0;
    const std::vector<uint16_t>& bayer4 = DitherMask(IDA_BAYER4, size);
    // Pins the arrangement, row by row, which the sorted comparison cannot see. The extra
    // parentheses keep the macro from splitting the list at its commas.
    EXPECT_EQ(bayer4, (std::vector<uint16_t>{0, 8, 2, 10, 12, 4, 14, 6, 3, 11, 1, 9, 15, 7, 13, 5}));
}

// Blue noise has no low frequencies: the first eighth of a 64 x 64 mask's
// ranks is spread evenly, no 8 x 8 block holding more than twice its share.
TEST(Dither, BlueNoiseIsEven) {
    int size = 0;
    const std::vector<uint16_t>& mask = DitherMask(IDA_BLUE_NOISE, size);
    // Fatal, because the indexing below assumes rows of 64.
    ASSERT_EQ(size, 64);
    int blocks[8][8] = {};
    for (int y = 0; y < 64; ++y)
        for (int x = 0; x < 64; ++x)
            if (mask[size_t(y * 64 + x)] < 512)
                ++blocks[y / 8][x / 8];
    for (auto& row : blocks)
        for (int n : row) {
            // 512 ranks over 64 blocks make 8 per block; the limits are half and twice that.
            EXPECT_GE(n, 4);
            EXPECT_LE(n, 16);
        }
}

TEST(Tone, StepsDoWhatTheySay) {
    Grey g{256, 4, std::vector<uint8_t>(256 * 4)};
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 256; ++x)
            g.at(x, y) = static_cast<uint8_t>(60 + x * 100 / 255); // 60 .. 160
    // Works on a fresh copy of g per call, so settings never add up. The fields are, in order,
    // stretch, contrast, brightness, gamma and sharpening.
    auto toned = [&](TToneParams t) {
        Grey out = g;
        ToneGreyPicture(out.pixels.data(), out.width, out.height, out.width, t);
        return out;
    };
    const Grey stretched = toned({true, 0, 0, 1, 0});
    EXPECT_LE(stretched.at(0, 0), 2);
    EXPECT_GE(stretched.at(255, 0), 253);
    // Brightness is a percentage of the full range: 20 percent of 255 is 51, so 60 becomes 111.
    const Grey brighter = toned({false, 0, 20, 1, 0});
    EXPECT_EQ(brighter.at(0, 0), 60 + 51);
    const Grey steeper = toned({false, 100, 0, 1, 0});
    EXPECT_EQ(steeper.at(0, 0), 0); // (60 - 127.5) x 2 + 127.5 < 0
    // Column 128 holds 60 + 12800 / 255 = 110 in integer division. Doubling its distance from
    // 127.5 gives 92.5, which lround takes to 93.
    EXPECT_EQ(steeper.at(128, 0), 0 + std::clamp(int(std::lround((110 - 127.5) * 2 + 127.5)), 0, 255));
    const Grey lighter = toned({false, 0, 0, 2.2, 0});
    EXPECT_GT(lighter.at(128, 0), g.at(128, 0));
    // The exponent is the inverse of the gamma, so values above 1 lighten: 60 becomes 132.
    EXPECT_EQ(lighter.at(0, 0), std::lround(255 * std::pow(60 / 255.0, 1 / 2.2)));
    // Neutral settings leave the picture alone.
    EXPECT_EQ(toned({}).pixels, g.pixels);
}

TEST(Tone, SharpenRaisesEdgesAndKeepsFlats) {
    Grey g{40, 20, std::vector<uint8_t>(40 * 20, 100)};
    for (int y = 0; y < 20; ++y)
        for (int x = 20; x < 40; ++x)
            g.at(x, y) = 150;
    Grey out = g;
    ToneGreyPicture(out.pixels.data(), 40, 20, 40, TToneParams{false, 0, 0, 1, 1.0});
    // Columns 5 and 35 lie at least 15 pixels from the step between 19 and 20, beyond the reach
    // sharpening may have here; flat areas must come out exactly unchanged.
    EXPECT_EQ(out.at(5, 10), 100);
    EXPECT_EQ(out.at(35, 10), 150);
    EXPECT_LT(out.at(19, 10), 100); // the dark side of the edge darker
    EXPECT_GT(out.at(20, 10), 150); // the light side lighter
}

} // namespace
