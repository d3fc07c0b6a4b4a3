// The checks of the remote control on what comes from outside: addresses,
// tokens, paths, pictures and show requests.
#pragma once

#include "panora/ProjectTools/EPD/Provenance.h"
#include "panora/remote/Job.h"

#include <QJsonObject>

#include <memory>
#include <string>
#include <vector>

namespace panora::remote {

bool isLoopback(const std::string& address);
// "Bearer TOKEN" against the token, in time independent of where they differ.
bool tokenMatches(const std::string& token, const std::string& authorization);
// ADDRESS:PORT as a URL has it: an IPv6 address in brackets.
std::string urlAuthority(const std::string& address, unsigned port);
// The token from a file that only its owner may read; false with the reason.
bool readTokenFile(const std::string& path, std::string& token, std::string& error);
// Opens `path` for reading when it lies beneath one of the folders, without
// following a link out of it, and only when it is a regular file (see OpenBeneath).
using Opened = TOpened;
Opened openAllowed(const std::string& path, const std::vector<std::string>& folders);
// An unnamed file (owner-only, gone with its last descriptor) in `folder`, for an upload; null when none can be made.
std::shared_ptr<const OpenFile> openUpload(const std::string& folder);
// A new empty file in `folder` for the job to write its answer into, named
// after `pattern` (six X where the name is made unique, then any suffix):
// several servers may share the folder. False when none can be made.
bool reserveOutput(Job& job, const std::string& folder, const std::string& pattern);
// Whether the first bytes are those of a picture format the wall takes from outside:
// JPEG, PNG, BMP, GIF, TIFF or WebP.
bool looksLikePicture(const std::string& head);
// The look fields of a show request (fit, dither, tone); a JSON value is taken
// as its text. The error text for the client, or empty.
std::string readLook(const QJsonObject& request, TPictureLook& look);
// A show request's JSON fields (a "path" beneath the allowed folders, or a
// "url" that starts with an allowed prefix, and a look) into the job: 200,
// or the refusal and its reason.
TJobAnswer readShowRequest(const QJsonObject& request, const std::vector<std::string>& allow,
                           const std::vector<std::string>& allowUrl, Job& job);
// The values of a command that takes some: Interval {"seconds": S}, Goto
// {"index": N}, SetList {"order": [N, ...], "add": [path or URL, ...]} (what
// is added lies beneath an allowed folder or starts with an allowed prefix)
// and Schedule {"between": "HH:MM-HH:MM", "days": "mon-fri"}; 200, or the
// refusal with its reason. Other commands take none.
TJobAnswer readCommandRequest(const QJsonObject& request, const std::vector<std::string>& allow,
                              const std::vector<std::string>& allowUrl, Job& job);
// Whether the text holds a control character (a line end among them), which no listed name may.
bool hasControlCharacter(const std::string& text);
// A wall ID is one topic level: letters, digits, '-' and '_', and not "all".
bool validWallId(const std::string& id);

} // namespace panora::remote
