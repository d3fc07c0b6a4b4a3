// The HTTP API on libmicrohttpd, run by a loop of our own: a request's head is
// judged before a byte of its body is read, bodies stream to an unnamed file
// and count per request, connections are bounded per client and in all, and
// a head that does not come in time ends its connection. A request that waits
// for the wall is suspended, and resumed by the job's end; so is one that waits
// for the listing of the allowed folders, which a thread of the server's makes.
#include "panora/remote/Httpcheck.h"
#include "panora/remote/Httpframing.h"
#include "panora/remote/Mqttbridge.h"
#include "panora/remote/Remotechecks.h"
#include "panora/remote/Server.h"
#include "panora/remote/Webfiles.h"
#include "platform/Platform.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QTimer>

#include <microhttpd.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>

namespace panora::remote {

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kHeadTime = std::chrono::seconds(10);      // from the connection, or the last answer, to a whole head
constexpr auto kKeepAliveTime = std::chrono::seconds(30); // an idle kept-alive connection
// After the page or a listing a browser asks nothing for long: its connection goes soon.
constexpr auto kShortKeepAlive = std::chrono::seconds(3);
// A body must bring 1 KiB a second after its first 10 s, counted over windows of 5 s.
constexpr auto kBodyGrace = std::chrono::seconds(10), kBodyWindow = std::chrono::seconds(5);
constexpr long long kBodyBytesPerWindow = 5 << 10;
// Loopback is one address for every local client (a browser's tabs, Home Assistant, scripts): a larger share.
constexpr unsigned kConnectionsPerClient = 8, kConnectionsPerLoopback = 32, kConnections = 64;
// Accepted beyond the 64 for a moment, so that a new client is not left in the backlog behind idle ones:
// the loop then ends idle connections of the addresses that hold the most.
constexpr unsigned kAccepted = 256;
constexpr size_t kFieldLimit = 256; // a form's text field (fit, dither, ...)
constexpr size_t kFieldCount = 32;  // a form's parts; the look has a dozen fields
// A listing of the allowed folders serves every client for a few seconds, unless a folder changes.
constexpr auto kListingAge = std::chrono::seconds(5);
constexpr size_t kFilesPage = 200, kFilesPageMost = 1000;

struct Request;

// A connection, as the loop sees it.
struct Link {
    MHD_Connection* connection = nullptr;
    std::string address;
    Clock::time_point since;    // connected, or last answered
    Clock::time_point deadline; // for the next head
    enum State { Head, Body, Busy } state = Head;
    bool fresh = true;           // accepted since the last sweep
    bool cut = false;            // shut down; the daemon closes it next
    Request* request = nullptr;  // the one being read or answered
    Clock::time_point windowEnd; // of the body's rate
    long long windowBytes = 0;
};

std::string addressOf(const sockaddr* a) {
    char text[INET6_ADDRSTRLEN] = "-";
    if (a && a->sa_family == AF_INET)
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(a)->sin_addr, text, sizeof(text));
    else if (a && a->sa_family == AF_INET6)
        inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(a)->sin6_addr, text, sizeof(text));
    return text;
}

// A request that waits for the wall or for the listing, which wakes it when done; guarded by the
// server's resume mutex.
struct Waiting {
    MHD_Connection* connection = nullptr;
    bool suspended = false, gone = false;
    // The client had sent its end: the daemon would end a resumed request on reading it, so the
    // request is not suspended but asked again on every turn of the loop until it is woken.
    bool polled = false;
    bool woken = false;
};

// The pictures of the allowed folders as one listing saw them, and when.
struct Listing {
    std::vector<std::string> files;
    std::vector<timespec> mtimes; // of each folder, taken before it was read
    Clock::time_point made;
};

// Each folder's time of change ({0, 0} when it cannot be read): a file added or removed changes it.
std::vector<timespec> folderTimes(const std::vector<std::string>& folders) {
    std::vector<timespec> times;
    for (const std::string& folder : folders) {
        struct stat st {};
        times.push_back(stat(folder.c_str(), &st) == 0 ? st.st_mtim : timespec{});
    }
    return times;
}

bool sameTimes(const std::vector<timespec>& a, const std::vector<timespec>& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const timespec& x, const timespec& y) {
        return x.tv_sec == y.tv_sec && x.tv_nsec == y.tv_nsec;
    });
}

// A count of /files: digits only, at most the given value; false when it is none.
bool readCount(MHD_Connection* c, const char* name, size_t most, size_t& value) {
    const char* at = MHD_lookup_connection_value(c, MHD_GET_ARGUMENT_KIND, name);
    if (!at)
        return true;
    const std::string text = at;
    if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    value = static_cast<size_t>(std::stoul(text));
    return value <= most;
}

