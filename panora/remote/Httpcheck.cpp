#include "panora/remote/Httpcheck.h"
#include "panora/remote/Remotechecks.h"

#include <QJsonDocument>
#include <QJsonObject>

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <cstring>

namespace panora::remote::http {

namespace {

std::string lower(std::string s) {
    // The unsigned char parameter matters: tolower() is undefined for the negative values a plain
    // char can hold.
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

std::string trim(const std::string& s) {
    const size_t begin = s.find_first_not_of(" \t");
    if (begin == std::string::npos)
        return "";
    // The last position cannot be npos here, as a non-blank character was found above. For "  ab "
    // begin is 2 and the last is 3, giving a length of 2.
    return s.substr(begin, s.find_last_not_of(" \t") - begin + 1);
}

// An address literal in its canonical bytes; empty when the text is none.
std::string addressBytes(const std::string& text) {
    unsigned char bytes[16];
    if (inet_pton(AF_INET, text.c_str(), bytes) == 1)
        return std::string(reinterpret_cast<char*>(bytes), 4);
    if (inet_pton(AF_INET6, text.c_str(), bytes) == 1)
        return std::string(reinterpret_cast<char*>(bytes), 16);
    return "";
}

bool isWildcard(const std::string& address) {
    const std::string bytes = addressBytes(address);
    return !bytes.empty() && bytes.find_first_not_of('\0') == std::string::npos;
}

struct RouteEntry {
    const char* path;
    Route route;
    Job::Kind kind;
};
constexpr RouteEntry kRoutes[] = {
    {"/status", Route::Status, Job::Show},
    {"/wall.png", Route::WallPicture, Job::WallPicture},
    {"/show", Route::Show, Job::Show},
    {"/next", Route::Command, Job::Next},
    {"/previous", Route::Command, Job::Previous},
    {"/pause", Route::Command, Job::Pause},
    {"/resume", Route::Command, Job::Resume},
    {"/blank", Route::Command, Job::Blank},
    {"/refresh", Route::Command, Job::Refresh},
    {"/identify", Route::Command, Job::Identify},
    {"/interval", Route::Command, Job::Interval},
    {"/goto", Route::Command, Job::Goto},
    {"/playlist", Route::Command, Job::SetList},
    {"/schedule", Route::Command, Job::Schedule},
    {"/playlist/add", Route::Show, Job::AddToList},
    {"/files", Route::Files, Job::Show},
    {"/thumb", Route::Thumbnail, Job::Thumbnail},
    // The page and its files: the same for everyone, no secret in them (the page asks for the token).
    {"/", Route::Page, Job::Show},
    {"/index.html", Route::Page, Job::Show},
    {"/app.js", Route::Page, Job::Show},
    {"/app.css", Route::Page, Job::Show},
};

} // namespace

std::string mediaType(const std::string& contentType) {
    // Without a semicolon find() gives npos and the whole text is kept. "Image/PNG; q=1" becomes
    // "image/png".
    return lower(trim(contentType.substr(0, contentType.find(';'))));
}

bool hostAllowed(const std::string& host, const Policy& policy) {
    // The name without its port: [v6]:port, name:port or a bare name.
    std::string name;
    if (!host.empty() && host[0] == '[') {
        const size_t close = host.find(']');
        if (close == std::string::npos)
            return false;
        name = host.substr(1, close - 1);
        const std::string rest = host.substr(close + 1);
        if (!rest.empty() && (rest[0] != ':' || rest.find_first_not_of("0123456789", 1) != std::string::npos))
            return false;
    } else {
        // A second colon is refused, so a bare ::1 fails here and must be written [::1]. An empty
        // port, as in "localhost:", passes.
        const size_t colon = host.find(':');
        name = host.substr(0, colon);
        if (colon != std::string::npos && (host.find(':', colon + 1) != std::string::npos ||
                                           host.find_first_not_of("0123456789", colon + 1) != std::string::npos))
            return false;
    }
    name = lower(name);
    // A fully qualified name may end in a dot: "localhost." is compared as "localhost". A lone "."
    // becomes empty and is refused below.
    if (!name.empty() && name.back() == '.')
        name.pop_back();
    if (name.empty())
        return false;
    if (name == "localhost")
        return true;
    for (const std::string& allowed : policy.hostNames)
        if (lower(allowed) == name)
            return true;
    // A page's own domain cannot be an address literal, so no rebinding hides behind one.
    const std::string bytes = addressBytes(name);
    if (bytes.empty())
        return false;
    // Comparing bytes makes [0:0:0:0:0:0:0:1] equal to a listen address of ::1. IPv4 and IPv6
    // forms differ in length, so they never match each other.
    return isWildcard(policy.listen) || bytes == addressBytes(policy.listen) || isLoopback(name);
}

Verdict check(const Head& head, const Policy& policy) {
    Verdict v;
    auto refuse = [&v](int status, std::string detail) {
        v.status = status;
        v.detail = std::move(detail);
        return v;
    };
    // Who asks: a page of another site (directly, or by a name rebound to this address) is no client.
    if (head.hasHost && !hostAllowed(head.host, policy))
        return refuse(421, "this server is not called \"" + head.host + "\"; give the operator's --host-name");
    if (head.hasOrigin) {
        const std::string origin = lower(head.origin);
        if (!head.hasHost || (origin != "http://" + lower(head.host) && origin != "https://" + lower(head.host)))
            return refuse(403, "requests from other sites' pages are refused");
    }
    // A browser says where a request comes from even where it sends no Origin (an image, a link, a
    // frame): another site gets nothing, not even a place in the wall's queue. A sibling name of the
    // same site only with the server's own Origin, which the rule above has checked.
    const std::string site = lower(trim(head.fetchSite));
    if (site == "cross-site" || (site == "same-site" && !head.hasOrigin))
        return refuse(403, "requests from other sites' pages are refused");
    // Only chunked is read; another coding would be taken for the body itself.
    if (!head.transferEncoding.empty() && lower(trim(head.transferEncoding)) != "chunked")
        return refuse(501, "a body may only be sent chunked or with a Content-Length");
    const std::string path = head.path.substr(0, head.path.find('?'));
    const RouteEntry* entry = nullptr;
    for (const RouteEntry& e : kRoutes)
        if (path == e.path)
            entry = &e;
    if (!entry)
        return refuse(404, "no such resource");
    v.route = entry->route;
    v.kind = entry->kind;
    const bool reads = v.route == Route::Status || v.route == Route::WallPicture || v.route == Route::Page ||
                       v.route == Route::Files || v.route == Route::Thumbnail;
    if (reads ? head.method != "GET" && head.method != "HEAD" : head.method != "POST") {
        v.allow = reads ? "GET, HEAD" : "POST";
        return refuse(405, "this resource takes " + v.allow);
    }
    if (!policy.token.empty() && v.route != Route::Page && !tokenMatches(policy.token, head.authorization))
        return refuse(401, "Authorization: Bearer TOKEN is missing or wrong");
    // What the body may be. A web form can only send text/plain or urlencoded bodies without asking first.
    const std::string type = mediaType(head.contentType);
    if (reads) {
        v.limit = kJsonLimit;
    } else if (v.route == Route::Show) {
        if (type == "application/json")
            v.body = Body::Json, v.limit = kJsonLimit;
        else if (type.rfind("image/", 0) == 0)
            v.body = Body::Picture, v.limit = policy.uploadLimit;
        else if (type == "multipart/form-data")
            v.body = Body::Form, v.limit = policy.uploadLimit + kJsonLimit;
        else if (type.empty() && head.contentLength == 0)
            return refuse(400, "show needs a picture (image/*, or a multipart form's file) or {\"path\": ...}");
        else
            return refuse(415, "a show takes application/json, image/* or multipart/form-data");
    } else if (type == "application/json") {
        v.body = Body::Json, v.limit = kJsonLimit;
    } else if (!type.empty() || (head.contentLength > 0)) {
        return refuse(415, "a command takes no body, or application/json");
    }
    if (head.contentLength > v.limit)
        return refuse(413, "this request may carry at most " + std::to_string(v.limit) + " bytes");
    return v;
}

std::string titleOf(int status) {
    switch (status) {
    case 400:
        return "Bad request";
    case 401:
        return "Unauthorized";
    case 403:
        return "Forbidden";
    case 408:
        return "Request timeout";
    case 404:
        return "Not found";
    case 405:
        return "Method not allowed";
    case 409:
        return "Conflict";
    case 413:
        return "Request too large";
    case 415:
        return "Unsupported media type";
    case 421:
        return "Misdirected request";
    case 422:
        return "Picture cannot be shown";
    case 501:
        return "Not implemented";
    case 503:
        return "Wall busy";
    case 507:
        return "Insufficient storage";
    default:
        return "Error";
    }
}

std::string problem(int status, const std::string& detail) {
    QJsonObject body;
    body["type"] = "about:blank";
    body["title"] = QString::fromStdString(titleOf(status));
    body["status"] = status;
    if (!detail.empty())
        body["detail"] = QString::fromStdString(detail);
    return QJsonDocument(body).toJson(QJsonDocument::Compact).toStdString();
}

} // namespace panora::remote::http
