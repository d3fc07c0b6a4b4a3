/*
 * Checks the Windows calls CreateFileA, DeviceIoControl and CloseHandle as the platform layer
 * provides them on Linux. The fixture builds a temporary tree in place of /sys and /dev and gives
 * volume E a target that records what it is asked. Tests open a name, send a pass-through request
 * where that applies, and compare the error codes, the target's record and the descriptors still
 * open under the tree. The device roots, the volume resolver and the USB providers are set through
 * global functions, so whatever a test sets must be undone before the next one.
 */
#include "platform/Sgio.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

// A file of this process that is open, and the flags it was opened with.
struct OpenNode {
    // Relative to the searched root and with its leading slash, as in /dev/sg2.
    std::string path;
    // Stays -1 if the kernel's information had no flags line.
    int flags;
};

// Asks the kernel rather than the library, so a descriptor the library lost track of is found too.
// The paths are compared as text, so the root must be free of symbolic links.
std::vector<OpenNode> openNodesUnder(const std::string& root) {
    std::vector<OpenNode> nodes;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc/self/fd", ec)) {
        // A descriptor may be gone by the time its link is read; such entries are skipped. Sockets
        // and pipes have targets that do not start with the root and drop out as well.
        std::error_code linkError;
        const std::string target = fs::read_symlink(entry.path(), linkError).string();
        if (linkError || target.rfind(root, 0) != 0)
            continue;
        // The file holds pairs such as "flags:" and an octal number. Read as octal, a value ending
        // in 2 gives O_RDWR under O_ACCMODE.
        std::ifstream info("/proc/self/fdinfo/" + entry.path().filename().string());
        std::string key;
        int flags = -1;
        while (info >> key) {
            if (key == "flags:") {
                info >> std::oct >> flags;
                break;
            }
        }
        nodes.push_back({target.substr(root.size()), flags});
    }
    return nodes;
}

// Fills the data phase of an incoming request and keeps what went out.
class RecordingTarget : public platform::ScsiTarget {
public:
    DWORD execute(const UCHAR* cdb, UCHAR cdbLength, UCHAR dataIn, void* data, ULONG length, ULONG timeoutMs,
                  ULONG* transferred) override {
        // Everything is recorded before the error is looked at, so a request that is then refused
        // still counts as having reached the target.
        ++calls;
        seenCdb.assign(cdb, cdb + cdbLength);
        seenDataIn = dataIn;
        seenData = data;
        seenLength = length;
        seenTimeoutMs = timeoutMs;
        // On an error neither the buffer nor the transferred count is touched.
        if (error != ERROR_SUCCESS)
            return error;
        auto* bytes = static_cast<UCHAR*>(data);
        // The reply is copied whole without a look at the length, so a test must give a buffer
        // that holds it, and an empty reply when there is no buffer.
        if (dataIn == SCSI_IOCTL_DATA_IN)
            std::copy(reply.begin(), reply.end(), bytes);
        else
            sent.assign(bytes, bytes + length);
        *transferred = moved;
        return ERROR_SUCCESS;
    }

    // The first three fields are set by the test; the others are filled by execute().
    DWORD error = ERROR_SUCCESS;
    std::vector<UCHAR> reply;
    // Independent of the reply's size, so a target can claim more or less than it really copied.
    ULONG moved = 0;

    int calls = 0;
    std::vector<UCHAR> seenCdb;
    UCHAR seenDataIn = 0xFF;
    void* seenData = nullptr;
    ULONG seenLength = 0;
    ULONG seenTimeoutMs = 0;
    // A copy of the outgoing bytes, while seenData keeps only the address to show that the
    // caller's own buffer was used.
    std::vector<UCHAR> sent;
};

