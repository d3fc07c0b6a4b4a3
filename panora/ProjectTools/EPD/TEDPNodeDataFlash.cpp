// A panel's flash operations: the upgrade (backup, erase, blank check,
// merged write, read-back compare) and the compare, on the node's worker.
#include "panora/ProjectTools/EPD/TEDPNodeData.h"
#include "platform/Platform.h"

#include "panora/ProjectTools/EPD/Flashbackup.h"
#include "panora/ProjectTools/EPD/Protect.h"

#include "common/Memorytools.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <iterator>

namespace panora {

// One queued flash operation. ApiUpgradeFlash creates it with its address already resolved and
// hands it to the worker as a void pointer; CBEFNFUpgradeFlash frees it.
struct TEPDNodeData::TUpgradeTask {
    std::string stPath;
    uint32_t u32Address;
    uint32_t u32Mode;
    std::function<void(TEPDNodeData*)> fnDone;
};

namespace {

// Written, flushed to the disk and closed, or false.
bool SaveDurably(const std::string& path, const std::vector<uint8_t>& bytes) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0)
        return false;
    size_t done = 0;
    // write may take fewer bytes than it was given, so the loop carries on from the count already
    // done. An error or a zero count ends it, and the size test below makes that a failure.
    while (done < bytes.size()) {
        const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n <= 0)
            break;
        done += static_cast<size_t>(n);
    }
    const bool ok = done == bytes.size() && fsync(fd) == 0;
    // close stands first in the condition, so the descriptor is released even after a failed write
    // or fsync, and an error that only close reports counts too.
    return close(fd) == 0 && ok;
}

bool LoadFile(const std::string& path, std::vector<uint8_t>& bytes) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return !in.bad();
}

// The work files' base in the Log folder, claimed by creating its ".Bak"
// exclusively: no later operation, of this process or of another program on
// the same folder, in the same second, ever writes over a backup.
std::string WorkBase(const std::string& folder, char drive) {
    char prefix[16];
    snprintf(prefix, sizeof(prefix), "Panel_%c_", drive);
    const std::string name = GenerateFileName(prefix, "Bak");
    const std::string first = folder + name.substr(0, name.size() - 4);
    std::string base = first;
    // The plain name is tried first, then the same name with "-2", "-3" and so on, moving on only
    // when the file already exists. O_EXCL makes the test and the creation one step, so two
    // programs cannot both claim a name.
    for (int n = 2; n < 1000; ++n) {
        const int fd = open((base + ".Bak").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
        if (fd >= 0) {
            close(fd);
            return base;
        }
        if (errno != EEXIST)
            break; // the folder cannot be written: the backup step says so
        base = first + "-" + std::to_string(n);
    }
    return base;
}

// Removes a claimed ".Bak" that no backup was written into.
struct TUnusedBackup {
    std::string stPath;
    ~TUnusedBackup() {
        struct stat info {};
        // A backup that was cut short has a size above zero and is kept.
        if (stat(stPath.c_str(), &info) == 0 && S_ISREG(info.st_mode) && info.st_size == 0)
            unlink(stPath.c_str());
    }
};

} // namespace

std::string TEPDNodeData::GetOpModeString(uint32_t mode) {
    return std::string((mode & UFM_COMPARE) ? "Compare" : "Upgrade") + ((mode & UFM_FW) ? " Fw" : " LUT");
}

bool TEPDNodeData::FlashGeometry(uint32_t& blockSize, uint32_t& flashSize) {
    _TFLASH_INFO_DATA info{};
    if (!fhEPD || EPDAPIGetFlashInfo(fhEPD, &info) == 0)
        return false;
    blockSize = info.u32SectorSize;
    flashSize = info.u32FlashSize;
    // A zero size counts as failure because UpgradeFlash divides by the block size. The outputs
    // may have been written even then, so callers that carry on set their own block size.
    return blockSize != 0 && flashSize != 0;
}

// Gives the range from begin up to, but not including, end. With 0x100000 bytes of flash and the
// LUT at 0x80000, firmware spans 0 to 0x80000 and the LUT 0x80000 to 0x100000. Without a usable
// LUT address, firmware gets the whole flash and a LUT request fails.
bool TEPDNodeData::FlashRegion(uint32_t mode, uint32_t& begin, uint32_t& end) {
    uint32_t block = 0, size = 0;
    if (fstSystemInfo.u32Width == 0 || !FlashGeometry(block, size))
        return false;
    const uint32_t lut = fstSystemInfo.u32WaveformAddr;
    const bool lutKnown = lut != 0 && lut != 0xFFFFFFFF && lut < size;
    if (mode & UFM_FW) {
        begin = 0;
        end = lutKnown ? lut : size; // the firmware ends where the LUT begins
        return true;
    }
    if (!lutKnown)
        return false;
    begin = lut;
    end = size;
    return true;
}

