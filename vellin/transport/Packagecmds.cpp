#include "vellin/transport/Packagecmds.h"

#include <bit>
#include <cstddef>
#include <cstring>
#include <initializer_list>

// The wrapper header fields are stored as host integers and read back as
// such by the transports; on the wire they are little-endian.
static_assert(std::endian::native == std::endian::little, "wrapper header fields are little-endian");
// Three 32-bit fields and three single bytes come before the command block, 12 + 3 = 15; a shifted
// field or padding stops the build.
static_assert(offsetof(_TBULKONLY_CBW_DATA, CBWCB) == 15);

// Fills from the last byte backwards, taking the low byte each time: 0x1234 in 2 bytes puts 0x34
// at index 1, then 0x12 at index 0. Higher bits that do not fit are dropped. The returned pointer
// is just past the field, which lets the block builders chain their writes.
uint8_t* PutBigEndian(uint8_t* lpDst, uint32_t u32Value, size_t bytes) {
    for (size_t i = bytes; i-- > 0;) {
        lpDst[i] = static_cast<uint8_t>(u32Value);
        u32Value >>= 8;
    }
    return lpDst + bytes;
}

// Each step moves the earlier bytes up by 8 bits, so 0x12 0x34 gives 0x1234. With more than 4
// bytes the first ones are shifted out and the last 4 remain.
uint32_t GetBigEndian(const uint8_t* lpSrc, size_t bytes) {
    uint32_t u32Value = 0;
    for (size_t i = 0; i < bytes; ++i)
        u32Value = (u32Value << 8) | lpSrc[i];
    return u32Value;
}

// Writes seven 32-bit words, 28 bytes, so the caller's block must have room for them. The order of
// the writes is the layout; swapping two lines changes what the controller reads.
// PackageCmdDispayArea announces a data phase of this same length.
int PackageDisplayAreaBlock(void* lpBlock, uint32_t u32ImageAddress, uint32_t u32UpdateMode, int iX, int iY, int iWidth,
                            int iHeight, uint32_t u32Engine) {
    uint8_t* p = static_cast<uint8_t*>(lpBlock);
    p = PutBE32(p, u32ImageAddress);
    p = PutBE32(p, u32UpdateMode);
    p = PutBE32(p, static_cast<uint32_t>(iX));
    p = PutBE32(p, static_cast<uint32_t>(iY));
    p = PutBE32(p, static_cast<uint32_t>(iWidth));
    p = PutBE32(p, static_cast<uint32_t>(iHeight));
    PutBE32(p, u32Engine);
    return EPD_DISPLAY_AREA_BLOCK_LENGTH;
}

// Five words, 20 bytes, with no update mode or engine as in the display block.
// PackageCmdLoadImageArea counts this header in addition to the pixel bytes.
int PackageImageAreaHeader(void* lpBlock, uint32_t u32ImageAddress, int iX, int iY, int iWidth, int iHeight) {
    uint8_t* p = static_cast<uint8_t*>(lpBlock);
    p = PutBE32(p, u32ImageAddress);
    p = PutBE32(p, static_cast<uint32_t>(iX));
    p = PutBE32(p, static_cast<uint32_t>(iY));
    p = PutBE32(p, static_cast<uint32_t>(iWidth));
    PutBE32(p, static_cast<uint32_t>(iHeight));
    return EPD_IMAGE_AREA_HEADER_LENGTH;
}

// The flash address comes first for reading and for writing alike; the direction lies in the
// sub-command, not in this block.
int PackageFlashTransferBlock(void* lpBlock, uint32_t u32FlashAddress, uint32_t u32MemoryAddress, int iLength) {
    uint8_t* p = static_cast<uint8_t*>(lpBlock);
    p = PutBE32(p, u32FlashAddress);
    p = PutBE32(p, u32MemoryAddress);
    PutBE32(p, static_cast<uint32_t>(iLength));
    return EPD_FLASH_TRANSFER_BLOCK_LENGTH;
}

// Turns a unit index into a byte address: unit 3 of size 4096 gives 12288, or 0x3000. The product
// is 32 bits wide and wraps beyond that, so index and size must stay within the 4 GB range.
int PackageFlashEraseBlock(void* lpBlock, uint32_t u32UnitIndex, uint32_t u32UnitSize) {
    uint8_t* p = static_cast<uint8_t*>(lpBlock);
    p = PutBE32(p, u32UnitIndex * u32UnitSize);
    PutBE32(p, u32UnitSize);
    return EPD_FLASH_ERASE_BLOCK_LENGTH;
}

