// Settings files with the private-profile rules the units were written against.
#pragma once

#include <string>

#include "common/Vclstrings.h"

// Sections and keys compare case-insensitively (ASCII) and ignore surrounding
// blanks; the first of duplicated sections or keys wins. The file is read
// again at every call so that changes made by another writer are seen; a write
// edits only the line it concerns and replaces the file in one rename.
// Writes return false when the file cannot be written; nothing is thrown.
class TIniFile {
public:
    explicit TIniFile(const std::string& fileName) : fFileName(fileName) {}

    const std::string& FileName() const { return fFileName; }

    std::string ReadString(const std::string& section, const std::string& key, const std::string& def) const;
    // Decimal or hex ("$1F", "0x1F"), optional sign; anything else gives def.
    int ReadInteger(const std::string& section, const std::string& key, int def) const;
    // A number; non-zero is true.
    bool ReadBool(const std::string& section, const std::string& key, bool def) const;

    // A value holding a line break is refused: it would split the line.
    bool WriteString(const std::string& section, const std::string& key, const std::string& value);
    bool WriteInteger(const std::string& section, const std::string& key, int value);
    bool WriteBool(const std::string& section, const std::string& key, bool value);

    bool SectionExists(const std::string& section) const;
    bool ValueExists(const std::string& section, const std::string& key) const;
    // Key names of the section in file order (the list is cleared first).
    void ReadSection(const std::string& section, TStrings& keys) const;
    void ReadSections(TStrings& sections) const;

    // Both remove every occurrence, so that no duplicate surfaces afterwards.
    bool EraseSection(const std::string& section);
    bool DeleteKey(const std::string& section, const std::string& key);

private:
    std::string fFileName;
};
