// A fresh folder per test, removed afterwards.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

// Builds a folder path from the running test's name and the process id, empties and creates that
// folder on construction and deletes it on destruction, while the helpers write and read whole
// binary files.
class TempDir {
public:
    TempDir() {
        const auto* info = testing::UnitTest::GetInstance()->current_test_info();
        std::string name = info ? std::string(info->test_suite_name()) + "." + info->name() : "panora";
        // Parameterized tests carry '/' in their names, which would otherwise split the name into
        // nested folders.
        for (char& c : name)
            if (c == '/')
                c = '_';
        path_ = std::filesystem::path(testing::TempDir()) / ("panora-" + name + "-" + std::to_string(getpid()));
        // A folder left behind by an earlier process with the same id is cleared, so the test
        // starts empty.
        std::filesystem::remove_all(path_);
        std::filesystem::create_directories(path_);
    }
    ~TempDir() {
        // The error_code overload keeps a failed removal from throwing out of the destructor.
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    // Path of a file in the folder, with a trailing '/' for "".
    std::string file(const std::string& name = "") const {
        return name.empty() ? path_.string() + "/" : (path_ / name).string();
    }
    std::string write(const std::string& name, const std::vector<uint8_t>& bytes) const {
        std::ofstream out(file(name), std::ios::binary);
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        return file(name);
    }
    std::string write(const std::string& name, const std::string& text) const {
        return write(name, std::vector<uint8_t>(text.begin(), text.end()));
    }
    static std::vector<uint8_t> read(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
    }

private:
    std::filesystem::path path_;
};
