/*
 * Keeps the table of virtual panels attached to this process and tells listeners when it changes.
 * An attach checks the config, builds the controller without the lock, then adds the entry and
 * queues its notice under mutex_ in one step, so notices leave in the order of the changes.
 * deliver() empties that queue on one thread at a time, releasing the lock around listener calls,
 * while other callers wait for their own notice. Wall files take the same road: attachFromFile
 * turns panel sections into configs through the file-local readers and hands them to the attach
 * calls.
 */
#include "sim/Registry.h"

#include "sim/PlatformBinding.h"

#include "common/Greylevels.h"
#include "common/Mytools.h"
#include "common/Vclinifile.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <optional>
#include <sys/stat.h>

namespace sim {

namespace {

// Compares ASCII ranges only, so the answer does not depend on the locale and a negative char is
// simply no letter.
bool isLetter(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

char upper(char c) {
    return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

std::string upper(std::string s) {
    for (char& c : s)
        c = upper(c);
    return s;
}

// Gives the one spelling under which volumes are stored: 'e' becomes "E:". Lookups build their
// name here too, which makes drive letters match in any case by plain string comparison.
std::string volumeName(char letter) {
    return std::string{upper(letter), ':'};
}

std::string usbPath(int port) {
    char text[80];
    // The fixed parts, a one-digit bus and an eleven-character port come to 50 characters, so 80
    // bytes hold the text and its terminator.
    std::snprintf(text, sizeof text, "virtual-usb:bus%d:port%d:vid_%04X:pid_%04X", Registry::kUsbBus, port,
                  static_cast<unsigned>(Registry::kVendorId), static_cast<unsigned>(Registry::kProductId));
    return text;
}

// The controller may refuse a panel it cannot hold; that must not take the
// caller down.
std::shared_ptr<VirtualController> makeController(const ControllerConfig& config) {
    // Covers a failed allocation as well as a refusal by the constructor. Callers see null and
    // must return before they touch the table or queue a notice.
    try {
        return std::make_shared<VirtualController>(config);
    } catch (const std::exception& e) {
        ShowDebugMessageM("[ERROR] Virtual panel %dx%d cannot be created: %s\n\r", config.width, config.height,
                          e.what());
        return nullptr;
    }
}

// The attach calls use this while they hold mutex_, so the log lines appear in the order in which
// the table changed.
void logAttached(const std::string& name, const ControllerConfig& config) {
    ShowDebugMessageM("Virtual panel attached: %s (%dx%d %s)\n\r", name.c_str(), config.width, config.height,
                      config.signature.c_str());
}

// --- wall file ---------------------------------------------------------------

bool isBlank(char c) {
    return c == ' ' || c == '\t';
}

// The INI rules keep a value as it stands; a wall file may also carry a
// comment after the value (" ; ..."), and quotes around it.
std::string cleanValue(std::string v) {
    // The comment must go before the quotes are looked at, or the last character would not be the
    // closing quote. A value of "R7K6" in quotes followed by " ; left" is cut, trimmed and
    // unquoted to R7K6. A ';' without a blank before it stays, as in a;b.
    for (size_t i = 1; i < v.size(); ++i)
        if (v[i] == ';' && isBlank(v[i - 1])) {
            v.erase(i);
            break;
        }
    while (!v.empty() && isBlank(v.back()))
        v.pop_back();
    // Only a matching pair is taken off, and only one. Blanks inside the quotes survive because
    // trimming is already done.
    if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front())
        v = v.substr(1, v.size() - 2);
    return v;
}

// Decimal or hex ("0x1F", "$1F"), optional sign, nothing else.
std::optional<long long> parseNumber(const std::string& text) {
    size_t i = 0;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-'))
        negative = text[i++] == '-';
    int base = 10;
    // Comparing at i is valid even at the end of the text, where it just finds no match. The sign
    // is already consumed, so "-0x10" gives -16.
    if (text.compare(i, 2, "0x") == 0 || text.compare(i, 2, "0X") == 0) {
        base = 16;
        i += 2;
    } else if (i < text.size() && text[i] == '$') {
        base = 16;
        i += 1;
    }
    // Refuses an empty text, a lone sign and a bare prefix such as "0x" or "$", none of which has
    // a digit.
    if (i >= text.size())
        return std::nullopt;
    long long value = 0;
    for (; i < text.size(); ++i) {
        char c = text[i];
        int digit;
        if (c >= '0' && c <= '9')
            digit = c - '0';
        else if (base == 16 && c >= 'a' && c <= 'f')
            digit = c - 'a' + 10;
        else if (base == 16 && c >= 'A' && c <= 'F')
            digit = c - 'A' + 10;
        else
            return std::nullopt;
        // For "$1F" value goes from 0 to 1 and then to 1 * 16 + 15 = 31.
        value = value * base + digit;
        // Checked after every digit, so value is at most 0xFFFFFFFF before the next multiplication
        // and an endless row of digits is refused long before a long long could overflow. The
        // limit applies to the magnitude, before the sign.
        if (value > 0xFFFFFFFFLL)
            return std::nullopt;
    }
    return negative ? -value : value;
}

// One panel section; every read reports the first bad value as text.
class PanelReader {
public:
    // The INI object is held by reference and must outlive the reader; the section name is the
    // reader's own.
    PanelReader(const TIniFile& ini, std::string section) : ini_(ini), section_(std::move(section)) {}

    // Empty when the key is missing or has no value: the default applies.
    std::string text(const char* key) const { return cleanValue(ini_.ReadString(section_, key, "")); }

    bool given(const char* key) const { return !text(key).empty(); }

    // The value within [low, high], or def when not given; errors end up in error().
    long long number(const char* key, long long def, long long low, long long high) {
        // A bad value is recorded and def is returned, so the caller can read on without checking
        // each call and ask error() once at the end. def itself is not checked against the range.
        std::string value = text(key);
        if (value.empty())
            return def;
        std::optional<long long> n = parseNumber(value);
        if (!n) {
            fail(std::string(key) + " \"" + value + "\" is not a number");
            return def;
        }
        if (*n < low || *n > high) {
            fail(std::string(key) + " " + value + " is outside " + std::to_string(low) + ".." + std::to_string(high));
            return def;
        }
        return *n;
    }

    // Later failures are dropped: the log names the first bad key in reading order.
    void fail(const std::string& why) {
        if (error_.empty())
            error_ = why;
    }
    const std::string& error() const { return error_; }

private:
    const TIniFile& ini_;
    std::string section_;
    std::string error_;
};

// The result of reading one panel section. config goes to the attach call as it is; the other
// fields tell attachFromFile how to attach the panel and what to arm afterwards.
struct WallPanel {
    ControllerConfig config;
    Transport transport = Transport::Usb;
    char drive = 0;          // 0: the next free letter
    int removeAtCommand = 0; // the controller vanishes at its n-th command (0: never)
};

// Reads one section into a WallPanel without attaching anything. On failure it returns nothing and
// sets error; on success error is left untouched, which attachFromFile relies on when it counts.
std::optional<WallPanel> readPanel(const TIniFile& ini, int index, const std::filesystem::path& folder,
                                   std::string& error) {
    const std::string section = "Panel" + std::to_string(index);
    if (!ini.SectionExists(section)) {
        error = "no section [" + section + "]";
        return std::nullopt;
    }
    PanelReader r(ini, section);
    WallPanel panel;
    ControllerConfig& c = panel.config;

    // The config's own defaults are passed in, so a missing key leaves the field unchanged. The
    // upper limit equals the one in configError.
    c.width = static_cast<int>(r.number("Width", c.width, 1, Registry::kMaxPanelSide));
    c.height = static_cast<int>(r.number("Height", c.height, 1, Registry::kMaxPanelSide));

    if (r.given("Signature")) {
        // Compared in upper case, so "r7k6" is accepted and stored as "R7K6". This list is
        // narrower than configError, which takes any four characters.
        std::string signature = upper(r.text("Signature"));
        if (signature == "R7K2" || signature == "R7K6")
            c.signature = signature;
        else
            r.fail("unknown signature \"" + r.text("Signature") + "\"");
    }

    if (r.given("Transport")) {
        std::string transport = upper(r.text("Transport"));
        if (transport == "USB")
            panel.transport = Transport::Usb;
        else if (transport == "VOLUME")
            panel.transport = Transport::Volume;
        else
            r.fail("unknown transport \"" + r.text("Transport") + "\"");
    }

    // Drive is looked at for volumes only; on a USB panel the key is ignored, even with a bad
    // value. "e" and "e:" both give 'E', and without the key drive stays 0, which asks for a free
    // letter.
    if (panel.transport == Transport::Volume && r.given("Drive")) {
        std::string drive = r.text("Drive");
        if ((drive.size() == 1 || (drive.size() == 2 && drive[1] == ':')) && isLetter(drive[0]))
            panel.drive = upper(drive[0]);
        else
            r.fail("drive \"" + drive + "\" is not a letter A-Z");
    }

    // Both forms of placement end up in multiPanelIndex, so giving both would let one silently
    // overwrite the other. Either offset alone is enough, the missing one being 0.
    const bool byIndex = r.given("PanelIndex");
    const bool byOffset = r.given("OffsetX") || r.given("OffsetY");
    if (byIndex && byOffset) {
        r.fail("PanelIndex and OffsetX/OffsetY exclude each other");
    } else if (byIndex) {
        // Values from 64 on would read as an x offset.
        c.multiPanelIndex = static_cast<uint32_t>(r.number("PanelIndex", 0, 0, 63));
    } else if (byOffset) {
        auto x = static_cast<uint32_t>(r.number("OffsetX", 0, 0, 0xFFFF));
        auto y = static_cast<uint32_t>(r.number("OffsetY", 0, 0, 0xFFFF));
        // The y offset takes the high 16 bits and x the low ones: x 1200 and y 825 give
        // 0x033904B0. The 0xFFFF limits above keep x from spilling into y.
        c.multiPanelIndex = (y << 16) | x;
    }

    // Any nonzero number means colour. Words such as "yes" are reported as not a number.
    c.colour = r.number("Colour", 0, INT_MIN, INT_MAX) != 0;
    c.a2ModeIndex = static_cast<uint32_t>(r.number("A2Mode", c.a2ModeIndex, 0, c.modeCount - 1));
    c.busyPollsPerUpdate = static_cast<int>(r.number("BusyPolls", 0, 0, INT_MAX));
    panel.removeAtCommand = static_cast<int>(r.number("RemoveAtCommand", 0, 0, INT_MAX));

    if (r.given("GreyLevels")) {
        std::string why;
        if (!ParseGreyLevels(r.text("GreyLevels"), c.greyLevels, why))
            r.fail("GreyLevels \"" + r.text("GreyLevels") + "\": " + why);
    }

    if (r.given("Png")) {
        std::filesystem::path png(r.text("Png"));
        // A relative path is taken from the wall file's folder, not from the working directory, so
        // the same file works wherever the process starts.
        if (png.is_relative())
            png = folder / png;
        c.pngPath = png.string();
        c.pngAfterEveryUpdate = true;
    }

    // Asked once, after all keys are read; until here panel may hold defaults in place of bad
    // values.
    if (!r.error().empty()) {
        error = r.error();
        return std::nullopt;
    }
    return panel;
}

} // namespace

Registry& Registry::instance() {
    // The registry is complete before the binding gets it. The binding must use the reference it
    // is handed: calling instance() from there would re-enter the initialization of bound on the
    // same thread. Both statics are initialized once, even when several threads arrive together.
    static Registry registry;
    static const bool bound = (bindToPlatform(registry), true);
    (void)bound;
    return registry;
}

std::string Registry::configError(const ControllerConfig& config) {
    // The checks run in order and the first one that fails gives the text, so a config with two
    // faults reports one.
    if (config.width < 1 || config.width > kMaxPanelSide)
        return "width " + std::to_string(config.width) + " is outside 1.." + std::to_string(kMaxPanelSide);
    if (config.height < 1 || config.height > kMaxPanelSide)
        return "height " + std::to_string(config.height) + " is outside 1.." + std::to_string(kMaxPanelSide);
    // Any four characters: a foreign controller is a fair test peer.
    if (config.signature.size() != 4)
        return "signature \"" + config.signature + "\" is not four characters";
    // An empty list is accepted; a list that is given must be complete.
    if (!config.greyLevels.empty() && config.greyLevels.size() != kGreyLevelCount)
        return "grey levels: " + std::to_string(config.greyLevels.size()) + " values instead of 16";
    if (config.busyPollsPerUpdate < 0)
        return "busy polls " + std::to_string(config.busyPollsPerUpdate) + " is negative";
    return {};
}

std::vector<ControllerConfig> Registry::wallShape(int columns, int rows, int width, int height) {
    // Columns and rows are limited one by one before they are multiplied, so the product is at
    // most 64 * 64 and cannot overflow.
    if (columns < 1 || rows < 1 || width < 1 || height < 1 || width > kMaxPanelSide || height > kMaxPanelSide ||
        columns > kMaxWallPanels || rows > kMaxWallPanels || columns * rows > kMaxWallPanels)
        return {};
    // Only the start of the last panel has to fit 16 bits, not its far edge. With a width of 32768
    // two columns pass, the second starting at 32768, while a third would start at 65536.
    if (static_cast<long long>(columns - 1) * width > 0xFFFF || static_cast<long long>(rows - 1) * height > 0xFFFF)
        return {};
    std::vector<ControllerConfig> wall;
    for (int row = 0; row < rows; ++row)
        for (int column = 0; column < columns; ++column) {
            ControllerConfig config;
            config.width = width;
            config.height = height;
            // Same packing as for a wall file's offsets. In a 2 x 2 wall of 1200 x 825 panels the
            // last one gets (825 << 16) | 1200.
            config.multiPanelIndex =
                (static_cast<uint32_t>(row * height) << 16) | static_cast<uint32_t>(column * width);
            wall.push_back(config);
        }
    return wall;
}

std::shared_ptr<VirtualController> Registry::attachVolume(char letter, const ControllerConfig& config) {
    if (!isLetter(letter) || !configError(config).empty())
        return nullptr;
    const std::string name = volumeName(letter);
    // Reads attachments_, so it may be called only with mutex_ held.
    auto taken = [&] {
        return std::any_of(attachments_.begin(), attachments_.end(),
                           [&](const Attachment& a) { return a.transport == Transport::Volume && a.name == name; });
    };
    {
        // This early look merely saves building a controller for a letter in use. The lock is
        // given up afterwards, so the check below must be made again.
        std::lock_guard<std::mutex> lock(mutex_);
        if (taken())
            return nullptr;
    }
    // Built outside the lock: a large panel takes a while to lay out.
    std::shared_ptr<VirtualController> controller = makeController(config);
    if (!controller)
        return nullptr;
    uint64_t sequence;
    {
        // Another thread may have taken the letter during the build. Check, insertion and notice
        // share this lock, so two attachments cannot end up with one letter and a removal notice
        // cannot overtake the arrival.
        std::lock_guard<std::mutex> lock(mutex_);
        if (taken())
            return nullptr;
        attachments_.push_back({Transport::Volume, name, controller, nullptr});
        logAttached(name, config);
        sequence = queueNotice({true, Transport::Volume, name});
    }
    deliver(sequence);
    return controller;
}

std::shared_ptr<VirtualController> Registry::attachUsb(const ControllerConfig& config, std::string* path,
                                                       uint16_t maxPacketSize) {
    // Refused before a port is used up. A failed build below also leaves nextUsbPort_ as it was.
    if (maxPacketSize == 0 || !configError(config).empty())
        return nullptr;
    std::shared_ptr<VirtualController> controller = makeController(config);
    if (!controller)
        return nullptr;
    // The face and the table entry share the controller; usbDevice() hands out the face, volume()
    // the controller.
    auto face = std::make_shared<BulkOnlyFace>(controller, maxPacketSize);
    std::string name;
    uint64_t sequence;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        name = usbPath(nextUsbPort_++);
        attachments_.push_back({Transport::Usb, name, controller, face});
        logAttached(name, config);
        sequence = queueNotice({true, Transport::Usb, name});
    }
    // Filled before the notice is delivered, so a listener can already compare the arriving name
    // with the caller's string.
    if (path)
        *path = name;
    deliver(sequence);
    return controller;
}

bool Registry::detach(const std::string& name) {
    // Only a letter and a colon count as a volume name: "e:" finds "E:", but "e" finds nothing.
    // USB paths are compared exactly, including case.
    const bool volumeLike = name.size() == 2 && isLetter(name[0]) && name[1] == ':';
    const std::string volume = volumeLike ? volumeName(name[0]) : std::string();
    Attachment gone;
    uint64_t sequence;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = std::find_if(attachments_.begin(), attachments_.end(), [&](const Attachment& a) {
            return a.transport == Transport::Volume ? volumeLike && a.name == volume : a.name == name;
        });
        if (it == attachments_.end())
            return false;
        // The copy keeps the controller alive after the erase, for removeNow() below. Callers that
        // still hold it share the same object.
        gone = *it;
        attachments_.erase(it);
        ShowDebugMessageM("Virtual panel removed: %s\n\r", gone.name.c_str());
        sequence = queueNotice({false, gone.transport, gone.name});
    }
    // Outside our lock: the controller's own lock must never wait for ours.
    // Still before the notice, so a listener finds it gone.
    gone.controller->removeNow();
    deliver(sequence);
    return true;
}

