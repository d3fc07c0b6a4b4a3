// The Windows calls that the units are written against, carried onto Linux.
// Only what the units call is here; each call keeps the contract its callers
// expect, including the Windows error codes left in the per-thread last error.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>

using BOOL = int;
using BYTE = uint8_t;
using WORD = uint16_t;
using DWORD = uint32_t;
using UINT = unsigned int;
using LONG = int32_t;
using HANDLE = void*;
using FARPROC = void*;

struct PlatformModule;
using HMODULE = PlatformModule*;

using UCHAR = uint8_t;
using USHORT = uint16_t;
using ULONG = uint32_t;

#ifndef TRUE
#define TRUE 1
#define FALSE 0
#endif

#define INVALID_HANDLE_VALUE (reinterpret_cast<HANDLE>(static_cast<intptr_t>(-1)))

// Windows error codes used inside the system.
enum : DWORD {
    ERROR_SUCCESS = 0,
    ERROR_INVALID_FUNCTION = 1,
    ERROR_FILE_NOT_FOUND = 2,
    ERROR_PATH_NOT_FOUND = 3,
    ERROR_ACCESS_DENIED = 5,
    ERROR_INVALID_HANDLE = 6,
    ERROR_NOT_ENOUGH_MEMORY = 8,
    ERROR_NOT_READY = 21,
    ERROR_BAD_COMMAND = 22,
    ERROR_CRC = 23,
    ERROR_BAD_LENGTH = 24,
    ERROR_WRITE_FAULT = 29,
    ERROR_READ_FAULT = 30,
    ERROR_GEN_FAILURE = 31,
    ERROR_SHARING_VIOLATION = 32,
    ERROR_NOT_SUPPORTED = 50,
    ERROR_DEV_NOT_EXIST = 55,
    ERROR_FILE_EXISTS = 80,
    ERROR_INVALID_PARAMETER = 87,
    ERROR_BROKEN_PIPE = 109,
    ERROR_SEM_TIMEOUT = 121,
    ERROR_INSUFFICIENT_BUFFER = 122,
    ERROR_MOD_NOT_FOUND = 126,
    ERROR_PROC_NOT_FOUND = 127,
    ERROR_BUSY = 170,
    ERROR_ALREADY_EXISTS = 183,
    WAIT_TIMEOUT = 258,
    ERROR_NO_MORE_ITEMS = 259,
    ERROR_IO_INCOMPLETE = 996,
    ERROR_IO_PENDING = 997,
    ERROR_OPERATION_ABORTED = 995,
    ERROR_NOACCESS = 998,
    ERROR_DEVICE_NOT_CONNECTED = 1167,
    ERROR_NOT_FOUND = 1168,
    ERROR_HOTKEY_ALREADY_REGISTERED = 1409,
    ERROR_IO_DEVICE = 1117,
    ERROR_INVALID_USER_BUFFER = 1784,
};

DWORD GetLastError();
void SetLastError(DWORD code);

// A critical section: recursive, with try-enter. The mutex lives as long as
// the object, so a section that was "deleted" can still be entered safely.
struct CRITICAL_SECTION {
    std::recursive_mutex mutex;
};
void InitializeCriticalSection(CRITICAL_SECTION* cs);
void DeleteCriticalSection(CRITICAL_SECTION* cs);
void EnterCriticalSection(CRITICAL_SECTION* cs);
BOOL TryEnterCriticalSection(CRITICAL_SECTION* cs);
void LeaveCriticalSection(CRITICAL_SECTION* cs);

BOOL CloseHandle(HANDLE handle);

// "Vellin.dll" is libvellin.so of the program folder; "FreeImage.dll" is
// libfreeimage.so.3 of the program folder, else the system's; modules that
// platform/ provides itself are found by name; any other name goes to dlopen.
HMODULE LoadLibraryA(const char* name);
FARPROC GetProcAddress(HMODULE module, const char* name);
BOOL FreeLibrary(HMODULE module);

struct SYSTEMTIME {
    WORD wYear;
    WORD wMonth;
    WORD wDayOfWeek;
    WORD wDay;
    WORD wHour;
    WORD wMinute;
    WORD wSecond;
    WORD wMilliseconds;
};
void GetSystemTime(SYSTEMTIME* time); // UTC
void GetLocalTime(SYSTEMTIME* time);
void Sleep(DWORD milliseconds);

struct RECT {
    LONG left;
    LONG top;
    LONG right;
    LONG bottom;
};

enum : UINT { SPI_GETMOUSESPEED = 0x0070, SPI_SETMOUSESPEED = 0x0071 };
enum : UINT { SPIF_SENDCHANGE = 0x0002 };
// Only the mouse speed is known; it is stored and reported, never applied.
BOOL SystemParametersInfoA(UINT action, UINT uiParam, void* pvParam, UINT winIni);

