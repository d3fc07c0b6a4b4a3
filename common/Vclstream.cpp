/*
 * Holds the bytes in one vector and a single position that reading and writing share and move
 * forward. SetPosition limits only the low side, so the position may lie past the end, where Read
 * gives 0 bytes. Loading replaces bytes and position only after the whole file has been read, so a
 * failed load leaves both as they were.
 */
#include "common/Vclstream.h"

#include <algorithm>
#include <cstring>
#include <fstream>

void TMemoryStream::SetSize(int64_t size) {
    fData.resize(static_cast<size_t>(std::max<int64_t>(size, 0)));
    fPosition = std::min(fPosition, Size());
}

void TMemoryStream::SetPosition(int64_t position) {
    fPosition = std::max<int64_t>(position, 0);
}

int64_t TMemoryStream::Read(void* buffer, int64_t count) {
    if (count <= 0 || fPosition >= Size())
        return 0;
    // With 10 bytes held and the position at 7, a request for 8 copies 3.
    int64_t n = std::min(count, Size() - fPosition);
    std::memcpy(buffer, fData.data() + fPosition, static_cast<size_t>(n));
    fPosition += n;
    return n;
}

int64_t TMemoryStream::Write(const void* buffer, int64_t count) {
    if (count <= 0)
        return 0;
    // Growing may move the block, so a pointer taken from Memory() earlier is no longer valid.
    if (fPosition + count > Size())
        fData.resize(static_cast<size_t>(fPosition + count));
    std::memcpy(fData.data() + fPosition, buffer, static_cast<size_t>(count));
    fPosition += count;
    return count;
}

void TMemoryStream::Clear() {
    fData.clear();
    fData.shrink_to_fit();
    fPosition = 0;
}

bool TMemoryStream::LoadFromFile(const std::string& fileName) {
    // Opened at its end so that tellg gives the size.
    std::ifstream in(fileName, std::ios::binary | std::ios::ate);
    if (!in)
        return false;
    std::streamoff size = in.tellg();
    if (size < 0)
        return false;
    std::vector<uint8_t> data(static_cast<size_t>(size));
    in.seekg(0);
    if (size > 0 && !in.read(reinterpret_cast<char*>(data.data()), size))
        return false;
    fData = std::move(data);
    fPosition = 0;
    return true;
}

bool TMemoryStream::SaveToFile(const std::string& fileName) const {
    std::ofstream out(fileName, std::ios::binary | std::ios::trunc);
    if (!out)
        return false;
    out.write(reinterpret_cast<const char*>(fData.data()), static_cast<std::streamsize>(fData.size()));
    return static_cast<bool>(out.flush());
}
