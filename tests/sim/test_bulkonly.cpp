/*
 * Plays the USB host against a simulated bulk-only device: a 31-byte command wrapper goes out, an
 * optional data stage follows, then a 13-byte status wrapper comes back. Small builders lay out
 * wrappers and command blocks byte by byte, and Peer pushes them through the face's OUT pipe and
 * reads from its IN pipe. Peer also holds the controller behind the face, so a test can prepare or
 * inspect device memory without a USB transfer. The face remembers where an exchange stands
 * between calls, so transfers must come in protocol order, and one made out of turn halts a pipe.
 * The tests go from normal exchanges through protocol errors and planned faults to bus accounting
 * and queued transfers.
 */
#include "sim/BulkOnly.h"
#include "sim/Bus.h"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <vector>

namespace {

using sim::BulkOnlyFace;
using sim::kPipeIn;
using sim::kPipeOut;
using sim::Result;
using sim::VirtualController;

using Bytes = std::vector<uint8_t>;
using Cdb = std::array<uint8_t, 16>;

// Values for the wrapper's flags byte: bit 7 set means the data stage runs from device to host.
// Commands without data are sent with kOut here.
constexpr uint8_t kIn = 0x80;
constexpr uint8_t kOut = 0x00;

// Wrapper fields are little-endian, while the numbers inside a command block are big-endian, so
// the two must not share a helper. 0x12345678 is stored as 78 56 34 12.
void putLe32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        p[i] = uint8_t(v >> (8 * i));
}

// Each byte is widened before its shift; otherwise a top byte of 0x80 or more would be shifted
// into the sign bit of an int.
uint32_t le32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// The 31-byte wrapper as a host sends it: "USBC", tag, length, flags, LUN 0, 16.
Bytes cbw(uint32_t tag, uint32_t length, uint8_t flags, const Cdb& cdb) {
    // The zero fill supplies the LUN in byte 13, which is not set below.
    Bytes b(31, 0);
    b[0] = 'U';
    b[1] = 'S';
    b[2] = 'B';
    b[3] = 'C';
    putLe32(&b[4], tag);
    putLe32(&b[8], length);
    b[12] = flags;
    // The command block length is always given as 16, even when the command uses fewer bytes; the
    // rest of the block is zero.
    b[14] = 16;
    // 15 header bytes plus the 16-byte block fill the 31 bytes exactly, so a larger Cdb would
    // write past the end.
    std::memcpy(&b[15], cdb.data(), cdb.size());
    return b;
}

// Byte 6 holds the sub-command, 0x80, the same value the fault tests pass to failNext(). The five
// bytes not listed are zero-initialised.
const Cdb kSystemInfoCdb = {0xFE, 0x00, 0x52, 0x37, 0x4B, 0x32, 0x80, 0x00, 0x01, 0x00, 0x02};

// Memory commands: BE32 address in bytes 2-5, BE16 length in bytes 7-8.
Cdb memoryCdb(uint8_t sub, uint32_t address, uint16_t length) {
    // A length of 1000 is 0x03E8, so byte 7 becomes 0x03 and byte 8 becomes 0xE8. The 16-bit
    // parameter caps one command at 65535 bytes.
    return {0xFE,
            0x00,
            uint8_t(address >> 24),
            uint8_t(address >> 16),
            uint8_t(address >> 8),
            uint8_t(address),
            sub,
            uint8_t(length >> 8),
            uint8_t(length)};
}

// Set temperature: sub-command 0xA4, byte 7 = 1 (set), byte 8 = the value; no data.
Cdb setTemperatureCdb(int8_t celsius) {
    Cdb cdb{0xFE};
    cdb[6] = 0xA4;
    cdb[7] = 1;
    // The signed value travels as its two's complement byte: -10 is sent as 0xF6.
    cdb[8] = uint8_t(celsius);
    return cdb;
}

// A decoded status wrapper, filled field by field in status(). It can't be copied over the raw 13
// bytes, because alignment padding makes the struct larger than that.
struct Csw {
    uint32_t signature;
    uint32_t tag;
    uint32_t residue;
    uint8_t status;
};

// Test data whose 512-byte packets differ from each other. With i * 7 alone the bytes would repeat
// every 256 positions, and swapped or repeated packets would go unnoticed. The i >> 8 term adds
// one per 256 bytes: with seed 0x31, index 0 gives 0x31, index 256 gives 0x32 and index 512 gives
// 0x33.
Bytes pattern(uint32_t length, uint8_t seed) {
    Bytes b(length);
    for (uint32_t i = 0; i < length; ++i)
        b[i] = uint8_t(seed + i * 7 + (i >> 8));
    return b;
}

// The host end of one virtual controller's USB face.
struct Peer {
    // Must stay declared before face: members are initialised in declaration order, and face is
    // built from this pointer.
    std::shared_ptr<VirtualController> controller = std::make_shared<VirtualController>();
    BulkOnlyFace face{controller};

    // Each call is one transfer, so the caller decides the packet boundaries. A wrapper has to go
    // out in a single call.
    Result send(const Bytes& bytes) { return face.write(kPipeOut, bytes.data(), uint32_t(bytes.size())); }

    // One read of up to `length` bytes; the bytes the face returned.
    Bytes receive(uint32_t length) {
        // The 0xCC fill makes bytes that were counted as transferred but never written stand out
        // from genuine zeros. A failed read is recorded as a test failure and yields an empty
        // vector.
        Bytes b(length, 0xCC);
        const Result r = face.read(kPipeIn, b.data(), length);
        EXPECT_EQ(r.error, ERROR_SUCCESS);
        b.resize(r.ok() ? r.transferred : 0);
        return b;
    }

