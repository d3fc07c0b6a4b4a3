// The process-wide list of USB controllers and the device I/O layer in
// front of the platform's CreateFile, CloseHandle and DeviceIoControl: a
// name or handle of a listed controller is served by its node as a
// bulk-only exchange, anything else goes to the platform unchanged.
#pragma once

#include "common/Vclstrings.h"
#include "vellin/transport/Twinusb.h"

#include <string>

// Every instance works on one process-wide state, created with the first
// and destroyed with the last.
class TWinUSBDevices {
public:
    explicit TWinUSBDevices(const std::string& guidText);
    ~TWinUSBDevices();
    TWinUSBDevices(const TWinUSBDevices&) = delete;
    TWinUSBDevices& operator=(const TWinUSBDevices&) = delete;

    // The state is process-wide, so these work the same through any instance.
    static void ScanWinUSBDevices(TStrings* list);
    static bool DeviceArrived(const std::string& path);
    static bool DeviceRemoved(const std::string& path);
    static BOOL APIDeviceIoControl(HANDLE hDevice, DWORD u32Code, void* lpIn, DWORD u32InSize, void* lpOut,
                                   DWORD u32OutSize, DWORD* lpReturned, OVERLAPPED* lpOverlapped);
    static void DumpAllDevices();
    // True while any instance lives.
    static bool ListExists();

    // Lookups by the naming rules; call them under the list lock.
    static TWinUSBDeviceNode* NodeByName(const std::string& name);
    static TWinUSBDeviceNode* NodeByHandle(HANDLE hDevice);
    static TWinUSBDeviceNode* NodeAt(int index);
    static int NodeCount();
    static bool IsLiveNode(const TWinUSBDeviceNode* node);
    // The file handle of the node with this serial while it is in the list;
    // INVALID_HANDLE_VALUE once it was removed or the list rebuilt. Takes the lock.
    static HANDLE LiveNodeHandle(uint64_t u64Serial);
    // The serial of the node a name resolves to now, or 0. Takes the lock.
    static uint64_t SerialOfName(const std::string& name);
    static DWORD ListLastError();
    static TWinUSBDevices* DefaultInstance();
    static void LockList();
    static void UnlockList();
};

// The character that names the device at this index ("0:" ... "9:", then ':' ...).
inline char DeviceIndexChar(int index) {
    return static_cast<char>('0' + index);
}
