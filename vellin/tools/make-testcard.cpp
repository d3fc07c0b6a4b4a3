// Draws the project's test card (a grey picture of a panel's size made of
// step bars, ramps, gradient discs, a wedge star and fine lines) and writes
// it as PNG. Run once; its output is shipped as assets/testcard.png.
//
//     make-testcard OUT.png [WIDTH HEIGHT]
#include "sim/Png.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <numbers>
#include <vector>

namespace {

// The panel shows 16 grey levels; most areas use them so that the card both
// shows them one by one and stays small as PNG.
uint8_t level16(double v) {
    const int level = std::clamp(static_cast<int>(v * 16.0), 0, 15);
    return static_cast<uint8_t>(level * 17);
}

class Canvas {
public:
    Canvas(int width, int height) : w(width), h(height), pixels(size_t(width) * height, 0xFF) {}
    uint8_t& at(int x, int y) { return pixels[size_t(y) * w + x]; }
    void fill(int x0, int y0, int x1, int y1, uint8_t v) {
        for (int y = std::max(0, y0); y < std::min(h, y1); ++y)
            for (int x = std::max(0, x0); x < std::min(w, x1); ++x)
                at(x, y) = v;
    }
    int w, h;
    std::vector<uint8_t> pixels;
};

void stepBars(Canvas& c, int top, int bottom) {
    for (int x = 0; x < c.w; ++x) {
        const uint8_t v = static_cast<uint8_t>(x * 16 / c.w * 17);
        for (int y = top; y < bottom; ++y)
            c.at(x, y) = v;
    }
}

// Full 256 levels: shows what the 16-level diffusion makes of a smooth ramp.
void smoothRamp(Canvas& c, int top, int bottom) {
    for (int x = 0; x < c.w; ++x) {
        const uint8_t v = static_cast<uint8_t>(255 - x * 255 / (c.w - 1));
        for (int y = top; y < bottom; ++y)
            c.at(x, y) = v;
    }
}

void radialDisc(Canvas& c, int cx, int cy, int r) {
    for (int y = cy - r; y <= cy + r; ++y)
        for (int x = cx - r; x <= cx + r; ++x) {
            const double d = std::hypot(x - cx, y - cy) / r;
            if (d <= 1.0 && x >= 0 && y >= 0 && x < c.w && y < c.h)
                c.at(x, y) = level16(d);
        }
}

void conicDisc(Canvas& c, int cx, int cy, int r) {
    for (int y = cy - r; y <= cy + r; ++y)
        for (int x = cx - r; x <= cx + r; ++x) {
            if (std::hypot(x - cx, y - cy) > r || x < 0 || y < 0 || x >= c.w || y >= c.h)
                continue;
            const double a = (std::atan2(y - cy, x - cx) + std::numbers::pi) / (2 * std::numbers::pi);
            c.at(x, y) = level16(a);
        }
}

// Black and white wedges that meet in the centre: resolution shows where they blur.
void wedgeStar(Canvas& c, int cx, int cy, int r, int wedges) {
    for (int y = cy - r; y <= cy + r; ++y)
        for (int x = cx - r; x <= cx + r; ++x) {
            if (std::hypot(x - cx, y - cy) > r || x < 0 || y < 0 || x >= c.w || y >= c.h)
                continue;
            const double a = (std::atan2(y - cy, x - cx) + std::numbers::pi) / (2 * std::numbers::pi);
            c.at(x, y) = static_cast<int>(a * wedges * 2) % 2 ? 0x00 : 0xFF;
        }
}

// Line pairs of 1, 2 and 4 pixels, horizontal above vertical.
void finePatterns(Canvas& c, int x0, int y0, int size) {
    const int cell = size / 3;
    for (int i = 0; i < 3; ++i) {
        const int period = 1 << i;
        const int left = x0 + i * cell;
        for (int y = y0; y < y0 + cell; ++y)
            for (int x = left; x < left + cell - 8; ++x)
                c.at(x, y) = (y - y0) / period % 2 ? 0x00 : 0xFF;
        for (int y = y0 + cell; y < y0 + 2 * cell - 8; ++y)
            for (int x = left; x < left + cell - 8; ++x)
                c.at(x, y) = (x - left) / period % 2 ? 0x00 : 0xFF;
        for (int y = y0 + 2 * cell; y < y0 + 3 * cell - 8; ++y)
            for (int x = left; x < left + cell - 8; ++x)
                c.at(x, y) = ((x - left) / (4 * period) + (y - y0) / (4 * period)) % 2 ? 0x00 : 0xFF;
    }
}

void frame(Canvas& c, int band) {
    c.fill(0, 0, c.w, 3, 0);
    c.fill(0, band, c.w, band + 3, 0); // the last bar is as white as the paper
    c.fill(0, c.h - 3, c.w, c.h, 0);
    c.fill(0, 0, 3, c.h, 0);
    c.fill(c.w - 3, 0, c.w, c.h, 0);
    // A black triangle at the top left of the middle shows which way is up.
    const int s = std::min(c.w, c.h) / 12;
    for (int y = 0; y < s; ++y)
        c.fill(0, band + y, s - y, band + y + 1, 0);
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 2 && argc != 4) {
        fprintf(stderr, "usage: make-testcard OUT.png [WIDTH HEIGHT]\n");
        return 2;
    }
    const int width = argc == 4 ? atoi(argv[2]) : 1872;
    const int height = argc == 4 ? atoi(argv[3]) : 1404;
    if (width < 64 || height < 64 || width > 8192 || height > 8192) {
        fprintf(stderr, "make-testcard: the size must be 64 to 8192 pixels a side\n");
        return 2;
    }

    Canvas c(width, height);
    const int band = height / 7;
    stepBars(c, 0, band);
    smoothRamp(c, height - band, height);

    const int middle = height - 2 * band;
    const int r = std::min(width / 8, middle / 2) - 16;
    const int cy = band + middle / 2;
    radialDisc(c, width / 8, cy, r);
    conicDisc(c, width * 3 / 8, cy, r);
    wedgeStar(c, width * 5 / 8, cy, r, 36);
    finePatterns(c, width * 3 / 4 + 16, cy - r, 2 * r);
    frame(c, band);

    if (!sim::writePng(argv[1], width, height, 1, c.pixels.data())) {
        fprintf(stderr, "make-testcard: cannot write %s\n", argv[1]);
        return 1;
    }
    printf("make-testcard: %s, %d x %d\n", argv[1], width, height);
    return 0;
}