    // Reads the next 13 bytes from the IN pipe, so any data-in stage has to be drained first. On a
    // wrong size it returns an all-zero Csw, whose status looks like "passed"; the size check
    // above it has already failed the test by then.
    Csw status() {
        const Bytes b = receive(13);
        EXPECT_EQ(b.size(), 13u);
        if (b.size() != 13)
            return {};
        return {le32(&b[0]), le32(&b[4]), le32(&b[8]), b[12]};
    }

    // A whole get-system-information exchange, checked end to end.
    void expectExchangeWorks(uint32_t tag) {
        // A failed ASSERT leaves only this helper, not the test that called it, so the caller
        // carries on with its next line.
        ASSERT_EQ(send(cbw(tag, 112, kIn, kSystemInfoCdb)).error, ERROR_SUCCESS);
        EXPECT_EQ(receive(112), controller->systemInfoReply());
        const Csw csw = status();
        EXPECT_EQ(csw.signature, sim::kCswSignature);
        EXPECT_EQ(csw.tag, tag);
        EXPECT_EQ(csw.status, 0);
    }

    // Goes to the controller and not through the face, so it can be called in the middle of an
    // exchange without taking a turn on either pipe.
    Bytes memory(uint32_t address, uint32_t length) {
        Bytes b(length);
        EXPECT_TRUE(controller->readMemory(address, b.data(), length));
        return b;
    }
};

// GoogleTest builds a new fixture for each test, so each starts with its own controller and an
// idle face. The aliases below only give the tests separate suite names.
class BulkOnlyFixture : public ::testing::Test, public Peer {};

using BulkOnlyExchange = BulkOnlyFixture;
using BulkOnlyProtocol = BulkOnlyFixture;
using BulkOnlyFaults = BulkOnlyFixture;
using BulkOnlyBus = BulkOnlyFixture;

// The wrapper is spelled out here and not built with cbw(), so a layout mistake in that helper
// can't hide itself.
TEST_F(BulkOnlyExchange, GetSystemInformationIsCbwReplyAndPassedCsw) {
    const Bytes wrapper = {
        0x55, 0x53, 0x42, 0x43,                         // "USBC"
        0x02, 0x00, 0x00, 0x00,                         // tag 2
        0x70, 0x00, 0x00, 0x00,                         // 112 bytes
        0x80, 0x00, 0x10,                               // in, LUN 0, 16-byte CDB
        0xFE, 0x00, 0x52, 0x37, 0x4B, 0x32, 0x80, 0x00, // vendor, "R7K2", 0x80
        0x01, 0x00, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00, // protocol 0x00010002
    };
    const Result sent = send(wrapper);
    EXPECT_EQ(sent.error, ERROR_SUCCESS);
    EXPECT_EQ(sent.transferred, 31u);

    const Bytes reply = receive(112);
    ASSERT_EQ(reply.size(), 112u);
    EXPECT_EQ(reply, controller->systemInfoReply());
    // The comparison above would also hold if both sides were zeros, so a blank reply is ruled out
    // separately.
    EXPECT_NE(reply, Bytes(112, 0));

    const Bytes expected = {
        0x55, 0x53, 0x42, 0x53, // "USBS"
        0x02, 0x00, 0x00, 0x00, // tag 2 echoed
        0x00, 0x00, 0x00, 0x00, // residue 0
        0x00,                   // passed
    };
    EXPECT_EQ(receive(13), expected);
    EXPECT_FALSE(face.halted(kPipeOut));
    EXPECT_FALSE(face.halted(kPipeIn));
}

TEST_F(BulkOnlyExchange, CswEchoesEachCbwTag) {
    // The list covers both ends of the range and the top bit; 0x12345678 has four different bytes,
    // so a byte-order mistake would show. All the exchanges run on one face, which also proves
    // that each returns it to idle.
    for (uint32_t tag : {0u, 1u, 2u, 3u, 0x12345678u, 0x80000000u, 0xFFFFFFFFu}) {
        SCOPED_TRACE(tag);
        expectExchangeWorks(tag);
    }
}

// 1000 bytes arrive as 512 + 488. The second read asks for 512 again and must end short at the
// stage's end, not run on into the status wrapper.
TEST_F(BulkOnlyExchange, DataInStageOfThousandBytesComesAsPacketAndShortRest) {
    const uint32_t address = controller->imageBufferBase();
    const Bytes content = pattern(1000, 0x31);
    ASSERT_TRUE(controller->writeMemory(address, content.data(), 1000));

    ASSERT_EQ(send(cbw(7, 1000, kIn, memoryCdb(0x81, address, 1000))).error, ERROR_SUCCESS);
    const Bytes first = receive(512);
    const Bytes rest = receive(512); // asks a full packet, gets the short end of the stage
    ASSERT_EQ(first.size(), 512u);
    ASSERT_EQ(rest.size(), 488u);
    EXPECT_EQ(first, Bytes(content.begin(), content.begin() + 512));
    EXPECT_EQ(rest, Bytes(content.begin() + 512, content.end()));

    const Csw csw = status();
    EXPECT_EQ(csw.signature, sim::kCswSignature);
    EXPECT_EQ(csw.tag, 7u);
    EXPECT_EQ(csw.residue, 0u);
    EXPECT_EQ(csw.status, 0);
}

