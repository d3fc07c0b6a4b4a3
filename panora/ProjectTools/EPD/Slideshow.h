// The slide show's play list and its schedule, shared by the window and
// panora-cli.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

namespace panora {

// The ordered picture files of a show and its play position.
class TPlayList {
public:
    std::vector<std::string>& Entries() { return fstEntries; }
    const std::vector<std::string>& Entries() const { return fstEntries; }

    // One path a line (CR LF written, CR LF or LF read). A file that does not
    // exist is not loaded and the list stays as it was.
    bool LoadFromPlayList(const std::string& file);
    bool SaveToPlayList(const std::string& file) const;

    // The entry after the play position, which it becomes; past the last
    // entry entry 0 when the list repeats, else empty.
    std::string GetNextFile();
    // Entry n, which becomes the play position; empty (position kept) past the end.
    std::string GetNthFilename(uint32_t n);

    // Moves the entries at `selected` (any order) by `step`, a block keeping
    // its order and stopping at either end; `current` is the focused entry
    // (-1 for none: nothing moves). Gives the entries' new indices, ascending.
    std::vector<int> Move(std::vector<int> selected, int current, int step);
    // The steps of the editor's Top and End buttons for this selection.
    static int StepToTop(const std::vector<int>& selected);
    int StepToEnd(const std::vector<int>& selected) const;

    bool fbRepeat = false;
    uint32_t fu32PlayIndex = 0;

private:
    std::vector<std::string> fstEntries;
};

// The pictures of a play list (paths relative to its folder, URLs as they
// stand) or of a folder, in name order; empty lines are no pictures. False
// when LIST cannot be read.
bool ReadPlayList(const std::string& list, std::vector<std::string>& files);

// A play-list entry that is a URL may end in its own interval in seconds
// ("https://host/board 60"): the address, and the seconds (0: none).
std::string EntryAddress(const std::string& entry, double* seconds = nullptr);

// "HH:MM", 00:00 to 24:00, into minutes after midnight; false when it is not one.
bool MinuteOf(const std::string& text, int& minute);

// When a show runs: a daily window of local time and the days it opens on.
struct TSchedule {
    int iFromMinute = 0, iToMinute = 0; // equal: the whole day
    uint8_t u8Days = 0x7F;              // bit n: weekday n, 0 Sunday (as tm_wday)

    // "HH:MM-HH:MM" (may pass midnight; empty: the whole day) and a list like
    // "mon-fri,sun" (ranges may wrap; empty: every day). False with the reason.
    static bool Parse(const std::string& between, const std::string& days, TSchedule& schedule, std::string& error);
    // Whether the show runs at this local time. A window that passes midnight
    // belongs to the day it opens: "fri 22:00-02:00" runs until Saturday 02:00.
    bool Shows(const std::tm& local) const;
};

} // namespace panora
