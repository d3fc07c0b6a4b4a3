/*
 * Writes update-mode INI files into a temporary program folder, creates an engine that loads them,
 * and checks which mode records and default modes come out. Modes travel from Mode vectors through
 * modeLines and enabledTable into UpdateMode.INI, and back through the exported calls in modesOf
 * and defaultsOf or as log lines in dumpOf. The folder and clock overrides are shared by the whole
 * process, so the fixture sets the folder before an engine exists and undoes both at the end. The
 * last test runs without the fixture and loads the table beside the program.
 */
#include "common/Vclinifile.h"
#include "platform/Platform.h"
#include "tests/support/Logcapture.h"
#include "tests/support/Tempdir.h"
#include "vellin/api/Vellinapis.h"
#include "vellin/engine/Protocolcmds.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <memory>
#include <ostream>
#include <regex>
#include <string>
#include <vector>

namespace {

// A mode record in the test's own terms. The defaulted comparison lets whole lists be compared,
// order included, and the stream operator makes a mismatch readable in the test output.
struct Mode {
    std::string name;
    int value;
    int rate;
    bool operator==(const Mode&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Mode& m) {
    return out << "{" << m.name << ", " << m.value << ", " << m.rate << "}";
}

// The [UpdateModeType] lines of the given modes, numbered from 0.
std::string modeLines(const std::vector<Mode>& modes) {
    std::string text;
    for (size_t i = 0; i < modes.size(); ++i) {
        const std::string n = std::to_string(i);
        text += "ModeDescription" + n + "=" + modes[i].name + "\n";
        text += "ModeValue" + n + "=" + std::to_string(modes[i].value) + "\n";
        text += "DefaultRefreshRate" + n + "=" + std::to_string(modes[i].rate) + "\n";
    }
    return text;
}

// An enabled table of these modes, with `extra` lines in the same section.
std::string enabledTable(const std::vector<Mode>& modes, const std::string& extra = "") {
    return "[UpdateModeType]\nEnable=1\nTotalMode=" + std::to_string(modes.size()) + "\n" + modeLines(modes) + extra;
}

// Gives an engine handle an owner: the release runs when the Engine leaves scope, also when an
// ASSERT returns early.
struct Release {
    void operator()(void* handle) const { VellinRelease(handle); }
};
using Engine = std::unique_ptr<void, Release>;

// Reads the list back through the exported calls. Each copy must report 72 bytes: 64 for the
// description with its terminator and 4 for each of the two integers.
std::vector<Mode> modesOf(EPDHANDLE h) {
    std::vector<Mode> modes;
    const int count = EPDAPIGetUpdateModeNo(h);
    for (int i = 0; i < count; ++i) {
        _TUPDATE_MODE_DATA r{};
        EXPECT_EQ(EPDAPIGetNthUpdateModeData(h, &r, sizeof(r), i), 72);
        modes.push_back({r.szDescription, r.iModeValue, r.iRefreshRate});
    }
    return modes;
}

const char* const kDumpTitle = "Dump Update mode List:: \n\r";
const char* const kDumpHeader = "Index   Description            mode   refresh\n\r";

// The dump as logged: title, header and the rows right after them.
std::vector<std::string> dumpOf(const std::vector<std::string>& lines) {
    auto it = std::find(lines.begin(), lines.end(), kDumpTitle);
    if (it == lines.end())
        return {};
    const std::regex row("^[0-9]+ *:: ");
    std::vector<std::string> dump{*it++};
    for (; it != lines.end(); ++it) {
        // The line after the title is taken unchecked as the header, because it does not look like
        // a row. From then on the first line without an index and "::" ends the dump, so other log
        // lines after it stay out.
        if (dump.size() > 1 && !std::regex_search(*it, row))
            break;
        dump.push_back(*it);
    }
    return dump;
}

class UpdateModeTest : public ::testing::Test {
protected:
    void SetUp() override {
        testLog();
        platform::setProgramFolderOverride(dir_.file());
    }
    void TearDown() override {
        platform::setProgramFolderOverride("");
        platform::setClockOverride(nullptr);
    }
    // A fresh engine that has loaded `ini` as its update-mode file.
    Engine load(const std::string& ini) {
        // The file has to be in place first, because VellinCreate reads it while it builds the
        // engine.
        dir_.write("UpdateMode.INI", ini);
        return create();
    }
    Engine create() {
        testLog().Clear();
        Engine engine(VellinCreate(2));
        EXPECT_NE(engine.get(), nullptr);
        return engine;
    }
    // The order is update, A2, clear, DU. Without usable default keys the engine answers 6, 6, 2,
    // 1.
    static std::vector<int> defaultsOf(EPDHANDLE h) {
        return {EPDAPIGetDefaultUpdateMode(h), EPDAPIGetDefaultA2Mode(h), EPDAPIGetDefaultClearMode(h),
                EPDAPIGetDefaultDUMode(h)};
    }

