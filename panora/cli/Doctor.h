// panora-cli doctor: what a user needs for the wall on this machine, each
// thing checked, and what to do about what is wrong. The machine is read
// into a plain description first, so that every situation can be tested
// without changing the machine.
#pragma once

#include <string>
#include <vector>

namespace panora::cli {

// One controller's device node and who may use it.
struct DoctorNode {
    std::string what;       // "USB controller 1d50:6018", "disk controller sg2"
    std::string path;       // "/dev/bus/usb/001/004", "/dev/sg2"
    bool readWrite = false; // by this process
    std::string owner, group;
    unsigned mode = 0;
    bool inGroupNow = false;    // the group is among this process's groups
    bool inGroupListed = false; // the user is listed in the group (takes effect at the next login)
};

struct DoctorMachine {
    std::string user;
    std::string libraryStatus;   // empty when libvellin loads, else why not
    std::string libusbStatus;    // empty when libusb runs, else why not
    std::string freeImageStatus; // empty when FreeImage loads, else why not
    std::string listFile;        // the UsbDevices.ini the programs read
    std::string userListFile;    // where the user's own list goes (the same file but for a shipped one)
    int listedPairs = 0;
    std::vector<DoctorNode> controllers;
    std::vector<std::string> ruleFiles; // installed udev rule files for the controllers
    std::string shippedRulesScript;     // the script that makes them
    std::string displayStatus;          // empty when a display can be used, else why not
    // With --layout: the file, why it does not load (empty when it does),
    // what is wrong in it but read anyway, and what it holds.
    std::string layoutFile;
    std::string layoutError;
    std::vector<std::string> layoutWarnings;
    int layoutPanels = 0, layoutGroups = 0;
    int panelsFound = 0;   // overlaps are checked against these panels' sizes
    int virtualPanels = 0; // --virtual-wall's, standing in for controllers
};

struct DoctorCheck {
    enum Level { Ok, Warning, Failed };
    Level level;
    std::string check; // a short key: "libusb", "freeimage", "list", "controllers", "access", "display",
                       // "layout", "layout-places", "layout-keys"
    std::string message;
    std::string fix; // what to do; empty when nothing is to be done
};

DoctorMachine probeMachine();
// Loads the layout onto the panels found (needs the library) into the description.
void probeLayout(DoctorMachine& machine, const std::string& path);
std::vector<DoctorCheck> diagnose(const DoctorMachine& machine);
// The report: one line per check, its fix below it; or one JSON document.
std::string doctorReport(const std::vector<DoctorCheck>& checks, bool json);
bool doctorPassed(const std::vector<DoctorCheck>& checks);

} // namespace panora::cli
