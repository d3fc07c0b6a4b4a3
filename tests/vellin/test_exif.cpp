// Pictures opened upright by their EXIF orientation. The files are made
// here: a JPEG through the library's own save with an APP1 segment written
// in after its start marker, and TIFF and WebP structures byte by byte.
#include "platform/Platform.h"
#include "tests/support/Logcapture.h"
#include "tests/support/Tempdir.h"
#include "tests/vellin/Imagehandle.h"
#include "vellin/api/Vellinapis.h"
#include "vellin/image/Dllfibitmap.h"
#include "vellin/image/Imagemetadata.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

namespace {

using vellin_test::Image;

using Bytes = std::vector<uint8_t>;

void put16(Bytes& out, uint32_t value, bool big) {
    if (big)
        out.insert(out.end(), {uint8_t(value >> 8), uint8_t(value)});
    else
        out.insert(out.end(), {uint8_t(value), uint8_t(value >> 8)});
}

void put32(Bytes& out, uint32_t value, bool big) {
    put16(out, big ? value >> 16 : value & 0xFFFF, big);
    put16(out, big ? value & 0xFFFF : value >> 16, big);
}

struct Entry {
    uint16_t tag, type;
    uint32_t count, value; // a SHORT value sits in the first two bytes of the field
};

// A TIFF header and one IFD right after it; `ifdOffset` and `count` state
// other values than the real ones when given.
Bytes tiffBlock(bool big, const std::vector<Entry>& entries, uint32_t ifdOffset = 8, int count = -1) {
    Bytes out = big ? Bytes{'M', 'M'} : Bytes{'I', 'I'};
    put16(out, 42, big);
    put32(out, ifdOffset, big);
    put16(out, count < 0 ? uint32_t(entries.size()) : uint32_t(count), big);
    for (const Entry& e : entries) {
        put16(out, e.tag, big);
        put16(out, e.type, big);
        put32(out, e.count, big);
        if (e.type == 3) {
            put16(out, e.value, big);
            put16(out, 0, big);
        } else {
            put32(out, e.value, big);
        }
    }
    put32(out, 0, big); // no next IFD
    return out;
}

Bytes orientationBlock(bool big, uint32_t orientation) {
    // A text tag after it, as cameras write more than the one tag.
    return tiffBlock(big, {{0x0112, 3, 1, orientation}, {0x0131, 2, 4, 0x00747374}});
}

// The JPEG with an APP1 segment holding `payload` after "Exif\0\0", right
// after its start marker; `length` states another segment length when given.
Bytes withExif(const Bytes& jpeg, const Bytes& payload, int length = -1) {
    Bytes app1 = {0xFF, 0xE1};
    put16(app1, length < 0 ? uint32_t(2 + 6 + payload.size()) : uint32_t(length), true);
    app1.insert(app1.end(), {'E', 'x', 'i', 'f', 0, 0});
    app1.insert(app1.end(), payload.begin(), payload.end());
    Bytes out(jpeg.begin(), jpeg.begin() + 2);
    out.insert(out.end(), app1.begin(), app1.end());
    out.insert(out.end(), jpeg.begin() + 2, jpeg.end());
    return out;
}

enum class Mark { White, Dark, Grey };

Mark markOf(uint8_t value) {
    return value < 70 ? Mark::Dark : value > 190 ? Mark::White : Mark::Grey;
}

// White, with a dark block at the top left and a grey one at the top right:
// together they tell all eight orientations apart.
void paintMarked(IMGHANDLE image, int w, int h, int block) {
    ASSERT_EQ(IMGAPIResample(image, w, h, 24), 1);
    for (int y = 0; y < h; ++y) {
        uint8_t* row = IMGAPIGetScanLine(image, y);
        for (int x = 0; x < w; ++x) {
            const uint8_t v = y >= block ? 0xFF : x < block ? 0x10 : x >= w - block ? 0x80 : 0xFF;
            row[3 * x] = row[3 * x + 1] = row[3 * x + 2] = v;
        }
    }
}

enum Corner { TopLeft, TopRight, BottomLeft, BottomRight };
const char* const kCornerNames[] = {"top left", "top right", "bottom left", "bottom right"};

// What lies an eighth of each side in from a corner, at any depth.
Mark markAt(IMGHANDLE image, Corner corner) {
    const int w = int(IMGAPIGetWidth(image)), h = int(IMGAPIGetHeight(image));
    const int x = corner == TopLeft || corner == BottomLeft ? w / 8 : w - 1 - w / 8;
    const int y = corner == TopLeft || corner == TopRight ? h / 8 : h - 1 - h / 8;
    const int step = int(IMGAPIGetPixelFormat(image)) / 8;
    return markOf(IMGAPIGetScanLine(image, y)[x * step]);
}

Corner cornerOf(IMGHANDLE image, Mark mark) {
    for (Corner c : {TopLeft, TopRight, BottomLeft, BottomRight})
        if (markAt(image, c) == mark)
            return c;
    return Corner(-1);
}

// Where the stored top-left (dark) and top-right (grey) corners are seen.
struct Seen {
    uint32_t orientation;
    Corner dark, grey;
};
const Seen kSeen[] = {
    {1, TopLeft, TopRight},   {2, TopRight, TopLeft},     {3, BottomRight, BottomLeft}, {4, BottomLeft, BottomRight},
    {5, TopLeft, BottomLeft}, {6, TopRight, BottomRight}, {7, BottomRight, TopRight},   {8, BottomLeft, TopLeft},
};

class ExifOrientation : public ::testing::Test {
protected:
    void SetUp() override {
        testLog();
        platform::setProgramFolderOverride(folder_.file());
    }
    void TearDown() override { platform::setProgramFolderOverride(""); }

