/*
 * Reads and edits INI files as lists of lines, so that comments, blank lines and line ends outside
 * an edit survive. Nothing is cached: each call loads the file, parse classifies the lines it
 * looks at, and a change is written back whole by save. Writers hold writeLock from load to save
 * and give up when load fails; readers take no lock and treat an unreadable file as empty. Where a
 * section occurs twice, key lookups and WriteString use the first, but EraseSection and DeleteKey
 * handle them all.
 */
#include "common/Vclinifile.h"

#include "platform/Platform.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

namespace {

// A line keeps its own ending so that an edit leaves every other byte alone.
struct Line {
    std::string text;
    std::string eol; // "\n", "\r\n", or "" for a last line without one
};
using Lines = std::vector<Line>;

enum class Kind { Other, Section, Key };

// Other covers blank lines, comments and text without a usable key. The name is trimmed but keeps
// the file's spelling.
struct Parsed {
    Kind kind = Kind::Other;
    std::string name;
    size_t valueStart = 0; // just past the '=' of a key line
};

// Lines of one section: the header and everything up to the next header.
struct Range {
    // Indices into Lines, with end one past the last line. Inserting or erasing lines makes the
    // ranges behind that point stale.
    size_t header;
    size_t end;
};

bool isBlank(char c) {
    return c == ' ' || c == '\t';
}

std::string trim(std::string_view s) {
    size_t b = 0, e = s.size();
    while (b < e && isBlank(s[b]))
        ++b;
    while (e > b && isBlank(s[e - 1]))
        --e;
    return std::string(s.substr(b, e - b));
}

char lowerAscii(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// ASCII only: 8-bit names must not fold differently with the locale.
bool sameName(std::string_view a, std::string_view b) {
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (lowerAscii(a[i]) != lowerAscii(b[i]))
            return false;
    return true;
}

// Classifies one line. A ';' starts a comment only as the first character after blanks; further on
// it belongs to the value. In "Key = 5" the name is "Key" and valueStart is 5.
Parsed parse(const std::string& text) {
    Parsed p;
    size_t i = 0;
    while (i < text.size() && isBlank(text[i]))
        ++i;
    if (i == text.size() || text[i] == ';')
        return p;
    if (text[i] == '[') {
        size_t close = text.find(']', i + 1);
        p.kind = Kind::Section;
        // A header without ']' takes the rest of the line as its name.
        p.name =
            trim(std::string_view(text).substr(i + 1, close == std::string::npos ? std::string::npos : close - i - 1));
        return p;
    }
    size_t eq = text.find('=');
    if (eq == std::string::npos)
        return p;
    p.name = trim(std::string_view(text).substr(0, eq));
    if (!p.name.empty()) {
        p.kind = Kind::Key;
        p.valueStart = eq + 1;
    }
    return p;
}

std::string valueOf(const Line& line, const Parsed& p) {
    std::string v = trim(std::string_view(line.text).substr(p.valueStart));
    // One matching pair of quotes is removed after trimming, so blanks inside the quotes survive.
    // A lone quote is kept, since a pair needs two characters.
    if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front())
        return v.substr(1, v.size() - 2);
    return v;
}

// Empty lines for a missing file; nothing when it exists but cannot be read,
// so that a write never replaces a file it could not see.
std::optional<Lines> load(const std::string& fileName) {
    int fd = open(fileName.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return errno == ENOENT ? std::optional<Lines>(Lines()) : std::nullopt;
    std::string data;
    char buffer[8192];
    for (;;) {
        ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            close(fd);
            return std::nullopt;
        }
        if (n == 0)
            break;
        data.append(buffer, static_cast<size_t>(n));
    }
    close(fd);

    Lines lines;
    size_t start = 0;
    while (start < data.size()) {
        size_t nl = data.find('\n', start);
        // The empty eol records that the last line has no ending. A file that ends in '\n' leaves
        // the loop by its condition and gets no extra empty line.
        if (nl == std::string::npos) {
            lines.push_back({data.substr(start), ""});
            break;
        }
        // nl > start keeps data[nl - 1] within this line, and within the string when the file
        // begins with a line break.
        bool crlf = nl > start && data[nl - 1] == '\r';
        lines.push_back({data.substr(start, nl - start - (crlf ? 1 : 0)), crlf ? "\r\n" : "\n"});
        start = nl + 1;
    }
    return lines;
}

Lines loadForRead(const std::string& fileName) {
    return load(fileName).value_or(Lines());
}

// A range first runs to the end of the file and is cut short by the next header of whatever name.
// Two matching headers at 0 and 5 with another at 3, in 8 lines, give {0, 3} and {5, 8}.
std::vector<Range> sectionsNamed(const Lines& lines, std::string_view section) {
    std::string name = trim(section);
    std::vector<Range> ranges;
    bool inside = false;
    for (size_t i = 0; i < lines.size(); ++i) {
        Parsed p = parse(lines[i].text);
        if (p.kind != Kind::Section)
            continue;
        if (inside)
            ranges.back().end = i;
        inside = sameName(p.name, name);
        if (inside)
            ranges.push_back({i, lines.size()});
    }
    return ranges;
}

// Index of the first line of the range holding the key, or lines.size().
size_t findKey(const Lines& lines, Range r, std::string_view key, Parsed* found = nullptr) {
    std::string name = trim(key);
    for (size_t i = r.header + 1; i < r.end; ++i) {
        Parsed p = parse(lines[i].text);
        if (p.kind == Kind::Key && sameName(p.name, name)) {
            if (found)
                *found = std::move(p);
            return i;
        }
    }
    return lines.size();
}

// New lines follow the file's own line ends.
std::string lineEnd(const Lines& lines) {
    // Judged by the first line alone; an empty file gets "\n".
    return !lines.empty() && lines.front().eol == "\r\n" ? "\r\n" : "\n";
}

void insertLine(Lines& lines, size_t pos, std::string text, const std::string& eol) {
    Line line{std::move(text), eol};
    // Only the last line can lack an ending; the new last line takes its place.
    if (pos > 0 && lines[pos - 1].eol.empty()) {
        // Adding "b=2" after a final "a=1" without an ending gives "a=1" its line break and leaves
        // "b=2" with none, so the file still ends as it did.
        lines[pos - 1].eol = eol;
        line.eol.clear();
    }
    lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(pos), std::move(line));
}

