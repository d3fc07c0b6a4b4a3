/*
 * Recognises a picture by its leading bytes, reads its size and depth from the header without
 * decoding any pixels, and weighs the result against a budget. SniffPicture picks the format,
 * ReadPictureHeader hands the bytes to that format's reader, and WithinBudget judges the header so
 * filled in. The format readers don't compare the signature again, so the format passed in has to
 * be the one sniffed from the same bytes. A refusal returns false and leaves a short text in the
 * caller's reason string. The functions keep no state between calls.
 */
#include "panora/decode/Pictureprobe.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace panora {

namespace {

// These readers build numbers byte by byte, so neither the machine's byte order nor the pointer's
// alignment matters. They check no bounds; the caller does. The bytes 01 02 give 258 here and 513
// in le16.
uint32_t be16(const uint8_t* p) {
    return uint32_t(p[0]) << 8 | p[1];
}
uint32_t be32(const uint8_t* p) {
    // The halves are already uint32_t, so a top byte of 0x80 or more shifts without touching a
    // sign bit.
    return be16(p) << 16 | be16(p + 2);
}
uint32_t le16(const uint8_t* p) {
    return uint32_t(p[1]) << 8 | p[0];
}
uint32_t le24(const uint8_t* p) {
    return le16(p) | uint32_t(p[2]) << 16;
}
uint32_t le32(const uint8_t* p) {
    return le16(p) | le16(p + 2) << 16;
}

// The length is passed in because some signatures hold a zero byte, where strlen would stop early.
// The size test comes first and keeps memcmp inside the data.
bool StartsWith(const uint8_t* data, size_t size, const char* signature, size_t length) {
    return size >= length && std::memcmp(data, signature, length) == 0;
}

// Always returns false, so a reader can set the reason and leave in one statement.
bool Refuse(std::string& reason, const char* text) {
    reason = text;
    return false;
}

// The frame header (SOF0 to SOF15 but DHT, JPG and DAC) before the first scan.
bool JpegHeader(const uint8_t* data, size_t size, TPictureHeader& header, std::string& reason) {
    // Starts after the two-byte start marker, on the 0xFF that SniffPicture matched as its third
    // byte. Each pass moves forward by at least one byte or returns, so the loop ends on any
    // input.
    size_t at = 2;
    for (;;) {
        if (at + 2 > size)
            return Refuse(reason, "JPEG header cut short");
        if (data[at] != 0xFF)
            return Refuse(reason, "JPEG segment without a marker");
        const uint8_t marker = data[at + 1];
        if (marker == 0xFF) {
            ++at; // a fill byte
            continue;
        }
        // These markers stand alone. Reading a length after one would take the next segment's
        // bytes for it.
        if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) {
            at += 2;
            continue;
        }
        // At the end marker or the start of a scan no frame header has been met, and what follows
        // a scan header is compressed data that can't be walked as segments.
        if (marker == 0xD9 || marker == 0xDA)
            return Refuse(reason, "JPEG without a frame header");
        if (at + 4 > size)
            return Refuse(reason, "JPEG header cut short");
        const size_t length = be16(data + at + 2);
        // The length counts its own two bytes but not the marker, so less than 2 is impossible.
        // With the upper bound checked here, the frame fields below can be read without further
        // tests.
        if (length < 2 || at + 2 + length > size)
            return Refuse(reason, "JPEG segment runs past the end");
        const bool frame = marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
        if (frame) {
            // Two length bytes and the six read below: precision, height (two), width (two) and
            // component count.
            if (length < 8)
                return Refuse(reason, "JPEG frame header cut short");
            const uint8_t* f = data + at + 4;
            header.u32Height = be16(f + 1);
            header.u32Width = be16(f + 3);
            // Samples deeper than 8 bits count as two bytes: three components of 12 bits make 6
            // bytes per pixel.
            header.u32BytesPerPixel = uint32_t(f[5]) * (f[0] > 8 ? 2 : 1);
            return true;
        }
        // A segment at 2 with length 16 puts the next marker at 20.
        at += 2 + length;
    }
}

