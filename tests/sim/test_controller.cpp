/*
 * Drives a simulated display controller through raw command blocks and checks what comes back over
 * the wire and what state it leaves behind. A test builds a 16-byte style command with vendor(),
 * optionally packs big-endian parameter words with block(), and sends them with in(), out() or
 * run(); it then compares the reply with the simulator's own view of its memory, flash, registers,
 * picture or update log. The controllers are local to their tests, so order between tests does not
 * matter, but steps within a test often build on the state left by earlier ones. The bus counters
 * are shared by the process and are therefore compared as differences. The PNG tests decode the
 * written file independently and compare pixels.
 */
#include "sim/Bus.h"
#include "sim/Controller.h"
#include "tests/sim/SimHelpers.h"
#include "tests/support/Tempdir.h"

#include <gtest/gtest.h>

#include <zlib.h>

#include <cstring>
#include <fstream>

using namespace simtest;
using sim::Direction;
using sim::VirtualController;

namespace {

// Fields other than the size keep their defaults. Tests that need more, such as colour or grey
// levels, change the returned copy before constructing the controller from it.
sim::ControllerConfig small(int w = 64, int h = 8) {
    sim::ControllerConfig config;
    config.width = w;
    config.height = h;
    return config;
}

// Uses EXPECT because gtest's ASSERT macros only work in functions returning void. A failed read
// is therefore recorded as a test failure, but a vector is still returned to the caller.
std::vector<uint8_t> memorySnapshot(const VirtualController& c) {
    std::vector<uint8_t> all(c.memorySize());
    EXPECT_TRUE(c.readMemory(c.memoryBase(), all.data(), c.memorySize()));
    return all;
}

// Decodes the PNGs the controller writes (8-bit grey or RGB, no filter).
struct Png {
    // Pixels are stored row by row from the top with channels bytes each and no filter bytes. A
    // default Png, with zero sizes and no pixels, is how readPng reports a file it could not
    // decode.
    int width = 0, height = 0, channels = 0;
    std::vector<uint8_t> pixels;
};
// Walks the chunks, checks each CRC, joins the compressed data and inflates it in one go. Failures
// come back as an empty or mismatching Png, which the caller's size and pixel comparisons then
// catch.
Png readPng(const std::string& path) {
    std::vector<uint8_t> file = TempDir::read(path);
    Png png;
    if (file.size() < 8 || std::memcmp(file.data(), "\x89PNG\r\n\x1A\n", 8) != 0)
        return png;
    std::vector<uint8_t> packed;
    // Chunks start after the 8-byte signature. Each has 4 bytes of length, 4 of type, the body and
    // 4 of CRC, so 12 bytes is the smallest possible chunk. A 13-byte IHDR body takes 25 bytes and
    // puts the next chunk at offset 33.
    for (size_t at = 8; at + 12 <= file.size();) {
        uint32_t length = be32(&file[at]);
        std::string type(reinterpret_cast<const char*>(&file[at + 4]), 4);
        const uint8_t* body = &file[at + 8];
        // A PNG CRC covers the type and the body but not the length field, hence the start at
        // offset 4 and the extra 4 bytes.
        uint32_t crc = static_cast<uint32_t>(crc32(0, &file[at + 4], length + 4));
        EXPECT_EQ(crc, be32(body + length)) << type;
        if (type == "IHDR") {
            png.width = int(be32(body));
            png.height = int(be32(body + 4));
            // Byte 9 of IHDR is the colour type. Type 2 is RGB; every other type is treated here
            // as one grey channel.
            png.channels = body[9] == 2 ? 3 : 1;
        } else if (type == "IDAT") {
            // A PNG may split one compressed stream over several IDAT chunks, so the pieces must
            // be joined in file order before inflating.
            packed.insert(packed.end(), body, body + length);
        }
        at += 12 + length;
    }
    // Each row carries one filter byte in front of its pixels. A 40 x 6 grey picture thus inflates
    // to 41 x 6 = 246 bytes, and the stream must yield exactly that many.
    std::vector<uint8_t> raw(size_t(png.width * png.channels + 1) * png.height);
    uLongf rawSize = raw.size();
    if (uncompress(raw.data(), &rawSize, packed.data(), packed.size()) != Z_OK || rawSize != raw.size())
        return Png{};
    // The + 1 at the start of each range drops the filter byte. For a 40-pixel grey picture, row 1
    // is taken from raw bytes 42 to 81.
    for (int y = 0; y < png.height; ++y)
        png.pixels.insert(png.pixels.end(), raw.begin() + y * (png.width * png.channels + 1) + 1,
                          raw.begin() + (y + 1) * (png.width * png.channels + 1));
    return png;
}

} // namespace

