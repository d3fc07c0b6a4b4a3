// panora-decode: decodes one picture from outside in a process of its own.
//
//   panora-decode [--fit WIDTH HEIGHT] [--grey] [--max-pixels N] [--max-bytes N]
//                 [--max-input N] [--cpu-seconds N] [--address-space N]
//
// The picture's bytes come from descriptor 0 (read from offset 0 when it is a
// file), the answer goes to descriptor 1: a TDecodedHeader, then the rows.
// Everything that reads the picture runs in the sandbox; the library and the
// image library are loaded before it is entered.
#include "panora/decode/Decodedpicture.h"
#include "panora/decode/Decodesandbox.h"
#include "panora/decode/Pictureprobe.h"
#include "vellin/api/Vellinapis.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

using namespace panora;

namespace {

struct TOptions {
    uint32_t u32FitWidth = 0;
    uint32_t u32FitHeight = 0;
    bool bGrey = false;
    TPictureBudget stBudget;
    uint64_t u64MaxInput = uint64_t{256} << 20;
    TSandboxLimits stLimits;
};

// The library's last log line while decoding: what it refused and why.
char gszLastLine[96] = "";

void KeepLastLine(const char* line) {
    if (!line)
        return;
    snprintf(gszLastLine, sizeof(gszLastLine), "%s", line);
    // Lines end in "\n\r": the reason is the text before.
    for (size_t n = strlen(gszLastLine); n > 0 && (gszLastLine[n - 1] == '\n' || gszLastLine[n - 1] == '\r');)
        gszLastLine[--n] = '\0';
}

bool ParseNumber(const char* text, uint64_t& value) {
    if (!text || !*text)
        return false;
    char* end = nullptr;
    errno = 0;
    const unsigned long long parsed = strtoull(text, &end, 10);
    if (errno != 0 || *end != '\0' || text[0] == '-')
        return false;
    value = parsed;
    return true;
}

bool ParseOptions(int argc, char** argv, TOptions& o) {
    for (int i = 1; i < argc; ++i) {
        const std::string name = argv[i];
        uint64_t a = 0, b = 0;
        auto next = [&](uint64_t& v) { return i + 1 < argc && ParseNumber(argv[++i], v); };
        if (name == "--fit" && next(a) && next(b) && a <= UINT32_MAX && b <= UINT32_MAX) {
            o.u32FitWidth = static_cast<uint32_t>(a);
            o.u32FitHeight = static_cast<uint32_t>(b);
        } else if (name == "--grey") {
            o.bGrey = true;
        } else if (name == "--max-pixels" && next(a)) {
            o.stBudget.u64MaxPixels = a;
        } else if (name == "--max-bytes" && next(a)) {
            o.stBudget.u64MaxBytes = a;
        } else if (name == "--max-input" && next(a)) {
            o.u64MaxInput = std::min<uint64_t>(a, UINT32_MAX);
        } else if (name == "--cpu-seconds" && next(a) && a > 0 && a < 3600) {
            o.stLimits.u32CpuSeconds = static_cast<uint32_t>(a);
        } else if (name == "--address-space" && next(a)) {
            o.stLimits.u64AddressSpace = a;
        } else {
            return false;
        }
    }
    // The answer is at most the budget at 4 bytes a pixel, with padded rows.
    o.stLimits.u64OutputBytes = sizeof(TDecodedHeader) + o.stBudget.u64MaxPixels * 4 + (uint64_t{4} << 20);
    return true;
}

// The whole input: from offset 0 of a file, else up to its end.
bool ReadInput(int fd, uint64_t limit, std::vector<uint8_t>& bytes, std::string& error) {
    struct stat info {};
    if (fstat(fd, &info) != 0) {
        error = "input: " + std::string(std::strerror(errno));
        return false;
    }
    const bool file = S_ISREG(info.st_mode);
    if (file && static_cast<uint64_t>(info.st_size) > limit) {
        error = "input larger than " + std::to_string(limit) + " bytes";
        return false;
    }
    bytes.resize(file ? static_cast<size_t>(info.st_size) : size_t{1} << 16);
    size_t have = 0;
    for (;;) {
        if (have == bytes.size()) {
            if (file || bytes.size() >= limit)
                break;
            bytes.resize(static_cast<size_t>(std::min<uint64_t>(limit + 1, uint64_t{bytes.size()} * 2)));
        }
        const ssize_t n = file ? pread(fd, bytes.data() + have, bytes.size() - have, static_cast<off_t>(have))
                               : read(fd, bytes.data() + have, bytes.size() - have);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            error = "input: " + std::string(std::strerror(errno));
            return false;
        }
        if (n == 0)
            break;
        have += static_cast<size_t>(n);
    }
    if (have > limit) {
        error = "input larger than " + std::to_string(limit) + " bytes";
        return false;
    }
    bytes.resize(have);
    return true;
}

