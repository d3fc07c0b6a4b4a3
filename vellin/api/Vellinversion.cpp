// The version of the running program, read from its own file: Linux
// programs carry it in the section that PANORA_PROGRAM_VERSION writes.
#include "vellin/api/Vellinapis.h"

#include "common/Mytools.h"
#include "common/Programversion.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

int EPDFunGetDLLVersion(char* lpBuffer, unsigned u32Size) {
    try {
        ShowDebugMessageM("(%s:%d):: Buffer(%08X), BufferSize(%08X)\n\r", "EPDFunGetDLLVersion", __LINE__,
                          static_cast<uint32_t>(reinterpret_cast<uintptr_t>(lpBuffer)), u32Size);
        char text[32] = "";
        int length = 0;
        TProgramVersion version;
        // The link names the running program's file even when it was replaced on disk.
        if (ReadProgramVersion("/proc/self/exe", version))
            length = snprintf(text, sizeof(text), "V.%d.%d.%d.%d", version.u16Major, version.u16Minor,
                              version.u16Release, version.u16Build);
        if (!lpBuffer)
            return length;
        const int copied = std::min(length, static_cast<int>(std::min<unsigned>(u32Size, sizeof(text))));
        std::memcpy(lpBuffer, text, static_cast<size_t>(copied));
        return copied;
    } catch (...) {
        return 0;
    }
}
