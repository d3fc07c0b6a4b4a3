/*
 * Checks TBitmap through its public interface, using both bitmaps that own their rows and bitmaps
 * wrapped around a vector the test keeps. Owned rows are padded to a multiple of four bytes, while
 * a wrapped bitmap keeps the stride it was given, so the tests compute offsets from the stride and
 * not from the width. A wrapped bitmap writes straight into the caller's memory until a resize or
 * a change of format detaches it, and several tests compare that memory afterwards to prove it.
 * The pixel format has to be set before the size in the owned cases, since it decides the stride
 * and the palette.
 */
#include "common/Vclbitmap.h"

#include <gtest/gtest.h>

#include <cstring>
#include <utility>
#include <vector>

namespace {

// Evaluated while compiling, so inserting or reordering an enumerator stops the build. pf4bit,
// pf15bit, pf16bit and pf32bit are not pinned by number here.
static_assert(pfDevice == 0 && pf1bit == 1 && pf8bit == 3 && pf24bit == 6 && pfCustom == 8,
              "the ordinals are logged and must match the original enumeration");

// Red goes in the lowest byte, so rgb(0x30, 0x20, 0x10) is 0x102030. Arguments must lie in 0 to
// 255, because nothing is masked and a larger value would spill into the next channel.
TColor rgb(int r, int g, int b) {
    return r | g << 8 | b << 16;
}

// Walks the whole stride, so padding bytes count as well as pixels. The bitmap must have real
// rows, as the result of ScanLine is read without a null check; with no rows the answer is true.
bool allZero(const TBitmap& bmp) {
    for (int y = 0; y < bmp.Height(); ++y)
        for (int i = 0; i < bmp.Stride(); ++i)
            if (bmp.ScanLine(y)[i] != 0)
                return false;
    return true;
}

TEST(BitmapTest, BitmapFormatsGiveBitsAndStride) {
    struct Case {
        TPixelFormat pf;
        int bpp;
        int stride[4]; // widths 1, 3, 5, 33
    };
    // The bits of a row are rounded up to whole 32-bit units: 33 pixels of 1 bit need 8 bytes, and
    // 5 pixels of 24 bits need 15 bytes and take 16. pf15bit occupies 16 bits a pixel.
    const Case cases[] = {
        {pf1bit, 1, {4, 4, 4, 8}},       {pf4bit, 4, {4, 4, 4, 20}},    {pf8bit, 8, {4, 4, 8, 36}},
        {pf15bit, 16, {4, 8, 12, 68}},   {pf16bit, 16, {4, 8, 12, 68}}, {pf24bit, 24, {4, 12, 16, 100}},
        {pf32bit, 32, {4, 12, 20, 132}}, {pfDevice, 0, {0, 0, 0, 0}},   {pfCustom, 0, {0, 0, 0, 0}},
    };
    const int widths[] = {1, 3, 5, 33};
    for (const Case& c : cases) {
        for (int i = 0; i < 4; ++i) {
            SCOPED_TRACE(testing::Message() << "format " << c.pf << " width " << widths[i]);
            TBitmap bmp;
            bmp.SetPixelFormat(c.pf);
            // The size is accepted even for pfDevice and pfCustom; they report the width and
            // height but have no bit depth, no stride and no rows.
            ASSERT_TRUE(bmp.SetSize(widths[i], 3));
            EXPECT_EQ(bmp.BitsPerPixel(), c.bpp);
            EXPECT_EQ(bmp.Stride(), c.stride[i]);
            EXPECT_EQ(bmp.Width(), widths[i]);
            EXPECT_EQ(bmp.Height(), 3);
            if (c.bpp == 0) {
                EXPECT_EQ(bmp.ScanLine(0), nullptr);
                continue;
            }
            EXPECT_EQ(bmp.ScanLine(2) - bmp.ScanLine(0), 2 * c.stride[i]);
            EXPECT_TRUE(allZero(bmp));
            for (int y = 0; y < 3; ++y) // every padded row is there to write
                std::memset(bmp.ScanLine(y), 0xFF, static_cast<size_t>(bmp.Stride()));
        }
    }
}

TEST(BitmapTest, BitmapWrapAddressesRowsTopDown) {
    // The stride is 17 bytes, neither the packed 12 nor a multiple of four, so a row address
    // computed from the width or from the padded size would miss.
    const int width = 4, height = 3, stride = 3 * width + 5; // a stride no DIB would have
    std::vector<uint8_t> memory(stride * height, 0);
    TBitmap bmp = TBitmap::Wrap(memory.data(), width, height, stride, pf24bit);
    ASSERT_TRUE(bmp.IsWrapped());
    EXPECT_EQ(bmp.Stride(), stride);
    EXPECT_EQ(bmp.ScanLine(0), memory.data());
    EXPECT_EQ(bmp.ScanLine(2), memory.data() + 2 * stride);
    // The height is the first row out of range; it and a negative row both give null instead of an
    // address outside the memory.
    EXPECT_EQ(bmp.ScanLine(3), nullptr);
    EXPECT_EQ(bmp.ScanLine(-1), nullptr);

    bmp.ScanLine(0)[0] = 0xAA;
    EXPECT_EQ(memory[0], 0xAA);

    // Bytes B, G, R in memory are the colour R, G, B.
    uint8_t* pixel = memory.data() + stride + 3 * 2; // x 2, y 1
    // The pixel starts at byte 17 + 6 = 23. Its three values differ, so a swap of red and blue
    // would show.
    pixel[0] = 0x10;
    pixel[1] = 0x20;
    pixel[2] = 0x30;
    EXPECT_EQ(bmp.GetPixel(2, 1), rgb(0x30, 0x20, 0x10));
    ASSERT_TRUE(bmp.SetPixel(3, 2, rgb(0xFF, 0x80, 0x01)));
    // Pixel (3, 2) starts at byte 2 * 17 + 3 * 3 = 43, the last pixel of the last row.
    const uint8_t* last = memory.data() + 2 * stride + 9;
    EXPECT_EQ(std::vector<uint8_t>(last, last + 3), (std::vector<uint8_t>{0x01, 0x80, 0xFF}));
    // Coordinates equal to the width or height are just outside: reading answers clNone and
    // writing answers false.
    EXPECT_EQ(bmp.GetPixel(4, 0), clNone);
    EXPECT_FALSE(bmp.SetPixel(0, 3, 0));
}

TEST(BitmapTest, BitmapPixelsOfOtherFormats) {
    // 32 bits: B, G, R and a fourth byte left as it is.
    std::vector<uint8_t> memory = {1, 2, 3, 4, 5, 6, 7, 8};
    TBitmap bmp32 = TBitmap::Wrap(memory.data(), 2, 1, 8, pf32bit);
    EXPECT_EQ(bmp32.GetPixel(1, 0), rgb(7, 6, 5));
    ASSERT_TRUE(bmp32.SetPixel(0, 0, rgb(0x30, 0x20, 0x10)));
    EXPECT_EQ(memory, (std::vector<uint8_t>{0x10, 0x20, 0x30, 4, 5, 6, 7, 8}));

    // One bit: the leftmost pixel is the high bit.
    TBitmap bmp1;
    bmp1.SetPixelFormat(pf1bit);
    // Ten pixels spill into a second byte, so the lookup has to move to the next byte at x 8.
    bmp1.SetSize(10, 1);
    const TPaletteEntry blackRed[] = {{0, 0, 0, 0}, {255, 0, 0, 0}};
    ASSERT_EQ(bmp1.SetPaletteEntries(0, 2, blackRed), 2);
    // 0x81 sets bits 7 and 0, which are x 0 and x 7; 0x40 in the second byte sets bit 6, which is
    // x 9. Set bits select palette entry 1, red.
    bmp1.ScanLine(0)[0] = 0x81;
    bmp1.ScanLine(0)[1] = 0x40;
    const TColor red = rgb(255, 0, 0);
    const TColor expected1[] = {red, 0, 0, 0, 0, 0, 0, red, 0, red};
    for (int x = 0; x < 10; ++x)
        EXPECT_EQ(bmp1.GetPixel(x, 0), expected1[x]) << "x " << x;
    // The coordinates are valid here; it is the one-bit format that SetPixel refuses.
    EXPECT_FALSE(bmp1.SetPixel(0, 0, 0));

    // Four bits: the high nibble first; grey through the default palette.
    TBitmap bmp4;
    bmp4.SetPixelFormat(pf4bit);
    bmp4.SetSize(3, 1);
    // The nibbles are 1, 15 and 8, and the default grey is the index times 17, which gives 17, 255
    // and 136.
    bmp4.ScanLine(0)[0] = 0x1F;
    bmp4.ScanLine(0)[1] = 0x80;
    EXPECT_EQ(bmp4.GetPixel(0, 0), rgb(17, 17, 17));
    EXPECT_EQ(bmp4.GetPixel(1, 0), rgb(255, 255, 255));
    EXPECT_EQ(bmp4.GetPixel(2, 0), rgb(136, 136, 136));

    TBitmap bmp16;
    bmp16.SetPixelFormat(pf16bit);
    bmp16.SetSize(1, 1);
    // A 16-bit pixel inside the bitmap still reads as clNone, so this answer does not prove that
    // the coordinates were out of range.
    EXPECT_EQ(bmp16.GetPixel(0, 0), clNone);
}

TEST(BitmapTest, BitmapPaletteDefaultsAndClamping) {
    struct Case {
        TPixelFormat pf;
        int size;
        int index;
        uint8_t grey;
    };
    // The default palette is an even grey ramp from 0 to 255: steps of 255 for 2 entries, 17 for
    // 16 and 1 for 256. Entry 8 of 16 is therefore 136.
    const Case cases[] = {
        {pf1bit, 2, 0, 0},    {pf1bit, 2, 1, 255},     {pf4bit, 16, 1, 17},
        {pf4bit, 16, 8, 136}, {pf8bit, 256, 100, 100}, {pf8bit, 256, 255, 255},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "format " << c.pf << " entry " << c.index);
        TBitmap bmp;
        bmp.SetPixelFormat(c.pf);
        // 300 entries exceed the largest palette of 256, so all[c.size] exists and its value of 9
        // reveals a write past the palette's end.
        std::vector<TPaletteEntry> all(300, TPaletteEntry{9, 9, 9, 9});
        EXPECT_EQ(bmp.GetPaletteEntries(0, 300, all.data()), c.size);
        EXPECT_EQ(all[c.index].peRed, c.grey);
        EXPECT_EQ(all[c.index].peGreen, c.grey);
        EXPECT_EQ(all[c.index].peBlue, c.grey);
        EXPECT_EQ(all[c.index].peFlags, 0);
        EXPECT_EQ(all[c.size].peRed, 9); // nothing written past the palette

        // A count that runs past the end is cut to what remains, but a start outside the palette,
        // including a negative one, yields nothing at all.
        EXPECT_EQ(bmp.GetPaletteEntries(c.size - 1, 5, all.data()), 1);
        EXPECT_EQ(bmp.GetPaletteEntries(c.size, 1, all.data()), 0);
        EXPECT_EQ(bmp.GetPaletteEntries(-1, 3, all.data()), 0);
        EXPECT_EQ(bmp.GetPaletteEntries(0, 0, all.data()), 0);

        const TPaletteEntry mine[] = {{1, 2, 3, 4}, {5, 6, 7, 8}, {9, 10, 11, 12}};
        // Three entries are offered where two fit, so mine[0] and mine[1] land in the last two
        // places and mine[2] is dropped.
        EXPECT_EQ(bmp.SetPaletteEntries(c.size - 2, 3, mine), 2);
        EXPECT_EQ(bmp.SetPaletteEntries(c.size, 1, mine), 0);
        TPaletteEntry back[2] = {};
        ASSERT_EQ(bmp.GetPaletteEntries(c.size - 2, 2, back), 2);
        EXPECT_EQ(back[1].peRed, 5);
        EXPECT_EQ(back[1].peBlue, 7);
        EXPECT_EQ(back[1].peFlags, 8);

        // A change of format brings a fresh palette.
        bmp.SetPixelFormat(pf24bit);
        bmp.SetPixelFormat(c.pf);
        // The last entry held red 5 a moment ago; 255 shows the default ramp is back although the
        // format is the same as before.
        ASSERT_EQ(bmp.GetPaletteEntries(c.size - 1, 1, back), 1);
        EXPECT_EQ(back[0].peRed, 255);
    }
    for (TPixelFormat pf : {pfDevice, pf15bit, pf16bit, pf24bit, pf32bit, pfCustom}) {
        TBitmap bmp;
        bmp.SetPixelFormat(pf);
        TPaletteEntry e{};
        EXPECT_EQ(bmp.GetPaletteEntries(0, 1, &e), 0) << "format " << pf;
        EXPECT_EQ(bmp.SetPaletteEntries(0, 1, &e), 0) << "format " << pf;
    }
}

