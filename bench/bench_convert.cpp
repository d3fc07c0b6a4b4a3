// Raw-buffer converters on a 1872 x 1404 panel picture. Buffers are allocated
// once and reused, as the capture path does. Each benchmark reports megapixels
// per second and its speed as a fraction of a memcpy of the same output bytes,
// timed in the same run, before and after the work ("of_memcpy").
#include "common/Buffertools.h"
#include "common/Dithertools.h"
#include "vellin/api/Vellinapis.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <random>
#include <vector>

namespace {

constexpr int kWidth = 1872, kHeight = 1404;
constexpr double kPixels = double(kWidth) * kHeight;

// A picture in one block of memory, rows top-down.
class Picture : public TImageAccess {
public:
    Picture(int bitsPerPixel, std::mt19937& rng)
        : bpp_(bitsPerPixel), pitch_((size_t(kWidth) * bitsPerPixel + 7) / 8), data_(pitch_ * kHeight) {
        // A grey ramp with noise: no two rows alike, nothing the converters could skip.
        for (int r = 0; r < kHeight; ++r)
            for (size_t i = 0; i < pitch_; ++i)
                data_[r * pitch_ + i] = static_cast<uint8_t>((i * 255) / pitch_ + rng() % 32);
    }
    int Width() const override { return kWidth; }
    int Height() const override { return kHeight; }
    int BitsPerPixel() const override { return bpp_; }
    const uint8_t* ScanLine(int row) const override {
        return row >= 0 && row < kHeight ? data_.data() + row * pitch_ : nullptr;
    }
    bool RGB565Line(int row, uint16_t* pixels) const override {
        return BufferBGRToRGB565(ScanLine(row), bpp_, pixels, kWidth);
    }

private:
    int bpp_;
    size_t pitch_;
    std::vector<uint8_t> data_;
};

struct Workspace {
    Workspace() : rng(11), bits(1, rng), grey(8, rng), colour(24, rng) {
        for (auto* buffer : {&store, &copySource, &copyTarget})
            buffer->assign(size_t(kWidth) * kHeight * 2, 0x55); // touched before any timing
    }
    std::mt19937 rng;
    Picture bits, grey, colour;
    std::vector<uint8_t> store, copySource, copyTarget;
};

Workspace& workspace() {
    static Workspace w;
    return w;
}

_TIMAGE_BUFFER_NODE nodeOver(std::vector<uint8_t>& store, uint32_t flags = 0) {
    return {store.data(), 0, static_cast<uint32_t>(store.size()), 0, flags};
}

// Seconds of one memcpy of `bytes` between warm buffers, averaged over enough
// copies to fill 20 ms.
double memcpySeconds(size_t bytes) {
    Workspace& w = workspace();
    std::memcpy(w.copyTarget.data(), w.copySource.data(), bytes);
    using Clock = std::chrono::steady_clock;
    int copies = 0;
    const auto start = Clock::now();
    std::chrono::duration<double> spent{};
    do {
        std::memcpy(w.copyTarget.data(), w.copySource.data(), bytes);
        benchmark::ClobberMemory();
        ++copies;
        spent = Clock::now() - start;
    } while (spent.count() < 0.02);
    return spent.count() / copies;
}

// Runs `work` in the benchmark loop with the row kernels of the benchmark's
// argument and reports the counters.
template <typename Work> void measure(benchmark::State& state, size_t outputBytes, Work work) {
    if (!BufferUseKernels(static_cast<TBufferKernels>(state.range(0)))) {
        state.SkipWithError("not on this CPU");
        return;
    }
    const double copyBefore = memcpySeconds(outputBytes);
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        work();
        benchmark::ClobberMemory();
    }
    const std::chrono::duration<double> spent = std::chrono::steady_clock::now() - start;
    // Timed on both sides of the work, so that the other load of the machine meets both alike.
    const double copy = (copyBefore + memcpySeconds(outputBytes)) / 2;
    const double each = spent.count() / double(state.iterations());
    state.counters["Mpix/s"] = kPixels / each / 1e6;
    state.counters["of_memcpy"] = copy / each;
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(outputBytes));
    BufferUseKernels(BufferBestKernels());
}

// Argument: the row kernels, 0 plain C++, 1 SSE2, 2 AVX2.
void kernelSets(benchmark::internal::Benchmark* b) {
    b->ArgName("kernels")->Arg(0)->Arg(1)->Arg(2);
}

void OneBitPacking(benchmark::State& state) {
    Workspace& w = workspace();
    _TIMAGE_BUFFER_NODE node = nodeOver(w.store, IBN_PAD32);
    measure(state, size_t(kHeight) * 236, [&] { FIBitmapToDataBuffer(&w.bits, &node, PRF_8P1BYTE); });
}
BENCHMARK(OneBitPacking)->Apply(kernelSets);

void OneByteDiffusion(benchmark::State& state) {
    Workspace& w = workspace();
    _TIMAGE_BUFFER_NODE node = nodeOver(w.store);
    measure(state, size_t(kWidth) * kHeight, [&] { FIBitmapToDataBuffer(&w.grey, &node, PRF_1P1BYTE_PLAIN); });
}
BENCHMARK(OneByteDiffusion)->Apply(kernelSets);

void DiffusionInPlace(benchmark::State& state) {
    Workspace& w = workspace();
    measure(state, size_t(kWidth) * kHeight, [&] { FIBErrorDiffusion16(w.store.data(), kWidth, kHeight); });
}
BENCHMARK(DiffusionInPlace)->Apply(kernelSets);

