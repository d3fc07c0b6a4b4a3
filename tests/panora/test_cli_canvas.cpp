// A wall of 4 x 4 panels driven by four machines, a quarter each: four
// panora-cli processes, each with its own copy of the programs, a layout of
// its four panels' places in the whole wall and --canvas, shown the same
// picture; what their panels show together is what one process driving all
// sixteen panels shows, pixel for pixel.
#include "tests/panora/CanvasWall.h"
#include "tests/panora/CliFixture.h"

#include <sys/wait.h>

#include <array>

using namespace cli_test;

namespace {

// Runs panora-cli once for a whole 4 x 4 wall and four times at once for its quarters, then
// compares the panel pictures both leave in their out folders. The Canvas fixture gives each
// quarter a folder with its own program copy, layout and photo, while the whole wall runs in the
// fixture's dir. runHosts must succeed before differing is asked, since differing only reads the
// files that the latest runs left. The other tests cover where the canvas size comes from and
// which sizes are refused.
QImage grey(const fs::path& path) {
    return QImage(QString::fromStdString(path.string())).convertToFormat(QImage::Format_Grayscale8);
}

class Canvas : public PanoraCli {
protected:
    void SetUp() override {
        PanoraCli::SetUp();
        // The references fill the hosts member itself, so a folder already made is known to
        // TearDown even if a later copy fails and the ASSERT leaves SetUp.
        for (fs::path& host : hosts) {
            host = programCopy("panora-canvas-host");
            ASSERT_FALSE(host.empty());
        }
        write("whole.pis", wholeLayout());
        ASSERT_TRUE(scene(500, 330).save(QString::fromStdString((dir / "photo.png").string()), "PNG"));
        for (int q = 0; q < 4; ++q) {
            // The temporary stream closes at the end of the statement, so the layout is fully on
            // disk before a host is started.
            std::ofstream(hosts[size_t(q)] / "quarter.pis") << quarterLayout(q);
            fs::copy_file(dir / "photo.png", hosts[size_t(q)] / "photo.png");
        }
    }
    void TearDown() override {
        // TearDown also runs after a SetUp that stopped early; the hosts it never reached are
        // still empty paths and are passed over.
        for (const fs::path& host : hosts)
            if (!host.empty())
                fs::remove_all(host);
        PanoraCli::TearDown();
    }
    // The four hosts at once, each with these arguments; false (and why) when one failed.
    bool runHosts(const std::string& arguments) {
        std::array<pid_t, 4> pids{};
        for (size_t q = 0; q < 4; ++q) {
            std::vector<std::string> args = {"./panora-cli"};
            // Words are split at white space alone and no quotes are understood, so one argument
            // can't hold a space; "--caption {name}" arrives as two arguments.
            std::istringstream words(arguments);
            for (std::string word; words >> word;)
                args.push_back(word);
            pids[q] = spawn(hosts[q], args);
        }
        bool ok = true;
        // Waiting starts only after all four are spawned, otherwise the hosts would run one after
        // another. The loop goes on past a failed host, so each one is waited for and each failure
        // is reported with its own stderr.
        for (size_t q = 0; q < 4; ++q) {
            int status = 0;
            waitpid(pids[q], &status, 0);
            // A host ended by a signal has no exit code and counts as failed too.
            if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
                ADD_FAILURE() << "host " << q << ": " << readFile(hosts[q] / "stderr.txt");
                ok = false;
            }
        }
        return ok;
    }
    // The panels of quarter q that do not show what the one-host wall's panel at their place shows.
    std::vector<int> differing(int q) {
        std::vector<int> panels;
        for (int i = 0; i < 4; ++i) {
            const QImage mine = grey(hosts[size_t(q)] / "out" / ("panel" + std::to_string(i) + ".png"));
            const QImage one = grey(dir / "out" / ("panel" + std::to_string(wholeIdOf(q, i)) + ".png"));
            // A picture that can't be loaded is null and counts as differing, so a panel that was
            // never written can't pass as equal.
            if (mine.isNull() || !sameGrey(mine, one))
                panels.push_back(i);
        }
        return panels;
    }

    std::array<fs::path, 4> hosts;
};

} // namespace