bool PngHeader(const uint8_t* data, size_t size, TPictureHeader& header, std::string& reason) {
    // 33 bytes are the signature (8), the chunk's length and type (4 each), its 13 data bytes and
    // its checksum (4). The checksum isn't verified.
    if (size < 33 || be32(data + 8) != 13 || std::memcmp(data + 12, "IHDR", 4) != 0)
        return Refuse(reason, "PNG without its header chunk");
    header.u32Width = be32(data + 16);
    header.u32Height = be32(data + 20);
    const uint32_t depth = data[24], colour = data[25];
    uint32_t channels = 0;
    switch (colour) {
    case 0:
        channels = 1;
        break;
    case 2:
        channels = 3;
        break;
    case 3:
        channels = 4; // a palette may come out as colour with alpha
        break;
    case 4:
        channels = 2;
        break;
    case 6:
        channels = 4;
        break;
    default:
        return Refuse(reason, "PNG of an unknown colour type");
    }
    // Depths below 8 are counted as a full byte per channel, so 1-bit grey gives 1 and 16-bit
    // colour with alpha gives 8.
    header.u32BytesPerPixel = channels * (depth > 8 ? 2 : 1);
    return true;
}

bool BmpHeader(const uint8_t* data, size_t size, TPictureHeader& header, std::string& reason) {
    if (size < 26)
        return Refuse(reason, "BMP header cut short");
    const uint32_t info = le32(data + 14);
    uint32_t bits = 0;
    // The 12-byte info header stores 16-bit sizes and its depth ends at byte 26. The longer ones
    // store signed 32-bit sizes and the depth ends at byte 30, hence the second size test.
    if (info == 12) {
        header.u32Width = le16(data + 18);
        header.u32Height = le16(data + 20);
        bits = le16(data + 24);
    } else if (info >= 16 && size >= 30) {
        const int32_t width = static_cast<int32_t>(le32(data + 18)), height = static_cast<int32_t>(le32(data + 22));
        // INT32_MIN has no positive counterpart in 32 bits, so negating it below would overflow.
        if (width <= 0 || height == 0 || height == INT32_MIN)
            return Refuse(reason, "BMP of no size");
        header.u32Width = static_cast<uint32_t>(width);
        header.u32Height = static_cast<uint32_t>(height < 0 ? -height : height); // negative: rows top-down
        bits = le16(data + 28);
    } else {
        return Refuse(reason, "BMP of an unknown header");
    }
    if (bits != 1 && bits != 4 && bits != 8 && bits != 16 && bits != 24 && bits != 32)
        return Refuse(reason, "BMP of an unknown depth");
    // 1 and 4 bits divide to 0, which would make the picture seem to cost nothing; they count as
    // one byte.
    header.u32BytesPerPixel = std::max(bits / 8, 1u);
    return true;
}

// The logical screen, or the first frame where it is larger.
bool GifHeader(const uint8_t* data, size_t size, TPictureHeader& header, std::string& reason) {
    if (size < 13)
        return Refuse(reason, "GIF header cut short");
    header.u32Width = le16(data + 6);
    header.u32Height = le16(data + 8);
    header.u32BytesPerPixel = 1;
    size_t at = 13;
    // The low three bits give the global colour table's size: 7 means 3 << 8 = 768 bytes, so the
    // first block starts at 781.
    if (data[10] & 0x80)
        at += size_t{3} << ((data[10] & 7) + 1);
    for (;;) {
        if (at >= size)
            return Refuse(reason, "GIF without a frame");
        if (data[at] == 0x2C) {
            if (at + 10 > size)
                return Refuse(reason, "GIF frame cut short");
            // The frame's left and top offsets at +1 and +3 are not added; only its own width and
            // height are compared with the screen's.
            header.u32Width = std::max(header.u32Width, le16(data + at + 5));
            header.u32Height = std::max(header.u32Height, le16(data + at + 7));
            return true;
        }
        if (data[at] != 0x21 || at + 2 > size)
            return Refuse(reason, "GIF without a frame");
        at += 2; // introducer and label, then sub-blocks up to an empty one
        // A length byte of 4 advances by 5. A length that leads past the end stops this loop, and
        // the size test at the top of the outer loop then refuses the data.
        while (at < size && data[at] != 0)
            at += size_t{data[at]} + 1;
        ++at;
    }
}