namespace {

// Reset, length, direction and sub-command: the part every vendor command
// shares. A command without a data phase is flagged out.
int PackageCmdFrame(_TBULKONLY_CBW_DATA* lpCBW, uint8_t u8Command, bool bDataIn, int iLength) {
    // Has to run first, as it clears the wrapper and puts a default into byte 6, which the
    // sub-command replaces below.
    PackageCmdReqHeadData(lpCBW);
    PackageCmdSetReqDataLength(reinterpret_cast<char*>(lpCBW), iLength);
    lpCBW->bmCBWFlags = bDataIn && iLength != 0 ? EPD_CBW_FLAG_DATA_IN : EPD_CBW_FLAG_DATA_OUT;
    lpCBW->CBWCB[6] = u8Command;
    return iLength;
}

// Address in CDB bytes 2-5, length in 7-8, written through the request view.
int PackageRWCmd(_TBULKONLY_CBW_DATA* lpCBW, uint8_t u8Command, bool bDataIn, uint32_t u32Address, int iLength) {
    if (lpCBW == nullptr)
        return 0;
    auto* lpRequest = reinterpret_cast<_TCMD_RW_REQUEST_DATA*>(lpCBW->CBWCB + 2);
    // The view lies inside the block, so this copy leaves the block as it is.
    BulkStringToRWMemArgData(lpRequest, lpCBW);
    // The frame wipes the whole wrapper, so address and length can only be written after it. Its
    // sub-command sits in byte 6, between the address in bytes 2-5 and the length in 7-8, and the
    // two writes below leave it alone.
    PackageCmdFrame(lpCBW, u8Command, bDataIn, iLength);
    PutBE32(lpRequest->u8Address, u32Address);
    // This field has room for 16 bits; the full 32-bit length is in the wrapper header, set by the
    // frame.
    PutBE16(lpRequest->u8Length, static_cast<uint32_t>(iLength));
    return iLength;
}

} // namespace

// Leaves a zeroed wrapper with signature, vendor opcode and the default of byte 6. The return
// value is 0 with or without a wrapper, so it does not report success.
int PackageCmdReqHeadData(_TBULKONLY_CBW_DATA* lpCBW) {
    if (lpCBW == nullptr)
        return 0;
    std::memset(lpCBW, 0, sizeof(*lpCBW));
    lpCBW->dCBWSignature = EPD_CBW_SIGNATURE;
    lpCBW->CBWCB[0] = EPD_CMD_OPCODE_VENDOR;
    lpCBW->CBWCB[6] = EPD_CMD_FLAG;
    return 0;
}

int PackageCmdSetReqDataLength(char* lpCBW, int iLength) {
    if (lpCBW == nullptr)
        return 0;
    const uint32_t u32Length = static_cast<uint32_t>(iLength);
    // Copied as bytes because the char pointer need not be aligned for a 32-bit store.
    std::memcpy(lpCBW + offsetof(_TBULKONLY_CBW_DATA, dCBWDataTransferLength), &u32Length, sizeof(u32Length));
    return iLength;
}

// Takes sub-command and direction from the caller's own command bytes: byte 0 goes to CDB byte 6
// with EPD_CMD_FLAG set, byte 4 becomes the wrapper flags unchanged. lpCommand must therefore hold
// at least 5 bytes.
int PackageExtendCmd(_TBULKONLY_CBW_DATA* lpCBW, const char* lpCommand, int iLength) {
    if (lpCBW == nullptr || lpCommand == nullptr)
        return 0;
    PackageCmdReqHeadData(lpCBW);
    PackageCmdSetReqDataLength(reinterpret_cast<char*>(lpCBW), iLength);
    lpCBW->CBWCB[6] = static_cast<uint8_t>(lpCommand[0] | EPD_CMD_FLAG);
    lpCBW->bmCBWFlags = static_cast<uint8_t>(lpCommand[4]);
    return iLength;
}

int PackageCmdRspHeadData(char* lpCSW, int iResidue, int iPassed) {
    if (lpCSW == nullptr)
        return 0;
    auto* p = reinterpret_cast<uint8_t*>(lpCSW);
    std::memset(p, 0, EPD_CSW_RECORD_LENGTH);
    std::memcpy(p, "USBS", 4); // NOLINT(bugprone-not-null-terminated-result): a signature, not a string
    PutBE32(p + 8, static_cast<uint32_t>(iResidue));
    p[12] = iPassed != 0 ? 0 : 1;
    return 0;
}

