// Image objects through their exports, on the system's FreeImage. Fixture
// files are written by each test: JPEG through the library's own save, PNG
// through the bound FreeImage slots, BMP and broken files by hand.
#include "common/Vclbitmap.h"
#include "platform/Platform.h"
#include "tests/support/Logcapture.h"
#include "tests/support/Tempdir.h"
#include "tests/vellin/Imagehandle.h"
#include "vellin/api/Vellinapis.h"
#include "vellin/image/Dllfibitmap.h"
#include "vellin/image/Tfibitmap.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace {

using vellin_test::Image;

// The exports tell two states apart: a null object gives UINT32_MAX, an object without a picture
// gives 0. A test that expects 0 here is therefore checking for an empty object, not for a missing
// one.
uint32_t width(IMGHANDLE image) {
    return IMGAPIGetWidth(image);
}
uint32_t height(IMGHANDLE image) {
    return IMGAPIGetHeight(image);
}
uint32_t depth(IMGHANDLE image) {
    // The "pixel format" is the number of bits per pixel, such as 1, 8 or 24, and 0 when the
    // object holds no picture.
    return IMGAPIGetPixelFormat(image);
}

// B, G, R of a 24-bit pixel as 0xRRGGBB.
uint32_t pixel24(IMGHANDLE image, int x, int y) {
    // Nothing is checked here. IMGAPIGetScanLine gives null for a row outside the picture, and the
    // step of 3 bytes fits 24-bit rows only, so callers establish size and depth first. Row 0 is
    // the top row.
    const uint8_t* p = IMGAPIGetScanLine(image, y) + 3 * x;
    // The bytes 03 02 01 in memory come back as 0x010203, the same order that setPixel24 takes.
    return p[0] | (p[1] << 8) | (p[2] << 16);
}

// The inverse of pixel24, with the same preconditions: a 24-bit picture and a position inside it.
// It writes straight into the object's own row, so the change is there for the next export call.
void setPixel24(IMGHANDLE image, int x, int y, uint32_t rgb) {
    uint8_t* p = IMGAPIGetScanLine(image, y) + 3 * x;
    p[0] = rgb & 0xFF;
    p[1] = (rgb >> 8) & 0xFF;
    p[2] = (rgb >> 16) & 0xFF;
}

// Every pixel names its own position: blue x, green y, red x ^ y.
uint32_t code(int x, int y) {
    // At (200, 99) blue is 0xC8, green 0x63 and red 0xC8 ^ 0x63 = 0xAB, giving 0xAB63C8. Positions
    // stay distinct up to 256 x 256 and repeat beyond that, so a test that looks for moved pixels
    // should keep its picture within that size.
    return (x & 0xFF) | ((y & 0xFF) << 8) | (((x ^ y) & 0xFF) << 16);
}

// Makes the picture as well as painting it, so it can be handed an empty object. A failed ASSERT
// leaves only this helper, not the test that called it.
void paintPattern(IMGHANDLE image, int w, int h) {
    ASSERT_EQ(IMGAPIResample(image, w, h, 24), 1);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            setPixel24(image, x, y, code(x, y));
}

// An 8-bit grey picture with the given value at each position.
void paintGrey(IMGHANDLE image, int w, int h, const std::function<uint8_t(int, int)>& value) {
    // FreeImage gives a new 8-bit picture a grey ramp as its palette, so the index written into a
    // row is also the grey level seen. At lower depths that would not hold.
    ASSERT_EQ(IMGAPIResample(image, w, h, 8), 1);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            IMGAPIGetScanLine(image, y)[x] = value(x, y);
}

// The bytes are copied out, so the result stays valid after an operation that replaces the picture
// and its rows. The count must not go beyond the row.
std::vector<uint8_t> rowBytes(IMGHANDLE image, int y, size_t count) {
    const uint8_t* row = IMGAPIGetScanLine(image, y);
    return std::vector<uint8_t>(row, row + count);
}

// Joins the visible bytes of the rows, top row first, so two pictures can be compared with one ==.
// It compares palette indices, not colours, in pictures of 8 bits or fewer.
std::vector<uint8_t> allRows(IMGHANDLE image) {
    std::vector<uint8_t> bytes;
    // Rounds the row up to whole bytes and leaves out its padding, whose content means nothing.
    // Five pixels of 24 bits give (120 + 7) / 8 = 15 bytes although the stored row takes 16; ten
    // pixels of 1 bit give 2.
    const size_t count = (size_t{width(image)} * depth(image) + 7) / 8;
    for (uint32_t y = 0; y < height(image); ++y) {
        auto row = rowBytes(image, static_cast<int>(y), count);
        bytes.insert(bytes.end(), row.begin(), row.end());
    }
    return bytes;
}

// A PNG holding the picture as the object shows it: FreeImage writes its own
// top row (our bottom) first, so a turned copy is saved.
void savePng(IMGHANDLE image, const std::string& path) {
    // The handle still belongs to the object, so turning it directly would turn the caller's
    // picture. The slots are bound only while an image object is alive; the one passed in sees to
    // that.
    FIBITMAP* copy = gstFreeImage.Clone(static_cast<FIBITMAP*>(IMGAPIGetFIBitmapHandle(image)));
    ASSERT_NE(copy, nullptr);
    gstFreeImage.FlipVertical(copy);
    // An EXPECT and not an ASSERT: when saving fails the function must still go on to unload the
    // clone, which nobody else owns.
    EXPECT_TRUE(gstFreeImage.Save(FIF_PNG, copy, path.c_str(), 0));
    gstFreeImage.Unload(copy);
}

// Appends the lowest bytes of the value, low byte first, as BMP fields want them: 54 in 4 bytes
// becomes 36 00 00 00. The count may be 4 at most, since a shift by 32 or more is undefined for a
// uint32_t. With 3 it writes a 0xRRGGBB colour as B, G, R.
void putLE(std::vector<uint8_t>& out, uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i)
        out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

