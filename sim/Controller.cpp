/*
 * Lays out a simulated display controller's memory, gives tests guarded access to its state, and
 * takes commands in through a fault gate. A command arrives at scsi(), which books its USB
 * transfers on the shared bus, or directly at execute(). There takePlannedFailure() decides
 * whether it is refused, run() carries it out under the mutex, and the update listener is called
 * once the mutex is free again. The fault setters only store countdowns, which later commands use
 * up. The mutex is not recursive, so a helper that is called with it held must not lock it again.
 */
#include "sim/Controller.h"

#include "sim/Bus.h"

#include <algorithm>
#include <cstring>
#include <sys/mman.h>
#include <unistd.h>

namespace sim {

namespace {

// The sum is formed in 64 bits and only the result is narrowed. For example, 1872 rounded to units
// of 32 gives (1872 + 31) / 32 = 59 units, so 1888.
uint32_t roundUp(uint64_t value, uint32_t unit) {
    return static_cast<uint32_t>((value + unit - 1) / unit * unit);
}

} // namespace

// With the default 1872 x 1404 panel, a row takes 1888 bytes and the picture 0x287280. The update
// buffer starts at 0x100000 and the image buffer at 0x390000, the next 64 KiB boundary after
// 0x387280. The image buffer takes 0x290000 bytes and ends at 0x620000, so memory_ gets 0x520000
// bytes plus 0x10000 spare.
VirtualController::VirtualController(ControllerConfig config) : config_(std::move(config)) {
    config_.width = std::clamp(config_.width, 1, 32768);
    config_.height = std::clamp(config_.height, 1, 32768);
    // systemInfoReply() copies exactly four bytes out of the signature, so any other length is
    // replaced here.
    if (config_.signature.size() != 4)
        config_.signature = "R7K2";
    const uint64_t alignedWidth = roundUp(static_cast<uint64_t>(config_.width), 32);
    const uint64_t pixels = alignedWidth * static_cast<uint64_t>(config_.height);
    constexpr uint32_t kAlign = 0x10000;

    // Update buffer, image buffer (also the flash staging area, so at least a
    // sector), colour buffer, and some free memory after them.
    if (config_.updateBufferBase == 0)
        config_.updateBufferBase = memoryBase_;
    if (config_.imageBufferBase == 0)
        config_.imageBufferBase = roundUp(config_.updateBufferBase + pixels, kAlign);
    const uint32_t imageSize = roundUp(std::max<uint64_t>(pixels, kFlashSectorSize), kAlign);
    if (config_.colour && config_.colourBufferSize == 0)
        config_.colourBufferSize = static_cast<uint32_t>(static_cast<uint64_t>(config_.width) * config_.height * 2);
    if (!config_.colour)
        config_.colourBufferSize = 0;
    colourBase_ = config_.colour ? roundUp(uint64_t(config_.imageBufferBase) + imageSize, kAlign) : 0;
    // Until this line memoryBase_ is the default place of the update buffer; from here on it is
    // the address of memory_[0], which mem() subtracts. It has to be the lower of the two bases,
    // as a configuration may put the image buffer first.
    memoryBase_ = std::min(config_.updateBufferBase, config_.imageBufferBase);
    uint64_t end =
        std::max<uint64_t>(uint64_t(config_.updateBufferBase) + pixels, uint64_t(config_.imageBufferBase) + imageSize);
    if (config_.colour)
        end = std::max<uint64_t>(end, uint64_t(colourBase_) + config_.colourBufferSize);
    // The resize leaves the pages untouched, because the ZeroPages allocator hands out calloc
    // memory and constructs nothing over it.
    memory_.resize(roundUp(end - memoryBase_, kAlign) + kAlign);
    registers_[kRegPitchValue] = static_cast<uint32_t>(config_.width);
    registers_[kRegDefaultGrey] = 0x0000FF00; // black text on white paper
}

std::vector<uint8_t> VirtualController::systemInfoReply() const {
    std::vector<uint8_t> reply(kSystemInfoLength, 0);
    auto put = [&reply](size_t offset, uint32_t value) {
        for (int i = 0; i < 4; ++i)
            reply[offset + i] = static_cast<uint8_t>(value >> (24 - 8 * i));
    };
    // Every word travels big-endian and the host turns each into host order;
    // the signature then reads as its four characters in memory, so on the
    // wire it is the word whose little-endian bytes spell them.
    uint32_t signature = 0;
    // On a little-endian host "R7K2" loads as 0x324B3752, and put() sends it as 32 4B 37 52. A
    // host that swaps the word gets the characters back in order.
    std::memcpy(&signature, config_.signature.data(), 4);
    put(8, signature);
    put(12, config_.protocolVersion);
    put(16, config_.reportedWidth ? config_.reportedWidth : static_cast<uint32_t>(config_.width));
    put(20, config_.reportedHeight ? config_.reportedHeight : static_cast<uint32_t>(config_.height));
    put(24, config_.updateBufferBase);
    put(28, config_.imageBufferBase);
    put(36, config_.modeCount);
    // The eight counts fill bytes 40 to 71, right up to the next field. Offsets that no put()
    // covers, such as 32 to 35, stay zero.
    for (size_t i = 0; i < config_.frameCounts.size(); ++i)
        put(40 + 4 * i, config_.frameCounts[i]);
    put(72, config_.imageBufferCount);
    put(76, config_.lutFlashAddress);
    put(80, config_.a2ModeIndex);
    put(84, config_.multiPanelIndex);
    put(88, config_.runType);
    put(92, config_.lotNumber);
    return reply;
}

void VirtualController::replyWith(uint8_t subCommand, std::vector<uint8_t> bytes) {
    std::lock_guard<std::mutex> lock(mutex_);
    replies_[subCommand] = std::move(bytes);
}

// The sums are 64-bit, so an address near 0xFFFFFFFF plus a length cannot wrap round and pass. An
// empty range passes even at the very end of the memory. Callers must check here before they use
// mem(), which does no check of its own.
bool VirtualController::memoryRange(uint32_t address, uint32_t length) const {
    return address >= memoryBase_ && uint64_t(address) + length <= uint64_t(memoryBase_) + memory_.size();
}

bool VirtualController::readMemory(uint32_t address, void* out, uint32_t length) const {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!memoryRange(address, length))
        return false;
    if (length) // an empty range may come with no buffer at all
        std::memcpy(out, mem(address), length);
    return true;
}