TEST_F(BulkOnlyExchange, DataOutStageInPacketsRunsCommandOnceComplete) {
    const uint32_t address = controller->imageBufferBase() + 0x100;
    // This snapshot is compared again after the first packet, when 488 bytes are still due and
    // nothing may have been written yet.
    const Bytes before = memory(address, 1000);
    const Bytes content = pattern(1000, 0x5A);

    ASSERT_EQ(send(cbw(9, 1000, kOut, memoryCdb(0x82, address, 1000))).error, ERROR_SUCCESS);
    const Result first = face.write(kPipeOut, content.data(), 512);
    EXPECT_EQ(first.error, ERROR_SUCCESS);
    EXPECT_EQ(first.transferred, 512u);
    EXPECT_EQ(memory(address, 1000), before) << "the command ran before its data stage was complete";
    const Result rest = face.write(kPipeOut, content.data() + 512, 488);
    EXPECT_EQ(rest.error, ERROR_SUCCESS);
    EXPECT_EQ(rest.transferred, 488u);

    const Csw csw = status();
    EXPECT_EQ(csw.tag, 9u);
    EXPECT_EQ(csw.residue, 0u);
    EXPECT_EQ(csw.status, 0);
    EXPECT_EQ(memory(address, 1000), content);
}

// With an announced length of 0 the command runs inside the write of the wrapper, so the new
// temperature is visible before the status is read.
TEST_F(BulkOnlyExchange, NoDataCommandRunsOnCbwAndGoesStraightToStatus) {
    const Cdb setTemperature = setTemperatureCdb(-10);
    ASSERT_EQ(send(cbw(0x44, 0, kOut, setTemperature)).error, ERROR_SUCCESS);
    EXPECT_EQ(controller->temperature(), -10);

    const Csw csw = status();
    EXPECT_EQ(csw.tag, 0x44u);
    EXPECT_EQ(csw.residue, 0u);
    EXPECT_EQ(csw.status, 0);
    expectExchangeWorks(0x45);
}

// The write of the wrapper succeeds although the command fails; the host learns of it only from
// the status wrapper. Half of the 64 bytes lie inside memory, yet the residue is the full 64, not
// 32: the command fails as a whole.
TEST_F(BulkOnlyExchange, FailedDataInCommandDeliversZerosAndFullResidue) {
    // Straddles the end of controller memory.
    const uint32_t address = controller->memoryBase() + controller->memorySize() - 32;
    ASSERT_EQ(send(cbw(11, 64, kIn, memoryCdb(0x81, address, 64))).error, ERROR_SUCCESS);
    EXPECT_EQ(receive(64), Bytes(64, 0)) << "the announced stage is still delivered, zero-filled";
    const Csw csw = status();
    EXPECT_EQ(csw.signature, sim::kCswSignature);
    EXPECT_EQ(csw.tag, 11u);
    EXPECT_EQ(csw.residue, 64u);
    EXPECT_EQ(csw.status, 1);
    expectExchangeWorks(12);
}

TEST_F(BulkOnlyExchange, FailedDataOutCommandTakesBytesButLeavesMemory) {
    const uint32_t address = controller->memoryBase() + controller->memorySize() - 32;
    // These 32 bytes are the part of the target that does exist. They must survive, which shows
    // that a failing write isn't applied up to the end of memory.
    const Bytes tail = memory(address, 32);
    const Bytes content = pattern(64, 0x77);
    ASSERT_EQ(send(cbw(13, 64, kOut, memoryCdb(0x82, address, 64))).error, ERROR_SUCCESS);
    const Result taken = face.write(kPipeOut, content.data(), 64);
    EXPECT_EQ(taken.error, ERROR_SUCCESS);
    EXPECT_EQ(taken.transferred, 64u);
    const Csw csw = status();
    EXPECT_EQ(csw.tag, 13u);
    EXPECT_EQ(csw.residue, 64u);
    EXPECT_EQ(csw.status, 1);
    EXPECT_EQ(memory(address, 32), tail);
    expectExchangeWorks(14);
}

// 12 bytes can't hold the 13-byte wrapper. The refusal must neither halt the pipe nor use up the
// wrapper, so the second read still finds tag 21.
TEST_F(BulkOnlyExchange, CswReadWithTooSmallBufferIsRefusedAndStaysPending) {
    const Cdb setTemperature = setTemperatureCdb(20);
    ASSERT_EQ(send(cbw(21, 0, kOut, setTemperature)).error, ERROR_SUCCESS);
    uint8_t small[12];
    EXPECT_EQ(face.read(kPipeIn, small, sizeof small).error, ERROR_INSUFFICIENT_BUFFER);
    EXPECT_FALSE(face.halted(kPipeIn));
    // A larger buffer still gets exactly the 13-byte wrapper.
    uint8_t large[64];
    const Result r = face.read(kPipeIn, large, sizeof large);
    EXPECT_EQ(r.error, ERROR_SUCCESS);
    EXPECT_EQ(r.transferred, 13u);
    EXPECT_EQ(le32(large + 4), 21u);
}

// Each case drives the device into a protocol error; the named pipes must be
// halted, refuse every transfer until cleared, and a normal exchange must work
// once they are.
struct ProtocolCase {
    const char* name;
    // Performs the whole sequence and returns the result of the offending transfer; earlier steps
    // are checked inside the lambda.
    std::function<Result(Peer&)> provoke;
    // Both flags give the exact state expected after the error, so a pipe marked false must not be
    // halted.
    bool outHalted;
    bool inHalted;
};

