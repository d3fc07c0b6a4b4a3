/*
 * Checks byte for byte what the command builders write: the 31-byte wrapper of a USB bulk-only
 * transfer, the parameter blocks that go with some commands, the status record and the byte-order
 * helpers. A table pairs builder calls with the expected command block, direction flag and length,
 * and a parameterised suite runs its rows over a garbage-filled wrapper and again with null. The
 * other tests fix the record layouts and the rules for copying, null and buffers. Bytes are mostly
 * compared as hex text, so a failed check prints them in readable form.
 */
#include "vellin/transport/Packagecmds.h"

#include <gtest/gtest.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

std::string hexBytes(const void* data, size_t count) {
    const auto* p = static_cast<const uint8_t*>(data);
    std::string text;
    char cell[4];
    for (size_t i = 0; i < count; ++i) {
        std::snprintf(cell, sizeof cell, i == 0 ? "%02X" : " %02X", p[i]);
        text += cell;
    }
    return text;
}

// A pattern that differs from byte to byte, so a field the builder forgets
// to reset cannot pass for a zero or for a neighbour's value.
void fillGarbage(void* data, size_t count) {
    auto* p = static_cast<uint8_t*>(data);
    // 0x35 is odd, so the values repeat only after 256 bytes: 9D, D2, 07 and so on. The first zero
    // falls at index 55, since 157 + 53 * 55 = 3072 = 12 * 256, which is past the 31 bytes of a
    // wrapper.
    for (size_t i = 0; i < count; ++i)
        p[i] = static_cast<uint8_t>(0x9D + 0x35 * i);
}

using Record = std::array<uint8_t, sizeof(_TBULKONLY_CBW_DATA)>;

Record bytesOf(const _TBULKONLY_CBW_DATA& cbw) {
    Record bytes;
    std::memcpy(bytes.data(), &cbw, bytes.size());
    return bytes;
}

// The wrapper's length is little-endian at offsets 8 to 11, while numbers inside the command block
// are big-endian. A length of 112 is stored as 70 00 00 00. Putting it together byte by byte gives
// the same answer on any host.
uint32_t storedLength(const Record& bytes) {
    return static_cast<uint32_t>(bytes[8]) | static_cast<uint32_t>(bytes[9]) << 8 |
           static_cast<uint32_t>(bytes[10]) << 16 | static_cast<uint32_t>(bytes[11]) << 24;
}

struct BuildCase {
    std::string name;
    std::function<int(_TBULKONLY_CBW_DATA*)> build;
    std::string cdb;
    // 0x80 means data flows from device to host, 0x00 from host to device or no data at all.
    uint8_t flags;
    uint32_t length;
};

void PrintTo(const BuildCase& c, std::ostream* os) {
    *os << c.name;
}

// These two are at file scope because the table's lambdas run after buildCases has returned. The
// draw-line builder fills this one with 64 bytes.
char gDrawLineParam[EPD_DRAW_LINE_BLOCK_LENGTH];
// Sixteen bytes do even for a row that asks for 0x12345, since the builder records a length but
// does not touch the buffer.
char gDataBuffer[16];