// The request starts zeroed, so a short command is padded: {0x12} becomes 0x12 and fifteen zeros,
// with a length of 16 whatever was given. More than 16 bytes would overrun the field.
SCSI_PASS_THROUGH_DIRECT passThrough(std::initializer_list<UCHAR> cdb, UCHAR dataIn, void* data, ULONG length) {
    SCSI_PASS_THROUGH_DIRECT request{};
    request.Length = sizeof request;
    // A value no successful request leaves behind, so a 0 afterwards proves that the status was
    // written.
    request.ScsiStatus = 0xFF;
    request.CdbLength = 16;
    request.DataIn = dataIn;
    request.DataTransferLength = length;
    // In seconds; the target is told milliseconds, so it sees 5000.
    request.TimeOutValue = 5;
    request.DataBuffer = data;
    std::copy(cdb.begin(), cdb.end(), request.Cdb);
    return request;
}

HANDLE openDevice(const std::string& name) {
    return CreateFileA(name.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                       OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
}

// A temporary /sys and /dev, and a virtual volume 'E' served by one target.
class FilesTest : public testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the six X in place, so the string holds the real name afterwards.
        std::string pattern = testing::TempDir() + "/files-XXXXXX";
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        // /proc shows resolved paths, and openNodesUnder() would match nothing if the root still
        // held a symbolic link.
        root_ = fs::canonical(pattern).string();
        // Readable by everyone, so a test without root rights can walk it.
        fs::permissions(root_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                   fs::perms::others_read | fs::perms::others_exec);
        fs::create_directories(root_ + "/sys/block");
        fs::create_directories(root_ + "/dev");
        platform::setDeviceRootsForTests(root_ + "/sys", root_ + "/dev");
        // Letters without a target get null, which sends the open on to the tree in /sys. The
        // lambda holds the fixture's address, so TearDown has to remove it before the fixture
        // goes.
        platform::setVolumeResolver([this](char letter) -> std::shared_ptr<platform::ScsiTarget> {
            asked_.push_back(letter);
            return letter == 'E' ? target_ : nullptr;
        });
    }

    void TearDown() override {
        platform::setVolumeResolver(nullptr);
        platform::setDeviceRootsForTests("", "");
        std::error_code ec;
        // The error code form does not throw, so a failed clean-up does not fail the test.
        fs::remove_all(root_, ec);
    }

    // A disk sdX in /sys, with the sg node it lists ("" for none).
    void addDisk(char letter, const std::string& sgNode) {
        const std::string device = root_ + "/sys/block/sd" + letter + "/device";
        fs::create_directories(device);
        if (!sgNode.empty())
            fs::create_directories(device + "/scsi_generic/" + sgNode);
    }

    // Device nodes are stood in for by regular files; the open flags work on them.
    std::string addNode(const std::string& name, fs::perms perms = fs::perms::owner_read | fs::perms::owner_write) {
        const std::string path = root_ + "/dev/" + name;
        std::ofstream(path).put('\0');
        // The rights come after the stream has written its byte and closed, so even a node without
        // any rights can be made.
        fs::permissions(path, perms);
        return path;
    }

    std::string root_;
    // Shared with the handles opened on E, so a test can change the reply or the error after
    // opening.
    std::shared_ptr<RecordingTarget> target_ = std::make_shared<RecordingTarget>();
    // In order and with repeats, which lets a test check exactly who asked.
    std::vector<char> asked_;
};

} // namespace

