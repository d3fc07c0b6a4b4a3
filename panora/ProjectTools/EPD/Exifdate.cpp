#include "panora/ProjectTools/EPD/Exifdate.h"

#include <cstring>
#include <fstream>
#include <vector>

namespace panora {

namespace {

// The EXIF block comes before the picture data; a file is not read further.
constexpr uint64_t kMaxFileBytes = 256 * 1024;

constexpr uint16_t kTagDateTime = 0x0132, kTagExifIfd = 0x8769, kTagDateTimeOriginal = 0x9003;
constexpr uint16_t kTypeAscii = 2, kTypeLong = 4, kTypeIfd = 13;
constexpr uint64_t kEntryBytes = 12;
constexpr uint64_t kDateLength = 19; // "YYYY:MM:DD HH:MM:SS", without its terminating zero

// A TIFF block from outside: every read is checked against its end, in 64
// bits, so that no offset or count from the file can wrap around.
struct TTiff {
    const uint8_t* data;
    uint64_t size;
    bool bigEndian;
};

bool Fits(const TTiff& t, uint64_t at, uint64_t length) {
    return at <= t.size && length <= t.size - at;
}

bool Read16(const TTiff& t, uint64_t at, uint16_t& value) {
    if (!Fits(t, at, 2))
        return false;
    const uint8_t* p = t.data + at;
    value = t.bigEndian ? uint16_t(p[0] << 8 | p[1]) : uint16_t(p[1] << 8 | p[0]);
    return true;
}

bool Read32(const TTiff& t, uint64_t at, uint32_t& value) {
    uint16_t first, second;
    if (!Read16(t, at, first) || !Read16(t, at + 2, second))
        return false;
    value = t.bigEndian ? uint32_t(first) << 16 | second : uint32_t(second) << 16 | first;
    return true;
}

struct TEntry {
    uint16_t type;
    uint32_t count;
    uint64_t valueAt; // where the value, or the offset of a value longer than 4 bytes, is
};

// A directory whose entries run past the block is taken as broken and has none.
bool FindEntry(const TTiff& t, uint64_t ifd, uint16_t tag, TEntry& entry) {
    uint16_t entries;
    if (!Read16(t, ifd, entries) || !Fits(t, ifd + 2, entries * kEntryBytes))
        return false;
    for (uint64_t i = 0; i < entries; ++i) {
        const uint64_t at = ifd + 2 + i * kEntryBytes;
        uint16_t entryTag;
        if (!Read16(t, at, entryTag) || entryTag != tag)
            continue;
        entry.valueAt = at + 8;
        return Read16(t, at + 2, entry.type) && Read32(t, at + 4, entry.count);
    }
    return false;
}

// Cameras without a set clock write zeros or blanks: those are no date.
bool ParseDate(const uint8_t* text, std::string& date) {
    static const char kShape[] = "0000:00:00 00:00:00";
    for (size_t i = 0; i < kDateLength; ++i) {
        const bool digit = text[i] >= '0' && text[i] <= '9';
        if (kShape[i] == '0' ? !digit : text[i] != uint8_t(kShape[i]))
            return false;
    }
    const auto number = [text](size_t at, size_t digits) {
        int value = 0;
        for (size_t i = at; i < at + digits; ++i)
            value = value * 10 + (text[i] - '0');
        return value;
    };
    const int year = number(0, 4), month = number(5, 2), day = number(8, 2);
    if (year == 0 || month < 1 || month > 12 || day < 1 || day > 31 || number(11, 2) > 23 || number(14, 2) > 59 ||
        number(17, 2) > 60)
        return false;
    date.assign(reinterpret_cast<const char*>(text), 10);
    date[4] = date[7] = '-';
    return true;
}

bool DateOf(const TTiff& t, uint64_t ifd, uint16_t tag, std::string& date) {
    TEntry entry;
    if (!FindEntry(t, ifd, tag, entry) || entry.type != kTypeAscii || entry.count < kDateLength)
        return false;
    // A text this long never fits the entry's 4 bytes: the field is its offset.
    uint32_t offset;
    return Read32(t, entry.valueAt, offset) && Fits(t, offset, entry.count) && ParseDate(t.data + offset, date);
}

// Only IFD0 and its Exif sub-IFD are read, never the chain of next
// directories: a hostile file cannot make the walk loop or go deep.
bool DateOfTiff(const uint8_t* data, uint64_t size, std::string& date) {
    TTiff t{data, size, false};
    if (size < 8)
        return false;
    if (memcmp(data, "MM\0*", 4) == 0)
        t.bigEndian = true;
    else if (memcmp(data, "II*\0", 4) != 0)
        return false;
    uint32_t ifd0, exifIfd;
    if (!Read32(t, 4, ifd0))
        return false;
    TEntry exif;
    if (FindEntry(t, ifd0, kTagExifIfd, exif) && (exif.type == kTypeLong || exif.type == kTypeIfd) && exif.count == 1 &&
        Read32(t, exif.valueAt, exifIfd) && DateOf(t, exifIfd, kTagDateTimeOriginal, date))
        return true;
    return DateOf(t, ifd0, kTagDateTime, date);
}

// The metadata segments come before the first scan; what follows it is
// picture data, in which marker-like bytes mean nothing.
bool DateOfJpeg(const uint8_t* data, uint64_t size, std::string& date) {
    static const uint8_t kExifHeader[] = {'E', 'x', 'i', 'f', 0, 0};
    uint64_t at = 2;
    while (at < size) {
        if (data[at] != 0xFF)
            return false;
        while (at < size && data[at] == 0xFF) // fill bytes may pad a marker
            ++at;
        if (at == size)
            return false;
        const uint8_t marker = data[at++];
        if (marker == 0xDA || marker == 0xD9)
            return false;
        if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) // markers without a length
            continue;
        if (size - at < 2)
            return false;
        const uint64_t length = uint64_t(data[at]) << 8 | data[at + 1];
        if (length < 2 || length > size - at)
            return false;
        const uint8_t* body = data + at + 2;
        const uint64_t bodySize = length - 2;
        // Another APP1 (such as XMP) may come first, and an Exif one without a date is passed over.
        if (marker == 0xE1 && bodySize >= sizeof kExifHeader && memcmp(body, kExifHeader, sizeof kExifHeader) == 0 &&
            DateOfTiff(body + sizeof kExifHeader, bodySize - sizeof kExifHeader, date))
            return true;
        at += length;
    }
    return false;
}

} // namespace

bool ExifDateOf(const uint8_t* data, size_t size, std::string& date) {
    if (!data || size < 4)
        return false;
    if (data[0] == 0xFF && data[1] == 0xD8)
        return DateOfJpeg(data, size, date);
    return DateOfTiff(data, size, date);
}

bool ExifDateOf(const std::string& path, std::string& date) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    std::vector<uint8_t> head(kMaxFileBytes);
    in.read(reinterpret_cast<char*>(head.data()), static_cast<std::streamsize>(head.size()));
    return ExifDateOf(head.data(), static_cast<size_t>(in.gcount()), date);
}

} // namespace panora
