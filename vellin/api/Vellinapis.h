/* The exported interface of libvellin.so: plain C functions and packed
 * records that any host can use. Every value inside a command block or a
 * parameter block is big-endian; the bulk-only wrapper headers are
 * little-endian. */
#ifndef VELLIN_API_VELLINAPIS_H
#define VELLIN_API_VELLINAPIS_H

#include <stdint.h>

#ifdef __cplusplus
#define VELLIN_EXTERN_C extern "C"
#else
#define VELLIN_EXTERN_C
#endif
#define VELLIN_API VELLIN_EXTERN_C __attribute__((visibility("default")))

/* ---- Command blocks ---------------------------------------------------- */

/* Operation codes of CDB byte 0. */
#define EPD_CMD_OPCODE_VENDOR 0xFE
#define EPD_CMD_OPCODE_INQUIRY 0x12

/* Sub-command codes of CDB byte 6; bit 7 is always set. */
#define EPD_CMD_FLAG 0x80
#define EPD_CMD_GET_SYSTEM_INFO 0x80
#define EPD_CMD_READ_MEMORY 0x81
#define EPD_CMD_WRITE_MEMORY 0x82
#define EPD_CMD_READ_REGISTER 0x83
#define EPD_CMD_WRITE_REGISTER 0x84
#define EPD_CMD_SET_REG_ADDR 0x85
#define EPD_CMD_READ_REG_BATCH 0x86
#define EPD_CMD_WRITE_REG_BATCH 0x87
#define EPD_CMD_CHANGE_MODE 0x88
#define EPD_CMD_I80_SEND_DATA 0x89
#define EPD_CMD_I80_READ_REG 0x8A
#define EPD_CMD_HW_DRAW_LINE 0x8F
#define EPD_CMD_DISPLAY_AREA 0x94
#define EPD_CMD_ERASE_FLASH 0x96
#define EPD_CMD_READ_FLASH 0x97
#define EPD_CMD_WRITE_FLASH 0x98
#define EPD_CMD_LOAD_IMAGE_AREA 0xA2
#define EPD_CMD_CTRL_PMIC 0xA3
#define EPD_CMD_TEMPERATURE 0xA4
#define EPD_CMD_FAST_LOAD_IMAGE_AREA 0xA5
#define EPD_CMD_SCENARIO_CONF 0xA6
#define EPD_CMD_COLOR_ALGORITHM 0xAE

/* bmCBWFlags: bit 7 gives the direction of the data phase. */
#define EPD_CBW_FLAG_DATA_IN 0x80
#define EPD_CBW_FLAG_DATA_OUT 0x00

#define EPD_CBW_SIGNATURE 0x43425355u /* "USBC" */
#define EPD_CSW_SIGNATURE 0x53425355u /* "USBS" */
#define EPD_CDB_LENGTH 16
#define EPD_CSW_RECORD_LENGTH 16

/* Data phases. */
#define EPD_MAX_DATA_PHASE_LENGTH 64512
#define EPD_SYSTEM_INFO_LENGTH 112
#define EPD_INQUIRY_LENGTH 40
#define EPD_TEMPERATURE_LENGTH 1
#define EPD_SCENARIO_REPLY_LENGTH 4
#define EPD_COLOR_REPLY_LENGTH 8
#define EPD_COLOR_PARAM_LENGTH 8
#define EPD_DRAW_LINE_BLOCK_LENGTH 64
#define EPD_DISPLAY_AREA_BLOCK_LENGTH 28
#define EPD_IMAGE_AREA_HEADER_LENGTH 20
#define EPD_FLASH_TRANSFER_BLOCK_LENGTH 12
#define EPD_FLASH_ERASE_BLOCK_LENGTH 8

/* Colour-algorithm sub-commands (CDB byte 2 of EPD_CMD_COLOR_ALGORITHM). */
#define EPD_COLOR_GET_BUFFER_ADDRESS 7
#define EPD_COLOR_GET_BUFFER_SIZE 8
#define EPD_COLOR_START_TRANSFORM 9

#pragma pack(push, 1)

/* A bulk-only command block wrapper; the builders stage every command in
 * one. Only the CDB, bit 7 of bmCBWFlags and dCBWDataTransferLength reach
 * a transport. */
typedef struct _TBULKONLY_CBW_DATA {
    uint32_t dCBWSignature;
    uint32_t dCBWTag;
    uint32_t dCBWDataTransferLength;
    uint8_t bmCBWFlags;
    uint8_t bCBWLUN;
    uint8_t bCBWCBLength;
    uint8_t CBWCB[16];
} _TBULKONLY_CBW_DATA;

/* CDB bytes 2..12 of the read/write commands. */
typedef struct _TCMD_RW_REQUEST_DATA {
    uint8_t u8Address[4];
    uint8_t u8Command;
    uint8_t u8Length[2];
    uint8_t u8Reserved[4];
} _TCMD_RW_REQUEST_DATA;

#pragma pack(pop)

#ifdef __cplusplus
static_assert(sizeof(_TBULKONLY_CBW_DATA) == 31, "the wrapper is 31 bytes on the wire");
static_assert(sizeof(_TCMD_RW_REQUEST_DATA) == 11, "the request view covers CDB bytes 2..12");
#elif defined(__STDC_VERSION__) && __STDC_VERSION__ >= 201112L
_Static_assert(sizeof(_TBULKONLY_CBW_DATA) == 31, "the wrapper is 31 bytes on the wire");
_Static_assert(sizeof(_TCMD_RW_REQUEST_DATA) == 11, "the request view covers CDB bytes 2..12");
#endif

/* Every builder resets the block first and returns the data-phase length it
 * stored in dCBWDataTransferLength (0 without a data phase, and 0 for a null
 * block, which is left alone). Arguments named "reserved" are ignored. */
