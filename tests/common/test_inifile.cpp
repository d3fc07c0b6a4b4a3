/*
 * Verifies reading and editing of INI files against real files, in a folder of its own for each
 * test. writeFile puts down exact bytes, a TIniFile reads or edits them, and readFile fetches the
 * whole result for a byte-for-byte comparison, so a changed line end or a lost comment shows.
 * Reads are tested on kSample, a list of awkward lines, in four variants of line ends. Later tests
 * cover duplicates, missing files, replacement of the file as a whole, symbolic links and writes
 * that must be refused.
 */
#include "common/Vclinifile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <set>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Puts eol between the lines, and after the last one only if finalEol is set: lines a and b give
// a, eol, b and no closing eol when it is false.
std::string join(const std::vector<std::string>& lines, const std::string& eol, bool finalEol) {
    std::string text;
    for (size_t i = 0; i < lines.size(); ++i) {
        text += lines[i];
        if (i + 1 < lines.size() || finalEol)
            text += eol;
    }
    return text;
}

std::vector<std::string> items(const TStringList& list) {
    return list.Items();
}

// The four shapes a file's line ends can take.
struct LineEnds {
    const char* eol;
    bool finalEol;
};
const LineEnds kLineEnds[] = {{"\n", true}, {"\r\n", true}, {"\n", false}, {"\r\n", false}};

class IniTest : public testing::Test {
protected:
    void SetUp() override {
        const auto* info = testing::UnitTest::GetInstance()->current_test_info();
        // The process id and test name in the path keep parallel runs apart.
        dir = fs::path(testing::TempDir()) / ("ini-" + std::to_string(getpid()) + "-" + info->name());
        fs::remove_all(dir);
        fs::create_directories(dir);
        file = (dir / "settings.ini").string();
    }
    void TearDown() override { fs::remove_all(dir); }