// Builds one disk for each way of finding a node, then opens them all by name. Drive letters go
// through the disk's entry in /sys, while PhysicalDrive numbers lead straight to the sg node of
// that number.
TEST_F(FilesTest, DeviceNamesOpenTheirScsiNode) {
    addDisk('h', "sg2");
    addNode("sg2");
    addNode("sdh"); // present, but vendor commands need the sg node
    addDisk('i', "");
    addNode("sdi");
    addDisk('j', "");
    // The folder is there but lists no node, unlike disk i, which has no such folder.
    fs::create_directories(root_ + "/sys/block/sdj/device/scsi_generic");
    addNode("sdj");
    addDisk('k', "sg7"); // listed, but the node is missing
    addNode("sdk");
    addNode("sg3");
    addNode("sg12");

    struct Row {
        const char* name;
        const char* path;
        const char* node; // opened under /dev, or null
        DWORD error;
    };
    // Disk K has a block node, yet the open fails: once an sg node is listed, there is no falling
    // back. The number must be digits to the end, so "3a" and a path are refused, while "03"
    // counts as 3.
    const Row rows[] = {
        {"sg node of the disk", "\\\\.\\H:", "/dev/sg2", ERROR_SUCCESS},
        {"lower-case letter", "\\\\.\\h:", "/dev/sg2", ERROR_SUCCESS},
        {"no sg driver: the block node", "\\\\.\\I:", "/dev/sdi", ERROR_SUCCESS},
        {"empty sg folder: the block node", "\\\\.\\J:", "/dev/sdj", ERROR_SUCCESS},
        {"listed sg node missing", "\\\\.\\K:", nullptr, ERROR_FILE_NOT_FOUND},
        {"no such disk", "\\\\.\\M:", nullptr, ERROR_FILE_NOT_FOUND},
        {"physical drive", "\\\\.\\PhysicalDrive3", "/dev/sg3", ERROR_SUCCESS},
        {"physical drive, any case", "\\\\.\\physicaldrive12", "/dev/sg12", ERROR_SUCCESS},
        {"physical drive, leading zero", "\\\\.\\PhysicalDrive03", "/dev/sg3", ERROR_SUCCESS},
        {"physical drive absent", "\\\\.\\PhysicalDrive4", nullptr, ERROR_FILE_NOT_FOUND},
        {"physical drive without number", "\\\\.\\PhysicalDrive", nullptr, ERROR_FILE_NOT_FOUND},
        {"physical drive, not a number", "\\\\.\\PhysicalDrive3a", nullptr, ERROR_FILE_NOT_FOUND},
        {"physical drive, path in the number", "\\\\.\\PhysicalDrive/../sg3", nullptr, ERROR_FILE_NOT_FOUND},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Clears what the row before left, so an old code cannot pass for this row's.
        SetLastError(ERROR_SUCCESS);
        HANDLE handle = openDevice(row.path);
        if (row.node == nullptr) {
            EXPECT_EQ(handle, INVALID_HANDLE_VALUE);
            EXPECT_EQ(GetLastError(), row.error);
            // A failed open must not leave a descriptor behind.
            EXPECT_TRUE(openNodesUnder(root_).empty());
            continue;
        }
        ASSERT_NE(handle, INVALID_HANDLE_VALUE) << GetLastError();
        auto nodes = openNodesUnder(root_);
        ASSERT_EQ(nodes.size(), 1u);
        EXPECT_EQ(nodes[0].path, row.node);
        // The flags hold other bits too, so the access mode is masked out before it is compared.
        EXPECT_EQ(nodes[0].flags & O_ACCMODE, O_RDWR);
        EXPECT_NE(nodes[0].flags & O_NONBLOCK, 0);
        EXPECT_TRUE(CloseHandle(handle));
        EXPECT_TRUE(openNodesUnder(root_).empty()) << "CloseHandle leaves the node open";
    }
    // Only volumes ask the resolver, with the upper-case letter.
    EXPECT_EQ(std::string(asked_.begin(), asked_.end()), "HHIJKM");
}

TEST_F(FilesTest, NodeWithoutReadWriteRightsIsAccessDenied) {
    addDisk('h', "sg2");
    addNode("sg2", fs::perms::none);
    addDisk('i', "sg3");
    addNode("sg3", fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read); // read-only is not enough

    // Root passes any permission check; a thread that gives up its file system
    // rights sees the nodes as an ordinary user does.
    DWORD errors[2] = {};
    bool dropped = true;
    // On Linux setfsuid changes only the calling thread, so the main thread keeps its rights for
    // the clean-up.
    std::thread user([&] {
        if (geteuid() == 0) {
            setfsuid(65534);
            // setfsuid reports no failure; it returns the user in force before the call. The
            // second call therefore gives 65534 only if the first one worked.
            dropped = static_cast<uid_t>(setfsuid(65534)) == 65534;
        }
        if (!dropped)
            return;
        const char* names[] = {"\\\\.\\H:", "\\\\.\\PhysicalDrive3"};
        for (int i = 0; i < 2; ++i) {
            HANDLE handle = openDevice(names[i]);
            // The code is fetched on the thread that made the call, since Windows keeps the last
            // error for each thread.
            errors[i] = handle == INVALID_HANDLE_VALUE ? GetLastError() : ERROR_SUCCESS;
            if (handle != INVALID_HANDLE_VALUE)
                CloseHandle(handle);
        }
    });
    // The join comes before errors and dropped are read, which is why they need no lock.
    user.join();
    // The skip stands here and not in the lambda, where it would leave only the thread and not the
    // test.
    if (!dropped)
        GTEST_SKIP() << "running as root without the right to change the file system user";
    for (DWORD error : errors)
        EXPECT_EQ(error, ERROR_ACCESS_DENIED);
    // The library's open failure line carries this text.
    EXPECT_NE(platform::errorText(ERROR_ACCESS_DENIED).find("read-write access to the device node"), std::string::npos);
}

