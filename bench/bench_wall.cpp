// One 3840 x 2160 JPEG photograph over a 2 x 2 wall of 1872 x 1404 virtual
// panels, through the wall core in process.
//
// Pipeline/<dither>/<whole wall>: open, fit to the wall, cut, convert and send to the
// panels (timing model off), until every panel has its picture; dither 4 is
// grey at 16 levels, 2 one-bit diffusion. Decode: the JPEG decode alone. The
// ratio of the two is the wall's cost per decoded picture.
// WallScale/<side>/<shows>: a side x side wall, the photograph shown as
// panora-cli shows it, once or again and again as a slide show does; the
// time of the last show, the process's peak memory during it, what the
// virtual controllers hold, and the rest per panel against the panel's
// 8-bit picture. Run it alone: it attaches its own panels.
// Bus/<dither>: the timing model on; the time of one wall update on the
// modelled bus (first transfer to last completion, the panels' transfers
// overlapping as the bus allows) against the payload at the USB 2.0
// high-speed bulk rate.
#include "panora/ProjectTools/EPD/Pagerender.h"
#include "panora/ProjectTools/EPD/Panora.h"
#include "sim/Bus.h"
#include "sim/Registry.h"

#include <QGuiApplication>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <malloc.h>
#include <string>
#include <unistd.h>

