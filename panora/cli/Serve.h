// panora-cli serve: the wall, its slide show when a play list is given, and
// an HTTP API to drive it from elsewhere.
#pragma once

#include "panora/cli/Cliargs.h"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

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

// The checks of the API, apart for the tests.
bool isLoopback(const std::string& address);
// "Bearer TOKEN" against the token, in time independent of where they differ.
bool tokenMatches(const std::string& token, const std::string& authorization);
// The token from a file that only its owner may read; false with the reason.
bool readTokenFile(const std::string& path, std::string& token, std::string& error);
// The real path of `path` when it lies in one of the folders (real paths too).
bool pathAllowed(const std::string& path, const std::vector<std::string>& folders, std::string& resolved);
// Whether the first bytes are those of a picture format the programs open.
bool looksLikePicture(const std::string& head);

} // namespace panora::cli
