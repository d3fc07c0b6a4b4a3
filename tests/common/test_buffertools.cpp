/*
 * Checks the conversion of pictures into raw data buffers, together with the row kernels, the
 * rotation test and the checksum behind it. A Picture supplies rows, a Store supplies a buffer
 * node with marked bytes behind it, and FIBitmapToDataBuffer is run between the two. Results are
 * compared with literal bytes, with plain per-pixel code in this file, or with zlib. The choice of
 * kernels and the captured log are shared by the whole program, so forEachKernels puts the best
 * kernels back at its end and the fixture clears the log before a test starts. An initial data
 * length of 0xDEAD tells a converter that ran and wrote nothing from one that never touched the
 * node.
 */
#include "common/Buffertools.h"
#include "tests/support/Logcapture.h"
#include "vellin/api/Vellinapis.h" // a buffer node of the library's, converted through a store

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// A picture in memory; every row is its own allocation so that the sanitizer
// sees a read past the end of a row.
class Picture : public TImageAccess {
public:
    // Rows are packed to whole bytes without padding and start at zero: 21 one-bit pixels take (21
    // + 7) / 8 = 3 bytes.
    Picture(int width, int height, int bitsPerPixel)
        : width_(width), height_(height), bpp_(bitsPerPixel),
          rows_(height, std::vector<uint8_t>((static_cast<size_t>(width) * bitsPerPixel + 7) / 8)) {}
    int Width() const override { return width_; }
    int Height() const override { return height_; }
    int BitsPerPixel() const override { return bpp_; }
    // The fault is raised before the range check, in place of returning the row, which lets a test
    // break a conversion at a chosen row.
    const uint8_t* ScanLine(int row) const override {
        if (row == throwAtRow)
            throw std::runtime_error("picture fault");
        return row >= 0 && row < height_ ? rows_[row].data() : nullptr;
    }
    // Offers this form for 24 bits only and answers false otherwise, so a picture of another depth
    // is convertible only through its scan lines. The caller provides room for Width() values.
    bool RGB565Line(int row, uint16_t* pixels) const override {
        if (bpp_ != 24)
            return false;
        const uint8_t* line = ScanLine(row);
        for (int x = 0; x < width_; ++x) { // blue, green, red
            const uint8_t* p = line + 3 * x;
            // Keeps the top 5, 6 and 5 bits: blue 8, green 4, red 8 become 1 in each field, which
            // is 0x0821.
            pixels[x] = static_cast<uint16_t>((p[2] >> 3) << 11 | (p[1] >> 2) << 5 | p[0] >> 3);
        }
        return true;
    }
    // The row is handed out for writing without a range check. A replacement must keep the length,
    // since readers take the size from the width and depth.
    std::vector<uint8_t>& row(int r) { return rows_[r]; }
    // Takes the low byte of each number, so a generator with a fixed seed gives the same picture
    // on each run. In one-bit rows the unused bits at the end become random too.
    void fill(std::mt19937& rng) {
        for (auto& r : rows_)
            for (auto& b : r)
                b = static_cast<uint8_t>(rng());
    }
    // The default matches no real row, so a picture is sound until a test sets this.
    int throwAtRow = -1;

private:
    int width_, height_, bpp_;
    std::vector<std::vector<uint8_t>> rows_;
};

// Marks bytes of the store that were never written. It differs from kGuard so that the two regions
// cannot be confused.
constexpr uint8_t kStale = 0x5A;
constexpr uint8_t kGuard = 0xA5;
constexpr size_t kGuardSize = 64;

// A node whose store is followed by a guard region that no converter may touch.
struct Store {
    // Store and guard are one allocation, and the node is told only of the first part. The node
    // points into this object's own vector, so a copied Store would still write to the first one;
    // keep each where it was made.
    explicit Store(size_t storeSize) : bytes(storeSize + kGuardSize, kStale), size(storeSize) {
        std::memset(bytes.data() + size, kGuard, kGuardSize);
        node.lpData = bytes.data();
        node.u32BufferSize = static_cast<uint32_t>(size);
        // A value no conversion here produces, so a test can see whether the length was set.
        node.u32DataLength = 0xDEAD;
    }
    // Copies the store without the guard, which guardIntact checks separately.
    std::vector<uint8_t> data() const { return {bytes.begin(), bytes.begin() + size}; }
    bool guardIntact() const {
        for (size_t i = size; i < bytes.size(); ++i)
            if (bytes[i] != kGuard)
                return false;
        return true;
    }
    std::vector<uint8_t> bytes;
    size_t size;
    TRawStore node{};
};

// Builds the exact log line expected for a store that is too small. The address is cut to its low
// 32 bits and printed as eight hex digits, so a null store appears as 00000000.
std::string cutLine(const void* store, uint32_t written, uint32_t needed) {
    char text[128];
    snprintf(text, sizeof(text), "[ERROR] Buffer (%08X) too small: %u of %u bytes written.\n\r",
             static_cast<uint32_t>(reinterpret_cast<uintptr_t>(store)), written, needed);
    return text;
}