TEST_F(Canvas, FourHostsShowWhatOneHostShowsPixelForPixel) {
    // Diffusion carries the error of every pixel into the next rows, across
    // the quarters' borders; the looks change what the whole is fitted to.
    const struct {
        const char* name;
        std::string look;
    } kLooks[] = {
        {"floyd-steinberg, 16 levels (the default)", ""},
        {"floyd-steinberg, one bit", "--dither floyd-steinberg:1bit"},
        {"stucki, serpentine", "--dither stucki:16 --serpentine"},
        {"atkinson, one bit, covered", "--dither atkinson:1bit --fit cover"},
        {"blue noise, turned, levels and sharpened", "--dither blue-noise:1bit --rotate 90 --auto-levels --sharpen 1"},
        {"each panel its own diffusion", "--dither diffusion"},
        {"a caption across the bottom", "--caption {name}"},
    };
    // Each look writes over the pictures of the one before. Both runs are therefore asserted:
    // after a failed run, differing could compare files left from the previous look.
    for (const auto& look : kLooks) {
        SCOPED_TRACE(look.name);
        const Outcome one =
            run("show photo.png --layout whole.pis --virtual-wall 4x4@120x90 --wall-png out/wall.png -q " + look.look);
        ASSERT_EQ(one.exitCode, 0) << one.err;
        ASSERT_TRUE(runHosts("show photo.png --layout quarter.pis --virtual-wall 2x2@120x90 --canvas " + kCanvas +
                             " --wall-png out/wall.png -q " + look.look));
        for (int q = 0; q < 4; ++q)
            EXPECT_EQ(differing(q), std::vector<int>()) << "quarter " << q;
    }

    // A quarter's wall picture is the canvas: its own panels at their places, white elsewhere.
    const QImage wall = grey(hosts[1] / "out" / "wall.png");
    ASSERT_EQ(wall.size(), QSize(kCanvasW, kCanvasH));
    std::vector<QImage> own;
    for (int i = 0; i < 4; ++i)
        own.push_back(grey(hosts[1] / "out" / ("panel" + std::to_string(i) + ".png")));
    // These files come from the last look in the table, the caption, as nothing has run on the
    // hosts since.
    EXPECT_TRUE(sameGrey(wall, quarterOnCanvas(1, own)));

    // Without the canvas a quarter is a wall of its own: the picture fitted to it alone.
    const Outcome alone = run("show photo.png --layout whole.pis --virtual-wall 4x4@120x90 --wall-png out/wall.png -q");
    // The whole wall is shown again because its out folder still held the captioned look; now both
    // sides of the comparison use the default look.
    ASSERT_EQ(alone.exitCode, 0) << alone.err;
    ASSERT_TRUE(runHosts("show photo.png --layout quarter.pis --virtual-wall 2x2@120x90 --wall-png out/wall.png -q"));
    // Fitted into 250 x 190 the 500 x 330 photo is scaled by 0.5, against 1.02 on the 510 x 390
    // canvas, so even the top left quarter matches nowhere.
    EXPECT_EQ(differing(0), std::vector<int>({0, 1, 2, 3}));
    EXPECT_EQ(grey(hosts[0] / "out" / "wall.png").size(), QSize(2 * kPanelW + kBezel, 2 * kPanelH + kBezel));
}

TEST_F(Canvas, ScanTellsTheCanvasAndTheLayoutCanGiveIt) {
    fs::copy_file(hosts[0] / "quarter.pis", dir / "q0.pis");
    write("q0-canvas.pis", quarterLayout(0, "Canvas Width=510\nCanvas Height=390\n"));
    const struct {
        const char* name;
        std::string arguments;
        const char* wall;
        const char* canvasLine;
    } kRows[] = {
        {"no canvas: the bounding box", "--layout q0.pis", R"("wall": {"width": 250, "height": 190, "canvas": false})",
         nullptr},
        {"--canvas", "--layout q0.pis --canvas 510x390", R"("wall": {"width": 510, "height": 390, "canvas": true})",
         "canvas 510x390: these panels are the part of it at their places\n"},
        {"the layout's", "--layout q0-canvas.pis", R"("wall": {"width": 510, "height": 390, "canvas": true})",
         "canvas 510x390: these panels are the part of it at their places\n"},
        {"--canvas over the layout's", "--layout q0-canvas.pis --canvas 600x400",
         R"("wall": {"width": 600, "height": 400, "canvas": true})",
         "canvas 600x400: these panels are the part of it at their places\n"},
    };
    // Each row is scanned twice, as JSON and as text, because the two outputs tell the canvas in
    // different words.
    for (const auto& row : kRows) {
        SCOPED_TRACE(row.name);
        const Outcome json = run("scan --json --virtual-wall 2x2@120x90 " + row.arguments);
        ASSERT_EQ(json.exitCode, 0) << json.err;
        EXPECT_NE(json.out.find(row.wall), std::string::npos) << json.out;
        // The panel one step right and down starts at 120 + 10 and 90 + 10; giving a canvas must
        // not move it.
        EXPECT_NE(json.out.find("\"left\": 130, \"top\": 100"), std::string::npos) << "places in the whole wall";
        const Outcome text = run("scan --virtual-wall 2x2@120x90 " + row.arguments);
        ASSERT_EQ(text.exitCode, 0) << text.err;
        // The first "canvas " in the text has to be the start of the expected line, or be absent
        // when the row expects none.
        EXPECT_EQ(text.out.find("canvas "), row.canvasLine ? text.out.find(row.canvasLine) : std::string::npos)
            << text.out;
        // Two missing strings would compare equal above, so this makes sure the line is really
        // there; without a canvas it looks for a panel's place instead, which empty output would
        // fail.
        EXPECT_NE(text.out.find(row.canvasLine ? row.canvasLine : "130,100"), std::string::npos);
    }
}

