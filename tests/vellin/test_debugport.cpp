// Opening and closing the library's debug port starts and frees its log,
// which cannot be restarted; so this runs in a program of its own.
#include "common/Mytools.h"
#include "platform/Platform.h"
#include "tests/support/Logcapture.h"
#include "tests/support/Tempdir.h"
#include "vellin/api/Vellinapis.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

TEST(LibraryDebugPort, ClosingSavesTheLogUnderTheLibraryPrefixAndStopsIt) {
    TempDir dir;
    platform::setProgramFolderOverride(dir.file());
    LogCapture sink;
    MTInitial(&sink); // a host has no sink; the test installs one to see the lines
    EPDTCPDebugCreatePort();
    EPDTCPSendDebugMsg("kept %s%n\n\r");
    EXPECT_EQ(sink.lines(), std::vector<std::string>{"kept %s%n\n\r"});

    EXPECT_EQ(EPDTCPDebugState(), -1);
    EXPECT_EQ(EPDTCPDebugConnect(), 0);
    EXPECT_EQ(EPDTCPDebugDisonnect(), 1);

    EPDTCPDebugClosePort();
    std::vector<std::filesystem::path> saved;
    for (const auto& entry : std::filesystem::directory_iterator(dir.file("Log")))
        saved.push_back(entry.path());
    ASSERT_EQ(saved.size(), 1u);
    EXPECT_EQ(saved[0].filename().string().rfind("DLL_Memo_", 0), 0u) << saved[0];
    std::ifstream in(saved[0]);
    std::stringstream contents;
    contents << in.rdbuf();
    EXPECT_NE(contents.str().find("kept %s%n"), std::string::npos) << contents.str();

    EPDTCPSendDebugMsg("dropped");
    EXPECT_EQ(sink.Count(), 1);
    EXPECT_EQ(EPDTCPDebugState(), -1);
    EXPECT_EQ(EPDTCPDebugConnect(), 0);
    EXPECT_EQ(EPDTCPDebugDisonnect(), 1);
    platform::setProgramFolderOverride("");
}
