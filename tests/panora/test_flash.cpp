// Flash upgrades and compares over a wall of virtual controllers, with the
// controllers' faults, and the way back through the backups.
#include "tests/panora/WallFixture.h"

#include "panora/ProjectTools/EPD/Flashbackup.h"

#include <sys/stat.h>
#include <zlib.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <regex>
#include <set>

#include "platform/Platform.h"

using namespace panora;

namespace {

// Flash is erased and backed up in whole blocks of this size, 128 KiB. kLut is 24 such blocks into
// the flash, so a LUT upgrade shares no block with the firmware.
constexpr uint32_t kBlock = 0x20000;
constexpr uint32_t kLut = 0x00300000;

// Repeatable pseudo-random content: the same seed gives the same bytes, so a test can make a file
// again instead of keeping it. The unsigned arithmetic wraps by design, and the top byte is taken
// because the low bits of such a generator repeat after a short period.
std::vector<uint8_t> bytes(size_t n, unsigned seed) {
    std::vector<uint8_t> out(n);
    uint32_t x = seed * 2654435761u + 1;
    for (uint8_t& b : out) {
        x = x * 1664525u + 1013904223u;
        b = static_cast<uint8_t>(x >> 24);
    }
    return out;
}

// A file that cannot be opened gives an empty vector and no error, so a missing backup shows up as
// a failed comparison with the expected content.
std::vector<uint8_t> readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The defaults describe a restore that names nothing but the mode, which leaves the panel and the
// region to the record beside the backup. The tables below leave the backup empty and fill it in
// for each row.
TRestoreRequest ask(uint32_t mode, uint32_t panel = kNoPanelId, const std::string& region = "", bool force = false,
                    const std::string& backup = "") {
    TRestoreRequest request;
    request.stBackup = backup;
    request.u32Mode = mode;
    request.u32PanelId = panel;
    request.stRegion = region;
    request.bForce = force;
    return request;
}

// The mask can only be read by setting it, so it is 0 for a moment and then put back. It belongs
// to the whole process: a file made by another thread in between would get wider permissions.
mode_t currentUmask() {
    const mode_t mask = umask(0);
    umask(mask);
    return mask;
}

// Keeps a copy of each panel's flash in old_, from which the expected content is worked out. A
// test that changes flash and goes on comparing must bring old_ up to date itself.
class Flash : public WallTest {
protected:
    // Four panels whose flash holds old content of their own.
    void makeWall() {
        // The IDs 0 to 3 equal the positions in panels_ and old_, and the helpers below use an ID
        // directly as an index.
        panels_ = attach({0, 1, 2, 3}, 64, 32);
        for (size_t i = 0; i < panels_.size(); ++i) {
            // Seeds 100 to 103 give the panels different content, so data written to or saved from
            // the wrong panel is noticed.
            old_.push_back(bytes(0x400000, 100 + unsigned(i)));
            ASSERT_TRUE(panels_[i]->writeFlashRaw(0, old_[i].data(), 0x400000));
        }
        ASSERT_TRUE(wall().ScanDriverList());
        // Keyed by the ID the node reports, because the position in the scan need not be the
        // panel's ID.
        for (int i = 0; i < 4; ++i)
            nodes_[wall().APIGetEPDNodeData(i)->PanelId()] = wall().APIGetEPDNodeData(i);
    }
    // An existing file of that name is replaced. The stream is a temporary that closes at the end
    // of its statement, so the data is on disk before the path is returned.
    std::string writeBytes(const std::string& name, const std::vector<uint8_t>& data) {
        const std::string path = dir_.file(name);
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
        return path;
    }
    // A failed read is recorded but does not stop the test; the caller then compares whatever the
    // buffer holds.
    std::vector<uint8_t> flash(int id, uint32_t address, uint32_t size) {
        std::vector<uint8_t> out(size);
        EXPECT_TRUE(panels_[size_t(id)]->readFlash(address, out.data(), size));
        return out;
    }
    // The address and size together must stay within the 0x400000 bytes kept for the panel, as
    // nothing here checks them.
    std::vector<uint8_t> old(int id, uint32_t address, uint32_t size) {
        return std::vector<uint8_t>(old_[size_t(id)].begin() + address, old_[size_t(id)].begin() + address + size);
    }
    // The old blocks with the file written over them at its address.
    std::vector<uint8_t> merged(int id, uint32_t first, uint32_t size, uint32_t address,
                                const std::vector<uint8_t>& file) {
        // Needs address at or after first, and a file that ends inside the range. A LUT file of
        // 0x18000 bytes in a block of 0x20000 leaves the last 0x8000 bytes as they were.
        std::vector<uint8_t> out = old(id, first, size);
        std::copy(file.begin(), file.end(), out.begin() + (address - first));
        return out;
    }