TEST(Controller, SystemInformationReplyIsBigEndian) {
    sim::ControllerConfig config = small(1872, 1404);
    config.a2ModeIndex = 4;
    config.multiPanelIndex = 0x00200140;
    config.lotNumber = 0x12345678;
    VirtualController c(config);
    // The filler makes bytes that the controller leaves unwritten visible. Without it, the check
    // below for a zero tail would pass on a buffer that was never filled.
    std::vector<uint8_t> reply(112, 0xEE);
    auto result = in(c, vendor(0x80, 0x52374B32, 0), reply);
    ASSERT_TRUE(result.ok());
    EXPECT_EQ(result.transferred, 112u);

    // The host reads each word big-endian; the signature word then holds the
    // characters in memory order.
    EXPECT_EQ(std::string(reply.begin() + 8, reply.begin() + 12), "2K7R");
    // Offsets are in bytes from the start of the reply. The expected values come from the
    // configuration or from the controller's own accessors, so the buffer addresses may move
    // without breaking this table.
    struct Row {
        size_t offset;
        uint32_t value;
    } rows[] = {{12, 0x00010002},          {16, 1872}, {20, 1404},       {24, c.updateBufferBase()},
                {28, c.imageBufferBase()}, {80, 4},    {84, 0x00200140}, {92, 0x12345678}};
    for (const Row& row : rows)
        EXPECT_EQ(be32(&reply[row.offset]), row.value) << "offset " << row.offset;
    EXPECT_EQ(std::vector<uint8_t>(reply.begin() + 96, reply.end()), std::vector<uint8_t>(16, 0));
    // 1888 is 1872 rounded up to a multiple of 32 (58.5 becomes 59 x 32). The update buffer
    // therefore needs room for a full panel at the rounded width before the image buffer may
    // begin.
    EXPECT_GE(c.imageBufferBase(), c.updateBufferBase() + 1888u * 1404u) << "buffers do not overlap";

    config.signature = "R7K6";
    VirtualController c6(config);
    ASSERT_TRUE(in(c6, vendor(0x80), reply).ok());
    EXPECT_EQ(std::string(reply.begin() + 8, reply.begin() + 12), "6K7R");
}

TEST(Controller, MemoryReadsBackWhatWasWritten) {
    VirtualController c(small());
    const uint32_t end = c.memoryBase() + c.memorySize();
    // The rows touch both edges of memory. The one ending exactly at end catches a bounds check
    // that is off by one and refuses the last valid byte.
    struct Row {
        const char* name;
        uint32_t address;
        uint32_t length;
    } rows[] = {{"start", c.memoryBase(), 16},
                {"image buffer", c.imageBufferBase(), 1000},
                {"last bytes", end - 64, 64},
                {"largest phase", c.imageBufferBase(), 64512}};
    for (const Row& row : rows) {
        std::vector<uint8_t> data(row.length);
        // The step of 13 repeats only after 256 bytes, and adding the length gives each row a
        // different start value. Two rows write to the same address, so data left over from the
        // earlier one cannot satisfy the later comparison.
        for (size_t i = 0; i < data.size(); ++i)
            data[i] = uint8_t(i * 13 + row.length);
        ASSERT_TRUE(out(c, vendor(0x82, row.address, row.length), data).ok()) << row.name;
        std::vector<uint8_t> back(row.length);
        auto result = in(c, vendor(0x81, row.address, row.length), back);
        ASSERT_TRUE(result.ok()) << row.name;
        EXPECT_EQ(result.transferred, row.length) << row.name;
        EXPECT_EQ(back, data) << row.name;
    }
}

TEST(Controller, RegistersOfEachWidth) {
    VirtualController c(small());
    // The rows must run in this order, because all of them write to the same register and each
    // stored value builds on the previous one. A narrow write replaces only the low-order bytes:
    // 0x1234 over 0x11223344 leaves 0x11221234, and 0xAB then leaves 0x112212AB.
    struct Row {
        uint32_t width;
        uint32_t written;
        std::vector<uint8_t> bytes; // what a read of that width returns
        uint32_t stored;            // the whole register afterwards
    } rows[] = {{4, 0x11223344, {0x11, 0x22, 0x33, 0x44}, 0x11223344},
                {2, 0x1234, {0x12, 0x34}, 0x11221234},
                {1, 0xAB, {0xAB}, 0x112212AB}};
    const uint32_t address = 0x18001000;
    for (const Row& row : rows) {
        std::vector<uint8_t> value(row.width);
        // Sends the most significant byte first. For width 2 and 0x1234 the shifts are 8 and 0,
        // giving 0x12, 0x34.
        for (uint32_t i = 0; i < row.width; ++i)
            value[i] = uint8_t(row.written >> (8 * (row.width - 1 - i)));
        ASSERT_TRUE(out(c, vendor(0x84, address, row.width), value).ok()) << row.width;
        std::vector<uint8_t> back(row.width);
        ASSERT_TRUE(in(c, vendor(0x83, address, row.width), back).ok()) << row.width;
        EXPECT_EQ(back, row.bytes) << row.width;
        EXPECT_EQ(c.reg(address), row.stored) << row.width;
    }
    // The buffer matches the requested length, so the refusal can only be about the width itself.
    std::vector<uint8_t> three(3);
    EXPECT_FALSE(in(c, vendor(0x83, address, 3), three).ok()) << "widths are 1, 2 or 4";

    // Power-on values the library relies on.
    EXPECT_EQ(c.reg(sim::kRegPitchValue), 64u);
    // With these bits clear the pitch register is not in force. The one-bit rendering test sets
    // them together with a pitch value.
    EXPECT_EQ(c.reg(sim::kRegPitchControl) & sim::kPitchBits, 0u);
    EXPECT_EQ(c.reg(sim::kRegDefaultGrey), 0xFF00u);
}

