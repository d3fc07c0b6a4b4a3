// Finding the version section in ELF files of both classes, and refusing
// truncated or hostile ones without reading outside them.
#include "common/Programversion.h"
#include "tests/support/Tempdir.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

// The section names sit back to back, each ended by a NUL, so a name is its offset in here: 1 is
// .text, 7 the version section. The last name is ended by the NUL the compiler adds to the
// literal, which sizeof counts.
constexpr char kNames[] = "\0.text\0" PANORA_VERSION_SECTION "\0.shstrtab";

// A small ELF file: null section, .text, .panora_version, .shstrtab, with
// the section header table at the end, as linkers place it.
class ElfImage {
public:
    static constexpr uint64_t kVersionName = 7; // after "\0.text\0"

    // The parts are appended first and the headers written afterwards, because the headers hold
    // offsets known only once the parts are in place. Header fields not written here, such as the
    // machine, stay zero.
    explicit ElfImage(bool is64) : is64_(is64) {
        // The explicit length is needed: the text starts with a NUL, so building the string from
        // the pointer alone would give an empty one.
        const std::string names(kNames, sizeof(kNames));
        bytes.assign(headerSize(), 0);
        const uint64_t textAt = append(std::vector<uint8_t>(24, 0x90));
        const uint64_t recordAt = append(record({7, 300, 65535, 4}));
        const uint64_t namesAt = append(std::vector<uint8_t>(names.begin(), names.end()));
        while (bytes.size() % 8)
            bytes.push_back(0);
        // shoff has to be set and the table's bytes have to exist before the first sectionHeader()
        // call, since field() adds shoff to each position and put() writes into existing bytes.
        // Entry 0 stays all zero as the null section.
        shoff = bytes.size();
        bytes.resize(shoff + 4 * entrySize(), 0);

        const uint8_t ident[] = {0x7F, 'E', 'L', 'F', static_cast<uint8_t>(is64 ? 2 : 1), 1, 1};
        std::copy(std::begin(ident), std::end(ident), bytes.begin());
        // In order: offset of the section table, size of one entry, number of entries, and index
        // of the section that holds the names.
        header(is64 ? 0x28 : 0x20, word(), shoff);
        header(is64 ? 0x3A : 0x2E, 2, entrySize());
        header(is64 ? 0x3C : 0x30, 2, 4);
        header(is64 ? 0x3E : 0x32, 2, 3);
        sectionHeader(1, 1, 1, textAt, 24);
        sectionHeader(2, kVersionName, 1, recordAt, 16);
        // sizeof counts the NUL of the version section's name, so the sum lands on the first
        // letter of ".shstrtab".
        sectionHeader(3, kVersionName + sizeof(PANORA_VERSION_SECTION), 3, namesAt, names.size());
        namesOffset = namesAt;
        recordOffset = recordAt;
    }

    // Numbers follow the tag low byte first: 300 is 0x012C and is stored as 2C 01.
    static std::vector<uint8_t> record(const std::vector<uint16_t>& numbers) {
        std::vector<uint8_t> r(std::begin(kProgramVersionTag), std::end(kProgramVersionTag));
        for (uint16_t n : numbers) {
            r.push_back(static_cast<uint8_t>(n));
            r.push_back(static_cast<uint8_t>(n >> 8));
        }
        return r;
    }

    uint64_t headerSize() const { return is64_ ? 64 : 52; }
    uint64_t entrySize() const { return is64_ ? 64 : 40; }
    int word() const { return is64_ ? 8 : 4; }

    // Writes the lowest width bytes of value in little-endian order, so 0xFEFF with width 2
    // becomes FF FE. at() throws on a position outside the image, so a wrong offset ends the test
    // instead of damaging memory.
    void put(uint64_t at, int width, uint64_t value) {
        for (int i = 0; i < width; ++i)
            bytes.at(at + i) = static_cast<uint8_t>(value >> (8 * i));
    }
    void header(uint64_t at, int width, uint64_t value) { put(at, width, value); }

    enum Field { Name, Type, Offset, Size, Link };
    // Counts from the member shoff, not from the offset stored in the ELF header, so it still
    // reaches the real table after a test has spoilt that header field. Entry 2 of a 32-bit image
    // starts at shoff + 80, and its Offset field lies 0x10 further on.
    void field(int section, Field f, uint64_t value) {
        const uint64_t base = shoff + section * entrySize();
        switch (f) {
        case Name:
            put(base, 4, value);
            break;
        case Type:
            put(base + 4, 4, value);
            break;
        case Offset:
            put(base + (is64_ ? 0x18 : 0x10), word(), value);
            break;
        case Size:
            put(base + (is64_ ? 0x20 : 0x14), word(), value);
            break;
        case Link:
            put(base + (is64_ ? 0x28 : 0x18), 4, value);
            break;
        }
    }

