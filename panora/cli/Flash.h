// panora-cli upgrade, compare and restore: a flash operation over the wall's
// panels, every check before the first erase, progress while it runs.
#pragma once

#include "panora/cli/Cliargs.h"

namespace panora {
class TPanora;
}

namespace panora::cli {

// `fileSize`: the size of the file named, checked before any panel was touched.
int runFlash(TPanora& wall, const Options& o, long long fileSize);

} // namespace panora::cli