VELLIN_API int PackageCmdReqHeadData(_TBULKONLY_CBW_DATA* lpCBW);
VELLIN_API int PackageCmdSetReqDataLength(char* lpCBW, int iLength);
/* lpCommand: the sub-command in byte 0, bmCBWFlags in byte 4; null builds nothing. */
VELLIN_API int PackageExtendCmd(_TBULKONLY_CBW_DATA* lpCBW, const char* lpCommand, int iLength);
/* Fills a 16-byte status record as a device answers a wrapper; returns 0. */
VELLIN_API int PackageCmdRspHeadData(char* lpCSW, int iResidue, int iPassed);
VELLIN_API int SendData(void* lpData, int iLength);
VELLIN_API int ReceiveData(void* lpData, int iLength);

VELLIN_API void BulkStringToRWMemArgData(_TCMD_RW_REQUEST_DATA* lpRequest, _TBULKONLY_CBW_DATA* lpCBW);
/* Writes the host value at lpSrc big-endian: 4 bytes, or its low 16 bits. */
VELLIN_API void SwapDWordStr(char* lpDst, int* lpSrc);
VELLIN_API void SwapWordStr(char* lpDst, int* lpSrc);

VELLIN_API int PackageCmdGetSystemInfo(_TBULKONLY_CBW_DATA* lpCBW, void* lpReply, int iReserved);
/* The top four address bits are replaced by u32AddressHigh. */
VELLIN_API int PackageCmdReadMemoryData(_TBULKONLY_CBW_DATA* lpCBW, uint32_t u32Address, int iLength,
                                        uint32_t u32AddressHigh, void* lpBuffer);
VELLIN_API int PackageCmdWriteMemoryData(_TBULKONLY_CBW_DATA* lpCBW, uint32_t u32Address, int iLength,
                                         uint32_t u32Reserved, void* lpBuffer);
VELLIN_API int PackageCmdReadRegData(_TBULKONLY_CBW_DATA* lpCBW, uint32_t u32Address, int iLength, uint32_t u32Reserved,
                                     void* lpReserved);
VELLIN_API int PackageCmdReadRegister(_TBULKONLY_CBW_DATA* lpCBW, uint32_t u32Address, int iLength);
VELLIN_API int PackageCmdWriteRegData(_TBULKONLY_CBW_DATA* lpCBW, uint32_t u32Address, int iLength,
                                      uint32_t u32Reserved, void* lpReserved);
VELLIN_API int PackageCmdWriteRegister(_TBULKONLY_CBW_DATA* lpCBW, uint32_t u32Address, int iLength);
VELLIN_API int PackageCmdSetRegAddr(_TBULKONLY_CBW_DATA* lpCBW, uint32_t u32Address, int iLength, void* lpReserved);
VELLIN_API int PackageCmdReadRegBatch(_TBULKONLY_CBW_DATA* lpCBW, uint32_t u32Address, int iLength, void* lpReserved);
VELLIN_API int PackageCmdWriteRegBatch(_TBULKONLY_CBW_DATA* lpCBW, uint32_t u32Address, int iLength, void* lpReserved);
VELLIN_API int PackageCmdChangeMode(_TBULKONLY_CBW_DATA* lpCBW, int iLength, int iValue);
VELLIN_API int PackageCmdI80SendData(_TBULKONLY_CBW_DATA* lpCBW, uint32_t u32Address, int iLength);
VELLIN_API int PackageCmdI80ReadReg(_TBULKONLY_CBW_DATA* lpCBW, uint32_t u32Address, int iLength);
/* Also writes the 64-byte draw-line block into lpParam (when not null). */
VELLIN_API int PackageCmdHWDrawLine(_TBULKONLY_CBW_DATA* lpCBW, char* lpParam, int a1, int a2, int a3, int a4, int a5,
                                    int a6);
VELLIN_API int PackageCmdDispayArea(_TBULKONLY_CBW_DATA* lpCBW);
VELLIN_API int PackageCmdEraseFlash(_TBULKONLY_CBW_DATA* lpCBW);
VELLIN_API int PackageCmdReadFlash(_TBULKONLY_CBW_DATA* lpCBW, uint32_t u32Reserved1, uint32_t u32Reserved2,
                                   int iReserved);
VELLIN_API int PackageCmdWriteFlash(_TBULKONLY_CBW_DATA* lpCBW, uint32_t u32Reserved1, uint32_t u32Reserved2,
                                    int iReserved);
/* The data phase is the 20-byte image-area header plus the pixel bytes. */
VELLIN_API int PackageCmdLoadImageArea(_TBULKONLY_CBW_DATA* lpCBW, int iPixelBytes);
VELLIN_API int PackageCmdCtrlPMIC(_TBULKONLY_CBW_DATA* lpCBW, int iOn, int iValue);
VELLIN_API int PackageCmdSetTemperature(_TBULKONLY_CBW_DATA* lpCBW, int iTemperature);
VELLIN_API int PackageCmdGetTemperature(_TBULKONLY_CBW_DATA* lpCBW);
VELLIN_API int PackageCmdFastLoadImageArea(_TBULKONLY_CBW_DATA* lpCBW, uint32_t u32Address, void* lpReserved,
                                           int iLength);
VELLIN_API int PackageCmdScenariorConf(_TBULKONLY_CBW_DATA* lpCBW, int iSet, int iSubMode);
/* lpParam: 8 parameter bytes, or null for none. */
VELLIN_API int PackageCmdColorAlgorithmData(_TBULKONLY_CBW_DATA* lpCBW, int iSubCommand, const char* lpParam);
VELLIN_API int PackageCmdInqury(_TBULKONLY_CBW_DATA* lpCBW);

/* ---- WinUSB layer and device I/O ---------------------------------------- */

/* The USB layer beneath the bulk-only transport. One pipe transfer runs at a
 * time in the whole process; `opInfo` is a transfer record of the library
 * (one per pipe direction of a device). Results are 1 (true) or 0. */