// PNG numbers have their high byte first, so 40000 (0x9C40) becomes 00 00 9C 40.
void putBE(std::vector<uint8_t>& out, uint32_t value) {
    for (int i = 3; i >= 0; --i)
        out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

// A 24-bit BMP file; its rows are stored bottom row first.
std::vector<uint8_t> bmpFile(int w, int h, const std::function<uint32_t(int, int)>& rgbAt) {
    // BMP rows are filled up to a multiple of four bytes. Five pixels take 15 bytes and get a
    // stride of 16; four pixels take 12 and stay at 12.
    const int stride = (w * 3 + 3) / 4 * 4;
    std::vector<uint8_t> out = {'B', 'M'};
    // The whole file: 14 bytes of file header, 40 of image header, then the rows. For 5 x 3 pixels
    // that is 54 + 16 * 3 = 102.
    putLE(out, static_cast<uint32_t>(54 + stride * h), 4);
    putLE(out, 0, 4);
    putLE(out, 54, 4);
    putLE(out, 40, 4);
    putLE(out, static_cast<uint32_t>(w), 4);
    // A positive height is what declares the bottom-up order of the rows, so it belongs together
    // with the descending loop below. A negative one would mean top row first.
    putLE(out, static_cast<uint32_t>(h), 4);
    putLE(out, 1, 2);
    putLE(out, 24, 2);
    // Zero is valid in these remaining header fields: no compression, and for uncompressed pixels
    // the data size may be left at 0.
    for (int i = 0; i < 6; ++i)
        putLE(out, 0, 4);
    for (int y = h - 1; y >= 0; --y) {
        for (int x = 0; x < w; ++x)
            putLE(out, rgbAt(x, y), 3);
        for (int pad = w * 3; pad < stride; ++pad)
            out.push_back(0);
    }
    return out;
}

// Works bit by bit without a table, which is fast enough for the few bytes of a test chunk. The
// start value and the final inversion are part of the checksum as PNG defines it; without either a
// decoder would reject the chunk.
uint32_t crc32(const uint8_t* data, size_t size) {
    uint32_t crc = 0xFFFFFFFFu;
    for (size_t i = 0; i < size; ++i) {
        crc ^= data[i];
        // 0u - (crc & 1u) is all ones when the lowest bit is set and 0 otherwise, so the constant
        // is mixed in only for a set bit, without a branch.
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

// Writes length, four letters of type, data and checksum. The length counts the data alone, so an
// empty IEND chunk states 0 and still takes 12 bytes.
void pngChunk(std::vector<uint8_t>& out, const char* type, const std::vector<uint8_t>& data) {
    putBE(out, static_cast<uint32_t>(data.size()));
    // Taken after the length has been written, because the checksum covers type and data but not
    // the length.
    const size_t start = out.size();
    out.insert(out.end(), type, type + 4);
    out.insert(out.end(), data.begin(), data.end());
    // The pointer is fetched only after both inserts, since either may move the vector's memory.
    // The checksum is complete before putBE appends to the same vector.
    putBE(out, crc32(out.data() + start, out.size() - start));
}

// A well-formed PNG header claiming the given size; its pixel data is a few
// bytes, so only a decoder that believes the header would try to read more.
// An icon of one 32-bit image, width x height pixels; `rowsClaimed` is the
// height its image header states (twice the rows, for colours and mask) and
// `offset` where the directory says the image starts (0: right after it).
std::vector<uint8_t> icon(int width, int height, int rowsClaimed, uint32_t offset = 0) {
    auto put = [](std::vector<uint8_t>& b, uint64_t v, int bytes) {
        for (int i = 0; i < bytes; ++i)
            b.push_back(uint8_t(v >> (8 * i)));
    };
    std::vector<uint8_t> image;
    put(image, 40, 4);
    put(image, uint32_t(width), 4);
    // An honest header states twice the rows: 4 for an icon of 2. Passing 2000 claims 1000 rows
    // while the data below still holds only the real ones.
    put(image, uint32_t(rowsClaimed), 4);
    put(image, 1, 2);
    put(image, 32, 2);
    for (int i = 0; i < 6; ++i)
        put(image, 0, 4);
    // Low byte first, this pixel is stored as 10 20 30 FF: blue, green, red and an opaque alpha.
    for (int i = 0; i < width * height; ++i)
        put(image, 0xFF302010, 4);
    // The mask has one bit per pixel, with rows filled up to 4 bytes: a width of 2 gives (2 + 31)
    // / 32 = 1 word per row. A 2 x 2 icon so has 40 + 16 + 8 = 64 bytes of image.
    for (int i = 0; i < height; ++i)
        put(image, 0, 4 * ((width + 31) / 32));
    std::vector<uint8_t> file;
    put(file, 0, 2);
    put(file, 1, 2);
    put(file, 1, 2);
    // The directory has a single byte for each side, so the helper is good for icons of up to 255
    // pixels; larger values would be cut to their low byte.
    file.push_back(uint8_t(width));
    file.push_back(uint8_t(height));
    put(file, 0, 2);
    put(file, 1, 2);
    put(file, 32, 2);
    put(file, image.size(), 4);
    // The 6-byte file header and one 16-byte directory entry make 22, where the image really
    // starts. An offset of 4000 points far past the end of an 86-byte file.
    put(file, offset ? offset : 22, 4);
    file.insert(file.end(), image.begin(), image.end());
    return file;
}

// The chunk checksums are right whatever size is claimed, so a refusal is not due to a damaged
// header. 20000 x 20000 keeps each side below the refused 40000 and is turned down for its 400
// million pixels.
std::vector<uint8_t> pngClaiming(uint32_t w, uint32_t h) {
    std::vector<uint8_t> out = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    std::vector<uint8_t> header;
    putBE(header, w);
    putBE(header, h);
    header.insert(header.end(), {8, 2, 0, 0, 0}); // 8-bit RGB
    pngChunk(out, "IHDR", header);
    pngChunk(out, "IDAT", {0x78, 0x9C, 0x63, 0x00, 0x00});
    pngChunk(out, "IEND", {});
    return out;
}

// Enough of the start is left for the format to be recognised, so the open gets as far as the
// picture data and fails there. An odd length is rounded down.
std::vector<uint8_t> firstHalf(const std::string& path) {
    auto bytes = TempDir::read(path);
    bytes.resize(bytes.size() / 2);
    return bytes;
}

// The aliases further down (ImageLifecycle, ImageFiles and so on) all stand for this one class:
// they give the tests separate suite names while SetUp and TearDown remain shared. Each test runs
// on a fixture object of its own and so has its own folder_.
class ImageTest : public ::testing::Test {
protected:
    void SetUp() override {
        testLog();
        // The Log folder and any program-folder FreeImage are this test's own.
        platform::setProgramFolderOverride(folder_.file());
        // Emptied last, so that the counts and the whole-log comparisons of a test include nothing
        // from the setting up or from the test before.
        testLog().Clear();
    }
    // The override is global and would outlast the fixture. TearDown runs before folder_ is
    // destroyed, so the program folder does not go on pointing at this test's directory.
    void TearDown() override { platform::setProgramFolderOverride(""); }

    std::string path(const std::string& name) const { return folder_.file(name); }
    std::string write(const std::string& name, const std::vector<uint8_t>& bytes) const {
        return folder_.write(name, bytes);
    }
    // Counts lines equal to the whole text, not lines containing it, so the caller has to give the
    // ending as well. The library ends its lines with "\n\r", in that order, though not all of
    // them carry an ending.
    static size_t logged(const std::string& line) {
        size_t count = 0;
        for (const std::string& l : testLog().lines())
            count += l == line;
        return count;
    }

    TempDir folder_;
};

// ---- Start-up, shutdown and the missing library

using ImageLifecycle = ImageTest;

// Views the table of FreeImage functions as a plain array, so a test can walk it without naming
// members. This relies on the struct beginning with at least 48 pointer-sized members; inserting
// or reordering members moves the slot numbers used below.
void** slots() {
    return reinterpret_cast<void**>(&gstFreeImage);
}

// The library is held by a count of live image objects: the step from 0 to 1 loads and binds it,
// the step from 1 to 0 unbinds and frees it. The nested scopes move the count through 0, 1, 2, 1,
// 0 and then to 1 again.
TEST_F(ImageLifecycle, FirstObjectLoadsFreeImageAndLastReleaseFreesIt) {
    // The count covers the whole process. An object left over from another test would mean that
    // `first` is not the first one, and the load expected below would not happen.
    ASSERT_EQ(FIBitmapObjectCount(), 0u) << "an earlier test kept an image object";
    ASSERT_EQ(FreeImageDllModule(), nullptr);
    // The log names FreeImage.dll in the program folder even though the system's library is the
    // one that gets loaded here.
    const std::string loadLine = "Load DLL (" + path("FreeImage.dll") + ").\n\r";
    {
        Image first;
        ASSERT_NE(static_cast<IMGHANDLE>(first), nullptr);
        EXPECT_EQ(FIBitmapObjectCount(), 1u);
        EXPECT_NE(FreeImageDllModule(), nullptr);
        EXPECT_EQ(logged(loadLine), 1u);
        EXPECT_EQ(logged("FreeImage Dll Version (3.18.0).\n\r"), 1u);
        EXPECT_STREQ(IMGAPIGetDllVersion(), "3.18.0");
        EXPECT_EQ(FIBitmapLogFolder(), path("Log") + "/");
        EXPECT_TRUE(std::filesystem::is_directory(path("Log")));
        {
            Image second;
            EXPECT_EQ(FIBitmapObjectCount(), 2u);
            EXPECT_EQ(logged(loadLine), 1u) << "only the first object loads";
        }
        EXPECT_EQ(FIBitmapObjectCount(), 1u);
        EXPECT_NE(FreeImageDllModule(), nullptr) << "one object still holds the library";
        EXPECT_NE(gstFreeImage.Load, nullptr);
    }
    EXPECT_EQ(FIBitmapObjectCount(), 0u);
    EXPECT_EQ(FreeImageDllModule(), nullptr);
    // After the release the library is no longer loaded, and a slot still set would hold an
    // address inside it. The separate probe table has to be emptied as well.
    for (int i = 0; i < 48; ++i)
        EXPECT_EQ(slots()[i], nullptr) << "slot " << i;
    EXPECT_EQ(gstFreeImageProbe.HasPixels, nullptr);

    // The count was at 0, so this object counts as a first one again, and a second load line is
    // added to the log, which has not been cleared.
    Image again;
    EXPECT_NE(FreeImageDllModule(), nullptr);
    EXPECT_EQ(logged(loadLine), 2u);
    // The installed 3.18 build lacks only the old classic rotation (slot 30).
    for (int i = 0; i < 48; ++i) {
        if (i != 30) {
            EXPECT_NE(slots()[i], nullptr) << "slot " << i << " not bound again";
        }
    }
    // Filled slots alone do not show that the functions work, so one operation is run through the
    // newly bound table.
    EXPECT_EQ(IMGAPIResample(again, 4, 4, 24), 1);
    EXPECT_EQ(width(again), 4u);
}

TEST_F(ImageLifecycle, MissingFreeImageFailsEveryOperationSafely) {
    ASSERT_EQ(FIBitmapObjectCount(), 0u);
    // A program-folder copy is taken before the system's; this one cannot load.
    write("libfreeimage.so.3", std::vector<uint8_t>{'n', 'o', 't', ' ', 'E', 'L', 'F'});
    // The file is a good picture, so the failed open below can only come from the missing library.
    // It is opened once more at the end, when the library is back.
    const std::string file = write("picture.bmp", bmpFile(2, 2, [](int, int) { return 0x112233u; }));
    {
        Image image;
        ASSERT_NE(static_cast<IMGHANDLE>(image), nullptr);
        EXPECT_EQ(FreeImageDllModule(), nullptr);
        // The line still names FreeImage.dll, while the file placed in the folder is
        // libfreeimage.so.3. Only the name in the log follows the Windows library.
        EXPECT_EQ(logged("Get Free Image DLL(" + path("FreeImage.dll") + ") Fail.(0000007E - Module not found.)"), 1u)
            << ::testing::PrintToString(testLog().lines());

        Image other;
        struct Case {
            const char* name;
            std::function<int()> call;
            // What the export returns. Needing the library and not having it gives 0. Gray,
            // SaveImage and FromFIBitmap stop earlier, at the absent picture, and return 1; so 1
            // does not mean that something was done.
            int result;
        };
        const Case cases[] = {
            {"Resample", [&] { return IMGAPIResample(image, 8, 8, 24); }, 0},
            {"OpenImage", [&] { return IMGAPIOpenImage(image, file.c_str()); }, 0},
            {"FromBitmap",
             [&] {
                 TBitmap bitmap;
                 bitmap.SetPixelFormat(pf24bit);
                 bitmap.SetSize(2, 2);
                 return IMGAPIFromBitmap(image, &bitmap);
             },
             0},
            // Without a picture nothing reaches FreeImage.
            {"Gray", [&] { return IMGAPIGray(image); }, 1},
            {"SaveImage", [&] { return IMGAPISaveImage(image, path("out.jpg").c_str()); }, 1},
            {"FromFIBitmap", [&] { return IMGAPIFromFIBitmap(image, other); }, 1},
        };
        for (const Case& c : cases)
            EXPECT_EQ(c.call(), c.result) << c.name;
        EXPECT_EQ(width(image), 0u);
        EXPECT_EQ(IMGAPIGetScanLine(image, 0), nullptr);
        EXPECT_FALSE(std::filesystem::exists(path("out.jpg")));
    }
    // Objects are counted even when their library could not be loaded, and releasing them brings
    // the count back to 0. That is what lets the next object try the load again.
    EXPECT_EQ(FIBitmapObjectCount(), 0u);

    // With the broken copy gone the system's library loads again.
    std::filesystem::remove(path("libfreeimage.so.3"));
    Image image;
    EXPECT_NE(FreeImageDllModule(), nullptr);
    EXPECT_EQ(IMGAPIOpenImage(image, file.c_str()), 1);
    EXPECT_EQ(width(image), 2u);
}

TEST_F(ImageLifecycle, NullObjectIsRefusedByEveryExport) {
    // A live object with a picture keeps the library loaded and serves as the valid other
    // argument, so a 0 below comes from the null alone.
    Image image;
    ASSERT_EQ(IMGAPIResample(image, 4, 4, 24), 1);
    TBitmap bitmap;
    struct Case {
        const char* name;
        // The exports have different parameters; wrapping each call in a function without any lets
        // one loop run them all and report a failure by its name.
        std::function<int()> call;
    };
    const Case cases[] = {
        {"OpenImage", [&] { return IMGAPIOpenImage(nullptr, "x.png"); }},
        {"SaveImage", [&] { return IMGAPISaveImage(nullptr, "x.jpg"); }},
        {"Resample", [&] { return IMGAPIResample(nullptr, 4, 4, 24); }},
        {"DitherFloydSteinberg", [&] { return IMGAPIDitherFloydSteinberg(nullptr); }},
        {"DitherOrdered", [&] { return IMGAPIDitherOrdered(nullptr); }},
        {"DitherThreshold", [&] { return IMGAPIDitherThreshold(nullptr, 128); }},
        {"ToRGB24", [&] { return IMGAPIToRGB24(nullptr); }},
        {"ToRGB565", [&] { return IMGAPIToRGB565(nullptr); }},
        {"Gray", [&] { return IMGAPIGray(nullptr); }},
        {"Rotate", [&] { return IMGAPIRotate(nullptr, 90); }},
        {"CopyRect no destination", [&] { return IMGAPICopyRect(nullptr, image, 0, 0, 1, 1); }},
        {"CopyRect no source", [&] { return IMGAPICopyRect(image, nullptr, 0, 0, 1, 1); }},
        {"PastFrom no destination", [&] { return IMGAPIPastFrom(nullptr, image, 0, 0, 255); }},
        {"PastFrom no source", [&] { return IMGAPIPastFrom(image, nullptr, 0, 0, 255); }},
        {"Flip", [&] { return IMGAPIFlip(nullptr, 1); }},
        {"Scale", [&] { return IMGAPIScale(nullptr, 2, 2); }},
        {"FromBitmap", [&] { return IMGAPIFromBitmap(nullptr, &bitmap); }},
        {"FromFIBitmap no destination", [&] { return IMGAPIFromFIBitmap(nullptr, image); }},
        {"FromFIBitmap no source", [&] { return IMGAPIFromFIBitmap(image, nullptr); }},
        {"ToBitmap", [&] { return IMGAPIToBitmap(nullptr, &bitmap); }},
        {"FillColor", [&] { return IMGAPIFillColor(nullptr, 1); }},
        {"ColorMask", [&] { return IMGAPIColorMask(nullptr, 1, 1, 1); }},
        {"GetOrderedMode", [&] { return IMGAPIGetOrderedMode(nullptr); }},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.call(), 0) << c.name;
    // The getters cannot use 0 for a null object, since an empty one already answers 0. They
    // return the largest value instead, and those that return pointers give null.
    EXPECT_EQ(IMGAPIGetWidth(nullptr), UINT32_MAX);
    EXPECT_EQ(IMGAPIGetHeight(nullptr), UINT32_MAX);
    EXPECT_EQ(IMGAPIGetImageSize(nullptr), UINT32_MAX);
    EXPECT_EQ(IMGAPIGetPixelFormat(nullptr), UINT32_MAX);
    EXPECT_EQ(IMGAPIGetScanLine(nullptr, 0), nullptr);
    EXPECT_EQ(IMGAPIGetFIBitmapHandle(nullptr), nullptr);
    EXPECT_EQ(IMGAPIReleaseImage(nullptr), nullptr);
    // Both calls are made while `image` is alive. They report success and must not take away its
    // picture, which the width at the end of the test confirms.
    EXPECT_EQ(IMGAPIInitial(), 1);
    EXPECT_EQ(IMGAPIRelease(), 1);
    EXPECT_EQ(width(image), 4u) << "the given object is untouched";
}

TEST_F(ImageLifecycle, EmptyObjectLogsAndStaysEmpty) {
    Image image;
    // Three roles: `image` is the empty object worked on, `empty` is an empty source, and `full`
    // has a picture, so that in the two-object calls only one side is missing.
    Image empty;
    Image full;
    paintPattern(full, 8, 8);
    TBitmap bitmap;
    bitmap.SetPixelFormat(pf24bit);
    struct Case {
        const char* name;
        std::function<int()> call;
    };
    const Case cases[] = {
        {"SaveImage", [&] { return IMGAPISaveImage(image, path("empty.jpg").c_str()); }},
        {"DitherFloydSteinberg", [&] { return IMGAPIDitherFloydSteinberg(image); }},
        {"DitherOrdered", [&] { return IMGAPIDitherOrdered(image); }},
        {"DitherThreshold", [&] { return IMGAPIDitherThreshold(image, 128); }},
        {"ToRGB24", [&] { return IMGAPIToRGB24(image); }},
        {"ToRGB565", [&] { return IMGAPIToRGB565(image); }},
        {"Gray", [&] { return IMGAPIGray(image); }},
        {"Rotate", [&] { return IMGAPIRotate(image, 90); }},
        {"CopyRect from an empty source", [&] { return IMGAPICopyRect(full, empty, 0, 0, 2, 2); }},
        {"PastFrom onto an empty object", [&] { return IMGAPIPastFrom(image, full, 0, 0, 255); }},
        {"PastFrom from an empty source", [&] { return IMGAPIPastFrom(full, empty, 0, 0, 255); }},
        {"Flip", [&] { return IMGAPIFlip(image, 1); }},
        {"Scale", [&] { return IMGAPIScale(image, 4, 4); }},
        {"ToBitmap", [&] { return IMGAPIToBitmap(image, &bitmap); }},
        {"FillColor", [&] { return IMGAPIFillColor(image, 7); }},
        {"ColorMask", [&] { return IMGAPIColorMask(image, 1, 1, 1); }},
    };
    for (const Case& c : cases) {
        // Cleared for each case because the complete log is compared: the call must write this one
        // line and no other.
        testLog().Clear();
        // An object without a picture is no failure for the exports: they log it and return 1,
        // where a null object gives 0. A caller who needs to know has to look at the width or the
        // log.
        EXPECT_EQ(c.call(), 1) << c.name;
        EXPECT_EQ(testLog().lines(), std::vector<std::string>{"No loaded image.\n\r"}) << c.name;
        EXPECT_EQ(IMGAPIGetFIBitmapHandle(image), nullptr) << c.name;
        EXPECT_EQ(width(image), 0u) << c.name;
        EXPECT_EQ(depth(image), 0u) << c.name;
    }
    // The two cases with `full` as destination must not have cost it its picture, and ToBitmap
    // must not have given the bitmap a size.
    EXPECT_EQ(width(full), 8u);
    EXPECT_EQ(bitmap.Width(), 0);
    EXPECT_FALSE(std::filesystem::exists(path("empty.jpg")));
    EXPECT_EQ(IMGAPIGetScanLine(image, 0), nullptr);
}

// Unlike a failed open, which keeps the old picture, an operation for which FreeImage returns
// nothing leaves the object empty and still returns 1. Code that scales to computed sizes has to
// check the width afterwards.
TEST_F(ImageLifecycle, OperationWithoutResultEmptiesTheObject) {
    Image image;
    paintPattern(image, 20, 10);
    EXPECT_EQ(IMGAPIScale(image, 0, 0), 1); // FreeImage gives no picture
    EXPECT_EQ(IMGAPIGetFIBitmapHandle(image), nullptr);
    EXPECT_EQ(width(image), 0u);
    EXPECT_EQ(height(image), 0u);
    EXPECT_EQ(IMGAPIGetImageSize(image), 0u);
    EXPECT_EQ(depth(image), 0u);
    testLog().Clear();
    EXPECT_EQ(IMGAPIGray(image), 1);
    EXPECT_EQ(logged("No loaded image.\n\r"), 1u);
}

// ---- Files

using ImageFiles = ImageTest;

TEST_F(ImageFiles, OpenHoldsTheTopRowFirst) {
    // Colours by position; the BMP stores its bottom row first.
    const auto colour = [](int x, int y) { return static_cast<uint32_t>(0x100000 * (y + 1) + 0x10 * (x + 1)); };
    // Five pixels make a 15-byte row stored in 16, so a reader that ignored the padding would
    // shift every row after the first. The colours run from 0x100010 at the top left to 0x300050
    // at the bottom right.
    const std::string file = write("rows.bmp", bmpFile(5, 3, colour));
    Image image;
    ASSERT_EQ(IMGAPIOpenImage(image, file.c_str()), 1);
    ASSERT_EQ(width(image), 5u);
    ASSERT_EQ(height(image), 3u);
    EXPECT_EQ(depth(image), 24u);
    // The bare pixels are 5 * 3 * 3 = 45 bytes. The rows, filled up to 16 bytes, already make 48,
    // so the size reported has to be the larger one.
    EXPECT_GT(IMGAPIGetImageSize(image), 5u * 3 * 3);
    for (int y = 0; y < 3; ++y)
        for (int x = 0; x < 5; ++x)
            EXPECT_EQ(pixel24(image, x, y), colour(x, y)) << x << "," << y;
}

TEST_F(ImageFiles, OpenKeepsDepthAndPalette) {
    struct Case {
        int bits;
    };
    for (const Case c : {Case{1}, Case{8}, Case{24}}) {
        SCOPED_TRACE(c.bits);
        Image source;
        // Sixteen pixels fill whole bytes even at 1 bit, so no row ends in unused bits that saving
        // and loading need not keep. The rows take 2, 16 and 48 bytes at the three depths.
        const int w = 16, h = 6;
        ASSERT_EQ(IMGAPIResample(source, w, h, c.bits), 1);
        const size_t row = (size_t(w) * c.bits + 7) / 8;
        for (int y = 0; y < h; ++y)
            for (size_t i = 0; i < row; ++i)
                IMGAPIGetScanLine(source, y)[i] = static_cast<uint8_t>(y * 37 + i * 11);
        // Points into the picture that `source` holds, so it can be read for as long as that
        // picture is not replaced. A 24-bit picture has no palette, and the null then switches off
        // the palette checks below.
        auto* palette =
            c.bits <= 8 ? gstFreeImage.GetPalette(static_cast<FIBITMAP*>(IMGAPIGetFIBitmapHandle(source))) : nullptr;
        if (palette) {
            palette[1] = {10, 20, 30, 0}; // not a grey ramp, so it must be kept as it is
            palette[0] = {200, 100, 50, 0};
        }
        const std::string file = path("depth" + std::to_string(c.bits) + ".png");
        savePng(source, file);

        Image image;
        ASSERT_EQ(IMGAPIOpenImage(image, file.c_str()), 1);
        EXPECT_EQ(depth(image), static_cast<uint32_t>(c.bits));
        // Compares the stored indices; the palette is compared separately below, because equal
        // indices with another palette would be a different picture.
        EXPECT_EQ(allRows(image), allRows(source));
        if (palette) {
            auto* loaded = gstFreeImage.GetPalette(static_cast<FIBITMAP*>(IMGAPIGetFIBitmapHandle(image)));
            ASSERT_NE(loaded, nullptr);
            for (int i = 0; i < 2; ++i) {
                EXPECT_EQ(loaded[i].rgbRed, palette[i].rgbRed) << i;
                EXPECT_EQ(loaded[i].rgbGreen, palette[i].rgbGreen) << i;
                EXPECT_EQ(loaded[i].rgbBlue, palette[i].rgbBlue) << i;
            }
        }
    }
}

// Opening for a size: a JPEG twice as large as needed or more comes from
// the decoder already smaller, never below the size; grey when asked.
TEST_F(ImageFiles, OpenForASizeScalesLargeJpegsAndGreysOnRequest) {
    // Smooth colour, darker towards the bottom and blue on the left: a
    // turned or mirrored load would show.
    Image maker;
    ASSERT_EQ(IMGAPIResample(maker, 1600, 900, 24), 1);
    // Red falls from 220 in the top row to 220 - 179 = 41 in the last, blue changes from 200 to 40
    // at the middle column, and green stays at 120. Without fine detail the loss from JPEG and
    // from reducing remains small.
    for (int y = 0; y < 900; ++y)
        for (int x = 0; x < 1600; ++x)
            setPixel24(maker, x, y, uint32_t(220 - y / 5) << 16 | uint32_t(120) << 8 | uint32_t(x < 800 ? 200 : 40));
    const std::string jpeg = path("wide.jpg");
    ASSERT_EQ(IMGAPISaveImage(maker, jpeg.c_str()), 1);
    const std::string png = path("wide.png");
    savePng(maker, png);
    struct Case {
        std::string file;
        // A JPEG is reduced only when both of its sides are at least twice those asked for. 800 x
        // 450 is exactly half and is reduced; for 1000 x 500 the width falls short (1600 < 2000),
        // for 200 x 600 the height does (900 < 1200). 0 x 0 asks for no reduction.
        uint32_t minW, minH;
        int grey;
        uint32_t w, h, bits; // 0 x 0: smaller than the file, at least the size asked
    } cases[] = {
        {jpeg, 0, 0, 0, 1600, 900, 24},     {jpeg, 800, 450, 0, 0, 0, 24},
        {jpeg, 400, 100, 0, 0, 0, 24},      {jpeg, 1000, 500, 0, 1600, 900, 24}, // not twice as large
        {jpeg, 200, 600, 0, 1600, 900, 24},                                      // the height decides
        {jpeg, 0, 0, 1, 1600, 900, 8},      {jpeg, 400, 200, 1, 0, 0, 8},
        {png, 400, 200, 0, 1600, 900, 24}, // only JPEGs scale in the decoder
        {png, 0, 0, 1, 1600, 900, 8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.file << " for " << c.minW << "x" << c.minH << " grey " << c.grey);
        Image image;
        ASSERT_EQ(IMGAPIOpenImageFor(image, c.file.c_str(), c.minW, c.minH, c.grey), 1);
        if (c.w) {
            EXPECT_EQ(width(image), c.w);
            EXPECT_EQ(height(image), c.h);
        } else {
            // How far the decoder reduces is left open: the result must be smaller than the file
            // and cover the size asked for on both sides.
            EXPECT_LT(width(image), 1600u);
            EXPECT_GE(width(image), c.minW);
            EXPECT_GE(height(image), c.minH);
            // Compared without division, and exactly: 800 x 450 gives 7200 on both sides, 400 x
            // 225 gives 3600. A size whose height had to be rounded would not pass, so new cases
            // need sizes that divide evenly.
            EXPECT_EQ(width(image) * 9, height(image) * 16) << "the shape is kept";
        }
        // This must stop the case on failure, as the depth decides how the rows are read below.
        ASSERT_EQ(depth(image), c.bits);
        const int w = static_cast<int>(width(image)), h = static_cast<int>(height(image));
        // Top left and bottom right, away from the edge between the halves.
        const int points[2][2] = {{w / 8, 2}, {w - 1 - w / 8, h - 3}};
        for (const auto& at : points) {
            // Maps the point back to the full picture. In an 800 x 450 result, (100, 2) belongs to
            // (200, 4) of the source and (699, 447) to (1398, 894), one on each side of the change
            // in blue.
            const int sx = at[0] * 1600 / w, sy = at[1] * 900 / h;
            const uint32_t rgb = pixel24(maker, sx, sy);
            const int r = rgb >> 16, g = (rgb >> 8) & 0xFF, b = rgb & 0xFF;
            if (c.bits == 8) {
                // The JPEG's own luminance, or the grey of the colour picture.
                const int expected = (299 * r + 587 * g + 114 * b) / 1000;
                // For the top-left point above, red 220, green 120 and blue 200 give a grey of
                // 159. The tolerance covers the JPEG loss and the two different ways to a grey
                // picture.
                EXPECT_NEAR(IMGAPIGetScanLine(image, at[1])[at[0]], expected, 12) << at[0] << "," << at[1];
            } else {
                const uint32_t got = pixel24(image, at[0], at[1]);
                // Red shows whether top and bottom are right, blue whether left and right are.
                // Green is the same everywhere and would tell nothing.
                EXPECT_NEAR(int(got >> 16), r, 8) << at[0] << "," << at[1];
                EXPECT_NEAR(int(got & 0xFF), b, 8) << at[0] << "," << at[1];
            }
        }
    }
}

TEST_F(ImageFiles, UnreadableFilesLeaveTheObjectAsItWas) {
    Image maker;
    paintPattern(maker, 200, 100);
    const std::string jpeg = path("whole.jpg");
    ASSERT_EQ(IMGAPISaveImage(maker, jpeg.c_str()), 1);
    const std::string png = path("whole.png");
    savePng(maker, png);

    struct Case {
        const char* name;
        std::string file;
        // The complete line expected in the log. Each one must contain "%s", because the loop
        // replaces it without checking; a line lacking it would make std::string::replace throw.
        std::string line; // "%s" stands for the path
    };
    const Case cases[] = {
        {"missing file", path("missing.png"), "file not found (%s).\n\r"},
        {"text file", write("notes.png", std::vector<uint8_t>{'h', 'e', 'l', 'l', 'o'}),
         "Unsupported file format(%s).\n\r"},
        {"zero bytes", write("empty.png", std::vector<uint8_t>{}), "Unsupported file format(%s).\n\r"},
        {"truncated PNG", write("half.png", firstHalf(png)), "Cannot decode image file(%s).\n\r"},
        {"truncated JPEG", write("half.jpg", firstHalf(jpeg)), "Image file is truncated(%s).\n\r"},
        {"PNG 40000 wide", write("wide.png", pngClaiming(40000, 10)), "Image too large (40000 x 10): %s\n\r"},
        {"PNG 40000 high", write("high.png", pngClaiming(10, 40000)), "Image too large (10 x 40000): %s\n\r"},
        {"PNG of 400 M pixels", write("many.png", pngClaiming(20000, 20000)),
         "Image too large (20000 x 20000): %s\n\r"},
        {"icon whose directory runs past the end",
         write("short.ico", std::vector<uint8_t>{0, 0, 1, 0, 0, 0xD8, 0, 0, 0}), "Image file is truncated(%s).\n\r"},
        {"icon whose image lies past the end", write("away.ico", icon(2, 2, 4, 4000)),
         "Image file is truncated(%s).\n\r"},
        {"icon claiming more rows than it holds", write("tall.ico", icon(2, 2, 2000)),
         "Image file is truncated(%s).\n\r"},
        {"icon holding a PNG",
         write("png.ico",
               [&] {
                   std::vector<uint8_t> b = icon(2, 2, 4);
                   const std::vector<uint8_t> inner = firstHalf(png);
                   // Keeps the header and the directory entry and drops the plain image, so that
                   // the PNG bytes start at offset 22, as the directory already says.
                   b.resize(22);
                   b.insert(b.end(), inner.begin(), inner.end());
                   // Bytes 14 to 17 are the image size in the directory entry, low byte first.
                   // They must match the shortened PNG, so that the entry itself is consistent and
                   // the cut is found inside the PNG. Only two bytes are filled, which holds for
                   // less than 64 KB.
                   b[14] = uint8_t(inner.size()), b[15] = uint8_t(inner.size() >> 8), b[16] = b[17] = 0;
                   return b;
               }()),
         "Image file is truncated(%s).\n\r"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Image image;
        ASSERT_EQ(IMGAPIResample(image, 30, 20, 24), 1);
        ASSERT_EQ(IMGAPIFillColor(image, 0x5A), 1);
        // An unchanged handle shows that the old picture was kept, not replaced by a new one of
        // the same size and content.
        void* before = IMGAPIGetFIBitmapHandle(image);
        testLog().Clear();

        // The return value is 1 even though nothing was opened. Only the log line and the
        // unchanged picture tell the caller.
        EXPECT_EQ(IMGAPIOpenImage(image, c.file.c_str()), 1);
        std::string line = c.line;
        line.replace(line.find("%s"), 2, c.file);
        EXPECT_EQ(testLog().lines(), std::vector<std::string>{line});
        EXPECT_EQ(IMGAPIGetFIBitmapHandle(image), before);
        EXPECT_EQ(width(image), 30u);
        EXPECT_EQ(height(image), 20u);
        EXPECT_EQ(depth(image), 24u);
        EXPECT_EQ(pixel24(image, 29, 19), 0x5A5A5Au);
    }
    // The whole files open.
    Image image;
    EXPECT_EQ(IMGAPIOpenImage(image, png.c_str()), 1);
    // PNG loses nothing, so every row must match the painted picture. For the JPEG only the size
    // can be expected to match exactly.
    EXPECT_EQ(allRows(image), allRows(maker));
    EXPECT_EQ(IMGAPIOpenImage(image, jpeg.c_str()), 1);
    EXPECT_EQ(width(image), 200u);
    EXPECT_EQ(IMGAPIOpenImage(image, write("whole.ico", icon(2, 2, 4)).c_str()), 1);
    EXPECT_EQ(width(image), 2u);
    // The icon's header says 4 rows, but half of these are the mask; the picture has 2.
    EXPECT_EQ(height(image), 2u);
}

// From memory, the picture is decoded as the format the caller names, never
// as its bytes suggest, with the checks of the open from a file.
TEST_F(ImageFiles, OpenFromMemoryDecodesAsTheNamedFormatWithTheSameChecks) {
    Image maker;
    paintPattern(maker, 200, 100);
    const std::string jpegPath = path("whole.jpg");
    ASSERT_EQ(IMGAPISaveImage(maker, jpegPath.c_str()), 1);
    const std::string pngPath = path("whole.png");
    savePng(maker, pngPath);
    const std::vector<uint8_t> jpeg = TempDir::read(jpegPath), png = TempDir::read(pngPath);

    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        // The code given by the caller decides which checks run, and so which line a mismatch
        // produces: PNG bytes named JPEG are reported as truncated, JPEG bytes named GIF as
        // undecodable.
        int format;
        uint32_t width; // 0: refused, with this line logged
        const char* line;
    };
    const Case cases[] = {
        {"PNG as PNG", png, IMG_FORMAT_PNG, 200, nullptr},
        {"JPEG as JPEG", jpeg, IMG_FORMAT_JPEG, 200, nullptr},
        {"PNG as JPEG", png, IMG_FORMAT_JPEG, 0, "Image file is truncated(memory).\n\r"},
        {"JPEG as GIF", jpeg, IMG_FORMAT_GIF, 0, "Cannot decode image file(memory).\n\r"},
        {"truncated JPEG", firstHalf(jpegPath), IMG_FORMAT_JPEG, 0, "Image file is truncated(memory).\n\r"},
        {"PNG of 400 M pixels", pngClaiming(20000, 20000), IMG_FORMAT_PNG, 0,
         "Image too large (20000 x 20000): memory\n\r"},
        {"unknown format code", png, 99, 0, "Unsupported file format(memory).\n\r"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Image image;
        testLog().Clear();
        EXPECT_EQ(IMGAPIOpenImageMemory(image, c.bytes.data(), uint32_t(c.bytes.size()), c.format, 0, 0, 0), 1);
        if (c.width == 0) {
            // The object was new, so after a refusal it is still empty. The log lines say "memory"
            // where an open from a file gives the path.
            EXPECT_EQ(IMGAPIGetFIBitmapHandle(image), nullptr);
            EXPECT_EQ(testLog().lines(), std::vector<std::string>{c.line});
            continue;
        }
        EXPECT_EQ(width(image), c.width);
        // The reference is the same data opened from its file and not the painted picture, since
        // the JPEG has already lost detail in saving. Both ways use the same decoder and must
        // agree byte for byte.
        Image opened;
        ASSERT_EQ(IMGAPIOpenImage(opened, c.format == IMG_FORMAT_PNG ? pngPath.c_str() : jpegPath.c_str()), 1);
        EXPECT_EQ(allRows(image), allRows(opened));
    }
}

TEST_F(ImageFiles, SavedJpegKeepsTheTopRowOnTopAndTheObjectUnturned) {
    Image image;
    // A light upper and a dark lower half: if the rows were saved the wrong way up, the two would
    // change places.
    paintGrey(image, 64, 32, [](int, int y) { return y < 16 ? 240 : 16; });
    // The grey picture is converted first because pixel24 below reads three bytes per pixel.
    ASSERT_EQ(IMGAPIToRGB24(image), 1);
    const std::string file = path("halves.jpg");
    EXPECT_EQ(IMGAPISaveImage(image, file.c_str()), 1);
    EXPECT_EQ(pixel24(image, 0, 0), 0xF0F0F0u) << "only a copy is turned";

    const auto bytes = TempDir::read(file);
    ASSERT_GE(bytes.size(), 3u);
    EXPECT_EQ(bytes[0], 0xFF);
    EXPECT_EQ(bytes[1], 0xD8);
    Image loaded;
    ASSERT_EQ(IMGAPIOpenImage(loaded, file.c_str()), 1);
    ASSERT_EQ(width(loaded), 64u);
    ASSERT_EQ(height(loaded), 32u);
    // Rows 2 and 29 lie well away from the edge between rows 15 and 16, where JPEG blurs the step.
    // The wide limits of 200 and 50 leave room for its loss on 240 and 16.
    EXPECT_GT(IMGAPIGetScanLine(loaded, 2)[30], 200);
    EXPECT_LT(IMGAPIGetScanLine(loaded, 29)[30], 50);
}

TEST_F(ImageFiles, SaveOverAnExistingFileDependsOnWhereThePictureCameFrom) {
    Image maker;
    paintPattern(maker, 40, 30);
    const std::string jpeg = path("source.jpg");
    ASSERT_EQ(IMGAPISaveImage(maker, jpeg.c_str()), 1);
    const std::string png = path("source.png");
    savePng(maker, png);

    struct Case {
        const char* name;
        std::function<void(IMGHANDLE)> fill;
        // Whether saving may replace a file that is already there. Of the three origins only the
        // picture opened from a JPEG is held back; the other two write over the target without a
        // log line.
        bool overwrites;
    };
    const Case cases[] = {
        {"opened from JPEG", [&](IMGHANDLE image) { IMGAPIOpenImage(image, jpeg.c_str()); }, false},
        {"opened from PNG", [&](IMGHANDLE image) { IMGAPIOpenImage(image, png.c_str()); }, true},
        {"built from a bitmap",
         [&](IMGHANDLE image) {
             TBitmap bitmap;
             bitmap.SetPixelFormat(pf24bit);
             bitmap.SetSize(40, 30);
             IMGAPIFromBitmap(image, &bitmap);
         },
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Written anew for each case, because a case that overwrites leaves a JPEG there and the
        // next one needs the old content again.
        const std::string target = write("target.jpg", std::vector<uint8_t>{'o', 'l', 'd'});
        Image image;
        c.fill(image);
        // The fill functions ignore what the exports return, so this is where a picture that
        // failed to arrive is noticed.
        ASSERT_EQ(width(image), 40u);
        testLog().Clear();

        // Returns 1 whether or not the file was written; the content of the target and the log
        // tell the two apart.
        EXPECT_EQ(IMGAPISaveImage(image, target.c_str()), 1);
        const auto bytes = TempDir::read(target);
        if (c.overwrites) {
            ASSERT_GE(bytes.size(), 2u);
            EXPECT_EQ(bytes[0], 0xFF);
            EXPECT_EQ(bytes[1], 0xD8);
            EXPECT_TRUE(testLog().lines().empty());
        } else {
            EXPECT_EQ(bytes, (std::vector<uint8_t>{'o', 'l', 'd'}));
            EXPECT_EQ(testLog().lines(), std::vector<std::string>{"File exists(" + target + ").\n\r"});
        }
    }
    // A picture from a JPEG file still saves under a new name.
    Image image;
    IMGAPIOpenImage(image, jpeg.c_str());
    EXPECT_EQ(IMGAPISaveImage(image, path("new.jpg").c_str()), 1);
    EXPECT_TRUE(std::filesystem::exists(path("new.jpg")));
}

// ---- Transformations

using ImageTransforms = ImageTest;

enum class Turn { Same, Left, Right, Half };

// The source position whose pixel lands at (x, y) of a w x h source turned.
std::pair<int, int> turnedFrom(Turn turn, int x, int y, int w, int h) {
    // For a source of 200 x 100 turned left, position (0, 0) receives (199, 0), the old top-right
    // corner. Turned right it receives (0, 99), the bottom-left one, and after half a turn (199,
    // 99). Here w and h are the sides before the turn.
    switch (turn) {
    case Turn::Left: // counter-clockwise as seen with row 0 on top
        return {w - 1 - y, x};
    case Turn::Right:
        return {y, h - 1 - x};
    case Turn::Half:
        return {w - 1 - x, h - 1 - y};
    default:
        return {x, y};
    }
}

TEST_F(ImageTransforms, RotateTakesWholeTurnsOffAndTurnsByTheAngle) {
    struct Case {
        double angle;
        Turn turn;
    };
    // Positive angles turn counter-clockwise. Whole turns drop out: 450 is 360 + 90 and 810 is 720
    // + 90, both a left turn, while 270 and -90 are the same right turn.
    const Case cases[] = {
        {90, Turn::Left},   {450, Turn::Left}, {810, Turn::Left}, {-90, Turn::Right},
        {270, Turn::Right}, {180, Turn::Half}, {360, Turn::Same}, {720, Turn::Same},
    };
    const int w = 200, h = 100;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.angle);
        Image image;
        paintPattern(image, w, h);
        ASSERT_EQ(IMGAPIRotate(image, c.angle), 1);
        const bool across = c.turn == Turn::Left || c.turn == Turn::Right;
        ASSERT_EQ(width(image), static_cast<uint32_t>(across ? h : w));
        ASSERT_EQ(height(image), static_cast<uint32_t>(across ? w : h));
        // Mismatches are counted and checked once, as 20000 pixels with an EXPECT each would bury
        // the report. Requiring none at all means that these angles only move pixels and do not
        // blend them.
        int wrong = 0;
        for (int y = 0; y < static_cast<int>(height(image)); ++y)
            for (int x = 0; x < static_cast<int>(width(image)); ++x) {
                auto [sx, sy] = turnedFrom(c.turn, x, y, w, h);
                wrong += pixel24(image, x, y) != code(sx, sy);
            }
        EXPECT_EQ(wrong, 0);
    }
}

TEST_F(ImageTransforms, RotateRefusesAnAngleWithoutSize) {
    Image image;
    paintPattern(image, 20, 10);
    void* before = IMGAPIGetFIBitmapHandle(image);
    // Taking off whole turns gives no usable angle for infinity or NaN, so both are refused with a
    // log line. The call still returns 1, and the handle shows that the picture was kept.
    EXPECT_EQ(IMGAPIRotate(image, std::numeric_limits<double>::infinity()), 1);
    EXPECT_EQ(IMGAPIRotate(image, std::numeric_limits<double>::quiet_NaN()), 1);
    EXPECT_EQ(IMGAPIGetFIBitmapHandle(image), before);
    EXPECT_EQ(testLog().matching("Illegal rotate angle").size(), 2u);
}

TEST_F(ImageTransforms, ThresholdUsesTheLowByte) {
    struct Case {
        int threshold;
        int firstWhite;
    };
    // Only the low byte counts: -128 is 0x80 and 384 is 0x180, so both act as 128, and -1 acts as
    // 255. The level equal to the threshold is already white.
    const Case cases[] = {{128, 128}, {-128, 128}, {384, 128}, {-1, 255}, {64, 64}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.threshold);
        Image image;
        // One row holding each grey level once, so the column of the first white pixel is the
        // threshold that was really used.
        paintGrey(image, 256, 1, [](int x, int) { return static_cast<uint8_t>(x); });
        ASSERT_EQ(IMGAPIDitherThreshold(image, c.threshold), 1);
        ASSERT_EQ(depth(image), 1u);
        const uint8_t* row = IMGAPIGetScanLine(image, 0);
        int firstWhite = -1;
        bool ordered = true;
        for (int x = 0; x < 256; ++x) {
            // In 1-bit rows the leftmost pixel is the highest bit of its byte: pixel 10 is in byte
            // 1 under the mask 0x20.
            const bool white = row[x / 8] & (0x80 >> (x % 8));
            if (white && firstWhite < 0)
                firstWhite = x;
            // False as soon as a black pixel follows a white one, so the row must be a single step
            // from black to white.
            ordered &= white == (firstWhite >= 0);
        }
        EXPECT_EQ(firstWhite, c.firstWhite);
        EXPECT_TRUE(ordered);
    }
}

// A ramp that each dither algorithm turns into its own pattern.
void paintRamp(IMGHANDLE image) {
    // The highest value is 63 * 2 + 63 = 189, so the ramp does not wrap round within a byte.
    paintGrey(image, 64, 64, [](int x, int y) { return static_cast<uint8_t>(x * 2 + y); });
}

// Gives the reference pattern by calling FreeImage directly on a copy, which leaves the source as
// it is for the export under test. It fits only the 64 x 64 ramp, whose 1-bit rows are 8 bytes.
// Dither returns a new bitmap, which is unloaded here.
std::vector<uint8_t> ditheredBy(IMGHANDLE source, FREE_IMAGE_DITHER algorithm) {
    Image copy;
    IMGAPIFromFIBitmap(copy, source);
    FIBITMAP* result = gstFreeImage.Dither(static_cast<FIBITMAP*>(IMGAPIGetFIBitmapHandle(copy)), algorithm);
    std::vector<uint8_t> bytes;
    for (int y = 0; y < 64; ++y) {
        const uint8_t* row = gstFreeImage.GetScanLine(result, y);
        bytes.insert(bytes.end(), row, row + 8);
    }
    gstFreeImage.Unload(result);
    return bytes;
}

TEST_F(ImageTransforms, OrderedModeChoosesTheDitherOfOrderedDithering) {
    // The mode belongs to the whole process, not to an object, so it is read first and put back at
    // the end for the other tests. The 99 lies outside the valid 0 to 5, so an output that was not
    // written would show.
    uint32_t saved = 99;
    ASSERT_EQ(IMGAPIGetOrderedMode(&saved), 1);
    ASSERT_LT(saved, 6u);

    struct Case {
        uint32_t index;
        int result;
        uint32_t reported;
    };
    // Each case builds on the one before: 6 and 1000 are refused with 0, and the mode reported
    // stays at the last one accepted, 2 and 5.
    const Case cases[] = {{2, 1, 2}, {6, 0, 2}, {0, 1, 0}, {5, 1, 5}, {1000, 0, 5}, {3, 1, 3}, {4, 1, 4}, {1, 1, 1}};
    for (const Case& c : cases) {
        EXPECT_EQ(IMGAPISetOrderedMode(c.index), c.result) << c.index;
        uint32_t reported = 99;
        EXPECT_EQ(IMGAPIGetOrderedMode(&reported), 1);
        EXPECT_EQ(reported, c.reported) << "after " << c.index;
    }

    Image image;
    paintRamp(image);
    const auto bayer16 = ditheredBy(image, FID_BAYER16x16);
    ASSERT_NE(bayer16, ditheredBy(image, FID_CLUSTER16x16)) << "the ramp must tell the two apart";
    // This index is the library's own numbering and not the value of FreeImage's enum: mode 2 has
    // to give the pattern of FID_BAYER16x16.
    ASSERT_EQ(IMGAPISetOrderedMode(2), 1);
    ASSERT_EQ(IMGAPIDitherOrdered(image), 1);
    EXPECT_EQ(depth(image), 1u);
    EXPECT_EQ(allRows(image), bayer16);

    Image fs;
    paintRamp(fs);
    // Taken before the export runs, because the dithering replaces the grey picture in the object.
    const auto floyd = ditheredBy(fs, FID_FS);
    ASSERT_EQ(IMGAPIDitherFloydSteinberg(fs), 1);
    EXPECT_EQ(allRows(fs), floyd);

    IMGAPISetOrderedMode(saved);
}

TEST_F(ImageTransforms, ConversionsGiveTheirDepths) {
    struct Case {
        const char* name;
        int sourceBits;
        uint32_t sourceValue; // grey level, or 0xRRGGBB
        std::function<int(IMGHANDLE)> convert;
        uint32_t bits;
        // The bytes as they lie in memory. Red in RGB565 is 0xF800 and is stored low byte first as
        // 00 F8; blue is 0x001F, stored as 1F 00.
        std::vector<uint8_t> firstPixel;
    };
    const Case cases[] = {
        {"grey of a grey colour", 24, 0x646464, IMGAPIGray, 8, {100}},
        {"RGB565 of red", 24, 0xFF0000, IMGAPIToRGB565, 16, {0x00, 0xF8}},
        {"RGB565 of blue", 24, 0x0000FF, IMGAPIToRGB565, 16, {0x1F, 0x00}},
        {"24 bits of an 8-bit grey", 8, 77, IMGAPIToRGB24, 24, {77, 77, 77}},
        {"24 bits of RGB565", 16, 0, IMGAPIToRGB24, 24, {0, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Image image;
        ASSERT_EQ(IMGAPIResample(image, 9, 5, c.sourceBits), 1);
        // IMGAPIFillColor puts the same value into each byte and can give only greys here, so red
        // and blue have to be set pixel by pixel.
        if (c.sourceBits == 24) {
            for (int y = 0; y < 5; ++y)
                for (int x = 0; x < 9; ++x)
                    setPixel24(image, x, y, c.sourceValue);
        } else {
            IMGAPIFillColor(image, static_cast<int>(c.sourceValue));
        }
        ASSERT_EQ(c.convert(image), 1);
        EXPECT_EQ(depth(image), c.bits);
        EXPECT_EQ(width(image), 9u);
        EXPECT_EQ(height(image), 5u);
        // Looks at the last row, so a conversion that stopped early would show.
        EXPECT_EQ(rowBytes(image, 4, c.firstPixel.size()), c.firstPixel);
    }
}

TEST_F(ImageTransforms, CopyRectCutsRowsCountedFromTheTop) {
    Image source;
    paintPattern(source, 200, 100);
    struct Case {
        // Right and bottom are not part of the cut: columns 50 to 150 give a width of 100. Swapped
        // corners are put in order, so (100, 50) to (0, 0) is the same area as (0, 0) to (100,
        // 50).
        int left, top, right, bottom;
        int x0, y0, w, h;
    };
    const Case cases[] = {
        {0, 0, 100, 50, 0, 0, 100, 50},      // the top-left corner
        {50, 20, 150, 70, 50, 20, 100, 50},  // an inner area
        {100, 50, 0, 0, 0, 0, 100, 50},      // corners given the other way round
        {150, 60, 200, 100, 150, 60, 50, 40} // the bottom-right corner
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.left << "," << c.top << "," << c.right << "," << c.bottom);
        Image cut;
        ASSERT_EQ(IMGAPICopyRect(cut, source, c.left, c.top, c.right, c.bottom), 1);
        ASSERT_EQ(width(cut), static_cast<uint32_t>(c.w));
        ASSERT_EQ(height(cut), static_cast<uint32_t>(c.h));
        int wrong = 0;
        for (int y = 0; y < c.h; ++y)
            for (int x = 0; x < c.w; ++x)
                wrong += pixel24(cut, x, y) != code(c.x0 + x, c.y0 + y);
        EXPECT_EQ(wrong, 0);
    }
    EXPECT_EQ(pixel24(source, 199, 99), code(199, 99)) << "the source is unchanged";
    EXPECT_EQ(width(source), 200u);
}

TEST_F(ImageTransforms, CopyRectRefusesRowsOutsideTheSource) {
    Image source;
    paintPattern(source, 200, 100);
    struct Case {
        // The height of 100 is still allowed as a lower limit, 101 is not. Putting swapped corners
        // in order does not excuse a row outside, as top 101 with bottom 50 shows, and the line
        // logs the numbers as they were given.
        int left, top, right, bottom;
        const char* line;
    };
    const Case cases[] = {
        {0, -1, 100, 50, "Illegal target area LT(0, -1), RB(100, 50).\n\r"},
        {0, 0, 100, 101, "Illegal target area LT(0, 0), RB(100, 101).\n\r"},
        {0, 101, 100, 50, "Illegal target area LT(0, 101), RB(100, 50).\n\r"},
        {0, 0, 100, INT32_MIN, "Illegal target area LT(0, 0), RB(100, -2147483648).\n\r"},
    };
    for (const Case& c : cases) {
        Image dest;
        ASSERT_EQ(IMGAPIResample(dest, 10, 10, 24), 1);
        void* before = IMGAPIGetFIBitmapHandle(dest);
        testLog().Clear();
        // Refused, but the return value is still 1; the destination keeps its own picture of 10 x
        // 10.
        EXPECT_EQ(IMGAPICopyRect(dest, source, c.left, c.top, c.right, c.bottom), 1);
        EXPECT_EQ(testLog().lines(), std::vector<std::string>{c.line});
        EXPECT_EQ(IMGAPIGetFIBitmapHandle(dest), before);
        EXPECT_EQ(width(dest), 10u);
    }
}

// CopyRect counts rows from the top, pasting counts from the bottom: FreeImage's top row is the
// object's last. For a piece 10 high and a `top` of 40 in a picture of 100 rows, the first row
// covered is 100 - 40 - 10 = 50.
TEST_F(ImageTransforms, PasteCountsTopFromTheBottomEdge) {
    Image dest;
    ASSERT_EQ(IMGAPIResample(dest, 200, 100, 24), 1);
    ASSERT_EQ(IMGAPIFillColor(dest, 0), 1);
    Image piece;
    ASSERT_EQ(IMGAPIResample(piece, 20, 10, 24), 1);
    ASSERT_EQ(IMGAPIFillColor(piece, 0xEE), 1);
    void* before = IMGAPIGetFIBitmapHandle(dest);

    // Its bottom edge 40 rows above the destination's: rows 50 to 59 from the top.
    ASSERT_EQ(IMGAPIPastFrom(dest, piece, 30, 40, 256), 1);
    EXPECT_EQ(IMGAPIGetFIBitmapHandle(dest), before) << "pasted in place";
    int wrong = 0;
    for (int y = 0; y < 100; ++y)
        for (int x = 0; x < 200; ++x) {
            const bool inside = x >= 30 && x < 50 && y >= 50 && y < 60;
            wrong += pixel24(dest, x, y) != (inside ? 0xEEEEEEu : 0u);
        }
    EXPECT_EQ(wrong, 0);
}

TEST_F(ImageTransforms, FlipMirrorsByTheLowByte) {
    struct Case {
        int vertical;
        bool topBottom;
    };
    // The flag is cut to one byte before it is tested. 0x100 leaves 0 and mirrors left to right;
    // 0x101 leaves 1 and -1 leaves 0xFF, and both turn top to bottom.
    const Case cases[] = {{1, true}, {0, false}, {0x100, false}, {0x101, true}, {-1, true}};
    const int w = 30, h = 20;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.vertical);
        Image image;
        paintPattern(image, w, h);
        void* before = IMGAPIGetFIBitmapHandle(image);
        ASSERT_EQ(IMGAPIFlip(image, c.vertical), 1);
        // Mirroring works inside the existing picture, so handles obtained before stay valid,
        // unlike after an operation that makes a new one.
        EXPECT_EQ(IMGAPIGetFIBitmapHandle(image), before);
        int wrong = 0;
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x)
                wrong += pixel24(image, x, y) != (c.topBottom ? code(x, h - 1 - y) : code(w - 1 - x, y));
        EXPECT_EQ(wrong, 0);
    }
}