// The diffusion as the rule states it, one pixel at a time.
void referenceDiffusion(std::vector<uint8_t>& buffer, int width, int height) {
    // The last row is left out, and the loop below leaves out the first and last columns, so a
    // picture of one row or two columns stays unchanged.
    for (int row = 0; row + 1 < height; ++row) {
        // The carry starts again at zero in each row; no error passes to the row below.
        int carry = 0;
        for (int col = 1; col + 1 < width; ++col) {
            uint8_t& pixel = buffer[static_cast<size_t>(row) * width + col];
            const int v = carry + pixel;
            // Rounds down to a multiple of 17. The carry is at most 16, so v is at most 271, q at
            // most 15 and the stored value at most 255; the cast to a byte loses nothing.
            const int q = v / 17;
            pixel = static_cast<uint8_t>(17 * q);
            carry = v - 17 * q;
        }
    }
}

// Joins the rows into one block. It copies Width() bytes a row, which is right only for pictures
// of 8 bits a pixel.
std::vector<uint8_t> pixels(const Picture& picture) {
    std::vector<uint8_t> all;
    for (int r = 0; r < picture.Height(); ++r)
        all.insert(all.end(), picture.ScanLine(r), picture.ScanLine(r) + picture.Width());
    return all;
}

// Runs check once with each set of row kernels this CPU offers.
template <typename Check> void forEachKernels(Check check) {
    const struct {
        TBufferKernels kernels;
        const char* name;
    } sets[] = {{TBufferKernels::Plain, "plain"}, {TBufferKernels::SSE2, "SSE2"}, {TBufferKernels::AVX2, "AVX2"}};
    for (const auto& set : sets) {
        // A refusal means the CPU lacks that set, which is skipped without failing the test.
        if (!BufferUseKernels(set.kernels))
            continue;
        SCOPED_TRACE(set.name);
        check();
    }
    // The choice outlives the test, so the best set is restored for those that follow. A failed
    // ASSERT inside check only leaves the lambda, so this line is still reached.
    BufferUseKernels(BufferBestKernels());
}

class BufferTest : public testing::Test {
protected:
    // Lines logged by an earlier test would otherwise break the comparisons of the whole log.
    void SetUp() override { testLog().Clear(); }
};

} // namespace

// ---- One bit per pixel ----

using BufferOneBit = BufferTest;

TEST_F(BufferOneBit, LeftmostPixelMovesFromBit7ToBit0) {
    struct Case {
        uint8_t in, out;
    } cases[] = {{0x80, 0x01}, {0xC4, 0x23}, {0x01, 0x80}, {0x0F, 0xF0}, {0xFF, 0xFF}, {0x00, 0x00}};
    // The order of the bits in a byte is reversed: 0xC4 is 11000100 and becomes 00100011, which is
    // 0x23.
    for (const Case& c : cases) {
        Picture picture(16, 1, 1);
        picture.row(0) = {c.in, 0x00};
        Store store(2);
        FIBitmapToDataBuffer(&picture, &store.node, PRF_8P1BYTE);
        EXPECT_EQ(store.data(), (std::vector<uint8_t>{c.out, 0x00})) << std::hex << int(c.in);
        EXPECT_EQ(store.node.u32DataLength, 2u);
    }
}

TEST_F(BufferOneBit, RowsNeverOverlapAndPadWhite) {
    struct Case {
        // rowBytes is the width rounded up to bytes, and advance is the distance to the next row,
        // rounded up to four bytes with PAD32. For 1400 pixels that is 175 and 176.
        int width;
        bool pad32;
        size_t rowBytes, advance;
    } cases[] = {
        {16, false, 2, 2},       {16, true, 2, 4},       {1872, false, 234, 234},    {1872, true, 234, 236},
        {1400, false, 175, 175}, {1400, true, 175, 176}, {1404, false, 176, 176},    {1404, true, 176, 176},
        {5, false, 1, 1},        {5, true, 1, 4},        {70001, false, 8751, 8751}, // wider than any fixed row buffer
    };
    std::mt19937 rng(7);
    forEachKernels([&] {
        for (const Case& c : cases) {
            SCOPED_TRACE(testing::Message() << "width " << c.width << (c.pad32 ? " PAD32" : ""));
            const int height = 3;
            Picture picture(c.width, height, 1);
            picture.fill(rng);
            // The 16 spare bytes are within the size the node reports, so a converter that writes
            // too far is caught here even though it respects the store's limit.
            Store store(height * c.advance + 16);
            store.node.u32NodeFlags = c.pad32 ? RSF_PAD32 : 0;
            FIBitmapToDataBuffer8P1Byte(&picture, &store.node, nullptr);

            // Stops at once when the length is wrong, because the checks below place the rows by
            // the same advance.
            ASSERT_EQ(store.node.u32DataLength, height * c.advance);
            for (int r = 0; r < height; ++r) {
                const uint8_t* in = picture.ScanLine(r);
                const uint8_t* out = store.bytes.data() + r * c.advance;
                int wrong = 0;
                // Input bit 7 - x % 8 is compared with output bit x % 8. Counting the differences
                // gives one message per row, not up to 70001.
                for (int x = 0; x < c.width; ++x)
                    wrong += ((in[x / 8] >> (7 - x % 8)) & 1) != ((out[x / 8] >> (x % 8)) & 1);
                EXPECT_EQ(wrong, 0) << "row " << r;
                // A set bit is white. At width 1404 these are bits 1404 to 1407; the picture's own
                // unused bits are random, so the converter has to set them itself.
                for (size_t x = c.width; x < c.rowBytes * 8; ++x)
                    EXPECT_TRUE((out[x / 8] >> (x % 8)) & 1) << "unused bit " << x << " of row " << r;
                for (size_t i = c.rowBytes; i < c.advance; ++i)
                    EXPECT_EQ(out[i], 0xFF) << "padding byte " << i << " of row " << r;
            }
            for (size_t i = height * c.advance; i < store.size; ++i)
                ASSERT_EQ(store.bytes[i], kStale) << "byte " << i << " after the rows";
        }
    });
}

