// The process-wide USB layer: the WinUSB module bound by name, one lock
// around every pipe transfer, and the completion of a transfer.
#pragma once

#include "platform/Winusb.h"
#include "vellin/api/Vellinapis.h"

// One transfer record per pipe direction of a device.
struct TOpInfoData {
    OVERLAPPED stOverlapped{};
    HANDLE hEvent = nullptr;
    bool bHasPipe = false;
    WINUSB_PIPE_INFORMATION stPipe{};
};

// The 22 functions of the WinUSB module, in the order they are bound.
struct TWinUsbApi {
    decltype(&WinUsb_Initialize) Initialize;
    decltype(&WinUsb_Free) Free;
    decltype(&WinUsb_GetAssociatedInterface) GetAssociatedInterface;
    decltype(&WinUsb_GetDescriptor) GetDescriptor;
    decltype(&WinUsb_QueryInterfaceSettings) QueryInterfaceSettings;
    decltype(&WinUsb_QueryDeviceInformation) QueryDeviceInformation;
    decltype(&WinUsb_SetCurrentAlternateSetting) SetCurrentAlternateSetting;
    decltype(&WinUsb_GetCurrentAlternateSetting) GetCurrentAlternateSetting;
    decltype(&WinUsb_QueryPipe) QueryPipe;
    decltype(&WinUsb_SetPipePolicy) SetPipePolicy;
    decltype(&WinUsb_GetPipePolicy) GetPipePolicy;
    decltype(&WinUsb_ReadPipe) ReadPipe;
    decltype(&WinUsb_WritePipe) WritePipe;
    decltype(&WinUsb_ControlTransfer) ControlTransfer;
    decltype(&WinUsb_ResetPipe) ResetPipe;
    decltype(&WinUsb_AbortPipe) AbortPipe;
    decltype(&WinUsb_FlushPipe) FlushPipe;
    decltype(&WinUsb_SetPowerPolicy) SetPowerPolicy;
    decltype(&WinUsb_GetPowerPolicy) GetPowerPolicy;
    decltype(&WinUsb_GetOverlappedResult) GetOverlappedResult;
    decltype(&WinUsb_ParseConfigurationDescriptor) ParseConfigurationDescriptor;
    decltype(&WinUsb_ParseDescriptors) ParseDescriptors;
};

// The bound slots; empty until MyWinUSBInitial has loaded the module.
extern TWinUsbApi gstWinUsb;

#define WINUSB_INVALID_INTERFACE (reinterpret_cast<WINUSB_INTERFACE_HANDLE>(static_cast<intptr_t>(-1)))

bool MyWinUSBIsLoaded();

// Starts one overlapped transfer on the opInfo's record without waiting for
// it; the call's result, to be handed to MyWinUsbCompletePipe.
int MyWinUsbStartPipe(bool bRead, void* lpInterface, uint8_t u8PipeId, uint8_t* lpBuffer, uint32_t u32Length,
                      void* lpOpInfo);
// Waits for the completion of a started transfer; its result, with the bytes
// that moved (also on failure) in *lpTransferred. bSignalled: the record's
// event was taken already (MyWinUsbAwaitPipe).
int MyWinUsbCompletePipe(void* lpInterface, void* lpOpInfo, int iCallResult, uint32_t* lpTransferred,
                         bool bSignalled = false);
// Waits up to that long for a started transfer's completion; true when it
// came (its event's signal is then taken).
bool MyWinUsbAwaitPipe(void* lpOpInfo, DWORD u32Milliseconds);
