// The play list (file, play position, the editor's moves) and the schedule's
// decision, driven by given local times.
#include "panora/ProjectTools/EPD/Slideshow.h"
#include "tests/support/Tempdir.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

using namespace panora;

namespace {

// Fills the list through the reference that Entries() returns, so no file is involved and the play
// position and repeat flag keep their initial values.
TPlayList ListOf(std::vector<std::string> entries) {
    TPlayList list;
    list.Entries() = std::move(entries);
    return list;
}

// Puts no separator between entries, so the result shows the order clearly only for one-letter
// entries like those in the move test.
std::string Joined(const TPlayList& list) {
    std::string s;
    for (const std::string& e : list.Entries())
        s += e;
    return s;
}

} // namespace

TEST(PlayList, FileKeepsTheEntriesAndTheirOrder) {
    TempDir dir;
    const std::string file = dir.file("SlideShow.lst");
    // The entries cover a space inside a name, an empty entry in the middle and a non-ASCII name,
    // all of which must survive the round trip.
    TPlayList list = ListOf({"/pictures/b one.png", "/pictures/a.jpg", "", "/x/ä.bmp"});
    ASSERT_TRUE(list.SaveToPlayList(file));
    // Binary mode keeps the CR LF pairs as they are on disk; a text-mode read could translate them
    // and hide a wrong line ending.
    std::ifstream in(file, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Every entry is ended by CR LF, the last one too, and the empty entry becomes a bare CR LF,
    // so it isn't lost on reading.
    EXPECT_EQ(bytes, "/pictures/b one.png\r\n/pictures/a.jpg\r\n\r\n/x/ä.bmp\r\n");
    // Starts with an entry that isn't in the file, to show that loading replaces the list and
    // doesn't append to it.
    TPlayList back = ListOf({"old"});
    ASSERT_TRUE(back.LoadFromPlayList(file));
    EXPECT_EQ(back.Entries(), list.Entries());
    // Lines ended by LF alone read the same; a missing file changes nothing.
    std::ofstream(dir.file("lf.lst"), std::ios::binary) << "a\nb\n";
    // The temporary stream above is destroyed at the end of its statement, so the file is flushed
    // and closed before this load.
    ASSERT_TRUE(back.LoadFromPlayList(dir.file("lf.lst")));
    EXPECT_EQ(back.Entries(), (std::vector<std::string>{"a", "b"}));
    EXPECT_FALSE(back.LoadFromPlayList(dir.file("none.lst")));
    EXPECT_EQ(back.Entries(), (std::vector<std::string>{"a", "b"}));
}

TEST(PlayList, NextFileAndWrapRound) {
    TPlayList list = ListOf({"A", "B", "C"});
    // The first tick shows the entry after the play position.
    EXPECT_EQ(list.GetNextFile(), "B");
    // The position starts at 0, so the calls walk to index 1 (B) and then 2 (C); A comes up only
    // after a wrap.
    EXPECT_EQ(list.GetNextFile(), "C");
    EXPECT_EQ(list.GetNextFile(), "") << "the list ended";
    EXPECT_EQ(list.GetNextFile(), "") << "and stays ended while it has not grown";
    // D lands at index 3, right after C. It is found only because the two calls past the end left
    // the position at 2; had they advanced it, D would be skipped.
    list.Entries().push_back("D");
    EXPECT_EQ(list.GetNextFile(), "D");
    list.fbRepeat = true;
    EXPECT_EQ(list.GetNextFile(), "A");
    EXPECT_EQ(list.fu32PlayIndex, 0u);
    // Asking for a valid index also moves the play position there, from 0 to 2, which the check
    // after the failed lookup relies on.
    EXPECT_EQ(list.GetNthFilename(2), "C");
    EXPECT_EQ(list.GetNthFilename(9), "");
    EXPECT_EQ(list.fu32PlayIndex, 2u) << "a name past the end keeps the position";
    EXPECT_EQ(ListOf({}).GetNextFile(), "");
}

TEST(PlayList, EditorMoves) {
    // Indices count from 0, and current is the focused entry, or -1 for none. The step field
    // counts only when button is empty; where holds the indices of the moved entries afterwards.
    struct Row {
        const char* name;
        std::vector<int> selected;
        int current;
        const char* button; // "top", "end", or a step
        int step;
        const char* after;
        std::vector<int> where;
    };
    const Row rows[] = {
        {"Previous moves 2 and 3 to 1 and 2", {2, 3}, 3, "", -1, "acdbe", {1, 2}},
        {"Next moves a block by one", {1, 2}, 1, "", +1, "adbce", {2, 3}},
        {"End puts the block's last at the end", {2, 3}, 3, "end", 0, "abecd", {3, 4}},
        {"Top moves the selection by its first's index", {2, 4}, 2, "top", 0, "caebdf", {0, 2}},
        {"a block at the end stays in order", {3, 4}, 4, "", +1, "abcde", {3, 4}},
        {"a block at the start stays in order", {0, 1}, 1, "", -1, "abcde", {0, 1}},
        {"no selection: the focused entry", {}, 1, "", +1, "acbde", {2}},
        {"the first entry focused moves too", {0}, 0, "", +1, "bacde", {1}},
        {"nothing focused: nothing moves", {2}, -1, "", -1, "abcde", {}},
        {"apart entries keep their gaps", {0, 2}, 2, "", +2, "bdaec", {2, 4}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        TPlayList list = ListOf({"a", "b", "c", "d", "e"});
        // Only the "top" row expects six letters, so the list grows before the step is worked out.
        if (std::string(row.button) == "top")
            list.Entries().push_back("f");
        int step = row.step;
        // StepToTop needs just the selection: {2, 4} gives -2, so c goes to 0 and e to 2.
        // StepToEnd also needs the list's length: with five entries, {2, 3} gives 4 - 3 = +1.
        if (std::string(row.button) == "top")
            step = TPlayList::StepToTop(row.selected);
        else if (std::string(row.button) == "end")
            step = list.StepToEnd(row.selected);
        // The focused entry stands in for an empty selection, but a focus of -1 stops the move
        // even when something is selected. A block already at the edge keeps its order and its
        // indices.
        const std::vector<int> where = list.Move(row.selected, row.current, step);
        EXPECT_EQ(Joined(list), row.after);
        EXPECT_EQ(where, row.where);
    }
}

TEST(Schedule, DecidesShowOrBlank) {
    // wday counts as tm_wday does, from 0 for Sunday to 6 for Saturday.
    struct Row {
        const char* between;
        const char* days;
        int wday, hour, minute;
        bool shows;
    };
    // The start minute is inside the window and the end minute outside. A window across midnight
    // belongs to the day it opened: with "fri", 01:00 shows on day 6 but not on day 5.
    const Row rows[] = {
        {"", "", 3, 3, 0, true},            // always
        {"08:00-18:00", "", 1, 8, 0, true}, // opens on the minute
        {"08:00-18:00", "", 1, 17, 59, true},
        {"08:00-18:00", "", 1, 18, 0, false}, // closes on the minute
        {"08:00-18:00", "", 1, 7, 59, false},
        {"08:00-18:00", "mon-fri", 6, 12, 0, false}, // Saturday
        {"08:00-18:00", "mon-fri,sun", 0, 12, 0, true},
        {"22:00-02:00", "", 2, 23, 30, true}, // across midnight
        {"22:00-02:00", "", 2, 1, 59, true},
        {"22:00-02:00", "", 2, 2, 0, false},
        {"22:00-02:00", "", 2, 12, 0, false},
        {"22:00-02:00", "fri", 6, 1, 0, true},  // Friday's night, on Saturday
        {"22:00-02:00", "fri", 5, 1, 0, false}, // Thursday's night, on Friday
        {"22:00-02:00", "fri", 5, 22, 0, true},
        {"22:00-24:00", "", 4, 23, 59, true},
        {"22:00-24:00", "", 4, 0, 0, false},
        {"09:00-09:00", "sat", 6, 3, 0, true}, // the whole day
        {"", "fri-mon", 0, 12, 0, true},       // a range that wraps
        {"", "fri-mon", 2, 12, 0, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.between) + " " + row.days + " wday " + std::to_string(row.wday) + " " +
                     std::to_string(row.hour) + ":" + std::to_string(row.minute));
        TSchedule schedule;
        std::string error;
        ASSERT_TRUE(TSchedule::Parse(row.between, row.days, schedule, error)) << error;
        // Zeroes the whole struct, so the fields not set below hold no stray values.
        std::tm local{};
        local.tm_wday = row.wday;
        local.tm_hour = row.hour;
        local.tm_min = row.minute;
        EXPECT_EQ(schedule.Shows(local), row.shows);
    }
}

TEST(Schedule, RefusesWhatItCannotRead) {
    // In each pair one string is bad and the other empty. Two empty strings parse as "always", so
    // the refusal must come from the bad one.
    for (const auto& [between, days] : std::vector<std::pair<std::string, std::string>>{{"8-18", ""},
                                                                                        {"08:00", ""},
                                                                                        {"25:00-26:00", ""},
                                                                                        {"08:60-09:00", ""},
                                                                                        {"08:00-18:00x", ""},
                                                                                        {"", "monday-"},
                                                                                        {"", "mon,,fri"},
                                                                                        {"", "someday"}}) {
        // Both are made anew for each pair, so a message left by an earlier refusal can't satisfy
        // the check for a non-empty error.
        TSchedule schedule;
        std::string error;
        EXPECT_FALSE(TSchedule::Parse(between, days, schedule, error)) << between << " " << days;
        EXPECT_FALSE(error.empty());
    }
    TSchedule schedule;
    std::string error;
    EXPECT_TRUE(TSchedule::Parse(" 07:30 - 19:00 ", "Mon-Friday, SUN", schedule, error)) << error;
    // Bit 0 is Sunday, as in tm_wday: Monday to Friday give 0x3E, Sunday adds 0x01, and Saturday's
    // 0x40 stays clear.
    EXPECT_EQ(schedule.u8Days, 0x3F) << "Sunday to Friday";
}

TEST(PlayList, AUrlEntryMayCarryItsOwnInterval) {
    // An expected seconds value of 0 means the entry has no interval of its own; its text must
    // then come back whole.
    struct Case {
        const char* entry;
        const char* address;
        double seconds;
    };
    const Case cases[] = {
        {"https://host/board 60", "https://host/board", 60},
        {"https://host/board  2.5", "https://host/board", 2.5},
        {"https://host/board", "https://host/board", 0},
        {"https://host/board 0.01", "https://host/board 0.01", 0}, // too short to be an interval
        {"https://host/board 60s", "https://host/board 60s", 0},
        {"/pictures/holiday 2024", "/pictures/holiday 2024", 0}, // a file's name keeps its digits
        {"file:///srv/page one.html 30", "file:///srv/page one.html", 30},
    };
    for (const Case& c : cases) {
        // Starts at a value no row expects, so the rows with 0 prove that EntryAddress writes the
        // result even when it finds no interval.
        double seconds = -1;
        EXPECT_EQ(EntryAddress(c.entry, &seconds), c.address) << c.entry;
        EXPECT_EQ(seconds, c.seconds) << c.entry;
    }
}

// ReadPlayList resolves a relative name against the list's own folder, while LoadFromPlayList
// above gives back "a" and "b" unchanged. A URL is left alone with its interval still attached, in
// the form EntryAddress splits.
TEST(PlayList, ReadKeepsUrlsAsTheyStand) {
    TempDir dir;
    std::ofstream(dir.file("list.lst")) << "https://host/board 60\r\nlocal.png\r\n";
    std::vector<std::string> files;
    ASSERT_TRUE(ReadPlayList(dir.file("list.lst"), files));
    EXPECT_EQ(files, (std::vector<std::string>{"https://host/board 60", dir.file("local.png")}));
}
