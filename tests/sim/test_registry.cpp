/*
 * Exercises the process-wide registry of virtual panel controllers through its public calls:
 * attaching as a volume or USB device, looking up, detaching, listening for notices, reading a
 * wall file and computing wall shapes. Since one registry serves all the tests, the base fixture
 * empties it and clears the log before a test, then drops the test's listeners and empties it
 * again afterwards. Two small helpers send an INQUIRY, directly or through the bulk-only face, to
 * learn whether a held controller still answers. A recording listener turns notices into short
 * strings, so order and count can be compared as plain lists. The wall shape tests call static
 * functions and need no fixture.
 */
#include "sim/Registry.h"

#include "tests/support/Logcapture.h"
#include "tests/support/Tempdir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <mutex>
#include <regex>
#include <set>
#include <stdexcept>
#include <thread>

using sim::ControllerConfig;
using sim::Notice;
using sim::Registry;
using sim::Transport;
using testing::HasSubstr;

namespace {

// Sets just the size, so the other fields keep their defaults; that is why the attach log line
// expected below ends in R7K2.
ControllerConfig small(int width = 64, int height = 48) {
    ControllerConfig config;
    config.width = width;
    config.height = height;
    return config;
}

// A standard INQUIRY: every controller answers it while it is present.
sim::Result inquiry(sim::VirtualController& controller) {
    // Byte 4 is the allocation length, 36, and must agree with the size of the data buffer below.
    uint8_t cdb[16] = {0x12, 0, 0, 0, 36};
    uint8_t data[36] = {};
    return controller.execute(cdb, sim::Direction::In, data, sizeof data);
}

// The same INQUIRY through the bulk-only face: command wrapper, data, status.
DWORD usbInquiry(sim::BulkOnlyFace& face) {
    // The wrapper holds the signature "USBC", tag 7, a little-endian data length of 36, flag 0x80
    // for data towards the host, unit 0 and a command length of 16. The INQUIRY starts at byte 15.
    uint8_t cbw[sim::kCbwLength] = {0x55, 0x53, 0x42, 0x43, 0x07, 0, 0, 0, 36, 0, 0, 0, 0x80, 0, 16, 0x12, 0, 0, 0, 36};
    sim::Result r = face.write(sim::kPipeOut, cbw, sizeof cbw);
    if (!r.ok())
        return r.error;
    // Bulk-only transport fixes the order: the data stage has to be read before the status
    // wrapper, or the status read would be handed data.
    uint8_t data[36], csw[sim::kCswLength];
    if (!(r = face.read(sim::kPipeIn, data, sizeof data)).ok())
        return r.error;
    if (!(r = face.read(sim::kPipeIn, csw, sizeof csw)).ok())
        return r.error;
    // Byte 12 of the status wrapper is the command status, 0 for passed. A short wrapper or a
    // failed command gives ERROR_GEN_FAILURE, while a failed transfer has already returned its own
    // error above, so callers can tell the two apart.
    return r.transferred == sim::kCswLength && csw[12] == 0 ? ERROR_SUCCESS : ERROR_GEN_FAILURE;
}

// Each byte is widened to 32 bits before the shift, since a byte of 0x80 or more shifted by 24
// would not fit a signed int. at() throws on a reply that is too short. Bytes 05 7C 07 50 give
// 0x057C0750.
uint32_t bigEndianAt(const std::vector<uint8_t>& bytes, size_t offset) {
    return (uint32_t{bytes.at(offset)} << 24) | (uint32_t{bytes.at(offset + 1)} << 16) |
           (uint32_t{bytes.at(offset + 2)} << 8) | uint32_t{bytes.at(offset + 3)};
}

// Matches the whole path, so extra text at either end gives -1. Callers test for a result above 0,
// which refuses a malformed path and port 0 alike.
int portOf(const std::string& path) {
    std::smatch m;
    std::regex re("^virtual-usb:bus1:port([0-9]+):vid_F0CF:pid_7C2E$");
    return std::regex_match(path, m, re) ? std::stoi(m[1]) : -1;
}

// Every notice a listener heard, in order.
struct Heard {
    // Guards the notices, because in the concurrent test one thread reads the lines while others
    // are being notified.
    std::mutex mutex;
    std::vector<Notice> notices;
    void operator()(const Notice& n) {
        std::lock_guard<std::mutex> lock(mutex);
        notices.push_back(n);
    }
    // Formats a copy under the lock, such as "+vol E:" or "-usb " and the path. The part before
    // the name is five characters for both transports, which the concurrent test relies on when it
    // cuts the name out.
    std::vector<std::string> lines() {
        std::lock_guard<std::mutex> lock(mutex);
        std::vector<std::string> out;
        for (const Notice& n : notices)
            out.push_back(std::string(n.arrived ? "+" : "-") + (n.transport == Transport::Usb ? "usb " : "vol ") +
                          n.name);
        return out;
    }
};

// Keeps tests independent although they share the singleton: attachments and listeners of one test
// must not be visible to the next.
class RegistryTest : public testing::Test {
protected:
    // Detaching comes first because removals are logged; clearing the log afterwards leaves it
    // empty for the test.
    void SetUp() override {
        Registry::instance().detachAll();
        testLog().Clear();
    }
    // Listeners go before the attachments. They refer to locals of the test body, which are gone
    // by now, so a removal notice from detachAll would reach a destroyed object.
    void TearDown() override {
        for (int id : listeners_)
            Registry::instance().removeListener(id);
        Registry::instance().detachAll();
    }
    // Captures by reference, as a Heard holds a mutex and cannot be copied. The id is stored so
    // that TearDown can end the listening even when an assertion leaves the test early.
    int listen(Heard& heard) {
        int id = Registry::instance().addListener([&heard](const Notice& n) { heard(n); });
        listeners_.push_back(id);
        return id;
    }
    Registry& reg = Registry::instance();
    // Ids for TearDown to remove. A test that calls addListener itself has to add its id here. An
    // id the test already removed stays in the list, so removeListener must accept it a second
    // time.
    std::vector<int> listeners_;
};

// --- attach and look up -------------------------------------------------------

TEST_F(RegistryTest, VolumeIsNamedByUpperCaseLetterAndFoundInAnyCase) {
    auto controller = reg.attachVolume('e', small());
    ASSERT_TRUE(controller);
    EXPECT_EQ(controller->width(), 64);

    auto all = reg.attachments();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].transport, Transport::Volume);
    EXPECT_EQ(all[0].name, "E:");
    // The list and the lookups below must hand out the very object that attachVolume returned, not
    // an equal one.
    EXPECT_EQ(all[0].controller, controller);
    EXPECT_FALSE(all[0].usb);

    EXPECT_EQ(reg.volume('E'), controller);
    EXPECT_EQ(reg.volume('e'), controller);
    EXPECT_FALSE(reg.volume('F'));
    EXPECT_TRUE(reg.usbPaths().empty());
    EXPECT_EQ(testLog().matching("Virtual panel attached: E: (64x48 R7K2)").size(), 1u);
}

