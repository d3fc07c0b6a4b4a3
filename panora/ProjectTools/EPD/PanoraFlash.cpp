// The flash operation over the whole wall: every panel on its own worker,
// the wall waiting, pumping, until each has counted itself off.
#include "panora/ProjectTools/EPD/Panora.h"

#include "panora/ProjectTools/EPD/Flashbackup.h"

#include "platform/Platform.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

namespace panora {

namespace {} // namespace

// Completion callback of both waits below. Which panel finished does not matter here, so the
// argument goes unused: the waits look only at the count. The zero test keeps the unsigned count
// from wrapping to 4294967295, which would leave a wait loop running on.
void TPanora::CbFunUpgradeFw(TEPDNodeData*) {
    MTProtectStart(&fstCSGroup);
    if (fu32UpgradePending > 0)
        --fu32UpgradePending;
    MTProtectEnd(&fstCSGroup);
}

// Blocks until every started panel has counted itself off. True means the operation ran to its
// end, not that each panel succeeded; that is in the panel's own report. A missing file gives
// false, an empty wall true, both with a state of 0 of 0. The count is shared with RestoreFlash,
// so only one of the two may run at a time.
bool TPanora::ApiUpgradeFlash(const std::string& file, uint32_t mode,
                              const std::function<void(const TUpgradeState&)>& state) {
    auto report = [&](uint32_t remain, uint32_t total) {
        if (state)
            state(TUpgradeState{remain, total});
    };
    if (!platform::regularFileExists(file)) {
        report(0, 0);
        return false;
    }
    if (flpNodes.empty()) {
        report(0, 0);
        return true;
    }
    WaitForPanoraReady(); // no picture may still be on its way
    MTProtectStart(&fstCSGroup);
    fu32UpgradePending = 0;
    MTProtectEnd(&fstCSGroup);
    for (const auto& node : flpNodes) {
        MTProtectStart(&fstCSGroup);
        // Counted before the panel starts. A panel that finished at once would otherwise find 0,
        // take nothing off, and the late increment would keep the loop below from ending.
        ++fu32UpgradePending;
        MTProtectEnd(&fstCSGroup);
        node->ApiUpgradeFlash(file, mode, [this](TEPDNodeData* n) { CbFunUpgradeFw(n); });
    }
    const uint32_t total = static_cast<uint32_t>(flpNodes.size());
    for (;;) {
        MTProtectStart(&fstCSGroup);
        // Copied out so that the report and the sleep run without the lock, which the finishing
        // panels need to count themselves off.
        const uint32_t remain = fu32UpgradePending;
        MTProtectEnd(&fstCSGroup);
        if (remain == 0)
            break;
        report(remain, total);
        Sleep(10);
        platform::processMessages();
    }
    // The loop leaves before reporting zero, so the final state is sent here: with three panels, 0
    // of 3.
    report(0, total);
    return true;
}

// Works from the file to the record, then the panel, its flash layout and last its controller; the
// first failure decides the verdict. Only reads, so it can be called without restoring.
TRestoreCheck TPanora::CheckRestore(const TRestoreRequest& request) {
    TRestoreCheck check;
    // Returns the check with whatever was found so far: a refusal after the panel lookup still
    // carries the panel.
    auto refuse = [&](TRestoreVerdict verdict, const std::string& why) {
        check.eVerdict = verdict;
        check.stMessage = why + "; nothing was written";
        return check;
    };
    auto hex = [](uint64_t value) {
        char text[24];
        snprintf(text, sizeof(text), "0x%llX", static_cast<unsigned long long>(value));
        return std::string(text);
    };
    auto regionText = [](const std::string& region) { return region == "fw" ? "firmware" : "LUT"; };
    const std::string& backup = request.stBackup;
    const std::string asked = RegionName(request.u32Mode);
    uint32_t crc = 0;
    uint64_t size = 0;
    if (!platform::regularFileExists(backup) || !FileCRC32(backup, crc, size))
        return refuse(rvUnreadable, "cannot read " + backup);
    if (size == 0)
        return refuse(rvRange, backup + " is empty");

    TBackupRecord record;
    const std::string recordPath = BackupRecordPath(backup);
    // Tests existence only. A record that is there but cannot be opened is then refused as
    // unreadable instead of passing for a backup without one.
    check.bRecord = access(recordPath.c_str(), F_OK) == 0;
    if (check.bRecord) {
        std::string error;
        if (!ReadBackupRecord(recordPath, record, error))
            return refuse(rvUnreadable, error);
    } else {
        // An older backup says nothing of itself: the caller has to.
        if (request.stRegion.empty() || request.u32PanelId == kNoPanelId)
            return refuse(rvNeedsNames, backup + " has no record beside it (" + recordPath +
                                            "); name what it holds and its panel with --region fw|lut --panel ID");
        record.stRegion = request.stRegion;
        record.u32PanelId = request.u32PanelId;
        record.u32Length = static_cast<uint32_t>(std::min<uint64_t>(size, 0xFFFFFFFFu));
    }
    // Can only fail with a record: without one the region was just copied from the request.
    if (!request.stRegion.empty() && request.stRegion != record.stRegion)
        return refuse(rvRegion, "--region " + request.stRegion + " but " + recordPath + " says the backup holds the " +
                                    regionText(record.stRegion) + " region");
    if (record.stRegion != asked)
        return refuse(rvRegion, backup + " holds the " + regionText(record.stRegion) + " region, not the " +
                                    regionText(asked) + "; restore it with: restore " + record.stRegion + " " + backup);
    // Compared before the CRC, so a cut-off file is reported by its length and not as changed
    // content.
    if (check.bRecord && record.u32Length != size)
        return refuse(rvRange, backup + " holds " + std::to_string(size) + " bytes but its record counted " +
                                   std::to_string(record.u32Length));
    if (check.bRecord && record.u32Crc != crc)
        return refuse(rvCrc, "the CRC-32 of " + backup + " is " + hex(crc) + " but its record says " +
                                 hex(record.u32Crc) + ": the file changed after the backup was made");

    const bool named = request.u32PanelId != kNoPanelId;
    // A panel the caller names wins over the recorded one, which lets a backup follow a panel
    // whose ID changed. The layout and controller checks below still apply to it.
    const uint32_t id = named ? request.u32PanelId : record.u32PanelId;
    for (const auto& node : flpNodes)
        if (node->PanelId() == id && id != kNoPanelId)
            check.lpNode = node.get();
    TEPDNodeData* node = check.lpNode;
    const std::string panel = "panel " + (id == kNoPanelId ? std::string("without an ID") : std::to_string(id));
    if (!node)
        return refuse(rvNoPanel, std::string("the backup belongs to ") + panel + ", which is not on this wall" +
                                     (named ? "" : "; if it moved or got a new ID, name it with --panel ID"));

    uint32_t begin = 0, end = 0, block = 0, flashSize = 0;
    // Both calls must succeed before the block size is used as a divisor below.
    if (!node->FlashRegion(request.u32Mode, begin, end) || !node->FlashGeometry(block, flashSize))
        return refuse(rvRange, panel + " has no " + regionText(asked) + " region");
    const uint32_t lut = node->GetSystemInfoData()->u32WaveformAddr;
    if (check.bRecord && (record.u32FlashSize != flashSize || record.u32LutAddress != lut))
        return refuse(rvRange, "the backup was made on a flash of " + hex(record.u32FlashSize) +
                                   " bytes with the LUT at " + hex(record.u32LutAddress) + "; " + panel + " has " +
                                   hex(flashSize) + " bytes with the LUT at " + hex(lut));
    // A backup holds whole blocks from the block its region begins in, and no more than the
    // region's blocks.
    const uint64_t first = begin - begin % block;
    // With blocks of 0x1000, a region from 0x1800 to 0x4200 gives first 0x1000 and limit 0x5000,
    // or less where the flash ends sooner. The 64-bit sum keeps an end near 4 GiB from wrapping.
    const uint64_t limit = std::min<uint64_t>(flashSize, (uint64_t(end) + block - 1) / block * block);
    const uint64_t address = check.bRecord ? record.u32Address : first;
    // The start must match exactly, while the end may fall short of the limit. In the example
    // above 0x4000 bytes just fit and one more is refused.
    if (address != first || address + size > limit)
        return refuse(rvRange, backup + " covers " + hex(address) + " to " + hex(address + size) + " but the " +
                                   regionText(asked) + " region of " + panel + " takes " + hex(first) + " to " +
                                   hex(limit));
    // Loses nothing: the backup is not empty and ends within the flash, so its address is below
    // the 32-bit flash size.
    check.u32Address = static_cast<uint32_t>(address);

    // Without a record there is no controller to compare, and the caller's naming of the panel
    // stands. Force lifts only the device path check, never the signature check.
    if (check.bRecord) {
        const std::string signature = SignatureText(*node->GetSystemInfoData());
        if (record.stSignature != signature)
            return refuse(rvController, "the backup was read from a " + record.stSignature + " controller; " + panel +
                                            " has a " + signature);
        const std::string path = node->DevicePath();
        if (record.stDevicePath != path) {
            if (!request.bForce)
                return refuse(rvDevice, "the backup was read from the controller at " + record.stDevicePath + "; " +
                                            panel + " is at " + (path.empty() ? "an unknown path" : path) +
                                            "; if that controller moved there, add --force");
            check.bDeviceMoved = true;
        }
    }
    return check;
}

bool TPanora::RestoreFlash(const TRestoreRequest& request, TRestoreCheck& check,
                           const std::function<void(const TUpgradeState&)>& state) {
    check = CheckRestore(request);
    if (check.eVerdict != rvOk)
        return false;
    TEPDNodeData* node = check.lpNode;
    WaitForPanoraReady();
    MTProtectStart(&fstCSGroup);
    // Set before the start, for the same reason as in ApiUpgradeFlash.
    fu32UpgradePending = 1;
    MTProtectEnd(&fstCSGroup);
    // The address is the one the check settled on, and UFM_COMPARE is dropped from the mode
    // whatever the caller passed.
    node->ApiUpgradeFlash(
        request.stBackup, request.u32Mode & ~UFM_COMPARE, [this](TEPDNodeData* n) { CbFunUpgradeFw(n); },
        check.u32Address);
    for (;;) {
        MTProtectStart(&fstCSGroup);
        const uint32_t remain = fu32UpgradePending;
        MTProtectEnd(&fstCSGroup);
        // Reported before the test, so the closing 0 of 1 also comes from inside the loop.
        if (state)
            state(TUpgradeState{remain, 1});
        if (remain == 0)
            break;
        Sleep(10);
        platform::processMessages();
    }
    // Read only after the wait, since a count of zero says that the panel finished, not how.
    return node->FlashReport().bSuccess;
}

} // namespace panora
