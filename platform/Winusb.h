// The WinUSB calls, carried out over libusb-1.0 for real devices and over
// the bulk-only face of virtual USB controllers. They are reached the way
// the units always reach them: LoadLibraryA of the system folder's
// "winusb.dll" and GetProcAddress by name; they are not exported.
#pragma once

#include "platform/Winapi.h"

using WINUSB_INTERFACE_HANDLE = void*;

#pragma pack(push, 1)
// Nine single bytes in the order the device sends them, so the struct can be laid over raw
// descriptor data. WinUsb_ParseConfigurationDescriptor takes its size as the least length of a
// match and reads the fields by offset, so neither order nor size may change.
struct USB_INTERFACE_DESCRIPTOR {
    UCHAR bLength;
    UCHAR bDescriptorType;
    UCHAR bInterfaceNumber;
    UCHAR bAlternateSetting;
    UCHAR bNumEndpoints;
    UCHAR bInterfaceClass;
    UCHAR bInterfaceSubClass;
    UCHAR bInterfaceProtocol;
    UCHAR iInterface;
};
#pragma pack(pop)

// The order matters: the values 0 to 3 equal the transfer type bits of a USB endpoint descriptor.
enum USBD_PIPE_TYPE { UsbdPipeTypeControl, UsbdPipeTypeIsochronous, UsbdPipeTypeBulk, UsbdPipeTypeInterrupt };

// Left outside the packed region, so it has the compiler's natural padding and must not be laid
// over raw descriptor bytes.
struct WINUSB_PIPE_INFORMATION {
    USBD_PIPE_TYPE PipeType;
    // The endpoint address with the direction in bit 7: 0x81 is endpoint 1 towards the host, 0x01
    // is endpoint 1 towards the device.
    UCHAR PipeId;
    USHORT MaximumPacketSize;
    UCHAR Interval;
};

enum : ULONG { DEVICE_SPEED = 0x01 };
enum : UCHAR { LowSpeed = 0x01, FullSpeed = 0x02, HighSpeed = 0x03 };

// Pipe policies.
enum : ULONG {
    SHORT_PACKET_TERMINATE = 0x01,
    AUTO_CLEAR_STALL = 0x02,
    // In milliseconds, and the only policy that transfers consult; the others are stored and
    // reported back.
    PIPE_TRANSFER_TIMEOUT = 0x03,
    IGNORE_SHORT_PACKETS = 0x04,
    ALLOW_PARTIAL_READS = 0x05,
    AUTO_FLUSH = 0x06,
    RAW_IO = 0x07,
    // Accepted and remembered, but it changes nothing about how a transfer is carried out.
    MAXIMUM_TRANSFER_SIZE = 0x08,
    // The highest number, from which Winusb.cpp sizes its policy table.
    RESET_PIPE_ON_RESUME = 0x09,
};

// Adds up to the 8 bytes of a USB setup packet. Each USHORT falls on an even offset, so no packing
// is needed.
struct WINUSB_SETUP_PACKET {
    UCHAR RequestType;
    UCHAR Request;
    USHORT Value;
    USHORT Index;
    USHORT Length;
};

// The 22 functions, in the order the units bind them.
extern "C" {
// On success the caller owns the handle and gives it back with WinUsb_Free.
BOOL WinUsb_Initialize(HANDLE device, WINUSB_INTERFACE_HANDLE* interfaceHandle);
BOOL WinUsb_Free(WINUSB_INTERFACE_HANDLE interfaceHandle);
BOOL WinUsb_GetAssociatedInterface(WINUSB_INTERFACE_HANDLE interfaceHandle, UCHAR index,
                                   WINUSB_INTERFACE_HANDLE* associated);
BOOL WinUsb_GetDescriptor(WINUSB_INTERFACE_HANDLE interfaceHandle, UCHAR type, UCHAR index, USHORT language,
                          UCHAR* buffer, ULONG length, ULONG* transferred);
BOOL WinUsb_QueryInterfaceSettings(WINUSB_INTERFACE_HANDLE interfaceHandle, UCHAR alternateIndex,
                                   USB_INTERFACE_DESCRIPTOR* descriptor);
BOOL WinUsb_QueryDeviceInformation(WINUSB_INTERFACE_HANDLE interfaceHandle, ULONG type, ULONG* length, void* buffer);
BOOL WinUsb_SetCurrentAlternateSetting(WINUSB_INTERFACE_HANDLE interfaceHandle, UCHAR setting);
BOOL WinUsb_GetCurrentAlternateSetting(WINUSB_INTERFACE_HANDLE interfaceHandle, UCHAR* setting);
BOOL WinUsb_QueryPipe(WINUSB_INTERFACE_HANDLE interfaceHandle, UCHAR alternateSetting, UCHAR pipeIndex,
                      WINUSB_PIPE_INFORMATION* pipe);
BOOL WinUsb_SetPipePolicy(WINUSB_INTERFACE_HANDLE interfaceHandle, UCHAR pipeId, ULONG policy, ULONG length,
                          void* value);
BOOL WinUsb_GetPipePolicy(WINUSB_INTERFACE_HANDLE interfaceHandle, UCHAR pipeId, ULONG policy, ULONG* length,
                          void* value);
// With an OVERLAPPED the call still finishes before it returns, so the buffer is free for reuse at
// once.
BOOL WinUsb_ReadPipe(WINUSB_INTERFACE_HANDLE interfaceHandle, UCHAR pipeId, UCHAR* buffer, ULONG length,
                     ULONG* transferred, OVERLAPPED* overlapped);
BOOL WinUsb_WritePipe(WINUSB_INTERFACE_HANDLE interfaceHandle, UCHAR pipeId, UCHAR* buffer, ULONG length,
                      ULONG* transferred, OVERLAPPED* overlapped);
BOOL WinUsb_ControlTransfer(WINUSB_INTERFACE_HANDLE interfaceHandle, WINUSB_SETUP_PACKET setup, UCHAR* buffer,
                            ULONG length, ULONG* transferred, OVERLAPPED* overlapped);
BOOL WinUsb_ResetPipe(WINUSB_INTERFACE_HANDLE interfaceHandle, UCHAR pipeId);
BOOL WinUsb_AbortPipe(WINUSB_INTERFACE_HANDLE interfaceHandle, UCHAR pipeId);
BOOL WinUsb_FlushPipe(WINUSB_INTERFACE_HANDLE interfaceHandle, UCHAR pipeId);
// The value is 4 bytes, or 1 byte for auto suspend.
BOOL WinUsb_SetPowerPolicy(WINUSB_INTERFACE_HANDLE interfaceHandle, ULONG policy, ULONG length, void* value);
BOOL WinUsb_GetPowerPolicy(WINUSB_INTERFACE_HANDLE interfaceHandle, ULONG policy, ULONG* length, void* value);
BOOL WinUsb_GetOverlappedResult(WINUSB_INTERFACE_HANDLE interfaceHandle, OVERLAPPED* overlapped, ULONG* transferred,
                                BOOL wait);
// Each of the last five arguments may be -1 to match anything. The result points into
// configuration, or is null.
void* WinUsb_ParseConfigurationDescriptor(void* configuration, void* start, LONG number, LONG setting,
                                          LONG interfaceClass, LONG subClass, LONG protocol);
// Walks any run of descriptors, such as the endpoints behind an interface found by the call above.
void* WinUsb_ParseDescriptors(void* buffer, ULONG length, void* start, LONG type);
}