void Registry::detachAll() {
    std::vector<Attachment> gone;
    uint64_t sequence;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Empties the table in one step, so no other thread sees a half-cleared list. The
        // controllers live on in gone.
        gone.swap(attachments_);
        // With nothing attached no notice is queued, and deliver() then waits for or delivers what
        // was queued earlier.
        sequence = queued_;
        for (const Attachment& a : gone) {
            ShowDebugMessageM("Virtual panel removed: %s\n\r", a.name.c_str());
            sequence = queueNotice({false, a.transport, a.name});
        }
    }
    for (const Attachment& a : gone)
        a.controller->removeNow();
    deliver(sequence);
}

std::shared_ptr<VirtualController> Registry::volume(char letter) const {
    if (!isLetter(letter))
        return nullptr;
    const std::string name = volumeName(letter);
    // The result shares ownership, so the controller stays valid for the caller after a detach,
    // though it is then marked removed.
    std::lock_guard<std::mutex> lock(mutex_);
    for (const Attachment& a : attachments_)
        if (a.transport == Transport::Volume && a.name == name)
            return a.controller;
    return nullptr;
}

std::shared_ptr<BulkOnlyFace> Registry::usbDevice(const std::string& path) const {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const Attachment& a : attachments_)
        if (a.transport == Transport::Usb && a.name == path)
            return a.usb;
    return nullptr;
}

