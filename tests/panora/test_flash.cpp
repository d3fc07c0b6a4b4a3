// Flash upgrades and compares over a wall of virtual controllers, with the
// controllers' faults, and the way back through the backups.
#include "tests/panora/WallFixture.h"

#include <fstream>
#include <functional>
#include <iterator>

#include "platform/Platform.h"

using namespace panora;

namespace {

constexpr uint32_t kBlock = 0x20000;
constexpr uint32_t kLut = 0x00300000;

std::vector<uint8_t> bytes(size_t n, unsigned seed) {
    std::vector<uint8_t> out(n);
    uint32_t x = seed * 2654435761u + 1;
    for (uint8_t& b : out) {
        x = x * 1664525u + 1013904223u;
        b = static_cast<uint8_t>(x >> 24);
    }
    return out;
}

std::vector<uint8_t> readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class Flash : public WallTest {
protected:
    // Four panels whose flash holds old content of their own.
    void makeWall() {
        panels_ = attach({0, 1, 2, 3}, 64, 32);
        for (size_t i = 0; i < panels_.size(); ++i) {
            old_.push_back(bytes(0x400000, 100 + unsigned(i)));
            ASSERT_TRUE(panels_[i]->writeFlashRaw(0, old_[i].data(), 0x400000));
        }
        ASSERT_TRUE(wall().ScanDriverList());
        for (int i = 0; i < 4; ++i)
            nodes_[wall().APIGetEPDNodeData(i)->PanelId()] = wall().APIGetEPDNodeData(i);
    }
    std::string writeBytes(const std::string& name, const std::vector<uint8_t>& data) {
        const std::string path = dir_.file(name);
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(data.data()),
                                                    static_cast<std::streamsize>(data.size()));
        return path;
    }
    std::vector<uint8_t> flash(int id, uint32_t address, uint32_t size) {
        std::vector<uint8_t> out(size);
        EXPECT_TRUE(panels_[size_t(id)]->readFlash(address, out.data(), size));
        return out;
    }
    std::vector<uint8_t> old(int id, uint32_t address, uint32_t size) {
        return std::vector<uint8_t>(old_[size_t(id)].begin() + address, old_[size_t(id)].begin() + address + size);
    }
    // The old blocks with the file written over them at its address.
    std::vector<uint8_t> merged(int id, uint32_t first, uint32_t size, uint32_t address, const std::vector<uint8_t>& file) {
        std::vector<uint8_t> out = old(id, first, size);
        std::copy(file.begin(), file.end(), out.begin() + (address - first));
        return out;
    }

    std::vector<std::shared_ptr<sim::VirtualController>> panels_;
    std::vector<std::vector<uint8_t>> old_;
    std::map<uint32_t, TEPDNodeData*> nodes_;
};

} // namespace

TEST_F(Flash, UpgradeOfFirmwareAndLutOnFourPanels) {
    makeWall();
    struct Row {
        const char* name;
        uint32_t mode;
        uint32_t address;
        size_t size;
    };
    for (const Row& row : {Row{"firmware", UFM_FW, 0, 0x30000}, Row{"LUT", UFM_LUT, kLut, 0x18000}}) {
        SCOPED_TRACE(row.name);
        const std::vector<uint8_t> file = bytes(row.size, 7);
        testLog().Clear();
        ASSERT_TRUE(wall().ApiUpgradeFlash(writeBytes("new.bin", file), row.mode, nullptr));
        const uint32_t first = row.address - row.address % kBlock;
        const uint32_t range = uint32_t((row.address + row.size + kBlock - 1) / kBlock * kBlock) - first;
        for (int id = 0; id < 4; ++id) {
            TFlashReport& report = nodes_[uint32_t(id)]->FlashReport();
            EXPECT_TRUE(report.bSuccess) << "panel " << id << ": " << report.stMessage;
            EXPECT_TRUE(flash(id, first, range) == merged(id, first, range, row.address, file)) << "panel " << id;
            EXPECT_TRUE(readFile(report.stBackup) == old(id, first, range)) << "panel " << id;
            EXPECT_TRUE(flash(id, first + range, 0x1000) == old(id, first + range, 0x1000)) << "nothing beyond";
            // The old content is the flash after this row for the next one.
            old_[size_t(id)] = flash(id, 0, 0x400000);
        }
        EXPECT_EQ(testLog().matching(" : Success !! Upgrade").size(), 4u);
        EXPECT_EQ(testLog().matching(" : Erase Flash.\n\r").size(), 4u);
    }
}