TEST_F(RegistryTest, TakenOrInvalidLetterIsRefused) {
    ASSERT_TRUE(reg.attachVolume('E', small()));
    EXPECT_FALSE(reg.attachVolume('E', small()));
    EXPECT_FALSE(reg.attachVolume('e', small()));
    // '@' and '[' are the neighbours of 'A' to 'Z' in ASCII, and '`' and '{' those of 'a' to 'z',
    // so a range check that is off by one shows up here. 0xC9 is negative where char is signed.
    for (char letter : {'@', '[', '`', '{', '0', ':', '\0', static_cast<char>(0xC9)}) {
        SCOPED_TRACE(static_cast<int>(letter));
        EXPECT_FALSE(reg.attachVolume(letter, small()));
        EXPECT_FALSE(reg.volume(letter));
    }
    EXPECT_EQ(reg.attachments().size(), 1u);
    // The ends of the alphabet are accepted in either case, which pairs with the refused
    // neighbours above.
    EXPECT_TRUE(reg.attachVolume('A', small()));
    EXPECT_TRUE(reg.attachVolume('z', small()));
    EXPECT_EQ(reg.attachments().size(), 3u);
}

TEST_F(RegistryTest, ConfigThatCannotWorkIsRefusedWithoutNotice) {
    Heard heard;
    listen(heard);
    // One config for each kind of refusal: a width one above the limit, an empty height and a
    // signature that is a character short.
    ControllerConfig wide = small(32769, 10), flat = small(10, 0), unknown = small();
    unknown.signature = "R7K";
    for (const ControllerConfig& config : {wide, flat, unknown}) {
        EXPECT_FALSE(Registry::configError(config).empty());
        EXPECT_FALSE(reg.attachVolume('E', config));
        EXPECT_FALSE(reg.attachUsb(config));
    }
    // Both limits are inclusive: 32768 is the largest size and 1 the smallest.
    EXPECT_TRUE(Registry::configError(small(32768, 1)).empty());
    EXPECT_TRUE(reg.attachments().empty());
    EXPECT_TRUE(heard.notices.empty());
}