// Starts from a valid wrapper and applies one change, so that change alone can be the reason for a
// refusal.
Bytes corrupted(const std::function<void(Bytes&)>& change) {
    Bytes b = cbw(5, 112, kIn, kSystemInfoCdb);
    change(b);
    return b;
}

// The table shows the pattern: unexpected bytes on OUT halt OUT, a read out of turn halts IN, and
// a malformed wrapper halts both.
const ProtocolCase kProtocolCases[] = {
    {"ReadBeforeAnyCbw",
     [](Peer& f) {
         uint8_t b[13];
         return f.face.read(kPipeIn, b, 13);
     },
     false, true},
    {"DataOutNotAnnouncedByDataInCbw",
     [](Peer& f) {
         EXPECT_EQ(f.send(cbw(5, 112, kIn, kSystemInfoCdb)).error, ERROR_SUCCESS);
         return f.send(Bytes(16, 0xAB));
     },
     true, false},
    {"DataOutAfterNoDataCbw",
     [](Peer& f) {
         const Cdb cdb = setTemperatureCdb(30);
         EXPECT_EQ(f.send(cbw(5, 0, kOut, cdb)).error, ERROR_SUCCESS);
         return f.send(Bytes(4, 0));
     },
     true, false},
    {"DataOutBeyondAnnouncedLength",
     [](Peer& f) {
         EXPECT_EQ(f.send(cbw(5, 16, kOut, memoryCdb(0x82, f.controller->imageBufferBase(), 16))).error, ERROR_SUCCESS);
         // One byte more than the 16 announced. The whole transfer is refused; the memory check in
         // the test below would catch the first 16 bytes being written.
         return f.send(Bytes(17, 0xEE));
     },
     true, false},
    {"ReadDuringDataOutStage",
     [](Peer& f) {
         EXPECT_EQ(f.send(cbw(5, 16, kOut, memoryCdb(0x82, f.controller->imageBufferBase(), 16))).error, ERROR_SUCCESS);
         uint8_t b[16];
         return f.face.read(kPipeIn, b, 16);
     },
     false, true},
    {"NewCbwWhileCswPending",
     [](Peer& f) {
         const Cdb cdb = setTemperatureCdb(30);
         EXPECT_EQ(f.send(cbw(5, 0, kOut, cdb)).error, ERROR_SUCCESS);
         // The status for tag 5 hasn't been read, so the device doesn't accept another wrapper,
         // even a well-formed one.
         return f.send(cbw(6, 0, kOut, cdb));
     },
     true, false},
    {"CbwWrongSignature", [](Peer& f) { return f.send(corrupted([](Bytes& b) { b[3] = 'D'; })); }, true, true},
    {"CbwOneByteShort", [](Peer& f) { return f.send(corrupted([](Bytes& b) { b.pop_back(); })); }, true, true},
    {"CbwOneByteLong", [](Peer& f) { return f.send(corrupted([](Bytes& b) { b.push_back(0); })); }, true, true},
    {"CbwCdbLengthZero", [](Peer& f) { return f.send(corrupted([](Bytes& b) { b[14] = 0; })); }, true, true},
    {"CbwCdbLengthSeventeen", [](Peer& f) { return f.send(corrupted([](Bytes& b) { b[14] = 17; })); }, true, true},
};

TEST_F(BulkOnlyProtocol, EachErrorHaltsItsPipesUntilClearedThenExchangesWork) {
    for (const ProtocolCase& c : kProtocolCases) {
        SCOPED_TRACE(c.name);
        // A new peer for each case, separate from the fixture's own, so a halt or a half-finished
        // exchange can't leak into the next.
        Peer peer;
        const Bytes imageBefore = peer.memory(peer.controller->imageBufferBase(), 64);

        const Result r = c.provoke(peer);
        EXPECT_EQ(r.error, ERROR_GEN_FAILURE);
        EXPECT_EQ(peer.face.halted(kPipeOut), c.outHalted);
        EXPECT_EQ(peer.face.halted(kPipeIn), c.inHalted);

        // A halted pipe refuses everything, a valid CBW included.
        if (c.outHalted) {
            EXPECT_EQ(peer.send(cbw(40, 112, kIn, kSystemInfoCdb)).error, ERROR_GEN_FAILURE);
        }
        if (c.inHalted) {
            uint8_t b[512];
            EXPECT_EQ(peer.face.read(kPipeIn, b, sizeof b).error, ERROR_GEN_FAILURE);
        }
        // Checked again because the refused transfers themselves must not change the state of
        // either pipe.
        EXPECT_EQ(peer.face.halted(kPipeOut), c.outHalted);
        EXPECT_EQ(peer.face.halted(kPipeIn), c.inHalted);
        EXPECT_EQ(peer.memory(peer.controller->imageBufferBase(), 64), imageBefore)
            << "bytes of a broken exchange reached memory";

        // Both pipes are cleared whichever was halted: clearing a pipe that isn't halted also
        // returns true and does no harm to the next exchange.
        EXPECT_TRUE(peer.face.clearHalt(kPipeOut));
        EXPECT_TRUE(peer.face.clearHalt(kPipeIn));
        EXPECT_FALSE(peer.face.halted(kPipeOut));
        EXPECT_FALSE(peer.face.halted(kPipeIn));
        peer.expectExchangeWorks(41);
    }
}