    std::vector<std::shared_ptr<sim::VirtualController>> panels_;
    std::vector<std::vector<uint8_t>> old_;
    // The nodes belong to the wall, so the map must be cleared and filled again whenever a new
    // wall is made.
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
    // Both files end in the middle of a block, at one and a half blocks and at three quarters of
    // one, so the old bytes behind the file must survive the erase.
    for (const Row& row : {Row{"firmware", UFM_FW, 0, 0x30000}, Row{"LUT", UFM_LUT, kLut, 0x18000}}) {
        SCOPED_TRACE(row.name);
        const std::vector<uint8_t> file = bytes(row.size, 7);
        // Cleared for each row, so the counts at the end of the row are one line for each of the
        // four panels.
        testLog().Clear();
        ASSERT_TRUE(wall().ApiUpgradeFlash(writeBytes("new.bin", file), row.mode, nullptr));
        // Rounds down to the block that holds the address; both addresses here already begin a
        // block.
        const uint32_t first = row.address - row.address % kBlock;
        // Rounds the end up to a whole block and takes off the start. Firmware: 0x30000 becomes
        // 0x40000. LUT: the end 0x318000 becomes 0x320000, which leaves a range of 0x20000.
        const uint32_t range = uint32_t((row.address + row.size + kBlock - 1) / kBlock * kBlock) - first;
        for (int id = 0; id < 4; ++id) {
            TFlashReport& report = nodes_[uint32_t(id)]->FlashReport();
            EXPECT_TRUE(report.bSuccess) << "panel " << id << ": " << report.stMessage;
            EXPECT_TRUE(flash(id, first, range) == merged(id, first, range, row.address, file)) << "panel " << id;
            // The backup covers the whole blocks that were erased, not just the length of the
            // file.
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
        // Inverting a byte always changes it, so the difference is certain whatever the generator
        // gave at that place.
        if (id == 1)
            mine[0x123] ^= 0xFF;
        ASSERT_TRUE(panels_[size_t(id)]->writeFlashRaw(0, mine.data(), uint32_t(mine.size())));
        // The raw write changed the first 8 KiB, so the copy is read again; the check at the end
        // would otherwise compare with content that is no longer there.
        old_[size_t(id)] = flash(id, 0, 0x400000);
    }
    testLog().Clear();
    // The call returns true although panel 1 differs. The result of the comparison is found in
    // each panel's own report.
    ASSERT_TRUE(wall().ApiUpgradeFlash(writeBytes("fw.bin", firmware), UFM_FW | UFM_COMPARE, nullptr));
    for (int id = 0; id < 4; ++id)
        EXPECT_EQ(nodes_[uint32_t(id)]->FlashReport().bSuccess.load(), id != 1) << "panel " << id;
    EXPECT_EQ(testLog().matching(" : Success !! Compare Fw (").size(), 3u);
    EXPECT_EQ(testLog().matching(" : Fail !! Compare Fw (").size(), 1u);
    const auto fails = testLog().matching("Compare Fail:: Offset(");
    ASSERT_EQ(fails.size(), 1u);
    // The first 31 characters are the text up to the closing bracket: 22 before the offset, 8 hex
    // digits and the bracket. What follows on the line is left open.
    EXPECT_EQ(fails[0].substr(0, 31), "Compare Fail:: Offset(00000123)");
    EXPECT_TRUE(testLog().matching("Erase Flash").empty()) << "a compare never erases";
    EXPECT_TRUE(testLog().matching(".Bak").empty()) << "nor saves a backup";
    for (int id = 0; id < 4; ++id)
        EXPECT_TRUE(flash(id, 0, 0x40000) == old(id, 0, 0x40000)) << "panel " << id << " untouched";
}

// One panel of four fails at a different stage of the upgrade in each row. The other three must
// finish, and the backup taken before the erase must be enough to bring the failed one back.
TEST_F(Flash, FaultsStopThePanelAndTheBackupBringsItBack) {
    struct Row {
        const char* name;
        std::function<void(sim::VirtualController&)> fault;
        bool writeReached; // whether the new data may be in flash afterwards
        bool gone;         // the panel cannot be restored: it is unplugged
    };
    // A count of 100 keeps a command failing however often the upgrade repeats it here. A count of
    // 0, used further down, ends the fault.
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
        // Each row needs fresh controllers, or the fault of the row before would carry over.
        // makeWall appends to old_, and nodes_ still points to nodes of the former wall, so both
        // are emptied first.
        sim::Registry::instance().detachAll();
        wall_.reset();
        old_.clear();
        nodes_.clear();
        makeWall();
        const std::vector<uint8_t> file = bytes(0x30000, 9);
        row.fault(*panels_[2]);
        // True even with a failing panel: the call tells that the upgrade ran, the reports tell
        // how each panel fared.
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
        // Asks only that the new file is not in flash, not that the old content is, because the
        // erase may already have happened when the blank check fails.
        if (!row.writeReached) {
            EXPECT_NE(flash(2, 0, 0x30000), file) << "nothing written after the failed check";
        }
        if (row.gone)
            continue;
        // Both commands are cleared in every row, whichever fault was set, since the restore has
        // to erase and write again.
        panels_[2]->failNext(0x96, 0, ERROR_SUCCESS); // the controller is mended
        panels_[2]->failNext(0x82, 0, ERROR_SUCCESS);
        TRestoreCheck check;
        // Neither panel nor region is named, so the restore must learn from the record that this
        // backup belongs to panel 2.
        ASSERT_TRUE(wall().RestoreFlash(ask(UFM_FW, kNoPanelId, "", false, failed.stBackup), check, nullptr))
            << check.stMessage << failed.stMessage;
        EXPECT_TRUE(flash(2, 0, 0x40000) == old(2, 0, 0x40000)) << "the panel is back to its backup";
    }
}

TEST_F(Flash, GeometryAndModeTexts) {
    makeWall();
    uint32_t begin = 0, end = 0;
    // The end is the first address past the region: firmware takes 0 to 0x2FFFFF, and the LUT
    // takes the rest up to the flash size of 0x400000.
    ASSERT_TRUE(nodes_[0]->FlashRegion(UFM_FW, begin, end));
    EXPECT_EQ(std::make_pair(begin, end), std::make_pair(0u, kLut)) << "the firmware ends where the LUT begins";
    ASSERT_TRUE(nodes_[0]->FlashRegion(UFM_LUT, begin, end));
    EXPECT_EQ(std::make_pair(begin, end), std::make_pair(kLut, 0x400000u));
    EXPECT_EQ(TEPDNodeData::GetOpModeString(UFM_FW), "Upgrade Fw");
    EXPECT_EQ(TEPDNodeData::GetOpModeString(UFM_LUT | UFM_COMPARE), "Compare LUT");
    // An empty file fails without touching the flash; a missing one finishes at once.
    testLog().Clear();
    // The return value tells the two cases apart: true for the empty file, whose failure is logged
    // for each panel, and false for the file that is not there.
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
    // The destructor also runs when an ASSERT leaves the test early, so later tests do not inherit
    // a folder that belongs to this one.
    struct Reset {
        ~Reset() { platform::setProgramFolderOverride(""); }
    } reset;
    TPanora wall(4);
    // The calls get one step further each time: no original, no target, sizes that differ, and at
    // last a result. LoadFile.bin is the source and LoadRAWFile.bin the target.
    EXPECT_FALSE(wall.CompareLogFile(dir_.file("diff")));
    EXPECT_EQ(testLog().matching("Original file (").size(), 1u);
    // An output stream creates no folders, so the Log folder must exist by the time this line
    // runs.
    writeBytes("Log/LoadFile.bin", {1, 2, 3, 250});
    EXPECT_FALSE(wall.CompareLogFile(dir_.file("diff")));
    EXPECT_EQ(testLog().matching("Target file (").size(), 1u);
    writeBytes("Log/LoadRAWFile.bin", {1, 2});
    EXPECT_FALSE(wall.CompareLogFile(dir_.file("diff")));
    EXPECT_EQ(testLog().matching("The size is not equal (4 vs. 2)").size(), 1u);
    writeBytes("Log/LoadRAWFile.bin", {1, 5, 3, 4});
    ASSERT_TRUE(wall.CompareLogFile(dir_.file("diff")));
    // Byte by byte: 1-1 is 0, 5-2 is 3, 3-3 is 0, and 4-250 is -246, which wraps to 10. The name
    // was given without its ending; .bin is added to it.
    EXPECT_EQ(readFile(dir_.file("diff.bin")), (std::vector<uint8_t>{0, 3, 0, 10})) << "target minus source, mod 256";
}

// A compare of equal flash while one controller misbehaves: the other
// panels report equal, the faulty one reports for itself, nothing waits
// for ever, and the log names the cause.
TEST_F(Flash, CompareUnderFaultsOfOnePanel) {
    using Vanish = sim::BulkOnlyFace::Vanish;
    // A wrong tag or a short status wrapper is logged but does not spoil the compare, even when it
    // keeps coming. Data stages that go on timing out, or a removed controller, do.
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
        // The panels get identical flash, so a panel that reports a difference can only do so
        // because of the fault.
        for (auto& panel : panels_)
            ASSERT_TRUE(panel->writeFlashRaw(0, firmware.data(), uint32_t(firmware.size())));
        testLog().Clear();
        // Injected after the scan, so that the fault strikes the compare and not the discovery of
        // the panel, and after the log was cleared, so that the lines found below come from the
        // compare.
        fault.inject(*panels_[1], *face);
        // The return value is left unused here, since the reports and the log carry what each row
        // is about.
        wall().ApiUpgradeFlash(writeBytes("fw.bin", firmware), UFM_FW | UFM_COMPARE, nullptr);
        // Panels 0, 2 and 3 must report equal in every row; panel 1 only where the row says that
        // the fault can be overcome.
        for (int id = 0; id < 4; ++id)
            EXPECT_EQ(nodes_[uint32_t(id)]->FlashReport().bSuccess.load(), id != 1 || fault.equal) << "panel " << id;
        EXPECT_FALSE(testLog().matching(fault.logged).empty()) << "the log names the cause";
    }
}