TEST(BitmapTest, BitmapSetSizeZeroesAndDetaches) {
    TBitmap bmp;
    bmp.SetPixelFormat(pf24bit);
    ASSERT_TRUE(bmp.SetSize(5, 4));
    // The fill covers all 16 bytes of a row, 15 of pixels and 1 of padding, so that the next
    // SetSize must clear the padding too.
    for (int y = 0; y < 4; ++y)
        std::memset(bmp.ScanLine(y), 0xAB, 16);
    ASSERT_TRUE(bmp.SetSize(5, 4));
    EXPECT_TRUE(allZero(bmp));
    ASSERT_TRUE(bmp.SetSize(7, 2));
    EXPECT_EQ(bmp.Stride(), 24);
    EXPECT_TRUE(allZero(bmp));
    EXPECT_FALSE(bmp.SetSize(-1, 2));
    // 2^30 pixels of 3 bytes come to 3221225472 bytes, above the int limit of 2147483647. Both
    // refusals leave the 7 by 2 bitmap as it was.
    EXPECT_FALSE(bmp.SetSize(1 << 30, 1)); // the row would not fit an int
    EXPECT_EQ(bmp.Width(), 7);
    EXPECT_EQ(bmp.Height(), 2);

    // Resizing or reformatting a wrapped bitmap leaves the caller's memory alone.
    std::vector<uint8_t> memory(12, 0x55);
    TBitmap wrapped = TBitmap::Wrap(memory.data(), 2, 2, 6, pf24bit);
    wrapped.SetPixelFormat(pf24bit); // the same format: still wrapped
    EXPECT_TRUE(wrapped.IsWrapped());
    // Even an unchanged size detaches the bitmap. The stride goes from the caller's packed 6 bytes
    // to the padded 8.
    ASSERT_TRUE(wrapped.SetSize(2, 2));
    EXPECT_FALSE(wrapped.IsWrapped());
    EXPECT_EQ(wrapped.Stride(), 8);
    EXPECT_TRUE(allZero(wrapped));
    std::memset(wrapped.ScanLine(0), 0xEE, 8);

    TBitmap reformatted = TBitmap::Wrap(memory.data(), 2, 2, 6, pf24bit);
    reformatted.SetPixelFormat(pf8bit);
    EXPECT_FALSE(reformatted.IsWrapped());
    EXPECT_EQ(reformatted.Width(), 2);
    EXPECT_EQ(reformatted.Stride(), 4);
    EXPECT_TRUE(allZero(reformatted));
    // Writing into the detached rows makes the comparison below meaningful: had either bitmap
    // still shared the memory, some of the 0x55 bytes would now be 0xEE.
    std::memset(reformatted.ScanLine(1), 0xEE, 4);
    EXPECT_EQ(memory, std::vector<uint8_t>(12, 0x55));
}

