// Captions: the text made of a picture's facts, and the band under the picture on the wall.
#include "tests/panora/WallFixture.h"

#include "panora/ProjectTools/EPD/Caption.h"

#include "sim/Png.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>

using namespace panora;

namespace {

// A JPEG written by the library, with an EXIF block (DateTime in its first
// directory, little-endian) put in after the start marker.
std::string JpegWithExifDate(const std::string& path, const char* stamp) {
    TBitmap bitmap;
    bitmap.SetPixelFormat(pf24bit);
    bitmap.SetSize(32, 16);
    IMGHANDLE image = ::IMGAPICreateImage();
    ::IMGAPIFromBitmap(image, &bitmap);
    ::IMGAPISaveImage(image, path.c_str());
    ::IMGAPIReleaseImage(image);
    // The offsets count from the first byte of this block. The directory starts at 8 and takes 2
    // bytes for the count, 12 for the entry and 4 for the next offset, so the text begins at 8 +
    // 18 = 26.
    std::vector<uint8_t> tiff = {'I',  'I',  42, 0, 8,  0, 0, 0, 1,  0,       // header, one entry
                                 0x32, 0x01, 2,  0, 20, 0, 0, 0, 26, 0, 0, 0, // DateTime, ASCII, 20 at 26
                                 0,    0,    0,  0};                          // no next directory
    // The stamp must have 19 characters, as in "2019:07:14 18:30:00"; the terminating zero is the
    // 20th byte. A shorter one would be read past its end.
    for (int i = 0; i < 20; ++i)
        tiff.push_back(static_cast<uint8_t>(stamp[i]));
    std::vector<uint8_t> app1 = {0xFF, 0xE1, 0, 0, 'E', 'x', 'i', 'f', 0, 0};
    app1.insert(app1.end(), tiff.begin(), tiff.end());
    // The segment length is big-endian and counts its own two bytes but not the marker's. Here 10
    // + 46 = 56 bytes give 54, stored as 0 and 54.
    app1[2] = static_cast<uint8_t>((app1.size() - 2) >> 8);
    app1[3] = static_cast<uint8_t>((app1.size() - 2) & 0xFF);
    std::ifstream in(path, std::ios::binary);
    std::vector<uint8_t> jpeg((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    jpeg.insert(jpeg.begin() + 2, app1.begin(), app1.end());
    // Opening for output empties the file, so its old bytes have to be in memory before this.
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(jpeg.data()), std::streamsize(jpeg.size()));
    return path;
}

} // namespace

TEST(CaptionText, FieldsAreFilledInAndTheRestStands) {
    std::tm now{};
    now.tm_hour = 9;
    now.tm_min = 5;
    const TCaptionFacts facts{"harbour.jpg", "2024-06-01"};
    struct Case {
        const char* pattern;
        const char* text;
    };
    // An unknown field and an unclosed brace stay as typed. In "{{name}}" only the inner braces
    // make a field, so the outer pair remains.
    for (const Case& c :
         {Case{"{name}", "harbour.jpg"}, Case{"{name} - {date} {time}", "harbour.jpg - 2024-06-01 09:05"},
          Case{"{nope} {date", "{nope} {date"}, Case{"{{name}}", "{harbour.jpg}"}, Case{"", ""}})
        EXPECT_EQ(CaptionText(c.pattern, facts, now), c.text) << c.pattern;
    EXPECT_EQ(CaptionText("[{date}]", TCaptionFacts{"a", ""}, now), "[]") << "no date: nothing";
}

class Captions : public WallTest {};

TEST_F(Captions, TheDateIsTheExifOneAndTheNameThePictures) {
    const std::string photo = JpegWithExifDate(dir_.file("harbour.jpg"), "2019:07:14 18:30:00");
    EXPECT_EQ(CaptionFactsOf(photo).stDate, "2019-07-14");
    EXPECT_EQ(CaptionFactsOf(photo).stName, "harbour.jpg");
    // Without EXIF, the file's own day.
    std::vector<uint8_t> grey(8 * 8, 0x80);
    const std::string plain = dir_.file("plain.png");
    ASSERT_TRUE(sim::writePng(plain, 8, 8, 1, grey.data()));
    // The day depends on when the test runs, so only the length of a date like 2024-06-01 is
    // checked.
    EXPECT_EQ(CaptionFactsOf(plain).stDate.size(), 10u);
    // An upload: its EXIF date, the name it came with.
    const int fd = open(photo.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    // A descriptor carries no file name, so the caller passes one. The test opened the descriptor
    // and closes it itself.
    const TCaptionFacts upload = CaptionFactsOf(fd, "from the phone");
    close(fd);
    EXPECT_EQ(upload.stDate, "2019-07-14");
    EXPECT_EQ(upload.stName, "from the phone");
}

TEST_F(Captions, ABandUnderThePictureOnlyWhenAsked) {
    auto panels = attach({0}, 240, 120);
    ASSERT_TRUE(wall().ScanDriverList());
    std::vector<uint8_t> grey(240 * 120, 0x88);
    const std::string picture = dir_.file("grey.png");
    ASSERT_TRUE(sim::writePng(picture, 240, 120, 1, grey.data()));
    // The picture has the panel's exact size, so fitting it changes no pixel and the count below
    // can ask for 0x88 in every place.
    wall().Settings().eProcessMode = pmContain;
    ASSERT_TRUE(wall().SendFile(picture, false, false, false, kDefaultMode));
    ASSERT_TRUE(wall().WaitForPanoraReady());
    const std::vector<uint8_t> bare = panels[0]->picture();
    EXPECT_EQ(std::count(bare.begin(), bare.end(), 0x88), 240 * 120) << "no caption: the picture alone";

    wall().Settings().stCaption = "{name} {date}";
    // The name holds for one picture only; the last send of this test shows it used up.
    wall().NameNextPicture("https://board.example/x");
    ASSERT_TRUE(wall().SendFile(picture, false, false, false, kDefaultMode));
    ASSERT_TRUE(wall().WaitForPanoraReady());
    EXPECT_EQ(wall().CaptionFacts().stName, "https://board.example/x") << "a page is named by its address";
    const std::vector<uint8_t> shown = panels[0]->picture();
    // 120 / 18 is 6 rows, so the minimum of 24 applies and the band takes rows 96 to 119.
    const int band = 24; // an eighteenth of 120 is less than the least band
    int dark = 0, white = 0;
    for (int y = 120 - band; y < 120; ++y)
        for (int x = 0; x < 240; ++x) {
            // The picture's own 0x88 is neither below 0x40 nor equal to 0xFF, so picture pixels
            // left in the band would add to neither count.
            const uint8_t v = shown[size_t(y) * 240 + x];
            dark += v < 0x40;
            white += v == 0xFF;
        }
    EXPECT_GT(dark, 100) << "the text";
    EXPECT_GT(white, 240 * band / 2) << "the band is white";
    EXPECT_TRUE(std::equal(shown.begin(), shown.begin() + 240 * (120 - band), bare.begin())) << "above it, the picture";
    // The next picture without a name of its own is named by its file again.
    ASSERT_TRUE(wall().SendFile(picture, false, false, false, kDefaultMode));
    EXPECT_EQ(wall().CaptionFacts().stName, "grey.png");
}
