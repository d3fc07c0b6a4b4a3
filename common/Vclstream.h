// A growable block of bytes with a position, loaded from and saved to files.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

class TMemoryStream {
public:
    int64_t Size() const { return static_cast<int64_t>(fData.size()); }
    // Growing fills with zeros; the position is kept within the new size.
    void SetSize(int64_t size);
    int64_t Position() const { return fPosition; }
    void SetPosition(int64_t position);
    uint8_t* Memory() { return fData.data(); }
    const uint8_t* Memory() const { return fData.data(); }

    // Reads up to count bytes from the position; returns the count read.
    int64_t Read(void* buffer, int64_t count);
    // Writes at the position, growing the stream; a position past the end
    // leaves the gap zero-filled.
    int64_t Write(const void* buffer, int64_t count);
    void Clear();

    // Replace the contents with the file's, position 0; false when unreadable.
    bool LoadFromFile(const std::string& fileName);
    // Save the whole contents (whatever the position); false when unwritable.
    bool SaveToFile(const std::string& fileName) const;

private:
    std::vector<uint8_t> fData;
    int64_t fPosition = 0;
};
