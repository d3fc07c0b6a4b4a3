#include "platform/Sgio.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sys/ioctl.h>
#include <unistd.h>

namespace {

// SCSI status byte values (SAM).
enum : UCHAR {
    kStatusGood = 0x00,
    kStatusCheckCondition = 0x02,
    kStatusConditionMet = 0x04,
    kStatusBusy = 0x08,
    kStatusReservationConflict = 0x18,
    kStatusCommandTerminated = 0x22,
    kStatusTaskSetFull = 0x28,
    kStatusAcaActive = 0x30,
};

// Host byte values of the Linux SCSI midlayer.
enum : USHORT {
    kHostOk = 0x00,
    kHostNoConnect = 0x01,
    kHostTimeOut = 0x03,
    kHostBadTarget = 0x04,
};

// Low nibble of the driver byte; the high nibble holds retry hints only.
enum : USHORT {
    kDriverOk = 0x00,
    kDriverBusy = 0x01,
    kDriverTimeout = 0x06,
    kDriverSense = 0x08,
};

enum : UCHAR {
    kSenseNoSense = 0x0,
    kSenseRecovered = 0x1,
    kSenseNotReady = 0x2,
    kSenseIllegalRequest = 0x5,
    kSenseUnitAttention = 0x6,
};
constexpr UCHAR kAscInvalidOpcode = 0x20;

DWORD classifySense(const platform::SenseInfo& sense) {
    if (!sense.valid)
        return ERROR_IO_DEVICE;
    switch (sense.key) {
    case kSenseNoSense:
    case kSenseRecovered:
        // The command was carried out; the sense only informs.
        return ERROR_SUCCESS;
    case kSenseNotReady:
        return ERROR_NOT_READY;
    case kSenseIllegalRequest:
        // The same codes the virtual controller gives for an unknown command
        // and for a bad field, so the engine reads both kinds alike.
        return sense.asc == kAscInvalidOpcode ? ERROR_BAD_COMMAND : ERROR_INVALID_PARAMETER;
    case kSenseUnitAttention:
        // A reset or media change; the command did not run and a retry will do.
        return ERROR_GEN_FAILURE;
    default:
        // Medium, hardware, data protect, aborted command and the rest.
        return ERROR_IO_DEVICE;
    }
}

class SgTarget : public platform::ScsiTarget {
public:
    explicit SgTarget(int fd) : fd_(fd) {}
    ~SgTarget() override { ::close(fd_); }
    SgTarget(const SgTarget&) = delete;
    SgTarget& operator=(const SgTarget&) = delete;

    DWORD execute(const UCHAR* cdb, UCHAR cdbLength, UCHAR dataIn, void* data, ULONG length, ULONG timeoutMs,
                  ULONG* transferred) override {
        *transferred = 0;
        UCHAR sense[platform::kSgSenseSize] = {};
        sg_io_hdr_t header;
        DWORD error = platform::makeSgHeader({cdb, cdbLength, dataIn, data, length, timeoutMs}, sense, &header);
        if (error != ERROR_SUCCESS)
            return error;
        // No retry on EINTR: the command may already have reached the device.
        int err = ::ioctl(fd_, SG_IO, &header) < 0 ? errno : 0;
        return platform::classifySgOutcome(platform::sgOutcome(err, header), transferred);
    }

private:
    const int fd_;
};

} // namespace