namespace {

// A wall whose panels hold a firmware and a LUT upgrade, each with its backups.
class Restore : public Flash {
protected:
    // Leaves three states to compare with: old_ is the flash before both upgrades, now_ the flash
    // after both, and the two paths are panel 1's backups of the regions in between.
    void SetUp() override {
        Flash::SetUp();
        makeWall();
        ASSERT_TRUE(wall().ApiUpgradeFlash(writeBytes("fw.bin", bytes(0x30000, 3)), UFM_FW, nullptr));
        // Taken before the next upgrade starts, because that one puts its own backup path into the
        // same report.
        fwBackup_ = nodes_[1]->FlashReport().stBackup;
        ASSERT_TRUE(wall().ApiUpgradeFlash(writeBytes("lut.bin", bytes(0x18000, 4)), UFM_LUT, nullptr));
        lutBackup_ = nodes_[1]->FlashReport().stBackup;
        ASSERT_FALSE(fwBackup_.empty());
        ASSERT_FALSE(lutBackup_.empty());
        for (int id = 0; id < 4; ++id)
            now_.push_back(flash(id, 0, 0x400000));
    }
    // A copy of a backup and its record, the record changed as asked.
    std::string copyBackup(const std::string& from, const std::string& name,
                           const std::function<void(TBackupRecord&, std::vector<uint8_t>&)>& change) {
        std::vector<uint8_t> data = readFile(from);
        TBackupRecord record;
        std::string error;
        EXPECT_TRUE(ReadBackupRecord(BackupRecordPath(from), record, error)) << error;
        // Length and checksum are not worked out again after the change. A change that touches the
        // data alone therefore leaves a record that contradicts it, which some rows want.
        if (change)
            change(record, data);
        const std::string path = writeBytes(name, data);
        EXPECT_TRUE(WriteBackupRecord(BackupRecordPath(path), record));
        return path;
    }
    // Each panel's last backup: a restore that began would have made a new one.
    std::vector<std::string> lastBackups() {
        std::vector<std::string> out;
        for (int id = 0; id < 4; ++id) {
            TFlashReport& report = nodes_[uint32_t(id)]->FlashReport();
            // The path is a string that an upgrade replaces, so it is copied while holding the
            // report's mutex.
            std::lock_guard<std::mutex> lock(report.fstMutex);
            out.push_back(report.stBackup);
        }
        return out;
    }

