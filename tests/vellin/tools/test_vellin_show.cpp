// vellin-show as a user runs it: a copy of the program, the library and the
// update-mode table in a folder of their own, a virtual panel attached
// through --virtual (or a wall file of the user's), and the panel's PNG read
// back and compared with what was shown.
#include "sim/Png.h"
#include "vellin/api/Vellinapis.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Rows follow each other without padding, so pixel (x, y) is at y * width + x, and at() checks no
// bounds. A default Picture is 0 x 0 with no pixels. That is what readPng hands back when it gets
// no usable image, so tests assert the size before they call at().
struct Picture {
    int width = 0, height = 0;
    std::vector<uint8_t> grey;
    uint8_t at(int x, int y) const { return grey[size_t(y) * width + x]; }
};

Picture makePicture(int width, int height, const std::function<uint8_t(int, int)>& pixel) {
    Picture p{width, height, std::vector<uint8_t>(size_t(width) * height)};
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            p.grey[size_t(y) * width + x] = pixel(x, y);
    return p;
}

// Grey levels the panel shows as they are: multiples of 17.
uint8_t pattern(int x, int y) {
    // The largest value is 15 * 17 = 255, so the cast loses nothing. Steps are 3 pixels wide and 5
    // high, which makes a shifted row or column visible. For example, (99, 59) gives 33 + 11 = 44,
    // 44 % 16 = 12, level 204.
    return static_cast<uint8_t>(((x / 3 + y / 5) % 16) * 17);
}

// Decoded by the library's image objects: 8-bit grey rows, top row first.
Picture readPng(const fs::path& path) {
    Picture p;
    IMGHANDLE image = IMGAPICreateImage();
    if (!image)
        return p;
    IMGAPIOpenImage(image, path.c_str());
    const uint32_t w = IMGAPIGetWidth(image), h = IMGAPIGetHeight(image);
    // A file that did not open is caught here by its size, as the open call's result is not looked
    // at. Any depth but 8 bits also leaves the picture empty, since the copy below takes one byte
    // per pixel.
    if (w != UINT32_MAX && w > 0 && IMGAPIGetPixelFormat(image) == 8) {
        p.width = static_cast<int>(w);
        p.height = static_cast<int>(h);
        for (uint32_t y = 0; y < h; ++y) {
            // Only the first w bytes of a row are taken, so padding at the row's end never gets
            // into grey. The rows are copied before the image is released.
            const uint8_t* row = IMGAPIGetScanLine(image, static_cast<int>(y));
            p.grey.insert(p.grey.end(), row, row + w);
        }
    }
    IMGAPIReleaseImage(image);
    return p;
}

// A file that is missing or cannot be opened reads as an empty string, not as an error.
std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

struct Outcome {
    int exitCode = -1;
    std::string out, err;
};

class VellinShow : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the final name over the X's, so this has to be a writable array and not a
        // pointer to a literal.
        char pattern[] = "/tmp/vellin-show-test.XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
        // Each test gets its own copies, so it can rewrite the mode table or add files beside the
        // program without touching the originals or another test. copy_file throws if a source is
        // missing, which fails the test.
        fs::copy_file(VELLIN_SHOW_PATH, dir / "vellin-show");
        fs::copy_file(VELLIN_LIBRARY_PATH, dir / "libvellin.so");
        fs::copy_file(VELLIN_UPDATE_MODES, dir / "UpdateMode.INI");
    }
    void TearDown() override { fs::remove_all(dir); }

    // A failed ASSERT here leaves only this helper. The test is marked failed, but its body goes
    // on.
    void writePicture(const std::string& name, const Picture& p) {
        ASSERT_TRUE(sim::writePng((dir / name).string(), p.width, p.height, 1, p.grey.data()));
    }

    // Runs in the folder, so relative names are the folder's.
    Outcome run(const std::string& arguments) {
        // The arguments go into the shell line unquoted, so the shell splits them at blanks and
        // would act on special characters. Both output files are overwritten by the next run.
        const std::string command =
            "cd '" + dir.string() + "' && ./vellin-show " + arguments + " >stdout.txt 2>stderr.txt";
        const int status = std::system(command.c_str());
        Outcome r;
        // system() returns a wait status, not the exit code: on Linux, exit code 2 arrives as 512.
        // If the command could not be started or was ended by a signal, -1 is reported, which
        // matches no expected code.
        r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        r.out = readFile(dir / "stdout.txt");
        r.err = readFile(dir / "stderr.txt");
        return r;
    }

    fs::path dir;
};

TEST_F(VellinShow, ShowsAGreyPictureOnAVirtualPanelAsItIs) {
    // 100 is no multiple of 32 or 8: row padding would show as a shear.
    const Picture input = makePicture(100, 60, pattern);
    writePicture("in.png", input);
    const Outcome r = run("in.png --virtual 100x60 --png shown.png");
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.out.find("panel 100 x 60"), std::string::npos) << r.out;
    // One byte per pixel: 100 * 60 = 6000, with no row padding counted.
    EXPECT_NE(r.out.find("sent 6000 bytes in 1 packets"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find((dir / "shown.png").string()), std::string::npos) << r.out;
    const Picture shown = readPng(dir / "shown.png");
    ASSERT_EQ(shown.width, 100);
    ASSERT_EQ(shown.height, 60);
    // Exact equality can be asked for only because pattern() keeps to levels the panel shows
    // unchanged.
    EXPECT_EQ(shown.grey, input.grey);
    EXPECT_FALSE(fs::exists(dir / "VirtualPanels.ini"));
}