    static void writeFile(const std::string& path, const std::string& text) {
        // Binary mode keeps CRLF and LF as given, and the temporary stream closes at the end of
        // the statement, so the text is on file before the next read.
        std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    }
    static std::string readFile(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    std::set<std::string> folderContents() const {
        std::set<std::string> names;
        for (const auto& entry : fs::directory_iterator(dir))
            names.insert(entry.path().filename().string());
        return names;
    }

    fs::path dir;
    std::string file;
};

// Order matters: the first of Dup and dup wins, and the second [main] repeats a section on
// purpose. The listing test expects the keys in just this sequence, so a key added to [Main]
// belongs there too.
const std::vector<std::string> kSample = {
    "; settings of the test",
    "Orphan=before any section",
    "[Main]",
    "Name=Vellin",
    "  Auto Scan = 1  ",
    "Quoted=\"  padded  \"",
    "Single='x'",
    "Mismatched=\"abc'",
    "Hex=$1F",
    "HexC=0x7fffffff",
    "HexMax=$FFFFFFFF",
    "HexOver=$100000000",
    "Neg=-42",
    "NegHex=-$10",
    "Plus=+7",
    "Zero=0",
    "Bad=12abc",
    "Alpha=abc",
    "Empty=",
    "Big=2147483648",
    "Small=-2147483648",
    "NumQuoted=\"15\"",
    ";Commented=5",
    "   ; Indented=6",
    "Dup=first",
    "dup=second",
    "no equals sign here",
    "Key=with=equals",
    "High=\xE9\xFF bytes",
    "",
    "[ Other Section ]",
    "FW Sync Mode=3",
    "Name=other",
    "[main]",
    "Late=1",
    "Name=second section",
};

TEST_F(IniTest, IniReadsFollowTheProfileRules) {
    struct Case {
        const char* section;
        const char* key;
        const char* expected; // "-" is the default
    };
    // Names are trimmed and compared without case, but inner spaces count, so two spaces in Auto
    // Scan miss. Quotes are removed only as a matching pair, and the spaces inside them stay. A
    // value starts after the first equals sign, and an empty one is returned as empty, not as the
    // default.
    const Case cases[] = {
        {"Main", "Name", "Vellin"},
        {"MAIN", "nAmE", "Vellin"},
        {" Main\t", "Name ", "Vellin"},
        {"main", "AUTO SCAN", "1"},
        {"Main", "Auto  Scan", "-"},
        {"Main", "Quoted", "  padded  "},
        {"Main", "Single", "x"},
        {"Main", "Mismatched", "\"abc'"},
        {"Main", "Empty", ""},
        {"Main", "Missing", "-"},
        {"Nowhere", "Name", "-"},
        {"Main", ";Commented", "-"},
        {"Main", "; Indented", "-"},
        {"Main", "no equals sign here", "-"},
        {"Main", "Dup", "first"},
        {"Main", "Key", "with=equals"},
        {"Main", "High", "\xE9\xFF bytes"},
        {"other section", "fw sync mode", "3"},
        {"Other Section", "Name", "other"},
        {"Main", "Late", "-"}, // the second [main] is hidden by the first
        {"", "Orphan", "-"},
    };
    for (const LineEnds& le : kLineEnds) {
        writeFile(file, join(kSample, le.eol, le.finalEol));
        TIniFile ini(file);
        for (const Case& c : cases) {
            SCOPED_TRACE(testing::Message()
                         << "[" << c.section << "] " << c.key << (le.eol[0] == '\r' ? " CRLF" : " LF"));
            EXPECT_EQ(ini.ReadString(c.section, c.key, "-"), c.expected);
        }
    }
}

TEST_F(IniTest, IniReadIntegerAndBool) {
    struct Case {
        const char* key;
        int expected; // 99 is the default
    };
    // Hex values fill 32 bits, so $FFFFFFFF wraps to -1 while $100000000 needs a 33rd bit and
    // gives the default. Decimals do not wrap: 2147483648 is one above INT_MAX and gives the
    // default, while -2147483648 is exactly INT_MIN. A trailing letter, as in 12abc, spoils the
    // whole number.
    const Case cases[] = {
        {"Hex", 31},        {"HexC", INT_MAX}, {"HexMax", -1},   {"HexOver", 99}, {"Neg", -42},  {"NegHex", -16},
        {"Plus", 7},        {"Zero", 0},       {"Bad", 99},      {"Alpha", 99},   {"Empty", 99}, {"Big", 99},
        {"Small", INT_MIN}, {"NumQuoted", 15}, {"Auto Scan", 1}, {"Missing", 99}, {"Name", 99},  {"Quoted", 99},
    };
    for (const LineEnds& le : kLineEnds) {
        writeFile(file, join(kSample, le.eol, le.finalEol));
        TIniFile ini(file);
        for (const Case& c : cases) {
            SCOPED_TRACE(c.key);
            EXPECT_EQ(ini.ReadInteger("Main", c.key, 99), c.expected);
        }
    }

    struct BoolCase {
        const char* key;
        bool def;
        bool expected;
    };
    // A nonzero number counts as true, -42 included, and text that is no number falls back to def.
    const BoolCase bools[] = {{"Zero", true, false},   {"Neg", false, true},    {"Alpha", true, true},
                              {"Alpha", false, false}, {"Missing", true, true}, {"Auto Scan", false, true}};
    TIniFile ini(file);
    for (const BoolCase& c : bools) {
        SCOPED_TRACE(c.key);
        EXPECT_EQ(ini.ReadBool("Main", c.key, c.def), c.expected);
    }
}

TEST_F(IniTest, IniListingsAndExistence) {
    writeFile(file, join(kSample, "\r\n", true));
    TIniFile ini(file);

    TStringList list;
    list.Add("stale");
    ini.ReadSections(list);
    EXPECT_EQ(items(list), (std::vector<std::string>{"Main", "Other Section"}));

    // Comments, the line without an equals sign, the second dup and the keys of the later [main]
    // are left out; Empty is listed, since a key without a value still exists.
    ini.ReadSection("MAIN", list);
    EXPECT_EQ(items(list), (std::vector<std::string>{
                               "Name",    "Auto Scan", "Quoted",    "Single", "Mismatched", "Hex", "HexC",  "HexMax",
                               "HexOver", "Neg",       "NegHex",    "Plus",   "Zero",       "Bad", "Alpha", "Empty",
                               "Big",     "Small",     "NumQuoted", "Dup",    "Key",        "High"}));
    ini.ReadSection("Nowhere", list);
    EXPECT_EQ(list.Count(), 0);

    EXPECT_TRUE(ini.SectionExists(" other SECTION"));
    EXPECT_FALSE(ini.SectionExists("Nowhere"));
    EXPECT_TRUE(ini.ValueExists("main", "empty"));
    EXPECT_FALSE(ini.ValueExists("Main", "Late"));
    EXPECT_FALSE(ini.ValueExists("Main", ";Commented"));
    EXPECT_FALSE(ini.ValueExists("Nowhere", "Name"));
}

TEST_F(IniTest, IniMissingFileReadsDefaultsAndChangesAreSeen) {
    TIniFile ini(file);
    EXPECT_EQ(ini.FileName(), file);
    EXPECT_EQ(ini.ReadString("A", "k", "def"), "def");
    EXPECT_EQ(ini.ReadInteger("A", "k", 7), 7);
    EXPECT_FALSE(ini.SectionExists("A"));
    TStringList list;
    list.Add("stale");
    ini.ReadSections(list);
    EXPECT_EQ(list.Count(), 0);

    // Another writer's change shows at the next read.
    writeFile(file, "[A]\nk=1\n");
    EXPECT_EQ(ini.ReadString("A", "k", "def"), "1");
    // The new text has the same length as the old, so the file's size alone cannot give the change
    // away.
    writeFile(file, "[A]\nk=2\n");
    EXPECT_EQ(ini.ReadString("A", "k", "def"), "2");
}

TEST_F(IniTest, IniEditsChangeOnlyTheirLines) {
    const std::vector<std::string> base = {
        "; header comment", "[Main]", "Name=Vellin", "  Auto Scan = 1  ", "; trailing comment", "", "[Other]", "X=1",
    };
    struct Case {
        const char* name;
        std::function<bool(TIniFile&)> edit;
        std::vector<std::string> expected;
    };
    // An update replaces the value and drops the spaces after it, but keeps indent, key spelling
    // and the spaces round the equals sign. A new key goes in before the section's trailing blank
    // lines. Erasing a section takes everything up to the next header, here also the trailing
    // comment and the blank line.
    const Case cases[] = {
        {"update keeps spelling and spacing",
         [](TIniFile& ini) { return ini.WriteString("main", "AUTO SCAN", "0"); },
         {"; header comment", "[Main]", "Name=Vellin", "  Auto Scan = 0", "; trailing comment", "", "[Other]", "X=1"}},
        {"new key after the last non-blank line",
         [](TIniFile& ini) { return ini.WriteString("Main", "FW Sync Mode", "2"); },
         {"; header comment", "[Main]", "Name=Vellin", "  Auto Scan = 1  ", "; trailing comment", "FW Sync Mode=2", "",
          "[Other]", "X=1"}},
        {"new key in the last section",
         [](TIniFile& ini) { return ini.WriteInteger("Other", "Y", -3); },
         {"; header comment", "[Main]", "Name=Vellin", "  Auto Scan = 1  ", "; trailing comment", "", "[Other]", "X=1",
          "Y=-3"}},
        {"new section at the end",
         [](TIniFile& ini) { return ini.WriteBool(" Third ", " On ", true); },
         {"; header comment", "[Main]", "Name=Vellin", "  Auto Scan = 1  ", "; trailing comment", "", "[Other]", "X=1",
          "[Third]", "On=1"}},
        {"delete key",
         [](TIniFile& ini) { return ini.DeleteKey("MAIN", "name"); },
         {"; header comment", "[Main]", "  Auto Scan = 1  ", "; trailing comment", "", "[Other]", "X=1"}},
        {"erase section",
         [](TIniFile& ini) { return ini.EraseSection("main"); },
         {"; header comment", "[Other]", "X=1"}},
    };
    for (const LineEnds& le : kLineEnds) {
        for (const Case& c : cases) {
            SCOPED_TRACE(testing::Message()
                         << c.name << (le.eol[0] == '\r' ? " CRLF" : " LF") << (le.finalEol ? "" : " unterminated"));
            writeFile(file, join(base, le.eol, le.finalEol));
            TIniFile ini(file);
            EXPECT_TRUE(c.edit(ini));
            // A file without a final line end stays that way: adding Y=-3 must first end the line
            // X=1 and then leave its own line open.
            EXPECT_EQ(readFile(file), join(c.expected, le.eol, le.finalEol));
        }
    }
}

TEST_F(IniTest, IniDuplicatesAreRemovedEverywhere) {
    const std::string text = "[A]\nk=1\nK=2\nj=0\n[a]\nk=3\n[B]\nk=4\n";
    writeFile(file, text);
    TIniFile ini(file);
    // Removing only the first k would bring K=2 into view as the new value, so the repeats in the
    // section and in [a] go too; the headers stay.
    EXPECT_TRUE(ini.DeleteKey("a", "k"));
    EXPECT_EQ(readFile(file), "[A]\nj=0\n[a]\n[B]\nk=4\n");
    EXPECT_FALSE(ini.ValueExists("A", "k"));

    writeFile(file, text);
    EXPECT_TRUE(ini.EraseSection("A"));
    EXPECT_EQ(readFile(file), "[B]\nk=4\n");
    EXPECT_FALSE(ini.SectionExists("a"));

    // Lines that stay keep their own ends, also when the tail goes.
    writeFile(file, "[A]\r\nk=1\r\n\r\n[B]\r\nk=4");
    EXPECT_TRUE(ini.EraseSection("b"));
    EXPECT_EQ(readFile(file), "[A]\r\nk=1\r\n\r\n");
}

TEST_F(IniTest, IniWriteCreatesMissingFile) {
    TIniFile ini(file);
    EXPECT_TRUE(ini.EraseSection("S")); // nothing to do: no file appears
    EXPECT_TRUE(ini.DeleteKey("S", "N"));
    EXPECT_FALSE(fs::exists(file));

    EXPECT_TRUE(ini.WriteInteger("S", "N", -5));
    EXPECT_TRUE(ini.WriteBool("S", "Off", false));
    // Case differs, yet the existing N line is updated in place and keeps its spelling.
    EXPECT_TRUE(ini.WriteString("s", "n", "12"));
    EXPECT_EQ(readFile(file), "[S]\nN=12\nOff=0\n");
    EXPECT_EQ(ini.ReadInteger("S", "N", 0), 12);
    EXPECT_FALSE(ini.ReadBool("S", "Off", true));
}

TEST_F(IniTest, IniWriteReplacesTheFileWhole) {
    writeFile(file, "[A]\nk=1\n");
    ASSERT_EQ(chmod(file.c_str(), 0640), 0);
    struct stat before {};
    ASSERT_EQ(stat(file.c_str(), &before), 0);
    // The open handle also keeps the old inode in use, so its number cannot be given to a new file
    // and defeat the comparison of st_ino.
    std::ifstream reader(file, std::ios::binary); // open across the writes

    TIniFile ini(file);
    EXPECT_TRUE(ini.WriteString("A", "k", "2"));
    EXPECT_TRUE(ini.WriteString("B", "k", "3"));

    struct stat after {};
    ASSERT_EQ(stat(file.c_str(), &after), 0);
    EXPECT_NE(after.st_ino, before.st_ino); // renamed over, not rewritten in place
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(reader), {}), "[A]\nk=1\n");
    // The new file has to take over the mode of the one it replaces; 07777 masks off the file type
    // bits.
    EXPECT_EQ(after.st_mode & 07777, 0640u);
    EXPECT_EQ(folderContents(), std::set<std::string>{"settings.ini"});
    EXPECT_EQ(readFile(file), "[A]\nk=2\n[B]\nk=3\n");

    // Through a link, the file linked to is replaced and the link stays.
    const std::string link = (dir / "link.ini").string();
    fs::create_symlink(file, link);
    TIniFile viaLink(link);
    EXPECT_TRUE(viaLink.WriteString("A", "k", "4"));
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(readFile(file), "[A]\nk=4\n[B]\nk=3\n");
    EXPECT_EQ(folderContents(), (std::set<std::string>{"link.ini", "settings.ini"}));
}