// Files and devices. "\\.\X:" names a volume, "\\.\PhysicalDriveN" a SCSI
// generic node, and a USB device path (from the device enumeration) a USB
// device; other names are files.
enum : DWORD {
    GENERIC_READ = 0x80000000,
    GENERIC_WRITE = 0x40000000,
    FILE_SHARE_READ = 0x00000001,
    FILE_SHARE_WRITE = 0x00000002,
    OPEN_EXISTING = 3,
    FILE_ATTRIBUTE_NORMAL = 0x00000080,
    FILE_FLAG_OVERLAPPED = 0x40000000,
};

struct OVERLAPPED {
    uintptr_t Internal;
    uintptr_t InternalHigh;
    DWORD Offset;
    DWORD OffsetHigh;
    HANDLE hEvent;
};

HANDLE CreateFileA(const char* name, DWORD access, DWORD share, void* security, DWORD creation, DWORD flags,
                   HANDLE templateFile);
BOOL DeviceIoControl(HANDLE device, DWORD code, void* in, DWORD inSize, void* out, DWORD outSize, DWORD* returned,
                     OVERLAPPED* overlapped);
// The folder that holds the system's modules ("winusb.dll" resolves there).
UINT GetSystemDirectoryA(char* buffer, UINT size);

constexpr DWORD IOCTL_SCSI_PASS_THROUGH_DIRECT = 0x0004D014;
enum : UCHAR { SCSI_IOCTL_DATA_OUT = 0, SCSI_IOCTL_DATA_IN = 1, SCSI_IOCTL_DATA_UNSPECIFIED = 2 };

// The 64-bit layout of the pass-through request.
struct SCSI_PASS_THROUGH_DIRECT {
    USHORT Length;
    UCHAR ScsiStatus;
    UCHAR PathId;
    UCHAR TargetId;
    UCHAR Lun;
    UCHAR CdbLength;
    UCHAR SenseInfoLength;
    UCHAR DataIn;
    ULONG DataTransferLength;
    ULONG TimeOutValue;
    void* DataBuffer;
    ULONG SenseInfoOffset;
    UCHAR Cdb[16];
};

// Events: auto- or manual-reset; a named event is shared by everyone who
// creates it by that name.
HANDLE CreateEventA(void* security, BOOL manualReset, BOOL initialState, const char* name);
BOOL SetEvent(HANDLE event);
BOOL ResetEvent(HANDLE event);
enum : DWORD { INFINITE = 0xFFFFFFFF, WAIT_OBJECT_0 = 0, WAIT_FAILED = 0xFFFFFFFF };
DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds);
DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll, DWORD milliseconds);

// Device interface enumeration: the USB devices that count as controllers
// (listed in UsbDevices.ini, and every virtual USB controller).
struct GUID {
    uint32_t Data1;
    uint16_t Data2;
    uint16_t Data3;
    uint8_t Data4[8];
};
// "{F0CFF988-E528-4B4A-8CE8-2F70DA273649}" to a GUID; false for other text.
bool GuidFromString(const char* text, GUID* guid);

using HDEVINFO = void*;
enum : DWORD { DIGCF_PRESENT = 0x00000002, DIGCF_DEVICEINTERFACE = 0x00000010 };
struct SP_DEVINFO_DATA {
    DWORD cbSize;
    GUID ClassGuid;
    DWORD DevInst;
    uintptr_t Reserved;
};
struct SP_DEVICE_INTERFACE_DATA {
    DWORD cbSize;
    GUID InterfaceClassGuid;
    DWORD Flags;
    uintptr_t Reserved;
};
struct SP_DEVICE_INTERFACE_DETAIL_DATA_A {
    DWORD cbSize; // the size of this header, as on Windows
    char DevicePath[1];
};
HDEVINFO SetupDiGetClassDevsA(const GUID* classGuid, const char* enumerator, void* window, DWORD flags);
BOOL SetupDiEnumDeviceInfo(HDEVINFO set, DWORD index, SP_DEVINFO_DATA* data);
BOOL SetupDiEnumDeviceInterfaces(HDEVINFO set, SP_DEVINFO_DATA* data, const GUID* guid, DWORD index,
                                 SP_DEVICE_INTERFACE_DATA* interfaceData);
BOOL SetupDiGetDeviceInterfaceDetailA(HDEVINFO set, SP_DEVICE_INTERFACE_DATA* interfaceData,
                                      SP_DEVICE_INTERFACE_DETAIL_DATA_A* detail, DWORD detailSize, DWORD* requiredSize,
                                      SP_DEVINFO_DATA* data);
BOOL SetupDiDestroyDeviceInfoList(HDEVINFO set);
