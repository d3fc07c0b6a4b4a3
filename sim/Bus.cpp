#include "sim/Bus.h"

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

std::chrono::nanoseconds Bus::transferCost(uint32_t bytes) {
    const uint64_t packets = (bytes + kBulkPacketSize - 1) / kBulkPacketSize;
    return kTransferOverhead + std::chrono::nanoseconds(packets * kMicroframe.count() / kPacketsPerMicroframe);
}

void Bus::transfer(uint32_t bytes) {
    const auto cost = transferCost(bytes);
    std::chrono::steady_clock::time_point done;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ++counters_.transfers;
        counters_.bytes += bytes;
        counters_.modelledNanos += static_cast<uint64_t>(cost.count());
        if (!timing_)
            return;
        const auto now = std::chrono::steady_clock::now();
        const auto start = freeAt_ > now ? freeAt_ : now;
        done = start + cost;
        freeAt_ = done;
    }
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
}

} // namespace sim