bool VirtualController::writeMemory(uint32_t address, const void* in, uint32_t length) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!memoryRange(address, length))
        return false;
    if (length)
        std::memcpy(mem(address), in, length);
    return true;
}

// Takes no lock, since reg() and regLocked() call it with the mutex already held.
uint32_t VirtualController::statusRegister() const {
    return config_.signature == "R7K6" ? kRegStatusR7K6 : kRegStatus;
}

// The caller holds the mutex. Reading the status register uses up one busy poll: with busyPolls_
// at 2, two reads answer busy and the third answers 0. Registers that were never set read as 0.
uint32_t VirtualController::regLocked(uint32_t address) {
    if (address == statusRegister()) {
        if (busyPolls_ > 0) {
            --busyPolls_;
            return kStatusBusy;
        }
        return 0;
    }
    auto it = registers_.find(address);
    return it == registers_.end() ? 0 : it->second;
}

// Unlike regLocked(), this leaves the busy count alone, so a test can look at the status without
// shortening the wait that a command sees.
uint32_t VirtualController::reg(uint32_t address) const {
    std::lock_guard<std::mutex> lock(mutex_);
    if (address == statusRegister())
        return busyPolls_ > 0 ? kStatusBusy : 0;
    auto it = registers_.find(address);
    return it == registers_.end() ? 0 : it->second;
}

void VirtualController::setReg(uint32_t address, uint32_t value) {
    std::lock_guard<std::mutex> lock(mutex_);
    registers_[address] = value;
}

size_t VirtualController::heldBytes() const {
    std::lock_guard<std::mutex> lock(mutex_);
    // The picture's size is read directly, not through pictureData(), which would allocate the
    // picture just to measure it.
    size_t held = flash_.size() + picture_.size() + colourPicture_.size();
    for (const auto& [_, bytes] : panelBus_)
        held += bytes.size();
    // Untouched pages of the zeroed memory are not resident: counted by the kernel.
    const auto page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
    // mincore() accepts only a page-aligned start, so the range is widened down to the page
    // boundary. The first and last pages count whole even if the memory covers just part of them.
    const auto begin = reinterpret_cast<uintptr_t>(memory_.data()) / page * page;
    const uintptr_t end = reinterpret_cast<uintptr_t>(memory_.data() + memory_.size());
    std::vector<unsigned char> resident((end - begin + page - 1) / page);
    // The lowest bit of each entry says whether that page is resident. If the call fails, the
    // controller's memory adds nothing to the total.
    if (!memory_.empty() && mincore(reinterpret_cast<void*>(begin), end - begin, resident.data()) == 0)
        for (unsigned char r : resident)
            held += (r & 1) ? page : 0;
    return held;
}

