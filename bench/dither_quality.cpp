// How close each dither comes to its source, by the tone error of
// Tonemetric.h, on four pictures made here: a ramp, a photograph-like scene,
// a page of text with a photograph, and the test card. Also how much worse
// the tone is near panel borders on a 3 x 2 wall (whole-wall dithering
// against each panel on its own), and, with an output folder, crops of each
// dither for the README.
//
//   bench_dither_quality [TESTCARD.png] [OUTPUT-FOLDER]
#include "bench/Tonemetric.h"
#include "common/Buffertools.h"
#include "common/Dithertools.h"
#include "vellin/api/Vellinapis.h"

#include <QFont>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

namespace {

using tonemetric::Grey;
using tonemetric::Ramp;

Grey FromQImage(const QImage& image) {
    const QImage g = image.convertToFormat(QImage::Format_Grayscale8);
    Grey out{g.width(), g.height(), std::vector<uint8_t>(size_t(g.width()) * size_t(g.height()))};
    for (int y = 0; y < g.height(); ++y)
        std::copy_n(g.constScanLine(y), g.width(), &out.pixels[size_t(y) * size_t(g.width())]);
    return out;
}

QImage ToQImage(const Grey& g) {
    QImage image(g.width, g.height, QImage::Format_Grayscale8);
    for (int y = 0; y < g.height; ++y)
        std::copy_n(&g.pixels[size_t(y) * size_t(g.width)], g.width, image.scanLine(y));
    return image;
}

// A landscape: a sky brightening to the horizon, a sun, hills with grass
// texture, a tree with leaves, a lake with ripples; mostly mid and dark tones.
Grey Scene(int width, int height) {
    QImage image(width, height, QImage::Format_Grayscale8);
    std::mt19937 rng(42);
    std::normal_distribution<double> grain(0, 1);
    for (int y = 0; y < height; ++y) {
        uint8_t* row = image.scanLine(y);
        for (int x = 0; x < width; ++x) {
            const double u = double(x) / width, v = double(y) / height;
            const double hill = 0.55 + 0.08 * std::sin(u * 7.0) + 0.04 * std::sin(u * 17.0 + 1);
            double g;
            if (v < hill)
                g = 120 + 90 * v / hill; // sky
            else if (v < 0.85)
                g = 70 - 40 * (v - hill) + 18 * std::sin(x * 0.9) * std::sin(y * 1.3) + 8 * grain(rng); // grass
            else
                g = 60 + 30 * std::sin(y * 0.5 + std::sin(x * 0.05) * 3) + 5 * grain(rng); // water
            const double sx = u - 0.75, sy = v - 0.2;
            if (sx * sx + sy * sy < 0.004)
                g = 250;
            const double tx = (u - 0.3) / 0.12, ty = (v - 0.42) / 0.16;
            if (tx * tx + ty * ty < 1)
                g = 35 + 25 * std::abs(std::sin(x * 0.7 + y * 0.3)) + 10 * grain(rng); // leaves
            if (std::abs(u - 0.3) < 0.012 && v > 0.5 && v < 0.72)
                g = 25; // trunk
            row[x] = static_cast<uint8_t>(std::clamp(g, 0.0, 255.0));
        }
    }
    return FromQImage(image);
}

// A page: a heading, paragraphs in black on white, and the scene as a photograph.
Grey Page(int width, int height, const Grey& photo) {
    QImage image(width, height, QImage::Format_Grayscale8);
    image.fill(255);
    QPainter p(&image);
    QFont heading("Liberation Sans");
    heading.setPixelSize(56);
    heading.setBold(true);
    p.setFont(heading);
    p.drawText(QRect(60, 40, width - 120, 80), Qt::AlignLeft, "Departures and the weather");
    QFont body("Liberation Sans");
    body.setPixelSize(22);
    p.setFont(body);
    const QString text = "The 8:14 to the harbour leaves from platform 2. Light rain in the afternoon, "
                         "clearing towards evening; wind from the west at 20 km/h. The library is open "
                         "until nine. Small type: 0123456789 ABCDEFGHIJKLMNOPQRSTUVWXYZ abcdefghijklmnopqrstuvwxyz.";
    for (int i = 0; i < 5; ++i)
        p.drawText(QRect(60, 150 + i * 90, width / 2 - 90, 90), Qt::TextWordWrap, text);
    p.drawImage(QRect(width / 2, 150, width / 2 - 60, (width / 2 - 60) * 3 / 4), ToQImage(photo));
    p.end();
    return FromQImage(image);
}

struct Dither {
    const char* name;
    uint32_t algorithm;
};
constexpr Dither kDithers[] = {{"floyd-steinberg", IDA_FLOYD_STEINBERG},
                               {"atkinson", IDA_ATKINSON},
                               {"burkes", IDA_BURKES},
                               {"stucki", IDA_STUCKI},
                               {"sierra-lite", IDA_SIERRA_LITE},
                               {"bayer4", IDA_BAYER4},
                               {"bayer8", IDA_BAYER8},
                               {"bayer16", IDA_BAYER16},
                               {"blue-noise", IDA_BLUE_NOISE},
                               {"quantise", IDA_QUANTISE}};

Grey Own(Grey g, uint32_t algorithm, uint32_t levels, uint32_t flags = 0) {
    const _TDITHER_PARAM_DATA p{algorithm, flags, levels, nullptr};
    DitherGreyPicture(g.pixels.data(), g.width, g.height, g.width, p);
    return g;
}

// The library's FreeImage Floyd-Steinberg to one bit, as the panels did it.
Grey FreeImageOneBit(const Grey& g) {
    IMGHANDLE image = IMGAPICreateImage();
    IMGAPIResample(image, g.width, g.height, 8);
    for (int y = 0; y < g.height; ++y)
        std::copy_n(&g.pixels[size_t(y) * size_t(g.width)], g.width, IMGAPIGetScanLine(image, y));
    IMGAPIDitherFloydSteinberg(image);
    Grey out = g;
    for (int y = 0; y < g.height; ++y) {
        const uint8_t* row = IMGAPIGetScanLine(image, y);
        for (int x = 0; x < g.width; ++x)
            out.at(x, y) = (row[x / 8] >> (7 - x % 8)) & 1 ? 255 : 0;
    }
    IMGAPIReleaseImage(image);
    return out;
}

// Each panel of a cols x rows wall diffused on its own by the controller's
// 16-level rule, as the panels did it.
Grey PerPanel16(const Grey& g, int cols, int rows) {
    Grey out = g;
    const int pw = g.width / cols, ph = g.height / rows;
    std::vector<uint8_t> part(size_t(pw) * size_t(ph));
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < cols; ++c) {
            for (int y = 0; y < ph; ++y)
                std::copy_n(&g.pixels[size_t(r * ph + y) * size_t(g.width) + size_t(c * pw)], pw,
                            &part[size_t(y) * size_t(pw)]);
            FIBErrorDiffusion16(part.data(), pw, ph);
            for (int y = 0; y < ph; ++y)
                std::copy_n(&part[size_t(y) * size_t(pw)], pw,
                            &out.pixels[size_t(r * ph + y) * size_t(g.width) + size_t(c * pw)]);
        }
    return out;
}