TEST_F(BufferOneBit, OtherPicturesWriteNothing) {
    // A length of 0 in place of 0xDEAD shows that the converter ran and refused the depth.
    for (int bpp : {8, 24, 32}) {
        Picture picture(16, 4, bpp);
        Store store(256);
        FIBitmapToDataBuffer(&picture, &store.node, PRF_8P1BYTE);
        EXPECT_EQ(store.node.u32DataLength, 0u) << bpp;
        EXPECT_EQ(store.data(), std::vector<uint8_t>(256, kStale)) << bpp;
    }
}

// ---- Diffusion ----

using BufferDiffusion = BufferTest;

TEST_F(BufferDiffusion, RowsAreReducedToSixteenLevels) {
    // In the carry case 16 becomes 0 and carries 16; the next 255 gives 271, stored as 255 with 16
    // carried on, and the last column keeps its 7. White alone is 15 * 17 and carries nothing.
    struct Case {
        const char* name;
        int width, height;
        std::vector<uint8_t> in, out;
    } cases[] = {
        // carries 10, 13, 9 after columns 1, 2, 3; the last row stays
        {"ramp", 5, 2, {0, 10, 20, 30, 40, 1, 2, 3, 4, 5}, {0, 0, 17, 34, 40, 1, 2, 3, 4, 5}},
        {"white", 5, 2, {255, 255, 255, 255, 255, 9, 9, 9, 9, 9}, {255, 255, 255, 255, 255, 9, 9, 9, 9, 9}},
        {"one row", 4, 1, {10, 20, 30, 40}, {10, 20, 30, 40}},
        {"two columns", 2, 2, {10, 20, 30, 40}, {10, 20, 30, 40}},
        {"carry 16 into white",
         6,
         2,
         {1, 16, 255, 255, 255, 7, 0, 0, 0, 0, 0, 0},
         {1, 0, 255, 255, 255, 7, 0, 0, 0, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> buffer = c.in;
        EXPECT_TRUE(FIBErrorDiffusion16(buffer.data(), c.width, c.height));
        EXPECT_EQ(buffer, c.out) << c.name;

        // The converter diffuses while it copies: the same result.
        Picture picture(c.width, c.height, 8);
        // The picture is loaded with the same input, so the path that copies and the path that
        // works in place are held to one result.
        for (int r = 0; r < c.height; ++r)
            std::memcpy(picture.row(r).data(), c.in.data() + r * c.width, c.width);
        Store store(c.in.size());
        FIBitmapToDataBuffer(&picture, &store.node, PRF_1P1BYTE_PLAIN);
        EXPECT_EQ(store.data(), c.out) << c.name;
        EXPECT_EQ(store.node.u32DataLength, c.in.size()) << c.name;
    }
}

TEST_F(BufferDiffusion, MatchesStraightforwardVersion) {
    std::mt19937 rng(2024);
    // Values near the levels and near white reach the carry's limits.
    const uint8_t edges[] = {0, 1, 15, 16, 17, 18, 33, 34, 238, 239, 254, 255};
    std::vector<Picture> pictures;
    // One round in ten is 1000 to 2099 pixels wide, the others 1 to 150. Odd rounds use the edge
    // values and even ones random bytes, so the wide pictures here are random.
    for (int round = 0; round < 300; ++round) {
        // Mostly short rows; some panel-wide ones carry a sum over many blocks.
        const int width = round % 10 ? 1 + static_cast<int>(rng() % 150) : 1000 + static_cast<int>(rng() % 1100);
        // The reference is good only until the next emplace_back, which may move the pictures; it
        // is not used beyond this pass of the loop.
        Picture& picture = pictures.emplace_back(width, 1 + static_cast<int>(rng() % 5), 8);
        for (int r = 0; r < picture.Height(); ++r)
            for (auto& b : picture.row(r))
                b = round % 2 ? edges[rng() % std::size(edges)] : static_cast<uint8_t>(rng());
    }
    // Every width up to 200: each kernel's tail, after its last whole block, at every length, for
    // a pair of rows and a row alone.
    for (int width = 1; width <= 200; ++width) {
        // Of the four rows three are diffused, since the last is exempt; that is what gives a
        // kernel one pair and one single row.
        Picture& picture = pictures.emplace_back(width, 4, 8);
        for (int r = 0; r < 3; ++r)
            for (auto& b : picture.row(r))
                b = (width + r) % 2 ? edges[rng() % std::size(edges)] : static_cast<uint8_t>(rng());
    }
    // The largest sums: a carry of 16 followed by white, all along the rows (and into the tail).
    for (int width : {2101, 2110}) {
        Picture& white = pictures.emplace_back(width, 4, 8);
        for (int r = 0; r < 3; ++r) {
            white.row(r).assign(width, 255);
            white.row(r)[1] = 16;
        }
    }

    // The pictures are built beforehand, so each set of kernels works on identical data.
    forEachKernels([&] {
        for (const Picture& picture : pictures) {
            const int width = picture.Width(), height = picture.Height();
            std::vector<uint8_t> expected = pixels(picture);
            referenceDiffusion(expected, width, height);

            std::vector<uint8_t> inPlace = pixels(picture);
            ASSERT_TRUE(FIBErrorDiffusion16(inPlace.data(), width, height));
            ASSERT_EQ(inPlace, expected) << width << " x " << height;

            // The store has exactly the size of the result, so no room is left for a kernel that
            // writes whole blocks past the last pixel.
            Store store(expected.size());
            FIBitmapToDataBuffer1P1Byte(&picture, &store.node, nullptr);
            ASSERT_EQ(store.data(), expected) << width << " x " << height;
        }
    });
}

TEST_F(BufferDiffusion, MissingBufferFails) {
    // With two rows there is one to diffuse, so a null buffer is an error. A single row is the
    // exempt last one, and the call succeeds without needing the buffer.
    EXPECT_FALSE(FIBErrorDiffusion16(nullptr, 5, 2));
    EXPECT_TRUE(FIBErrorDiffusion16(nullptr, 5, 1)); // nothing to work on
}

// ---- Test patterns ----

using BufferPattern = BufferTest;

TEST_F(BufferPattern, BlocksInFourBands) {
    Picture picture(400, 400, 8);
    Store store(400 * 400);
    // Both pattern flags are set on purpose: the blocks take precedence over the stripes.
    _TCONVERT_COTRL_FLAG request{CCF_TEST_BLOCKS | CCF_TEST_STRIPES, DM_GRAY_256, 0.0, nullptr};
    FIBitmapToDataBuffer(&picture, &store.node, PRF_1P1BYTE, &request);
    ASSERT_EQ(store.node.u32DataLength, 400u * 400u);
    const uint8_t top[] = {0, 17, 34, 51}, bottom[] = {204, 221, 238, 255};
    int wrong = 0;
    for (int r = 0; r < 400; ++r)
        for (int c = 0; c < 400; ++c) {
            // A block's level is (band of the row * 4 + band of the column) * 17. Row 150, column
            // 250 is in bands 1 and 2 and gives 6 * 17 = 102. The outer bands come from literal
            // values.
            const uint8_t expected = r < 100 ? top[c / 100] : r >= 300 ? bottom[c / 100] : (r / 100 * 4 + c / 100) * 17;
            wrong += store.bytes[r * 400 + c] != expected;
        }
    EXPECT_EQ(wrong, 0);
}

TEST_F(BufferPattern, SmallAndUnevenBlocks) {
    struct Case {
        int width, height;
        std::vector<uint8_t> out;
    } cases[] = {
        {1, 1, {0}},
        {3, 2, {0, 17, 34, 68, 85, 102}}, // under 4 pixels: a band per row and column
        {5, 1, {0, 17, 34, 51, 0}},       // band 1 pixel; the fifth column wraps
        {9, 1, {0, 0, 17, 17, 34, 34, 51, 51, 0}},
    };
    for (const Case& c : cases) {
        Picture picture(c.width, c.height, 8);
        Store store(c.out.size());
        _TCONVERT_COTRL_FLAG request{CCF_TEST_BLOCKS, DM_GRAY_256, 0.0, nullptr};
        FIBitmapToDataBuffer(&picture, &store.node, PRF_1P1BYTE_PLAIN, &request);
        EXPECT_EQ(store.data(), c.out) << c.width << " x " << c.height;
    }
}

TEST_F(BufferPattern, StripesAlternateBlackAndWhite) {
    for (auto format : {PRF_1P1BYTE, PRF_1P1BYTE_PLAIN}) {
        Picture picture(6, 3, 8);
        std::mt19937 rng(1);
        // The random content must not show in the result; the stripes depend on the column alone,
        // with even columns black.
        picture.fill(rng);
        Store store(18);
        _TCONVERT_COTRL_FLAG request{CCF_TEST_STRIPES, DM_GRAY_256, 0.0, nullptr};
        FIBitmapToDataBuffer(&picture, &store.node, format, &request);
        const std::vector<uint8_t> row{0, 255, 0, 255, 0, 255};
        std::vector<uint8_t> expected;
        for (int r = 0; r < 3; ++r)
            expected.insert(expected.end(), row.begin(), row.end());
        EXPECT_EQ(store.data(), expected) << format;
    }
}

// ---- Row-pair interleave ----

using BufferInterleave = BufferTest;

TEST_F(BufferInterleave, RowsArePairedAndAnOddLastRowIsDropped) {
    struct Case {
        // The sizes cover an odd height, an even height, a width beyond whole 16-byte and 32-byte
        // blocks, and a picture without even one pair.
        int width, height;
    } cases[] = {{4, 3}, {4, 4}, {37, 5}, {1, 1}};
    forEachKernels([&] {
        for (const Case& c : cases) {
            SCOPED_TRACE(testing::Message() << c.width << " x " << c.height);
            Picture picture(c.width, c.height, 8);
            for (int r = 0; r < c.height; ++r)
                for (int x = 0; x < c.width; ++x)
                    picture.row(r)[x] = static_cast<uint8_t>(r * 50 + x + 1); // not on the 16 levels
            Store store(static_cast<size_t>(c.width) * c.height);
            _TCONVERT_COTRL_FLAG request{CCF_DSD, DM_GRAY_256, 0.0, nullptr};
            FIBitmapToDataBuffer(&picture, &store.node, PRF_1P1BYTE, &request);

            // The place of an odd last row keeps the stale value, since nothing is written there.
            std::vector<uint8_t> expected(store.size, kStale);
            for (int pair = 0; pair < c.height / 2; ++pair)
                for (int x = 0; x < c.width; ++x) {
                    // At width 4, pixel 1 of rows 2 and 3 goes to bytes 10 and 11: the pair starts
                    // at 2 * 1 * 4 = 8, and each column takes two bytes.
                    expected[(2 * pair * c.width) + 2 * x] = picture.row(2 * pair)[x];
                    expected[(2 * pair * c.width) + 2 * x + 1] = picture.row(2 * pair + 1)[x];
                }
            EXPECT_EQ(store.data(), expected);
            // The length counts the dropped row as well: 4 by 3 reports 12 bytes although only 8
            // are written.
            EXPECT_EQ(store.node.u32DataLength, store.size);
        }
    });
}

// ---- RGB565 ----

using BufferRGB565 = BufferTest;

TEST_F(BufferRGB565, HighByteFirst) {
    struct Case {
        uint8_t blue, green, red;
        uint8_t high, low;
    } cases[] = {{0, 0, 255, 0xF8, 0x00},
                 {0, 255, 0, 0x07, 0xE0},
                 {255, 0, 0, 0x00, 0x1F},
                 {255, 255, 255, 0xFF, 0xFF},
                 {0x08, 0x04, 0x08, 0x08, 0x21}};
    // Two equal rows show that the second follows the first without a gap.
    Picture picture(static_cast<int>(std::size(cases)), 2, 24);
    for (int r = 0; r < 2; ++r)
        for (size_t i = 0; i < std::size(cases); ++i) {
            picture.row(r)[3 * i] = cases[i].blue;
            picture.row(r)[3 * i + 1] = cases[i].green;
            picture.row(r)[3 * i + 2] = cases[i].red;
        }
    Store store(std::size(cases) * 2 * 2);
    FIBitmapToDataBuffer(&picture, &store.node, PRF_RGB565);
    std::vector<uint8_t> expected;
    for (int r = 0; r < 2; ++r)
        for (const Case& c : cases) {
            expected.push_back(c.high);
            expected.push_back(c.low);
        }
    EXPECT_EQ(store.data(), expected);
    EXPECT_EQ(store.node.u32DataLength, store.size);
}

TEST_F(BufferRGB565, ScanLinesOfThreeAndFourBytes) {
    std::mt19937 rng(9);
    // Every width to past the kernels' blocks of 16 pixels and their reads of up to 64 bytes, and a panel's.
    std::vector<int> widths;
    for (int width = 1; width <= 72; ++width)
        widths.push_back(width);
    widths.push_back(1872);
    forEachKernels([&] {
        for (int bpp : {24, 32})
            for (int width : widths) {
                std::vector<uint8_t> line(static_cast<size_t>(width) * bpp / 8); // exactly one row
                for (auto& b : line)
                    b = static_cast<uint8_t>(rng());
                std::vector<uint16_t> got(width);
                // This function yields 16-bit numbers in the machine's own order, so they are
                // compared as values. The byte order is the converter's work and is checked
                // further down.
                ASSERT_TRUE(BufferBGRToRGB565(line.data(), bpp, got.data(), width));
                int wrong = 0;
                for (int x = 0; x < width; ++x) {
                    const uint8_t* p = line.data() + x * bpp / 8;
                    wrong += got[x] != ((p[2] >> 3) << 11 | (p[1] >> 2) << 5 | p[0] >> 3);
                }
                EXPECT_EQ(wrong, 0) << bpp << " bits, width " << width;
            }

        // The converter writes every value high byte first.
        Picture picture(53, 3, 24);
        picture.fill(rng);
        Store store(53 * 3 * 2);
        FIBitmapToDataBuffer(&picture, &store.node, PRF_RGB565);
        std::vector<uint16_t> row(53);
        int wrong = 0;
        for (int r = 0; r < 3; ++r) {
            // The expected values come from the picture's own per-pixel code, not from the kernels
            // under test.
            picture.RGB565Line(r, row.data());
            for (int x = 0; x < 53; ++x)
                wrong += store.bytes[(r * 53 + x) * 2] != row[x] >> 8 ||
                         store.bytes[(r * 53 + x) * 2 + 1] != (row[x] & 0xFF);
        }
        EXPECT_EQ(wrong, 0);

        // Colour rows of 3 and 4 bytes go to the store in one pass, at every width's tail.
        for (int bpp : {24, 32})
            for (int width : widths) {
                // A 32-bit picture answers false to RGB565Line, yet its conversion is expected to
                // succeed from the scan lines.
                Picture colour(width, 2, bpp);
                colour.fill(rng);
                Store bytes(static_cast<size_t>(width) * 2 * 2);
                FIBitmapToDataBuffer(&colour, &bytes.node, PRF_RGB565);
                int off = 0;
                for (int r = 0; r < 2; ++r)
                    for (int x = 0; x < width; ++x) {
                        const uint8_t* p = colour.ScanLine(r) + x * bpp / 8;
                        const int v = (p[2] >> 3) << 11 | (p[1] >> 2) << 5 | p[0] >> 3;
                        off += bytes.bytes[(r * width + x) * 2] != v >> 8 ||
                               bytes.bytes[(r * width + x) * 2 + 1] != (v & 0xFF);
                    }
                EXPECT_EQ(off, 0) << bpp << " bits, width " << width;
                // Two rows of two bytes a pixel make four bytes for each column.
                EXPECT_EQ(bytes.node.u32DataLength, static_cast<uint32_t>(width) * 4);
            }
    });
    uint16_t pixel;
    // Depths other than 24 and 32 are refused, and the caller learns of it by the return value.
    EXPECT_FALSE(BufferBGRToRGB565(reinterpret_cast<const uint8_t*>("abcd"), 8, &pixel, 1));
    EXPECT_FALSE(BufferBGRToRGB565(reinterpret_cast<const uint8_t*>("abcd"), 16, &pixel, 1));
}

TEST_F(BufferRGB565, PictureWithoutRGB565FormWritesNothing) {
    Picture picture(4, 2, 8);
    // The store would hold the full 4 * 2 * 2 bytes, so the empty result is due to the picture's
    // depth and not to a lack of room.
    Store store(16);
    FIBitmapToDataBuffer(&picture, &store.node, PRF_RGB565);
    EXPECT_EQ(store.node.u32DataLength, 0u);
    EXPECT_EQ(store.data(), std::vector<uint8_t>(16, kStale));
}

// ---- Store limits, faults and dispatch ----

using BufferStore = BufferTest;

namespace {

// One way of converting, with the picture it needs and the size of its full result. The tests
// below divide needed by height to get the bytes of a row, so it has to be an exact multiple.
struct Conversion {
    const char* name;
    _TPixelRAWDataFormat format;
    uint32_t flags, nodeFlags;
    int width, height, bpp;
    uint32_t needed; // bytes of the full result
};

// Six rows throughout, which is three whole pairs. The 21 one-bit pixels take 3 bytes a row, or 4
// with PAD32, and RGB565 takes 2 bytes a pixel.
const Conversion kConversions[] = {
    {"one bit", PRF_8P1BYTE, 0, 0, 21, 6, 1, 6 * 3},
    {"one bit PAD32", PRF_8P1BYTE, 0, RSF_PAD32, 21, 6, 1, 6 * 4},
    {"one byte", PRF_1P1BYTE, 0, 0, 37, 6, 8, 37 * 6},
    {"blocks", PRF_1P1BYTE_PLAIN, CCF_TEST_BLOCKS, 0, 37, 6, 8, 37 * 6},
    {"pairs", PRF_1P1BYTE, CCF_DSD, 0, 37, 6, 8, 37 * 6},
    {"rgb565", PRF_RGB565, 0, 0, 37, 6, 24, 37 * 6 * 2},
};

} // namespace

TEST_F(BufferStore, TooSmallStoreIsCutAndLogged) {
    std::mt19937 rng(3);
    for (const Conversion& c : kConversions) {
        Picture picture(c.width, c.height, c.bpp);
        picture.fill(rng);
        _TCONVERT_COTRL_FLAG request{c.flags, DM_GRAY_256, 0.0, nullptr};
        testLog().Clear();
        // An exactly fitting store gives the reference for the cut ones and proves that a full
        // store alone is no reason to log.
        Store full(c.needed);
        full.node.u32NodeFlags = c.nodeFlags;
        FIBitmapToDataBuffer(&picture, &full.node, c.format, &request);
        ASSERT_EQ(full.node.u32DataLength, c.needed) << c.name;
        ASSERT_TRUE(testLog().lines().empty()) << c.name << ": a store that fits is not logged";

        // Cut inside a row, on a row boundary, and with no room at all.
        for (uint32_t size : {c.needed / 2 + 1, c.needed / c.height * (c.height / 2), 1u, 0u}) {
            SCOPED_TRACE(testing::Message() << c.name << ", store of " << size);
            testLog().Clear();
            Store cut(size);
            cut.node.u32NodeFlags = c.nodeFlags;
            FIBitmapToDataBuffer(&picture, &cut.node, c.format, &request);
            EXPECT_TRUE(cut.guardIntact());
            EXPECT_EQ(cut.node.u32DataLength, size);
            // A cut result is the beginning of the full one, byte for byte, and not a conversion
            // of fewer columns or rows.
            EXPECT_EQ(cut.data(), std::vector<uint8_t>(full.bytes.begin(), full.bytes.begin() + size));
            // Exactly one line is logged per conversion, naming both what was written and what the
            // whole picture needs.
            EXPECT_EQ(testLog().lines(), std::vector<std::string>{cutLine(cut.bytes.data(), size, c.needed)});
        }
    }
}

TEST_F(BufferStore, MissingStoreIsLogged) {
    Picture picture(8, 2, 8);
    // The lpData pointer is null while other fields are not zero. The conversion must report 0 of
    // 8 * 2 = 16 bytes and write nothing.
    _TIMAGE_BUFFER_NODE node{nullptr, 0, 100, 7, 0};
    FIBitmapToDataBuffer(&picture, &node, PRF_1P1BYTE_PLAIN);
    EXPECT_EQ(node.u32DataLength, 0u);
    EXPECT_EQ(testLog().lines(), std::vector<std::string>{cutLine(nullptr, 0, 16)});
}

TEST_F(BufferStore, FaultKeepsWhatWasWritten) {
    std::mt19937 rng(4);
    for (const Conversion& c : kConversions) {
        Picture picture(c.width, c.height, c.bpp);
        picture.fill(rng);
        _TCONVERT_COTRL_FLAG request{c.flags, DM_GRAY_256, 0.0, nullptr};
        if (c.flags & CCF_TEST_BLOCKS)
            continue; // patterns do not read the picture
        Store full(c.needed);
        full.node.u32NodeFlags = c.nodeFlags;
        FIBitmapToDataBuffer(&picture, &full.node, c.format, &request);

        // The rows before the fault are complete; rows interleaved in pairs keep whole pairs.
        for (int fault : {1, 2}) {
            // The exception must not leave the converter: the call below returns normally and the
            // node still gets a length.
            picture.throwAtRow = fault;
            Store broken(c.needed);
            broken.node.u32NodeFlags = c.nodeFlags;
            FIBitmapToDataBuffer(&picture, &broken.node, c.format, &request);
            // With pairs, a fault at row 1 spoils the first pair and keeps 0 rows, while one at
            // row 2 keeps the first 2. Other conversions keep each row before the fault.
            const int rows = c.flags & CCF_DSD ? fault / 2 * 2 : fault;
            const uint32_t kept = c.needed / c.height * rows;
            EXPECT_EQ(broken.node.u32DataLength, kept) << c.name << ", fault at row " << fault;
            EXPECT_EQ(std::vector<uint8_t>(broken.bytes.begin(), broken.bytes.begin() + kept),
                      std::vector<uint8_t>(full.bytes.begin(), full.bytes.begin() + kept))
                << c.name << ", fault at row " << fault;
        }
        // A fault is not reported in the log, in contrast to a store that is too small.
        EXPECT_TRUE(testLog().lines().empty()) << c.name;
    }
}

TEST_F(BufferStore, EmptyOrNarrowPicturesWriteNothing) {
    struct Case {
        const char* name;
        _TPixelRAWDataFormat format;
        uint32_t flags;
        int width, height, bpp;
    } cases[] = {
        {"no width", PRF_1P1BYTE_PLAIN, 0, 0, 4, 8},      {"no height", PRF_8P1BYTE, 0, 8, 0, 1},
        {"no rgb rows", PRF_RGB565, 0, 4, 0, 24},         {"no pairs", PRF_1P1BYTE, CCF_DSD, 0, 2, 8},
        {"one-bit bytes", PRF_1P1BYTE_PLAIN, 0, 8, 2, 1}, {"one-bit pairs", PRF_1P1BYTE, CCF_DSD, 8, 2, 1},
    };
    for (const Case& c : cases) {
        Picture picture(c.width, c.height, c.bpp);
        Store store(64);
        _TCONVERT_COTRL_FLAG request{c.flags, DM_GRAY_256, 0.0, nullptr};
        FIBitmapToDataBuffer(&picture, &store.node, c.format, &request);
        // The length is set to 0 in these cases, unlike the formats without a converter below,
        // which leave the node as it was.
        EXPECT_EQ(store.node.u32DataLength, 0u) << c.name;
        EXPECT_EQ(store.data(), std::vector<uint8_t>(64, kStale)) << c.name;
    }
}

TEST_F(BufferStore, DispatchByFormat) {
    Picture picture(4, 2, 8);
    picture.row(0) = {1, 2, 3, 4};
    picture.row(1) = {5, 6, 7, 8};
    const _TCONVERT_COTRL_FLAG dsd{CCF_DSD, DM_GRAY_256, 0.0, nullptr};
    // In the plain result 2 becomes 0 with carry 2 and 3 + 2 becomes 0, while the row's ends and
    // the last row stay. The paired result holds the raw values, as pairing does not diffuse.
    const std::vector<uint8_t> plain{1, 0, 0, 4, 5, 6, 7, 8}, paired{1, 5, 2, 6, 3, 7, 4, 8}, untouched(8, kStale);
    struct Case {
        const char* name;
        // An int and not the enumeration, so that the table can hold a value the enumeration does
        // not name.
        int format;
        const _TCONVERT_COTRL_FLAG* request;
        const std::vector<uint8_t>& out;
        uint32_t length;
    } cases[] = {
        {"bytes", PRF_1P1BYTE, nullptr, plain, 8},
        {"bytes, paired", PRF_1P1BYTE, &dsd, paired, 8},
        {"plain ignores pairing", PRF_1P1BYTE_PLAIN, &dsd, plain, 8},
        {"four bytes has no converter", PRF_4BYTE, nullptr, untouched, 0xDEAD},
        {"unknown format", 99, nullptr, untouched, 0xDEAD},
    };
    for (const Case& c : cases) {
        Store store(8);
        FIBitmapToDataBuffer(&picture, &store.node, static_cast<_TPixelRAWDataFormat>(c.format), c.request);
        EXPECT_EQ(store.data(), c.out) << c.name;
        EXPECT_EQ(store.node.u32DataLength, c.length) << c.name;
    }
    Store store(8);
    // A null picture ends the call before the length is touched, so the node keeps its 0xDEAD.
    FIBitmapToDataBuffer(nullptr, &store.node, PRF_1P1BYTE);
    EXPECT_EQ(store.node.u32DataLength, 0xDEADu);
}

// ---- Orientation and checksum ----

TEST(BufferRotate, OnlyDifferentOrientationsRotate) {
    struct Case {
        int w1, h1, w2, h2;
        bool rotate;
    } cases[] = {
        {1872, 1404, 1404, 1872, true}, {1872, 1404, 800, 600, false}, {600, 800, 1404, 1872, false},
        {1404, 1872, 800, 600, true},   {100, 100, 800, 600, true},    {800, 600, 100, 100, true},
        {100, 100, 50, 50, true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(MTIsNeedRotate(c.w1, c.h1, c.w2, c.h2), c.rotate)
            << c.w1 << "x" << c.h1 << " -> " << c.w2 << "x" << c.h2;
}

TEST(BufferCRC, KnownValuesAndContinuation) {
    EXPECT_EQ(BufferCRC32(0, "abc", 3), 0x352441C2u);
    EXPECT_EQ(BufferCRC32(0, "123456789", 9), 0xCBF43926u);
    // A null pointer returns the running checksum unchanged, whatever the length.
    EXPECT_EQ(BufferCRC32(0x12345678u, nullptr, 10), 0x12345678u);

    std::vector<uint8_t> data(10000);
    std::mt19937 rng(5);
    for (auto& b : data)
        b = static_cast<uint8_t>(rng());
    const uint32_t whole = BufferCRC32(0, data.data(), static_cast<uint32_t>(data.size()));
    // A checksum passed back as the first argument carries on where it stopped. The splits at 0
    // and 10000 leave one part empty, which must not alter the value.
    for (uint32_t split : {0u, 1u, 3u, 4096u, 9999u, 10000u}) {
        const uint32_t first = BufferCRC32(0, data.data(), split);
        EXPECT_EQ(BufferCRC32(first, data.data() + split, static_cast<uint32_t>(data.size()) - split), whole) << split;
    }
}

TEST(BufferCRC, TheFoldingKernelAgreesWithZlibAtEveryLengthAndPlace) {
    // The 64 extra bytes leave room for the largest offset, 15, in front of the longest run of
    // 4096.
    std::vector<uint8_t> data(4096 + 64);
    std::mt19937 rng(11);
    for (auto& b : data)
        b = static_cast<uint8_t>(rng());
    // Lengths around the kernel's steps (64-byte rounds, 16-byte blocks, the zlib tail), at every alignment.
    for (uint32_t offset = 0; offset < 16; ++offset)
        for (uint32_t length :
             {0u, 1u, 15u, 16u, 63u, 64u, 65u, 79u, 80u, 127u, 128u, 129u, 191u, 255u, 256u, 1000u, 4095u, 4096u}) {
            const uint8_t* p = data.data() + offset;
            // A random start value checks that the kernel folds in an earlier checksum correctly,
            // not just a start at zero.
            const uint32_t seed = rng();
            EXPECT_EQ(BufferCRC32(seed, p, length), static_cast<uint32_t>(crc32(seed, p, length)))
                << "offset " << offset << ", length " << length;
        }
    // All zeros and all ones: the carries of the reduction.
    for (uint8_t fill : {uint8_t{0x00}, uint8_t{0xFF}}) {
        std::vector<uint8_t> same(1 << 16, fill);
        EXPECT_EQ(BufferCRC32(0, same.data(), static_cast<uint32_t>(same.size())),
                  static_cast<uint32_t>(crc32(0, same.data(), static_cast<uInt>(same.size()))));
    }
    // With the plain kernels chosen the result is zlib's own, and the same.
    ASSERT_TRUE(BufferUseKernels(TBufferKernels::Plain));
    const uint32_t plain = BufferCRC32(0, data.data(), 4096);
    ASSERT_TRUE(BufferUseKernels(BufferBestKernels()));
    EXPECT_EQ(BufferCRC32(0, data.data(), 4096), plain);
}