// Flash that was never written has no storage and reads as 0xFF, the erased value. The range is
// the caller's to check.
void VirtualController::copyFromFlash(uint8_t* out, uint32_t address, uint32_t length) const {
    if (flash_.empty())
        std::memset(out, 0xFF, length);
    else
        std::memcpy(out, flash_.data() + address, length);
}

bool VirtualController::readFlash(uint32_t address, void* out, uint32_t length) const {
    std::lock_guard<std::mutex> lock(mutex_);
    if (uint64_t(address) + length > kFlashSize)
        return false;
    copyFromFlash(static_cast<uint8_t*>(out), address, length);
    return true;
}

bool VirtualController::writeFlashRaw(uint32_t address, const void* in, uint32_t length) {
    std::lock_guard<std::mutex> lock(mutex_);
    // The check comes before flashData(), so a refused write does not allocate the 4 MiB of flash.
    if (uint64_t(address) + length > kFlashSize)
        return false;
    std::memcpy(flashData() + address, in, length);
    return true;
}

int8_t VirtualController::temperature() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return temperature_;
}

bool VirtualController::pmicOn() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return pmicOn_;
}

uint16_t VirtualController::pmicValue() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return pmicValue_;
}

uint8_t VirtualController::scenarioSubMode() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return scenarioSubMode_;
}

std::vector<DrawLine> VirtualController::drawLines() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return drawLines_;
}

std::vector<UpdateRecord> VirtualController::updates() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return updates_;
}

Counters VirtualController::counters() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return counters_;
}

std::vector<uint8_t> VirtualController::picture() const {
    std::lock_guard<std::mutex> lock(mutex_);
    // This may allocate the white picture on first use although the method is const, so it needs
    // the lock like a write does.
    return pictureData();
}

std::vector<uint8_t> VirtualController::colourPicture() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return colourPicture_;
}

bool VirtualController::hasColourPicture() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return colourShown_;
}

void VirtualController::setPngOutput(const std::string& path, bool afterEveryUpdate) {
    std::lock_guard<std::mutex> lock(mutex_);
    config_.pngPath = path;
    config_.pngAfterEveryUpdate = afterEveryUpdate;
}

bool VirtualController::savePng(const std::string& path) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return savePngLocked(path.empty() ? config_.pngPath : path);
}

void VirtualController::failNext(uint8_t subCommand, int count, DWORD error, int skip) {
    std::lock_guard<std::mutex> lock(mutex_);
    // A new plan replaces the earlier one for the same sub-command, and a count of 0 cancels it.
    // ERROR_SUCCESS cancels too, because takePlannedFailure() returns that value to mean no
    // failure.
    if (count <= 0 || error == ERROR_SUCCESS)
        planned_.erase(subCommand);
    else
        planned_[subCommand] = Planned{count, error, std::max(skip, 0)};
}

void VirtualController::eraseLeavesByte(int count) {
    std::lock_guard<std::mutex> lock(mutex_);
    eraseLeavesByte_ = std::max(count, 0);
}

void VirtualController::corruptFlashReads(int count, int skip) {
    std::lock_guard<std::mutex> lock(mutex_);
    corruptFlashReads_ = std::max(count, 0);
    corruptFlashSkip_ = std::max(skip, 0);
}

void VirtualController::removeAtCommandOf(uint8_t subCommand, int n) {
    std::lock_guard<std::mutex> lock(mutex_);
    removeOnSub_ = subCommand;
    removeOnSubCountdown_ = std::max(n, 0);
}

void VirtualController::colourBusyFor(int tries) {
    std::lock_guard<std::mutex> lock(mutex_);
    colourBusy_ = std::max(tries, 0);
}

void VirtualController::statusBusyFor(int polls) {
    std::lock_guard<std::mutex> lock(mutex_);
    busyPolls_ = std::max(polls, 0);
}