    // The marked picture as the library saves it, w x h, as JPEG bytes.
    Bytes markedJpeg(int w, int h, int block) {
        Image maker;
        paintMarked(maker, w, h, block);
        const std::string path = folder_.file("plain.jpg");
        std::remove(path.c_str());
        EXPECT_EQ(IMGAPISaveImage(maker, path.c_str()), 1);
        return TempDir::read(path);
    }
    std::string write(const std::string& name, const Bytes& bytes) { return folder_.write(name, bytes); }

    TempDir folder_;
};

void expectSeenAs(IMGHANDLE image, const Seen& seen, uint32_t w, uint32_t h) {
    const bool across = seen.orientation >= 5;
    EXPECT_EQ(IMGAPIGetWidth(image), across ? h : w);
    EXPECT_EQ(IMGAPIGetHeight(image), across ? w : h);
    const Corner dark = cornerOf(image, Mark::Dark), grey = cornerOf(image, Mark::Grey);
    EXPECT_EQ(dark, seen.dark) << "dark corner at " << (dark >= 0 ? kCornerNames[dark] : "none");
    EXPECT_EQ(grey, seen.grey) << "grey corner at " << (grey >= 0 ? kCornerNames[grey] : "none");
}

TEST_F(ExifOrientation, JpegOpensUprightInEveryOrientationAndByteOrder) {
    const Bytes jpeg = markedJpeg(64, 32, 16);
    for (bool big : {false, true})
        for (const Seen& seen : kSeen) {
            SCOPED_TRACE(::testing::Message() << "orientation " << seen.orientation << (big ? " MM" : " II"));
            const std::string path = write("turned.jpg", withExif(jpeg, orientationBlock(big, seen.orientation)));
            EXPECT_EQ(ExifOrientationOf(path, FIF_JPEG), seen.orientation);
            Image image;
            ASSERT_EQ(IMGAPIOpenImage(image, path.c_str()), 1);
            ASSERT_EQ(IMGAPIGetPixelFormat(image), 24u);
            expectSeenAs(image, seen, 64, 32);
        }
}

TEST_F(ExifOrientation, MalformedExifOpensAsStored) {
    struct Case {
        const char* name;
        Bytes payload;
        int length; // the APP1 length stated, -1: the real one
        bool opens;
    };
    const Bytes good = orientationBlock(false, 6);
    Bytes shortHeader(good.begin(), good.begin() + 6);
    Bytes badOrder = good;
    badOrder[0] = badOrder[1] = 'X';
    Bytes badMagic = good;
    badMagic[2] = 43;
    const Case cases[] = {
        {"IFD offset past the block", tiffBlock(false, {{0x0112, 3, 1, 6}}, 0xFFFFFF00), -1, true},
        {"IFD offset just past the block", tiffBlock(false, {{0x0112, 3, 1, 6}}, uint32_t(good.size())), -1, true},
        {"IFD offset inside the header", tiffBlock(false, {{0x0112, 3, 1, 6}}, 4), -1, true},
        {"entry count past the block", tiffBlock(true, {{0x0112, 3, 1, 6}}, 8, 0xFFFF), -1, true},
        // The segment ends after the entry count; the entry follows in the file.
        {"entry past the segment", tiffBlock(false, {{0x0112, 3, 1, 6}}), 2 + 6 + 10, true},
        {"header cut short", shortHeader, -1, true},
        {"unknown byte order", badOrder, -1, true},
        {"wrong magic number", badMagic, -1, true},
        {"value 0", orientationBlock(false, 0), -1, true},
        {"value 9", orientationBlock(true, 9), -1, true},
        {"value as a LONG", tiffBlock(false, {{0x0112, 4, 1, 6}}), -1, true},
        {"two values", tiffBlock(false, {{0x0112, 3, 2, 6}}), -1, true},
        {"no orientation tag", tiffBlock(false, {{0x0131, 2, 4, 0x00747374}}), -1, true},
        {"empty segment", {}, -1, true},
        // The decoder cannot read such a file either: refused, not turned.
        {"segment length past the end of the file", good, 0xFFF0, false},
    };
    const Bytes jpeg = markedJpeg(64, 32, 16);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = write("malformed.jpg", withExif(jpeg, c.payload, c.length));
        EXPECT_EQ(ExifOrientationOf(path, FIF_JPEG), 1u);
        Image image;
        ASSERT_EQ(IMGAPIOpenImage(image, path.c_str()), 1);
        if (!c.opens) {
            EXPECT_EQ(IMGAPIGetWidth(image), 0u);
            continue;
        }
        expectSeenAs(image, kSeen[0], 64, 32);
    }
}