// The first IFD's width, length, bits per sample and samples per pixel.
bool TiffHeader(const uint8_t* data, size_t size, TPictureHeader& header, std::string& reason) {
    const bool big = data[0] == 'M';
    auto u16 = [big](const uint8_t* p) { return big ? be16(p) : le16(p); };
    auto u32 = [big](const uint8_t* p) { return big ? be32(p) : le32(p); };
    // Held in 64 bits so that adding to an offset near 4 GiB can't wrap round and pass the bounds
    // tests.
    const uint64_t ifd = u32(data + 4);
    if (ifd < 8 || ifd + 2 > size)
        return Refuse(reason, "TIFF directory past the end");
    const uint64_t count = u16(data + ifd);
    if (ifd + 2 + count * 12 > size)
        return Refuse(reason, "TIFF directory past the end");
    // The values that hold when the directory names no depth or sample count: one sample of one
    // bit.
    uint32_t bits = 1, samples = 1;
    uint32_t seen = 0; // the size and depth tags met, a bit each
    for (uint64_t i = 0; i < count; ++i) {
        const uint8_t* entry = data + ifd + 2 + i * 12;
        const uint32_t tag = u16(entry), type = u16(entry + 2), n = u32(entry + 4);
        const uint8_t* field = entry + 8;
        // Two shorts fit the field; more lie at its offset.
        if (type == 3 && n > 2) {
            const uint64_t offset = u32(field);
            if (offset + 2 > size)
                return Refuse(reason, "TIFF value past the end");
            field = data + offset;
        }
        // Type 3 is a 16-bit value and type 4 a 32-bit one. Other types give 0, which ends in a
        // refusal when the tag is a size, depth or sample count. Of several depths only the first
        // is used.
        const uint32_t value = type == 3 ? u16(field) : type == 4 ? u32(field) : 0;
        // A tag named twice leaves open which one a decoder takes: the budget would judge another picture.
        const int bit = tag == 256 ? 0 : tag == 257 ? 1 : tag == 258 ? 2 : tag == 277 ? 3 : -1;
        if (bit >= 0 && (seen & (1u << bit)))
            return Refuse(reason, "TIFF directory names its size or depth twice");
        if (bit >= 0)
            seen |= 1u << bit;
        if (tag == 256)
            header.u32Width = value;
        else if (tag == 257)
            header.u32Height = value;
        else if (tag == 258)
            bits = value;
        else if (tag == 277)
            samples = value;
    }
    // These bounds keep the product below at 1024 bits or less.
    if (bits == 0 || bits > 64 || samples == 0 || samples > 16)
        return Refuse(reason, "TIFF of an unknown depth");
    // Rounds up to whole bytes: 3 samples of 8 bits give (24 + 7) / 8 = 3, and a single bit gives
    // 1.
    header.u32BytesPerPixel = std::max((bits * samples + 7) / 8, 1u);
    return true;
}

bool WebpHeader(const uint8_t* data, size_t size, TPictureHeader& header, std::string& reason) {
    if (size < 30)
        return Refuse(reason, "WebP header cut short");
    const uint8_t* chunk = data + 20;
    // Counted as four bytes whether or not the picture has alpha.
    header.u32BytesPerPixel = 4;
    if (std::memcmp(data + 12, "VP8 ", 4) == 0) {
        if (chunk[3] != 0x9D || chunk[4] != 0x01 || chunk[5] != 0x2A)
            return Refuse(reason, "WebP frame without its start code");
        // The size takes the low 14 bits; the top two hold a scaling hint and would inflate it.
        header.u32Width = le16(chunk + 6) & 0x3FFF;
        header.u32Height = le16(chunk + 8) & 0x3FFF;
    } else if (std::memcmp(data + 12, "VP8L", 4) == 0) {
        if (chunk[0] != 0x2F)
            return Refuse(reason, "WebP lossless frame without its signature");
        const uint32_t bits = le32(chunk + 1);
        // Both sizes are stored less one in 14 bits each: 0x4AC18F holds 399 and 299, so 400 x
        // 300. This form can't express a zero size.
        header.u32Width = (bits & 0x3FFF) + 1;
        header.u32Height = ((bits >> 14) & 0x3FFF) + 1;
    } else if (std::memcmp(data + 12, "VP8X", 4) == 0) {
        header.u32Width = le24(chunk + 4) + 1;
        header.u32Height = le24(chunk + 7) + 1;
    } else {
        return Refuse(reason, "WebP of an unknown first chunk");
    }
    return true;
}

} // namespace

