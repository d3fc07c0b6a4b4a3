/*
 * Finds the EXIF orientation of a picture held in memory, and copies a JPEG or WebP with its
 * metadata left out. For the orientation, a walker chosen by format steps from segment to segment
 * until it meets the TIFF block, then hands that block's start and length to one TIFF parser; a
 * TIFF picture enters that parser directly at offset 0. These reads go through a bounds-checked
 * view, and a failed read ends as orientation 1. The stripping walkers work on the raw bytes with
 * their own length checks and append what is kept to the output, which the public wrapper empties
 * when they fail.
 */
#include "vellin/image/Imagemetadata.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

namespace {

constexpr uint16_t kOrientationTag = 0x0112;
// TIFF field type 3 is an unsigned 16-bit value.
constexpr uint16_t kTypeShort = 3;

// The picture's bytes read at offsets, never past their end: every length
// and offset in them comes from outside.
class TExifFile {
public:
    // Null data counts as size 0, so a read of one byte or more fails before the pointer is used.
    TExifFile(const uint8_t* data, size_t size) : fu8Data(data), fu64Size(data ? size : 0) {}
    uint64_t Size() const { return fu64Size; }
    // False unless all `count` bytes at `offset` lie in the picture.
    bool Read(uint64_t offset, void* to, size_t count) const {
        // The offset is tested first so that the subtraction cannot wrap, and offset + count is
        // never formed. With 10 bytes, 4 at offset 8 fail because 4 > 2.
        if (offset > fu64Size || count > fu64Size - offset)
            return false;
        if (count > 0) // an empty picture has no bytes to copy from
            std::memcpy(to, fu8Data + offset, count);
        return true;
    }

private:
    const uint8_t* fu8Data;
    uint64_t fu64Size;
};

// Returns 32 bits so that callers can shift the result left by 16 without overflowing a signed
// int.
uint32_t be16(const uint8_t* p) {
    return uint32_t(p[0]) << 8 | p[1];
}
uint32_t le16(const uint8_t* p) {
    return uint32_t(p[1]) << 8 | p[0];
}
uint32_t le32(const uint8_t* p) {
    return le16(p) | le16(p + 2) << 16;
}

// A TIFF structure of `length` bytes at `base`: its header, then the entries
// of its first IFD, all inside the block.
uint32_t OrientationInTiff(const TExifFile& file, uint64_t base, uint64_t length) {
    uint8_t header[8];
    if (length < sizeof(header) || !file.Read(base, header, sizeof(header)))
        return 1;
    bool big;
    if (header[0] == 'M' && header[1] == 'M')
        big = true;
    else if (header[0] == 'I' && header[1] == 'I')
        big = false;
    else
        return 1;
    // The first two bytes fix the byte order of every later number: 42 is stored as 00 2A after
    // "MM" and as 2A 00 after "II".
    auto u16 = [big](const uint8_t* p) { return big ? be16(p) : le16(p); };
    auto u32 = [&](const uint8_t* p) { return big ? be16(p) << 16 | be16(p + 2) : le32(p); };
    if (u16(header + 2) != 42)
        return 1;
    const uint64_t ifd = u32(header + 4);
    uint8_t countBytes[2];
    // `ifd` counts from `base`, not from the start of the file, and may not point back into the
    // header. `length` is at least 8 here, so length - 2 cannot wrap.
    if (ifd < sizeof(header) || ifd > length - 2 || !file.Read(base + ifd, countBytes, 2))
        return 1;
    const uint64_t count = u16(countBytes);
    // Bounds the allocation below by what the block can hold: 100 bytes with the IFD at 8 leave
    // 90, room for 7 entries of 12 bytes.
    if (count > (length - ifd - 2) / 12)
        return 1;
    std::vector<uint8_t> entries(count * 12);
    if (!file.Read(base + ifd + 2, entries.data(), entries.size()))
        return 1;
    for (uint64_t i = 0; i < count; ++i) {
        const uint8_t* entry = &entries[i * 12];
        if (u16(entry) != kOrientationTag)
            continue;
        // The first orientation entry decides; one of another type or count ends the search.
        if (u16(entry + 2) != kTypeShort || u32(entry + 4) != 1)
            return 1;
        // A 16-bit value sits in the first two of the four value bytes in either byte order:
        // big-endian 00 06 00 00 is 6, which a 32-bit read would turn into 0x60000.
        const uint32_t value = u16(entry + 8);
        return value >= 1 && value <= 8 ? value : 1;
    }
    return 1;
}

// EXIF sits in an APP1 segment before the first scan; the segments up to it
// follow one another with their lengths.
uint32_t OrientationInJpeg(const TExifFile& file) {
    uint8_t bytes[2];
    if (!file.Read(0, bytes, 2) || bytes[0] != 0xFF || bytes[1] != 0xD8)
        return 1;
    uint64_t at = 2;
    for (;;) {
        // `at` stands on the 0xFF of a marker; any other byte here ends the walk.
        if (!file.Read(at, bytes, 2) || bytes[0] != 0xFF)
            return 1;
        const uint8_t marker = bytes[1];
        if (marker == 0xFF) {
            ++at; // a fill byte
            continue;
        }
        if (marker == 0xD9 || marker == 0xDA)
            return 1;
        // These markers stand alone; reading a length after them would misplace the walk.
        if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) {
            at += 2;
            continue;
        }
        if (!file.Read(at + 2, bytes, 2))
            return 1;
        // The length counts its own two bytes but not the marker, so the next marker is at `at` +
        // 2 + length. Below 2 it would be impossible.
        const uint64_t length = be16(bytes);
        if (length < 2 || at + 2 + length > file.Size())
            return 1;
        uint8_t id[6];
        // APP1 also carries other data such as XMP, so one without the prefix is stepped over. A
        // length of 100 leaves 92 for the TIFF block, after 2 length and 6 prefix bytes.
        if (marker == 0xE1 && length >= 2 + sizeof(id) && file.Read(at + 4, id, sizeof(id)) &&
            std::memcmp(id, "Exif\0\0", sizeof(id)) == 0)
            return OrientationInTiff(file, at + 4 + sizeof(id), length - 2 - sizeof(id));
        at += 2 + length;
    }
}

