#include "platform/Devices.h"
#include "platform/Platform.h"
#include "platform/Winusb.h"
#include "tests/support/Tempdir.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

namespace {

// ---- events

TEST(Events, AutoResetReleasesOneWaitThenResets) {
    // The second argument chooses manual reset and the third the initial state, so this is an
    // auto-reset event that starts signalled.
    HANDLE event = CreateEventA(nullptr, FALSE, TRUE, nullptr);
    ASSERT_NE(event, INVALID_HANDLE_VALUE);
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT) << "the first wait consumed the signal";
    EXPECT_TRUE(SetEvent(event));
    // The reset withdraws a signal that nobody has consumed, so the wait below runs its 10 ms out.
    EXPECT_TRUE(ResetEvent(event));
    EXPECT_EQ(WaitForSingleObject(event, 10), WAIT_TIMEOUT);
    EXPECT_TRUE(CloseHandle(event));
    // Cleared so that the code read below must come from the call on the closed handle.
    SetLastError(0);
    EXPECT_FALSE(SetEvent(event));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

// An event whose signal comes from work that the waiting thread carries:
// the wait runs the driver with its own deadline, and a driver with nothing
// to do leaves the wait to the signal.
TEST(Events, AWaitRunsTheEventsDriverWithItsDeadline) {
    HANDLE event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    std::vector<std::chrono::steady_clock::time_point> deadlines;
    int calls = 0;
    platform::setEventDriver(event, [&](std::chrono::steady_clock::time_point deadline) {
        deadlines.push_back(deadline);
        if (++calls == 2)
            SetEvent(event); // the work completes on the second round
        return true;
    });
    EXPECT_EQ(WaitForSingleObject(event, INFINITE), WAIT_OBJECT_0);
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(deadlines.front(), std::chrono::steady_clock::time_point::max());

    calls = 0;
    platform::setEventDriver(event, [&](std::chrono::steady_clock::time_point deadline) {
        ++calls;
        std::this_thread::sleep_until(deadline);
        return true;
    });
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(WaitForSingleObject(event, 30), WAIT_TIMEOUT);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(30));
    EXPECT_GE(calls, 1);

    // Nothing to drive: the wait is the signal's, from another thread.
    platform::setEventDriver(event, [](std::chrono::steady_clock::time_point) { return false; });
    std::thread signaller([event] {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        SetEvent(event);
    });
    EXPECT_EQ(WaitForSingleObject(event, 5000), WAIT_OBJECT_0);
    signaller.join();
    platform::setEventDriver(event, nullptr);
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT);
    CloseHandle(event);
}

TEST(Events, ManualResetStaysSignalledUntilReset) {
    HANDLE event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT);
    EXPECT_TRUE(SetEvent(event));
    // Both waits succeed on the one signal; only ResetEvent takes it away.
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0);
    EXPECT_TRUE(ResetEvent(event));
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT);
    CloseHandle(event);
}