TEST_F(IniTest, IniRefusedWritesLeaveTheFileAlone) {
    const std::string text = "[A]\nk=1\n";
    writeFile(file, text);
    TIniFile ini(file);
    struct Case {
        const char* section;
        const char* key;
        const char* value;
    };
    // Written out, such entries could not be read back: a line break splits the entry, an equals
    // sign in the key moves the split, a bracket ends the section name early, and a leading ; or [
    // turns the line into a comment or a header.
    const Case cases[] = {
        {"A", "k", "two\nlines"}, {"A", "k", "cr\r"}, {"A", "k=x", "1"}, {"A", " ", "1"},
        {"", "k", "1"},           {"A]", "k", "1"},   {"A", ";k", "1"},  {"A", "[k", "1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.section << "/" << c.key);
        EXPECT_FALSE(ini.WriteString(c.section, c.key, c.value));
    }
    EXPECT_EQ(readFile(file), text);

    TIniFile noFolder((dir / "absent" / "x.ini").string());
    // A missing file is created on writing, but a missing folder is not.
    EXPECT_FALSE(noFolder.WriteString("A", "k", "1"));
    EXPECT_FALSE(fs::exists(dir / "absent"));

    // A path that exists but cannot be read as a file is never replaced.
    fs::create_directory(dir / "folder.ini");
    TIniFile folder((dir / "folder.ini").string());
    EXPECT_FALSE(folder.WriteString("A", "k", "1"));
    // Unlike a missing file, where erasing succeeds with nothing to do, an unreadable one is a
    // failure.
    EXPECT_FALSE(folder.EraseSection("A"));
    EXPECT_TRUE(fs::is_directory(dir / "folder.ini"));
}

} // namespace