// The rule written down directly, one pixel after the other: the baseline.
void DiffusionStraightforward(benchmark::State& state) {
    Workspace& w = workspace();
    measure(state, size_t(kWidth) * kHeight, [&] {
        for (int row = 0; row + 1 < kHeight; ++row) {
            int carry = 0;
            uint8_t* line = w.store.data() + size_t(row) * kWidth;
            for (int col = 1; col + 1 < kWidth; ++col) {
                const int v = carry + line[col];
                line[col] = static_cast<uint8_t>(17 * (v / 17));
                carry = v % 17;
            }
        }
    });
}
BENCHMARK(DiffusionStraightforward)->ArgName("kernels")->Arg(0);

void RowPairInterleave(benchmark::State& state) {
    Workspace& w = workspace();
    _TIMAGE_BUFFER_NODE node = nodeOver(w.store);
    const _TCONVERT_COTRL_FLAG request{CCF_DSD, DM_GRAY_256, 0.0, nullptr};
    measure(state, size_t(kWidth) * kHeight, [&] { FIBitmapToDataBuffer(&w.grey, &node, PRF_1P1BYTE, &request); });
}
BENCHMARK(RowPairInterleave)->Apply(kernelSets);

void RGB565(benchmark::State& state) {
    Workspace& w = workspace();
    _TIMAGE_BUFFER_NODE node = nodeOver(w.store);
    measure(state, size_t(kWidth) * kHeight * 2, [&] { FIBitmapToDataBuffer(&w.colour, &node, PRF_RGB565); });
}
BENCHMARK(RGB565)->Apply(kernelSets);

// The checksum of a one-byte result; its rate is the bytes_per_second column.
void CRC32OfResult(benchmark::State& state) {
    Workspace& w = workspace();
    _TIMAGE_BUFFER_NODE node = nodeOver(w.store);
    FIBitmapToDataBuffer(&w.grey, &node, PRF_1P1BYTE_PLAIN);
    uint32_t crc = 0;
    measure(state, node.u32DataLength, [&] { crc = BufferCRC32(0, node.lpData, node.u32DataLength); });
    benchmark::DoNotOptimize(crc);
}
// Plain: zlib's table-driven CRC, the yardstick; the best kernels fold with PCLMULQDQ where the CPU has it.
BENCHMARK(CRC32OfResult)
    ->ArgName("kernels")
    ->Arg(static_cast<int>(TBufferKernels::Plain))
    ->Arg(static_cast<int>(BufferBestKernels()));

// The dithers of our own on a 1872 x 1404 grey picture, in linear light;
// each pass starts from a fresh copy of the source (a memcpy of the picture,
// counted in the time). Arguments: the algorithm (IDA_*) and the level count.
void Dither(benchmark::State& state) {
    Workspace& w = workspace();
    const int algorithm = static_cast<int>(state.range(0)), levels = static_cast<int>(state.range(1));
    std::vector<uint8_t> source(size_t(kWidth) * kHeight), picture(source.size());
    for (int r = 0; r < kHeight; ++r)
        std::memcpy(&source[size_t(r) * kWidth], w.grey.ScanLine(r), kWidth);
    const _TDITHER_PARAM_DATA param{static_cast<uint32_t>(algorithm), 0, static_cast<uint32_t>(levels), nullptr};
    bool done = true;
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        std::memcpy(picture.data(), source.data(), source.size());
        done = DitherGreyPicture(picture.data(), kWidth, kHeight, kWidth, param) && done;
        benchmark::ClobberMemory();
    }
    const std::chrono::duration<double> spent = std::chrono::steady_clock::now() - start;
    if (!done)
        state.SkipWithError("the dither refused its parameters");
    state.counters["Mpix/s"] = kPixels / (spent.count() / double(state.iterations())) / 1e6;
}
BENCHMARK(Dither)
    ->ArgNames({"algorithm", "levels"})
    ->ArgsProduct({{IDA_FLOYD_STEINBERG, IDA_ATKINSON, IDA_BURKES, IDA_STUCKI, IDA_SIERRA_LITE, IDA_BAYER4, IDA_BAYER8,
                    IDA_BAYER16, IDA_BLUE_NOISE, IDA_QUANTISE},
                   {2, 16}})
    ->Unit(benchmark::kMillisecond);

// A 2 x 2 wall of 1872 x 1404 panels dithered as one picture (3744 x 2808,
// 16 levels, Floyd-Steinberg), each panel a zone of its own measured ramp.
void WallDither(benchmark::State& state) {
    constexpr int W = 2 * kWidth, H = 2 * kHeight;
    std::vector<uint8_t> source(size_t(W) * H), picture(source.size());
    std::mt19937 rng(5);
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x)
            source[size_t(y) * W + size_t(x)] = static_cast<uint8_t>((x * 255) / W + rng() % 32);
    std::vector<TDitherZone> zones;
    for (int i = 0; i < 4; ++i) {
        TDitherZone z{(i % 2) * kWidth, (i / 2) * kHeight, (i % 2 + 1) * kWidth, (i / 2 + 1) * kHeight, {}};
        for (int k = 0; k < 16; ++k)
            z.levels.push_back(static_cast<uint8_t>(8 + i + k * 15));
        zones.push_back(std::move(z));
    }
    const _TDITHER_PARAM_DATA param{IDA_FLOYD_STEINBERG, 0, 16, nullptr};
    for (auto _ : state) {
        std::memcpy(picture.data(), source.data(), source.size());
        DitherGreyPicture(picture.data(), W, H, W, param, state.range(0) ? zones : std::vector<TDitherZone>{});
        benchmark::ClobberMemory();
    }
    state.counters["Mpix/s"] =
        benchmark::Counter(double(W) * H / 1e6 * double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(WallDither)->ArgName("zones")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

} // namespace
