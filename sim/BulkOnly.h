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
    struct State; // in the source file

public:
    explicit BulkOnlyFace(std::shared_ptr<VirtualController> controller, uint16_t maxPacketSize = 512);

    VirtualController& controller() { return *controller_; }
    std::shared_ptr<VirtualController> sharedController() const { return controller_; }
    uint16_t maxPacketSize() const { return maxPacketSize_; }

    // One transfer on a pipe, waited for. A write takes all bytes or fails; a
    // read returns at most `length` bytes and never runs past the end of a
    // stage (a short transfer ends it). A protocol error halts the pipe until
    // clearHalt: a read when the device has nothing to send is one.
    Result write(uint8_t pipe, const uint8_t* data, uint32_t length);
    Result read(uint8_t pipe, uint8_t* data, uint32_t length);

    // A transfer the host queued, as a host controller holds it: the device
    // takes a pipe's transfers in the order they were queued, behind the
    // ones waited for. A queued write is taken at once. A queued read waits
    // while the device has nothing to send (before a command, or while
    // data-out bytes are due: its IN tokens are answered NAK) and is taken
    // once the device has data or its status wrapper; a halted pipe or a
    // vanished device fails it then.
    class Transfer {
    public:
        ~Transfer(); // one the device has not taken is cancelled
        Transfer(const Transfer&) = delete;
        Transfer& operator=(const Transfer&) = delete;
        // Until its completion has reached the host (with timing on, a
        // latency after its last packet) or the deadline; true once completed.
        bool wait(std::chrono::steady_clock::time_point deadline);
        // One the device has not taken ends without effect, failed with
        // ERROR_OPERATION_ABORTED; one it has taken completes as it would.
        void cancel();
        bool completed() const;
        Result result() const; // once completed
        // Refused at once (the device is gone, a wrong pipe): never queued.
        bool refused() const { return !job_; }

    private:
        friend class BulkOnlyFace;
        struct Job;
        Transfer(BulkOnlyFace& face, std::shared_ptr<Job> job, Result refusal);
        std::shared_ptr<VirtualController> controller_;
        std::shared_ptr<State> state_;
        std::shared_ptr<Job> job_;
        Result refusal_;
    };
    // Queues a transfer and returns at once. A read still waiting after
    // `timeout` fails with ERROR_SEM_TIMEOUT (0: it waits for ever).
    std::unique_ptr<Transfer> submit(uint8_t pipe, uint8_t* data, uint32_t length,
                                     std::chrono::milliseconds timeout = std::chrono::milliseconds(0));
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

    // The next `count` data stages stall: once `afterBytes` of the stage have
    // moved the device halts its pipe, failing that transfer with what it
    // moved, and the exchange is void.
    void stallDataStage(int count, uint32_t afterBytes);
    // The next `count` data-in stages end after `bytes` (when fewer than
    // announced): the device sends a short packet, then a passed status
    // wrapper whose residue is the rest.
    void shortDataIn(int count, uint32_t bytes);
    // The next `count` status wrappers come cut to `bytes` (0: an empty packet).
    void shortCsw(int count, uint32_t bytes);
    // The next `count` status wrappers are these bytes (the first 13; fewer
    // make a short packet), with the exchange's tag put in bytes 4-7 when
    // `echoTag` is set and there are eight bytes or more.
    void cswWith(int count, std::vector<uint8_t> bytes, bool echoTag);
    // The controller vanishes at that point of its next exchange.
    enum class Vanish { Never, AtWrapper, InDataStage, AtStatus };
    void vanishAt(Vanish point);

    // Every transfer on the face from now on, in the order the device took
    // them (a cancelled one where it was cancelled).
    struct TransferRecord {
        uint8_t pipe;
        uint32_t length; // asked for
        uint32_t moved;
        bool ok;
        // When the host queued it, when its packets went on the wire (with
        // timing off: when the device took it) and when its completion
        // reached the host (with timing off: the same moment).
        std::chrono::steady_clock::time_point queued, start, end;
        bool cancelled = false; // ended by the host before the device took it
    };
    void recordTransfers(bool on); // clears the record
    std::vector<TransferRecord> transfers() const;

private:
    Result wait(std::unique_ptr<Transfer> transfer);
    std::unique_ptr<Transfer> queue(uint8_t pipe, uint8_t* data, uint32_t length, bool waited,
                                    std::chrono::milliseconds timeout);
    std::shared_ptr<VirtualController> controller_;
    uint16_t maxPacketSize_;
    std::shared_ptr<State> state_;
};

} // namespace sim
