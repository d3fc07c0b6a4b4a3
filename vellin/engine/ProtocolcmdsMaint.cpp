// Device maintenance: registers, controller memory, flash, temperature,
// PMIC, scenarios, hardware line drawing and the colour algorithm. Each
// export is one command of the engine, or a packet loop over such commands.
#include "common/Mytools.h"
#include "platform/Platform.h"
#include "vellin/api/Vellinapis.h"
#include "vellin/engine/Protocolcmds.h"
#include "vellin/engine/ProtocolcmdsPackets.h"
#include "vellin/transport/Packagecmds.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace {

// Counts the first try, so a failing packet is repeated twice.
constexpr int kPacketAttempts = 3;
// Beyond this many packets a transfer lets the host's window breathe.
constexpr int kPacketsBeforePump = 10;

uint32_t Low32(const void* p) {
    return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p));
}

// Zero and the exact buffer size both fit. The sign is tested first because the comparison is made
// unsigned.
bool FitsDataBuffer(int iLength) {
    return iLength >= 0 && static_cast<uint32_t>(iLength) <= kDataBufferSize;
}

// Reads one buffer's worth at most. The caller's memory is written only after a complete transfer;
// a short or failed one leaves it as it was. A length that does not fit gives -1, which cannot be
// mistaken for a full packet.
int ReadMemory(TProtocolCmd& engine, uint32_t u32Address, int iLength, uint32_t u32AddressHigh, void* lpBuffer) {
    if (!FitsDataBuffer(iLength))
        return -1;
    TCommandLock lock(engine);
    // Clears what earlier commands left in the shared buffer, so old bytes cannot pass for data of
    // this read.
    std::fill(engine.fu8DataBuffer.begin(), engine.fu8DataBuffer.end(), 0);
    PackageCmdReadMemoryData(&engine.fstCommandBlock, u32Address, iLength, u32AddressHigh, nullptr);
    const int iResult = engine.SendCommand(&engine.fstCommandBlock, iLength);
    if (iResult == iLength && lpBuffer != nullptr && iLength > 0)
        std::memcpy(lpBuffer, engine.fu8DataBuffer.data(), static_cast<size_t>(iLength));
    return iResult;
}

// Stages the bytes in the shared data buffer and sends them as one command. A null buffer is
// allowed for length 0 only; otherwise the call returns -1 before a command is built.
int WriteMemory(TProtocolCmd& engine, uint32_t u32Address, int iLength, const void* lpBuffer) {
    if (!FitsDataBuffer(iLength) || (lpBuffer == nullptr && iLength > 0))
        return -1;
    TCommandLock lock(engine);
    // A caller may have put its bytes into the data buffer already. Copying the buffer onto itself
    // is avoided, since memcpy must not be given overlapping ranges.
    if (lpBuffer != engine.fu8DataBuffer.data() && iLength > 0)
        std::memcpy(engine.fu8DataBuffer.data(), lpBuffer, static_cast<size_t>(iLength));
    PackageCmdWriteMemoryData(&engine.fstCommandBlock, u32Address, iLength, 0, nullptr);
    return engine.SendCommand(&engine.fstCommandBlock, iLength);
}

// The 12-byte block of both flash transfers goes out through the data buffer.
int SendFlashTransfer(TProtocolCmd& engine, bool bToFlash, uint32_t u32FlashAddress, uint32_t u32Staging, int iLength) {
    TCommandLock lock(engine);
    if (bToFlash)
        PackageCmdWriteFlash(&engine.fstCommandBlock, 0, 0, 0);
    else
        PackageCmdReadFlash(&engine.fstCommandBlock, 0, 0, 0);
    // The flash address, the staging address and the length travel in this block; the matching
    // arguments of the command itself are left at zero.
    const int iBlock = PackageFlashTransferBlock(engine.fu8DataBuffer.data(), u32FlashAddress, u32Staging, iLength);
    return engine.SendCommand(&engine.fstCommandBlock, iBlock);
}

} // namespace