TEST_F(ImageTransforms, ScaleResizesKeepingDepth) {
    struct Case {
        int bits;
        int w, h;
    };
    for (const Case c : {Case{24, 50, 25}, Case{24, 400, 300}, Case{8, 7, 3}}) {
        SCOPED_TRACE(::testing::Message() << c.bits << " bits to " << c.w << "x" << c.h);
        Image image;
        ASSERT_EQ(IMGAPIResample(image, 200, 100, c.bits), 1);
        ASSERT_EQ(IMGAPIFillColor(image, 0x40), 1);
        ASSERT_EQ(IMGAPIScale(image, c.w, c.h), 1);
        EXPECT_EQ(width(image), static_cast<uint32_t>(c.w));
        EXPECT_EQ(height(image), static_cast<uint32_t>(c.h));
        EXPECT_EQ(depth(image), static_cast<uint32_t>(c.bits));
        // The resize weights have to add up to one at the borders as well, or the last row of an
        // evenly filled picture would become darker or lighter.
        EXPECT_EQ(IMGAPIGetScanLine(image, c.h - 1)[0], 0x40) << "a plain picture stays plain";
    }
}

TEST_F(ImageTransforms, GreyScaleToItsOwnSizeKeepsEveryPixel) {
    Image image;
    // Neighbouring values jump widely, so even a slight blur or a shift by part of a pixel would
    // change bytes.
    paintGrey(image, 41, 29, [](int x, int y) { return static_cast<uint8_t>((x * 131 + y * 71 + x * y) % 256); });
    // Copies and not row pointers, because the rows may belong to another picture after scaling.
    std::vector<std::vector<uint8_t>> before;
    for (int y = 0; y < 29; ++y)
        before.push_back(rowBytes(image, y, 41));
    ASSERT_EQ(IMGAPIScale(image, 41, 29), 1);
    for (int y = 0; y < 29; ++y)
        EXPECT_EQ(rowBytes(image, y, 41), before[size_t(y)]) << y;
}