VELLIN_API int MyWinUSBInitial(void);
VELLIN_API void MyWinUSBRelease(void);
VELLIN_API void MyWinUSBProtectStart(void);
VELLIN_API void MyWinUSBProtectEnd(void);
VELLIN_API int MyWinUsb_ReadPipe(void* lpInterface, uint8_t u8PipeId, uint8_t* lpBuffer, uint32_t u32Length,
                                 uint32_t* lpTransferred, void* lpOpInfo);
VELLIN_API int MyWinUsb_WritePipe(void* lpInterface, uint8_t u8PipeId, uint8_t* lpBuffer, uint32_t u32Length,
                                  uint32_t* lpTransferred, void* lpOpInfo);
VELLIN_API int MyWinUsb_WaitForOverlapReadPipe(void* lpInterface, void* lpOpInfo, int iCallResult);

/* Device I/O: names and handles of USB controllers are served by the
 * library's device list as bulk-only exchanges; anything else goes to the
 * platform unchanged. Handles are the platform's; INVALID is all bits set. */
#define EPD_INVALID_HANDLE ((void*)(intptr_t)-1)
VELLIN_API int EPDIoAPIInitial(const char* lpszGUID);
VELLIN_API int EPDIoAPIRelease(void);
VELLIN_API int EPDIoAPIScanDeviceList(char* lpBuffer, uint32_t u32Size);
VELLIN_API void* EPDIoAPICreateFile(const char* lpszName, uint32_t u32Access, uint32_t u32Share, void* lpSecurity,
                                    uint32_t u32Creation, uint32_t u32Flags, void* hTemplate);
VELLIN_API int EPDIoAPICloseHandle(void* hDevice);
VELLIN_API int EPDIoAPIDeviceIoControl(void* hDevice, uint32_t u32Code, void* lpIn, uint32_t u32InSize, void* lpOut,
                                       uint32_t u32OutSize, uint32_t* lpReturned, void* lpOverlapped);
VELLIN_API void* EPDIoAPIGetDeviceNodeByName(const char* lpszName);
VELLIN_API uint32_t EPDIoAPIGetDeviceLastErrorCode(void* hDevice);
VELLIN_API void* EPDIoAPIGetDeviceNode(void* hDevice);
VELLIN_API void* EPDIoAPIGetDeviceNodeHandle(void* lpNode);
VELLIN_API void* EPDIoAPICreateDeviceNode(int iIndex);
VELLIN_API int EPDIoAPICloseDeviceNode(int iIndex);
VELLIN_API void* EPDIoAPIGetDefaultWinUSBDevices(void);

/* ---- Command engine records --------------------------------------------- */

#pragma pack(push, 1)
/* The controller's system information: the first 112 bytes arrive in answer
 * to the get-system-information command (every word big-endian on the wire,
 * host order in this record); the rest is the library's own. */
typedef struct _TRSP_EPD_SYSTEM_INFO_DATA {
    uint32_t u32Reserved0;
    uint32_t u32Reserved1;
    uint32_t u32Signature; /* the characters "R7K2" or "R7K6" in memory order */
    uint32_t u32Version;   /* 0x00010002 */
    uint32_t u32Width;
    uint32_t u32Height;
    uint32_t u32UpdateBufBase;
    uint32_t u32ImageBufBase;
    uint32_t u32Reserved2;
    uint32_t u32ModeNo;
    uint32_t u32FrameCount[8];
    uint32_t u32NumImgBuf;
    uint32_t u32WaveformAddr; /* flash address of the LUT image */
    uint32_t u32A2Mode;
    uint32_t u32MultiPanelIndex; /* low 16: index (< 64) or x offset; high 16: y offset */
    uint32_t u32RunType;
    uint32_t u32FPLotNumber;
    uint32_t u32Reserved3[4];
    uint8_t lpCmdInfoDatas[44];
} _TRSP_EPD_SYSTEM_INFO_DATA;

/* One update mode as the lookups copy it. */
typedef struct _TUPDATE_MODE_DATA {
    char szDescription[64];
    int32_t iModeValue;
    int32_t iRefreshRate;
} _TUPDATE_MODE_DATA;

/* Left, top, right, bottom. */
typedef struct _TEPD_RECT {
    int32_t left;
    int32_t top;
    int32_t right;
    int32_t bottom;
} _TEPD_RECT;

/* Flash geometry: 0, 0, write unit, units per sector, sectors, sector size, flash size. */
typedef struct _TFLASH_INFO_DATA {
    uint32_t u32Reserved0;
    uint32_t u32Reserved1;
    uint32_t u32WriteUnit;
    uint32_t u32UnitsPerSector;
    uint32_t u32Sectors;
    uint32_t u32SectorSize;
    uint32_t u32FlashSize;
} _TFLASH_INFO_DATA;

/* Parameters of a colour sub-command (start transform: x, y, width, height, each BE16). */
typedef struct _TCMD_COLOR_ALGORITHM_PARAM_DATA {
    uint8_t u8Param[8];
} _TCMD_COLOR_ALGORITHM_PARAM_DATA;

/* Reply of a colour sub-command: busy, status (1 = success), 2 bytes, BE32 result. */
typedef struct _TRSP_COLOR_ALGORITHM_DATA {
    uint8_t u8Busy;
    uint8_t u8Status;
    uint8_t u8Reserved[2];
    uint8_t u8Value[4];
} _TRSP_COLOR_ALGORITHM_DATA;
#pragma pack(pop)

/* One raw pixel buffer: the pixel store follows the header in one allocation. */
typedef struct _TIMAGE_BUFFER_NODE {
    uint8_t* lpData;
    uint32_t u32Signature; /* 0x7C2E in the nodes of a handle's pool */
    uint32_t u32BufferSize;
    uint32_t u32DataLength; /* bytes the last conversion produced */
    uint32_t u32NodeFlags;  /* IBN_PAD32 */
} _TIMAGE_BUFFER_NODE;
#define IBN_PAD32 0x00000001u

