// A Linux executable has no version resource, so our programs carry their
// version in a small ELF section of their own:
//
//     PANORA_PROGRAM_VERSION(1, 2, 3, 4);   // once, at namespace scope
//
// The section ".panora_version" starts with a 16-byte record: an 8-byte tag
// "PNRVERS1" (no terminator), then major, minor, release and build as
// little-endian 16-bit numbers. ReadProgramVersion finds it again in the
// file by its section headers, so the program need not be running.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>

#define PANORA_VERSION_SECTION ".panora_version"

struct TProgramVersionRecord {
    char szTag[8];
    uint16_t u16Version[4];
};
static_assert(sizeof(TProgramVersionRecord) == 16, "the record is 16 bytes in the file");

inline constexpr char kProgramVersionTag[8] = {'P', 'N', 'R', 'V', 'E', 'R', 'S', '1'};

// "retain" keeps the record even when the program is linked with
// --gc-sections; "used" keeps the compiler from dropping an unreferenced object.
#if defined(__has_attribute)
#if __has_attribute(retain)
#define PANORA_VERSION_RETAIN , retain
#endif
#endif
#ifndef PANORA_VERSION_RETAIN
#define PANORA_VERSION_RETAIN
#endif

// External linkage: a second version in one program fails to link.
#define PANORA_PROGRAM_VERSION(major, minor, release, build)                                                           \
    static_assert((major) >= 0 && (major) <= 0xFFFF && (minor) >= 0 && (minor) <= 0xFFFF && (release) >= 0 &&          \
                      (release) <= 0xFFFF && (build) >= 0 && (build) <= 0xFFFF,                                        \
                  "each version number fits 16 bits");                                                                 \
    extern "C" __attribute__((section(PANORA_VERSION_SECTION), used PANORA_VERSION_RETAIN, aligned(8)))                \
    const TProgramVersionRecord gstPanoraProgramVersion = {                                                            \
        {'P', 'N', 'R', 'V', 'E', 'R', 'S', '1'},                                                                      \
        {static_cast<uint16_t>(major), static_cast<uint16_t>(minor), static_cast<uint16_t>(release),                   \
         static_cast<uint16_t>(build)}}

struct TProgramVersion {
    uint16_t u16Major = 0;
    uint16_t u16Minor = 0;
    uint16_t u16Release = 0;
    uint16_t u16Build = 0;
};

namespace programversion_detail {

inline uint64_t LE(const uint8_t* p, int bytes) {
    uint64_t v = 0;
    for (int i = bytes - 1; i >= 0; --i)
        v = (v << 8) | p[i];
    return v;
}

// True when [offset, offset + size) lies inside a file of fileSize bytes.
inline bool InFile(uint64_t fileSize, uint64_t offset, uint64_t size) {
    return size <= fileSize && offset <= fileSize - size;
}

} // namespace programversion_detail