// Written beside the file and renamed over it, so a crash leaves either the
// old or the new settings, never half of them.
bool save(const std::string& fileName, const Lines& lines) {
    std::string target = fileName;
    std::error_code ec;
    if (std::filesystem::is_symlink(fileName, ec)) {
        auto resolved = std::filesystem::canonical(fileName, ec);
        if (!ec)
            target = resolved.string(); // replace what the link points to, not the link
    }
    std::string data;
    for (const Line& line : lines)
        data += line.text + line.eol;

    return platform::writeFileAtomically(target, data, 0666);
}

bool hasLineBreak(std::string_view s) {
    return s.find_first_of("\r\n") != std::string_view::npos;
}

// Names that could not be read back as written are refused.
bool validNames(std::string_view section, std::string_view key) {
    // A section "a]b" would read back as "a", a '=' in a key would move part of it into the value,
    // and a key starting with ';' or '[' would turn into a comment or a header.
    std::string s = trim(section), k = trim(key);
    return !s.empty() && !k.empty() && !hasLineBreak(s) && !hasLineBreak(k) && s.find(']') == std::string::npos &&
           k.find('=') == std::string::npos && k.front() != ';' && k.front() != '[';
}

// One writer at a time in this process: each write is a read-modify-write.
std::mutex& writeLock() {
    static std::mutex m;
    return m;
}

int digitValue(char c, int base) {
    int d = -1;
    if (c >= '0' && c <= '9')
        d = c - '0';
    else if (c >= 'a' && c <= 'f')
        d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
        d = c - 'A' + 10;
    return d < base ? d : -1;
}

