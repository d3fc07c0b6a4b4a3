// Raw-buffer converters on a 1872 x 1404 panel picture. Buffers are allocated
// once and reused, as the capture path does. Each benchmark reports megapixels
// per second and its speed as a fraction of a memcpy of the same output bytes,
// timed in the same run ("of_memcpy").
#include "common/Buffertools.h"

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
        : bpp_(bitsPerPixel), pitch_((size_t(kWidth) * bitsPerPixel + 7) / 8),
          data_(pitch_ * kHeight) {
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
    const double copy = memcpySeconds(outputBytes);
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        work();
        benchmark::ClobberMemory();
    }
    const std::chrono::duration<double> spent = std::chrono::steady_clock::now() - start;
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
    measure(state, size_t(kHeight) * 236,
            [&] { FIBitmapToDataBuffer(&w.bits, &node, PRF_8P1BYTE); });
}
BENCHMARK(OneBitPacking)->Apply(kernelSets);

void OneByteDiffusion(benchmark::State& state) {
    Workspace& w = workspace();
    _TIMAGE_BUFFER_NODE node = nodeOver(w.store);
    measure(state, size_t(kWidth) * kHeight,
            [&] { FIBitmapToDataBuffer(&w.grey, &node, PRF_1P1BYTE_PLAIN); });
}
BENCHMARK(OneByteDiffusion)->Apply(kernelSets);

void DiffusionInPlace(benchmark::State& state) {
    Workspace& w = workspace();
    measure(state, size_t(kWidth) * kHeight,
            [&] { FIBErrorDiffusion16(w.store.data(), kWidth, kHeight); });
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
    measure(state, size_t(kWidth) * kHeight,
            [&] { FIBitmapToDataBuffer(&w.grey, &node, PRF_1P1BYTE, &request); });
}
BENCHMARK(RowPairInterleave)->Apply(kernelSets);

void RGB565(benchmark::State& state) {
    Workspace& w = workspace();
    _TIMAGE_BUFFER_NODE node = nodeOver(w.store);
    measure(state, size_t(kWidth) * kHeight * 2,
            [&] { FIBitmapToDataBuffer(&w.colour, &node, PRF_RGB565); });
}
BENCHMARK(RGB565)->Apply(kernelSets);

// The checksum of a one-byte result; its rate is the bytes_per_second column.
void CRC32OfResult(benchmark::State& state) {
    Workspace& w = workspace();
    _TIMAGE_BUFFER_NODE node = nodeOver(w.store);
    FIBitmapToDataBuffer(&w.grey, &node, PRF_1P1BYTE_PLAIN);
    uint32_t crc = 0;
    measure(state, node.u32DataLength,
            [&] { crc = BufferCRC32(0, node.lpData, node.u32DataLength); });
    benchmark::DoNotOptimize(crc);
}
BENCHMARK(CRC32OfResult)->ArgName("kernels")->Arg(static_cast<int>(BufferBestKernels()));

} // namespace