    // The reader refuses and reports any request outside the file: the
    // finder must check every offset it takes from the file before reading.
    bool find(TProgramVersion& out) const { return findIn(bytes, out); }
    static bool findIn(const std::vector<uint8_t>& file, TProgramVersion& out) {
        return FindProgramVersion(
            file.size(),
            [&file](uint64_t offset, void* buffer, uint64_t count) {
                // Compared by subtraction because offset + count can wrap: 16 bytes at
                // 0xFFFFFFFFFFFFFFF0 add up to 0 and would look inside the file. Testing count
                // first keeps the subtraction from going below zero.
                if (count > file.size() || offset > file.size() - count) {
                    // Fails the running test even where FindProgramVersion then returns false, so
                    // tests that expect a refusal also catch a stray read.
                    ADD_FAILURE() << "read of " << count << " bytes at " << offset << " in a file of " << file.size();
                    return false;
                }
                std::memcpy(buffer, file.data() + offset, static_cast<size_t>(count));
                return true;
            },
            out);
    }

    std::vector<uint8_t> bytes;
    uint64_t shoff = 0;
    uint64_t namesOffset = 0;
    uint64_t recordOffset = 0;

private:
    uint64_t append(const std::vector<uint8_t>& data) {
        const uint64_t at = bytes.size();
        bytes.insert(bytes.end(), data.begin(), data.end());
        return at;
    }
    void sectionHeader(int index, uint64_t name, uint64_t type, uint64_t offset, uint64_t size) {
        field(index, Name, name);
        field(index, Type, type);
        field(index, Offset, offset);
        field(index, Size, size);
    }

    bool is64_;
};

class ProgramVersionFile : public testing::TestWithParam<bool> {};

INSTANTIATE_TEST_SUITE_P(Classes, ProgramVersionFile, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& param) { return param.param ? "Elf64" : "Elf32"; });

TEST_P(ProgramVersionFile, ReadsTheFourNumbersInOrder) {
    ElfImage elf(GetParam());
    TProgramVersion v;
    ASSERT_TRUE(elf.find(v));
    EXPECT_EQ(v.u16Major, 7);
    EXPECT_EQ(v.u16Minor, 300);
    EXPECT_EQ(v.u16Release, 65535);
    EXPECT_EQ(v.u16Build, 4);
}

// The section table ends the file, so even a cut of one byte damages its last entry. Both
// overloads are tried; the one taking a pointer has no checking reader in between.
TEST_P(ProgramVersionFile, EveryTruncationIsRefused) {
    ElfImage elf(GetParam());
    for (size_t length = 0; length < elf.bytes.size(); ++length) {
        std::vector<uint8_t> cut(elf.bytes.begin(), elf.bytes.begin() + static_cast<std::ptrdiff_t>(length));
        TProgramVersion v;
        EXPECT_FALSE(ElfImage::findIn(cut, v)) << "length " << length;
        EXPECT_FALSE(FindProgramVersion(cut.data(), cut.size(), v)) << "length " << length;
    }
}

