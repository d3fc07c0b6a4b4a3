/*
 * Calls the engine's exported C functions on simulated devices and checks return codes, output
 * buffers and exact log lines. Some tests attach panels to the simulated registry, create a handle
 * and then scan or send device events. Others read results straight from the handle or pass null
 * arguments. The log, the registry and the message pump outlive a single call, so the tests clear
 * the log before counting lines and put the pump back to null afterwards.
 */
#include "tests/vellin/EngineFixture.h"

#include "platform/Devices.h"
#include "platform/Platform.h"

#include <cstring>

namespace {

class Frame : public EngineTest {};

// The pump callback takes no arguments, so its call count has to live outside it.
int gPumped = 0;
void pump() {
    ++gPumped;
}

} // namespace

TEST_F(Frame, HandlesCountAndReleaseInEitherOrder) {
    for (bool firstFirst : {true, false}) {
        testLog().Clear();
        EPDHANDLE a = VellinCreate(2);
        EPDHANDLE b = VellinCreate(4);
        ASSERT_TRUE(a && b);
        EXPECT_EQ(testLog().matching(", BufferNo(00000004), CreatePortNo(2)\n\r").size(), 1u);
        VellinRelease(firstFirst ? a : b);
        VellinRelease(firstFirst ? b : a);
        // The log was cleared at the top of the loop, so entries 0 and 1 come from the two creates
        // and 2 and 3 from the releases. The count must fall 2, 1, 0 whichever handle goes first.
        auto counts = testLog().matching("), CreatePortNo(");
        ASSERT_EQ(counts.size(), 4u);
        EXPECT_NE(counts[2].find("CreatePortNo(1)"), std::string::npos);
        EXPECT_NE(counts[3].find("CreatePortNo(0)"), std::string::npos);
        EXPECT_EQ(testLog().matching(", Done\n\r").size(), 2u);
    }
    testLog().Clear();
    EXPECT_EQ(VellinRelease(nullptr), 0) << "a null handle with none live";
    EXPECT_TRUE(testLog().matching("CreatePortNo").empty()) << "the count stays 0";
}

TEST_F(Frame, SystemInformationCopiesUpToTheCallersSize) {
    EPDHANDLE handle = openVolume(panel(80, 20));
    uint8_t buffer[200];
    struct Row {
        unsigned size;
        bool nullBuffer;
        int expected;
    };
    // A 200-byte buffer gets the full 156 bytes, a 16-byte one is cut to 16, and a null buffer
    // reports 156 whatever size is passed. The buffer is larger than 156, so the byte after the
    // copy can be checked in both copying rows.
    for (Row row : {Row{200, false, 156}, Row{16, false, 16}, Row{16, true, 156}}) {
        std::memset(buffer, 0xEE, sizeof(buffer));
        EXPECT_EQ(EPDAPIGetSystemInfoData(handle, row.nullBuffer ? nullptr : buffer, row.size), row.expected);
        if (!row.nullBuffer) {
            EXPECT_EQ(buffer[row.expected], 0xEE) << "nothing past what was copied";
            _TRSP_EPD_SYSTEM_INFO_DATA info{};
            std::memcpy(&info, buffer, std::min<size_t>(row.expected, sizeof(info)));
            // The 16-byte row leaves the structure only partly filled, so the width is checked
            // only after a longer copy.
            if (row.expected >= 24) {
                EXPECT_EQ(info.u32Width, 80u);
            }
        }
    }
    EXPECT_EQ(EPDAPIGetOriginalSystemInfoData(handle, buffer, 200), 156);
}

