// panora-cli serve: the wall, its slide show when a play list is given, and
// an HTTP API to drive it from elsewhere.
#pragma once

#include "panora/cli/Cliargs.h"

#include <cstdint>
#include <map>
#include <string>

namespace panora {
class TPanora;
}

namespace panora::cli {

// How pictures are sent, as the command line chose.
struct ShowStyle {
    bool sameImage = false, colour = false, raw = false;
    uint32_t mode = 0;
};

// Runs until SIGINT or SIGTERM; `pictures` are the virtual panels' PNGs
// (what GET /wall.png assembles).
int runServe(TPanora& wall, const Options& o, const ShowStyle& style, const std::map<uint32_t, std::string>& pictures);

} // namespace panora::cli