TEST_F(ImageTransforms, ScaleIntoBitmapEqualsScaleAndCopyAndKeepsTheRest) {
    struct Case {
        int bits;
        int left, top, w, h;
    };
    for (const Case c : {Case{8, 3, 2, 41, 17}, Case{8, 0, 0, 60, 30}, Case{24, 5, 1, 33, 21}}) {
        SCOPED_TRACE(::testing::Message() << c.bits << " bits into " << c.w << "x" << c.h);
        const int bytes = c.bits / 8;
        Image source;
        if (c.bits == 8)
            paintGrey(source, 37, 23, [](int x, int y) { return static_cast<uint8_t>(x * 7 + y * 11); });
        else
            paintPattern(source, 37, 23);
        // The reference goes the long way: copy the image, scale the copy, then compare with what
        // was written straight into the bitmap.
        Image expected;
        ASSERT_EQ(IMGAPIFromFIBitmap(expected, source), 1);
        ASSERT_EQ(IMGAPIScale(expected, c.w, c.h), 1);

        TBitmap target;
        target.SetPixelFormat(c.bits == 8 ? pf8bit : pf24bit);
        ASSERT_TRUE(target.SetSize(70, 40));
        for (int y = 0; y < 40; ++y)
            std::memset(target.ScanLine(y), 0x5A, size_t(70) * bytes);
        ASSERT_EQ(IMGAPIScaleIntoBitmap(source, &target, c.left, c.top, c.w, c.h), 1);
        EXPECT_EQ(width(source), 37u) << "the image itself is not scaled";
        int wrong = 0, touched = 0;
        for (int y = 0; y < 40; ++y)
            for (int x = 0; x < 70 * bytes; ++x) {
                // Counted in bytes across the row. With 24 bits, left 5 and width 33, the inside
                // runs from byte 15 up to but not including byte 114.
                const bool inside = y >= c.top && y < c.top + c.h && x >= c.left * bytes && x < (c.left + c.w) * bytes;
                const uint8_t want = inside ? IMGAPIGetScanLine(expected, y - c.top)[x - c.left * bytes] : 0x5A;
                wrong += target.ScanLine(y)[x] != want;
                // Bytes outside the rectangle that lost their 0x5A are also counted by themselves,
                // so a failure tells a wrong pixel from a write beyond the area.
                touched += !inside && target.ScanLine(y)[x] != 0x5A;
            }
        EXPECT_EQ(wrong, 0);
        EXPECT_EQ(touched, 0);
    }
    // Refused, and the bitmap untouched: a rectangle leaving it, another depth.
    Image grey;
    paintGrey(grey, 10, 10, [](int, int) { return uint8_t(0); });
    TBitmap target;
    target.SetPixelFormat(pf8bit);
    ASSERT_TRUE(target.SetSize(20, 20));
    // Here a refusal returns 0, unlike the operations that log and return 1. The first rectangle
    // would end at column 25 of 20, the second starts left of the bitmap, and the third has no
    // width.
    EXPECT_EQ(IMGAPIScaleIntoBitmap(grey, &target, 15, 0, 10, 10), 0);
    EXPECT_EQ(IMGAPIScaleIntoBitmap(grey, &target, -1, 0, 10, 10), 0);
    EXPECT_EQ(IMGAPIScaleIntoBitmap(grey, &target, 0, 0, 0, 10), 0);
    target.SetPixelFormat(pf24bit);
    EXPECT_EQ(IMGAPIScaleIntoBitmap(grey, &target, 0, 0, 10, 10), 0);
    EXPECT_EQ(IMGAPIScaleIntoBitmap(nullptr, &target, 0, 0, 10, 10), 0);
    for (int y = 0; y < 20; ++y)
        for (int x = 0; x < 60; ++x)
            ASSERT_EQ(target.ScanLine(y)[x], 0) << x << "," << y;
}

