/*
 * Checks the helpers behind logging, locking, timing, folders, screen area, byte order and library
 * binding by reading back what they log, return or write. Messages go to the capture returned by
 * testLog(), which outlives a single test and is emptied before each one. Clock, program folder,
 * message pump and monitors are replaced through platform overrides, which the fixture resets
 * afterwards. A test therefore sets its override first and then calls the helper that depends on
 * it. The pump counter is shared as well, so the lock tests zero it themselves.
 */
#include "common/Mytools.h"
#include "platform/Platform.h"
#include "tests/support/Logcapture.h"
#include "tests/support/Tempdir.h"

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <atomic>
#include <filesystem>
#include <thread>

namespace {

// The 0 fills the day-of-week field, which SYSTEMTIME keeps between month and day, so these dates
// carry no real weekday.
SYSTEMTIME at(WORD year, WORD month, WORD day, WORD hour, WORD minute, WORD second, WORD ms) {
    return SYSTEMTIME{year, month, 0, day, hour, minute, second, ms};
}

class LogTest : public testing::Test {
protected:
    void SetUp() override { testLog().Clear(); }
    // Runs even when a failed ASSERT leaves the test body early, so a fake clock or folder cannot
    // leak into the next test.
    void TearDown() override {
        platform::setClockOverride(nullptr);
        platform::setProgramFolderOverride("");
        platform::setMessagePump(nullptr);
        platform::setMonitorProvider(nullptr);
    }
};

// Atomic because an owner thread reads it while the test thread pumps.
std::atomic<int> gPumpCalls{0};
void countingPump() {
    ++gPumpCalls;
}

} // namespace

TEST_F(LogTest, FormatsOneEntryPerMessage) {
    ShowDebugMessageM("Port %s open: %08X\n\r", "0:", 0xBEEFu);
    // With the eight characters of "[ERROR] " this makes a message of 2008 characters, which must
    // arrive uncut and as one entry.
    std::string longText(2000, 'x');
    ShowDebugMessageM("[%s] %s", "ERROR", longText.c_str());
    auto lines = testLog().lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "Port 0: open: 0000BEEF\n\r");
    EXPECT_EQ(lines[1], "[ERROR] " + longText);
}

TEST_F(LogTest, FinishedTextIsAppendedLiterally) {
    // Conversions inside finished text must never read an argument.
    const std::string hostile = "C:%s\\%n%d%08X%%.bmp";
    ShowDebugMessageS(hostile);
    // Here the text arrives as the argument of %s. Only the outer format is expanded, and the
    // result must not be formatted again: even %% stays two characters.
    ShowDebugMessageM("file (%s)\n\r", hostile.c_str());
    auto lines = testLog().lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], hostile);
    EXPECT_EQ(lines[1], "file (" + hostile + ")\n\r");
}

TEST_F(LogTest, LinesFromManyThreadsStayWhole) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([t] {
            for (int i = 0; i < 200; ++i)
                ShowDebugMessageM("thread %d line %d\n\r", t, i);
        });
    // Joining first guarantees that all 4 x 200 entries are in the capture before it is read.
    for (auto& th : threads)
        th.join();
    auto lines = testLog().lines();
    ASSERT_EQ(lines.size(), 800u);
    // Holds the next line number expected from each thread. Entries of different threads may
    // interleave freely, but within one thread the numbers must run 0, 1, 2 and so on.
    int next[4] = {0, 0, 0, 0};
    for (const auto& line : lines) {
        int t = -1, i = -1;
        // Stopping here on a torn line also keeps t = -1 from being used as an index.
        ASSERT_EQ(sscanf(line.c_str(), "thread %d line %d", &t, &i), 2) << line;
        EXPECT_EQ(i, next[t]++) << "lines of one thread keep their order";
    }
}