TEST_F(VellinShow, ThresholdSendsOneBitPerPixel) {
    const Picture input = makePicture(100, 60, pattern);
    writePicture("in.png", input);
    const Outcome r = run("in.png 0: --dither threshold --mode FAST2 --virtual 100x60 --png shown.png");
    // A padded row is 128 / 8 = 16 bytes, and 60 rows make 960.
    ASSERT_EQ(r.exitCode, 0) << r.err;
    // Rows of 100 pixels padded to 128 bits.
    EXPECT_NE(r.out.find("sent 960 bytes"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("update mode FAST2 (6)"), std::string::npos) << r.out;
    const Picture shown = readPng(dir / "shown.png");
    ASSERT_EQ(shown.width, 100);
    ASSERT_EQ(shown.height, 60);
    int wrong = 0;
    // Mismatches are summed so that a failure prints one number instead of up to 6000 messages.
    // The input levels around the threshold are 119, which must turn black, and 136, which must
    // turn white.
    for (int y = 0; y < 60; ++y)
        for (int x = 0; x < 100; ++x)
            wrong += shown.at(x, y) != (input.at(x, y) >= 128 ? 0xFF : 0x00);
    EXPECT_EQ(wrong, 0);
}

TEST_F(VellinShow, ChoosesTheUpdateModeByTheDepthSent) {
    struct Case {
        const char* name;
        const char* arguments;
        const char* clearMode; // the table's DefaultClearMode; null: as shipped
        const char* printed;
    };
    // The diffusion case sets the clear mode to GREY16 and still expects FAST2, which shows that
    // one-bit output does not follow the table's clear mode.
    const Case cases[] = {
        {"grey: the 16-level clear mode", "", nullptr, "dither grey, update mode FULL16 (2)"},
        {"grey: the table's own clear mode", "", "GREY16", "dither grey, update mode GREY16 (3)"},
        {"threshold: the A2 mode", "--dither threshold", nullptr, "update mode FAST2 (6)"},
        {"diffusion: the A2 mode", "--dither diffusion", "GREY16", "update mode FAST2 (6)"},
        {"a mode given is kept", "--dither ordered --mode GREY16R", nullptr, "update mode GREY16R (4)"},
    };
    writePicture("in.png", makePicture(100, 60, pattern));
    const std::string shipped = readFile(VELLIN_UPDATE_MODES);
    const std::string key = "DefaultClearMode=FULL16";
    // The replacement below relies on this key being found; with npos, replace() would throw.
    ASSERT_NE(shipped.find(key), std::string::npos);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case starts again from the shipped text, so a clear mode set by one case does not
        // carry over to the next.
        std::string table = shipped;
        if (c.clearMode)
            table.replace(table.find(key), key.size(), std::string("DefaultClearMode=") + c.clearMode);
        // The temporary stream is closed at the end of this statement, so the table is complete on
        // disk before the program starts.
        std::ofstream(dir / "UpdateMode.INI", std::ios::trunc) << table;
        const Outcome r = run(std::string("in.png --virtual 100x60 --png shown.png ") + c.arguments);
        ASSERT_EQ(r.exitCode, 0) << r.err;
        EXPECT_NE(r.out.find(c.printed), std::string::npos) << r.out;
    }
}

TEST_F(VellinShow, FitsThePictureToThePanel) {
    // Portrait, dark above and light below: turned a quarter and stretched,
    // the halves lie side by side on the landscape panel.
    writePicture("in.png", makePicture(30, 50, [](int, int y) { return y < 25 ? 0x00 : 0xFF; }));
    const Outcome r = run("in.png --virtual 100x60 --png shown.png");
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const Picture shown = readPng(dir / "shown.png");
    ASSERT_EQ(shown.width, 100);
    ASSERT_EQ(shown.height, 60);
    // The samples at x = 10 and x = 90 lie far from that edge, so smoothing there cannot disturb
    // them. They are compared with each other and not with fixed levels, so the test accepts a
    // turn in either direction.
    EXPECT_EQ(shown.at(10, 5), shown.at(10, 55));
    EXPECT_EQ(shown.at(90, 5), shown.at(90, 55));
    EXPECT_NE(shown.at(10, 30), shown.at(90, 30));
}

