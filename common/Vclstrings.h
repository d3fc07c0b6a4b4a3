// String lists: the line store of the log's sink, of dumps and of listings.
#pragma once

#include <string>
#include <vector>

// Anything that takes lines one by one: a plain list, the GUI's memo, standard
// error. Implementations decide how an added line is stored or shown.
class TStrings {
public:
    virtual ~TStrings() = default;
    virtual int Add(const std::string& line) = 0;
    virtual int Count() const = 0;
    virtual std::string Get(int index) const = 0;
    virtual void Clear() = 0;

    // Writes every line followed by '\n'; false when the file cannot be written.
    bool SaveToFile(const std::string& fileName) const;
    // All lines, each followed by '\n'.
    std::string Text() const;
};

class TStringList : public TStrings {
public:
    int Add(const std::string& line) override;
    int Count() const override { return static_cast<int>(fItems.size()); }
    std::string Get(int index) const override;
    void Clear() override { fItems.clear(); }

    const std::string& operator[](int index) const { return fItems.at(static_cast<size_t>(index)); }
    void Insert(int index, const std::string& line);
    void Delete(int index);
    // Case-insensitive, as list lookups are in the original code; -1 when absent.
    int IndexOf(const std::string& line) const;
    // Replaces the list with the lines of the file ('\n' or "\r\n" ends a line).
    bool LoadFromFile(const std::string& fileName);
    const std::vector<std::string>& Items() const { return fItems; }

private:
    std::vector<std::string> fItems;
};
