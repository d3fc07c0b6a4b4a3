// Holds a critical section for a scope; the wait pumps messages.
#pragma once

#include "common/Mytools.h"

namespace panora {

class TProtect {
public:
    explicit TProtect(CRITICAL_SECTION* cs) : flpCS(cs) {
        if (flpCS)
            MTProtectStart(flpCS);
    }
    ~TProtect() {
        if (flpCS)
            MTProtectEnd(flpCS);
    }
    TProtect(const TProtect&) = delete;
    TProtect& operator=(const TProtect&) = delete;

private:
    CRITICAL_SECTION* flpCS;
};

} // namespace panora