// What a request carries from one call of the handler to the next.
struct Request {
    MHD_Connection* connection = nullptr;
    std::string method, path;
    Clock::time_point started = Clock::now();
    int status = 0; // the answer's, for the log
    http::Verdict verdict;
    bool answered = false; // a response is queued
    long long received = 0;
    std::string json;
    std::shared_ptr<const OpenFile> upload;
    bool writeFailed = false;
    MHD_PostProcessor* form = nullptr;
    std::vector<std::pair<std::string, std::string>> fields; // a form's text fields, or an upload's query
    int files = 0;                                           // a form's file parts
    size_t parts = 0;                                        // and its text parts
    bool tooManyFields = false;
    std::string uploadName; // the file part's own name (the status shows it; a kept upload ends in it)
    std::shared_ptr<Job> job;
    std::future<std::pair<int, std::string>> done;
    std::shared_ptr<Waiting> waiting;
    size_t offset = 0, limit = kFilesPage; // of a page of /files
    Link* link = nullptr;
    ~Request() {
        if (form)
            MHD_destroy_post_processor(form);
    }
};

MHD_Result respond(Request& request, int status, MHD_Response* r, const char* type) {
    request.answered = true;
    request.status = status;
    MHD_Connection* const c = request.connection;
    MHD_add_response_header(r, "Content-Type", type);
    MHD_add_response_header(r, "Cache-Control", "no-store");
    MHD_add_response_header(r, "X-Content-Type-Options", "nosniff");
    const MHD_Result queued = MHD_queue_response(c, static_cast<unsigned>(status), r);
    MHD_destroy_response(r);
    return queued;
}

MHD_Result respondText(Request& request, int status, const std::string& body, const char* type,
                       const std::vector<std::pair<const char*, std::string>>& headers = {}) {
    MHD_Response* r =
        MHD_create_response_from_buffer(body.size(), const_cast<char*>(body.data()), MHD_RESPMEM_MUST_COPY);
    if (!r)
        return MHD_NO;
    for (const auto& [name, value] : headers)
        MHD_add_response_header(r, name, value.c_str());
    return respond(request, status, r, type);
}

MHD_Result refuse(Request& request, int status, const std::string& detail, const std::string& allow = "") {
    std::vector<std::pair<const char*, std::string>> headers;
    if (status == 405)
        headers.emplace_back("Allow", allow);
    if (status == 401)
        headers.emplace_back("WWW-Authenticate", "Bearer realm=\"panora\"");
    if (status == 503)
        headers.emplace_back("Retry-After", "5");
    return respondText(request, status, http::problem(status, detail), "application/problem+json", headers);
}

