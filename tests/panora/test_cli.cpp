// panora-cli as a user runs it: a copy of the program, the library and the
// update-mode table in a folder of their own, virtual walls attached by the
// command line, and the pictures the panels write read back.
#include "tests/panora/CliFixture.h"

#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTransform>

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

namespace fs = std::filesystem;
using namespace cli_test;

namespace {

// Panels of 200 x 150 in two rows; panel 2 hangs upside down, panel 3 mirrored.
const char* const kLayout = "[SYSTEM]\nPanel No=4\nGroup No=2\n"
                            "[PANEL_0000]\nPanel ID=0\n"
                            "[PANEL_0001]\nPanel ID=1\nLeft=200\nIs Sync Panel=1\n"
                            "[PANEL_0002]\nPanel ID=2\nTop=150\nFlip Vertical=1\n"
                            "[PANEL_0003]\nPanel ID=3\nLeft=200\nTop=150\nFlip Horizontal=1\nIs Sync Panel=1\n"
                            "[GROUP_00]\nPanel No=2\nPanel_0000=0\nPanel_0001=1\n"
                            "[GROUP_01]\nPanel No=2\nPanel_0000=2\nPanel_0001=3\n";

} // namespace

// The picture has exactly the wall's size, two panels of 200 across and two of 150 down. Nothing
// is scaled, so the wall picture can be compared with the input directly.
TEST_F(PanoraCli, WallPictureIsWhatAPersonInFrontOfTheWallSees) {
    write("wall.pis", kLayout);
    const QImage picture = writePicture("in.png", 400, 300);
    const Outcome r = run("show in.png --layout wall.pis --virtual-wall 2x2@200x150 --wall-png out/wall.png -q");
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_TRUE(r.out.empty());
    const QImage wall(QString::fromStdString((dir / "out/wall.png").string()));
    EXPECT_TRUE(sameGrey(wall, picture)) << "every panel's part in place, flips undone";
    // The panels themselves show their parts as they are mounted.
    const QImage panel2(QString::fromStdString((dir / "out/panel2.png").string()));
    // QImage::mirrored takes the horizontal flag first and the vertical one second. Panel 2 sits
    // at (0, 150) with Flip Vertical, so its own picture is the lower left quarter turned top to
    // bottom; panel 3 at (200, 150) is swapped left to right instead.
    EXPECT_TRUE(sameGrey(panel2, picture.copy(0, 150, 200, 150).mirrored(false, true)));
    const QImage panel3(QString::fromStdString((dir / "out/panel3.png").string()));
    EXPECT_TRUE(sameGrey(panel3, picture.copy(200, 150, 200, 150).mirrored(true, false)));
    EXPECT_FALSE(fs::exists(dir / "VirtualPanels.ini")) << "the wall file is gone again";
}

// Three landscape 60 x 40 panels hung turned a quarter clockwise, side by
// side with 4 pixels of bezel between them: a wall of 128 x 60.
const char* const kPortraitPanels = "[Wall]\nPanels=3\n"
                                    "[Panel0]\nWidth=60\nHeight=40\nPanelIndex=0\nPng=out/panel0.png\n"
                                    "[Panel1]\nWidth=60\nHeight=40\nPanelIndex=1\nPng=out/panel1.png\n"
                                    "[Panel2]\nWidth=60\nHeight=40\nPanelIndex=2\nPng=out/panel2.png\n";
// A quarter turn makes each 60 x 40 panel 40 wide and 60 high on the wall. With 4 pixels of bezel
// the next one starts at 40 + 4 = 44 and the third at 88, which ends at 88 + 40 = 128.
const char* const kPortraitLayout = "[SYSTEM]\nPanel No=3\nGroup No=1\n"
                                    "[PANEL_0000]\nPanel ID=0\nRotate=90\n"
                                    "[PANEL_0001]\nPanel ID=1\nLeft=44\nRotate=90\n"
                                    "[PANEL_0002]\nPanel ID=2\nLeft=88\nRotate=90\nIs Sync Panel=1\n"
                                    "[GROUP_00]\nPanel No=3\nPanel_0000=0\nPanel_0001=1\nPanel_0002=2\n";