// Looks only at signatures, so a match doesn't mean the rest is sound. Data too short for a
// signature simply doesn't match it.
TPictureFormat SniffPicture(const uint8_t* data, size_t size) {
    if (!data)
        return TPictureFormat::Unknown;
    if (StartsWith(data, size, "\xFF\xD8\xFF", 3))
        return TPictureFormat::Jpeg;
    if (StartsWith(data, size, "\x89PNG\r\n\x1A\n", 8))
        return TPictureFormat::Png;
    if (StartsWith(data, size, "GIF87a", 6) || StartsWith(data, size, "GIF89a", 6))
        return TPictureFormat::Gif;
    if (StartsWith(data, size, "II*\0", 4) || StartsWith(data, size, "MM\0*", 4))
        return TPictureFormat::Tiff;
    // RIFF is a container for other kinds of file too, so the form type at byte 8 has to match as
    // well.
    if (StartsWith(data, size, "RIFF", 4) && size >= 12 && std::memcmp(data + 8, "WEBP", 4) == 0)
        return TPictureFormat::Webp;
    if (StartsWith(data, size, "BM", 2))
        return TPictureFormat::Bmp;
    return TPictureFormat::Unknown;
}

namespace {
struct TFormatNames {
    TPictureFormat eFormat;
    const char* szName;
    const char* szExtension;
};
constexpr TFormatNames kFormatNames[] = {
    {TPictureFormat::Bmp, "BMP", "bmp"}, {TPictureFormat::Jpeg, "JPEG", "jpg"},
    {TPictureFormat::Png, "PNG", "png"}, {TPictureFormat::Tiff, "TIFF", "tif"},
    {TPictureFormat::Gif, "GIF", "gif"}, {TPictureFormat::Webp, "WebP", "webp"},
};
constexpr TFormatNames kUnknownFormat = {TPictureFormat::Unknown, "unknown", "bin"};

// A format without a row in the table gets the unknown names, so the result is always valid. The
// strings are literals and need no freeing.
const TFormatNames& NamesOf(TPictureFormat format) {
    for (const TFormatNames& names : kFormatNames)
        if (names.eFormat == format)
            return names;
    return kUnknownFormat;
}
} // namespace

const char* PictureFormatName(TPictureFormat format) {
    return NamesOf(format).szName;
}

const char* PictureExtension(TPictureFormat format) {
    return NamesOf(format).szExtension;
}

// On false the header may be partly filled, as when a GIF's screen size is read but no frame
// follows, so use it only after true. On success the reason is left as it was.
bool ReadPictureHeader(const uint8_t* data, size_t size, TPictureFormat format, TPictureHeader& header,
                       std::string& reason) {
    header = TPictureHeader{};
    bool read = false;
    switch (format) {
    case TPictureFormat::Jpeg:
        read = JpegHeader(data, size, header, reason);
        break;
    case TPictureFormat::Png:
        read = PngHeader(data, size, header, reason);
        break;
    case TPictureFormat::Bmp:
        read = BmpHeader(data, size, header, reason);
        break;
    case TPictureFormat::Gif:
        read = GifHeader(data, size, header, reason);
        break;
    case TPictureFormat::Tiff:
        read = TiffHeader(data, size, header, reason);
        break;
    case TPictureFormat::Webp:
        read = WebpHeader(data, size, header, reason);
        break;
    case TPictureFormat::Unknown:
        return Refuse(reason, "not a picture");
    }
    // Catches zero sizes for all formats in one place, such as a JPEG frame height of 0 or a WebP
    // width of 0.
    if (read && (header.u32Width == 0 || header.u32Height == 0 || header.u32BytesPerPixel == 0))
        return Refuse(reason, "picture of no size");
    return read;
}

// Both limits are inclusive. A picture of 5000 x 4000 pixels at 3 bytes is judged as 20,000,000
// pixels and then as 60,000,000 bytes.
bool WithinBudget(const TPictureHeader& header, const TPictureBudget& budget, std::string& reason) {
    // Widened before multiplying: two 32-bit sizes always fit in 64 bits, while a 32-bit product
    // could wrap to a small number and pass.
    const uint64_t pixels = uint64_t{header.u32Width} * header.u32Height;
    char text[128];
    if (pixels > budget.u64MaxPixels) {
        snprintf(text, sizeof(text), "%u x %u pixels: more than %llu", header.u32Width, header.u32Height,
                 static_cast<unsigned long long>(budget.u64MaxPixels));
        reason = text;
        return false;
    }
    if (pixels * header.u32BytesPerPixel > budget.u64MaxBytes) {
        snprintf(text, sizeof(text), "%u x %u pixels of %u bytes: more than %llu bytes", header.u32Width,
                 header.u32Height, header.u32BytesPerPixel, static_cast<unsigned long long>(budget.u64MaxBytes));
        reason = text;
        return false;
    }
    return true;
}

} // namespace panora
