// The date of a photograph from its EXIF block: blocks laid out by hand in
// both byte orders, in a JPEG and bare, and hostile ones that point past
// their end, wrap their counts around or loop.
#include "panora/ProjectTools/EPD/Exifdate.h"

#include "tests/support/Tempdir.h"

#include <gtest/gtest.h>

#include <functional>

using namespace panora;

namespace {

// Tag numbers, then the type numbers of an entry. The count of an ASCII entry is in bytes with the
// terminating zero, so a date of 19 characters is written with 20.
constexpr uint16_t kDateTime = 0x0132, kExifIfd = 0x8769, kOriginal = 0x9003;
constexpr uint16_t kAscii = 2, kShort = 3, kLong = 4;

// One directory entry, 12 bytes once written: 2 + 2 + 4 + 4. The value is either the number itself
// or, for the texts and the sub-IFD here, an offset from the start of the block.
struct Entry {
    uint16_t tag, type;
    uint32_t count, value;
};

// A TIFF block: texts and directories are appended, then IFD0 is set in the header.
class Tiff {
public:
    // The byte order goes into the header and into each number written later. The four characters
    // are copied by length, because the big-endian mark has a zero in its middle where a C string
    // would end.
    explicit Tiff(bool big) : big_(big) {
        const char* order = big ? "MM\0*" : "II*\0";
        bytes.assign(order, order + 4);
        // Holds the place of IFD0's offset. The header is then 8 bytes long, so the first text or
        // directory appended lies at offset 8.
        U32(0);
    }
    // The offset of `text` and its terminating zero.
    uint32_t Text(const std::string& text) {
        // Taken before the bytes go in, so it is where the text begins. A date at 8 fills 8 to 27,
        // and the next piece starts at 28.
        const uint32_t at = Size();
        bytes.insert(bytes.end(), text.begin(), text.end());
        bytes.push_back(0);
        return at;
    }
    // Writes a count of 2 bytes, 12 bytes an entry and a next pointer of 4, so a directory with
    // one entry takes 18 bytes. What the entries point to has to have an offset already, which is
    // why texts are mostly appended first. A next of 0 ends the chain.
    uint32_t Ifd(const std::vector<Entry>& entries, uint32_t next = 0) {
        const uint32_t at = Size();
        U16(static_cast<uint16_t>(entries.size()));
        for (const Entry& e : entries) {
            U16(e.tag);
            U16(e.type);
            U32(e.count);
            U32(e.value);
        }
        U32(next);
        return at;
    }
    // Rewrites the four offset bytes after the order mark by cutting the block there and putting
    // the rest back behind the new number. The length stays the same, so the offsets handed out
    // before remain right. The number is not checked, which lets a case point IFD0 past the end.
    Tiff& Ifd0(uint32_t at) {
        std::vector<uint8_t> rest(bytes.begin() + 8, bytes.end());
        bytes.resize(4);
        U32(at);
        bytes.insert(bytes.end(), rest.begin(), rest.end());
        return *this;
    }
    // Also the offset that the next piece appended will get; the cases with loops use it to point
    // at a directory before it is written.
    uint32_t Size() const { return static_cast<uint32_t>(bytes.size()); }