// Writes one log line for a packet that was given up. The size pair shows the expected length
// against the reported one, so a result of -1 appears as FFFFFFFF.
void LogRetryFail(const char* lpszBufferName, int iPacketCount, int iPacket, int iReported, const void* lpBuffer,
                  int iOffset) {
    char szContext[160];
    std::snprintf(szContext, sizeof(szContext),
                  "Data Context:: PacketCount(%d), PacketSize(%08X vs. %08X) - %s(%08X), Offset(%08X)", iPacketCount,
                  static_cast<uint32_t>(iPacket), static_cast<uint32_t>(iReported), lpszBufferName, Low32(lpBuffer),
                  static_cast<uint32_t>(iOffset));
    ShowDebugMessageM("[Error] Retry fail. (%s).\n\r", szContext);
}

// Cuts a transfer into packets and returns the number of bytes completed. With iSize 1000 and
// packets of 256 the steps get 256, 256, 256 and 232 bytes. If the third one fails for good, the
// result is 512. iPacketMax must be above 0, or the offset would not move on.
int RunPacketLoop(TProtocolCmd& engine, int iSize, int iPacketMax, uint8_t* lpBuffer, const char* lpszBufferName,
                  TPacketStep step, void* lpContext) {
    int iOffset = 0;
    int iLocalPackets = 0;
    while (iOffset < iSize) {
        const int iPacket = std::min(iPacketMax, iSize - iOffset);
        // Starts at a value that no packet length equals, so at least one attempt is made.
        int iReported = -1;
        for (int i = 0; i < kPacketAttempts && iReported != iPacket; ++i)
            iReported = step(engine, lpContext, static_cast<uint32_t>(iOffset), lpBuffer + iOffset, iPacket);
        if (iReported != iPacket) {
            LogRetryFail(lpszBufferName, engine.fiPacketCount, iPacket, iReported, lpBuffer, iOffset);
            break;
        }
        iOffset += iPacket;
        // This counter belongs to the engine and is not reset here; it is the one the failure log
        // prints. iLocalPackets counts this call alone and decides when messages are handled.
        ++engine.fiPacketCount;
        if (++iLocalPackets > kPacketsBeforePump)
            platform::processMessages();
    }
    return iOffset;
}

