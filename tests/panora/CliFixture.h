// A test of panora-cli as a user runs it: a copy of the program, the library
// and the update-mode table in a folder of its own.
#pragma once

#include "tests/panora/CliTools.h"

#include <QImage>

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace cli_test {

namespace fs = std::filesystem;

struct Outcome {
    int exitCode = -1;
    std::string out, err;
};

// A command line that must fail, and how.
struct Failure {
    const char* name;
    std::string arguments;
    int exitCode;
    const char* message;
};

inline std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// 16 grey levels, a different pattern in every corner.
inline uint8_t level(int x, int y) {
    return static_cast<uint8_t>(((x / 3 + y / 5 + (x > y ? 7 : 0)) % 16) * 17);
}

class PanoraCli : public testing::Test {
protected:
    void SetUp() override {
        dir = programCopy("panora-cli-test");
        ASSERT_FALSE(dir.empty());
    }
    void TearDown() override { fs::remove_all(dir); }

    Outcome run(const std::string& arguments) {
        const std::string command =
            "cd '" + dir.string() + "' && env -u DISPLAY ./panora-cli " + arguments + " >stdout.txt 2>stderr.txt";
        const int status = std::system(command.c_str());
        Outcome r;
        r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        r.out = readFile(dir / "stdout.txt");
        r.err = readFile(dir / "stderr.txt");
        return r;
    }
    void write(const std::string& name, const std::string& text) { std::ofstream(dir / name) << text; }
    // A picture of the wall's size in grey levels the panels show unchanged.
    QImage writePicture(const std::string& name, int width, int height) {
        QImage picture(width, height, QImage::Format_Grayscale8);
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x)
                picture.scanLine(y)[x] = level(x, y);
        EXPECT_TRUE(picture.save(QString::fromStdString((dir / name).string()), "PNG"));
        return picture;
    }

    fs::path dir;
};

} // namespace cli_test