TEST_F(RegistryTest, UsbDevicesGetStablePathsWithPortsNeverReused) {
    std::string first, second, third;
    auto a = reg.attachUsb(small(), &first);
    // The third argument is the packet size of the face; the first device leaves it out and gets
    // 512.
    auto b = reg.attachUsb(small(), &second, 64);
    ASSERT_TRUE(a && b);
    ASSERT_GT(portOf(first), 0) << first;
    ASSERT_GT(portOf(second), portOf(first)) << second;
    EXPECT_EQ(reg.usbPaths(), (std::vector<std::string>{first, second}));

    auto face = reg.usbDevice(second);
    ASSERT_TRUE(face);
    EXPECT_EQ(face->sharedController(), b);
    EXPECT_EQ(face->maxPacketSize(), 64);
    EXPECT_EQ(reg.usbDevice(first)->maxPacketSize(), 512);
    EXPECT_FALSE(reg.usbDevice("virtual-usb:bus1:port0:vid_F0CF:pid_7C2E"));

    // A path held from before a detach must never name a later device.
    ASSERT_TRUE(reg.detach(second));
    ASSERT_TRUE(reg.attachUsb(small(), &third));
    // The port freed by the detach is not handed out again: numbers keep rising instead of filling
    // the lowest gap, so the old path stays unknown.
    EXPECT_GT(portOf(third), portOf(second));
    EXPECT_FALSE(reg.usbDevice(second));
    EXPECT_EQ(testLog().matching("Virtual panel attached: " + third).size(), 1u);
}

// Transports alternate and G comes before D, so a list that is grouped by transport or sorted by
// letter would fail.
TEST_F(RegistryTest, AttachmentsKeepTheirOrderAcrossTransports) {
    std::string p1, p2;
    reg.attachUsb(small(), &p1);
    reg.attachVolume('G', small());
    reg.attachUsb(small(), &p2);
    reg.attachVolume('D', small());
    std::vector<std::string> names;
    for (const sim::Attachment& a : reg.attachments()) {
        names.push_back(a.name);
        // A bulk-only face is present exactly for USB attachments; code that reads usb has to
        // check it for volumes.
        EXPECT_EQ(a.usb != nullptr, a.transport == Transport::Usb) << a.name;
    }
    EXPECT_EQ(names, (std::vector<std::string>{p1, "G:", p2, "D:"}));
    EXPECT_EQ(reg.usbPaths(), (std::vector<std::string>{p1, p2}));
}

// --- detach -------------------------------------------------------------------

TEST_F(RegistryTest, DetachedVolumeVanishesForItsHolders) {
    auto controller = reg.attachVolume('E', small());
    ASSERT_TRUE(controller);
    // Shows that the command works beforehand, so the error after the detach can be put down to
    // the removal.
    ASSERT_TRUE(inquiry(*controller).ok());
    EXPECT_FALSE(controller->removed());

    // A drive name is matched in any case, just as in volume().
    EXPECT_TRUE(reg.detach("e:"));
    EXPECT_TRUE(controller->removed());
    // The test still holds the controller, so the object lives on after the detach and has to
    // answer with the error of a vanished volume.
    EXPECT_EQ(inquiry(*controller).error, sim::kGoneVolumeError);
    EXPECT_FALSE(reg.volume('E'));
    EXPECT_TRUE(reg.attachments().empty());
    EXPECT_EQ(testLog().matching("Virtual panel removed: E:").size(), 1u);
    // The letter is free again, for a fresh controller.
    auto again = reg.attachVolume('E', small());
    ASSERT_TRUE(again);
    EXPECT_TRUE(inquiry(*again).ok());
}

