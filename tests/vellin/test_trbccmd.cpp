/*
 * Drives TRBCCommand against simulated controllers: a test attaches a controller to the shared
 * registry, lets a port scan or open it, sends a command block through run() and compares the
 * reply with the one the controller itself reports. The later tests make the next commands fail
 * with a chosen Windows error and follow what happens in the port: how many attempts it makes,
 * what it logs, whether it stays open and which error code it keeps. A controller has to be
 * attached before the scan or open that should find it.
 */
#include "common/Memorytools.h"
#include "tests/vellin/TransportFixture.h"

#include <algorithm>

namespace {

class Port : public TransportTest {};

} // namespace

TEST_F(Port, SystemInformationOverTheUsbFace) {
    std::string path;
    auto controller = sim::Registry::instance().attachUsb(panel(1872, 1404), &path);
    ASSERT_TRUE(controller);
    TRBCCommand port;
    port.SetRetryCount(5);
    TStringList list;
    ASSERT_TRUE(port.ScanPorts(list));
    ASSERT_EQ(list.Items(), std::vector<std::string>{"0:" + path});
    ASSERT_TRUE(port.OpenPort("0:"));
    EXPECT_TRUE(port.IsPortOpen());
    EXPECT_EQ(port.DriveLetter(), '0');

    std::vector<uint8_t> info(112);
    uint32_t transferred = 0;
    ASSERT_TRUE(run(port, systemInfoCdb(), true, info, &transferred));
    EXPECT_EQ(transferred, 112u);
    EXPECT_EQ(info, controller->systemInfoReply());
    // Numbers in the reply are big-endian: bytes 16 to 19 hold the panel width, and the next test
    // finds the height in bytes 20 to 23.
    EXPECT_EQ(be32(&info[16]), 1872u);
}

TEST_F(Port, SystemInformationOverTheScsiFace) {
    auto controller = sim::Registry::instance().attachVolume('E', panel(800, 600));
    ASSERT_TRUE(controller);
    TRBCCommand port;
    port.SetRetryCount(5);
    port.SetIdentity("Generic Storage RamDisc 1.00");
    TStringList list;
    ASSERT_TRUE(port.ScanPorts(list)) << "the first volume found is opened";
    EXPECT_EQ(list.Items(), std::vector<std::string>{"E:"});
    EXPECT_EQ(port.Vendor() + port.Product() + port.Revision(), "");
    ASSERT_TRUE(port.IsPortOpen());
    EXPECT_EQ(port.DriveLetter(), 'E');

    std::vector<uint8_t> info(112);
    ASSERT_TRUE(run(port, systemInfoCdb(), true, info));
    EXPECT_EQ(info, controller->systemInfoReply());
    EXPECT_EQ(be32(&info[20]), 600u);
}

TEST_F(Port, UsbControllersAreTheWholeScan) {
    sim::Registry::instance().attachUsb(panel());
    sim::Registry::instance().attachUsb(panel());
    // This volume would pass the identity check, so its absence from the list is due to the USB
    // controllers alone.
    auto volume = sim::Registry::instance().attachVolume('F', panel());
    TRBCCommand port;
    port.SetIdentity("Generic Storage RamDisc 1.00");
    TStringList list;
    ASSERT_TRUE(port.ScanPorts(list));
    ASSERT_EQ(list.Count(), 2);
    EXPECT_EQ(list[0].substr(0, 2), "0:");
    EXPECT_EQ(list[1].substr(0, 2), "1:");
    EXPECT_EQ(volume->counters().commands, 0u) << "the volume is not probed";
}

TEST_F(Port, IdentityDecidesWhichVolumesCount) {
    sim::ControllerConfig other = panel();
    // Only the revision differs, 1.01 against 1.00, so a comparison that left it out would accept
    // G.
    other.inquiryRevision = "1.01";
    auto rejected = sim::Registry::instance().attachVolume('G', other);
    auto accepted = sim::Registry::instance().attachVolume('K', panel());
    TRBCCommand port;
    port.SetIdentity("GENERIC storage ramdisc 1.00"); // compared without regard to case
    TStringList list;
    ASSERT_TRUE(port.ScanPorts(list));
    EXPECT_EQ(list.Items(), std::vector<std::string>{"K:"});
    EXPECT_EQ(rejected->counters().commands, 1u) << "probed once, then closed";
    EXPECT_EQ(port.DriveLetter(), 'K');

    // Without an expected identity the removable-medium bit decides.
    TRBCCommand open;
    // The list still holds K: from the first scan; getting exactly G: and K: shows that a scan
    // replaces the contents.
    ASSERT_TRUE(open.ScanPorts(list));
    EXPECT_EQ(list.Items(), (std::vector<std::string>{"G:", "K:"}));
}

