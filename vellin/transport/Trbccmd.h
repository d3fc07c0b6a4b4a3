// The port through which every controller command leaves the library: it
// opens a controller by its device name, wraps each command block in a SCSI
// pass-through request with the data behind it, issues it through the
// device I/O layer with retries, and reports through three callbacks.
#pragma once

#include "common/Vclstrings.h"
#include "platform/Winapi.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// One command as the engine hands it to the port.
struct _TRBC_TRANSFER_REQUEST {
    uint8_t bDataIn;
    uint32_t u32DataLength;
    uint8_t u8Cdb[16];
};

class TRBCCommand {
public:
    // (request, data area, in/out data length): supplies data-out bytes.
    using TFillFun = std::function<void(_TRBC_TRANSFER_REQUEST*, uint8_t*, uint32_t*)>;
    // (request, data area, bytes transferred): a finished command.
    using TCompletionFun = std::function<void(_TRBC_TRANSFER_REQUEST*, uint8_t*, uint32_t)>;
    // (request, data area): a failed attempt.
    using TFailureFun = std::function<void(_TRBC_TRANSFER_REQUEST*, uint8_t*)>;

    TRBCCommand();
    ~TRBCCommand();
    TRBCCommand(const TRBCCommand&) = delete;
    TRBCCommand& operator=(const TRBCCommand&) = delete;

    bool OpenPort(const std::string& name);
    void ClosePort();
    bool IsPortOpen();
    HANDLE GetSystemHandle();
    bool StartCommand(_TRBC_TRANSFER_REQUEST* request);
    int GetLastErrorCode();
    void SetIdentity(const std::string& identity) { fstIdentity = identity; }
    bool ScanPorts(TStrings& list);

    void SetRetryCount(int count) { fiRetryCount = count; }
    void SetFillCallback(TFillFun fill) { fnFill = std::move(fill); }
    void SetCompletionCallback(TCompletionFun completion) { fnCompletion = std::move(completion); }
    void SetFailureCallback(TFailureFun failure) { fnFailure = std::move(failure); }

    char DriveLetter() const { return fcDriveLetter; }
    int State() const { return fiState; }
    int Capacity() const { return fiCapacity; }
    const std::string& DeviceName() const { return fstDeviceName; }
    std::string Vendor() const { return fstVendor; }
    std::string Product() const { return fstProduct; }
    std::string Revision() const { return fstRevision; }
    const std::string& LastErrorText() const { return fstLastErrorText; }

private:
    bool Inquiry();

    char fcDriveLetter = ' ';
    HANDLE fhDevice = INVALID_HANDLE_VALUE;
    int fiState = 0;
    int fiRetryCount = 1;
    const int fiCapacity = 0x10000;
    int fiTransferLength = 0;
    int fiLastError = 0;
    std::string fstLastErrorText;
    std::vector<uint8_t> flpRequestBuffer; // the pass-through request, then the data area
    _TRBC_TRANSFER_REQUEST* flpCurrent = nullptr;
    TFillFun fnFill;
    TCompletionFun fnCompletion;
    TFailureFun fnFailure;
    std::string fstDeviceName;
    uint16_t fu16InquiryWords[2] = {0, 0};
    std::string fstIdentity;
    char fstVendor[32] = {};
    char fstProduct[32] = {};
    char fstRevision[32] = {};
    // The USB controller's node, by its serial: a node's address may be
    // reused by a newcomer after a removal or a rescan, its serial never is.
    uint64_t fu64WinUSBNode = 0;
};