// Being busy is counted in polls, not in time, so the results are exact: each read of the status
// register uses up one busy answer. The two signatures keep their status at different addresses,
// and both must behave alike.
TEST(Controller, StatusRegisterAnswersBusyWhileUpdating) {
    for (const char* signature : {"R7K2", "R7K6"}) {
        sim::ControllerConfig config = small();
        config.signature = signature;
        config.busyPollsPerUpdate = 2;
        VirtualController c(config);
        const uint32_t status = std::string(signature) == "R7K6" ? 0x180013D8 : 0x18001224;
        auto poll = [&] {
            std::vector<uint8_t> v(4);
            EXPECT_TRUE(in(c, vendor(0x83, status, 4), v).ok());
            return be32(v.data());
        };
        EXPECT_EQ(poll(), 0u) << signature;
        // The seven words are source address, mode, x, y, width, height and engine. With
        // busyPollsPerUpdate at 2, the next two polls report busy and the third reports idle.
        ASSERT_TRUE(out(c, vendor(0x94), block({c.imageBufferBase(), 2, 0, 0, 64, 8, 1})).ok());
        EXPECT_EQ(poll(), 0x7FFFu) << signature;
        EXPECT_EQ(poll(), 0x7FFFu) << signature;
        EXPECT_EQ(poll(), 0u) << signature;
        // Makes the register busy without any display command, here for a single poll.
        c.statusBusyFor(1);
        EXPECT_EQ(poll(), 0x7FFFu) << signature;
        EXPECT_EQ(poll(), 0u) << signature;
    }
}

TEST(Controller, FlashEraseProgramAndReadBack) {
    VirtualController c(small());
    const uint32_t staging = c.imageBufferBase();
    std::vector<uint8_t> image(0x8000);
    // Mixing in the higher index bits gives each 256-byte stretch its own content: byte 0 is 0
    // while byte 256 is 2. A plain counter would hide a block copied to the wrong place.
    for (size_t i = 0; i < image.size(); ++i)
        image[i] = uint8_t(i ^ (i >> 7));
    ASSERT_TRUE(c.writeMemory(staging, image.data(), uint32_t(image.size())));

    // Program the second write unit of sector 1 from controller memory.
    const uint32_t at = 0x20000 + 0x8000;
    // The words are flash address, controller memory address and length. Command 0x97 below takes
    // them in the same order but copies the other way.
    ASSERT_TRUE(out(c, vendor(0x98), block({at, staging, 0x8000})).ok());
    std::vector<uint8_t> flash(0x8000);
    ASSERT_TRUE(c.readFlash(at, flash.data(), 0x8000));
    EXPECT_EQ(flash, image);

    // Programming over programmed flash can only clear bits.
    std::vector<uint8_t> ones(0x8000, 0x0F);
    ASSERT_TRUE(c.writeMemory(staging, ones.data(), 0x8000));
    ASSERT_TRUE(out(c, vendor(0x98), block({at, staging, 0x8000})).ok());
    ASSERT_TRUE(c.readFlash(at, flash.data(), 0x8000));
    // image[1] is 0x01, so combining it with 0x0F leaves 0x01. A program step that simply
    // overwrote the flash would give 0x0F.
    EXPECT_EQ(flash[1], image[1] & 0x0F);

    // Read back through controller memory.
    ASSERT_TRUE(out(c, vendor(0x97), block({0x20000, staging, 0x10000})).ok());
    std::vector<uint8_t> back(0x10000);
    ASSERT_TRUE(c.readMemory(staging, back.data(), 0x10000));
    // The read starts at the sector, 0x8000 bytes before the programmed unit, so the first half is
    // still blank and byte 1 of the image appears at 0x8001.
    EXPECT_EQ(std::vector<uint8_t>(back.begin(), back.begin() + 0x8000), std::vector<uint8_t>(0x8000, 0xFF));
    EXPECT_EQ(back[0x8001], image[1] & 0x0F);

    // Erasing the sector sets it to 0xFF and leaves its neighbours alone.
    ASSERT_TRUE(c.writeFlashRaw(0x1FFFF, "\x00", 1));
    ASSERT_TRUE(c.writeFlashRaw(0x40000, "\x00", 1));
    ASSERT_TRUE(out(c, vendor(0x96), block({0x20000, 0x20000})).ok());
    ASSERT_TRUE(c.readFlash(0x20000, back.data(), 0x10000));
    EXPECT_EQ(back, std::vector<uint8_t>(0x10000, 0xFF));
    uint8_t edge[2];
    c.readFlash(0x1FFFF, edge, 1);
    c.readFlash(0x40000, edge + 1, 1);
    EXPECT_EQ(edge[0], 0);
    EXPECT_EQ(edge[1], 0);
}

