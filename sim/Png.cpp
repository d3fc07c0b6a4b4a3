/*
 * Encodes 8-bit grey or RGB pixels as a PNG file. writePng compresses the rows with zlib and
 * assembles the file in memory, with chunk framing each part. The disk is touched only at the end,
 * so a failed compression leaves an existing picture alone.
 */
#include "sim/Png.h"

#include "platform/Platform.h"

#include <zlib.h>

#include <cstdio>
#include <vector>

namespace sim {

namespace {

void putBe32(std::vector<uint8_t>& out, uint32_t value) {
    for (int shift = 24; shift >= 0; shift -= 8)
        out.push_back(static_cast<uint8_t>(value >> shift));
}

void chunk(std::vector<uint8_t>& out, const char* type, const std::vector<uint8_t>& body) {
    putBe32(out, static_cast<uint32_t>(body.size()));
    // Taken after the length is written, because the PNG checksum covers the type and body but not
    // the length.
    const size_t start = out.size();
    out.insert(out.end(), type, type + 4);
    out.insert(out.end(), body.begin(), body.end());
    uLong crc = crc32(0L, out.data() + start, static_cast<uInt>(out.size() - start));
    putBe32(out, static_cast<uint32_t>(crc));
}

} // namespace

bool writePng(const std::string& path, int width, int height, int channels, const uint8_t* pixels) {
    if (path.empty() || width <= 0 || height <= 0 || (channels != 1 && channels != 3) || !pixels)
        return false;
    // Each row gains one filter byte in raw: 3 by 2 RGB pixels make 9 bytes a row and 2 * (9 + 1)
    // = 20 in all.
    const size_t rowBytes = static_cast<size_t>(width) * channels;
    std::vector<uint8_t> raw;
    raw.reserve((rowBytes + 1) * height);
    for (int y = 0; y < height; ++y) {
        raw.push_back(0); // no filter
        raw.insert(raw.end(), pixels + y * rowBytes, pixels + (y + 1) * rowBytes);
    }
    // This is the worst case for the buffer; compress2 then replaces it with the size used, and
    // the resize below cuts off the rest.
    uLongf packedSize = compressBound(static_cast<uLong>(raw.size()));
    std::vector<uint8_t> packed(packedSize);
    if (compress2(packed.data(), &packedSize, raw.data(), static_cast<uLong>(raw.size()), Z_BEST_SPEED) != Z_OK)
        return false;
    packed.resize(packedSize);

    std::vector<uint8_t> file = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    std::vector<uint8_t> header;
    putBe32(header, static_cast<uint32_t>(width));
    putBe32(header, static_cast<uint32_t>(height));
    header.push_back(8);                     // bits per channel
    header.push_back(channels == 1 ? 0 : 2); // grey or RGB
    header.insert(header.end(), {0, 0, 0});
    chunk(file, "IHDR", header);
    chunk(file, "IDAT", packed);
    chunk(file, "IEND", {});

    // A reader (a test, the wall picture) never sees half a panel; a power cut may lose it.
    return platform::writeFileAtomically(
        path, std::string_view(reinterpret_cast<const char*>(file.data()), file.size()), 0644, false);
}

} // namespace sim