TEST(Events, NamedEventIsSharedUntilItsLastHandleCloses) {
    // Begins with an error so that the creation has to write ERROR_SUCCESS itself. The last error
    // is how a caller tells a new named event from an existing one, since both cases return a
    // usable handle.
    SetLastError(ERROR_GEN_FAILURE);
    HANDLE first = CreateEventA(nullptr, FALSE, FALSE, "TestSharedEvent");
    EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
    // A second create opens the same event and keeps its kind: auto-reset, not signalled.
    HANDLE second = CreateEventA(nullptr, TRUE, TRUE, "TestSharedEvent");
    EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
    // Two handles to one event: each has to be closed, and the event lasts until the second is.
    ASSERT_NE(first, second);
    EXPECT_EQ(WaitForSingleObject(second, 0), WAIT_TIMEOUT);
    EXPECT_TRUE(SetEvent(first));
    EXPECT_EQ(WaitForSingleObject(second, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(first, 0), WAIT_TIMEOUT) << "auto-reset, one signal for both handles";

    // Another name makes a separate event, and signalling it leaves the first alone.
    HANDLE other = CreateEventA(nullptr, FALSE, FALSE, "TestOtherEvent");
    EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
    EXPECT_TRUE(SetEvent(other));
    EXPECT_EQ(WaitForSingleObject(first, 0), WAIT_TIMEOUT);

    CloseHandle(first);
    CloseHandle(second);
    CloseHandle(other);
    // Now the requested kind and state count again: the event is new, so it starts signalled,
    // unlike the second create above, whose arguments were ignored.
    HANDLE again = CreateEventA(nullptr, TRUE, TRUE, "TestSharedEvent");
    EXPECT_EQ(GetLastError(), ERROR_SUCCESS) << "closing every handle ends the named event";
    EXPECT_EQ(WaitForSingleObject(again, 0), WAIT_OBJECT_0);
    CloseHandle(again);
}

TEST(Events, WaitAnyGivesTheFirstSignalledIndex) {
    HANDLE events[3] = {CreateEventA(nullptr, FALSE, FALSE, nullptr), CreateEventA(nullptr, FALSE, FALSE, nullptr),
                        CreateEventA(nullptr, TRUE, FALSE, nullptr)};
    EXPECT_EQ(WaitForMultipleObjects(3, events, FALSE, 0), WAIT_TIMEOUT);
    // The higher index is signalled first on purpose: the wait chooses by position in the array
    // and not by time. The first wait gives 1 and consumes that auto-reset event, and the next
    // ones give 2.
    SetEvent(events[2]);
    SetEvent(events[1]);
    EXPECT_EQ(WaitForMultipleObjects(3, events, FALSE, 0), WAIT_OBJECT_0 + 1);
    EXPECT_EQ(WaitForMultipleObjects(3, events, FALSE, 0), WAIT_OBJECT_0 + 2);
    EXPECT_EQ(WaitForMultipleObjects(3, events, FALSE, 0), WAIT_OBJECT_0 + 2) << "manual reset stays set";
    for (HANDLE event : events)
        CloseHandle(event);
}

TEST(Events, WaitAllNeedsEverySignalAndConsumesAutoResetOnes) {
    HANDLE events[2] = {CreateEventA(nullptr, FALSE, FALSE, nullptr), CreateEventA(nullptr, TRUE, FALSE, nullptr)};
    SetEvent(events[0]);
    // One of the two signals is missing, so the wait gives up. The next line shows that it did not
    // take the signal of events[0] on the way.
    EXPECT_EQ(WaitForMultipleObjects(2, events, TRUE, 0), WAIT_TIMEOUT);
    EXPECT_EQ(WaitForSingleObject(events[0], 0), WAIT_OBJECT_0) << "a failed wait-all consumes nothing";
    SetEvent(events[0]);
    SetEvent(events[1]);
    EXPECT_EQ(WaitForMultipleObjects(2, events, TRUE, 0), WAIT_OBJECT_0);
    // After the successful wait the auto-reset event is consumed, while the manual-reset one
    // remains set.
    EXPECT_EQ(WaitForSingleObject(events[0], 0), WAIT_TIMEOUT);
    EXPECT_EQ(WaitForSingleObject(events[1], 0), WAIT_OBJECT_0);
    for (HANDLE event : events)
        CloseHandle(event);
}

TEST(Events, InfiniteWaitEndsWhenAnotherThreadSignals) {
    HANDLE events[2] = {CreateEventA(nullptr, FALSE, FALSE, nullptr), CreateEventA(nullptr, FALSE, FALSE, nullptr)};
    // The outcome does not depend on the delay: had the signal come before the wait, the
    // auto-reset event would have kept it. The delay merely makes it likely that the wait is
    // already blocking.
    std::thread setter([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        SetEvent(events[1]);
    });
    EXPECT_EQ(WaitForMultipleObjects(2, events, FALSE, INFINITE), WAIT_OBJECT_0 + 1);
    // Joined before the handles are closed, as the thread uses the array by reference.
    setter.join();
    for (HANDLE event : events)
        CloseHandle(event);
}

TEST(Events, BadHandlesAndCountsFailTheWait) {
    // This event is already signalled, so a wait that looked at it alone would succeed. In the
    // first row it stands before the null handle, which shows that all handles are checked before
    // any result is given.
    HANDLE good = CreateEventA(nullptr, TRUE, TRUE, nullptr);
    // A device information set is a valid handle of another kind, which a wait must refuse.
    HANDLE notAnEvent = SetupDiGetClassDevsA(&platform::kControllerInterfaceGuid, nullptr, nullptr, 0);
    struct Row {
        const char* what;
        std::vector<HANDLE> handles;
        DWORD error;
    };
    // The count is checked apart from the handles: none at all or 65 of them is a bad parameter,
    // even when each handle is good. The limit of a wait is 64.
    const Row rows[] = {
        {"null", {good, nullptr}, ERROR_INVALID_HANDLE},
        {"invalid", {INVALID_HANDLE_VALUE}, ERROR_INVALID_HANDLE},
        {"another kind of object", {notAnEvent, good}, ERROR_INVALID_HANDLE},
        {"no handles", {}, ERROR_INVALID_PARAMETER},
        {"more than 64", std::vector<HANDLE>(65, good), ERROR_INVALID_PARAMETER},
    };
    for (const Row& row : rows) {
        SetLastError(0);
        EXPECT_EQ(WaitForMultipleObjects(static_cast<DWORD>(row.handles.size()), row.handles.data(), FALSE, 0),
                  WAIT_FAILED)
            << row.what;
        EXPECT_EQ(GetLastError(), row.error) << row.what;
    }
    // A null handle has to fail at once; waiting on it without limit would hang the test.
    EXPECT_EQ(WaitForSingleObject(nullptr, INFINITE), WAIT_FAILED);
    SetupDiDestroyDeviceInfoList(notAnEvent);
    CloseHandle(good);
}

// ---- GUIDs and broadcasts

TEST(DeviceInterface, GuidText) {
    GUID guid{};
    // The first three groups are read as whole numbers and the last two as eight single bytes in
    // text order, so Data4 begins with 8C and ends with 49. Lower-case digits give the same bytes.
    ASSERT_TRUE(GuidFromString("{F0CFF988-E528-4B4A-8CE8-2F70DA273649}", &guid));
    EXPECT_EQ(std::memcmp(&guid, &platform::kControllerInterfaceGuid, sizeof(GUID)), 0);
    EXPECT_EQ(guid.Data1, 0xF0CFF988u);
    EXPECT_EQ(guid.Data2, 0xE528);
    EXPECT_EQ(guid.Data3, 0x4B4A);
    EXPECT_EQ(guid.Data4[0], 0x8C);
    EXPECT_EQ(guid.Data4[7], 0x49);
    GUID lower{};
    ASSERT_TRUE(GuidFromString("{f0cff988-e528-4b4a-8ce8-2f70da273649}", &lower));
    EXPECT_EQ(std::memcmp(&lower, &guid, sizeof(GUID)), 0);

    // Each text breaks one rule: braces, length, place of the dashes or hexadecimal digits. One
    // digit less and one digit more are both tried.
    for (const char* bad : {"", "F0CFF988-E528-4B4A-8CE8-2F70DA273649", "{F0CFF988-E528-4B4A-8CE8-2F70DA27364}",
                            "{F0CFF988-E528-4B4A-8CE8-2F70DA2736490}", "{F0CFF988E-528-4B4A-8CE8-2F70DA273649}",
                            "{F0CFF988-E528-4B4A-8CE8-2F70DA27364G}", "(F0CFF988-E528-4B4A-8CE8-2F70DA273649)"}) {
        // Filled beforehand, so the check below shows that a refused text leaves the output as it
        // was.
        GUID untouched{1, 2, 3, {4}};
        EXPECT_FALSE(GuidFromString(bad, &untouched)) << bad;
        EXPECT_EQ(untouched.Data1, 1u) << bad;
    }
    EXPECT_FALSE(GuidFromString(nullptr, &guid));
}

TEST(DeviceInterface, BroadcastCarriesTheWidePathAndComesBack) {
    // The last byte is above 0x7F. It must widen to 0x00E9; a signed char would extend to 0xFFE9.
    const std::string path = "usb:1-2.3:vid_1d50:pid_6018\xE9";
    std::vector<uint8_t> bytes = platform::makeDeviceBroadcast(path);
    auto* header = reinterpret_cast<const platform::DEV_BROADCAST_DEVICEINTERFACE_W*>(bytes.data());
    // Three 32-bit fields and the 16-byte GUID come before the name, which makes 28.
    const size_t nameAt = offsetof(platform::DEV_BROADCAST_DEVICEINTERFACE_W, dbcc_name);
    EXPECT_EQ(nameAt, 28u);
    // Each byte of the path takes one 16-bit unit, and so does the terminator. This path has 28
    // bytes, so the whole is 28 + 2 * 29 = 86.
    ASSERT_EQ(bytes.size(), nameAt + 2 * (path.size() + 1));
    EXPECT_EQ(header->dbcc_size, bytes.size());
    EXPECT_EQ(header->dbcc_devicetype, 5u);
    EXPECT_EQ(header->dbcc_reserved, 0u);
    EXPECT_EQ(std::memcmp(&header->dbcc_classguid, &platform::kControllerInterfaceGuid, sizeof(GUID)), 0);
    // Runs one step past the path to check the terminating zero too. The units are copied out
    // because the byte buffer is not an array of char16_t.
    for (size_t i = 0; i <= path.size(); ++i) {
        char16_t c;
        std::memcpy(&c, bytes.data() + nameAt + 2 * i, 2);
        EXPECT_EQ(c, i < path.size() ? static_cast<unsigned char>(path[i]) : 0) << i;
    }
    EXPECT_EQ(platform::broadcastPath(bytes.data()), path);

    EXPECT_EQ(platform::broadcastPath(nullptr), "");
    // The copy differs in the device type alone, at offset 4 behind the size. The name is still in
    // place, so an empty result shows that the type is checked.
    std::vector<uint8_t> volume = bytes;
    DWORD type = 2; // a volume broadcast
    std::memcpy(volume.data() + 4, &type, 4);
    EXPECT_EQ(platform::broadcastPath(volume.data()), "");
}

TEST(DeviceInterface, NoticesReachTheSinkOutsideAnyLock) {
    std::vector<platform::DeviceNotice> heard;
    // The first arrival makes the sink post a departure from within itself, and that inner call
    // removes the sink while both calls are still running. Two notices are heard, and the later
    // "usb:b" finds no sink.
    platform::setDeviceNoticeSink([&](const platform::DeviceNotice& notice) {
        heard.push_back(notice);
        if (notice.arrived) // posting again from inside the sink must not deadlock
            platform::postDeviceNotice({false, notice.path});
        else
            platform::setDeviceNoticeSink(nullptr);
    });
    platform::postDeviceNotice({true, "usb:a"});
    platform::postDeviceNotice({true, "usb:b"}); // after the sink removed itself: unheard
    ASSERT_EQ(heard.size(), 2u);
    EXPECT_TRUE(heard[0].arrived);
    EXPECT_FALSE(heard[1].arrived);
    EXPECT_EQ(heard[1].path, "usb:a");
}

// ---- providers and the SetupAPI enumeration

class FakeDevice : public platform::UsbDevice {
public:
    // What the device was asked to do. The timeout is kept so a test can see the pipe policy
    // arrive here, and sent is filled for OUT transfers only.
    struct Transfer {
        UCHAR pipe;
        ULONG length;
        unsigned timeoutMs;
        std::vector<uint8_t> sent;
    };
    // One scripted answer. The count is given apart from the data, so a reply can claim 13 bytes
    // while spelling out only the five that a test compares.
    struct Reply {
        DWORD code;
        ULONG count;
        std::vector<uint8_t> data; // what an IN transfer delivers
    };

    UCHAR speed() override { return HighSpeed; }
    // Setting 0 announces three endpoints and setting 1 a single one; pipes() must keep matching
    // these numbers.
    std::vector<USB_INTERFACE_DESCRIPTOR> interfaceSettings() override {
        return {{9, 4, 0, 0, 3, 0x08, 0x06, 0x50, 0}, {9, 4, 0, 1, 1, 0xFF, 0x00, 0x00, 0}};
    }
    // Each entry gives type, address, packet size and interval. A setting that does not exist has
    // no pipes, which QueryPipe turns into the end of the list.
    std::vector<WINUSB_PIPE_INFORMATION> pipes(UCHAR alternateSetting) override {
        if (alternateSetting == 0)
            return {{UsbdPipeTypeBulk, 0x81, 512, 0},
                    {UsbdPipeTypeBulk, 0x02, 512, 0},
                    {UsbdPipeTypeInterrupt, 0x83, 8, 4}};
        if (alternateSetting == 1)
            return {{UsbdPipeTypeBulk, 0x04, 64, 0}};
        return {};
    }
    // Records the request first and then answers it, so failing transfers are listed too. Without
    // a scripted reply the transfer succeeds in full length.
    DWORD bulkTransfer(UCHAR pipeId, UCHAR* buffer, ULONG length, ULONG* transferred, unsigned timeoutMs) override {
        Transfer transfer{pipeId, length, timeoutMs, {}};
        // Bit 0x80 marks an IN pipe, whose buffer holds nothing worth keeping yet; a null buffer
        // is not read.
        if (!(pipeId & 0x80) && buffer)
            transfer.sent.assign(buffer, buffer + length);
        transfers.push_back(transfer);
        Reply reply{ERROR_SUCCESS, length, {}};
        // Replies are used up one per transfer in the order they were queued, whatever the pipe,
        // so a test must queue them in the order of its calls.
        if (!replies.empty()) {
            reply = replies.front();
            replies.pop_front();
        }
        // Copies at most what the caller's buffer holds, and leaves the rest of the buffer as it
        // was when the data is shorter.
        if ((pipeId & 0x80) && !reply.data.empty())
            std::memcpy(buffer, reply.data.data(), std::min<size_t>(reply.data.size(), length));
        *transferred = reply.count;
        return reply.code;
    }
    // Recorded even when a failure is scripted, so the list tells which pipes reached the device
    // and not which were cleared.
    DWORD clearHalt(UCHAR pipeId) override {
        clearedPipes.push_back(pipeId);
        return clearHaltResult;
    }

    // A transfer that runs until the test ends it, or until it is cancelled.
    class Held : public platform::UsbTransfer {
    public:
        explicit Held(UCHAR pipeId) : pipe(pipeId) {}
        bool wait(std::chrono::steady_clock::time_point deadline) override {
            std::unique_lock<std::mutex> lock(mutex_);
            return ended_.wait_until(lock, deadline, [this] { return done_; });
        }
        void cancel() override {
            cancels++;
            end(ERROR_OPERATION_ABORTED, 0);
        }
        DWORD result(ULONG* transferred) override {
            std::lock_guard<std::mutex> lock(mutex_);
            *transferred = moved_;
            return code_;
        }
        // The first end counts: a cancel after it changes nothing.
        void end(DWORD code, ULONG moved) {
            std::lock_guard<std::mutex> lock(mutex_);
            if (done_)
                return;
            done_ = true;
            code_ = code;
            moved_ = moved;
            ended_.notify_all();
        }
        const UCHAR pipe;
        std::atomic<int> cancels{0};

    private:
        std::mutex mutex_;
        std::condition_variable ended_;
        bool done_ = false;
        DWORD code_ = ERROR_SUCCESS;
        ULONG moved_ = 0;
    };
    std::shared_ptr<platform::UsbTransfer> submitBulk(UCHAR pipeId, UCHAR* buffer, ULONG length, unsigned timeoutMs,
                                                      DWORD* error) override {
        if (!hold)
            return UsbDevice::submitBulk(pipeId, buffer, length, timeoutMs, error);
        held.push_back(std::make_shared<Held>(pipeId));
        *error = ERROR_SUCCESS;
        return held.back();
    }

    bool hold = false; // submitted transfers run until ended by hand
    std::vector<std::shared_ptr<Held>> held;
    std::vector<Transfer> transfers;
    std::deque<Reply> replies;
    std::vector<UCHAR> clearedPipes;
    DWORD clearHaltResult = ERROR_SUCCESS;
};

class FakeProvider : public platform::UsbProvider {
public:
    explicit FakeProvider(std::vector<std::string> listed) : paths(std::move(listed)) {}
    std::vector<std::string> devicePaths() override { return paths; }
    // The path is noted before any refusal, exactly as it was handed in. On success the error is
    // left alone, so the ERROR_SUCCESS that the test sees is written by the platform.
    std::shared_ptr<platform::UsbDevice> open(const std::string& path, DWORD* error) override {
        opened.push_back(path);
        if (openError) {
            *error = openError;
            return nullptr;
        }
        return std::make_shared<FakeDevice>();
    }
    // Open to the tests, which change the list after registering to imitate a device that comes
    // later.
    std::vector<std::string> paths;
    std::vector<std::string> opened;
    // Anything other than ERROR_SUCCESS makes each open fail with that code.
    DWORD openError = ERROR_SUCCESS;
};

// The program folder points at an empty folder, so real hardware lists nothing.
class Enumeration : public testing::Test {
protected:
    // The order of adding is the order in which the paths are later listed.
    void SetUp() override {
        platform::setProgramFolderOverride(folder_.file());
        platform::addUsbProvider(first_);
        platform::addUsbProvider(second_);
    }
    // The provider list belongs to the process and not to the test, so fakes left in it would turn
    // up in the tests that follow.
    void TearDown() override {
        platform::removeUsbProvider(first_);
        platform::removeUsbProvider(second_);
        platform::setProgramFolderOverride("");
    }

    // The scan the library makes: info, interface, detail size, detail.
    std::vector<std::string> scan(const GUID& guid, DWORD* endError) {
        // An interface class without devices still has to give a valid, empty set, as the scan for
        // another GUID relies on it.
        HDEVINFO set = SetupDiGetClassDevsA(&guid, nullptr, nullptr, DIGCF_DEVICEINTERFACE | DIGCF_PRESENT);
        EXPECT_NE(set, INVALID_HANDLE_VALUE);
        std::vector<std::string> paths;
        // One index serves both calls because each device here has a single interface. The loop
        // ends when a call refuses the index, and that call's error is what the scan reports.
        for (DWORD i = 0;; ++i) {
            SP_DEVINFO_DATA info{};
            info.cbSize = sizeof(info);
            if (!SetupDiEnumDeviceInfo(set, i, &info))
                break;
            SP_DEVICE_INTERFACE_DATA interfaceData{};
            interfaceData.cbSize = sizeof(interfaceData);
            if (!SetupDiEnumDeviceInterfaces(set, nullptr, &guid, i, &interfaceData))
                break;
            // The first call passes no buffer: it has to fail and give the size needed, which the
            // second call then supplies.
            DWORD required = 0;
            EXPECT_FALSE(SetupDiGetDeviceInterfaceDetailA(set, &interfaceData, nullptr, 0, &required, nullptr));
            EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
            // Words instead of bytes, so the structure is aligned; the size is rounded up. With a
            // 4-byte header, "other:1" needs 4 + 7 + 1 = 12 bytes, which is three words, and 13
            // bytes would take four.
            std::vector<uint32_t> buffer((required + 3) / 4);
            auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_A*>(buffer.data());
            // This is the size of the fixed structure and not of the buffer; a different value is
            // refused.
            detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A);
            if (!SetupDiGetDeviceInterfaceDetailA(set, &interfaceData, detail, required, nullptr, nullptr))
                break;
            paths.push_back(detail->DevicePath);
            EXPECT_EQ(required, offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_A, DevicePath) + paths.back().size() + 1);
        }
        *endError = GetLastError();
        // Comes after the end error was read, since a further call may replace the last error.
        EXPECT_TRUE(SetupDiDestroyDeviceInfoList(set));
        return paths;
    }

    TempDir folder_;
    std::shared_ptr<FakeProvider> first_ = std::make_shared<FakeProvider>(std::vector<std::string>{
        "virtual-usb:bus1:port1:vid_F0CF:pid_7C2E", "virtual-usb:bus1:port2:vid_F0CF:pid_7C2E"});
    std::shared_ptr<FakeProvider> second_ = std::make_shared<FakeProvider>(std::vector<std::string>{"other:1"});
};