TEST_P(ProgramVersionFile, HostileHeadersAreRefused) {
    const bool is64 = GetParam();
    // Sixteen below the top of the word: adding 16 or more in that width wraps round to a small
    // number that could pass a bounds check.
    const uint64_t huge = is64 ? 0xFFFFFFFFFFFFFFF0ull : 0xFFFFFFF0ull;
    const uint64_t shoffAt = is64 ? 0x28 : 0x20, entAt = is64 ? 0x3A : 0x2E, numAt = is64 ? 0x3C : 0x30,
                   strAt = is64 ? 0x3E : 0x32;
    const int word = is64 ? 8 : 4;
    struct Case {
        const char* what;
        std::function<void(ElfImage&)> spoil;
    };
    const Case cases[] = {
        {"no ELF magic", [](ElfImage& e) { e.bytes[1] = 'X'; }},
        {"big-endian", [](ElfImage& e) { e.bytes[5] = 2; }},
        {"unknown class", [](ElfImage& e) { e.bytes[4] = 3; }},
        {"no section table", [&](ElfImage& e) { e.header(shoffAt, word, 0); }},
        {"table past the end", [&](ElfImage& e) { e.header(shoffAt, word, e.bytes.size()); }},
        {"table offset wraps", [&](ElfImage& e) { e.header(shoffAt, word, huge); }},
        {"entries too small",
         [&](ElfImage& e) {
             // The count is chosen so that the table still fits the file exactly: 256 / 16 = 16
             // entries for 64-bit, 160 / 16 = 10 for 32-bit. Reading a full-sized header at the
             // last entry would run past the end.
             e.header(entAt, 2, 16);
             e.header(numAt, 2, (e.bytes.size() - e.shoff) / 16); // the last one ends with the file
         }},
        {"more sections than the file holds", [&](ElfImage& e) { e.header(numAt, 2, 0xFEFF); }},
        {"string table index out of range", [&](ElfImage& e) { e.header(strAt, 2, 4); }},
        {"string table past the end", [](ElfImage& e) { e.field(3, ElfImage::Offset, e.bytes.size()); }},
        {"string table size wraps", [&](ElfImage& e) { e.field(3, ElfImage::Size, huge); }},
        {"name past the string table", [](ElfImage& e) { e.field(2, ElfImage::Name, 0xFFFFFFF0); }},
        {"name cut by the string table's end",
         [](ElfImage& e) { e.field(3, ElfImage::Size, ElfImage::kVersionName + 10); }},
        {"longer name",
         [](ElfImage& e) {
             // Overwrites the NUL after the version section's name, so the name runs on into
             // ".shstrtab". A comparison of the leading characters alone would still match.
             e.bytes[e.namesOffset + ElfImage::kVersionName + sizeof(PANORA_VERSION_SECTION) - 1] = 'X';
         }},
        {"section past the end", [](ElfImage& e) { e.field(2, ElfImage::Offset, e.bytes.size() - 8); }},
        {"section offset wraps", [&](ElfImage& e) { e.field(2, ElfImage::Offset, huge); }},
        {"section shorter than a record", [](ElfImage& e) { e.field(2, ElfImage::Size, 15); }},
        {"section without file contents", [](ElfImage& e) { e.field(2, ElfImage::Type, 8); }},
        {"wrong tag", [](ElfImage& e) { e.bytes[e.recordOffset] ^= 0x20; }},
        {"section count in section 0 too large",
         [&](ElfImage& e) {
             // A count of zero in the header means that the real count is in the size field of
             // section 0, so both have to be changed for the huge value to be used.
             e.header(numAt, 2, 0);
             e.field(0, ElfImage::Size, huge);
         }},
    };
    for (const Case& c : cases) {
        // Each case spoils a new image, so a refusal comes from that one change and not from an
        // earlier case.
        ElfImage elf(is64);
        c.spoil(elf);
        TProgramVersion v;
        EXPECT_FALSE(elf.find(v)) << c.what;
    }
}

// ELF's way of storing large counts: zero sections in the header points to section 0's size, and a
// name table index of 0xFFFF to its link. The values put there, 4 and 3, are those the header held
// before, so the same record must be found.
TEST_P(ProgramVersionFile, CountsKeptInSectionZeroAreFollowed) {
    ElfImage elf(GetParam());
    const bool is64 = GetParam();
    elf.header(is64 ? 0x3C : 0x30, 2, 0);
    elf.header(is64 ? 0x3E : 0x32, 2, 0xFFFF);
    elf.field(0, ElfImage::Size, 4);
    elf.field(0, ElfImage::Link, 3);
    TProgramVersion v;
    ASSERT_TRUE(elf.find(v));
    EXPECT_EQ(v.u16Minor, 300);
}

// Goes through real files by path; the 64-bit image is enough here, as the tests above cover both
// classes in memory.
TEST(ProgramVersionOnDisk, ReadsFilesAndRefusesWhatIsNoProgram) {
    TempDir dir;
    ElfImage elf(true);
    const std::string program = dir.write("program", elf.bytes);
    TProgramVersion v;
    ASSERT_TRUE(ReadProgramVersion(program.c_str(), v));
    EXPECT_EQ(v.u16Build, 4);

    EXPECT_FALSE(ReadProgramVersion(dir.file("missing").c_str(), v));
    EXPECT_FALSE(ReadProgramVersion(dir.write("empty", std::string()).c_str(), v));
    EXPECT_FALSE(ReadProgramVersion(dir.file().c_str(), v)) << "a folder";
    // This test program embeds no version.
    EXPECT_FALSE(ReadProgramVersion("/proc/self/exe", v));
}

} // namespace
