/*
 * Carries one command at a time from a request structure to the device and back through callbacks.
 * OpenPort turns a name into either a plain file handle or the serial of a listed USB node, and
 * GetSystemHandle resolves whichever is set each time a handle is needed. StartCommand builds the
 * pass-through request and its data area in one shared buffer, so a reply has to be used inside
 * the completion callback, before the next command clears it. ScanPorts lists USB controllers
 * first and otherwise probes drive letters with Inquiry, leaving the first accepted volume open.
 */
#include "vellin/transport/Trbccmd.h"

#include "common/Memorytools.h"
#include "common/Mytools.h"
#include "platform/Platform.h"
#include "vellin/api/Vellinapis.h"
#include "vellin/transport/Epddeviceioapis.h"

#include <strings.h>

#include <cstring>

namespace {

// Shortens a handle to its low 32 bits for the %08X log fields; the result cannot be turned back
// into a handle.
uint32_t low32(const void* p) {
    return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p));
}

SCSI_PASS_THROUGH_DIRECT* requestOf(std::vector<uint8_t>& buffer) {
    return reinterpret_cast<SCSI_PASS_THROUGH_DIRECT*>(buffer.data());
}

bool startsWithNoCase(const std::string& text, const char* prefix) {
    return strncasecmp(text.c_str(), prefix, strlen(prefix)) == 0;
}

} // namespace

// The 0x10000 bytes after the request header are the data area and have to match fiCapacity, which
// StartCommand uses as the limit for filled data.
TRBCCommand::TRBCCommand() : flpRequestBuffer(sizeof(SCSI_PASS_THROUGH_DIRECT) + 0x10000, 0) {}

TRBCCommand::~TRBCCommand() {
    ClosePort();
}

bool TRBCCommand::OpenPort(const std::string& name) {
    if (IsPortOpen())
        ClosePort();
    const std::string path = "\\\\.\\" + name;
    // Stored before the open is tried, so after a failure DeviceName still gives the name that was
    // last attempted.
    fstDeviceName = name;
    // Handle and node are taken together, so a rescan in between cannot pair
    // one controller's handle with another's node.
    const bool listed = TWinUSBDevices::ListExists();
    if (listed)
        TWinUSBDevices::LockList();
    fhDevice = EPDIoAPICreateFile(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                  nullptr, OPEN_EXISTING, 0, nullptr);
    // A nonzero serial marks the port as a USB one and decides from here on who closes the handle
    // and how it is looked up. Zero means a plain device file.
    fu64WinUSBNode = fhDevice != INVALID_HANDLE_VALUE ? TWinUSBDevices::SerialOfName(name) : 0;
    if (listed)
        TWinUSBDevices::UnlockList();
    if (fhDevice == INVALID_HANDLE_VALUE) {
        ShowDebugMessageM("Create file '%s'  fail. (%s)", path.c_str(),
                          DecodeErrorToString(GetLastError(), true).c_str());
        return false;
    }
    // "e:" gives 'E', while "PhysicalDrive1" gives '?' because a whole disk has no letter.
    fcDriveLetter = startsWithNoCase(name, "PhysicalDrive") ? '?' : static_cast<char>(toupper(name[0]));
    return true;
}

void TRBCCommand::ClosePort() {
    // A USB controller's handle belongs to the device list, which keeps it open.
    if (!fu64WinUSBNode && fhDevice != INVALID_HANDLE_VALUE)
        EPDIoAPICloseHandle(fhDevice);
    // The inquiry strings describe the device just released and must not be shown for the next
    // one. The device name and drive letter are kept.
    std::memset(fstVendor, 0, sizeof(fstVendor));
    std::memset(fstProduct, 0, sizeof(fstProduct));
    std::memset(fstRevision, 0, sizeof(fstRevision));
    fhDevice = INVALID_HANDLE_VALUE;
    fu64WinUSBNode = 0;
}

bool TRBCCommand::IsPortOpen() {
    return GetSystemHandle() != INVALID_HANDLE_VALUE;
}

// For a USB node the list is asked on each call instead of trusting fhDevice, which may be
// outdated after a rescan. IsPortOpen relies on this too.
HANDLE TRBCCommand::GetSystemHandle() {
    if (fu64WinUSBNode)
        return TWinUSBDevices::LiveNodeHandle(fu64WinUSBNode);
    return fhDevice;
}