// RIFF chunks after the "WEBP" form type; the EXIF chunk holds the TIFF
// structure, after an "Exif\0\0" prefix with some writers.
uint32_t OrientationInWebp(const TExifFile& file) {
    uint8_t header[12];
    if (!file.Read(0, header, sizeof(header)) || std::memcmp(header, "RIFF", 4) != 0 ||
        std::memcmp(header + 8, "WEBP", 4) != 0)
        return 1;
    // The RIFF size leaves out the first 8 bytes. A file shorter than it states is still walked as
    // far as it goes, and the 64-bit sum cannot wrap.
    const uint64_t end = std::min<uint64_t>(file.Size(), uint64_t{8} + le32(header + 4));
    uint64_t at = sizeof(header);
    uint8_t chunk[8];
    while (at + sizeof(chunk) <= end && file.Read(at, chunk, sizeof(chunk))) {
        const uint64_t size = le32(chunk + 4);
        if (size > end - at - sizeof(chunk))
            return 1;
        if (std::memcmp(chunk, "EXIF", 4) == 0) {
            uint64_t base = at + sizeof(chunk), length = size;
            uint8_t id[6];
            if (length >= sizeof(id) && file.Read(base, id, sizeof(id)) &&
                std::memcmp(id, "Exif\0\0", sizeof(id)) == 0) {
                base += sizeof(id);
                length -= sizeof(id);
            }
            return OrientationInTiff(file, base, length);
        }
        // A chunk of 5 bytes takes 8 + 5 + 1 = 14.
        at += sizeof(chunk) + size + (size & 1); // chunks are padded to an even size
    }
    return 1;
}

} // namespace

uint32_t ExifOrientationOf(const uint8_t* data, size_t size, FREE_IMAGE_FORMAT format) {
    if (format != FIF_JPEG && format != FIF_TIFF && format != FIF_WEBP)
        return 1;
    const TExifFile file(data, size);
    if (format == FIF_JPEG)
        return OrientationInJpeg(file);
    if (format == FIF_WEBP)
        return OrientationInWebp(file);
    return OrientationInTiff(file, 0, file.Size());
}