TEST(BitmapTest, BitmapSetSizeForOverwriteKeepsMemoryAndZeroesOnlyPadding) {
    TBitmap bmp;
    bmp.SetPixelFormat(pf24bit);
    ASSERT_TRUE(bmp.SetSizeForOverwrite(5, 4)); // rows of 15 bytes in 16
    EXPECT_EQ(bmp.Stride(), 16);
    for (int y = 0; y < 4; ++y)
        EXPECT_EQ(bmp.ScanLine(y)[15], 0) << "the padding of row " << y;
    for (int y = 0; y < 4; ++y)
        std::memset(bmp.ScanLine(y), 0xAB, 15);
    // Address and content are both compared. Callers may rely on the old pixels only when the size
    // is unchanged and the bitmap owns its rows.
    const uint8_t* before = bmp.ScanLine(0);
    ASSERT_TRUE(bmp.SetSizeForOverwrite(5, 4));
    EXPECT_EQ(bmp.ScanLine(0), before) << "the same size keeps its memory";
    EXPECT_EQ(bmp.ScanLine(3)[14], 0xAB) << "and what it held";
    ASSERT_TRUE(bmp.SetSizeForOverwrite(7, 2));
    EXPECT_EQ(bmp.Width(), 7);
    EXPECT_EQ(bmp.Stride(), 24);
    // Seven pixels take 21 bytes, so index 21 is the first padding byte of the 24-byte row.
    EXPECT_EQ(bmp.ScanLine(1)[21], 0);
    EXPECT_FALSE(bmp.SetSizeForOverwrite(-1, 2));
    EXPECT_FALSE(bmp.SetSizeForOverwrite(1 << 30, 1));
    EXPECT_EQ(bmp.Width(), 7) << "a refused size changes nothing";

    // A wrapped bitmap of the same size still detaches: the caller's memory is never written.
    std::vector<uint8_t> memory(12, 0x55);
    TBitmap wrapped = TBitmap::Wrap(memory.data(), 2, 2, 6, pf24bit);
    ASSERT_TRUE(wrapped.SetSizeForOverwrite(2, 2));
    EXPECT_FALSE(wrapped.IsWrapped());
    std::memset(wrapped.ScanLine(1), 0xEE, 6);
    EXPECT_EQ(memory, std::vector<uint8_t>(12, 0x55));
}