TEST_F(LogTest, TryProtectStartCountsAttempts) {
    CRITICAL_SECTION cs;
    std::atomic<bool> held{false}, release{false};
    std::thread owner([&] {
        EnterCriticalSection(&cs);
        held = true;
        while (!release)
            std::this_thread::yield();
        LeaveCriticalSection(&cs);
    });
    // Without this wait the first try could find the section still free and succeed.
    while (!held)
        std::this_thread::yield();
    platform::setMessagePump(countingPump);

    struct Row {
        int tries;
        int pumps; // messages are pumped between attempts, not after the last
    };
    // Three tries run as try, pump, try, pump, try and then give up, hence two pumps.
    for (Row row : {Row{1, 0}, Row{3, 2}, Row{10, 9}}) {
        gPumpCalls = 0;
        EXPECT_FALSE(MTTryProtectStart(&cs, row.tries)) << row.tries;
        EXPECT_EQ(gPumpCalls.load(), row.pumps) << row.tries;
    }
    // Must come before the unlimited call below, which would otherwise wait forever for an owner
    // that never leaves.
    release = true;
    EXPECT_TRUE(MTTryProtectStart(&cs, 0)); // without limit: waits for the owner
    MTProtectEnd(&cs);
    owner.join();
    EXPECT_TRUE(MTTryProtectStart(&cs, 1));
    // Each successful start needs its own end, so two ends follow.
    EXPECT_TRUE(MTTryProtectStart(&cs, 1)) << "recursive, as a critical section is";
    MTProtectEnd(&cs);
    MTProtectEnd(&cs);
}

TEST_F(LogTest, ProtectStartPumpsWhileBusy) {
    CRITICAL_SECTION cs;
    std::atomic<bool> held{false};
    // Zeroed before the owner starts, because a count left by an earlier test could let it leave
    // the section at once.
    gPumpCalls = 0;
    std::thread owner([&] {
        EnterCriticalSection(&cs);
        held = true;
        while (gPumpCalls < 5)
            std::this_thread::yield();
        LeaveCriticalSection(&cs);
    });
    while (!held)
        std::this_thread::yield();
    // The owner leaves only after five pumps, so without this pump both threads would wait on each
    // other forever.
    platform::setMessagePump(countingPump);
    MTProtectStart(&cs); // returns only once the owner saw our pumping
    EXPECT_GE(gPumpCalls.load(), 5);
    MTProtectEnd(&cs);
    owner.join();
}

TEST_F(LogTest, DecodeErrorToString) {
    struct Row {
        DWORD code;
        bool plain;
        std::string expected;
    };
    // Expected texts are taken from the platform, so the test does not depend on the system's
    // wording.
    const std::string fileText = platform::errorText(2);
    ASSERT_FALSE(fileText.empty());
    // The plain form gives the text alone; the other puts the code in front as eight hex digits,
    // so 258 becomes 00000102.
    for (const Row& row :
         {Row{2, false, "00000002 - " + fileText}, Row{2, true, fileText}, Row{0x12345, true, "Unknow"},
          Row{0x12345, false, "00012345 - Unknow"}, Row{258, false, "00000102 - " + platform::errorText(258)}}) {
        EXPECT_EQ(DecodeErrorToString(row.code, row.plain), row.expected) << row.code;
    }
    // GetErrorString takes its code from the last error; 55 is 37 in hex.
    SetLastError(55);
    EXPECT_EQ(GetErrorString(), "00000037 - " + platform::errorText(55));
}

TEST_F(LogTest, TicksAndTimeDifferences) {
    SYSTEMTIME now = at(2024, 3, 5, 14, 3, 9, 100);
    // The clock captures now by reference, so assigning to now later moves the time.
    platform::setClockOverride([&] { return now; });
    // The hour is left out: 180000 + 9000 + 100 = 189100. The count therefore starts again at 0
    // every 3600000 ms.
    EXPECT_EQ(GetSystemTimeMills(), 3u * 60000 + 9 * 1000 + 100);

    uint32_t tick = 0, last = 12345;
    EXPECT_EQ(MTShowTimeDiff("first", tick, last, false), 0u);
    EXPECT_EQ(last, 189100u) << "show false only records the tick";
    EXPECT_TRUE(testLog().lines().empty());

    now = at(2024, 3, 5, 14, 3, 9, 350);
    // 189350 - 189100 = 250, measured from the tick the silent call stored in last.
    EXPECT_EQ(MTShowTimeDiff("Convert", tick, last, true), 250u);
    EXPECT_EQ(tick, 189350u);
    EXPECT_EQ(testLog().lines(), std::vector<std::string>{"Exeuting Time - (00189350:00000250:: Convert done\n\r"});

    struct Row {
        uint32_t now, last, diff;
    };
    // A smaller now means the hour has wrapped: 100 after 3599900 gives 3600000 - 3599900 + 100 =
    // 200. Equal ticks give 0, not a whole hour.
    for (Row row : {Row{1250, 1000, 250}, Row{1000, 1000, 0}, Row{100, 3599900, 200}, Row{0, 3599999, 1}})
        EXPECT_EQ(MTTickDiff(row.now, row.last), row.diff) << row.now << " after " << row.last;
}

