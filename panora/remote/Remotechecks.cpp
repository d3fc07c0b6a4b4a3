/*
 * Turns what arrives from outside (addresses, an authorization header, a token file, JSON
 * requests) into checked values, or into a refusal. The request readers fill a Job passed in by
 * the caller and answer with an HTTP-style status and a reason; 200 means the request was
 * accepted. They write into the Job as they go, so after any other status it may be half filled
 * and must not be run. Paths pass through openAllowed and page addresses through PageAllowed
 * before they enter the Job. No state is shared between calls.
 */
#include "panora/remote/Remotechecks.h"

#include "panora/decode/Pictureprobe.h"

#include <QJsonArray>
#include <QJsonValue>

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>

namespace panora::remote {

// Only numeric addresses are parsed, so a host name such as "localhost" gives false. The 16 bytes
// hold either family.
bool isLoopback(const std::string& address) {
    unsigned char a[16];
    if (inet_pton(AF_INET, address.c_str(), a) == 1)
        return a[0] == 127;
    if (inet_pton(AF_INET6, address.c_str(), a) != 1)
        return false;
    static const unsigned char kLoopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    static const unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    return memcmp(a, kLoopback, 16) == 0 || (memcmp(a, kMapped, 12) == 0 && a[12] == 127);
}

bool tokenMatches(const std::string& token, const std::string& authorization) {
    // The scheme is case-insensitive (RFC 9110), the token is not.
    static const std::string kScheme = "bearer ";
    // An empty token matches nothing, not even a bare "Bearer ". The exact length, 7 + 16 = 23 for
    // a token of 16 characters, also keeps the indexes of both loops in range.
    if (token.empty() || authorization.size() != kScheme.size() + token.size())
        return false;
    for (size_t i = 0; i < kScheme.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(authorization[i])) != kScheme[i])
            return false;
    // Differences are gathered over the whole token instead of stopping at the first, so the time
    // taken does not tell how many leading characters were right.
    unsigned char differ = 0;
    for (size_t i = 0; i < token.size(); ++i)
        differ |= static_cast<unsigned char>(token[i] ^ authorization[kScheme.size() + i]);
    return differ == 0;
}

std::string urlAuthority(const std::string& address, unsigned port) {
    // A colon marks an IPv6 address, which needs brackets to keep its colons apart from the
    // port's: "::1" and 8080 give "[::1]:8080".
    const std::string host = address.find(':') != std::string::npos ? "[" + address + "]" : address;
    return host + ":" + std::to_string(port);
}

bool readTokenFile(const std::string& path, std::string& token, std::string& error) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        error = "cannot read the token file " + path;
        return false;
    }
    // Any permission bit for group or others refuses the file: 0640 & 077 leaves 040, while 0600
    // leaves 0.
    if (st.st_mode & 077) {
        error = "the token file " + path + " may be read by others; chmod 600 " + path;
        return false;
    }
    // Only the first line counts. Trailing blanks and the '\r' of a Windows line end are dropped,
    // as they would break the exact comparison in tokenMatches; leading blanks stay. The length is
    // measured after this trimming.
    std::ifstream in(path);
    std::getline(in, token);
    while (!token.empty() && (token.back() == '\r' || token.back() == ' ' || token.back() == '\t'))
        token.pop_back();
    if (token.size() < 16) {
        error = "the token in " + path + " is shorter than 16 characters";
        return false;
    }
    return true;
}

Opened openAllowed(const std::string& path, const std::vector<std::string>& folders) {
    return OpenBeneath(path, folders);
}

// Gives an open file that has no name in the folder, or null when none can be made. `folder` must
// end in a slash, since the fallback appends the file name directly.
std::shared_ptr<const OpenFile> openUpload(const std::string& folder) {
    int fd = open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd < 0) {
        // A file system without unnamed files: a named one, gone at once.
        std::string name = folder + "upload-XXXXXX";
        fd = mkostemp(name.data(), O_CLOEXEC);
        if (fd >= 0)
            unlink(name.c_str());
    }
    return fd < 0 ? nullptr : std::make_shared<const OpenFile>(fd);
}

// Creates an empty file under a fresh name and leaves it there, so that the name stays taken until
// the output is written. mkostemps replaces the X's inside job.file itself, which then holds the
// final path.
bool reserveOutput(Job& job, const std::string& folder, const std::string& pattern) {
    job.file = folder + pattern;
    const size_t unique = pattern.rfind("XXXXXX");
    // The length of what follows the X's: "wall-XXXXXX.png" has 15 characters with the X's at 5,
    // so 15 - 5 - 6 = 4 for ".png".
    const int suffix = unique == std::string::npos ? 0 : static_cast<int>(pattern.size() - unique - 6);
    const int fd = mkostemps(job.file.data(), suffix, O_CLOEXEC);
    if (fd < 0)
        return false;
    close(fd);
    return true;
}

bool looksLikePicture(const std::string& head) {
    return SniffPicture(reinterpret_cast<const uint8_t*>(head.data()), head.size()) != TPictureFormat::Unknown;
}

// Returns an empty text on success, otherwise the first error; fields set before it stay set in
// `look`. Absent fields keep their values and unknown names are ignored.
std::string readLook(const QJsonObject& request, TPictureLook& look) {
    static const char* const kFields[] = {"fit",     "dither",     "gamma",       "brightness", "contrast",
                                          "sharpen", "serpentine", "auto-levels", "rotate"};
    for (const char* field : kFields) {
        const QJsonValue v = request.value(field);
        if (v.isUndefined())
            continue;
        // SetLookField takes text, so JSON true becomes "true" and 90 becomes "90"; a client may
        // send a number or its text.
        const std::string text = v.isBool()     ? (v.toBool() ? "true" : "false")
                                 : v.isDouble() ? QString::number(v.toDouble()).toStdString()
                                                : v.toString().toStdString();
        const std::string error = SetLookField(look, field, text);
        if (!error.empty())
            return error;
    }
    return "";
}