TEST_F(PanoraCli, PanelsHungTurnedMakeAnUprightWallPicture) {
    write("panels.ini", kPortraitPanels);
    write("wall.pis", kPortraitLayout);
    fs::create_directories(dir / "out");
    // A dark top-left quadrant and an arrow pointing right along the middle:
    // any turn or mirror the wall gets wrong moves one of them.
    QImage picture(128, 60, QImage::Format_Grayscale8);
    // The quadrant is tested first, so it hides the part of the shaft that crosses it: (50, 29) is
    // 0x22 and (50, 31) is 0x00. The head narrows from 10 rows either side of row 30 at x = 100 to
    // row 30 alone at x = 119. At x = 110 it reaches 5 rows, so (110, 35) is black and (110, 36)
    // is background.
    for (int y = 0; y < 60; ++y)
        for (int x = 0; x < 128; ++x) {
            const bool quadrant = x < 64 && y < 30;
            const bool shaft = y >= 28 && y < 32 && x >= 10 && x < 100;
            const bool head = x >= 100 && x < 120 && std::abs(y - 30) <= (120 - x) / 2;
            picture.scanLine(y)[x] = quadrant ? 0x22 : (shaft || head) ? 0x00 : 0xEE;
        }
    ASSERT_TRUE(picture.save(QString::fromStdString((dir / "in.png").string()), "PNG"));
    const Outcome r = run("show in.png --layout wall.pis --virtual panels.ini --wall-png out/wall.png -q");
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const QImage wall(QString::fromStdString((dir / "out/wall.png").string()));
    ASSERT_EQ(wall.size(), QSize(128, 60));
    // The bezels are no panel: only the panels' places are compared.
    for (int left : {0, 44, 88}) {
        SCOPED_TRACE(left);
        // The saved picture may load in another format. Converting it to one byte a pixel lets the
        // loop index the scan lines by x.
        const QImage seen = wall.copy(left, 0, 40, 60).convertToFormat(QImage::Format_Grayscale8);
        const QImage meant = picture.copy(left, 0, 40, 60);
        // The largest single difference is kept, not an average, so one misplaced pixel is enough
        // to fail. The 8 grey levels allowed are far less than the step between 0x22 and 0xEE.
        int worst = 0;
        for (int y = 0; y < 60; ++y)
            for (int x = 0; x < 40; ++x)
                worst = std::max(worst, std::abs(seen.constScanLine(y)[x] - meant.constScanLine(y)[x]));
        EXPECT_LE(worst, 8) << "the wall shows the picture upright";
        // The panel itself holds its part as it hangs: turned back a quarter.
        const QImage panel(QString::fromStdString((dir / ("out/panel" + std::to_string(left / 44) + ".png")).string()));
        // The file holds the controller's own landscape picture, not the upright 40 x 60 seen on
        // the wall. The lefts 0, 44 and 88 divided by 44 give the panel numbers 0, 1 and 2 in the
        // file names.
        EXPECT_EQ(panel.size(), QSize(60, 40));
        // A positive angle turns clockwise in Qt's picture coordinates. The panel hangs turned
        // clockwise, so its content must be turned 90 degrees the other way to look upright.
        EXPECT_TRUE(sameGrey(panel, meant.transformed(QTransform().rotate(-90))));
    }
}

