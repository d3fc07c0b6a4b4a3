/*
 * Turns the panora-cli command line into a filled Options, prints the help, and holds a few small
 * text converters. parse() works in two stages: a loop over the arguments stores the values and
 * checks what can be judged alone, then a row of checks holds the options against the command and
 * each other, as options may stand before the command word. The first complaint goes through
 * usage(), whose exit code parse() returns. kHelp is both the text shown and the data
 * commandHelp() cuts one command's help from. parse() keeps the --dither text as it came;
 * parseDither() turns such a text into modes.
 */
#include "panora/cli/Cliargs.h"

#include "panora/ProjectTools/EPD/Picturelook.h"
#include "panora/ProjectTools/EPD/Slideshow.h"
#include "vellin/api/Vellinapis.h"

#include <arpa/inet.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <vector>

namespace panora::cli {

// The compiler joins the two pieces, so PANORA_VERSION has to be defined as a string literal,
// quotes included; a bare number would not compile.
const char* const kVersion = "panora-cli " PANORA_VERSION;

// commandHelp() takes this text apart by its layout, so an edit has to keep it: the headings stand
// alone on their lines, an entry starts exactly two spaces in, its further lines at least four,
// and the first empty line after the options starts the tail. At least two spaces part an option
// from its description. A description that opens with command names and a colon, like "play,
// serve:", puts the option into those commands' help only; without them it goes into the help of
// every command.
const char* const kHelp = "usage: panora-cli COMMAND [options]\n"
                          "\n"
                          "Commands:\n"
                          "  scan                  list the panels: ID, device, size, signature, place,\n"
                          "                        group, temperature, colour\n"
                          "  identify              show on every panel which controller drives it\n"
                          "  show FILE             show a picture over the whole wall; a URL (http,\n"
                          "                        https, file) or an .html file is drawn by headless\n"
                          "                        Chromium at the wall's size first\n"
                          "  capture               show the desktop (or --window ID)\n"
                          "  refresh               show the picture panora-cli showed last again\n"
                          "  refresh --just-update let every panel refresh what it holds, sending nothing\n"
                          "  blank [--black]       a white (or black) page on every panel\n"
                          "  modes                 the controllers' update modes\n"
                          "  temperature [--set N] read (or set) the panels' temperature\n"
                          "  upgrade fw|lut FILE   write FILE into every panel's firmware or LUT region:\n"
                          "                        backup, erase, blank check, merged write, read-back\n"
                          "                        compare; asks first (--yes without a terminal)\n"
                          "  compare fw|lut FILE   compare every panel's flash with FILE; writes nothing\n"
                          "  restore fw|lut BACKUP write a backup an upgrade left back to the panel its\n"
                          "                        record (BACKUP.json) names; refused before anything\n"
                          "                        is erased when the record's region, address, length,\n"
                          "                        CRC, panel or device path do not match\n"
                          "  play LIST             a slide show of the pictures of LIST (a play list, one\n"
                          "                        path a line, or a folder: its pictures in name order)\n"
                          "                        until interrupted; SIGHUP reads LIST again\n"
                          "  serve [LIST]          run the wall (and the slide show of LIST) and answer\n"
                          "                        its HTTP API: GET /status, /wall.png; POST /show,\n"
                          "                        /next, /previous, /pause, /resume, /blank, /refresh,\n"
                          "                        /identify (see the README)\n"
                          "  doctor                check what the wall needs on this machine: the\n"
                          "                        libraries, the controllers, access to their device\n"
                          "                        nodes, a display, and with --layout the layout file;\n"
                          "                        says how to fix what is wrong\n"
                          "\n"
                          "Options:\n"
                          "  --layout FILE.pis     where each panel hangs, its flips and groups\n"
                          "  --canvas WxH          the whole wall's size when this machine drives a part\n"
                          "                        of it: the layout places its panels in the whole\n"
                          "                        (Left, Top), a picture is fitted and dithered over\n"
                          "                        the whole and only these panels' places are shown\n"
                          "                        (default: the layout's Canvas Width and Height, else\n"
                          "                        the panels' bounding box)\n"
                          "  --mode NAME|VALUE     update mode (default: the controller's); grey\n"
                          "                        pictures use the controller's update mode\n"
                          "  --dither MODE         the whole wall dithered once, toward each panel's\n"
                          "                        levels: floyd-steinberg (default), atkinson, burkes,\n"
                          "                        stucki, sierra-lite, blue-noise, bayer4|8|16, quantise,\n"
                          "                        each with :1bit or :16 (default: one bit for the\n"
                          "                        controller's A2 mode, 16 levels otherwise);\n"
                          "                        or each panel on its own: grey, threshold,\n"
                          "                        local-threshold, diffusion, ordered[:bayer4|bayer8|\n"
                          "                        bayer16|cluster6|cluster8|cluster16], raw8, rgb565\n"
                          "  --serpentine          error diffusion runs every other row right to left\n"
                          "  --gamma G             lighten (above 1) or darken the mid-tones (default 1)\n"
                          "  --brightness B        add B percent of white, -100 to 100\n"
                          "  --contrast C          steeper (above 0) or flatter around mid-grey, -100..100\n"
                          "  --auto-levels         stretch the picture between its 0.5 % and 99.5 % greys\n"
                          "  --sharpen AMOUNT      unsharp mask after scaling down (0 off, about 1 usual)\n"
                          "  --same-image          every panel shows the whole picture\n"
                          "  --fw-sync             load every panel first, then update them together\n"
                          "  --rotate DEG|auto     turn the picture by 90, 180 or 270 degrees, or by 90\n"
                          "                        when it is portrait on a landscape wall (or the reverse)\n"
                          "  --fit MODE            contain (default: the whole picture, aspect kept),\n"
                          "                        cover (the whole wall, aspect kept, the overflow cut),\n"
                          "                        scale (stretched), centre or left-top (not scaled)\n"
                          "  --background COLOUR   white (default) or black, around a fitted picture\n"
                          "  --caption TEXT        a band under every picture with TEXT, where {name} is\n"
                          "                        the file's name (a page's address), {date} the day it\n"
                          "                        was taken (EXIF, else the file's date), {time} now\n"
                          "  --window ID           the X11 window that capture shows\n"
                          "  --virtual-wall CxR[@WxH]  attach C x R virtual USB panels (1872 x 1404 by\n"
                          "                        default), IDs in row order, each writing a PNG\n"
                          "  --virtual FILE        attach the virtual panels of a VirtualPanels.ini\n"
                          "  --wall-png FILE       the whole wall as a person in front of it sees it\n"
                          "                        (virtual panels only)\n"
                          "  --yes                 write flash without asking\n"
                          "  --panel ID            restore: the panel to write, when it moved or got a\n"
                          "                        new ID (default: the one the backup's record names)\n"
                          "  --region fw|lut       restore: what a backup without a record holds (with\n"
                          "                        --panel)\n"
                          "  --force               restore: accept the panel's controller on another\n"
                          "                        device path than the backup's (never another region,\n"
                          "                        address, length or CRC)\n"
                          "  --wait-ms N           show, play, serve: a page's time to settle after it\n"
                          "                        loaded (default 500)\n"
                          "  --wait-for SELECTOR   show, play, serve: a page is drawn once it shows an\n"
                          "                        element of this CSS selector (then --wait-ms more)\n"
                          "  --css FILE            show, play, serve: a stylesheet laid over every page\n"
                          "                        (e.g. to hide a header)\n"
                          "  --timeout SECONDS     show, play, serve: a page not drawn by then fails\n"
                          "                        (default 30)\n"
                          "  --scale X             show, play, serve: device pixels per CSS pixel of\n"
                          "                        a page (default 1)\n"
                          "  --browser PATH        show, play, serve: the Chromium to draw pages with\n"
                          "                        (default: chromium on PATH)\n"
                          "  --browser-user NAME   show, play, serve: as root, the user the browser runs\n"
                          "                        as, its sandbox on (default: panora-browser, else\n"
                          "                        nobody); never root\n"
                          "  --every SECONDS       show: draw and show it again every so many seconds,\n"
                          "                        until a signal (a page that changes, a clock)\n"
                          "  --full                every update is whole: no updates of only what changed\n"
                          "  --partial-max PERCENT  a panel whose change covers more is updated whole\n"
                          "                        (default 30)\n"
                          "  --ghost-budget N[,PANELS]  partial updates (default 60), and their area in\n"
                          "                        panels (default 4), before a panel gets a clean whole\n"
                          "                        update against ghosting\n"
                          "  --clean-at HH:MM      play, serve, show --every: a clean whole refresh every\n"
                          "                        day at this quiet hour; a spent budget waits for it\n"
                          "                        (up to twice its size)\n"
                          "  --interval SECONDS    play, serve: time between pictures (default 5)\n"
                          "  --once                play: the list once, not in a loop\n"
                          "  --shuffle             play, serve: a new random order on every pass\n"
                          "  --full-refresh-every N  play, serve: clear the wall before every Nth picture\n"
                          "                        (against ghosting)\n"
                          "  --between HH:MM-HH:MM play, serve: only in this daily window (local\n"
                          "                        time; may pass midnight); outside it the wall\n"
                          "                        is blank\n"
                          "  --days LIST           play, serve: only on these days, like mon-fri,sun\n"
                          "  --listen ADDRESS      serve: the address (default 127.0.0.1; any other\n"
                          "                        needs --token-file)\n"
                          "  --port N              serve: the port (default 8080; 0 any free one)\n"
                          "  --host-name NAME      serve: a name clients call the server by, besides\n"
                          "                        its address and localhost (repeatable); requests\n"
                          "                        to other names are refused\n"
                          "  --token-file FILE     serve: requests need Authorization: Bearer and the\n"
                          "                        token in FILE (readable by its owner only)\n"
                          "  --allow FOLDER        serve: POST /show may name pictures in FOLDER\n"
                          "                        (repeatable)\n"
                          "  --allow-url PREFIX    serve: POST /show may name pages whose URL starts\n"
                          "                        with PREFIX (repeatable; none without it)\n"
                          "  --upload-limit BYTES  serve: largest picture a request may carry (64 MiB)\n"
                          "  --queue N             serve: requests that wait for a busy wall (4); more\n"
                          "                        are refused with 503\n"
                          "  --mqtt URL --wall-id ID  serve: also take commands from an MQTT broker\n"
                          "                        (mqtt://HOST[:PORT], mqtts:// for TLS) on\n"
                          "                        panora/ID/cmd/# and panora/all/cmd/#\n"
                          "  --sync                serve --mqtt: load the panels, then update them at the\n"
                          "                        command's \"at\" (ms since 1970) or 2 s after it came,\n"
                          "                        in step with the other walls\n"
                          "  --ha                  serve --mqtt: announce the wall and its panels to Home\n"
                          "                        Assistant by MQTT discovery (again when it restarts)\n"
                          "  --ha-prefix PREFIX    serve --ha: the discovery prefix (homeassistant)\n"
                          "  --ha-remove           serve --mqtt: take the announcement back\n"
                          "  --mqtt-settings FILE  serve: the broker's user, password and TLS files\n"
                          "                        ([Broker] User, Password, CAFile, CertFile, KeyFile;\n"
                          "                        readable by its owner only)\n"
                          "  --json                the result as JSON on standard output\n"
                          "  --log FILE            every log line of the wall and the library\n"
                          "  -v                    log lines on standard error\n"
                          "  -q                    nothing but errors\n"
                          "  --help, --version\n"
                          "\n"
                          "Exit codes: 0 done on every panel, 1 failed, 2 wrong command line,\n"
                          "3 no panel found, 4 done on some panels only (the message names the others);\n"
                          "doctor: 0 nothing wrong (warnings allowed), 1 something to fix.\n";

// Returns s as a JSON string, its quotes included: a quote or backslash gets a backslash before
// it, a control character becomes a four-digit escape, and every other byte is copied, so UTF-8
// text comes through unchanged. An empty s gives just the two quotes.
std::string jsonText(const std::string& s) {
    std::string out = "\"";
    // Read as unsigned because, where char is signed, a UTF-8 byte such as 0xC3 would be negative,
    // count as below 0x20 and be escaped like a control character.
    for (unsigned char c : s) {
        if (c == '"' || c == '\\')
            out += '\\', out += static_cast<char>(c);
        else if (c < 0x20) {
            // Six characters and the closing zero fit: c is below 0x20 here, so %04x gives exactly
            // four digits. A newline, 10, ends in 000a.
            char esc[8];
            snprintf(esc, sizeof(esc), "\\u%04x", c);
            out += esc;
        } else
            out += static_cast<char>(c);
    }
    return out + "\"";
}

// Prints the complaint and hands back the exit code, so that a failed check in parse() is a single
// return statement. It writes to standard error, which leaves standard output to results such as
// those of --json. The text needs neither the program's name nor a line break of its own.
int usage(const std::string& what) {
    fprintf(stderr, "panora-cli: %s\n(panora-cli --help lists the commands and options)\n", what.c_str());
    return kExitUsage;
}

// Reads the whole of text as a number from low to high, both included, and sets value only on
// success, so a default in it survives a refusal. strtod stops at the first character it cannot
// use; anything left there, like the s of "5s", makes the text invalid.
bool parseDecimal(const std::string& text, double low, double high, double& value) {
    char* end = nullptr;
    const double parsed = text.empty() ? 0 : strtod(text.c_str(), &end);
    // The empty text has to be asked about first, since end is still null then. The range is a
    // negated "inside" test because every comparison with NaN is false: strtod accepts "nan", and
    // a test for below low or above high would let it pass.
    if (text.empty() || *end || !(parsed >= low && parsed <= high))
        return false;
    value = parsed;
    return true;
}

// Reads a whole number that has to fill the text to its end. Base 0 lets the prefix choose: "0x1f"
// is 31, "010" is octal and gives 8, "10" is ten. Unlike parseDecimal() it leaves the range to the
// caller, and it may have written value even when it returns false: "12x" leaves 12 there.
bool parseNumber(const std::string& text, long long& value) {
    if (text.empty())
        return false;
    char* end = nullptr;
    // strtoll sets errno when the number overflows but never clears it, so an error left by an
    // earlier call would make a good number fail.
    errno = 0;
    value = strtoll(text.c_str(), &end, 0);
    // Text without a digit needs no test of its own: end then stays at the start of the text,
    // where the character is not the closing zero.
    return errno == 0 && end && *end == 0;
}

namespace {

// Accepts IPv4 and IPv6 in their numeric form. Nothing is looked up, so a name like localhost is
// refused. The buffer has the size of the larger address and serves both tries; inet_pton returns
// 1 for a valid text and 0 or -1 otherwise, hence the comparison with 1.
bool isIpAddress(const std::string& text) {
    unsigned char address[sizeof(in6_addr)];
    return inet_pton(AF_INET, text.c_str(), address) == 1 || inet_pton(AF_INET6, text.c_str(), address) == 1;
}

} // namespace

// Builds one command's help from kHelp in two steps. The loop over the lines gathers entries, each
// a first line with the lines indented under it. The loop over the entries then sorts them into
// the command's own usage, the options that name it and the options that name no command; options
// of other commands are dropped. The result is empty when no entry matches, as for an empty or
// unknown command, and parse() then prints the whole help.
std::string commandHelp(const std::string& command) {
    // The global help's entries: a line that starts two spaces in, and the lines indented under it;
    // after the options, the exit codes.
    enum { kBefore, kCommands, kOptions, kTail } part = kBefore;
    std::vector<std::pair<bool, std::string>> entries; // in the commands' part, text
    std::string tail;
    // at moves from line to line. After the last line break it stands on the closing zero, which
    // ends the loop; a last line without a break would be taken up to the end of the text.
    for (const char* at = kHelp; *at;) {
        const char* end = std::strchr(at, '\n');
        const std::string line(at, end ? static_cast<size_t>(end - at) : std::strlen(at));
        at = end ? end + 1 : at + line.size();
        // The order of these tests matters: the tail is asked about before the entries, so that an
        // indented line after the options does not become an entry. The empty line between
        // commands and options matches no test and is dropped, while the one after the options
        // opens the tail and is kept in it.
        if (line == "Commands:" || line == "Options:")
            part = line == "Commands:" ? kCommands : kOptions;
        else if (part == kTail || (part == kOptions && line.empty()))
            tail += line + "\n", part = kTail;
        else if ((part == kCommands || part == kOptions) && line.rfind("  ", 0) == 0 && line[2] != ' ')
            entries.emplace_back(part == kCommands, line + "\n");
        else if ((part == kCommands || part == kOptions) && line.rfind("    ", 0) == 0 && !entries.empty())
            entries.back().second += line + "\n";
    }
    std::string text, own, general;
    for (const auto& [isCommand, entry] : entries) {
        const std::string first = entry.substr(0, entry.find('\n'));
        if (isCommand) {
            // The space after the name keeps a command from matching a longer word that begins
            // with it; the second test takes a first line that holds nothing but the name. Several
            // entries may match: refresh gets its plain entry and the one with --just-update.
            if (first.compare(2, command.size() + 1, command + " ") == 0 || first.substr(2) == command)
                text += entry;
            continue;
        }
        // An option of some commands names them first: "serve: ...", "play, serve: ...", "serve --mqtt: ...".
        const size_t gap = first.find("  ", 2);
        // The search for the gap starts behind the indent, which is two spaces itself. In the
        // entry of --port, gap is the first space after the N and said is the s of "serve:". With
        // no gap said is npos, the loop below does not run, and the option counts as general.
        const size_t said = gap == std::string::npos ? std::string::npos : first.find_first_not_of(' ', gap);
        bool owned = false, mine = false;
        // Walks through the names before the colon. For the command serve and "play, serve: time",
        // play sets owned and its comma leads on to the next name; serve then sets mine, and the
        // colon after it ends the walk.
        for (size_t at = said; at != std::string::npos && at < first.size();) {
            const size_t end = first.find_first_of(" :,", at);
            const std::string owner = first.substr(at, end == std::string::npos ? std::string::npos : end - at);
            // A word counts as a command only if a colon comes later on the line and kHelp has an
            // entry starting with that word. The description of --mode, "update mode (default:
            // ...", has a colon, but no entry is called update, so the option stays general.
            if (owner.empty() || first.find(':', at) == std::string::npos ||
                std::strstr(kHelp, ("\n  " + owner + " ").c_str()) == nullptr)
                break;
            owned = true;
            mine = mine || owner == command;
            // A space after the name ends the walk just as the colon does. In "serve --mqtt:" the
            // name serve has been counted by then, and what follows it is not taken for another
            // name.
            if (end == std::string::npos || first[end] != ',')
                break;
            at = first.find_first_not_of(' ', end + 1);
        }
        // An option that names only other commands meets neither test, as owned is set and mine is
        // not, and so it is left out.
        if (mine)
            own += entry;
        else if (!owned)
            general += entry;
    }
    if (text.empty())
        return "";
    // tail begins with the empty line that closed the options, so it brings its own distance from
    // the general options.
    return "usage: panora-cli " + command + " [options]\n\n" + text + (own.empty() ? "" : "\nIts options:\n" + own) +
           "\nOptions of every command:\n" + general + tail;
}

// Fills o and returns 0 when the program may go on, -1 when --help or --version has printed its
// text, or the exit code of usage(). o has to come in with its defaults, because the checks after
// the loop often tell a given option from an absent one by its value, such as a panel or cleanAt
// of 0 or more, or a canvasWidth other than 0. After a refusal o is only partly filled. --allow,
// --allow-url and --host-name collect their values; other options overwrite when repeated.
int parse(int argc, char** argv, Options& o) {
    std::vector<std::string> args(argv + 1, argv + argc);
    // Takes the argument after the option and moves i onto it, so that the loop's own step then
    // passes it by. The value is taken as it stands, even with a leading dash, which is what lets
    // "--brightness -20" through. Returns false when the option was the last argument.
    auto value = [&](size_t& i, std::string& out) {
        if (i + 1 >= args.size())
            return false;
        out = args[++i];
        return true;
    };
    for (size_t i = 0; i < args.size(); ++i) {
        // a still names the option after value() has moved i: the reference is bound to the
        // element, not to the index, and args does not change during the loop.
        const std::string& a = args[i];
        std::string v;
        if (a == "--help" || a == "-h") {
            // After a command word, or before it: that command's help.
            std::string command = o.command;
            // The first later argument without a leading dash is taken for the command, so "--help
            // serve" prints what "serve --help" does. The return below comes before the later
            // arguments are checked in any way.
            for (size_t j = i + 1; command.empty() && j < args.size(); ++j)
                if (args[j][0] != '-')
                    command = args[j];
            const std::string help = commandHelp(command);
            fputs(help.empty() ? kHelp : help.c_str(), stdout);
            return -1;
        } else if (a == "--version") {
            printf("%s\n", kVersion);
            return -1;
        } else if (a == "--layout" || a == "--mode" || a == "--dither" || a == "--virtual" || a == "--wall-png" ||
                   a == "--log" || a == "--rotate" || a == "--fit" || a == "--background" || a == "--window" ||
                   a == "--virtual-wall" || a == "--set" || a == "--interval" || a == "--full-refresh-every" ||
                   a == "--between" || a == "--days" || a == "--listen" || a == "--port" || a == "--token-file" ||
                   a == "--allow" || a == "--upload-limit" || a == "--queue" || a == "--mqtt" || a == "--wall-id" ||
                   a == "--host-name" || a == "--mqtt-settings" || a == "--gamma" || a == "--brightness" ||
                   a == "--contrast" || a == "--sharpen" || a == "--panel" || a == "--region" || a == "--wait-ms" ||
                   a == "--timeout" || a == "--scale" || a == "--browser" || a == "--browser-user" ||
                   a == "--allow-url" || a == "--every" || a == "--partial-max" || a == "--ghost-budget" ||
                   a == "--clean-at" || a == "--wait-for" || a == "--css" || a == "--caption" || a == "--ha-prefix" ||
                   a == "--canvas") {
            // An option with a value needs both a place in the list above and a branch below.
            // Missing from the list it would end as an unknown option; missing a branch, its value
            // would be swallowed without a word.
            if (!value(i, v))
                return usage(a + " needs a value");
            if (a == "--layout")
                o.layout = v;
            else if (a == "--mode")
                o.mode = v;
            else if (a == "--dither")
                o.dither = v;
            else if (a == "--virtual")
                o.virtualFile = v;
            else if (a == "--wall-png")
                o.wallPng = v;
            else if (a == "--log")
                o.logFile = v;
            else if (a == "--background")
                o.background = v;
            else if (a == "--caption")
                o.caption = v;
            else if (a == "--ha-prefix") {
                // The word "all" is let in here, although --wall-id refuses it. Giving a prefix
                // also switches ha on, so it comes under the same checks after the loop: it needs
                // --mqtt and cannot stand beside --ha-remove.
                if (!panora::remote::validWallId(v) && v != "all")
                    return usage("--ha-prefix takes one topic level: letters, digits, '-' and '_'");
                o.remote.haPrefix = v;
                o.remote.ha = true;
                o.serveOption = true;
            } else if (a == "--region") {
                if (v != "fw" && v != "lut")
                    return usage("--region takes fw or lut");
                o.region = v;
            } else if (a == "--panel") {
                // 0 is a valid ID, so the check after the loop reads a panel of 0 or more as
                // given, and only a negative one as absent.
                if (!parseNumber(v, o.panel) || o.panel < 0 || o.panel > 63)
                    return usage("--panel takes a panel ID from 0 to 63");
            } else if (a == "--window") {
                long long id = 0;
                // 0 is refused because in o.window it stands for no window, and the check after
                // the loop would overlook it. The hex form works through the base 0 of
                // parseNumber(): 0x10 is window 16.
                if (!parseNumber(v, id) || id <= 0)
                    return usage("--window takes a window ID (decimal or 0x hex)");
                o.window = static_cast<uint64_t>(id);
            } else if (a == "--canvas") {
                if (!panora::ParseCanvasSize(v, o.canvasWidth, o.canvasHeight))
                    return usage("--canvas takes WIDTHxHEIGHT, each from 1 to " +
                                 std::to_string(panora::kMaxCanvasSide) + " pixels, like 7488x5616");
            } else if (a == "--virtual-wall") {
                if (!panora::parseVirtualWall(v, o.virtualWall))
                    return usage("--virtual-wall takes COLSxROWS or COLSxROWS@WxH (at most 64 panels)");
            } else if (a == "--interval") {
                if (!parseDecimal(v, 0.1, 86400, o.interval))
                    return usage("--interval takes seconds from 0.1 to 86400");
                o.playOption = true;
            } else if (a == "--full-refresh-every") {
                if (!parseNumber(v, o.fullRefreshEvery) || o.fullRefreshEvery < 1)
                    return usage("--full-refresh-every takes a number of pictures, 1 or more");
                o.playOption = true;
            } else if (a == "--between" || a == "--days") {
                (a == "--between" ? o.between : o.days) = v;
                // Both texts are parsed again whenever either option comes, the other one still
                // being empty if it has not been seen, so the pair is checked in whichever order
                // it is given. The schedule is used for this check only; what o keeps is the two
                // texts.
                panora::TSchedule schedule;
                std::string error;
                if (!panora::TSchedule::Parse(o.between, o.days, schedule, error))
                    return usage(a + ": " + error);
                o.playOption = true;
            } else if (a == "--listen") {
                o.remote.listen = v;
                o.serveOption = true;
            } else if (a == "--port") {
                long long port = 0;
                if (!parseNumber(v, port) || port < 0 || port > 65535)
                    return usage("--port takes 0 (any free port) to 65535");
                o.remote.port = static_cast<int>(port);
                o.serveOption = true;
            } else if (a == "--mqtt" || a == "--mqtt-settings") {
                (a == "--mqtt" ? o.remote.mqttUrl : o.remote.mqttSettings) = v;
                o.serveOption = true;
            } else if (a == "--wall-id") {
                // A topic level of its own: no wildcards, no separators.
                if (!remote::validWallId(v))
                    return usage("--wall-id takes letters, digits, '-' and '_' (and is not \"all\")");
                o.remote.wallId = v;
                o.serveOption = true;
            } else if (a == "--token-file") {
                o.remote.tokenFile = v;
                o.serveOption = true;
            } else if (a == "--allow") {
                o.remote.allow.push_back(v);
                o.serveOption = true;
            } else if (a == "--allow-url") {
                // rfind with position 0 looks at the very start only, so this is a starts-with
                // test. The scheme has to be written in lower case, and a file: address cannot be
                // allowed this way.
                if (v.rfind("http://", 0) != 0 && v.rfind("https://", 0) != 0)
                    return usage("--allow-url takes a prefix of http:// or https:// URLs");
                o.remote.allowUrl.push_back(v);
                o.serveOption = true;
            } else if (a == "--wait-ms") {
                long long ms = 0;
                if (!parseNumber(v, ms) || ms < 0 || ms > 600000)
                    return usage("--wait-ms takes milliseconds from 0 to 600000");
                o.page.iWaitMs = static_cast<int>(ms);
            } else if (a == "--timeout") {
                double seconds = 0;
                if (!parseDecimal(v, 1, 600, seconds))
                    return usage("--timeout takes seconds from 1 to 600");
                // The upper bound of 600 seconds keeps the product far inside an int. 1.5 seconds
                // become 1500; fractions of a millisecond are cut off.
                o.page.iTimeoutMs = static_cast<int>(seconds * 1000);
            } else if (a == "--scale") {
                if (!parseDecimal(v, 0.25, 8, o.page.dbScale))
                    return usage("--scale takes a factor from 0.25 to 8");
            } else if (a == "--browser") {
                o.page.stBrowser = v;
            } else if (a == "--browser-user") {
                if (v.empty() || v == "root")
                    return usage("--browser-user takes a user other than root");
                o.page.stBrowserUser = v;
            } else if (a == "--wait-for") {
                o.page.stWaitFor = v;
            } else if (a == "--css") {
                // Tested while the command line is read, so that an unreadable stylesheet ends as
                // a usage error and not later, when a page is drawn.
                if (access(v.c_str(), R_OK) != 0)
                    return usage("--css: cannot read " + v);
                o.page.stCss = v;
            } else if (a == "--every") {
                // The lower bound keeps a given interval above 0, which is how the checks after
                // the loop see that --every was there.
                if (!parseDecimal(v, 0.1, 86400, o.every))
                    return usage("--every takes seconds from 0.1 to 86400");
            } else if (a == "--partial-max") {
                double percent = 0;
                if (!parseDecimal(v, 0, 100, percent))
                    return usage("--partial-max takes a percentage from 0 to 100");
                // The option speaks in percent, the field in fractions: 30 is stored as 0.3.
                o.partial.dbMaxChanged = percent / 100;
            } else if (a == "--ghost-budget") {
                // "60,4" splits at the comma into 60 updates and an area of 4 panels. Without a
                // comma, substr(0, npos) is the whole text and dbBudgetArea keeps the value it
                // had. "60," is refused, because parseDecimal() turns down the empty rest.
                const size_t comma = v.find(',');
                long long updates = 0;
                if (!parseNumber(v.substr(0, comma), updates) || updates < 0 || updates > 100000 ||
                    (comma != std::string::npos &&
                     !parseDecimal(v.substr(comma + 1), 0, 10000, o.partial.dbBudgetArea)))
                    return usage("--ghost-budget takes partial updates (0 to 100000) and optionally ,PANELS of area");
                o.partial.u32BudgetUpdates = static_cast<uint32_t>(updates);
            } else if (a == "--clean-at") {
                if (!panora::MinuteOf(v, o.cleanAt))
                    return usage("--clean-at takes a time of day as HH:MM");
            } else if (a == "--host-name") {
                o.remote.hostNames.push_back(v);
                o.serveOption = true;
            } else if (a == "--upload-limit") {
                if (!parseNumber(v, o.remote.uploadLimit) || o.remote.uploadLimit < 1)
                    return usage("--upload-limit takes a number of bytes, 1 or more");
                o.serveOption = true;
            } else if (a == "--queue") {
                long long n = 0;
                if (!parseNumber(v, n) || n < 1 || n > 64)
                    return usage("--queue takes 1 to 64 requests");
                o.remote.queueLimit = static_cast<int>(n);
                o.serveOption = true;
            } else if (a == "--fit" || a == "--gamma" || a == "--brightness" || a == "--contrast" || a == "--sharpen" ||
                       a == "--rotate") {
                // The option's name without its dashes is the name of the field, so --gamma sets
                // "gamma"; an option added to this branch has to be known to SetLookField() under
                // that very name. An empty return means the value was accepted, otherwise the text
                // becomes the complaint, with the dashes put before it.
                const std::string error = panora::SetLookField(o.look, a.substr(2), v);
                if (!error.empty())
                    return usage("--" + error);
            } else if (a == "--set") {
                long long t = 0;
                if (!parseNumber(v, t) || t < -128 || t > 127)
                    return usage("--set takes a temperature from -128 to 127");
                // A flag of its own is needed because every number in the range, 0 and negative
                // ones included, is a temperature that can be set, which leaves none to mean "only
                // read".
                o.setTemperature = true;
                o.temperature = static_cast<int>(t);
            }
        } else if (a == "--full") {
            o.partial.bEnabled = false;
        } else if (a == "--same-image") {
            o.sameImage = true;
        } else if (a == "--fw-sync") {
            o.fwSync = true;
        } else if (a == "--json") {
            o.json = true;
        } else if (a == "--just-update") {
            o.justUpdate = true;
        } else if (a == "--black") {
            o.black = true;
        } else if (a == "--ha" || a == "--ha-remove") {
            (a == "--ha" ? o.remote.ha : o.remote.haRemove) = true;
            o.serveOption = true;
        } else if (a == "--sync") {
            o.remote.sync = true;
            o.serveOption = true;
        } else if (a == "--serpentine" || a == "--auto-levels") {
            // A switch has no value to hand on, so its field is set with the text "true", by the
            // same call as the look options that take values.
            panora::SetLookField(o.look, a.substr(2), "true");
        } else if (a == "--yes") {
            o.yes = true;
        } else if (a == "--force") {
            o.force = true;
        } else if (a == "--once" || a == "--shuffle") {
            (a == "--once" ? o.once : o.shuffle) = true;
            o.playOption = true;
        } else if (a == "-v") {
            // -v and -q write the same field, so the later of the two wins.
            o.verbosity = 2;
        } else if (a == "-q") {
            o.verbosity = 0;
        } else if (!a.empty() && a[0] == '-') {
            // Reached only when no known option matched. A lone dash ends here as well, and a file
            // whose name starts with a dash has to be given with a path, like ./-wall.png.
            return usage("unknown option " + a);
        } else if (o.command.empty()) {
            // Words without a dash fill their places in order: first the command, then one file
            // for show, play and serve, or a target and a file for upgrade, compare and restore.
            // "upgrade fw new.bin" gives the target fw and the file new.bin. The command's name is
            // checked only after the loop, so "foo bar" complains about bar, not about foo.
            o.command = a;
        } else if ((o.command == "show" || o.command == "play" || o.command == "serve") && o.file.empty()) {
            o.file = a;
        } else if ((o.command == "upgrade" || o.command == "compare" || o.command == "restore") && o.target.empty()) {
            o.target = a;
        } else if ((o.command == "upgrade" || o.command == "compare" || o.command == "restore") && o.file.empty()) {
            o.file = a;
        } else {
            return usage("unexpected argument \"" + a + "\"");
        }
    }
    // A new command needs its name here, an entry in kHelp for commandHelp() to find and, if words
    // may follow it, a place in the tests that end the loop above.
    static const char* const kCommands[] = {"scan",    "identify", "show",        "capture", "refresh",
                                            "blank",   "modes",    "temperature", "upgrade", "compare",
                                            "restore", "play",     "serve",       "doctor"};
    if (o.command.empty())
        return usage("no command given");
    if (std::find(std::begin(kCommands), std::end(kCommands), o.command) == std::end(kCommands))
        return usage("unknown command \"" + o.command + "\"");
    if (o.command == "show" && o.file.empty())
        return usage("show needs a picture file");
    // serve has no such check, as its list may be left out.
    if (o.command == "play" && o.file.empty())
        return usage("play needs a play list or a folder of pictures");
    // This has to wait for the end of the loop, since the command may stand after its options.
    // playOption is needed because the stored values do not tell whether they were given: an
    // interval looks the same as a default or as an option.
    if (o.playOption && o.command != "play" && o.command != "serve")
        return usage("--interval, --once, --shuffle, --full-refresh-every, --between and --days belong to play "
                     "and serve");
    // Every broker option sets serveOption too, so the MQTT checks further down need not ask for
    // the command again: with any other command they have ended here.
    if (o.serveOption && o.command != "serve")
        return usage("--listen, --port, --host-name, --token-file, --allow, --upload-limit, --queue, --mqtt, "
                     "--wall-id, --mqtt-settings, --sync and --ha belong to serve");
    if (o.canvasWidth && (o.command == "modes" || o.command == "temperature" || o.command == "upgrade" ||
                          o.command == "compare" || o.command == "restore" || o.command == "doctor"))
        return usage("--canvas belongs to the commands that lay out the wall: scan, identify, show, capture, "
                     "refresh, blank, play and serve");
    if (o.every > 0 && o.command != "show")
        return usage("--every belongs to show (a play list gives each URL its own interval)");
    // show is accepted only together with --every, because a picture shown once leaves nothing
    // running that could wait for the quiet hour.
    if (o.cleanAt >= 0 && o.command != "play" && o.command != "serve" && !(o.command == "show" && o.every > 0))
        return usage("--clean-at belongs to play, serve and show --every");
    // Set after the loop, so that it holds wherever --clean-at stood on the command line. It is
    // written in both cases and replaces whatever o came in with.
    o.partial.bCleanLater = o.cleanAt >= 0;
    // Without --dither a page is taken to its nearest levels: crisp text, and a small change stays small.
    if (o.dither.empty())
        o.page.i32WallDither = IDA_QUANTISE;
    if (o.command == "serve" && o.once)
        return usage("serve plays its list again and again: --once belongs to play");
    if (!o.remote.mqttUrl.empty() && o.remote.mqttUrl.rfind("mqtt://", 0) != 0 &&
        o.remote.mqttUrl.rfind("mqtts://", 0) != 0)
        return usage("--mqtt takes mqtt://HOST[:PORT] or mqtts://HOST[:PORT]");
    if (!o.remote.mqttUrl.empty() && o.remote.wallId.empty())
        return usage("--mqtt needs --wall-id");
    // Together with the check above this works in both directions: --mqtt without --wall-id is
    // refused, and so is --wall-id, or any other broker option, without --mqtt. A broker URL given
    // as an empty text counts as not given.
    if ((!o.remote.wallId.empty() || !o.remote.mqttSettings.empty() || o.remote.sync || o.remote.ha ||
         o.remote.haRemove) &&
        o.remote.mqttUrl.empty())
        return usage("--wall-id, --mqtt-settings, --sync, --ha, --ha-prefix and --ha-remove go with --mqtt");
    // As --ha-prefix has set ha, it is caught here without a test of its own.
    if (o.remote.ha && o.remote.haRemove)
        return usage("--ha-remove takes the wall out of Home Assistant: not with --ha or --ha-prefix");
    // Comes before the loopback test, so that a name like localhost gets the message about IP
    // addresses, whatever isLoopback() makes of names. An empty listen is passed over here and
    // left to that next test.
    if (o.command == "serve" && !o.remote.listen.empty() && !isIpAddress(o.remote.listen))
        return usage("--listen takes an IP address, like 127.0.0.1 or 0.0.0.0");
    // Without a token file the server may listen only where isLoopback() agrees; naming a token
    // file lifts that limit. The command is part of the test because tokenFile is empty for the
    // other commands as well.
    if (o.command == "serve" && o.remote.tokenFile.empty() && !panora::remote::isLoopback(o.remote.listen))
        return usage("--listen " + o.remote.listen + " is not a loopback address: it needs --token-file");
    const bool flash = o.command == "upgrade" || o.command == "compare" || o.command == "restore";
    // The loop stored the target without looking at it. "upgrade new.bin" has new.bin as its
    // target and is therefore told here that fw or lut comes first, and the next message can name
    // a target that is known to be valid.
    if (flash && o.target != "fw" && o.target != "lut")
        return usage(o.command + " takes fw or lut, then a file");
    if (flash && o.file.empty())
        return usage(o.command + " " + o.target + " needs a file");
    if (o.yes && !flash)
        return usage("--yes belongs to upgrade and restore");
    // A region that is not empty and a force that is true show by themselves that they were given;
    // for the panel it is a value of 0 or more.
    if ((o.panel >= 0 || !o.region.empty() || o.force) && o.command != "restore")
        return usage("--panel, --region and --force belong to restore");
    if (o.justUpdate && o.command != "refresh")
        return usage("--just-update belongs to refresh");
    if (o.black && o.command != "blank")
        return usage("--black belongs to blank");
    if (o.setTemperature && o.command != "temperature")
        return usage("--set belongs to temperature");
    if (o.window && o.command != "capture")
        return usage("--window belongs to capture");
    if (!o.background.empty() && o.background != "white" && o.background != "black")
        return usage("--background takes white or black");
    // columns stays 0 until --virtual-wall is given. The next check reads it the same way: either
    // source of virtual panels will do for --wall-png, but one has to be there.
    if (o.virtualWall.columns && !o.virtualFile.empty())
        return usage("--virtual-wall and --virtual exclude each other");
    if (!o.wallPng.empty() && !o.virtualWall.columns && o.virtualFile.empty())
        return usage("--wall-png assembles the pictures of virtual panels (--virtual-wall or --virtual)");
    return 0;
}

// Translates a --dither text into c and returns whether it was understood. The forms are tried in
// a fixed order: "ordered" with or without an algorithm, then the fixed names of kModes, then
// ParseOwnDither(). A name known to both of the last two therefore means the one in kModes. Case
// matters, and c is not meant for use after false, as it may be partly set by then.
bool parseDither(const std::string& text, DitherChoice& c) {
    static const struct {
        const char* name;
        int mode;
    } kModes[] = {{"grey", DM_GRAY_256},
                  {"gray", DM_GRAY_256},
                  {"threshold", DM_BW_THRESHOLD},
                  {"local-threshold", DM_BW_LOCAL_THRESHOLD},
                  {"diffusion", DM_BW_FLOYD_STEINBERG},
                  {"raw8", DM_RAW_8},
                  {"rgb565", DM_RGB565}};
    // The position in this list is what c.ordered carries on, so the order of the names is part of
    // their meaning, and the loop's bound of 6 has to follow the length of the list.
    static const char* const kOrdered[] = {"bayer4", "bayer8", "bayer16", "cluster6", "cluster8", "cluster16"};
    // Starts from the defaults, so that nothing of an earlier choice in c remains. The test of
    // c.ordered below also relies on this: it has to be negative before the search.
    c = DitherChoice{};
    if (text == "ordered" || text.rfind("ordered:", 0) == 0) {
        c.dither = DM_BW_ORDERED;
        // "ordered:" is 8 characters long, so there is an algorithm only beyond that. Plain
        // "ordered", and "ordered:" with nothing after it, succeed with the default of c.ordered.
        if (text.size() > 8) {
            const std::string algo = text.substr(8);
            for (int i = 0; i < 6; ++i)
                if (algo == kOrdered[i])
                    c.ordered = i;
            // "ordered:bayer8" has set 1 by now. An unknown algorithm has left the negative
            // default, which makes the whole text invalid even though c.dither is already set.
            return c.ordered >= 0;
        }
        return true;
    }
    for (const auto& m : kModes)
        if (text == m.name) {
            c.dither = m.mode;
            return true;
        }
    if (panora::ParseOwnDither(text, c.wallDither, c.dither))
        return true;
    // ParseOwnDither() was handed c.wallDither to write to, so it is put back to -1, whatever the
    // failed try left there.
    c.wallDither = -1;
    return false;
}

} // namespace panora::cli
