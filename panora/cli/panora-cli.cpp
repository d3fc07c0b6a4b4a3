// panora-cli: the wall without a window, for scripts, servers and demos.
#include "panora/cli/Cliargs.h"
#include "panora/cli/Doctor.h"
#include "panora/cli/Serve.h"

#include "panora/ProjectTools/EPD/Flashbackup.h"
#include "panora/ProjectTools/EPD/Panora.h"
#include "panora/ProjectTools/EPD/Picturelook.h"
#include "panora/ProjectTools/EPD/Slideshow.h"
#include "panora/ProjectTools/EPD/Vellinbinding.h"

#include "platform/Capture.h"
#include "platform/Platform.h"

#include <QGuiApplication>

#include <signal.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace panora;
using namespace panora::cli;

namespace {

// The log: wall lines and the library's lines, to the log file and, with -v,
// to standard error.
class LogSink : public TStrings {
public:
    int Add(const std::string& line) override {
        std::lock_guard<std::mutex> lock(mutex_);
        std::string text = line;
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
            text.pop_back();
        if (file_)
            *file_ << text << "\n" << std::flush;
        if (verbose_)
            fprintf(stderr, "%s%s\n", prefix_, text.c_str());
        return 0;
    }
    int Count() const override { return 0; }
    std::string Get(int) const override { return {}; }
    void Clear() override {}