TEST_F(PanoraCli, DoctorChecksALayout) {
    std::string misspelt = kPortraitLayout;
    // find returns the first match, so only panel 0 gets the extra key, and its valid Rotate=90
    // stays behind it. That is why the layout is still expected to be usable, with a warning on
    // top of the ok line.
    misspelt.replace(misspelt.find("Panel ID=0\n"), 11, "Panel ID=0\nRotation=90\n");
    write("wall.pis", misspelt);
    std::string overlapping = kPortraitLayout;
    // Panel 1 covers 44 to 84 across the wall. Moving panel 2 from 88 to 70 makes them share 14
    // columns, which doctor reports as a warning and not as a failure.
    overlapping.replace(overlapping.find("Left=88"), 7, "Left=70");
    write("overlap.pis", overlapping);
    std::string badTurn = kPortraitLayout;
    badTurn.replace(badTurn.find("Rotate=90"), 9, "Rotate=45");
    write("turn.pis", badTurn);
    auto withCanvas = [](const char* size) {
        std::string text = kPortraitLayout;
        // The 11 characters replaced are the whole Group No line, so the canvas keys land in the
        // [SYSTEM] section. replace returns a reference to the local text, but the lambda's
        // deduced return type is a plain string, so a copy leaves the function.
        return text.replace(text.find("Group No=1\n"), 11, std::string("Group No=1\n") + size);
    };
    write("canvas.pis", withCanvas("Canvas Width=200\nCanvas Height=100\n"));
    // The panels need 128 x 60, and a width of 127 is one column short, the closest case that must
    // fail. The 200 x 100 canvas above has room to spare and must pass.
    write("narrow.pis", withCanvas("Canvas Width=127\nCanvas Height=60\n"));
    write("VirtualPanels.ini", kPortraitPanels);
    struct Row {
        const char* file;
        std::vector<std::string> lines;
    };
    const Row rows[] = {
        {"wall.pis",
         {"ok      the layout wall.pis places 3 panels in 1 group\n",
          "warning the layout wall.pis: [PANEL_0000] has the unknown key \"Rotation\"\n"}},
        {"overlap.pis", {"warning the layout overlap.pis: the places of panel 1 and panel 2 overlap on the wall\n"}},
        {"turn.pis",
         {"failed  the layout turn.pis cannot be used: [PANEL_0000] Rotate \"45\" is not 0, 90, 180 or 270\n"}},
        {"missing.pis", {"failed  the layout missing.pis cannot be used: the file cannot be read\n"}},
        {"canvas.pis", {"ok      the layout canvas.pis places 3 panels in 1 group\n"}},
        {"narrow.pis",
         {"failed  the layout narrow.pis cannot be used: the canvas 127x60 is smaller than the panels' bounding box "
          "128x60: panel 2 reaches (128, 60)\n"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.file);
        // The expected lines are searched for in the output, not compared with all of it, so
        // doctor's other findings do not matter here. The exit code is not checked.
        const Outcome r = run(std::string("doctor --layout ") + row.file);
        for (const std::string& line : row.lines)
            EXPECT_NE(r.out.find(line), std::string::npos) << r.out;
        if (std::string(row.file) == "canvas.pis") {
            // A canvas larger than the panels is a normal setup, so this row also asks that no
            // layout warning appears.
            EXPECT_EQ(r.out.find("warning the layout"), std::string::npos) << r.out;
        }
    }
}

TEST_F(PanoraCli, ScanListsThePanelsAsTextAndJson) {
    write("wall.pis", kLayout);
    Outcome r = run("scan --layout wall.pis --virtual-wall 2x2@200x150");
    ASSERT_EQ(r.exitCode, 0) << r.err;
    // Position, group and sync mark come from the layout file: panel 1 is at 200,0 in the first
    // group and marked as its sync panel. Panel 2 starts the second row at 0,150 in the second
    // group.
    EXPECT_NE(r.out.find("1    1:      200x150     R7K2      200,0         0 sync"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("2    2:      200x150     R7K2      0,150         1 "), std::string::npos) << r.out;
    r = run("scan --json --virtual-wall 3x1@64x32");
    ASSERT_EQ(r.exitCode, 0) << r.err;
    // Without a layout, the virtual wall's own grid gives the places: the third panel of 64 starts
    // at 2 x 64 = 128. It belongs to group 0 and is no sync panel.
    EXPECT_NE(r.out.find("\"id\": 2, \"device\": \"2:\", \"width\": 64, \"height\": 32, \"signature\": \"R7K2\", "
                         "\"left\": 128, \"top\": 0, \"group\": 0, \"sync\": false"),
              std::string::npos)
        << r.out;
}

TEST_F(PanoraCli, ExitCodesNameWhatWentWrong) {
    writePicture("in.png", 400, 300);
    // The panel section has a position but no Panel ID, so the file can be read and still yields
    // no panel. The row for nosuch.pis covers the other case, a file that cannot be read.
    write("bad.pis", "[SYSTEM]\nPanel No=1\n[PANEL_0000]\nLeft=5\n");
    // Only the second panel disappears, at its third command, while the first stays. That makes a
    // partly done show, which has the exit code 4 of its own.
    write("lossy.ini", "[Wall]\nPanels=2\n[Panel0]\nWidth=64\nHeight=32\nPanelIndex=0\nPng=p0.png\n"
                       "[Panel1]\nWidth=64\nHeight=32\nPanelIndex=1\nPng=p1.png\nRemoveAtCommand=3\n");
    const Failure rows[] = {
        {"missing image", "show missing.png --virtual-wall 1x1@64x32", 1, "cannot open the image missing.png"},
        {"not a picture", "show bad.pis --virtual-wall 1x1@64x32", 1, "not a picture the image library can open"},
        {"no panels", "show in.png", 3, "no panel found; panora-cli doctor says why, and --virtual-wall 2x2"},
        {"unreadable layout", "scan --layout nosuch.pis --virtual-wall 2x1@64x32", 0,
         "the layout nosuch.pis cannot be read; the panels are stacked by panel ID"},
        {"invalid layout", "scan --layout bad.pis --virtual-wall 2x1@64x32", 0,
         "the layout bad.pis defines no usable panel; the panels are stacked by panel ID"},
        {"panel removed", "show in.png --virtual lossy.ini --wall-png w.png", 4, "not done on 1:"},
        {"unknown mode", "show in.png --mode NOSUCH --virtual-wall 1x1@64x32", 1, "no update mode NOSUCH"},
        {"no command", "", 2, "no command given"},
        {"unknown command", "paint", 2, "unknown command \"paint\""},
        {"unknown option", "scan --colour", 2, "unknown option --colour"},
        {"bad wall", "scan --virtual-wall 9x9", 2, "--virtual-wall takes"},
        {"bad dither", "show in.png --dither sepia --virtual-wall 1x1", 2, "unknown dither mode"},
        {"show without file", "show", 2, "show needs a picture file"},
        {"wall picture without panels", "show in.png --wall-png w.png", 2, "--wall-png assembles"},
        {"serve option elsewhere", "show in.png --port 8080", 2, "belong to serve"},
        {"port out of range", "serve --port 99999", 2, "--port takes 0"},
        {"listen on a name", "serve --listen localhost", 2, "--listen takes an IP address"},
        {"broker without wall", "serve --mqtt mqtt://127.0.0.1", 2, "--mqtt needs --wall-id"},
        {"broker of another scheme", "serve --mqtt http://127.0.0.1 --wall-id a", 2, "--mqtt takes mqtt://"},
        {"wall id with a topic separator", "serve --mqtt mqtt://127.0.0.1 --wall-id a/b", 2, "--wall-id takes"},
        {"wall id all", "serve --mqtt mqtt://127.0.0.1 --wall-id all", 2, "--wall-id takes"},
        {"sync without broker", "serve --sync", 2, "go with --mqtt"},
        {"listen beyond loopback without a token", "serve --listen 0.0.0.0", 2, "it needs --token-file"},
        {"broker unreachable", "serve --virtual-wall 1x1@64x32 --port 0 --mqtt mqtt://127.0.0.1:1 --wall-id a", 1,
         "cannot reach the broker"},
    };
    for (const Failure& row : rows) {
        SCOPED_TRACE(row.name);
        const Outcome r = run(row.arguments);
        EXPECT_EQ(r.exitCode, row.exitCode) << r.err;
        EXPECT_NE(r.err.find(row.message), std::string::npos) << r.err;
    }
    const Outcome stacked = run("scan --layout nosuch.pis --virtual-wall 2x1@64x32");
    // Stacking puts panel 1 under panel 0, so its place is 0,32, although --virtual-wall 2x1 asked
    // for two panels side by side.
    EXPECT_NE(stacked.out.find("1    1:      64x32       R7K2      0,32 "), std::string::npos) << stacked.out;
    const Outcome help = run("--help");
    EXPECT_EQ(help.exitCode, 0);
    EXPECT_NE(help.out.find("4 done on some panels only"), std::string::npos);
    // A command's help: its entry, its own options and the common ones, not another command's.
    struct Help {
        const char *arguments, *has, *hasNot;
    };
    // Help is accepted before or after the command's name. For a command that does not exist, the
    // general list is printed with exit code 0, while "paint" alone ends with 2.
    for (const Help& h :
         {Help{"show --help", "  show FILE ", "--listen"}, Help{"serve --help", "--shuffle", "--once"},
          Help{"--help play", "--interval", "--token-file"}, Help{"restore --help", "--force", "--shuffle"},
          Help{"paint --help", "Commands:", "Its options"}}) {
        SCOPED_TRACE(h.arguments);
        const Outcome r = run(h.arguments);
        EXPECT_EQ(r.exitCode, 0);
        EXPECT_NE(r.out.find(h.has), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find(h.hasNot), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("3 no panel found"), std::string::npos) << "the exit codes go with every help";
    }
}

// With --json, one document on standard output whatever happens, its panels agreeing with its result.
TEST_F(PanoraCli, JsonIsOneDocumentOnSuccessAndFailure) {
    writePicture("in.png", 64, 32);
    write("notes.txt", "not a picture");
    struct Row {
        const char* arguments;
        int exitCode;
        const char* error; // the error's code, or "" for none
        int panels;        // panels listed, -1 for no list
        bool ok;           // what each panel says
    };
    // A missing file ends the command without a panel list. A file that exists but is no picture
    // does list the panels, each with ok false. scan without panels exits with 3 yet has an empty
    // list and no error object, because an empty wall is a valid answer to a scan.
    const Row rows[] = {
        {"show in.png --json --virtual-wall 2x1@64x32", 0, "", 2, true},
        {"show missing.png --json --virtual-wall 2x1@64x32", 1, "failed", -1, false},
        {"show notes.txt --json --virtual-wall 2x1@64x32", 1, "failed", 2, false},
        {"show in.png --json", 3, "panel-not-found", -1, false},
        {"blank --json --virtual-wall 1x1@64x32", 0, "", 1, true},
        {"scan --json", 3, "", 0, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.arguments);
        const Outcome r = run(row.arguments);
        EXPECT_EQ(r.exitCode, row.exitCode) << r.err;
        QJsonParseError parsed{};
        const QJsonDocument doc = QJsonDocument::fromJson(QByteArray::fromStdString(r.out), &parsed);
        // The parser refuses text after the closing brace, so a stray message on standard output
        // or a second document would fail here.
        ASSERT_EQ(parsed.error, QJsonParseError::NoError) << "not one JSON document: " << r.out;
        const QJsonObject o = doc.object();
        // A missing error key reads as an empty object and then as an empty string, so this one
        // comparison also covers the rows that expect no error.
        EXPECT_EQ(o["error"].toObject()["code"].toString().toStdString(), row.error) << r.out;
        if (*row.error) {
            EXPECT_FALSE(o["error"].toObject()["message"].toString().isEmpty()) << r.out;
        }
        if (row.panels < 0) {
            EXPECT_FALSE(o.contains("panels")) << r.out;
            // The remaining checks read the list, so rows that must not have one stop here.
            continue;
        }
        const QJsonArray panels = o["panels"].toArray();
        EXPECT_EQ(panels.size(), row.panels) << r.out;
        for (const auto& p : panels) {
            EXPECT_EQ(p.toObject()["ok"].toBool(), row.ok) << r.out;
            // A panel that got a picture says how it was updated: whole, its first in this process.
            if (row.ok) {
                const QJsonObject update = p.toObject()["update"].toObject();
                EXPECT_EQ(update["kind"].toString(), "whole") << r.out;
                // A whole update carries one byte for each pixel of the panel: 64 x 32 = 2048. The
                // count is per panel, not for the wall of two.
                EXPECT_EQ(update["bytes"].toInt(), 64 * 32) << r.out;
                EXPECT_GT(update["busMs"].toDouble(), 0) << r.out;
            }
        }
    }
}

TEST_F(PanoraCli, BlankRefreshAndModes) {
    writePicture("in.png", 128, 32);
    // Every run writes the same w.png. A QImage made from it holds its pixels in memory, so shown
    // keeps the first picture while later runs overwrite the file.
    const std::string wall = " --virtual-wall 2x1@64x32 --wall-png w.png -q";
    ASSERT_EQ(run("show in.png" + wall).exitCode, 0);
    const QImage shown(QString::fromStdString((dir / "w.png").string()));
    ASSERT_EQ(run("blank --black" + wall).exitCode, 0);
    QImage black(QString::fromStdString((dir / "w.png").string()));
    // Both panels are sampled: x = 5 lies on panel 0, and x = 100 is past the border at 64, on
    // panel 1.
    EXPECT_EQ(black.convertToFormat(QImage::Format_Grayscale8).pixelColor(5, 5).value(), 0);
    EXPECT_EQ(black.convertToFormat(QImage::Format_Grayscale8).pixelColor(100, 30).value(), 0);
    // This run is given no picture. It has to bring back the one from the first show, although a
    // blank came in between, so a blank must not replace the remembered picture.
    const Outcome refresh = run("refresh" + wall);
    ASSERT_EQ(refresh.exitCode, 0) << refresh.err;
    EXPECT_TRUE(sameGrey(QImage(QString::fromStdString((dir / "w.png").string())), shown)) << "the last picture again";
    const Outcome modes = run("modes --virtual-wall 1x1@64x32");
    ASSERT_EQ(modes.exitCode, 0) << modes.err;
    EXPECT_NE(modes.out.find("(A2)"), std::string::npos) << modes.out;
    const Outcome temperature = run("temperature --set 30 --virtual-wall 2x1@64x32");
    ASSERT_EQ(temperature.exitCode, 0) << temperature.err;
    EXPECT_NE(temperature.out.find("average 30 C"), std::string::npos) << temperature.out;
    EXPECT_NE(temperature.out.find("1    1:   30 C"), std::string::npos) << "each panel by its ID: " << temperature.out;
    const Outcome json = run("temperature --json --virtual-wall 2x1@64x32");
    const QJsonArray panels = QJsonDocument::fromJson(QByteArray::fromStdString(json.out))["panels"].toArray();
    ASSERT_EQ(panels.size(), 2) << json.out;
    EXPECT_EQ(panels[1].toObject()["id"].toInt(), 1) << json.out;
}

TEST_F(PanoraCli, FlashUpgradeCompareAndRestore) {
    // Counts the backup files in the Log folder, or returns 0 when there is no folder yet. An
    // upgrade saves each panel's flash before it writes, so an unchanged count shows that a
    // refused command stopped before that step.
    auto backups = [&] {
        int n = 0;
        if (fs::exists(dir / "Log"))
            for (const auto& entry : fs::directory_iterator(dir / "Log"))
                n += entry.path().extension() == ".Bak";
        return n;
    };
    // Standard input is no terminal here, so a command that needs a confirmation must refuse at
    // once. Otherwise the test could hang at a prompt.
    const std::string wall = " --virtual-wall 2x1@64x32 </dev/null";
    write("empty.bin", "");
    // The firmware region takes 0x300000 bytes, so this file is too large by a single byte.
    std::ofstream(dir / "big.bin", std::ios::binary) << std::string(0x300001, '\x5A');
    std::ofstream(dir / "fw.bin", std::ios::binary) << std::string(0x18000, '\x3C');
    // Erased flash reads as 0xFF, so this file matches a region that nothing has been written to.
    std::ofstream(dir / "blank.bin", std::ios::binary) << std::string(0x1000, '\xFF');
    // A folder in place of a file exists but yields no bytes. It leads to the message about
    // reading, where none.bin leads to the one about opening.
    fs::create_directory(dir / "folder.bin");
    const Failure refusals[] = {
        {"empty file", "upgrade fw empty.bin --yes", 1, "empty.bin is empty; nothing was written"},
        {"missing file", "upgrade fw none.bin --yes", 1, "cannot open none.bin"},
        {"unreadable file", "upgrade lut folder.bin --yes", 1, "cannot read folder.bin"},
        {"larger than the region", "upgrade fw big.bin --yes", 1, "is larger than the firmware region of panel 0:"},
        {"no confirmation", "upgrade fw fw.bin", 2, "standard input is no terminal; add --yes"},
        {"no target", "upgrade fw.bin", 2, "upgrade takes fw or lut"},
        {"restore of a file without a record", "restore fw fw.bin --yes", 2,
         "fw.bin has no record beside it (fw.bin.json); name what it holds and its panel with --region fw|lut"},
        {"--force elsewhere", "upgrade fw fw.bin --force --yes", 2, "--panel, --region and --force belong to restore"},
        {"--region of no region", "restore fw fw.bin --region all --yes", 2, "--region takes fw or lut"},
    };
    for (const Failure& row : refusals) {
        SCOPED_TRACE(row.name);
        const Outcome r = run(row.arguments + wall);
        EXPECT_EQ(r.exitCode, row.exitCode) << r.err;
        EXPECT_NE(r.err.find(row.message), std::string::npos) << r.err;
        EXPECT_EQ(backups(), 0) << "no panel was touched";
    }

    const Outcome upgrade = run("upgrade fw fw.bin --yes" + wall);
    ASSERT_EQ(upgrade.exitCode, 0) << upgrade.err;
    EXPECT_NE(upgrade.out.find("0      0:      done     "), std::string::npos) << upgrade.out;
    // One backup for each of the two panels.
    EXPECT_EQ(backups(), 2);
    // Each run attaches new virtual panels, so the firmware written by the upgrade is gone again.
    // That is why blank.bin matches here and fw.bin does not.
    const Outcome json = run("compare fw blank.bin --json" + wall);
    EXPECT_EQ(json.exitCode, 0) << json.err << "a fresh virtual panel's flash is blank";
    EXPECT_NE(json.out.find("\"device\": \"1:\", \"ok\": true"), std::string::npos) << json.out;
    EXPECT_EQ(run("compare fw fw.bin" + wall).exitCode, 1) << "a fresh panel does not hold fw.bin";

    std::string backup;
    // The folder's order is not defined and it holds backups of both panels, so the one of panel 1
    // is picked by its name. The cases below rely on panel 1: --panel 0 must be the wrong
    // controller for it.
    for (const auto& entry : fs::directory_iterator(dir / "Log"))
        if (entry.path().filename().string().rfind("Panel_1_", 0) == 0 && entry.path().extension() == ".Bak")
            backup = entry.path().string();
    ASSERT_FALSE(backup.empty());
    // The record names panel 1 at its device path; each refusal comes before anything is written.
    const std::string record = readFile(backup + ".json");
    // Makes a copy of the backup whose record differs in one value and returns the copy's name.
    // The backup and its real record stay as they are for the last restore. If the text to replace
    // is not found, the expectation fails, since an unchanged record would test nothing.
    auto withRecord = [&](const std::string& from, const std::string& to) {
        std::string text = record;
        const size_t at = text.find(from);
        EXPECT_NE(at, std::string::npos) << text;
        if (at != std::string::npos)
            text.replace(at, from.size(), to);
        fs::copy_file(backup, dir / "copy.Bak", fs::copy_options::overwrite_existing);
        write("copy.Bak.json", text);
        return std::string("copy.Bak");
    };
    // Cuts a value out of the record as it is written there. The 4 stands for the two quotes, the
    // colon and the space: for crc32 the value starts 5 + 4 = 9 characters after the match. It
    // ends at the next comma or line end, so text values keep their quotes.
    auto field = [&](const std::string& name) {
        const size_t from = record.find("\"" + name + "\": ") + name.size() + 4;
        return record.substr(from, record.find_first_of(",\n", from) - from);
    };
    // Drops the quotes at both ends, because the path is also searched for in messages that print
    // it bare.
    const std::string path = field("devicePath").substr(1, field("devicePath").size() - 2);
    struct Case {
        const char* name;
        std::function<std::string()> arguments; // made as the case runs: the copies share a name
        int exitCode;
        std::string message;
    };
    // The upgrade has already left backups, so the refusals are held against this count and not
    // against 0.
    const int made = backups();
    // Each case breaks one thing that ties a backup to its place: region, panel ID, controller,
    // content or address. An absent panel gives 3 and a missing option 2; the other mismatches
    // give 1. In the address case 131072 is 0x20000, and the range up to 0x40000 shows that the
    // backup holds 0x20000 bytes, more than the 0x18000 of fw.bin.
    const Case cases[] = {
        {"a firmware backup as LUT", [&] { return "restore lut " + backup + " --yes"; }, 1,
         "holds the firmware region, not the LUT"},
        {"another panel ID", [&] { return "restore fw " + withRecord("\"panelId\": 1", "\"panelId\": 5") + " --yes"; },
         3,
         "belongs to panel 5, which is not on this wall; if it moved or got a new ID, name it with "
         "--panel ID"},
        {"--panel of another controller", [&] { return "restore fw " + backup + " --panel 0 --yes"; }, 1,
         "; if that controller moved there, add --force"},
        {"a changed CRC",
         [&] { return "restore fw " + withRecord("\"crc32\": " + field("crc32"), "\"crc32\": 12345") + " --yes"; }, 1,
         "but its record says"},
        {"another address",
         [&] { return "restore fw " + withRecord("\"address\": 0", "\"address\": 131072") + " --yes"; }, 1,
         "covers 0x20000 to 0x40000"},
        {"another device path", [&] { return "restore fw " + withRecord(path, "virtual-usb:bus9:port9") + " --yes"; },
         1, "the backup was read from the controller at virtual-usb:bus9:port9; panel 1 is at " + path},
        {"--force never takes another region", [&] { return "restore lut " + backup + " --force --yes"; }, 1,
         "holds the firmware region"},
        {"a backup without a record, unnamed", [&] { return "restore fw fw.bin --region fw --yes"; }, 2, "--panel ID"},
        {"a backup without a record, too long", [&] { return "restore fw big.bin --region fw --panel 1 --yes"; }, 1,
         "covers 0x0 to 0x300001 but the firmware region of panel 1 takes 0x0 to 0x300000"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Outcome r = run(c.arguments() + wall);
        EXPECT_EQ(r.exitCode, c.exitCode) << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        // The message has to tell the user that the flash is untouched, whatever the reason for
        // the refusal.
        EXPECT_NE(r.err.find("nothing was written"), std::string::npos) << r.err;
        EXPECT_EQ(backups(), made) << "no panel was touched";
    }

    // The same changed device path was refused above. With --force it goes through, but the user
    // is still told where the panel is now.
    const Outcome moved = run("restore fw " + withRecord(path, "virtual-usb:bus9:port9") + " --force --yes" + wall);
    EXPECT_EQ(moved.exitCode, 0) << moved.err;
    EXPECT_NE(moved.err.find("--force: panel 1 is now at " + path), std::string::npos) << moved.err;
    // The unchanged backup needs no --force: its device path still fits, because panel 1 gets the
    // same path in every run.
    const Outcome restore = run("restore fw " + backup + " --yes" + wall);
    EXPECT_EQ(restore.exitCode, 0) << restore.err;
    EXPECT_NE(restore.out.find("1      1:      done"), std::string::npos) << restore.out;
}

TEST_F(PanoraCli, PlayShowsTheListInTurnAndSkipsWhatItCannotOpen) {
    fs::create_directory(dir / "pictures");
    for (int i = 0; i < 4; ++i) {
        QImage picture(32, 32, QImage::Format_Grayscale8);
        picture.fill(i * 80);
        ASSERT_TRUE(
            picture.save(QString::fromStdString((dir / "pictures" / ("p" + std::to_string(i) + ".png")).string())));
    }
    write("pictures/bad.png", "not a picture");
    // Relative paths are the list's folder's; empty lines are no pictures.
    write("pictures/show.lst", "p2.png\r\nbad.png\r\n\r\n" + (dir / "pictures/p1.png").string() + "\r\np3.png\r\n");
    // The messages go to standard error, so they are merged into the pipe for grep. The pipeline's
    // exit code is grep's and says nothing about play, so only the text is compared. It fixes the
    // order, the skipped file and how paths are printed: relative ones with the list's folder in
    // front, absolute ones unchanged.
    Outcome r = run("play pictures/show.lst --once --interval 0.1 --virtual-wall 1x1@32x32 -v 2>&1 | "
                    "grep -E '^panora-cli: (showing|skipped)'");
    EXPECT_EQ(r.out, "panora-cli: showing pictures/p2.png\n"
                     "panora-cli: skipped pictures/bad.png: not a picture the image library can open\n"
                     "panora-cli: showing " +
                         (dir / "pictures/p1.png").string() +
                         "\n"
                         "panora-cli: showing pictures/p3.png\n");
    const QImage last(QString::fromStdString((dir / "panel0.png").string()));
    ASSERT_FALSE(last.isNull());
    // The list ends with p3, whose fill is 3 x 80 = 240. A margin of 8 cannot confuse it with the
    // neighbouring 160.
    EXPECT_NEAR(qGray(last.pixel(16, 16)), 240, 8) << "the last picture (of 0, 80, 160, 240) stays on the wall";

    // A folder: its pictures in name order.
    r = run("play pictures --once --interval 0.1 --virtual-wall 1x1@32x32 -v 2>&1 | grep -c '^panora-cli: showing'");
    // The folder also holds bad.png and show.lst, so 4 means that just p0 to p3 were shown.
    EXPECT_EQ(r.out, "4\n");

    // Nothing to show: exit 1, whether the list is empty or nothing opens.
    write("bad.lst", "pictures/bad.png\nmissing.png\n");
    // Both entries fail in different ways, one being no picture and the other missing. Skipping is
    // fine while something can be shown, but a list with nothing left is an error.
    r = run("play bad.lst --once --interval 0.1 --virtual-wall 1x1@32x32");
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find("bad.lst has no picture to show"), std::string::npos) << r.err;
    write("empty.lst", "\n");
    EXPECT_EQ(run("play empty.lst --virtual-wall 1x1@32x32").exitCode, 1);
    EXPECT_EQ(run("play none.lst --virtual-wall 1x1@32x32").exitCode, 1);
}

TEST_F(PanoraCli, PlayClearsTheWallBeforeEveryNthPicture) {
    for (int i = 0; i < 4; ++i) {
        QImage picture(32, 32, QImage::Format_Grayscale8);
        picture.fill(i * 60);
        ASSERT_TRUE(picture.save(QString::fromStdString((dir / ("p" + std::to_string(i) + ".png")).string())));
    }
    write("four.lst", "p0.png\np1.png\np2.png\np3.png\n");
    // The controllers' updates, counted in the log.
    int runs = 0;
    // Plays the four pictures once and returns how many display updates the controller logged. The
    // numbered log name keeps the counts of the three runs apart.
    auto updates = [this, &runs](const std::string& every) {
        const std::string name = "updates" + std::to_string(++runs) + ".log"; // --log appends
        const Outcome r =
            run("play four.lst --once --interval 0.1 --virtual-wall 1x1@32x32 --log " + name + " " + every);
        EXPECT_EQ(r.exitCode, 0) << r.err;
        const std::string log = readFile(dir / name);
        size_t count = 0;
        for (size_t at = log.find("UpdateDisplayArea: Mode"); at != std::string::npos;
             at = log.find("UpdateDisplayArea: Mode", at + 1))
            ++count;
        return count;
    };
    // The three runs differ only in the clearing option, so a difference in the counts comes from
    // the clears.
    const size_t none = updates(""), everyTwo = updates("--full-refresh-every 2"),
                 everyOne = updates("--full-refresh-every 1");
    EXPECT_EQ(none, 4u) << "one update a picture";
    ASSERT_GT(everyTwo, none) << "one clear, before the third picture";
    // The test does not fix how many updates one clear takes. If it were 2, the counts would be 4,
    // 6 and 4 + 3 x 2 = 10, and 10 - 4 equals 3 x (6 - 4). The first picture gets no clear in
    // either run.
    EXPECT_EQ(everyOne - none, 3 * (everyTwo - none)) << "clears before the second, third and fourth";
}

TEST_F(PanoraCli, PlayEndsOnSigtermAfterThePictureInFlight) {
    // Black and white are as far apart as greys can be, so a picture made of both would be noticed
    // below.
    QImage picture(32, 32, QImage::Format_Grayscale8);
    picture.fill(0);
    ASSERT_TRUE(picture.save(QString::fromStdString((dir / "a.png").string())));
    picture.fill(255);
    ASSERT_TRUE(picture.save(QString::fromStdString((dir / "b.png").string())));
    write("two.lst", "a.png\nb.png\n");
    // Shown in a loop until the signal; then exit 0 with a whole picture on the wall.
    const std::string script =
        "./panora-cli play two.lst --interval 0.1 --virtual-wall 1x1@32x32 -v 2>play.err & pid=$!; "
        "for i in $(seq 100); do [ $(grep -c '^panora-cli: showing' play.err) -ge 3 ] && break; sleep 0.1; done; "
        "kill -TERM $pid; wait $pid; echo $?";
    // run puts its text behind the program's name. A silent --version fills that place, and the
    // script follows in the same shell.
    const Outcome r = run("--version >/dev/null; " + script);
    EXPECT_EQ(r.out, "0\n");
    const QImage last(QString::fromStdString((dir / "panel0.png").string()));
    ASSERT_FALSE(last.isNull());
    // The signal may come during either picture, so both greys are right. What matters is that the
    // one in progress was finished.
    const int grey = qGray(last.pixel(16, 16));
    EXPECT_TRUE(grey == 0 || grey == 255) << "a whole picture, not a half-sent one: " << grey;
    EXPECT_NE(readFile(dir / "play.err").find("play done on 1 panel"), std::string::npos);

    // Outside its schedule the show blanks the wall once and waits.
    const time_t now = time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char window[32];
    // The window opens at the full hour two hours ahead, so at least one hour remains whatever the
    // minute. The remainder carries it over midnight: at 23:10 it is 01:00-02:00. The test
    // therefore never runs inside its own window.
    const int from = (local.tm_hour + 2) % 24, to = (local.tm_hour + 3) % 24;
    snprintf(window, sizeof(window), "%02d:00-%02d:00", from, to);
    // After the message, the script waits another 0.3 seconds, three times the interval. A player
    // that ignored the schedule would show a picture in that time and be caught by the check on
    // its messages.
    const std::string waiting =
        std::string("./panora-cli play two.lst --interval 0.1 --virtual-wall 1x1@32x32 -v --between ") + window +
        " 2>wait.err & pid=$!; "
        "for i in $(seq 100); do grep -q 'outside the schedule' wait.err && break; sleep 0.1; done; sleep 0.3; "
        "kill -TERM $pid; wait $pid; echo $?";
    EXPECT_EQ(run("--version >/dev/null; " + waiting).out, "0\n");
    const std::string err = readFile(dir / "wait.err");
    EXPECT_NE(err.find("outside the schedule: the wall is blank until it opens"), std::string::npos) << err;
    EXPECT_EQ(err.find("showing"), std::string::npos) << "no picture outside the window";
    // Blank means white here, 255, and the panel must still be white after the player has ended.
    EXPECT_EQ(qGray(QImage(QString::fromStdString((dir / "panel0.png").string())).pixel(16, 16)), 255) << "blank";
}