TEST_F(RegistryTest, DetachedUsbDeviceVanishesForItsHolders) {
    std::string path;
    auto controller = reg.attachUsb(small(), &path);
    auto face = reg.usbDevice(path);
    ASSERT_TRUE(controller && face);
    ASSERT_EQ(usbInquiry(*face), ERROR_SUCCESS);

    EXPECT_TRUE(reg.detach(path));
    EXPECT_TRUE(controller->removed());
    // usbInquiry passes on the error of the transfer that failed, so this value tells a vanished
    // device from a command that merely failed.
    EXPECT_EQ(usbInquiry(*face), sim::kGoneUsbError);
    EXPECT_FALSE(reg.usbDevice(path));
    EXPECT_TRUE(reg.usbPaths().empty());
    EXPECT_EQ(testLog().matching("Virtual panel removed: " + path).size(), 1u);
}

TEST_F(RegistryTest, DetachOfUnknownNameChangesNothing) {
    std::string path;
    auto volume = reg.attachVolume('E', small());
    auto usb = reg.attachUsb(small(), &path);
    std::string lowerPath = path;
    for (char& c : lowerPath)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // Near misses: a letter without its colon, a free letter, a trailing backslash, an empty name,
    // a path in lower case, a path with a trailing space and an unknown port. Unlike drive names,
    // USB paths must match exactly, case included.
    for (const std::string& name : {std::string("E"), std::string("F:"), std::string("E:\\"), std::string(""),
                                    lowerPath, path + " ", std::string("virtual-usb:bus1:port999:vid_F0CF:pid_7C2E")}) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(reg.detach(name));
    }
    EXPECT_EQ(reg.attachments().size(), 2u);
    EXPECT_FALSE(volume->removed());
    EXPECT_FALSE(usb->removed());
    EXPECT_TRUE(testLog().matching("Virtual panel removed").empty());
}

TEST_F(RegistryTest, DetachAllRemovesEveryControllerInOrder) {
    Heard heard;
    std::string path;
    auto volume = reg.attachVolume('E', small());
    auto usb = reg.attachUsb(small(), &path);
    // Listening starts after both attaches, so the list below holds removals alone.
    listen(heard);
    reg.detachAll();
    EXPECT_TRUE(volume->removed());
    EXPECT_TRUE(usb->removed());
    EXPECT_TRUE(reg.attachments().empty());
    // Removal runs in the order of attachment, oldest first, and each controller gets its own
    // notice.
    EXPECT_EQ(heard.lines(), (std::vector<std::string>{"-vol E:", "-usb " + path}));
}

// --- notices ------------------------------------------------------------------

TEST_F(RegistryTest, ListenersHearArrivalThenRemovalInOrder) {
    Heard first, second;
    listen(first);
    listen(second);
    std::string path;
    reg.attachVolume('e', small());
    reg.attachUsb(small(), &path);
    reg.detach(path);
    reg.detach("E:");
    // Notices carry the registered name, so the volume attached as 'e' is reported as "E:".
    // Removals follow the detach calls, here the reverse of the arrivals.
    const std::vector<std::string> expected{"+vol E:", "+usb " + path, "-usb " + path, "-vol E:"};
    EXPECT_EQ(first.lines(), expected);
    EXPECT_EQ(second.lines(), expected);
}

TEST_F(RegistryTest, RemovedListenerHearsNothingMore) {
    Heard kept, dropped;
    listen(kept);
    int id = listen(dropped);
    reg.attachVolume('E', small());
    // Falls between the two changes: the dropped listener keeps its arrival line and must miss the
    // removal.
    reg.removeListener(id);
    reg.detach("E:");
    EXPECT_EQ(kept.lines(), (std::vector<std::string>{"+vol E:", "-vol E:"}));
    EXPECT_EQ(dropped.lines(), (std::vector<std::string>{"+vol E:"}));
}

