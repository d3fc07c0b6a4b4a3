/*
 * Checks how USB controllers enter the library's device list, how they are named and looked up
 * there, and what happens to nodes and open ports when the list changes. Controllers are attached
 * to the simulated registry first; a scan or an arrival call then turns them into nodes, and a
 * removal call takes a node out. Names are built from a node's current position, so they shift
 * when an earlier device leaves, while a node pointer keeps pointing at the same device. The
 * registry, the node list and the log are shared state, so the order of attach, scan and lookup
 * matters in each test.
 */
#include "platform/Devices.h"
#include "tests/vellin/TransportFixture.h"

namespace {

class DeviceList : public TransportTest {
protected:
    // Attaches n USB controllers and scans them into the list.
    std::vector<std::string> attach(int n) {
        std::vector<std::string> paths;
        for (int i = 0; i < n; ++i) {
            std::string path;
            sim::Registry::instance().attachUsb(panel(), &path);
            paths.push_back(path);
        }
        // The scan fills list_ with the names and the library's list with the nodes; the tests
        // rely on paths[i] belonging to node i afterwards.
        TWinUSBDevices::ScanWinUSBDevices(&list_);
        return paths;
    }
    static TWinUSBDeviceNode* byName(const std::string& name) {
        return static_cast<TWinUSBDeviceNode*>(EPDIoAPIGetDeviceNodeByName(name.c_str()));
    }
    // The lock covers the lookup alone. The pointer is used after the unlock, so it holds only
    // until the test removes that node or scans again.
    static TWinUSBDeviceNode* at(int index) {
        TWinUSBDevices::LockList();
        TWinUSBDeviceNode* node = TWinUSBDevices::NodeAt(index);
        TWinUSBDevices::UnlockList();
        return node;
    }
    TStringList list_;
};

std::string upper(std::string text) {
    // toupper is undefined for negative values, so each char passes through unsigned char first.
    for (char& c : text)
        c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    return text;
}

} // namespace

TEST_F(DeviceList, ScanNamesDevicesByIndex) {
    auto paths = attach(2);
    EXPECT_EQ(list_.Items(), (std::vector<std::string>{"0:" + paths[0], "1:" + paths[1]}));
    EXPECT_EQ(testLog().matching("Got Device Fail - Count (2)\n\r").size(), 1u);
    EXPECT_EQ(testLog().matching("SetupDiEnumDeviceInfo fail. (00000103 - ").size(), 1u)
        << "a normal scan ends when the enumeration runs out of devices";
    // 259 is 0x103 in decimal: the same end-of-list code is logged once in hex and once here.
    EXPECT_EQ(testLog().matching("Scan Fail. (259, ").size(), 1u);
    EXPECT_EQ(testLog().matching("WinUSBDevice (1:2)::\n\r").size(), 1u);

    char buffer[256];
    testLog().Clear();
    // Each device takes one character, '0' plus its index, so two devices give "01" and a return
    // value of 2.
    EXPECT_EQ(EPDIoAPIScanDeviceList(buffer, sizeof(buffer)), 2);
    EXPECT_STREQ(buffer, "01");
    EXPECT_EQ(testLog().matching("(EPDIoAPIScanDeviceList:202):: DataBuffer(").size(), 1u);
    // One of the two bytes goes to the terminator, which leaves room for one device; the return
    // value counts what was written, not what exists.
    EXPECT_EQ(EPDIoAPIScanDeviceList(buffer, 2), 1) << "cut to size - 1";
    EXPECT_STREQ(buffer, "0");
    buffer[0] = 'x';
    EXPECT_EQ(EPDIoAPIScanDeviceList(buffer, 0), 0) << "size 0 writes nothing";
    EXPECT_EQ(buffer[0], 'x');
    EXPECT_EQ(EPDIoAPIScanDeviceList(nullptr, 0), 2) << "without a buffer the count alone";
}