std::string TEPDNodeData::DevicePath() {
    if (!fhEPD || !VellinGetDevicePath)
        return {};
    char path[1024] = {};
    try {
        TProtect handle(&fstCSHandle);
        if (VellinGetDevicePath(fhEPD, path, sizeof(path)) <= 0)
            return {};
    } catch (...) {
        return {};
    }
    return path;
}

// A request refused here calls done at once on the calling thread. A queued one has it called from
// CBEFNFUpgradeFlash, after the flash work has ended. Either way the outcome is in fstFlashReport
// by then.
void TEPDNodeData::ApiUpgradeFlash(const std::string& path, uint32_t mode, std::function<void(TEPDNodeData*)> done,
                                   uint32_t address) {
    // An address passed in is kept. Otherwise firmware starts at 0 and a LUT at the panel's
    // waveform address; firmware wins if both bits are set, and with neither the request is
    // refused below.
    if (address == kNoFlashAddress)
        address = (mode & UFM_FW) ? 0 : (mode & UFM_LUT) ? fstSystemInfo.u32WaveformAddr : kNoFlashAddress;
    // No address (a LUT address of 0 is no address either) or no file: nothing to do.
    if (address == kNoFlashAddress || (!(mode & UFM_FW) && address == 0) || !platform::regularFileExists(path)) {
        fstFlashReport.bSuccess = false;
        fstFlashReport.iPhase = TFlashReport::fpDone;
        if (done)
            done(this);
        return;
    }
    auto* task = new TUpgradeTask{path, address, mode, std::move(done)};
    // Reset before registering, so that it cannot overwrite a phase set by the task once it runs.
    fstFlashReport.iPhase = TFlashReport::fpIdle;
    flpWorker->RegisterExecuteFun(MakeExecuteFun<&TEPDNodeData::CBEFunUpgradeFlash>(this),
                                  MakeFinishFun<&TEPDNodeData::CBEFNFUpgradeFlash>(this), task, emRunOnce);
}

// Collects the bytes in memory block by block, then saves them in one go. UpgradeFlash uses it for
// the backup, the blank check and the read-back.
bool TEPDNodeData::ApiReadFlash(const std::string& path, uint32_t address, uint32_t size) {
    std::vector<uint8_t> bytes(size);
    uint32_t block = 0, flashSize = 0;
    if (!FlashGeometry(block, flashSize))
        block = 0x10000;
    uint32_t done = 0;
    try {
        TProtect handle(&fstCSHandle);
        while (done < size) {
            // The last part may be shorter: 0x18000 bytes in blocks of 0x10000 are read as 0x10000
            // and then 0x8000.
            const uint32_t part = std::min(block, size - done);
            const int n =
                EPDAPIReadFlash(fhEPD, static_cast<int>(address + done), bytes.data() + done, static_cast<int>(part));
            if (n != static_cast<int>(part))
                break;
            done += part;
            // The phase decides which progress counter this read moves; the blank check moves
            // neither.
            if (fstFlashReport.iPhase == TFlashReport::fpVerify)
                fstFlashReport.u64Verified = done;
            else if (fstFlashReport.iPhase == TFlashReport::fpBackup)
                fstFlashReport.u64Saved = done;
        }
    } catch (...) {
    }
    // The part that was not read is dropped rather than saved as zeros. The save stands first in
    // the condition below, so a short read still leaves its bytes in the file.
    bytes.resize(done);
    return SaveDurably(path, bytes) && done == size;
}

// offset skips bytes at the start of the file and does not shift the flash address. An offset
// equal to the file size leaves nothing to write and succeeds; a larger one is refused.
bool TEPDNodeData::ApiWriteFlash(const std::string& path, uint32_t address, uint32_t offset) {
    std::vector<uint8_t> bytes;
    if (!platform::regularFileExists(path) || !LoadFile(path, bytes) || offset > bytes.size())
        return false;
    uint32_t block = 0, flashSize = 0;
    if (!FlashGeometry(block, flashSize))
        block = 0x10000;
    const uint32_t total = static_cast<uint32_t>(bytes.size()) - offset;
    uint32_t done = 0;
    try {
        TProtect handle(&fstCSHandle);
        while (done < total) {
            const uint32_t part = std::min(block, total - done);
            const int n = EPDAPIWriteFlash(fhEPD, static_cast<int>(address + done), bytes.data() + offset + done,
                                           static_cast<int>(part));
            if (n != static_cast<int>(part))
                break;
            done += part;
            fstFlashReport.u64Written = done;
        }
    } catch (...) {
    }
    return done == total;
}

