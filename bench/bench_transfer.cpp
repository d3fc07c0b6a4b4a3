// Sending and showing a full 1872 x 1404 grey picture through the exports,
// on a virtual controller's USB (bulk-only) face and on its SCSI face.
//
// Timed: the bus's timing model on; reports the USB transfers and commands
// of one send-and-update, the modelled time, and its ratio to the payload
// at the USB 2.0 high-speed bulk rate (53.248 MB/s, the physical floor).
// Wall: four USB controllers on the one modelled bus, each sent its picture
// by its own thread, as a wall's groups do; the time from the first transfer
// to the last completion against the floor for the four payloads.
// Polled: the two with the host controller's polls of a queued read that
// waits for its device charged to the wire.
// Cpu: the model off; the host's CPU time of the same send, to be read
// against Memcpy, a copy of the same payload in the same run.
#include "sim/Bus.h"
#include "sim/Registry.h"
#include "vellin/api/Vellinapis.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int kWidth = 1872;
constexpr int kHeight = 1404;
constexpr size_t kPayload = size_t(kWidth) * kHeight;
constexpr double kBulkBytesPerSecond = 53.248e6;

enum Face { kUsb = 0, kScsi = 1 };
constexpr int kWallPanels = 4;

// One handle per face, opened once for the whole run.
class Panel {
public:
    // The USB face's panels are found by the scan as "0:", "1:", ...
    explicit Panel(Face face, int index = 0) {
        sim::ControllerConfig config;
        config.width = kWidth;
        config.height = kHeight;
        auto& registry = sim::Registry::instance();
        std::string name;
        if (face == kUsb) {
            // All of them before the first scan: a later scan rebuilds the
            // device list under the handles opened before it.
            static const std::vector<std::shared_ptr<sim::VirtualController>> usb = [&config, &registry] {
                std::vector<std::shared_ptr<sim::VirtualController>> all;
                for (int i = 0; i < kWallPanels; ++i)
                    all.push_back(registry.attachUsb(config));
                return all;
            }();
            controller_ = usb[static_cast<size_t>(index)];
            name = std::string(1, char('0' + index)) + ":";
        } else {
            controller_ = registry.attachVolume('E', config);
            name = "E:";
        }
        if (!controller_) {
            error_ = "cannot attach the virtual controller " + name;
            return;
        }
        handle_ = VellinCreate(2);
        // The USB controllers are found by one scan; a volume is opened by its letter.
        static bool scanned = false;
        if (face == kUsb && !scanned) {
            char list[32] = {};
            EPDAPIScanDriverList(handle_, list, sizeof(list));
            scanned = true;
        }
        _TRSP_EPD_SYSTEM_INFO_DATA info{};
        if (EPDAPIGetDriveSystemInfoData(handle_, &info, sizeof(info), name.c_str()) != int(sizeof(info)) ||
            info.u32Width != kWidth || info.u32Height != kHeight) {
            error_ = "cannot open the virtual controller " + name;
            return;
        }
        node_ = EPDAPIGetImageBufferNode(handle_, 0);
        if (!node_ || node_->u32BufferSize < kPayload) {
            error_ = "no image buffer";
            return;
        }
        // A grey picture as a converter leaves it: pixels and their count.
        for (size_t i = 0; i < kPayload; ++i)
            node_->lpData[i] = static_cast<uint8_t>((i % kWidth / 117 + i / kWidth / 88) % 16 * 17);
        node_->u32DataLength = static_cast<uint32_t>(kPayload);
        mode_ = EPDAPIGetDefaultUpdateMode(handle_);
    }
    ~Panel() { VellinRelease(handle_); }
    Panel(const Panel&) = delete;
    Panel& operator=(const Panel&) = delete;

    const std::string& error() const { return error_; }
    // Data-phase bytes the controller took in so far.
    uint64_t received() const { return controller_->counters().bytesOut; }

    // update false: the picture is written into the controller's memory only.
    void send(bool update) {
        _TUPDATE_CMD_PARAM_DATA record{};
        record.lpImageData = node_->lpData;
        record.u32ImageSize = node_->u32DataLength;
        record.u32UpdateMode = static_cast<uint32_t>(mode_);
        record.u32Flags = EPD_UPDATE_KEEP_RECORD | (update ? 0 : EPD_UPDATE_ON_REQUEST);
        EPDAPISendAndUpdate(handle_, &record, _TUPDATE_CHECK_FUN{});
    }

    static Panel& of(Face face) {
        std::unique_ptr<Panel>& panel = panels()[face];
        if (!panel)
            panel = std::make_unique<Panel>(face);
        return *panel;
    }
    // USB panel i of the wall; panel 0 is the one of of(kUsb).
    static Panel& wall(int i) {
        if (i == 0)
            return of(kUsb);
        of(kUsb); // attached first, so that it stays "0:"
        std::unique_ptr<Panel>& panel = panels()[1 + i];
        if (!panel)
            panel = std::make_unique<Panel>(kUsb, i);
        return *panel;
    }
    // Handles end before the library's own statics do.
    static void releaseAll() {
        for (auto& panel : panels())
            panel.reset();
        sim::Registry::instance().detachAll();
    }

private:
    static std::unique_ptr<Panel> (&panels())[2 + kWallPanels - 1] {
        static std::unique_ptr<Panel> all[2 + kWallPanels - 1];
        return all;
    }

    std::shared_ptr<sim::VirtualController> controller_;
    EPDHANDLE handle_ = nullptr;
    _TIMAGE_BUFFER_NODE* node_ = nullptr;
    int mode_ = 0;
    std::string error_;
};