TEST(BitmapTest, BitmapEmptyAndRefusedWraps) {
    TBitmap fresh;
    EXPECT_EQ(fresh.PixelFormat(), pfDevice);
    EXPECT_TRUE(fresh.Empty());
    EXPECT_EQ(fresh.ScanLine(0), nullptr);

    TBitmap bmp;
    bmp.SetPixelFormat(pf24bit);
    // A size of zero is a success, unlike a negative one, but the bitmap counts as empty and has
    // no rows.
    ASSERT_TRUE(bmp.SetSize(0, 0));
    EXPECT_TRUE(bmp.Empty());
    EXPECT_EQ(bmp.Stride(), 0);
    EXPECT_EQ(bmp.ScanLine(0), nullptr);
    EXPECT_EQ(bmp.GetPixel(0, 0), clNone);
    // The stride still follows the width when there are no rows: 9 bytes padded to 12.
    ASSERT_TRUE(bmp.SetSize(3, 0));
    EXPECT_EQ(bmp.Stride(), 12);
    EXPECT_EQ(bmp.ScanLine(0), nullptr);

    std::vector<uint8_t> memory(64, 0);
    struct Case {
        uint8_t* bits;
        int width, height, stride;
        TPixelFormat pf;
    };
    // In order: no memory, a stride of 5 where 6 bytes are needed, 1 byte where nine one-bit
    // pixels need 2, a negative stride, a format without a bit depth, and no width.
    const Case refused[] = {
        {nullptr, 2, 2, 8, pf24bit},        {memory.data(), 2, 2, 5, pf24bit},  {memory.data(), 9, 1, 1, pf1bit},
        {memory.data(), 2, 2, -8, pf24bit}, {memory.data(), 2, 2, 8, pfDevice}, {memory.data(), 0, 2, 8, pf24bit},
    };
    for (const Case& c : refused) {
        TBitmap w = TBitmap::Wrap(c.bits, c.width, c.height, c.stride, c.pf);
        EXPECT_TRUE(w.Empty()) << "width " << c.width << " stride " << c.stride;
        EXPECT_FALSE(w.IsWrapped());
        EXPECT_EQ(w.ScanLine(0), nullptr);
    }
    EXPECT_TRUE(TBitmap::Wrap(memory.data(), 9, 2, 2, pf1bit).IsWrapped()); // 9 bits fit 2 bytes
}