    TempDir dir_;
};

using UpdateModeTable = UpdateModeTest;
using UpdateModeLookup = UpdateModeTest;
using UpdateModeExport = UpdateModeTest;

} // namespace

TEST_F(UpdateModeTable, NoEnabledTableLeavesListAndDefaultsAlone) {
    // SYSTEMTIME lists the weekday before the day, so this is 5 March with weekday 2, and the
    // engine writes it as 2024/03/05 14:03.
    platform::setClockOverride([] { return SYSTEMTIME{2024, 3, 2, 5, 14, 3, 9, 500}; });
    // These lines are valid in themselves, with modes and default names that match, so only the
    // Enable value can be the reason that they are ignored.
    const std::string modesAndNames = "TotalMode=2\n" + modeLines({{"FAST2", 3, 4}, {"FULL16", 9, 1}}) +
                                      "DefaultA2Mode=FAST2\nDefaultClearMode=FULL16\n";
    const std::string system = "[System]\nUpdateTime=2001/02/03 04:05\nVersion=7.7\n";
    struct Case {
        const char* what;
        const char* ini; // null: no file
        bool dumped;
    };
    const std::string disabled = system + "[UpdateModeType]\nEnable=0\n" + modesAndNames;
    const std::string noKey = system + "[UpdateModeType]\n" + modesAndNames;
    const std::string two = system + "[UpdateModeType]\nEnable=2\n" + modesAndNames;
    const Case cases[] = {
        {"Enable=0", disabled.c_str(), true},
        {"no Enable key", noKey.c_str(), true},
        {"Enable=2", two.c_str(), true},
        {"no file", nullptr, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The cases share one folder, so without this the last one would still find the file of
        // the case before it.
        std::filesystem::remove(dir_.file("UpdateMode.INI"));
        Engine engine = c.ini ? load(c.ini) : create();
        EXPECT_EQ(EPDAPIGetUpdateModeNo(engine.get()), 0);
        EXPECT_EQ(defaultsOf(engine.get()), (std::vector<int>{6, 6, 2, 1}));
        EXPECT_EQ(EPDAPIGetDefaultTest1Mode(engine.get()), 0);
        // The [System] texts are read only from an enabled table.
        EXPECT_EQ(EngineOf(engine.get())->fstCreationTime, "2024/03/05 14:03");
        EXPECT_EQ(EngineOf(engine.get())->fstTableVersion, "1.0");
        // A file that is present but not enabled still logs an empty dump of title and header,
        // while a missing file logs no dump at all.
        const auto dump = dumpOf(testLog().lines());
        if (c.dumped)
            EXPECT_EQ(dump, (std::vector<std::string>{kDumpTitle, kDumpHeader}));
        else
            EXPECT_TRUE(testLog().matching("Dump Update mode List").empty());
    }
}

TEST_F(UpdateModeTable, SystemTextsComeFromTheFileOrTheClock) {
    platform::setClockOverride([] { return SYSTEMTIME{2031, 11, 0, 9, 7, 45, 59, 0}; });
    {
        Engine engine = load("[System]\nUpdateTime=2001/02/03 04:05\nVersion=2.5\n" + enabledTable({{"A", 1, 1}}));
        EXPECT_EQ(EngineOf(engine.get())->fstCreationTime, "2001/02/03 04:05");
        EXPECT_EQ(EngineOf(engine.get())->fstTableVersion, "2.5");
    }
    // Without a [System] section the creation time comes from the clock, padded to two digits and
    // without seconds: hour 7 and minute 45 give 07:45.
    Engine engine = load(enabledTable({{"A", 1, 1}, {"B", 2, 2}}));
    TProtocolCmd* e = EngineOf(engine.get());
    EXPECT_EQ(e->fstCreationTime, "2031/11/09 07:45");
    // Loading again reads the clock again and starts from an empty list.
    platform::setClockOverride([] { return SYSTEMTIME{2032, 1, 0, 2, 23, 5, 0, 0}; });
    // The version and the list are changed by hand so that leftovers would show. The file names no
    // version, so the reload goes back to 1.0, and Z must be gone.
    e->fstTableVersion = "changed";
    e->AddMode("Z", 9, 9);
    e->LoadUpdateModes();
    EXPECT_EQ(e->fstCreationTime, "2032/01/02 23:05");
    EXPECT_EQ(e->fstTableVersion, "1.0");
    EXPECT_EQ(modesOf(engine.get()), (std::vector<Mode>{{"A", 1, 1}, {"B", 2, 2}}));
}

TEST_F(UpdateModeTable, ModesAreReadInFileOrderWithDefaultsForMissingKeys) {
    struct Case {
        const char* what;
        std::string ini;
        std::vector<Mode> expected;
    };
    // A missing key takes its default: "Unknow mode", value 1, rate 1. Such filled-in records are
    // merged like others, so a run of empty indices yields one record. With TotalMode at a
    // billion, every index from 2 on folds into the third record. With the lone rate at index 4,
    // indices 1, 2, 3 and 5 fold into one record and index 4 stays apart because its rate is 9. A
    // missing or negative TotalMode gives no records, and numbers may be hexadecimal: $10 is 16.
    const Case cases[] = {
        {"a hole at index 1",
         "[UpdateModeType]\nEnable=1\nTotalMode=3\n"
         "ModeDescription0=INIT\nModeValue0=0\nDefaultRefreshRate0=4\n"
         "ModeDescription2=FULL16\nModeValue2=2\nDefaultRefreshRate2=3\n",
         {{"INIT", 0, 4}, {"Unknow mode", 1, 1}, {"FULL16", 2, 3}}},
        {"the hole equals an existing record",
         "[UpdateModeType]\nEnable=1\nTotalMode=3\n"
         "ModeDescription0=Unknow mode\nModeValue0=1\nDefaultRefreshRate0=1\n"
         "ModeDescription2=FULL16\nModeValue2=2\nDefaultRefreshRate2=3\n",
         {{"Unknow mode", 1, 1}, {"FULL16", 2, 3}}},
        {"only the value of index 1",
         "[UpdateModeType]\nEnable=1\nTotalMode=2\nModeDescription0=A\nModeValue0=5\n"
         "DefaultRefreshRate0=5\nModeValue1=8\n",
         {{"A", 5, 5}, {"Unknow mode", 8, 1}}},
        {"TotalMode beyond the keys",
         "[UpdateModeType]\nEnable=1\nTotalMode=1000000000\n" + modeLines({{"A", 5, 5}, {"B", 6, 6}}),
         {{"A", 5, 5}, {"B", 6, 6}, {"Unknow mode", 1, 1}}},
        {"a lone key far after a run of holes",
         "[UpdateModeType]\nEnable=1\nTotalMode=6\n" + modeLines({{"A", 5, 5}}) + "DefaultRefreshRate4=9\n",
         {{"A", 5, 5}, {"Unknow mode", 1, 1}, {"Unknow mode", 1, 9}}},
        {"TotalMode smaller than the keys",
         "[UpdateModeType]\nEnable=1\nTotalMode=1\n" + modeLines({{"A", 5, 5}, {"B", 6, 6}}),
         {{"A", 5, 5}}},
        {"TotalMode missing", "[UpdateModeType]\nEnable=1\n" + modeLines({{"A", 5, 5}}), {}},
        {"TotalMode negative", "[UpdateModeType]\nEnable=1\nTotalMode=-3\n" + modeLines({{"A", 5, 5}}), {}},
        {"keys and section in other cases, hex value",
         "[updatemodetype]\nENABLE=1\ntotalmode=1\nmodedescription0=Fast\nMODEVALUE0=$10\n"
         "defaultrefreshrate0=0x3\n",
         {{"Fast", 16, 3}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Engine engine = load(c.ini);
        EXPECT_EQ(modesOf(engine.get()), c.expected);
    }
}

TEST_F(UpdateModeTable, DuplicatesAreMergedOnlyWhenAllThreeFieldsMatch) {
    // Record 2 repeats record 0, and "fast2" repeats FAST2 when case is ignored, so both drop out
    // and the first spelling stays. A different rate (20) or value (7) is enough to keep a record.
    Engine engine = load(enabledTable(
        {{"GREY16", 3, 1}, {"FAST2", 6, 10}, {"GREY16", 3, 1}, {"fast2", 6, 10}, {"FAST2", 6, 20}, {"FAST2", 7, 10}}));
    const EPDHANDLE h = engine.get();
    EXPECT_EQ(modesOf(h), (std::vector<Mode>{{"GREY16", 3, 1}, {"FAST2", 6, 10}, {"FAST2", 6, 20}, {"FAST2", 7, 10}}));
    struct Case {
        int value;
        int rate;
        const char* name;
        int index;
    };
    // A rate of 0 matches any rate, and an empty or null name any name; the first match wins. So 6
    // with rate 0 gives index 1 and not 2, while 6 with rate 30 finds nothing, and 3 with FAST2
    // fails because that value belongs to GREY16.
    const Case cases[] = {
        {6, 0, "FAST2", 1}, {6, 20, "FAST2", 2}, {6, 20, "Fast2", 2},  {7, 0, "FAST2", 3},  {6, 0, "", 1},
        {6, 20, "", 2},     {3, 0, nullptr, 0},  {6, 30, "FAST2", -1}, {3, 0, "FAST2", -1}, {9, 0, "", -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.value) + "/" + std::to_string(c.rate) + "/" + (c.name ? c.name : "null"));
        EXPECT_EQ(EPDAPIGetIndexOfUpdateModeData(h, c.value, c.rate, c.name), c.index);
        if (c.name) {
            EXPECT_EQ(EngineOf(h)->IndexOfMode(c.value, c.rate, c.name), c.index);
        }
    }
}

TEST_F(UpdateModeTable, AddModeReturnsTheExistingRecordOrAppends) {
    Engine engine = load(enabledTable({{"MONO", 1, 5}}));
    TProtocolCmd* e = EngineOf(engine.get());
    const _TUPDATE_MODE_DATA* first = e->FindModeByValue(1);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(e->AddMode("mono", 1, 5), first);
    EXPECT_EQ(e->AddMode("MONO", 1, 0), first) << "a rate of 0 matches any rate";
    const _TUPDATE_MODE_DATA* added = e->AddMode("MONO", 1, 6);
    EXPECT_NE(added, first);
    EXPECT_EQ(e->AddMode("", 1, 6), added) << "an empty name matches any name";
    EXPECT_EQ(modesOf(engine.get()), (std::vector<Mode>{{"MONO", 1, 5}, {"MONO", 1, 6}}));
    e->ClearModes();
    EXPECT_EQ(EPDAPIGetUpdateModeNo(engine.get()), 0);
}

TEST_F(UpdateModeTable, LongDescriptionIsCutTo63Characters) {
    std::string name(100, 'x');
    // Cycling through the alphabet makes each position recognisable, so a cut at the wrong place
    // or a shifted copy would show.
    for (size_t i = 0; i < name.size(); ++i)
        name[i] = static_cast<char>('a' + i % 26);
    Engine engine = load(enabledTable({{name, 4, 2}, {name, 4, 2}}, "DefaultClearMode=" + name + "\n"));
    const EPDHANDLE h = engine.get();
    ASSERT_EQ(EPDAPIGetUpdateModeNo(h), 1) << "the cut name still merges with itself";
    _TUPDATE_MODE_DATA r;
    // The fill pattern makes sure that the terminator at index 63 comes from the copy and was not
    // there before.
    memset(&r, 0x5A, sizeof(r));
    ASSERT_EQ(EPDAPIGetNthUpdateModeData(h, &r, sizeof(r), 0), 72);
    EXPECT_EQ(std::string(r.szDescription), name.substr(0, 63));
    EXPECT_EQ(r.szDescription[63], '\0');
    EXPECT_EQ(r.iModeValue, 4);
    EXPECT_EQ(EPDAPIGetDefaultClearMode(h), 4) << "the full name still finds its record";
    // Names match as a whole: the stored 63 characters find the record, a 62-character prefix does
    // not.
    EXPECT_EQ(EPDAPIGetIndexOfUpdateModeDataByName(h, name.substr(0, 63).c_str()), 0);
    EXPECT_EQ(EPDAPIGetIndexOfUpdateModeDataByName(h, name.substr(0, 62).c_str()), -1);
}

TEST_F(UpdateModeTable, DefaultsTakeTheValueOfTheNamedMode) {
    // The values 11 to 15 differ from the built-in 6, 2, 1 and 0, so a result tells at once
    // whether the name was found.
    const std::vector<Mode> modes = {
        {"MONO", 11, 1}, {"FULL16", 12, 1}, {"FAST2", 13, 1}, {"GREY16", 14, 1}, {"", 15, 1}};
    struct Case {
        const char* what;
        const char* keys;
        std::vector<int> defaults; // update, A2, clear, DU, Test1
    };
    // A name that is not in the table leaves the built-in default in place. A key that is missing
    // or blank does the same; it must not pick the nameless mode, which would give 15.
    const Case cases[] = {
        {"all four named",
         "DefaultClearMode=FULL16\nDefaultA2Mode=FAST2\nDefaultDUMode=MONO\nDefaultTest1Mode="
         "GREY16\n",
         {6, 13, 12, 11, 14}},
        {"names in another case", "DefaultA2Mode=fast2\nDefaultDUMode=Mono\n", {6, 13, 2, 11, 0}},
        {"absent names", "DefaultA2Mode=A2\nDefaultClearMode=GC16\nDefaultTest1Mode=X\n", {6, 6, 2, 1, 0}},
        {"no keys, even with a mode of empty name", "", {6, 6, 2, 1, 0}},
        {"empty values", "DefaultA2Mode=\nDefaultDUMode=\n", {6, 6, 2, 1, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Engine engine = load(enabledTable(modes, c.keys));
        std::vector<int> got = defaultsOf(engine.get());
        got.push_back(EPDAPIGetDefaultTest1Mode(engine.get()));
        EXPECT_EQ(got, c.defaults);
    }
}

TEST_F(UpdateModeTable, DumpListsEveryRecord) {
    // The names probe the formatting: one is longer than its column, one holds a %s that must not
    // be taken as a format, and one value is negative.
    Engine engine = load(enabledTable({{"INIT", 0, 1}, {"GREY16 with a longer name", 3, 120}, {"A%sB", -2, 7}}));
    // The long name is not cut but pushes the later columns to the right. The value is
    // right-aligned in 5 places and the rate in 8, as in "    3" and "     120".
    EXPECT_EQ(dumpOf(testLog().lines()), (std::vector<std::string>{
                                             kDumpTitle,
                                             kDumpHeader,
                                             "0    :: INIT                    0       1\n\r",
                                             "1    :: GREY16 with a longer name    3     120\n\r",
                                             "2    :: A%sB                   -2       7\n\r",
                                         }));
    EXPECT_EQ(testLog().matching("Dump Update mode List").size(), 1u);
}

TEST_F(UpdateModeLookup, FindsByNameIgnoringCaseAndByValueFirst) {
    Engine engine = load(enabledTable({{"FULL16", 2, 1}, {"GREY16", 3, 1}, {"GREY16R", 3, 2}}));
    const EPDHANDLE h = engine.get();
    struct Case {
        const char* name;
        int index;
        int value;
    };
    // A prefix (GREY1) or an extension (GREY16RX) is not a match. An empty name finds nothing
    // here, unlike in EPDAPIGetIndexOfUpdateModeData, where it matches any name.
    const Case cases[] = {{"full16", 0, 2}, {"Grey16", 1, 3},    {"grey16r", 2, 3},
                          {"GREY1", -1, 0}, {"GREY16RX", -1, 0}, {"", -1, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(EPDAPIGetIndexOfUpdateModeDataByName(h, c.name), c.index);
        _TUPDATE_MODE_DATA r;
        memset(&r, 0x5A, sizeof(r));
        const int copied = EPDAPIGetUpdateModeDataByName(h, &r, sizeof(r), c.name);
        if (c.index < 0) {
            EXPECT_EQ(copied, 0);
            EXPECT_EQ(r.iModeValue, 0x5A5A5A5A) << "no record leaves the buffer alone";
        } else {
            EXPECT_EQ(copied, 72);
            EXPECT_EQ(r.iModeValue, c.value);
        }
    }
    _TUPDATE_MODE_DATA r{};
    ASSERT_EQ(EPDAPIGetUpdateModeDataByValue(h, &r, sizeof(r), 3), 72);
    EXPECT_EQ((Mode{r.szDescription, r.iModeValue, r.iRefreshRate}), (Mode{"GREY16", 3, 1}));
    EXPECT_EQ(EPDAPIGetUpdateModeDataByValue(h, &r, sizeof(r), 4), 0);
    // A null buffer asks only whether the record exists: 72 if it does, 0 if not.
    EXPECT_EQ(EPDAPIGetUpdateModeDataByValue(h, nullptr, 0, 2), 72);
    EXPECT_EQ(EPDAPIGetUpdateModeDataByValue(h, nullptr, 0, 4), 0);
    EXPECT_EQ(EPDAPIGetUpdateModeDataByName(h, nullptr, 0, "GREY16"), 72);
    EXPECT_EQ(EPDAPIGetUpdateModeDataByName(h, &r, sizeof(r), nullptr), 0);
    EXPECT_EQ(EPDAPIGetIndexOfUpdateModeDataByName(h, nullptr), -1);
}

TEST_F(UpdateModeExport, NthRecordCopiesAtMostTheRecord) {
    Engine engine = load(enabledTable({{"INIT", 0, 1}, {"FAST2", 6, 10}}));
    const EPDHANDLE h = engine.get();
    struct Case {
        int size;
        int index;
        bool nullBuffer;
        int result;
    };
    // The result is the size limited to the range 0 to 72, so 200 gives 72 and -4 gives 0. A null
    // buffer gives the full 72 whatever the size, even 0. An index outside 0 to 1 gives 0 in both
    // cases.
    const Case cases[] = {
        {68, 1, false, 68}, {72, 1, false, 72}, {200, 1, false, 72}, {64, 1, false, 64},
        {1, 1, false, 1},   {0, 1, false, 0},   {-4, 1, false, 0},   {72, 1, true, 72},
        {0, 0, true, 72},   {72, 2, false, 0},  {72, -1, false, 0},  {72, 2, true, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("size " + std::to_string(c.size) + " index " + std::to_string(c.index));
        uint8_t buffer[80];
        memset(buffer, 0x5A, sizeof(buffer));
        const int result = EPDAPIGetNthUpdateModeData(h, c.nullBuffer ? nullptr : buffer, c.size, c.index);
        EXPECT_EQ(result, c.result);
        const int copied = c.nullBuffer ? 0 : result;
        // Zeroed first, since the comparison covers the bytes after "FAST2" too: the record must
        // carry zeros there.
        _TUPDATE_MODE_DATA expected{};
        strcpy(expected.szDescription, "FAST2");
        expected.iModeValue = 6;
        expected.iRefreshRate = 10;
        EXPECT_EQ(memcmp(buffer, &expected, static_cast<size_t>(copied)), 0);
        EXPECT_TRUE(std::all_of(buffer + copied, buffer + sizeof(buffer), [](uint8_t b) { return b == 0x5A; }))
            << "nothing is written past the copied bytes";
    }
}

TEST_F(UpdateModeExport, SetDefaultUpdateModeChangesOnlyThatDefault) {
    Engine engine = load(enabledTable({{"FAST2", 4, 1}}, "DefaultA2Mode=FAST2\n"));
    const EPDHANDLE h = engine.get();
    // Neither 3 nor -7 is the value of a listed mode; the setter stores the number as given and
    // returns it.
    EXPECT_EQ(EPDAPISetDefaultUpdateMode(h, 3), 3);
    EXPECT_EQ(defaultsOf(h), (std::vector<int>{3, 4, 2, 1}));
    EXPECT_EQ(EPDAPISetDefaultUpdateMode(h, -7), -7);
    EXPECT_EQ(EPDAPIGetDefaultUpdateMode(h), -7);
}

TEST_F(UpdateModeExport, NullHandleGivesZeroOrMinusOne) {
    _TUPDATE_MODE_DATA r;
    memset(&r, 0x5A, sizeof(r));
    EXPECT_EQ(EPDAPIGetUpdateModeNo(nullptr), 0);
    EXPECT_EQ(EPDAPIGetNthUpdateModeData(nullptr, &r, sizeof(r), 0), 0);
    EXPECT_EQ(EPDAPIGetNthUpdateModeData(nullptr, nullptr, 0, 0), 0);
    EXPECT_EQ(EPDAPIGetUpdateModeDataByValue(nullptr, &r, sizeof(r), 6), 0);
    EXPECT_EQ(EPDAPIGetUpdateModeDataByName(nullptr, &r, sizeof(r), "FAST2"), 0);
    EXPECT_EQ(EPDAPIGetIndexOfUpdateModeData(nullptr, 6, 0, "FAST2"), -1);
    EXPECT_EQ(EPDAPIGetIndexOfUpdateModeDataByName(nullptr, "FAST2"), -1);
    EXPECT_EQ(EPDAPIGetDefaultUpdateMode(nullptr), 0);
    EXPECT_EQ(EPDAPIGetDefaultA2Mode(nullptr), 0);
    EXPECT_EQ(EPDAPIGetDefaultTest1Mode(nullptr), 0);
    EXPECT_EQ(EPDAPIGetDefaultClearMode(nullptr), 0);
    EXPECT_EQ(EPDAPIGetDefaultDUMode(nullptr), 0);
    EXPECT_EQ(EPDAPISetDefaultUpdateMode(nullptr, 5), 0);
    EXPECT_EQ(r.iModeValue, 0x5A5A5A5A);
}

TEST(UpdateModeShipped, TableBesideTheProgramLoads) {
    platform::setProgramFolderOverride("");
    const std::string file = platform::programFolder() + "UpdateMode.INI";
    ASSERT_EQ(TIniFile(file).ReadInteger("UpdateModeType", "Enable", 0), 1) << file;
    testLog();
    Engine engine(VellinCreate(2));
    const EPDHANDLE h = engine.get();
    ASSERT_NE(h, nullptr);
    const std::vector<Mode> modes = modesOf(h);
    EXPECT_GE(modes.size(), 4u);
    EXPECT_EQ(EPDAPIGetDefaultUpdateMode(h), 6);
    EXPECT_EQ(EPDAPIGetDefaultA2Mode(h), 6);
    EXPECT_EQ(EPDAPIGetDefaultClearMode(h), 2);
    EXPECT_EQ(EPDAPIGetDefaultDUMode(h), 1);
    // Every default is the value of a listed mode, and names are unique.
    for (int value : {6, 2, 1, EPDAPIGetDefaultTest1Mode(h)})
        EXPECT_GE(EPDAPIGetIndexOfUpdateModeData(h, value, 0, ""), 0) << value;
    // A lookup by name returns the first match, so it gives back i only if no earlier mode has the
    // same name.
    for (size_t i = 0; i < modes.size(); ++i)
        EXPECT_EQ(EPDAPIGetIndexOfUpdateModeDataByName(h, modes[i].name.c_str()), static_cast<int>(i));
}