// Finds the version record in an ELF file of fileSize bytes (32- or 64-bit,
// little-endian). read(offset, buffer, size) fills buffer with exactly size
// bytes of the file, or returns false. Every offset and count taken from the
// file is checked against its size first, so a truncated or hostile file
// gives false, never a read outside it.
template <class Read> bool FindProgramVersion(uint64_t fileSize, Read&& read, TProgramVersion& out) {
    using programversion_detail::InFile;
    using programversion_detail::LE;
    static constexpr char kName[] = PANORA_VERSION_SECTION;
    constexpr uint64_t kShtNobits = 8;

    uint8_t ident[64] = {};
    if (!InFile(fileSize, 0, 16) || !read(0, ident, 16))
        return false;
    if (ident[0] != 0x7F || ident[1] != 'E' || ident[2] != 'L' || ident[3] != 'F' || ident[5] != 1)
        return false;
    const bool is64 = ident[4] == 2;
    if (!is64 && ident[4] != 1)
        return false;

    // Field offsets and widths of the file and section headers of each class.
    const uint64_t headerSize = is64 ? 64 : 52;
    const uint64_t minEntry = is64 ? 64 : 40;
    const int word = is64 ? 8 : 4;
    const uint64_t shOffsetAt = is64 ? 0x18 : 0x10, shSizeAt = is64 ? 0x20 : 0x14, shLinkAt = is64 ? 0x28 : 0x18;
    if (!InFile(fileSize, 0, headerSize) || !read(0, ident, headerSize))
        return false;
    const uint64_t shoff = LE(ident + (is64 ? 0x28 : 0x20), word);
    const uint64_t entrySize = LE(ident + (is64 ? 0x3A : 0x2E), 2);
    uint64_t count = LE(ident + (is64 ? 0x3C : 0x30), 2);
    uint64_t strIndex = LE(ident + (is64 ? 0x3E : 0x32), 2);
    if (shoff == 0 || entrySize < minEntry || !InFile(fileSize, shoff, entrySize))
        return false;

    uint8_t section[64];
    auto readSection = [&](uint64_t index) {
        // index < count, and the whole table was checked to lie in the file.
        return read(shoff + index * entrySize, section, minEntry);
    };
    // More than 0xFF00 sections: the real count and string table index are
    // kept in section 0.
    if (count == 0 || strIndex == 0xFFFF) {
        if (!read(shoff, section, minEntry))
            return false;
        if (count == 0)
            count = LE(section + shSizeAt, word);
        if (strIndex == 0xFFFF)
            strIndex = LE(section + shLinkAt, 4);
    }
    if (count == 0 || count > (fileSize - shoff) / entrySize || strIndex >= count)
        return false;

    if (!readSection(strIndex))
        return false;
    const uint64_t strOffset = LE(section + shOffsetAt, word);
    const uint64_t strSize = LE(section + shSizeAt, word);
    if (!InFile(fileSize, strOffset, strSize))
        return false;

    for (uint64_t i = 0; i < count; ++i) {
        if (!readSection(i))
            return false;
        const uint64_t nameAt = LE(section, 4);
        const uint64_t type = LE(section + 4, 4);
        const uint64_t offset = LE(section + shOffsetAt, word);
        const uint64_t size = LE(section + shSizeAt, word);
        if (type == kShtNobits || size < sizeof(TProgramVersionRecord) || nameAt >= strSize ||
            sizeof(kName) > strSize - nameAt)
            continue;
        char name[sizeof(kName)];
        if (!read(strOffset + nameAt, name, sizeof(kName)) || std::memcmp(name, kName, sizeof(kName)) != 0)
            continue;
        uint8_t record[sizeof(TProgramVersionRecord)];
        if (!InFile(fileSize, offset, sizeof(record)) || !read(offset, record, sizeof(record)) ||
            std::memcmp(record, kProgramVersionTag, sizeof(kProgramVersionTag)) != 0)
            continue;
        out.u16Major = static_cast<uint16_t>(LE(record + 8, 2));
        out.u16Minor = static_cast<uint16_t>(LE(record + 10, 2));
        out.u16Release = static_cast<uint16_t>(LE(record + 12, 2));
        out.u16Build = static_cast<uint16_t>(LE(record + 14, 2));
        return true;
    }
    return false;
}

// The same over an image of the whole file in memory.
inline bool FindProgramVersion(const uint8_t* image, size_t size, TProgramVersion& out) {
    if (!image)
        return false;
    return FindProgramVersion(
        size,
        [image, size](uint64_t offset, void* buffer, uint64_t count) {
            if (!programversion_detail::InFile(size, offset, count))
                return false;
            std::memcpy(buffer, image + offset, static_cast<size_t>(count));
            return true;
        },
        out);
}

// The same over a file on disk; false when it cannot be opened or read.
inline bool ReadProgramVersion(const char* path, TProgramVersion& out) {
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat info {};
    bool found = false;
    if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_size > 0) {
        found = FindProgramVersion(
            static_cast<uint64_t>(info.st_size),
            [fd](uint64_t offset, void* buffer, uint64_t count) {
                auto* at = static_cast<uint8_t*>(buffer);
                while (count > 0) {
                    ssize_t n = ::pread(fd, at, static_cast<size_t>(count), static_cast<off_t>(offset));
                    if (n < 0 && errno == EINTR)
                        continue;
                    if (n <= 0)
                        return false;
                    at += n;
                    offset += static_cast<uint64_t>(n);
                    count -= static_cast<uint64_t>(n);
                }
                return true;
            },
            out);
    }
    ::close(fd);
    return found;
}
