#include "common/Dithertools.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>
#include <random>

namespace {

// Linear light in the diffusion's fixed point: 1.0 is kOne.
constexpr int kOne = 4096;
constexpr double kGamma = 2.2;

struct TKernel {
    int divisor;
    int w1, w2;  // to x + 1 and x + 2 on the same row
    int row1[5]; // to x - 2 .. x + 2 on the next row
    int row2[5]; // and on the row after
};

// Indexed by DA_* - 1.
constexpr TKernel kKernels[] = {
    {16, 7, 0, {0, 3, 5, 1, 0}, {0, 0, 0, 0, 0}}, // Floyd-Steinberg
    {8, 1, 1, {0, 1, 1, 1, 0}, {0, 0, 1, 0, 0}},  // Atkinson (passes on three quarters)
    {32, 8, 4, {2, 4, 8, 4, 2}, {0, 0, 0, 0, 0}}, // Burkes
    {42, 8, 4, {2, 4, 8, 4, 2}, {1, 2, 4, 2, 1}}, // Stucki
    {4, 2, 0, {0, 1, 1, 0, 0}, {0, 0, 0, 0, 0}},  // Sierra Lite
};

constexpr int Log2(int d) {
    return d <= 1 ? 0 : 1 + Log2(d / 2);
}

bool IsDiffusion(uint32_t algorithm) {
    return algorithm >= DA_FLOYD_STEINBERG && algorithm <= DA_SIERRA_LITE;
}

// One table of levels as the dithers use it: each level in linear fixed point
// and the byte its code is written as.
struct TLevels {
    std::vector<int> linear;
    std::vector<uint8_t> code;
};

int ToFixed(uint8_t grey, bool encoded) {
    return static_cast<int>(std::lround((encoded ? grey / 255.0 : DitherToLinear(grey)) * kOne));
}

// The diffusion's quantiser as lookup tables indexed by the biased value
// v + bias: the error left, the part of it carried to the next pixel, and
// the code.
struct TDiffuseTable {
    std::vector<int16_t> carry;
    std::vector<int32_t> errorCode; // error x 256 + code: one load for both
};

TDiffuseTable MakeDiffuseTable(const TLevels& levels, int bias, int size, int reach, const TKernel& kernel) {
    TDiffuseTable t;
    t.carry.resize(size_t(size));
    t.errorCode.resize(size_t(size));
    const std::vector<int>& L = levels.linear;
    const int last = static_cast<int>(L.size()) - 1;
    int k = 0;
    for (int i = 0; i < size; ++i) {
        // The error is what the value really missed its level by, so dark and
        // light areas keep their tone; only past a whole gap is it cut, which
        // no picture reaches but keeps every index in the table.
        const int v = std::clamp(i - bias, L.front() - reach, L.back() + reach);
        const int within = std::clamp(v, L.front(), L.back());
        while (k < last && std::abs(L[size_t(k) + 1] - within) <= std::abs(within - L[size_t(k)]))
            ++k;
        const int e = v - L[size_t(k)];
        t.errorCode[size_t(i)] = e * 256 + levels.code[size_t(k)];
        const bool shift = (kernel.divisor & (kernel.divisor - 1)) == 0;
        t.carry[size_t(i)] =
            static_cast<int16_t>(shift ? (e * kernel.w1) >> Log2(kernel.divisor) : e * kernel.w1 / kernel.divisor);
    }
    return t;
}

struct TSpan {
    int x0, x1; // [x0, x1)
    int table;
};

// The spans of one row: each zone that covers the row, the default table (0)
// between them; a zone overlapping an earlier one gives way to it.
void RowSpans(int y, int width, const std::vector<TDitherZone>& zones, const std::vector<int>& tableOf,
              std::vector<TSpan>& spans) {
    spans.clear();
    std::vector<TSpan> covering;
    for (size_t i = 0; i < zones.size(); ++i) {
        const TDitherZone& z = zones[i];
        if (y < z.top || y >= z.bottom)
            continue;
        const int x0 = std::max(z.left, 0), x1 = std::min(z.right, width);
        if (x0 < x1)
            covering.push_back({x0, x1, tableOf[i + 1]});
    }
    std::stable_sort(covering.begin(), covering.end(), [](const TSpan& a, const TSpan& b) { return a.x0 < b.x0; });
    int x = 0;
    for (TSpan s : covering) {
        s.x0 = std::max(s.x0, x);
        if (s.x0 >= s.x1)
            continue;
        if (x < s.x0)
            spans.push_back({x, s.x0, 0});
        spans.push_back(s);
        x = s.x1;
    }
    if (x < width)
        spans.push_back({x, width, 0});
}

// A share of an error; shifts where the divisor allows (rounding down: the
// remainder goes to one neighbour, so nothing is lost either way).
template <int D> constexpr int Part(int e, int w) {
    if (w == 0)
        return 0;
    if constexpr ((D & (D - 1)) == 0)
        return (e * w) >> Log2(D);
    else
        return e * w / D;
}

// One row of error diffusion in direction Dir (+1 or -1). `acc` rows are
// padded by two on each side: acc0 holds what earlier rows passed to this
// one, acc1 and acc2 receive for the next two.
template <int K, int Dir>
void DiffuseRow(uint8_t* row, const int32_t* lin, const int32_t* acc0, int32_t* acc1, int32_t* acc2,
                const std::vector<TSpan>& spans, const std::vector<TDiffuseTable>& tables) {
    constexpr TKernel kn = kKernels[K];
    constexpr int D = kn.divisor;
    constexpr bool kRow2 = kn.row2[0] | kn.row2[1] | kn.row2[2] | kn.row2[3] | kn.row2[4];
    constexpr int kSum = kn.w1 + kn.w2 + kn.row1[0] + kn.row1[1] + kn.row1[2] + kn.row1[3] + kn.row1[4] + kn.row2[0] +
                         kn.row2[1] + kn.row2[2] + kn.row2[3] + kn.row2[4];
    int c1 = 0, c2 = 0; // carried to x + Dir and x + 2 Dir
    const int n = static_cast<int>(spans.size());
    for (int si = 0; si < n; ++si) {
        const TSpan& s = spans[size_t(Dir > 0 ? si : n - 1 - si)];
        const TDiffuseTable& t = tables[size_t(s.table)];
        const int16_t* carry = t.carry.data();
        const int32_t* errorCode = t.errorCode.data();
        const int begin = Dir > 0 ? s.x0 : s.x1 - 1, end = Dir > 0 ? s.x1 : s.x0 - 1;
        for (int x = begin; x != end; x += Dir) {
            const int p = x + 2; // padded index
            const int v = lin[row[x]] + acc0[p] + c1;
            const int ec = errorCode[v];
            const int e = ec >> 8;
            row[x] = static_cast<uint8_t>(ec);
            c1 = c2 + carry[v];
            c2 = Part<D>(e, kn.w2);
            const int r0 = Part<D>(e, kn.row1[0]), r1 = Part<D>(e, kn.row1[1]), r3 = Part<D>(e, kn.row1[3]),
                      r4 = Part<D>(e, kn.row1[4]);
            int r2 = Part<D>(e, kn.row1[2]);
            int s0 = 0, s1 = 0, s2 = 0, s3 = 0, s4 = 0;
            if constexpr (kRow2) {
                s0 = Part<D>(e, kn.row2[0]);
                s1 = Part<D>(e, kn.row2[1]);
                s2 = Part<D>(e, kn.row2[2]);
                s3 = Part<D>(e, kn.row2[3]);
                s4 = Part<D>(e, kn.row2[4]);
            }
            if constexpr (kSum == D) // nothing lost to rounding
                r2 += e - (Part<D>(e, kn.w1) + c2 + r0 + r1 + r2 + r3 + r4 + s0 + s1 + s2 + s3 + s4);
            acc1[p - 2 * Dir] += r0;
            acc1[p - Dir] += r1;
            acc1[p] += r2;
            acc1[p + Dir] += r3;
            acc1[p + 2 * Dir] += r4;
            if constexpr (kRow2) {
                acc2[p - 2 * Dir] += s0;
                acc2[p - Dir] += s1;
                acc2[p] += s2;
                acc2[p + Dir] += s3;
                acc2[p + 2 * Dir] += s4;
            }
        }
    }
}

template <int K>
void Diffuse(uint8_t* pixels, int width, int height, ptrdiff_t stride, bool serpentine, const int32_t* lin,
             const std::vector<TDitherZone>& zones, const std::vector<int>& tableOf,
             const std::vector<TDiffuseTable>& tables) {
    std::vector<int32_t> acc[3];
    for (auto& a : acc)
        a.assign(size_t(width) + 4, 0);
    std::vector<TSpan> spans;
    for (int y = 0; y < height; ++y) {
        int32_t* a0 = acc[y % 3].data();
        int32_t* a1 = acc[(y + 1) % 3].data();
        int32_t* a2 = acc[(y + 2) % 3].data();
        RowSpans(y, width, zones, tableOf, spans);
        uint8_t* row = pixels + stride * y;
        if (serpentine && (y & 1))
            DiffuseRow<K, -1>(row, lin, a0, a1, a2, spans, tables);
        else
            DiffuseRow<K, 1>(row, lin, a0, a1, a2, spans, tables);
        std::fill(acc[y % 3].begin(), acc[y % 3].end(), 0); // becomes the row after next
    }
}

// Ordered dithering: a pixel of grey g takes the upper of the two levels
// around it when its place between them exceeds the mask's threshold there.
// Per grey, one word holds its place and both codes; per mask row, the
// thresholds repeat to kTile columns so that a row reads them in order.
constexpr int kTile = 64; // every mask's side divides it

struct TOrderedTable {
    int size;                        // the mask's side
    std::vector<uint16_t> threshold; // [mask row][2 x kTile], in 1/65536
    uint32_t entry[256];             // place (16 bits) | lower code << 16 | upper code << 24
    // Two levels: per mask row the smallest grey that takes the upper level
    // (256: none), which compares in vectors.
    std::vector<uint16_t> cutoff; // [mask row][2 x kTile]
    uint8_t low = 0, high = 0;
};

TOrderedTable MakeOrderedTable(const TLevels& levels, const int32_t* lin, const std::vector<uint16_t>& mask, int size) {
    const std::vector<int>& L = levels.linear;
    const int last = static_cast<int>(L.size()) - 1;
    const double cells = double(size) * size;
    TOrderedTable t{size, {}, {}, {}, levels.code.front(), levels.code.back()};
    // Each grey's level below it and its place towards the next, 0 .. 65535.
    double place[256];
    int k = 0;
    for (int g = 0; g < 256; ++g) {
        while (k < last - 1 && lin[g] >= L[size_t(k) + 1])
            ++k;
        const double span = L[size_t(k) + 1] - L[size_t(k)];
        place[g] = span > 0 ? (lin[g] - L[size_t(k)]) / span : 0;
        const auto fixed = static_cast<uint32_t>(std::clamp(place[g] * 65536, 0.0, 65535.0));
        t.entry[g] = fixed | uint32_t(levels.code[size_t(k)]) << 16 | uint32_t(levels.code[size_t(k) + 1]) << 24;
    }
    std::vector<uint16_t>& tiles = last == 1 ? t.cutoff : t.threshold;
    tiles.resize(size_t(size) * 2 * kTile);
    for (int r = 0; r < size; ++r)
        for (int c = 0; c < size; ++c) {
            const double threshold = (mask[size_t(r) * size_t(size) + size_t(c)] + 0.5) / cells;
            uint16_t value = 0;
            if (last == 1) {
                int cut = 0;
                while (cut < 256 && !(place[cut] > threshold))
                    ++cut;
                value = static_cast<uint16_t>(cut);
            } else {
                value = static_cast<uint16_t>(std::clamp(threshold * 65536, 0.0, 65535.0));
            }
            for (int x = c; x < 2 * kTile; x += size)
                tiles[size_t(r) * 2 * kTile + size_t(x)] = value;
        }
    return t;
}

void OrderedSpan(uint8_t* row, int x0, int x1, int y, const TOrderedTable& t) {
    const size_t tile = size_t(y % t.size) * 2 * kTile + size_t(x0 % kTile);
    if (!t.cutoff.empty()) {
        const uint16_t* cuts = &t.cutoff[tile];
        const uint8_t low = t.low, high = t.high;
        for (int x = x0; x < x1; x += kTile) {
            uint8_t* p = row + x;
            const int count = std::min(kTile, x1 - x);
            for (int i = 0; i < count; ++i)
                p[i] = uint16_t(p[i]) >= cuts[i] ? high : low;
        }
        return;
    }
    const uint16_t* thresholds = &t.threshold[tile];
    for (int x = x0; x < x1; x += kTile) {
        uint8_t* p = row + x;
        const int count = std::min(kTile, x1 - x);
        for (int i = 0; i < count; ++i) {
            const uint32_t e = t.entry[p[i]];
            p[i] = static_cast<uint8_t>((e & 0xFFFF) > thresholds[i] ? e >> 24 : e >> 16);
        }
    }
}

// Energy of the void-and-cluster search: a Gaussian over the torus.
class TEnergy {
public:
    TEnergy(int size, double sigma) : n_(size), kernel_(size_t(size) * size_t(size)), energy_(kernel_.size(), 0) {
        for (int dy = 0; dy < size; ++dy)
            for (int dx = 0; dx < size; ++dx) {
                const int ty = std::min(dy, size - dy), tx = std::min(dx, size - dx);
                kernel_[size_t(dy * size + dx)] = std::exp(-(tx * tx + ty * ty) / (2 * sigma * sigma));
            }
    }
    void Add(int at, double sign) {
        const int ay = at / n_, ax = at % n_;
        for (int y = 0; y < n_; ++y)
            for (int x = 0; x < n_; ++x)
                energy_[size_t(y * n_ + x)] += sign * kernel_[size_t(((y - ay + n_) % n_) * n_ + (x - ax + n_) % n_)];
    }
    // The tightest cluster among set cells, or the largest void among clear ones.
    int Extreme(const std::vector<uint8_t>& set, bool cluster) const {
        int best = -1;
        for (size_t i = 0; i < energy_.size(); ++i)
            if (set[i] == (cluster ? 1 : 0) &&
                (best < 0 || (cluster ? energy_[i] > energy_[size_t(best)] : energy_[i] < energy_[size_t(best)])))
                best = static_cast<int>(i);
        return best;
    }

private:
    int n_;
    std::vector<double> kernel_, energy_;
};

std::vector<uint16_t> MakeBlueNoise(int size) {
    const int cells = size * size;
    std::vector<uint8_t> pattern(size_t(cells), 0);
    std::mt19937 rng(20261215);
    TEnergy energy(size, 1.5);
    const int initial = cells / 10;
    for (int placed = 0; placed < initial;) {
        const int at = static_cast<int>(rng() % uint32_t(cells));
        if (!pattern[size_t(at)]) {
            pattern[size_t(at)] = 1;
            energy.Add(at, 1);
            ++placed;
        }
    }
    // Spread the initial points evenly: move the tightest cluster into the
    // largest void until that changes nothing.
    for (int guard = 0; guard < cells; ++guard) {
        const int cluster = energy.Extreme(pattern, true);
        pattern[size_t(cluster)] = 0;
        energy.Add(cluster, -1);
        const int hole = energy.Extreme(pattern, false);
        pattern[size_t(hole)] = 1;
        energy.Add(hole, 1);
        if (hole == cluster)
            break;
    }
    std::vector<uint16_t> rank(size_t(cells), 0);
    {
        std::vector<uint8_t> p = pattern;
        TEnergy e = energy;
        for (int r = initial - 1; r >= 0; --r) {
            const int cluster = e.Extreme(p, true);
            p[size_t(cluster)] = 0;
            e.Add(cluster, -1);
            rank[size_t(cluster)] = static_cast<uint16_t>(r);
        }
    }
    // Filling the largest void also serves the second half: the densest
    // cluster of clear cells is where the set ones weigh least.
    for (int r = initial; r < cells; ++r) {
        const int hole = energy.Extreme(pattern, false);
        pattern[size_t(hole)] = 1;
        energy.Add(hole, 1);
        rank[size_t(hole)] = static_cast<uint16_t>(r);
    }
    return rank;
}

std::vector<uint16_t> MakeBayer(int size) {
    std::vector<uint16_t> m{0};
    for (int n = 1; n < size; n *= 2) {
        std::vector<uint16_t> next(size_t(4 * n * n));
        for (int y = 0; y < n; ++y)
            for (int x = 0; x < n; ++x) {
                const uint16_t v = static_cast<uint16_t>(4 * m[size_t(y * n + x)]);
                next[size_t(y * 2 * n + x)] = v;
                next[size_t(y * 2 * n + x + n)] = static_cast<uint16_t>(v + 2);
                next[size_t((y + n) * 2 * n + x)] = static_cast<uint16_t>(v + 3);
                next[size_t((y + n) * 2 * n + x + n)] = static_cast<uint16_t>(v + 1);
            }
        m = std::move(next);
    }
    return m;
}

bool LevelsValid(const uint8_t* levels, uint32_t count) {
    for (uint32_t k = 1; k < count; ++k)
        if (levels[k] < levels[k - 1])
            return false;
    return levels[count - 1] > levels[0];
}

TLevels MakeLevels(const uint8_t* greys, uint32_t count, bool encoded) {
    TLevels l;
    for (uint32_t k = 0; k < count; ++k) {
        const uint8_t code = DitherCodeByte(static_cast<int>(k), static_cast<int>(count));
        l.code.push_back(code);
        l.linear.push_back(ToFixed(greys ? greys[k] : code, encoded));
    }
    return l;
}

} // namespace

