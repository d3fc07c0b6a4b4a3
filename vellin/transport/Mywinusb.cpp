/*
 * Loads winusb.dll at run time into a table of function pointers and runs pipe transfers through
 * it. A transfer has two halves: start issues the overlapped read or write, and complete waits for
 * its event and fetches the result and the byte count. The plain read and write calls do both in a
 * row, while the start, await and complete calls let a caller do other work in between. Both
 * halves need the same TOpInfoData, which must stay alive until the transfer has completed.
 * MyWinUSBInitial has to run first, since it fills the table and creates the critical section.
 */
#include "vellin/transport/Mywinusb.h"

#include "common/Mytools.h"
#include "platform/Devices.h"
#include "vellin/api/Vellinapis.h"

#include <string>

// Zeroed, so an entry is null until the library is loaded; the transfer code tests the entries it
// needs before calling them.
TWinUsbApi gstWinUsb{};

namespace {

// A value of its own for "not tried yet", because null already means that the load failed.
const HMODULE kNotLoaded = reinterpret_cast<HMODULE>(static_cast<intptr_t>(-1));
HMODULE ghWinUsbModule = kNotLoaded; // 0 after a failed load, which is not tried again
// Guards loading and releasing the module. Transfers take their own node's
// lock instead, so that controllers on one bus move their data side by side.
CRITICAL_SECTION gstCSWinUSB;

// WINUSB_ROW(ReadPipe), for example, pairs the address of gstWinUsb.ReadPipe with the name
// "WinUsb_ReadPipe", so a field must be spelled exactly like the export without its prefix.
#define WINUSB_ROW(name)                                                                                               \
    { reinterpret_cast<void**>(&gstWinUsb.name), "WinUsb_" #name }
const _TDLL_ENTRY_TABLE kWinUsbTable[] = {
    WINUSB_ROW(Initialize),
    WINUSB_ROW(Free),
    WINUSB_ROW(GetAssociatedInterface),
    WINUSB_ROW(GetDescriptor),
    WINUSB_ROW(QueryInterfaceSettings),
    WINUSB_ROW(QueryDeviceInformation),
    WINUSB_ROW(SetCurrentAlternateSetting),
    WINUSB_ROW(GetCurrentAlternateSetting),
    WINUSB_ROW(QueryPipe),
    WINUSB_ROW(SetPipePolicy),
    WINUSB_ROW(GetPipePolicy),
    WINUSB_ROW(ReadPipe),
    WINUSB_ROW(WritePipe),
    WINUSB_ROW(ControlTransfer),
    WINUSB_ROW(ResetPipe),
    WINUSB_ROW(AbortPipe),
    WINUSB_ROW(FlushPipe),
    WINUSB_ROW(SetPowerPolicy),
    WINUSB_ROW(GetPowerPolicy),
    WINUSB_ROW(GetOverlappedResult),
    WINUSB_ROW(ParseConfigurationDescriptor),
    WINUSB_ROW(ParseDescriptors),
};
#undef WINUSB_ROW
constexpr int kWinUsbRows = sizeof(kWinUsbTable) / sizeof(kWinUsbTable[0]);
// Adding or dropping a row stops the build until this number is changed too.
static_assert(kWinUsbRows == 22);

BOOL start(bool read, void* lpInterface, uint8_t u8PipeId, uint8_t* lpBuffer, uint32_t u32Length, void* lpOpInfo) {
    auto* opInfo = static_cast<TOpInfoData*>(lpOpInfo);
    auto* call = read ? gstWinUsb.ReadPipe : gstWinUsb.WritePipe;
    if (lpInterface == WINUSB_INVALID_INTERFACE || !call) {
        // The error code matters to complete: it reads GetLastError after a failed start, and this
        // value makes it return at once instead of waiting for an event that nothing will signal.
        // ERROR_GEN_FAILURE below serves the same end.
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    try {
        // The count comes with the completion: an overlapped call only starts the transfer.
        return call(lpInterface, u8PipeId, lpBuffer, u32Length, nullptr, opInfo ? &opInfo->stOverlapped : nullptr);
    } catch (...) {
        SetLastError(ERROR_GEN_FAILURE);
        return FALSE;
    }
}

// The completion's result and count; a call that failed at once moved nothing.
// bSignalled: its event's signal was taken already.
BOOL complete(void* lpInterface, void* lpOpInfo, int iCallResult, uint32_t* lpTransferred, bool bSignalled = false) {
    if (lpTransferred)
        *lpTransferred = 0;
    if (!iCallResult) {
        // An overlapped call normally returns FALSE with ERROR_IO_PENDING, which means the
        // transfer is under way. The code is read only here, so after a FALSE start this must run
        // on the same thread, before another call changes the last error.
        DWORD error = GetLastError();
        if (error != ERROR_SUCCESS && error != ERROR_IO_PENDING)
            return FALSE;
    }
    auto* opInfo = static_cast<TOpInfoData*>(lpOpInfo);
    if (!opInfo || !gstWinUsb.GetOverlappedResult)
        return FALSE;
    BOOL result = FALSE;
    try {
        // The wait has no time limit. It is skipped when the signal was already taken, since a
        // second wait on an auto-reset event would block.
        DWORD signal = bSignalled ? WAIT_OBJECT_0 : WaitForMultipleObjects(1, &opInfo->hEvent, FALSE, INFINITE);
        if (signal != WAIT_OBJECT_0) {
            ShowDebugMessageM("Error signal (%08X).\n\r", signal);
            return FALSE;
        }
        ULONG count = 0;
        result = gstWinUsb.GetOverlappedResult(lpInterface, &opInfo->stOverlapped, &count, TRUE);
        // Stored whatever the result is, so a transfer that failed part way can still report the
        // bytes it moved.
        if (lpTransferred)
            *lpTransferred = count;
    } catch (...) {
        result = FALSE;
    }
    return result;
}

BOOL transfer(bool read, void* lpInterface, uint8_t u8PipeId, uint8_t* lpBuffer, uint32_t u32Length,
              uint32_t* lpTransferred, void* lpOpInfo) {
    if (lpTransferred)
        *lpTransferred = 0;
    if (lpInterface == WINUSB_INVALID_INTERFACE || !(read ? gstWinUsb.ReadPipe : gstWinUsb.WritePipe))
        return FALSE;
    BOOL started = start(read, lpInterface, u8PipeId, lpBuffer, u32Length, lpOpInfo);
    return complete(lpInterface, lpOpInfo, started, lpTransferred);
}

} // namespace

bool MyWinUSBIsLoaded() {
    return ghWinUsbModule != kNotLoaded && ghWinUsbModule != nullptr;
}

int MyWinUSBInitial() {
    if (ghWinUsbModule != kNotLoaded)
        return ghWinUsbModule ? 1 : 0; // a failed load stays failed, and says so
    // Created ahead of the load, so the protect calls have a valid lock even after a failed load.
    InitializeCriticalSection(&gstCSWinUSB);
    char folder[256] = {};
    GetSystemDirectoryA(folder, sizeof(folder));
    std::string path(folder);
    if (!path.empty() && path.back() != '/')
        path += '/';
    path += "winusb.dll";
    ghWinUsbModule = LoadLibraryA(path.c_str());
    if (!ghWinUsbModule) {
        ShowDebugMessageM("Can't Load %s", "winusb.dll");
        return 0;
    }
    LoadDLLEntryTable(ghWinUsbModule, kWinUsbTable, kWinUsbRows);
    // Virtual controllers work without libusb; real ones need it, so say once why they are missing.
    std::string status = platform::usbBackendStatus();
    if (!status.empty())
        ShowDebugMessageM("USB devices: %s\n\r", status.c_str());
    return 1;
}

// Does nothing unless the library is loaded, so a failed load stays marked as failed. The table is
// released before the library its pointers lead into. Going back to kNotLoaded lets a later
// MyWinUSBInitial load again, and the lock is deleted only after it has been left.
void MyWinUSBRelease() {
    if (!MyWinUSBIsLoaded())
        return;
    MyWinUSBProtectStart();
    ReleaseDLLEntryTable(ghWinUsbModule, kWinUsbTable, kWinUsbRows);
    FreeLibrary(ghWinUsbModule);
    ghWinUsbModule = kNotLoaded;
    MyWinUSBProtectEnd();
    DeleteCriticalSection(&gstCSWinUSB);
}

void MyWinUSBProtectStart() {
    MTProtectStart(&gstCSWinUSB);
}

void MyWinUSBProtectEnd() {
    MTProtectEnd(&gstCSWinUSB);
}

int MyWinUsb_ReadPipe(void* lpInterface, uint8_t u8PipeId, uint8_t* lpBuffer, uint32_t u32Length,
                      uint32_t* lpTransferred, void* lpOpInfo) {
    return transfer(true, lpInterface, u8PipeId, lpBuffer, u32Length, lpTransferred, lpOpInfo);
}

int MyWinUsb_WritePipe(void* lpInterface, uint8_t u8PipeId, uint8_t* lpBuffer, uint32_t u32Length,
                       uint32_t* lpTransferred, void* lpOpInfo) {
    return transfer(false, lpInterface, u8PipeId, lpBuffer, u32Length, lpTransferred, lpOpInfo);
}

// Waits for a started transfer and drops the count; nothing in it is particular to reads.
int MyWinUsb_WaitForOverlapReadPipe(void* lpInterface, void* lpOpInfo, int iCallResult) {
    return complete(lpInterface, lpOpInfo, iCallResult, nullptr);
}

int MyWinUsbStartPipe(bool bRead, void* lpInterface, uint8_t u8PipeId, uint8_t* lpBuffer, uint32_t u32Length,
                      void* lpOpInfo) {
    return start(bRead, lpInterface, u8PipeId, lpBuffer, u32Length, lpOpInfo);
}

int MyWinUsbCompletePipe(void* lpInterface, void* lpOpInfo, int iCallResult, uint32_t* lpTransferred, bool bSignalled) {
    return complete(lpInterface, lpOpInfo, iCallResult, lpTransferred, bSignalled);
}

// False means the time ran out or there is no operation; the transfer itself goes on. After true,
// pass bSignalled as true to MyWinUsbCompletePipe, because this wait may have used up the signal.
bool MyWinUsbAwaitPipe(void* lpOpInfo, DWORD u32Milliseconds) {
    auto* opInfo = static_cast<TOpInfoData*>(lpOpInfo);
    return opInfo && WaitForSingleObject(opInfo->hEvent, u32Milliseconds) == WAIT_OBJECT_0;
}