int SendData(void*, int) {
    return 0;
}

int ReceiveData(void*, int) {
    return 0;
}

void BulkStringToRWMemArgData(_TCMD_RW_REQUEST_DATA* lpRequest, _TBULKONLY_CBW_DATA* lpCBW) {
    if (lpRequest == nullptr || lpCBW == nullptr)
        return;
    // memmove: the builders pass a request that overlays the block itself.
    std::memmove(lpRequest, lpCBW->CBWCB + 2, sizeof(*lpRequest));
}

// Stores the value most significant byte first, so 0x01020304 becomes 01 02 03 04. A null on
// either side leaves the target untouched.
void SwapDWordStr(char* lpDst, int* lpSrc) {
    if (lpDst != nullptr && lpSrc != nullptr)
        PutBE32(reinterpret_cast<uint8_t*>(lpDst), static_cast<uint32_t>(*lpSrc));
}

// Only the low 16 bits are kept: 0x00012345 becomes 23 45.
void SwapWordStr(char* lpDst, int* lpSrc) {
    if (lpDst != nullptr && lpSrc != nullptr)
        PutBE16(reinterpret_cast<uint8_t*>(lpDst), static_cast<uint32_t>(*lpSrc));
}

int PackageCmdGetSystemInfo(_TBULKONLY_CBW_DATA* lpCBW, void*, int) {
    if (lpCBW == nullptr)
        return 0;
    PackageCmdFrame(lpCBW, EPD_CMD_GET_SYSTEM_INFO, true, EPD_SYSTEM_INFO_LENGTH);
    // Exactly four characters, for bytes 2-5; a copied terminator would land on byte 6 and erase
    // the sub-command.
    std::memcpy(lpCBW->CBWCB + 2, "R7K2", 4);
    PutBE32(lpCBW->CBWCB + 7, 0x00010002); // protocol version
    return EPD_SYSTEM_INFO_LENGTH;
}

// The low 28 bits come from u32Address and the top four from u32AddressHigh: 0x81234567 with
// 0x10000000 gives 0x11234567. The high part is OR-ed in without a mask, so bits set below the top
// four would alter the address.
int PackageCmdReadMemoryData(_TBULKONLY_CBW_DATA* lpCBW, uint32_t u32Address, int iLength, uint32_t u32AddressHigh,
                             void*) {
    return PackageRWCmd(lpCBW, EPD_CMD_READ_MEMORY, true, (u32Address & 0x0FFFFFFFu) | u32AddressHigh, iLength);
}

int PackageCmdWriteMemoryData(_TBULKONLY_CBW_DATA* lpCBW, uint32_t u32Address, int iLength, uint32_t, void*) {
    return PackageRWCmd(lpCBW, EPD_CMD_WRITE_MEMORY, false, u32Address, iLength);
}

int PackageCmdReadRegData(_TBULKONLY_CBW_DATA* lpCBW, uint32_t u32Address, int iLength, uint32_t, void*) {
    return PackageRWCmd(lpCBW, EPD_CMD_READ_REGISTER, true, u32Address, iLength);
}

int PackageCmdReadRegister(_TBULKONLY_CBW_DATA* lpCBW, uint32_t u32Address, int iLength) {
    return PackageRWCmd(lpCBW, EPD_CMD_READ_REGISTER, true, u32Address, iLength);
}

int PackageCmdWriteRegData(_TBULKONLY_CBW_DATA* lpCBW, uint32_t u32Address, int iLength, uint32_t, void*) {
    return PackageRWCmd(lpCBW, EPD_CMD_WRITE_REGISTER, false, u32Address, iLength);
}

int PackageCmdWriteRegister(_TBULKONLY_CBW_DATA* lpCBW, uint32_t u32Address, int iLength) {
    return PackageRWCmd(lpCBW, EPD_CMD_WRITE_REGISTER, false, u32Address, iLength);
}

int PackageCmdSetRegAddr(_TBULKONLY_CBW_DATA* lpCBW, uint32_t u32Address, int iLength, void*) {
    return PackageRWCmd(lpCBW, EPD_CMD_SET_REG_ADDR, false, u32Address, iLength);
}

int PackageCmdReadRegBatch(_TBULKONLY_CBW_DATA* lpCBW, uint32_t u32Address, int iLength, void*) {
    return PackageRWCmd(lpCBW, EPD_CMD_READ_REG_BATCH, true, u32Address, iLength);
}

