// What the HTTP API decides from a request's head alone, before it reads a
// byte of the body: who may ask (Host, Origin, token), what may be asked
// (route, method), and what the body may be (type, length).
#pragma once

#include "panora/remote/Job.h"

#include <string>
#include <vector>

namespace panora::remote::http {

// The head of a request as the server parsed it.
struct Head {
    std::string method, path, host, origin, contentType, authorization, fetchSite, transferEncoding;
    bool hasHost = false, hasOrigin = false;
    long long contentLength = -1; // -1: none announced (chunked, or no body)
};

struct Policy {
    std::string listen;                 // the address listened on
    std::vector<std::string> hostNames; // further names the operator allowed
    std::string token;                  // empty: none needed
    long long uploadLimit = 64ll << 20;
};

enum class Route { None, Status, WallPicture, Show, Command, Page, Files, Thumbnail };
enum class Body { None, Json, Picture, Form };

// Larger JSON bodies are refused: a path and a look take a few hundred bytes.
constexpr long long kJsonLimit = 64 << 10;

struct Verdict {
    int status = 0;     // 0: go on; else the refusal
    std::string detail; // the refusal's reason
    std::string allow;  // 405: the methods the path takes
    Route route = Route::None;
    Job::Kind kind = Job::Show; // Route::Command
    Body body = Body::None;
    long long limit = 0; // the most bytes the body may have
};

Verdict check(const Head& head, const Policy& policy);
// Whether a Host header names this server: the listen address, localhost, an
// operator's name, or any address literal when listening on all of them.
bool hostAllowed(const std::string& host, const Policy& policy);
// The media type of a Content-Type, lower case, without parameters.
std::string mediaType(const std::string& contentType);
std::string titleOf(int status);
// A problem details document (application/problem+json).
std::string problem(int status, const std::string& detail);

} // namespace panora::remote::http
