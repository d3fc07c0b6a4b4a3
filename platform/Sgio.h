// SCSI pass-through over Linux SG_IO: the request is mapped onto an
// sg_io_hdr, and the outcome is classified once into a Windows code.
// Private to platform/ and its tests.
#pragma once

#include "platform/Devices.h"

#include <scsi/sg.h>

#include <cstddef>
#include <memory>
#include <string>

namespace platform {

struct SgRequest {
    const UCHAR* cdb;
    UCHAR cdbLength;
    UCHAR dataIn; // SCSI_IOCTL_DATA_IN, _OUT or _UNSPECIFIED
    void* data;
    ULONG length;
    ULONG timeoutMs; // 0: the default
};

constexpr unsigned kSgDefaultTimeoutMs = 5000;
constexpr unsigned char kSgSenseSize = 32;

// Fills *header for the request, with `sense` (kSgSenseSize bytes) as its
// sense buffer. ERROR_INVALID_PARAMETER for a CDB length outside 1..16, a
// missing data buffer or a data phase without a direction.
DWORD makeSgHeader(const SgRequest& request, UCHAR* sense, sg_io_hdr_t* header);

// Sense key and additional sense code of fixed (0x70/0x71) or descriptor
// (0x72/0x73) sense data; valid is false for other data.
struct SenseInfo {
    bool valid = false;
    UCHAR key = 0;
    UCHAR asc = 0;
    UCHAR ascq = 0;
};
SenseInfo parseSense(const UCHAR* sense, size_t length);

// What came back from one SG_IO call.
struct SgOutcome {
    int ioctlErrno = 0; // errno of a failed ioctl, else 0
    UCHAR status = 0;   // SCSI status byte
    USHORT hostStatus = 0;
    USHORT driverStatus = 0;
    const UCHAR* sense = nullptr;
    size_t senseLength = 0; // bytes of sense written
    ULONG dxferLength = 0;
    int resid = 0;
};
SgOutcome sgOutcome(int ioctlErrno, const sg_io_hdr_t& header);

// The one place where an SG_IO outcome becomes a Windows code: 0 with
// *transferred set for a command carried out, else the error.
DWORD classifySgOutcome(const SgOutcome& outcome, ULONG* transferred);

// A SCSI target over an open sg (or block) node; it owns and closes fd.
std::shared_ptr<ScsiTarget> makeSgTarget(int fd);

// Tests point the /sys and /dev roots at a fake tree; empty texts restore
// the real ones.
void setDeviceRootsForTests(const std::string& sysRoot, const std::string& devRoot);

} // namespace platform