namespace {

struct TMemoryLoop {
    uint32_t u32Address;
};

// The upper address word is fixed at 0 here, so a read split into packets stays in the 32-bit
// address space. EPDCmdReadMemoryDatas is the call that passes an upper word on.
int ReadMemoryStep(TProtocolCmd& engine, void* lpContext, uint32_t u32Offset, uint8_t* lpPart, int iPacket) {
    const auto* ctx = static_cast<const TMemoryLoop*>(lpContext);
    return ReadMemory(engine, ctx->u32Address + u32Offset, iPacket, 0, lpPart);
}

int WriteMemoryStep(TProtocolCmd& engine, void* lpContext, uint32_t u32Offset, uint8_t* lpPart, int iPacket) {
    const auto* ctx = static_cast<const TMemoryLoop*>(lpContext);
    return WriteMemory(engine, ctx->u32Address + u32Offset, iPacket, lpPart);
}

// The flash address moves on by the packet's offset while the staging address stays, so successive
// packets reuse the same piece of controller memory.
struct TFlashLoop {
    uint32_t u32FlashAddress;
    uint32_t u32Staging;
};

// Two commands make one packet: the controller copies flash into the staging area, then a memory
// read fetches it from there. The export holds the lock over both, so another thread cannot load
// something into the staging area in between.
int ReadFlashStep(TProtocolCmd& engine, void* lpContext, uint32_t u32Offset, uint8_t* lpPart, int iPacket) {
    const auto* ctx = static_cast<const TFlashLoop*>(lpContext);
    SendFlashTransfer(engine, false, ctx->u32FlashAddress + u32Offset, ctx->u32Staging, iPacket);
    return ReadMemory(engine, ctx->u32Staging, iPacket, 0, lpPart);
}

// The reverse way: host memory to the staging area, then from there to flash. A result other than
// iPacket makes RunPacketLoop stage the same packet again.
int WriteFlashStep(TProtocolCmd& engine, void* lpContext, uint32_t u32Offset, uint8_t* lpPart, int iPacket) {
    const auto* ctx = static_cast<const TFlashLoop*>(lpContext);
    const int iStaged = WriteMemory(engine, ctx->u32Staging, iPacket, lpPart);
    // Only the staging write decides the attempt; the flash command's result is not examined.
    // A packet that did not reach the staging area is not programmed: flash would
    // take whatever stale bytes the staging area held.
    if (iStaged == iPacket)
        SendFlashTransfer(engine, true, ctx->u32FlashAddress + u32Offset, ctx->u32Staging, iPacket);
    return iStaged;
}

// The common entry condition of the packet transfers. The exports call it with the lock already
// held and return 0 bytes if it fails.
bool CanTransfer(TProtocolCmd& engine, int iSize, const void* lpBuffer) {
    return engine.fstPort.IsPortOpen() && iSize > 0 && lpBuffer != nullptr;
}

// One register read of the value type's width; the value is stored when asked for.
template <typename T> int ReadRegisterAs(EPDHANDLE hEPD, int iAddress, T* lpValue) {
    if (hEPD == nullptr)
        return 0;
    // The engine stores into a 32-bit variable whatever the width of T, so a caller's 8 or 16-bit
    // variable cannot be overrun. Starting at 0 also gives a defined value if the read stores
    // nothing.
    uint32_t u32Value = 0;
    const int iResult = EngineOf(hEPD)->CmdReadRegister(static_cast<uint32_t>(iAddress), &u32Value, sizeof(T));
    // Narrowing keeps the low part: 0x12345678 is stored as 0x5678 in a 16-bit value.
    if (lpValue != nullptr)
        *lpValue = static_cast<T>(u32Value);
    return iResult;
}

} // namespace

// ---- registers --------------------------------------------------------------

int EPDCmdWriteRegister(EPDHANDLE hEPD, int iAddress, int iValue) {
    if (hEPD == nullptr)
        return 0;
    return EngineOf(hEPD)->CmdWriteRegister(static_cast<uint32_t>(iAddress), static_cast<uint32_t>(iValue), 4);
}

int EPDCmdWriteRegisterW(EPDHANDLE hEPD, int iAddress, int iValue) {
    if (hEPD == nullptr)
        return 0;
    // The mask drops the sign bits of a negative argument: -1 is passed on as 0xFFFF with a width
    // of 2 bytes.
    return EngineOf(hEPD)->CmdWriteRegister(static_cast<uint32_t>(iAddress), static_cast<uint32_t>(iValue) & 0xFFFF, 2);
}

int EPDCmdWriteRegisterB(EPDHANDLE hEPD, int iAddress, int iValue) {
    if (hEPD == nullptr)
        return 0;
    return EngineOf(hEPD)->CmdWriteRegister(static_cast<uint32_t>(iAddress), static_cast<uint32_t>(iValue) & 0xFF, 1);
}

int EPDCmdReadRegister(EPDHANDLE hEPD, int iAddress, uint32_t* lpValue) {
    // The type of lpValue selects the width: 4 bytes here, 2 and 1 in the two variants below. The
    // pointer may be null if only the result matters.
    return ReadRegisterAs(hEPD, iAddress, lpValue);
}

int EPDCmdReadRegisterW(EPDHANDLE hEPD, int iAddress, uint16_t* lpValue) {
    return ReadRegisterAs(hEPD, iAddress, lpValue);
}

int EPDCmdReadRegisterB(EPDHANDLE hEPD, int iAddress, uint8_t* lpValue) {
    return ReadRegisterAs(hEPD, iAddress, lpValue);
}

// ---- memory -----------------------------------------------------------------