TEST(Controller, TemperaturePmicScenarioAndLines) {
    VirtualController c(small());
    // Byte 7 selects set or get and byte 8 carries the value as a signed byte: 0xF6 is 246 - 256 =
    // -10. The set sends no data, while the get leaves both bytes zero and reads one byte back.
    Cdb set = vendor(0xA4);
    set[7] = 1;
    set[8] = 0xF6;
    ASSERT_TRUE(out(c, set, {}).ok());
    EXPECT_EQ(c.temperature(), -10);
    std::vector<uint8_t> t(1);
    Cdb get = vendor(0xA4);
    ASSERT_TRUE(in(c, get, t).ok());
    EXPECT_EQ(t[0], 0xF6);

    Cdb pmic = vendor(0xA3);
    // Bytes 7 and 8 form a big-endian value, 0x01F4 = 500. Between the two calls only byte 11
    // changes, and that alone switches pmicOn().
    pmic[7] = 0x01;
    pmic[8] = 0xF4;
    pmic[10] = 1;
    pmic[11] = 1;
    ASSERT_TRUE(out(c, pmic, {}).ok());
    EXPECT_TRUE(c.pmicOn());
    EXPECT_EQ(c.pmicValue(), 500);
    pmic[11] = 0;
    ASSERT_TRUE(out(c, pmic, {}).ok());
    EXPECT_FALSE(c.pmicOn());

    Cdb scenario = vendor(0xA6);
    // Byte 2 chooses set (1) or get (0), with the mode in byte 3 and the sub-mode in byte 4. The
    // get below deliberately carries a different sub-mode, 9, to show that it is ignored and the
    // stored 3 is returned.
    scenario[2] = 1;
    scenario[3] = 7;
    scenario[4] = 3;
    std::vector<uint8_t> reply(4);
    ASSERT_TRUE(in(c, scenario, reply).ok());
    EXPECT_EQ(reply, (std::vector<uint8_t>{1, 7, 3, 0}));
    scenario[2] = 0;
    scenario[4] = 9;
    ASSERT_TRUE(in(c, scenario, reply).ok());
    EXPECT_EQ(reply[2], 3) << "a get does not change the sub-mode";

    // The first two words end up in the last two fields of the recorded line, and the other four
    // fill the fields in order. The six words take only 24 bytes, so the payload is padded to the
    // 64 bytes the command is sent with.
    std::vector<uint8_t> line = block({6, 5, 1, 2, 3, 4});
    line.resize(64);
    ASSERT_TRUE(out(c, vendor(0x8F), line).ok());
    ASSERT_EQ(c.drawLines().size(), 1u);
    auto l = c.drawLines()[0];
    EXPECT_EQ(std::vector<int>({l.a1, l.a2, l.a3, l.a4, l.a5, l.a6}), std::vector<int>({1, 2, 3, 4, 5, 6}));
}

TEST(Controller, ColourAlgorithmBusyThenSuccess) {
    sim::ControllerConfig config = small(16, 4);
    config.colour = true;
    VirtualController c(config);
    // Sends one colour sub-command with its parameters in bytes 8 to 15. In the reply, byte 0 is
    // the busy status, byte 1 is 1 on success, and bytes 4 to 7 hold a big-endian result where
    // there is one.
    auto colour = [&](uint8_t sub, std::vector<uint8_t> params = std::vector<uint8_t>(8, 0)) {
        Cdb cdb = vendor(0xAE);
        cdb[2] = sub;
        cdb[4] = 1;
        std::copy(params.begin(), params.end(), cdb.begin() + 8);
        std::vector<uint8_t> reply(8, 0xEE);
        EXPECT_TRUE(in(c, cdb, reply).ok());
        return reply;
    };
    // The first two requests are answered as busy and the third gets through. This is why the same
    // sub-command is sent three times before its result is read.
    c.colourBusyFor(2);
    EXPECT_EQ(colour(8)[0], 1);
    EXPECT_EQ(colour(8)[0], 1);
    auto size = colour(8);
    EXPECT_EQ(size[0], 0);
    EXPECT_EQ(size[1], 1);
    // The size covers a whole panel at two bytes per RGB565 pixel: 16 x 4 x 2 = 128.
    EXPECT_EQ(be32(&size[4]), 16u * 4 * 2);
    auto address = colour(7);
    EXPECT_EQ(address[1], 1);
    EXPECT_EQ(be32(&address[4]), c.colourBufferBase());
    EXPECT_GE(c.colourBufferBase(), c.imageBufferBase() + 0x20000);

    // Two pure colours, RGB565 high byte first, transformed into rows 1-2.
    std::vector<uint8_t> rgb565;
    for (int i = 0; i < 32; ++i) {
        // The first 16 pixels are pure red and the next 16 pure green, which makes one panel row
        // each.
        uint16_t v = i < 16 ? 0xF800 : 0x07E0;
        rgb565.push_back(uint8_t(v >> 8));
        rgb565.push_back(uint8_t(v));
    }
    ASSERT_TRUE(c.writeMemory(c.colourBufferBase(), rgb565.data(), 64));
    // The parameters are four big-endian 16-bit values: x 0, y 1, width 16, height 2. Source row 0
    // therefore lands on panel row 1. The later call with y 3 would need rows 3 and 4, but the
    // panel ends at row 3.
    EXPECT_EQ(colour(9, {0, 0, 0, 1, 0, 16, 0, 2})[1], 1);
    ASSERT_TRUE(c.hasColourPicture());
    auto picture = c.colourPicture();
    auto pixel = [&](int x, int y) {
        return std::vector<uint8_t>(picture.begin() + (y * 16 + x) * 3, picture.begin() + (y * 16 + x) * 3 + 3);
    };
    EXPECT_EQ(pixel(3, 1), (std::vector<uint8_t>{255, 0, 0}));
    EXPECT_EQ(pixel(3, 2), (std::vector<uint8_t>{0, 255, 0}));
    EXPECT_EQ(pixel(3, 0), (std::vector<uint8_t>{255, 255, 255})) << "rows outside keep the white panel";
    EXPECT_EQ(colour(9, {0, 0, 0, 3, 0, 16, 0, 2})[1], 0) << "a rectangle past the panel fails";

    VirtualController grey(small());
    auto none = [&] {
        Cdb cdb = vendor(0xAE);
        cdb[2] = 8;
        std::vector<uint8_t> reply(8, 0xEE);
        EXPECT_TRUE(in(grey, cdb, reply).ok());
        return reply;
    }();
    EXPECT_EQ(none, std::vector<uint8_t>(8, 0)) << "no colour algorithm: status 0";
}