double DitherToLinear(double grey) {
    return std::pow(std::clamp(grey, 0.0, 255.0) / 255.0, kGamma);
}

double DitherFromLinear(double linear) {
    return 255.0 * std::pow(std::clamp(linear, 0.0, 1.0), 1 / kGamma);
}

uint8_t DitherCodeByte(int code, int levelCount) {
    return static_cast<uint8_t>((code * 255 + (levelCount - 1) / 2) / (levelCount - 1));
}

const std::vector<uint16_t>& DitherMask(uint32_t algorithm, int& size) {
    static const std::vector<uint16_t> kHalf{0};
    static std::once_flag made;
    static std::vector<uint16_t> bayer4, bayer8, bayer16, blue;
    std::call_once(made, [] {
        bayer4 = MakeBayer(4);
        bayer8 = MakeBayer(8);
        bayer16 = MakeBayer(16);
        blue = MakeBlueNoise(64);
    });
    switch (algorithm) {
    case DA_BAYER4:
        size = 4;
        return bayer4;
    case DA_BAYER8:
        size = 8;
        return bayer8;
    case DA_BAYER16:
        size = 16;
        return bayer16;
    case DA_BLUE_NOISE:
        size = 64;
        return blue;
    default:
        size = 1; // one threshold in the middle: the nearest level
        return kHalf;
    }
}

