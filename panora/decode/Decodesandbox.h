// The decoder's confinement, entered once the libraries are loaded and the
// input is read: resource limits, no new privileges and a system-call filter
// that lets the process compute, manage its memory, write to the descriptors
// it has and exit. Anything else (open, socket, exec, a process) kills it
// with SIGSYS.
#pragma once

#include <cstdint>
#include <string>

namespace panora {

struct TSandboxLimits {
    uint64_t u64AddressSpace = uint64_t{1} << 30;
    uint32_t u32CpuSeconds = 10;
    uint64_t u64OutputBytes = uint64_t{257} << 20; // the largest file the process may write
};

// False, with a reason, when a step could not be taken; the caller must not
// decode then. In sanitizer builds only the limits that leave the
// sanitizer's runtime working are set (see the source).
bool EnterDecodeSandbox(const TSandboxLimits& limits, std::string& error);

// True when this build installs the system-call filter.
bool DecodeSandboxFilters();

} // namespace panora