TEST_F(Enumeration, ProvidersAreAskedInOrderAfterTheLibusbBackend) {
    auto providers = platform::usbProviders();
    // The two fakes and the libusb backend are the least to expect, so positions are counted from
    // the end.
    ASSERT_GE(providers.size(), 3u);
    EXPECT_EQ(providers[providers.size() - 2], first_);
    EXPECT_EQ(providers.back(), second_);
    EXPECT_NE(providers.front(), first_) << "the libusb backend goes before every virtual provider";
    // The backend adds no paths here, because the fixture's program folder has no device list.
    EXPECT_EQ(platform::usbDevicePaths(), (std::vector<std::string>{first_->paths[0], first_->paths[1], "other:1"}));
    platform::removeUsbProvider(second_);
    EXPECT_EQ(platform::usbDevicePaths().size(), 2u);
}

TEST(UsbProviders, RealHardwareComesBeforeProvidersAddedEarlier) {
    // The backend starts once per process, so a fresh process shows where it goes.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // In the threadsafe style the child runs the test program anew, so its backend has not started
    // when the fake is added. The check happens inside the child and comes back as its exit code,
    // 0 when the backend stands first; an expectation there would not be counted by the parent.
    EXPECT_EXIT(
        {
            auto early = std::make_shared<FakeProvider>(std::vector<std::string>{"virtual-usb:early"});
            platform::addUsbProvider(early);
            auto providers = platform::usbProviders();
            bool libusbFirst = providers.size() == 2 && providers[0] != early && providers[1] == early;
            std::exit(libusbFirst ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

TEST_F(Enumeration, OpeningFindsThePathWithoutRegardToCase) {
    // A value that no outcome below uses, so success has to overwrite it.
    DWORD error = 0xDEAD;
    auto device = platform::openUsbDevice("VIRTUAL-USB:BUS1:PORT2:VID_f0cf:PID_7c2e", &error);
    EXPECT_NE(device, nullptr);
    EXPECT_EQ(error, ERROR_SUCCESS);
    EXPECT_EQ(first_->opened, std::vector<std::string>{first_->paths[1]}) << "the provider gets its own spelling";

    // A refusal by the provider reaches the caller with its own code and is not turned into "not
    // found".
    second_->openError = ERROR_ACCESS_DENIED;
    EXPECT_EQ(platform::openUsbDevice("other:1", &error), nullptr);
    EXPECT_EQ(error, ERROR_ACCESS_DENIED);

    // Port 3 is in no list. The lookup ends with ERROR_FILE_NOT_FOUND, and the next check shows
    // that the second provider was not asked to open it.
    EXPECT_EQ(platform::openUsbDevice("virtual-usb:bus1:port3:vid_F0CF:pid_7C2E", &error), nullptr);
    EXPECT_EQ(error, ERROR_FILE_NOT_FOUND);
    EXPECT_TRUE(second_->opened == std::vector<std::string>{"other:1"});
}

TEST_F(Enumeration, ScanListsEveryPathThenEndsWithNoMoreItems) {
    DWORD endError = 0;
    EXPECT_EQ(scan(platform::kControllerInterfaceGuid, &endError),
              (std::vector<std::string>{first_->paths[0], first_->paths[1], "other:1"}));
    EXPECT_EQ(endError, ERROR_NO_MORE_ITEMS);

    // Another interface class: the fakes are devices of the controller class only, so the scan
    // ends at its first index.
    GUID other{};
    ASSERT_TRUE(GuidFromString("{A5DCBF10-6530-11D2-901F-00C04FB951ED}", &other));
    EXPECT_TRUE(scan(other, &endError).empty());
    EXPECT_EQ(endError, ERROR_NO_MORE_ITEMS);
}

TEST_F(Enumeration, SetIsASnapshotAndRefusesBadDetailBuffers) {
    const GUID& guid = platform::kControllerInterfaceGuid;
    HDEVINFO set = SetupDiGetClassDevsA(&guid, nullptr, nullptr, DIGCF_DEVICEINTERFACE | DIGCF_PRESENT);
    first_->paths.push_back("virtual-usb:late");
    SP_DEVINFO_DATA info{};
    info.cbSize = sizeof(info);
    EXPECT_TRUE(SetupDiEnumDeviceInfo(set, 2, &info));
    EXPECT_FALSE(SetupDiEnumDeviceInfo(set, 3, &info)) << "a device that came later is not in the set";
    EXPECT_EQ(GetLastError(), ERROR_NO_MORE_ITEMS);

    SP_DEVICE_INTERFACE_DATA interfaceData{};
    interfaceData.cbSize = sizeof(interfaceData);
    ASSERT_TRUE(SetupDiEnumDeviceInterfaces(set, nullptr, &guid, 0, &interfaceData));
    EXPECT_EQ(std::memcmp(&interfaceData.InterfaceClassGuid, &guid, sizeof(GUID)), 0);
    EXPECT_FALSE(SetupDiEnumDeviceInterfaces(set, nullptr, &guid, 3, &interfaceData));
    EXPECT_EQ(GetLastError(), ERROR_NO_MORE_ITEMS);

    const std::string& path = first_->paths[0];
    const DWORD required =
        static_cast<DWORD>(offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_A, DevicePath) + path.size() + 1);
    std::vector<char> buffer(required + 8, 'x');
    auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_A*>(buffer.data());
    struct Row {
        const char* what;
        DWORD cbSize;
        DWORD size;
        DWORD error;
    };
    const Row rows[] = {
        {"header size of the 32-bit layout", 5, required, ERROR_INVALID_USER_BUFFER},
        {"no header size", 0, required, ERROR_INVALID_USER_BUFFER},
        {"one byte short", sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A), required - 1, ERROR_INSUFFICIENT_BUFFER},
    };
    for (const Row& row : rows) {
        detail->cbSize = row.cbSize;
        DWORD reported = 0;
        EXPECT_FALSE(SetupDiGetDeviceInterfaceDetailA(set, &interfaceData, detail, row.size, &reported, nullptr))
            << row.what;
        EXPECT_EQ(GetLastError(), row.error) << row.what;
        EXPECT_EQ(reported, required) << row.what;
    }
    detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A);
    SP_DEVINFO_DATA owner{};
    ASSERT_TRUE(SetupDiGetDeviceInterfaceDetailA(set, &interfaceData, detail, required, nullptr, &owner));
    EXPECT_EQ(std::string(detail->DevicePath), path);
    EXPECT_EQ(buffer[required], 'x') << "nothing written past the required size";
    EXPECT_EQ(std::memcmp(&owner.ClassGuid, &guid, sizeof(GUID)), 0);

    SP_DEVICE_INTERFACE_DATA neverFilled{};
    EXPECT_FALSE(SetupDiGetDeviceInterfaceDetailA(set, &neverFilled, detail, required, nullptr, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);

    EXPECT_TRUE(SetupDiDestroyDeviceInfoList(set));
    EXPECT_FALSE(SetupDiEnumDeviceInfo(set, 0, &info));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_FALSE(SetupDiDestroyDeviceInfoList(set));
    EXPECT_EQ(SetupDiGetClassDevsA(nullptr, nullptr, nullptr, 0), INVALID_HANDLE_VALUE);
}

// ---- the "winusb.dll" module

#define WINUSB_CALL(name) decltype(&WinUsb_##name) name = nullptr // NOLINT(bugprone-macro-parentheses)
struct WinUsbCalls {
    WINUSB_CALL(Initialize);
    WINUSB_CALL(Free);
    WINUSB_CALL(GetAssociatedInterface);
    WINUSB_CALL(GetDescriptor);
    WINUSB_CALL(QueryInterfaceSettings);
    WINUSB_CALL(QueryDeviceInformation);
    WINUSB_CALL(SetCurrentAlternateSetting);
    WINUSB_CALL(GetCurrentAlternateSetting);
    WINUSB_CALL(QueryPipe);
    WINUSB_CALL(SetPipePolicy);
    WINUSB_CALL(GetPipePolicy);
    WINUSB_CALL(ReadPipe);
    WINUSB_CALL(WritePipe);
    WINUSB_CALL(ControlTransfer);
    WINUSB_CALL(ResetPipe);
    WINUSB_CALL(AbortPipe);
    WINUSB_CALL(FlushPipe);
    WINUSB_CALL(SetPowerPolicy);
    WINUSB_CALL(GetPowerPolicy);
    WINUSB_CALL(GetOverlappedResult);
    WINUSB_CALL(ParseConfigurationDescriptor);
    WINUSB_CALL(ParseDescriptors);
};
#undef WINUSB_CALL

// The pointer type is deduced from the slot, so name and slot must belong together; nothing else
// checks the pairing. A name that is not found leaves null.
template <typename T> void bindCall(HMODULE module, const char* name, T* slot) {
    *slot = reinterpret_cast<T>(GetProcAddress(module, name));
}

// Binds the module the way the library does: the system folder's
// "winusb.dll", then every function by name.
class WinUsb : public testing::Test {
protected:
    // Goes the whole way to an open interface, so each test starts with bound functions and
    // interface_ ready.
    void SetUp() override {
        char folder[256] = {};
        ASSERT_GT(GetSystemDirectoryA(folder, sizeof(folder)), 0u);
        // The folder's text ends with a slash, so the file name can be appended as it is.
        module_ = LoadLibraryA((std::string(folder) + "winusb.dll").c_str());
        ASSERT_NE(module_, nullptr);
// The one argument gives both the exported name and the member, so the two cannot drift apart.
#define BIND(name) bindCall(module_, "WinUsb_" #name, &usb_.name)
        BIND(Initialize), BIND(Free), BIND(GetAssociatedInterface), BIND(GetDescriptor);
        BIND(QueryInterfaceSettings), BIND(QueryDeviceInformation), BIND(SetCurrentAlternateSetting);
        BIND(GetCurrentAlternateSetting), BIND(QueryPipe), BIND(SetPipePolicy), BIND(GetPipePolicy);
        BIND(ReadPipe), BIND(WritePipe), BIND(ControlTransfer), BIND(ResetPipe), BIND(AbortPipe);
        BIND(FlushPipe), BIND(SetPowerPolicy), BIND(GetPowerPolicy), BIND(GetOverlappedResult);
        BIND(ParseConfigurationDescriptor), BIND(ParseDescriptors);
#undef BIND
        // Only this pointer is needed to go on here. That every name resolves, and to the right
        // function, is checked in a test of its own.
        ASSERT_NE(usb_.Initialize, nullptr);
        // The file handle is registered directly around the fake, with no path to open. device_ is
        // shared with it, so a test can script replies and read the records while the interface is
        // in use.
        file_ = platform::registerHandle(std::make_shared<platform::UsbFile>("usb:fake", device_));
        ASSERT_TRUE(usb_.Initialize(file_, &interface_));
    }
    // The interface goes before the file it was made from. The null checks cover a SetUp that
    // stopped half way.
    void TearDown() override {
        if (interface_)
            usb_.Free(interface_);
        CloseHandle(file_);
        if (module_)
            FreeLibrary(module_);
    }

    // Reads a policy as four bytes, booleans included. The odd starting value shows up in the
    // result if the call fills in fewer than all four.
    ULONG policy(UCHAR pipe, ULONG type) {
        ULONG value = 0xDEADBEEF, length = sizeof(value);
        EXPECT_TRUE(usb_.GetPipePolicy(interface_, pipe, type, &length, &value)) << type;
        EXPECT_EQ(length, sizeof(ULONG));
        return value;
    }

    HMODULE module_ = nullptr;
    WinUsbCalls usb_;
    std::shared_ptr<FakeDevice> device_ = std::make_shared<FakeDevice>();
    HANDLE file_ = INVALID_HANDLE_VALUE;
    WINUSB_INTERFACE_HANDLE interface_ = nullptr;
};

TEST_F(WinUsb, ModuleResolvesEachOfTheTwentyTwoNames) {
    char folder[256] = {};
    UINT length = GetSystemDirectoryA(folder, sizeof(folder));
    // On success the length leaves out the terminator; with too small a buffer it counts it. So a
    // result larger than the buffer means that nothing usable was written.
    EXPECT_EQ(length, std::strlen(folder));
    EXPECT_EQ(folder[length - 1], '/');
    char tiny[2] = {};
    EXPECT_EQ(GetSystemDirectoryA(tiny, sizeof(tiny)), length + 1) << "too small: the size needed";

    // Neither the folder nor the case of the name matters for finding the module.
    HMODULE elsewhere = LoadLibraryA("/some/dir/WinUSB.DLL");
    ASSERT_NE(elsewhere, nullptr);
    struct Row {
        const char* name;
        void* address;
    };
// Pairs each name with the function's own address. A lookup that returned some other function
// would pass a null check but not this comparison.
#define ROW(name)                                                                                                      \
    Row {                                                                                                              \
        "WinUsb_" #name, reinterpret_cast<void*>(&WinUsb_##name)                                                       \
    }
    const Row rows[] = {ROW(Initialize),
                        ROW(Free),
                        ROW(GetAssociatedInterface),
                        ROW(GetDescriptor),
                        ROW(QueryInterfaceSettings),
                        ROW(QueryDeviceInformation),
                        ROW(SetCurrentAlternateSetting),
                        ROW(GetCurrentAlternateSetting),
                        ROW(QueryPipe),
                        ROW(SetPipePolicy),
                        ROW(GetPipePolicy),
                        ROW(ReadPipe),
                        ROW(WritePipe),
                        ROW(ControlTransfer),
                        ROW(ResetPipe),
                        ROW(AbortPipe),
                        ROW(FlushPipe),
                        ROW(SetPowerPolicy),
                        ROW(GetPowerPolicy),
                        ROW(GetOverlappedResult),
                        ROW(ParseConfigurationDescriptor),
                        ROW(ParseDescriptors)};
#undef ROW
    EXPECT_EQ(std::size(rows), 22u);
    for (const Row& row : rows)
        EXPECT_EQ(GetProcAddress(elsewhere, row.name), row.address) << row.name;
    // Differs from a real name in a single letter, which shows that names are matched exactly.
    EXPECT_EQ(GetProcAddress(elsewhere, "WinUsb_Initialise"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_PROC_NOT_FOUND);
    FreeLibrary(elsewhere);
}

TEST_F(WinUsb, InitializeTakesOnlyAUsbFileAndFreeEndsTheInterface) {
    HANDLE event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    // The event is a live handle of the wrong kind; the other two are not handles at all. All
    // three give the same error.
    for (HANDLE bad : {HANDLE(nullptr), INVALID_HANDLE_VALUE, event}) {
        WINUSB_INTERFACE_HANDLE handle = nullptr;
        SetLastError(0);
        EXPECT_FALSE(usb_.Initialize(bad, &handle));
        EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    }
    CloseHandle(event);

    // One file can carry several interfaces, each with its own handle. Freeing this one must leave
    // interface_ usable, as the last check confirms.
    WINUSB_INTERFACE_HANDLE second = nullptr;
    ASSERT_TRUE(usb_.Initialize(file_, &second));
    EXPECT_NE(second, interface_);
    EXPECT_TRUE(usb_.Free(second));
    UCHAR speed = 0;
    ULONG length = 1;
    SetLastError(0);
    EXPECT_FALSE(usb_.QueryDeviceInformation(second, DEVICE_SPEED, &length, &speed));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_FALSE(usb_.Free(second));
    EXPECT_FALSE(usb_.Free(INVALID_HANDLE_VALUE));
    // Kinds do not mix the other way either: the file handle is valid but cannot be freed as an
    // interface.
    EXPECT_FALSE(usb_.Free(file_)) << "a file handle is no interface";
    EXPECT_TRUE(usb_.QueryDeviceInformation(interface_, DEVICE_SPEED, &length, &speed)) << "the other one lives on";
}

TEST_F(WinUsb, SpeedSettingsAndPipesComeFromTheDevice) {
    UCHAR speed = 0;
    ULONG length = 1;
    ASSERT_TRUE(usb_.QueryDeviceInformation(interface_, DEVICE_SPEED, &length, &speed));
    EXPECT_EQ(speed, HighSpeed);
    EXPECT_EQ(length, 1u);
    // The speed needs one byte, so a length of 0 is too short.
    length = 0;
    EXPECT_FALSE(usb_.QueryDeviceInformation(interface_, DEVICE_SPEED, &length, &speed));
    length = 1;
    EXPECT_FALSE(usb_.QueryDeviceInformation(interface_, 2, &length, &speed));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);

    std::vector<USB_INTERFACE_DESCRIPTOR> settings;
    USB_INTERFACE_DESCRIPTOR descriptor{};
    // The number of entries collected so far is also the next index, so the loop stops at the
    // first index past the end.
    while (usb_.QueryInterfaceSettings(interface_, static_cast<UCHAR>(settings.size()), &descriptor))
        settings.push_back(descriptor);
    EXPECT_EQ(GetLastError(), ERROR_NO_MORE_ITEMS);
    ASSERT_EQ(settings.size(), 2u);
    EXPECT_EQ(settings[0].bNumEndpoints, 3);
    EXPECT_EQ(settings[0].bInterfaceClass, 0x08);
    EXPECT_EQ(settings[1].bAlternateSetting, 1);

    std::vector<WINUSB_PIPE_INFORMATION> pipes;
    WINUSB_PIPE_INFORMATION pipe{};
    // The pipes of setting 0 are listed in the device's own order, up to the first refused index.
    while (usb_.QueryPipe(interface_, 0, static_cast<UCHAR>(pipes.size()), &pipe))
        pipes.push_back(pipe);
    EXPECT_EQ(GetLastError(), ERROR_NO_MORE_ITEMS);
    ASSERT_EQ(pipes.size(), 3u);
    EXPECT_EQ(pipes[0].PipeId, 0x81);
    EXPECT_EQ(pipes[0].PipeType, UsbdPipeTypeBulk);
    EXPECT_EQ(pipes[1].MaximumPacketSize, 512);
    EXPECT_EQ(pipes[2].Interval, 4);
    // The alternate setting is an argument, so the pipes of setting 1 can be asked for while
    // setting 0 is current. A setting that does not exist looks like one without pipes.
    ASSERT_TRUE(usb_.QueryPipe(interface_, 1, 0, &pipe));
    EXPECT_EQ(pipe.PipeId, 0x04);
    EXPECT_FALSE(usb_.QueryPipe(interface_, 2, 0, &pipe));
    EXPECT_EQ(GetLastError(), ERROR_NO_MORE_ITEMS);
}

TEST_F(WinUsb, PoliciesHaveDefaultsAndAreStoredPerPipe) {
    // Defaults before anything is set: no time limit, no automatic clearing, partial reads
    // allowed, and a maximum of 0x200000 bytes, which is 2 MiB.
    EXPECT_EQ(policy(0x81, PIPE_TRANSFER_TIMEOUT), 0u);
    EXPECT_EQ(policy(0x81, AUTO_CLEAR_STALL), 0u);
    EXPECT_EQ(policy(0x81, ALLOW_PARTIAL_READS), 1u);
    EXPECT_EQ(policy(0x02, MAXIMUM_TRANSFER_SIZE), 0x200000u);

    ULONG timeout = 5000;
    EXPECT_TRUE(usb_.SetPipePolicy(interface_, 0x81, PIPE_TRANSFER_TIMEOUT, 4, &timeout));
    ULONG on = 1;
    EXPECT_TRUE(usb_.SetPipePolicy(interface_, 0x02, AUTO_CLEAR_STALL, 4, &on));
    // A boolean policy may be set with one byte or with four; both widths are used here. The
    // timeout takes four only.
    UCHAR onByte = 1;
    EXPECT_TRUE(usb_.SetPipePolicy(interface_, 0x81, AUTO_FLUSH, 1, &onByte));
    EXPECT_EQ(policy(0x81, PIPE_TRANSFER_TIMEOUT), 5000u);
    EXPECT_EQ(policy(0x02, PIPE_TRANSFER_TIMEOUT), 0u) << "each pipe keeps its own";
    EXPECT_EQ(policy(0x02, AUTO_CLEAR_STALL), 1u);
    EXPECT_EQ(policy(0x81, AUTO_CLEAR_STALL), 0u);
    EXPECT_EQ(policy(0x81, AUTO_FLUSH), 1u);
    EXPECT_EQ(policy(0x04, AUTO_FLUSH), 0u) << "pipes of other alternate settings have policies too";

    // The same policy read back into a single byte; the length comes back as the one byte that was
    // written.
    UCHAR byte = 0xEE;
    ULONG byteLength = 1;
    EXPECT_TRUE(usb_.GetPipePolicy(interface_, 0x81, AUTO_FLUSH, &byteLength, &byte));
    EXPECT_EQ(byte, 1);
    EXPECT_EQ(byteLength, 1u);

    struct Row {
        const char* what;
        UCHAR pipe;
        ULONG type;
        ULONG length;
    };
    // Each row is wrong in one respect: the pipe, the policy, the length, or a policy that can be
    // read but not set. All of them end in the same error.
    const Row refused[] = {
        {"unknown pipe", 0x05, PIPE_TRANSFER_TIMEOUT, 4},
        {"control pipe", 0x00, AUTO_CLEAR_STALL, 4},
        {"unknown policy", 0x81, 0x0A, 4},
        {"no policy", 0x81, 0, 4},
        {"timeout as one byte", 0x81, PIPE_TRANSFER_TIMEOUT, 1},
        {"boolean as two bytes", 0x81, AUTO_FLUSH, 2},
        {"read-only size", 0x81, MAXIMUM_TRANSFER_SIZE, 4},
    };
    for (const Row& row : refused) {
        ULONG value = 7;
        SetLastError(0);
        EXPECT_FALSE(usb_.SetPipePolicy(interface_, row.pipe, row.type, row.length, &value)) << row.what;
        EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER) << row.what;
    }
    // The rows tried to store 7, one of them for this very policy, and the earlier 5000 is still
    // there.
    EXPECT_EQ(policy(0x81, PIPE_TRANSFER_TIMEOUT), 5000u) << "a refused set changes nothing";
    // Two bytes are too few for a timeout; reading is as strict about length as setting.
    ULONG value = 0, shortLength = 2;
    EXPECT_FALSE(usb_.GetPipePolicy(interface_, 0x81, PIPE_TRANSFER_TIMEOUT, &shortLength, &value));
    ULONG length = 4;
    EXPECT_FALSE(usb_.GetPipePolicy(interface_, 0x05, PIPE_TRANSFER_TIMEOUT, &length, &value));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST_F(WinUsb, TransfersCarryTheStoredTimeoutAndTheirCounts) {
    // Set for the OUT pipe alone, so the two transfers below reach the device with different
    // limits, 5000 and 0.
    ULONG timeout = 5000;
    ASSERT_TRUE(usb_.SetPipePolicy(interface_, 0x02, PIPE_TRANSFER_TIMEOUT, 4, &timeout));
    UCHAR cbw[31] = {'U', 'S', 'B', 'C'};
    ULONG moved = 0;
    ASSERT_TRUE(usb_.WritePipe(interface_, 0x02, cbw, sizeof(cbw), &moved, nullptr));
    EXPECT_EQ(moved, 31u);

    // Says 13 bytes but spells out five; the rest of the buffer stays zero, and the test compares
    // just those five.
    device_->replies.push_back({ERROR_SUCCESS, 13, {'U', 'S', 'B', 'S', 2}});
    UCHAR csw[64] = {};
    ASSERT_TRUE(usb_.ReadPipe(interface_, 0x81, csw, sizeof(csw), &moved, nullptr));
    // Fewer bytes than the 64 asked for is still a success, which is how a short status arrives.
    EXPECT_EQ(moved, 13u);
    EXPECT_EQ(std::memcmp(csw, "USBS\x02", 5), 0);

    ASSERT_EQ(device_->transfers.size(), 2u);
    EXPECT_EQ(device_->transfers[0].pipe, 0x02);
    EXPECT_EQ(device_->transfers[0].length, 31u);
    EXPECT_EQ(device_->transfers[0].timeoutMs, 5000u);
    EXPECT_EQ(device_->transfers[0].sent, std::vector<uint8_t>(cbw, cbw + 31));
    EXPECT_EQ(device_->transfers[1].pipe, 0x81);
    EXPECT_EQ(device_->transfers[1].length, 64u);
    EXPECT_EQ(device_->transfers[1].timeoutMs, 0u) << "no timeout set on the IN pipe: wait without limit";

    struct Row {
        const char* what;
        bool read;
        UCHAR pipe;
    };
    // The direction is part of the pipe's address, so a known pipe used the wrong way is refused
    // just like an unknown one.
    const Row refused[] = {
        {"read from an OUT pipe", true, 0x02}, {"write to an IN pipe", false, 0x81}, {"unknown pipe", true, 0x85}};
    for (const Row& row : refused) {
        // Preset so that the later check shows a refused call writing a count of 0.
        moved = 99;
        SetLastError(0);
        BOOL ok = row.read ? usb_.ReadPipe(interface_, row.pipe, csw, 13, &moved, nullptr)
                           : usb_.WritePipe(interface_, row.pipe, csw, 13, &moved, nullptr);
        EXPECT_FALSE(ok) << row.what;
        EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER) << row.what;
        EXPECT_EQ(moved, 0u) << row.what;
    }
    // A missing buffer with a length is turned down before the device is asked.
    EXPECT_FALSE(usb_.ReadPipe(interface_, 0x81, nullptr, 13, &moved, nullptr));
    EXPECT_EQ(device_->transfers.size(), 2u) << "refused calls never reach the device";
}

TEST_F(WinUsb, OverlappedTransferSignalsItsEventAndReportsItsOutcome) {
    HANDLE event = CreateEventA(nullptr, FALSE, FALSE, "OutOpInfoDataTest");
    OVERLAPPED overlapped{};
    overlapped.hEvent = event;
    UCHAR data[512] = {};
    ULONG moved = 99;
    // As on Windows, an overlapped call starts the transfer and leaves it pending.
    SetLastError(0);
    EXPECT_FALSE(usb_.WritePipe(interface_, 0x02, data, 200, &moved, &overlapped));
    EXPECT_EQ(GetLastError(), ERROR_IO_PENDING);
    EXPECT_EQ(moved, 0u) << "the count comes with the completion";
    EXPECT_EQ(WaitForMultipleObjects(1, &event, FALSE, INFINITE), WAIT_OBJECT_0);
    ULONG reported = 0;
    EXPECT_TRUE(usb_.GetOverlappedResult(interface_, &overlapped, &reported, TRUE));
    EXPECT_EQ(reported, 200u);
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT) << "one completion, one signal";

    // A failure completes like a success: the event is signalled once and
    // the OVERLAPPED tells the code and the bytes moved.
    device_->replies.push_back({ERROR_SEM_TIMEOUT, 7, {}});
    SetLastError(0);
    EXPECT_FALSE(usb_.ReadPipe(interface_, 0x81, data, 512, &moved, &overlapped));
    EXPECT_EQ(GetLastError(), ERROR_IO_PENDING);
    EXPECT_EQ(WaitForSingleObject(event, INFINITE), WAIT_OBJECT_0);
    SetLastError(0);
    EXPECT_FALSE(usb_.GetOverlappedResult(interface_, &overlapped, &reported, TRUE));
    EXPECT_EQ(GetLastError(), ERROR_SEM_TIMEOUT);
    EXPECT_EQ(reported, 7u);
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT) << "no stale signal for the next wait";

    // Refused calls fail at once and signal nothing.
    SetLastError(0);
    EXPECT_FALSE(usb_.ReadPipe(interface_, 0x02, data, 13, &moved, &overlapped));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT);

    // Without an event the result call itself waits for the completion.
    OVERLAPPED withoutEvent{};
    EXPECT_FALSE(usb_.WritePipe(interface_, 0x02, data, 31, &moved, &withoutEvent));
    EXPECT_EQ(GetLastError(), ERROR_IO_PENDING);
    EXPECT_TRUE(usb_.GetOverlappedResult(interface_, &withoutEvent, &reported, TRUE));
    EXPECT_EQ(reported, 31u);
    EXPECT_EQ(withoutEvent.InternalHigh, 31u);
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT) << "nothing else was signalled";
    CloseHandle(event);
}

