/*
 * Models one shared wire on which transfers from different threads delay each other. A transfer
 * first adds its modelled cost to the counters, whether or not timing is on. With timing on, it
 * then reserves the next free stretch of wire and sleeps until its own completion. Only the wire
 * part moves the shared clock, so the host latency of one transfer can overlap the packets of the
 * next.
 */
#include "sim/Bus.h"

#include <sys/prctl.h>

#include <thread>

namespace sim {

Bus& Bus::shared() {
    static Bus bus;
    return bus;
}

void Bus::setTimingEnabled(bool on) {
    std::lock_guard<std::mutex> lock(mutex_);
    timing_ = on;
}

bool Bus::timingEnabled() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return timing_;
}

// Rounds up to whole packets, so 31 bytes cost as much wire as 512: 1 * 125000 / 13 = 9615 ns.
// Zero bytes cost none.
std::chrono::nanoseconds Bus::wireTime(uint32_t bytes) {
    const uint64_t packets = (bytes + kBulkPacketSize - 1) / kBulkPacketSize;
    return std::chrono::nanoseconds(packets * kMicroframe.count() / kPacketsPerMicroframe);
}

std::chrono::nanoseconds Bus::transferCost(uint32_t bytes) {
    return kTransferOverhead + wireTime(bytes);
}

void Bus::transfer(uint32_t bytes) {
    const auto wire = wireTime(bytes);
    std::chrono::steady_clock::time_point done;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ++counters_.transfers;
        counters_.bytes += bytes;
        counters_.modelledNanos += static_cast<uint64_t>((kTransferOverhead + wire).count());
        counters_.wireNanos += static_cast<uint64_t>(wire.count());
        if (!timing_)
            return;
        // The packets wait for the bus; the completion reaches the host a
        // latency after the last of them.
        const auto now = std::chrono::steady_clock::now();
        const auto start = freeAt_ > now ? freeAt_ : now;
        freeAt_ = start + wire;
        done = freeAt_ + kTransferOverhead;
        // The epoch value marks that no timed transfer has run since the last reset.
        if (spanEnd_ == std::chrono::steady_clock::time_point{})
            spanStart_ = now;
        if (done > spanEnd_)
            spanEnd_ = done;
        counters_.spanNanos = static_cast<uint64_t>((spanEnd_ - spanStart_).count());
    }
    // The default 50 us timer slack would stretch every modelled transfer.
    thread_local const bool precise = prctl(PR_SET_TIMERSLACK, 1UL, 0, 0, 0) == 0;
    (void)precise;
    // Sleeps with the lock released; holding it would keep other threads from queueing their
    // transfers meanwhile.
    std::this_thread::sleep_until(done);
}

void Bus::command() {
    std::lock_guard<std::mutex> lock(mutex_);
    ++counters_.commands;
}

BusCounters Bus::counters() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return counters_;
}

void Bus::resetCounters() {
    std::lock_guard<std::mutex> lock(mutex_);
    counters_ = BusCounters{};
    spanStart_ = spanEnd_ = std::chrono::steady_clock::time_point{};
}

} // namespace sim
