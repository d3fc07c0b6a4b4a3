/*
 * Holds the slide show's entries and play position, reads them from a list file or a folder, and
 * tells from local time whether the show runs. ReadPlayList loads through TPlayList and ties
 * relative paths to the list's folder; EntryAddress later splits an interval off a URL. StepToTop
 * and StepToEnd compute steps meant for Move, and TSchedule::Parse fills the window that Shows
 * tests. Nothing here locks, so threads sharing a list must do so themselves.
 */
#include "panora/ProjectTools/EPD/Slideshow.h"

#include "platform/Platform.h"

#include "common/Vclstrings.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include <strings.h>
#include <unistd.h>

namespace panora {

// Replaces the entries but leaves fu32PlayIndex alone. After a shorter list it may lie past the
// end, which GetNextFile treats like standing on the last entry.
bool TPlayList::LoadFromPlayList(const std::string& file) {
    TStringList lines;
    if (!lines.LoadFromFile(file))
        return false;
    fstEntries = lines.Items();
    return true;
}

bool TPlayList::SaveToPlayList(const std::string& file) const {
    // Written beside and renamed over: a crash never leaves half a list.
    std::string text;
    for (const std::string& entry : fstEntries)
        text += entry + "\r\n";
    return platform::writeFileAtomically(file, text);
}

// Steps before it reads: with the position at 0 the first call gives entry 1. To start with entry
// 0, call GetNthFilename(0).
std::string TPlayList::GetNextFile() {
    if (!fstEntries.empty() && fu32PlayIndex + 1 < fstEntries.size())
        return fstEntries[++fu32PlayIndex];
    if (fbRepeat && !fstEntries.empty()) {
        fu32PlayIndex = 0;
        return fstEntries[0];
    }
    return {};
}

std::string TPlayList::GetNthFilename(uint32_t n) {
    if (n >= fstEntries.size())
        return {};
    fu32PlayIndex = n;
    return fstEntries[n];
}

bool ReadPlayList(const std::string& list, std::vector<std::string>& files) {
    namespace fs = std::filesystem;
    std::error_code error;
    files.clear();
    if (fs::is_directory(list, error)) {
        static const char* const kPictures[] = {".bmp",  ".jpg", ".jpeg", ".png", ".gif", ".tif",
                                                ".tiff", ".ico", ".webp", ".pgm", ".ppm"};
        // Looks at this folder alone, not at those inside it. Extensions match in either case, so
        // "A.JPG" counts.
        for (const auto& entry : fs::directory_iterator(list, error)) {
            const std::string ext = entry.path().extension().string();
            if (entry.is_regular_file(error) &&
                std::any_of(std::begin(kPictures), std::end(kPictures),
                            [&ext](const char* p) { return strcasecmp(ext.c_str(), p) == 0; }))
                files.push_back(entry.path().string());
        }
        // Directory order is unspecified. The sort goes by bytes, so "10.png" comes before
        // "2.png".
        std::sort(files.begin(), files.end());
        return !error;
    }
    TPlayList playList;
    if (!playList.LoadFromPlayList(list))
        return false;
    // Empty for a bare name like "show.txt"; its entries then stay relative to the working folder.
    // With "/srv/show/list.txt" the entry "a.png" becomes "/srv/show/a.png".
    const fs::path folder = fs::path(list).parent_path();
    // A URL stays as it is; a path is the list's folder's.
    for (const std::string& entry : playList.Entries())
        if (!entry.empty())
            files.push_back(entry[0] == '/' || folder.empty() || entry.find("://") != std::string::npos
                                ? entry
                                : (folder / entry).string());
    return true;
}

std::string EntryAddress(const std::string& entry, double* seconds) {
    if (seconds)
        *seconds = 0;
    const size_t space = entry.find_last_of(' ');
    // Only a URL: a file's name may hold blanks and digits of its own.
    if (entry.find("://") == std::string::npos || space == std::string::npos || space + 1 >= entry.size())
        return entry;
    char* end = nullptr;
    const double value = strtod(entry.c_str() + space + 1, &end);
    // Text after the number, as in "60s", leaves the entry whole. The range is tested in the
    // positive and negated so that "nan", which strtod accepts, fails as well.
    if (*end != 0 || !(value >= 0.1 && value <= 86400))
        return entry;
    if (seconds)
        *seconds = value;
    // Searches back from the last blank, so several blanks before the number are dropped together.
    return entry.substr(0, entry.find_last_not_of(' ', space) + 1);
}

std::vector<int> TPlayList::Move(std::vector<int> selected, int current, int step) {
    const int count = static_cast<int>(fstEntries.size());
    // Without a valid focused entry nothing moves, even if `selected` is not empty.
    if (current < 0 || current >= count)
        return {};
    if (selected.empty())
        selected.push_back(current);
    selected.erase(std::remove_if(selected.begin(), selected.end(), [count](int i) { return i < 0 || i >= count; }),
                   selected.end());
    std::sort(selected.begin(), selected.end());
    // unique drops only neighbours, hence the sort first. A duplicate left in would move a second
    // entry, the one that had slid into the old place.
    selected.erase(std::unique(selected.begin(), selected.end()), selected.end());
    // `to` counts in the list after the removal, so the entry ends at exactly that index.
    auto moveEntry = [this](int from, int to) {
        std::string entry = std::move(fstEntries[size_t(from)]);
        fstEntries.erase(fstEntries.begin() + from);
        fstEntries.insert(fstEntries.begin() + to, std::move(entry));
    };
    // Each entry stops before the one moved ahead of it, so a block keeps its
    // order even when it meets an end.
    std::vector<int> moved;
    if (step < 0) {
        int floor = 0;
        // Ascending, so a move shifts only entries at or before its own index and the indices
        // still to come stay valid. Entries 1 and 2 with step -3: 1 goes to max(-2, 0) = 0, the
        // floor becomes 1, and 2 goes to max(-1, 1) = 1.
        for (int index : selected) {
            const int to = std::max(index + step, floor);
            moveEntry(index, to);
            moved.push_back(to);
            floor = to + 1;
        }
    } else {
        int limit = count - 1;
        // The mirror image, from the highest down. Of 5 entries, 2 and 3 with step 5: 3 goes to
        // min(8, 4) = 4, the limit becomes 3, and 2 goes to 3.
        for (auto it = selected.rbegin(); it != selected.rend(); ++it) {
            const int to = std::min(*it + step, limit);
            moveEntry(*it, to);
            moved.push_back(to);
            limit = to - 1;
        }
        std::reverse(moved.begin(), moved.end());
    }
    return moved;
}

int TPlayList::StepToTop(const std::vector<int>& selected) {
    if (selected.empty())
        return 0;
    // Brings the topmost selected entry to 0 and the others up by as much: 2 and 4 give -2 and
    // land on 0 and 2.
    return -*std::min_element(selected.begin(), selected.end());
}

int TPlayList::StepToEnd(const std::vector<int>& selected) const {
    if (selected.empty())
        return 0;
    // Counts to one past the last index; the limit in Move holds the entry at the end.
    return static_cast<int>(fstEntries.size()) - *std::max_element(selected.begin(), selected.end());
}

namespace {

// The position in both tables is the weekday number of tm_wday and the bit in u8Days, so their
// order must stay.
const char* const kDays[] = {"sun", "mon", "tue", "wed", "thu", "fri", "sat"};
const char* const kLongDays[] = {"sunday", "monday", "tuesday", "wednesday", "thursday", "friday", "saturday"};

int DayOf(const std::string& name) {
    for (int d = 0; d < 7; ++d)
        if (strcasecmp(name.c_str(), kDays[d]) == 0 || strcasecmp(name.c_str(), kLongDays[d]) == 0)
            return d;
    return -1;
}

std::string Trimmed(const std::string& s) {
    const size_t a = s.find_first_not_of(" \t");
    const size_t b = s.find_last_not_of(" \t");
    return a == std::string::npos ? std::string() : s.substr(a, b - a + 1);
}

} // namespace

bool MinuteOf(const std::string& text, int& minute) {
    unsigned h = 0, m = 0;
    char end = 0;
    // The %c catches a leftover character: "09:3x" converts three items instead of two and is
    // refused. The length test refuses "9:30".
    if (text.size() != 5 || sscanf(text.c_str(), "%2u:%2u%c", &h, &m, &end) != 2 || m > 59 || h * 60 + m > 24 * 60)
        return false;
    // 24:00 becomes 0. "18:00-24:00" is then 1080 to 0, which Shows takes as a window ending at
    // midnight, and "00:00-24:00" has equal ends, the whole day.
    minute = static_cast<int>(h * 60 + m) % (24 * 60);
    return true;
}

bool TSchedule::Parse(const std::string& between, const std::string& days, TSchedule& schedule, std::string& error) {
    // Parsed into a local, so a failure leaves the caller's schedule as it was.
    TSchedule s;
    const std::string window = Trimmed(between);
    if (!window.empty()) {
        const size_t dash = window.find('-');
        if (dash == std::string::npos || !MinuteOf(Trimmed(window.substr(0, dash)), s.iFromMinute) ||
            !MinuteOf(Trimmed(window.substr(dash + 1)), s.iToMinute)) {
            error = "the time window \"" + between + "\" is not HH:MM-HH:MM";
            return false;
        }
    }
    if (!Trimmed(days).empty()) {
        // Clears the default of every day, so that only the named ones remain.
        s.u8Days = 0;
        size_t start = 0;
        // The <= also visits an empty item after a trailing comma, so "mon," is an error.
        while (start <= days.size()) {
            const size_t comma = std::min(days.find(',', start), days.size());
            const std::string item = Trimmed(days.substr(start, comma - start));
            const size_t dash = item.find('-');
            const int first = DayOf(Trimmed(item.substr(0, dash)));
            const int last = dash == std::string::npos ? first : DayOf(Trimmed(item.substr(dash + 1)));
            if (first < 0 || last < 0) {
                error = "\"" + item + "\" in the days \"" + days + "\" is not a day or a range like mon-fri";
                return false;
            }
            // fri-mon runs through 5, 6, 0 and 1, giving 0x63. The end is tested after the bit is
            // set, so a single day sets its one bit.
            for (int d = first;; d = (d + 1) % 7) { // a range may wrap: fri-mon
                s.u8Days |= static_cast<uint8_t>(1u << d);
                if (d == last)
                    break;
            }
            start = comma + 1;
        }
    }
    schedule = s;
    return true;
}

bool TSchedule::Shows(const std::tm& local) const {
    const int minute = local.tm_hour * 60 + local.tm_min;
    const int today = ((local.tm_wday % 7) + 7) % 7;
    int day = today;
    if (iFromMinute < iToMinute) {
        // The end minute is outside: 09:00-17:00 shows from 540 to 1019.
        if (minute < iFromMinute || minute >= iToMinute)
            return false;
    } else if (iFromMinute > iToMinute) {
        // For "fri 22:00-02:00" (1320 to 120), Saturday 01:30 is minute 90, and (6 + 6) % 7 = 5
        // tests Friday's bit.
        if (minute < iToMinute)
            day = (today + 6) % 7; // the window opened yesterday
        else if (minute < iFromMinute)
            return false;
    }
    // With equal ends neither branch above applies, and the day alone decides.
    return (u8Days >> day) & 1;
}

} // namespace panora
