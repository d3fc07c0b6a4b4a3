/*
 * Compares hex dumps, written as text lines to a string list, with their exact layout. Rows hold
 * up to sixteen bytes, and the tests pin down title, header, separators, padding and text column,
 * then the choice between a given list and the one set by SetOutputStrings. The last test lets a
 * logging thread and dumps append to one list at once and counts the lines.
 */
#include "common/Memorytools.h"
#include "tests/support/Logcapture.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <numeric>
#include <thread>

namespace {

const std::string kRule(87, '=');
const std::string kSeparator =
    "=====================================================================|=================";

std::string addr(const void* p, uint32_t plus = 0) {
    char text[16];
    snprintf(text, sizeof(text), "%08X", static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p)) + plus);
    return text;
}

} // namespace

TEST(Dump, TwentyBytesGiveTheExactLines) {
    uint8_t data[20];
    std::iota(data, data + 20, uint8_t{0x40}); // '@' 'A' ... 'S'
    TStringList lines;
    // The %s in the title must come out as written, so the title may not serve as a format string.
    TDumpTools::DumpMemoryToStringsByByte("Title 100%s", data, 20, &lines);

    const std::string a = addr(data);
    // Twelve absent bytes of the second row are padded with three spaces each, which keeps its
    // text column below that of the full row.
    std::vector<std::string> expected = {
        kRule,
        "Title 100%s",
        a + "(00000014):: 00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F | 0123456789ABCDEF",
        kSeparator,
        "00000000(" + a + "):: 40 41 42 43 44 45 46 47 48 49 4A 4B 4C 4D 4E 4F |@ABCDEFGHIJKLMNO",
        "00000010(" + addr(data, 16) + "):: 50 51 52 53" + std::string(12 * 3, ' ') + " |PQRS",
        kSeparator,
    };
    EXPECT_EQ(lines.Items(), expected);
    EXPECT_EQ(kSeparator.size(), 87u);
    EXPECT_EQ(lines[2].find('|'), lines[4].find('|')) << "text columns line up with the header";
}

TEST(Dump, TextColumnShowsOnlyPrintableBytes) {
    const uint8_t data[] = {0x41, 0x00, 0x1F, 0x80, 0xFF, 0x7F, 0x20};
    TStringList lines;
    TDumpTools::DumpMemoryToStringsByByte("", data, sizeof(data), &lines);
    ASSERT_EQ(lines.Count(), 5) << "an empty title adds no line";
    const std::string& row = lines[3];
    EXPECT_EQ(row.substr(row.find(" |") + 2), std::string("A....\x7F "));
}

TEST(Dump, DestinationAndModes) {
    const uint8_t data[32] = {1, 2, 3};
    TStringList fallback, given;

    TDumpTools::SetOutputStrings(nullptr);
    TDumpTools::DumpMemoryToStringsByByte("t", data, 32); // nowhere to go
    TDumpTools::SetOutputStrings(&fallback);
    TDumpTools::DumpMemoryToStringsByByte("t", data, 0);
    EXPECT_EQ(fallback.Count(), 0) << "size 0 dumps nothing";

    TDumpTools::DumpMemoryToStringsByByte("t", data, 32);
    EXPECT_EQ(fallback.Count(), 7) << "two full lines, no padded one";
    TDumpTools::DumpMemoryToStrings("t", data, 32, &given, 2);
    EXPECT_EQ(given.Count(), 0) << "only mode 1 dumps";
    TDumpTools::DumpMemoryToStrings("t", data, 32, &given, 1);
    EXPECT_EQ(given.Items(), fallback.Items());
    // fallback is about to go out of scope, so the shared pointer to it has to be cleared.
    TDumpTools::SetOutputStrings(nullptr);
}

TEST(Dump, SharesTheLogsLinesWithLoggingThreads) {
    // The window hands the same plain list to the log and to the dumps.
    testLog();
    TStringList shared;
    MTSetLogSink(&shared);
    std::thread logger([] {
        for (int i = 0; i < 2000; ++i)
            ShowDebugMessageM("line %d\n\r", i);
    });
    uint8_t data[64] = {};
    for (int i = 0; i < 100; ++i)
        TDumpTools::DumpMemoryToStringsByByte("dump", data, sizeof(data), &shared);
    // The logger writes to the local list, so it must end before the sink is switched back and the
    // list dies.
    logger.join();
    MTSetLogSink(&testLog());
    // Each dump is 9 lines: four at the top, 64 / 16 = 4 rows and a closing separator. A lost
    // append would lower the total of 2900.
    EXPECT_EQ(shared.Count(), 2000 + 100 * (4 + 4 + 1));
}