TEST_F(RegistryTest, ListenerSeesTheChangeAndMayUseTheRegistry) {
    // Called outside the registry's lock: a listener can look up and detach.
    std::vector<std::string> seen;
    int id = reg.addListener([&](const Notice& n) {
        // Looks the volume up at the moment of the notice. The registry has to be updated before
        // it notifies: present on arrival, absent on removal.
        auto controller = Registry::instance().volume('E');
        seen.push_back(std::string(n.arrived ? "+" : "-") + n.name + (controller ? " present" : " absent"));
        if (n.arrived)
            Registry::instance().detach(n.name);
    });
    // Added by hand because this listener does not go through listen().
    listeners_.push_back(id);
    auto controller = reg.attachVolume('E', small());
    // attachVolume still returns the controller although the listener detached it during the call,
    // so a caller may receive one that is already removed.
    ASSERT_TRUE(controller);
    // The removal made inside the listener follows the arrival it answered.
    EXPECT_EQ(seen, (std::vector<std::string>{"+E: present", "-E: absent"}));
    EXPECT_TRUE(controller->removed());
    EXPECT_TRUE(reg.attachments().empty());
}

TEST_F(RegistryTest, ListenerThatThrowsDoesNotStopTheOthers) {
    Heard after;
    // Registered ahead of the recording listener, so an exception that escaped the notify loop
    // would keep the second one from hearing anything.
    listeners_.push_back(reg.addListener([](const Notice&) { throw std::runtime_error("listener broke"); }));
    listen(after);
    reg.attachVolume('E', small());
    reg.detach("E:");
    EXPECT_EQ(after.lines(), (std::vector<std::string>{"+vol E:", "-vol E:"}));
    // One logged line for the arrival and one for the removal: a listener that throws stays
    // registered and is called again.
    EXPECT_EQ(testLog().matching("listener broke").size(), 2u);
}

TEST_F(RegistryTest, ConcurrentAttachesAreEachHeardOnceBeforeTheyReturn) {
    Heard heard;
    listen(heard);
    // Four threads with eight devices each make 32 arrivals and 32 removals, the 64 lines expected
    // below.
    constexpr int kThreads = 4, kEach = 8;
    std::atomic<int> heardLate{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < kEach; ++i) {
                std::string path;
                // A refused attach is passed over here, but still fails the test later because the
                // number of lines falls short.
                if (!Registry::instance().attachUsb(small(16, 16), &path))
                    continue;
                bool found = false;
                // Searches for this thread's own arrival as soon as attachUsb has returned. The
                // notice must have been delivered by then, whichever thread delivered it.
                for (const std::string& line : heard.lines())
                    found = found || line == "+usb " + path;
                if (!found)
                    ++heardLate;
                Registry::instance().detach(path);
            }
        });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(heardLate.load(), 0);
    auto lines = heard.lines();
    ASSERT_EQ(lines.size(), 2u * kThreads * kEach);
    // Each device's arrival is heard once, and before its removal.
    std::set<std::string> present, seen;
    for (const std::string& line : lines) {
        // Drops the five characters in front of the path, "+usb " or "-usb ".
        std::string path = line.substr(5);
        if (line[0] == '+') {
            // insert reports false for a path that has arrived before, which catches a notice
            // given twice as well as a reused port.
            EXPECT_TRUE(seen.insert(path).second) << line;
            present.insert(path);
        } else {
            // erase gives 0 when a removal precedes its arrival or comes twice.
            EXPECT_EQ(present.erase(path), 1u) << line;
        }
    }
    // A path left over here would be a device whose removal was not heard.
    EXPECT_TRUE(present.empty());
}

// --- wall file ----------------------------------------------------------------

class RegistryWallTest : public RegistryTest {
protected:
    TempDir dir;
};