// The mean error in 16-pixel bands across the panel borders, and elsewhere.
void SeamRatio(const Grey& source, const Grey& output, int cols, int rows, double& border, double& inside) {
    const std::vector<double> e = tonemetric::ErrorMap(source, output);
    const int pw = source.width / cols, ph = source.height / rows;
    auto near = [](int v, int period, int limit) {
        for (int b = period; b < limit; b += period)
            if ((v < b ? b - 1 - v : v - b) < 8) // 0 for the two pixels that meet
                return true;
        return false;
    };
    double sums[2] = {0, 0}, counts[2] = {0, 0};
    for (int y = 0; y < source.height; ++y)
        for (int x = 0; x < source.width; ++x) {
            const bool atBorder = near(x, pw, source.width) || near(y, ph, source.height);
            sums[atBorder] += e[size_t(y) * size_t(source.width) + size_t(x)];
            counts[atBorder] += 1;
        }
    border = sums[1] / counts[1];
    inside = sums[0] / counts[0];
}

// Pictures side by side, `columns` to a row, each with its label above.
QImage Sheet(const std::vector<std::pair<std::string, QImage>>& cells, int columns) {
    int w = 0, h = 0;
    for (const auto& cell : cells)
        w = std::max(w, cell.second.width()), h = std::max(h, cell.second.height());
    constexpr int label = 22, gap = 8;
    const int rows = (int(cells.size()) + columns - 1) / columns;
    QImage sheet(columns * (w + gap) + gap, rows * (h + label + gap) + gap, QImage::Format_Grayscale8);
    sheet.fill(200); // so that a white wall shows where it ends
    QPainter p(&sheet);
    QFont font("Liberation Sans");
    font.setPixelSize(15);
    p.setFont(font);
    for (size_t i = 0; i < cells.size(); ++i) {
        const int x = gap + int(i % size_t(columns)) * (w + gap),
                  y = gap + int(i / size_t(columns)) * (h + label + gap);
        p.drawText(QRect(x, y, w, label), Qt::AlignLeft | Qt::AlignVCenter, QString::fromStdString(cells[i].first));
        p.drawImage(x, y + label, cells[i].second);
    }
    p.end();
    return sheet;
}

} // namespace