    std::string fwBackup_, lutBackup_;
    std::vector<std::vector<uint8_t>> now_;
};

// Calculated here with zlib directly, so a record's checksum is compared with an independent value
// and not with the program's own.
uint32_t crcOf(const std::vector<uint8_t>& data) {
    return static_cast<uint32_t>(crc32(0, data.data(), static_cast<uInt>(data.size())));
}

} // namespace

TEST_F(Restore, TheUpgradeWritesWhereEachBackupBelongs) {
    std::set<std::string> paths;
    for (int id = 0; id < 4; ++id) {
        SCOPED_TRACE("panel " + std::to_string(id));
        // The LUT upgrade ran last, so the report names the LUT backup, and the region, address
        // and length below are those of the LUT.
        const std::string backup = nodes_[uint32_t(id)]->FlashReport().stBackup;
        TBackupRecord r;
        std::string error;
        ASSERT_TRUE(ReadBackupRecord(BackupRecordPath(backup), r, error)) << error;
        EXPECT_EQ(r.u32PanelId, uint32_t(id));
        EXPECT_EQ(r.stDevicePath, nodes_[uint32_t(id)]->DevicePath());
        // rfind with position 0 can only match at the start, so this tests for a prefix.
        EXPECT_EQ(r.stDevicePath.rfind("virtual-usb:", 0), 0u) << r.stDevicePath;
        paths.insert(r.stDevicePath);
        EXPECT_EQ(r.stSignature, "R7K2");
        EXPECT_EQ(r.u32FlashSize, 0x400000u);
        EXPECT_EQ(r.u32LutAddress, kLut);
        EXPECT_EQ(r.stRegion, "lut");
        EXPECT_EQ(r.u32Address, kLut);
        // The LUT file of 0x18000 bytes fits in one block, and the record gives the length of the
        // blocks saved.
        EXPECT_EQ(r.u32Length, kBlock);
        // The LUT blocks as they were before the LUT upgrade, counted independently.
        EXPECT_EQ(r.u32Crc, crcOf(old(id, kLut, kBlock)));
        EXPECT_TRUE(std::regex_match(r.stTime, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)"))) << r.stTime;
        struct stat info {};
        ASSERT_EQ(stat(BackupRecordPath(backup).c_str(), &info), 0);
        // The expected permissions follow the mask in force: 0644 with a mask of 022, 0600 with a
        // mask of 077.
        EXPECT_EQ(info.st_mode & 0777, 0644u & ~currentUmask());
        EXPECT_FALSE(std::filesystem::exists(BackupRecordPath(backup) + ".tmp"));
    }
    EXPECT_EQ(paths.size(), 4u) << "every controller has a path of its own";
    TBackupRecord fw;
    std::string error;
    ASSERT_TRUE(ReadBackupRecord(BackupRecordPath(fwBackup_), fw, error)) << error;
    EXPECT_EQ(fw.stRegion, "fw");
    EXPECT_EQ(fw.u32Address, 0u);
    // The firmware file of 0x30000 bytes is rounded up to two blocks.
    EXPECT_EQ(fw.u32Length, 0x40000u);
}

// Each row offers a backup that does not fit its request, and expects a particular verdict with
// its message. A refusal must leave the flash, the log and the reports as if no restore had been
// asked for.
TEST_F(Restore, RefusalsComeBeforeAnyErase) {
    using Change = std::function<void(TBackupRecord&, std::vector<uint8_t>&)>;
    struct Row {
        const char* name;
        bool lut;                // start from panel 1's LUT backup, else its firmware backup
        Change change;           // of the copy and its record
        bool legacy;             // the copy has no record
        TRestoreRequest request; // the backup is filled in
        TRestoreVerdict verdict;
        const char* message;
    };
    // No controller on this wall is attached at this path, so a record that carries it looks like
    // one from a controller that has moved.
    const std::string other = "virtual-usb:bus7:port7:vid_F0CF:pid_7C2E";
    // A row upsets one condition and leaves the others in order, so the verdict shows which check
    // refused. The row with another kind of controller sets force as well, because force must not
    // get past that check.
    const Row rows[] = {
        {"a LUT backup given as firmware", true, nullptr, false, ask(UFM_FW), rvRegion,
         "holds the LUT region, not the firmware; restore it with: restore lut "},
        {"a firmware backup given as LUT", false, nullptr, false, ask(UFM_LUT), rvRegion,
         "holds the firmware region, not the LUT"},
        {"--region against the record", false, nullptr, false, ask(UFM_FW, kNoPanelId, "lut"), rvRegion,
         "--region lut but "},
        {"another address", false, [](TBackupRecord& r, std::vector<uint8_t>&) { r.u32Address = kBlock; }, false,
         ask(UFM_FW), rvRange, "covers 0x20000 to 0x60000 but the firmware region of panel 1 takes 0x0 to 0x300000"},
        {"longer than the region", false,
         [](TBackupRecord& r, std::vector<uint8_t>& d) {
             // The firmware region is 0x300000 bytes long; one block more makes 0x320000.
             d.resize(kLut + kBlock, 0x11);
             // Length and checksum are made to match the longer data, so neither of those checks
             // can refuse first and the range has to.
             r.u32Length = uint32_t(d.size());
             r.u32Crc = crcOf(d);
         },
         false, ask(UFM_FW), rvRange, "covers 0x0 to 0x320000"},
        {"another flash geometry", true, [](TBackupRecord& r, std::vector<uint8_t>&) { r.u32LutAddress = 0x200000; },
         false, ask(UFM_LUT), rvRange, "with the LUT at 0x200000; panel 1 has 0x400000 bytes with the LUT at 0x300000"},
        {"a length the file does not have", false,
         [](TBackupRecord& r, std::vector<uint8_t>&) { r.u32Length = kBlock; }, false, ask(UFM_FW), rvRange,
         "holds 262144 bytes but its record counted 131072"},
        {"a changed byte", false, [](TBackupRecord&, std::vector<uint8_t>& d) { d[0x1234] ^= 1; }, false, ask(UFM_FW),
         rvCrc, "but its record says"},
        {"a panel that is not there", false, [](TBackupRecord& r, std::vector<uint8_t>&) { r.u32PanelId = 9; }, false,
         ask(UFM_FW), rvNoPanel,
         "belongs to panel 9, which is not on this wall; if it moved or got a new ID, name it with "
         "--panel ID"},
        {"--panel names a panel that is not there", false, nullptr, false, ask(UFM_FW, 7), rvNoPanel,
         "belongs to panel 7, which is not on this wall; nothing"},
        {"--panel names another controller", false, nullptr, false, ask(UFM_FW, 2), rvDevice,
         "; panel 2 is at virtual-usb:"},
        {"the controller moved", false, [&](TBackupRecord& r, std::vector<uint8_t>&) { r.stDevicePath = other; }, false,
         ask(UFM_FW), rvDevice,
         "the backup was read from the controller at virtual-usb:bus7:port7:vid_F0CF:pid_7C2E; "
         "panel 1 is at "},
        {"another kind of controller", false, [](TBackupRecord& r, std::vector<uint8_t>&) { r.stSignature = "R7K6"; },
         false, ask(UFM_FW, kNoPanelId, "", true), rvController,
         "the backup was read from a R7K6 controller; panel 1 has a R7K2"},
        {"no record and no names", false, nullptr, true, ask(UFM_FW), rvNeedsNames, "has no record beside it"},
        {"no record and no panel", false, nullptr, true, ask(UFM_FW, kNoPanelId, "fw"), rvNeedsNames,
         "name what it holds and its panel with --region fw|lut --panel ID"},
        {"no record, named, but another region", false, nullptr, true, ask(UFM_FW, 1, "lut"), rvRegion,
         "holds the LUT region, not the firmware"},
        {"no record, named, longer than the region", false,
         [](TBackupRecord&, std::vector<uint8_t>& d) { d.resize(kLut + 1, 0x22); }, true, ask(UFM_FW, 1, "fw"), rvRange,
         "covers 0x0 to 0x300001"},
    };
    // Taken once before the loop: no row may begin an upgrade, so the same paths must still stand
    // after every row.
    const std::vector<std::string> before = lastBackups();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string copy = copyBackup(row.lut ? lutBackup_ : fwBackup_, "copy.Bak", row.change);
        if (row.legacy)
            std::filesystem::remove(BackupRecordPath(copy));
        TRestoreRequest request = row.request;
        request.stBackup = copy;
        TRestoreCheck check;
        testLog().Clear();
        // Legacy rows reach this call without a record, so the request alone can say what the copy
        // holds and where it goes.
        EXPECT_FALSE(wall().RestoreFlash(request, check, nullptr));
        EXPECT_EQ(check.eVerdict, row.verdict) << check.stMessage;
        EXPECT_NE(check.stMessage.find(row.message), std::string::npos) << check.stMessage;
        EXPECT_NE(check.stMessage.find("; nothing was written"), std::string::npos) << check.stMessage;
        EXPECT_TRUE(testLog().matching("Erase Flash").empty());
        EXPECT_EQ(lastBackups(), before) << "no upgrade began";
        // Compares the full 4 MiB of every panel, so a write to the wrong region or the wrong
        // panel would be caught too.
        for (int id = 0; id < 4; ++id)
            EXPECT_TRUE(flash(id, 0, 0x400000) == now_[size_t(id)]) << "panel " << id << " untouched";
        // A legacy row has already removed its record; removing a file that is not there returns
        // false and does not throw.
        std::filesystem::remove(BackupRecordPath(copy));
    }
}

