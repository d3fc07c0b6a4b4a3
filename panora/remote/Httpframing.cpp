#include "panora/remote/Httpframing.h"

#include <microhttpd.h>

#include <strings.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace panora::remote::http {

namespace {

struct Field {
    const char* key;
    size_t keySize;
    const char* value;
    size_t valueSize;
};

// Two of these would let a proxy in front and this server read two different requests.
constexpr const char* kOnce[] = {"Host",          "Origin",         "Content-Length", "Transfer-Encoding",
                                 "Authorization", "Sec-Fetch-Site", "Content-Type"};

bool onlyBytes(uintptr_t from, uintptr_t to, const char* allowed, size_t count) {
    for (uintptr_t at = from; at < to; ++at)
        if (!memchr(allowed, *reinterpret_cast<const char*>(at), count))
            return false;
    return true;
}

// libmicrohttpd 0.9.75 parses the head in place: each name and value lies in its read buffer, between
// them only the separator and the line's end (as NUL bytes now). A NUL inside a line ends the value early
// and leaves the rest of the line in the gap; a folded line is spliced into a name copied elsewhere. So a
// field outside the head, or a gap holding anything else, is a head it did not read as sent.
bool laidOutAsSent(MHD_Connection* c, const char* method, const std::vector<Field>& fields) {
    const MHD_ConnectionInfo* info = MHD_get_connection_info(c, MHD_CONNECTION_INFO_REQUEST_HEADER_SIZE);
    if (!info || fields.empty())
        return true;
    static const char kSeparator[] = {'\0', ':', ' ', '\t'}, kEnd[] = {'\0', '\r', '\n'};
    const uintptr_t begin = reinterpret_cast<uintptr_t>(method), end = begin + info->header_size;
    uintptr_t previous = 0;
    for (const Field& f : fields) {
        const uintptr_t key = reinterpret_cast<uintptr_t>(f.key), value = reinterpret_cast<uintptr_t>(f.value);
        if (key <= begin || key + f.keySize >= value || value + f.valueSize > end)
            return false;
        if (previous && (key <= previous || key - previous > 2 || !onlyBytes(previous, key, kEnd, sizeof(kEnd))))
            return false;
        if (!onlyBytes(key + f.keySize, value, kSeparator, sizeof(kSeparator)))
            return false;
        previous = value + f.valueSize;
    }
    // The last line's end and the empty line: CR LF CR LF at most.
    return end - previous >= 2 && end - previous <= 4 && onlyBytes(previous, end, kEnd, sizeof(kEnd));
}

} // namespace

int framingFault(MHD_Connection* c, const char* method, const char* version, std::string& detail) {
    std::vector<Field> fields;
    MHD_get_connection_values_n(
        c, MHD_HEADER_KIND,
        [](void* all, MHD_ValueKind, const char* key, size_t keySize, const char* value, size_t valueSize) {
            static_cast<std::vector<Field>*>(all)->push_back({key, keySize, value ? value : "", valueSize});
            return MHD_YES;
        },
        &fields);
    bool hasHost = false;
    for (const char* name : kOnce) {
        int count = 0;
        for (const Field& f : fields)
            count += strcasecmp(f.key, name) == 0;
        if (count > 1) {
            detail = std::string("a request takes one ") + name;
            return 400;
        }
        hasHost = hasHost || (count == 1 && strcmp(name, "Host") == 0);
    }
    if (!hasHost && version && strcmp(version, MHD_HTTP_VERSION_1_1) == 0) {
        detail = "an HTTP/1.1 request needs a Host";
        return 400;
    }
    if (!laidOutAsSent(c, method, fields)) {
        detail = "a header line is folded or holds a NUL byte";
        return 400;
    }
    return 0;
}

} // namespace panora::remote::http
