// The HTTP API's judgement of a request's head and its JSON body, on heads
// as the server parsed them: lines of method, path, Host, Origin,
// Content-Type, Authorization, Content-Length, then the body.
#include "panora/remote/Httpcheck.h"
#include "panora/remote/Remotechecks.h"

#include <QJsonDocument>
#include <QJsonObject>

#include <cstdlib>
#include <sstream>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::istringstream in(std::string(reinterpret_cast<const char*>(data), size));
    panora::remote::http::Head head;
    std::string length;
    std::getline(in, head.method);
    std::getline(in, head.path);
    head.hasHost = static_cast<bool>(std::getline(in, head.host)) && !head.host.empty();
    head.hasOrigin = static_cast<bool>(std::getline(in, head.origin)) && !head.origin.empty();
    std::getline(in, head.contentType);
    std::getline(in, head.authorization);
    std::getline(in, length);
    head.contentLength = length.empty() ? -1 : std::strtoll(length.c_str(), nullptr, 10);
    std::string body((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());

    for (const char* listen : {"127.0.0.1", "0.0.0.0", "::1"}) {
        panora::remote::http::Policy policy;
        policy.listen = listen;
        policy.hostNames = {"wall.lan"};
        policy.token = "0123456789abcdef";
        policy.uploadLimit = 1 << 20;
        const panora::remote::http::Verdict v = panora::remote::http::check(head, policy);
        // A name that is not the server's is never let through, nor is a body past its limit.
        if (v.status == 0 &&
            (v.route == panora::remote::http::Route::None ||
             (head.hasHost && !panora::remote::http::hostAllowed(head.host, policy)) || head.contentLength > v.limit))
            __builtin_trap();
        if (v.status != 0 && QJsonDocument::fromJson(
                                 QByteArray::fromStdString(panora::remote::http::problem(v.status, v.detail)))["status"]
                                     .toInt() != v.status)
            __builtin_trap();
    }
    panora::TPictureLook look;
    panora::remote::readLook(QJsonDocument::fromJson(QByteArray::fromStdString(body)).object(), look);
    return 0;
}