TEST_F(RegistryWallTest, AttachesTheDescribedPanels) {
    Heard heard;
    listen(heard);
    // Panel0 names no size, so the 1872 by 1404 checked below are defaults. Panel1 covers the
    // looser spellings: a comment after a value, a hexadecimal height (0x64 is 100), a capital in
    // Volume and a lower-case drive with its colon.
    const std::string file =
        dir.write("VirtualPanels.ini", "[Wall]\n"
                                       "Panels=2\n"
                                       "\n"
                                       "[Panel0]\n"
                                       "Transport=usb\n"
                                       "Signature=R7K6\n"
                                       "OffsetX=1872\n"
                                       "OffsetY=1404\n"
                                       "Colour=1\n"
                                       "A2Mode=4\n"
                                       "BusyPolls=3\n"
                                       "Png=panel0.png\n"
                                       "GreyLevels=0, 20,40,60,80,100,120,140,160,180,200,210,220,230,240,250\n"
                                       "\n"
                                       "[Panel1]\n"
                                       "Width=200          ; comments after a value are fine\n"
                                       "Height=0x64\n"
                                       "Transport=Volume\n"
                                       "Drive=f:\n"
                                       "PanelIndex=5\n"
                                       "RemoveAtCommand=2\n");
    EXPECT_EQ(reg.attachFromFile(file), 2);

    auto all = reg.attachments();
    ASSERT_EQ(all.size(), 2u);
    ASSERT_EQ(all[0].transport, Transport::Usb);
    EXPECT_GT(portOf(all[0].name), 0);
    ASSERT_TRUE(all[0].usb);
    const ControllerConfig& usb = all[0].controller->config();
    EXPECT_EQ(usb.width, 1872);
    EXPECT_EQ(usb.height, 1404);
    EXPECT_EQ(usb.signature, "R7K6");
    EXPECT_TRUE(usb.colour);
    EXPECT_EQ(usb.a2ModeIndex, 4u);
    EXPECT_EQ(usb.busyPollsPerUpdate, 3);
    // A relative Png name is taken from the folder of the wall file, not from the working
    // directory. Naming one also turns on a picture after every update.
    EXPECT_EQ(usb.pngPath, dir.file("panel0.png"));
    EXPECT_TRUE(usb.pngAfterEveryUpdate);
    EXPECT_EQ(usb.greyLevels,
              (std::vector<uint8_t>{0, 20, 40, 60, 80, 100, 120, 140, 160, 180, 200, 210, 220, 230, 240, 250}));
    // The offsets share one 32-bit value, Y in the upper half and X in the lower: 1404 is 0x057C
    // and 1872 is 0x0750, giving 0x057C0750.
    EXPECT_EQ(usb.multiPanelIndex, (1404u << 16) | 1872u);
    // The controller reports the same value to the host, big-endian at byte 84 of its system
    // information.
    EXPECT_EQ(bigEndianAt(all[0].controller->systemInfoReply(), 84), 0x057C0750u);

    ASSERT_EQ(all[1].transport, Transport::Volume);
    EXPECT_EQ(all[1].name, "F:");
    const ControllerConfig& volume = all[1].controller->config();
    EXPECT_EQ(volume.width, 200);
    EXPECT_EQ(volume.height, 100);
    EXPECT_EQ(volume.signature, "R7K2");
    EXPECT_FALSE(volume.colour);
    // Panel1 sets no A2Mode, so this is the default; Panel0 overrides it with 4.
    EXPECT_EQ(volume.a2ModeIndex, 6u);
    EXPECT_TRUE(volume.pngPath.empty());
    EXPECT_TRUE(volume.greyLevels.empty()) << "the bytes as they are";
    // A PanelIndex goes into the field as it is, without the packing used for offsets.
    EXPECT_EQ(volume.multiPanelIndex, 5u);
    EXPECT_EQ(bigEndianAt(all[1].controller->systemInfoReply(), 84), 5u);
    // RemoveAtCommand: the second command finds the controller gone.
    const uint8_t cdb[16] = {0xFE, 0, 0, 0, 0, 0, 0xA4, 0, 1};
    uint8_t t = 0;
    // Panel0 has no RemoveAtCommand, so it stays.
    EXPECT_FALSE(all[0].controller->removed());
    all[1].controller->execute(cdb, sim::Direction::In, &t, 1);
    EXPECT_FALSE(all[1].controller->removed());
    all[1].controller->execute(cdb, sim::Direction::In, &t, 1);
    EXPECT_TRUE(all[1].controller->removed());

    // As if plugged in: the same notices as any attach.
    EXPECT_EQ(heard.lines(), (std::vector<std::string>{"+usb " + all[0].name, "+vol F:"}));
    EXPECT_TRUE(testLog().matching("[ERROR]").empty());
}