// Transfers that stay pending until the device ends them: a wait with a
// limit gives up, a result asked without waiting is incomplete, an abort
// ends them at once, and nothing outlives the interface.
TEST_F(WinUsb, PendingTransfersAreWaitedForAbortedAndEndedWithTheInterface) {
    device_->hold = true;
    HANDLE in = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    HANDLE out = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    OVERLAPPED read{}, write{};
    read.hEvent = in;
    write.hEvent = out;
    UCHAR csw[13] = {}, data[64] = {};
    ULONG moved = 0;
    EXPECT_FALSE(usb_.WritePipe(interface_, 0x02, data, sizeof(data), &moved, &write));
    EXPECT_EQ(GetLastError(), ERROR_IO_PENDING);
    EXPECT_FALSE(usb_.ReadPipe(interface_, 0x81, csw, sizeof(csw), &moved, &read));
    EXPECT_EQ(GetLastError(), ERROR_IO_PENDING);
    ASSERT_EQ(device_->held.size(), 2u) << "the read was queued while the write still ran";
    EXPECT_EQ(read.Internal, 0x103u) << "pending";

    EXPECT_EQ(WaitForSingleObject(out, 20), WAIT_TIMEOUT);
    ULONG reported = 99;
    SetLastError(0);
    EXPECT_FALSE(usb_.GetOverlappedResult(interface_, &write, &reported, FALSE));
    EXPECT_EQ(GetLastError(), ERROR_IO_INCOMPLETE);

    // The device ends the write from another thread; the wait sees it.
    std::thread device([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        device_->held[0]->end(ERROR_SUCCESS, 64);
    });
    EXPECT_EQ(WaitForSingleObject(out, INFINITE), WAIT_OBJECT_0);
    device.join();
    EXPECT_TRUE(usb_.GetOverlappedResult(interface_, &write, &reported, TRUE));
    EXPECT_EQ(reported, 64u);

    // Aborting the other pipe leaves the read alone; aborting its own ends it.
    EXPECT_TRUE(usb_.AbortPipe(interface_, 0x02));
    EXPECT_EQ(device_->held[1]->cancels, 0);
    EXPECT_TRUE(usb_.AbortPipe(interface_, 0x81));
    EXPECT_EQ(device_->held[1]->cancels, 1);
    EXPECT_EQ(WaitForSingleObject(in, 0), WAIT_OBJECT_0) << "the aborted read completed, and said so";
    SetLastError(0);
    EXPECT_FALSE(usb_.GetOverlappedResult(interface_, &read, &reported, TRUE));
    EXPECT_EQ(GetLastError(), ERROR_OPERATION_ABORTED);

    // A halt is cleared on an idle pipe: what runs on it is cancelled first.
    EXPECT_FALSE(usb_.ReadPipe(interface_, 0x81, csw, sizeof(csw), &moved, &read));
    ASSERT_EQ(device_->held.size(), 3u);
    EXPECT_TRUE(usb_.ResetPipe(interface_, 0x81));
    EXPECT_EQ(device_->held[2]->cancels, 1);
    EXPECT_EQ(device_->clearedPipes, std::vector<UCHAR>{0x81});
    EXPECT_EQ(WaitForSingleObject(in, 0), WAIT_OBJECT_0);

    // What still runs when the interface goes completes into its OVERLAPPED first.
    EXPECT_FALSE(usb_.ReadPipe(interface_, 0x81, csw, sizeof(csw), &moved, &read));
    ASSERT_EQ(device_->held.size(), 4u);
    EXPECT_TRUE(usb_.Free(interface_));
    interface_ = nullptr;
    EXPECT_EQ(device_->held[3]->cancels, 1);
    EXPECT_EQ(read.Internal, uintptr_t(ERROR_OPERATION_ABORTED));
    CloseHandle(in);
    CloseHandle(out);
}

