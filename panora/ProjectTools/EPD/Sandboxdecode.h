// Pictures from outside decoded in panora-decode, a process of its own with
// no way to open a file, a socket or a process, limited in memory and time:
// a picture that crashes, hangs or swells the decoder ends the decoder,
// never the wall.
#pragma once

#include "vellin/api/Vellinapis.h"

#include <chrono>
#include <cstdint>
#include <string>
#include <utility>

namespace panora {

struct TSandboxRequest {
    // The least size the caller needs (0 x 0: the full picture); a picture
    // at least twice as large comes back scaled down, its aspect kept.
    uint32_t u32MinWidth = 0;
    uint32_t u32MinHeight = 0;
    bool bGrey = false;
    std::chrono::milliseconds stDeadline{15000};
    // The decoder program; empty: panora-decode in the program folder.
    std::string stHelperPath;
};

struct TSandboxResult {
    // 200 with a picture; 415 not one of the six formats; 422 refused,
    // broken, or the decoder crashed, was killed or ran past the deadline;
    // 500 the decoder could not be run; 503 cancelled.
    int iStatus = 500;
    std::string stReason;
    IMGHANDLE hImage = nullptr; // on 200; released with the result unless taken

    TSandboxResult() = default;
    TSandboxResult(TSandboxResult&& other) noexcept;
    TSandboxResult& operator=(TSandboxResult&&) = delete;
    ~TSandboxResult();
    // The picture, now the caller's to release.
    IMGHANDLE Take() { return std::exchange(hImage, nullptr); }
};

// Decodes the picture whose bytes `fd` holds (a file read from offset 0, or
// a pipe read to its end); the descriptor stays the caller's.
TSandboxResult DecodeInSandbox(int fd, const TSandboxRequest& request);

// Kills every decoder running now; their calls return 503 at once.
void CancelSandboxedDecodes();

// panora-decode beside the running program.
std::string SandboxDecoderPath();

} // namespace panora