TEST_F(ImageTransforms, FillAndColourMaskByDepth) {
    struct Case {
        int bits;
        std::function<int(IMGHANDLE)> operation;
        // The given bytes are repeated over the rows before the operation. For the colour masks
        // they are all ones, so what remains afterwards is the mask itself.
        std::vector<uint8_t> pixel; // the last pixel of the last row, before and after
        std::vector<uint8_t> expected;
    };
    // Fill and masks use the low byte: 0x1AB becomes AB, -2 becomes FE and the red mask 0x10F
    // becomes 0F. The masks are passed as red, green, blue but appear as B, G, R. Fill reaches the
    // fourth byte of 32-bit pixels, the mask leaves it; fill does nothing at 1 bit and the mask
    // nothing at 8.
    const Case cases[] = {
        {24, [](IMGHANDLE i) { return IMGAPIFillColor(i, 0x1AB); }, {1, 2, 3}, {0xAB, 0xAB, 0xAB}},
        {32, [](IMGHANDLE i) { return IMGAPIFillColor(i, -2); }, {1, 2, 3, 4}, {0xFE, 0xFE, 0xFE, 0xFE}},
        {8, [](IMGHANDLE i) { return IMGAPIFillColor(i, 0x33); }, {1}, {0x33}},
        {16, [](IMGHANDLE i) { return IMGAPIFillColor(i, 0x81); }, {1, 2}, {0x81, 0x81}},
        {1, [](IMGHANDLE i) { return IMGAPIFillColor(i, 0xFF); }, {0x5A}, {0x5A}},
        {24, [](IMGHANDLE i) { return IMGAPIColorMask(i, 0x10F, 0xF0, 0x3C); }, {0xFF, 0xFF, 0xFF}, {0x3C, 0xF0, 0x0F}},
        {32,
         [](IMGHANDLE i) { return IMGAPIColorMask(i, 0x0F, 0xF0, 0x3C); },
         {0xFF, 0xFF, 0xFF, 0xFF},
         {0x3C, 0xF0, 0x0F, 0xFF}},
        {8, [](IMGHANDLE i) { return IMGAPIColorMask(i, 0, 0, 0); }, {0xFF}, {0xFF}},
    };
    for (size_t n = 0; n < std::size(cases); ++n) {
        const Case& c = cases[n];
        SCOPED_TRACE(n);
        Image image;
        const int w = 9, h = 4;
        ASSERT_EQ(IMGAPIResample(image, w, h, c.bits), 1);
        const size_t row = (size_t(w) * c.bits + 7) / 8;
        // Byte offset of the last pixel in a row: 8 * 24 / 8 = 24 for nine pixels of 24 bits.
        // Below 8 bits a pixel has no byte of its own, so the first byte is looked at.
        const size_t last = c.bits >= 8 ? size_t(w - 1) * c.bits / 8 : 0;
        for (int y = 0; y < h; ++y)
            for (size_t i = 0; i < row; i += c.pixel.size())
                std::memcpy(IMGAPIGetScanLine(image, y) + (c.bits >= 8 ? i : 0), c.pixel.data(), c.pixel.size());
        ASSERT_EQ(c.operation(image), 1);
        EXPECT_EQ(std::vector<uint8_t>(IMGAPIGetScanLine(image, h - 1) + last,
                                       IMGAPIGetScanLine(image, h - 1) + last + c.pixel.size()),
                  c.expected);
        EXPECT_EQ(std::vector<uint8_t>(IMGAPIGetScanLine(image, 0), IMGAPIGetScanLine(image, 0) + c.pixel.size()),
                  c.expected);
    }
}