// In the expected text, command bytes 2 to 5 mostly hold an address, byte 6 the command code and
// bytes 7 and 8 the low half of the length, high byte first. Commands with a separate parameter
// block leave the address and length bytes zero and give the size in the wrapper instead: the
// image load reports 1024 * 758 + 20 = 776212, its pixels plus a 20-byte header.
std::vector<BuildCase> buildCases() {
    // Captured by value by the lambda that uses it, since this array is gone when the test runs.
    // Its eight bytes reappear as the last eight of the command block.
    const char colorParam[EPD_COLOR_PARAM_LENGTH] = {0x00, 0x10, 0x00, 0x20, 0x03, 0x00, 0x02, 0x58};
    // Rows that look alike guard different rules. A read drops the two top address bits, F1
    // becoming 31, while a write keeps them. A length of 0x12345 leaves 23 45 in the command block
    // but stays whole in the wrapper. A register read of no bytes is flagged 0x00. A temperature
    // of -5 is stored as FB, its two's complement byte.
    return {
        {"PackageCmdReqHeadData", [](auto* b) { return PackageCmdReqHeadData(b); },
         "FE 00 00 00 00 00 80 00 00 00 00 00 00 00 00 00", 0x00, 0},
        {"PackageCmdGetSystemInfo", [](auto* b) { return PackageCmdGetSystemInfo(b, gDataBuffer, 7); },
         "FE 00 52 37 4B 32 80 00 01 00 02 00 00 00 00 00", 0x80, 112},
        {"PackageCmdReadMemoryData_MasksAddress",
         [](auto* b) { return PackageCmdReadMemoryData(b, 0xF1234567, 0x1000, 0x30000000, gDataBuffer); },
         "FE 00 31 23 45 67 81 10 00 00 00 00 00 00 00 00", 0x80, 0x1000},
        {"PackageCmdWriteMemoryData_KeepsAddress",
         [](auto* b) { return PackageCmdWriteMemoryData(b, 0xF1234567, 0x1000, 0x30000000, gDataBuffer); },
         "FE 00 F1 23 45 67 82 10 00 00 00 00 00 00 00 00", 0x00, 0x1000},
        {"PackageCmdReadMemoryData_LengthAbove65535",
         [](auto* b) { return PackageCmdReadMemoryData(b, 0x00200000, 0x12345, 0, gDataBuffer); },
         "FE 00 00 20 00 00 81 23 45 00 00 00 00 00 00 00", 0x80, 0x12345},
        {"PackageCmdReadRegData", [](auto* b) { return PackageCmdReadRegData(b, 0x18001234, 4, 0xFFFFFFFF, nullptr); },
         "FE 00 18 00 12 34 83 00 04 00 00 00 00 00 00 00", 0x80, 4},
        {"PackageCmdReadRegister", [](auto* b) { return PackageCmdReadRegister(b, 0x18001234, 2); },
         "FE 00 18 00 12 34 83 00 02 00 00 00 00 00 00 00", 0x80, 2},
        {"PackageCmdReadRegister_NoDataIsFlaggedOut", [](auto* b) { return PackageCmdReadRegister(b, 0x18001234, 0); },
         "FE 00 18 00 12 34 83 00 00 00 00 00 00 00 00 00", 0x00, 0},
        {"PackageCmdWriteRegData",
         [](auto* b) { return PackageCmdWriteRegData(b, 0x18001238, 4, 0xFFFFFFFF, nullptr); },
         "FE 00 18 00 12 38 84 00 04 00 00 00 00 00 00 00", 0x00, 4},
        {"PackageCmdWriteRegister", [](auto* b) { return PackageCmdWriteRegister(b, 0x1800123C, 1); },
         "FE 00 18 00 12 3C 84 00 01 00 00 00 00 00 00 00", 0x00, 1},
        {"PackageCmdSetRegAddr", [](auto* b) { return PackageCmdSetRegAddr(b, 0x00A0B0C0, 8, nullptr); },
         "FE 00 00 A0 B0 C0 85 00 08 00 00 00 00 00 00 00", 0x00, 8},
        {"PackageCmdReadRegBatch", [](auto* b) { return PackageCmdReadRegBatch(b, 0x00A0B0C0, 16, nullptr); },
         "FE 00 00 A0 B0 C0 86 00 10 00 00 00 00 00 00 00", 0x80, 16},
        {"PackageCmdWriteRegBatch", [](auto* b) { return PackageCmdWriteRegBatch(b, 0x00A0B0C0, 12, nullptr); },
         "FE 00 00 A0 B0 C0 87 00 0C 00 00 00 00 00 00 00", 0x00, 12},
        {"PackageCmdChangeMode", [](auto* b) { return PackageCmdChangeMode(b, 6, 0x01020304); },
         "FE 00 01 02 03 04 88 00 06 00 00 00 00 00 00 00", 0x00, 6},
        {"PackageCmdI80SendData", [](auto* b) { return PackageCmdI80SendData(b, 0x00000010, 300); },
         "FE 00 00 00 00 10 89 01 2C 00 00 00 00 00 00 00", 0x00, 300},
        {"PackageCmdI80ReadReg", [](auto* b) { return PackageCmdI80ReadReg(b, 0x00000011, 2); },
         "FE 00 00 00 00 11 8A 00 02 00 00 00 00 00 00 00", 0x80, 2},
        {"PackageCmdHWDrawLine", [](auto* b) { return PackageCmdHWDrawLine(b, gDrawLineParam, 1, 2, 3, 4, 5, 6); },
         "FE 00 00 00 00 00 8F 00 00 00 00 00 00 00 00 00", 0x00, 64},
        {"PackageCmdDispayArea", [](auto* b) { return PackageCmdDispayArea(b); },
         "FE 00 00 00 00 00 94 00 00 00 00 00 00 00 00 00", 0x00, 28},
        {"PackageCmdEraseFlash", [](auto* b) { return PackageCmdEraseFlash(b); },
         "FE 00 00 00 00 00 96 00 00 00 00 00 00 00 00 00", 0x00, 8},
        {"PackageCmdReadFlash", [](auto* b) { return PackageCmdReadFlash(b, 0x1000, 0x2000, 0x3000); },
         "FE 00 00 00 00 00 97 00 00 00 00 00 00 00 00 00", 0x00, 12},
        {"PackageCmdWriteFlash", [](auto* b) { return PackageCmdWriteFlash(b, 0x1000, 0x2000, 0x3000); },
         "FE 00 00 00 00 00 98 00 00 00 00 00 00 00 00 00", 0x00, 12},
        {"PackageCmdLoadImageArea", [](auto* b) { return PackageCmdLoadImageArea(b, 1024 * 758); },
         "FE 00 00 00 00 00 A2 00 00 00 00 00 00 00 00 00", 0x00, 1024 * 758 + 20},
        {"PackageCmdCtrlPMIC_On", [](auto* b) { return PackageCmdCtrlPMIC(b, 1, 0x1234); },
         "FE 00 00 00 00 00 A3 12 34 00 01 01 00 00 00 00", 0x00, 0},
        {"PackageCmdCtrlPMIC_Off", [](auto* b) { return PackageCmdCtrlPMIC(b, 0, 0x55); },
         "FE 00 00 00 00 00 A3 00 55 00 01 00 00 00 00 00", 0x00, 0},
        {"PackageCmdSetTemperature_Negative", [](auto* b) { return PackageCmdSetTemperature(b, -5); },
         "FE 00 00 00 00 00 A4 01 FB 00 00 00 00 00 00 00", 0x00, 0},
        {"PackageCmdSetTemperature_Positive", [](auto* b) { return PackageCmdSetTemperature(b, 25); },
         "FE 00 00 00 00 00 A4 01 19 00 00 00 00 00 00 00", 0x00, 0},
        {"PackageCmdGetTemperature", [](auto* b) { return PackageCmdGetTemperature(b); },
         "FE 00 00 00 00 00 A4 00 00 00 00 00 00 00 00 00", 0x80, 1},
        {"PackageCmdFastLoadImageArea",
         [](auto* b) { return PackageCmdFastLoadImageArea(b, 0x00100000, gDataBuffer, 64512); },
         "FE 00 00 10 00 00 A5 FC 00 00 00 00 00 00 00 00", 0x00, 64512},
        {"PackageCmdScenariorConf_Set", [](auto* b) { return PackageCmdScenariorConf(b, 1, 3); },
         "FE 00 01 07 03 00 A6 00 00 00 00 00 00 00 00 00", 0x80, 4},
        {"PackageCmdScenariorConf_Get", [](auto* b) { return PackageCmdScenariorConf(b, 0, 2); },
         "FE 00 00 07 02 00 A6 00 00 00 00 00 00 00 00 00", 0x80, 4},
        {"PackageCmdColorAlgorithmData_WithParameters",
         [colorParam](auto* b) { return PackageCmdColorAlgorithmData(b, EPD_COLOR_START_TRANSFORM, colorParam); },
         "FE 00 09 00 01 00 AE 00 00 10 00 20 03 00 02 58", 0x80, 8},
        {"PackageCmdColorAlgorithmData_NoParameters",
         [](auto* b) { return PackageCmdColorAlgorithmData(b, EPD_COLOR_GET_BUFFER_ADDRESS, nullptr); },
         "FE 00 07 00 01 00 AE 00 00 00 00 00 00 00 00 00", 0x80, 8},
        {"PackageCmdInqury", [](auto* b) { return PackageCmdInqury(b); },
         "12 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00", 0x80, 40},
        {"PackageExtendCmd_SetsFlagBitAndDirection",
         [](auto* b) {
             // The first byte gains bit 7, 2B | 80 = AB, and the last one becomes the direction
             // flag; the three between do not reach the command block. The cast is needed because
             // 0x80 does not fit a signed char in a braced list.
             const char command[5] = {0x2B, 0x11, 0x22, 0x33, static_cast<char>(0x80)};
             return PackageExtendCmd(b, command, 256);
         },
         "FE 00 00 00 00 00 AB 00 00 00 00 00 00 00 00 00", 0x80, 256},
        {"PackageExtendCmd_KeepsCodeWithFlagBit",
         [](auto* b) {
             // 0x99 already has bit 7, so setting it again changes nothing; adding 0x80 would wrap
             // round to 19.
             const char command[5] = {static_cast<char>(0x99), 0, 0, 0, 0x00};
             return PackageExtendCmd(b, command, 0);
         },
         "FE 00 00 00 00 00 99 00 00 00 00 00 00 00 00 00", 0x00, 0},
    };
}