    std::vector<uint8_t> bytes;

private:
    // Puts the high byte first for big-endian and the low byte first otherwise; U32 does the same
    // with its two halves. The number 8 becomes 00 00 00 08 or 08 00 00 00.
    void U16(uint16_t v) {
        const uint8_t hi = uint8_t(v >> 8), lo = uint8_t(v);
        bytes.insert(bytes.end(), {big_ ? hi : lo, big_ ? lo : hi});
    }
    void U32(uint32_t v) {
        U16(uint16_t(big_ ? v >> 16 : v));
        U16(uint16_t(big_ ? v : v >> 16));
    }
    bool big_;
};

// A camera's block: DateTime in IFD0 and DateTimeOriginal in the Exif
// sub-IFD; an empty text leaves its entry out.
std::vector<uint8_t> Camera(bool big, const std::string& original, const std::string& changed) {
    Tiff t(big);
    // An entry without a date that is there in any case, so IFD0 has something in it even when
    // both texts are empty.
    std::vector<Entry> ifd0 = {{0x0112, kShort, 1, 1}};
    if (!changed.empty())
        ifd0.push_back({kDateTime, kAscii, uint32_t(changed.size() + 1), t.Text(changed)});
    // The inner calls run first: the text is appended, then the sub-IFD that points to it, and its
    // offset goes into the entry. With kTaken alone the text is at 8, the sub-IFD at 28 and IFD0
    // at 46.
    if (!original.empty())
        ifd0.push_back(
            {kExifIfd, kLong, 1, t.Ifd({{kOriginal, kAscii, uint32_t(original.size() + 1), t.Text(original)}})});
    // IFD0 goes in last, so the final four bytes of the block are its next pointer. A case further
    // down that cuts off one byte depends on this.
    return t.Ifd0(t.Ifd(ifd0)).bytes;
}

void Segment(std::vector<uint8_t>& jpeg, uint8_t marker, const std::vector<uint8_t>& body) {
    // The length counts its own two bytes but not the marker, and is stored high byte first
    // whatever the order inside the TIFF block. It has 16 bits, so 65533 bytes is the longest body
    // that fits.
    const size_t length = body.size() + 2;
    jpeg.insert(jpeg.end(), {0xFF, marker, uint8_t(length >> 8), uint8_t(length)});
    jpeg.insert(jpeg.end(), body.begin(), body.end());
}

std::vector<uint8_t> ExifBody(const std::vector<uint8_t>& tiff) {
    // Six bytes stand before the block. The offsets inside count from the TIFF header behind them,
    // not from the start of the segment.
    std::vector<uint8_t> body = {'E', 'x', 'i', 'f', 0, 0};
    body.insert(body.end(), tiff.begin(), tiff.end());
    return body;
}

using Segments = std::vector<std::pair<uint8_t, std::vector<uint8_t>>>; // marker and body

// A JPEG's head as cameras write it: JFIF, the segments given, a table, then the scan.
std::vector<uint8_t> Jpeg(const Segments& segments) {
    std::vector<uint8_t> jpeg = {0xFF, 0xD8};
    Segment(jpeg, 0xE0, {'J', 'F', 'I', 'F', 0, 1, 1, 0, 0, 1, 0, 1, 0, 0});
    for (const auto& [marker, body] : segments)
        Segment(jpeg, marker, body);
    Segment(jpeg, 0xDB, std::vector<uint8_t>(65, 1));
    Segment(jpeg, 0xDA, {1, 1, 0, 0, 0x3F, 0});
    // Seven bytes: scan data with an escaped 0xFF, then the end of image. A case that removes the
    // scan counts on that number.
    jpeg.insert(jpeg.end(), {0x12, 0x34, 0xFF, 0x00, 0x56, 0xFF, 0xD9});
    return jpeg;
}

// Short form for a single Exif segment. Since this overload and the one above both take a vector,
// a JPEG without segments is asked for as Segments{}; bare braces would fit either.
std::vector<uint8_t> Jpeg(const std::vector<uint8_t>& tiff) {
    return Jpeg({{0xE1, ExifBody(tiff)}});
}

// Two different days, so the result shows which of the two entries was read.
const std::string kTaken = "2019:07:14 10:11:12", kChanged = "2021:03:04 05:06:07";

struct Case {
    const char* name;
    std::function<std::vector<uint8_t>()> bytes;
    std::string date; // empty: none found
};

std::string Date(const std::vector<uint8_t>& bytes) {
    // A successful call that leaves the date unwritten shows up as "unset" and not as an empty
    // text, which would look like no date found.
    std::string date = "unset";
    return ExifDateOf(bytes.data(), bytes.size(), date) ? date : "";
}

void ExpectCases(const std::vector<Case>& cases) {
    for (const Case& c : cases)
        EXPECT_EQ(Date(c.bytes()), c.date) << c.name;
}

// DateTimeOriginal wins over DateTime, and DateTime is used when the former is absent or blank.
// Both byte orders have to give the same answer.
TEST(ExifDate, FindsTheDateTakenBeforeTheDateChanged) {
    ExpectCases({
        {"tiff, little-endian", [] { return Camera(false, kTaken, kChanged); }, "2019-07-14"},
        {"tiff, big-endian", [] { return Camera(true, kTaken, kChanged); }, "2019-07-14"},
        {"jpeg, little-endian", [] { return Jpeg(Camera(false, kTaken, kChanged)); }, "2019-07-14"},
        {"jpeg, big-endian", [] { return Jpeg(Camera(true, kTaken, kChanged)); }, "2019-07-14"},
        {"only DateTime in IFD0", [] { return Jpeg(Camera(false, "", kChanged)); }, "2021-03-04"},
        {"only DateTime, big-endian", [] { return Camera(true, "", kChanged); }, "2021-03-04"},
        {"only DateTimeOriginal", [] { return Jpeg(Camera(true, kTaken, "")); }, "2019-07-14"},
        {"a blank DateTimeOriginal falls back", [] { return Jpeg(Camera(false, "    :  :     :  :  ", kChanged)); },
         "2021-03-04"},
        {"an Exif sub-IFD without DateTimeOriginal falls back",
         [] {
             Tiff t(false);
             const uint32_t changed = t.Text(kChanged);
             // The sub-IFD is sound but holds another tag, so reading it succeeds and still yields
             // no date.
             const uint32_t exif = t.Ifd({{0x829A, kLong, 1, 0}});
             return t.Ifd0(t.Ifd({{kDateTime, kAscii, 20, changed}, {kExifIfd, kLong, 1, exif}})).bytes;
         },
         "2021-03-04"},
        {"a text without its terminating zero",
         [] {
             Tiff t(true);
             const uint32_t taken = t.Text(kTaken);
             // The count of 19 covers the date and leaves out the zero, so the text must be
             // accepted by its length and not by its end mark.
             return t.Ifd0(t.Ifd({{kDateTime, kAscii, 19, taken}})).bytes;
         },
         "2019-07-14"},
    });
}

// Segments are passed over by their length until the scan begins, and an APP1 counts as Exif by
// the header in its body, since other data uses the same marker.
TEST(ExifDate, WalksJpegSegmentsUpToTheScan) {
    const std::vector<uint8_t> xmp = {'h', 't', 't', 'p', ':', '/', '/', 'n', 's', 0, '<', 'x', '/', '>'};
    ExpectCases({
        {"no EXIF: a plain JPEG", [] { return Jpeg(Segments{}); }, ""},
        {"another APP1 before the Exif one",
         [&] {
             return Jpeg({{0xE1, xmp}, {0xE1, ExifBody(Camera(true, kTaken, ""))}});
         },
         "2019-07-14"},
        {"an Exif APP1 without a date, then one with",
         [] {
             // An Exif segment without a date does not end the search; the next one is still
             // looked at.
             return Jpeg({{0xE1, ExifBody(Camera(false, "", ""))}, {0xE1, ExifBody(Camera(false, kTaken, ""))}});
         },
         "2019-07-14"},
        {"APP2 segments before the Exif one",
         [] {
             // The body is all 0xFF, which a search byte by byte would take for fill or markers.
             // Stepping by the length gets past it.
             return Jpeg({{0xE2, std::vector<uint8_t>(3000, 0xFF)}, {0xE1, ExifBody(Camera(false, kTaken, ""))}});
         },
         "2019-07-14"},
        {"fill bytes before a marker",
         [] {
             // Three 0xFF stand before the one that Segment writes itself, so the marker byte
             // follows four of them.
             std::vector<uint8_t> jpeg = {0xFF, 0xD8, 0xFF, 0xFF, 0xFF};
             Segment(jpeg, 0xE1, ExifBody(Camera(false, kTaken, "")));
             return jpeg;
         },
         "2019-07-14"},
        // Scan data may hold any bytes, an APP1 look-alike too.
        {"an Exif-shaped segment after the scan",
         [] {
             std::vector<uint8_t> jpeg = Jpeg(Segments{});
             jpeg.resize(jpeg.size() - 7); // the scan's bytes and the end of image
             Segment(jpeg, 0xE1, ExifBody(Camera(false, kTaken, "")));
             return jpeg;
         },
         ""},
        {"the Exif header in a segment other than APP1",
         [] {
             // Header, block and date are right; the marker alone makes this no Exif segment.
             return Jpeg({{0xE2, ExifBody(Camera(false, kTaken, ""))}});
         },
         ""},
        {"only the start of image",
         [] {
             // Fill bytes run up to the end with no marker behind them, so the search has to stop
             // at the end of the data.
             return std::vector<uint8_t>{0xFF, 0xD8, 0xFF, 0xFF};
         },
         ""},
    });
}

// Offsets, counts and lengths that do not fit must give no date, or the date of another entry that
// is sound, without a byte being read outside the buffer.
TEST(ExifDate, RefusesBlocksThatPointPastTheirEnd) {
    ExpectCases({
        {"nothing", [] { return std::vector<uint8_t>{}; }, ""},
        {"a TIFF header cut short", [] { return std::vector<uint8_t>{'I', 'I', '*', 0, 8, 0}; }, ""},
        {"neither JPEG nor TIFF",
         [] {
             std::vector<uint8_t> bytes = Camera(false, kTaken, kChanged);
             bytes[0] = 'J';
             return bytes;
         },
         ""},
        // The block is whole but for the last byte of IFD0's next pointer, which is never read.
        {"an APP1 one byte longer than the file",
         [] {
             std::vector<uint8_t> jpeg = {0xFF, 0xD8};
             Segment(jpeg, 0xE1, ExifBody(Camera(false, kTaken, "")));
             // The segment's length field still tells the old size, so it claims one byte that the
             // file no longer has.
             jpeg.pop_back();
             return jpeg;
         },
         ""},
        {"a JPEG cut inside the Exif block",
         [] {
             std::vector<uint8_t> jpeg = Jpeg(Camera(false, kTaken, ""));
             // Start of image, JFIF segment, then 30 bytes of the Exif one: 4 for marker and
             // length, 6 for its header, 20 of the block. The cut falls inside the date's text,
             // which starts at 8.
             jpeg.resize(2 + 18 + 30);
             return jpeg;
         },
         ""},
        {"a segment length below its own two bytes",
         [] { return std::vector<uint8_t>{0xFF, 0xD8, 0xFF, 0xE1, 0x00, 0x01, 0xFF, 0xE1, 0x00, 0x00}; }, ""},
        {"IFD0 past the end", [] { return Tiff(false).Ifd0(0xFFFFFFF0).bytes; }, ""},
        {"IFD0 with more entries than the block holds",
         [] {
             Tiff t(true);
             const uint32_t taken = t.Text(kTaken);
             std::vector<uint8_t> bytes = t.Ifd0(t.Ifd({{kDateTime, kAscii, 20, taken}})).bytes;
             // The directory is the last 18 bytes of the block, so its count sits at 18 and 17
             // from the end. Set to 65535, it would need 786420 bytes of entries in a block of 46.
             bytes[t.Size() - 18] = 0xFF; // the entry count
             bytes[t.Size() - 17] = 0xFF;
             return bytes;
         },
         ""},
        {"a text offset past the end",
         [] {
             Tiff t(false);
             // Added in 32 bits, 0xFFFFFFF8 + 20 gives 12, which lies inside this block of 26
             // bytes; the sum alone would let the offset through.
             return t.Ifd0(t.Ifd({{kDateTime, kAscii, 20, 0xFFFFFFF8}})).bytes;
         },
         ""},
        // The text's 19 characters are there, its terminating zero is not.
        {"a text that runs past the end",
         [] {
             Tiff t(false);
             // Header 8 and directory 18 put the text at 26. With 19 characters the block ends at
             // 45, while the count of 20 asks for 46.
             const uint32_t end = t.Size() + 18; // past IFD0 of one entry
             std::vector<uint8_t> bytes = t.Ifd0(t.Ifd({{kDateTime, kAscii, 20, end}})).bytes;
             bytes.insert(bytes.end(), kTaken.begin(), kTaken.end());
             return bytes;
         },
         ""},
        // offset + count wraps to 20 in 32 bits, where the text lies.
        {"a count that overflows the offset",
         [] {
             Tiff t(false);
             const uint32_t taken = t.Text(kTaken);
             return t.Ifd0(t.Ifd({{kDateTime, kAscii, 0u - taken + 20, taken}})).bytes;
         },
         ""},
        {"a count that overflows, big-endian",
         [] {
             Tiff t(true);
             const uint32_t taken = t.Text(kTaken);
             // The text is at 8, and 8 + 0xFFFFFFFF wraps to 7, again a sum that looks as if it
             // lay inside the block.
             return t.Ifd0(t.Ifd({{kDateTime, kAscii, 0xFFFFFFFF, taken}})).bytes;
         },
         ""},
        {"an Exif sub-IFD past the end falls back",
         [] {
             Tiff t(true);
             const uint32_t changed = t.Text(kChanged);
             // The bad pointer stands before DateTime in the directory, so it must be passed over
             // and not end the reading of IFD0.
             return t.Ifd0(t.Ifd({{kExifIfd, kLong, 1, 0xFFFFFFFF}, {kDateTime, kAscii, 20, changed}})).bytes;
         },
         "2021-03-04"},
    });
}

// IFD0 and the Exif sub-IFD it points to are as far as reading goes. Next pointers are not
// followed, so a loop cannot keep the reader busy.
TEST(ExifDate, ReadsNoChainOfDirectories) {
    ExpectCases({
        {"an Exif sub-IFD that is IFD0 itself",
         [] {
             Tiff t(false);
             const uint32_t changed = t.Text(kChanged);
             // The directory is the next thing appended, so its offset is known beforehand, here
             // 28. Read as the sub-IFD it has no DateTimeOriginal, and the date comes from its
             // DateTime.
             const uint32_t ifd0 = t.Size();
             return t.Ifd0(t.Ifd({{kExifIfd, kLong, 1, ifd0}, {kDateTime, kAscii, 20, changed}})).bytes;
         },
         "2021-03-04"},
        {"IFD0 whose next directory is itself",
         [] {
             Tiff t(true);
             const uint32_t ifd0 = t.Size();
             return t.Ifd0(t.Ifd({{0x0112, kShort, 1, 1}}, ifd0)).bytes;
         },
         ""},
        {"the date in IFD1 only",
         [] {
             Tiff t(false);
             const uint32_t changed = t.Text(kChanged);
             const uint32_t ifd1 = t.Ifd({{kDateTime, kAscii, 20, changed}});
             // IFD0 is sound and leads to a directory with a good date, yet that date is not
             // taken.
             return t.Ifd0(t.Ifd({{0x0112, kShort, 1, 1}}, ifd1)).bytes;
         },
         ""},
        {"an Exif pointer that is no LONG",
         [] {
             Tiff t(false);
             const uint32_t taken = t.Text(kTaken);
             const uint32_t exif = t.Ifd({{kOriginal, kAscii, 20, taken}});
             // The offset is right and a date waits there; the entry's type alone rules it out.
             return t.Ifd0(t.Ifd({{kExifIfd, kAscii, 1, exif}})).bytes;
         },
         ""},
    });
}

// The shape is YYYY:MM:DD HH:MM:SS, checked whole although the time is not returned. Month and day
// start at 1, the hour ends at 23 and the minute at 59, while second 60 passes as a leap second.
// What follows the 19 characters is ignored.
TEST(ExifDate, TakesOnlyDateShapedText) {
    const struct {
        std::string text;
        std::string date;
    } cases[] = {
        {"2019:07:14 10:11:12", "2019-07-14"},
        {"1999:12:31 23:59:60", "1999-12-31"},
        {"2019:07:14 10:11:12 trailing", "2019-07-14"},
        {"0000:00:00 00:00:00", ""},
        {"0000:07:14 10:11:12", ""},
        {"2019:00:14 10:11:12", ""},
        {"2019:07:00 10:11:12", ""},
        {"2019:13:14 10:11:12", ""},
        {"2019:07:32 10:11:12", ""},
        {"2019:07:14 24:11:12", ""},
        {"2019:07:14 10:60:12", ""},
        {"2019-07-14 10:11:12", ""},
        {"2019:07:14T10:11:12", ""},
        {"2019:07:1x 10:11:12", ""},
        {"2019:07:14 10:11:1", ""},
        {"2019:07:14", ""},
        {"    :  :     :  :  ", ""},
        {"", ""},
    };
    for (const auto& c : cases) {
        Tiff t(false);
        const uint32_t at = t.Text(c.text);
        // The size + 1 takes in the terminating zero, so the empty text is an entry of count 1.
        const std::vector<uint8_t> bytes = t.Ifd0(t.Ifd({{kDateTime, kAscii, uint32_t(c.text.size() + 1), at}})).bytes;
        EXPECT_EQ(Date(bytes), c.date) << '"' << c.text << '"';
    }
    // The right text under another type is no date.
    Tiff t(true);
    const uint32_t at = t.Text(kTaken);
    EXPECT_EQ(Date(t.Ifd0(t.Ifd({{kDateTime, kShort, 20, at}})).bytes), "");
}

// The overload that takes a path: a file without a date, a missing one and a folder all give
// false. The variable still holds the earlier date then, so the return value is what counts.
TEST(ExifDate, ReadsTheHeadOfAFile) {
    TempDir dir;
    std::string date;
    EXPECT_TRUE(ExifDateOf(dir.write("taken.jpg", Jpeg(Camera(true, kTaken, kChanged))), date));
    EXPECT_EQ(date, "2019-07-14");
    EXPECT_FALSE(ExifDateOf(dir.write("plain.jpg", Jpeg(Segments{})), date));
    EXPECT_FALSE(ExifDateOf(dir.file("missing.jpg"), date));
    EXPECT_FALSE(ExifDateOf(dir.file(), date)) << "a folder";

    // Past the first 256 KiB a file is not read: the same bytes found in memory are not in the file.
    Segments segments(4, {0xE2, std::vector<uint8_t>(65533, 0)});
    // A filler segment takes 4 + 65533 = 65537 bytes, four of them 262148. With the 20 bytes
    // before them the Exif segment starts at 262168, which is 24 past the 262144 of 256 KiB.
    segments.push_back({0xE1, ExifBody(Camera(false, kTaken, ""))});
    const std::vector<uint8_t> late = Jpeg(segments);
    // Proves that the bytes themselves are good, so the false below comes from the reading limit
    // and not from a broken JPEG.
    EXPECT_EQ(Date(late), "2019-07-14");
    EXPECT_FALSE(ExifDateOf(dir.write("late.jpg", late), date));
}

} // namespace
