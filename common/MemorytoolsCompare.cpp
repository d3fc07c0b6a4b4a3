/*
 * Compares, checks and merges whole files by loading them into memory streams first. The file
 * comparison hands its two streams to the stream comparison, and a failed check passes the
 * surroundings of the bad byte to the hex dump. Results come back as a bool, with details of a
 * mismatch going to the debug log.
 */
#include "common/Memorytools.h"

#include "common/Mytools.h"

#include <sys/stat.h>

#include <algorithm>

namespace {

// Directories and devices count as missing; a symbolic link is judged by what it points to.
bool fileExists(const std::string& name) {
    struct stat st {};
    return stat(name.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

uint32_t low32(const void* p) {
    return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p));
}

} // namespace

// Leaves both streams at position 0. The bytes are read straight from memory, up to the shorter
// length, and the first difference ends the search.
bool TDumpTools::CompareDatas(TMemoryStream& stream1, TMemoryStream& stream2) {
    stream1.SetPosition(0);
    stream2.SetPosition(0);
    const int64_t length = std::min(stream1.Size(), stream2.Size());
    const uint8_t* a = stream1.Memory();
    const uint8_t* b = stream2.Memory();
    bool differs = false;
    for (int64_t i = 0; i < length; ++i) {
        if (a[i] != b[i]) {
            ShowDebugMessageM("Compare Fail:: Offset(%08X), Src:%08X(%02X), Target:%08X(%02X)\n\r",
                              static_cast<uint32_t>(i), low32(a + i), a[i], low32(b + i), b[i]);
            differs = true;
            break;
        }
    }
    // Equal bytes are not enough: a stream that is just the beginning of the other one fails here.
    if (!differs && stream1.Size() == stream2.Size())
        return true;
    ShowDebugMessageM("Compare Fail::.\n\r");
    if (!differs)
        ShowDebugMessageM("The smae data area : (0 .. %d).\n\r", static_cast<int>(length));
    ShowDebugMessageM("Orignial : size (%u).\n\r", static_cast<uint32_t>(stream1.Size()));
    ShowDebugMessageM("Target   : size (%u).\n\r", static_cast<uint32_t>(stream2.Size()));
    return false;
}

bool TDumpTools::CompareDatas(const std::string& file1, const std::string& file2) {
    try {
        TMemoryStream s1, s2;
        // A missing file is no failure by itself: its stream stays empty and so equals an empty
        // file.
        if (fileExists(file1) && !s1.LoadFromFile(file1))
            return false;
        if (fileExists(file2) && !s2.LoadFromFile(file2))
            return false;
        return CompareDatas(s1, s2);
    } catch (...) {
        return false;
    }
}

bool TDumpTools::CheckDatas(const std::string& file, uint8_t value) {
    if (!fileExists(file))
        return false;
    TMemoryStream stream;
    if (!stream.LoadFromFile(file))
        return false;
    const uint8_t* data = stream.Memory();
    const int64_t size = stream.Size();
    const uint8_t* bad = std::find_if(data, data + size, [value](uint8_t b) { return b != value; });
    if (bad == data + size)
        return true;
    const auto offset = static_cast<uint32_t>(bad - data);
    ShowDebugMessageM("Check file (%s) value fail @ address (%08X).\n\r", file.c_str(), offset);
    // Rounds down to a row start, so the dump lines up with file offsets: a bad byte at 0x25 in a
    // file of 0x30 bytes dumps the 16 bytes from 0x20.
    const uint32_t start = offset & ~0x0Fu;
    const auto shown = static_cast<uint32_t>(std::min<int64_t>(64, size - start));
    DumpMemoryToStringsByByte("Filename ::", data + start, shown);
    return false;
}

bool TDumpTools::MergeToFile(const std::string& target, const std::string& patch, const std::string& base,
                             uint32_t offset) {
    try {
        if (!fileExists(patch))
            return false;
        TMemoryStream patchData;
        if (!patchData.LoadFromFile(patch))
            return false;
        // Both inputs are in memory before the target is written, so the target may be the base or
        // the patch itself. Without a base name the patch goes into an empty stream.
        TMemoryStream result;
        if (!base.empty()) {
            if (!fileExists(base) || !result.LoadFromFile(base))
                return false;
        }
        result.SetPosition(offset);
        result.Write(patchData.Memory(), patchData.Size());
        return result.SaveToFile(target);
    } catch (...) {
        return false;
    }
}