TEST_F(ImageTransforms, ScanLineOnlyInsideThePicture) {
    Image image;
    paintPattern(image, 12, 7);
    struct Case {
        int row;
        bool present;
    };
    for (const Case c : {Case{-1, false}, Case{0, true}, Case{6, true}, Case{7, false}, Case{1000, false}}) {
        uint8_t* line = IMGAPIGetScanLine(image, c.row);
        EXPECT_EQ(line != nullptr, c.present) << c.row;
        if (line) {
            // Bytes 3 and 4 are blue and green of the second pixel, that is x = 1 and the row
            // number: 0x0601 in row 6. A pointer to a wrong row would give another number.
            EXPECT_EQ(line[3] | (line[4] << 8), static_cast<int>(code(1, c.row) & 0xFFFF)) << c.row;
        }
    }
}

TEST_F(ImageTransforms, FromFIBitmapMakesAnIndependentCopy) {
    Image source;
    paintPattern(source, 16, 8);
    Image copy;
    ASSERT_EQ(IMGAPIFromFIBitmap(copy, source), 1);
    EXPECT_NE(IMGAPIGetFIBitmapHandle(copy), IMGAPIGetFIBitmapHandle(source));
    EXPECT_EQ(allRows(copy), allRows(source));
    // Changing the source after the copy would show in the copy if both shared their pixels.
    setPixel24(source, 3, 3, 0x123456);
    EXPECT_EQ(pixel24(copy, 3, 3), code(3, 3));

    Image empty;
    EXPECT_EQ(IMGAPIFromFIBitmap(copy, empty), 1);
    EXPECT_EQ(width(copy), 16u) << "an empty source leaves the copy as it is";
}