namespace {

constexpr int kPanelWidth = 1872, kPanelHeight = 1404;
constexpr double kBulkBytesPerSecond = 53.248e6;

void BindInProcess() {
#define VELLIN_EXPORT(name) panora::name = &::name;
#include "panora/ProjectTools/EPD/Vellinexports.def"
#undef VELLIN_EXPORT
    panora::IMGAPIOpenImageFor = &::IMGAPIOpenImageFor;
    panora::IMGAPIScaleIntoBitmap = &::IMGAPIScaleIntoBitmap;
}

// A photograph-like picture: smooth light, shapes and grain, saved as JPEG.
std::string MakePhotograph() {
    static const std::string path = [] {
        std::string file = "/tmp/panora-bench-photo-" + std::to_string(getpid()) + ".jpg";
        TBitmap bitmap;
        bitmap.SetPixelFormat(pf24bit);
        bitmap.SetSize(3840, 2160);
        uint32_t seed = 12345;
        for (int y = 0; y < 2160; ++y) {
            uint8_t* row = bitmap.ScanLine(y);
            for (int x = 0; x < 3840; ++x) {
                seed = seed * 1664525u + 1013904223u;
                const double light = 0.5 + 0.5 * std::sin(x / 300.0) * std::cos(y / 220.0);
                const double disc = std::hypot(x - 1900.0, y - 1000.0) < 600 ? 0.35 : 0.0;
                const int grain = static_cast<int>(seed >> 27) - 16;
                for (int c = 0; c < 3; ++c) {
                    const int v = static_cast<int>(255 * (0.15 + 0.7 * light - disc) + grain + c * 9);
                    row[x * 3 + c] = static_cast<uint8_t>(std::clamp(v, 0, 255));
                }
            }
        }
        IMGHANDLE image = IMGAPICreateImage();
        IMGAPIFromBitmap(image, &bitmap);
        IMGAPISaveImage(image, file.c_str());
        IMGAPIReleaseImage(image);
        return file;
    }();
    return path;
}

// A side x side wall of virtual panels in process, a group a row with its
// last panel the group's sync panel.
struct WallRig {
    explicit WallRig(int side = 2) {
        BindInProcess();
        const int panels = side * side;
        for (int id = 0; id < panels; ++id) {
            sim::ControllerConfig config;
            config.width = kPanelWidth;
            config.height = kPanelHeight;
            config.multiPanelIndex = static_cast<uint32_t>(id);
            controllers.push_back(sim::Registry::instance().attachUsb(config));
        }
        wall = std::make_unique<panora::TPanora>(4);
        ok = wall->ScanDriverList() && wall->GetEPDNodeCount() == panels;
        const std::string layout = "/tmp/panora-bench-" + std::to_string(getpid()) + ".pis";
        if (FILE* f = fopen(layout.c_str(), "w")) {
            fprintf(f, "[SYSTEM]\nPanel No=%d\nGroup No=%d\n", panels, side);
            for (int id = 0; id < panels; ++id)
                fprintf(f, "[PANEL_%04d]\nPanel ID=%d\nLeft=%d\nTop=%d\nIs Sync Panel=%d\n", id, id,
                        (id % side) * kPanelWidth, (id / side) * kPanelHeight, id % side == side - 1);
            for (int g = 0; g < side; ++g) {
                fprintf(f, "[GROUP_%02d]\nPanel No=%d\n", g, side);
                for (int i = 0; i < side; ++i)
                    fprintf(f, "Panel_%04d=%d\n", i, g * side + i);
            }
            fclose(f);
        }
        ok = ok && wall->LoadPanelLayout(layout) == static_cast<uint32_t>(side);
        unlink(layout.c_str());
        wall->Settings().bDumpRawData = false; // a file write per send is not the wall's work
    }
    std::vector<std::shared_ptr<sim::VirtualController>> controllers;
    std::unique_ptr<panora::TPanora> wall;
    bool ok = false;
};

WallRig& Rig() {
    static WallRig rig;
    return rig;
}

void Decode(benchmark::State& state) {
    const std::string photo = MakePhotograph();
    IMGHANDLE image = IMGAPICreateImage();
    for (auto _ : state) {
        IMGAPIOpenImage(image, photo.c_str());
        benchmark::DoNotOptimize(IMGAPIGetWidth(image));
    }
    IMGAPIReleaseImage(image);
}

void Pipeline(benchmark::State& state) {
    WallRig& rig = Rig();
    if (!rig.ok) {
        state.SkipWithError("the virtual wall did not come up");
        return;
    }
    const std::string photo = MakePhotograph();
    const uint32_t mode =
        state.range(0) == DM_BW_FLOYD_STEINBERG ? rig.wall->APIGetDefaultA2Mode() : panora::kDefaultMode;
    // The second argument: 1 as panora-cli shows pictures (contained, the
    // whole wall dithered once in linear light), 0 as the window's described
    // defaults do (stretched, each panel dithering its own part).
    panora::TPanoraSettings& s = rig.wall->Settings();
    const panora::TPanoraSettings before = s;
    if (state.range(1)) {
        s.eProcessMode = panora::pmContain;
        s.i32WallDither = IDA_FLOYD_STEINBERG;
    }
    for (auto _ : state) {
        rig.wall->SendFile(photo, false, false, false, mode);
        rig.wall->WaitForPanoraReady();
    }
    s = before;
}

void Bus(benchmark::State& state) {
    WallRig& rig = Rig();
    if (!rig.ok) {
        state.SkipWithError("the virtual wall did not come up");
        return;
    }
    const std::string photo = MakePhotograph();
    const bool oneBit = state.range(0) == DM_BW_FLOYD_STEINBERG;
    const uint32_t mode = oneBit ? rig.wall->APIGetDefaultA2Mode() : panora::kDefaultMode;
    sim::Bus& bus = sim::Bus::shared();
    double modelled = 0, serial = 0;
    for (auto _ : state) {
        bus.resetCounters();
        bus.setTimingEnabled(true);
        rig.wall->SendFile(photo, false, false, false, mode);
        rig.wall->WaitForPanoraReady();
        bus.setTimingEnabled(false);
        modelled = static_cast<double>(bus.counters().spanNanos) / 1e6;
        serial = static_cast<double>(bus.counters().modelledNanos) / 1e6;
    }
    const double payload = 4.0 * kPanelWidth * kPanelHeight / (oneBit ? 8 : 1);
    const double floor = payload / kBulkBytesPerSecond * 1000;
    state.counters["modelled_ms"] = modelled;
    state.counters["one_by_one_ms"] = serial;
    state.counters["floor_ms"] = floor;
    state.counters["x_floor"] = modelled / floor;
}

// A line of /proc/self/status in MB ("VmRSS", "VmHWM").
double StatusMB(const std::string& key) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind(key + ":", 0) == 0)
            return std::stod(line.substr(key.size() + 1)) / 1024;
    return 0;
}

