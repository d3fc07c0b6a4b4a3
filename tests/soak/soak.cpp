// A slide show on a 2 x 2 wall of virtual controllers for a given time, with
// faults and hot-plugs at random moments. Every picture a panel reports as
// shown must be what the panel shows; at the end the process may hold no
// more file descriptors, threads and memory than the bounds below allow
// beyond what it held after its first rounds.
//
//     panora-soak SECONDS [SEED]
#include "panora/ProjectTools/EPD/Panora.h"
#include "sim/BulkOnly.h"
#include "sim/Png.h"
#include "sim/Registry.h"

#include <QGuiApplication>

#include <dirent.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace {

// Growth allowed between the first rounds and the end.
constexpr int kMaxNewFiles = 16;
constexpr int kMaxNewThreads = 8;
constexpr long kMaxNewMemoryKiB = 64 * 1024;

// One panel's size in pixels; the wall picture is twice that each way, 320 x 192. The controllers,
// the layout file and Cut all depend on it.
constexpr int kWidth = 160, kHeight = 96;

// Points panora's function pointers at the functions linked into this program. The macro expands
// to one assignment per name in the .def list; main calls this before Setup makes the first wall.
void BindInProcess() {
#define VELLIN_EXPORT(name) panora::name = &::name;
#include "panora/ProjectTools/EPD/Vellinexports.def"
#undef VELLIN_EXPORT
    panora::IMGAPIOpenImageFor = &::IMGAPIOpenImageFor;
    panora::IMGAPIScaleIntoBitmap = &::IMGAPIScaleIntoBitmap;
}

// Subtracts the "." and ".." entries. The descriptor that opendir itself holds is counted too, but
// equally in each measurement, so it cancels out in the growth.
int OpenFiles() {
    int count = 0;
    if (DIR* dir = opendir("/proc/self/fd")) {
        while (readdir(dir))
            ++count;
        closedir(dir);
    }
    return count - 2;
}

// The key includes the colon and must start the line. atol skips the blanks after it and stops at
// the unit, so "VmRSS:   1234 kB" gives 1234; without a matching line the result is -1.
long StatusValue(const char* key) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(key, 0) == 0)
            return std::atol(line.c_str() + std::string(key).size());
    return -1;
}

struct Usage {
    int files;
    long threads, memoryKiB;
};

Usage Now() {
    return Usage{OpenFiles(), StatusValue("Threads:"), StatusValue("VmRSS:")};
}

// Picture n: 16 grey levels, each panel's part different, so a wrong cut shows.
std::vector<uint8_t> MakePicture(int n) {
    std::vector<uint8_t> grey(size_t(2 * kWidth) * 2 * kHeight);
    // For n = 1, x = 14, y = 5 the sum is 2 + 1 + 3 + 5 = 11, stored as 11 * 17 = 187. Pictures 0
    // to 4 are shifted by 0, 3, 6, 9 and 12 levels modulo 16, so any two differ in every pixel and
    // a stale picture cannot match.
    for (int y = 0; y < 2 * kHeight; ++y)
        for (int x = 0; x < 2 * kWidth; ++x)
            grey[size_t(y) * 2 * kWidth + x] = uint8_t(((x / 7 + y / 5 + n * 3 + (x > y ? 5 : 0)) % 16) * 17);
    return grey;
}

// The part of the wall picture that panel `id` (0 to 3) must show. Panel 3 has left = 160 and top
// = 96, so its first byte is number 96 * 320 + 160 = 30880. The offsets must agree with the layout
// written in Setup.
std::vector<uint8_t> Cut(const std::vector<uint8_t>& picture, int id) {
    std::vector<uint8_t> part(size_t(kWidth) * kHeight);
    const int left = (id % 2) * kWidth, top = (id / 2) * kHeight;
    for (int y = 0; y < kHeight; ++y)
        for (int x = 0; x < kWidth; ++x)
            part[size_t(y) * kWidth + x] = picture[size_t(top + y) * 2 * kWidth + left + x];
    return part;
}

// Holds the wall and the virtual controllers behind it, so what a panel reports can be compared
// with what its controller holds. Setup must succeed before the first Round.
class Soak {
public:
    explicit Soak(unsigned seed) : random_(seed) {}

