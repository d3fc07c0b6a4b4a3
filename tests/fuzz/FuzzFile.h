// The parsers under test read files: each input goes to a file of the
// process's own, written anew for every input.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>

inline std::string FuzzFile(const uint8_t* data, size_t size, const std::string& name = "input") {
    static const std::string folder = [] {
        char pattern[] = "/tmp/panora-fuzz-XXXXXX";
        const char* made = mkdtemp(pattern);
        return std::string(made ? made : "/tmp");
    }();
    const std::string path = folder + "/" + name;
    if (FILE* f = fopen(path.c_str(), "wb")) {
        if (size)
            fwrite(data, 1, size, f);
        fclose(f);
    }
    return path;
}

// The folder FuzzFile writes into, with a trailing '/'.
inline std::string FuzzFolder() {
    const std::string path = FuzzFile(nullptr, 0, ".probe");
    return path.substr(0, path.size() - 6);
}