bool WriteAll(int fd, const void* data, size_t size) {
    const auto* p = static_cast<const uint8_t*>(data);
    while (size > 0) {
        const ssize_t n = write(fd, p, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        p += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

TDecodedHeader Answer(uint32_t status, const char* reason) {
    TDecodedHeader header{};
    std::memcpy(header.szMagic, kDecodedMagic, sizeof(header.szMagic));
    header.u32Status = status;
    snprintf(header.szReason, sizeof(header.szReason), "%s", reason ? reason : "");
    return header;
}

[[noreturn]] void Refuse(uint32_t status, const std::string& reason) {
    const TDecodedHeader header = Answer(status, reason.c_str());
    _exit(WriteAll(1, &header, sizeof(header)) ? 0 : kDecodeExitSetup);
}

// The size the picture is handed over at: scaled down, its aspect kept, when
// it is at least twice as large as the fit needs (the rule the JPEG decoder's
// own scaling follows); else as it is.
void FittedSize(uint32_t width, uint32_t height, const TOptions& o, uint32_t& outWidth, uint32_t& outHeight) {
    outWidth = width;
    outHeight = height;
    if (o.u32FitWidth == 0 || o.u32FitHeight == 0)
        return;
    const double scale = std::max(double(o.u32FitWidth) / width, double(o.u32FitHeight) / height);
    if (scale > 0.5)
        return;
    outWidth = std::clamp(static_cast<uint32_t>(std::ceil(width * scale)), 1u, width);
    outHeight = std::clamp(static_cast<uint32_t>(std::ceil(height * scale)), 1u, height);
}

// Writes the picture's rows at outWidth x outHeight, each output pixel the
// mean of the source pixels it covers (the same rows when the sizes agree).
bool WriteRows(IMGHANDLE image, uint32_t bytesPerPixel, uint32_t outWidth, uint32_t outHeight, uint32_t pitch) {
    const uint32_t width = IMGAPIGetWidth(image), height = IMGAPIGetHeight(image);
    std::vector<uint32_t> columns(outWidth + 1);
    for (uint32_t x = 0; x <= outWidth; ++x)
        columns[x] = static_cast<uint32_t>(uint64_t{x} * width / outWidth);
    std::vector<uint8_t> row(pitch, 0);
    std::vector<uint32_t> sums(size_t{outWidth} * bytesPerPixel);
    for (uint32_t y = 0; y < outHeight; ++y) {
        const uint32_t top = static_cast<uint32_t>(uint64_t{y} * height / outHeight);
        const uint32_t bottom = std::max(top + 1, static_cast<uint32_t>(uint64_t{y + 1} * height / outHeight));
        std::fill(sums.begin(), sums.end(), 0u);
        for (uint32_t sy = top; sy < bottom; ++sy) {
            const uint8_t* from = IMGAPIGetScanLine(image, static_cast<int>(sy));
            if (!from)
                return false;
            for (uint32_t x = 0; x < outWidth; ++x) {
                const uint32_t right = std::max(columns[x] + 1, columns[x + 1]);
                for (uint32_t sx = columns[x]; sx < right; ++sx)
                    for (uint32_t c = 0; c < bytesPerPixel; ++c)
                        sums[size_t{x} * bytesPerPixel + c] += from[size_t{sx} * bytesPerPixel + c];
            }
        }
        for (uint32_t x = 0; x < outWidth; ++x) {
            const uint32_t count = (bottom - top) * (std::max(columns[x] + 1, columns[x + 1]) - columns[x]);
            for (uint32_t c = 0; c < bytesPerPixel; ++c)
                row[size_t{x} * bytesPerPixel + c] =
                    static_cast<uint8_t>((sums[size_t{x} * bytesPerPixel + c] + count / 2) / count);
        }
        if (!WriteAll(1, row.data(), row.size()))
            return false;
    }
    return true;
}

} // namespace

int main(int argc, char** argv) {
    TOptions options;
    if (!ParseOptions(argc, argv, options)) {
        fprintf(stderr, "usage: panora-decode [--fit WIDTH HEIGHT] [--grey] [--max-pixels N] [--max-bytes N] "
                        "[--max-input N] [--cpu-seconds N] [--address-space N] <picture >answer\n");
        return kDecodeExitUsage;
    }
    // Loads and starts the image library while files may still be opened.
    IMGHANDLE image = IMGAPICreateImage();
    if (!image || IMGAPIGetDllVersion()[0] == '\0') {
        fprintf(stderr, "panora-decode: the image library cannot be loaded\n");
        return kDecodeExitSetup;
    }
    VellinSetLogSink(KeepLastLine);
    std::vector<uint8_t> input;
    std::string error;
    if (!ReadInput(0, options.u64MaxInput, input, error))
        Refuse(dsRefused, error);
    // What the decoders print of a hostile picture (one TIFF of a hundred bytes: thousands of
    // lines) is nobody's to read; the answer carries the reason.
    const int said = dup(2), quiet = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (quiet >= 0) {
        dup2(quiet, 2);
        close(quiet);
    }
    if (!EnterDecodeSandbox(options.stLimits, error)) {
        if (said >= 0)
            dup2(said, 2);
        fprintf(stderr, "panora-decode: %s\n", error.c_str());
        return kDecodeExitSetup;
    }

    const TPictureFormat format = SniffPicture(input.data(), input.size());
    if (format == TPictureFormat::Unknown)
        Refuse(dsNotAPicture, "not a JPEG, PNG, BMP, GIF, TIFF or WebP picture");
    TPictureHeader header;
    if (!ReadPictureHeader(input.data(), input.size(), format, header, error) ||
        !WithinBudget(header, options.stBudget, error))
        Refuse(dsRefused, std::string(PictureFormatName(format)) + ": " + error);

    gszLastLine[0] = '\0';
    IMGAPIOpenImageMemory(image, input.data(), static_cast<uint32_t>(input.size()), static_cast<int>(format),
                          options.u32FitWidth, options.u32FitHeight, options.bGrey ? 1 : 0);
    const uint32_t width = IMGAPIGetWidth(image), height = IMGAPIGetHeight(image);
    if (width == 0 || height == 0 || width == UINT32_MAX || height == UINT32_MAX)
        Refuse(dsRefused,
               std::string(PictureFormatName(format)) + ": " + (gszLastLine[0] ? gszLastLine : "cannot be decoded"));
    std::vector<uint8_t>().swap(input);

    // 8-bit grey when asked for (the open made it so), colour with or without
    // alpha as decoded, anything else as 24-bit colour.
    uint32_t bits = IMGAPIGetPixelFormat(image);
    if (!(bits == 8 && options.bGrey) && bits != 24 && bits != 32) {
        IMGAPIToRGB24(image);
        bits = IMGAPIGetPixelFormat(image);
        if (bits != 24)
            Refuse(dsRefused, std::string(PictureFormatName(format)) + ": cannot be turned into colour");
    }
    uint32_t outWidth = 0, outHeight = 0;
    FittedSize(width, height, options, outWidth, outHeight);
    TDecodedHeader answer = Answer(dsPicture, "");
    answer.u32Width = outWidth;
    answer.u32Height = outHeight;
    answer.u32BitsPerPixel = bits;
    answer.u32Pitch = (outWidth * (bits / 8) + 3) / 4 * 4;
    if (!WriteAll(1, &answer, sizeof(answer)) || !WriteRows(image, bits / 8, outWidth, outHeight, answer.u32Pitch))
        _exit(kDecodeExitSetup);
    _exit(0);
}