#ifdef __cplusplus
static_assert(sizeof(_TRSP_EPD_SYSTEM_INFO_DATA) == 156, "system information is 156 bytes");
static_assert(sizeof(_TUPDATE_MODE_DATA) == 72, "an update-mode record is 72 bytes");
static_assert(sizeof(_TFLASH_INFO_DATA) == 28, "the flash geometry is 28 bytes");
#endif

/* The handle of one controller: a command engine. */
typedef void* EPDHANDLE;

/* ---- Handles and frame ---------------------------------------------------- */
/* A null handle makes every function return at once: 0, false, null, or -1
 * where the result is an index or a system handle. */
VELLIN_API EPDHANDLE VellinCreate(int iBufferCount);
VELLIN_API int VellinRelease(EPDHANDLE hEPD);
/* The host's message pump, run by every wait inside the library. */
VELLIN_API void VellinSetMessagePump(void (*lpfnPump)(void));
/* The host's receiver of the library's log, one finished line a call, from
 * any thread; null stops it. Starts the library's log when it was not. */
VELLIN_API void VellinSetLogSink(void (*lpfnSink)(const char* lpszLine));
/* The host's receiver of controllers plugged in (0x8000) and out (0x8004),
 * each with its device-interface broadcast header (the one
 * EPDAPIChangeDevices takes), from any thread; null stops it. */
VELLIN_API void VellinSetDeviceNotice(void (*lpfnNotice)(int iEvent, const void* lpHeader));
/* Attaches the virtual panels of a wall file (the VirtualPanels.ini format);
 * gives how many were attached, -1 when the file cannot be read or has none. */
VELLIN_API int VellinAttachVirtualPanels(const char* lpszFileName);
/* The device path of the controller the handle drives (a USB device path, or
 * "\\.\X:" for a volume): it stays with the controller while drive names follow
 * the enumeration order. Gives the path's length (the buffer holds it cut to
 * fit, 0-terminated), 0 when the handle drives none. */
VELLIN_API int VellinGetDevicePath(EPDHANDLE hEPD, char* lpBuffer, unsigned u32Size);
VELLIN_API int EPDFunGetDLLVersion(char* lpBuffer, unsigned u32Size);
VELLIN_API int EPDFunCRCCheck(EPDHANDLE hEPD, int iEnable);
VELLIN_API uint32_t EPDFunGetLastCRCValue(EPDHANDLE hEPD);
VELLIN_API int EPDAPIGetSystemInfoData(EPDHANDLE hEPD, void* lpBuffer, unsigned u32Size);
VELLIN_API int EPDAPIGetOriginalSystemInfoData(EPDHANDLE hEPD, void* lpBuffer, unsigned u32Size);
VELLIN_API int EPDAPIGetPanelWidth(EPDHANDLE hEPD);
VELLIN_API int EPDAPIGetPanelHeight(EPDHANDLE hEPD);
VELLIN_API int EPDAPIGetWorkArea(EPDHANDLE hEPD, _TEPD_RECT* lpRect);
VELLIN_API int EPDAPIRect2RectData(_TEPD_RECT* lpDst, const _TEPD_RECT* lpSrc);
VELLIN_API int EPDAPIRectData2Rect(_TEPD_RECT* lpDst, const _TEPD_RECT* lpSrc);
VELLIN_API int EPDAPINetGetDeviceNo(void* lpArg);
VELLIN_API int EPDAPINetGetDeviceData(void* lpArg1, void* lpArg2);
VELLIN_API int EPDAPINetGetDeviceIPAddress(void* lpArg1, void* lpArg2, void* lpArg3, void* lpArg4);
/* A device-change notice: event 0x8000 arrival, 0x8004 removal; the header
 * is a device-interface broadcast (size, type 5, reserved, class GUID, path
 * in 16-bit characters). *lpOut: 1 arrival, 2 removal, 0 otherwise. */
VELLIN_API int EPDAPIChangeDevices(int iEvent, const void* lpHeader, int* lpOut);

/* ---- Commands, system information, ports --------------------------------- */
VELLIN_API int EPDAPIGetDriveSystemInfoData(EPDHANDLE hEPD, void* lpBuffer, unsigned u32Size, const char* lpszName);
VELLIN_API int EPDCmdGetSystemInfoData(EPDHANDLE hEPD, void* lpBuffer);
VELLIN_API int EPDSendBulkCmdData(EPDHANDLE hEPD, const uint8_t* lpCDB);
VELLIN_API int EPDSendBulkOutData(EPDHANDLE hEPD, const uint8_t* lpCDB, const void* lpData, int iLength);
VELLIN_API int EPDSendBulkInData(EPDHANDLE hEPD, const uint8_t* lpCDB, void* lpData, int iLength);
VELLIN_API int EPDAPICheckExecuteIsFinished(EPDHANDLE hEPD);
VELLIN_API int EPDAPICheckPortIsReady(EPDHANDLE hEPD);
VELLIN_API _TIMAGE_BUFFER_NODE* EPDAPIGetImageBufferNode(EPDHANDLE hEPD, int iFirst);
VELLIN_API int EPDAPIScanDriverList(EPDHANDLE hEPD, char* lpBuffer, unsigned u32Size);
VELLIN_API int EPDAPIRBCCreatePort(EPDHANDLE hEPD);
VELLIN_API int EPDAPIRBCGotPort(EPDHANDLE hEPD);
VELLIN_API void* EPDAPIGetDeviceSystemHandle(EPDHANDLE hEPD);

