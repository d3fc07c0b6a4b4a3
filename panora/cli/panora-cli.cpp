// panora-cli: the wall without a window, for scripts, servers and demos.
#include "panora/cli/Cliargs.h"
#include "panora/cli/Doctor.h"
#include "panora/cli/Flash.h"
#include "panora/cli/Serve.h"

#include "panora/ProjectTools/EPD/Flashbackup.h"
#include "panora/ProjectTools/EPD/Panora.h"
#include "panora/ProjectTools/EPD/Picturelook.h"
#include "panora/ProjectTools/EPD/Slideshow.h"
#include "panora/ProjectTools/EPD/Vellinbinding.h"

#include "platform/Capture.h"
#include "platform/Platform.h"

#include <QGuiApplication>
#include <QJsonDocument>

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
#include <functional>
#include <map>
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
    // Adds no index and keeps no lines: each one goes straight to the file and to standard error.
    // Trailing line ends are cut first, since callers may send them and the sink writes its own.
    int Add(const std::string& line) override {
        std::lock_guard<std::mutex> lock(mutex_);
        std::string text = line;
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
            text.pop_back();
        // Flushed line by line, so that lines already logged are in the file even when the process
        // ends through _exit, which flushes no streams.
        if (file_)
            *file_ << text << "\n" << std::flush;
        if (verbose_)
            fprintf(stderr, "%s%s\n", prefix_, text.c_str());
        return 0;
    }
    int Count() const override { return 0; }
    std::string Get(int) const override { return {}; }
    void Clear() override {}

    // Appends to an existing log. run() calls this and sets verbose_ before MTInitial gets the
    // sink, as neither is guarded by the mutex.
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

// Global because qtMessage and libraryLine are plain callbacks with no argument that could carry a
// sink.
LogSink gLog;

// Qt's own remarks (fonts, runtime folders) are log lines, not output.
void qtMessage(QtMsgType, const QMessageLogContext&, const QString& text) {
    // Remarks made while the application object is built arrive before run() has opened the file
    // or set verbose_, and so go nowhere.
    gLog.Add("qt: " + text.toStdString());
}

void libraryLine(const char* line) {
    std::string text = std::string("vellin: ") + (line ? line : "");
    gLog.Add(text);
}

// A panel with its place among the detected groups: group stays -1 for a panel in none, and sync
// marks the one its group names as sync panel.
struct PanelRow {
    TEPDNodeData* node;
    int group = -1;
    bool sync = false;
};

// One row for each node, in the wall's own order. Nodes are matched to groups by pointer; the
// search does not stop at a match, so the last group that holds a node would count.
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

// Both forms draw on the same rows. Where a value is missing they differ: a panel in no group has
// "group": -1 in JSON and "-" in the table.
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
        const _TEPD_RECT& area = wall.ScreenArea();
        printf("\n], \"wall\": {\"width\": %d, \"height\": %d, \"canvas\": %s}}\n", area.right - area.left,
               area.bottom - area.top, wall.OnCanvas() ? "true" : "false");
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
    if (wall.OnCanvas())
        printf("canvas %dx%d: these panels are the part of it at their places\n", wall.ScreenArea().right,
               wall.ScreenArea().bottom);
}

