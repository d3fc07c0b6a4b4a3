/*
 * Checks the path of a SCSI pass-through request over Linux SG_IO: a request becomes an
 * sg_io_hdr_t, the ioctl runs, and the header is reduced to one Windows code and a count of bytes
 * moved. The steps between are tested as plain functions on hand-made values, so no SCSI device is
 * needed. Tables of named rows cover header building, sense parsing and classification, with
 * SCOPED_TRACE naming the row that fails. The last test runs a real ioctl on a regular file to
 * cover the refusal and the ownership of the descriptor.
 */
#include "platform/Sgio.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

const UCHAR kInquiry[16] = {0x12, 0, 0, 0, 0x24, 0, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0};

// Fixed-format sense with the given key, ASC and ASCQ.
std::vector<UCHAR> fixedSense(UCHAR key, UCHAR asc, UCHAR ascq = 0, UCHAR code = 0x70) {
    // Fixed format puts the key in byte 2, the ASC in byte 12 and the ASCQ in byte 13. Byte 7
    // counts the bytes that follow it, so 10 gives 8 + 10 = 18 in total.
    std::vector<UCHAR> sense(18, 0);
    sense[0] = code;
    sense[2] = key;
    sense[7] = 10;
    sense[12] = asc;
    sense[13] = ascq;
    return sense;
}

// Here the key, ASC and ASCQ sit together in bytes 1 to 3, and the final 0 says that no
// descriptors follow the 8-byte header. A parser that used the fixed offsets on this would read
// the wrong bytes.
std::vector<UCHAR> descriptorSense(UCHAR key, UCHAR asc, UCHAR ascq = 0, UCHAR code = 0x72) {
    return {code, key, asc, ascq, 0, 0, 0, 0};
}

} // namespace