std::vector<Attachment> Registry::attachments() const {
    // Returns a snapshot: later changes do not show in it, and its shared pointers keep the
    // controllers alive.
    std::lock_guard<std::mutex> lock(mutex_);
    return attachments_;
}

std::vector<std::string> Registry::usbPaths() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> paths;
    for (const Attachment& a : attachments_)
        if (a.transport == Transport::Usb)
            paths.push_back(a.name);
    return paths;
}

int Registry::addListener(std::function<void(const Notice&)> listener) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Ids start at 1 and are not reused, which leaves 0 free to mean that no listener is being
    // called.
    const int id = nextListener_++;
    listeners_.emplace_back(id, std::move(listener));
    return id;
}

void Registry::removeListener(int id) {
    std::unique_lock<std::mutex> lock(mutex_);
    std::erase_if(listeners_, [id](const auto& entry) { return entry.first == id; });
    // The caller may free what the listener uses as soon as this returns.
    if (delivering_ && deliverer_ != std::this_thread::get_id())
        changed_.wait(lock, [&] { return calling_ != id; });
}

// The number returned is what deliver() compares with delivered_. Queueing belongs under the same
// lock as the change it reports, or notices could be swapped.
uint64_t Registry::queueNotice(Notice notice) {
    pending_.push_back(std::move(notice));
    return ++queued_;
}