// On a terminal, once a job has run 2 s: a line for each panel as it finishes its picture (those done by then
// first). A quick job stays quiet.
void showProgress(TPanora& wall, std::chrono::steady_clock::time_point started) {
    const auto quiet = started + std::chrono::seconds(2);
    const int n = wall.GetEPDNodeCount();
    // Two marks per panel: done once it is seen to have finished, reported once its line is out.
    // Until the two seconds are over only done is set, and if all panels finish by then the loop
    // ends without a line.
    std::vector<bool> done(static_cast<size_t>(n), false), reported(static_cast<size_t>(n), false);
    for (int left = n; left > 0;) {
        const bool talk = std::chrono::steady_clock::now() >= quiet;
        for (int i = 0; i < n; ++i) {
            TEPDNodeData* node = wall.APIGetEPDNodeData(i);
            // A panel whose port went away counts as finished too, or the loop would wait for it
            // forever.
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

// runShow writes this file and runRefresh reads it in a later process. The name is joined on as it
// is, so the folder must come with its closing slash.
std::string lastPictureFile() {
    std::string folder;
    GranteeCreateAPSubfolder("Log", &folder);
    return folder + "LastPicture.txt";
}

// What a command works with once the wall is found and laid out.
struct Wall {
    // The references point into run() and its block, so a Wall must not be kept after the command
    // returns.
    TPanora& wall;
    const Options& o;
    const std::map<uint32_t, std::string>& pictures;
    TSendStyle style;
    long long flashFileSize;
    std::function<int(const std::string&)> fail; // says why, gives kExitFailed
};
// Its exit code; `done` false when it did not get as far as the panels.
using CommandRun = int (*)(Wall& w, bool& done);
// Checks made before the library is loaded: an exit code, 0 to go on.
using CommandCheck = int (*)(const Options& o, long long& flashFileSize, std::string& error);

int checkPicture(const Options& o, long long&, std::string& error) {
    // A web address is the browser's to reach.
    if (IsPageAddress(o.file) && o.file.find("://") != std::string::npos)
        return 0;
    // Local pages come this far too and must, like an image, be readable regular files.
    struct stat st {};
    if (stat(o.file.c_str(), &st) != 0)
        error = std::string("cannot open the ") + (IsPageAddress(o.file) ? "page " : "image ") + o.file + ": " +
                strerror(errno);
    else if (!S_ISREG(st.st_mode) || access(o.file.c_str(), R_OK) != 0)
        error = "cannot read the image " + o.file;
    return error.empty() ? 0 : kExitFailed;
}

// serve may go without a file, as runServe then looks for the list it saved or waits for entries.
// The names read here serve the check alone: the wall service loads the list again by itself.
int checkList(const Options& o, long long&, std::string& error) {
    if (o.command == "serve" && o.file.empty())
        return 0;
    std::vector<std::string> files;
    if (!ReadPlayList(o.file, files))
        error = "cannot read the play list " + o.file;
    else if (files.empty() && o.command != "serve") // an empty list is a state of serve's: it waits for entries
        error = o.file + " has no picture to show";
    return error.empty() ? 0 : kExitFailed;
}

// A flash file is checked before any panel is touched.
int checkFlashFile(const Options& o, long long& size, std::string& error) {
    struct stat st {};
    if (stat(o.file.c_str(), &st) != 0)
        error = "cannot open " + o.file + ": " + strerror(errno) + "; nothing was written";
    else if (!S_ISREG(st.st_mode) || access(o.file.c_str(), R_OK) != 0)
        error = "cannot read " + o.file + "; nothing was written";
    else if (st.st_size == 0)
        error = o.file + " is empty; nothing was written";
    // runFlash compares this size with each panel's region. When stat failed it is 0 from the
    // zeroed struct, and the error below stops the command.
    size = st.st_size;
    return error.empty() ? 0 : kExitFailed;
}

// With verbosity 0 and no JSON nothing is printed and the exit code alone answers: run() has
// already ended with kExitNoPanel if the scan found no panel.
int runScan(Wall& w, bool&) {
    if (w.o.verbosity > 0 || w.o.json)
        printScan(w.wall, w.o.json);
    return kExitDone;
}

int runModes(Wall& w, bool&) {
    TStringList names;
    w.wall.APIGetAllUpdateModeToTString(&names);
    if (w.o.json)
        printf("{\"modes\": [");
    for (int i = 0; i < names.Count(); ++i) {
        const uint32_t value = w.wall.APIGetUpdateMode(names[i]);
        if (w.o.json)
            printf("%s{\"name\": %s, \"value\": %d}", i ? ", " : "", jsonText(names[i]).c_str(),
                   static_cast<int32_t>(value));
        else
            printf("%-12s %d%s\n", names[i].c_str(), static_cast<int32_t>(value),
                   static_cast<int>(value) == static_cast<int>(w.wall.APIGetDefaultA2Mode()) ? "  (A2)" : "");
    }
    if (w.o.json)
        printf("]}\n");
    return kExitDone;
}

int runTemperature(Wall& w, bool&) {
    TPanora& wall = w.wall;
    // Set before any reading, so the values printed are those after the change.
    if (w.o.setTemperature)
        wall.APISetTemperature(w.o.temperature);
    const int32_t average = wall.APIGetTemperature();
    if (w.o.json) {
        printf("{\"average\": %d, \"panels\": [", average);
        for (int i = 0; i < wall.GetEPDNodeCount(); ++i)
            printf("%s{\"id\": %d, \"device\": %s, \"temperature\": %d}", i ? ", " : "",
                   static_cast<int32_t>(wall.APIGetEPDNodeData(i)->PanelId()),
                   jsonText(wall.APIGetEPDNodeData(i)->DriveName()).c_str(), wall.APIGetEPDNodeData(i)->Temperature());
        printf("]}\n");
    } else if (w.o.verbosity > 0) {
        for (int i = 0; i < wall.GetEPDNodeCount(); ++i)
            printf("%-4d %-4s %d C\n", static_cast<int32_t>(wall.APIGetEPDNodeData(i)->PanelId()),
                   wall.APIGetEPDNodeData(i)->DriveName().c_str(), wall.APIGetEPDNodeData(i)->Temperature());
        printf("average %d C\n", average);
    }
    return kExitDone;
}

int runIdentify(Wall& w, bool&) {
    w.wall.IdentifyEPD(w.style.u32Mode);
    return kExitDone;
}

// Declared early because runShow hands show --every to it.
int runPlayCommand(Wall& w, bool& done);

// A picture file, or a page drawn first; `error` says why not (empty: no picture the image library can open).
bool sendAddress(Wall& w, const std::string& address, uint32_t mode, std::string& error) {
    const TSendStyle& s = w.style;
    // An image leaves error untouched, so on false an empty error tells the caller to give its own
    // reason.
    if (!IsPageAddress(address))
        return w.wall.SendFile(address, s.bSameImage, s.bColour, s.bRaw, mode);
    // A copy, because w.o is const and refresh puts the stored address in place of the command
    // line's.
    TPageRequest page = w.o.page;
    page.stAddress = address;
    double browserMs = 0;
    const bool sent = SendPage(w.wall, page, s.bSameImage, s.bColour, s.bRaw, mode, error, &browserMs);
    if (sent && w.o.verbosity > 0)
        fprintf(stderr, "panora-cli: the browser drew %s in %.0f ms\n", address.c_str(), browserMs);
    return sent;
}

int runShow(Wall& w, bool& done) {
    // runPlay treats show as a list of one entry going round. This path returns before
    // LastPicture.txt is written, so refresh does not learn of it.
    if (w.o.every > 0)
        return runPlayCommand(w, done);
    std::string error;
    done = sendAddress(w, w.o.file, w.style.u32Mode, error);
    if (!done)
        return w.fail(!error.empty()
                          ? error
                          : "cannot read the image " + w.o.file + ": not a picture the image library can open");
    // What refresh shows again: a page by its address, a file by its full name.
    char* full = IsPageAddress(w.o.file) ? nullptr : realpath(w.o.file.c_str(), nullptr);
    // Written only once the picture was sent, so a failed show keeps the earlier name. The full
    // path lets refresh find the file from another working folder; a page, or a path realpath
    // cannot resolve, is kept as given.
    std::ofstream(lastPictureFile()) << (full ? full : w.o.file) << "\n";
    free(full);
    return kExitDone;
}

int runCapture(Wall& w, bool& done) {
    const TSendStyle& s = w.style;
    done = w.wall.CaptureWindow(w.o.window, s.bSameImage, s.bColour, s.bRaw, s.u32Mode);
    if (!done)
        return w.fail("cannot capture " + (w.o.window ? "the window" : std::string("the desktop")) + ": " +
                      (platform::captureStatus().empty() ? "the capture failed" : platform::captureStatus()));
    return kExitDone;
}

// A process of its own: what panora-cli showed last, by the name it kept.
int runRefresh(Wall& w, bool& done) {
    // No picture is sent here, so run() neither shows progress for it nor holds LastShowOk against
    // a panel.
    if (w.o.justUpdate) {
        w.wall.APIRefreshUpdate();
        return kExitDone;
    }
    std::string last;
    // getline takes the whole line, so names with spaces survive. A missing file leaves last
    // empty, the same as a file with nothing in it.
    std::getline(std::ifstream(lastPictureFile()) >> std::ws, last);
    if (last.empty()) {
        done = false;
        return w.fail("nothing to refresh: panora-cli has shown no picture yet");
    }
    std::string error;
    done = sendAddress(w, last, kDefaultMode, error);
    if (!done)
        return w.fail("cannot show the last picture " + last + " again" + (error.empty() ? "" : ": " + error));
    return kExitDone;
}

int runBlank(Wall& w, bool&) {
    // Without --mode, style holds kDefaultMode, so the wall's own clear mode is asked for instead.
    // The last argument is true unless black was asked for.
    w.wall.APIClearFullyScreen(DM_GRAY_256, w.o.mode.empty() ? w.wall.APIGetDefaultClearMode() : w.style.u32Mode,
                               !w.o.black);
    return kExitDone;
}

int runFlashCommand(Wall& w, bool&) {
    return runFlash(w.wall, w.o, w.flashFileSize);
}

int runPlayCommand(Wall& w, bool& done) {
    const int code = runPlay(w.wall, w.o, w.style);
    // A show that ended in failure counts as not done, so run() adds no verdict on lost panels to
    // it.
    done = code == kExitDone;
    return code;
}

int runServeCommand(Wall& w, bool& done) {
    done = false; // its requests answered for themselves
    return runServe(w.wall, w.o, w.style, w.pictures);
}

struct Command {
    const char* name;
    CommandRun run;
    CommandCheck check = nullptr;
    // A report on the wall: its own output only (no --wall-png, no "done" line).
    bool report = false;
    // Prints its own JSON document (else the common one follows).
    bool ownDocument = false;
    // Every panel gets a picture: progress on a terminal, and each panel's verdict.
    bool sends = false;
    // Its exit code is the program's, nothing follows (flash).
    bool final = false;
};

// After the check the flags stand in the order report, ownDocument, sends, final, and those left
// out are false. show sets sends alone; upgrade sets ownDocument and final. play does not set
// sends, as it sends and reports by itself, picture by picture.
const Command kCommands[] = {
    {"scan", runScan, nullptr, true, true},
    {"modes", runModes, nullptr, true, true},
    {"temperature", runTemperature, nullptr, true, true},
    {"identify", runIdentify, nullptr, false, false, true},
    {"show", runShow, checkPicture, false, false, true},
    {"capture", runCapture, nullptr, false, false, true},
    {"refresh", runRefresh, nullptr, false, false, true},
    {"blank", runBlank, nullptr, false, false, true},
    {"upgrade", runFlashCommand, checkFlashFile, false, true, false, true},
    {"compare", runFlashCommand, checkFlashFile, false, true, false, true},
    {"restore", runFlashCommand, checkFlashFile, false, true, false, true},
    {"play", runPlayCommand, checkList},
    {"serve", runServeCommand, checkList, false, true},
};

// Attaches the virtual panels the command line asks for; `pictures` gets the
// PNG each writes. False with the reason.
bool attachVirtualPanels(const Options& o, std::map<uint32_t, std::string>& pictures, std::string& error) {
    auto say = [&o](const std::string& text) {
        if (o.verbosity > 0)
            fprintf(stderr, "panora-cli: %s\n", text.c_str());
    };
    // A wall file of the user's where the library reads it is the library's
    // own; its panels are used and ours are not added.
    const std::string wallFile = platform::configFile("VirtualPanels.ini");
    const bool userWallFile = access(wallFile.c_str(), F_OK) == 0;
    if (o.virtualWall.columns) {
        // The folder is made absolute with a closing slash, because the PNG names are joined to
        // it. In /work, "out/wall.png" keeps "out/" and becomes /work/out/; "wall.png" has no
        // slash, so rfind gives npos, npos + 1 wraps to 0, and the empty folder becomes /work/.
        char cwd[4096];
        std::string pngFolder = o.wallPng.empty() ? std::string(getcwd(cwd, sizeof(cwd)) ? cwd : ".")
                                                  : o.wallPng.substr(0, o.wallPng.rfind('/') + 1);
        if (pngFolder.empty() || pngFolder[0] != '/')
            pngFolder = std::string(getcwd(cwd, sizeof(cwd)) ? cwd : ".") + "/" + pngFolder;
        if (pngFolder.back() != '/')
            pngFolder += '/';
        std::error_code made;
        std::filesystem::create_directories(pngFolder, made);
        if (userWallFile)
            say(wallFile + " exists; its panels are used and --virtual-wall adds none");
        else if (!panora::attachVirtualWall(panora::virtualWallFile(o.virtualWall, pngFolder), error))
            return error = "--virtual-wall: " + error, false;
        // A 2 by 2 wall gives the keys 0 to 3 with panel0.png to panel3.png; assembleWallPicture
        // and runServe get this map later.
        for (int i = 0; i < o.virtualWall.columns * o.virtualWall.rows; ++i)
            pictures[static_cast<uint32_t>(i)] = pngFolder + "panel" + std::to_string(i) + ".png";
    } else if (!o.virtualFile.empty()) {
        std::string text;
        if (!panora::readUserWallFile(o.virtualFile, text, pictures, error))
            return false;
        if (userWallFile)
            say(wallFile + " exists; its panels are used and --virtual adds none");
        else if (!panora::attachVirtualWall(text, error))
            return error = "--virtual: " + error, false;
    }
    return true;
}

// The wall's settings from the command line.
void configureWall(TPanora& wall, const Options& o, int32_t wallDither, int dither) {
    TPanoraSettings& s = wall.Settings();
    s.bFWSyncMode = o.fwSync;
    s.eProcessMode = pmContain; // unless --fit says otherwise
    s.stBackgroundColor = o.background == "black" ? 0 : 0x00FFFFFF;
    s.i32WallDither = wallDither;
    s.stPartial = o.partial;
    s.bKeepPreviews = false; // nothing draws them
    s.stCaption = o.caption;
    panora::ApplyLook(wall, o.look);
    // Thresholds and ordered dithering work on the whole wall picture.
    s.bOutputProcessed = dither == DM_BW_THRESHOLD || dither == DM_BW_ORDERED;
    wall.SetDitherOverride(dither);
}

// The common JSON document: the result, the error, and what each panel got.
void printDocument(TPanora& wall, const std::string& c, int code, const std::string& failure, bool done) {
    // failure is the first reason fail() kept. With done false each panel is listed with "ok":
    // false, whatever it last showed.
    printf("{\"command\": %s, \"result\": %d, ", jsonText(c).c_str(), code);
    if (code != kExitDone)
        printf("\"error\": {\"code\": %s, \"message\": %s}, ", jsonText(errorCode(code)).c_str(),
               jsonText(failure).c_str());
    printf("\"panels\": [");
    // A panel is done when it got what the command sent: nothing, when the command failed before.
    for (int i = 0; i < wall.GetEPDNodeCount(); ++i) {
        TEPDNodeData* n = wall.APIGetEPDNodeData(i);
        printf("%s{\"id\": %d, \"device\": %s, \"ok\": %s", i ? ", " : "", static_cast<int32_t>(n->PanelId()),
               jsonText(n->DriveName()).c_str(), done && n->GetPortIsReady() && n->LastShowOk() ? "true" : "false");
        const TPanelUpdate update = n->LastUpdate();
        // A panel without a planned update gets no "update" member rather than an empty one.
        if (update.bPlanned)
            printf(", \"update\": %s", QJsonDocument(UpdateJson(update)).toJson(QJsonDocument::Compact).constData());
        printf("}");
    }
    printf("]}\n");
}

// Goes from the cheap checks to the costly ones: the command line, the file, the library, the
// virtual panels, the scan, layout and canvas, and only then the command itself. An early return
// on the way therefore comes before any picture is sent. Returns the program's exit code.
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
    // Holds the first reason given; printDocument puts it in the JSON document when that comes at
    // the end.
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

    // doctor is answered before the library is loaded or a wall built, so it can report on a
    // machine where either would fail.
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
    const Command* command = nullptr;
    for (const Command& c : kCommands)
        if (o.command == c.name)
            command = &c;
    if (!command)
        return usage("unknown command \"" + o.command + "\"");
    long long flashFileSize = 0;
    if (command->check) {
        std::string error;
        // A command's file is judged before the library is loaded, so a mistyped name costs little
        // and touches no panel.
        if (const int code = command->check(o, flashFileSize, error); code != 0)
            return fail(error, code);
    }

    if (!IMVellinInitial())
        return fail("cannot load the library: neither " + platform::programFolder() +
                    "libvellin.so nor an installed libvellin.so.1");
    // What the wall cannot do without stops the program here. The two calls below are optional:
    // each is a pointer tested for null before it is used.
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

    std::map<uint32_t, std::string> pictures;
    {
        std::string error;
        // Must come before ScanDriverList, which finds the virtual panels attached here.
        if (!attachVirtualPanels(o, pictures, error))
            return fail(error);
    }

    int code = kExitDone;
    {
        // Lives in a block of its own so that it is destroyed before the log sink is taken off
        // below, and lines logged in its teardown still arrive.
        TPanora wall(4);
        configureWall(wall, o, choice.wallDither, dither);

        if (!wall.ScanDriverList()) {
            if (o.command == "scan" && o.json) {
                // scan's document is the empty list; setting documentFollows keeps fail() from
                // printing a second one on standard output.
                printf("{\"panels\": []}\n");
                documentFollows = true;
            }
            return fail("no panel found; panora-cli doctor says why, and --virtual-wall 2x2 tries the programs "
                        "on virtual panels",
                        kExitNoPanel);
        }
        if (!o.layout.empty()) {
            wall.LoadPanelLayout(o.layout);
            // A layout without usable panels only earns a remark; the command goes on. stat merely
            // picks the wording between a file that is not there and one that defines nothing.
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
        // A part of a wall shown as a wall of its own would show the wrong part of every picture.
        if (wall.Layout().CanvasRefused())
            return fail("the layout " + o.layout + ": " + wall.Layout().LoadError(), kExitUsage);
        // Set after the layout, because the canvas has to hold the panels at the places the layout
        // gave them.
        if (o.canvasWidth)
            wall.SetCanvas(o.canvasWidth, o.canvasHeight);
        // The error may come from --canvas or from the layout file, and the prefix names the one
        // that applied.
        if (!wall.CanvasError().empty())
            return fail((o.canvasWidth ? std::string("--canvas: ") : "the layout " + o.layout + ": ") +
                            wall.CanvasError() + "; give a canvas that holds every panel",
                        kExitUsage);

        uint32_t mode = kDefaultMode;
        if (!o.mode.empty()) {
            long long value = 0;
            // A number is looked up to be sure the controllers know it, a negative index meaning
            // they do not. A name gives its value at once, with kDefaultMode as the sign that
            // there is none.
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

        // Commands that leave the flag alone count as done; show, capture, refresh, play and serve
        // can clear it.
        bool done = true;
        const std::string& c = o.command;
        // Taken before the command runs, so the two quiet seconds of showProgress include the time
        // spent drawing and sending.
        const auto started = std::chrono::steady_clock::now();
        // From here on fail() leaves standard output to printDocument, for a command that prints
        // no document itself.
        documentFollows = !command->ownDocument;
        Wall job{wall,          o,
                 pictures,      TSendStyle{o.sameImage, colour, dither == DM_RAW_8, mode},
                 flashFileSize, [&fail](const std::string& text) { return fail(text, kExitFailed); }};
        code = command->run(job, done);
        // runFlash has printed its report and chosen the code, so none of the picture checks below
        // apply to it.
        if (command->final)
            return code;

        // Every panel finishes its picture; a panel that went away says so.
        const bool sent = command->sends && !(c == "refresh" && o.justUpdate);
        if (sent && done && o.verbosity > 0 && isatty(STDERR_FILENO))
            showProgress(wall, started);
        // Verdicts are read only after this wait; a panel still working would otherwise be judged
        // too early.
        wall.WaitForPanoraReady();
        std::vector<std::string> lost;
        for (int i = 0; i < wall.GetEPDNodeCount(); ++i) {
            TEPDNodeData* n = wall.APIGetEPDNodeData(i);
            // A lost port counts against a panel for any command that gets here, LastShowOk only
            // when a picture was sent.
            if (!n->GetPortIsReady() || (sent && !n->LastShowOk()))
                lost.push_back(n->DriveName());
        }
        // A command that failed has given its reason already. One lost panel of four gives "not
        // done on" with its name and kExitPartly; four of four give "no panel answered" and
        // kExitFailed.
        if (done && !lost.empty()) {
            std::string names;
            for (const std::string& n : lost)
                names += (names.empty() ? "" : ", ") + n;
            const bool none = static_cast<int>(lost.size()) == wall.GetEPDNodeCount();
            code = fail(std::string(none ? "no panel answered: " : "not done on ") + names,
                        none ? kExitFailed : kExitPartly);
        }
        if (sent && done && o.verbosity >= 2 && o.every <= 0) // show --every reported each time
            reportUpdates(wall);
        if (done && !o.wallPng.empty() && !command->report) {
            std::string error;
            // An earlier failure keeps its exit code; the picture's error sets one only when
            // everything before went well.
            if (!panora::assembleWallPicture(wall, pictures, o.wallPng, error))
                code = code == kExitDone ? fail("--wall-png: " + error) : code;
            else
                say("wall picture: " + o.wallPng);
        }
        if (o.json && documentFollows) {
            printDocument(wall, c, code, failure, done);
        } else if (code == kExitDone && o.verbosity > 0 && !command->report) {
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
    // parse gives 0 to go on, a negative number when the program should end as done, and else the
    // exit code.
    if (parsed != 0)
        return parsed < 0 ? kExitDone : parsed;
    // Drawing needs Qt's fonts, not a screen: without a display, no screen at all.
    if (qEnvironmentVariableIsEmpty("DISPLAY") && qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    // Installed before the application object, so that remarks from its start are caught as well.
    qInstallMessageHandler(qtMessage);
    int qtArgc = 1;
    // Qt sees an argument count of 1 and so leaves the program's own options alone. qtArgc must
    // live as long as app, which keeps a reference to it. The platform variable above is read
    // during this construction and would have no effect later.
    QGuiApplication app(qtArgc, argv);
    return run(options);
}