int main(int argc, char** argv) {
    QGuiApplication app(argc, argv);
    // The tone error of any output, e.g. another program's dither of a picture written here.
    if (argc == 4 && std::string(argv[1]) == "--score") {
        const QImage source(argv[2]), output(argv[3]);
        if (source.isNull() || output.isNull() || source.size() != output.size()) {
            fprintf(stderr, "--score needs two pictures of one size\n");
            return 2;
        }
        printf("%.2f\n", tonemetric::ToneError(FromQImage(source), FromQImage(output)));
        return 0;
    }
    // --steps OUT.png: a chart of the 16 codes a panel is sent, to measure what its glass shows.
    if (argc == 3 && std::string(argv[1]) == "--steps") {
        QImage chart(1600, 1200, QImage::Format_Grayscale8);
        QPainter p(&chart);
        QFont font("Liberation Sans");
        font.setPixelSize(48);
        p.setFont(font);
        for (int k = 0; k < 16; ++k) {
            const QRect patch((k % 4) * 400, (k / 4) * 300, 400, 300);
            p.fillRect(patch, QColor(17 * k, 17 * k, 17 * k));
            // The code's number in the corner, in the level farthest from the patch.
            p.setPen(k < 8 ? Qt::white : Qt::black);
            p.drawText(patch.adjusted(16, 8, -16, -8), Qt::AlignLeft | Qt::AlignTop, QString::number(17 * k));
        }
        p.end();
        return chart.save(argv[2]) ? 0 : 1;
    }
    // --sheet OUT.png LABEL=PICTURE ...: the pictures in a row, labelled.
    if (argc > 3 && std::string(argv[1]) == "--sheet") {
        std::vector<std::pair<std::string, QImage>> cells;
        for (int i = 3; i < argc; ++i) {
            const std::string arg = argv[i];
            const size_t eq = arg.find('=');
            cells.push_back({arg.substr(0, eq), QImage(QString::fromStdString(arg.substr(eq + 1)))});
        }
        return Sheet(cells, int(cells.size())).save(argv[2]) ? 0 : 1;
    }
    const std::string testcard = argc > 1 ? argv[1] : "assets/testcard.png";
    const std::string out = argc > 2 ? argv[2] : "";
    const Grey scene = Scene(1600, 1200);
    struct Picture {
        const char* name;
        Grey grey;
    };
    std::vector<Picture> pictures{{"ramp", Ramp(1600, 300)}, {"photo", scene}, {"page", Page(1600, 1200, scene)}};
    QImage card(QString::fromStdString(testcard));
    if (!card.isNull())
        pictures.push_back({"testcard", FromQImage(card)});
    else
        fprintf(stderr, "no test card at %s; it is left out\n", testcard.c_str());

    printf("Tone error (mean |difference| in linear light, 0..255, after a Gaussian blur of sigma 1.5)\n\n");
    printf("%-22s", "dither");
    for (const Picture& p : pictures)
        printf(" %9s-1bit %9s-16", p.name, p.name);
    printf("\n");
    for (const Dither& d : kDithers) {
        printf("%-22s", d.name);
        for (const Picture& p : pictures)
            printf(" %14.2f %12.2f", tonemetric::ToneError(p.grey, Own(p.grey, d.algorithm, 2)),
                   tonemetric::ToneError(p.grey, Own(p.grey, d.algorithm, 16)));
        printf("\n");
    }
    printf("%-22s", "serpentine f-s");
    for (const Picture& p : pictures)
        printf(" %14.2f %12.2f", tonemetric::ToneError(p.grey, Own(p.grey, IDA_FLOYD_STEINBERG, 2, IDF_SERPENTINE)),
               tonemetric::ToneError(p.grey, Own(p.grey, IDA_FLOYD_STEINBERG, 16, IDF_SERPENTINE)));
    printf("\n%-22s", "f-s, encoded values");
    for (const Picture& p : pictures)
        printf(" %14.2f %12.2f", tonemetric::ToneError(p.grey, Own(p.grey, IDA_FLOYD_STEINBERG, 2, IDF_ENCODED)),
               tonemetric::ToneError(p.grey, Own(p.grey, IDA_FLOYD_STEINBERG, 16, IDF_ENCODED)));
    printf("\n%-22s", "before: FreeImage / row");
    for (const Picture& p : pictures) {
        Grey row16 = p.grey;
        FIBErrorDiffusion16(row16.pixels.data(), row16.width, row16.height);
        printf(" %14.2f %12.2f", tonemetric::ToneError(p.grey, FreeImageOneBit(p.grey)),
               tonemetric::ToneError(p.grey, row16));
    }
    printf("\n\n(before: one bit by FreeImage's Floyd-Steinberg on the encoded values; 16 levels by the\n"
           "controller's row rule, carry kept inside each row, first and last column and last row left.)\n");

    // Seams: a 3 x 2 wall of 1200 x 825 panels.
    printf("\nSeams on a 3 x 2 wall of 1200 x 825 panels, 16 levels: error within 8 px of a panel border / "
           "elsewhere\n");
    const Grey wallRamp = Ramp(3600, 1650);
    Grey wallPhoto = FromQImage(ToQImage(scene).scaled(3600, 1650));
    for (const auto& [name, source] : {std::pair<const char*, const Grey&>{"ramp", wallRamp}, {"photo", wallPhoto}}) {
        double border = 0, inside = 0;
        SeamRatio(source, Own(source, IDA_FLOYD_STEINBERG, 16), 3, 2, border, inside);
        printf("  %-6s whole wall (floyd-steinberg): %.3f / %.3f = %.2f\n", name, border, inside, border / inside);
        SeamRatio(source, PerPanel16(source, 3, 2), 3, 2, border, inside);
        printf("  %-6s each panel on its own (before): %.3f / %.3f = %.2f\n", name, border, inside, border / inside);
    }

    if (!out.empty()) {
        for (const Picture& p : pictures)
            ToQImage(p.grey).save(QString::fromStdString(out + "/" + p.name + ".png"));
        // Sheets for the README: a crop of the photograph (its tree) and of
        // the test card (its wedges and fine lines) under every dither.
        std::vector<std::pair<std::string, QRect>> crops{{"photo", QRect(560, 520, 300, 220)}};
        if (pictures.size() > 3)
            crops.push_back(
                {"testcard", QRect(0, 0, 300, 220)
                                 .translated(pictures[3].grey.width / 2 - 150, pictures[3].grey.height / 2 - 110)});
        for (uint32_t levels : {2u, 16u}) {
            std::vector<std::pair<std::string, QImage>> cells;
            auto add = [&](const std::string& label, auto dither) {
                for (const auto& [name, rect] : crops) {
                    const Grey& g = name == "photo" ? pictures[1].grey : pictures[3].grey;
                    cells.push_back({label, ToQImage(dither(g)).copy(rect)});
                }
            };
            add("source", [](const Grey& g) { return g; });
            if (levels == 2)
                add("before (FreeImage)", [](const Grey& g) { return FreeImageOneBit(g); });
            else
                add("before (per row)", [](const Grey& g) {
                    Grey r = g;
                    FIBErrorDiffusion16(r.pixels.data(), r.width, r.height);
                    return r;
                });
            for (const Dither& d : kDithers)
                add(d.name, [&](const Grey& g) { return Own(g, d.algorithm, levels); });
            const std::string file = out + (levels == 2 ? "/dithers-1bit.png" : "/dithers-16.png");
            Sheet(cells, int(crops.size()) * 2).save(QString::fromStdString(file));
        }
        printf("\nsheets written to %s\n", out.c_str());
    }
    return 0;
}
