/*
 * Describes machines as plain data, hands them to diagnose and checks the verdict in several
 * forms: the list of checks, the pass or fail from doctorPassed, and the text and JSON that
 * doctorReport makes from the same list. A sound machine is the base, and a case changes just the
 * fields its fault needs. The first test runs a table of situations through one loop that holds
 * the rules common to them. The second looks at the exact wording for two controllers of which one
 * cannot be opened.
 */
#include "panora/cli/Doctor.h"

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <map>

namespace {

using panora::cli::DoctorCheck;
using panora::cli::DoctorMachine;
using panora::cli::DoctorNode;

// A machine where everything is as it should be; each case spoils one thing.
DoctorMachine wellSetUp() {
    // The status fields for the library, libusb, FreeImage and the display are left at their
    // defaults here, and the "all well" situation expects Ok from them. A text in one of them is
    // what marks the fault.
    DoctorMachine m;
    m.user = "alice";
    m.listFile = "/home/alice/.config/panora/UsbDevices.ini";
    m.listedPairs = 1;
    DoctorNode node;
    node.what = "USB controller 1d50:6018";
    node.path = "/dev/bus/usb/001/004";
    node.readWrite = true;
    node.owner = "root";
    node.group = "plugdev";
    node.mode = 0660;
    // Two separate facts: being listed as a member of the group, and having the group in the
    // present session. They differ for a user who was added after logging in.
    node.inGroupNow = node.inGroupListed = true;
    m.controllers = {node};
    m.ruleFiles = {"/usr/lib/udev/rules.d/70-panora.rules"};
    m.shippedRulesScript = "/usr/share/panora/make-udev-rules";
    return m;
}

// Takes access away from the one controller and sets the facts from which the reason is worked
// out: the rule files found, the node's group, and the two kinds of membership.
DoctorMachine noAccess(std::vector<std::string> rules, std::string group, bool listed, bool now) {
    DoctorMachine m = wellSetUp();
    m.ruleFiles = std::move(rules);
    DoctorNode& n = m.controllers[0];
    n.readWrite = false;
    n.group = std::move(group);
    // Compares n.group and not the parameter, which has been moved from by now. A plugdev node
    // gets 0660; with another group, such as root, it gets 0664, which others may read but not
    // write.
    n.mode = n.group == "plugdev" ? 0660 : 0664;
    n.inGroupListed = listed;
    n.inGroupNow = now;
    return m;
}

struct Situation {
    const char* name;
    DoctorMachine machine;
    std::map<std::string, DoctorCheck::Level> levels; // checks not named here are Ok
    // A part of the text report, not the whole of it; left empty where no advice is expected.
    std::string fix;                                  // in the report when something is wrong
};

TEST(Doctor, ReportsEachSituationWithItsFix) {
    std::vector<Situation> situations;
    situations.push_back({"all well", wellSetUp(), {}, ""});
    {
        DoctorMachine m = wellSetUp();
        m.libraryStatus = "neither /usr/bin/libvellin.so nor an installed libvellin.so.1";
        situations.push_back({"library missing", m, {{"library", DoctorCheck::Failed}}, "install panora again"});
    }
    {
        DoctorMachine m = wellSetUp();
        m.libusbStatus = "libusb-1.0.so.0 not found";
        situations.push_back({"libusb missing", m, {{"libusb", DoctorCheck::Failed}}, "sudo apt install libusb-1.0-0"});
    }
    {
        DoctorMachine m = wellSetUp();
        m.freeImageStatus = "not found";
        situations.push_back(
            {"FreeImage missing", m, {{"freeimage", DoctorCheck::Failed}}, "sudo apt install libfreeimage3"});
    }
    // With no rule file the advice is a whole command, put together from the machine's
    // shippedRulesScript and listFile, so a change to those in wellSetUp changes the expected text
    // too.
    situations.push_back({"no access, no rule",
                          noAccess({}, "root", false, false),
                          {{"access", DoctorCheck::Failed}},
                          "/usr/share/panora/make-udev-rules /home/alice/.config/panora/UsbDevices.ini | sudo tee "
                          "/etc/udev/rules.d/70-panora.rules"});
    // The rule has done its work, since the node belongs to plugdev, but the user is not a member;
    // the command names the machine's user.
    situations.push_back({"no access, not in plugdev",
                          noAccess({"/etc/udev/rules.d/70-panora.rules"}, "plugdev", false, false),
                          {{"access", DoctorCheck::Failed}},
                          "sudo usermod -aG plugdev alice, then log in again"});
    // Differs from the situation above in the listed flag alone: membership is already granted, so
    // adding the user again would not help and a new session is the advice.
    situations.push_back({"no access, joined plugdev since logging in",
                          noAccess({"/etc/udev/rules.d/70-panora.rules"}, "plugdev", true, false),
                          {{"access", DoctorCheck::Failed}},
                          "log out and in again"});
    // A rule file exists while the node still has group root, so the rule has not reached this
    // device yet.
    situations.push_back({"no access, rule not applied",
                          noAccess({"/etc/udev/rules.d/70-panora.rules"}, "root", false, false),
                          {{"access", DoctorCheck::Failed}},
                          "unplug it and plug it in again"});
    {
        // One cause, two failed checks: no listed pair and no controller. Both have to be named in
        // the levels, because a check left out there is expected to be Ok.
        DoctorMachine m = wellSetUp();
        m.listedPairs = 0;
        m.controllers.clear();
        situations.push_back({"nothing listed, nothing plugged in",
                              m,
                              {{"list", DoctorCheck::Failed}, {"controllers", DoctorCheck::Failed}},
                              "in /home/alice/.config/panora/UsbDevices.ini under [Devices]"});
    }
    {
        // A virtual wall stands in for controllers: nothing plugged in is no fault then.
        DoctorMachine m = wellSetUp();
        m.listedPairs = 0;
        m.controllers.clear();
        m.virtualPanels = 2;
        situations.push_back({"virtual panels only", m, {}, ""});
    }
    {
        DoctorMachine m = wellSetUp();
        // The list in use is not the user's own one, so the advice is to copy it to userListFile
        // first and then edit the copy.
        m.listFile = "/usr/share/panora/UsbDevices.ini"; // only the shipped, empty list
        m.userListFile = "/home/alice/.config/panora/UsbDevices.ini";
        m.listedPairs = 0;
        m.controllers.clear();
        situations.push_back({"only the shipped list",
                              m,
                              {{"list", DoctorCheck::Failed}, {"controllers", DoctorCheck::Failed}},
                              "cp /usr/share/panora/UsbDevices.ini /home/alice/.config/panora/UsbDevices.ini, then "
                              "under [Devices]"});
    }
    {
        // A warning needs a fix like a failure does, yet the machine still passes, as the loop
        // below counts Failed alone.
        DoctorMachine m = wellSetUp();
        m.displayStatus = "no DISPLAY";
        situations.push_back({"no display", m, {{"display", DoctorCheck::Warning}}, "set DISPLAY"});
    }
    {
        // One machine serves four situations in turn. The table receives a copy at each push_back,
        // so later changes to m do not reach the rows already added.
        DoctorMachine m = wellSetUp();
        m.layoutFile = "wall.pis";
        m.layoutPanels = 3;
        m.layoutGroups = 1;
        m.panelsFound = 3;
        // Ok is spelled out although it is the default, because a named check must also be present
        // in the result.
        situations.push_back({"a good layout", m, {{"layout", DoctorCheck::Ok}}, ""});
        // The kind of warning picks the check: an overlap goes to layout-places, an unknown key to
        // layout-keys.
        m.layoutWarnings = {"the places of panel 1 and panel 2 overlap on the wall"};
        situations.push_back({"overlapping places", m, {{"layout-places", DoctorCheck::Warning}}, "bezels' width"});
        m.layoutWarnings = {"[PANEL_0000] has the unknown key \"Rotation\""};
        situations.push_back({"a misspelt key", m, {{"layout-keys", DoctorCheck::Warning}}, "spelling"});
        // Without this the last situation would carry the misspelt key along with its error.
        m.layoutWarnings.clear();
        m.layoutError = "[PANEL_0001] Rotate \"45\" is not 0, 90, 180 or 270";
        situations.push_back({"a bad turn", m, {{"layout", DoctorCheck::Failed}}, "stacked by panel ID"});
    }

    for (const Situation& s : situations) {
        SCOPED_TRACE(s.name);
        const std::vector<DoctorCheck> checks = panora::cli::diagnose(s.machine);
        bool failed = false;
        for (const DoctorCheck& c : checks) {
            // Looks up what the situation expects; a check it does not name has to be Ok, so an
            // unexpected complaint fails the test.
            const auto expected = s.levels.find(c.check);
            EXPECT_EQ(c.level, expected == s.levels.end() ? DoctorCheck::Ok : expected->second) << c.check;
            // Works both ways: an Ok check must have no fix, and a warning or failure must have
            // one.
            EXPECT_EQ(c.fix.empty(), c.level == DoctorCheck::Ok) << c.check << ": a fix for each thing wrong";
            failed = failed || c.level == DoctorCheck::Failed;
        }
        // The loop above goes through the checks that were returned and cannot notice one that is
        // absent, so the expected names are looked up the other way round.
        for (const auto& entry : s.levels) {
            const auto& check = entry.first;
            EXPECT_TRUE(
                std::any_of(checks.begin(), checks.end(), [&](const DoctorCheck& c) { return c.check == check; }))
                << check << " was not checked";
        }
        EXPECT_EQ(panora::cli::doctorPassed(checks), !failed);

        // The second argument chooses the form: false for text, true for JSON.
        const std::string text = panora::cli::doctorReport(checks, false);
        if (!s.fix.empty()) {
            EXPECT_NE(text.find(s.fix), std::string::npos) << text;
        }
        const QJsonDocument json =
            QJsonDocument::fromJson(QByteArray::fromStdString(panora::cli::doctorReport(checks, true)));
        // The JSON must agree with the list it came from, in its verdict and in the number of
        // checks; ASSERT ends the test here if the text did not parse to an object.
        ASSERT_TRUE(json.isObject());
        EXPECT_EQ(json["ok"].toBool(), !failed);
        EXPECT_EQ(json["checks"].toArray().size(), static_cast<qsizetype>(checks.size()));
    }
}

// The unreachable USB node must not hide the disk node behind it, nor the other way round: both
// get a line of their own.
TEST(Doctor, EveryControllerNodeIsCheckedOnItsOwn) {
    DoctorMachine m = noAccess({"/etc/udev/rules.d/70-panora.rules"}, "plugdev", false, false);
    DoctorNode disk;
    disk.what = "disk controller sg2";
    disk.path = "/dev/sg2";
    disk.readWrite = true;
    m.controllers.push_back(disk);
    const std::vector<DoctorCheck> checks = panora::cli::diagnose(m);
    const std::string text = panora::cli::doctorReport(checks, false);
    // The line gives the facts needed to see why access fails, with the mode in octal as ls users
    // know it. The level is padded to eight columns: "failed" and two spaces, "ok" and six.
    EXPECT_NE(text.find("failed  USB controller 1d50:6018 at /dev/bus/usb/001/004 cannot be read and written by alice "
                        "(owner root, group plugdev, mode 0660)"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("ok      disk controller sg2 at /dev/sg2: readable and writable"), std::string::npos) << text;
    // Counts what is plugged in, so the controller that cannot be opened is one of the 2.
    EXPECT_NE(text.find("ok      2 controllers plugged in"), std::string::npos) << text;
}

} // namespace