int EPDCmdReadMemoryDatas(EPDHANDLE hEPD, int iAddress, int iLength, int iAddressHigh, void* lpBuffer) {
    if (hEPD == nullptr)
        return 0;
    // A single command without retries. A length above the data buffer gives -1;
    // EPDAPIReadMemoryDatas is the call that splits longer reads.
    return ReadMemory(*EngineOf(hEPD), static_cast<uint32_t>(iAddress), iLength, static_cast<uint32_t>(iAddressHigh),
                      lpBuffer);
}

// The fourth parameter is unnamed and ignored; the write goes out without an upper address word.
int EPDCmdWriteMemoryDatas(EPDHANDLE hEPD, int iAddress, int iLength, int, void* lpBuffer) {
    if (hEPD == nullptr)
        return 0;
    return WriteMemory(*EngineOf(hEPD), static_cast<uint32_t>(iAddress), iLength, lpBuffer);
}

// Reads a range of any positive size in packets of one data buffer. The result is the number of
// bytes read, so a value below iSize means that a packet failed all its attempts and that the
// buffer is valid up to that point.
int EPDAPIReadMemoryDatas(EPDHANDLE hEPD, int iAddress, int iSize, int, void* lpBuffer) {
    if (hEPD == nullptr)
        return 0;
    TProtocolCmd& engine = *EngineOf(hEPD);
    // Taken before the port is tested and kept for the whole loop, so the packets are not mixed
    // with commands of other threads.
    TCommandLock lock(engine);
    if (!CanTransfer(engine, iSize, lpBuffer))
        return 0;
    TMemoryLoop ctx{static_cast<uint32_t>(iAddress)};
    return RunPacketLoop(engine, iSize, static_cast<int>(kDataBufferSize), static_cast<uint8_t*>(lpBuffer), "DstBuf",
                         ReadMemoryStep, &ctx);
}

// The counterpart of EPDAPIReadMemoryDatas with the same return rule. After a partial result the
// bytes before the failed packet are already in controller memory.
int EPDAPIWriteMemoryDatas(EPDHANDLE hEPD, int iAddress, int iSize, int, void* lpBuffer) {
    if (hEPD == nullptr)
        return 0;
    TProtocolCmd& engine = *EngineOf(hEPD);
    TCommandLock lock(engine);
    if (!CanTransfer(engine, iSize, lpBuffer))
        return 0;
    TMemoryLoop ctx{static_cast<uint32_t>(iAddress)};
    return RunPacketLoop(engine, iSize, static_cast<int>(kDataBufferSize), static_cast<uint8_t*>(lpBuffer), "SrcBuf",
                         WriteMemoryStep, &ctx);
}

// ---- flash ------------------------------------------------------------------
// Flash is reached through controller memory: the image buffer is the
// staging area, so a flash transfer overwrites it.

int EPDAPIReadFlash(EPDHANDLE hEPD, int iAddress, void* lpBuffer, int iSize) {
    if (hEPD == nullptr)
        return 0;
    TProtocolCmd& engine = *EngineOf(hEPD);
    // The staging area in controller memory is the image buffer: no picture
    // may be loaded while a flash transfer runs.
    TCommandLock lock(engine);
    if (!CanTransfer(engine, iSize, lpBuffer))
        return 0;
    // One sector at most per packet. With 4096-byte sectors and a data buffer of at least that
    // size, 10000 bytes are read as 4096, 4096 and 1808.
    const int iPacket = static_cast<int>(std::min(engine.fstFlashInfo.u32SectorSize, kDataBufferSize));
    TFlashLoop ctx{static_cast<uint32_t>(iAddress), engine.fstSystemInfo.u32ImageBufBase};
    return RunPacketLoop(engine, iSize, iPacket, static_cast<uint8_t*>(lpBuffer), "DataBuffer", ReadFlashStep, &ctx);
}