TEST_F(Flash, CompareReportsEqualAndDifferentFlash) {
    makeWall();
    // Every panel starts with the same 8 KiB; panel 1 differs at 0x123.
    const std::vector<uint8_t> firmware = bytes(0x2000, 5);
    for (int id = 0; id < 4; ++id) {
        std::vector<uint8_t> mine = firmware;
        if (id == 1)
            mine[0x123] ^= 0xFF;
        ASSERT_TRUE(panels_[size_t(id)]->writeFlashRaw(0, mine.data(), uint32_t(mine.size())));
        old_[size_t(id)] = flash(id, 0, 0x400000);
    }
    testLog().Clear();
    ASSERT_TRUE(wall().ApiUpgradeFlash(writeBytes("fw.bin", firmware), UFM_FW | UFM_COMPARE, nullptr));
    for (int id = 0; id < 4; ++id)
        EXPECT_EQ(nodes_[uint32_t(id)]->FlashReport().bSuccess.load(), id != 1) << "panel " << id;
    EXPECT_EQ(testLog().matching(" : Success !! Compare Fw (").size(), 3u);
    EXPECT_EQ(testLog().matching(" : Fail !! Compare Fw (").size(), 1u);
    const auto fails = testLog().matching("Compare Fail:: Offset(");
    ASSERT_EQ(fails.size(), 1u);
    EXPECT_EQ(fails[0].substr(0, 31), "Compare Fail:: Offset(00000123)");
    EXPECT_TRUE(testLog().matching("Erase Flash").empty()) << "a compare never erases";
    EXPECT_TRUE(testLog().matching(".Bak").empty()) << "nor saves a backup";
    for (int id = 0; id < 4; ++id)
        EXPECT_TRUE(flash(id, 0, 0x40000) == old(id, 0, 0x40000)) << "panel " << id << " untouched";
}