TEST_F(DeviceList, NamesResolveByIndexPathOrCase) {
    auto paths = attach(3);
    struct Row {
        std::string name;
        int index; // -1: no node
    } rows[] = {{"1:", 1},  {"\\\\.\\1:", 1},         {"", 0},   {paths[2], 2}, {upper(paths[2]), 2}, {"\\\\.\\E:", -1},
                {"E:", -1}, {"virtual-usb:none", -1}, {"3:", -1}};
    for (const Row& row : rows)
        EXPECT_EQ(byName(row.name), row.index < 0 ? nullptr : at(row.index)) << "'" << row.name << "'";

    // A name of a volume goes to the platform.
    auto volume = sim::Registry::instance().attachVolume('E', panel());
    HANDLE handle =
        EPDIoAPICreateFile("\\\\.\\E:", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(handle, INVALID_HANDLE_VALUE);
    // The handle is valid but belongs to a volume, and nodes exist for listed USB devices only.
    // The error query then answers with the general failure code.
    EXPECT_EQ(EPDIoAPIGetDeviceNode(handle), nullptr);
    EXPECT_EQ(EPDIoAPIGetDeviceLastErrorCode(handle), uint32_t(ERROR_GEN_FAILURE));
    EXPECT_TRUE(EPDIoAPICloseHandle(handle));
    EXPECT_EQ(EPDIoAPIDeviceIoControl(INVALID_HANDLE_VALUE, IOCTL_SCSI_PASS_THROUGH_DIRECT, nullptr, 0, nullptr, 0,
                                      nullptr, nullptr),
              0);
}

TEST_F(DeviceList, IndexesPastNineUseTheCharactersAfterNine) {
    attach(12);
    char buffer[32];
    EXPECT_EQ(EPDIoAPIScanDeviceList(buffer, sizeof(buffer)), 12);
    // The index character is '0' plus the index with no switch to two digits: 10 gives ':' (48 +
    // 10 = 58) and 11 gives ';'.
    EXPECT_STREQ(buffer, "0123456789:;");
    // The first colon is the index character of device 10, the second is the separator that
    // follows each index.
    EXPECT_EQ(list_[10].substr(0, 2), "::") << list_[10];
    EXPECT_EQ(byName("::"), at(10)) << "the name of device 10 resolves back to it";
    EXPECT_EQ(byName(";:"), at(11));
}

TEST_F(DeviceList, ClosedNodeGivesNoHandleUntilOpened) {
    auto paths = attach(1);
    ASSERT_TRUE(at(0)->IsOpen());
    // Closing keeps the node in the list, so at(0) still finds it below and it can be opened
    // again.
    EXPECT_EQ(EPDIoAPICloseDeviceNode(0), 0);
    EXPECT_FALSE(at(0)->IsOpen());
    EXPECT_EQ(EPDIoAPICreateFile(paths[0].c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr),
              INVALID_HANDLE_VALUE)
        << "the node is not opened by create-file";
    EXPECT_EQ(EPDIoAPIGetDeviceNodeHandle(at(0)), INVALID_HANDLE_VALUE);
    // For an index already in the list this returns the existing node and opens it, rather than
    // making a second one.
    EXPECT_EQ(EPDIoAPICreateDeviceNode(0), at(0));
    EXPECT_TRUE(at(0)->IsOpen());
    HANDLE handle = EPDIoAPICreateFile(paths[0].c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    // Create-file hands out the node's own handle, not a new one, which is why the handle can be
    // mapped back to its node.
    EXPECT_EQ(handle, at(0)->FileHandle());
    EXPECT_EQ(EPDIoAPIGetDeviceNode(handle), at(0));
    EXPECT_EQ(EPDIoAPICreateDeviceNode(5), nullptr);
    EXPECT_EQ(EPDIoAPIGetDeviceNodeHandle(nullptr), INVALID_HANDLE_VALUE);
}

TEST_F(DeviceList, RemovalShiftsLaterDevicesDown) {
    auto paths = attach(3);
    // Taken before the removal, to show that the node itself survives and only its index changes
    // from 1 to 0.
    TWinUSBDeviceNode* second = at(1);
    TRBCCommand port;
    ASSERT_TRUE(port.OpenPort("0:"));
    ASSERT_TRUE(TWinUSBDevices::DeviceRemoved(paths[0]));
    EXPECT_EQ(byName("0:"), second);
    EXPECT_EQ(TWinUSBDevices::NodeCount(), 2);
    EXPECT_FALSE(port.IsPortOpen()) << "a port on the removed node sees it gone";
    EXPECT_EQ(port.GetSystemHandle(), INVALID_HANDLE_VALUE);
    // The path is no longer in the list, so a second removal finds nothing and reports false.
    EXPECT_FALSE(TWinUSBDevices::DeviceRemoved(paths[0]));
}

TEST_F(DeviceList, ArrivalOfAKnownPathReopensIt) {
    auto paths = attach(2);
    TWinUSBDeviceNode* first = at(0);
    EPDIoAPICloseDeviceNode(0);
    ASSERT_FALSE(first->IsOpen());
    // The path arrives in upper case, so the match with the known node must ignore case; otherwise
    // a second node would appear.
    EXPECT_TRUE(TWinUSBDevices::DeviceArrived(upper(paths[0])));
    EXPECT_EQ(TWinUSBDevices::NodeCount(), 2) << "no second node for the same device";
    EXPECT_EQ(at(0), first);
    EXPECT_TRUE(first->IsOpen());

    std::string path;
    sim::Registry::instance().attachUsb(panel(), &path);
    EXPECT_TRUE(TWinUSBDevices::DeviceArrived(path));
    ASSERT_EQ(TWinUSBDevices::NodeCount(), 3);
    EXPECT_EQ(at(2)->DevicePath(), path);
    EXPECT_TRUE(at(2)->IsOpen());
}

TEST_F(DeviceList, AttachAndDetachRaiseDeviceNotices) {
    std::vector<platform::DeviceNotice> notices;
    // The sink holds a reference to the local vector, so it has to be taken out before this test
    // returns.
    platform::setDeviceNoticeSink([&](const platform::DeviceNotice& n) { notices.push_back(n); });
    std::string path;
    sim::Registry::instance().attachUsb(panel(), &path);
    sim::Registry::instance().attachVolume('H', panel()); // volumes are not device interfaces
    sim::Registry::instance().detach(path);
    platform::setDeviceNoticeSink(nullptr);
    ASSERT_EQ(notices.size(), 2u);
    EXPECT_TRUE(notices[0].arrived);
    EXPECT_EQ(notices[0].path, path);
    EXPECT_FALSE(notices[1].arrived);

    auto header = platform::makeDeviceBroadcast(path);
    auto* broadcast = reinterpret_cast<const platform::DEV_BROADCAST_DEVICEINTERFACE_W*>(header.data());
    EXPECT_EQ(broadcast->dbcc_devicetype, 5u);
    // The path goes into the broadcast structure and must come out of it unchanged.
    EXPECT_EQ(platform::broadcastPath(header.data()), path);
    EXPECT_EQ(std::memcmp(&broadcast->dbcc_classguid, &platform::kControllerInterfaceGuid, sizeof(GUID)), 0);
}

TEST_F(DeviceList, PortNeverReachesANewcomerAfterRemovalOrRescan) {
    // After each change a different controller sits where the port's node
    // was; the port must behave as closed and leave the newcomer untouched.
    enum class Change { RemoveAndArrive, RescanFromAnotherHandle, RescanSameDevice };
    // Each round starts from an empty registry and one working port, then changes the list in a
    // different way.
    for (Change change : {Change::RemoveAndArrive, Change::RescanFromAnotherHandle, Change::RescanSameDevice}) {
        sim::Registry::instance().detachAll();
        auto paths = attach(1);
        TRBCCommand port;
        ASSERT_TRUE(port.OpenPort("0:"));
        std::vector<uint8_t> info(112);
        // The port has to work before the change, or the failures below would prove nothing.
        ASSERT_TRUE(run(port, systemInfoCdb(), true, info));

        std::shared_ptr<sim::VirtualController> newcomer;
        if (change == Change::RescanSameDevice) {
            // Here the controller stays the same and only its node is replaced by the rescan; the
            // port must still count as closed.
            newcomer = sim::Registry::instance().attachments().front().controller;
            TWinUSBDevices::ScanWinUSBDevices(nullptr);
        } else {
            // The old controller is gone and the new one present before the library hears of
            // either, so the node list is out of date until the calls below.
            sim::Registry::instance().detach(paths[0]);
            std::string path;
            newcomer = sim::Registry::instance().attachUsb(panel(), &path);
            if (change == Change::RemoveAndArrive) {
                ASSERT_TRUE(TWinUSBDevices::DeviceRemoved(paths[0]));
                ASSERT_TRUE(TWinUSBDevices::DeviceArrived(path));
            } else {
                TWinUSBDevices::ScanWinUSBDevices(nullptr);
            }
        }
        ASSERT_EQ(TWinUSBDevices::NodeCount(), 1);
        // Read after the change, so commands sent during an arrival or a rescan don't count
        // against the port.
        const uint64_t before = newcomer->counters().commands;
        testLog().Clear();
        EXPECT_FALSE(port.IsPortOpen()) << int(change);
        EXPECT_EQ(port.GetSystemHandle(), INVALID_HANDLE_VALUE) << int(change);
        EXPECT_FALSE(run(port, systemInfoCdb(), true, info)) << int(change);
        EXPECT_EQ(port.State(), 0) << int(change);
        EXPECT_EQ(testLog().matching("Handle is not vailue DeviceID(").size(), 1u) << int(change);
        EXPECT_EQ(newcomer->counters().commands, before) << int(change);

        // Opened again, the port reaches the controller now in the list.
        ASSERT_TRUE(port.OpenPort("0:")) << int(change);
        EXPECT_TRUE(run(port, systemInfoCdb(), true, info)) << int(change);
        // Exactly one more command: opening the port sends none of its own, and the query sends
        // one.
        EXPECT_EQ(newcomer->counters().commands, before + 1) << int(change);
    }
}
