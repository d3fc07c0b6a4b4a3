// The log starts once per process and cannot be restarted, so its life runs
// in a program of its own.
#include "common/Mytools.h"
#include "platform/Platform.h"
#include "tests/support/Logcapture.h"
#include "tests/support/Tempdir.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace {
UINT mouseSpeed() {
    UINT speed = 0;
    SystemParametersInfoA(SPI_GETMOUSESPEED, 0, &speed, 0);
    return speed;
}
// The speed itself travels in the pointer argument, whereas the read above passes the address of a
// variable.
void setMouseSpeed(UINT speed) {
    SystemParametersInfoA(SPI_SETMOUSESPEED, 0, reinterpret_cast<void*>(static_cast<uintptr_t>(speed)), 0);
}
} // namespace

TEST(LogLifecycle, StartsOnceAndDropsAfterFree) {
    TempDir dir;
    platform::setProgramFolderOverride(dir.file());
    LogCapture first, second;

    // Both messages come before the start and must be dropped, so neither appears in first later
    // on.
    ShowDebugMessageM("before %s\n\r", "start");
    ShowDebugMessageS("before %n start");
    // Set before MTInitial, which records the current speed as the one that 0 brings back.
    setMouseSpeed(7);
    MTInitial(&first);
    MTInitial(&second); // the second start changes nothing
    ShowDebugMessageM("after %s\n\r", "start");
    EXPECT_EQ(first.lines(), std::vector<std::string>{"after start\n\r"});
    EXPECT_EQ(second.Count(), 0);

    // 25 is above the top speed and is cut to 20.
    MTSetMouseSpeed(25);
    EXPECT_EQ(mouseSpeed(), 20u);
    MTSetMouseSpeed(3);
    EXPECT_EQ(mouseSpeed(), 3u);
    MTSetMouseSpeed(0);
    EXPECT_EQ(mouseSpeed(), 7u) << "0 restores the speed read at start";

    MTFree();
    // Freeing leaves the speed at 10, not at the 7 recorded at start.
    EXPECT_EQ(mouseSpeed(), 10u);
    int logFiles = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir.file("Log"))) {
        // Searching backwards from position 0 can match only at the very beginning, so this tests
        // for a prefix.
        EXPECT_EQ(entry.path().filename().string().rfind("Memo_", 0), 0u) << entry.path();
        ++logFiles;
    }
    EXPECT_EQ(logFiles, 1) << "the sink's lines are saved once at free";

    // After the free both calls must drop their text, and first keeps its single line.
    ShowDebugMessageM("after %s %s\n\r", "free", "%n");
    ShowDebugMessageS("after free %s %n");
    MTInitial(&second); // not restarted
    ShowDebugMessageM("again\n\r");
    EXPECT_EQ(first.lines(), std::vector<std::string>{"after start\n\r"});
    EXPECT_EQ(second.Count(), 0);
    platform::setProgramFolderOverride("");
}