// The counterpart of the refusals: panel 1 is chosen through the record, or by name when there is
// none, and nothing but the saved blocks of that panel is compared with the backup.
TEST_F(Restore, TheRightBackupGoesBack) {
    struct Row {
        const char* name;
        bool lut;
        bool moved;  // the record names another device path
        bool legacy; // no record: named by --region and --panel
        TRestoreRequest request;
    };
    const Row rows[] = {
        {"the LUT backup as LUT", true, false, false, ask(UFM_LUT)},
        {"the firmware backup as firmware", false, false, false, ask(UFM_FW)},
        {"a moved controller with --force", false, true, false, ask(UFM_FW, kNoPanelId, "", true)},
        {"a backup without a record, named", true, false, true, ask(UFM_LUT, 1, "lut")},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The flash changed since, so that the restore has something to bring back.
        ASSERT_TRUE(panels_[1]->writeFlashRaw(0, bytes(0x400000, 77).data(), 0x400000));
        const std::string copy =
            copyBackup(row.lut ? lutBackup_ : fwBackup_, "right.Bak", [&](TBackupRecord& r, std::vector<uint8_t>&) {
                // The path alone is changed; the panel ID in the record still leads to panel 1,
                // and force lets the restore go ahead.
                if (row.moved)
                    r.stDevicePath = "virtual-usb:bus7:port7:vid_F0CF:pid_7C2E";
            });
        if (row.legacy)
            std::filesystem::remove(BackupRecordPath(copy));
        TRestoreRequest request = row.request;
        request.stBackup = copy;
        TRestoreCheck check;
        ASSERT_TRUE(wall().RestoreFlash(request, check, nullptr))
            << check.stMessage << nodes_[1]->FlashReport().stMessage;
        EXPECT_EQ(check.lpNode, nodes_[1]);
        // Force permits the restore but does not hide the mismatch: the move is still reported to
        // the caller.
        EXPECT_EQ(check.bDeviceMoved, row.moved);
        const uint32_t at = row.lut ? kLut : 0;
        const std::vector<uint8_t> saved = readFile(copy);
        // The size comes from the copy: two blocks for the firmware and one for the LUT.
        EXPECT_TRUE(flash(1, at, uint32_t(saved.size())) == saved) << "the backup is back where it came from";
        // now_ stays valid for these three through all the rows, because the test rewrites and
        // restores panel 1 alone.
        for (int id : {0, 2, 3})
            EXPECT_TRUE(flash(id, 0, 0x400000) == now_[size_t(id)]) << "panel " << id << " untouched";
        std::filesystem::remove(BackupRecordPath(copy));
    }
}