    bool Setup(const std::string& folder) {
        folder_ = folder;
        char layout[512];
        // Panels 0 and 1 form the upper row and the first group, 2 and 3 the lower row and the
        // second. Rescan expects the value 2 from loading this file, so a change of the groups
        // must be matched there.
        snprintf(layout, sizeof(layout),
                 "[SYSTEM]\nPanel No=4\nGroup No=2\n"
                 "[PANEL_0000]\nPanel ID=0\nLeft=0\nTop=0\n[PANEL_0001]\nPanel ID=1\nLeft=%d\nTop=0\n"
                 "[PANEL_0002]\nPanel ID=2\nLeft=0\nTop=%d\n[PANEL_0003]\nPanel ID=3\nLeft=%d\nTop=%d\n"
                 "[GROUP_00]\nPanel No=2\nPanel_0000=0\nPanel_0001=1\n"
                 "[GROUP_01]\nPanel No=2\nPanel_0000=2\nPanel_0001=3\n",
                 kWidth, kHeight, kWidth, kHeight);
        layoutFile_ = folder + "/wall.pis";
        // The temporary stream is closed at the end of this statement, so the file is complete
        // before Rescan loads it.
        std::ofstream(layoutFile_) << layout;
        for (int n = 0; n < 5; ++n) {
            pictures_.push_back(MakePicture(n));
            files_.push_back(folder + "/picture" + std::to_string(n) + ".png");
            if (!sim::writePng(files_.back(), 2 * kWidth, 2 * kHeight, 1, pictures_.back().data()))
                return false;
        }
        for (int id = 0; id < 4; ++id)
            Plug(id);
        return Rescan();
    }

    // One round: maybe a fault or a hot-plug, then the next picture; false on a wrong picture.
    bool Round() {
        const int victim = int(random_() % 4);
        // Values 6 to 9 fall to the default, so about four rounds in ten add no fault.
        switch (random_() % 10) {
        case 0: // unplugged, and back
            // The old path must be used before Plug overwrites it with the new one.
            sim::Registry::instance().detach(paths_[size_t(victim)]);
            ++replugs_;
            Plug(victim);
            if (!Rescan())
                return Fail("the wall did not come back after a re-plug");
            break;
        case 1:
            face(victim)->wrongCswTag(1 + int(random_() % 3));
            ++faults_;
            break;
        case 2:
            face(victim)->stall(random_() % 2 ? sim::kPipeIn : sim::kPipeOut);
            ++faults_;
            break;
        case 3:
            face(victim)->failNextTransfers(1 + int(random_() % 6), ERROR_SEM_TIMEOUT);
            ++faults_;
            break;
        case 4:
            controllers_[size_t(victim)]->statusBusyFor(1 + int(random_() % 20));
            ++faults_;
            break;
        case 5:
            // The second argument is 0 to 12, below the 13 bytes of a full CSW.
            face(victim)->shortCsw(1, uint32_t(random_() % 13));
            ++faults_;
            break;
        default:
            break;
        }
        const size_t n = random_() % pictures_.size();
        if (!wall_->SendFile(files_[n], false, false, false, panora::kDefaultMode))
            return Fail("the picture was not sent");
        if (!wall_->WaitForPanoraReady())
            return Fail("the wall did not become ready");
        ++shows_;
        // Nodes are matched to controllers by panel ID, not by their index in the wall. The ID is
        // checked before it is used as an index; being unsigned, a negative one would also exceed
        // 3.
        for (int i = 0; i < wall_->GetEPDNodeCount(); ++i) {
            panora::TEPDNodeData* node = wall_->APIGetEPDNodeData(i);
            const uint32_t id = node->PanelId();
            if (id > 3)
                return Fail("a panel without its ID");
            // A panel that admits its failure is only counted, since faults are expected to cost
            // pictures. Only a claimed success is held against the controller.
            if (!node->LastShowOk()) {
                ++missed_;
                continue;
            }
            if (controllers_[id]->picture() != Cut(pictures_[n], int(id)))
                return Fail("panel " + std::to_string(id) + " reported a picture it does not show");
            ++checked_;
        }
        return true;
    }

    void Report(FILE* out) const {
        fprintf(out, "soak: %d shows, %d panel pictures checked, %d missed by a faulty panel, %d faults, %d re-plugs\n",
                shows_, checked_, missed_, faults_, replugs_);
    }

