// A software display controller: the whole vendor command set over a model
// of system information, controller memory, registers, flash, temperature,
// PMIC, scenarios, line drawing, the colour algorithm and the panel itself.
// It is the peer of every test and stands in for hardware in the programs.
#pragma once

#include "platform/Winapi.h"

#include <array>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <new>
#include <string>
#include <utility>
#include <vector>

namespace sim {

// Registers whose meaning the library relies on.
constexpr uint32_t kRegStatus = 0x18001224;       // 0 ready, 0x7FFF while updating
constexpr uint32_t kRegStatusR7K6 = 0x180013D8;   // the same on the second signature
constexpr uint32_t kRegPitchControl = 0x18001138; // bits 0x60000: one bit per pixel
constexpr uint32_t kPitchBits = 0x60000;
constexpr uint32_t kRegPitchValue = 0x1800124C;   // row stride: pixels, or 32-pixel units
constexpr uint32_t kRegDefaultGrey = 0x18001250;  // fg bits 0-7, bg bits 8-15
constexpr uint32_t kRegSourceFormat = 0x180011C0; // bit 22
constexpr uint16_t kStatusBusy = 0x7FFF;

// Flash geometry the library assumes: 0x8000-byte write units, four to a
// sector, 32 sectors.
constexpr uint32_t kFlashWriteUnit = 0x8000;
constexpr uint32_t kFlashSectorSize = 0x20000;
constexpr uint32_t kFlashSize = 0x400000;

constexpr uint32_t kMaxDataPhase = 64512;
constexpr uint32_t kSystemInfoLength = 112;

enum class Direction { None, In, Out };

// Zeroed memory as the kernel hands it out, untouched until written: a
// controller's RAM costs nothing until a picture lands in it.
template <class T> struct ZeroPages {
    using value_type = T;
    ZeroPages() = default;
    template <class U> ZeroPages(const ZeroPages<U>&) noexcept {}
    T* allocate(size_t n) {
        void* p = std::calloc(n, sizeof(T));
        if (!p)
            throw std::bad_alloc();
        return static_cast<T*>(p);
    }
    void deallocate(T* p, size_t) noexcept { std::free(p); }
    template <class U> void construct(U*) noexcept {} // zero already
    template <class U, class... Args> void construct(U* p, Args&&... args) {
        ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
    template <class U> bool operator==(const ZeroPages<U>&) const noexcept { return true; }
};

struct Result {
    DWORD error = ERROR_SUCCESS; // Windows code; 0 when the command was carried out
    uint32_t transferred = 0;    // bytes of the data phase actually moved
    bool ok() const { return error == ERROR_SUCCESS; }
};

struct ControllerConfig {
    int width = 1872;
    int height = 1404;
    std::string signature = "R7K2"; // or "R7K6"
    uint32_t protocolVersion = 0x00010002;
    uint32_t modeCount = 8;
    std::array<uint32_t, 8> frameCounts{};
    uint32_t imageBufferCount = 1;
    uint32_t lutFlashAddress = 0x00300000;
    uint32_t a2ModeIndex = 6;
    uint32_t multiPanelIndex = 0; // low 16: index (<64) or x offset; high 16: y offset
    uint32_t runType = 0;
    uint32_t lotNumber = 0;
    bool colour = false;                  // the colour algorithm answers
    std::string inquiryRevision = "1.00"; // the INQUIRY revision the volume reports
    uint32_t colourBufferSize = 0;        // 0: width x height x 2
    int busyPollsPerUpdate = 0;           // status reads that answer busy after each update
    // A controller that claims a panel size it does not have (0: the real one).
    uint32_t reportedWidth = 0;
    uint32_t reportedHeight = 0;
    std::string pngPath; // where savePng() writes by default
    // The greys the glass shows for codes 0, 17, ..., 255 (16 values); the
    // PNG renders each byte's code as its level. Empty: the bytes as they are.
    std::vector<uint8_t> greyLevels;
    bool pngAfterEveryUpdate = false;
    // Memory map; 0 lets the controller lay it out after the panel size.
    uint32_t updateBufferBase = 0;
    uint32_t imageBufferBase = 0;
};

// Display updates a controller remembers (the latest ones).
constexpr size_t kUpdateHistory = 4096;

struct UpdateRecord {
    uint32_t address;
    uint32_t mode;
    int x, y, width, height;
    uint32_t engine;
    bool oneBit;
};

struct DrawLine {
    int32_t a1, a2, a3, a4, a5, a6;
};

struct Counters {
    uint64_t commands = 0;
    uint64_t failedCommands = 0;
    uint64_t bytesIn = 0;  // data phases device to host
    uint64_t bytesOut = 0; // data phases host to device
    uint64_t updates = 0;
};

class VirtualController {
public:
    explicit VirtualController(ControllerConfig config = {});

    // One command: 16-byte CDB, the direction and length of its data phase.
    // A malformed or unknown command is refused with an error and touches
    // nothing; the data of an in phase is written only within `length`.
    Result execute(const uint8_t* cdb, Direction direction, uint8_t* data, uint32_t length);
    // The error a command with this sub-command meets before it runs (a
    // planned failure or a vanished device), consuming the fault; 0 if none,
    // and then the next execute() is admitted without asking again. Faces
    // that must refuse a command before its data phase ask this first.
    DWORD takePlannedFailure(uint8_t subCommand);
    // The SCSI face: execute() with the command's transfers on the modelled bus.
    Result scsi(const uint8_t* cdb, Direction direction, uint8_t* data, uint32_t length);

    const ControllerConfig& config() const { return config_; }
    int width() const { return config_.width; }
    int height() const { return config_.height; }
    uint32_t memoryBase() const { return memoryBase_; }
    uint32_t memorySize() const { return static_cast<uint32_t>(memory_.size()); }
    uint32_t imageBufferBase() const { return config_.imageBufferBase; }
    uint32_t updateBufferBase() const { return config_.updateBufferBase; }
    uint32_t colourBufferBase() const { return colourBase_; }
    uint32_t colourBufferSize() const { return config_.colourBufferSize; }
    uint32_t statusRegister() const;
    // The 112-byte reply of the get-system-information command.
    std::vector<uint8_t> systemInfoReply() const;

    // Model access for tests and tools; ranges outside the model give false.
    bool readMemory(uint32_t address, void* out, uint32_t length) const;
    bool writeMemory(uint32_t address, const void* in, uint32_t length);
    uint32_t reg(uint32_t address) const;
    void setReg(uint32_t address, uint32_t value);
    bool readFlash(uint32_t address, void* out, uint32_t length) const;
    bool writeFlashRaw(uint32_t address, const void* in, uint32_t length);
    int8_t temperature() const;
    bool pmicOn() const;
    uint16_t pmicValue() const;
    uint8_t scenarioSubMode() const;
    std::vector<DrawLine> drawLines() const;
    // The display updates in order, the latest kUpdateHistory at most.
    std::vector<UpdateRecord> updates() const;
    Counters counters() const;

    // The panel's visible picture: grey, one byte per pixel, row-major.
    std::vector<uint8_t> picture() const;
    // The memory this controller holds in the host: the resident pages of its
    // own memory, its flash once written, and what its panel shows.
    size_t heldBytes() const;
    // The colour picture (RGB, 3 bytes per pixel) once a colour transform ran.
    std::vector<uint8_t> colourPicture() const;
    bool hasColourPicture() const;
    // PNG of the visible picture (colour when a transform ran); empty path:
    // the configured one.
    bool savePng(const std::string& path = {}) const;
    void setPngOutput(const std::string& path, bool afterEveryUpdate);

    // Faults on demand.
    // After `skip` more commands of it pass, the next `count` fail.
    void failNext(uint8_t subCommand, int count, DWORD error, int skip = 0);
    // The next `count` erases leave a zero byte in the middle of their range.
    void eraseLeavesByte(int count);
    // After `skip` more flash reads pass, the next `count` hand back their
    // first byte changed.
    void corruptFlashReads(int count, int skip = 0);
    // The device vanishes at the n-th command (1: the next) with this sub-command.
    void removeAtCommandOf(uint8_t subCommand, int n);
    void colourBusyFor(int tries);
    void statusBusyFor(int polls);
    // The device vanishes when its n-th command from now arrives (1: the next).
    void removeAtCommand(int n);
    void removeNow();
    bool removed() const;
    // Every later reply to INQUIRY (sub-command 0) or to the system
    // information (0x80) carries these bytes instead, cut or padded with
    // zeros to the length asked: a controller that answers nonsense.
    void replyWith(uint8_t subCommand, std::vector<uint8_t> bytes);

    // Called after every display update (the panel changed).
    void setUpdateListener(std::function<void(const UpdateRecord&)> listener);

private:
    struct Planned {
        int count;
        DWORD error;
        int skip;
    };

    Result run(const uint8_t* cdb, Direction direction, uint8_t* data, uint32_t length);
    Result systemInfo(Direction direction, uint8_t* data, uint32_t length);
    Result memoryAccess(const uint8_t* cdb, bool read, Direction direction, uint8_t* data, uint32_t length);
    Result registerAccess(const uint8_t* cdb, bool read, Direction direction, uint8_t* data, uint32_t length);
    Result registerBatch(uint8_t sub, Direction direction, uint8_t* data, uint32_t length);
    Result panelBus(const uint8_t* cdb, bool read, Direction direction, uint8_t* data, uint32_t length);
    Result displayArea(Direction direction, const uint8_t* data, uint32_t length);
    Result flashErase(Direction direction, const uint8_t* data, uint32_t length);
    Result flashTransfer(bool toFlash, Direction direction, const uint8_t* data, uint32_t length);
    Result loadImageArea(Direction direction, const uint8_t* data, uint32_t length);
    Result fastLoad(const uint8_t* cdb, Direction direction, const uint8_t* data, uint32_t length);
    Result temperatureCommand(const uint8_t* cdb, Direction direction, uint8_t* data, uint32_t length);
    Result scenario(const uint8_t* cdb, Direction direction, uint8_t* data, uint32_t length);
    Result drawLine(Direction direction, const uint8_t* data, uint32_t length);
    Result colourAlgorithm(const uint8_t* cdb, Direction direction, uint8_t* data, uint32_t length);
    Result inquiry(Direction direction, uint8_t* data, uint32_t length);

    bool memoryRange(uint32_t address, uint32_t length) const;
    bool givenReply(uint8_t subCommand, uint8_t* data, uint32_t length) const;
    uint8_t* mem(uint32_t address) { return memory_.data() + (address - memoryBase_); }
    const uint8_t* mem(uint32_t address) const { return memory_.data() + (address - memoryBase_); }
    uint32_t regLocked(uint32_t address);
    bool render(const UpdateRecord& update);
    bool colourTransform(int x, int y, int w, int h);
    bool savePngLocked(const std::string& path) const;

    ControllerConfig config_;
    mutable std::mutex mutex_; // guards everything below
    uint32_t memoryBase_ = 0x00100000;
    uint32_t colourBase_ = 0;
    std::vector<uint8_t, ZeroPages<uint8_t>> memory_;
    std::map<uint32_t, uint32_t> registers_;
    // Erased flash, made on its first write: most controllers only ever have
    // their version block read, and a wall of them would hold megabytes of 0xFF.
    std::vector<uint8_t> flash_;
    uint8_t* flashData() {
        if (flash_.empty())
            flash_.assign(kFlashSize, 0xFF);
        return flash_.data();
    }
    void copyFromFlash(uint8_t* out, uint32_t address, uint32_t length) const;
    std::vector<uint32_t> batchAddresses_;
    std::map<uint32_t, std::vector<uint8_t>> panelBus_;
    int8_t temperature_ = 25;
    bool pmicOn_ = false;
    uint16_t pmicValue_ = 0;
    uint8_t scenarioSubMode_ = 0;
    std::vector<DrawLine> drawLines_;
    std::vector<UpdateRecord> updates_;
    std::map<uint8_t, std::vector<uint8_t>> replies_; // replyWith
    // What the panel shows, white until the first update; made on first use.
    mutable std::vector<uint8_t> picture_;
    std::vector<uint8_t>& pictureData() const {
        if (picture_.empty())
            picture_.assign(static_cast<size_t>(config_.width) * config_.height, 0xFF);
        return picture_;
    }
    std::vector<uint8_t> colourPicture_;
    bool colourShown_ = false;
    bool colourPending_ = false; // a transform waits for its display update
    uint32_t modeValue_ = 0;     // last mode-change value
    int busyPolls_ = 0;
    int colourBusy_ = 0;
    std::map<uint8_t, Planned> planned_;
    int removeCountdown_ = 0;
    int eraseLeavesByte_ = 0;
    int corruptFlashReads_ = 0;
    int corruptFlashSkip_ = 0;
    uint8_t removeOnSub_ = 0;
    int removeOnSubCountdown_ = 0;
    bool removed_ = false;
    bool admitted_ = false;
    Counters counters_;
    std::function<void(const UpdateRecord&)> updateListener_;
};

// Windows codes with which a vanished controller answers.
constexpr DWORD kGoneVolumeError = ERROR_FILE_NOT_FOUND; // what the engine reads as "controller gone"
constexpr DWORD kGoneUsbError = ERROR_DEVICE_NOT_CONNECTED;

} // namespace sim