// One send on a face with the bus timed; update false: the picture only.
void timedSend(benchmark::State& state, Face face, bool update) {
    Panel& panel = Panel::of(face);
    if (!panel.error().empty()) {
        state.SkipWithError(panel.error().c_str());
        return;
    }
    auto& bus = sim::Bus::shared();
    panel.send(update); // the first update of a handle differs; not measured
    bus.setTimingEnabled(true);
    sim::BusCounters total;
    const uint64_t before = panel.received();
    for (auto _ : state) {
        bus.resetCounters();
        panel.send(update);
        const sim::BusCounters c = bus.counters();
        total.transfers += c.transfers;
        total.commands += c.commands;
        total.bytes += c.bytes;
        total.modelledNanos += c.modelledNanos;
        total.spanNanos += c.spanNanos;
        total.nakedNanos += c.nakedNanos;
        total.pollNanos += c.pollNanos;
    }
    bus.setTimingEnabled(false);
    if (panel.received() - before < state.iterations() * kPayload) {
        state.SkipWithError("the picture did not reach the controller");
        return;
    }
    const double n = static_cast<double>(state.iterations());
    const double modelledMs = total.modelledNanos / n / 1e6;
    const double floorMs = kPayload / kBulkBytesPerSecond * 1e3;
    state.counters["transfers"] = total.transfers / n;
    state.counters["commands"] = total.commands / n;
    state.counters["wire_bytes"] = total.bytes / n;
    state.counters["modelled_ms"] = modelledMs;
    state.counters["span_ms"] = total.spanNanos / n / 1e6;
    state.counters["naked_ms"] = total.nakedNanos / n / 1e6;
    state.counters["poll_ms"] = total.pollNanos / n / 1e6;
    state.counters["floor_ms"] = floorMs;
    state.counters["x_floor"] = modelledMs / floorMs;
    state.SetLabel(std::string(face == kUsb ? "usb" : "scsi") + (update ? ", send and update" : ", send"));
}

// Args: face, update.
void Timed(benchmark::State& state) {
    timedSend(state, static_cast<Face>(state.range(0)), state.range(1) != 0);
}
BENCHMARK(Timed)->ArgsProduct({{kUsb, kScsi}, {0, 1}})->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

void wallSend(benchmark::State& state) {
    Panel* panels[kWallPanels];
    for (int i = 0; i < kWallPanels; ++i) {
        panels[i] = &Panel::wall(i);
        if (!panels[i]->error().empty()) {
            state.SkipWithError(panels[i]->error().c_str());
            return;
        }
        panels[i]->send(true); // the first update of a handle differs; not measured
    }
    auto& bus = sim::Bus::shared();
    bus.setTimingEnabled(true);
    sim::BusCounters total;
    for (auto _ : state) {
        bus.resetCounters();
        std::vector<std::thread> senders;
        for (Panel* panel : panels)
            senders.emplace_back([panel] { panel->send(true); });
        for (auto& sender : senders)
            sender.join();
        const sim::BusCounters c = bus.counters();
        total.transfers += c.transfers;
        total.modelledNanos += c.modelledNanos;
        total.spanNanos += c.spanNanos;
        total.nakedNanos += c.nakedNanos;
        total.pollNanos += c.pollNanos;
    }
    bus.setTimingEnabled(false);
    const double n = static_cast<double>(state.iterations());
    const double floorMs = kWallPanels * kPayload / kBulkBytesPerSecond * 1e3;
    state.counters["transfers"] = total.transfers / n;
    state.counters["one_by_one_ms"] = total.modelledNanos / n / 1e6;
    state.counters["modelled_ms"] = total.spanNanos / n / 1e6;
    state.counters["naked_ms"] = total.nakedNanos / n / 1e6;
    state.counters["poll_ms"] = total.pollNanos / n / 1e6;
    state.counters["floor_ms"] = floorMs;
    state.counters["x_floor"] = total.spanNanos / n / 1e6 / floorMs;
    state.SetLabel("2 x 2 wall, usb, send and update");
}

void Wall(benchmark::State& state) {
    wallSend(state);
}
BENCHMARK(Wall)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

// Timed/0/1 (args 0) and Wall (1) with the host controller's polls of a
// waiting queued read charged to the wire: per microframe, 4 (Linux's EHCI
// NAK counter) or 13 (a poll between all packets).
void Polled(benchmark::State& state) {
    sim::Bus::shared().setNakPolls(static_cast<unsigned>(state.range(1)));
    if (state.range(0) == 0)
        timedSend(state, kUsb, true);
    else
        wallSend(state);
    sim::Bus::shared().setNakPolls(0);
}
BENCHMARK(Polled)->ArgsProduct({{0, 1}, {4, 13}})->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

void Cpu(benchmark::State& state) {
    Panel& panel = Panel::of(static_cast<Face>(state.range(0)));
    if (!panel.error().empty()) {
        state.SkipWithError(panel.error().c_str());
        return;
    }
    sim::Bus::shared().setTimingEnabled(false);
    const uint64_t before = panel.received();
    for (auto _ : state)
        panel.send(true);
    if (panel.received() - before < state.iterations() * kPayload) {
        state.SkipWithError("the picture did not reach the controller");
        return;
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPayload));
    state.SetLabel(state.range(0) == kUsb ? "usb" : "scsi");
}
BENCHMARK(Cpu)->Arg(kUsb)->Arg(kScsi)->Unit(benchmark::kMillisecond);

void Memcpy(benchmark::State& state) {
    std::vector<uint8_t> from(kPayload, 0x77), to(kPayload);
    for (auto _ : state) {
        std::memcpy(to.data(), from.data(), kPayload);
        benchmark::DoNotOptimize(to.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPayload));
}
BENCHMARK(Memcpy)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    Panel::releaseAll();
    return 0;
}
