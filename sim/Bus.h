// The modelled USB bus: counters for benchmarks and, when switched on, the
// time a USB 2.0 high-speed bus would take for each transfer.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>

namespace sim {

// USB 2.0 high speed: a 125 us microframe carries at most 13 bulk packets of
// 512 bytes (53.248 MB/s); each transfer also costs about one microframe of
// scheduling and completion on the host. That latency is the host's, not the
// wire's: while one device waits for its completion, another device's
// packets use the bus, and a transfer the host had queued before the one
// ahead of it completed starts on the wire right behind it, its completion
// following that one's by its own wire time.
constexpr uint32_t kBulkPacketSize = 512;
constexpr uint32_t kPacketsPerMicroframe = 13;
constexpr std::chrono::nanoseconds kMicroframe{125000};
constexpr std::chrono::nanoseconds kTransferOverhead{125000};
// A bulk IN poll the device answers NAK: token, turnaround and handshake at
// 480 Mb/s.
constexpr std::chrono::nanoseconds kNakedPoll{600};

struct BusCounters {
    uint64_t transfers = 0;
    uint64_t commands = 0;
    uint64_t bytes = 0; // on the wire, wrappers included
    // What the transfers cost one after another, latency included, less the
    // latency that a queued transfer's overlaps with the one ahead of it.
    uint64_t modelledNanos = 0;
    uint64_t wireNanos = 0; // the part of that the wire itself is busy
    // With timing on: from the first transfer's start to the last one's
    // completion, transfers of different devices overlapping as the bus allows.
    uint64_t spanNanos = 0;
    // With timing on: how long queued reads waited for their device to have
    // something to send (their IN tokens answered NAK), and what the host
    // controller's polls during that time took of the wire (setNakPolls).
    uint64_t nakedNanos = 0;
    uint64_t pollNanos = 0;
};

class Bus {
public:
    // The one bus that every virtual controller of the process shares.
    static Bus& shared();

    // Off by default, so that tests never wait.
    void setTimingEnabled(bool on);
    bool timingEnabled() const;
    // How often the host controller polls a bulk IN endpoint that answers
    // NAK, per microframe: each poll of a queued read that waits takes
    // kNakedPoll of the wire. 0 (the default) charges nothing; host
    // controllers differ (Linux sets EHCI's NAK counter to 4; a controller
    // that polls between all packets comes to 13).
    void setNakPolls(unsigned perMicroframe);
    // Accounts one transfer; with timing on, waits until the bus would have
    // carried it, after the transfers already queued on it.
    void transfer(uint32_t bytes);
    // A transfer's place on the bus: its packets on the wire and the moment
    // its completion reaches the host (all the epoch with timing off).
    struct Booking {
        std::chrono::steady_clock::time_point wireStart, wireEnd, done;
    };
    // The transfer ahead of the next one on the same device, as booked, and
    // whether the host has yet to see it complete.
    struct Ahead {
        Booking booked;
        bool outstanding;
    };
    // Accounts one transfer without waiting; with timing on, books its packets
    // after those already on the wire. A transfer that the host queued before
    // the one `ahead` of it completed shares that one's completion latency:
    // its packets follow that one's at once, and modelledNanos counts only
    // the latency that does not overlap (with timing off: none while the one
    // ahead is outstanding).
    Booking book(uint32_t bytes, const Ahead* ahead = nullptr);
    // Sleeps until that moment without the timer's default slack.
    static void waitUntil(std::chrono::steady_clock::time_point moment);
    void command();
    BusCounters counters() const;
    void resetCounters();

    // Latency and wire time of one transfer of that many bytes.
    static std::chrono::nanoseconds transferCost(uint32_t bytes);
    static std::chrono::nanoseconds wireTime(uint32_t bytes);

private:
    mutable std::mutex mutex_; // guards everything below
    bool timing_ = false;
    unsigned nakPolls_ = 0;
    BusCounters counters_;
    std::chrono::steady_clock::time_point freeAt_{};
    std::chrono::steady_clock::time_point spanStart_{}; // of the counters' first timed transfer
    std::chrono::steady_clock::time_point spanEnd_{};
};

} // namespace sim