// Runs one command to its end. fiState goes 1 prepared, 2 filled, 3 attempted, 4 finished, or to 0
// when there is no handle. The request must outlive the call, since the callbacks receive its
// pointer.
bool TRBCCommand::StartCommand(_TRBC_TRANSFER_REQUEST* request) {
    HANDLE device = GetSystemHandle();
    if (device == INVALID_HANDLE_VALUE) {
        ShowDebugMessageM("Handle is not vailue DeviceID(%08X), WinUSBDeviceNode(%08X)\n\r.", low32(fhDevice),
                          static_cast<uint32_t>(fu64WinUSBNode));
        fiState = 0;
        return false;
    }
    // Clears the previous command's bytes as well, so a fill that writes less than the length
    // sends zeros and not old data.
    std::fill(flpRequestBuffer.begin(), flpRequestBuffer.end(), 0);
    SCSI_PASS_THROUGH_DIRECT* sptd = requestOf(flpRequestBuffer);
    uint8_t* data = flpRequestBuffer.data() + sizeof(SCSI_PASS_THROUGH_DIRECT);
    sptd->Length = sizeof(SCSI_PASS_THROUGH_DIRECT);
    sptd->CdbLength = 16;
    sptd->DataIn = SCSI_IOCTL_DATA_IN;
    sptd->TimeOutValue = 5;
    flpCurrent = request;
    fiState = 1;
    fiTransferLength = static_cast<int>(request->u32DataLength);

    std::memcpy(sptd->Cdb, request->u8Cdb, 16);
    sptd->DataTransferLength = static_cast<ULONG>(fiTransferLength);
    sptd->DataBuffer = data;
    sptd->DataIn = request->bDataIn ? SCSI_IOCTL_DATA_IN : SCSI_IOCTL_DATA_OUT;
    // The fill runs once, before the first attempt; retries send the same data area again.
    if (fnFill) {
        uint32_t length = sptd->DataTransferLength;
        fnFill(request, data, &length);
        // The data area is the limit, whatever the fill reports.
        sptd->DataTransferLength = length < static_cast<uint32_t>(fiCapacity) ? length : fiCapacity;
    }
    fiState = 2;

    fiLastError = 0;
    fstLastErrorText.clear();
    bool ok = false;
    // fiRetryCount is the total number of attempts: 1 means no retry, and 0 issues nothing and
    // returns false.
    for (int attempt = 0; attempt < fiRetryCount; ++attempt) {
        uint32_t returned = 0;
        ok = EPDIoAPIDeviceIoControl(device, IOCTL_SCSI_PASS_THROUGH_DIRECT, sptd, sizeof(*sptd), sptd, sizeof(*sptd),
                                     &returned, nullptr) != 0;
        fiState = 3;
        if (ok) {
            fiLastError = 0;
            fstLastErrorText.clear();
            if (attempt > 0)
                ShowDebugMessageM("RBC (%d:%d):: DoCmd(%02X) retry Succ.\n\r", attempt, fiRetryCount, sptd->Cdb[6]);
            // The request is also the output buffer, so its length field is read after the call.
            // If the device layer returned no bytes, the callback is told 0.
            if (fnCompletion)
                fnCompletion(request, data, returned ? sptd->DataTransferLength : 0);
            break;
        }
        fiLastError = static_cast<int>(GetLastError());
        fstLastErrorText = DecodeErrorToString(static_cast<DWORD>(fiLastError), true);
        ShowDebugMessageM("RBC (%d:%d):: DoCmd(%02X) Fail - %s(%d).\n\r", attempt, fiRetryCount, sptd->Cdb[6],
                          fstLastErrorText.c_str(), fiLastError);
        TDumpTools::DumpMemoryToStringsByByte("CBW", sptd->Cdb, 16);
        if (fnFailure)
            fnFailure(request, data);
        // These two errors mean the handle itself is of no more use, so the port is closed and the
        // remaining attempts are dropped.
        if (fiLastError == ERROR_BAD_COMMAND || fiLastError == ERROR_INVALID_HANDLE) {
            ClosePort();
            break;
        }
        platform::processMessages();
        // Looked up again because the failure callback or a processed message may have closed or
        // changed the port.
        device = GetSystemHandle();
        if (device == INVALID_HANDLE_VALUE)
            break; // a failure callback closed the port: nothing left to retry on
    }
    // Completion and failure callbacks serve one command and may refer to the caller's locals, as
    // in Inquiry. The fill callback stays set for later commands.
    fnCompletion = nullptr;
    fnFailure = nullptr;
    fiTransferLength = 0;
    fiState = 4;
    return ok;
}