class BuilderTable : public ::testing::TestWithParam<BuildCase> {};

TEST_P(BuilderTable, ResetsWrapperAndFillsCommandBlock) {
    const BuildCase& c = GetParam();
    _TBULKONLY_CBW_DATA cbw;
    fillGarbage(&cbw, sizeof cbw);

    const int returned = c.build(&cbw);
    const Record bytes = bytesOf(cbw);

    EXPECT_EQ(hexBytes(bytes.data(), 4), "55 53 42 43"); // "USBC"
    EXPECT_EQ(hexBytes(bytes.data() + 4, 4), "00 00 00 00") << "tag";
    EXPECT_EQ(storedLength(bytes), c.length);
    EXPECT_EQ(returned, static_cast<int>(c.length));
    EXPECT_EQ(bytes[12], c.flags) << "bmCBWFlags";
    EXPECT_EQ(bytes[13], 0) << "bCBWLUN";
    EXPECT_EQ(bytes[14], 0) << "bCBWCBLength";
    EXPECT_EQ(hexBytes(bytes.data() + 15, EPD_CDB_LENGTH), c.cdb);
}

// The null check has to come before the first write, whatever the other arguments are, and the 0
// returned tells the caller that there is nothing to send.
TEST_P(BuilderTable, NullBlockBuildsNothing) {
    EXPECT_EQ(GetParam().build(nullptr), 0);
}

