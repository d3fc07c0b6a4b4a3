// The command line of panora-cli: its options, their checks and the help.
#pragma once

#include "panora/ProjectTools/EPD/Pagerender.h"
#include "panora/ProjectTools/EPD/Partialupdate.h"
#include "panora/ProjectTools/EPD/Picturelook.h"
#include "panora/ProjectTools/EPD/Virtualwall.h"
#include "panora/remote/Remoteapi.h"

#include <cstdint>
#include <string>
#include <vector>

namespace panora::cli {

constexpr int kExitDone = 0, kExitFailed = 1, kExitUsage = 2, kExitNoPanel = 3, kExitPartly = 4;

extern const char* const kVersion;
// The help of one command: its entry, its own options and those of every command; empty for no command.
std::string commandHelp(const std::string& command);
extern const char* const kHelp;

struct Options {
    std::string command, target, file, layout, mode, dither, virtualFile, wallPng, logFile, background;
    std::string caption;
    panora::VirtualWall virtualWall;
    // --canvas: the whole wall's size when this one is a part of it (0: none)
    int32_t canvasWidth = 0, canvasHeight = 0;
    bool sameImage = false, fwSync = false, json = false, justUpdate = false, black = false, yes = false;
    bool setTemperature = false;
    // restore: the target panel, what a backup without a record holds, another device path accepted
    long long panel = -1;
    std::string region;
    bool force = false;
    int temperature = 0;
    double interval = 5;
    double every = 0; // show: again every so many seconds (0: once)
    bool once = false, shuffle = false;
    long long fullRefreshEvery = 0;
    std::string between, days;
    bool playOption = false; // one of the options only play takes
    uint64_t window = 0;
    // serve
    remote::Settings remote;
    bool serveOption = false; // one of the options only serve takes
    int verbosity = 1;
    // --fit, --serpentine and the tone options, by the names serve takes too.
    panora::TPictureLook look;
    // Updates of what changed (--full, --partial-max, --ghost-budget) and the daily clean refresh (--clean-at).
    panora::TPartialRules partial;
    int cleanAt = -1;
    // How pages are drawn (--wait-ms, --timeout, --scale, --browser); the address and size come later.
    panora::TPageRequest page;
};

// An error about the command line, with the hint to --help; gives kExitUsage.
int usage(const std::string& what);
bool parseNumber(const std::string& text, long long& value);
// A decimal number from `low` to `high` (NaN and trailing text refused).
bool parseDecimal(const std::string& text, double low, double high, double& value);
// A JSON string, quoted and escaped.
std::string jsonText(const std::string& s);
// 0 parsed; -1 help or version printed; else an exit code.
int parse(int argc, char** argv, Options& o);
// What --dither asks for: the dither mode the panels are sent in (-1: the
// update mode's own), the ordered-dither table index of the library's
// FreeImage dither, and one of the dithers of our own for the whole wall
// (IDA_*, -1: none).
struct DitherChoice {
    int dither = -1, ordered = -1, wallDither = -1;
};
// False when unknown.
bool parseDither(const std::string& text, DitherChoice& choice);

} // namespace panora::cli