// ---- Exchange with VCL bitmaps

using ImageBitmaps = ImageTest;

TEST_F(ImageBitmaps, OneBitPictureToTwentyFourBitsLeavesTheObjectEightBit) {
    Image image;
    paintGrey(image, 10, 4, [](int x, int) { return x < 5 ? 0 : 255; });
    ASSERT_EQ(IMGAPIDitherThreshold(image, 128), 1);
    ASSERT_EQ(depth(image), 1u);
    TBitmap bitmap;
    bitmap.SetPixelFormat(pf24bit);
    ASSERT_EQ(IMGAPIToBitmap(image, &bitmap), 1);
    // A side effect to know about: for this export the 1-bit picture inside the object is itself
    // turned into 8 bits, and it stays that way after the call.
    EXPECT_EQ(depth(image), 8u);
    ASSERT_EQ(bitmap.Width(), 10);
    ASSERT_EQ(bitmap.Height(), 4);
    for (int x = 0; x < 10; ++x)
        EXPECT_EQ(bitmap.GetPixel(x, 3), x < 5 ? 0x000000 : 0xFFFFFF) << x;
}

TEST_F(ImageBitmaps, EightBitBitmapWithPaletteComesInAndGoesOut) {
    TBitmap bitmap;
    bitmap.SetPixelFormat(pf8bit);
    ASSERT_TRUE(bitmap.SetSize(5, 3));
    // The three channels of an entry differ nearly everywhere, so exchanging red and blue between
    // the VCL and the FreeImage order would be noticed.
    std::vector<TPaletteEntry> palette(256);
    for (int i = 0; i < 256; ++i)
        palette[i] = {static_cast<uint8_t>(i), static_cast<uint8_t>(255 - i), static_cast<uint8_t>(i / 2), 0};
    bitmap.SetPaletteEntries(0, 256, palette.data());
    for (int y = 0; y < 3; ++y)
        for (int x = 0; x < 5; ++x)
            bitmap.ScanLine(y)[x] = static_cast<uint8_t>(40 * y + x);

    Image image;
    ASSERT_EQ(IMGAPIFromBitmap(image, &bitmap), 1);
    ASSERT_EQ(depth(image), 8u);
    ASSERT_EQ(width(image), 5u);
    ASSERT_EQ(height(image), 3u);
    for (int y = 0; y < 3; ++y)
        EXPECT_EQ(rowBytes(image, y, 5), std::vector<uint8_t>(bitmap.ScanLine(y), bitmap.ScanLine(y) + 5)) << y;
    const auto* loaded = gstFreeImage.GetPalette(static_cast<FIBITMAP*>(IMGAPIGetFIBitmapHandle(image)));
    // Entry 81 is used by a pixel, 40 * 2 + 1 at (1, 2); 0 and 255 are the ends of the table.
    for (int i : {0, 1, 81, 255}) {
        EXPECT_EQ(loaded[i].rgbRed, palette[i].peRed) << i;
        EXPECT_EQ(loaded[i].rgbGreen, palette[i].peGreen) << i;
        EXPECT_EQ(loaded[i].rgbBlue, palette[i].peBlue) << i;
    }

    // Out again through the palette.
    TBitmap colour;
    colour.SetPixelFormat(pf24bit);
    ASSERT_EQ(IMGAPIToBitmap(image, &colour), 1);
    for (int y = 0; y < 3; ++y)
        for (int x = 0; x < 5; ++x)
            EXPECT_EQ(colour.GetPixel(x, y), bitmap.GetPixel(x, y)) << x << "," << y;
}

TEST_F(ImageBitmaps, TwentyFourBitBitmapRoundTripsAndReusesThePicture) {
    TBitmap bitmap;
    bitmap.SetPixelFormat(pf24bit);
    ASSERT_TRUE(bitmap.SetSize(7, 5));
    for (int y = 0; y < 5; ++y)
        for (int x = 0; x < 7; ++x)
            bitmap.SetPixel(x, y, static_cast<TColor>(code(x, y)));
    Image image;
    ASSERT_EQ(IMGAPIFromBitmap(image, &bitmap), 1);
    ASSERT_EQ(depth(image), 24u);
    void* picture = IMGAPIGetFIBitmapHandle(image);
    // The second import meets a picture that already fits and writes into it, so a handle obtained
    // before remains the right one.
    ASSERT_EQ(IMGAPIFromBitmap(image, &bitmap), 1);
    EXPECT_EQ(IMGAPIGetFIBitmapHandle(image), picture) << "same size and depth: the picture is reused";

    TBitmap out;
    out.SetPixelFormat(pf24bit);
    ASSERT_EQ(IMGAPIToBitmap(image, &out), 1);
    ASSERT_EQ(out.Width(), 7);
    ASSERT_EQ(out.Height(), 5);
    // Compares 7 * 3 = 21 bytes per row and leaves out the padding.
    for (int y = 0; y < 5; ++y)
        EXPECT_EQ(std::vector<uint8_t>(out.ScanLine(y), out.ScanLine(y) + 21),
                  std::vector<uint8_t>(bitmap.ScanLine(y), bitmap.ScanLine(y) + 21))
            << y;
}

TEST_F(ImageBitmaps, ExportDependsOnDepthAndBitmapFormat) {
    struct Case {
        const char* name;
        int bits;
        TPixelFormat format;
        // Whether the depth and the bitmap's format go together. If not, the bitmap keeps its own
        // size and format and the export still returns 1.
        bool painted;
        TPixelFormat formatAfter;
        // Depth of the object after the export. Only 1 bit to pf8bit changes it; for a device
        // bitmap a separate 24-bit copy is converted, so the object keeps its 1 or 8 bits.
        uint32_t depthAfter;
    };
    const Case cases[] = {
        {"24 bits to pf24bit", 24, pf24bit, true, pf24bit, 24},
        {"24 bits to a device bitmap", 24, pfDevice, true, pf24bit, 24},
        {"8 bits to a device bitmap, through a 24-bit copy", 8, pfDevice, true, pf24bit, 8},
        {"1 bit to a device bitmap, through a 24-bit copy", 1, pfDevice, true, pf24bit, 1},
        {"8 bits to pf8bit", 8, pf8bit, true, pf8bit, 8},
        {"1 bit to pf8bit", 1, pf8bit, true, pf8bit, 8},
        {"4 bits to pf4bit", 4, pf4bit, true, pf4bit, 4},
        {"1 bit to pf1bit", 1, pf1bit, true, pf1bit, 1},
        {"16 bits to pf24bit", 16, pf24bit, false, pf24bit, 16},
        {"32 bits to pf8bit", 32, pf8bit, false, pf8bit, 32},
        {"24 bits to pf8bit", 24, pf8bit, false, pf8bit, 24},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Image image;
        ASSERT_EQ(IMGAPIResample(image, 16, 6, c.bits), 1);
        const size_t row = (16u * c.bits + 7) / 8;
        for (int y = 0; y < 6; ++y)
            std::memset(IMGAPIGetScanLine(image, y), y == 0 ? 0xFF : 0x00, row);
        // Makes the highest index white: entry 1, 15 or 255. The lit row holds only that index, so
        // it becomes 0xFF bytes even when the export goes through the palette to 24 bits.
        if (c.bits <= 8) // FreeImage gives only 8-bit pictures a grey ramp
            gstFreeImage.GetPalette(static_cast<FIBITMAP*>(IMGAPIGetFIBitmapHandle(image)))[(1 << c.bits) - 1] = {
                255, 255, 255, 0};
        TBitmap bitmap;
        bitmap.SetPixelFormat(c.format);
        // Differs from the picture's 16 x 6, so a bitmap that was left alone can be told from one
        // that was filled.
        bitmap.SetSize(3, 2);
        ASSERT_EQ(IMGAPIToBitmap(image, &bitmap), 1);
        EXPECT_EQ(bitmap.PixelFormat(), c.formatAfter);
        EXPECT_EQ(depth(image), c.depthAfter);
        EXPECT_EQ(bitmap.Width(), c.painted ? 16 : 3);
        EXPECT_EQ(bitmap.Height(), c.painted ? 6 : 2);
        if (c.painted) {
            // Row 0 is the lit one; in every depth its first byte is all ones.
            EXPECT_EQ(bitmap.ScanLine(0)[0], 0xFF);
            EXPECT_EQ(bitmap.ScanLine(5)[0], 0x00);
        }
    }
}