// Whoever finds no delivery running becomes the deliverer and empties the whole queue, including
// notices that others add meanwhile. If another thread has already delivered this one, the loop
// simply finds nothing to do.
void Registry::deliver(uint64_t sequence) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (delivering_) {
        // From inside a listener: the loop below carries it once that returns.
        if (deliverer_ == std::this_thread::get_id())
            return;
        // Ends when the caller's notice is through or the deliverer has stopped, in which case
        // this thread takes over.
        changed_.wait(lock, [&] { return delivered_ >= sequence || !delivering_; });
        if (delivered_ >= sequence)
            return;
    }
    delivering_ = true;
    deliverer_ = std::this_thread::get_id();
    while (!pending_.empty()) {
        const Notice notice = std::move(pending_.front());
        pending_.pop_front();
        // The ids are collected first because the list may change while the lock is released. A
        // listener added during the round is not in them and starts with the next notice.
        std::vector<int> ids;
        for (const auto& entry : listeners_)
            ids.push_back(entry.first);
        for (int id : ids) {
            // A listener removed by an earlier one in this round hears nothing more.
            auto it = std::find_if(listeners_.begin(), listeners_.end(),
                                   [id](const auto& entry) { return entry.first == id; });
            if (it == listeners_.end())
                continue;
            // A copy, since the entry may be erased or moved while the call runs without the lock.
            std::function<void(const Notice&)> listener = it->second;
            calling_ = id;
            lock.unlock();
            // An exception that escaped would leave delivering_ set, and later callers on other
            // threads would wait for good.
            try {
                listener(notice);
            } catch (const std::exception& e) {
                ShowDebugMessageM("[ERROR] Virtual panel listener failed: %s\n\r", e.what());
            } catch (...) {
                ShowDebugMessageM("[ERROR] Virtual panel listener failed\n\r");
            }
            lock.lock();
            // Wakes a removeListener() that waits for this very call to end.
            calling_ = 0;
            changed_.notify_all();
        }
        // Counted only after all listeners had the notice; this is what waiting attach and detach
        // calls look for.
        ++delivered_;
        changed_.notify_all();
    }
    delivering_ = false;
    changed_.notify_all();
}