/* ---- Update modes ---------------------------------------------------------- */
VELLIN_API int EPDAPIGetUpdateModeNo(EPDHANDLE hEPD);
VELLIN_API int EPDAPIGetNthUpdateModeData(EPDHANDLE hEPD, void* lpBuffer, int iSize, int iIndex);
VELLIN_API int EPDAPIGetUpdateModeDataByValue(EPDHANDLE hEPD, void* lpBuffer, int iSize, int iValue);
VELLIN_API int EPDAPIGetUpdateModeDataByName(EPDHANDLE hEPD, void* lpBuffer, int iSize, const char* lpszName);
VELLIN_API int EPDAPIGetIndexOfUpdateModeData(EPDHANDLE hEPD, int iValue, int iRate, const char* lpszName);
VELLIN_API int EPDAPIGetIndexOfUpdateModeDataByName(EPDHANDLE hEPD, const char* lpszName);
VELLIN_API int EPDAPIGetDefaultUpdateMode(EPDHANDLE hEPD);
VELLIN_API int EPDAPIGetDefaultA2Mode(EPDHANDLE hEPD);
VELLIN_API int EPDAPIGetDefaultTest1Mode(EPDHANDLE hEPD);
VELLIN_API int EPDAPIGetDefaultClearMode(EPDHANDLE hEPD);
VELLIN_API int EPDAPIGetDefaultDUMode(EPDHANDLE hEPD);
VELLIN_API int EPDAPISetDefaultUpdateMode(EPDHANDLE hEPD, int iMode);

/* ---- Maintenance ------------------------------------------------------------ */
VELLIN_API int EPDCmdWriteRegister(EPDHANDLE hEPD, int iAddress, int iValue);
VELLIN_API int EPDCmdWriteRegisterW(EPDHANDLE hEPD, int iAddress, int iValue);
VELLIN_API int EPDCmdWriteRegisterB(EPDHANDLE hEPD, int iAddress, int iValue);
VELLIN_API int EPDCmdReadRegister(EPDHANDLE hEPD, int iAddress, uint32_t* lpValue);
VELLIN_API int EPDCmdReadRegisterW(EPDHANDLE hEPD, int iAddress, uint16_t* lpValue);
VELLIN_API int EPDCmdReadRegisterB(EPDHANDLE hEPD, int iAddress, uint8_t* lpValue);
VELLIN_API int EPDCmdReadMemoryDatas(EPDHANDLE hEPD, int iAddress, int iLength, int iAddressHigh, void* lpBuffer);
VELLIN_API int EPDCmdWriteMemoryDatas(EPDHANDLE hEPD, int iAddress, int iLength, int iReserved, void* lpBuffer);
VELLIN_API int EPDAPIReadMemoryDatas(EPDHANDLE hEPD, int iAddress, int iSize, int iReserved, void* lpBuffer);
VELLIN_API int EPDAPIWriteMemoryDatas(EPDHANDLE hEPD, int iAddress, int iSize, int iReserved, void* lpBuffer);
VELLIN_API int EPDAPIReadFlash(EPDHANDLE hEPD, int iAddress, void* lpBuffer, int iSize);
VELLIN_API int EPDAPIWriteFlash(EPDHANDLE hEPD, int iAddress, void* lpBuffer, int iSize);
VELLIN_API int EPDAPIEraseFlash(EPDHANDLE hEPD, int iAddress, int iSize);
VELLIN_API int EPDAPIGetFlashInfo(EPDHANDLE hEPD, void* lpBuffer);
VELLIN_API int EPDCmdSetTemperature(EPDHANDLE hEPD, int iTemperature);
VELLIN_API int EPDCmdGetTemperature(EPDHANDLE hEPD, int* lpTemperature);
VELLIN_API int EPDAPIPMICControl(EPDHANDLE hEPD, uint8_t u8On, uint16_t u16Value);
VELLIN_API int EPDCmdCtrlPMIC(EPDHANDLE hEPD, uint8_t u8Value, uint16_t u16On);
VELLIN_API int EPDCmdScenariorConf(EPDHANDLE hEPD, uint8_t u8Set, int iSubMode, void* lpReply);
VELLIN_API int EPDCmdHWDrawLine(EPDHANDLE hEPD, int a1, int a2, int a3, int a4, int a5, int a6);
VELLIN_API int EPDCmdColorIsSupported(int iFlag);
VELLIN_API int EPDCmdColorAlgorithm(EPDHANDLE hEPD, uint8_t u8SubCommand, const void* lpParam, void* lpReply);
VELLIN_API int EPDCmdColorAlgGetBufferAddr(EPDHANDLE hEPD, int* lpAddress);
VELLIN_API int EPDCmdColorAlgGetBufferSize(EPDHANDLE hEPD, int* lpSize);
VELLIN_API int EPDCmdColorAlgStartTransform(EPDHANDLE hEPD, short sLeft, int iTop, short sRight, int iBottom);

/* ---- Library log ------------------------------------------------------------- */
VELLIN_API void EPDTCPDebugCreatePort(void);
VELLIN_API void EPDTCPDebugClosePort(void);
VELLIN_API int EPDTCPDebugState(void);
VELLIN_API int EPDTCPDebugConnect(void);
VELLIN_API int EPDTCPDebugDisonnect(void);
/* The host's text is logged as it stands. */
VELLIN_API void EPDTCPSendDebugMsg(const char* lpszText);
/* Streams are memory streams of the library's own; null gives 0. */
VELLIN_API int EPDGetMemoryStreamSize(void* lpStream);
VELLIN_API int EPDGetMemoryStreamData(void* lpStream, void* lpBuffer, int iLength);
VELLIN_API void EPDSaveMemoryStream(void* lpStream);

/* ---- Image objects ----------------------------------------------------------- */
/* One picture held top-down (row 0 is the top row) in a FreeImage bitmap.
 * FreeImage is loaded by name with the first image object and freed with the
 * last. Results of 1 (true) mean that nothing failed inside: a missing file,
 * an unsupported format or a refused save is reported in the log. A null
 * image gives 0 or null, and all bits set from the four size queries. */
