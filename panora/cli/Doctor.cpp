/*
 * Works out whether the current user can drive the panel controllers on this Linux machine, and
 * pairs problems with a suggested remedy. probeMachine and probeLayout ask the system and fill one
 * DoctorMachine; diagnose turns that into a list of checks without system calls, and doctorPassed
 * and doctorReport work on the list alone. probeMachine has to run before probeLayout, which reads
 * libraryStatus, and both before diagnose. An empty status string means success, so a probe that
 * never ran looks like one that passed. Neither probe sets virtualPanels; a caller with virtual
 * panels fills it in before diagnose.
 */
#include "panora/cli/Doctor.h"

#include "panora/ProjectTools/EPD/Panora.h"
#include "panora/ProjectTools/EPD/Vellinbinding.h"
#include "panora/cli/Cliargs.h"
#include "platform/Capture.h"
#include "platform/Devices.h"
#include "platform/Platform.h"
#include "platform/Usblibusb.h"

#include <dirent.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>

namespace panora::cli {

namespace {

const char* const kRuleName = "70-panora.rules";
// Where udev reads rules from (a rule under /usr/local is not read).
const char* const kRuleFolders[] = {"/etc/udev/rules.d/", "/usr/lib/udev/rules.d/", "/lib/udev/rules.d/"};

// A file that cannot be opened gives an empty string, the same as an empty file, so callers need
// no separate check for a missing sysfs attribute.
std::string readLine(const std::string& path) {
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    // Trailing blanks have to go because SCSI identity fields are padded with spaces: "Generic "
    // must compare equal to "Generic" in probeMachine.
    while (!line.empty() && (line.back() == ' ' || line.back() == '\n' || line.back() == '\r'))
        line.pop_back();
    return line;
}

// A folder that does not exist gives an empty list, so a machine without SCSI generic devices
// simply has no disk controllers.
std::vector<std::string> entries(const std::string& folder) {
    std::vector<std::string> names;
    if (DIR* dir = opendir(folder.c_str())) {
        while (dirent* e = readdir(dir))
            if (e->d_name[0] != '.')
                names.push_back(e->d_name);
        closedir(dir);
    }
    // readdir promises no order; sorting keeps the report the same from run to run. The order is
    // by text, so sg10 comes before sg2.
    std::sort(names.begin(), names.end());
    return names;
}

// Gathers what diagnose needs to explain a refused access. When stat fails, the early return
// leaves owner and group empty, mode 0 and both group flags false.
DoctorNode nodeOf(const std::string& what, const std::string& path) {
    DoctorNode node;
    node.what = what;
    node.path = path;
    node.readWrite = access(path.c_str(), R_OK | W_OK) == 0;
    struct stat st {};
    if (stat(path.c_str(), &st) != 0)
        return node;
    node.mode = st.st_mode & 07777;
    // The name is copied at once because getpwuid may reuse its result for the later lookup of the
    // current user.
    if (const passwd* pw = getpwuid(st.st_uid))
        node.owner = pw->pw_name;
    const group* gr = getgrgid(st.st_gid);
    if (gr)
        node.group = gr->gr_name;
    // The first getgroups call only asks for the count, the second fills the list. A failure
    // returns -1, which max turns into an empty list instead of a huge size.
    std::vector<gid_t> groups(static_cast<size_t>(std::max(getgroups(0, nullptr), 0)));
    groups.resize(static_cast<size_t>(std::max(getgroups(static_cast<int>(groups.size()), groups.data()), 0)));
    // The effective group is compared separately because POSIX leaves open whether getgroups
    // includes it.
    node.inGroupNow = getegid() == st.st_gid || std::find(groups.begin(), groups.end(), st.st_gid) != groups.end();
    const passwd* me = getpwuid(geteuid());
    // Current membership implies listed membership. The two differ after usermod -aG in a running
    // session: the group database already names the user, while this process still has the groups
    // from login. diagnose uses that difference to suggest logging in again.
    node.inGroupListed = node.inGroupNow || (me && me->pw_gid == st.st_gid);
    // A group ID without an entry starts the loop at null, so nothing is walked.
    for (char** member = gr ? gr->gr_mem : nullptr; member && *member && me; ++member)
        node.inGroupListed = node.inGroupListed || me->pw_name == std::string(*member);
    return node;
}

// Pads to four octal digits, so read and write for owner and group shows as "0660". nodeOf masks
// the mode with 07777, which keeps the text within the buffer.
std::string octal(unsigned mode) {
    char text[8];
    snprintf(text, sizeof(text), "%04o", mode);
    return text;
}

} // namespace

DoctorMachine probeMachine() {
    DoctorMachine m;
    const passwd* me = getpwuid(geteuid());
    m.user = me ? me->pw_name : std::to_string(geteuid());
    // libraryStatus stays empty on success; probeLayout relies on this to decide whether it may
    // look for panels.
    if (!IMVellinInitial())
        m.libraryStatus = "neither " + platform::programFolder() + "libvellin.so nor an installed libvellin.so.1";
    m.libusbStatus = platform::usbBackendStatus();
    if (HMODULE freeImage = LoadLibraryA("FreeImage.dll"))
        FreeLibrary(freeImage);
    else
        m.freeImageStatus = "libfreeimage.so.3 is not beside the programs and the system has none";

    m.listFile = platform::configFile("UsbDevices.ini");
    m.userListFile = platform::userFolder(platform::FileKind::Config) + "UsbDevices.ini";
    const auto listed = platform::readUsbDeviceList(m.listFile);
    m.listedPairs = static_cast<int>(listed.size());
    // Listed controllers on USB, found in sysfs as udev sees them.
    for (const std::string& name : entries("/sys/bus/usb/devices/")) {
        const std::string dir = "/sys/bus/usb/devices/" + name + "/";
        const std::string vendor = readLine(dir + "idVendor"), product = readLine(dir + "idProduct");
        unsigned v = 0, p = 0, bus = 0, dev = 0;
        // The order of these tests matters: v and p are parsed before they are looked up, and bus
        // and device numbers are read only for a listed pair. Interface entries such as 1-1:1.0
        // have no idVendor, so the empty text fails the first sscanf and they are skipped.
        if (sscanf(vendor.c_str(), "%x", &v) != 1 || sscanf(product.c_str(), "%x", &p) != 1 ||
            std::find(listed.begin(), listed.end(), platform::UsbIdPair(uint16_t(v), uint16_t(p))) == listed.end() ||
            sscanf(readLine(dir + "busnum").c_str(), "%u", &bus) != 1 ||
            sscanf(readLine(dir + "devnum").c_str(), "%u", &dev) != 1)
            continue;
        char path[64];
        // Device nodes use three decimal digits for both numbers: bus 1, device 4 becomes
        // /dev/bus/usb/001/004.
        snprintf(path, sizeof(path), "/dev/bus/usb/%03u/%03u", bus, dev);
        m.controllers.push_back(nodeOf("USB controller " + vendor + ":" + product, path));
    }
    // Controllers that show up as disks, by their INQUIRY identity.
    for (const std::string& name : entries("/sys/class/scsi_generic/")) {
        const std::string dir = "/sys/class/scsi_generic/" + name + "/device/";
        if (readLine(dir + "vendor") == "Generic" && readLine(dir + "model") == "Storage RamDisc")
            m.controllers.push_back(nodeOf("disk controller " + name, "/dev/" + name));
    }
    // The folders are tried with /etc first, so ruleFiles.front(), which diagnose names in its
    // advice, is the local rule when there is one.
    for (const char* folder : kRuleFolders)
        if (access((std::string(folder) + kRuleName).c_str(), F_OK) == 0)
            m.ruleFiles.push_back(std::string(folder) + kRuleName);
    m.shippedRulesScript =
        platform::installedLayout() ? platform::sharedFolder() + "make-udev-rules" : "packaging/udev/make-rules";
    m.displayStatus = platform::captureStatus();
    return m;
}

void probeLayout(DoctorMachine& m, const std::string& path) {
    m.layoutFile = path;
    // Both branches below copy their results through this, since the layout object lives only
    // inside its branch.
    auto take = [&m](const TEPDGroupList& layout) {
        m.layoutError = layout.LoadError();
        m.layoutWarnings = layout.Warnings();
        m.layoutPanels = static_cast<int>(layout.PanelInfos().size());
        m.layoutGroups = static_cast<int>(layout.GroupCount());
    };
    // The places need the panels' sizes: the layout goes onto the panels found.
    if (m.libraryStatus.empty() && IMVellinWallMissing().empty()) {
        TPanora wall(4);
        wall.ScanDriverList();
        wall.LoadPanelLayout(path);
        m.panelsFound = wall.GetEPDNodeCount();
        take(wall.Layout());
        // A canvas error is taken only when loading gave none, so the earlier cause is the one
        // reported.
        if (m.layoutError.empty())
            m.layoutError = wall.CanvasError();
    } else {
        // Without a usable library the file is still parsed for errors and warnings, and
        // panelsFound stays 0, which diagnose mentions in its message.
        TEPDGroupList layout;
        layout.LoadPanelLayout(path);
        take(layout);
    }
    // A file that loads but places nothing counts as an error, so diagnose does not report it as a
    // working layout.
    if (m.layoutError.empty() && m.layoutPanels == 0)
        m.layoutError = "it places no panel";
}

std::vector<DoctorCheck> diagnose(const DoctorMachine& m) {
    std::vector<DoctorCheck> checks;
    if (m.libraryStatus.empty())
        checks.push_back({DoctorCheck::Ok, "library", "the library (libvellin) loads", ""});
    else
        checks.push_back({DoctorCheck::Failed, "library", "the library cannot be loaded: " + m.libraryStatus,
                          "install panora again (its package ships libvellin.so.1), or put libvellin.so beside "
                          "the programs"});
    if (m.libusbStatus.empty())
        checks.push_back({DoctorCheck::Ok, "libusb", "libusb-1.0 runs: USB controllers can be found", ""});
    else
        checks.push_back({DoctorCheck::Failed, "libusb",
                          "libusb-1.0 does not run (" + m.libusbStatus + "): no USB controller can be found",
                          "sudo apt install libusb-1.0-0"});
    if (m.freeImageStatus.empty())
        checks.push_back({DoctorCheck::Ok, "freeimage", "FreeImage loads: pictures can be opened", ""});
    else
        checks.push_back({DoctorCheck::Failed, "freeimage",
                          "FreeImage cannot be loaded (" + m.freeImageStatus + "): no picture can be opened",
                          "sudo apt install libfreeimage3"});

    // One shell line to paste: the script's output for the list file is written as the rule, then
    // udev reloads its rules and applies them to devices already plugged in.
    const std::string makeRules = m.shippedRulesScript + " " + m.listFile + " | sudo tee /etc/udev/rules.d/" +
                                  kRuleName + " && sudo udevadm control --reload && sudo udevadm trigger";
    // A shipped list is not edited: the user's copy wins over it.
    const std::string editList = m.userListFile.empty() || m.userListFile == m.listFile
                                     ? "in " + m.listFile
                                     : "in your own copy: cp " + m.listFile + " " + m.userListFile + ", then";
    // Virtual panels need neither a list nor a controller.
    const bool virtualOnly = m.controllers.empty() && m.virtualPanels > 0;
    // An empty list is fine with virtual panels alone and a failure with no controller at all.
    // With a controller present it is only a warning, because disk controllers are recognised
    // without the list.
    if (m.listedPairs == 0 && virtualOnly)
        checks.push_back(
            {DoctorCheck::Ok, "list", m.listFile + " lists no USB controller; virtual panels need none", ""});
    else if (m.listedPairs == 0)
        checks.push_back({m.controllers.empty() ? DoctorCheck::Failed : DoctorCheck::Warning, "list",
                          m.listFile + " lists no USB controller",
                          "list your controllers' vendor:product pairs (lsusb shows them) " + editList +
                              " under [Devices], e.g. Device0=0x1D50:0x6018"});
    else
        checks.push_back({DoctorCheck::Ok, "list",
                          m.listFile + " lists " + std::to_string(m.listedPairs) + " USB controller" +
                              (m.listedPairs == 1 ? "" : "s"),
                          ""});

    if (virtualOnly)
        checks.push_back({DoctorCheck::Ok, "controllers",
                          "no controller is plugged in; " + std::to_string(m.virtualPanels) + " virtual panel" +
                              (m.virtualPanels == 1 ? "" : "s") + " stand in",
                          ""});
    else if (m.controllers.empty())
        checks.push_back({DoctorCheck::Failed, "controllers",
                          "no controller is plugged in (none listed on USB, no disk "
                          "with the controllers' identity)",
                          "plug a controller in; if lsusb shows it, list its vendor:product pair " + editList});
    else
        checks.push_back({DoctorCheck::Ok, "controllers",
                          std::to_string(m.controllers.size()) + " controller" +
                              (m.controllers.size() == 1 ? "" : "s") + " plugged in",
                          ""});

    for (const DoctorNode& n : m.controllers) {
        const std::string where = n.what + " at " + n.path;
        if (n.readWrite) {
            checks.push_back({DoctorCheck::Ok, "access", where + ": readable and writable", ""});
            continue;
        }
        const std::string owned = " (owner " + n.owner + ", group " + n.group + ", mode " + octal(n.mode) + ")";
        std::string fix;
        // The cases run from the first obstacle to the last: no rule file, user not in plugdev,
        // user listed but the session older than the membership, and finally a rule that did not
        // take effect on this node. The last one also covers a node whose group is not plugdev,
        // such as root.
        if (m.ruleFiles.empty())
            fix = "no udev rule grants it; make one from your list: " + makeRules;
        else if (n.group == "plugdev" && !n.inGroupListed)
            fix = "the rule gives it to the group plugdev, which " + m.user + " is not in: sudo usermod -aG plugdev " +
                  m.user + ", then log in again";
        else if (n.group == "plugdev" && !n.inGroupNow)
            fix = m.user + " joined plugdev after logging in: log out and in again";
        else
            fix = "the rule in " + m.ruleFiles.front() +
                  " has not reached this device: unplug it and plug it in "
                  "again, or sudo udevadm trigger; if your list changed since the rule was made: " +
                  makeRules;
        checks.push_back(
            {DoctorCheck::Failed, "access", where + " cannot be read and written by " + m.user + owned, fix});
    }

    // A missing display is a warning, so a machine without a desktop can still pass.
    if (m.displayStatus.empty())
        checks.push_back({DoctorCheck::Ok, "display", "a display is there: capture and hotkeys work", ""});
    else
        checks.push_back({DoctorCheck::Warning, "display",
                          "no display for capture and hotkeys (" + m.displayStatus + "); everything else works",
                          "run in a desktop session, or set DISPLAY (e.g. DISPLAY=:0)"});

    // layoutFile is empty unless probeLayout ran, and then no layout check appears.
    if (!m.layoutFile.empty()) {
        if (!m.layoutError.empty()) {
            checks.push_back({DoctorCheck::Failed, "layout",
                              "the layout " + m.layoutFile + " cannot be used: " + m.layoutError,
                              "correct the file (see the README's layout section); without it the panels are "
                              "stacked by panel ID"});
        } else {
            checks.push_back({DoctorCheck::Ok, "layout",
                              "the layout " + m.layoutFile + " places " + std::to_string(m.layoutPanels) + " panel" +
                                  (m.layoutPanels == 1 ? "" : "s") + " in " + std::to_string(m.layoutGroups) +
                                  " group" + (m.layoutGroups == 1 ? "" : "s") +
                                  (m.panelsFound == 0 ? " (no panel was found to check the places against)" : ""),
                              ""});
        }
        // Warnings are listed even when the layout also has an error.
        for (const std::string& w : m.layoutWarnings) {
            // The kind of warning is recognised by words in its text, so rewording the layout's
            // warnings changes the advice. Any text with neither "overlap" nor "unknown key" gets
            // this default about the 16 values.
            std::string check = "layout-keys", fix = "give 16 comma-separated values 0..255 that never go down";
            if (w.find("overlap") != std::string::npos)
                check = "layout-places", fix = "give the panels places apart (Left, Top); leave the bezels' width "
                                               "between them";
            else if (w.find("unknown key") != std::string::npos)
                fix = "correct the key's spelling or remove it: the program ignores it";
            checks.push_back({DoctorCheck::Warning, check, "the layout " + m.layoutFile + ": " + w, fix});
        }
    }
    return checks;
}

// Warnings do not count against the result, and an empty list passes.
bool doctorPassed(const std::vector<DoctorCheck>& checks) {
    return std::none_of(checks.begin(), checks.end(),
                        [](const DoctorCheck& c) { return c.level == DoctorCheck::Failed; });
}

std::string doctorReport(const std::vector<DoctorCheck>& checks, bool json) {
    // Indexed by DoctorCheck::Level, so the words must keep the order of that enum.
    static const char* const kLevels[] = {"ok", "warning", "failed"};
    std::string out;
    if (json) {
        out = "{\"ok\": " + std::string(doctorPassed(checks) ? "true" : "false") + ", \"checks\": [";
        for (size_t i = 0; i < checks.size(); ++i) {
            const DoctorCheck& c = checks[i];
            // The separator goes before each element but the first. The level is a fixed word and
            // needs no escaping; the other texts go through jsonText, which adds the quotes
            // itself.
            out += std::string(i ? ", " : "") + "{\"check\": " + jsonText(c.check) + ", \"level\": \"" +
                   kLevels[c.level] + "\", \"message\": " + jsonText(c.message) + ", \"fix\": " + jsonText(c.fix) + "}";
        }
        return out + "]}\n";
    }
    // The same words as the JSON's levels.
    for (const DoctorCheck& c : checks) {
        char mark[16];
        // Padding to eight columns lines the messages up: "ok" gets six spaces, "warning" one. The
        // fix line below is indented by the same eight.
        snprintf(mark, sizeof(mark), "%-8s", kLevels[c.level]);
        out += mark + c.message + "\n";
        if (!c.fix.empty())
            out += "        fix: " + c.fix + "\n";
    }
    return out;
}

} // namespace panora::cli
