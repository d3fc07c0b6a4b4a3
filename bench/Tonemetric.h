// The tone error of a dithered picture: the mean absolute difference, in
// linear light on a 0..255 scale, between the source and the output after
// both are blurred with a Gaussian of sigma 1.5 pixels (a stand-in for the
// eye at viewing distance). Grey values are taken to linear light by the 2.2
// power; `shown` maps an output byte to the grey the glass shows for it.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <vector>

namespace tonemetric {

struct Grey {
    int width = 0, height = 0;
    std::vector<uint8_t> pixels; // rows top-down, no padding
    uint8_t& at(int x, int y) { return pixels[size_t(y) * size_t(width) + size_t(x)]; }
    uint8_t at(int x, int y) const { return pixels[size_t(y) * size_t(width) + size_t(x)]; }
};

// A ramp from black on the left to white on the right.
inline Grey Ramp(int width, int height) {
    Grey g{width, height, std::vector<uint8_t>(size_t(width) * size_t(height))};
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            g.at(x, y) = static_cast<uint8_t>(x * 255 / (width - 1));
    return g;
}

inline std::vector<double> Linear(const Grey& g, const std::function<uint8_t(uint8_t)>& shown = {}) {
    double table[256];
    for (int v = 0; v < 256; ++v)
        table[v] = 255.0 * std::pow((shown ? shown(uint8_t(v)) : v) / 255.0, 2.2);
    std::vector<double> out(g.pixels.size());
    for (size_t i = 0; i < out.size(); ++i)
        out[i] = table[g.pixels[i]];
    return out;
}

// Separable Gaussian, edges clamped.
inline std::vector<double> Blur(const std::vector<double>& in, int width, int height, double sigma = 1.5) {
    const int radius = static_cast<int>(std::ceil(3 * sigma));
    std::vector<double> k(size_t(2 * radius + 1));
    double sum = 0;
    for (int i = -radius; i <= radius; ++i)
        sum += k[size_t(i + radius)] = std::exp(-i * i / (2 * sigma * sigma));
    for (double& v : k)
        v /= sum;
    std::vector<double> tmp(in.size()), out(in.size());
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            double a = 0;
            for (int i = -radius; i <= radius; ++i)
                a += k[size_t(i + radius)] * in[size_t(y) * size_t(width) + size_t(std::clamp(x + i, 0, width - 1))];
            tmp[size_t(y) * size_t(width) + size_t(x)] = a;
        }
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            double a = 0;
            for (int i = -radius; i <= radius; ++i)
                a += k[size_t(i + radius)] * tmp[size_t(std::clamp(y + i, 0, height - 1)) * size_t(width) + size_t(x)];
            out[size_t(y) * size_t(width) + size_t(x)] = a;
        }
    return out;
}

// The per-pixel error map; average it over the pixels of interest.
inline std::vector<double> ErrorMap(const Grey& source, const Grey& output,
                                    const std::function<uint8_t(uint8_t)>& shown = {}) {
    const std::vector<double> a = Blur(Linear(source), source.width, source.height);
    const std::vector<double> b = Blur(Linear(output, shown), output.width, output.height);
    std::vector<double> e(a.size());
    for (size_t i = 0; i < e.size(); ++i)
        e[i] = std::abs(a[i] - b[i]);
    return e;
}

inline double ToneError(const Grey& source, const Grey& output, const std::function<uint8_t(uint8_t)>& shown = {}) {
    const std::vector<double> e = ErrorMap(source, output, shown);
    double sum = 0;
    for (double v : e)
        sum += v;
    return e.empty() ? 0 : sum / double(e.size());
}

} // namespace tonemetric