void WallScale(benchmark::State& state) {
    const int side = static_cast<int>(state.range(0)), panels = side * side;
    BindInProcess();
    const std::string photo = MakePhotograph();
    sim::Registry::instance().detachAll();
    malloc_trim(0);
    const double baseline = StatusMB("VmRSS");
    double showMs = 0, peak = 0, held = 0;
    {
        WallRig rig(side);
        panora::TPanora& wall = *rig.wall;
        if (!rig.ok) {
            state.SkipWithError("the virtual wall did not come up");
        } else {
            panora::TPanoraSettings& s = wall.Settings();
            s.bKeepPreviews = false;
            s.eProcessMode = panora::pmContain;
            s.i32WallDither = IDA_FLOYD_STEINBERG;
            for (auto _ : state) {
                // The figures are the last show's; the earlier ones leave what a slide show keeps.
                for (int64_t show = 0; show < state.range(1); ++show) {
                    std::ofstream("/proc/self/clear_refs") << "5"; // the peak starts again from here
                    const auto start = std::chrono::steady_clock::now();
                    wall.UpdateWholeNext();
                    wall.SendFile(photo, false, false, false, panora::kDefaultMode);
                    wall.WaitForPanoraReady();
                    showMs =
                        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
                    peak = StatusMB("VmHWM");
                }
            }
            for (const auto& c : rig.controllers)
                held += static_cast<double>(c->heldBytes()) / (1024 * 1024);
        }
    }
    sim::Registry::instance().detachAll();
    malloc_trim(0);
    const double picture = double(kPanelWidth) * kPanelHeight / (1024 * 1024);
    const double host = (peak - baseline - held) / panels;
    state.counters["show_ms"] = showMs;
    state.counters["peak_MB"] = peak - baseline;
    state.counters["controllers_MB"] = held;
    state.counters["host_MB_per_panel"] = host;
    state.counters["x_picture"] = host / picture;
}

// The project's clock dashboard at 12:34 and at 12:35, drawn by the browser
// at the wall's size; empty when no browser can draw it.
std::vector<std::string> ClockPages(panora::TPanora& wall) {
    std::vector<std::string> pages;
    for (const char* at : {"12:34", "12:35"}) {
        panora::TPageRequest page;
        page.stAddress = std::string("file://") + PANORA_ASSETS + "/dashboard.html?at=" + at;
        page.iWidth = wall.ScreenArea().right - wall.ScreenArea().left;
        page.iHeight = wall.ScreenArea().bottom - wall.ScreenArea().top;
        std::string png, error;
        if (!panora::RenderPage(page, png, error)) {
            fprintf(stderr, "%s\n", error.c_str());
            break;
        }
        pages.push_back(png);
    }
    return pages;
}

// ClockMinute: the dashboard's minute changes. The virtual bus counts what
// the partial update sends, against a whole update of the same picture.
void ClockMinute(benchmark::State& state) {
    WallRig& rig = Rig();
    const std::vector<std::string> pages = rig.ok ? ClockPages(*rig.wall) : std::vector<std::string>();
    if (pages.size() != 2) {
        state.SkipWithError("no virtual wall, or no browser to draw the page");
        return;
    }
    panora::TPanoraSettings& s = rig.wall->Settings();
    const panora::TPanoraSettings before = s;
    s.eProcessMode = panora::pmContain;
    s.i32WallDither = IDA_QUANTISE; // as pages are shown
    sim::Bus& bus = sim::Bus::shared();
    auto send = [&](const std::string& png, bool whole) {
        if (whole)
            rig.wall->UpdateWholeNext();
        bus.resetCounters();
        rig.wall->SendFile(png, false, false, false, panora::kDefaultMode);
        rig.wall->WaitForPanoraReady();
        return bus.counters();
    };
    sim::BusCounters partial, whole;
    int updated = 0;
    for (auto _ : state) {
        send(pages[0], true);
        partial = send(pages[1], false);
        updated = 0;
        for (const panora::TPanelUpdate& u : rig.wall->LastUpdates())
            updated += u.eKind != panora::ukNone;
        whole = send(pages[1], true);
    }
    state.counters["partial_kB"] = static_cast<double>(partial.bytes) / 1024;
    state.counters["whole_kB"] = static_cast<double>(whole.bytes) / 1024;
    state.counters["bytes_pct"] = 100.0 * static_cast<double>(partial.bytes) / static_cast<double>(whole.bytes);
    state.counters["bus_pct"] =
        100.0 * static_cast<double>(partial.modelledNanos) / static_cast<double>(whole.modelledNanos);
    state.counters["panels_updated"] = updated;
    s = before;
    for (const std::string& png : pages)
        unlink(png.c_str());
}

} // namespace

BENCHMARK(ClockMinute)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(Decode)->Unit(benchmark::kMillisecond);
BENCHMARK(Pipeline)->ArgsProduct({{DM_GRAY_256, DM_BW_FLOYD_STEINBERG}, {0, 1}})->Unit(benchmark::kMillisecond);
BENCHMARK(Bus)->Arg(DM_GRAY_256)->Arg(DM_BW_FLOYD_STEINBERG)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(WallScale)
    ->Args({2, 1})
    ->Args({4, 1})
    ->Args({8, 1})
    ->Args({8, 4})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    int qtArgc = 1;
    QGuiApplication app(qtArgc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    unlink(MakePhotograph().c_str());
    return 0;
}
