// panora-cli play and serve: the wall service on the main thread (play) or
// on a thread of its own behind the HTTP API (serve).
#pragma once

#include "panora/ProjectTools/EPD/Wallservice.h"
#include "panora/cli/Cliargs.h"

#include <cstdint>
#include <map>
#include <string>

namespace panora {
class TPanora;
}

namespace panora::cli {

// The slide show's rules as the command line gives them.
TPlayRules playRules(const Options& o);
// What the last picture's update did on each panel, a line each on standard error (-v).
void reportUpdates(TPanora& wall);
// The slide show until a signal (or the end of the list with --once); for
// show --every, its one picture or page again and again. A picture in flight
// always completes; the wall is left as it is.
int runPlay(TPanora& wall, const Options& o, const TSendStyle& style);
// Runs until SIGINT or SIGTERM; `pictures` are the virtual panels' PNGs
// (what GET /wall.png assembles).
int runServe(TPanora& wall, const Options& o, const TSendStyle& style, const std::map<uint32_t, std::string>& pictures);

} // namespace panora::cli