void TEPDNodeData::CBEFunUpgradeFlash(void* lpTask) {
    auto* task = static_cast<TUpgradeTask*>(lpTask);
    // Flash is staged through the image buffer: what it held is gone.
    ForgetShown();
    try {
        fstFlashReport.bSuccess = UpgradeFlash(*task);
    } catch (...) {
        fstFlashReport.bSuccess = false;
        ShowDebugMessageM("[%s] [%s] : the flash operation ended early.\n\r", "ERROR", fstDriveName.c_str());
    }
    // Set last and outside the try block, so that the phase reaches fpDone after an exception too,
    // with bSuccess already stored.
    fstFlashReport.iPhase = TFlashReport::fpDone;
}

void* TEPDNodeData::CBEFNFUpgradeFlash(void* lpTask) {
    auto* task = static_cast<TUpgradeTask*>(lpTask);
    try {
        if (task->fnDone)
            task->fnDone(this);
    } catch (...) {
        ShowDebugMessageM("[%s] [%s] : the flash operation's end was not counted.\n\r", "ERROR", fstDriveName.c_str());
    }
    // Outside the try block, so the task is freed even when fnDone throws.
    delete task;
    return nullptr;
}

bool TEPDNodeData::RecordBackup(const std::string& backup, uint32_t mode, uint32_t address, uint32_t flashSize) {
    TBackupRecord record;
    uint64_t length = 0;
    // Checksum and length are taken from the file as saved, not from the bytes in memory. The
    // record keeps the length in 32 bits, so a longer file is refused.
    if (!FileCRC32(backup, record.u32Crc, length) || length > 0xFFFFFFFFu)
        return false;
    record.u32PanelId = fu32PanelId;
    record.stDevicePath = DevicePath();
    record.stSignature = SignatureText(fstSystemInfo);
    record.u32FlashSize = flashSize;
    record.u32LutAddress = fstSystemInfo.u32WaveformAddr;
    record.stRegion = RegionName(mode);
    record.u32Address = address;
    record.u32Length = static_cast<uint32_t>(length);
    const std::string path = BackupRecordPath(backup);
    ShowDebugMessageM("[%s] : Write Backup Record (%s).\n\r", fstDriveName.c_str(), path.c_str());
    return WriteBackupRecord(path, record);
}

