// The command interpreter: every command is checked for its direction and
// data length before it touches the model, and every address range is
// checked against the model before a byte moves.
#include "sim/Controller.h"

#include <algorithm>
#include <cstring>

namespace sim {

namespace {

// Decodes one command block at a time: run branches on the opcode in byte 0, then on the
// sub-command in byte 6, and hands the data buffer to the method for that command. Numeric
// parameters travel big-endian, either in the CDB or at the head of the data. The methods share
// the model's registers, memory, flash and panel state, so some commands build on earlier ones:
// 0x85 must name registers before 0x86 or 0x87 can use them, and 0x94 draws whatever was loaded
// into memory before it. A refusal reports zero bytes moved.
constexpr uint8_t kOpVendor = 0xFE;
constexpr uint8_t kOpInquiry = 0x12;

// Windows codes for what a device refuses: a command it does not know, and
// a known command with a bad field, length or address.
const Result kUnknownCommand{ERROR_BAD_COMMAND, 0};
const Result kBadRequest{ERROR_INVALID_PARAMETER, 0};

// The casts come before the shifts because p[0] would otherwise be promoted to a signed int, and a
// byte of 0x80 or more shifted by 24 would not fit it.
uint32_t be32(const uint8_t* p) {
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}
uint16_t be16(const uint8_t* p) {
    return static_cast<uint16_t>((p[0] << 8) | p[1]);
}
// Writes the low bytes of value, highest first: 0x11223344 with bytes 2 gives 33 44. The count
// must not exceed 4, since a larger one would shift a 32-bit value by 32 or more.
void putBe(uint8_t* p, uint32_t value, uint32_t bytes) {
    for (uint32_t i = 0; i < bytes; ++i)
        p[i] = static_cast<uint8_t>(value >> (8 * (bytes - 1 - i)));
}

bool isOut(Direction d) {
    return d == Direction::Out;
}
bool isIn(Direction d) {
    return d == Direction::In;
}
// A command without data may come with either "none" or "out".
bool noData(Direction d, uint32_t length) {
    return length == 0 && d != Direction::In;
}

Result done(uint32_t transferred) {
    return Result{ERROR_SUCCESS, transferred};
}

} // namespace

// The caller must supply a CDB of at least 16 bytes, because colourAlgorithm reads up to cdb[15].
// Byte 6 has a meaning only after the vendor opcode has matched.
Result VirtualController::run(const uint8_t* cdb, Direction direction, uint8_t* data, uint32_t length) {
    if (cdb[0] == kOpInquiry)
        return inquiry(direction, data, length);
    if (cdb[0] != kOpVendor)
        return kUnknownCommand;
    // Sub-command 0xA2 puts a 20-byte header before its pixels, so it alone may exceed
    // kMaxDataPhase, by exactly that header.
    if (length > kMaxDataPhase + 20 || (cdb[6] != 0xA2 && length > kMaxDataPhase))
        return kBadRequest;
    switch (cdb[6]) {
    case 0x80:
        return systemInfo(direction, data, length);
    case 0x81:
        return memoryAccess(cdb, true, direction, data, length);
    case 0x82:
        return memoryAccess(cdb, false, direction, data, length);
    case 0x83:
        return registerAccess(cdb, true, direction, data, length);
    case 0x84:
        return registerAccess(cdb, false, direction, data, length);
    case 0x85:
    case 0x86:
    case 0x87:
        // The length is stated twice, in CDB bytes 7 and 8 and by the transfer itself, and both
        // must agree. The field has 16 bits, so a batch holds at most 65532 bytes, or 16383
        // registers.
        if (be16(cdb + 7) != length)
            return kBadRequest;
        return registerBatch(cdb[6], direction, data, length);
    case 0x88: // mode change: the value rides in the CDB; the data is taken as given
        if (!isOut(direction) && !noData(direction, length))
            return kBadRequest;
        if (be16(cdb + 7) != length)
            return kBadRequest;
        modeValue_ = be32(cdb + 2);
        return done(length);
    case 0x89:
        return panelBus(cdb, false, direction, data, length);
    case 0x8A:
        return panelBus(cdb, true, direction, data, length);
    case 0x8F:
        return drawLine(direction, data, length);
    case 0x94:
        return displayArea(direction, data, length);
    case 0x96:
        return flashErase(direction, data, length);
    case 0x97:
        // Both flash transfers are Out commands, whichever way the bytes go: the data phase
        // carries only the 12-byte parameter block, and the content moves inside the controller
        // between its memory and its flash.
        return flashTransfer(false, direction, data, length);
    case 0x98:
        return flashTransfer(true, direction, data, length);
    case 0xA2:
        return loadImageArea(direction, data, length);
    case 0xA3:
        if (!noData(direction, length))
            return kBadRequest;
        // Bytes 7 and 8 hold the value here, not a length as in most other sub-commands, so they
        // must not be compared with length.
        pmicValue_ = be16(cdb + 7);
        pmicOn_ = cdb[11] != 0;
        return done(0);
    case 0xA4:
        return temperatureCommand(cdb, direction, data, length);
    case 0xA5:
        return fastLoad(cdb, direction, data, length);
    case 0xA6:
        return scenario(cdb, direction, data, length);
    case 0xAE:
        return colourAlgorithm(cdb, direction, data, length);
    default:
        return kUnknownCommand;
    }
}

// A reply set by replyWith, cut or padded to the length asked; false when none is set.
bool VirtualController::givenReply(uint8_t subCommand, uint8_t* data, uint32_t length) const {
    const auto it = replies_.find(subCommand);
    if (it == replies_.end())
        return false;
    // A set reply of 3 bytes asked for with length 8 gives those 3 bytes and 5 zeros; one of 20
    // bytes is cut to 8.
    const size_t n = std::min<size_t>(length, it->second.size());
    if (n)
        std::memcpy(data, it->second.data(), n);
    std::memset(data + n, 0, length - n);
    return true;
}

Result VirtualController::inquiry(Direction direction, uint8_t* data, uint32_t length) {
    if (!isIn(direction) || length == 0 || length > 255)
        return kBadRequest;
    // Inquiry has no sub-command, so its set reply is kept under key 0. Such a reply always fills
    // the whole length, while the built-in one below may stop short.
    if (givenReply(0, data, length))
        return done(length);
    uint8_t reply[40] = {};
    reply[0] = 0x00; // direct-access device
    reply[1] = 0x80; // removable medium
    reply[2] = 0x04;
    reply[3] = 0x02;
    // The additional-length byte counts what follows it: 40 - 5 = 35. It stays 35 even when the
    // caller asks for fewer bytes.
    reply[4] = sizeof(reply) - 5;
    std::memcpy(reply + 8, "Generic ", 8);
    std::memcpy(reply + 16, "Storage RamDisc ", 16);
    // The revision field has 4 bytes: a longer string is cut, and a shorter one leaves the zeros
    // from the initialiser.
    std::memcpy(reply + 32, config_.inquiryRevision.c_str(), std::min<size_t>(config_.inquiryRevision.size(), 4));
    // A request for 255 bytes moves 40 and reports 40; a request for 36 moves 36.
    const uint32_t n = length < sizeof(reply) ? length : sizeof(reply);
    std::memcpy(data, reply, n);
    return done(n);
}

Result VirtualController::systemInfo(Direction direction, uint8_t* data, uint32_t length) {
    if (!isIn(direction) || length != kSystemInfoLength)
        return kBadRequest;
    if (givenReply(0x80, data, length))
        return done(kSystemInfoLength);
    std::vector<uint8_t> reply = systemInfoReply();
    // The copy takes its size from the reply, so systemInfoReply must not return more than
    // kSystemInfoLength bytes, the only room checked above.
    std::memcpy(data, reply.data(), reply.size());
    return done(kSystemInfoLength);
}

Result VirtualController::memoryAccess(const uint8_t* cdb, bool read, Direction direction, uint8_t* data,
                                       uint32_t length) {
    const uint32_t address = be32(cdb + 2);
    if ((read ? !isIn(direction) : !isOut(direction)) || length == 0 || be16(cdb + 7) != length)
        return kBadRequest;
    if (!memoryRange(address, length))
        return kBadRequest;
    if (read)
        std::memcpy(data, mem(address), length);
    else
        std::memcpy(mem(address), data, length);
    return done(length);
}

Result VirtualController::registerAccess(const uint8_t* cdb, bool read, Direction direction, uint8_t* data,
                                         uint32_t length) {
    const uint32_t address = be32(cdb + 2);
    if ((read ? !isIn(direction) : !isOut(direction)) || be16(cdb + 7) != length)
        return kBadRequest;
    // Width 4 needs its own case in the mask below, because shifting a 32-bit 1 by 32 is
    // undefined. Width 2 gives 0xFFFF.
    if (length != 1 && length != 2 && length != 4)
        return kBadRequest;
    // A register access of width w moves the low w bytes, most significant first.
    const uint32_t mask = length == 4 ? 0xFFFFFFFFu : ((1u << (8 * length)) - 1);
    if (read) {
        putBe(data, regLocked(address) & mask, length);
    } else {
        uint32_t value = 0;
        for (uint32_t i = 0; i < length; ++i)
            value = (value << 8) | data[i];
        const uint32_t old = registers_.count(address) ? registers_[address] : 0;
        // A narrow write keeps the upper bits: with 0x11223344 stored, writing AB CD with length 2
        // leaves 0x1122ABCD. A register without an entry counts as 0.
        registers_[address] = (old & ~mask) | value;
    }
    return done(length);
}

Result VirtualController::registerBatch(uint8_t sub, Direction direction, uint8_t* data, uint32_t length) {
    // 0x85 names the registers of a batch, 0x86 reads them, 0x87 writes them.
    if (length == 0 || length % 4 != 0)
        return kBadRequest;
    const uint32_t count = length / 4;
    if (sub == 0x85) {
        if (!isOut(direction))
            return kBadRequest;
        // A new list replaces the old one. It stays in force after use, so the same batch can be
        // read or written repeatedly.
        batchAddresses_.clear();
        for (uint32_t i = 0; i < count; ++i)
            batchAddresses_.push_back(be32(data + 4 * i));
        return done(length);
    }
    // The count is at least 1 here, so a read or write before any 0x85 is refused along with one
    // of the wrong size.
    if (count != batchAddresses_.size())
        return kBadRequest;
    if (sub == 0x86) {
        if (!isIn(direction))
            return kBadRequest;
        for (uint32_t i = 0; i < count; ++i)
            putBe(data + 4 * i, regLocked(batchAddresses_[i]), 4);
    } else {
        if (!isOut(direction))
            return kBadRequest;
        // Values go by position in the list and replace all 32 bits. If an address was named
        // twice, its later value wins.
        for (uint32_t i = 0; i < count; ++i)
            registers_[batchAddresses_[i]] = be32(data + 4 * i);
    }
    return done(length);
}

Result VirtualController::panelBus(const uint8_t* cdb, bool read, Direction direction, uint8_t* data, uint32_t length) {
    // The panel's own bus: what was sent to an address reads back from it.
    const uint32_t address = be32(cdb + 2);
    if ((read ? !isIn(direction) : !isOut(direction)) || length == 0 || be16(cdb + 7) != length)
        return kBadRequest;
    // Looking up the address creates an empty entry if there is none, even for a read; this is why
    // the read below tests for empty.
    std::vector<uint8_t>& bytes = panelBus_[address];
    if (read) {
        std::memset(data, 0, length);
        if (!bytes.empty()) // an address never written reads as zeros
            std::memcpy(data, bytes.data(), std::min<size_t>(bytes.size(), length));
    } else {
        // A write replaces everything held at the address. After 4 bytes and then 2, a 4-byte read
        // returns the 2 new ones and two zeros.
        bytes.assign(data, data + length);
    }
    return done(length);
}

Result VirtualController::drawLine(Direction direction, const uint8_t* data, uint32_t length) {
    if (!isOut(direction) || length != 64)
        return kBadRequest;
    DrawLine line{};
    // The first 24 bytes fill the fields in the order a6, a5, a1, a2, a3, a4, which is not their
    // numeric order. The other 40 must be present but are not read.
    line.a6 = static_cast<int32_t>(be32(data));
    line.a5 = static_cast<int32_t>(be32(data + 4));
    line.a1 = static_cast<int32_t>(be32(data + 8));
    line.a2 = static_cast<int32_t>(be32(data + 12));
    line.a3 = static_cast<int32_t>(be32(data + 16));
    line.a4 = static_cast<int32_t>(be32(data + 20));
    drawLines_.push_back(line);
    return done(length);
}

Result VirtualController::displayArea(Direction direction, const uint8_t* data, uint32_t length) {
    if (!isOut(direction) || length != 28)
        return kBadRequest;
    UpdateRecord update{};
    update.address = be32(data);
    update.mode = be32(data + 4);
    // Position and size are taken as signed, so 0xFFFFFFFF becomes -1 and is refused by render
    // rather than passing as a huge offset.
    update.x = static_cast<int32_t>(be32(data + 8));
    update.y = static_cast<int32_t>(be32(data + 12));
    update.width = static_cast<int32_t>(be32(data + 16));
    update.height = static_cast<int32_t>(be32(data + 20));
    update.engine = be32(data + 24);
    // All bits of kPitchBits must be set; some of them alone still mean one byte per pixel. The
    // mode is sampled now, so the register has to be written before this command.
    update.oneBit = (regLocked(kRegPitchControl) & kPitchBits) == kPitchBits;
    // render makes all its checks before it draws, so a refused update leaves the picture and the
    // update history as they were.
    if (!render(update))
        return kBadRequest;
    return done(length);
}

Result VirtualController::flashErase(Direction direction, const uint8_t* data, uint32_t length) {
    if (!isOut(direction) || length != 8)
        return kBadRequest;
    const uint32_t address = be32(data);
    const uint32_t size = be32(data + 4);
    // The end is computed in 64 bits: address 0xFFFF0000 plus size 0x10000 would wrap to 0 in 32
    // bits and pass the limit.
    if (size == 0 || address % kFlashSectorSize != 0 || size % kFlashSectorSize != 0 ||
        uint64_t(address) + size > kFlashSize)
        return kBadRequest;
    std::memset(flashData() + address, 0xFF, size);
    // While the counter lasts, an erase reports success but leaves a zero byte in the middle of
    // its range. A caller notices only by reading the flash back.
    if (eraseLeavesByte_ > 0) {
        --eraseLeavesByte_;
        flashData()[address + size / 2] = 0x00;
    }
    return done(length);
}

Result VirtualController::flashTransfer(bool toFlash, Direction direction, const uint8_t* data, uint32_t length) {
    if (!isOut(direction) || length != 12)
        return kBadRequest;
    const uint32_t flashAddress = be32(data);
    const uint32_t memoryAddress = be32(data + 4);
    const uint32_t count = be32(data + 8);
    if (uint64_t(flashAddress) + count > kFlashSize || !memoryRange(memoryAddress, count))
        return kBadRequest;
    if (toFlash) {
        // Programming can only clear bits: unerased flash keeps its zeros.
        const uint8_t* from = mem(memoryAddress);
        // With 0xF0 in flash, programming 0x3C leaves 0x30. Only a byte erased to 0xFF takes any
        // new value exactly.
        uint8_t* to = flashData() + flashAddress;
        for (uint32_t i = 0; i < count; ++i)
            to[i] &= from[i];
    } else {
        copyFromFlash(mem(memoryAddress), flashAddress, count);
        // Skips are used up first: with 2 skips and 1 corruption, the third non-empty transfer has
        // its first byte altered and the fourth does not. The change is made in memory, not in
        // flash, so repeating the transfer can give the right bytes.
        if (corruptFlashSkip_ > 0) {
            --corruptFlashSkip_;
        } else if (corruptFlashReads_ > 0 && count > 0) {
            --corruptFlashReads_;
            *mem(memoryAddress) ^= 0x5A;
        }
    }
    return done(length);
}

Result VirtualController::loadImageArea(Direction direction, const uint8_t* data, uint32_t length) {
    if (!isOut(direction) || length < 20)
        return kBadRequest;
    const uint32_t address = be32(data);
    const uint32_t x = be32(data + 4), y = be32(data + 8), w = be32(data + 12), h = be32(data + 16);
    const uint64_t pixels = uint64_t(w) * h;
    const auto panelW = static_cast<uint32_t>(config_.width), panelH = static_cast<uint32_t>(config_.height);
    // Refusing h == 0 here also keeps y + h - 1 below from wrapping when y is 0.
    if (w == 0 || h == 0 || pixels != length - 20 || uint64_t(x) + w > panelW || uint64_t(y) + h > panelH)
        return kBadRequest;
    // Rows land at their place in a panel-wide image, one byte per pixel.
    const uint64_t first = uint64_t(address) + uint64_t(y) * panelW + x;
    // The span runs from the first pixel to one past the last, gaps included. On a 100-wide panel
    // with address 0, x 10, y 2, w 5 and h 3, it runs from 210 to 415: 205 bytes for 15 pixels.
    const uint64_t last = uint64_t(address) + uint64_t(y + h - 1) * panelW + x + w;
    if (first > 0xFFFFFFFFu || last > 0xFFFFFFFFu ||
        !memoryRange(static_cast<uint32_t>(first), static_cast<uint32_t>(last - first)))
        return kBadRequest;
    // Rows are packed in the data but panelW apart in memory: in that example, data offsets 20, 25
    // and 30 go to 210, 310 and 410. The pixels between them stay untouched.
    for (uint32_t r = 0; r < h; ++r)
        std::memcpy(mem(static_cast<uint32_t>(first + uint64_t(r) * panelW)), data + 20 + uint64_t(r) * w, w);
    return done(length);
}

Result VirtualController::fastLoad(const uint8_t* cdb, Direction direction, const uint8_t* data, uint32_t length) {
    const uint32_t address = be32(cdb + 2);
    if (!isOut(direction) || length == 0 || be16(cdb + 7) != length || !memoryRange(address, length))
        return kBadRequest;
    std::memcpy(mem(address), data, length);
    return done(length);
}

Result VirtualController::temperatureCommand(const uint8_t* cdb, Direction direction, uint8_t* data, uint32_t length) {
    // Byte 7 selects the action: 1 sets the temperature from byte 8 without data, 0 reads it back
    // as one byte.
    if (cdb[7] == 1) {
        if (!noData(direction, length))
            return kBadRequest;
        // The byte is signed: 0xF6 is stored as -10 and reads back as 0xF6.
        temperature_ = static_cast<int8_t>(cdb[8]);
        return done(0);
    }
    if (cdb[7] != 0 || !isIn(direction) || length != 1)
        return kBadRequest;
    data[0] = static_cast<uint8_t>(temperature_);
    return done(1);
}

Result VirtualController::scenario(const uint8_t* cdb, Direction direction, uint8_t* data, uint32_t length) {
    if (!isIn(direction) || length != 4 || cdb[3] != 7)
        return kBadRequest;
    // Any other value in byte 2 changes nothing and just reports the current sub-mode.
    if (cdb[2] == 1)
        scenarioSubMode_ = cdb[4];
    // Reply: accepted, the scenario group, the sub-mode now in force.
    data[0] = 1;
    data[1] = 7;
    data[2] = scenarioSubMode_;
    data[3] = 0;
    return done(4);
}

Result VirtualController::colourAlgorithm(const uint8_t* cdb, Direction direction, uint8_t* data, uint32_t length) {
    if (!isIn(direction) || length != 8)
        return kBadRequest;
    std::memset(data, 0, 8);
    // Each query while busy lowers the counter and answers 1 in byte 0 without doing what was
    // asked, so the caller must send the command again.
    if (colourBusy_ > 0) {
        --colourBusy_;
        data[0] = 1;
        return done(8);
    }
    if (!config_.colour)
        return done(8); // status 0: no colour algorithm on this controller
    switch (cdb[2]) {
    case 7:
        putBe(data + 4, colourBase_, 4);
        data[1] = 1;
        break;
    case 8:
        putBe(data + 4, config_.colourBufferSize, 4);
        data[1] = 1;
        break;
    case 9:
        // The rectangle is x, y, width and height in CDB bytes 8 to 15. One that does not fit
        // still completes the command, with byte 1 left at 0. After a success, the next update
        // that render accepts keeps the colour instead of painting grey over it.
        data[1] = colourTransform(be16(cdb + 8), be16(cdb + 10), be16(cdb + 12), be16(cdb + 14)) ? 1 : 0;
        break;
    default:
        break;
    }
    return done(8);
}

} // namespace sim