TEST(Controller, RendersAnEightBitPattern) {
    VirtualController c(small(40, 6));
    std::vector<uint8_t> image(40 * 6);
    // Only index 73 (x 33, row 1) gives 0xFF, and it lies outside the updated rectangle. Each
    // pixel inside therefore differs from the untouched white panel, so a skipped pixel cannot
    // pass.
    for (size_t i = 0; i < image.size(); ++i)
        image[i] = uint8_t(i * 7);
    ASSERT_TRUE(out(c, vendor(0xA5, c.imageBufferBase(), uint32_t(image.size())), image).ok());
    // The address is that of the whole image, not of the rectangle's first pixel. The controller
    // finds the source of (x, y) at y x 40 + x, so the pixels keep their place.
    ASSERT_TRUE(out(c, vendor(0x94), block({c.imageBufferBase(), 2, 8, 1, 16, 3, 0})).ok());

    auto picture = c.picture();
    for (int y = 0; y < 6; ++y)
        for (int x = 0; x < 40; ++x) {
            bool inside = x >= 8 && x < 24 && y >= 1 && y < 4;
            ASSERT_EQ(picture[y * 40 + x], inside ? image[y * 40 + x] : 0xFF) << x << "," << y;
        }
    ASSERT_EQ(c.updates().size(), 1u);
    auto u = c.updates()[0];
    EXPECT_EQ(std::vector<int>({int(u.mode), u.x, u.y, u.width, u.height, int(u.engine), u.oneBit}),
              std::vector<int>({2, 8, 1, 16, 3, 0, 0}));
}

TEST(Controller, RendersOneBitRowsAtTheFirmwarePitch) {
    // 40 pixels: not a multiple of 32, so rows lie ceil(40/32) x 4 = 8 bytes apart.
    VirtualController c(small(40, 3));
    // Both settings are needed: the control bits turn the custom pitch on, and the value gives it
    // in 4-byte units, so 2 means 8 bytes per row.
    c.setReg(sim::kRegPitchControl, c.reg(sim::kRegPitchControl) | sim::kPitchBits);
    c.setReg(sim::kRegPitchValue, 2);
    // 40 pixels use 5 bytes. The 0xEE bytes are padding that must never show, and a wrong pitch
    // would pull them or the wrong row into the picture.
    const uint8_t rows[3][8] = {{0x01, 0x80, 0xFF, 0x00, 0xA5, 0xEE, 0xEE, 0xEE},
                                {0xFE, 0x7F, 0x00, 0xFF, 0x5A, 0xEE, 0xEE, 0xEE},
                                {0x0F, 0xF0, 0x33, 0xCC, 0x81, 0xEE, 0xEE, 0xEE}};
    ASSERT_TRUE(c.writeMemory(c.imageBufferBase(), rows, sizeof(rows)));
    ASSERT_TRUE(out(c, vendor(0x94), block({c.imageBufferBase(), 6, 0, 0, 40, 3, 1})).ok());
    auto picture = c.picture();
    for (int y = 0; y < 3; ++y)
        for (int x = 0; x < 40; ++x) {
            uint8_t expected = (rows[y][x / 8] >> (x % 8)) & 1 ? 0xFF : 0x00; // bit 0 is the leftmost
            ASSERT_EQ(picture[y * 40 + x], expected) << x << "," << y;
        }
    // Literal checks of the bit order, independent of the formula above: 0x01 lights only pixel 0
    // of its byte, and 0x80 in the second byte lights pixel 15.
    EXPECT_EQ(picture[0], 0xFF);
    EXPECT_EQ(picture[1], 0x00);
    EXPECT_EQ(picture[15], 0xFF);
    EXPECT_TRUE(c.updates().back().oneBit);
}