namespace platform {

DWORD makeSgHeader(const SgRequest& request, UCHAR* sense, sg_io_hdr_t* header) {
    std::memset(header, 0, sizeof *header);
    if (request.cdb == nullptr || request.cdbLength == 0 || request.cdbLength > 16)
        return ERROR_INVALID_PARAMETER;
    int direction = SG_DXFER_NONE;
    if (request.length > 0) {
        if (request.data == nullptr)
            return ERROR_INVALID_PARAMETER;
        if (request.dataIn == SCSI_IOCTL_DATA_IN)
            direction = SG_DXFER_FROM_DEV;
        else if (request.dataIn == SCSI_IOCTL_DATA_OUT)
            direction = SG_DXFER_TO_DEV;
        else
            return ERROR_INVALID_PARAMETER; // a data phase must have a direction
    }
    header->interface_id = 'S';
    header->dxfer_direction = direction;
    header->cmd_len = request.cdbLength;
    header->mx_sb_len = kSgSenseSize;
    header->dxfer_len = direction == SG_DXFER_NONE ? 0 : request.length;
    header->dxferp = direction == SG_DXFER_NONE ? nullptr : request.data;
    header->cmdp = const_cast<UCHAR*>(request.cdb);
    header->sbp = sense;
    header->timeout = request.timeoutMs == 0 ? kSgDefaultTimeoutMs : request.timeoutMs;
    return ERROR_SUCCESS;
}

SenseInfo parseSense(const UCHAR* sense, size_t length) {
    SenseInfo info;
    if (sense == nullptr || length == 0)
        return info;
    switch (sense[0] & 0x7F) { // bit 7 only says the information field is valid
    case 0x70:
    case 0x71:
        if (length < 3)
            return info;
        info.valid = true;
        info.key = sense[2] & 0x0F;
        info.asc = length > 12 ? sense[12] : 0;
        info.ascq = length > 13 ? sense[13] : 0;
        return info;
    case 0x72:
    case 0x73:
        if (length < 2)
            return info;
        info.valid = true;
        info.key = sense[1] & 0x0F;
        info.asc = length > 2 ? sense[2] : 0;
        info.ascq = length > 3 ? sense[3] : 0;
        return info;
    default:
        return info;
    }
}

SgOutcome sgOutcome(int ioctlErrno, const sg_io_hdr_t& header) {
    SgOutcome outcome;
    outcome.ioctlErrno = ioctlErrno;
    outcome.status = header.status;
    outcome.hostStatus = header.host_status;
    outcome.driverStatus = header.driver_status;
    outcome.sense = header.sbp;
    outcome.senseLength = std::min<size_t>(header.sb_len_wr, header.mx_sb_len);
    outcome.dxferLength = header.dxfer_len;
    outcome.resid = header.resid;
    return outcome;
}

DWORD classifySgOutcome(const SgOutcome& outcome, ULONG* transferred) {
    *transferred = 0;
    if (outcome.ioctlErrno != 0)
        return errorFromErrno(outcome.ioctlErrno);

    switch (outcome.hostStatus) {
    case kHostOk:
        break;
    case kHostNoConnect:
    case kHostBadTarget:
        return ERROR_DEV_NOT_EXIST;
    case kHostTimeOut:
        return ERROR_SEM_TIMEOUT;
    default:
        return ERROR_IO_DEVICE;
    }

    const USHORT driver = outcome.driverStatus & 0x0F;
    switch (driver) {
    case kDriverOk:
    case kDriverSense:
        break;
    case kDriverBusy:
        return ERROR_BUSY;
    case kDriverTimeout:
        return ERROR_SEM_TIMEOUT;
    default:
        return ERROR_IO_DEVICE;
    }

    const UCHAR status = outcome.status & 0x7E;
    DWORD error = ERROR_SUCCESS;
    if (status == kStatusCheckCondition || status == kStatusCommandTerminated || driver == kDriverSense)
        error = classifySense(parseSense(outcome.sense, outcome.senseLength));
    else if (status == kStatusBusy || status == kStatusReservationConflict || status == kStatusTaskSetFull ||
             status == kStatusAcaActive)
        error = ERROR_BUSY;
    else if (status != kStatusGood && status != kStatusConditionMet)
        error = ERROR_IO_DEVICE;
    if (error != ERROR_SUCCESS)
        return error;

    // resid is what the device left unmoved; a bad value never claims more than was asked.
    const long long moved = static_cast<long long>(outcome.dxferLength) - outcome.resid;
    *transferred = static_cast<ULONG>(std::clamp<long long>(moved, 0, outcome.dxferLength));
    return ERROR_SUCCESS;
}

std::shared_ptr<ScsiTarget> makeSgTarget(int fd) {
    return std::make_shared<SgTarget>(fd);
}

} // namespace platform