TEST_F(LogTest, GenerateFileNameUsesLocalTime) {
    platform::setClockOverride([] { return at(2024, 3, 5, 14, 3, 9, 0); });
    // The stamp is month and day, then hour, minute and second; the year does not appear.
    EXPECT_EQ(GenerateFileName("Cap", "bin"), "Cap0305_140309.bin");
    EXPECT_EQ(GenerateFileName("", "jpeg"), "0305_140309.jpeg");
}

TEST_F(LogTest, SetLogToFileWritesIntoLogFolder) {
    TempDir dir;
    platform::setProgramFolderOverride(dir.file());
    platform::setClockOverride([] { return at(2024, 3, 5, 14, 3, 9, 0); });
    TStringList memo;
    memo.Add("one\n\r");
    memo.Add("two 100%\n\r");
    EXPECT_TRUE(MTSetLogToFile(&memo, "Memo"));
    auto bytes = TempDir::read(dir.file("Log/Memo_20240305_140309.log"));
    // Saving adds a newline after each entry and keeps the entry's own \n\r, and the percent sign
    // is written as it stands.
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "one\n\r\ntwo 100%\n\r\n");
    EXPECT_EQ(memo.Count(), 2) << "the memo keeps its lines";

    MTSetLogFileNamePrefix("DLL_");
    EXPECT_TRUE(MTSetLogToFile(&memo, "Memo"));
    // The prefix stays in force for later calls and the fixture does not reset it, so it is
    // cleared here.
    MTSetLogFileNamePrefix("");
    EXPECT_TRUE(std::filesystem::exists(dir.file("Log/DLL_Memo_20240305_140309.log")));
    EXPECT_TRUE(MTSetLogToFile(nullptr, "Memo")) << "no memo, nothing to do";

    // Neither the program folder nor the state folder of an installed program can be written.
    platform::setProgramFolderOverride(dir.file("missing/deeper"));
    const char* state = getenv("XDG_STATE_HOME");
    // Copied because the setenv below may invalidate the pointer from getenv.
    const std::string saved = state ? state : "";
    setenv("XDG_STATE_HOME", "/proc/self/none", 1);
    EXPECT_FALSE(MTSetLogToFile(&memo, "Memo")) << "an unwritable folder is reported, not thrown";
    // A variable that was unset is removed again rather than left as an empty string.
    if (state)
        setenv("XDG_STATE_HOME", saved.c_str(), 1);
    else
        unsetenv("XDG_STATE_HOME");
}

TEST_F(LogTest, ProgramFolderHelpers) {
    TempDir dir;
    platform::setProgramFolderOverride(dir.file());
    std::string path;
    GetAPWorkFullPath(path);
    EXPECT_EQ(path, dir.file());
    GetAPWorkSubfolderFullPath("Log", path);
    EXPECT_EQ(path, dir.file() + "Log/");
    EXPECT_FALSE(std::filesystem::exists(path)) << "the query does not touch the disk";

    GranteeCreateAPSubfolder("Log", &path);
    EXPECT_EQ(path, dir.file() + "Log/");
    EXPECT_TRUE(std::filesystem::is_directory(path));
    // The path comes back even though the folder could not be made, so a returned path does not
    // prove that it exists.
    EXPECT_EQ(GranteeCreateDir(dir.file(), "a/b"), dir.file() + "a/b/");
    EXPECT_FALSE(std::filesystem::exists(dir.file("a"))) << "only one level is created";
}