TEST_F(Flash, FaultsStopThePanelAndTheBackupBringsItBack) {
    struct Row {
        const char* name;
        std::function<void(sim::VirtualController&)> fault;
        bool writeReached; // whether the new data may be in flash afterwards
        bool gone;         // the panel cannot be restored: it is unplugged
    };
    const Row rows[] = {
        {"failed erase", [](sim::VirtualController& c) { c.failNext(0x96, 100, ERROR_GEN_FAILURE); }, false, false},
        {"blank check finds a zero", [](sim::VirtualController& c) { c.eraseLeavesByte(1); }, false, false},
        {"write fails on packet 3", [](sim::VirtualController& c) { c.failNext(0x82, 100, ERROR_GEN_FAILURE, 3); },
         true, false},
        {"read-back differs", [](sim::VirtualController& c) { c.corruptFlashReads(1, 12); }, true, false},
        {"removed during the write", [](sim::VirtualController& c) { c.removeAtCommandOf(0x98, 3); }, true, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        sim::Registry::instance().detachAll();
        wall_.reset();
        old_.clear();
        nodes_.clear();
        makeWall();
        const std::vector<uint8_t> file = bytes(0x30000, 9);
        row.fault(*panels_[2]);
        ASSERT_TRUE(wall().ApiUpgradeFlash(writeBytes("new.bin", file), UFM_FW, nullptr));
        for (int id = 0; id < 4; ++id) {
            TFlashReport& report = nodes_[uint32_t(id)]->FlashReport();
            EXPECT_EQ(report.bSuccess.load(), id != 2) << "panel " << id << ": " << report.stMessage;
            if (id != 2) {
                EXPECT_TRUE(flash(id, 0, 0x40000) == merged(id, 0, 0x40000, 0, file)) << "panel " << id;
            }
        }
        TFlashReport& failed = nodes_[2]->FlashReport();
        EXPECT_FALSE(failed.stMessage.empty());
        ASSERT_FALSE(failed.stBackup.empty()) << "the backup was made before the erase";
        EXPECT_TRUE(readFile(failed.stBackup) == old(2, 0, 0x40000));
        if (!row.writeReached) {
            EXPECT_NE(flash(2, 0, 0x30000), file) << "nothing written after the failed check";
        }
        if (row.gone)
            continue;
        panels_[2]->failNext(0x96, 0, ERROR_SUCCESS); // the controller is mended
        panels_[2]->failNext(0x82, 0, ERROR_SUCCESS);
        ASSERT_TRUE(wall().RestoreFlash(nodes_[2], failed.stBackup, UFM_FW, nullptr)) << failed.stMessage;
        EXPECT_TRUE(flash(2, 0, 0x40000) == old(2, 0, 0x40000)) << "the panel is back to its backup";
    }
}

TEST_F(Flash, GeometryAndModeTexts) {
    makeWall();
    uint32_t begin = 0, end = 0;
    ASSERT_TRUE(nodes_[0]->FlashRegion(UFM_FW, begin, end));
    EXPECT_EQ(std::make_pair(begin, end), std::make_pair(0u, kLut)) << "the firmware ends where the LUT begins";
    ASSERT_TRUE(nodes_[0]->FlashRegion(UFM_LUT, begin, end));
    EXPECT_EQ(std::make_pair(begin, end), std::make_pair(kLut, 0x400000u));
    EXPECT_EQ(TEPDNodeData::GetOpModeString(UFM_FW), "Upgrade Fw");
    EXPECT_EQ(TEPDNodeData::GetOpModeString(UFM_LUT | UFM_COMPARE), "Compare LUT");
    // An empty file fails without touching the flash; a missing one finishes at once.
    testLog().Clear();
    ASSERT_TRUE(wall().ApiUpgradeFlash(writeBytes("empty.bin", {}), UFM_FW, nullptr));
    EXPECT_EQ(testLog().matching(" : Fail !! Upgrade Fw (").size(), 4u);
    EXPECT_TRUE(testLog().matching("Erase").empty());
    EXPECT_FALSE(wall().ApiUpgradeFlash(dir_.file("missing.bin"), UFM_FW, nullptr));
    for (int id = 0; id < 4; ++id)
        EXPECT_TRUE(flash(id, 0, 0x40000) == old(id, 0, 0x40000));
}

TEST_F(Flash, RawDataDifferenceFile) {
    // A Log folder of the test's own: the wall keeps its raw data files there.
    platform::setProgramFolderOverride(dir_.file());
    struct Reset {
        ~Reset() { platform::setProgramFolderOverride(""); }
    } reset;
    TPanora wall(4);
    EXPECT_FALSE(wall.CompareLogFile(dir_.file("diff")));
    EXPECT_EQ(testLog().matching("Original file (").size(), 1u);
    writeBytes("Log/LoadFile.bin", {1, 2, 3, 250});
    EXPECT_FALSE(wall.CompareLogFile(dir_.file("diff")));
    EXPECT_EQ(testLog().matching("Target file (").size(), 1u);
    writeBytes("Log/LoadRAWFile.bin", {1, 2});
    EXPECT_FALSE(wall.CompareLogFile(dir_.file("diff")));
    EXPECT_EQ(testLog().matching("The size is not equal (4 vs. 2)").size(), 1u);
    writeBytes("Log/LoadRAWFile.bin", {1, 5, 3, 4});
    ASSERT_TRUE(wall.CompareLogFile(dir_.file("diff")));
    EXPECT_EQ(readFile(dir_.file("diff.bin")), (std::vector<uint8_t>{0, 3, 0, 10})) << "target minus source, mod 256";
}

// A compare of equal flash while one controller misbehaves: the other
// panels report equal, the faulty one reports for itself, nothing waits
// for ever, and the log names the cause.
TEST_F(Flash, CompareUnderFaultsOfOnePanel) {
    using Vanish = sim::BulkOnlyFace::Vanish;
    struct Fault {
        const char* name;
        std::function<void(sim::VirtualController&, sim::BulkOnlyFace&)> inject;
        bool equal;         // panel 1 still reports equal flash
        const char* logged; // a line that names the cause
    } faults[] = {
        {"wrong status tag", [](sim::VirtualController&, sim::BulkOnlyFace& f) { f.wrongCswTag(1000); }, true,
         "Got Error Tag"},
        {"short status wrapper", [](sim::VirtualController&, sim::BulkOnlyFace& f) { f.shortCsw(1000, 7); }, true,
         "Got Error CSW Length"},
        {"stalled in pipe", [](sim::VirtualController&, sim::BulkOnlyFace& f) { f.stall(sim::kPipeIn); }, true,
         "CmdReadFromDevice(IN)  Fail!!"},
        {"timeouts that a retry outlasts",
         [](sim::VirtualController&, sim::BulkOnlyFace& f) { f.failNextTransfers(4, ERROR_SEM_TIMEOUT); }, true,
         "Fail!! "},
        {"data stages that time out for good",
         [](sim::VirtualController&, sim::BulkOnlyFace& f) { f.failDataStageTransfers(1000, ERROR_SEM_TIMEOUT, 0); },
         false, "DATA IN/OUT fail"},
        {"removed in a data stage",
         [](sim::VirtualController&, sim::BulkOnlyFace& f) { f.vanishAt(Vanish::InDataStage); }, false, "Fail!! "},
        {"removed before a status wrapper",
         [](sim::VirtualController&, sim::BulkOnlyFace& f) { f.vanishAt(Vanish::AtStatus); }, false, "Fail!! "},
    };
    const std::vector<uint8_t> firmware = bytes(0x2000, 9);
    for (const Fault& fault : faults) {
        SCOPED_TRACE(fault.name);
        wall_.reset();
        sim::Registry::instance().detachAll();
        panels_.clear();
        old_.clear();
        nodes_.clear();
        makeWall();
        const auto face = usbFaceOf(panels_[1]);
        ASSERT_TRUE(face);
        for (auto& panel : panels_)
            ASSERT_TRUE(panel->writeFlashRaw(0, firmware.data(), uint32_t(firmware.size())));
        testLog().Clear();
        fault.inject(*panels_[1], *face);
        wall().ApiUpgradeFlash(writeBytes("fw.bin", firmware), UFM_FW | UFM_COMPARE, nullptr);
        for (int id = 0; id < 4; ++id)
            EXPECT_EQ(nodes_[uint32_t(id)]->FlashReport().bSuccess.load(), id != 1 || fault.equal) << "panel " << id;
        EXPECT_FALSE(testLog().matching(fault.logged).empty()) << "the log names the cause";
    }
}