// The row name becomes part of the test name, so it must be unique and hold just letters, digits
// and underscores, or GoogleTest stops at start-up.
INSTANTIATE_TEST_SUITE_P(AllBuilders, BuilderTable, ::testing::ValuesIn(buildCases()),
                         [](const ::testing::TestParamInfo<BuildCase>& row) { return row.param.name; });

// The records are handled as raw bytes, so these offsets are fixed. A size of 31 needs packing:
// aligned 32-bit fields would pad the record to 32.
TEST(CommandRecords, WireLayout) {
    EXPECT_EQ(sizeof(_TBULKONLY_CBW_DATA), 31u);
    EXPECT_EQ(offsetof(_TBULKONLY_CBW_DATA, dCBWSignature), 0u);
    EXPECT_EQ(offsetof(_TBULKONLY_CBW_DATA, dCBWTag), 4u);
    EXPECT_EQ(offsetof(_TBULKONLY_CBW_DATA, dCBWDataTransferLength), 8u);
    EXPECT_EQ(offsetof(_TBULKONLY_CBW_DATA, bmCBWFlags), 12u);
    EXPECT_EQ(offsetof(_TBULKONLY_CBW_DATA, bCBWLUN), 13u);
    EXPECT_EQ(offsetof(_TBULKONLY_CBW_DATA, bCBWCBLength), 14u);
    EXPECT_EQ(offsetof(_TBULKONLY_CBW_DATA, CBWCB), 15u);

    // 4 + 1 + 2 + 4 = 11 bytes, the same span as command bytes 2 to 12, so a pointer to byte 2 can
    // serve as this record.
    EXPECT_EQ(sizeof(_TCMD_RW_REQUEST_DATA), 11u);
    EXPECT_EQ(offsetof(_TCMD_RW_REQUEST_DATA, u8Address), 0u);
    EXPECT_EQ(offsetof(_TCMD_RW_REQUEST_DATA, u8Command), 4u);
    EXPECT_EQ(offsetof(_TCMD_RW_REQUEST_DATA, u8Length), 5u);
    EXPECT_EQ(offsetof(_TCMD_RW_REQUEST_DATA, u8Reserved), 7u);
}

