// What the debug and version exports write into the library's log, seen
// through the tests' sink.
#include "common/Vclstream.h"
#include "tests/support/Logcapture.h"
#include "tests/support/Tempdir.h"
#include "vellin/api/Vellinapis.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

namespace {

class LibraryLog : public testing::Test {
protected:
    // Tests here compare the whole log, so lines left by an earlier test must be gone before each
    // one starts.
    void SetUp() override {
        testLog();
        testLog().Clear();
    }
};

TEST_F(LibraryLog, HostTextIsLoggedAsItStands) {
    // These texts hold percent conversions that a formatter would act on; the log must carry them
    // unchanged.
    const char* texts[] = {"%s%n%s%n", "100% done\n\r", "%", "plain"};
    for (const char* text : texts)
        EPDTCPSendDebugMsg(text);
    // A null text adds no line: the expected log holds just the four texts.
    EPDTCPSendDebugMsg(nullptr);
    EXPECT_EQ(testLog().lines(), std::vector<std::string>(std::begin(texts), std::end(texts)));
}

TEST_F(LibraryLog, VersionQueryLogsItsArgumentsAndFindsNoSectionHere) {
    char buffer[16];
    // With every byte set to '#', even a lone terminator written by the query would show.
    std::fill(std::begin(buffer), std::end(buffer), '#');
    // This test program carries no version section: the text is empty.
    EXPECT_EQ(EPDFunGetDLLVersion(buffer, sizeof(buffer)), 0);
    EXPECT_EQ(std::string(buffer, sizeof(buffer)), std::string(sizeof(buffer), '#'));
    EXPECT_EQ(EPDFunGetDLLVersion(nullptr, 0), 0);

    const auto lines = testLog().lines();
    ASSERT_EQ(lines.size(), 2u);
    char address[16];
    // The log prints eight hex digits, so a 64-bit address is cut to its low 32 bits before it is
    // compared.
    snprintf(address, sizeof(address), "%08X", static_cast<uint32_t>(reinterpret_cast<uintptr_t>(buffer)));
    EXPECT_TRUE(std::regex_match(lines[0], std::regex(std::string(R"(\(EPDFunGetDLLVersion:[0-9]+\):: Buffer\()") +
                                                      address + R"(\), BufferSize\(00000010\)\n\r)")))
        << lines[0];
    EXPECT_TRUE(std::regex_match(
        lines[1], std::regex(R"(\(EPDFunGetDLLVersion:[0-9]+\):: Buffer\(00000000\), BufferSize\(00000000\)\n\r)")))
        << lines[1];
}

TEST_F(LibraryLog, UnwritableStreamFileIsLoggedNotThrown) {
    TempDir dir;
    const auto previous = std::filesystem::current_path();
    // A directory that already has the output file's name makes opening that file for writing
    // fail.
    std::filesystem::create_directory(dir.file("MTDebugMsg.txt"));
    ASSERT_EQ(chdir(dir.file().c_str()), 0);
    TMemoryStream stream;
    stream.Write("abc", 3);
    EPDSaveMemoryStream(&stream);
    // The working directory goes back before TempDir's own cleanup, so later tests don't run from
    // a folder that is gone.
    std::filesystem::current_path(previous);

    EXPECT_TRUE(std::filesystem::is_directory(dir.file("MTDebugMsg.txt")));
    // Write left the position at 3, so the save rewinds the stream even when the file can't be
    // opened.
    EXPECT_EQ(stream.Position(), 0);
    EXPECT_EQ(testLog().lines(), std::vector<std::string>{"[ERROR] Can't save memory stream (MTDebugMsg.txt).\n\r"});
}

} // namespace
