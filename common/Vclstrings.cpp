/*
 * Turns lists of lines into text files and back. Saving is built on Count() and Get() alone, so it
 * works for every implementation of TStrings. Loading collects the lines in a second vector and
 * swaps it in at the end, so a file that cannot be opened leaves the list unchanged.
 */
#include "common/Vclstrings.h"

#include <strings.h>

#include <fstream>
#include <sstream>

bool TStrings::SaveToFile(const std::string& fileName) const {
    std::ofstream out(fileName, std::ios::binary | std::ios::trunc);
    if (!out)
        return false;
    out << Text();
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
    // An index out of range, such as -1, appends instead of failing.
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
    std::ifstream in(fileName, std::ios::binary);
    if (!in)
        return false;
    std::vector<std::string> lines;
    std::string line;
    while (std::getline(in, line)) {
        // getline has taken only the '\n'. A final '\n' adds no empty line.
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        lines.push_back(std::move(line));
    }
    fItems = std::move(lines);
    return true;
}
