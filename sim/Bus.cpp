#include "sim/Bus.h"

#include <sys/prctl.h>

#include <algorithm>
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

void Bus::setNakPolls(unsigned perMicroframe) {
    std::lock_guard<std::mutex> lock(mutex_);
    nakPolls_ = perMicroframe;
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

Bus::Booking Bus::book(uint32_t bytes, const Ahead* ahead) {
    const auto wire = wireTime(bytes);
    std::lock_guard<std::mutex> lock(mutex_);
    const auto now = std::chrono::steady_clock::now();
    std::chrono::nanoseconds hidden{0};
    if (ahead && timing_) {
        // Queued before the last packet ahead: all of that one's latency is
        // shared; queued later, what is left of it.
        const auto from = ahead->booked.wireEnd > now ? ahead->booked.wireEnd : now;
        hidden = std::clamp(std::chrono::duration_cast<std::chrono::nanoseconds>(ahead->booked.done - from),
                            std::chrono::nanoseconds(0), kTransferOverhead);
    } else if (ahead && ahead->outstanding) {
        hidden = kTransferOverhead;
    }
    // A read queued before the last packet ahead of it was NAKed until then;
    // the host controller's polls meanwhile took their part of the wire.
    std::chrono::nanoseconds naked{0}, polls{0};
    if (ahead && timing_ && ahead->booked.wireEnd > now) {
        naked = ahead->booked.wireEnd - now;
        const auto microframes = (naked.count() + kMicroframe.count() - 1) / kMicroframe.count();
        polls = kNakedPoll * (microframes * nakPolls_);
    }
    ++counters_.transfers;
    counters_.bytes += bytes;
    counters_.modelledNanos += static_cast<uint64_t>((kTransferOverhead - hidden + wire + polls).count());
    counters_.wireNanos += static_cast<uint64_t>(wire.count());
    counters_.nakedNanos += static_cast<uint64_t>(naked.count());
    counters_.pollNanos += static_cast<uint64_t>(polls.count());
    if (!timing_)
        return Booking{};
    // The packets wait for the bus; the completion reaches the host a
    // latency after the last of them.
    Booking booking;
    if (naked.count() > 0) {
        // The host controller has been polling the read: it goes out as soon
        // as the device has it, between the packets of the transfers queued
        // meanwhile, which it puts back by its wire time (and the polls').
        booking.wireStart = ahead->booked.wireEnd + polls;
        booking.wireEnd = booking.wireStart + wire;
        freeAt_ = freeAt_ > ahead->booked.wireEnd ? freeAt_ + polls + wire : booking.wireEnd;
    } else {
        booking.wireStart = freeAt_ > now ? freeAt_ : now;
        booking.wireEnd = freeAt_ = booking.wireStart + wire;
    }
    booking.done = booking.wireEnd + kTransferOverhead;
    if (spanEnd_ == std::chrono::steady_clock::time_point{})
        spanStart_ = now;
    if (booking.done > spanEnd_)
        spanEnd_ = booking.done;
    counters_.spanNanos = static_cast<uint64_t>((spanEnd_ - spanStart_).count());
    return booking;
}

void Bus::waitUntil(std::chrono::steady_clock::time_point moment) {
    if (moment == std::chrono::steady_clock::time_point{})
        return;
    // The default 50 us timer slack would stretch every modelled transfer.
    thread_local const bool precise = prctl(PR_SET_TIMERSLACK, 1UL, 0, 0, 0) == 0;
    (void)precise;
    std::this_thread::sleep_until(moment);
}

void Bus::transfer(uint32_t bytes) {
    waitUntil(book(bytes).done);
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