TEST(SgioHeader, MapsThePassThroughRequest) {
    // The direction and timeout columns count only for rows that succeed; the refused ones leave
    // them at 0.
    struct Row {
        const char* name;
        UCHAR cdbLength;
        UCHAR dataIn;
        bool withBuffer;
        ULONG length;
        ULONG timeoutMs;
        DWORD error;
        int direction;
        unsigned timeout;
    };
    // The length decides before the flag does: with length 0 the direction is SG_DXFER_NONE
    // whatever dataIn says, while a length above 0 needs both a direction and a buffer. A timeout
    // of 0 becomes 5000 ms. CDB lengths of 6 and 16 pass, 0 and 17 are refused.
    const Row rows[] = {
        {"data in", 16, SCSI_IOCTL_DATA_IN, true, 40, 7000, ERROR_SUCCESS, SG_DXFER_FROM_DEV, 7000},
        {"data out", 16, SCSI_IOCTL_DATA_OUT, true, 512, 5000, ERROR_SUCCESS, SG_DXFER_TO_DEV, 5000},
        {"no data, out flag", 16, SCSI_IOCTL_DATA_OUT, true, 0, 5000, ERROR_SUCCESS, SG_DXFER_NONE, 5000},
        {"no data, in flag", 16, SCSI_IOCTL_DATA_IN, false, 0, 5000, ERROR_SUCCESS, SG_DXFER_NONE, 5000},
        {"no data, unspecified", 16, SCSI_IOCTL_DATA_UNSPECIFIED, false, 0, 5000, ERROR_SUCCESS, SG_DXFER_NONE, 5000},
        {"default timeout", 16, SCSI_IOCTL_DATA_IN, true, 40, 0, ERROR_SUCCESS, SG_DXFER_FROM_DEV, 5000},
        {"six-byte CDB", 6, SCSI_IOCTL_DATA_IN, true, 36, 1000, ERROR_SUCCESS, SG_DXFER_FROM_DEV, 1000},
        {"data without a direction", 16, SCSI_IOCTL_DATA_UNSPECIFIED, true, 10, 5000, ERROR_INVALID_PARAMETER, 0, 0},
        {"data without a buffer", 16, SCSI_IOCTL_DATA_IN, false, 10, 5000, ERROR_INVALID_PARAMETER, 0, 0},
        {"empty CDB", 0, SCSI_IOCTL_DATA_IN, true, 40, 5000, ERROR_INVALID_PARAMETER, 0, 0},
        {"CDB too long", 17, SCSI_IOCTL_DATA_IN, true, 40, 5000, ERROR_INVALID_PARAMETER, 0, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::vector<UCHAR> data(1024, 0);
        // One byte longer than the longest valid CDB, so the row with length 17 still describes
        // memory that exists.
        UCHAR cdb[17] = {};
        std::copy(std::begin(kInquiry), std::end(kInquiry), cdb);
        UCHAR sense[platform::kSgSenseSize];
        // Left uninitialised on purpose of the checks below: fields such as flags and iovec_count
        // can be relied on to be 0 only if makeSgHeader sets them itself.
        sg_io_hdr_t header;
        platform::SgRequest request{cdb,        row.cdbLength, row.dataIn, row.withBuffer ? data.data() : nullptr,
                                    row.length, row.timeoutMs};
        ASSERT_EQ(platform::makeSgHeader(request, sense, &header), row.error);
        if (row.error != ERROR_SUCCESS)
            continue;
        EXPECT_EQ(header.interface_id, 'S');
        EXPECT_EQ(header.dxfer_direction, row.direction);
        EXPECT_EQ(header.cmd_len, row.cdbLength);
        EXPECT_EQ(header.cmdp, cdb);
        EXPECT_EQ(header.sbp, sense);
        EXPECT_EQ(header.mx_sb_len, 32);
        EXPECT_EQ(header.timeout, row.timeout);
        // The row "no data, out flag" passes a buffer with length 0, and the header must still
        // carry a null pointer, not that buffer.
        const bool hasData = row.direction != SG_DXFER_NONE;
        EXPECT_EQ(header.dxfer_len, hasData ? row.length : 0u);
        EXPECT_EQ(header.dxferp, hasData ? static_cast<void*>(data.data()) : nullptr);
        EXPECT_EQ(header.flags, 0u);
        EXPECT_EQ(header.iovec_count, 0);
    }
}

TEST(SgioSense, ReadsFixedAndDescriptorFormats) {
    struct Row {
        const char* name;
        std::vector<UCHAR> sense;
        size_t length; // bytes written by the driver
        bool valid;
        UCHAR key;
        UCHAR asc;
        UCHAR ascq;
    };
    const std::vector<UCHAR> fixed = fixedSense(0x05, 0x24, 0x01);
    // The response code is compared without its top bit, so 0xF0 reads as 0x70, and only the low
    // four bits of the key byte count, so 0xE5 gives key 0x05. Cut data is judged by what was
    // written: 8 bytes include the key but not byte 12, so the ASC reads as 0, while 2 bytes of
    // fixed format miss the key and the result is invalid. Two bytes of descriptor format are
    // enough, as its key is in byte 1.
    const Row rows[] = {
        {"fixed, current", fixed, fixed.size(), true, 0x05, 0x24, 0x01},
        {"fixed, deferred", fixedSense(0x03, 0x11, 0x00, 0x71), 18, true, 0x03, 0x11, 0x00},
        {"fixed, information valid bit", fixedSense(0x02, 0x3A, 0x00, 0xF0), 18, true, 0x02, 0x3A, 0x00},
        {"fixed, flag bits beside the key", fixedSense(0xE5, 0x20), 18, true, 0x05, 0x20, 0x00},
        {"fixed, cut before the ASC", fixed, 8, true, 0x05, 0x00, 0x00},
        {"fixed, too short for the key", fixed, 2, false, 0, 0, 0},
        {"descriptor, current", descriptorSense(0x06, 0x29, 0x02), 8, true, 0x06, 0x29, 0x02},
        {"descriptor, deferred", descriptorSense(0x04, 0x44, 0x00, 0x73), 8, true, 0x04, 0x44, 0x00},
        {"descriptor, cut after the key", descriptorSense(0x05, 0x20), 2, true, 0x05, 0x00, 0x00},
        {"unknown response code", {0x00, 0x00, 0x05, 0, 0, 0, 0, 10, 0, 0, 0, 0, 0x20, 0}, 14, false, 0, 0, 0},
        {"nothing written", fixed, 0, false, 0, 0, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The length comes from the row, not from the vector, so the cut rows have plausible bytes
        // beyond the end that must not be read.
        platform::SenseInfo info = platform::parseSense(row.sense.data(), row.length);
        EXPECT_EQ(info.valid, row.valid);
        EXPECT_EQ(info.key, row.key);
        EXPECT_EQ(info.asc, row.asc);
        EXPECT_EQ(info.ascq, row.ascq);
    }
}

// Works down an order of precedence: a failed ioctl first, then the host byte, then the driver
// byte, then sense and status. Each failing row expects 0 bytes transferred, even when resid is 0
// and the length alone would suggest that 40 had moved.
TEST(SgioClassify, OneWindowsCodePerOutcome) {
    struct Row {
        const char* name;
        int err;
        UCHAR status;
        USHORT host;
        USHORT driver;
        std::vector<UCHAR> sense;
        ULONG dxferLength;
        int resid;
        DWORD code;
        ULONG transferred;
    };
    const std::vector<UCHAR> invalidOpcode = fixedSense(0x05, 0x20);
    // On success the count is the length less resid, held between 0 and the length: 40 with resid
    // 4 gives 36, resid -8 still gives 40, and resid 100 gives 0. A check condition is not a
    // failure in itself: sense keys 0 and 1 count as success, but the same status without readable
    // sense is ERROR_IO_DEVICE. Driver byte 0x08 has its sense read even when the status is 0.
    const Row rows[] = {
        // Success and what moved.
        {"good, all moved", 0, 0x00, 0, 0, {}, 40, 0, ERROR_SUCCESS, 40},
        {"good, short read", 0, 0x00, 0, 0, {}, 40, 4, ERROR_SUCCESS, 36},
        {"good, no data", 0, 0x00, 0, 0, {}, 0, 0, ERROR_SUCCESS, 0},
        {"good, negative resid never overclaims", 0, 0x00, 0, 0, {}, 40, -8, ERROR_SUCCESS, 40},
        {"good, resid past the length", 0, 0x00, 0, 0, {}, 40, 100, ERROR_SUCCESS, 0},
        {"condition met", 0, 0x04, 0, 0, {}, 8, 0, ERROR_SUCCESS, 8},
        {"retry hint in the driver byte", 0, 0x00, 0, 0x20, {}, 8, 0, ERROR_SUCCESS, 8},
        {"check condition, recovered error", 0, 0x02, 0, 0x08, fixedSense(0x01, 0x17), 16, 0, ERROR_SUCCESS, 16},
        {"check condition, no sense", 0, 0x02, 0, 0x08, fixedSense(0x00, 0x00), 16, 6, ERROR_SUCCESS, 10},
        // The ioctl itself failed.
        {"ioctl EACCES", EACCES, 0x00, 0, 0, {}, 40, 0, ERROR_ACCESS_DENIED, 0},
        {"ioctl EPERM", EPERM, 0x00, 0, 0, {}, 40, 0, ERROR_ACCESS_DENIED, 0},
        {"ioctl ENODEV", ENODEV, 0x00, 0, 0, {}, 40, 0, ERROR_DEV_NOT_EXIST, 0},
        {"ioctl ENOMEM", ENOMEM, 0x00, 0, 0, {}, 40, 0, ERROR_NOT_ENOUGH_MEMORY, 0},
        // Transport (host byte), which outranks what the target said.
        {"host no connect", 0, 0x00, 0x01, 0, {}, 40, 0, ERROR_DEV_NOT_EXIST, 0},
        {"host bad target", 0, 0x00, 0x04, 0, {}, 40, 0, ERROR_DEV_NOT_EXIST, 0},
        {"host time out", 0, 0x00, 0x03, 0, {}, 40, 0, ERROR_SEM_TIMEOUT, 0},
        {"host error", 0, 0x00, 0x07, 0, {}, 40, 0, ERROR_IO_DEVICE, 0},
        {"host reset", 0, 0x00, 0x08, 0, {}, 40, 0, ERROR_IO_DEVICE, 0},
        {"host error beats sense", 0, 0x02, 0x07, 0x08, invalidOpcode, 40, 0, ERROR_IO_DEVICE, 0},
        // Driver byte.
        {"driver timeout", 0, 0x00, 0, 0x06, {}, 40, 0, ERROR_SEM_TIMEOUT, 0},
        {"driver busy", 0, 0x00, 0, 0x01, {}, 40, 0, ERROR_BUSY, 0},
        {"driver hard error", 0, 0x00, 0, 0x07, {}, 40, 0, ERROR_IO_DEVICE, 0},
        // Sense, fixed and descriptor formats alike.
        {"invalid opcode, fixed", 0, 0x02, 0, 0x08, invalidOpcode, 40, 40, ERROR_BAD_COMMAND, 0},
        {"invalid opcode, descriptor", 0, 0x02, 0, 0x08, descriptorSense(0x05, 0x20), 40, 40, ERROR_BAD_COMMAND, 0},
        {"invalid field in CDB, fixed", 0, 0x02, 0, 0x08, fixedSense(0x05, 0x24), 40, 0, ERROR_INVALID_PARAMETER, 0},
        {"invalid field in CDB, descriptor", 0, 0x02, 0, 0x08, descriptorSense(0x05, 0x24), 40, 0,
         ERROR_INVALID_PARAMETER, 0},
        {"invalid field in parameter list", 0, 0x02, 0, 0x08, fixedSense(0x05, 0x26), 40, 0, ERROR_INVALID_PARAMETER,
         0},
        {"not ready", 0, 0x02, 0, 0x08, fixedSense(0x02, 0x3A), 40, 0, ERROR_NOT_READY, 0},
        {"unit attention", 0, 0x02, 0, 0x08, descriptorSense(0x06, 0x29), 40, 0, ERROR_GEN_FAILURE, 0},
        {"medium error", 0, 0x02, 0, 0x08, fixedSense(0x03, 0x11), 40, 0, ERROR_IO_DEVICE, 0},
        {"hardware error", 0, 0x02, 0, 0x08, fixedSense(0x04, 0x44), 40, 0, ERROR_IO_DEVICE, 0},
        {"aborted command", 0, 0x02, 0, 0x08, fixedSense(0x0B, 0x47), 40, 0, ERROR_IO_DEVICE, 0},
        {"check condition, no sense written", 0, 0x02, 0, 0x00, {}, 40, 0, ERROR_IO_DEVICE, 0},
        {"check condition, unreadable sense", 0, 0x02, 0, 0x08, {0x00, 0x00, 0x05, 0x00}, 40, 0, ERROR_IO_DEVICE, 0},
        {"sense flag with status lost", 0, 0x00, 0, 0x08, invalidOpcode, 40, 0, ERROR_BAD_COMMAND, 0},
        // Other statuses.
        {"busy", 0, 0x08, 0, 0, {}, 40, 0, ERROR_BUSY, 0},
        {"reservation conflict", 0, 0x18, 0, 0, {}, 40, 0, ERROR_BUSY, 0},
        {"task set full", 0, 0x28, 0, 0, {}, 40, 0, ERROR_BUSY, 0},
        {"task aborted", 0, 0x40, 0, 0, {}, 40, 0, ERROR_IO_DEVICE, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        platform::SgOutcome outcome;
        outcome.ioctlErrno = row.err;
        outcome.status = row.status;
        outcome.hostStatus = row.host;
        outcome.driverStatus = row.driver;
        // Rows without sense pass a null pointer with length 0, so the classifier must cope with
        // both together.
        outcome.sense = row.sense.empty() ? nullptr : row.sense.data();
        outcome.senseLength = row.sense.size();
        outcome.dxferLength = row.dxferLength;
        outcome.resid = row.resid;
        // No row expects this value, so a classifier that left the count unwritten on some path
        // would fail here.
        ULONG transferred = 0xDEAD;
        EXPECT_EQ(platform::classifySgOutcome(outcome, &transferred), row.code);
        EXPECT_EQ(transferred, row.transferred);
    }
}

TEST(SgioClassify, ReadsOnlyTheSenseBytesWritten) {
    // The buffer holds stale ILLEGAL REQUEST bytes from an earlier command;
    // the driver wrote none this time.
    std::vector<UCHAR> stale = fixedSense(0x05, 0x20);
    // Zeroed, so host_status and resid play no part until the test sets them.
    sg_io_hdr_t header{};
    header.status = 0x02;
    header.driver_status = 0x08;
    header.sbp = stale.data();
    header.mx_sb_len = static_cast<unsigned char>(stale.size());
    header.dxfer_len = 40;
    header.sb_len_wr = 0;
    ULONG transferred = 0;
    // Had the stale bytes been read, their key 0x05 and ASC 0x20 would have given
    // ERROR_BAD_COMMAND, the code expected further down once they do count as written.
    EXPECT_EQ(platform::classifySgOutcome(platform::sgOutcome(0, header), &transferred), ERROR_IO_DEVICE);

    // A driver that claims more than the buffer holds is held to the buffer.
    header.sb_len_wr = 200;
    platform::SgOutcome outcome = platform::sgOutcome(0, header);
    // The claim of 200 is cut to mx_sb_len, which is 18 here, and those 18 bytes are then parsed
    // as usual.
    EXPECT_EQ(outcome.senseLength, stale.size());
    EXPECT_EQ(platform::classifySgOutcome(outcome, &transferred), ERROR_BAD_COMMAND);

    // The sense bytes and their claimed length stay in place; with status and driver byte both 0
    // they must be ignored. The count is then 40 - 12 = 28.
    header.status = 0x00;
    header.driver_status = 0x00;
    header.resid = 12;
    EXPECT_EQ(platform::classifySgOutcome(platform::sgOutcome(0, header), &transferred), ERROR_SUCCESS);
    EXPECT_EQ(transferred, 28u);
}

TEST(SgioTarget, RunsTheIoctlAndClosesItsNode) {
    // A regular file is no SCSI node: the kernel refuses SG_IO on it, and that
    // refusal must come back as a Windows code, not as success.
    std::string path = testing::TempDir() + "/sgio-target-XXXXXX";
    // mkstemp replaces the XXXXXX inside path, so from here on path is the file's real name.
    int fd = mkstemp(path.data());
    ASSERT_GE(fd, 0);
    // While the descriptor is open, this link resolves to the file, which lets the test watch it
    // without touching it.
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    {
        // The target takes over fd and closes it when the last reference goes, so the test has no
        // close of its own. The inner scope ends that life before the final check.
        std::shared_ptr<platform::ScsiTarget> target = platform::makeSgTarget(fd);
        std::vector<UCHAR> data(40, 0xAA);
        ULONG transferred = 0xDEAD;
        // ENOTTY is what the kernel answers for an ioctl the file does not support. The expected
        // code goes through errorFromErrno, so this holds whatever code ENOTTY maps to.
        EXPECT_EQ(target->execute(kInquiry, 16, SCSI_IOCTL_DATA_IN, data.data(), 40, 5000, &transferred),
                  platform::errorFromErrno(ENOTTY));
        EXPECT_EQ(transferred, 0u);
        // A malformed request never reaches the kernel.
        EXPECT_EQ(target->execute(kInquiry, 0, SCSI_IOCTL_DATA_IN, data.data(), 40, 5000, &transferred),
                  ERROR_INVALID_PARAMETER);
        // With an error_code, read_symlink returns an empty path on failure instead of throwing,
        // which the check after the scope depends on.
        std::error_code ec;
        EXPECT_EQ(std::filesystem::read_symlink(link, ec), std::filesystem::path(path));
    }
    std::error_code ec;
    // Comparing paths also holds if the descriptor number has since been reused for some other
    // file.
    EXPECT_NE(std::filesystem::read_symlink(link, ec), std::filesystem::path(path)) << "the node stays open";
    // Comes last because Linux marks the link of a removed but open file as deleted, and the
    // comparison inside the scope would then fail.
    unlink(path.c_str());
}