int PackageCmdWriteRegBatch(_TBULKONLY_CBW_DATA* lpCBW, uint32_t u32Address, int iLength, void*) {
    return PackageRWCmd(lpCBW, EPD_CMD_WRITE_REG_BATCH, false, u32Address, iLength);
}

// The mode value travels in CDB bytes 2-5, where the other commands of this form carry an address.
int PackageCmdChangeMode(_TBULKONLY_CBW_DATA* lpCBW, int iLength, int iValue) {
    return PackageRWCmd(lpCBW, EPD_CMD_CHANGE_MODE, false, static_cast<uint32_t>(iValue), iLength);
}

int PackageCmdI80SendData(_TBULKONLY_CBW_DATA* lpCBW, uint32_t u32Address, int iLength) {
    return PackageRWCmd(lpCBW, EPD_CMD_I80_SEND_DATA, false, u32Address, iLength);
}

int PackageCmdI80ReadReg(_TBULKONLY_CBW_DATA* lpCBW, uint32_t u32Address, int iLength) {
    return PackageRWCmd(lpCBW, EPD_CMD_I80_READ_REG, true, u32Address, iLength);
}

// Fills two things at once: the wrapper, and in lpParam the block for the data phase. lpParam is
// output and must hold EPD_DRAW_LINE_BLOCK_LENGTH bytes; with a null there, only the wrapper is
// built.
int PackageCmdHWDrawLine(_TBULKONLY_CBW_DATA* lpCBW, char* lpParam, int a1, int a2, int a3, int a4, int a5, int a6) {
    if (lpCBW == nullptr)
        return 0;
    PackageCmdFrame(lpCBW, EPD_CMD_HW_DRAW_LINE, false, EPD_DRAW_LINE_BLOCK_LENGTH);
    if (lpParam != nullptr) {
        // The controller takes the last two arguments first.
        uint8_t* p = reinterpret_cast<uint8_t*>(lpParam);
        for (int iValue : {a6, a5, a1, a2, a3, a4})
            p = PutBE32(p, static_cast<uint32_t>(iValue));
        // Six words have moved p on by 24 bytes; the rest of the block is cleared so that no old
        // memory is sent along.
        std::memset(p, 0, EPD_DRAW_LINE_BLOCK_LENGTH - 24);
    }
    return EPD_DRAW_LINE_BLOCK_LENGTH;
}

// The command carries no coordinates; they go in the data phase, in the block from
// PackageDisplayAreaBlock.
int PackageCmdDispayArea(_TBULKONLY_CBW_DATA* lpCBW) {
    if (lpCBW == nullptr)
        return 0;
    return PackageCmdFrame(lpCBW, EPD_CMD_DISPLAY_AREA, false, EPD_DISPLAY_AREA_BLOCK_LENGTH);
}

int PackageCmdEraseFlash(_TBULKONLY_CBW_DATA* lpCBW) {
    if (lpCBW == nullptr)
        return 0;
    return PackageCmdFrame(lpCBW, EPD_CMD_ERASE_FLASH, false, EPD_FLASH_ERASE_BLOCK_LENGTH);
}

// Both flash transfers send their block out, whichever way the bytes go.
int PackageCmdReadFlash(_TBULKONLY_CBW_DATA* lpCBW, uint32_t, uint32_t, int) {
    // Addresses and length belong in the block from PackageFlashTransferBlock, so the arguments do
    // not enter the command.
    if (lpCBW == nullptr)
        return 0;
    return PackageCmdFrame(lpCBW, EPD_CMD_READ_FLASH, false, EPD_FLASH_TRANSFER_BLOCK_LENGTH);
}

int PackageCmdWriteFlash(_TBULKONLY_CBW_DATA* lpCBW, uint32_t, uint32_t, int) {
    if (lpCBW == nullptr)
        return 0;
    return PackageCmdFrame(lpCBW, EPD_CMD_WRITE_FLASH, false, EPD_FLASH_TRANSFER_BLOCK_LENGTH);
}

int PackageCmdLoadImageArea(_TBULKONLY_CBW_DATA* lpCBW, int iPixelBytes) {
    if (lpCBW == nullptr)
        return 0;
    // Header and pixels form one data phase: 1000 pixel bytes and the 20 header bytes make 1020.
    // The total goes only into the 32-bit wrapper length, so images above 65535 bytes fit.
    const int iLength = static_cast<int>(static_cast<uint32_t>(iPixelBytes) + EPD_IMAGE_AREA_HEADER_LENGTH);
    return PackageCmdFrame(lpCBW, EPD_CMD_LOAD_IMAGE_AREA, false, iLength);
}

