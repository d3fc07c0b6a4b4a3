/*
 * Writes small files into a temporary directory, runs the TDumpTools compare, check and merge
 * functions on them, and verifies the return value together with the log, the dump lines or the
 * written file. Every test gets its own fixture with an emptied log. The dump goes to a list
 * registered with SetOutputStrings, which stays set between calls, so the tests take it back
 * before their list goes out of scope.
 */
#include "common/Memorytools.h"
#include "tests/support/Logcapture.h"
#include "tests/support/Tempdir.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace {

// Neighbouring bytes differ by 7 modulo 256, so data shifted by a byte does not match. The
// sequence repeats every 256 bytes.
std::vector<uint8_t> pattern(size_t size, uint8_t seed = 0) {
    std::vector<uint8_t> bytes(size);
    for (size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<uint8_t>(i * 7 + seed);
    return bytes;
}

class Compare : public testing::Test {
protected:
    void SetUp() override { testLog().Clear(); }
    TempDir dir;
};

} // namespace

TEST_F(Compare, FirstDifferenceIsReported) {
    auto a = pattern(0x400);
    auto b = a;
    // Index 0x123 holds 291 * 7 modulo 256 = 0xF5, and the XOR turns it into 0xAF. These are the
    // two values looked for in the log line.
    b[0x123] ^= 0x5A;
    b[0x200] ^= 0x01; // only the first difference is reported
    std::string fa = dir.write("a.bin", a), fb = dir.write("b.bin", b), fc = dir.write("c.bin", a);

    EXPECT_TRUE(TDumpTools::CompareDatas(fa, fc));
    EXPECT_TRUE(testLog().lines().empty());

    EXPECT_FALSE(TDumpTools::CompareDatas(fa, fb));
    auto fails = testLog().matching("Compare Fail:: Offset(");
    ASSERT_EQ(fails.size(), 1u);
    char tail[64];
    snprintf(tail, sizeof(tail), "(%02X), Target:", a[0x123]);
    EXPECT_EQ(fails[0].rfind("Compare Fail:: Offset(00000123), Src:", 0), 0u) << fails[0];
    EXPECT_NE(fails[0].find(tail), std::string::npos) << fails[0];
    snprintf(tail, sizeof(tail), "(%02X)\n\r", b[0x123]);
    EXPECT_NE(fails[0].find(tail), std::string::npos) << fails[0];
    EXPECT_EQ(testLog().matching("Orignial : size (1024).\n\r").size(), 1u);
}

TEST_F(Compare, PrefixDiffersOnlyInSize) {
    auto full = pattern(100);
    std::string fa = dir.write("full.bin", full);
    std::string fb = dir.write("part.bin", std::vector<uint8_t>(full.begin(), full.begin() + 90));
    EXPECT_FALSE(TDumpTools::CompareDatas(fa, fb));
    // All 90 shared bytes agree, so no offset line appears, only the range and both sizes. The
    // texts are matched letter for letter, so any change to the tool's wording must be made here
    // too.
    EXPECT_EQ(testLog().lines(), (std::vector<std::string>{"Compare Fail::.\n\r", "The smae data area : (0 .. 90).\n\r",
                                                           "Orignial : size (100).\n\r", "Target   : size (90).\n\r"}));
}

TEST_F(Compare, MissingFileComparesAsEmpty) {
    std::string fa = dir.write("a.bin", pattern(4));
    EXPECT_FALSE(TDumpTools::CompareDatas(fa, dir.file("none.bin")));
    // A missing file and an empty one are equal here, while CheckDatas below accepts the empty
    // file and fails on the missing one.
    EXPECT_TRUE(TDumpTools::CompareDatas(dir.file("none.bin"), dir.write("empty.bin", std::vector<uint8_t>{})));
}