typedef void* IMGHANDLE;
VELLIN_API int IMGAPIInitial(void);
VELLIN_API int IMGAPIRelease(void);
/* The FreeImage version, for example "3.18.0"; empty before the first image. */
VELLIN_API const char* IMGAPIGetDllVersion(void);
VELLIN_API IMGHANDLE IMGAPICreateImage(void);
/* Returns null, for the caller to store. */
VELLIN_API IMGHANDLE IMGAPIReleaseImage(IMGHANDLE hImage);
VELLIN_API int IMGAPIOpenImage(IMGHANDLE hImage, const char* lpszFile);
/* As IMGAPIOpenImage, for a use that needs no more than u32MinWidth x
 * u32MinHeight pixels (0 x 0: the full size): a JPEG at least twice as large
 * is decoded at a reduced size by the decoder's own scaling, never below
 * that. With iGrey non-zero the picture comes back as 8-bit grey, a JPEG
 * straight from its luminance. */
VELLIN_API int IMGAPIOpenImageFor(IMGHANDLE hImage, const char* lpszFile, uint32_t u32MinWidth, uint32_t u32MinHeight,
                                  int iGrey);
/* Picture formats by the image library's codes, for IMGAPIOpenImageMemory. */
#define IMG_FORMAT_BMP 0
#define IMG_FORMAT_ICO 1
#define IMG_FORMAT_JPEG 2
#define IMG_FORMAT_PNG 13
#define IMG_FORMAT_TIFF 18
#define IMG_FORMAT_GIF 25
#define IMG_FORMAT_WEBP 35
/* As IMGAPIOpenImageFor, of u32Size bytes at lpData, decoded as iFormat
 * whatever the bytes look like (no guess from them), with the same checks.
 * The bytes are only read, and only during the call. */
VELLIN_API int IMGAPIOpenImageMemory(IMGHANDLE hImage, const void* lpData, uint32_t u32Size, int iFormat,
                                     uint32_t u32MinWidth, uint32_t u32MinHeight, int iGrey);
/* Always JPEG; a picture opened from a JPEG file never overwrites a file. */
VELLIN_API int IMGAPISaveImage(IMGHANDLE hImage, const char* lpszFile);
VELLIN_API int IMGAPIResample(IMGHANDLE hImage, int iWidth, int iHeight, int iBitsPerPixel);
VELLIN_API int IMGAPIDitherFloydSteinberg(IMGHANDLE hImage);
VELLIN_API int IMGAPIDitherOrdered(IMGHANDLE hImage);
/* 0..5: Bayer 4x4, 8x8, 16x16, cluster 6x6, 8x8, 16x16 (the initial one). */
VELLIN_API int IMGAPISetOrderedMode(uint32_t u32Index);
VELLIN_API int IMGAPIGetOrderedMode(uint32_t* lpIndex);
/* The threshold's low byte counts: -128 is 128. */
VELLIN_API int IMGAPIDitherThreshold(IMGHANDLE hImage, int iThreshold);
VELLIN_API int IMGAPIToRGB24(IMGHANDLE hImage);
VELLIN_API int IMGAPIToRGB565(IMGHANDLE hImage);
VELLIN_API int IMGAPIGray(IMGHANDLE hImage);
VELLIN_API int IMGAPIRotate(IMGHANDLE hImage, double dbAngle);
/* Rows iTop to iBottom, columns iLeft to iRight of the source. */
VELLIN_API int IMGAPICopyRect(IMGHANDLE hDest, IMGHANDLE hSource, int iLeft, int iTop, int iRight, int iBottom);
/* iTop counts from the destination's bottom edge to the source's bottom edge. */
VELLIN_API int IMGAPIPastFrom(IMGHANDLE hDest, IMGHANDLE hSource, int iLeft, int iTop, int iAlpha);
/* Top-bottom when the low byte of iVertical is not 0, else left-right. */
VELLIN_API int IMGAPIFlip(IMGHANDLE hImage, int iVertical);
VELLIN_API int IMGAPIScale(IMGHANDLE hImage, int iWidth, int iHeight);
/* As IMGAPIScale, but into the rectangle of iWidth x iHeight at (iLeft,
 * iTop) of a TBitmap of the same depth (8-bit grey or 24 bits), whose other
 * pixels stay; the image itself is left as it was. No second picture of the
 * scaled size is made for grey pictures. 0 for another depth or a rectangle
 * that does not lie inside the bitmap. */
VELLIN_API int IMGAPIScaleIntoBitmap(IMGHANDLE hImage, void* lpBitmap, int iLeft, int iTop, int iWidth, int iHeight);
/* lpBitmap: a TBitmap of the library's common runtime. */
VELLIN_API int IMGAPIFromBitmap(IMGHANDLE hImage, void* lpBitmap);
VELLIN_API int IMGAPIFromFIBitmap(IMGHANDLE hDest, IMGHANDLE hSource);
VELLIN_API int IMGAPIToBitmap(IMGHANDLE hImage, void* lpBitmap);
VELLIN_API int IMGAPIFillColor(IMGHANDLE hImage, int iValue);
/* 24- and 32-bit pictures only. */
VELLIN_API int IMGAPIColorMask(IMGHANDLE hImage, int iRedMask, int iGreenMask, int iBlueMask);
VELLIN_API void* IMGAPIGetFIBitmapHandle(IMGHANDLE hImage);
VELLIN_API uint32_t IMGAPIGetWidth(IMGHANDLE hImage);
VELLIN_API uint32_t IMGAPIGetHeight(IMGHANDLE hImage);
VELLIN_API uint32_t IMGAPIGetImageSize(IMGHANDLE hImage);
VELLIN_API uint32_t IMGAPIGetPixelFormat(IMGHANDLE hImage);
/* Row iRow, 0 being the top; null outside the picture. */
VELLIN_API uint8_t* IMGAPIGetScanLine(IMGHANDLE hImage, int iRow);