namespace {

// Segments before the first scan, copied but for the metadata; stray bytes
// between them are skipped as the decoder skips them.
bool JpegWithoutMetadata(const uint8_t* in, size_t size, std::vector<uint8_t>& out) {
    if (size < 2 || in[0] != 0xFF || in[1] != 0xD8)
        return false;
    out.assign(in, in + 2);
    size_t at = 2;
    for (;;) {
        // Stops after the whole run of 0xFF bytes; a single one is written back for a kept marker,
        // so fill bytes are dropped.
        while (at < size && in[at] != 0xFF)
            ++at;
        while (at < size && in[at] == 0xFF)
            ++at;
        if (at >= size)
            return false;
        const uint8_t marker = in[at++];
        if (marker == 0x00)
            continue;
        if (marker == 0xD9 || marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) {
            out.insert(out.end(), {0xFF, marker});
            if (marker == 0xD9)
                return true;
            continue;
        }
        if (size - at < 2)
            return false;
        const size_t length = be16(&in[at]);
        if (length < 2 || length > size - at)
            return false;
        // APP0 and APP14 stay, since APP14 can state the colour transform the decoder needs; APP2,
        // the usual place of colour profiles, goes.
        const bool metadata = (marker >= 0xE1 && marker <= 0xED) || marker == 0xEF || marker == 0xFE;
        if (!metadata) {
            out.insert(out.end(), {0xFF, marker});
            // From the first scan on, everything as it is.
            out.insert(out.end(), in + at, marker == 0xDA ? in + size : in + at + length);
            if (marker == 0xDA)
                return true;
        }
        at += length;
    }
}

// Copies the 12-byte header and the chunks to keep, then writes the new total into the header.
bool WebpWithoutMetadata(const uint8_t* in, size_t length, std::vector<uint8_t>& out) {
    if (length < 12 || std::memcmp(&in[0], "RIFF", 4) != 0 || std::memcmp(&in[8], "WEBP", 4) != 0)
        return false;
    const uint64_t end = uint64_t{8} + le32(&in[4]);
    // Stricter than the orientation reader, which clips instead. Bytes after the RIFF end are not
    // copied.
    if (end > length)
        return false;
    out.assign(in, in + 12);
    uint64_t at = 12;
    while (at < end) {
        if (end - at < 8)
            return false;
        const uint64_t size = le32(&in[at + 4]);
        const uint64_t padded = size + (size & 1);
        // The pad byte is copied too, so it must also lie inside: a chunk of 5 needs 6.
        if (padded > end - at - 8)
            return false;
        const bool exif = std::memcmp(&in[at], "EXIF", 4) == 0, xmp = std::memcmp(&in[at], "XMP ", 4) == 0;
        if (!exif && !xmp) {
            // An index, not a pointer, because the insert may move the storage. The payload starts
            // 8 bytes later; in a VP8X chunk its first byte holds the EXIF (0x08) and XMP (0x04)
            // flags.
            const size_t from = out.size();
            out.insert(out.end(), in + at, in + at + 8 + padded);
            // The extended header's flags must not promise the chunks left out.
            if (std::memcmp(&in[at], "VP8X", 4) == 0 && size >= 1)
                out[from + 8] &= static_cast<uint8_t>(~0x0C);
        }
        at += 8 + padded;
    }
    // Known only once all chunks are copied. An output of 1000 bytes gives 992, stored as E0 03 00
    // 00.
    const uint32_t riffSize = static_cast<uint32_t>(out.size() - 8);
    for (int i = 0; i < 4; ++i)
        out[4 + i] = static_cast<uint8_t>(riffSize >> (8 * i));
    return true;
}

} // namespace

bool HasStrippableMetadata(FREE_IMAGE_FORMAT format) {
    return format == FIF_JPEG || format == FIF_WEBP;
}

// `data` must not lie inside `bytes`, which is cleared before anything is read.
bool WithoutMetadata(const uint8_t* data, size_t size, FREE_IMAGE_FORMAT format, std::vector<uint8_t>& bytes) {
    bytes.clear();
    // FreeImage takes a memory stream of at most 4 GiB.
    if (!HasStrippableMetadata(format) || !data || size == 0 || size > UINT32_MAX)
        return false;
    const bool ok =
        format == FIF_JPEG ? JpegWithoutMetadata(data, size, bytes) : WebpWithoutMetadata(data, size, bytes);
    if (!ok)
        bytes.clear();
    return ok;
}

bool ReadWholeFile(const std::string& path, std::vector<uint8_t>& bytes) {
    bytes.clear();
    std::unique_ptr<FILE, int (*)(FILE*)> file(fopen(path.c_str(), "rb"), fclose);
    struct stat info;
    // Asks the open handle, so type and size belong to the file that is read. The sign is tested
    // before the cast, which would turn a negative size into a huge one.
    if (!file || fstat(fileno(file.get()), &info) != 0 || !S_ISREG(info.st_mode) || info.st_size < 0 ||
        static_cast<uint64_t>(info.st_size) > UINT32_MAX)
        return false;
    bytes.resize(static_cast<size_t>(info.st_size));
    // An empty file succeeds with no bytes; one that shrank after the size was taken fails.
    if (fread(bytes.data(), 1, bytes.size(), file.get()) != bytes.size()) {
        bytes.clear();
        return false;
    }
    return true;
}

uint32_t ExifOrientationOf(const std::string& path, FREE_IMAGE_FORMAT format) {
    std::vector<uint8_t> bytes;
    return ReadWholeFile(path, bytes) ? ExifOrientationOf(bytes.data(), bytes.size(), format) : 1;
}