// StrToIntDef's rules: hex yields the 32-bit pattern ("$FFFFFFFF" is -1),
// decimal must fit a signed 32-bit number.
bool strToInt(std::string_view s, int& out) {
    size_t i = 0;
    bool negative = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-'))
        negative = s[i++] == '-';
    int base = 10;
    if (i < s.size() && s[i] == '$') {
        base = 16;
        ++i;
    } else if (i + 1 < s.size() && s[i] == '0' && (s[i + 1] == 'x' || s[i + 1] == 'X')) {
        base = 16;
        i += 2;
    }
    if (i == s.size())
        return false;
    uint64_t v = 0;
    for (; i < s.size(); ++i) {
        int d = digitValue(s[i], base);
        if (d < 0)
            return false;
        // v is at most 0xFFFFFFFF before this step, so 64 bits hold the result. Checking after
        // each digit keeps a long number from wrapping round.
        v = v * static_cast<unsigned>(base) + static_cast<unsigned>(d);
        if (v > 0xFFFFFFFFu)
            return false;
    }
    if (base == 10) {
        // The negative limit is one higher, because -2147483648 is an int and 2147483648 is not.
        if (v > (negative ? 2147483648u : 2147483647u))
            return false;
        out = static_cast<int>(negative ? -static_cast<int64_t>(v) : static_cast<int64_t>(v));
    } else {
        uint32_t bits = static_cast<uint32_t>(v);
        // Negated as unsigned, where wrapping is defined: "-$1" becomes 0xFFFFFFFF, which is -1.
        out = static_cast<int>(negative ? 0u - bits : bits);
    }
    return true;
}

// Listings name a duplicated section or key once, in its first spelling.
void addOnce(TStrings& list, std::vector<std::string>& seen, const std::string& name) {
    for (const std::string& s : seen)
        if (sameName(s, name))
            return;
    list.Add(name);
    seen.push_back(name);
}

} // namespace

std::string TIniFile::ReadString(const std::string& section, const std::string& key, const std::string& def) const {
    Lines lines = loadForRead(fFileName);
    auto ranges = sectionsNamed(lines, section);
    if (ranges.empty())
        return def;
    Parsed p;
    size_t i = findKey(lines, ranges.front(), key, &p);
    return i < lines.size() ? valueOf(lines[i], p) : def;
}

int TIniFile::ReadInteger(const std::string& section, const std::string& key, int def) const {
    int value = 0;
    // Text that strToInt refuses, such as "12px", gives def, not its leading digits.
    return strToInt(ReadString(section, key, ""), value) ? value : def;
}

bool TIniFile::ReadBool(const std::string& section, const std::string& key, bool def) const {
    // Numbers other than 0 count as true; a word such as "yes" is no number and gives def.
    return ReadInteger(section, key, def ? 1 : 0) != 0;
}

bool TIniFile::WriteString(const std::string& section, const std::string& key, const std::string& value) {
    // A line break in the value would come back as separate lines at the next load.
    if (!validNames(section, key) || hasLineBreak(value))
        return false;
    // Held until save returns. Otherwise two writers could load the same lines, and the later save
    // would drop the earlier one's change.
    std::lock_guard<std::mutex> lock(writeLock());
    std::optional<Lines> loaded = load(fFileName);
    if (!loaded)
        return false;
    Lines& lines = *loaded;
    std::string eol = lineEnd(lines);
    auto ranges = sectionsNamed(lines, section);
    if (ranges.empty()) {
        // When the file's last line has no ending, insertLine passes that on twice: first to the
        // header, then to the key line, which ends up last.
        insertLine(lines, lines.size(), "[" + trim(section) + "]", eol);
        insertLine(lines, lines.size(), trim(key) + "=" + value, eol);
        return save(fFileName, lines);
    }
    Range r = ranges.front();
    Parsed p;
    size_t i = findKey(lines, r, key, &p);
    if (i < lines.size()) {
        // Keep the key's spelling and the spacing around '='.
        std::string& text = lines[i].text;
        // In "Key = old" valueStart is 5 and v stops at 6, so the line becomes "Key = new". Quotes
        // around the old value go with it.
        size_t v = p.valueStart;
        while (v < text.size() && isBlank(text[v]))
            ++v;
        text = text.substr(0, v) + value;
    } else {
        // The new key goes after the section's last line that is not blank, so the blank lines
        // before the next header stay in place. With the header at 0, "x=1" at 1, a blank line at
        // 2 and the next header at 3, pos is 2. A section without content gets the key right below
        // its header.
        size_t pos = r.header + 1;
        for (size_t j = r.header + 1; j < r.end; ++j)
            if (!trim(lines[j].text).empty())
                pos = j + 1;
        insertLine(lines, pos, trim(key) + "=" + value, eol);
    }
    return save(fFileName, lines);
}