bool DitherGreyPicture(uint8_t* pixels, int width, int height, ptrdiff_t stride, const TDitherParams& param,
                       const std::vector<TDitherZone>& zones) {
    const uint32_t count = param.u32LevelCount;
    if (!pixels || width <= 0 || height <= 0 || stride < width || param.u32Algorithm >= DA_COUNT || count < 2 ||
        count > 256 || (param.lpLevels && !LevelsValid(param.lpLevels, count)))
        return false;
    for (const TDitherZone& z : zones)
        if (z.levels.size() != count || !LevelsValid(z.levels.data(), count))
            return false;
    const bool encoded = (param.u32Flags & DF_ENCODED) != 0;
    // One table per distinct ramp: a wall of alike panels needs one.
    std::vector<TLevels> levels{MakeLevels(param.lpLevels, count, encoded)};
    std::vector<int> tableOf{0};
    for (const TDitherZone& z : zones) {
        TLevels l = MakeLevels(z.levels.data(), count, encoded);
        const auto same =
            std::find_if(levels.begin(), levels.end(), [&l](const TLevels& other) { return other.linear == l.linear; });
        tableOf.push_back(static_cast<int>(same - levels.begin()));
        if (same == levels.end())
            levels.push_back(std::move(l));
    }
    // The range every table can show; the picture's black and white go there.
    int black = 0, white = kOne, widest = 0;
    for (const TLevels& l : levels) {
        black = std::max(black, l.linear.front());
        white = std::min(white, l.linear.back());
        for (size_t k = 1; k < l.linear.size(); ++k)
            widest = std::max(widest, l.linear[k] - l.linear[k - 1]);
    }
    if (white <= black)
        return false;
    // Errors are cut at the widest gap, so what arrives at a pixel stays
    // within it too (and rounding).
    const int reach = widest;
    const int bias = reach + 64;
    const int size = kOne + 2 * bias + 1;
    int32_t lin[256];
    const bool diffuse = IsDiffusion(param.u32Algorithm);
    for (int g = 0; g < 256; ++g) {
        const double unit = encoded ? g / 255.0 : DitherToLinear(g);
        lin[g] = static_cast<int32_t>(std::lround(black + unit * (white - black))) + (diffuse ? bias : 0);
    }
    if (diffuse) {
        const int k = static_cast<int>(param.u32Algorithm) - DA_FLOYD_STEINBERG;
        std::vector<TDiffuseTable> tables;
        for (const TLevels& l : levels)
            tables.push_back(MakeDiffuseTable(l, bias, size, reach, kKernels[k]));
        using TDiffuse = void (*)(uint8_t*, int, int, ptrdiff_t, bool, const int32_t*, const std::vector<TDitherZone>&,
                                  const std::vector<int>&, const std::vector<TDiffuseTable>&);
        constexpr TDiffuse kDiffuse[] = {Diffuse<0>, Diffuse<1>, Diffuse<2>, Diffuse<3>, Diffuse<4>};
        kDiffuse[k](pixels, width, height, stride, (param.u32Flags & DF_SERPENTINE) != 0, lin, zones, tableOf, tables);
        return true;
    }
    int maskSize = 1;
    const std::vector<uint16_t>& mask = DitherMask(param.u32Algorithm, maskSize);
    std::vector<TOrderedTable> tables;
    for (const TLevels& l : levels)
        tables.push_back(MakeOrderedTable(l, lin, mask, maskSize));
    std::vector<TSpan> spans;
    for (int y = 0; y < height; ++y) {
        RowSpans(y, width, zones, tableOf, spans);
        uint8_t* row = pixels + stride * y;
        for (const TSpan& s : spans)
            OrderedSpan(row, s.x0, s.x1, y, tables[size_t(s.table)]);
    }
    return true;
}