TEST_F(ImageBitmaps, ImportRefusesWhatItCannotRead) {
    struct Case {
        const char* name;
        bool present;
        TPixelFormat format;
        const char* line;
    };
    // The number in the line is the position of the format in the TPixelFormat enum, 0 for
    // pfDevice and 8 for pfCustom.
    const Case cases[] = {
        {"no bitmap", false, pf24bit, "[ERROR] SrcBitMap is NULL.\n\r"},
        {"device format", true, pfDevice, "[ERROR] No support pixelformat(0).\n\r"},
        {"custom format", true, pfCustom, "[ERROR] No support pixelformat(8).\n\r"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Image image;
        paintPattern(image, 6, 4);
        TBitmap bitmap;
        bitmap.SetPixelFormat(c.format);
        bitmap.SetSize(3, 3);
        testLog().Clear();
        // A null bitmap is logged and returns 1, whereas a null image object returns 0. The
        // object's earlier picture stays in both size and content.
        EXPECT_EQ(IMGAPIFromBitmap(image, c.present ? &bitmap : nullptr), 1);
        EXPECT_EQ(testLog().lines(), std::vector<std::string>{c.line});
        EXPECT_EQ(width(image), 6u);
        EXPECT_EQ(pixel24(image, 5, 3), code(5, 3));
    }
}

TEST_F(ImageBitmaps, FifteenBitBitmapFillsSixteenBitRows) {
    TBitmap bitmap;
    bitmap.SetPixelFormat(pf15bit);
    ASSERT_TRUE(bitmap.SetSize(9, 2));
    for (int y = 0; y < 2; ++y)
        for (int i = 0; i < 18; ++i)
            bitmap.ScanLine(y)[i] = static_cast<uint8_t>(i + 16 * y);
    Image image;
    ASSERT_EQ(IMGAPIFromBitmap(image, &bitmap), 1);
    EXPECT_EQ(depth(image), 16u);
    // The 15-bit rows are taken over byte for byte, 9 pixels in 18 bytes; nothing is rearranged
    // into the RGB565 layout.
    for (int y = 0; y < 2; ++y)
        EXPECT_EQ(rowBytes(image, y, 18), std::vector<uint8_t>(bitmap.ScanLine(y), bitmap.ScanLine(y) + 18));
}

// ---- The raw-buffer converters' view

using ImageAccess = ImageTest;

// The RGB565 rows IMGAPIToRGB565 gives for a copy of the picture.
std::vector<uint16_t> rgb565ByConversion(IMGHANDLE image) {
    // The conversion replaces the object's picture, so it is done on a copy and the original keeps
    // its depth.
    Image copy;
    IMGAPIFromFIBitmap(copy, image);
    IMGAPIToRGB565(copy);
    // Holds the rows without padding. A row of 37 pixels is 74 bytes but is stored in 76, which is
    // why the rows are copied one at a time.
    std::vector<uint16_t> words(size_t{width(copy)} * height(copy));
    for (uint32_t y = 0; y < height(copy); ++y)
        std::memcpy(&words[y * width(copy)], IMGAPIGetScanLine(copy, static_cast<int>(y)), width(copy) * 2);
    return words;
}

TEST_F(ImageAccess, ServesRowsAndRGB565AsTheObjectHoldsThem) {
    struct Case {
        const char* name;
        std::function<void(IMGHANDLE)> make;
        int bits;
    };
    const Case cases[] = {
        {"24 bits", [](IMGHANDLE i) { paintPattern(i, 37, 9); }, 24},
        {"32 bits",
         [](IMGHANDLE i) {
             IMGAPIResample(i, 37, 9, 32);
             for (int y = 0; y < 9; ++y)
                 for (int x = 0; x < 37; ++x) {
                     // Sets the fourth byte to 0x80, so the comparison with the library's
                     // conversion also covers pixels that are not fully opaque.
                     const uint32_t bgra = code(x, y) | 0x80000000u;
                     std::memcpy(IMGAPIGetScanLine(i, y) + 4 * x, &bgra, 4);
                 }
         },
         32},
        {"8-bit grey", [](IMGHANDLE i) { paintGrey(i, 37, 9, [](int x, int y) { return uint8_t(x * 7 + y); }); }, 8},
        {"1 bit",
         [](IMGHANDLE i) {
             paintGrey(i, 37, 9, [](int x, int y) { return uint8_t((x + y) % 3 ? 250 : 5); });
             IMGAPIDitherThreshold(i, 128);
         },
         1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Image image;
        c.make(image);
        ASSERT_EQ(depth(image), static_cast<uint32_t>(c.bits));
        // The handle is the TFIBitmap object itself; the first cast takes it out of the test's
        // holder, the second gives it its type back.
        TFIBitmapAccess access(static_cast<TFIBitmap*>(static_cast<IMGHANDLE>(image)));
        EXPECT_EQ(access.Width(), 37);
        EXPECT_EQ(access.Height(), 9);
        EXPECT_EQ(access.BitsPerPixel(), c.bits);
        // The same pointer, not just the same bytes: rows are served from the object's own memory
        // and hold only as long as its picture does.
        EXPECT_EQ(access.ScanLine(8), IMGAPIGetScanLine(image, 8));
        EXPECT_EQ(access.ScanLine(9), nullptr);

        const auto expected = rgb565ByConversion(image);
        std::vector<uint16_t> served(37 * 9);
        for (int y = 0; y < 9; ++y)
            ASSERT_TRUE(access.RGB565Line(y, &served[size_t(y) * 37])) << y;
        EXPECT_EQ(served, expected);
        std::vector<uint16_t> row(37);
        // Nine rows are numbered 0 to 8, so row 9 must be refused instead of being read past the
        // picture.
        EXPECT_FALSE(access.RGB565Line(9, row.data()));
    }

    Image empty;
    TFIBitmapAccess access(static_cast<TFIBitmap*>(static_cast<IMGHANDLE>(empty)));
    uint16_t word = 0;
    EXPECT_EQ(access.Width(), 0);
    EXPECT_EQ(access.ScanLine(0), nullptr);
    EXPECT_FALSE(access.RGB565Line(0, &word));
}

TEST_F(ImageAccess, ConverterWritesTheObjectsPixelsHighByteFirst) {
    Image image;
    paintPattern(image, 13, 5);
    const auto words = rgb565ByConversion(image);
    // The pixels need 13 * 5 * 2 = 130 bytes; four more bytes of 0xCC follow to reveal a write
    // beyond them.
    std::vector<uint8_t> store(13 * 5 * 2 + 4, 0xCC);
    _TIMAGE_BUFFER_NODE node{};
    node.lpData = store.data();
    // States the whole buffer including the extra bytes, so the length reported afterwards has to
    // come from the picture and not from the room available.
    node.u32BufferSize = static_cast<uint32_t>(store.size());
    TFIBitmapAccess access(static_cast<TFIBitmap*>(static_cast<IMGHANDLE>(image)));
    FIBitmapToDataBuffer(&access, &node, PRF_RGB565);
    ASSERT_EQ(node.u32DataLength, 13u * 5 * 2);
    for (size_t i = 0; i < words.size(); ++i) {
        // The opposite order to the rows in memory: red, 0xF800, is written as F8 00.
        ASSERT_EQ(store[2 * i], words[i] >> 8) << i;
        ASSERT_EQ(store[2 * i + 1], words[i] & 0xFF) << i;
    }
    EXPECT_EQ(store.back(), 0xCC);
}

} // namespace

// Grey pictures are resized by the library itself; the result keeps to the
// 24-bit resize of the same picture, and a picture large enough to be shared
// out to several cores shows no seam where the shares meet.
TEST_F(ImageTransforms, GreyResizeAgreesWithTheColourResize) {
    struct Case {
        // The cases cover shrinking, enlarging, two large pictures that change little in size, and
        // a reduction to a single pixel.
        int fromW, fromH, toW, toH;
    } cases[] = {
        {200, 100, 50, 25}, {200, 100, 413, 333}, {3840, 216, 3744, 281}, {640, 1100, 600, 1300}, {9, 5, 1, 1}};
    for (const Case c : cases) {
        SCOPED_TRACE(::testing::Message() << c.fromW << "x" << c.fromH << " to " << c.toW << "x" << c.toH);
        Image grey, colour;
        ASSERT_EQ(IMGAPIResample(grey, c.fromW, c.fromH, 8), 1);
        // Smooth light with a sharp-edged block: both kinds of content a photograph has.
        for (int y = 0; y < c.fromH; ++y) {
            uint8_t* row = IMGAPIGetScanLine(grey, y);
            for (int x = 0; x < c.fromW; ++x) {
                const bool block = x > c.fromW / 3 && x < c.fromW / 2 && y > c.fromH / 4 && y < c.fromH / 2;
                // The waves stay between 28 and 228 and so fit a byte without wrapping; the block
                // of 10 gives them a hard edge.
                row[x] = block ? 10 : static_cast<uint8_t>(128 + 100 * std::sin(x / 37.0) * std::cos(y / 23.0));
            }
        }
        ASSERT_EQ(IMGAPIFromFIBitmap(colour, grey), 1);
        // A grey picture converted to 24 bits has three equal channels, so comparing the blue one
        // below is enough.
        ASSERT_EQ(IMGAPIToRGB24(colour), 1);
        ASSERT_EQ(IMGAPIScale(grey, c.toW, c.toH), 1);
        ASSERT_EQ(IMGAPIScale(colour, c.toW, c.toH), 1);
        ASSERT_EQ(depth(grey), 8u);
        ASSERT_EQ(width(grey), uint32_t(c.toW));
        ASSERT_EQ(height(grey), uint32_t(c.toH));
        int worst = 0;
        int64_t total = 0;
        for (int y = 0; y < c.toH; ++y)
            for (int x = 0; x < c.toW; ++x) {
                // Both values are made signed before subtracting; with unsigned ones a difference
                // of -1 would become a huge number.
                const int d = std::abs(int(IMGAPIGetScanLine(grey, y)[x]) - int(pixel24(colour, x, y) & 0xFF));
                worst = std::max(worst, d);
                total += d;
            }
        // The same filter: only rounding apart.
        EXPECT_LE(worst, 1);
        // A difference of 1 is allowed, but not for half of the pixels: of 50 x 25 = 1250, fewer
        // than 625 may be off. That catches rounding that leans to one side. For the single-pixel
        // result it means an exact match.
        EXPECT_LT(double(total) / (c.toW * c.toH), 0.5);
    }
}