// Clearing OUT leaves IN halted. The device then accepts a wrapper whose reply the host can't read
// until it clears IN as well.
TEST_F(BulkOnlyProtocol, InvalidCbwHaltsBothPipesEachNeedingItsOwnClear) {
    ASSERT_EQ(send(corrupted([](Bytes& b) { b[0] = 0; })).error, ERROR_GEN_FAILURE);
    EXPECT_TRUE(face.clearHalt(kPipeOut));
    EXPECT_TRUE(face.halted(kPipeIn));
    // OUT works again: the next CBW starts a fresh exchange, but IN still refuses.
    ASSERT_EQ(send(cbw(50, 112, kIn, kSystemInfoCdb)).error, ERROR_SUCCESS);
    uint8_t b[112];
    EXPECT_EQ(face.read(kPipeIn, b, 112).error, ERROR_GEN_FAILURE);
}

// Tries known pipes in the wrong direction as well as ids the face doesn't serve. The wrapper
// offered is valid, so the closing exchange with the same tag also shows that none of the refused
// writes was taken as a command.
TEST_F(BulkOnlyProtocol, WrongPipeIdsAreRefusedWithoutEffect) {
    const Bytes wrapper = cbw(60, 112, kIn, kSystemInfoCdb);
    EXPECT_EQ(face.write(kPipeIn, wrapper.data(), 31).error, ERROR_INVALID_PARAMETER);
    EXPECT_EQ(face.write(0x02, wrapper.data(), 31).error, ERROR_INVALID_PARAMETER);
    uint8_t b[13];
    EXPECT_EQ(face.read(kPipeOut, b, 13).error, ERROR_INVALID_PARAMETER);
    EXPECT_EQ(face.read(0x82, b, 13).error, ERROR_INVALID_PARAMETER);
    EXPECT_FALSE(face.clearHalt(0x02));
    EXPECT_FALSE(face.clearHalt(0x00));
    EXPECT_FALSE(face.halted(kPipeOut));
    EXPECT_FALSE(face.halted(kPipeIn));
    expectExchangeWorks(60);
}

TEST_F(BulkOnlyFaults, WrongCswTagForTheNextCswsOnly) {
    face.wrongCswTag(2);
    for (uint32_t tag : {100u, 101u, 102u}) {
        ASSERT_EQ(send(cbw(tag, 112, kIn, kSystemInfoCdb)).error, ERROR_SUCCESS);
        EXPECT_EQ(receive(112).size(), 112u);
        const Csw csw = status();
        EXPECT_EQ(csw.signature, sim::kCswSignature);
        // The faulty wrappers carry the tag plus one: 100 reads as 101 and 101 as 102, while the
        // third exchange gets its real tag, 102.
        EXPECT_EQ(csw.tag, tag == 102 ? tag : tag + 1) << tag;
        EXPECT_EQ(csw.status, 0);
    }
}

// Only the signature is spoiled. Tag and status stay correct, so a host that skips the signature
// check would accept this wrapper.
TEST_F(BulkOnlyFaults, WrongCswSignatureForTheNextCswOnly) {
    face.wrongCswSignature(1);
    ASSERT_EQ(send(cbw(110, 112, kIn, kSystemInfoCdb)).error, ERROR_SUCCESS);
    EXPECT_EQ(receive(112), controller->systemInfoReply());
    const Csw bad = status();
    EXPECT_NE(bad.signature, sim::kCswSignature);
    EXPECT_EQ(bad.tag, 110u);
    EXPECT_EQ(bad.status, 0);
    expectExchangeWorks(111);
}

TEST_F(BulkOnlyFaults, GivenStatusWrappersReplaceTheNextOnes) {
    // 14 bytes, one more than a status wrapper holds, so the first case also checks that the
    // excess 0xEE is cut off. Byte 12 is 1, which reports failure for a command that passed.
    const Bytes given = {'U', 'S', 'B', 'S', 1, 2, 3, 4, 5, 6, 7, 8, 1, 0xEE};
    struct Case {
        Bytes bytes;
        bool echoTag;
        Bytes expected; // what the host reads for tag 0x0A0B0C0D
    };
    // With echoTag set, bytes 4 to 7 are replaced by the exchange's tag, low byte first:
    // 0x0A0B0C0D becomes 0D 0C 0B 0A. The five-byte wrapper is too short for a whole tag and is
    // delivered unchanged. An empty one produces a successful read of 0 bytes.
    const Case cases[] = {
        {given, false, Bytes(given.begin(), given.begin() + 13)},
        {given, true, {'U', 'S', 'B', 'S', 0x0D, 0x0C, 0x0B, 0x0A, 5, 6, 7, 8, 1}},
        {Bytes(given.begin(), given.begin() + 5), true, Bytes(given.begin(), given.begin() + 5)},
        {{}, true, {}},
    };
    for (const Case& c : cases) {
        // The count of 2 matches the two rounds below; the exchange after them must get a genuine
        // status wrapper again.
        face.cswWith(2, c.bytes, c.echoTag);
        for (int round = 0; round < 2; ++round) {
            ASSERT_EQ(send(cbw(0x0A0B0C0D, 112, kIn, kSystemInfoCdb)).error, ERROR_SUCCESS);
            EXPECT_EQ(receive(112).size(), 112u);
            EXPECT_EQ(receive(13), c.expected) << c.bytes.size() << " bytes, round " << round;
        }
        expectExchangeWorks(5);
    }
}

