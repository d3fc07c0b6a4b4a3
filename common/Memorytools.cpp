/*
 * Turns a memory block into text rows of 16 bytes, hex on the left and characters on the right,
 * and appends them to a string list. That list is the caller's or else a shared default, held in
 * an atomic pointer so one thread may set it while another dumps.
 */
#include "common/Memorytools.h"

#include "common/Mytools.h"

#include "platform/Platform.h"

#include <cstdio>

std::atomic<TStrings*> TDumpTools::flpOutputStrings{nullptr};

namespace {
// The bar is character 70, in line with the header and the rows: 18 for the head, 2 colons, 16 x 3
// for the hex and a blank come before it.
const std::string kSeparator = std::string(69, '=') + "|" + std::string(17, '=');
}

void TDumpTools::SetOutputStrings(TStrings* lines) {
    flpOutputStrings = lines;
}

void TDumpTools::DumpMemoryToStringsByByte(const std::string& title, const void* memory, uint32_t size,
                                           TStrings* lines) {
    if (!lines)
        lines = flpOutputStrings.load();
    if (!lines || !memory || size == 0)
        return;
    const auto* bytes = static_cast<const uint8_t*>(memory);
    const auto base = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(memory));
    char head[32];

    MTAddLogLine(lines, std::string(87, '='));
    if (!title.empty())
        MTAddLogLine(lines, title);
    // The heading reads address(size), the rows below offset(address); addresses keep only their
    // low 32 bits.
    snprintf(head, sizeof(head), "%08X(%08X)", base, size);
    char header[128];
    snprintf(header, sizeof(header), "%18s:: 00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F | 0123456789ABCDEF", head);
    MTAddLogLine(lines, header);
    MTAddLogLine(lines, kSeparator);

    static const char kHex[] = "0123456789ABCDEF";
    const platform::MessagePump pump = platform::messagePump();
    for (uint32_t offset = 0; offset < size; offset += 16) {
        const uint32_t count = size - offset < 16 ? size - offset : 16;
        // A full row takes 20 + 48 + 2 + 16 = 86 characters.
        char line[96];
        int n = snprintf(line, sizeof(line), "%08X(%08X)::", offset, base + offset);
        for (uint32_t i = 0; i < 16; ++i) {
            line[n++] = ' ';
            // Missing bytes become blanks so that the bar stays in place: of 20 bytes, the second
            // row shows 4 and pads 12.
            if (i < count) {
                line[n++] = kHex[bytes[offset + i] >> 4];
                line[n++] = kHex[bytes[offset + i] & 0x0F];
            } else {
                line[n++] = ' ';
                line[n++] = ' ';
            }
        }
        line[n++] = ' ';
        line[n++] = '|';
        for (uint32_t i = 0; i < count; ++i) {
            uint8_t b = bytes[offset + i];
            line[n++] = (b < 32 || b > 127) ? '.' : static_cast<char>(b);
        }
        MTAddLogLine(lines, std::string(line, static_cast<size_t>(n)));
        // Keeps a GUI alive during a long dump; without a GUI there is nothing to pump.
        if (pump)
            pump();
    }
    MTAddLogLine(lines, kSeparator);
}

void TDumpTools::DumpMemoryToStrings(const std::string& title, const void* memory, uint32_t size, TStrings* lines,
                                     int mode) {
    if (mode == 1)
        DumpMemoryToStringsByByte(title, memory, size, lines);
}