TEST(Controller, LoadImageAreaPlacesRows) {
    VirtualController c(small(10, 5));
    // The words are address, x 3, y 2, width 4 and height 2, followed directly by the 4 x 2 = 8
    // pixel bytes.
    std::vector<uint8_t> command = block({c.imageBufferBase(), 3, 2, 4, 2});
    for (uint8_t v = 1; v <= 8; ++v)
        command.push_back(v);
    ASSERT_TRUE(out(c, vendor(0xA2), command).ok());
    std::vector<uint8_t> image(50);
    ASSERT_TRUE(c.readMemory(c.imageBufferBase(), image.data(), 50));
    // With rows 10 bytes apart, the first lands at 2 x 10 + 3 = 23 and the second at 33. The bytes
    // on either side, 22 and 27, must keep their initial zero.
    EXPECT_EQ(std::vector<uint8_t>(image.begin() + 23, image.begin() + 27), (std::vector<uint8_t>{1, 2, 3, 4}));
    EXPECT_EQ(std::vector<uint8_t>(image.begin() + 33, image.begin() + 37), (std::vector<uint8_t>{5, 6, 7, 8}));
    EXPECT_EQ(image[22], 0);
    EXPECT_EQ(image[27], 0);
}

TEST(Controller, MalformedCommandsAreRefusedWithoutTouchingMemory) {
    VirtualController c(small());
    const uint32_t img = c.imageBufferBase(), end = c.memoryBase() + c.memorySize();
    std::vector<uint8_t> pattern(c.memorySize());
    // A varied, non-zero fill makes a partial or stray write show up in the comparison at the end.
    for (size_t i = 0; i < pattern.size(); ++i)
        pattern[i] = uint8_t(i * 31 + 7);
    ASSERT_TRUE(c.writeMemory(c.memoryBase(), pattern.data(), uint32_t(pattern.size())));

    struct Row {
        const char* name;
        Cdb cdb;
        Direction direction;
        std::vector<uint8_t> data;
        DWORD error;
    };
    // Most rows break one rule while keeping the rest valid. The write at 0xFFFFFFFC is the subtle
    // one: adding 8 in 32 bits wraps to 4, so a check on the wrapped sum would see a small end
    // address. The display row at x 60 with width 8 reaches 68 on a 64-pixel panel.
    std::vector<Row> rows = {
        {"unknown sub-command", vendor(0x8B), Direction::None, {}, ERROR_BAD_COMMAND},
        {"unknown opcode",
         [] {
             Cdb x{};
             x[0] = 0x28;
             return x;
         }(),
         Direction::In, std::vector<uint8_t>(512), ERROR_BAD_COMMAND},
        {"system info as out", vendor(0x80), Direction::Out, std::vector<uint8_t>(112), ERROR_INVALID_PARAMETER},
        {"system info short", vendor(0x80), Direction::In, std::vector<uint8_t>(100), ERROR_INVALID_PARAMETER},
        {"read below memory", vendor(0x81, c.memoryBase() - 4, 8), Direction::In, std::vector<uint8_t>(8),
         ERROR_INVALID_PARAMETER},
        {"read across the end", vendor(0x81, end - 4, 8), Direction::In, std::vector<uint8_t>(8),
         ERROR_INVALID_PARAMETER},
        {"write across the end", vendor(0x82, end - 4, 8), Direction::Out, std::vector<uint8_t>(8),
         ERROR_INVALID_PARAMETER},
        {"write near 4 GiB", vendor(0x82, 0xFFFFFFFC, 8), Direction::Out, std::vector<uint8_t>(8),
         ERROR_INVALID_PARAMETER},
        {"write as in", vendor(0x82, img, 8), Direction::In, std::vector<uint8_t>(8), ERROR_INVALID_PARAMETER},
        {"length differs from cdb", vendor(0x82, img, 16), Direction::Out, std::vector<uint8_t>(8),
         ERROR_INVALID_PARAMETER},
        {"phase above 64512", vendor(0x82, img, 0), Direction::Out, std::vector<uint8_t>(65536),
         ERROR_INVALID_PARAMETER},
        {"fast load across the end", vendor(0xA5, end - 2, 4), Direction::Out, std::vector<uint8_t>(4),
         ERROR_INVALID_PARAMETER},
        {"display short block", vendor(0x94), Direction::Out, std::vector<uint8_t>(24), ERROR_INVALID_PARAMETER},
        {"display past the panel", vendor(0x94), Direction::Out, block({img, 2, 60, 0, 8, 8, 0}),
         ERROR_INVALID_PARAMETER},
        {"display negative", vendor(0x94), Direction::Out, block({img, 2, 0xFFFFFFF0, 0, 8, 8, 0}),
         ERROR_INVALID_PARAMETER},
        {"display source past memory", vendor(0x94), Direction::Out, block({end - 16, 2, 0, 0, 64, 8, 0}),
         ERROR_INVALID_PARAMETER},
        {"image area count mismatch", vendor(0xA2), Direction::Out, block({img, 0, 0, 4, 4, 0}),
         ERROR_INVALID_PARAMETER},
        {"image area past the panel", vendor(0xA2), Direction::Out,
         [&] {
             auto b = block({img, 62, 0, 4, 1});
             // 20 bytes of words plus 4 pixels is the right length for a 4 x 1 area. That leaves
             // the position, 62 + 4 = 66, as the only error.
             b.resize(24);
             return b;
         }(),
         ERROR_INVALID_PARAMETER},
        {"erase misaligned", vendor(0x96), Direction::Out, block({0x1000, 0x20000}), ERROR_INVALID_PARAMETER},
        {"erase past flash", vendor(0x96), Direction::Out, block({0x3E0000, 0x40000}), ERROR_INVALID_PARAMETER},
        {"flash read into nowhere", vendor(0x97), Direction::Out, block({0, end - 8, 64}), ERROR_INVALID_PARAMETER},
        {"flash program past flash", vendor(0x98), Direction::Out, block({0x3FFFF0, img, 64}), ERROR_INVALID_PARAMETER},
        {"temperature get as out", vendor(0xA4), Direction::Out, std::vector<uint8_t>(1), ERROR_INVALID_PARAMETER},
        {"colour wrong length", vendor(0xAE), Direction::In, std::vector<uint8_t>(4), ERROR_INVALID_PARAMETER},
        {"draw line short", vendor(0x8F), Direction::Out, std::vector<uint8_t>(60), ERROR_INVALID_PARAMETER},
        {"pmic with data", vendor(0xA3), Direction::Out, std::vector<uint8_t>(4), ERROR_INVALID_PARAMETER},
        {"batch read before naming", vendor(0x86, 0, 8), Direction::In, std::vector<uint8_t>(8),
         ERROR_INVALID_PARAMETER},
        {"inquiry as out",
         [] {
             Cdb x{};
             x[0] = 0x12;
             return x;
         }(),
         Direction::Out, std::vector<uint8_t>(36), ERROR_INVALID_PARAMETER},
    };
    for (Row& row : rows) {
        auto result = run(c, row.cdb, row.direction, row.data);
        EXPECT_EQ(result.error, row.error) << row.name;
        EXPECT_EQ(result.transferred, 0u) << row.name;
    }
    // One comparison after the loop covers all the rows, because they ran on the same controller.
    // The update list and the blank flash are checked likewise, so a refused command must leave no
    // trace anywhere.
    EXPECT_EQ(memorySnapshot(c), pattern);
    EXPECT_TRUE(c.updates().empty());
    std::vector<uint8_t> flash(sim::kFlashSize);
    ASSERT_TRUE(c.readFlash(0, flash.data(), sim::kFlashSize));
    EXPECT_EQ(flash, std::vector<uint8_t>(sim::kFlashSize, 0xFF));
}