TEST_F(BulkOnlyFaults, StallHaltsPipeAndVoidsTheExchange) {
    ASSERT_EQ(send(cbw(120, 112, kIn, kSystemInfoCdb)).error, ERROR_SUCCESS);
    // Only 64 of the 112 bytes are read, so the stall hits in the middle of the data stage and the
    // remaining 48 bytes are dropped.
    EXPECT_EQ(receive(64).size(), 64u);
    face.stall(kPipeIn);
    EXPECT_TRUE(face.halted(kPipeIn));
    EXPECT_FALSE(face.halted(kPipeOut));
    uint8_t b[64];
    EXPECT_EQ(face.read(kPipeIn, b, 64).error, ERROR_GEN_FAILURE);
    EXPECT_EQ(face.read(kPipeIn, b, 64).error, ERROR_GEN_FAILURE);

    // Once cleared, the device waits for a new CBW: the stalled stage is gone.
    EXPECT_TRUE(face.clearHalt(kPipeIn));
    expectExchangeWorks(121);

    // This time the stall comes while the device is idle, and it is the next wrapper that gets
    // refused.
    face.stall(kPipeOut);
    EXPECT_EQ(send(cbw(122, 112, kIn, kSystemInfoCdb)).error, ERROR_GEN_FAILURE);
    EXPECT_TRUE(face.clearHalt(kPipeOut));
    expectExchangeWorks(123);
}

TEST_F(BulkOnlyFaults, FailedTransfersHaveNoEffectOnEitherPipe) {
    const uint32_t address = controller->imageBufferBase();
    const Bytes content = pattern(1000, 0x11);
    ASSERT_TRUE(controller->writeMemory(address, content.data(), 1000));
    const uint64_t commandsBefore = controller->counters().commands;

    // The count is shared by both pipes: the write uses one failure and the read the other.
    // Without the planned failure, that read would come before any command and halt IN.
    face.failNextTransfers(2, ERROR_SEM_TIMEOUT);
    const Bytes wrapper = cbw(130, 1000, kIn, memoryCdb(0x81, address, 1000));
    EXPECT_EQ(send(wrapper).error, ERROR_SEM_TIMEOUT);
    uint8_t b[512];
    EXPECT_EQ(face.read(kPipeIn, b, 512).error, ERROR_SEM_TIMEOUT) << "a failed read must not be a protocol error";
    EXPECT_FALSE(face.halted(kPipeIn));
    EXPECT_EQ(controller->counters().commands, commandsBefore) << "a failed CBW ran its command";

    ASSERT_EQ(send(wrapper).error, ERROR_SUCCESS);
    // The error code is the same one a halted pipe returns, so only halted() can tell the two
    // apart.
    face.failNextTransfers(1, ERROR_GEN_FAILURE);
    EXPECT_EQ(face.read(kPipeIn, b, 512).error, ERROR_GEN_FAILURE);
    EXPECT_FALSE(face.halted(kPipeIn)) << "a failed transfer is not a stall";
    // The retried read gets the same bytes: nothing of the stage was lost.
    Bytes all = receive(512);
    const Bytes rest = receive(512);
    all.insert(all.end(), rest.begin(), rest.end());
    EXPECT_EQ(all, content);
    const Csw csw = status();
    EXPECT_EQ(csw.tag, 130u);
    EXPECT_EQ(csw.status, 0);
    // Exactly one more command: neither the failed wrapper nor the repeated read ran it again.
    EXPECT_EQ(controller->counters().commands, commandsBefore + 1);
}

TEST_F(BulkOnlyFaults, PlannedControllerFailureFailsTheCbwWrite) {
    // The failure is planned for sub-command 0x80, not for a transfer. A data-in command runs
    // while its wrapper is being written, so the error surfaces there and not in the data or
    // status stage.
    controller->failNext(0x80, 1, ERROR_GEN_FAILURE);
    const Bytes wrapper = cbw(140, 112, kIn, kSystemInfoCdb);
    EXPECT_EQ(send(wrapper).error, ERROR_GEN_FAILURE);
    EXPECT_FALSE(face.halted(kPipeOut));
    EXPECT_FALSE(face.halted(kPipeIn));
    // The CBW was not taken: the device is idle and the same CBW now runs.
    ASSERT_EQ(send(wrapper).error, ERROR_SUCCESS);
    EXPECT_EQ(receive(112), controller->systemInfoReply());
    EXPECT_EQ(status().tag, 140u);
}

// For a data-out command, too, the planned failure is reported on the wrapper, before any data is
// accepted. The host must not go on to the data stage.
TEST_F(BulkOnlyFaults, PlannedFailureBeforeDataOutStageLeavesMemory) {
    const uint32_t address = controller->imageBufferBase();
    const Bytes before = memory(address, 16);
    controller->failNext(0x82, 1, ERROR_SEM_TIMEOUT);
    EXPECT_EQ(send(cbw(141, 16, kOut, memoryCdb(0x82, address, 16))).error, ERROR_SEM_TIMEOUT);
    // Without an accepted CBW, data bytes are a protocol error, not memory content.
    EXPECT_EQ(send(Bytes(16, 0x99)).error, ERROR_GEN_FAILURE);
    EXPECT_EQ(memory(address, 16), before);
}