TEST_F(ExifOrientation, OpenForASizeScalesTheTurnedPictureNoSmallerThanAsked) {
    // Stored 1600 x 900, seen 900 x 1600.
    const Bytes jpeg = markedJpeg(1600, 900, 300);
    const std::string path = write("phone.jpg", withExif(jpeg, orientationBlock(true, 6)));
    struct Case {
        uint32_t minW, minH;
        int grey;
    } cases[] = {
        // Unswapped, the wanted height would be held against the stored
        // height and the decoder would not scale at all.
        {450, 800, 0},
        {200, 700, 0},
        {225, 400, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.minW << "x" << c.minH << " grey " << c.grey);
        Image image;
        ASSERT_EQ(IMGAPIOpenImageFor(image, path.c_str(), c.minW, c.minH, c.grey), 1);
        EXPECT_GE(IMGAPIGetWidth(image), c.minW);
        EXPECT_GE(IMGAPIGetHeight(image), c.minH);
        EXPECT_LT(IMGAPIGetHeight(image), 1600u) << "scaled in the decoder";
        EXPECT_EQ(IMGAPIGetWidth(image) * 16, IMGAPIGetHeight(image) * 9) << "the shape is kept";
        EXPECT_EQ(IMGAPIGetPixelFormat(image), c.grey ? 8u : 24u);
        const Seen& seen = kSeen[5];
        EXPECT_EQ(cornerOf(image, Mark::Dark), seen.dark);
        EXPECT_EQ(cornerOf(image, Mark::Grey), seen.grey);
    }
}

// An uncompressed 8-bit grey TIFF of one strip, marked as above.
Bytes markedTiff(bool big, int w, int h, int block, uint32_t orientation) {
    std::vector<Entry> entries = {
        {0x0100, 3, 1, uint32_t(w)}, {0x0101, 3, 1, uint32_t(h)},
        {0x0102, 3, 1, 8},           {0x0103, 3, 1, 1},
        {0x0106, 3, 1, 1},           {0x0111, 4, 1, 0}, // strip offset, below
        {0x0112, 3, 1, orientation}, {0x0115, 3, 1, 1},
        {0x0116, 3, 1, uint32_t(h)}, {0x0117, 4, 1, uint32_t(w * h)},
    };
    entries[5].value = uint32_t(8 + 2 + 12 * entries.size() + 4);
    Bytes out = tiffBlock(big, entries);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            out.push_back(y >= block ? 0xFF : x < block ? 0x10 : x >= w - block ? 0x80 : 0xFF);
    return out;
}

TEST_F(ExifOrientation, TiffOpensUprightByItsOwnFirstIfd) {
    for (const Seen& seen : {kSeen[5], kSeen[6]}) {
        SCOPED_TRACE(seen.orientation);
        const std::string path = write("turned.tif", markedTiff(true, 64, 32, 16, seen.orientation));
        Image image;
        ASSERT_EQ(IMGAPIOpenImage(image, path.c_str()), 1);
        ASSERT_EQ(IMGAPIGetPixelFormat(image), 8u);
        expectSeenAs(image, seen, 64, 32);
    }
}

