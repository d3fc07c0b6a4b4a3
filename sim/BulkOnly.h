// The USB face of a virtual controller: a device with one bulk OUT and one
// bulk IN pipe speaking the mass-storage bulk-only transport. The host writes
// the 31-byte command wrapper and any data-out bytes to OUT, and reads data-in
// bytes and the 13-byte status wrapper from IN.
#pragma once

#include "sim/Controller.h"

#include <chrono>
#include <memory>
#include <vector>

namespace sim {

constexpr uint8_t kPipeOut = 0x01;
constexpr uint8_t kPipeIn = 0x81;
constexpr uint32_t kCbwLength = 31;
constexpr uint32_t kCswLength = 13;
constexpr uint32_t kCbwSignature = 0x43425355; // "USBC"
constexpr uint32_t kCswSignature = 0x53425355; // "USBS"

class BulkOnlyFace {
public:
    explicit BulkOnlyFace(std::shared_ptr<VirtualController> controller, uint16_t maxPacketSize = 512);

    VirtualController& controller() { return *controller_; }
    std::shared_ptr<VirtualController> sharedController() const { return controller_; }
    uint16_t maxPacketSize() const { return maxPacketSize_; }

    // One transfer on a pipe. A write takes all bytes or fails; a read returns
    // at most `length` bytes and never runs past the end of a stage (a short
    // transfer ends it). A protocol error halts the pipe until clearHalt.
    Result write(uint8_t pipe, const uint8_t* data, uint32_t length);
    Result read(uint8_t pipe, uint8_t* data, uint32_t length);
    bool clearHalt(uint8_t pipe);
    bool halted(uint8_t pipe) const;

    // Faults on demand.
    void wrongCswTag(int count);
    void wrongCswSignature(int count);
    void stall(uint8_t pipe);
    // The next transfers on that pipe (0: on either) fail without effect.
    void failNextTransfers(int count, DWORD error, uint8_t pipe = 0);
    // The next transfers of data stages fail, each after moving up to
    // `movedFirst` bytes.
    void failDataStageTransfers(int count, DWORD error, uint32_t movedFirst);

    // The next `count` status wrappers come cut to `bytes` (0: an empty packet).
    void shortCsw(int count, uint32_t bytes);
    // The next `count` status wrappers are these bytes (the first 13; fewer
    // make a short packet), with the exchange's tag put in bytes 4-7 when
    // `echoTag` is set and there are eight bytes or more.
    void cswWith(int count, std::vector<uint8_t> bytes, bool echoTag);
    // The controller vanishes at that point of its next exchange.
    enum class Vanish { Never, AtWrapper, InDataStage, AtStatus };
    void vanishAt(Vanish point);

    // Every transfer on the face from now on, in the order they ended.
    struct TransferRecord {
        uint8_t pipe;
        uint32_t length; // asked for
        uint32_t moved;
        bool ok;
        std::chrono::steady_clock::time_point start, end;
    };
    void recordTransfers(bool on); // clears the record
    std::vector<TransferRecord> transfers() const;

private:
    void note(uint8_t pipe, uint32_t length, const Result& result, std::chrono::steady_clock::time_point start);
    // Implementation state lives in the source file.
    struct State;
    std::shared_ptr<VirtualController> controller_;
    uint16_t maxPacketSize_;
    std::shared_ptr<State> state_;
};

} // namespace sim
