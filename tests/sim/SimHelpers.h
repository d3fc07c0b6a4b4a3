// Building vendor command blocks by hand, so the controller is tested on the
// bytes a host sends rather than on the library's own builders.
#pragma once

#include "sim/Controller.h"

#include <array>
#include <cstdint>
#include <vector>

namespace simtest {

using Cdb = std::array<uint8_t, 16>;

inline void be32(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}
inline uint32_t be32(const uint8_t* p) {
    return (uint32_t(p[0]) << 24) | (p[1] << 16) | (p[2] << 8) | p[3];
}

// Vendor command: 32-bit argument in bytes 2-5, 16-bit length in bytes 7-8.
inline Cdb vendor(uint8_t sub, uint32_t arg = 0, uint32_t length = 0) {
    Cdb cdb{};
    cdb[0] = 0xFE;
    be32(&cdb[2], arg);
    cdb[6] = sub;
    cdb[7] = uint8_t(length >> 8);
    cdb[8] = uint8_t(length);
    return cdb;
}

inline std::vector<uint8_t> block(std::initializer_list<uint32_t> words) {
    std::vector<uint8_t> out(words.size() * 4);
    size_t i = 0;
    for (uint32_t w : words)
        be32(&out[4 * i++], w);
    return out;
}

inline sim::Result run(sim::VirtualController& c, const Cdb& cdb, sim::Direction d, std::vector<uint8_t>& data) {
    return c.execute(cdb.data(), d, data.empty() ? nullptr : data.data(), static_cast<uint32_t>(data.size()));
}

inline sim::Result out(sim::VirtualController& c, const Cdb& cdb, std::vector<uint8_t> data) {
    return run(c, cdb, data.empty() ? sim::Direction::None : sim::Direction::Out, data);
}

inline sim::Result in(sim::VirtualController& c, const Cdb& cdb, std::vector<uint8_t>& data) {
    return run(c, cdb, sim::Direction::In, data);
}

} // namespace simtest