/* ---- Dithers of the library's own -------------------------------------------
 * On grey pictures whose values are read as sRGB-like grey (a 2.2 power to
 * linear light). Error diffusion and ordered dithering to any table of
 * levels, compared in linear light unless IDF_ENCODED says otherwise. */
enum {
    IDA_QUANTISE = 0,        /* the nearest level, no dither */
    IDA_FLOYD_STEINBERG = 1, /* error diffusion */
    IDA_ATKINSON = 2,
    IDA_BURKES = 3,
    IDA_STUCKI = 4,
    IDA_SIERRA_LITE = 5,
    IDA_BAYER4 = 6, /* ordered */
    IDA_BAYER8 = 7,
    IDA_BAYER16 = 8,
    IDA_BLUE_NOISE = 9,
    IDA_COUNT = 10
};
#define IDF_SERPENTINE 0x00000001u /* error diffusion: every other row right to left */
#define IDF_ENCODED 0x00000002u    /* compare the grey values as they stand, not in linear light */
typedef struct _TDITHER_PARAM_DATA {
    uint32_t u32Algorithm;   /* IDA_* */
    uint32_t u32Flags;       /* IDF_* */
    uint32_t u32LevelCount;  /* 2 to 256; code k is written as k x 255 / (count - 1) */
    const uint8_t* lpLevels; /* the grey value each code shows, ascending; null: the codes' own bytes */
} _TDITHER_PARAM_DATA;
/* The picture becomes grey and is dithered; with two levels it is then a
 * one-bit picture (set bits white), as the other dithers give. */
VELLIN_API int IMGAPIDitherWith(IMGHANDLE hImage, const _TDITHER_PARAM_DATA* lpParam);
/* The same on a host's own 8-bit grey rows, in place. */
VELLIN_API int IMGAPIDitherBuffer(uint8_t* lpPixels, int iWidth, int iHeight, int iStride,
                                  const _TDITHER_PARAM_DATA* lpParam);

/* ---- Work images, capture and tracked buffers ------------------------------ */
typedef struct TLibImgContext TLibImgContext;
/* lpOwner: the host's window (an X11 window id); the option is kept, not used. */
VELLIN_API TLibImgContext* EPDLibImgCreate(void* lpOwner, int iOption);
VELLIN_API int EPDLibImgRelease(TLibImgContext* lpContext);
/* Captures a window (an X11 id; 0 the whole screen) into a bitmap of the
 * destination rectangle's size and returns it as a BMP file image: the byte
 * count, at most u32BufferSize copied into lpBuffer when given. Flags: 0x02
 * copy without clipping, 0x10/0x20/0x40 rotate by 90/180/270 degrees. */
VELLIN_API uint32_t EPDLibImgCaptureWHnd(void* lpBuffer, uint32_t u32BufferSize, const _TEPD_RECT* lpDestRect,
                                         uint64_t u64Window, const _TEPD_RECT* lpSourceRect, uint32_t u32Flags,
                                         int iCursorSize);
/* A zeroed pixel store of that size, tracked until released. */
VELLIN_API void* EPDAllocateBuffNode(uint32_t u32Size);
VELLIN_API int EPDReleaseBuffNode(void* lpStore);

/* ---- Image transfer and display update --------------------------------------- */
#ifndef __cplusplus
#include <stdbool.h>
#endif
#include <stddef.h>

/* Flags of an update record. */
#define EPD_UPDATE_1BPP 0x00000002u           /* eight pixels a byte; firmware pitch on around the update */
#define EPD_UPDATE_CRC_CHECK 0x00000004u      /* compare with the previous picture by CRC-32 */
#define EPD_UPDATE_CLEAR_MODE 0x00000008u     /* the default clear mode instead of the default update mode */
#define EPD_UPDATE_LOAD_AREA 0x00000020u      /* load-image-area commands instead of fast-load packets */
#define EPD_UPDATE_RGB565 0x00000040u         /* two bytes a pixel through the colour algorithm */
#define EPD_UPDATE_ON_REQUEST 0x00010000u     /* update only when the before-fire callback says so */
#define EPD_UPDATE_KEEP_BUFFER 0x00020000u    /* lpFreeBuffer is not freed on disposal */
#define EPD_UPDATE_KEEP_RECORD 0x00040000u    /* the record is not freed on disposal */
#define EPD_UPDATE_RECT 0x01000000u           /* update stUpdateRect when it is not empty */
#define EPD_UPDATE_NO_ENGINE_WAIT 0x02000000u /* engine 0, then 65536 polls for the panel */

/* A closure is a code pointer followed by its object pointer; the code gets
 * the object first. It counts as absent when the code pointer is below 0x10000. */
struct _TUPDATE_CMD_PARAM_DATA;
typedef struct _TUPDATE_PROCESS_FUN {
    void (*fnCode)(void* lpObject, struct _TUPDATE_CMD_PARAM_DATA* lpRecord);
    void* lpObject;
} _TUPDATE_PROCESS_FUN;
typedef struct _TUPDATE_CHECK_FUN {
    bool (*fnCode)(void* lpObject, struct _TUPDATE_CMD_PARAM_DATA* lpRecord);
    void* lpObject;
} _TUPDATE_CHECK_FUN;
/* Returns the record to dispose of, or null for none. */
typedef struct _TUPDATE_RELEASE_FUN {
    struct _TUPDATE_CMD_PARAM_DATA* (*fnCode)(void* lpObject, struct _TUPDATE_CMD_PARAM_DATA* lpRecord);
    void* lpObject;
} _TUPDATE_RELEASE_FUN;

/* One send-and-update. Disposal frees the record and lpFreeBuffer with
 * free(): allocate them with malloc, or keep them with the KEEP flags. */
