// The wall's remote control: an HTTP API and an MQTT bridge in front of
// whatever runs the wall's jobs (panora-cli serve's worker thread, or the
// window on its own thread).
#pragma once

#include "panora/ProjectTools/EPD/Picturelook.h"

#include <QJsonArray>
#include <QJsonObject>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace panora {
class TPanora;
}

namespace panora::remote {

// What the API serves, as serve's options or the window's settings give it.
struct Settings {
    std::string listen = "127.0.0.1", tokenFile;
    int port = 8080, queueLimit = 4;
    std::vector<std::string> allow;
    long long uploadLimit = 64ll << 20;
    std::string mqttUrl, wallId, mqttSettings;
    bool sync = false;
    // Names besides the listen address and localhost that clients may call the server by.
    std::vector<std::string> hostNames;
    // The broker may be reached later (reconnecting meanwhile) rather than
    // at once: a window must not wait on an unreachable host.
    bool brokerLater = false;
    bool operator==(const Settings&) const = default;
};

// A file opened once, closed by its last holder: what is checked is what is read.
class OpenFile {
public:
    explicit OpenFile(int fd) : fd_(fd) {}
    ~OpenFile();
    OpenFile(const OpenFile&) = delete;
    OpenFile& operator=(const OpenFile&) = delete;
    int fd() const { return fd_; }

private:
    const int fd_;
};

// A job for the wall and the answer it gives.
struct Job {
    enum Kind { Show, Next, Previous, Pause, Resume, Blank, Refresh, Identify, WallPicture } kind = Show;
    // Show: the picture, an upload's unnamed file or one opened beneath an allowed folder,
    // and the name the status gives it.
    std::shared_ptr<const OpenFile> picture;
    std::string name;
    std::string file; // WallPicture: where it goes
    // With sync: the panels are loaded first and updated at this time (unset: at once).
    std::optional<std::chrono::system_clock::time_point> updateAt;
    panora::TPictureLook look;                      // Show: the fit, dither and tone asked for with the picture
    std::promise<std::pair<int, std::string>> done; // HTTP status, detail
    std::function<void()> onDone;                   // told on the runner's thread once done is set
    void finish(std::pair<int, std::string> answer) {
        done.set_value(std::move(answer));
        if (onDone)
            onDone();
    }
};
const char* jobName(Job::Kind kind);

// The jobs waiting for the wall, up to a bound. Once closed it takes none,
// and those still waiting are answered 503, so no request is left hanging.
class JobQueue {
public:
    bool push(std::shared_ptr<Job> job, size_t limit);
    std::shared_ptr<Job> take();
    size_t size() const;
    void close(const std::string& why);

private:
    mutable std::mutex mutex_;
    std::deque<std::shared_ptr<Job>> jobs_;
    bool closed_ = false;
};

// Runs the jobs, one after another, and tells the wall's state.
class JobRunner {
public:
    virtual ~JobRunner() = default;
    // Queues a job; false when `limit` jobs wait already or the runner is closed.
    virtual bool submit(std::shared_ptr<Job> job, size_t limit) = 0;
    // The status document; callable from any thread.
    virtual QJsonObject status() = 0;
    // Takes no more jobs and answers those waiting; the running one ends as it does.
    virtual void close() = 0;
};

// The parts of the status document that only the runner knows.
struct StatusFacts {
    std::string shown, list, lastError;
    std::string showState = "off"; // off, playing, paused, outside-schedule
    size_t count = 0, index = 0;
    long long nextChangeIn = -1; // seconds; -1: no change planned
    const char* job = nullptr;   // the running job
};
// The panels as the status shows them; `ask` reads the temperatures first.
QJsonArray panelsStatus(TPanora& wall, bool ask);
QJsonObject statusDocument(const QJsonArray& panels, const StatusFacts& facts);
// A published document with what changes between publications: the uptime and the jobs queued.
QJsonObject liveStatus(QJsonObject published, std::chrono::steady_clock::time_point started, const JobQueue& jobs);

// Runs `run` with the update held back until the job's time, when it has one:
// the wall's FW sync mode stretched over machines. `wait` waits until then
// (by default the calling thread sleeps).
using UpdateTime = std::chrono::system_clock::time_point;
std::pair<int, std::string> runAtUpdateTime(TPanora& wall, const Job& job,
                                            const std::function<std::pair<int, std::string>()>& run,
                                            const std::function<void(UpdateTime)>& wait = {});

// The HTTP API, and the MQTT bridge when the settings name a broker. Lives
// on a thread with a Qt event loop; the runner outlives it, and is closed
// when the server goes.
// Where the server tells what it does: one line per request, the broker's state changes.
using Log = std::function<void(const std::string& line)>;

class Server {
public:
    Server(JobRunner& runner, Settings settings, Log log = {});
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Reads the token, listens, connects to the broker; false with the reason.
    bool start(std::string& error);
    uint16_t port() const;
    // Whether the broker is connected (false without one).
    bool brokerConnected() const;

private:
    struct Impl;
    std::unique_ptr<Impl> d;
};

// The checks of the API, apart for the tests.
bool isLoopback(const std::string& address);
// "Bearer TOKEN" against the token, in time independent of where they differ.
bool tokenMatches(const std::string& token, const std::string& authorization);
// The token from a file that only its owner may read; false with the reason.
bool readTokenFile(const std::string& path, std::string& token, std::string& error);
// Opens `path` for reading when it lies beneath one of the folders, without
// following a link out of it, and only when it is a regular file. The HTTP
// status of a refusal (403 outside or missing, 422 not a regular file) with
// the reason, else 200 with the file and the name it was found by.
struct Opened {
    int status = 403;
    std::string reason, name;
    std::shared_ptr<const OpenFile> file;
};
Opened openAllowed(const std::string& path, const std::vector<std::string>& folders);
// An unnamed file (owner-only, gone with its last descriptor) in `folder`, for an upload; null when none can be made.
std::shared_ptr<const OpenFile> openUpload(const std::string& folder);
// Whether the first bytes are those of a picture format the wall takes from outside:
// JPEG, PNG, BMP, GIF, TIFF or WebP.
bool looksLikePicture(const std::string& head);
// The look fields of a show request (fit, dither, tone); a JSON value is taken
// as its text. The error text for the client, or empty.
std::string readLook(const QJsonObject& request, TPictureLook& look);
// A wall ID is one topic level: letters, digits, '-' and '_', and not "all".
bool validWallId(const std::string& id);

} // namespace panora::remote