void VirtualController::removeAtCommand(int n) {
    std::lock_guard<std::mutex> lock(mutex_);
    removeCountdown_ = std::max(n, 0);
}

void VirtualController::removeNow() {
    std::lock_guard<std::mutex> lock(mutex_);
    removed_ = true;
}

bool VirtualController::removed() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return removed_;
}

void VirtualController::setUpdateListener(std::function<void(const UpdateRecord&)> listener) {
    std::lock_guard<std::mutex> lock(mutex_);
    updateListener_ = std::move(listener);
}

// Removal is settled first and wins over a planned failure. With failNext(s, 2, e, 1), the first
// command s passes on the skip, the next two fail with e, and the fourth passes because the plan
// is erased. Commands refused by a plan still count towards removeAtCommand().
DWORD VirtualController::takePlannedFailure(uint8_t subCommand) {
    std::lock_guard<std::mutex> lock(mutex_);
    admitted_ = false;
    // The count drops before the test, so n = 1 already removes the device at this command.
    if (removeCountdown_ > 0 && --removeCountdown_ == 0)
        removed_ = true;
    if (removeOnSubCountdown_ > 0 && subCommand == removeOnSub_ && --removeOnSubCountdown_ == 0)
        removed_ = true;
    if (removed_)
        return kGoneVolumeError;
    auto it = planned_.find(subCommand);
    if (it != planned_.end() && it->second.skip > 0) {
        --it->second.skip;
    } else if (it != planned_.end()) {
        DWORD error = it->second.error;
        if (--it->second.count == 0)
            planned_.erase(it);
        ++counters_.failedCommands;
        return error;
    }
    admitted_ = true;
    return ERROR_SUCCESS;
}

Result VirtualController::execute(const uint8_t* cdb, Direction direction, uint8_t* data, uint32_t length) {
    bool admitted;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // The admission is good for one command. Without it, a face that had asked
        // takePlannedFailure() itself would have its command counted twice against the countdowns.
        admitted = admitted_;
        admitted_ = false;
    }
    if (!admitted) {
        // Vendor commands start with 0xFE and carry their sub-command in byte 6; the rest, and a
        // null CDB, are matched against faults planned for sub-command 0.
        const uint8_t sub = cdb && cdb[0] == 0xFE ? cdb[6] : 0;
        if (DWORD error = takePlannedFailure(sub))
            return Result{error, 0};
        std::lock_guard<std::mutex> lock(mutex_);
        // The call above has just admitted a command, and that is this one. Left set, the flag
        // would let the next command past its planned faults.
        admitted_ = false;
    }
    if (!cdb || (length > 0 && !data))
        return Result{ERROR_INVALID_PARAMETER, 0};
    UpdateRecord shown{};
    std::function<void(const UpdateRecord&)> listener;
    Result result;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Checked again because the lock was released after admission, and removeNow() may have
        // run on another thread in between.
        if (removed_)
            return Result{kGoneVolumeError, 0};
        const size_t updatesBefore = updates_.size();
        result = run(cdb, direction, data, length);
        // Commands refused before this point are not counted here, though a planned failure raises
        // failedCommands. That total can therefore exceed the number of commands.
        ++counters_.commands;
        if (!result.ok())
            ++counters_.failedCommands;
        else if (direction == Direction::In)
            counters_.bytesIn += result.transferred;
        else
            counters_.bytesOut += result.transferred;
        if (updates_.size() != updatesBefore) {
            shown = updates_.back();
            listener = updateListener_;
        }
    }
    // The record and the listener were copied under the lock and are used after its release, so
    // the listener may call picture() or savePng() without deadlock.
    if (listener)
        listener(shown);
    return result;
}

Result VirtualController::scsi(const uint8_t* cdb, Direction direction, uint8_t* data, uint32_t length) {
    // A volume is a USB mass-storage device too: wrapper, data, status.
    Bus& bus = Bus::shared();
    bus.command();
    bus.transfer(31);
    Result result = execute(cdb, direction, data, length);
    // A failed command moves no data but still gets its status wrapper. A good 512-byte read books
    // 31 + 512 + 13 = 556 bytes in three transfers, a failed one 44 bytes in two.
    if (length > 0 && result.ok())
        bus.transfer(result.transferred);
    bus.transfer(13);
    return result;
}

} // namespace sim