TEST_F(Compare, CheckDatasFindsTheFirstOtherByte) {
    std::vector<uint8_t> erased(4096, 0xFF);
    EXPECT_TRUE(TDumpTools::CheckDatas(dir.write("ff.bin", erased), 0xFF));
    EXPECT_FALSE(TDumpTools::CheckDatas(dir.file("ff.bin"), 0x00));
    EXPECT_TRUE(TDumpTools::CheckDatas(dir.write("empty.bin", std::vector<uint8_t>{}), 0xFF));
    EXPECT_FALSE(TDumpTools::CheckDatas(dir.file("none.bin"), 0xFF));

    testLog().Clear();
    erased[0x805] = 0x00;
    std::string bad = dir.write("bad.bin", erased);
    TStringList dump;
    TDumpTools::SetOutputStrings(&dump);
    EXPECT_FALSE(TDumpTools::CheckDatas(bad, 0xFF));
    // Cleared before the checks because dump is a local list, and a failed ASSERT returns at once
    // and would leave the tool pointing at a destroyed object.
    TDumpTools::SetOutputStrings(nullptr);
    EXPECT_EQ(testLog().lines(),
              std::vector<std::string>{"Check file (" + bad + ") value fail @ address (00000805).\n\r"});
    // The dump starts at 0x800, the 16-byte boundary below 0x805, and shows 16 bytes per line. The
    // first data line has index 4, with the wrong byte after five FF.
    ASSERT_EQ(dump.Count(), 2 + 2 + 4 + 1) << "64 bytes from the aligned offset";
    EXPECT_EQ(dump[1], "Filename ::");
    EXPECT_NE(dump[4].find(" FF FF FF FF FF 00 FF"), std::string::npos) << dump[4];
}

TEST_F(Compare, CheckDatasNearTheEndDumpsOnlyWhatTheFileHolds) {
    std::vector<uint8_t> data(40, 0xFF);
    data[38] = 0x12;
    TStringList dump;
    TDumpTools::SetOutputStrings(&dump);
    EXPECT_FALSE(TDumpTools::CheckDatas(dir.write("short.bin", data), 0xFF));
    TDumpTools::SetOutputStrings(nullptr);
    // Index 38 lies in the line that starts at 32. Only 8 bytes are left there, so one data line
    // is printed and the other 8 columns are filled with three blanks each.
    ASSERT_EQ(dump.Count(), 6);
    EXPECT_NE(dump[4].find("FF FF 12 FF" + std::string(8 * 3, ' ') + " |"), std::string::npos) << dump[4];
}

TEST_F(Compare, MergeWritesPatchOverBase) {
    auto base = pattern(32, 1);
    std::vector<uint8_t> patch(16, 0xAB);
    std::string fbase = dir.write("base.bin", base), fpatch = dir.write("patch.bin", patch);

    struct Row {
        uint32_t offset;
        size_t size;
    };
    // The result is as long as the larger of the base and offset + 16. Offset 8 stays within the
    // 32 bytes, 24 grows the file to 40, and 40 leaves a gap from 32 to 39.
    for (Row row : {Row{8, 32}, Row{24, 40}, Row{40, 56}}) {
        std::string target = dir.file("out" + std::to_string(row.offset) + ".bin");
        ASSERT_TRUE(TDumpTools::MergeToFile(target, fpatch, fbase, row.offset));
        auto out = TempDir::read(target);
        ASSERT_EQ(out.size(), row.size) << row.offset;
        std::vector<uint8_t> expected = base;
        expected.resize(row.size, 0x00); // a gap past the end of base stays zero
        std::copy(patch.begin(), patch.end(), expected.begin() + row.offset);
        EXPECT_EQ(out, expected) << row.offset;
    }
    // Without a base the patch lands in an empty image.
    ASSERT_TRUE(TDumpTools::MergeToFile(dir.file("nobase.bin"), fpatch, "", 4));
    auto out = TempDir::read(dir.file("nobase.bin"));
    EXPECT_EQ(out.size(), 20u);
}

TEST_F(Compare, MergeWithMissingInputLeavesTargetUntouched) {
    std::string target = dir.write("target.bin", std::vector<uint8_t>{1, 2, 3});
    std::string fpatch = dir.write("patch.bin", std::vector<uint8_t>(16, 0xAB));
    // A base that is named but missing is an error, unlike the empty name above, which means no
    // base. The target may be written only once both inputs are read, so its old bytes must
    // survive.
    EXPECT_FALSE(TDumpTools::MergeToFile(target, fpatch, dir.file("nobase.bin"), 0));
    EXPECT_FALSE(TDumpTools::MergeToFile(target, dir.file("nopatch.bin"), fpatch, 0));
    EXPECT_EQ(TempDir::read(target), (std::vector<uint8_t>{1, 2, 3}));
    EXPECT_FALSE(TDumpTools::MergeToFile(dir.file("nodir/t.bin"), fpatch, "", 0));
}