// A RIFF file of the given chunks after the "WEBP" form type; `riffSize`
// states another size when given.
Bytes riff(const std::vector<std::pair<std::string, Bytes>>& chunks, int64_t riffSize = -1) {
    Bytes body = {'W', 'E', 'B', 'P'};
    for (const auto& [type, data] : chunks) {
        body.insert(body.end(), type.begin(), type.end());
        put32(body, uint32_t(data.size()), false);
        body.insert(body.end(), data.begin(), data.end());
        if (data.size() % 2)
            body.push_back(0);
    }
    Bytes out = {'R', 'I', 'F', 'F'};
    put32(out, riffSize < 0 ? uint32_t(body.size()) : uint32_t(riffSize), false);
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

constexpr int kWebpLossless = 0x100;

TEST_F(ExifOrientation, WebpOpensUprightAndAMalformedExifChunkAsStored) {
    // FreeImage writes the pixels; the extended header and the EXIF chunk are put in here.
    Image maker;
    paintMarked(maker, 64, 32, 16);
    FIBITMAP* copy = gstFreeImage.Clone(static_cast<FIBITMAP*>(IMGAPIGetFIBitmapHandle(maker)));
    ASSERT_NE(copy, nullptr);
    gstFreeImage.FlipVertical(copy); // FreeImage writes its bottom row first
    const std::string plain = folder_.file("plain.webp");
    const bool saved = gstFreeImage.Save(FIF_WEBP, copy, plain.c_str(), kWebpLossless);
    gstFreeImage.Unload(copy);
    ASSERT_TRUE(saved);
    const Bytes file = TempDir::read(plain);
    ASSERT_GT(file.size(), 20u);
    ASSERT_EQ(std::string(file.begin() + 12, file.begin() + 16), "VP8L");
    const Bytes image(file.begin() + 20, file.begin() + 20 + (file[16] | file[17] << 8 | file[18] << 16));
    // Flags (EXIF present), then the canvas' width and height less one, in 24 bits.
    const Bytes header = {0x08, 0, 0, 0, 63, 0, 0, 31, 0, 0};
    struct Case {
        const char* name;
        Bytes exif;
        const Seen& seen;
    } cases[] = {
        {"orientation 6", orientationBlock(true, 6), kSeen[5]},
        {"orientation 3", orientationBlock(false, 3), kSeen[2]},
        {"entry count past the chunk", tiffBlock(false, {{0x0112, 3, 1, 6}}, 8, 0xFFFF), kSeen[0]},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = write("turned.webp", riff({{"VP8X", header}, {"VP8L", image}, {"EXIF", c.exif}}));
        Image opened;
        ASSERT_EQ(IMGAPIOpenImage(opened, path.c_str()), 1);
        ASSERT_NE(IMGAPIGetWidth(opened), 0u);
        expectSeenAs(opened, c.seen, 64, 32);
    }
}

TEST_F(ExifOrientation, ReadsTheTagFromEachFormatsOwnPlace) {
    Bytes prefixed = {'E', 'x', 'i', 'f', 0, 0};
    const Bytes block = orientationBlock(false, 8);
    prefixed.insert(prefixed.end(), block.begin(), block.end());
    const Bytes odd(5, 0x55); // padded to an even size in the file
    struct Case {
        const char* name;
        FREE_IMAGE_FORMAT format;
        Bytes file;
        uint32_t orientation;
    };
    const Case cases[] = {
        {"WebP EXIF chunk", FIF_WEBP, riff({{"VP8X", Bytes(10, 0)}, {"ICCP", odd}, {"EXIF", block}}), 8},
        {"WebP EXIF chunk with prefix", FIF_WEBP, riff({{"VP8X", Bytes(10, 0)}, {"EXIF", prefixed}}), 8},
        {"WebP without EXIF", FIF_WEBP, riff({{"VP8X", Bytes(10, 0)}, {"ICCP", odd}}), 1},
        {"WebP chunk past the end", FIF_WEBP,
         [&] {
             Bytes f = riff({{"EXIF", block}});
             f.resize(f.size() - 4);
             return f;
         }(),
         1},
        {"WebP EXIF past the RIFF size", FIF_WEBP, riff({{"ICCP", odd}, {"EXIF", block}}, 4 + 8 + 6), 1},
        {"TIFF little-endian", FIF_TIFF, markedTiff(false, 8, 4, 2, 7), 7},
        {"TIFF big-endian", FIF_TIFF, markedTiff(true, 8, 4, 2, 5), 5},
        {"TIFF cut inside its IFD", FIF_TIFF,
         [] {
             Bytes f = markedTiff(true, 8, 4, 2, 5);
             f.resize(80); // the orientation entry starts at 82
             return f;
         }(),
         1},
        {"a format without EXIF", FIF_PNG, orientationBlock(false, 6), 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ExifOrientationOf(write("file", c.file), c.format), c.orientation);
    }
    EXPECT_EQ(ExifOrientationOf(folder_.file("missing"), FIF_JPEG), 1u);
}

} // namespace