int PackageCmdCtrlPMIC(_TBULKONLY_CBW_DATA* lpCBW, int iOn, int iValue) {
    if (lpCBW == nullptr)
        return 0;
    PackageCmdFrame(lpCBW, EPD_CMD_CTRL_PMIC, false, 0);
    uint8_t* cdb = lpCBW->CBWCB;
    // High byte first, low 16 bits only: 2300, or 0x08FC, gives 08 in byte 7 and FC in byte 8.
    PutBE16(cdb + 7, static_cast<uint32_t>(iValue));
    cdb[9] = 0;
    cdb[10] = 1;
    cdb[11] = iOn != 0 ? 1 : 0;
    return 0;
}

int PackageCmdSetTemperature(_TBULKONLY_CBW_DATA* lpCBW, int iTemperature) {
    if (lpCBW == nullptr)
        return 0;
    PackageCmdFrame(lpCBW, EPD_CMD_TEMPERATURE, false, 0);
    lpCBW->CBWCB[7] = 1; // set
    // The value travels in the command itself, so there is no data phase. It is cut to one byte:
    // -5 is sent as 0xFB, and values that differ by 256 look the same.
    lpCBW->CBWCB[8] = static_cast<uint8_t>(iTemperature);
    return 0;
}

int PackageCmdGetTemperature(_TBULKONLY_CBW_DATA* lpCBW) {
    if (lpCBW == nullptr)
        return 0;
    PackageCmdFrame(lpCBW, EPD_CMD_TEMPERATURE, true, EPD_TEMPERATURE_LENGTH);
    // Same sub-command as setting; byte 7 alone tells the two apart, besides the direction and the
    // reply length.
    lpCBW->CBWCB[7] = 0; // get
    return EPD_TEMPERATURE_LENGTH;
}

int PackageCmdFastLoadImageArea(_TBULKONLY_CBW_DATA* lpCBW, uint32_t u32Address, void*, int iLength) {
    return PackageRWCmd(lpCBW, EPD_CMD_FAST_LOAD_IMAGE_AREA, false, u32Address, iLength);
}

int PackageCmdScenariorConf(_TBULKONLY_CBW_DATA* lpCBW, int iSet, int iSubMode) {
    if (lpCBW == nullptr)
        return 0;
    // The data phase runs towards the host for setting as well, so the caller must read the reply
    // in both cases.
    PackageCmdFrame(lpCBW, EPD_CMD_SCENARIO_CONF, true, EPD_SCENARIO_REPLY_LENGTH);
    uint8_t* cdb = lpCBW->CBWCB;
    cdb[2] = iSet != 0 ? 1 : 0;
    cdb[3] = 7;
    cdb[4] = static_cast<uint8_t>(iSubMode);
    return EPD_SCENARIO_REPLY_LENGTH;
}

int PackageCmdColorAlgorithmData(_TBULKONLY_CBW_DATA* lpCBW, int iSubCommand, const char* lpParam) {
    if (lpCBW == nullptr)
        return 0;
    PackageCmdFrame(lpCBW, EPD_CMD_COLOR_ALGORITHM, true, EPD_COLOR_REPLY_LENGTH);
    uint8_t* cdb = lpCBW->CBWCB;
    cdb[2] = static_cast<uint8_t>(iSubCommand);
    cdb[4] = 1;
    // The parameters ride inside the command block, because the data phase is taken by the reply.
    // lpParam must supply EPD_COLOR_PARAM_LENGTH bytes; without it these bytes keep the zeros from
    // the frame.
    if (lpParam != nullptr)
        std::memcpy(cdb + 8, lpParam, EPD_COLOR_PARAM_LENGTH);
    return EPD_COLOR_REPLY_LENGTH;
}

int PackageCmdInqury(_TBULKONLY_CBW_DATA* lpCBW) {
    if (lpCBW == nullptr)
        return 0;
    PackageCmdFrame(lpCBW, 0, true, EPD_INQUIRY_LENGTH);
    // The frame has just written the vendor opcode, so the standard one must replace it
    // afterwards. Sub-command 0 likewise clears the vendor default in byte 6.
    lpCBW->CBWCB[0] = EPD_CMD_OPCODE_INQUIRY;
    return EPD_INQUIRY_LENGTH;
}
