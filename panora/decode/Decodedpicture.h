// What panora-decode leaves in the output descriptor it is handed: this
// header, then the rows, top row first, each `u32Pitch` bytes apart. The
// parent trusts none of it beyond what it checks.
#pragma once

#include <cstdint>

namespace panora {

constexpr char kDecodedMagic[8] = {'P', 'N', 'R', 'D', 'E', 'C', '1', '\0'};

// The helper's answer; the HTTP codes the front ends give for it.
enum TDecodeStatus : uint32_t {
    dsPicture = 200,
    dsNotAPicture = 415, // not one of the six formats
    dsRefused = 422,     // beyond the budget, or broken
};

struct TDecodedHeader {
    char szMagic[8];
    uint32_t u32Status;
    uint32_t u32Width;
    uint32_t u32Height;
    uint32_t u32BitsPerPixel; // 8 grey, 24 or 32 colour (BGR, BGRA)
    uint32_t u32Pitch;
    uint32_t u32Reserved;
    char szReason[96]; // why a picture was refused, ended by a zero
};
static_assert(sizeof(TDecodedHeader) == 128);

// Exit codes besides 0 (an answer is in the output).
constexpr int kDecodeExitUsage = 2;
constexpr int kDecodeExitSetup = 3; // the sandbox or the library could not be set up

} // namespace panora
