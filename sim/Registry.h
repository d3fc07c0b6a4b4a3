// The virtual controllers attached to this process: volumes behind a drive
// letter (SCSI face) and USB devices behind a device path (bulk-only face).
// Attach and detach raise the same arrival and removal notices as hardware.
#pragma once

#include "sim/BulkOnly.h"
#include "sim/Controller.h"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace sim {

enum class Transport { Volume, Usb };

struct Notice {
    bool arrived; // false: removed
    Transport transport;
    std::string name; // "E:" for a volume, the device path for a USB device
};

struct Attachment {
    Transport transport;
    std::string name;
    std::shared_ptr<VirtualController> controller;
    std::shared_ptr<BulkOnlyFace> usb; // USB devices only
};

class Registry {
public:
    static Registry& instance();

    // Attaches a volume at the drive letter (A-Z, any case); null when taken.
    // Both attach calls also give null for a config that configError refuses.
    std::shared_ptr<VirtualController> attachVolume(char letter, const ControllerConfig& config);
    // Attaches a USB device; its device path is returned through `path`.
    // Paths look like "virtual-usb:bus1:port3:vid_F0CF:pid_7C2E"; ports are
    // never reused within the process, so a stale path never finds a new device.
    std::shared_ptr<VirtualController> attachUsb(const ControllerConfig& config, std::string* path = nullptr,
                                                 uint16_t maxPacketSize = 512);
    // A volume by "E:" (any case) or a USB device by its exact path. The
    // controller is marked removed, so whoever still holds it sees it vanish.
    bool detach(const std::string& name);
    void detachAll();

    std::shared_ptr<VirtualController> volume(char letter) const;
    std::shared_ptr<BulkOnlyFace> usbDevice(const std::string& path) const;
    // Every attachment, in the order of attachment.
    std::vector<Attachment> attachments() const;
    std::vector<std::string> usbPaths() const;

    // Listeners hear every later attach and detach; the id removes them.
    // Notices are delivered outside the registry's lock, one at a time and in
    // the order of the changes; a listener may attach or detach (its own
    // notice follows the current one). An attach or detach returns once its
    // notice was delivered, except when made from inside a listener.
    int addListener(std::function<void(const Notice&)> listener);
    // Once this returns the listener is not called again and is not running
    // on another thread.
    void removeListener(int id);

    // Attaches the controllers a wall file describes; returns how many. A
    // panel with a bad value is skipped and logged; a missing file gives 0.
    int attachFromFile(const std::string& fileName);

    // Why a config cannot be attached; empty when it can.
    static std::string configError(const ControllerConfig& config);
    // A wall of columns x rows panels of one size, row by row, each placed by
    // its x and y offset; empty when the offsets would not fit 16 bits.
    static std::vector<ControllerConfig> wallShape(int columns, int rows, int width, int height);

    static constexpr int kMaxWallPanels = 64;
    static constexpr int kMaxPanelSide = 32768;
    static constexpr int kUsbBus = 1;

    static constexpr uint16_t kVendorId = 0xF0CF;
    static constexpr uint16_t kProductId = 0x7C2E;

private:
    Registry() = default;
    // Queues a notice; the caller holds mutex_. Returns its sequence number.
    uint64_t queueNotice(Notice notice);
    // Delivers queued notices up to `sequence` (or leaves them to the thread
    // already delivering); called without mutex_.
    void deliver(uint64_t sequence);

    mutable std::mutex mutex_; // guards attachments_, listeners_, the counters and the queue
    std::vector<Attachment> attachments_;
    std::vector<std::pair<int, std::function<void(const Notice&)>>> listeners_;
    int nextListener_ = 1;
    int nextUsbPort_ = 1;
    std::deque<Notice> pending_;
    uint64_t queued_ = 0;    // sequence number of the last queued notice
    uint64_t delivered_ = 0; // sequence number of the last delivered notice
    bool delivering_ = false;
    std::thread::id deliverer_;
    int calling_ = 0; // the listener being called, 0 for none
    std::condition_variable changed_;
};

} // namespace sim