TEST_F(WinUsb, StallIsReportedAndResetPipeClearsTheHalt) {
    device_->replies.push_back({ERROR_GEN_FAILURE, 0, {}});
    UCHAR data[13];
    ULONG moved = 0;
    SetLastError(0);
    EXPECT_FALSE(usb_.ReadPipe(interface_, 0x81, data, sizeof(data), &moved, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_GEN_FAILURE);
    // ResetPipe ends in the device's clearHalt for exactly this pipe.
    EXPECT_TRUE(usb_.ResetPipe(interface_, 0x81));
    EXPECT_EQ(device_->clearedPipes, std::vector<UCHAR>{0x81});

    // The device's own error is passed on. The pipe is recorded even so, which is why the list
    // holds two entries further down.
    device_->clearHaltResult = ERROR_DEVICE_NOT_CONNECTED;
    EXPECT_FALSE(usb_.ResetPipe(interface_, 0x02));
    EXPECT_EQ(GetLastError(), ERROR_DEVICE_NOT_CONNECTED);
    EXPECT_FALSE(usb_.ResetPipe(interface_, 0x07));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(device_->clearedPipes.size(), 2u) << "an unknown pipe never reaches the device";

    // Both are accepted for a pipe the device has and refused for one it lacks.
    EXPECT_TRUE(usb_.AbortPipe(interface_, 0x81));
    EXPECT_TRUE(usb_.FlushPipe(interface_, 0x02));
    EXPECT_FALSE(usb_.AbortPipe(interface_, 0x07));
    EXPECT_FALSE(usb_.FlushPipe(interface_, 0x07));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST_F(WinUsb, CallsTheLibraryNeverMakesAnswerPlainly) {
    UCHAR buffer[18];
    // Preset, so that the check shows an unsupported call setting the count to 0.
    ULONG moved = 5;
    SetLastError(0);
    EXPECT_FALSE(usb_.GetDescriptor(interface_, 1, 0, 0, buffer, sizeof(buffer), &moved));
    EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED);
    EXPECT_EQ(moved, 0u);
    // The standard request for the 18-byte device descriptor. Even such a plain request is not
    // supported.
    WINUSB_SETUP_PACKET setup{0x80, 6, 0x0100, 0, 18};
    EXPECT_FALSE(usb_.ControlTransfer(interface_, setup, buffer, sizeof(buffer), &moved, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED);

    // Preset to a value that is no setting, so the 0 has to come from the call.
    UCHAR setting = 9;
    EXPECT_TRUE(usb_.GetCurrentAlternateSetting(interface_, &setting));
    EXPECT_EQ(setting, 0);
    EXPECT_TRUE(usb_.SetCurrentAlternateSetting(interface_, 0));
    // The device does list setting 1, but switching to it is not supported; staying on 0 succeeds.
    EXPECT_FALSE(usb_.SetCurrentAlternateSetting(interface_, 1));
    EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED);

    WINUSB_INTERFACE_HANDLE associated = nullptr;
    EXPECT_FALSE(usb_.GetAssociatedInterface(interface_, 0, &associated));
    EXPECT_EQ(GetLastError(), ERROR_NO_MORE_ITEMS);

    const ULONG autoSuspend = 0x81, suspendDelay = 0x83;
    // length serves both reads below. It holds four on entry, so the values come back as full
    // ULONGs.
    ULONG delay = 2000, length = 4, value = 0;
    EXPECT_TRUE(usb_.SetPowerPolicy(interface_, suspendDelay, 4, &delay));
    EXPECT_TRUE(usb_.GetPowerPolicy(interface_, suspendDelay, &length, &value));
    EXPECT_EQ(value, 2000u);
    // Set with one byte and read back as four, like the boolean pipe policies.
    UCHAR off = 0;
    EXPECT_TRUE(usb_.SetPowerPolicy(interface_, autoSuspend, 1, &off));
    EXPECT_TRUE(usb_.GetPowerPolicy(interface_, autoSuspend, &length, &value));
    EXPECT_EQ(value, 0u);
    EXPECT_FALSE(usb_.SetPowerPolicy(interface_, 0x99, 4, &delay));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST_F(WinUsb, ParsersWalkTheConfigurationDescriptor) {
    // configuration, interface 0/0 (mass storage, 2 endpoints), interface 0/1 (vendor, 1 endpoint)
    std::vector<UCHAR> config = {
        9, 2, 0,    0, 1,    1,    0,    0x80, 50, // configuration; wTotalLength patched below
        9, 4, 0,    0, 2,    0x08, 0x06, 0x50, 0,  // interface 0, setting 0
        7, 5, 0x81, 2, 0x00, 0x02, 0,              // endpoint IN
        7, 5, 0x02, 2, 0x00, 0x02, 0,              // endpoint OUT
        9, 4, 0,    1, 1,    0xFF, 0x00, 0x00, 0,  // interface 0, setting 1
        7, 5, 0x84, 3, 0x08, 0x00, 4,              // endpoint interrupt
    };
    // The length is 9 + 9 + 7 + 7 + 9 + 7 = 48 and fits in the low byte. The descriptors start at
    // offsets 0, 9, 18, 25, 32 and 41, which the expected results below refer to.
    config[2] = static_cast<UCHAR>(config.size());
    UCHAR* base = config.data();
    struct Row {
        const char* what;
        LONG number, setting, interfaceClass, subClass, protocol;
        ptrdiff_t expected; // offset, -1 for none
    };
    // -1 in a search field matches anything, and the first match wins: a search without conditions
    // gives offset 9, while asking for setting 1 or class 0xFF skips to 32.
    const Row rows[] = {
        {"any interface", -1, -1, -1, -1, -1, 9},   {"setting 1", 0, 1, -1, -1, -1, 32},
        {"vendor class", -1, -1, 0xFF, -1, -1, 32}, {"mass storage, bulk-only", -1, -1, 0x08, 0x06, 0x50, 9},
        {"interface 1", 1, -1, -1, -1, -1, -1},
    };
    for (const Row& row : rows) {
        void* found = usb_.ParseConfigurationDescriptor(base, base, row.number, row.setting, row.interfaceClass,
                                                        row.subClass, row.protocol);
        EXPECT_EQ(found ? static_cast<UCHAR*>(found) - base : -1, row.expected) << row.what;
    }
    // The interface at 9 would match too, but it lies before the starting point, 18.
    EXPECT_EQ(usb_.ParseConfigurationDescriptor(base, base + 18, -1, -1, -1, -1, -1), base + 32)
        << "the search starts where asked";

    void* endpoint = usb_.ParseDescriptors(base, static_cast<ULONG>(config.size()), base, 5);
    EXPECT_EQ(endpoint, base + 18);
    // A starting point that is itself of the wanted type counts as found.
    EXPECT_EQ(usb_.ParseDescriptors(base, static_cast<ULONG>(config.size()), base + 25, 5), base + 25);
    EXPECT_EQ(usb_.ParseDescriptors(base, static_cast<ULONG>(config.size()), base + 32, 5), base + 41);
    EXPECT_EQ(usb_.ParseDescriptors(base, static_cast<ULONG>(config.size()), base, 0x21), nullptr);
    // With 30 bytes the interface at 9 is whole and is found, although the endpoint at 25 would
    // run to 32.
    EXPECT_EQ(usb_.ParseDescriptors(base, 30, base, 4), base + 9);
    // The interface at 32 needs 9 bytes, up to 41, so one byte is missing.
    EXPECT_EQ(usb_.ParseDescriptors(base, 40, base + 32, 4), nullptr) << "a descriptor cut by the length is not read";

    // Both walks below have to pass offset 18. The zero ends them without a result, although
    // setting 1 lies further on at 32.
    config[18] = 0; // a zero length would never advance
    EXPECT_EQ(usb_.ParseDescriptors(base, static_cast<ULONG>(config.size()), base, 0x21), nullptr);
    EXPECT_EQ(usb_.ParseConfigurationDescriptor(base, base, 0, 1, -1, -1, -1), nullptr);
}

} // namespace