int EPDAPIWriteFlash(EPDHANDLE hEPD, int iAddress, void* lpBuffer, int iSize) {
    if (hEPD == nullptr)
        return 0;
    TProtocolCmd& engine = *EngineOf(hEPD);
    TCommandLock lock(engine);
    if (!CanTransfer(engine, iSize, lpBuffer))
        return 0;
    // Writing goes by the flash's write unit, where reading goes by its sector size. No erase is
    // done here; that is the separate call EPDAPIEraseFlash.
    const int iPacket = static_cast<int>(std::min(engine.fstFlashInfo.u32WriteUnit, kDataBufferSize));
    TFlashLoop ctx{static_cast<uint32_t>(iAddress), engine.fstSystemInfo.u32ImageBufBase};
    return RunPacketLoop(engine, iSize, iPacket, static_cast<uint8_t*>(lpBuffer), "DataBuffer", WriteFlashStep, &ctx);
}

int EPDAPIEraseFlash(EPDHANDLE hEPD, int iAddress, int iSize) {
    if (hEPD == nullptr)
        return 0;
    TProtocolCmd& engine = *EngineOf(hEPD);
    // The unit divides both the size and the address below, so a sector size of 0 has to return
    // first.
    const uint32_t u32Unit = engine.fstFlashInfo.u32SectorSize;
    if (iSize <= 0 || u32Unit == 0)
        return 0;
    const uint32_t u32Size = static_cast<uint32_t>(iSize);
    // The start goes down to its sector; the count comes from the size alone.
    const uint32_t u32Count = u32Size / u32Unit + (u32Size % u32Unit != 0 ? 1 : 0);
    // Example with 4096-byte sectors: address 8192 and size 5000 give first sector 2 and a count
    // of 2, so sectors 2 and 3 are erased.
    const uint32_t u32First = static_cast<uint32_t>(iAddress) / u32Unit;
    TCommandLock lock(engine);
    for (uint32_t i = 0; i < u32Count; ++i) {
        PackageCmdEraseFlash(&engine.fstCommandBlock);
        // The block carries a sector number, not a byte address, which is why the loop index is
        // added without being multiplied by the unit.
        const int iBlock = PackageFlashEraseBlock(engine.fu8DataBuffer.data(), u32First + i, u32Unit);
        engine.SendCommand(&engine.fstCommandBlock, iBlock);
    }
    return 0;
}

int EPDAPIGetFlashInfo(EPDHANDLE hEPD, void* lpBuffer) {
    if (hEPD == nullptr)
        return 0;
    // Copies the engine's stored description without sending a command. lpBuffer must have room
    // for a whole _TFLASH_INFO_DATA.
    if (lpBuffer != nullptr)
        std::memcpy(lpBuffer, &EngineOf(hEPD)->fstFlashInfo, sizeof(_TFLASH_INFO_DATA));
    return 1;
}

// ---- temperature, PMIC, scenario, drawing ----------------------------------

int EPDCmdSetTemperature(EPDHANDLE hEPD, int iTemperature) {
    if (hEPD == nullptr)
        return 0;
    TProtocolCmd& engine = *EngineOf(hEPD);
    TCommandLock lock(engine);
    ShowDebugMessageM("CmdSetTemperature:: Temperature(%d).\n\r", iTemperature);
    const int iLength = PackageCmdSetTemperature(&engine.fstCommandBlock, iTemperature);
    return engine.SendCommand(&engine.fstCommandBlock, iLength);
}

int EPDCmdGetTemperature(EPDHANDLE hEPD, int* lpTemperature) {
    if (hEPD == nullptr)
        return 0;
    TProtocolCmd& engine = *EngineOf(hEPD);
    TCommandLock lock(engine);
    // A failed read reports 0 rather than whatever the buffer held before.
    engine.fu8DataBuffer[0] = 0;
    const int iLength = PackageCmdGetTemperature(&engine.fstCommandBlock);
    const int iResult = engine.SendCommand(&engine.fstCommandBlock, iLength);
    // The controller's byte is a signed temperature.
    const int iTemperature = static_cast<int8_t>(engine.fu8DataBuffer[0]); // NOLINT(bugprone-signed-char-misuse)
    // The sign matters below zero: a reply byte of 0xFB is reported as -5, not as 251.
    ShowDebugMessageM("CmdGetTemperature:: Temperature(%d).\n\r", iTemperature);
    if (lpTemperature != nullptr)
        *lpTemperature = iTemperature;
    return iResult;
}