bool TIniFile::WriteInteger(const std::string& section, const std::string& key, int value) {
    return WriteString(section, key, std::to_string(value));
}

bool TIniFile::WriteBool(const std::string& section, const std::string& key, bool value) {
    return WriteString(section, key, value ? "1" : "0");
}

bool TIniFile::SectionExists(const std::string& section) const {
    return !sectionsNamed(loadForRead(fFileName), section).empty();
}

bool TIniFile::ValueExists(const std::string& section, const std::string& key) const {
    Lines lines = loadForRead(fFileName);
    auto ranges = sectionsNamed(lines, section);
    return !ranges.empty() && findKey(lines, ranges.front(), key) < lines.size();
}

void TIniFile::ReadSection(const std::string& section, TStrings& keys) const {
    // Cleared before the file is read, so a missing section gives an empty list, not the previous
    // content.
    keys.Clear();
    Lines lines = loadForRead(fFileName);
    auto ranges = sectionsNamed(lines, section);
    if (ranges.empty())
        return;
    std::vector<std::string> seen;
    for (size_t i = ranges.front().header + 1; i < ranges.front().end; ++i) {
        Parsed p = parse(lines[i].text);
        if (p.kind == Kind::Key)
            addOnce(keys, seen, p.name);
    }
}

void TIniFile::ReadSections(TStrings& sections) const {
    sections.Clear();
    std::vector<std::string> seen;
    for (const Line& line : loadForRead(fFileName)) {
        Parsed p = parse(line.text);
        if (p.kind == Kind::Section)
            addOnce(sections, seen, p.name);
    }
}

bool TIniFile::EraseSection(const std::string& section) {
    std::lock_guard<std::mutex> lock(writeLock());
    std::optional<Lines> loaded = load(fFileName);
    if (!loaded)
        return false;
    Lines& lines = *loaded;
    auto ranges = sectionsNamed(lines, section);
    // Nothing to erase counts as success, and the file is not rewritten.
    if (ranges.empty())
        return true;
    // Goes from the back, so that the indices of the earlier ranges stay valid after each erase.
    for (auto r = ranges.rbegin(); r != ranges.rend(); ++r)
        lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(r->header),
                    lines.begin() + static_cast<std::ptrdiff_t>(r->end));
    return save(fFileName, lines);
}

bool TIniFile::DeleteKey(const std::string& section, const std::string& key) {
    std::lock_guard<std::mutex> lock(writeLock());
    std::optional<Lines> loaded = load(fFileName);
    if (!loaded)
        return false;
    Lines& lines = *loaded;
    std::string name = trim(key);
    std::vector<size_t> doomed;
    // Repeats of the key are collected too. If just the first were removed, the next one in the
    // section would become the value that ReadString finds.
    for (Range r : sectionsNamed(lines, section))
        for (size_t i = r.header + 1; i < r.end; ++i) {
            Parsed p = parse(lines[i].text);
            if (p.kind == Kind::Key && sameName(p.name, name))
                doomed.push_back(i);
        }
    if (doomed.empty())
        return true;
    // doomed is in ascending order, so erasing from its end leaves the remaining indices correct.
    for (auto i = doomed.rbegin(); i != doomed.rend(); ++i)
        lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(*i));
    return save(fFileName, lines);
}