// A refusal in the middle of a body, which the daemon takes no answer for
// until the body ends: written to the socket at once, and the connection ends.
MHD_Result refuseAndClose(Request& request, int status, const std::string& detail) {
    request.answered = true;
    request.status = status;
    const std::string body = http::problem(status, detail);
    const std::string reply = "HTTP/1.1 " + std::to_string(status) + " " + http::titleOf(status) +
                              "\r\nContent-Type: application/problem+json\r\nConnection: close\r\nContent-Length: " +
                              std::to_string(body.size()) + "\r\n\r\n" + body;
    if (const MHD_ConnectionInfo* info = MHD_get_connection_info(request.connection, MHD_CONNECTION_INFO_CONNECTION_FD))
        (void)!send(info->connect_fd, reply.data(), reply.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    return MHD_NO;
}

// A request as the log tells it: time, client, method, path, status, milliseconds.
std::string accessLine(MHD_Connection* c, const Request& request) {
    char when[32] = "-";
    const time_t now = time(nullptr);
    tm utc{};
    if (gmtime_r(&now, &utc))
        strftime(when, sizeof(when), "%Y-%m-%dT%H:%M:%SZ", &utc);
    const MHD_ConnectionInfo* info = MHD_get_connection_info(c, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
    const std::string client = addressOf(info ? info->client_addr : nullptr);
    // What a client sent is shown, never obeyed: no control characters into the log.
    const auto shown = [](const std::string& text, size_t most) {
        std::string clean;
        for (unsigned char ch : text.substr(0, most))
            clean += ch < 0x20 || ch == 0x7F ? '?' : static_cast<char>(ch);
        return clean;
    };
    const std::string method = shown(request.method, 16), path = shown(request.path, 200);
    char line[512];
    snprintf(line, sizeof(line), "%s %s %s %s %s %.1f ms", when, client.c_str(), method.c_str(), path.c_str(),
             request.status ? std::to_string(request.status).c_str() : "-",
             std::chrono::duration<double, std::milli>(Clock::now() - request.started).count());
    return line;
}

// A field's value without the blanks around it, which are no part of it (the daemon keeps those behind).
std::string header(MHD_Connection* c, const char* name, bool* present = nullptr) {
    const char* value = MHD_lookup_connection_value(c, MHD_HEADER_KIND, name);
    if (present)
        *present = value != nullptr;
    std::string text = value ? value : "";
    const size_t begin = text.find_first_not_of(" \t"), end = text.find_last_not_of(" \t");
    return begin == std::string::npos ? "" : text.substr(begin, end - begin + 1);
}

} // namespace

struct Server::Impl {
    Impl(JobRunner& r, Settings s, Log l) : runner(r), o(std::move(s)), log(std::move(l)) {}
    JobRunner& runner;
    const Settings o;
    const Log log;
    http::Policy policy;
    const std::string uploads = platform::userFolder(platform::FileKind::State);
    MHD_Daemon* daemon = nullptr;
    uint16_t boundPort = 0;
    std::thread loop;
    std::atomic<bool> quit{false};
    std::atomic<int> polled{0};                           // requests of half-closed clients waiting for their job
    std::unordered_set<Link*> links;                      // the loop's thread only
    std::unordered_map<std::string, unsigned> perAddress; // the loop's thread only: open links
    std::mutex resumeMutex;                               // guards every Waiting, waiting and stopping
    std::vector<std::weak_ptr<Waiting>> waiting;
    bool stopping = false;
    std::unique_ptr<MqttBridge> mqtt;
    QTimer statusTimer;

    // The listing for /files, made on a thread of its own: a folder of 200,000 pictures takes a
    // fifth of a second to read, which the loop would otherwise not answer anyone for.
    std::mutex listingMutex;                         // guards what follows
    std::condition_variable listingWanted;           // a request waits, or the server stops
    std::shared_ptr<const Listing> listing;          // the latest one made
    std::vector<std::shared_ptr<Waiting>> listeners; // the requests for the next one
    bool listerQuits = false;
    std::thread lister;

    // One listing at a time: what asks while it is made is answered by the next.
    void listFolders() {
        std::unique_lock<std::mutex> lock(listingMutex);
        for (;;) {
            listingWanted.wait(lock, [this] { return listerQuits || !listeners.empty(); });
            if (listerQuits)
                return;
            lock.unlock();
            auto made = std::make_shared<Listing>();
            made->mtimes = folderTimes(o.allow);
            for (const std::string& folder : o.allow) {
                std::vector<std::string> found;
                if (!ReadPlayList(folder, found))
                    continue;
                // A name the play list cannot take (a line end in it) is not offered.
                std::erase_if(found, hasControlCharacter);
                made->files.insert(made->files.end(), std::make_move_iterator(found.begin()),
                                   std::make_move_iterator(found.end()));
            }
            made->made = Clock::now();
            lock.lock();
            listing = std::move(made);
            std::vector<std::shared_ptr<Waiting>> answered;
            answered.swap(listeners);
            lock.unlock();
            {
                std::lock_guard<std::mutex> resuming(resumeMutex);
                for (const std::shared_ptr<Waiting>& w : answered)
                    wakeUp(*w);
            }
            lock.lock();
        }
    }

    // The daemon's own wake-up is not heard by a loop outside it: a resumed request wakes this one.
    int wake = -1;

    void run() {
        const MHD_DaemonInfo* info = MHD_get_daemon_info(daemon, MHD_DAEMON_INFO_EPOLL_FD);
        pollfd fds[2] = {{info ? info->epoll_fd : -1, POLLIN, 0}, {wake, POLLIN, 0}};
        while (!quit) {
            MHD_UNSIGNED_LONG_LONG due = 0;
            const int most = polled > 0 ? 10 : 250;
            const int timeout = MHD_get_timeout(daemon, &due) == MHD_YES
                                    ? static_cast<int>(std::min<MHD_UNSIGNED_LONG_LONG>(due, most))
                                    : most;
            poll(fds, 2, timeout);
            if (fds[1].revents & POLLIN) {
                uint64_t count = 0;
                (void)!read(wake, &count, sizeof(count));
            }
            MHD_run(daemon);
            sweep();
        }
    }

    void resume(Waiting& w) {
        MHD_resume_connection(w.connection);
        const uint64_t one = 1;
        (void)!write(wake, &one, sizeof(one));
    }

    // Under the resume mutex: the request waits, suspended, or asked again each turn when its
    // client has sent its end already.
    void park(Request& request) {
        Waiting& w = *request.waiting;
        std::erase_if(waiting, [](const std::weak_ptr<Waiting>& known) { return known.expired(); });
        waiting.push_back(request.waiting);
        char next = 0;
        const MHD_ConnectionInfo* info = MHD_get_connection_info(request.connection, MHD_CONNECTION_INFO_CONNECTION_FD);
        if (info && recv(info->connect_fd, &next, 1, MSG_PEEK | MSG_DONTWAIT) == 0) {
            w.polled = true;
            ++polled;
            return;
        }
        MHD_suspend_connection(request.connection);
        w.suspended = true;
    }

    // Under the resume mutex: what the request waited for is done.
    void wakeUp(Waiting& w) {
        if (w.gone)
            return;
        w.woken = true;
        if (w.suspended) {
            w.suspended = false;
            resume(w);
        } else if (w.polled) {
            const uint64_t one = 1;
            (void)!write(wake, &one, sizeof(one));
        }
    }

    // Whether a parked request may be answered now: a polled one once woken, or when the server stops.
    bool unparked(Request& request) {
        std::lock_guard<std::mutex> lock(resumeMutex);
        Waiting& w = *request.waiting;
        if (!w.polled)
            return true;
        if (!w.woken && !stopping)
            return false;
        w.polled = false;
        --polled;
        return true;
    }

    // Ends the connections whose head is late and the bodies that come too slowly: a client that
    // trickles bytes holds no slot for long. Past the 64, a connection of the address that holds the most
    // makes room (the one idle longest, else its oldest body), never one just accepted nor one the wall
    // answers: many addresses holding connections, or one holding its share, do not lock a real client out.
    void sweep() {
        const auto now = Clock::now();
        std::unordered_map<std::string, std::vector<Link*>> idle;
        std::unordered_map<std::string, size_t> open;
        size_t total = 0;
        for (Link* link : links) {
            if (link->cut)
                continue;
            if (link->state == Link::Head && now >= link->deadline) {
                cut(*link);
                continue;
            }
            if (link->state == Link::Body && now >= link->windowEnd) {
                if (link->windowBytes < kBodyBytesPerWindow && link->request) {
                    refuseAndClose(*link->request, 408, "the body came too slowly");
                    cut(*link);
                    continue;
                }
                link->windowEnd = now + kBodyWindow;
                link->windowBytes = 0;
            }
            ++total;
            ++open[link->address];
            if (link->state != Link::Busy && !link->fresh)
                idle[link->address].push_back(link);
        }
        for (Link* link : links)
            link->fresh = false;
        // Last in each list the one to end first: the longest idle, then the body begun longest ago.
        for (auto& [from, list] : idle)
            std::sort(list.begin(), list.end(), [](Link* a, Link* b) {
                return a->state != b->state ? a->state == Link::Body : a->since > b->since;
            });
        for (; total > kConnections; --total) {
            std::vector<Link*>* most = nullptr;
            size_t held = 0;
            for (auto& [from, list] : idle)
                if (!list.empty() && open[from] > held)
                    most = &list, held = open[from];
            if (!most)
                break;
            Link* victim = most->back();
            most->pop_back();
            --open[victim->address];
            if (victim->state == Link::Body && victim->request)
                refuseAndClose(*victim->request, 503, "the server has too many connections; try again");
            cut(*victim);
        }
    }

    static void cut(Link& link) {
        if (const MHD_ConnectionInfo* info =
                MHD_get_connection_info(link.connection, MHD_CONNECTION_INFO_CONNECTION_FD))
            shutdown(info->connect_fd, SHUT_RDWR);
        link.cut = true;
    }

    // Before a connection is accepted: within its address's share.
    static MHD_Result onAccept(void* self, const sockaddr* from, socklen_t) {
        auto& impl = *static_cast<Impl*>(self);
        const std::string address = addressOf(from);
        const auto held = impl.perAddress.find(address);
        const unsigned share = isLoopback(address) ? kConnectionsPerLoopback : kConnectionsPerClient;
        return held == impl.perAddress.end() || held->second < share ? MHD_YES : MHD_NO;
    }

    static void onConnection(void* self, MHD_Connection* c, void** context, MHD_ConnectionNotificationCode code) {
        auto& impl = *static_cast<Impl*>(self);
        if (code == MHD_CONNECTION_NOTIFY_STARTED) {
            const MHD_ConnectionInfo* info = MHD_get_connection_info(c, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
            const auto now = Clock::now();
            auto* link = new Link{};
            link->connection = c;
            link->address = addressOf(info ? info->client_addr : nullptr);
            link->since = now;
            link->deadline = now + kHeadTime;
            ++impl.perAddress[link->address];
            impl.links.insert(link);
            *context = link;
        } else if (auto* link = static_cast<Link*>(*context)) {
            if (--impl.perAddress[link->address] == 0)
                impl.perAddress.erase(link->address);
            impl.links.erase(link);
            delete link;
            *context = nullptr;
        }
    }

    static Link* linkOf(MHD_Connection* c) {
        const MHD_ConnectionInfo* info = MHD_get_connection_info(c, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
        return info ? static_cast<Link*>(info->socket_context) : nullptr;
    }

    static void onCompleted(void* self, MHD_Connection* c, void** context, MHD_RequestTerminationCode) {
        std::unique_ptr<Request> request(static_cast<Request*>(*context));
        *context = nullptr;
        // The daemon may end a request while it waits: nothing may resume its connection then.
        if (request && request->waiting) {
            std::lock_guard<std::mutex> lock(static_cast<Impl*>(self)->resumeMutex);
            request->waiting->gone = true;
            if (std::exchange(request->waiting->polled, false))
                --static_cast<Impl*>(self)->polled;
        }
        if (request && static_cast<Impl*>(self)->log)
            static_cast<Impl*>(self)->log(accessLine(c, *request));
        // The next request's head has the keep-alive time to come.
        if (Link* link = linkOf(c)) {
            const bool page = request && (request->verdict.route == http::Route::Page ||
                                          request->verdict.route == http::Route::Files);
            link->state = Link::Head;
            link->request = nullptr;
            link->since = Clock::now();
            link->deadline = link->since + (page ? kShortKeepAlive : kKeepAliveTime);
        }
    }

    static MHD_Result onRequest(void* self, MHD_Connection* c, const char* url, const char* method, const char* version,
                                const char* data, size_t* size, void** context) {
        auto& impl = *static_cast<Impl*>(self);
        auto* request = static_cast<Request*>(*context);
        if (!request) {
            request = new Request;
            request->connection = c;
            request->method = method;
            request->path = url;
            *context = request;
            if (Link* link = linkOf(c)) {
                link->state = Link::Body;
                link->request = request;
                link->windowEnd = Clock::now() + kBodyGrace;
                link->windowBytes = 0;
                request->link = link;
            }
            return impl.head(c, *request, url, method, version);
        }
        if (request->answered) {
            *size = 0;
            return MHD_YES;
        }
        if (*size > 0) {
            const size_t n = *size;
            *size = 0;
            if (request->link)
                request->link->windowBytes += static_cast<long long>(n);
            return impl.body(*request, data, n);
        }
        if (request->link)
            request->link->state = Link::Busy;
        if (request->waiting) {
            if (!impl.unparked(*request))
                return MHD_YES;
            return request->verdict.route == http::Route::Files ? impl.listed(*request) : impl.resumed(*request);
        }
        return impl.complete(*request);
    }

    MHD_Result head(MHD_Connection* c, Request& request, const char* url, const char* method, const char* version) {
        std::string fault;
        if (const int status = http::framingFault(c, method, version, fault))
            return refuse(request, status, fault);
        http::Head h;
        h.method = method;
        h.path = url;
        h.host = header(c, MHD_HTTP_HEADER_HOST, &h.hasHost);
        h.origin = header(c, MHD_HTTP_HEADER_ORIGIN, &h.hasOrigin);
        h.contentType = header(c, MHD_HTTP_HEADER_CONTENT_TYPE);
        h.authorization = header(c, MHD_HTTP_HEADER_AUTHORIZATION);
        h.fetchSite = header(c, "Sec-Fetch-Site");
        h.transferEncoding = header(c, MHD_HTTP_HEADER_TRANSFER_ENCODING);
        bool announced = false;
        const std::string length = header(c, MHD_HTTP_HEADER_CONTENT_LENGTH, &announced);
        if (announced)
            h.contentLength = length.find_first_not_of("0123456789") == std::string::npos && length.size() < 19
                                  ? std::stoll("0" + length)
                                  : std::numeric_limits<long long>::max();
        request.verdict = http::check(h, policy);
        const http::Verdict& v = request.verdict;
        if (v.status)
            return refuse(request, v.status, v.detail, v.allow);
        if (v.body == http::Body::Picture || v.body == http::Body::Form) {
            request.upload = openUpload(uploads);
            if (!request.upload)
                return refuse(request, 500, "the upload cannot be kept");
        }
        if (v.body == http::Body::Picture) {
            // An uploaded picture takes its look from the query: /show?fit=cover&dither=atkinson
            MHD_get_connection_values(
                c, MHD_GET_ARGUMENT_KIND,
                [](void* fields, MHD_ValueKind, const char* key, const char* value) {
                    return addField(*static_cast<Request*>(fields), key, value ? value : "", 0) ? MHD_YES : MHD_NO;
                },
                &request);
            if (request.tooManyFields)
                return refuse(request, 400, "a show takes at most " + std::to_string(kFieldCount) + " fields");
        }
        if (v.body == http::Body::Form) {
            request.form = MHD_create_post_processor(c, 64 << 10, &Impl::onFormPart, &request);
            if (!request.form)
                return refuse(request, 400, "the multipart form has no boundary");
        }
        return MHD_YES;
    }

    // A part of a multipart form: the one file is the picture, text fields are its look.
    static MHD_Result onFormPart(void* cls, MHD_ValueKind, const char* key, const char* filename, const char*,
                                 const char*, const char* data, uint64_t offset, size_t size) {
        auto& request = *static_cast<Request*>(cls);
        if (filename) {
            if (offset == 0 && ++request.files > 1)
                return MHD_NO;
            if (offset == 0)
                request.uploadName = std::string(filename).substr(0, 128);
            if (size > 0 &&
                pwrite(request.upload->fd(), data, size, static_cast<off_t>(offset)) != static_cast<ssize_t>(size))
                request.writeFailed = true;
            return request.writeFailed ? MHD_NO : MHD_YES;
        }
        if (offset == 0 && ++request.parts > kFieldCount) {
            request.tooManyFields = true;
            return MHD_NO;
        }
        return addField(request, key ? key : "", std::string_view(data, size), offset) ? MHD_YES : MHD_NO;
    }

    // A text field, or the next piece of one: a field seen before is found among a few dozen at most.
    static bool addField(Request& request, std::string_view name, std::string_view piece, uint64_t offset) {
        auto field =
            std::find_if(request.fields.begin(), request.fields.end(), [&](const auto& f) { return f.first == name; });
        if (field == request.fields.end()) {
            if (request.fields.size() >= kFieldCount) {
                request.tooManyFields = true;
                return false;
            }
            field = request.fields.emplace(request.fields.end(), std::string(name), "");
        } else if (offset == 0) {
            field->second.clear(); // a name given again: the last one counts
        }
        field->second += piece;
        return field->second.size() <= kFieldLimit;
    }

    MHD_Result body(Request& request, const char* data, size_t size) {
        const http::Verdict& v = request.verdict;
        request.received += static_cast<long long>(size);
        if (request.received > v.limit) {
            return refuseAndClose(request, 413, "this request may carry at most " + std::to_string(v.limit) + " bytes");
        }
        switch (v.body) {
        case http::Body::Json:
            request.json.append(data, size);
            break;
        case http::Body::Picture:
            if (write(request.upload->fd(), data, size) != static_cast<ssize_t>(size))
                request.writeFailed = true;
            break;
        case http::Body::Form:
            if (MHD_post_process(request.form, data, size) != MHD_YES && !request.writeFailed) {
                return refuseAndClose(request, 400,
                                      request.files > 1 ? "a show takes one picture"
                                      : request.tooManyFields
                                          ? "a show takes at most " + std::to_string(kFieldCount) + " fields"
                                          : "the form cannot be read");
            }
            break;
        case http::Body::None:
            break;
        }
        return MHD_YES;
    }

    // The whole request is in: answer it, or queue its job and wait.
    MHD_Result complete(Request& request) {
        const http::Verdict& v = request.verdict;
        if (request.writeFailed)
            return refuse(request, 500, "the upload cannot be kept");
        if (v.route == http::Route::Status) {
            const std::string json = QJsonDocument(runner.status()).toJson(QJsonDocument::Compact).toStdString();
            return respondText(request, 200, json, "application/json");
        }
        if (v.route == http::Route::Page) {
            const WebFile* file = webFile(request.path.substr(0, request.path.find('?')));
            if (!file)
                return refuse(request, 404, "no such resource");
            // The page's own files only, and never inside another site's frame.
            return respondText(
                request, 200, std::string(file->body), std::string(file->type).c_str(),
                {{"Content-Security-Policy", "default-src 'self'; img-src 'self' blob: data:; "
                                             "frame-ancestors 'none'; form-action 'none'; base-uri 'none'"},
                 {"Referrer-Policy", "no-referrer"}});
        }
        if (v.route == http::Route::Files)
            return files(request);
        auto job = std::make_shared<Job>();
        job->kind = v.kind;
        if (v.route == http::Route::Thumbnail) {
            const char* at = MHD_lookup_connection_value(request.connection, MHD_GET_ARGUMENT_KIND, "i");
            const std::string text = at ? at : "";
            if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos)
                return refuse(request, 400, "/thumb takes ?i=N, an entry of the play list");
            job->index = static_cast<size_t>(std::stoul(text));
            if (!reserveOutput(*job, uploads, "thumb-XXXXXX.jpg")) // the image object saves JPEG
                return refuse(request, 500, "the thumbnail cannot be kept");
        }
        if (v.route == http::Route::WallPicture && !reserveOutput(*job, uploads, "wall-XXXXXX"))
            return refuse(request, 500, "the wall picture cannot be kept");
        if (v.route == http::Route::Show) {
            const auto [status, detail] = showJob(request, *job);
            if (status != 200)
                return refuse(request, status, detail);
        }
        if (v.route == http::Route::Command) { // the commands that take values read them; the others take none
            const QJsonDocument doc = QJsonDocument::fromJson(QByteArray::fromStdString(request.json));
            const auto [status, detail] = readCommandRequest(doc.object(), o.allow, o.allowUrl, *job);
            if (status != 200)
                return refuse(request, status, detail);
        }
        return submit(request, job);
    }

    // A page of the pictures of the allowed folders (not their subfolders), which a play list may take:
    // from a listing young enough, else the request waits for the next one.
    MHD_Result files(Request& request) {
        if (!readCount(request.connection, "offset", std::numeric_limits<int>::max(), request.offset) ||
            !readCount(request.connection, "limit", kFilesPageMost, request.limit))
            return refuse(request, 400, "/files takes ?offset=N&limit=M, M at most " + std::to_string(kFilesPageMost));
        const std::vector<timespec> now = folderTimes(o.allow);
        std::lock_guard<std::mutex> lock(listingMutex);
        if (listing && Clock::now() - listing->made < kListingAge && sameTimes(listing->mtimes, now))
            return filesPage(request, *listing);
        request.waiting = std::make_shared<Waiting>();
        request.waiting->connection = request.connection;
        {
            std::lock_guard<std::mutex> resuming(resumeMutex);
            if (stopping) {
                request.waiting.reset();
                return refuse(request, 503, "the server is stopping");
            }
            // The listing cannot end before the request is parked: its notice waits for these locks.
            park(request);
        }
        listeners.push_back(request.waiting);
        listingWanted.notify_one();
        return MHD_YES;
    }

    // A request that waited for the listing, resumed by it or by the server's stop.
    MHD_Result listed(Request& request) {
        std::shared_ptr<const Listing> made;
        {
            std::lock_guard<std::mutex> lock(listingMutex);
            made = listing;
        }
        if (!made)
            return refuse(request, 503, "the server is stopping");
        return filesPage(request, *made);
    }

    MHD_Result filesPage(Request& request, const Listing& made) {
        QJsonArray page;
        const size_t total = made.files.size(), from = std::min(request.offset, total);
        for (size_t i = from; i < std::min(total, from + request.limit); ++i)
            page.append(QString::fromStdString(made.files[i]));
        QJsonObject answer;
        answer["total"] = static_cast<qint64>(total);
        answer["offset"] = static_cast<qint64>(request.offset);
        answer["files"] = page;
        return respondText(request, 200, QJsonDocument(answer).toJson(QJsonDocument::Compact).toStdString(),
                           "application/json");
    }

    std::pair<int, std::string> showJob(Request& request, Job& job) {
        if (request.verdict.body == http::Body::Json) {
            QJsonParseError parsed{};
            const QJsonDocument doc = QJsonDocument::fromJson(QByteArray::fromStdString(request.json), &parsed);
            if (parsed.error != QJsonParseError::NoError || !doc.isObject())
                return {400, "the body is not a JSON object"};
            return readShowRequest(doc.object(), o.allow, o.allowUrl, job);
        }
        if (request.verdict.body == http::Body::Form && request.files != 1)
            return {400, "the form has no file part with the picture"};
        QJsonObject look;
        for (const auto& [name, value] : request.fields)
            look[QString::fromStdString(name)] = QString::fromStdString(value);
        const std::string lookError = readLook(look, job.look);
        if (!lookError.empty())
            return {400, lookError};
        char magic[16] = {};
        const ssize_t got = pread(request.upload->fd(), magic, sizeof(magic), 0);
        if (!looksLikePicture(std::string(magic, static_cast<size_t>(std::max<ssize_t>(got, 0)))))
            return {415, "the picture is no JPEG, PNG, BMP, GIF, TIFF or WebP"};
        job.picture = request.upload;
        job.name = request.uploadName.empty() ? "(uploaded picture)" : request.uploadName;
        return {200, ""};
    }

    MHD_Result submit(Request& request, const std::shared_ptr<Job>& job) {
        request.done = job->done.get_future();
        request.waiting = std::make_shared<Waiting>();
        request.waiting->connection = request.connection;
        job->onDone = [this, waiting = request.waiting] {
            std::lock_guard<std::mutex> lock(resumeMutex);
            wakeUp(*waiting);
        };
        request.job = job;
        std::lock_guard<std::mutex> lock(resumeMutex);
        if (stopping || !runner.submit(job, static_cast<size_t>(o.queueLimit))) {
            request.waiting.reset();
            if (!job->file.empty())
                unlink(job->file.c_str());
            return refuse(request, 503, "the wall has requests enough queued; try again");
        }
        // The job cannot end before the request is parked: its notice waits for this lock.
        park(request);
        return MHD_YES;
    }

    MHD_Result resumed(Request& request) {
        const Job& job = *request.job;
        if (request.done.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
            if (!job.file.empty())
                unlink(job.file.c_str()); // the wall may still write it; nobody reads it
            return refuse(request, 503, "the server is stopping");
        }
        const std::pair<int, std::string> result = request.done.get();
        if (job.kind == Job::WallPicture || job.kind == Job::Thumbnail) {
            const int fd = open(job.file.c_str(), O_RDONLY | O_CLOEXEC);
            unlink(job.file.c_str());
            struct stat st {};
            if (result.first == 200 && fd >= 0 && fstat(fd, &st) == 0) {
                if (MHD_Response* r = MHD_create_response_from_fd(static_cast<uint64_t>(st.st_size), fd))
                    return respond(request, 200, r, job.kind == Job::Thumbnail ? "image/jpeg" : "image/png");
            }
            if (fd >= 0)
                close(fd);
            if (result.first == 200)
                return refuse(request, 500, "the picture cannot be read");
        }
        if (result.first == 200)
            return respondText(request, 200, "{\"status\": \"ok\"}", "application/json");
        return refuse(request, result.first, result.second);
    }

    sockaddr_storage address{};
    bool ipv6 = false;

    // The listen address as a socket address; false when it is no IP address.
    bool parseListen() {
        auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
        auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
        if (inet_pton(AF_INET, o.listen.c_str(), &v4->sin_addr) == 1) {
            v4->sin_family = AF_INET;
            v4->sin_port = htons(static_cast<uint16_t>(o.port));
            return true;
        }
        if (inet_pton(AF_INET6, o.listen.c_str(), &v6->sin6_addr) == 1) {
            v6->sin6_family = AF_INET6;
            v6->sin6_port = htons(static_cast<uint16_t>(o.port));
            ipv6 = true;
            return true;
        }
        return false;
    }

    bool listen(std::string& error) {
        const unsigned flags = MHD_USE_EPOLL | MHD_ALLOW_SUSPEND_RESUME | (ipv6 ? MHD_USE_IPv6 : 0);
        daemon = MHD_start_daemon(flags, 0, &Impl::onAccept, this, &Impl::onRequest, this, MHD_OPTION_SOCK_ADDR,
                                  &address, MHD_OPTION_CONNECTION_LIMIT, kAccepted, MHD_OPTION_CONNECTION_TIMEOUT,
                                  static_cast<unsigned>(kKeepAliveTime.count()), MHD_OPTION_NOTIFY_CONNECTION,
                                  &Impl::onConnection, this, MHD_OPTION_NOTIFY_COMPLETED, &Impl::onCompleted, this,
                                  MHD_OPTION_END);
        if (!daemon) {
            error = "cannot listen on " + o.listen + " port " + std::to_string(o.port);
            return false;
        }
        const MHD_DaemonInfo* info = MHD_get_daemon_info(daemon, MHD_DAEMON_INFO_BIND_PORT);
        boundPort = info ? info->port : static_cast<uint16_t>(o.port);
        wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        lister = std::thread([this] { listFolders(); });
        loop = std::thread([this] { run(); });
        return true;
    }

    void stop() {
        // The queued jobs are answered by the runner (the bridge drains its acknowledgements then).
        runner.close();
        if (!daemon)
            return;
        // No new connection; what waits is answered, the running job's request now.
        const MHD_socket listening = MHD_quiesce_daemon(daemon);
        {
            std::lock_guard<std::mutex> lock(resumeMutex);
            stopping = true;
            for (const std::weak_ptr<Waiting>& w : waiting) {
                const std::shared_ptr<Waiting> request = w.lock();
                if (!request)
                    continue;
                if (request->suspended)
                    resume(*request);
                request->suspended = false;
                request->gone = true;
            }
        }
        {
            std::lock_guard<std::mutex> lock(listingMutex);
            listerQuits = true;
        }
        listingWanted.notify_one();
        // A moment for the answers to leave.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        quit = true;
        loop.join();
        lister.join();
        MHD_stop_daemon(daemon);
        if (listening != MHD_INVALID_SOCKET)
            close(listening);
        daemon = nullptr;
        close(wake);
        for (Link* link : links)
            delete link;
        links.clear();
    }
};

Server::Server(JobRunner& runner, Settings settings, Log log)
    : d(std::make_unique<Impl>(runner, std::move(settings), std::move(log))) {}

Server::~Server() {
    d->stop();
    d->mqtt.reset();
}

bool Server::start(std::string& error) {
    const Settings& o = d->o;
    if (!d->parseListen()) {
        error = "\"" + o.listen + "\" is not an IP address to listen on, like 127.0.0.1 or 0.0.0.0";
        return false;
    }
    d->policy.listen = o.listen;
    d->policy.hostNames = o.hostNames;
    d->policy.uploadLimit = o.uploadLimit;
    if (!o.tokenFile.empty()) {
        if (!readTokenFile(o.tokenFile, d->policy.token, error))
            return false;
    } else if (!isLoopback(o.listen)) {
        error = o.listen + " is not a loopback address: give a token file";
        return false;
    }
    if (!o.mqttUrl.empty() && !validWallId(o.wallId)) {
        error = "the wall ID \"" + o.wallId + "\" is not letters, digits, '-' and '_' (or is \"all\")";
        return false;
    }
    if (!d->listen(error))
        return false;
    if (!o.mqttUrl.empty()) {
        d->mqtt = MqttBridge::make(d->runner, d->o, d->uploads, d->log);
        if (!d->mqtt->start(error)) {
            d->mqtt.reset();
            return false;
        }
        // The retained status follows the panels' temperatures and the slide show.
        QObject::connect(&d->statusTimer, &QTimer::timeout, [this] { d->mqtt->publishStatus(); });
        d->statusTimer.start(5000);
    }
    return true;
}

uint16_t Server::port() const {
    return d->boundPort;
}

bool Server::brokerConnected() const {
    return d->mqtt && d->mqtt->connected();
}

} // namespace panora::remote
