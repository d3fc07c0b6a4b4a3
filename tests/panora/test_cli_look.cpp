// How pictures look on the wall, through panora-cli on virtual panels: the
// fits keep the aspect ratio, every pixel of every panel is one of its levels,
// no border shows, and panels whose glass differs come out alike.
#include "tests/panora/CliFixture.h"

#include "bench/Tonemetric.h"

#include <QImage>
#include <QPainter>

#include <gtest/gtest.h>

#include <cmath>
#include <set>
#include <string>

using namespace cli_test;

namespace {

QImage load(const fs::path& path) {
    return QImage(QString::fromStdString(path.string())).convertToFormat(QImage::Format_Grayscale8);
}

tonemetric::Grey toGrey(const QImage& image) {
    const QImage g = image.convertToFormat(QImage::Format_Grayscale8);
    tonemetric::Grey out{g.width(), g.height(), std::vector<uint8_t>(size_t(g.width()) * size_t(g.height()))};
    for (int y = 0; y < g.height(); ++y)
        std::copy_n(g.constScanLine(y), g.width(), &out.pixels[size_t(y) * size_t(g.width())]);
    return out;
}

class Look : public PanoraCli {
protected:
    void save(const QImage& picture, const std::string& name) {
        ASSERT_TRUE(picture.save(QString::fromStdString((dir / name).string()), "PNG"));
    }
};

} // namespace

TEST_F(Look, FitsKeepTheAspectRatio) {
    // A wall of 200 x 75; pictures in a level of the panels, so no dither changes them.
    QImage wide(300, 100, QImage::Format_Grayscale8), tall(100, 300, QImage::Format_Grayscale8);
    wide.fill(68);
    tall.fill(68);
    save(wide, "wide.png");
    save(tall, "tall.png");
    const struct {
        const char* picture;
        const char* fit;
        QRect inked;
    } kCases[] = {
        {"wide.png", "", QRect(0, 4, 200, 67)}, // contain by default: 300:100 at 200 x 67
        {"wide.png", "contain", QRect(0, 4, 200, 67)},
        {"tall.png", "contain", QRect(87, 0, 25, 75)}, // 100:300 at 25 x 75, centred
        {"wide.png", "cover", QRect(0, 0, 200, 75)},   // every pixel covered
        {"tall.png", "cover", QRect(0, 0, 200, 75)},
        {"tall.png", "scale", QRect(0, 0, 200, 75)}, // stretched, as asked
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(std::string(c.picture) + " " + c.fit);
        const std::string fit = *c.fit ? std::string(" --fit ") + c.fit : "";
        const Outcome r =
            run(std::string("show ") + c.picture + fit + " --virtual-wall 2x1@100x75 --wall-png w.png -q");
        ASSERT_EQ(r.exitCode, 0) << r.err;
        const QImage wall = load(dir / "w.png");
        EXPECT_EQ(inked(wall), c.inked);
        // Inside the picture nothing but its grey: a cover has no seam of background.
        const QRect box = inked(wall);
        for (int y = box.top(); y <= box.bottom(); ++y)
            for (int x = box.left(); x <= box.right(); ++x)
                ASSERT_EQ(wall.constScanLine(y)[x], 68) << x << ", " << y;
    }
    const Outcome bad = run("show wide.png --fit stretch --virtual-wall 1x1 -q");
    EXPECT_EQ(bad.exitCode, 2);
    EXPECT_NE(bad.err.find("--fit takes contain, cover"), std::string::npos) << bad.err;
}

// Every pixel of every panel, borders included, is one of the levels the
// panel is sent in, for every dither and level count.
TEST_F(Look, EveryPixelOfEveryPanelIsALevel) {
    save(scene(360, 160), "scene.png");
    for (const char* dither : {"floyd-steinberg", "atkinson", "burkes", "stucki", "sierra-lite", "blue-noise", "bayer4",
                               "bayer8", "bayer16", "quantise"})
        for (const char* levels : {":1bit", ":16", ""}) {
            SCOPED_TRACE(std::string(dither) + levels);
            const Outcome r = run(std::string("show scene.png --dither ") + dither + levels +
                                  (std::string(dither) == "atkinson" ? " --serpentine" : "") +
                                  " --virtual-wall 3x2@120x80 --wall-png w.png -q");
            ASSERT_EQ(r.exitCode, 0) << r.err;
            // Without a suffix the controller's default mode is grey: 16 levels.
            const bool oneBit = std::string(levels) == ":1bit";
            for (int i = 0; i < 6; ++i) {
                const QImage panel = load(dir / ("panel" + std::to_string(i) + ".png"));
                ASSERT_EQ(panel.size(), QSize(120, 80));
                std::set<int> seen;
                for (int y = 0; y < 80; ++y)
                    for (int x = 0; x < 120; ++x) {
                        const int v = panel.constScanLine(y)[x];
                        ASSERT_TRUE(oneBit ? (v == 0 || v == 255) : v % 17 == 0)
                            << "panel " << i << " at " << x << ", " << y << ": " << v;
                        seen.insert(v);
                    }
                // The nearest level alone may leave a dark part all black in one bit.
                if (std::string(dither) != "quantise") {
                    EXPECT_GT(seen.size(), 1u) << "panel " << i << " holds a picture";
                }
            }
        }
}

