/*
 * Keeps lines in a vector and moves them between memory and text files. Saving goes through Text,
 * which reaches the lines only through Count and Get and so works for whatever implements
 * TStrings. Loading builds a new vector and puts it in place as the last step.
 */
#include "common/Vclstrings.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fstream>
#include <sstream>

bool TStrings::SaveToFile(const std::string& fileName) const {
    std::ofstream out(fileName, std::ios::binary | std::ios::trunc);
    if (!out)
        return false;
    out << Text();
    // Output is buffered, so a full disk may show only at this flush.
    return static_cast<bool>(out.flush());
}

std::string TStrings::Text() const {
    std::string text;
    for (int i = 0, n = Count(); i < n; ++i) {
        text += Get(i);
        text += '\n';
    }
    return text;
}

int TStringList::Add(const std::string& line) {
    fItems.push_back(line);
    return static_cast<int>(fItems.size()) - 1;
}

std::string TStringList::Get(int index) const {
    if (index < 0 || index >= Count())
        return std::string();
    return fItems[static_cast<size_t>(index)];
}

void TStringList::Insert(int index, const std::string& line) {
    // Count() itself is a valid position, the end: in a list of 3, both 7 and -1 append at 3.
    if (index < 0 || index > Count())
        index = Count();
    fItems.insert(fItems.begin() + index, line);
}

void TStringList::Delete(int index) {
    if (index >= 0 && index < Count())
        fItems.erase(fItems.begin() + index);
}

int TStringList::IndexOf(const std::string& line) const {
    for (size_t i = 0; i < fItems.size(); ++i)
        if (strcasecmp(fItems[i].c_str(), line.c_str()) == 0)
            return static_cast<int>(i);
    return -1;
}

bool TStringList::LoadFromFile(const std::string& fileName) {
    // A regular file only, opened without waiting: a FIFO put in a list's place would hold its reader for good.
    const int fd = open(fileName.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat st {};
    std::string text;
    // Checked on the open descriptor, so the type is that of the very file read below.
    bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    char buffer[65536];
    // An interrupted read matches neither branch and is simply tried again.
    for (ssize_t n = 0; ok && (n = read(fd, buffer, sizeof(buffer))) != 0;) {
        if (n < 0 && errno != EINTR)
            ok = false;
        else if (n > 0)
            text.append(buffer, static_cast<size_t>(n));
    }
    close(fd);
    if (!ok)
        return false;
    // Every failure has returned by now with the old list untouched. "a\r\nb\n" gives "a" and "b",
    // without an empty third line.
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        lines.push_back(std::move(line));
    }
    fItems = std::move(lines);
    return true;
}