// Both arguments are reduced to 0 or 1 before packing, so a value of 500 is sent as 1. Given a
// handle, the result is 1 whatever the command reports; EPDCmdCtrlPMIC returns the command's own
// result.
int EPDAPIPMICControl(EPDHANDLE hEPD, uint8_t u8On, uint16_t u16Value) {
    if (hEPD == nullptr)
        return 0;
    TProtocolCmd& engine = *EngineOf(hEPD);
    TCommandLock lock(engine);
    const int iLength = PackageCmdCtrlPMIC(&engine.fstCommandBlock, u8On != 0 ? 1 : 0, u16Value != 0 ? 1 : 0);
    engine.SendCommand(&engine.fstCommandBlock, iLength);
    return 1;
}

// The arguments come in the opposite order from EPDAPIPMICControl: value first, then the switch.
// The value is sent as the full byte here, not reduced to 0 or 1.
int EPDCmdCtrlPMIC(EPDHANDLE hEPD, uint8_t u8Value, uint16_t u16On) {
    if (hEPD == nullptr)
        return 0;
    TProtocolCmd& engine = *EngineOf(hEPD);
    TCommandLock lock(engine);
    const int iLength = PackageCmdCtrlPMIC(&engine.fstCommandBlock, u16On != 0 ? 1 : 0, u8Value);
    return engine.SendCommand(&engine.fstCommandBlock, iLength);
}

int EPDCmdScenariorConf(EPDHANDLE hEPD, uint8_t u8Set, int iSubMode, void* lpReply) {
    if (hEPD == nullptr)
        return 0;
    TProtocolCmd& engine = *EngineOf(hEPD);
    TCommandLock lock(engine);
    ShowDebugMessageM("CmdScenariorConf: %s SubMode(%d)\n\r", u8Set != 0 ? "Set" : "Get", iSubMode & 0xFF);
    // A failed command hands back zeros, not an older reply.
    std::memset(engine.fu8DataBuffer.data(), 0, EPD_SCENARIO_REPLY_LENGTH);
    const int iLength = PackageCmdScenariorConf(&engine.fstCommandBlock, u8Set, iSubMode);
    const int iResult = engine.SendCommand(&engine.fstCommandBlock, iLength);
    // Copied whatever the result was, so lpReply needs room for EPD_SCENARIO_REPLY_LENGTH bytes
    // even if the command fails. A null pointer skips the copy.
    if (lpReply != nullptr)
        std::memcpy(lpReply, engine.fu8DataBuffer.data(), EPD_SCENARIO_REPLY_LENGTH);
    return iResult;
}

int EPDCmdHWDrawLine(EPDHANDLE hEPD, int a1, int a2, int a3, int a4, int a5, int a6) {
    if (hEPD == nullptr)
        return 0;
    TProtocolCmd& engine = *EngineOf(hEPD);
    // The packing call is handed the shared data buffer along with the command block, so the lock
    // has to be taken before packing and not just before sending.
    TCommandLock lock(engine);
    const int iLength = PackageCmdHWDrawLine(
        &engine.fstCommandBlock, reinterpret_cast<char*>(engine.fu8DataBuffer.data()), a1, a2, a3, a4, a5, a6);
    return engine.SendCommand(&engine.fstCommandBlock, iLength);
}

// ---- colour algorithm -------------------------------------------------------

int EPDCmdColorIsSupported(int iFlag) {
    // This is a global, not a field of an engine: the setting made here holds for the whole
    // process, which is why the call needs no handle.
    gbColorSupported = iFlag != 0;
    return gbColorSupported ? 1 : 0;
}

