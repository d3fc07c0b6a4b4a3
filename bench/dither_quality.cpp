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

Grey Ramp(int width, int height) {
    Grey g{width, height, std::vector<uint8_t>(size_t(width) * size_t(height))};
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            g.at(x, y) = static_cast<uint8_t>(x * 255 / (width - 1));
    return g;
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
    double sums[2] = {0, 0};
    double counts[2] = {0, 0};
    for (int y = 0; y < source.height; ++y)
        for (int x = 0; x < source.width; ++x) {
            auto near = [](int v, int period, int limit) {
                for (int b = period; b < limit; b += period)
                    if (std::abs(v - b) < 8 || std::abs(v - (b - 1)) < 8)
                        return true;
                return false;
            };
            // The picture's own edges are not borders between panels.
            const bool atBorder = near(x, pw, source.width) || near(y, ph, source.height);
            sums[atBorder] += e[size_t(y) * size_t(source.width) + size_t(x)];
            counts[atBorder] += 1;
        }
    border = sums[1] / counts[1];
    inside = sums[0] / counts[0];
}

void SaveCrop(const Grey& g, const std::string& file, QRect crop) {
    ToQImage(g).copy(crop).save(QString::fromStdString(file));
}

} // namespace

int main(int argc, char** argv) {
    QGuiApplication app(argc, argv);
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
        // Crops for the README: the test card's wedges and the photograph's tree.
        const QRect photoCrop(320, 440, 400, 300);
        SaveCrop(scene, out + "/photo-source.png", photoCrop);
        for (const Dither& d : kDithers)
            for (uint32_t levels : {2u, 16u})
                SaveCrop(Own(scene, d.algorithm, levels),
                         out + "/photo-" + d.name + (levels == 2 ? "-1bit" : "-16") + ".png", photoCrop);
        SaveCrop(FreeImageOneBit(scene), out + "/photo-before-1bit.png", photoCrop);
        printf("\ncrops written to %s\n", out.c_str());
    }
    return 0;
}