TEST_F(LogTest, ScreenWorkAreaIsTheUnionOfMonitors) {
    // No monitor provider is set yet, which yields an empty rectangle; the OR is zero only if all
    // four edges are.
    RECT none = MTGetScreenWorkArea();
    EXPECT_EQ(none.left | none.top | none.right | none.bottom, 0);
    platform::setMonitorProvider([] {
        return std::vector<RECT>{{0, 0, 1920, 1080}, {-1280, 200, 0, 1224}, {1920, -300, 3000, 500}};
    });
    // Each edge is the outermost one found: left and bottom come from the second monitor, top and
    // right from the third.
    RECT area = MTGetScreenWorkArea();
    EXPECT_EQ(area.left, -1280);
    EXPECT_EQ(area.top, -300);
    EXPECT_EQ(area.right, 3000);
    EXPECT_EQ(area.bottom, 1224);
}

TEST_F(LogTest, SwapsReverseBytes) {
    const uint8_t src[4] = {0x12, 0x34, 0x56, 0x78};
    uint8_t dst[4] = {0, 0, 0, 0};
    MTSwapDWordStr(dst, src);
    EXPECT_EQ(std::vector<uint8_t>(dst, dst + 4), (std::vector<uint8_t>{0x78, 0x56, 0x34, 0x12}));
    uint8_t same[4] = {1, 2, 3, 4};
    // With source and target the same, a byte must be read before it is overwritten.
    MTSwapDWordStr(same, same);
    EXPECT_EQ(std::vector<uint8_t>(same, same + 4), (std::vector<uint8_t>{4, 3, 2, 1})) << "in place";
    // The third byte is a guard: a word swap may write two bytes only.
    uint8_t word[3] = {0, 0, 0xEE};
    MTSwapWordStr(word, src);
    EXPECT_EQ(std::vector<uint8_t>(word, word + 3), (std::vector<uint8_t>{0x34, 0x12, 0xEE}));
}

TEST_F(LogTest, EntryTableBinding) {
    HMODULE libm = LoadLibraryA("libm.so.6");
    ASSERT_NE(libm, nullptr);
    // Non-null starting values make it visible whether a slot was written or left alone.
    void* cosAddr = reinterpret_cast<void*>(1);
    void* missing = reinterpret_cast<void*>(1);
    void* skipped = reinterpret_cast<void*>(7);
    const _TDLL_ENTRY_TABLE table[] = {
        {&cosAddr, "cos"},
        {nullptr, "sin"},
        {&missing, "no_such_function"},
    };
    EXPECT_TRUE(LoadDLLEntryTable(libm, table, 0));
    EXPECT_EQ(cosAddr, reinterpret_cast<void*>(1)) << "count 0 binds nothing";

    // One missing name makes the result false, yet cos stays bound and the missing slot is set to
    // null. The row without a slot is passed over.
    EXPECT_FALSE(LoadDLLEntryTable(libm, table, 3));
    EXPECT_EQ(cosAddr, dlsym(RTLD_DEFAULT, "cos"));
    EXPECT_EQ(missing, nullptr);
    char expected[96];
    // The log shows the handle's low 32 bits, hence the narrowing cast.
    snprintf(expected, sizeof(expected), "[ERROR] Cant find API(no_such_function) from (%08X)\n\r",
             static_cast<uint32_t>(reinterpret_cast<uintptr_t>(libm)));
    EXPECT_EQ(testLog().lines(), std::vector<std::string>{expected});

    // Release clears each slot whatever it held, here an address that was never bound, and passes
    // over the null slot.
    const _TDLL_ENTRY_TABLE release[] = {{&cosAddr, "cos"}, {nullptr, "x"}, {&skipped, "y"}};
    EXPECT_TRUE(ReleaseDLLEntryTable(libm, release, 3));
    EXPECT_EQ(cosAddr, nullptr);
    EXPECT_EQ(skipped, nullptr);
    EXPECT_TRUE(FreeLibrary(libm));
}