    bool open(const std::string& path) {
        file_ = std::make_unique<std::ofstream>(path, std::ios::app);
        return file_->good();
    }
    bool verbose_ = false;
    const char* prefix_ = "";

private:
    std::mutex mutex_; // guards the file and the lines' order
    std::unique_ptr<std::ofstream> file_;
};

LogSink gLog;

// Qt's own remarks (fonts, runtime folders) are log lines, not output.
void qtMessage(QtMsgType, const QMessageLogContext&, const QString& text) {
    gLog.Add("qt: " + text.toStdString());
}

void libraryLine(const char* line) {
    std::string text = std::string("vellin: ") + (line ? line : "");
    gLog.Add(text);
}

struct PanelRow {
    TEPDNodeData* node;
    int group = -1;
    bool sync = false;
};

std::vector<PanelRow> panelRows(TPanora& wall) {
    std::vector<PanelRow> rows;
    for (int i = 0; i < wall.GetEPDNodeCount(); ++i) {
        PanelRow row{wall.APIGetEPDNodeData(i)};
        for (uint32_t g = 0; g < wall.Layout().GetDetectedGroupCount(); ++g) {
            TEPDGroupData* group = wall.Layout().GetDetectedGroupData(g);
            for (int k = 0; k < group->GetEPDCount(); ++k)
                if (group->GetEPDNode(k) == row.node) {
                    row.group = static_cast<int>(g);
                    row.sync = group->SyncPanel() == row.node;
                }
        }
        rows.push_back(row);
    }
    return rows;
}

// The error's code in a JSON document, by the exit code.
const char* errorCode(int exitCode) {
    switch (exitCode) {
    case kExitNoPanel:
        return "panel-not-found";
    case kExitPartly:
        return "some-panels-failed";
    case kExitUsage:
        return "usage";
    default:
        return "failed";
    }
}

void printScan(TPanora& wall, bool json) {
    const std::vector<PanelRow> rows = panelRows(wall);
    if (json) {
        printf("{\"panels\": [");
        for (size_t i = 0; i < rows.size(); ++i) {
            TEPDNodeData* n = rows[i].node;
            const _TEPD_RECT& wa = n->WorkArea();
            printf("%s\n  {\"id\": %d, \"device\": %s, \"width\": %d, \"height\": %d, \"signature\": %s, "
                   "\"left\": %d, \"top\": %d, \"group\": %d, \"sync\": %s, \"temperature\": %d, \"colour\": %s}",
                   i ? "," : "", static_cast<int32_t>(n->PanelId()), jsonText(n->DriveName()).c_str(),
                   n->GetSystemInfoData()->u32Width, n->GetSystemInfoData()->u32Height,
                   jsonText(SignatureText(*n->GetSystemInfoData())).c_str(), wa.left, wa.top, rows[i].group,
                   rows[i].sync ? "true" : "false", n->GetTemperatureValue(),
                   n->GetIsSupportColorMode() ? "true" : "false");
        }
        printf("\n]}\n");
        return;
    }
    printf("%-4s %-7s %-11s %-9s %-13s %-8s %-6s %s\n", "ID", "device", "size", "signature", "place", "group", "temp",
           "colour");
    for (const PanelRow& r : rows) {
        TEPDNodeData* n = r.node;
        char id[8], size[24], place[32], group[16];
        snprintf(id, sizeof(id), "%d", static_cast<int32_t>(n->PanelId()));
        snprintf(size, sizeof(size), "%ux%u", n->GetSystemInfoData()->u32Width, n->GetSystemInfoData()->u32Height);
        snprintf(place, sizeof(place), "%d,%d", n->WorkArea().left, n->WorkArea().top);
        if (r.group < 0)
            snprintf(group, sizeof(group), "-");
        else
            snprintf(group, sizeof(group), "%d%s", r.group, r.sync ? " sync" : "");
        printf("%-4s %-7s %-11s %-9s %-13s %-8s %-6d %s\n", n->PanelId() == kNoPanelId ? "-" : id,
               n->DriveName().c_str(), size, SignatureText(*n->GetSystemInfoData()).c_str(), place, group,
               n->GetTemperatureValue(), n->GetIsSupportColorMode() ? "yes" : "no");
    }
}

// On a terminal, once a job has run 2 s: a line for each panel as it finishes its picture (those done by then
// first). A quick job stays quiet.
void showProgress(TPanora& wall, std::chrono::steady_clock::time_point started) {
    const auto quiet = started + std::chrono::seconds(2);
    const int n = wall.GetEPDNodeCount();
    std::vector<bool> done(static_cast<size_t>(n), false), reported(static_cast<size_t>(n), false);
    for (int left = n; left > 0;) {
        const bool talk = std::chrono::steady_clock::now() >= quiet;
        for (int i = 0; i < n; ++i) {
            TEPDNodeData* node = wall.APIGetEPDNodeData(i);
            if (!done[size_t(i)] && (node->GetIsUpdateDone() || !node->GetPortIsReady())) {
                done[size_t(i)] = true;
                --left;
            }
            if (!talk || reported[size_t(i)] || !done[size_t(i)])
                continue;
            reported[size_t(i)] = true;
            fprintf(stderr, "panora-cli: panel %d (%s) %s [%d/%d]\n", static_cast<int32_t>(node->PanelId()),
                    node->DriveName().c_str(), node->LastShowOk() ? "done" : "FAILED",
                    static_cast<int>(std::count(reported.begin(), reported.end(), true)), n);
        }
        if (left > 0)
            usleep(20000);
    }
}

const char* phaseText(int phase) {
    static const char* const kTexts[] = {"waiting", "saving the backup", "erasing", "checking the erased blocks",
                                         "writing", "verifying",         "done"};
    return phase >= 0 && phase <= TFlashReport::fpDone ? kTexts[phase] : "?";
}

std::string kib(uint64_t bytes) {
    return std::to_string((bytes + 1023) / 1024) + " KiB";
}

// A panel's state as one line: a bar over the work it has and what it reached.
std::string progressLine(TEPDNodeData* node, bool compare) {
    TFlashReport& r = node->FlashReport();
    const uint64_t range = r.u64Range.load();
    const int phase = r.iPhase.load();
    // Saving, erasing, writing and verifying weigh alike; a compare only verifies.
    const double parts = compare ? 1.0 : 4.0;
    double done = 0;
    if (range) {
        if (!compare)
            done += double(r.u64Saved) / range + double(r.u64Erased) / range + double(r.u64Written) / range;
        done += double(r.u64Verified) / range;
    }
    if (phase == TFlashReport::fpDone)
        done = parts;
    const int width = 24, filled = static_cast<int>(width * std::min(done / parts, 1.0));
    char text[256];
    snprintf(text, sizeof(text), "panel %-2d %-3s [%s%s] %-27s erased %s, written %s, verified %s",
             static_cast<int32_t>(node->PanelId()), node->DriveName().c_str(), std::string(filled, '#').c_str(),
             std::string(width - filled, '-').c_str(), phaseText(phase), kib(r.u64Erased).c_str(),
             kib(r.u64Written).c_str(), kib(r.u64Verified).c_str());
    return text;
}

// A refused restore: a backup that needs naming is a matter of the command
// line, a panel that is not there is "no panel found", the rest failed.
int restoreExitCode(TRestoreVerdict verdict) {
    switch (verdict) {
    case rvOk:
        return kExitDone;
    case rvNeedsNames:
        return kExitUsage;
    case rvNoPanel:
        return kExitNoPanel;
    default:
        return kExitFailed;
    }
}

int runFlash(TPanora& wall, const Options& o, long long fileSize) {
    const bool compare = o.command == "compare", restore = o.command == "restore";
    const uint32_t mode = uint32_t(o.target == "fw" ? UFM_FW : UFM_LUT) | (compare ? uint32_t(UFM_COMPARE) : 0u);
    const std::string what = o.target == "fw" ? "firmware" : "LUT";
    std::vector<TEPDNodeData*> targets;
    TRestoreRequest request;
    if (restore) {
        // The backup's record names its panel; every check comes before the prompt and any erase.
        request.stBackup = o.file;
        request.u32Mode = mode;
        request.u32PanelId = o.panel >= 0 ? static_cast<uint32_t>(o.panel) : kNoPanelId;
        request.stRegion = o.region;
        request.bForce = o.force;
        const TRestoreCheck check = wall.CheckRestore(request);
        if (check.eVerdict != rvOk) {
            fprintf(stderr, "panora-cli: %s\n", check.stMessage.c_str());
            return restoreExitCode(check.eVerdict);
        }
        if (check.bDeviceMoved)
            fprintf(stderr, "panora-cli: --force: panel %d is now at %s\n",
                    static_cast<int32_t>(check.lpNode->PanelId()), check.lpNode->DevicePath().c_str());
        targets.push_back(check.lpNode);
    } else {
        for (int i = 0; i < wall.GetEPDNodeCount(); ++i)
            targets.push_back(wall.APIGetEPDNodeData(i));
    }
    // Every panel must hold the file in the region it targets before any is touched.
    for (TEPDNodeData* node : targets) {
        uint32_t begin = 0, end = 0, block = 0, size = 0;
        if (!node->FlashRegion(mode, begin, end) || !node->FlashGeometry(block, size)) {
            fprintf(stderr, "panora-cli: panel %s has no %s region; nothing was written\n", node->DriveName().c_str(),
                    what.c_str());
            return kExitFailed;
        }
        const uint64_t room = end - begin;
        if (!restore && static_cast<uint64_t>(fileSize) > room) {
            fprintf(stderr,
                    "panora-cli: %s (%lld bytes) is larger than the %s region of panel %s (%llu bytes); "
                    "nothing was written\n",
                    o.file.c_str(), fileSize, what.c_str(), node->DriveName().c_str(),
                    static_cast<unsigned long long>(room));
            return kExitFailed;
        }
    }
    if (!compare && !o.yes) {
        if (isatty(STDIN_FILENO)) {
            fprintf(stderr, "%s the %s of %zu panel%s from %s? [y/N] ", restore ? "restore" : "upgrade", what.c_str(),
                    targets.size(), targets.size() == 1 ? "" : "s", o.file.c_str());
            char answer[16] = {};
            if (!fgets(answer, sizeof(answer), stdin) || (strcmp(answer, "y\n") != 0 && strcmp(answer, "yes\n") != 0)) {
                fprintf(stderr, "panora-cli: nothing was written\n");
                return kExitFailed;
            }
        } else {
            fprintf(stderr,
                    "panora-cli: %s writes flash and asks first, but standard input is no terminal; "
                    "add --yes\n",
                    o.command.c_str());
            return kExitUsage;
        }
    }
    const bool terminal = o.verbosity > 0 && isatty(STDERR_FILENO);
    std::vector<int> phases(targets.size(), -1);
    bool drawn = false;
    auto progress = [&](const TPanora::TUpgradeState&) {
        if (terminal) {
            if (drawn)
                fprintf(stderr, "\033[%zuA", targets.size());
            for (TEPDNodeData* node : targets)
                fprintf(stderr, "\r\033[K%s\n", progressLine(node, compare).c_str());
            drawn = true;
        } else if (o.verbosity > 0) {
            for (size_t i = 0; i < targets.size(); ++i) {
                const int phase = targets[i]->FlashReport().iPhase.load();
                if (phase != phases[i] && phase != TFlashReport::fpIdle) {
                    phases[i] = phase;
                    fprintf(stderr, "panora-cli: panel %d (%s) %s\n", static_cast<int32_t>(targets[i]->PanelId()),
                            targets[i]->DriveName().c_str(), phaseText(phase));
                }
            }
        }
    };
    if (restore) {
        TRestoreCheck check;
        if (!wall.RestoreFlash(request, check, progress) && check.eVerdict != rvOk) {
            fprintf(stderr, "panora-cli: %s\n", check.stMessage.c_str());
            return restoreExitCode(check.eVerdict);
        }
    } else
        wall.ApiUpgradeFlash(o.file, mode, progress);
    progress(TPanora::TUpgradeState{0, 0});

    int good = 0;
    if (o.json)
        printf("{\"command\": %s, \"target\": %s, \"panels\": [", jsonText(o.command).c_str(),
               jsonText(o.target).c_str());
    else if (o.verbosity > 0)
        printf("%-6s %-7s %-8s %s\n", "panel", "device", "result", compare ? "" : "backup");
    for (size_t i = 0; i < targets.size(); ++i) {
        TEPDNodeData* node = targets[i];
        TFlashReport& r = node->FlashReport();
        std::string backup, reason;
        {
            std::lock_guard<std::mutex> lock(r.fstMutex);
            backup = r.stBackup;
            reason = r.stMessage;
        }
        const bool ok = r.bSuccess;
        good += ok;
        const std::string result = compare ? (ok ? "equal" : "differs") : (ok ? "done" : "FAILED");
        if (o.json) {
            printf("%s{\"id\": %d, \"device\": %s, \"ok\": %s, \"backup\": %s, \"reason\": %s}", i ? ", " : "",
                   static_cast<int32_t>(node->PanelId()), jsonText(node->DriveName()).c_str(), ok ? "true" : "false",
                   jsonText(backup).c_str(), jsonText(reason).c_str());
        } else if (o.verbosity > 0) {
            printf("%-6d %-7s %-8s %s\n", static_cast<int32_t>(node->PanelId()), node->DriveName().c_str(),
                   result.c_str(), backup.c_str());
            if (!ok && !reason.empty())
                printf("       %s\n", reason.c_str());
            if (!ok && !compare && !backup.empty())
                printf("       restore with: panora-cli restore %s %s\n", o.target.c_str(), backup.c_str());
        }
    }
    if (o.json)
        printf("]}\n");
    if (good == static_cast<int>(targets.size()))
        return kExitDone;
    const int failed = static_cast<int>(targets.size()) - good;
    fprintf(stderr, "panora-cli: %s %s on %d of %zu panel%s\n", o.command.c_str(),
            compare ? "found a difference" : "failed", failed, targets.size(), targets.size() == 1 ? "" : "s");
    return good == 0 ? kExitFailed : kExitPartly;
}

std::string lastPictureFile() {
    std::string folder;
    GranteeCreateAPSubfolder("Log", &folder);
    return folder + "LastPicture.txt";
}

int run(const Options& o) {
    if (!o.logFile.empty() && !gLog.open(o.logFile))
        return usage("--log: cannot write " + o.logFile);
    gLog.verbose_ = o.verbosity >= 2;
    MTInitial(&gLog);
    auto say = [&](const std::string& text) {
        if (o.verbosity > 0)
            fprintf(stderr, "panora-cli: %s\n", text.c_str());
    };
    // A failure says so on standard error; with --json it is also the one document on standard output,
    // unless the command's own document (which then carries it) is still to come.
    bool documentFollows = false;
    std::string failure;
    auto fail = [&](const std::string& text, int code = kExitFailed) {
        fprintf(stderr, "panora-cli: %s\n", text.c_str());
        if (failure.empty())
            failure = text;
        if (o.json && !documentFollows)
            printf("{\"command\": %s, \"result\": %d, \"error\": {\"code\": %s, \"message\": %s}}\n",
                   jsonText(o.command).c_str(), code, jsonText(errorCode(code)).c_str(), jsonText(text).c_str());
        return code;
    };

    if (o.command == "doctor") {
        DoctorMachine machine = probeMachine();
        machine.virtualPanels = o.virtualWall.columns * o.virtualWall.rows;
        if (!o.layout.empty())
            probeLayout(machine, o.layout);
        const std::vector<DoctorCheck> checks = diagnose(machine);
        fputs(doctorReport(checks, o.json).c_str(), stdout);
        return doctorPassed(checks) ? kExitDone : kExitFailed;
    }

    DitherChoice choice;
    // Without a choice the whole wall is diffused once, one bit or 16 levels by the update mode.
    if (o.dither.empty())
        choice.wallDither = IDA_FLOYD_STEINBERG;
    else if (!parseDither(o.dither, choice))
        return usage("unknown dither mode \"" + o.dither + "\"");
    const int ordered = choice.ordered;
    int dither = choice.dither;
    if (o.command == "show") {
        struct stat st {};
        if (stat(o.file.c_str(), &st) != 0)
            return fail("cannot open the image " + o.file + ": " + strerror(errno));
        if (!S_ISREG(st.st_mode) || access(o.file.c_str(), R_OK) != 0)
            return fail("cannot read the image " + o.file);
    }
    if (o.command == "play" || (o.command == "serve" && !o.file.empty())) {
        std::vector<std::string> files;
        if (!ReadPlayList(o.file, files))
            return fail("cannot read the play list " + o.file);
        if (files.empty())
            return fail(o.file + " has no picture to show");
    }
    // A flash file is checked before any panel is touched.
    long long flashFileSize = 0;
    if (o.command == "upgrade" || o.command == "compare" || o.command == "restore") {
        struct stat st {};
        if (stat(o.file.c_str(), &st) != 0)
            return fail("cannot open " + o.file + ": " + strerror(errno) + "; nothing was written");
        if (!S_ISREG(st.st_mode) || access(o.file.c_str(), R_OK) != 0)
            return fail("cannot read " + o.file + "; nothing was written");
        if (st.st_size == 0)
            return fail(o.file + " is empty; nothing was written");
        flashFileSize = st.st_size;
    }

    if (!IMVellinInitial())
        return fail("cannot load the library: neither " + platform::programFolder() +
                    "libvellin.so nor an installed libvellin.so.1");
    const std::vector<std::string> missing = IMVellinWallMissing();
    if (!missing.empty()) {
        std::string names;
        for (const std::string& m : missing)
            names += " " + m;
        return fail("the library lacks what the wall needs:" + names);
    }
    if (panora::VellinSetLogSink)
        panora::VellinSetLogSink(libraryLine);
    if (ordered >= 0 && panora::IMGAPISetOrderedMode)
        panora::IMGAPISetOrderedMode(static_cast<uint32_t>(ordered));

    // A wall file of the user's where the library reads it is the library's
    // own; its panels are used and ours are not added.
    const std::string wallFile = platform::configFile("VirtualPanels.ini");
    const bool userWallFile = access(wallFile.c_str(), F_OK) == 0;
    std::map<uint32_t, std::string> pictures;
    if (o.virtualWall.columns) {
        char cwd[4096];
        std::string pngFolder = o.wallPng.empty() ? std::string(getcwd(cwd, sizeof(cwd)) ? cwd : ".")
                                                  : o.wallPng.substr(0, o.wallPng.rfind('/') + 1);
        if (pngFolder.empty() || pngFolder[0] != '/')
            pngFolder = std::string(getcwd(cwd, sizeof(cwd)) ? cwd : ".") + "/" + pngFolder;
        if (pngFolder.back() != '/')
            pngFolder += '/';
        std::error_code made;
        std::filesystem::create_directories(pngFolder, made);
        std::string error;
        if (userWallFile)
            say(wallFile + " exists; its panels are used and --virtual-wall adds none");
        else if (!panora::attachVirtualWall(panora::virtualWallFile(o.virtualWall, pngFolder), error))
            return fail("--virtual-wall: " + error);
        for (int i = 0; i < o.virtualWall.columns * o.virtualWall.rows; ++i)
            pictures[static_cast<uint32_t>(i)] = pngFolder + "panel" + std::to_string(i) + ".png";
    } else if (!o.virtualFile.empty()) {
        std::string text, error;
        if (!panora::readUserWallFile(o.virtualFile, text, pictures, error))
            return fail(error);
        if (userWallFile)
            say(wallFile + " exists; its panels are used and --virtual adds none");
        else if (!panora::attachVirtualWall(text, error))
            return fail("--virtual: " + error);
    }

    int code = kExitDone;
    {
        TPanora wall(4);
        TPanoraSettings& s = wall.Settings();
        s.bFWSyncMode = o.fwSync;
        if (o.rotate == "auto") {
            s.bAutoRotateSource = true;
            s.i32SourceAngle = 90;
        } else if (!o.rotate.empty() && o.rotate != "0") {
            s.bAutoRotateOutput = true;
            s.i32OutputAngle = std::atoi(o.rotate.c_str());
        }
        s.eProcessMode = pmContain; // unless --fit says otherwise
        s.stBackgroundColor = o.background == "black" ? 0 : 0x00FFFFFF;
        s.i32WallDither = choice.wallDither;
        panora::ApplyLook(wall, o.look);
        // Thresholds and ordered dithering work on the whole wall picture.
        s.bOutputProcessed = dither == DM_BW_THRESHOLD || dither == DM_BW_ORDERED;
        wall.SetDitherOverride(dither);

        if (!wall.ScanDriverList()) {
            if (o.command == "scan" && o.json) {
                printf("{\"panels\": []}\n");
                documentFollows = true;
            }
            return fail("no panel found; panora-cli doctor says why, and --virtual-wall 2x2 tries the programs "
                        "on virtual panels",
                        kExitNoPanel);
        }
        if (!o.layout.empty()) {
            wall.LoadPanelLayout(o.layout);
            if (wall.Layout().PanelInfos().empty()) {
                struct stat st {};
                say("the layout " + o.layout +
                    (stat(o.layout.c_str(), &st) != 0 ? " cannot be read" : " defines no usable panel") +
                    "; the panels are stacked by panel ID");
            }
        } else if (o.virtualWall.columns) {
            // Without a layout of the user's the virtual panels hang in their rows.
            panora::loadVirtualWallLayout(wall, o.virtualWall);
        }

        uint32_t mode = kDefaultMode;
        if (!o.mode.empty()) {
            long long value = 0;
            if (parseNumber(o.mode, value)) {
                mode = static_cast<uint32_t>(value);
                if (static_cast<int32_t>(wall.APIGetIndexOfUpdateMode(static_cast<int>(value))) < 0)
                    return fail("the controllers have no update mode " + o.mode);
            } else {
                mode = wall.APIGetUpdateMode(o.mode);
                if (mode == kDefaultMode)
                    return fail("the controllers have no update mode " + o.mode);
            }
        }
        const bool colour = dither == DM_RGB565;
        if (colour && !wall.GetIsSupportColorMode())
            return fail("--dither rgb565: not every panel is a colour panel");

        bool done = true;
        const std::string& c = o.command;
        const auto started = std::chrono::steady_clock::now();
        documentFollows = c != "scan" && c != "modes" && c != "temperature" && c != "upgrade" && c != "compare" &&
                          c != "restore" && c != "serve";
        if (c == "scan") {
            if (o.verbosity > 0 || o.json)
                printScan(wall, o.json);
        } else if (c == "modes") {
            TStringList names;
            wall.APIGetAllUpdateModeToTString(&names);
            if (o.json)
                printf("{\"modes\": [");
            for (int i = 0; i < names.Count(); ++i) {
                const uint32_t value = wall.APIGetUpdateMode(names[i]);
                if (o.json)
                    printf("%s{\"name\": %s, \"value\": %d}", i ? ", " : "", jsonText(names[i]).c_str(),
                           static_cast<int32_t>(value));
                else
                    printf("%-12s %d%s\n", names[i].c_str(), static_cast<int32_t>(value),
                           static_cast<int>(value) == static_cast<int>(wall.APIGetDefaultA2Mode()) ? "  (A2)" : "");
            }
            if (o.json)
                printf("]}\n");
        } else if (c == "temperature") {
            if (o.setTemperature)
                wall.APISetTemperature(o.temperature);
            const int32_t average = wall.APIGetTemperature();
            if (o.json) {
                printf("{\"average\": %d, \"panels\": [", average);
                for (int i = 0; i < wall.GetEPDNodeCount(); ++i)
                    printf("%s{\"id\": %d, \"device\": %s, \"temperature\": %d}", i ? ", " : "",
                           static_cast<int32_t>(wall.APIGetEPDNodeData(i)->PanelId()),
                           jsonText(wall.APIGetEPDNodeData(i)->DriveName()).c_str(),
                           wall.APIGetEPDNodeData(i)->Temperature());
                printf("]}\n");
            } else if (o.verbosity > 0) {
                for (int i = 0; i < wall.GetEPDNodeCount(); ++i)
                    printf("%-4d %-4s %d C\n", static_cast<int32_t>(wall.APIGetEPDNodeData(i)->PanelId()),
                           wall.APIGetEPDNodeData(i)->DriveName().c_str(), wall.APIGetEPDNodeData(i)->Temperature());
                printf("average %d C\n", average);
            }
        } else if (c == "identify") {
            wall.IdentifyEPD(mode);
        } else if (c == "show") {
            done = wall.SendFile(o.file, o.sameImage, colour, dither == DM_RAW_8, mode);
            if (!done)
                code = fail("cannot read the image " + o.file + ": not a picture the image library can open");
            else if (char* full = realpath(o.file.c_str(), nullptr)) {
                std::ofstream(lastPictureFile()) << full << "\n";
                free(full);
            }
        } else if (c == "capture") {
            done = wall.CaptureWindow(o.window, o.sameImage, colour, dither == DM_RAW_8, mode);
            if (!done)
                code = fail("cannot capture " + (o.window ? "the window" : std::string("the desktop")) + ": " +
                            (platform::captureStatus().empty() ? "the capture failed" : platform::captureStatus()));
        } else if (c == "refresh") {
            if (o.justUpdate) {
                wall.APIRefreshUpdate();
            } else {
                std::string last;
                std::getline(std::ifstream(lastPictureFile()) >> std::ws, last);
                if (last.empty())
                    code = fail("nothing to refresh: panora-cli has shown no picture yet"), done = false;
                else if (!(done = wall.SendFile(last, o.sameImage, colour, dither == DM_RAW_8, kDefaultMode)))
                    code = fail("cannot show the last picture " + last + " again");
            }
        } else if (c == "blank") {
            wall.APIClearFullyScreen(DM_GRAY_256, o.mode.empty() ? wall.APIGetDefaultClearMode() : mode, !o.black);
        } else if (c == "upgrade" || c == "compare" || c == "restore") {
            return runFlash(wall, o, flashFileSize);
        } else if (c == "play") {
            code = runPlay(wall, o, TSendStyle{o.sameImage, colour, dither == DM_RAW_8, mode});
            done = code == kExitDone;
        } else if (c == "serve") {
            code = runServe(wall, o, TSendStyle{o.sameImage, colour, dither == DM_RAW_8, mode}, pictures);
            done = false; // its requests answered for themselves
        }

        // Every panel finishes its picture; a panel that went away says so.
        const bool sent =
            c == "show" || c == "capture" || c == "identify" || c == "blank" || (c == "refresh" && !o.justUpdate);
        if (sent && done && o.verbosity > 0 && isatty(STDERR_FILENO))
            showProgress(wall, started);
        wall.WaitForPanoraReady();
        std::vector<std::string> lost;
        for (int i = 0; i < wall.GetEPDNodeCount(); ++i) {
            TEPDNodeData* n = wall.APIGetEPDNodeData(i);
            if (!n->GetPortIsReady() || (sent && !n->LastShowOk()))
                lost.push_back(n->DriveName());
        }
        if (done && !lost.empty()) {
            std::string names;
            for (const std::string& n : lost)
                names += (names.empty() ? "" : ", ") + n;
            const bool none = static_cast<int>(lost.size()) == wall.GetEPDNodeCount();
            code = fail(std::string(none ? "no panel answered: " : "not done on ") + names,
                        none ? kExitFailed : kExitPartly);
        }
        if (done && !o.wallPng.empty() && c != "scan" && c != "modes" && c != "temperature") {
            std::string error;
            if (!panora::assembleWallPicture(wall, pictures, o.wallPng, error))
                code = code == kExitDone ? fail("--wall-png: " + error) : code;
            else
                say("wall picture: " + o.wallPng);
        }
        if (o.json && documentFollows) {
            printf("{\"command\": %s, \"result\": %d, ", jsonText(c).c_str(), code);
            if (code != kExitDone)
                printf("\"error\": {\"code\": %s, \"message\": %s}, ", jsonText(errorCode(code)).c_str(),
                       jsonText(failure).c_str());
            printf("\"panels\": [");
            // A panel is done when it got what the command sent: nothing, when the command failed before.
            for (int i = 0; i < wall.GetEPDNodeCount(); ++i) {
                TEPDNodeData* n = wall.APIGetEPDNodeData(i);
                printf("%s{\"id\": %d, \"device\": %s, \"ok\": %s}", i ? ", " : "", static_cast<int32_t>(n->PanelId()),
                       jsonText(n->DriveName()).c_str(),
                       done && n->GetPortIsReady() && n->LastShowOk() ? "true" : "false");
            }
            printf("]}\n");
        } else if (code == kExitDone && o.verbosity > 0 && c != "scan" && c != "modes" && c != "temperature") {
            say(c + " done on " + std::to_string(wall.GetEPDNodeCount()) + " panel" +
                (wall.GetEPDNodeCount() == 1 ? "" : "s"));
        }
    }
    if (panora::VellinSetLogSink)
        panora::VellinSetLogSink(nullptr);
    return code;
}

} // namespace

int main(int argc, char** argv) {
    Options options;
    const int parsed = parse(argc, argv, options);
    if (parsed != 0)
        return parsed < 0 ? kExitDone : parsed;
    // Drawing needs Qt's fonts, not a screen: without a display, no screen at all.
    if (qEnvironmentVariableIsEmpty("DISPLAY") && qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    qInstallMessageHandler(qtMessage);
    int qtArgc = 1;
    QGuiApplication app(qtArgc, argv);
    return run(options);
}