TEST(CommandRecords, SetReqDataLengthTouchesOnlyTheLengthField) {
    _TBULKONLY_CBW_DATA cbw;
    fillGarbage(&cbw, sizeof cbw);
    // Takes the garbage as the expected result and changes four bytes, so any other byte the call
    // alters shows up. 0x01020304 goes in lowest byte first, as 04 03 02 01.
    Record expected = bytesOf(cbw);
    const uint8_t length[4] = {0x04, 0x03, 0x02, 0x01};
    std::memcpy(expected.data() + 8, length, 4);

    EXPECT_EQ(PackageCmdSetReqDataLength(reinterpret_cast<char*>(&cbw), 0x01020304), 0x01020304);
    EXPECT_EQ(hexBytes(&cbw, sizeof cbw), hexBytes(expected.data(), expected.size()));
    EXPECT_EQ(PackageCmdSetReqDataLength(nullptr, 5), 0);
}

// The request record is the view of CDB bytes 2..12.
TEST(CommandRecords, BulkStringToRWMemArgDataCopiesCdbBytes2To12) {
    _TBULKONLY_CBW_DATA cbw;
    ASSERT_EQ(PackageCmdReadMemoryData(&cbw, 0x01234567, 0x0400, 0, nullptr), 0x0400);
    cbw.CBWCB[9] = 0xA1; // mark the first and last "further" bytes
    cbw.CBWCB[12] = 0xA4;
    // Taken after the marks are set, so both comparisons below include them. Command bytes 9 and
    // 12 are record bytes 9 - 2 = 7 and 12 - 2 = 10, the two ends of u8Reserved.
    const Record before = bytesOf(cbw);

    // An 11-byte record can have no alignment above 1, so the guards sit directly against it with
    // no padding between.
    struct {
        uint8_t guardBefore[3];
        _TCMD_RW_REQUEST_DATA request;
        uint8_t guardAfter[3];
    } out;
    std::memset(&out, 0xEE, sizeof out);
    BulkStringToRWMemArgData(&out.request, &cbw);

    EXPECT_EQ(hexBytes(out.request.u8Address, 4), "01 23 45 67");
    EXPECT_EQ(out.request.u8Command, EPD_CMD_READ_MEMORY);
    EXPECT_EQ(hexBytes(out.request.u8Length, 2), "04 00");
    EXPECT_EQ(hexBytes(out.request.u8Reserved, 4), "A1 00 00 A4");
    EXPECT_EQ(hexBytes(out.guardBefore, 3), "EE EE EE");
    EXPECT_EQ(hexBytes(out.guardAfter, 3), "EE EE EE");
    EXPECT_EQ(hexBytes(&cbw, sizeof cbw), hexBytes(before.data(), before.size())) << "source changed";

    // In place, as the builders call it, the block stays as it is.
    BulkStringToRWMemArgData(reinterpret_cast<_TCMD_RW_REQUEST_DATA*>(cbw.CBWCB + 2), &cbw);
    // Source and target are the same 11 bytes here, wrapper offsets 17 to 27, so the copy must
    // leave them unchanged.
    EXPECT_EQ(hexBytes(&cbw, sizeof cbw), hexBytes(before.data(), before.size()));
}

// The builders only describe a data phase; they never fill or read its buffer.
TEST(CommandRecords, DataPhaseBuffersAreLeftAlone) {
    const std::vector<std::pair<const char*, std::function<void(_TBULKONLY_CBW_DATA*, void*)>>> calls = {
        {"PackageCmdGetSystemInfo", [](auto* b, void* d) { PackageCmdGetSystemInfo(b, d, 16); }},
        {"PackageCmdReadMemoryData", [](auto* b, void* d) { PackageCmdReadMemoryData(b, 0x100, 16, 0, d); }},
        {"PackageCmdWriteMemoryData", [](auto* b, void* d) { PackageCmdWriteMemoryData(b, 0x100, 16, 0, d); }},
        {"PackageCmdReadRegData", [](auto* b, void* d) { PackageCmdReadRegData(b, 0x100, 4, 0, d); }},
        {"PackageCmdFastLoadImageArea", [](auto* b, void* d) { PackageCmdFastLoadImageArea(b, 0x100, d, 16); }},
    };
    for (const auto& [name, call] : calls) {
        SCOPED_TRACE(name);
        uint8_t data[16];
        fillGarbage(data, sizeof data);
        _TBULKONLY_CBW_DATA cbw;
        call(&cbw, data);
        uint8_t expected[16];
        fillGarbage(expected, sizeof expected);
        EXPECT_EQ(hexBytes(data, sizeof data), hexBytes(expected, sizeof expected));
    }
}