TEST_F(Canvas, ABadCanvasIsAUsageErrorAndNothingIsShown) {
    // Quarter 3 reaches the far corner of the wall, so its bounding box is the full 510 x 390 and
    // a canvas one pixel short on either side is already too small.
    fs::copy_file(hosts[3] / "quarter.pis", dir / "q3.pis");
    write("small.pis", quarterLayout(3, "Canvas Width=510\nCanvas Height=389\n"));
    write("bad.pis", quarterLayout(3, "Canvas Width=wide\nCanvas Height=390\n"));
    write("half.pis", quarterLayout(3, "Canvas Height=390\n"));
    const std::string show = "show photo.png --virtual-wall 2x2@120x90 ";
    // In the size rows panel 1 spans 390 to 510 across, past 509, and panel 2 spans 300 to 390
    // down, past 389. Messages are matched as parts of stderr, so a row may give only the
    // beginning.
    const Failure kFailures[] = {
        {"no height", show + "--canvas 510", 2, "--canvas takes WIDTHxHEIGHT, each from 1 to 65535 pixels"},
        {"a zero side", show + "--canvas 0x390", 2, "--canvas takes WIDTHxHEIGHT"},
        {"too wide", show + "--canvas 65536x390", 2, "--canvas takes WIDTHxHEIGHT"},
        {"not a size", show + "--canvas large", 2, "--canvas takes WIDTHxHEIGHT"},
        {"a command that lays out nothing", "modes --canvas 510x390 --virtual-wall 1x1@64x32", 2,
         "--canvas belongs to the commands that lay out the wall"},
        {"narrower than the panels", show + "--layout q3.pis --canvas 509x390", 2,
         "--canvas: the canvas 509x390 is smaller than the panels' bounding box 510x390: panel 1 reaches (510, "
         "290); give a canvas that holds every panel"},
        {"the layout's, lower than the panels", show + "--layout small.pis", 2,
         "the layout small.pis: the canvas 510x389 is smaller than the panels' bounding box 510x390: panel 2 "
         "reaches (380, 390); give a canvas that holds every panel"},
        {"the layout's, not a number", show + "--layout bad.pis", 2,
         "the layout bad.pis: [SYSTEM] Canvas Width \"wide\" is not a size from 1 to 65535 pixels"},
        {"the layout's, one side", show + "--layout half.pis", 2,
         "the layout half.pis: [SYSTEM] has Canvas Height without Canvas Width"},
    };
    for (const Failure& f : kFailures) {
        SCOPED_TRACE(f.name);
        const Outcome r = run(f.arguments);
        EXPECT_EQ(r.exitCode, f.exitCode);
        EXPECT_NE(r.err.find(f.message), std::string::npos) << r.err;
    }
    // With --json the same refusal is expected on stdout as an error object, still with exit code
    // 2.
    const Outcome json = run(show + "--layout q3.pis --canvas 509x390 --json");
    EXPECT_EQ(json.exitCode, 2);
    EXPECT_NE(json.out.find(R"("error": {"code": "usage", "message": "--canvas: the canvas 509x390)"),
              std::string::npos)
        << json.out;
    // rfind with position 0 gives 0 only for names that begin with "panel". The search covers all
    // of dir, so an input file written there under such a name would fail this test.
    for (const auto& entry : fs::recursive_directory_iterator(dir))
        EXPECT_NE(entry.path().filename().string().rfind("panel", 0), 0u)
            << entry.path() << ": a panel was shown a picture";
}