int Registry::attachFromFile(const std::string& fileName) {
    // Other stat failures fall through to the INI reader and end as a logged error if it finds no
    // [Wall] section.
    struct stat info {};
    // Most machines have no wall file: that is no error.
    if (::stat(fileName.c_str(), &info) != 0 && (errno == ENOENT || errno == ENOTDIR))
        return 0;
    TIniFile ini(fileName);
    if (!ini.SectionExists("Wall")) {
        ShowDebugMessageM("[ERROR] Virtual panels: %s has no [Wall] section\n\r", fileName.c_str());
        return 0;
    }
    // A missing count reads as empty text, which is no number, so it is logged; a count of 0 is
    // valid and attaches nothing.
    const std::string count = cleanValue(ini.ReadString("Wall", "Panels", ""));
    std::optional<long long> panels = parseNumber(count);
    if (!panels || *panels < 0 || *panels > kMaxWallPanels) {
        ShowDebugMessageM("[ERROR] Virtual panels: %s: Panels \"%s\" is not a number 0..%d\n\r", fileName.c_str(),
                          count.c_str(), kMaxWallPanels);
        return 0;
    }
    const std::filesystem::path folder = std::filesystem::path(fileName).parent_path();
    int attached = 0;
    // Sections count from 0: Panels=3 reads [Panel0] to [Panel2]. A panel that fails is logged and
    // the rest are still tried.
    for (int index = 0; index < static_cast<int>(*panels); ++index) {
        std::string error;
        std::optional<WallPanel> panel = readPanel(ini, index, folder, error);
        std::shared_ptr<VirtualController> controller;
        if (panel) {
            if (panel->transport == Transport::Usb) {
                if (!(controller = attachUsb(panel->config)))
                    error = "the controller cannot be created";
            } else if (panel->drive) {
                // Asked first only to give the more exact message; attachVolume checks the letter
                // again under the lock.
                if (volume(panel->drive))
                    error = std::string("drive ") + panel->drive + ": is taken";
                else if (!(controller = attachVolume(panel->drive, panel->config)))
                    error = std::string("drive ") + panel->drive + ": cannot be attached";
            } else {
                // Set in advance so that it stands if the loop runs out of letters; success clears
                // it.
                error = "no free drive letter from D: on";
                for (char letter = 'D'; letter <= 'Z'; ++letter) {
                    if (volume(letter))
                        continue;
                    if ((controller = attachVolume(letter, panel->config))) {
                        error.clear();
                        break;
                    }
                    // Lost the letter to another thread: try the next one.
                    if (!volume(letter)) {
                        error = "the controller cannot be created";
                        break;
                    }
                }
            }
        }
        if (controller && panel->removeAtCommand)
            controller->removeAtCommand(panel->removeAtCommand);
        // error is the sole sign of failure here, so each path above that leaves no controller has
        // to set it.
        if (error.empty())
            ++attached;
        else
            ShowDebugMessageM("[ERROR] Virtual panel %d: %s\n\r", index, error.c_str());
    }
    return attached;
}

} // namespace sim