TEST(Controller, InquiryIdentity) {
    VirtualController c(small());
    Cdb cdb{};
    cdb[0] = 0x12;
    cdb[4] = 0x24;
    std::vector<uint8_t> reply(40, 0xEE);
    auto result = in(c, cdb, reply);
    ASSERT_TRUE(result.ok());
    // Byte 4 of the command asks for 0x24 = 36 bytes, yet the transfer count follows the 40-byte
    // buffer.
    EXPECT_EQ(result.transferred, 40u);
    // In a standard SCSI inquiry reply this bit marks a removable medium. The text below it is
    // three space-padded fields of 8, 16 and 4 characters.
    EXPECT_EQ(reply[1] & 0x80, 0x80);
    EXPECT_EQ(std::string(reply.begin() + 8, reply.begin() + 36), "Generic Storage RamDisc 1.00");
}

TEST(Controller, FaultsOnDemand) {
    VirtualController c(small());
    std::vector<uint8_t> info(112);
    // Two failures are queued for this one opcode. The other command sent between them must
    // neither fail nor use one up.
    c.failNext(0x80, 2, ERROR_GEN_FAILURE);
    EXPECT_EQ(in(c, vendor(0x80), info).error, DWORD(ERROR_GEN_FAILURE));
    std::vector<uint8_t> t(1);
    EXPECT_TRUE(in(c, vendor(0xA4), t).ok()) << "other commands are not affected";
    EXPECT_EQ(in(c, vendor(0x80), info).error, DWORD(ERROR_GEN_FAILURE));
    EXPECT_TRUE(in(c, vendor(0x80), info).ok());

    for (DWORD code : {2u, 6u, 22u, 31u, 55u}) {
        c.failNext(0xA4, 1, code);
        EXPECT_EQ(in(c, vendor(0xA4), t).error, code);
    }

    // All planned failures have been used by now, so taking one reports success, and the command
    // that follows runs normally.
    EXPECT_EQ(c.takePlannedFailure(0xA4), DWORD(ERROR_SUCCESS));
    EXPECT_TRUE(in(c, vendor(0xA4), t).ok()) << "an admitted command runs";

    // The count starts with the next command: the first still works and the second finds the
    // device gone. Removal is permanent and applies to every opcode.
    c.removeAtCommand(2);
    EXPECT_TRUE(in(c, vendor(0xA4), t).ok());
    EXPECT_FALSE(c.removed());
    EXPECT_EQ(in(c, vendor(0xA4), t).error, sim::kGoneVolumeError);
    EXPECT_TRUE(c.removed());
    EXPECT_EQ(in(c, vendor(0x80), info).error, sim::kGoneVolumeError) << "every later request fails";
}