TEST_F(BulkOnlyFaults, RemovedDeviceFailsEveryTransfer) {
    ASSERT_EQ(send(cbw(150, 112, kIn, kSystemInfoCdb)).error, ERROR_SUCCESS);
    // Removed after the wrapper was accepted, so the reply that was due is lost and the read fails
    // as well.
    controller->removeNow();
    uint8_t b[112];
    EXPECT_EQ(face.read(kPipeIn, b, 112).error, sim::kGoneUsbError);
    EXPECT_EQ(send(cbw(151, 112, kIn, kSystemInfoCdb)).error, sim::kGoneUsbError);
    EXPECT_EQ(send(Bytes(3, 0)).error, sim::kGoneUsbError) << "gone before any protocol check";
    EXPECT_FALSE(face.halted(kPipeOut));
}

TEST_F(BulkOnlyFaults, DeviceVanishingAtACommandFailsThatCbw) {
    // The count starts at this call: the first exchange uses command 1 and completes, the second
    // wrapper brings command 2 and loses the device.
    controller->removeAtCommand(2);
    expectExchangeWorks(155);
    EXPECT_EQ(send(cbw(156, 112, kIn, kSystemInfoCdb)).error, sim::kGoneUsbError);
    EXPECT_TRUE(controller->removed());
}

// For 1000 bytes that means four transfers, 31 + 512 + 488 + 13 = 1044 bytes in all, and one
// command. Without data only the two wrappers remain, 44 bytes.
TEST_F(BulkOnlyBus, OneExchangeIsAccountedAsCbwDataAndCsw) {
    struct Case {
        const char* name;
        uint32_t length;
        uint32_t transfers; // CBW, data pieces of 512, CSW
    };
    const Case cases[] = {{"NoData", 0, 2}, {"SystemInfo", 112, 3}, {"TwoPackets", 1000, 4}};
    const uint32_t address = controller->imageBufferBase();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Cdb cdb = memoryCdb(0x81, address, uint16_t(c.length));
        if (c.length == 0) {
            cdb = setTemperatureCdb(25);
        } else if (c.length == 112) {
            cdb = kSystemInfoCdb;
        }
        // The bus object is shared by the whole process and keeps counting across tests, so only
        // differences between two snapshots mean anything.
        const sim::BusCounters before = sim::Bus::shared().counters();
        ASSERT_EQ(send(cbw(160, c.length, c.length ? kIn : kOut, cdb)).error, ERROR_SUCCESS);
        for (uint32_t left = c.length; left > 0;)
            left -= uint32_t(receive(512).size());
        EXPECT_EQ(status().status, 0);
        const sim::BusCounters after = sim::Bus::shared().counters();
        EXPECT_EQ(after.transfers - before.transfers, c.transfers);
        EXPECT_EQ(after.bytes - before.bytes, 31u + c.length + 13u);
        EXPECT_EQ(after.commands - before.commands, 1u);
        EXPECT_GT(after.modelledNanos, before.modelledNanos);
    }
}

// Covers two kinds of refusal: a malformed wrapper, and a valid one whose command is planned to
// fail. The halts left by the first have to be cleared, or the second would be refused for the
// halt and never reach the planned failure.
TEST_F(BulkOnlyBus, RefusedCbwStartsNoCommand) {
    const sim::BusCounters before = sim::Bus::shared().counters();
    EXPECT_EQ(send(corrupted([](Bytes& b) { b[1] = 0; })).error, ERROR_GEN_FAILURE);
    controller->failNext(0x80, 1, ERROR_GEN_FAILURE);
    face.clearHalt(kPipeOut);
    face.clearHalt(kPipeIn);
    EXPECT_EQ(send(cbw(170, 112, kIn, kSystemInfoCdb)).error, ERROR_GEN_FAILURE);
    const sim::BusCounters after = sim::Bus::shared().counters();
    EXPECT_EQ(after.commands, before.commands);
    EXPECT_EQ(after.bytes, before.bytes) << "refused wrappers moved no bytes";
}

// ---- transfers the host queued

using BulkOnlyQueue = BulkOnlyFixture;

// Returns a fixed point in time, counted from the call. The short default suits waits that are
// expected to run out; waits that should succeed pass 1000, which costs nothing extra when the
// transfer completes early.
std::chrono::steady_clock::time_point soon(int milliseconds = 20) {
    return std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
}

TEST_F(BulkOnlyQueue, ReadQueuedDuringDataOutWaitsForTheStatusWrapper) {
    const uint32_t address = controller->imageBufferBase();
    ASSERT_EQ(send(cbw(40, 600, kOut, memoryCdb(0x82, address, 600))).error, ERROR_SUCCESS);
    // The pending read fills this buffer when it completes, so it has to outlive the transfer.
    uint8_t csw[13] = {};
    auto status = face.submit(kPipeIn, csw, 13);
    ASSERT_FALSE(status->refused());
    EXPECT_FALSE(status->wait(soon())) << "NAKed while data-out bytes are due";
    EXPECT_FALSE(face.halted(kPipeIn)) << "no protocol error, as a read made then would be";
    const Bytes data = pattern(600, 3);
    // The 600 bytes go out as 512 + 88. After the first piece the command is still incomplete, so
    // the queued read has to keep waiting.
    ASSERT_EQ(send(Bytes(data.begin(), data.begin() + 512)).error, ERROR_SUCCESS);
    EXPECT_FALSE(status->completed());
    ASSERT_EQ(send(Bytes(data.begin() + 512, data.end())).error, ERROR_SUCCESS);
    ASSERT_TRUE(status->wait(soon(1000)));
    EXPECT_EQ(status->result().transferred, 13u);
    EXPECT_EQ(le32(csw + 4), 40u);
    EXPECT_EQ(csw[12], 0);
    EXPECT_EQ(memory(address, 600), data);
}