TEST(CommandRecords, SendAndReceivePlaceholdersDoNothing) {
    uint8_t data[8];
    fillGarbage(data, sizeof data);
    const std::string before = hexBytes(data, sizeof data);
    EXPECT_EQ(SendData(data, sizeof data), 0);
    EXPECT_EQ(ReceiveData(data, sizeof data), 0);
    EXPECT_EQ(hexBytes(data, sizeof data), before);
    EXPECT_EQ(SendData(nullptr, 0), 0);
    EXPECT_EQ(ReceiveData(nullptr, 0), 0);
}

TEST(CommandRecords, RspHeadDataFillsStatusRecord) {
    struct Case {
        const char* name;
        // Stored high byte first at offsets 8 to 11, unlike the wrapper's length: 0x200 becomes 00
        // 00 02 00.
        int residue;
        // Turned round in the record: any nonzero value, -1 included, gives status byte 0 at
        // offset 12, and 0 gives 1.
        int passed;
        const char* expected;
    };
    const Case cases[] = {
        {"passed", 0x01020304, 1, "55 53 42 53 00 00 00 00 01 02 03 04 00 00 00 00"},
        {"failed", 0x00000200, 0, "55 53 42 53 00 00 00 00 00 00 02 00 01 00 00 00"},
        {"passed_any_nonzero", 0, -1, "55 53 42 53 00 00 00 00 00 00 00 00 00 00 00 00"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        char record[EPD_CSW_RECORD_LENGTH + 4];
        fillGarbage(record, sizeof record);
        uint8_t tail[4];
        std::memcpy(tail, record + EPD_CSW_RECORD_LENGTH, 4);

        EXPECT_EQ(PackageCmdRspHeadData(record, c.residue, c.passed), 0);
        EXPECT_EQ(hexBytes(record, EPD_CSW_RECORD_LENGTH), c.expected);
        EXPECT_EQ(hexBytes(record + EPD_CSW_RECORD_LENGTH, 4), hexBytes(tail, 4)) << "wrote past 16 bytes";
    }
}

TEST(ByteOrder, SwapStrWritesMostSignificantFirst) {
    char out[5];
    int value = 0x11223344;
    std::memset(out, 0x7E, sizeof out);
    SwapDWordStr(out, &value);
    EXPECT_EQ(hexBytes(out, 5), "11 22 33 44 7E");

    std::memset(out, 0x7E, sizeof out);
    SwapWordStr(out, &value);
    // The word form takes the low half of the int, 3344 of 11223344, and leaves the bytes after it
    // at 7E.
    EXPECT_EQ(hexBytes(out, 5), "33 44 7E 7E 7E");

    value = -2;
    SwapDWordStr(out, &value);
    EXPECT_EQ(hexBytes(out, 4), "FF FF FF FE");
    SwapWordStr(out, &value);
    EXPECT_EQ(hexBytes(out, 2), "FF FE");

    // A null on either side must be ignored; getting past these two calls is the whole check.
    SwapDWordStr(nullptr, &value);
    SwapWordStr(out, nullptr);
}

TEST(ByteOrder, ReplyValuesReadBack) {
    const uint8_t reply[] = {0x12, 0x34, 0x56, 0x78, 0x9A};
    EXPECT_EQ(GetBE32(reply), 0x12345678u);
    EXPECT_EQ(GetBE32(reply + 1), 0x3456789Au);
    EXPECT_EQ(GetBE16(reply + 3), 0x789A);

    uint8_t buffer[6] = {};
    // Both writers return the position behind what they wrote, which lets the inner four bytes run
    // straight into the outer two; 4 + 2 = 6 is the end checked next.
    uint8_t* end = PutBE16(PutBE32(buffer, 0xCAFEF00D), 0x12345); // 16-bit write keeps the low half
    EXPECT_EQ(end, buffer + 6);
    EXPECT_EQ(hexBytes(buffer, 6), "CA FE F0 0D 23 45");
    EXPECT_EQ(GetBE32(buffer), 0xCAFEF00Du);
    EXPECT_EQ(GetBE16(buffer + 4), 0x2345);
}

// Each block is written into a larger buffer so that a write past its end
// shows in the guard bytes.
TEST(ParameterBlocks, LayoutsAreBigEndianInOrder) {
    struct Case {
        const char* name;
        std::function<int(void*)> write;
        int length;
        const char* expected;
    };
    // The erase block takes a unit number and writes it times 64 KB: unit 3 becomes 3 * 0x10000 =
    // 0x30000, or 00 03 00 00. The other values go in unchanged, such as 758 as 00 00 02 F6.
    const Case cases[] = {
        {"display_area", [](void* p) { return PackageDisplayAreaBlock(p, 0x00123456, 2, 16, 32, 1024, 758, 1); }, 28,
         "00 12 34 56 00 00 00 02 00 00 00 10 00 00 00 20 00 00 04 00 00 00 02 F6 00 00 00 01"},
        {"image_area_header", [](void* p) { return PackageImageAreaHeader(p, 0x001A2B3C, 8, 0x102, 0x300, 0x258); }, 20,
         "00 1A 2B 3C 00 00 00 08 00 00 01 02 00 00 03 00 00 00 02 58"},
        {"flash_transfer", [](void* p) { return PackageFlashTransferBlock(p, 0x00200000, 0x00345678, 0x10000); }, 12,
         "00 20 00 00 00 34 56 78 00 01 00 00"},
        {"flash_erase_unit_3", [](void* p) { return PackageFlashEraseBlock(p, 3, 0x10000); }, 8,
         "00 03 00 00 00 01 00 00"},
        {"flash_erase_unit_0", [](void* p) { return PackageFlashEraseBlock(p, 0, 0x1000); }, 8,
         "00 00 00 00 00 00 10 00"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        uint8_t block[40];
        std::memset(block, 0xEE, sizeof block);
        EXPECT_EQ(c.write(block), c.length);
        EXPECT_EQ(hexBytes(block, static_cast<size_t>(c.length)), c.expected);
        EXPECT_EQ(block[c.length], 0xEE) << "wrote past the block";
    }
}

TEST(ParameterBlocks, DrawLineTakesLastTwoArgumentsFirst) {
    uint8_t param[EPD_DRAW_LINE_BLOCK_LENGTH + 4];
    fillGarbage(param, sizeof param);
    const std::string guard = hexBytes(param + EPD_DRAW_LINE_BLOCK_LENGTH, 4);
    _TBULKONLY_CBW_DATA cbw;

    EXPECT_EQ(PackageCmdHWDrawLine(&cbw, reinterpret_cast<char*>(param), 0x01020311, 0x01020322, 0x01020333, 0x01020344,
                                   0x01020355, -2),
              64);
    // The sixth argument comes first, then the fifth, then one to four in order; -2 shows as FF FF
    // FF FE. Six values take 24 bytes and the rest of the 64 must be zero, which after the garbage
    // fill can only be the builder's own work.
    EXPECT_EQ(hexBytes(param, 24), "FF FF FF FE 01 02 03 55 01 02 03 11 01 02 03 22 01 02 03 33 01 02 03 44");
    const std::vector<uint8_t> zeros(40, 0);
    EXPECT_EQ(hexBytes(param + 24, 40), hexBytes(zeros.data(), zeros.size()));
    EXPECT_EQ(hexBytes(param + EPD_DRAW_LINE_BLOCK_LENGTH, 4), guard) << "wrote past 64 bytes";

    // Without a parameter buffer the command is still built.
    EXPECT_EQ(PackageCmdHWDrawLine(&cbw, nullptr, 1, 2, 3, 4, 5, 6), 64);
    EXPECT_EQ(cbw.CBWCB[6], EPD_CMD_HW_DRAW_LINE);
}

} // namespace