TEST_F(RegistryWallTest, VolumesWithoutDriveTakeTheNextFreeLetterFromD) {
    reg.attachVolume('E', small());
    // Section and key names are in lower case here, unlike the file above; both spellings have to
    // be read.
    const std::string file = dir.write("wall.ini", "[wall]\npanels=3\n"
                                                   "[panel0]\ntransport=volume\nwidth=32\nheight=32\n"
                                                   "[panel1]\ntransport=volume\nwidth=32\nheight=32\n"
                                                   "[panel2]\ntransport=volume\nwidth=32\nheight=32\n");
    EXPECT_EQ(reg.attachFromFile(file), 3);
    std::vector<std::string> names;
    for (const auto& a : reg.attachments())
        names.push_back(a.name);
    // E was attached before the file was read, so the three panels take D, then skip E and take F
    // and G.
    EXPECT_EQ(names, (std::vector<std::string>{"E:", "D:", "F:", "G:"}));
}

// One faulty panel: the lines put under [Panel1], and a piece of text its log entry has to
// contain.
struct BadPanel {
    const char* lines;
    const char* why;
};

class RegistryBadPanelTest : public RegistryWallTest, public testing::WithParamInterface<BadPanel> {};

TEST_P(RegistryBadPanelTest, IsSkippedAndLoggedWhileTheOthersAttach) {
    reg.attachVolume('E', small());
    // The bad panel sits between two good ones, so stopping at the first error would lose Panel2.
    // The good ones name no Transport and arrive as USB, the default.
    const std::string file = dir.write("VirtualPanels.ini", std::string("[Wall]\nPanels=3\n"
                                                                        "[Panel0]\nWidth=32\nHeight=32\n"
                                                                        "[Panel1]\n") +
                                                                GetParam().lines + "\n[Panel2]\nWidth=32\nHeight=32\n");
    EXPECT_EQ(reg.attachFromFile(file), 2);
    EXPECT_EQ(reg.usbPaths().size(), 2u);
    EXPECT_EQ(reg.attachments().size(), 3u); // E: from before and the two good panels
    auto errors = testLog().matching("[ERROR]");
    // One bad panel gives one error line, and the number in it is the section's own, counted from
    // 0.
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_THAT(errors[0], HasSubstr("[ERROR] Virtual panel 1: "));
    EXPECT_THAT(errors[0], HasSubstr(GetParam().why));
}

// Several values lie just past a limit: 32769 for a size, 65536 for an offset of 16 bits. "E: is
// taken" depends on the volume attached at the start of the test. PanelIndex and an offset exclude
// each other because both fill multiPanelIndex. Grey levels must be 16 numbers up to 255 that do
// not go down, and an empty item is not a number.
INSTANTIATE_TEST_SUITE_P(
    Registry, RegistryBadPanelTest,
    testing::Values(BadPanel{"Width=0", "Width"}, BadPanel{"Height=32769", "Height"},
                    BadPanel{"Width=wide", "not a number"}, BadPanel{"Signature=R7K9", "R7K9"},
                    BadPanel{"Transport=pci", "pci"}, BadPanel{"Transport=volume\nDrive=E", "E: is taken"},
                    BadPanel{"Transport=volume\nDrive=EF", "\"EF\""}, BadPanel{"Transport=volume\nDrive=5", "\"5\""},
                    BadPanel{"PanelIndex=64", "PanelIndex"}, BadPanel{"OffsetX=65536", "OffsetX"},
                    BadPanel{"OffsetY=-1", "OffsetY"}, BadPanel{"PanelIndex=1\nOffsetX=10", "exclude"},
                    BadPanel{"A2Mode=8", "A2Mode"}, BadPanel{"BusyPolls=-2", "BusyPolls"},
                    BadPanel{"RemoveAtCommand=-1", "RemoveAtCommand"},
                    BadPanel{"GreyLevels=0,17,34", "3 levels instead of 16"},
                    BadPanel{"GreyLevels=0,17,34,51,68,85,102,119,136,153,170,187,204,221,238,256", "above 255"},
                    BadPanel{"GreyLevels=0,17,34,51,68,85,102,119,136,153,170,187,204,221,255,238", "go down"},
                    BadPanel{"GreyLevels=0,17,,51,68,85,102,119,136,153,170,187,204,221,238,255", "not a number"}));