// A read can end in two ways without data: cancelled by the host, or expired after its own 15 ms
// limit. Each has its own error code, and neither may halt the pipe or disturb the 16-byte data
// stage still due.
TEST_F(BulkOnlyQueue, CancelledOrTimedOutReadHasNoEffect) {
    ASSERT_EQ(send(cbw(41, 16, kOut, memoryCdb(0x82, controller->imageBufferBase(), 16))).error, ERROR_SUCCESS);
    uint8_t csw[13] = {};
    auto cancelled = face.submit(kPipeIn, csw, 13);
    cancelled->cancel();
    ASSERT_TRUE(cancelled->completed());
    EXPECT_EQ(cancelled->result().error, ERROR_OPERATION_ABORTED);
    auto late = face.submit(kPipeIn, csw, 13, std::chrono::milliseconds(15));
    ASSERT_TRUE(late->wait(soon(1000)));
    EXPECT_EQ(late->result().error, ERROR_SEM_TIMEOUT);
    EXPECT_FALSE(face.halted(kPipeIn));
    // The device is still in the exchange the wrapper started.
    ASSERT_EQ(send(Bytes(16, 0x42)).error, ERROR_SUCCESS);
    EXPECT_EQ(status().tag, 41u);
    expectExchangeWorks(42);
}

TEST_F(BulkOnlyQueue, QueuedReadMeetsAStallAVanishedDeviceAndWaitedReadsBehindIt) {
    uint8_t csw[13] = {};
    auto stalled = face.submit(kPipeIn, csw, 13);
    EXPECT_FALSE(stalled->completed()) << "nothing to send before a command: NAKed";
    face.stall(kPipeIn);
    ASSERT_TRUE(stalled->wait(soon(1000)));
    EXPECT_EQ(stalled->result().error, ERROR_GEN_FAILURE);
    // Needed before the next queued read, since the stall leaves the pipe halted after the waiting
    // transfer has failed.
    face.clearHalt(kPipeIn);

    // A read made and waited for queues behind the one waiting already.
    ASSERT_EQ(send(cbw(43, 16, kOut, memoryCdb(0x82, controller->imageBufferBase(), 16))).error, ERROR_SUCCESS);
    auto first = face.submit(kPipeIn, csw, 13);
    ASSERT_EQ(send(Bytes(16, 0x24)).error, ERROR_SUCCESS);
    ASSERT_TRUE(first->wait(soon(1000)));
    EXPECT_EQ(le32(csw + 4), 43u);

    auto gone = face.submit(kPipeIn, csw, 13);
    controller->removeNow();
    ASSERT_TRUE(gone->wait(soon(1000))) << "a detached controller is noticed";
    EXPECT_EQ(gone->result().error, sim::kGoneUsbError);
    // With the controller already gone the transfer is refused at submission, unlike the one
    // above, which was queued first and failed later.
    EXPECT_TRUE(face.submit(kPipeIn, csw, 13)->refused());
}

// On the bus a read queued behind a data stage goes on the wire right after
// it and shares its completion latency; the wire itself is no faster.
TEST_F(BulkOnlyQueue, QueuedReadSharesTheLatencyOfTheStageAheadOfIt) {
    // The switch acts on the shared bus, so the destructor turns timing off on each way out,
    // including the early return of a failed ASSERT. Otherwise later tests would run with it on.
    struct TimingOn {
        TimingOn() { sim::Bus::shared().setTimingEnabled(true); }
        ~TimingOn() { sim::Bus::shared().setTimingEnabled(false); }
    } timing;
    face.recordTransfers(true);
    const uint32_t address = controller->imageBufferBase();
    // 64512 is 126 full packets of 512 bytes and still fits the command's 16-bit length field.
    const Bytes data = pattern(64512, 9);
    const sim::BusCounters before = sim::Bus::shared().counters();
    ASSERT_EQ(send(cbw(44, 64512, kOut, memoryCdb(0x82, address, 64512))).error, ERROR_SUCCESS);
    auto out = face.submit(kPipeOut, const_cast<uint8_t*>(data.data()), 64512);
    uint8_t csw[13] = {};
    // Has to be submitted before the wait on the data stage; only a read already queued behind
    // that stage can share its latency.
    auto status = face.submit(kPipeIn, csw, 13);
    ASSERT_TRUE(out->wait(soon(1000)));
    ASSERT_TRUE(status->wait(soon(1000)));
    const sim::BusCounters after = sim::Bus::shared().counters();
    const auto record = face.transfers();
    // One entry per transfer, in order: command wrapper, data stage, status wrapper.
    ASSERT_EQ(record.size(), 3u);
    // A transfer's end includes the overhead that follows its last packet. Taking that off the
    // data stage's end gives the moment the wire became free.
    EXPECT_EQ(record[2].start, record[1].end - sim::kTransferOverhead) << "its packets follow the stage's at once";
    EXPECT_EQ(record[2].end - record[1].end, sim::Bus::wireTime(13));
    EXPECT_EQ(after.wireNanos - before.wireNanos,
              uint64_t((sim::Bus::wireTime(31) + sim::Bus::wireTime(64512) + sim::Bus::wireTime(13)).count()));
    // Three transfers but only two overheads: one for the command wrapper and one shared by the
    // data stage and the status read.
    EXPECT_EQ(after.modelledNanos - before.modelledNanos,
              after.wireNanos - before.wireNanos + uint64_t(2 * sim::kTransferOverhead.count()));
    EXPECT_EQ(memory(address, 64512), data);
}

} // namespace