typedef struct _TUPDATE_CMD_PARAM_DATA {
    _TRSP_EPD_SYSTEM_INFO_DATA* lpSystemInfo; /* null: the handle's current one */
    uint8_t* lpImageData;                     /* lpData of an image buffer node */
    uint32_t u32ImageSize;
    uint32_t u32UpdateMode;
    uint32_t u32Flags;
    uint32_t u32Reserved0;
    _TUPDATE_PROCESS_FUN fnProcess;  /* called first */
    _TUPDATE_CHECK_FUN fnBeforeFire; /* after the image is sent: update the display? */
    _TUPDATE_PROCESS_FUN fnFireDone; /* after the update */
    void* lpFreeBuffer;              /* freed on disposal, or null */
    _TEPD_RECT stUpdateRect;
    uintptr_t uReserved1;
    _TUPDATE_RELEASE_FUN fnRelease; /* when the work is finished */
} _TUPDATE_CMD_PARAM_DATA;

#ifdef __cplusplus
static_assert(sizeof(void*) != 8 || sizeof(_TUPDATE_CMD_PARAM_DATA) == 128, "the 64-bit update record is 128 bytes");
static_assert(sizeof(void*) != 8 || offsetof(_TUPDATE_CMD_PARAM_DATA, fnProcess) == 32, "process callback at 32");
static_assert(sizeof(void*) != 8 || offsetof(_TUPDATE_CMD_PARAM_DATA, lpFreeBuffer) == 80, "buffer to free at 80");
static_assert(sizeof(void*) != 8 || offsetof(_TUPDATE_CMD_PARAM_DATA, stUpdateRect) == 88, "rectangle at 88");
static_assert(sizeof(void*) != 8 || offsetof(_TUPDATE_CMD_PARAM_DATA, fnRelease) == 112, "release callback at 112");
static_assert(sizeof(void*) != 4 || sizeof(_TUPDATE_CMD_PARAM_DATA) == 80, "the 32-bit update record is 80 bytes");
#elif defined(__STDC_VERSION__) && __STDC_VERSION__ >= 201112L
_Static_assert(sizeof(void*) != 8 || sizeof(_TUPDATE_CMD_PARAM_DATA) == 128, "the 64-bit update record is 128 bytes");
_Static_assert(sizeof(void*) != 8 || offsetof(_TUPDATE_CMD_PARAM_DATA, fnRelease) == 112, "release callback at 112");
#endif

/* Results are 1 (true) or 0 unless stated. */
VELLIN_API int EPDAPISendAndUpdate(EPDHANDLE hEPD, _TUPDATE_CMD_PARAM_DATA* lpRecord, _TUPDATE_CHECK_FUN fnCheck);
/* Returns at once; EPDAPICheckExecuteIsFinished tells when the work is done. */
VELLIN_API int EPDAPIForkSendAndUpdate(EPDHANDLE hEPD, _TUPDATE_CMD_PARAM_DATA* lpRecord, _TUPDATE_CHECK_FUN fnCheck);
VELLIN_API int EPDAPIClearFullyScreen(EPDHANDLE hEPD, int iMode, int iWhite);
VELLIN_API int EPDAPIUpdateDisplayArea(EPDHANDLE hEPD, _TRSP_EPD_SYSTEM_INFO_DATA* lpSystemInfo, _TEPD_RECT stRect,
                                       int iMode, int iEngine, bool bEnablePitch, bool bBlocking);
VELLIN_API int EPDAPIWaitForPanelReady(EPDHANDLE hEPD, int iCount);
/* At most 64492 pixel bytes (-1 otherwise); the pixel bytes written or the raw result. */
VELLIN_API int EPDCmdWriteImageBufferDatas(EPDHANDLE hEPD, int iAddress, int iX, int iY, int iWidth, int iHeight,
                                           const void* lpData);
/* At most 64512 bytes (-1 otherwise). */
VELLIN_API int EPDCmdWriteFullyImageBufferDatas(EPDHANDLE hEPD, int iAddress, const void* lpData, int iLength);
VELLIN_API int EPDCmdDisplayArea(EPDHANDLE hEPD, int iAddress, int iX, int iY, int iWidth, int iHeight, int iMode,
                                 int iEngine);
VELLIN_API int EPDAPIGetDefaultFGColor(EPDHANDLE hEPD, int* lpValue);
VELLIN_API int EPDAPISetDefaultFGColor(EPDHANDLE hEPD, int iValue);
VELLIN_API int EPDAPIGetDefaultBGColor(EPDHANDLE hEPD, int* lpValue);
VELLIN_API int EPDAPISetDefaultBGColor(EPDHANDLE hEPD, int iValue);
VELLIN_API int EPDAPIGetSrcFormat(EPDHANDLE hEPD, bool* lpFlag, int* lpRaw);
VELLIN_API int EPDAPISetSrcFormat(EPDHANDLE hEPD, bool bFlag);

/* ---- Capture-and-update and its counters -------------------------------------- */
/* lpImage: a BMP file image of iSize bytes, or null to capture the window
 * (an X11 id). Dither modes below 4 give one bit per pixel. 1 when the
 * picture counted as changed and was queued, else 0. */
VELLIN_API int EPDAPICaptureNUpdate(EPDHANDLE hEPD, void* lpImage, int iSize, int iDitherMode, int iFlags,
                                    uint64_t u64Window);
VELLIN_API int EPDAPICheckUpdateDone(EPDHANDLE hEPD);
VELLIN_API int EPDAPIGetSameImageCRCCount(EPDHANDLE hEPD);
VELLIN_API int EPDAPIGetUpdateImageCount(EPDHANDLE hEPD);
VELLIN_API int EPDAPIGetBufferSendCount(EPDHANDLE hEPD);
VELLIN_API void EPDAPISetSameImageCRCCount(EPDHANDLE hEPD, int iValue);
VELLIN_API void EPDAPISetUpdateImageCount(EPDHANDLE hEPD, int iValue);
VELLIN_API void EPDAPISetBufferSendCount(EPDHANDLE hEPD, int iValue);

#endif