TEST_F(Port, RetriesUntilTheCommandSucceeds) {
    auto controller = sim::Registry::instance().attachVolume('E', panel());
    TRBCCommand port;
    port.SetRetryCount(5);
    ASSERT_TRUE(port.OpenPort("E:"));
    // Four failures leave the last of five attempts to succeed. Attempts count from 0, so the log
    // runs from (0:5) for the first failure to (4:5) for the success.
    controller->failNext(0x80, 4, ERROR_GEN_FAILURE);
    int failures = 0;
    port.SetFailureCallback([&failures](_TRBC_TRANSFER_REQUEST*, uint8_t*) { ++failures; });
    std::vector<uint8_t> info(112);
    _TRBC_TRANSFER_REQUEST request{1, 112, {}};
    std::memcpy(request.u8Cdb, systemInfoCdb().data(), 16);
    bool completed = false;
    TStringList dumps;
    TDumpTools::SetOutputStrings(&dumps);
    port.SetCompletionCallback([&](_TRBC_TRANSFER_REQUEST*, uint8_t* area, uint32_t n) {
        completed = n == 112;
        std::memcpy(info.data(), area, 112);
    });
    ASSERT_TRUE(port.StartCommand(&request));
    EXPECT_TRUE(completed);
    EXPECT_EQ(failures, 4);
    auto fails = testLog().matching(":: DoCmd(80) Fail - ");
    ASSERT_EQ(fails.size(), 4u);
    EXPECT_EQ(fails[0], "RBC (0:5):: DoCmd(80) Fail - " + DecodeErrorToString(31, true) + "(31).\n\r");
    EXPECT_EQ(testLog().matching("RBC (4:5):: DoCmd(80) retry Succ.\n\r").size(), 1u);
    // The dump output points at a local list, so it is detached before that list goes away.
    TDumpTools::SetOutputStrings(nullptr);
    EXPECT_EQ(std::count(dumps.Items().begin(), dumps.Items().end(), "CBW"), 4)
        << "each failure dumps the command block";
    EXPECT_EQ(port.State(), 4);
    EXPECT_EQ(port.GetLastErrorCode(), 0);
}

TEST_F(Port, BadHandleEndsTheCommandAtOnce) {
    // A dead handle makes further attempts pointless: one attempt, then the port is closed. A
    // timeout may pass, so all five attempts are used and the port stays open.
    struct Row {
        DWORD error;
        int attempts;
        bool stillOpen;
    };
    for (Row row :
         {Row{ERROR_INVALID_HANDLE, 1, false}, Row{ERROR_BAD_COMMAND, 1, false}, Row{ERROR_SEM_TIMEOUT, 5, true}}) {
        auto controller = sim::Registry::instance().attachVolume('E', panel());
        TRBCCommand port;
        port.SetRetryCount(5);
        ASSERT_TRUE(port.OpenPort("E:"));
        // Ten failures are more than the five attempts, so the count of failed commands is set by
        // the port.
        controller->failNext(0x80, 10, row.error);
        std::vector<uint8_t> info(112);
        EXPECT_FALSE(run(port, systemInfoCdb(), true, info)) << row.error;
        EXPECT_EQ(controller->counters().failedCommands, uint64_t(row.attempts)) << row.error;
        EXPECT_EQ(port.IsPortOpen(), row.stillOpen) << row.error;
        EXPECT_EQ(port.GetLastErrorCode(), int(row.error));
        sim::Registry::instance().detachAll();
    }
}

TEST_F(Port, ClosedPortRefusesCommands) {
    TRBCCommand port;
    EXPECT_EQ(port.GetSystemHandle(), INVALID_HANDLE_VALUE);
    EXPECT_FALSE(port.IsPortOpen());
    std::vector<uint8_t> info(112);
    EXPECT_FALSE(run(port, systemInfoCdb(), true, info));
    EXPECT_EQ(port.State(), 0);
    EXPECT_EQ(testLog().matching("Handle is not vailue DeviceID(FFFFFFFF), WinUSBDeviceNode(00000000)").size(), 1u);

    EXPECT_FALSE(port.OpenPort("Q:"));
    EXPECT_EQ(testLog().matching("Create file '\\\\.\\Q:'  fail. (").size(), 1u);
}

TEST_F(Port, VanishedVolumeDeselectsTheDrive) {
    auto controller = sim::Registry::instance().attachVolume('E', panel());
    TRBCCommand port;
    ASSERT_TRUE(port.OpenPort("E:"));
    controller->failNext(0xA4, 1, ERROR_DEV_NOT_EXIST);
    std::vector<uint8_t> t(1);
    EXPECT_FALSE(run(port, memoryCdb(0xA4, 0, 0), true, t));
    // The order of these checks matters: the port still counts as open after the failure, and
    // reading error 55 (ERROR_DEV_NOT_EXIST) is what deselects the drive.
    EXPECT_TRUE(port.IsPortOpen());
    EXPECT_EQ(port.GetLastErrorCode(), 55);
    EXPECT_FALSE(port.IsPortOpen());
    EXPECT_EQ(port.DriveLetter(), ' ');
}