TEST(BitmapTest, BitmapAssignCopiesAndMoveTransfers) {
    std::vector<uint8_t> memory(3 * 7, 0);
    for (size_t i = 0; i < memory.size(); ++i)
        memory[i] = static_cast<uint8_t>(i + 1);
    // Each row has 5 pixels and 2 further bytes that belong to the caller; the copy must not pick
    // those up.
    TBitmap source = TBitmap::Wrap(memory.data(), 5, 3, 7, pf8bit);
    const TPaletteEntry entry{10, 20, 30, 0};
    source.SetPaletteEntries(2, 1, &entry);

    TBitmap copy;
    copy.Assign(source);
    EXPECT_FALSE(copy.IsWrapped());
    EXPECT_EQ(copy.PixelFormat(), pf8bit);
    EXPECT_EQ(copy.Stride(), 8);
    for (int y = 0; y < 3; ++y)
        for (int x = 0; x < 5; ++x)
            EXPECT_EQ(copy.GetPixel(x, y), source.GetPixel(x, y)) << x << "," << y;
    EXPECT_EQ(copy.GetPixel(1, 0), rgb(10, 20, 30)); // pixel value 2, copied palette
    EXPECT_EQ(copy.ScanLine(0)[5], 0);               // padding is not the source's bytes
    copy.ScanLine(0)[0] = 0xFF;
    EXPECT_EQ(memory[0], 1);
    // Assigning a bitmap to itself must keep its rows; the 0xFF written just above has to survive.
    copy.Assign(copy);
    EXPECT_EQ(copy.ScanLine(0)[0], 0xFF);

    // The address is kept to show that construction and assignment by move hand over the same rows
    // without copying them.
    const uint8_t* rows = copy.ScanLine(0);
    TBitmap moved(std::move(copy));
    EXPECT_EQ(moved.ScanLine(0), rows);
    EXPECT_EQ(moved.GetPixel(1, 0), rgb(10, 20, 30));
    EXPECT_TRUE(copy.Empty()); // NOLINT(bugprone-use-after-move): left empty on purpose
    EXPECT_EQ(copy.ScanLine(0), nullptr);

    TBitmap target;
    target = std::move(moved);
    EXPECT_EQ(target.ScanLine(0), rows);
    EXPECT_EQ(moved.ScanLine(0), nullptr); // NOLINT(bugprone-use-after-move)
}

} // namespace