TEST_F(RegistryWallTest, MissingSectionSkipsOnlyThatPanel) {
    // Panels=2 makes the reader look for Panel0 and Panel1; the gap at 0 must not end the search.
    const std::string file = dir.write("wall.ini", "[Wall]\nPanels=2\n[Panel1]\nWidth=32\nHeight=32\n");
    EXPECT_EQ(reg.attachFromFile(file), 1);
    auto errors = testLog().matching("[ERROR]");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_THAT(errors[0], HasSubstr("Virtual panel 0: no section [Panel0]"));
}

TEST_F(RegistryWallTest, MissingFileAttachesNothingAndStaysQuiet) {
    // A missing file, or a missing folder, is an ordinary state: the result is 0 and the log stays
    // entirely empty, not just free of errors.
    EXPECT_EQ(reg.attachFromFile(dir.file("VirtualPanels.ini")), 0);
    EXPECT_EQ(reg.attachFromFile(dir.file("no-folder/VirtualPanels.ini")), 0);
    EXPECT_TRUE(reg.attachments().empty());
    EXPECT_TRUE(testLog().lines().empty());
}

TEST_F(RegistryWallTest, FileWithoutUsableWallSectionIsLogged) {
    // In order: no [Wall] section, a count that is not a number, a count that is too large and a
    // section without a count.
    const std::string cases[] = {"[Panel0]\nWidth=32\n", "[Wall]\nPanels=many\n[Panel0]\n",
                                 "[Wall]\nPanels=65\n[Panel0]\n", "[Wall]\n[Panel0]\n"};
    for (const std::string& text : cases) {
        SCOPED_TRACE(text);
        // Clears the line logged for the previous text, so that the count of one below belongs to
        // this one.
        testLog().Clear();
        EXPECT_EQ(reg.attachFromFile(dir.write("wall.ini", text)), 0);
        // The plural "panels:" marks an error of the whole file, as opposed to the numbered entry
        // for a single panel.
        EXPECT_EQ(testLog().matching("[ERROR] Virtual panels:").size(), 1u);
    }
    EXPECT_TRUE(reg.attachments().empty());
}

// --- wall shape ---------------------------------------------------------------

TEST(RegistryWallShape, PlacesPanelsRowByRowByOffset) {
    auto wall = Registry::wallShape(3, 2, 1872, 1404);
    ASSERT_EQ(wall.size(), 6u);
    // Columns start at 0, 1872 (0x750) and 3744 (0xEA0). The second row adds 1404 (0x57C) in the
    // upper half, so the first three values belong to the top row.
    const uint32_t expected[] = {0x00000000, 0x00000750, 0x00000EA0, 0x057C0000, 0x057C0750, 0x057C0EA0};
    for (size_t i = 0; i < wall.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(wall[i].multiPanelIndex, expected[i]);
        EXPECT_EQ(wall[i].width, 1872);
        EXPECT_EQ(wall[i].height, 1404);
        // Every config of a computed shape must also be one that can be attached.
        EXPECT_TRUE(Registry::configError(wall[i]).empty());
    }
}

TEST(RegistryWallShape, RefusesShapesThatCannotBeAddressed) {
    struct Shape {
        int columns, rows, width, height;
    };
    // Besides empty or negative sizes these are offsets beyond 65535: 36 columns to the left make
    // 36 * 1872 = 67392, and 47 rows above make 47 * 1404 = 65988. The 9 by 8 wall has small
    // offsets and is refused with its 72 panels.
    for (Shape s : {Shape{0, 1, 100, 100}, Shape{1, 0, 100, 100}, Shape{2, 1, 0, 100}, Shape{2, 2, 100, -1},
                    Shape{2, 1, 65536, 100}, Shape{37, 1, 1872, 100}, Shape{1, 48, 100, 1404}, Shape{9, 8, 10, 10}}) {
        SCOPED_TRACE(testing::Message() << s.columns << "x" << s.rows << " of " << s.width << "x" << s.height);
        EXPECT_TRUE(Registry::wallShape(s.columns, s.rows, s.width, s.height).empty());
    }
    // The last column still fits 16 bits.
    EXPECT_EQ(Registry::wallShape(36, 1, 1872, 10).size(), 36u);
    // The largest walls that fit: the 36th column starts at 35 * 1872 = 65520 and the 47th row at
    // 46 * 1404 = 64584.
    EXPECT_EQ(Registry::wallShape(1, 47, 10, 1404).size(), 47u);
}

} // namespace