void ToneGreyPicture(uint8_t* pixels, int width, int height, ptrdiff_t stride, const TToneParams& tone) {
    if (!pixels || width <= 0 || height <= 0 || tone.IsNeutral())
        return;
    double lo = 0, hi = 255;
    if (tone.bAutoLevels) {
        uint64_t histogram[256] = {};
        for (int y = 0; y < height; ++y) {
            const uint8_t* row = pixels + stride * y;
            for (int x = 0; x < width; ++x)
                ++histogram[row[x]];
        }
        const uint64_t total = uint64_t(width) * uint64_t(height);
        const uint64_t low = total * 5 / 1000, high = total - total * 5 / 1000;
        uint64_t seen = 0;
        int a = -1, b = 255;
        for (int g = 0; g < 256; ++g) {
            seen += histogram[g];
            if (a < 0 && seen > low)
                a = g;
            if (seen >= high) {
                b = g;
                break;
            }
        }
        if (a >= 0 && b > a)
            lo = a, hi = b;
    }
    uint8_t table[256];
    for (int g = 0; g < 256; ++g) {
        double v = (g - lo) * 255.0 / (hi - lo);
        v = (v - 127.5) * (1 + std::clamp(tone.dbContrast, -100.0, 100.0) / 100) + 127.5;
        v += std::clamp(tone.dbBrightness, -100.0, 100.0) * 2.55;
        v = std::clamp(v, 0.0, 255.0);
        if (tone.dbGamma > 0 && tone.dbGamma != 1)
            v = 255.0 * std::pow(v / 255.0, 1 / tone.dbGamma);
        table[g] = static_cast<uint8_t>(std::lround(std::clamp(v, 0.0, 255.0)));
    }
    for (int y = 0; y < height; ++y) {
        uint8_t* row = pixels + stride * y;
        for (int x = 0; x < width; ++x)
            row[x] = table[row[x]];
    }
    if (tone.dbSharpen <= 0)
        return;
    // Unsharp mask with the binomial 1 4 6 4 1 (about one pixel of blur) on a
    // copy of the rows, so every blur sees the values before sharpening.
    const int amount = static_cast<int>(std::lround(std::min(tone.dbSharpen, 16.0) * 256));
    std::vector<uint8_t> copy(size_t(width) * size_t(height));
    for (int y = 0; y < height; ++y)
        std::memcpy(&copy[size_t(y) * size_t(width)], pixels + stride * y, size_t(width));
    std::vector<int32_t> column(size_t(width) + 4);
    for (int y = 0; y < height; ++y) {
        const uint8_t* r[5];
        for (int i = 0; i < 5; ++i)
            r[i] = &copy[size_t(std::clamp(y + i - 2, 0, height - 1)) * size_t(width)];
        for (int x = 0; x < width; ++x)
            column[size_t(x) + 2] = r[0][x] + 4 * r[1][x] + 6 * r[2][x] + 4 * r[3][x] + r[4][x];
        column[0] = column[1] = column[2];
        column[size_t(width) + 2] = column[size_t(width) + 3] = column[size_t(width) + 1];
        uint8_t* out = pixels + stride * y;
        for (int x = 0; x < width; ++x) {
            const int32_t* c = &column[size_t(x)];
            const int blur256 = c[0] + 4 * c[1] + 6 * c[2] + 4 * c[3] + c[4]; // x 256
            const int g = r[2][x];
            const int v = g + ((g * 256 - blur256) * amount / 65536);
            out[x] = static_cast<uint8_t>(std::clamp(v, 0, 255));
        }
    }
}