int EPDCmdColorAlgorithm(EPDHANDLE hEPD, uint8_t u8SubCommand, const void* lpParam, void* lpReply) {
    if (hEPD == nullptr)
        return 0;
    // No parameters travel as eight zero bytes.
    _TCMD_COLOR_ALGORITHM_PARAM_DATA stParam{};
    // lpParam is read for the full length of the parameter field, so a shorter block from the
    // caller is not enough.
    if (lpParam != nullptr)
        std::memcpy(stParam.u8Param, lpParam, sizeof(stParam.u8Param));
    _TRSP_COLOR_ALGORITHM_DATA stReply{};
    const int iResult =
        EngineOf(hEPD)->RunColorSubCommand(u8SubCommand, stParam.u8Param, reinterpret_cast<uint8_t*>(&stReply));
    // Zero unless a sub-command succeeded, also while colour support is off.
    if (lpReply != nullptr)
        std::memcpy(lpReply, &stReply, sizeof(stReply));
    return iResult;
}

namespace {

// Sub-commands 7 and 8: the reply's result value when the command answered.
int ColorQuery(EPDHANDLE hEPD, uint8_t u8Code, int* lpValue) {
    // The queries carry no arguments, so the parameter bytes go out as zeros.
    const _TCMD_COLOR_ALGORITHM_PARAM_DATA stParam{};
    _TRSP_COLOR_ALGORITHM_DATA stReply{};
    const int iResult =
        EngineOf(hEPD)->RunColorSubCommand(u8Code, stParam.u8Param, reinterpret_cast<uint8_t*>(&stReply));
    // The value arrives big-endian: the bytes 00 12 34 00 become 0x00123400. If the command fails,
    // the caller's variable keeps its old content, unlike the reply in EPDCmdColorAlgorithm, which
    // is then zeroed.
    if (iResult > 0 && lpValue != nullptr)
        *lpValue = static_cast<int>(GetBE32(stReply.u8Value));
    return iResult;
}

} // namespace

int EPDCmdColorAlgGetBufferAddr(EPDHANDLE hEPD, int* lpAddress) {
    // ColorQuery uses the engine without testing the handle, so the test has to be made here.
    if (hEPD == nullptr)
        return 0;
    return ColorQuery(hEPD, EPD_COLOR_GET_BUFFER_ADDRESS, lpAddress);
}

int EPDCmdColorAlgGetBufferSize(EPDHANDLE hEPD, int* lpSize) {
    if (hEPD == nullptr)
        return 0;
    return ColorQuery(hEPD, EPD_COLOR_GET_BUFFER_SIZE, lpSize);
}

// Takes edges and sends left, top, width and height: 100, 50, 300, 200 go out as 100, 50, 200,
// 150. This is the same block that SendImageBuffer builds for its colour chunks. The pixels must
// already be in the colour buffer.
int EPDCmdColorAlgStartTransform(EPDHANDLE hEPD, short sLeft, int iTop, short sRight, int iBottom) {
    if (hEPD == nullptr)
        return 0;
    _TCMD_COLOR_ALGORITHM_PARAM_DATA stParam{};
    uint8_t* p = stParam.u8Param;
    p = PutBE16(p, static_cast<uint32_t>(sLeft));
    p = PutBE16(p, static_cast<uint32_t>(iTop));
    p = PutBE16(p, static_cast<uint32_t>(sRight - sLeft));
    PutBE16(p, static_cast<uint32_t>(iBottom - iTop));
    // RunColorSubCommand is given a place for the reply, but its content is dropped here; the
    // caller sees only the result code.
    _TRSP_COLOR_ALGORITHM_DATA stReply{};
    return EngineOf(hEPD)->RunColorSubCommand(EPD_COLOR_START_TRANSFORM, stParam.u8Param,
                                              reinterpret_cast<uint8_t*>(&stReply));
}