TEST_F(VellinShow, LeavesTheUsersWallFileAlone) {
    const std::string wall = "[Wall]\nPanels=1\n\n[Panel0]\nWidth=64\nHeight=48\nPng=wall.png\n";
    std::ofstream(dir / "VirtualPanels.ini") << wall;
    writePicture("in.png", makePicture(64, 48, pattern));
    // The size and PNG name given here differ from the wall file's on purpose: the output shows
    // which of the two was used. The file wins with a message on stderr, and the run still
    // succeeds.
    const Outcome r = run("in.png --virtual 100x60 --png shown.png");
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.out.find("panel 64 x 48"), std::string::npos) << r.out;
    EXPECT_NE(r.err.find("VirtualPanels.ini exists"), std::string::npos) << r.err;
    EXPECT_EQ(readFile(dir / "VirtualPanels.ini"), wall);
    EXPECT_TRUE(fs::exists(dir / "wall.png"));
    EXPECT_FALSE(fs::exists(dir / "shown.png"));
}

// Exit code 2 stands for a command line that is rejected as written, 1 for a request that is
// understood but cannot be carried out. The message is a fragment looked for anywhere in stderr.
struct Failure {
    const char* name;
    const char* wallFile; // null: none
    const char* arguments;
    int exitCode;
    const char* message;
};

// The pictures named here are made by the test below, except missing.png, which must stay absent.
// The case with a wall file leaves out --virtual, as the file already provides the panel.
const Failure kFailures[] = {
    {"missing image", nullptr, "missing.png --virtual 100x60", 1, "cannot open the image missing.png"},
    {"not a picture", nullptr, "notes.png --virtual 100x60", 1, "not a picture format the image library knows"},
    {"too large", nullptr, "wide.png --virtual 100x60", 1, "wide.png: the picture is too large"},
    {"truncated", nullptr, "cut.jpg --virtual 100x60", 1, "cut.jpg: the file is truncated"},
    {"folder as image", nullptr, ". --virtual 100x60", 1, "not a file"},
    {"unknown device", nullptr, "in.png Q: --virtual 100x60", 1, "unknown device Q:"},
    {"no controller", nullptr, "in.png", 1, "no controller found"},
    {"unknown mode", nullptr, "in.png --mode NOSUCH --virtual 100x60", 1, "no update mode NOSUCH"},
    {"panel never ready", "[Wall]\nPanels=1\n[Panel0]\nWidth=100\nHeight=60\nBusyPolls=100000\n", "in.png", 1,
     "does not answer after the update"},
    {"no image", nullptr, "--virtual 100x60", 2, "no image file given"},
    {"bad size", nullptr, "in.png --virtual 0x60", 2, "--virtual takes"},
    {"bad size text", nullptr, "in.png --virtual 100x", 2, "--virtual takes"},
    {"unknown dither", nullptr, "in.png --dither sepia --virtual 100x60", 2, "unknown dither mode"},
    {"png without panel", nullptr, "in.png --png x.png", 2, "--png"},
};

TEST_F(VellinShow, ReportsEveryFailureAndExitsNonZero) {
    writePicture("in.png", makePicture(100, 60, pattern));
    std::ofstream(dir / "notes.png") << "no picture here\n";
    writePicture("wide.png", makePicture(40000, 1, pattern));
    IMGHANDLE image = IMGAPICreateImage();
    IMGAPIOpenImage(image, (dir / "in.png").c_str());
    IMGAPISaveImage(image, (dir / "whole.jpg").c_str());
    IMGAPIReleaseImage(image);
    const std::string jpeg = readFile(dir / "whole.jpg");
    // A JPEG that was not saved would read as empty and stop here. The size also leaves the cut
    // half at least 100 bytes, so it still begins like a JPEG.
    ASSERT_GT(jpeg.size(), 200u);
    std::ofstream(dir / "cut.jpg", std::ios::binary) << jpeg.substr(0, jpeg.size() / 2);
    for (const Failure& f : kFailures) {
        SCOPED_TRACE(f.name);
        if (f.wallFile)
            std::ofstream(dir / "VirtualPanels.ini") << f.wallFile;
        const Outcome r = run(f.arguments);
        EXPECT_EQ(r.exitCode, f.exitCode) << r.out << r.err;
        EXPECT_NE(r.err.find(f.message), std::string::npos) << r.err;
        // A failed run must not leave a picture behind that could be taken for a result.
        EXPECT_FALSE(fs::exists(dir / "vellin-show.png"));
        if (f.wallFile)
            EXPECT_EQ(readFile(dir / "VirtualPanels.ini"), f.wallFile);
        else
            EXPECT_FALSE(fs::exists(dir / "VirtualPanels.ini"));
        // The next case must start without a wall file. Removing one that does not exist is no
        // error.
        fs::remove(dir / "VirtualPanels.ini");
    }
}

TEST_F(VellinShow, SaysWhenTheImageLibraryCannotBeLoaded) {
    writePicture("in.png", makePicture(100, 60, pattern));
    // A broken copy beside the program is taken instead of the system's.
    std::ofstream(dir / "libfreeimage.so.3") << "not a library\n";
    const Outcome r = run("in.png --virtual 100x60");
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find("the image library (libfreeimage.so.3) could not be loaded"), std::string::npos) << r.err;
    // The picture itself is good, so the message must not put the blame on it.
    EXPECT_EQ(r.err.find("not a picture"), std::string::npos) << r.err;
}

} // namespace