// The tone error near panel borders is no larger than elsewhere once the
// wall is dithered as one picture; each panel on its own shows its borders.
TEST_F(Look, NoBorderShows) {
    QImage ramp(360, 160, QImage::Format_Grayscale8);
    for (int y = 0; y < 160; ++y)
        for (int x = 0; x < 360; ++x)
            ramp.scanLine(y)[x] = static_cast<uint8_t>((x * 255 / 359 + y * 40 / 159) * 200 / 295 + 20);
    const QImage photo = scene(360, 160);
    save(ramp, "ramp.png");
    save(photo, "photo.png");
    auto borderRatio = [&](const QImage& source, const std::string& arguments) {
        const Outcome r = run(arguments + " --virtual-wall 3x2@120x80 --wall-png w.png -q");
        EXPECT_EQ(r.exitCode, 0) << r.err;
        const std::vector<double> e = tonemetric::ErrorMap(toGrey(source), toGrey(load(dir / "w.png")));
        double sum[2] = {0, 0}, count[2] = {0, 0};
        for (int y = 0; y < 160; ++y)
            for (int x = 0; x < 360; ++x) {
                const bool border = std::abs(x - 120) < 8 || std::abs(x - 239) < 8 || std::abs(x - 240) < 8 ||
                                    std::abs(x - 119) < 8 || std::abs(y - 80) < 8 || std::abs(y - 79) < 8;
                sum[border] += e[size_t(y) * 360 + size_t(x)];
                count[border] += 1;
            }
        return (sum[1] / count[1]) / (sum[0] / count[0]);
    };
    for (const auto& [name, picture] : {std::pair<const char*, QImage>{"ramp.png", ramp}, {"photo.png", photo}}) {
        SCOPED_TRACE(name);
        EXPECT_LE(borderRatio(picture, std::string("show ") + name), 1.1);
        EXPECT_GT(borderRatio(picture, std::string("show ") + name + " --dither grey"), 1.1)
            << "each panel dithered on its own leaves its borders";
    }
}

TEST_F(Look, LocalThresholdOfAMidGreyPhotograph) {
    save(scene(200, 150), "photo.png");
    const Outcome r = run("show photo.png --dither local-threshold --virtual-wall 1x1@200x150 --wall-png w.png -q");
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const QImage wall = load(dir / "w.png");
    int white = 0;
    for (int y = 0; y < 150; ++y)
        for (int x = 0; x < 200; ++x)
            white += wall.constScanLine(y)[x] == 255;
    EXPECT_GT(white, 200 * 150 / 10) << "not all black";
    EXPECT_LT(white, 200 * 150 * 9 / 10) << "not all white";
}

// Two panels whose glass shows different ramps, described in the layout:
// a flat grey comes out at the same reflectance on both.
TEST_F(Look, PanelsWithMeasuredRampsComeOutAlike) {
    const std::string dark = "10,22,35,48,61,74,87,100,113,126,139,152,165,178,191,204";
    const std::string light = "30,45,60,75,90,105,120,135,150,165,180,195,210,225,240,255";
    write("panels.ini",
          "[Wall]\nPanels=2\n[Panel0]\nWidth=100\nHeight=80\nPanelIndex=0\nPng=panel0.png\nGreyLevels=" + dark +
              "\n[Panel1]\nWidth=100\nHeight=80\nPanelIndex=1\nPng=panel1.png\nGreyLevels=" + light + "\n");
    const std::string group = "[GROUP_00]\nPanel No=2\nPanel_0000=0\nPanel_0001=1\n";
    write("measured.pis", "[SYSTEM]\nPanel No=2\nGroup No=1\n[PANEL_0000]\nPanel ID=0\nGrey Levels=" + dark +
                              "\n[PANEL_0001]\nPanel ID=1\nLeft=100\nGrey Levels=" + light + "\n" + group);
    write("ideal.pis",
          "[SYSTEM]\nPanel No=2\nGroup No=1\n[PANEL_0000]\nPanel ID=0\n[PANEL_0001]\nPanel ID=1\nLeft=100\n" + group);
    QImage flat(200, 80, QImage::Format_Grayscale8);
    flat.fill(128);
    save(flat, "flat.png");
    auto difference = [&](const char* layoutFile) {
        const Outcome r =
            run(std::string("show flat.png --layout ") + layoutFile + " --virtual panels.ini --wall-png w.png -q");
        EXPECT_EQ(r.exitCode, 0) << r.err;
        const QImage wall = load(dir / "w.png");
        EXPECT_EQ(wall.size(), QSize(200, 80));
        double mean[2] = {0, 0};
        for (int y = 0; y < 80; ++y)
            for (int x = 0; x < 200; ++x)
                mean[x >= 100] += std::pow(wall.constScanLine(y)[x] / 255.0, 2.2) / 8000;
        return std::abs(mean[0] - mean[1]);
    };
    EXPECT_LT(difference("measured.pis"), 0.01);
    EXPECT_GT(difference("ideal.pis"), 0.03) << "without the ramps the panels differ";
}
