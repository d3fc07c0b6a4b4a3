#include "vellin/image/Greyscale.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <new>
#include <thread>
#include <vector>

namespace vellin {

namespace {

constexpr int kWeightBits = 14;
constexpr int kOne = 1 << kWeightBits;

// The source pixels and weights (summing to kOne) that make each output pixel.
struct TTaps {
    std::vector<int> first;   // per output pixel
    std::vector<int> count;   // per output pixel
    std::vector<int> weights; // count[i] entries per output pixel, one after another
    std::vector<size_t> at;   // where output pixel i's weights start
    int fixed = 0;            // 4: every pixel has exactly four taps (padded with zero weights)
};

// Pads every pixel to four taps, when none has more and the source is wide
// enough, so that the widening runs without a loop per pixel.
void PadToFour(TTaps& taps, int source) {
    if (source < 4)
        return;
    for (int count : taps.count)
        if (count > 4)
            return;
    std::vector<int> weights(4 * taps.first.size(), 0);
    for (size_t i = 0; i < taps.first.size(); ++i) {
        int first = std::min(taps.first[i], source - 4);
        for (int k = 0; k < taps.count[i]; ++k)
            weights[4 * i + (taps.first[i] - first) + k] = taps.weights[taps.at[i] + k];
        taps.first[i] = first;
        taps.count[i] = 4;
        taps.at[i] = 4 * i;
    }
    taps.weights = std::move(weights);
    taps.fixed = 4;
}

TTaps MakeTaps(int source, int target) {
    TTaps taps;
    const double scale = double(target) / source;
    const double support = scale < 1 ? 1 / scale : 1; // the triangle's half width, in source pixels
    taps.first.resize(target);
    taps.count.resize(target);
    taps.at.resize(target);
    std::vector<double> w;
    for (int i = 0; i < target; ++i) {
        const double centre = (i + 0.5) / scale;
        const int left = std::max(0, static_cast<int>(std::floor(centre - support)));
        const int right = std::min(source - 1, static_cast<int>(std::ceil(centre + support)));
        w.clear();
        double sum = 0;
        for (int j = left; j <= right; ++j) {
            const double v = std::max(0.0, 1 - std::fabs(j + 0.5 - centre) / support);
            w.push_back(v);
            sum += v;
        }
        if (sum <= 0) { // a centre beyond the edge: the nearest pixel
            w.assign(right - left + 1, 0.0);
            w[centre < left ? 0 : w.size() - 1] = 1;
            sum = 1;
        }
        taps.first[i] = left;
        taps.count[i] = static_cast<int>(w.size());
        taps.at[i] = taps.weights.size();
        int total = 0, largest = 0;
        for (size_t k = 0; k < w.size(); ++k) {
            const int v = static_cast<int>(std::lround(w[k] / sum * kOne));
            taps.weights.push_back(v);
            total += v;
            if (v > taps.weights[taps.at[i] + largest])
                largest = static_cast<int>(k);
        }
        taps.weights[taps.at[i] + largest] += kOne - total; // every output keeps the level of a plain input
    }
    return taps;
}

// The weights are never negative and sum to kOne: a sum never leaves 0..255
// once rounded, so no clamp (and the loops vectorise).
inline uint8_t Round(int sum) {
    return static_cast<uint8_t>((sum + kOne / 2) >> kWeightBits);
}

// Output rows [begin, end): the source rows they need, widened, then combined.
void ResizeRows(const TGreyPlane& from, const TGreyPlane& to, const TTaps& across, const TTaps& down, int begin,
                int end) {
    if (begin >= end)
        return;
    const int firstRow = down.first[begin];
    const int lastRow = down.first[end - 1] + down.count[end - 1] - 1;
    std::vector<uint8_t> wide(size_t(lastRow - firstRow + 1) * to.width);
    for (int y = firstRow; y <= lastRow; ++y) {
        const uint8_t* src = from.bits + y * from.stride;
        uint8_t* out = wide.data() + size_t(y - firstRow) * to.width;
        if (across.fixed == 4) { // near 1:1 and moderate shrinking: four taps, unrolled
            for (int x = 0; x < to.width; ++x) {
                const uint8_t* p = src + across.first[x];
                const int* w = across.weights.data() + 4 * size_t(x);
                out[x] = Round(p[0] * w[0] + p[1] * w[1] + p[2] * w[2] + p[3] * w[3]);
            }
            continue;
        }
        for (int x = 0; x < to.width; ++x) {
            const uint8_t* p = src + across.first[x];
            const int* w = across.weights.data() + across.at[x];
            int sum = 0;
            for (int k = 0; k < across.count[x]; ++k)
                sum += p[k] * w[k];
            out[x] = Round(sum);
        }
    }
    std::vector<int> sums(to.width);
    for (int y = begin; y < end; ++y) {
        std::fill(sums.begin(), sums.end(), 0);
        const int* w = down.weights.data() + down.at[y];
        for (int k = 0; k < down.count[y]; ++k) {
            const uint8_t* __restrict row = wide.data() + size_t(down.first[y] + k - firstRow) * to.width;
            int* __restrict total = sums.data();
            const int weight = w[k];
            for (int x = 0; x < to.width; ++x)
                total[x] += row[x] * weight;
        }
        uint8_t* __restrict out = to.bits + y * to.stride;
        const int* __restrict total = sums.data();
        for (int x = 0; x < to.width; ++x)
            out[x] = Round(total[x]);
    }
}

} // namespace

void ResizeGrey(const TGreyPlane& from, const TGreyPlane& to) {
    if (from.width <= 0 || from.height <= 0 || to.width <= 0 || to.height <= 0)
        return;
    if (from.width == to.width && from.height == to.height) {
        // Each output pixel has the one weight of its own source pixel: the rows as they are.
        for (int y = 0; y < to.height; ++y)
            std::memmove(to.bits + y * to.stride, from.bits + y * from.stride, size_t(to.width));
        return;
    }
    TTaps across = MakeTaps(from.width, to.width);
    PadToFour(across, from.width);
    const TTaps down = MakeTaps(from.height, to.height);
    // Small pictures are not worth a thread.
    const int cores = static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 1u, 8u));
    const int parts = std::min(cores, std::max(1, int(int64_t(to.width) * to.height / (1 << 18))));
    // A thread that cannot start leaves its share to this one; a share that
    // runs out of memory fails the whole resize, never the process.
    std::atomic<bool> failed{false};
    const auto share = [&](int p) {
        try {
            ResizeRows(from, to, across, down, int(int64_t(to.height) * p / parts),
                       int(int64_t(to.height) * (p + 1) / parts));
        } catch (...) {
            failed = true;
        }
    };
    std::vector<std::thread> helpers;
    int started = 1;
    try {
        for (; started < parts; ++started)
            helpers.emplace_back(share, started);
    } catch (...) {
    }
    for (int p = started; p < parts; ++p)
        share(p);
    share(0);
    for (auto& helper : helpers)
        helper.join();
    if (failed)
        throw std::bad_alloc();
}

} // namespace vellin