    // The wall goes first, while its controllers are still attached.
    void Stop() {
        wall_.reset();
        sim::Registry::instance().detachAll();
    }

private:
    void Plug(int id) {
        sim::ControllerConfig config;
        config.width = kWidth;
        config.height = kHeight;
        config.multiPanelIndex = uint32_t(id);
        std::string path;
        auto controller = sim::Registry::instance().attachUsb(config, &path);
        // True only for the first panel plugged in; later calls replace the slot of their ID.
        if (controllers_.size() <= size_t(id)) {
            controllers_.resize(4);
            paths_.resize(4);
        }
        controllers_[size_t(id)] = controller;
        paths_[size_t(id)] = path;
    }

    // Looked up by the current path at each call, so a fault after a re-plug reaches the new
    // device.
    std::shared_ptr<sim::BulkOnlyFace> face(int id) const {
        return sim::Registry::instance().usbDevice(paths_[size_t(id)]);
    }

    // As the window does after a device notice: the panels anew, then the layout.
    bool Rescan() {
        // The new wall is built before the assignment destroys the old one, so both exist for a
        // moment. Settings do not carry over and are set again before the scan.
        wall_ = std::make_unique<panora::TPanora>(4);
        wall_->Settings().bDumpRawData = false;
        return wall_->ScanDriverList() && wall_->GetEPDNodeCount() == 4 && wall_->LoadPanelLayout(layoutFile_) == 2;
    }

    // Returns false so that callers can report and leave in one statement.
    bool Fail(const std::string& what) {
        fprintf(stderr, "soak: after %d shows: %s\n", shows_, what.c_str());
        return false;
    }

    std::mt19937 random_;
    std::string folder_, layoutFile_;
    // files_[n] is the PNG of pictures_[n]; controllers_ and paths_ are indexed by panel ID.
    std::vector<std::vector<uint8_t>> pictures_;
    std::vector<std::string> files_;
    std::vector<std::shared_ptr<sim::VirtualController>> controllers_;
    std::vector<std::string> paths_;
    std::unique_ptr<panora::TPanora> wall_;
    int shows_ = 0, checked_ = 0, missed_ = 0, faults_ = 0, replugs_ = 0;
};

} // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: panora-soak SECONDS [SEED]\n");
        return 2;
    }
    const double seconds = std::atof(argv[1]);
    // Base 0 also accepts hexadecimal with 0x and octal with a leading 0. The seed is printed
    // below, so the same random draws can be repeated.
    const unsigned seed = argc > 2 ? unsigned(std::strtoul(argv[2], nullptr, 0)) : unsigned(time(nullptr));
    // Must be set before the application object is made, which picks its platform plugin then.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    // Qt sees the program name alone, not SECONDS and SEED. It keeps a reference to this variable,
    // which must therefore outlive `app`.
    int qtArgc = 1;
    QGuiApplication app(qtArgc, argv);
    BindInProcess();
    char pattern[] = "/tmp/panora-soak-XXXXXX";
    const char* folder = mkdtemp(pattern);
    if (!folder)
        return 1;
    printf("soak: %.0f s, seed %u\n", seconds, seed);
    Soak soak(seed);
    if (!soak.Setup(folder)) {
        fprintf(stderr, "soak: the wall did not come up\n");
        return 1;
    }
    const auto start = std::chrono::steady_clock::now();
    const auto end = start + std::chrono::duration<double>(seconds);
    Usage base{};
    bool ok = true;
    // The time is checked between rounds, so the last round may run past the end.
    for (int round = 0; ok && std::chrono::steady_clock::now() < end; ++round) {
        ok = soak.Round();
        if (round == 20)
            base = Now(); // after the first rounds: every worker and buffer exists
    }
    // Measured before Stop, with the wall still up as it was for the base.
    const Usage last = Now();
    soak.Report(stdout);
    // Still zero when the run ended before round 20; then the pictures alone decide the result.
    if (base.files) {
        printf("soak: growth since round 20: %+d files (at most %d), %+ld threads (at most %d), %+ld KiB memory (at "
               "most %ld)\n",
               last.files - base.files, kMaxNewFiles, last.threads - base.threads, kMaxNewThreads,
               last.memoryKiB - base.memoryKiB, kMaxNewMemoryKiB);
        ok = ok && last.files - base.files <= kMaxNewFiles && last.threads - base.threads <= kMaxNewThreads &&
             last.memoryKiB - base.memoryKiB <= kMaxNewMemoryKiB;
    }
    soak.Stop();
    std::string cleanup = std::string("rm -rf ") + folder;
    (void)!system(cleanup.c_str());
    printf("soak: %s\n", ok ? "passed" : "FAILED");
    return ok ? 0 : 1;
}
