// The virtual controller's USB face as it sees host bytes: any sequence of
// writes, reads and halt clearings, with command wrappers built from the
// input so that the commands behind them are reached too.
#include "sim/BulkOnly.h"

#include <algorithm>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    sim::ControllerConfig config;
    config.width = 64;
    config.height = 16;
    auto controller = std::make_shared<sim::VirtualController>(config);
    sim::BulkOnlyFace face(controller);
    static uint8_t buffer[70000];
    size_t at = 0;
    for (int step = 0; step < 64 && at + 3 <= size; ++step) {
        const uint8_t op = data[at];
        const uint32_t length = data[at + 1] | uint32_t(data[at + 2]) << 8;
        at += 3;
        switch (op % 4) {
        case 0: { // raw bytes out
            const size_t n = std::min<size_t>(length, size - at);
            face.write(sim::kPipeOut, data + at, static_cast<uint32_t>(n));
            at += n;
            break;
        }
        case 1: { // a read of any length
            const uint32_t asked = std::min<uint32_t>(length, sizeof(buffer));
            const sim::Result r = face.read(sim::kPipeIn, buffer, asked);
            if (r.transferred > asked)
                __builtin_trap();
            break;
        }
        case 2:
            face.clearHalt(op & 0x80 ? sim::kPipeIn : sim::kPipeOut);
            break;
        default: { // a well-formed wrapper around the next 22 bytes
            uint8_t cbw[31] = {'U', 'S', 'B', 'C'};
            const size_t n = std::min<size_t>(22, size - at);
            std::memcpy(cbw + 4, data + at, n); // tag, length, flags, LUN, block length, and the start of the block
            at += n;
            cbw[14] = uint8_t(1 + cbw[14] % 16);
            face.write(sim::kPipeOut, cbw, sizeof(cbw));
            break;
        }
        }
    }
    return 0;
}