// Three requests on one handle: data in with a shared record, data out with a separate one, and
// data out with no output record.
TEST_F(FilesTest, VirtualVolumeRunsPassThroughRequests) {
    addDisk('e', "sg0"); // a real disk under the same letter must not be opened
    addNode("sg0");
    // The lower-case letter must still reach the target for E, and no descriptor opens under the
    // tree because the resolver comes before /sys.
    HANDLE handle = openDevice("\\\\.\\e:");
    ASSERT_NE(handle, INVALID_HANDLE_VALUE) << GetLastError();
    EXPECT_TRUE(openNodesUnder(root_).empty());

    // In the port's layout: the request and its data buffer, passed as both in and out.
    std::vector<UCHAR> data(64, 0);
    // Asks for 40 bytes while the target will report 36, so the corrected length can be told from
    // the requested one.
    SCSI_PASS_THROUGH_DIRECT request = passThrough({0x12, 0, 0, 0, 0x24, 0, 0x01}, 1, data.data(), 40);
    target_->reply = {'G', 'e', 'n', 'e', 'r', 'i', 'c'};
    target_->moved = 36;
    DWORD returned = 0;
    ASSERT_TRUE(DeviceIoControl(handle, IOCTL_SCSI_PASS_THROUGH_DIRECT, &request, sizeof request, &request,
                                sizeof request, &returned, nullptr))
        << GetLastError();
    EXPECT_EQ(target_->seenCdb, std::vector<UCHAR>({0x12, 0, 0, 0, 0x24, 0, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(target_->seenDataIn, SCSI_IOCTL_DATA_IN);
    // The same address, so the data goes straight to the caller's buffer without a copy in
    // between.
    EXPECT_EQ(target_->seenData, data.data());
    EXPECT_EQ(target_->seenLength, 40u);
    EXPECT_EQ(target_->seenTimeoutMs, 5000u);
    // The count is the size of the request record, not the 36 bytes of data, which are reported in
    // DataTransferLength.
    EXPECT_EQ(returned, sizeof request);
    EXPECT_EQ(request.DataTransferLength, 36u);
    EXPECT_EQ(request.ScsiStatus, 0);
    EXPECT_EQ(std::string(data.begin(), data.begin() + 7), "Generic");

    // Data out, with a separate output record: only the output is updated.
    std::vector<UCHAR> image(512);
    // Since 7 and 256 have no common factor, the values repeat only after 256 bytes, so shifted
    // data would not match. Byte 37, for example, is 259 - 256 = 3.
    for (size_t i = 0; i < image.size(); ++i)
        image[i] = static_cast<UCHAR>(i * 7);
    SCSI_PASS_THROUGH_DIRECT in = passThrough({0xFE, 0, 0, 0, 0, 0, 0xA2}, 0, image.data(), 512);
    SCSI_PASS_THROUGH_DIRECT out{};
    target_->moved = 512;
    ASSERT_TRUE(
        DeviceIoControl(handle, IOCTL_SCSI_PASS_THROUGH_DIRECT, &in, sizeof in, &out, sizeof out, &returned, nullptr));
    EXPECT_EQ(target_->seenDataIn, SCSI_IOCTL_DATA_OUT);
    EXPECT_EQ(target_->sent, image);
    EXPECT_EQ(out.DataTransferLength, 512u);
    // The output record started zeroed, so the buffer and the command in it must have been copied
    // from the input.
    EXPECT_EQ(out.DataBuffer, image.data());
    EXPECT_EQ(out.Cdb[6], 0xA2);
    EXPECT_EQ(out.ScsiStatus, 0);
    // Still the starting value: with separate records the input is left alone.
    EXPECT_EQ(in.ScsiStatus, 0xFF);

    // No output record at all is allowed.
    EXPECT_TRUE(
        DeviceIoControl(handle, IOCTL_SCSI_PASS_THROUGH_DIRECT, &in, sizeof in, nullptr, 0, &returned, nullptr));
    // The full record size is reported even with nowhere to write the record.
    EXPECT_EQ(returned, sizeof in);
    EXPECT_TRUE(CloseHandle(handle));
}

// The length reported back is the smaller of what was asked and what the target claims, and the
// timeout goes from seconds to milliseconds.
TEST_F(FilesTest, PassThroughLengthsAndTimeouts) {
    HANDLE handle = openDevice("\\\\.\\E:");
    ASSERT_NE(handle, INVALID_HANDLE_VALUE);
    struct Row {
        const char* name;
        ULONG length;
        ULONG moved;
        ULONG seconds;
        ULONG expectedLength;
        ULONG expectedTimeoutMs;
    };
    // 4096 claimed of 64 asked gives 64. 5,000,000 s would be 5,000,000,000 ms, more than the
    // 4,294,967,295 that 32 bits hold, so the largest value is passed instead of a wrapped one.
    // Zero seconds stays zero.
    const Row rows[] = {
        {"all moved", 64, 64, 5, 64, 5000},
        {"short transfer", 64, 10, 7, 10, 7000},
        {"target claims more than asked", 64, 4096, 1, 64, 1000},
        {"no data", 0, 0, 5, 0, 5000},
        {"no timeout given: the node's default applies", 64, 64, 0, 64, 0},
        {"timeout beyond 32 bits of milliseconds", 64, 64, 5000000, 64, 0xFFFFFFFFu},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::vector<UCHAR> data(64);
        // With no data to move, a null buffer is allowed.
        SCSI_PASS_THROUGH_DIRECT request = passThrough({0xFE}, 1, row.length ? data.data() : nullptr, row.length);
        request.TimeOutValue = row.seconds;
        // The target copies its reply without checking, so it has to be empty for the row that has
        // no buffer.
        target_->reply.clear();
        target_->moved = row.moved;
        DWORD returned = 0;
        ASSERT_TRUE(DeviceIoControl(handle, IOCTL_SCSI_PASS_THROUGH_DIRECT, &request, sizeof request, &request,
                                    sizeof request, &returned, nullptr));
        EXPECT_EQ(request.DataTransferLength, row.expectedLength);
        EXPECT_EQ(target_->seenTimeoutMs, row.expectedTimeoutMs);
    }
    CloseHandle(handle);
}

// Separates two kinds of failure: the target's own error, passed on as it is, and a malformed
// request, which never gets to the target.
TEST_F(FilesTest, PassThroughFailuresLeaveTheWindowsCode) {
    HANDLE handle = openDevice("\\\\.\\E:");
    ASSERT_NE(handle, INVALID_HANDLE_VALUE);
    std::vector<UCHAR> data(40);

    // What the target reports reaches the caller unchanged, and the record is untouched.
    for (DWORD error : {ERROR_BAD_COMMAND, ERROR_INVALID_PARAMETER, ERROR_FILE_NOT_FOUND, ERROR_SEM_TIMEOUT}) {
        SCOPED_TRACE(error);
        target_->error = error;
        SCSI_PASS_THROUGH_DIRECT request = passThrough({0xFE, 0, 0, 0, 0, 0, 0x99}, 1, data.data(), 40);
        // An odd starting value, so the 0 expected below must have been written by the failing
        // call.
        DWORD returned = 123;
        EXPECT_FALSE(DeviceIoControl(handle, IOCTL_SCSI_PASS_THROUGH_DIRECT, &request, sizeof request, &request,
                                     sizeof request, &returned, nullptr));
        EXPECT_EQ(GetLastError(), error);
        EXPECT_EQ(returned, 0u);
        EXPECT_EQ(request.DataTransferLength, 40u);
        EXPECT_EQ(request.ScsiStatus, 0xFF);
    }
    // With the target willing again, a refusal below can come only from the check of the request.
    target_->error = ERROR_SUCCESS;

    // Malformed requests are refused before anything reaches the device.
    struct Row {
        const char* name;
        bool noInput;
        DWORD inSize;
        DWORD outSize;
        UCHAR cdbLength;
        bool noBuffer;
    };
    constexpr DWORD kSize = sizeof(SCSI_PASS_THROUGH_DIRECT);
    // Each row spoils one thing and keeps the rest right. One byte less than the record is too
    // small, and 17 is one more than the longest command that fits.
    const Row rows[] = {
        {"no input", true, kSize, kSize, 16, false},       {"input too small", false, kSize - 1, kSize, 16, false},
        {"output too small", false, kSize, 44, 16, false}, {"empty CDB", false, kSize, kSize, 0, false},
        {"CDB too long", false, kSize, kSize, 17, false},  {"data without a buffer", false, kSize, kSize, 16, true},
    };
    // The calls above were counted too, so the number is compared before and after instead of with
    // zero.
    const int calls = target_->calls;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        SCSI_PASS_THROUGH_DIRECT request =
            passThrough({0x12}, 1, row.noBuffer ? nullptr : data.data(), static_cast<ULONG>(data.size()));
        request.CdbLength = row.cdbLength;
        SCSI_PASS_THROUGH_DIRECT out{};
        // The count pointer is null as well, which must not keep the error from being reported.
        EXPECT_FALSE(DeviceIoControl(handle, IOCTL_SCSI_PASS_THROUGH_DIRECT, row.noInput ? nullptr : &request,
                                     row.inSize, &out, row.outSize, nullptr, nullptr));
        EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    }
    EXPECT_EQ(target_->calls, calls);
    CloseHandle(handle);
}

// A live handle of the wrong kind, or a wrong control code, gives ERROR_INVALID_FUNCTION; a value
// that is no live handle gives ERROR_INVALID_HANDLE.
TEST_F(FilesTest, OnlyVolumesTakePassThroughRequests) {
    const std::string file = addNode("plain.bin");
    HANDLE volume = openDevice("\\\\.\\E:");
    HANDLE plain = openDevice(file);
    ASSERT_NE(volume, INVALID_HANDLE_VALUE);
    ASSERT_NE(plain, INVALID_HANDLE_VALUE) << GetLastError();
    // Opened while the other two are live, so its value differs from theirs. Nothing is opened
    // after it is closed, so the value cannot come back into use before the rows try it.
    HANDLE closed = openDevice("\\\\.\\E:");
    ASSERT_TRUE(CloseHandle(closed));

    std::vector<UCHAR> data(8);
    struct Row {
        const char* name;
        HANDLE handle;
        DWORD code;
        DWORD error;
    };
    const Row rows[] = {
        {"other control code", volume, 0x002D1400, ERROR_INVALID_FUNCTION},
        {"regular file", plain, IOCTL_SCSI_PASS_THROUGH_DIRECT, ERROR_INVALID_FUNCTION},
        {"closed handle", closed, IOCTL_SCSI_PASS_THROUGH_DIRECT, ERROR_INVALID_HANDLE},
        {"never a handle", reinterpret_cast<HANDLE>(intptr_t{0x7}), IOCTL_SCSI_PASS_THROUGH_DIRECT,
         ERROR_INVALID_HANDLE},
        {"invalid handle value", INVALID_HANDLE_VALUE, IOCTL_SCSI_PASS_THROUGH_DIRECT, ERROR_INVALID_HANDLE},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        SCSI_PASS_THROUGH_DIRECT request = passThrough({0x12}, 1, data.data(), 8);
        DWORD returned = 5;
        EXPECT_FALSE(DeviceIoControl(row.handle, row.code, &request, sizeof request, &request, sizeof request,
                                     &returned, nullptr));
        EXPECT_EQ(GetLastError(), row.error);
        EXPECT_EQ(returned, 0u);
    }
    // The target was never reached, not even by the row that used the volume's own handle.
    EXPECT_EQ(target_->calls, 0);
    EXPECT_TRUE(CloseHandle(volume));
    EXPECT_TRUE(CloseHandle(plain));
    EXPECT_TRUE(openNodesUnder(root_).empty());
    // Closing a second time must fail rather than release something twice.
    EXPECT_FALSE(CloseHandle(volume));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

// The resolver hands out the only strong reference, so the target's life shows who holds it: alive
// while the handle is open, gone once it is closed.
TEST_F(FilesTest, VolumeHandleReleasesItsTarget) {
    std::weak_ptr<platform::ScsiTarget> watched;
    platform::setVolumeResolver([&](char) {
        auto target = std::make_shared<RecordingTarget>();
        // A weak pointer watches the target without keeping it alive.
        watched = target;
        return target;
    });
    HANDLE handle = openDevice("\\\\.\\Q:");
    ASSERT_NE(handle, INVALID_HANDLE_VALUE);
    EXPECT_FALSE(watched.expired());
    EXPECT_TRUE(CloseHandle(handle));
    EXPECT_TRUE(watched.expired());
}

TEST_F(FilesTest, OtherNamesAreFiles) {
    const std::string file = addNode("data.bin");
    struct Row {
        const char* name;
        std::string path;
        DWORD access;
        DWORD creation;
        int mode; // -1: the open fails
        DWORD error;
    };
    // Only OPEN_EXISTING is accepted, so another creation value fails even for a file that exists.
    // A missing folder gives the same code as a missing file, while an empty name has its own. The
    // last row's file exists, but the device prefix keeps it from being found.
    const Row rows[] = {
        {"read and write", file, GENERIC_READ | GENERIC_WRITE, OPEN_EXISTING, O_RDWR, ERROR_SUCCESS},
        {"read only", file, GENERIC_READ, OPEN_EXISTING, O_RDONLY, ERROR_SUCCESS},
        {"write only", file, GENERIC_WRITE, OPEN_EXISTING, O_WRONLY, ERROR_SUCCESS},
        {"missing file", root_ + "/dev/none.bin", GENERIC_READ, OPEN_EXISTING, -1, ERROR_FILE_NOT_FOUND},
        {"missing folder", root_ + "/none/data.bin", GENERIC_READ, OPEN_EXISTING, -1, ERROR_FILE_NOT_FOUND},
        {"creation not offered", file, GENERIC_READ, 2, -1, ERROR_INVALID_PARAMETER},
        {"empty name", "", GENERIC_READ, OPEN_EXISTING, -1, ERROR_PATH_NOT_FOUND},
        // Device names never fall back to the file system.
        {"device name of nothing", "\\\\.\\" + file, GENERIC_READ, OPEN_EXISTING, -1, ERROR_FILE_NOT_FOUND},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        HANDLE handle = CreateFileA(row.path.c_str(), row.access, 0, nullptr, row.creation, 0, nullptr);
        // Failure is marked by a negative mode because O_RDONLY is 0.
        if (row.mode < 0) {
            EXPECT_EQ(handle, INVALID_HANDLE_VALUE);
            EXPECT_EQ(GetLastError(), row.error);
            continue;
        }
        ASSERT_NE(handle, INVALID_HANDLE_VALUE) << GetLastError();
        auto nodes = openNodesUnder(root_);
        ASSERT_EQ(nodes.size(), 1u);
        EXPECT_EQ(nodes[0].path, "/dev/data.bin");
        // The node must be opened with just the access asked for: reading alone must not ask for
        // write rights.
        EXPECT_EQ(nodes[0].flags & O_ACCMODE, row.mode);
        EXPECT_TRUE(CloseHandle(handle));
        EXPECT_TRUE(openNodesUnder(root_).empty());
    }
}

namespace {

// The smallest device that can be opened: it has no interfaces or pipes, and a bulk transfer moves
// nothing and fails. The test needs only its identity.
class FakeUsbDevice : public platform::UsbDevice {
public:
    UCHAR speed() override { return HighSpeed; }
    std::vector<USB_INTERFACE_DESCRIPTOR> interfaceSettings() override { return {}; }
    std::vector<WINUSB_PIPE_INFORMATION> pipes(UCHAR) override { return {}; }
    DWORD bulkTransfer(UCHAR, UCHAR*, ULONG, ULONG* transferred, unsigned) override {
        *transferred = 0;
        return ERROR_GEN_FAILURE;
    }
    DWORD clearHalt(UCHAR) override { return ERROR_SUCCESS; }
};

// Lists two devices: one that opens, one whose open is refused.
class FakeUsbProvider : public platform::UsbProvider {
public:
    static constexpr const char* kPath = "test-usb:bus7:port2:vid_0ABC:pid_0DEF";
    static constexpr const char* kRefused = "test-usb:bus7:port3:vid_0ABC:pid_0DEF";
    // The form with the Windows device prefix, which must reach the provider as a USB path and not
    // be taken for a drive name.
    static constexpr const char* kPrefixed = "\\\\?\\test-usb#bus7#port4";

    std::vector<std::string> devicePaths() override { return {kPath, kRefused, kPrefixed}; }
    // The error is written only when null is returned. A path that is not listed counts as not
    // found, and the refused one as access denied.
    std::shared_ptr<platform::UsbDevice> open(const std::string& path, DWORD* error) override {
        if (path == kPath || path == kPrefixed)
            return device;
        *error = path == kRefused ? ERROR_ACCESS_DENIED : ERROR_FILE_NOT_FOUND;
        return nullptr;
    }
    // One object for both paths that open, so a test can compare pointers.
    std::shared_ptr<FakeUsbDevice> device = std::make_shared<FakeUsbDevice>();
};

} // namespace

TEST_F(FilesTest, UsbDevicePathsOpenTheDevice) {
    // Kept in a variable because removing the provider needs the same pointer that was added.
    auto provider = std::make_shared<FakeUsbProvider>();
    platform::addUsbProvider(provider);
    struct Row {
        const char* name;
        std::string path;
        DWORD error;
    };
    // The two "gone" paths look like the listed ones but name a port the provider does not have,
    // so they must fail as missing devices.
    const Row rows[] = {
        {"listed path", FakeUsbProvider::kPath, ERROR_SUCCESS},
        {"listed path with the device prefix", FakeUsbProvider::kPrefixed, ERROR_SUCCESS},
        {"listed, open refused", FakeUsbProvider::kRefused, ERROR_ACCESS_DENIED},
        {"gone device", "test-usb:bus7:port9:vid_0ABC:pid_0DEF", ERROR_FILE_NOT_FOUND},
        {"gone device with the device prefix", "\\\\?\\test-usb#bus7#port9", ERROR_FILE_NOT_FOUND},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        HANDLE handle = openDevice(row.path);
        if (row.error != ERROR_SUCCESS) {
            EXPECT_EQ(handle, INVALID_HANDLE_VALUE);
            EXPECT_EQ(GetLastError(), row.error);
            continue;
        }
        ASSERT_NE(handle, INVALID_HANDLE_VALUE) << GetLastError();
        auto file = platform::lookupHandleAs<platform::UsbFile>(handle);
        ASSERT_TRUE(file);
        // The path is kept as it was given, with its prefix if it had one.
        EXPECT_EQ(file->path, row.path);
        EXPECT_EQ(file->device, provider->device);

        // The bulk-only exchange belongs to the WinUSB calls, not to this one.
        std::vector<UCHAR> data(8);
        SCSI_PASS_THROUGH_DIRECT request = passThrough({0x12}, 1, data.data(), 8);
        EXPECT_FALSE(DeviceIoControl(handle, IOCTL_SCSI_PASS_THROUGH_DIRECT, &request, sizeof request, &request,
                                     sizeof request, nullptr, nullptr));
        EXPECT_EQ(GetLastError(), ERROR_INVALID_FUNCTION);
        EXPECT_TRUE(CloseHandle(handle));
    }
    // TearDown knows nothing of USB providers, so the test takes its own away again.
    platform::removeUsbProvider(provider);
}
