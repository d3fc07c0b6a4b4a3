/*
 * Splits the text at commas and checks one item at a time, collecting the values in a local list
 * that reaches the caller only when the count fits too.
 */
#include "common/Greylevels.h"

#include <algorithm>

bool ParseGreyLevels(const std::string& text, std::vector<uint8_t>& levels, std::string& why) {
    std::vector<uint8_t> read;
    size_t at = 0;
    // With `<=`, an empty text or a trailing comma still yields one last, empty item, which is
    // then refused.
    while (at <= text.size()) {
        const size_t comma = std::min(text.find(',', at), text.size());
        std::string item = text.substr(at, comma - at);
        const size_t a = item.find_first_not_of(" \t"), b = item.find_last_not_of(" \t");
        item = a == std::string::npos ? std::string() : item.substr(a, b - a + 1);
        if (item.empty() || item.size() > 3 || item.find_first_not_of("0123456789") != std::string::npos) {
            why = "\"" + item + "\" is not a number 0..255";
            return false;
        }
        // Only one to three digits get here, so stoi cannot throw.
        const int value = std::stoi(item);
        if (value > 255) {
            why = item + " is above 255";
            return false;
        }
        if (!read.empty() && value < read.back()) {
            why = "the levels go down at " + item;
            return false;
        }
        read.push_back(static_cast<uint8_t>(value));
        at = comma + 1;
    }
    if (read.size() != kGreyLevelCount) {
        why = std::to_string(read.size()) + " levels instead of 16";
        return false;
    }
    levels = std::move(read);
    return true;
}