// More than a getter: when the device no longer exists it also closes the port and blanks the
// drive letter. The code itself is kept, so asking again gives the same answer.
int TRBCCommand::GetLastErrorCode() {
    if (fiLastError == ERROR_DEV_NOT_EXIST) {
        fcDriveLetter = ' ';
        ClosePort();
    }
    return fiLastError;
}

bool TRBCCommand::Inquiry() {
    bool accepted = false;
    SetCompletionCallback([this, &accepted](_TRBC_TRANSFER_REQUEST*, uint8_t* reply, uint32_t) {
        // Combines two bytes most significant first: 0x12 and 0x34 give 0x1234.
        fu16InquiryWords[0] = static_cast<uint16_t>((reply[36] << 8) | reply[37]);
        fu16InquiryWords[1] = static_cast<uint16_t>((reply[38] << 8) | reply[39]);
        std::memset(fstVendor, 0, sizeof(fstVendor));
        std::memset(fstProduct, 0, sizeof(fstProduct));
        std::memset(fstRevision, 0, sizeof(fstRevision));
        std::memcpy(fstVendor, reply + 8, 8);
        std::memcpy(fstProduct, reply + 16, 16);
        std::memcpy(fstRevision, reply + 32, 4);
        // Without a set identity, the removable-medium bit of the standard reply decides. With
        // one, the 8, 16 and 4 character fields are joined and compared regardless of case, so
        // padding spaces inside them count.
        if (fstIdentity.empty())
            accepted = (reply[1] & 0x80) != 0;
        else
            accepted =
                strcasecmp((std::string(fstVendor) + fstProduct + fstRevision).c_str(), fstIdentity.c_str()) == 0;
    });
    SetFailureCallback([](_TRBC_TRANSFER_REQUEST*, uint8_t*) {});
    // The caller's fill is set aside for this data-in command, as StartCommand would otherwise run
    // it on the inquiry, and is put back afterwards.
    TFillFun fill = std::move(fnFill);
    fnFill = nullptr;
    _TRBC_TRANSFER_REQUEST request{1, 40, {0x12, 0x00, 0x00, 0x00, 0x24, 0x00, 0x01}};
    StartCommand(&request);
    fnFill = std::move(fill);
    return accepted;
}

bool TRBCCommand::ScanPorts(TStrings& list) {
    list.Clear();
    TWinUSBDevices::ScanWinUSBDevices(&list);
    fu64WinUSBNode = 0;
    TWinUSBDevices::LockList();
    for (int i = 0, n = TWinUSBDevices::NodeCount(); i < n; ++i) {
        if (TWinUSBDevices::NodeAt(i)->FileHandle() != INVALID_HANDLE_VALUE) {
            // Only the serial is kept, not the node pointer, which is not used once the list is
            // unlocked. GetSystemHandle finds the handle from it.
            fu64WinUSBNode = TWinUSBDevices::NodeAt(i)->Serial();
            break;
        }
    }
    TWinUSBDevices::UnlockList();
    if (list.Count() > 0)
        return true;

    // No USB controller: probe the volumes. Linux reserves no drive letters.
    for (char letter = 'A'; letter <= 'Z'; ++letter) {
        const std::string name = std::string(1, letter) + ":";
        if (!OpenPort(name)) {
            // Held by another program: there, but not ours to scan.
            if (GetLastError() == ERROR_SHARING_VIOLATION)
                ShowDebugMessageM("[%s] %s is in use by another program; close it and scan again.\n\r", "ERROR",
                                  name.c_str());
            continue;
        }
        if (Inquiry()) {
            fcDriveLetter = letter;
            list.Add(name);
        } else {
            fcDriveLetter = ' ';
        }
        ClosePort();
    }
    // Each probed volume was closed again in the loop, so the first accepted one is reopened for
    // use.
    return list.Count() > 0 && OpenPort(list.Get(0));
}