TJobAnswer readShowRequest(const QJsonObject& request, const std::vector<std::string>& allow,
                           const std::vector<std::string>& allowUrl, Job& job) {
    const std::string lookError = readLook(request, job.look);
    if (!lookError.empty())
        return {400, lookError};
    // The wall's host would fetch the page: only what the operator allowed (no request forgery).
    if (request.contains("url")) {
        if (!request.value("url").isString() || request.contains("path"))
            return {400, "\"url\" is a text, and comes without \"path\""};
        const std::string url = request.value("url").toString().toStdString();
        if (!PageAllowed(url, allowUrl))
            return {403, "the URL does not start with a prefix the operator allowed (--allow-url)"};
        job.url = url;
        job.name = url;
        return {200, ""};
    }
    // A missing path, or one that is not a text, becomes empty here and is refused below.
    const std::string path = request.value("path").toString().toStdString();
    if (path.empty())
        return {400, "show needs a picture, {\"path\": ...} or {\"url\": ...}"};
    Opened opened = openAllowed(path, allow);
    if (opened.status != 200)
        return {opened.status, opened.reason};
    job.picture = std::move(opened.file);
    job.name = std::move(opened.name);
    return {200, ""};
}

// The bytes are compared as unsigned, so UTF-8 bytes from 0x80 up pass; as signed chars they would
// be negative and count as below 0x20.
bool hasControlCharacter(const std::string& text) {
    return std::any_of(text.begin(), text.end(), [](unsigned char c) { return c < 0x20 || c == 0x7F; });
}

// The id becomes one level of an MQTT topic, where '/' would start another level and '+' and '#'
// are wildcards; "all" is the topic that addresses every wall.
bool validWallId(const std::string& id) {
    return !id.empty() && id != "all" &&
           id.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_-") ==
               std::string::npos;
}

namespace {

// A place in the play list: a whole JSON number from 0.
bool asIndex(const QJsonValue& value, size_t& index) {
    // Anything but a number becomes -1. The limit of 1e9 is tested before the cast, which keeps
    // the cast defined; 2.5 fails because it comes back as 2. Whether the list has such an entry
    // is not checked here.
    const double n = value.toDouble(-1);
    if (!value.isDouble() || n < 0 || n > 1e9 || n != static_cast<double>(static_cast<long long>(n)))
        return false;
    index = static_cast<size_t>(n);
    return true;
}

} // namespace

// job.kind must be set beforehand, as it selects the fields to read. Kinds without a branch here
// are accepted with nothing read.
TJobAnswer readCommandRequest(const QJsonObject& request, const std::vector<std::string>& allow,
                              const std::vector<std::string>& allowUrl, Job& job) {
    if (job.kind == Job::Interval) {
        const QJsonValue seconds = request.value("seconds");
        // Stated as a negated range so that a NaN, which fails both comparisons, is refused too.
        if (!seconds.isDouble() || !(seconds.toDouble() >= 0.1 && seconds.toDouble() <= 86400))
            return {400, "\"seconds\" takes a number from 0.1 to 86400"};
        job.seconds = seconds.toDouble();
    } else if (job.kind == Job::Goto) {
        if (!asIndex(request.value("index"), job.index))
            return {400, "\"index\" takes an entry of the play list, from 0"};
    } else if (job.kind == Job::SetList) {
        const QJsonValue order = request.value("order"), add = request.value("add");
        // "order" is required but may be empty, which keeps no entry; "add" may be left out and
        // then reads as an empty array.
        if (!order.isArray() || (!add.isUndefined() && !add.isArray()))
            return {400, "the play list takes {\"order\": [entries kept, by their place], \"add\": [paths or URLs]}"};
        for (const QJsonValue v : order.toArray()) {
            size_t place = 0;
            if (!asIndex(v, place))
                return {400, "\"order\" holds places in the play list, from 0"};
            job.order.push_back(place);
        }
        for (const QJsonValue v : add.toArray()) {
            const std::string entry = v.toString().toStdString();
            if (!v.isString() || entry.empty())
                return {400, "\"add\" holds paths or URLs"};
            // A line end would split the entry in the saved list.
            if (hasControlCharacter(entry))
                return {400, "a name with a line end or another control character cannot be listed"};
            if (IsPageAddress(entry) && entry.find("://") != std::string::npos) {
                if (!PageAllowed(entry, allowUrl))
                    return {403, "the page " + entry + " is not under a prefix the operator allowed"};
                job.add.push_back({entry, ""});
                continue;
            }
            const Opened opened = openAllowed(entry, allow);
            if (opened.status != 200)
                return {opened.status, opened.reason};
            // Only the name and folder are listed; the file opened for the check is not kept in
            // the job.
            job.add.push_back({opened.name, opened.folder});
        }
    } else if (job.kind == Job::Schedule) {
        const QJsonValue between = request.value("between"), days = request.value("days");
        if ((!between.isUndefined() && !between.isString()) || (!days.isUndefined() && !days.isString()))
            return {400, "the schedule takes {\"between\": \"HH:MM-HH:MM\", \"days\": \"mon-fri\"}"};
        job.between = between.toString().toStdString();
        job.days = days.toString().toStdString();
        // Parsed only to validate: the job carries the two texts, and `parsed` is dropped. A field
        // left out is parsed as an empty text.
        TSchedule parsed;
        std::string error;
        if (!TSchedule::Parse(job.between, job.days, parsed, error))
            return {400, error};
    }
    return {200, ""};
}

} // namespace panora::remote