// An upgrade saves the old blocks and their record before it erases, so a failure up to that point
// leaves the flash as it was. A compare skips straight to the read-back. Phase and counters are
// updated on the way to show progress.
bool TEPDNodeData::UpgradeFlash(TUpgradeTask& task) {
    TFlashReport& report = fstFlashReport;
    report.u64Range = report.u64Saved = report.u64Erased = report.u64Written = report.u64Verified = 0;
    {
        std::lock_guard<std::mutex> lock(report.fstMutex);
        report.stBackup.clear();
        report.stWorkFile.clear();
        report.stMessage.clear();
    }
    // Takes fstMutex itself, so it must not be called with that lock held. It returns false so
    // that a caller can end with it directly.
    auto fail = [&](const std::string& work, const std::string& why) {
        std::lock_guard<std::mutex> lock(report.fstMutex);
        report.stWorkFile = work;
        report.stMessage = why;
        return false;
    };
    const std::string label = "[" + fstDriveName + "]";
    const bool compare = (task.u32Mode & UFM_COMPARE) != 0;
    const std::string op = GetOpModeString(task.u32Mode);
    bool ok = false;
    std::string work;
    if (!platform::regularFileExists(task.stPath)) {
        ShowDebugMessageM("%s : %s !! %s (%s).\n\r", label.c_str(), "Fail", "", "");
        return fail("", "the file is gone");
    }
    ShowDebugMessageM("%s : %s (%s) %s flash.\n\r", label.c_str(), op.c_str(), task.stPath.c_str(),
                      compare ? "with" : "To");
    std::vector<uint8_t> file;
    const bool loaded = LoadFile(task.stPath, file);
    const uint64_t S = file.size();
    const uint64_t A = task.u32Address;
    const std::string base = WorkBase(fstLogFolder, fstDriveName.empty() ? '_' : fstDriveName[0]);
    const std::string bak = base + ".Bak", emp = base + ".Emp", dat = base + ".Dat", tmp = base + ".Tmp";
    // Lives until the function returns, by whatever path. A compare never fills the claimed file,
    // so it is removed at the end.
    const TUnusedBackup unused{bak};
    std::string why;
    uint32_t B = 0, flashSize = 0;
    if (!loaded || S == 0) {
        work = bak;
        why = loaded ? "the file is empty" : "the file cannot be read";
    } else if (fstSystemInfo.u32Width == 0) {
        work = bak;
        why = "the panel's system information is missing";
    } else if (!FlashGeometry(B, flashSize)) {
        work = bak;
        why = "the flash geometry is unknown";
    } else {
        // Erasing works on whole blocks, so the range is widened to block edges: o is how far A
        // lies into its block, d is that block's start and u the length of the blocks touched.
        // With B 0x1000, A 0x1800 and S 0x1000, o is 0x800, d is 0x1000 and u is 0x3000 - 0x1000 =
        // 0x2000. FlashGeometry has ruled out a B of 0.
        const uint64_t o = A % B, d = A - o;
        const uint64_t u = uint64_t(B) * ((A + S + B - 1) / B) - d;
        // The second test matters when the flash size is not a multiple of the block size, since
        // the last block would then run past the end. Beyond this check the values fit in 32 bits,
        // which the casts rely on.
        if (A + S > flashSize || d + u > flashSize) {
            work = bak;
            why = "the range lies outside the flash";
        } else {
            report.u64Range = compare ? S : u;
            // Starts true so that a compare, which writes nothing, goes on to the read-back.
            bool written = true;
            if (!compare) {
                report.iPhase = TFlashReport::fpBackup;
                ShowDebugMessageM("%s : Read Current Flash To File (%s).\n\r", label.c_str(), bak.c_str());
                // The way back comes first: without a complete backup nothing is erased.
                if (!ApiReadFlash(bak, static_cast<uint32_t>(d), static_cast<uint32_t>(u))) {
                    written = false;
                    work = bak;
                    why = "the backup could not be read and saved whole";
                } else if (!RecordBackup(bak, task.u32Mode, static_cast<uint32_t>(d), flashSize)) {
                    // A backup that cannot say where it belongs could be restored onto another panel.
                    written = false;
                    work = BackupRecordPath(bak);
                    why = "the backup's record could not be saved";
                } else {
                    {
                        std::lock_guard<std::mutex> lock(report.fstMutex);
                        report.stBackup = bak;
                    }
                    report.iPhase = TFlashReport::fpErase;
                    ShowDebugMessageM("%s : Erase Flash.\n\r", label.c_str());
                    // Neither the return value nor an exception ends the operation here: the blank
                    // check below decides whether the erase worked.
                    try {
                        TProtect handle(&fstCSHandle);
                        EPDAPIEraseFlash(fhEPD, static_cast<int>(d), static_cast<int>(u));
                    } catch (...) {
                    }
                    report.u64Erased = u;
                    report.iPhase = TFlashReport::fpBlankCheck;
                    ShowDebugMessageM("%s : Read Blank Flash To File (%s).\n\r", label.c_str(), emp.c_str());
                    const bool blankRead = ApiReadFlash(emp, static_cast<uint32_t>(d), static_cast<uint32_t>(u));
                    ShowDebugMessageM("%s : Check Blank Flash.\n\r", label.c_str());
                    // Both tests are needed, as a short read can leave a file that holds nothing
                    // but 0xFF.
                    if (!blankRead || !TDumpTools::CheckDatas(emp, 0xFF)) {
                        written = false;
                        work = emp;
                        why = "the erased blocks are not blank; nothing was written";
                    } else {
                        report.iPhase = TFlashReport::fpWrite;
                        ShowDebugMessageM("%s : Write File to Flash.\n\r", label.c_str());
                        // The backup starts at d but the new file belongs at A, so it goes o bytes
                        // into the blocks, 0x800 in the example above. The bytes around it were
                        // erased as well and have to come from the backup.
                        if (!TDumpTools::MergeToFile(dat, task.stPath, bak, static_cast<uint32_t>(o))) {
                            written = false;
                            work = dat;
                            why = "the new blocks could not be made";
                        } else if (!ApiWriteFlash(dat, static_cast<uint32_t>(d), 0)) {
                            written = false;
                            work = dat;
                            why = "the write stopped short";
                        }
                    }
                }
            }
            if (written) {
                report.iPhase = TFlashReport::fpVerify;
                ShowDebugMessageM("%s : Read Current Flash To File (%s).\n\r", label.c_str(), tmp.c_str());
                work = tmp;
                // Reads just the S bytes from A, not the widened blocks, so that a whole read-back
                // is as long as the file it is compared with.
                const bool read = ApiReadFlash(tmp, static_cast<uint32_t>(A), static_cast<uint32_t>(S));
                // Only a whole read-back that equals the file is a success.
                ok = TDumpTools::CompareDatas(task.stPath, tmp) && read;
                if (!ok)
                    why = read ? "the flash differs from the file" : "the read-back stopped short";
            }
        }
    }
    ShowDebugMessageM("%s : %s !! %s (%s).\n\r", label.c_str(), ok ? "Success" : "Fail", op.c_str(), work.c_str());
    if (!ok)
        return fail(work, why);
    std::lock_guard<std::mutex> lock(report.fstMutex);
    report.stWorkFile = work;
    return true;
}

} // namespace panora
