// Where a picture or a play-list entry came from decides what it may be and
// how it is opened. The operator's own files and addresses may be pages;
// whatever came from outside is a picture, opened beneath the folder it was
// found in and decoded in the sandboxed decoder. It is decided once, when the
// entry enters, never from a name chosen outside.
#pragma once

#include "panora/ProjectTools/EPD/Openfile.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace panora {

enum class TOrigin : uint8_t {
    Operator, // the command line, the window, a list file or folder the operator named
    Outside   // an upload, a request's path or URL, an entry added over the network, any file beneath --allow
};

struct TEntryFacts {
    TOrigin eOrigin = TOrigin::Operator;
    bool bPage = false;   // drawn by the browser; else a picture
    std::string stFolder; // an outside file is opened beneath it
};

// An entry that came from outside with the folder it was found beneath
// (empty for a page address, which was checked against the allowed prefixes).
struct TOutsideEntry {
    std::string stEntry, stFolder;
};

// The facts of an entry the operator named. A file beneath one of `outside`
// (folders others may write) is taken as from outside whoever named it.
TEntryFacts OperatorEntry(const std::string& entry, const std::vector<std::string>& outside);
// The facts of an entry from outside: a web address (checked already) is a page, anything else a picture.
TEntryFacts OutsideEntry(const TOutsideEntry& entry);

// A file opened beneath a folder: 200 with the file, the name it was found by
// and the folder; 403 outside every folder or missing; 422 not a regular file.
struct TOpened {
    int status = 403;
    std::string reason, name, folder;
    std::shared_ptr<const OpenFile> file;
};
// `path` absolute beneath one of the folders (as named or as it really is),
// or relative to one; no link leads out of the folder, no /proc magic link.
TOpened OpenBeneath(const std::string& path, const std::vector<std::string>& folders);

// The one checked open of a listed picture: a regular file, never waited on
// (a FIFO or a device is refused), beneath its folder when it came from
// outside. 200, or 403/404/422 with the reason.
TOpened OpenListed(const std::string& path, const TEntryFacts& facts);

} // namespace panora