TEST_F(Frame, DeviceChangesReachTheDeviceList) {
    std::string first, second;
    sim::Registry::instance().attachUsb(panel(), &first);
    EPDHANDLE handle = create();
    char list[8];
    ASSERT_EQ(EPDAPIScanDriverList(handle, list, sizeof(list)), 1);
    // Attached after the scan returned 1, so this panel reaches the list through the arrival
    // event.
    sim::Registry::instance().attachUsb(panel(), &second);
    auto arrival = platform::makeDeviceBroadcast(second);

    struct Row {
        const char* name;
        int event;
        const void* header;
        int out;
        int nodes;
    };
    std::vector<uint8_t> volumeHeader(arrival);
    reinterpret_cast<platform::DEV_BROADCAST_DEVICEINTERFACE_W*>(volumeHeader.data())->dbcc_devicetype = 2;
    // The rows share one device list and must run in this order: the repeated arrival keeps 2
    // nodes, the ignored events leave them alone, and the final removal brings them to 1. Two
    // ignored rows use the removal code, so only their header can be the reason they do nothing.
    Row rows[] = {
        {"arrival", 0x8000, arrival.data(), 1, 2},     {"arrival again reopens", 0x8000, arrival.data(), 1, 2},
        {"other event", 0x0007, arrival.data(), 0, 2}, {"not a device interface", 0x8004, volumeHeader.data(), 0, 2},
        {"no header", 0x8004, nullptr, 0, 2},          {"removal", 0x8004, arrival.data(), 2, 1}};
    for (const Row& row : rows) {
        // Starting at -1 shows that an ignored event still writes 0.
        int out = -1;
        EXPECT_EQ(EPDAPIChangeDevices(row.event, row.header, &out), 0) << row.name;
        EXPECT_EQ(out, row.out) << row.name;
        EXPECT_EQ(TWinUSBDevices::NodeCount(), row.nodes) << row.name;
    }
    // Both arrivals log an insertion although the second adds no node.
    EXPECT_EQ(testLog()
                  .matching("Got WinUSB device insertion ({F0CFF988-E528-4B4A-8CE8-2F70DA273649}, " + second + ")")
                  .size(),
              2u);
    EXPECT_EQ(testLog().matching("Got WinUSB device remove ({F0CFF988-E528-4B4A-8CE8-2F70DA273649}, ").size(), 1u);
    EXPECT_EQ(EPDAPIChangeDevices(0x8000, arrival.data(), nullptr), 0) << "out may be null";
}

TEST_F(Frame, SmallExports) {
    _TEPD_RECT source{1, 2, 3, 4}, target{9, 9, 9, 9};
    EXPECT_EQ(EPDAPIRect2RectData(&target, nullptr), 0);
    EXPECT_EQ(target.left, 9) << "unchanged";
    EXPECT_EQ(EPDAPIRect2RectData(&target, &source), 1);
    EXPECT_EQ(target.bottom, 4);
    EXPECT_EQ(EPDAPIRectData2Rect(nullptr, &source), 0);
    EXPECT_EQ(EPDAPINetGetDeviceNo(nullptr), 0);
    EXPECT_EQ(EPDAPINetGetDeviceData(nullptr, nullptr), 0);
    EXPECT_EQ(EPDAPINetGetDeviceIPAddress(nullptr, nullptr, nullptr, nullptr), 0);

    EPDHANDLE handle = create();
    // Any nonzero value such as 7 is reported as 1, not echoed back.
    EXPECT_EQ(EPDFunCRCCheck(handle, 7), 1);
    EXPECT_TRUE(EngineOf(handle)->fbCRCCheck);
    EXPECT_EQ(EPDFunCRCCheck(handle, 0), 0);
    EXPECT_EQ(EPDAPIRBCCreatePort(handle), 1);
    EXPECT_EQ(EPDAPIRBCGotPort(handle), 0);
    EXPECT_EQ(EPDAPIGetDeviceSystemHandle(handle), INVALID_HANDLE_VALUE) << "never opened";
    // Filled with 5 so that a 0 afterwards proves the call wrote the rectangle.
    _TEPD_RECT area{5, 5, 5, 5};
    EXPECT_EQ(EPDAPIGetWorkArea(handle, &area), 1);
    EXPECT_EQ(area.right, 0) << "empty before the panel is known";
    EXPECT_EQ(EPDAPICheckExecuteIsFinished(handle), 1);

    gPumped = 0;
    VellinSetMessagePump(pump);
    platform::processMessages();
    VellinSetMessagePump(nullptr);
    EXPECT_EQ(gPumped, 1);
}

TEST_F(Frame, ScanWithNoSpaceWritesNothing) {
    sim::Registry::instance().attachUsb(panel());
    sim::Registry::instance().attachUsb(panel());
    EPDHANDLE handle = create();
    char buffer[4] = {'x', 'x', 'x', 'x'};
    EXPECT_EQ(EPDAPIScanDriverList(handle, buffer, 0), 0);
    EXPECT_EQ(buffer[0], 'x');
    // Size 2 holds one character and the terminator, so only "0" fits although two panels are
    // attached.
    EXPECT_EQ(EPDAPIScanDriverList(handle, buffer, 2), 1) << "size - 1 characters at most";
    EXPECT_STREQ(buffer, "0");
    EXPECT_EQ(EPDAPIScanDriverList(handle, nullptr, 4), 0);
}