TEST(Controller, ScsiFaceCountsTheTransfersOfAMassStorageExchange) {
    VirtualController c(small());
    // Earlier tests may already have added to these shared counters, so only the difference across
    // one command is meaningful.
    auto before = sim::Bus::shared().counters();
    std::vector<uint8_t> info(112);
    Cdb cdb = vendor(0x80);
    ASSERT_TRUE(c.scsi(cdb.data(), Direction::In, info.data(), 112).ok());
    auto after = sim::Bus::shared().counters();
    EXPECT_EQ(after.commands - before.commands, 1u);
    EXPECT_EQ(after.transfers - before.transfers, 3u);
    // USB mass storage wraps the data in a 31-byte command block and a 13-byte status block, which
    // makes three transfers and 156 bytes for a 112-byte reply.
    EXPECT_EQ(after.bytes - before.bytes, 31u + 112 + 13);
    EXPECT_EQ(
        after.modelledNanos - before.modelledNanos,
        uint64_t((sim::Bus::transferCost(31) + sim::Bus::transferCost(112) + sim::Bus::transferCost(13)).count()));
    EXPECT_EQ(sim::Bus::transferCost(512 * 13).count(), 250000) << "13 packets fill one microframe";
}

TEST(Controller, SavesThePictureAsPng) {
    TempDir dir;
    VirtualController c(small(40, 6));
    std::vector<uint8_t> image(240);
    for (size_t i = 0; i < image.size(); ++i)
        image[i] = uint8_t(i);
    ASSERT_TRUE(c.writeMemory(c.imageBufferBase(), image.data(), 240));
    // Must come before the display command, because the update itself writes the file. The test
    // reads it straight afterwards without waiting.
    c.setPngOutput(dir.file("panel.png"), true);
    ASSERT_TRUE(out(c, vendor(0x94), block({c.imageBufferBase(), 2, 0, 0, 40, 6, 0})).ok());
    Png png = readPng(dir.file("panel.png"));
    EXPECT_EQ(png.width, 40);
    EXPECT_EQ(png.height, 6);
    EXPECT_EQ(png.channels, 1);
    // No grey levels are configured here, so the file holds the panel bytes unchanged. The next
    // test covers the mapped case.
    EXPECT_EQ(png.pixels, image);

    EXPECT_TRUE(c.savePng(dir.file("copy.png")));
    EXPECT_EQ(readPng(dir.file("copy.png")).pixels, image);
    // A folder that does not exist is reported through the return value.
    EXPECT_FALSE(c.savePng(dir.file("no/such/folder/x.png")));
}

TEST(Controller, GlassWithAGreyRampShowsEachCodeAsItsLevel) {
    TempDir dir;
    sim::ControllerConfig config = small(32, 2);
    // Not a straight line: a wrong index or no rounding shows.
    config.greyLevels = {10, 12, 30, 31, 60, 70, 90, 100, 120, 140, 160, 180, 200, 215, 230, 240};
    VirtualController c(config);
    std::vector<uint8_t> image(64);
    // Steps of 4 from 0 to 252 reach all sixteen codes and include values on both sides of each
    // rounding boundary.
    for (size_t i = 0; i < image.size(); ++i)
        image[i] = uint8_t(i * 4);
    ASSERT_TRUE(c.writeMemory(c.imageBufferBase(), image.data(), 64));
    c.setPngOutput(dir.file("panel.png"), true);
    ASSERT_TRUE(out(c, vendor(0x94), block({c.imageBufferBase(), 2, 0, 0, 32, 2, 0})).ok());
    const Png png = readPng(dir.file("panel.png"));
    ASSERT_EQ(png.pixels.size(), image.size());
    for (size_t i = 0; i < image.size(); ++i) {
        // Adding 8 before dividing rounds to the nearest code: byte 8 gives 16 / 17 = 0, while
        // byte 12 gives 20 / 17 = 1 and so shows level 12. Plain truncation would leave byte 12 at
        // code 0.
        const int code = (image[i] + 8) / 17; // the nearest of 0, 17, ..., 255
        ASSERT_EQ(png.pixels[i], config.greyLevels[size_t(code)]) << "byte " << int(image[i]);
    }
    // The grey levels affect only the saved image. picture() still returns the raw bytes, so other
    // checks do not depend on the configured ramp.
    EXPECT_EQ(c.picture(), image) << "the panel keeps the bytes it was sent";
}
