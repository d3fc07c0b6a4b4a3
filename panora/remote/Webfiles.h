// The wall's web page: its files, put into the program by the build (from
// assets/web), so that it needs nothing from elsewhere.
#pragma once

#include <string_view>

namespace panora::remote {

struct WebFile {
    std::string_view path, type, body;
};
// The file served at `path` ("/" is the page); null when there is none.
const WebFile* webFile(std::string_view path);

} // namespace panora::remote
