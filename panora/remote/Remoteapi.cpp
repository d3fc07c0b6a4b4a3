#include "panora/remote/Remoteapi.h"

#include "panora/ProjectTools/EPD/Panora.h"
#include "common/Vclinifile.h"
#include "platform/Platform.h"

#include <QHostAddress>
#include <QHttpServer>
#include <QHttpServerRequest>
#include <QHttpServerResponse>
#include <QJsonDocument>
#include <QUrlQuery>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThreadPool>
#include <QTimer>
#include <QtConcurrent/QtConcurrent>

#include <mosquitto.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <map>
#include <string_view>
#include <mutex>
#include <thread>

namespace panora::remote {

namespace {

// The look fields of a show request; a JSON value is taken as its text. An
// error text for the client, or empty.
std::string readLook(const QJsonObject& request, TPictureLook& look) {
    static const char* const kFields[] = {"fit",     "dither",     "gamma",      "brightness",
                                          "contrast", "sharpen",   "serpentine", "auto-levels"};
    for (const char* field : kFields) {
        const QJsonValue v = request.value(field);
        if (v.isUndefined())
            continue;
        const std::string text = v.isBool()     ? (v.toBool() ? "true" : "false")
                                 : v.isDouble() ? QString::number(v.toDouble()).toStdString()
                                                : v.toString().toStdString();
        const std::string error = SetLookField(look, field, text);
        if (!error.empty())
            return error;
    }
    return "";
}

// An uploaded picture in a file of its own (owner-only) for a show job, which removes it.
bool keepUpload(const std::string& folder, const char* data, size_t size, Job& job) {
    std::string file = folder + "upload-XXXXXX";
    const int fd = mkstemp(file.data());
    const bool written = fd >= 0 && write(fd, data, size) == static_cast<ssize_t>(size);
    if (fd >= 0)
        close(fd);
    if (!written) {
        unlink(file.c_str());
        return false;
    }
    job.file = file;
    job.removeAfter = true;
    return true;
}

// The wall on an MQTT broker: commands on panora/ID/cmd/# and
// panora/all/cmd/#, acknowledgements on panora/ID/ack, the status retained
// on panora/ID/status, with a last will that marks the wall offline.
class MqttBridge {
public:
    static constexpr std::chrono::milliseconds kSyncLead{2000};
    static constexpr std::chrono::seconds kSyncHorizon{5};
    static constexpr std::string_view kOffline = "{\"state\": \"offline\"}"; // retained, and the last will

    MqttBridge(JobRunner& worker, const Settings& o, std::string uploads)
        : worker_(worker), o_(o), uploads_(std::move(uploads)), prefix_("panora/" + o.wallId + "/") {}
    ~MqttBridge() {
        if (!mosq_)
            return;
        // Acknowledgements still on their way go out first; the runner is
        // closed, so they all come. Then the wall says it is offline.
        {
            std::lock_guard<std::mutex> lock(acksMutex_);
            stopping_ = true;
        }
        acksWake_.notify_all();
        if (acker_.joinable())
            acker_.join();
        if (connected_) {
            mosquitto_publish(mosq_, nullptr, (prefix_ + "status").c_str(), static_cast<int>(kOffline.size()),
                              kOffline.data(), 1, true);
        }
        mosquitto_disconnect(mosq_);
        // Not connected, the loop may be trying a host that does not answer: it is not waited for.
        mosquitto_loop_stop(mosq_, !connected_);
        mosquitto_destroy(mosq_);
        mosquitto_lib_cleanup();
    }

    bool start(std::string& error) {
        std::string host;
        int port = 0;
        bool tls = false;
        const std::string& url = o_.mqttUrl;
        if (url.rfind("mqtt://", 0) == 0)
            host = url.substr(7), port = 1883;
        else if (url.rfind("mqtts://", 0) == 0)
            host = url.substr(8), port = 8883, tls = true;
        else {
            error = "the broker's address takes mqtt://HOST[:PORT] or mqtts://HOST[:PORT]";
            return false;
        }
        if (const size_t colon = host.rfind(':'); colon != std::string::npos) {
            port = std::atoi(host.c_str() + colon + 1);
            host.erase(colon);
        }
        if (host.empty() || port <= 0 || port > 65535) {
            error = "the broker's address " + url + " has no host or no port";
            return false;
        }
        std::string user, password, caFile, certFile, keyFile;
        if (!o_.mqttSettings.empty()) {
            struct stat st {};
            if (stat(o_.mqttSettings.c_str(), &st) != 0) {
                error = "cannot read the broker settings " + o_.mqttSettings;
                return false;
            }
            if (st.st_mode & 077) {
                error = "the broker settings " + o_.mqttSettings + " may be read by others; chmod 600 " +
                        o_.mqttSettings;
                return false;
            }
            TIniFile ini(o_.mqttSettings);
            user = ini.ReadString("Broker", "User", "");
            password = ini.ReadString("Broker", "Password", "");
            caFile = ini.ReadString("Broker", "CAFile", "");
            certFile = ini.ReadString("Broker", "CertFile", "");
            keyFile = ini.ReadString("Broker", "KeyFile", "");
        }
        mosquitto_lib_init();
        char hostname[256] = {};
        gethostname(hostname, sizeof(hostname) - 1);
        // Stable and unique; a clean start, so that commands sent while the wall was away do not all run.
        const std::string id = std::string("panora-") + hostname + "-" + o_.wallId;
        mosq_ = mosquitto_new(id.c_str(), true, this);
        if (!mosq_) {
            error = "cannot make an MQTT client";
            return false;
        }
        if (!user.empty())
            mosquitto_username_pw_set(mosq_, user.c_str(), password.empty() ? nullptr : password.c_str());
        if (tls && mosquitto_tls_set(mosq_, caFile.empty() ? nullptr : caFile.c_str(),
                                     caFile.empty() ? "/etc/ssl/certs" : nullptr,
                                     certFile.empty() ? nullptr : certFile.c_str(),
                                     keyFile.empty() ? nullptr : keyFile.c_str(), nullptr) != MOSQ_ERR_SUCCESS) {
            error = "the broker settings' TLS files cannot be used";
            return false;
        }
        mosquitto_will_set(mosq_, (prefix_ + "status").c_str(), static_cast<int>(kOffline.size()), kOffline.data(), 1,
                           true);
        mosquitto_connect_callback_set(mosq_, &MqttBridge::onConnect);
        mosquitto_disconnect_callback_set(mosq_, [](mosquitto*, void* self, int) {
            static_cast<MqttBridge*>(self)->connected_ = false;
        });
        mosquitto_message_callback_set(mosq_, &MqttBridge::onMessage);
        mosquitto_reconnect_delay_set(mosq_, 1, 30, true);
        // Reconnects by itself when the broker goes away; unless asked to
        // reach it later, the first connection must work.
        const int rc = o_.brokerLater ? mosquitto_connect_async(mosq_, host.c_str(), port, 30)
                                      : mosquitto_connect(mosq_, host.c_str(), port, 30);
        if (rc != MOSQ_ERR_SUCCESS && !o_.brokerLater) {
            error = "cannot reach the broker " + url + ": " + mosquitto_strerror(rc);
            return false;
        }
        mosquitto_loop_start(mosq_);
        acker_ = std::thread([this] { acknowledge(); });
        return true;
    }

    bool connected() const { return connected_; }

    void publishStatus() {
        if (!connected_ || stopping())
            return;
        QJsonObject status = worker_.status();
        status["state"] = "online";
        const QByteArray json = QJsonDocument(status).toJson(QJsonDocument::Compact);
        mosquitto_publish(mosq_, nullptr, (prefix_ + "status").c_str(), static_cast<int>(json.size()), json.constData(),
                          1, true);
    }

private:
    bool stopping() {
        std::lock_guard<std::mutex> lock(acksMutex_);
        return stopping_;
    }

    static void onConnect(mosquitto* mosq, void* self, int rc) {
        auto* bridge = static_cast<MqttBridge*>(self);
        if (rc != 0)
            return;
        mosquitto_subscribe(mosq, nullptr, (bridge->prefix_ + "cmd/#").c_str(), 1);
        mosquitto_subscribe(mosq, nullptr, "panora/all/cmd/#", 1);
        bridge->connected_ = true;
        bridge->publishStatus();
    }

    static void onMessage(mosquitto*, void* self, const mosquitto_message* m) {
        if (m && m->topic)
            static_cast<MqttBridge*>(self)->handle(m->topic, std::string(static_cast<const char*>(m->payload),
                                                                       static_cast<size_t>(std::max(m->payloadlen, 0))));
    }

    void ack(const QJsonValue& transaction, const std::string& command, int status, const std::string& detail) {
        QJsonObject a;
        if (!transaction.isUndefined())
            a["transaction"] = transaction;
        a["command"] = QString::fromStdString(command);
        a["status"] = status == 200 ? "ok" : "error";
        if (status != 200) {
            a["code"] = status;
            a["detail"] = QString::fromStdString(detail);
        }
        const QByteArray json = QJsonDocument(a).toJson(QJsonDocument::Compact);
        mosquitto_publish(mosq_, nullptr, (prefix_ + "ack").c_str(), static_cast<int>(json.size()), json.constData(), 1,
                          false);
    }

    void handle(const std::string& topic, const std::string& payload) {
        static const std::map<std::string, Job::Kind> kCommands = {
            {"show", Job::Show},   {"next", Job::Next},   {"previous", Job::Previous}, {"pause", Job::Pause},
            {"resume", Job::Resume}, {"blank", Job::Blank}, {"refresh", Job::Refresh}, {"identify", Job::Identify}};
        const size_t cmd = topic.find("/cmd/");
        const std::string command = cmd == std::string::npos ? std::string() : topic.substr(cmd + 5);
        auto job = std::make_shared<Job>();
        QJsonObject request;
        const bool picture = command == "show" && looksLikePicture(payload.substr(0, 16));
        if (!picture && !payload.empty()) {
            QJsonParseError parsed{};
            const QJsonDocument doc = QJsonDocument::fromJson(QByteArray::fromStdString(payload), &parsed);
            if (parsed.error != QJsonParseError::NoError || !doc.isObject())
                return ack(QJsonValue(QJsonValue::Undefined), command, 400, "the payload is not a JSON object");
            request = doc.object();
        }
        const QJsonValue transaction = request.value("transaction"); // Undefined when absent
        const auto known = kCommands.find(command);
        if (known == kCommands.end())
            return ack(transaction, command, 404, "no such command");
        // QoS 1 may bring a command twice: a transaction runs once (one that was refused may come again).
        const QString key = transaction.isUndefined()
                                ? QString()
                                : QString::fromUtf8(QJsonDocument(QJsonArray{transaction}).toJson(QJsonDocument::Compact));
        if (!key.isEmpty() && std::find(seen_.begin(), seen_.end(), key) != seen_.end())
            return;
        job->kind = known->second;
        if (o_.sync && (job->kind == Job::Show || job->kind == Job::Next || job->kind == Job::Previous ||
                        job->kind == Job::Refresh)) {
            // The sender's time for the update (ms since 1970, clocks kept by NTP), else a moment
            // after the command came, which every wall of the fleet heard at about the same time.
            const double at = request.value("at").toDouble(0);
            const auto now = std::chrono::system_clock::now();
            job->updateAt = at > 0 ? std::chrono::system_clock::time_point(std::chrono::milliseconds(
                                         static_cast<long long>(at)))
                                   : now + kSyncLead;
            // The wall waits for it, and a wall of groups waits at most some seconds for its panels.
            if (*job->updateAt > now + kSyncHorizon)
                return ack(transaction, command, 400, "\"at\" is more than 5 seconds ahead");
        }
        if (job->kind == Job::Show) {
            if (picture) {
                if (static_cast<long long>(payload.size()) > o_.uploadLimit)
                    return ack(transaction, command, 413, "the picture is larger than the upload limit");
                if (!keepUpload(uploads_, payload.data(), payload.size(), *job))
                    return ack(transaction, command, 500, "the picture cannot be kept");
            } else {
                const std::string lookError = readLook(request, job->look);
                if (!lookError.empty())
                    return ack(transaction, command, 400, lookError);
                std::string resolved;
                const std::string path = request["path"].toString().toStdString();
                if (path.empty())
                    return ack(transaction, command, 400, "show needs a picture or {\"path\": ...}");
                if (!pathAllowed(path, o_.allow, resolved))
                    return ack(transaction, command, 403, "the path is not in an allowed folder, or is missing");
                job->file = resolved;
            }
        }
        std::future<std::pair<int, std::string>> done = job->done.get_future();
        {
            // One hold with the stop: a job taken before it is acknowledged before the bridge goes.
            std::lock_guard<std::mutex> lock(acksMutex_);
            if (stopping_ || !worker_.submit(job, static_cast<size_t>(o_.queueLimit))) {
                if (job->removeAfter)
                    unlink(job->file.c_str());
                return ack(transaction, command, 503, "the wall has requests enough queued, or is stopping");
            }
            pending_.push_back(Pending{transaction, command, std::move(done)});
        }
        if (!key.isEmpty()) {
            seen_.push_back(key);
            if (seen_.size() > 256)
                seen_.pop_front();
        }
        // The answer comes when the wall is done; the client's thread goes on meanwhile.
        acksWake_.notify_all();
    }

    // The wall does one job after another: their answers come in that order.
    void acknowledge() {
        std::unique_lock<std::mutex> lock(acksMutex_);
        for (;;) {
            acksWake_.wait(lock, [this] { return stopping_ || !pending_.empty(); });
            if (pending_.empty())
                return;
            Pending next = std::move(pending_.front());
            pending_.pop_front();
            lock.unlock();
            const auto result = next.done.get();
            ack(next.transaction, next.command, result.first, result.second);
            publishStatus();
            lock.lock();
        }
    }

    JobRunner& worker_;
    const Settings& o_;
    const std::string uploads_;
    const std::string prefix_;
    mosquitto* mosq_ = nullptr;
    std::atomic<bool> connected_{false};
    std::deque<QString> seen_; // the client's network thread only
    struct Pending {
        QJsonValue transaction;
        std::string command;
        std::future<std::pair<int, std::string>> done;
    };
    std::mutex acksMutex_; // guards pending_, stopping_
    std::condition_variable acksWake_;
    std::deque<Pending> pending_;
    bool stopping_ = false;
    std::thread acker_;
};

QHttpServerResponse problem(int status, const QString& title, const QString& detail);

// QHttpServer reads a whole request into memory before a handler sees it.
// Connections come through here instead, so that a request announcing a body
// past the limit is answered 413 at once, and a connection that sends more
// than the limit allows is cut, as the bytes arrive.
class BoundedTcpServer : public QTcpServer {
public:
    explicit BoundedTcpServer(qint64 uploadLimit) : limit_(uploadLimit) {}

protected:
    void incomingConnection(qintptr descriptor) override {
        auto* socket = new QTcpSocket(this);
        if (!socket->setSocketDescriptor(descriptor)) {
            delete socket;
            return;
        }
        // Connected before the HTTP server's own reader, so it runs first.
        connect(socket, &QTcpSocket::readyRead, socket, [socket, this] {
            if (socket->property("cut").toBool()) {
                socket->readAll();
                return;
            }
            const qint64 received = socket->property("received").toLongLong() + socket->bytesAvailable();
            socket->setProperty("received", received);
            const QByteArray head = socket->peek(8192).toLower();
            const qsizetype field = head.indexOf("\r\ncontent-length:");
            const qint64 announced = field < 0 ? 0 : head.mid(field + 17, 24).trimmed().split('\r').front().toLongLong();
            if (announced > limit_ || received > limit_ + kHeadRoom) {
                socket->setProperty("cut", true);
                socket->readAll();
                const QByteArray body =
                    problem(413, "Picture too large", QString("requests may carry at most %1 bytes").arg(limit_))
                        .data();
                socket->write("HTTP/1.1 413 Payload Too Large\r\nContent-Type: application/problem+json\r\n"
                              "Connection: close\r\nContent-Length: " +
                              QByteArray::number(body.size()) + "\r\n\r\n" + body);
                socket->disconnectFromHost();
            }
        });
        addPendingConnection(socket);
    }

private:
    static constexpr qint64 kHeadRoom = 1 << 20; // headers, a JSON body, a few requests kept alive
    const qint64 limit_;
};

QHttpServerResponse problem(int status, const QString& title, const QString& detail) {
    QJsonObject body;
    body["type"] = "about:blank";
    body["title"] = title;
    body["status"] = status;
    if (!detail.isEmpty())
        body["detail"] = detail;
    return QHttpServerResponse("application/problem+json", QJsonDocument(body).toJson(QJsonDocument::Compact),
                               static_cast<QHttpServerResponse::StatusCode>(status));
}

QString titleOf(int status) {
    switch (status) {
    case 400: return "Bad request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not found";
    case 409: return "Conflict";
    case 413: return "Picture too large";
    case 415: return "Not a picture";
    case 422: return "Picture cannot be shown";
    case 503: return "Wall busy";
    default: return "Error";
    }
}


} // namespace

bool isLoopback(const std::string& address) {
    const QHostAddress a(QString::fromStdString(address));
    return !a.isNull() && a.isLoopback();
}

bool tokenMatches(const std::string& token, const std::string& authorization) {
    static const std::string kScheme = "Bearer ";
    if (token.empty() || authorization.size() != kScheme.size() + token.size() ||
        authorization.compare(0, kScheme.size(), kScheme) != 0)
        return false;
    unsigned char differ = 0;
    for (size_t i = 0; i < token.size(); ++i)
        differ |= static_cast<unsigned char>(token[i] ^ authorization[kScheme.size() + i]);
    return differ == 0;
}

bool readTokenFile(const std::string& path, std::string& token, std::string& error) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        error = "cannot read the token file " + path;
        return false;
    }
    if (st.st_mode & 077) {
        error = "the token file " + path + " may be read by others; chmod 600 " + path;
        return false;
    }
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

bool pathAllowed(const std::string& path, const std::vector<std::string>& folders, std::string& resolved) {
    char* real = realpath(path.c_str(), nullptr);
    if (!real)
        return false;
    resolved = real;
    free(real);
    for (const std::string& folder : folders) {
        char* base = realpath(folder.c_str(), nullptr);
        if (!base)
            continue;
        std::string prefix = base;
        free(base);
        if (prefix.back() != '/')
            prefix += '/';
        if (resolved.compare(0, prefix.size(), prefix) == 0)
            return true;
    }
    return false;
}

bool looksLikePicture(const std::string& h) {
    auto starts = [&](const char* magic, size_t n) { return h.size() >= n && h.compare(0, n, magic, n) == 0; };
    return starts("\xFF\xD8\xFF", 3) || starts("\x89PNG\r\n\x1A\n", 8) || starts("BM", 2) || starts("GIF8", 4) ||
           starts("II*\0", 4) || starts("MM\0*", 4) || starts("\0\0\1\0", 4) ||
           (h.size() >= 2 && h[0] == 'P' && h[1] >= '1' && h[1] <= '6');
}


bool validWallId(const std::string& id) {
    return !id.empty() && id != "all" &&
           id.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_-") == std::string::npos;
}

const char* jobName(Job::Kind kind) {
    static const char* const kNames[] = {"show",  "next",    "previous", "pause",       "resume",
                                         "blank", "refresh", "identify", "wall-picture"};
    return kNames[kind];
}

QJsonArray panelsStatus(TPanora& wall, bool ask) {
    QJsonArray panels;
    if (ask)
        wall.APIGetTemperature();
    for (int i = 0; i < wall.GetEPDNodeCount(); ++i) {
        TEPDNodeData* n = wall.APIGetEPDNodeData(i);
        const _TRSP_EPD_SYSTEM_INFO_DATA* info = n ? n->GetSystemInfoData() : nullptr;
        if (!info)
            continue;
        QJsonObject p;
        p["id"] = static_cast<qint64>(static_cast<int32_t>(n->PanelId()));
        p["device"] = QString::fromStdString(n->DriveName());
        p["online"] = n->GetPortIsReady();
        p["width"] = static_cast<qint64>(info->u32Width);
        p["height"] = static_cast<qint64>(info->u32Height);
        p["temperature"] = n->Temperature();
        p["lastShowOk"] = n->LastShowOk();
        panels.append(p);
    }
    return panels;
}

QJsonObject statusDocument(const QJsonArray& panels, const StatusFacts& f) {
    auto text = [](const std::string& s) { return s.empty() ? QJsonValue() : QJsonValue(QString::fromStdString(s)); };
    QJsonObject s;
    s["version"] = PANORA_VERSION;
    s["panels"] = panels;
    s["shown"] = text(f.shown);
    QJsonObject show;
    show["list"] = text(f.list);
    show["state"] = QString::fromStdString(f.showState);
    show["count"] = static_cast<qint64>(f.count);
    show["index"] = static_cast<qint64>(f.index);
    if (f.nextChangeIn >= 0)
        show["nextChangeIn"] = f.nextChangeIn;
    s["slideShow"] = show;
    s["job"] = f.job ? QJsonValue(f.job) : QJsonValue();
    s["lastError"] = text(f.lastError);
    return s;
}

QJsonObject liveStatus(QJsonObject published, std::chrono::steady_clock::time_point started, const JobQueue& jobs) {
    published["uptime"] = static_cast<qint64>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started).count());
    published["queued"] = static_cast<qint64>(jobs.size());
    return published;
}

std::pair<int, std::string> runAtUpdateTime(TPanora& wall, const Job& job,
                                            const std::function<std::pair<int, std::string>()>& run,
                                            const std::function<void(UpdateTime)>& wait) {
    // A look asked for with a picture holds for that picture only.
    std::optional<TLookHold> look;
    if (job.kind == Job::Show && !job.look.Empty())
        look.emplace(wall, job.look);
    if (!job.updateAt)
        return run();
    // Every wall loads its panels, then holds the update back until the shared time.
    struct Held {
        TPanoraSettings& settings;
        const bool syncMode = settings.bFWSyncMode;
        const std::function<void()> before = settings.fnBeforeSyncUpdate;
        ~Held() {
            settings.bFWSyncMode = syncMode;
            settings.fnBeforeSyncUpdate = before;
        }
    } held{wall.Settings()};
    held.settings.bFWSyncMode = true;
    held.settings.fnBeforeSyncUpdate = [at = *job.updateAt, wait] {
        if (wait)
            wait(at);
        else
            std::this_thread::sleep_until(at);
    };
    return run();
}

bool JobQueue::push(std::shared_ptr<Job> job, size_t limit) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (closed_ || jobs_.size() >= limit)
        return false;
    jobs_.push_back(std::move(job));
    return true;
}

std::shared_ptr<Job> JobQueue::take() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (jobs_.empty())
        return nullptr;
    std::shared_ptr<Job> job = std::move(jobs_.front());
    jobs_.pop_front();
    return job;
}

size_t JobQueue::size() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return jobs_.size();
}

void JobQueue::close(const std::string& why) {
    std::deque<std::shared_ptr<Job>> left;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        closed_ = true;
        left.swap(jobs_);
    }
    for (const std::shared_ptr<Job>& job : left) {
        if (job->removeAfter)
            unlink(job->file.c_str());
        job->done.set_value({503, why});
    }
}

struct Server::Impl {
    Impl(JobRunner& r, Settings s) : runner(r), o(std::move(s)) {}
    JobRunner& runner;
    const Settings o;
    std::string token;
    const std::string uploads = platform::userFolder(platform::FileKind::State);
    QHttpServer http;
    BoundedTcpServer* tcp = nullptr; // owned by http
    std::unique_ptr<MqttBridge> mqtt;
    QTimer statusTimer;

    bool authorised(const QHttpServerRequest& request) const {
        return token.empty() || tokenMatches(token, request.value("Authorization").toStdString());
    }
    static QHttpServerResponse unauthorised() {
        QHttpServerResponse r = problem(401, "Unauthorized", "Authorization: Bearer TOKEN is missing or wrong");
        r.setHeader("WWW-Authenticate", "Bearer realm=\"panora\"");
        return r;
    }
    static QHttpServerResponse answer(const std::pair<int, std::string>& result) {
        if (result.first == 200)
            return QHttpServerResponse("application/json", "{\"status\": \"ok\"}", QHttpServerResponse::StatusCode::Ok);
        return problem(result.first, titleOf(result.first), QString::fromStdString(result.second));
    }
    static QHttpServerResponse busy() {
        QHttpServerResponse r = problem(503, "Wall busy", "the wall has requests enough queued; try again");
        r.setHeader("Retry-After", "5");
        return r;
    }
    // Queues a job and answers when it is done (by default as the job says);
    // a full queue answers 503 at once.
    QFuture<QHttpServerResponse> queue(
        std::shared_ptr<Job> job,
        std::function<QHttpServerResponse(const std::pair<int, std::string>&)> respond = answer) {
        std::future<std::pair<int, std::string>> done = job->done.get_future();
        if (!runner.submit(job, static_cast<size_t>(o.queueLimit))) {
            if (job->removeAfter)
                unlink(job->file.c_str());
            return QtConcurrent::run(busy);
        }
        return QtConcurrent::run([respond, done = std::make_shared<decltype(done)>(std::move(done))] {
            return respond(done->get());
        });
    }
    void route();
};

void Server::Impl::route() {
    http.route("/status", QHttpServerRequest::Method::Get, [this](const QHttpServerRequest& request) {
        if (!authorised(request))
            return unauthorised();
        return QHttpServerResponse(runner.status());
    });
    http.route("/wall.png", QHttpServerRequest::Method::Get, [this](const QHttpServerRequest& request) {
        if (!authorised(request))
            return QtConcurrent::run(unauthorised);
        auto job = std::make_shared<Job>();
        job->kind = Job::WallPicture;
        // A name of its own: several servers may share the folder.
        job->file = uploads + "wall-XXXXXX";
        const int fd = mkstemp(job->file.data());
        if (fd < 0)
            return QtConcurrent::run([] { return problem(500, "Error", "the wall picture cannot be kept"); });
        close(fd);
        job->removeAfter = true;
        return queue(job, [file = job->file](const std::pair<int, std::string>& result) {
            QFile png(QString::fromStdString(file));
            const QByteArray bytes = png.open(QIODevice::ReadOnly) ? png.readAll() : QByteArray();
            png.remove();
            return result.first == 200 ? QHttpServerResponse("image/png", bytes) : answer(result);
        });
    });
    http.route("/show", QHttpServerRequest::Method::Post, [this](const QHttpServerRequest& request) {
        if (!authorised(request))
            return QtConcurrent::run(unauthorised);
        auto job = std::make_shared<Job>();
        job->kind = Job::Show;
        const QByteArray body = request.body();
        const QByteArray type = request.value("Content-Type").toLower();
        if (type.startsWith("application/json")) {
            const QJsonDocument doc = QJsonDocument::fromJson(body);
            const std::string lookError = readLook(doc.object(), job->look);
            if (!lookError.empty())
                return QtConcurrent::run(
                    [lookError] { return problem(400, "Bad request", QString::fromStdString(lookError)); });
            const std::string path = doc["path"].toString().toStdString();
            std::string resolved;
            if (path.empty())
                return QtConcurrent::run([] { return problem(400, "Bad request", "the JSON body needs a \"path\""); });
            if (!pathAllowed(path, o.allow, resolved))
                return QtConcurrent::run([] {
                    return problem(403, "Forbidden", "the path is not in an allowed folder, or is missing");
                });
            job->file = resolved;
        } else {
            if (body.size() > o.uploadLimit)
                return QtConcurrent::run([limit = o.uploadLimit] {
                    return problem(413, "Picture too large", QString("pictures may have at most %1 bytes").arg(limit));
                });
            // An uploaded picture takes its look from the query: /show?fit=cover&dither=atkinson
            QJsonObject fields;
            for (const auto& [name, value] : request.query().queryItems(QUrl::FullyDecoded))
                fields[name] = value;
            const std::string lookError = readLook(fields, job->look);
            if (!lookError.empty())
                return QtConcurrent::run(
                    [lookError] { return problem(400, "Bad request", QString::fromStdString(lookError)); });
            if (!looksLikePicture(body.left(16).toStdString()))
                return QtConcurrent::run([] {
                    return problem(415, "Not a picture", "the body is no JPEG, PNG, BMP, GIF, TIFF, ICO or PNM");
                });
            if (!keepUpload(uploads, body.constData(), static_cast<size_t>(body.size()), *job))
                return QtConcurrent::run([] { return problem(500, "Error", "the upload cannot be kept"); });
        }
        return queue(job);
    });
    const std::pair<const char*, Job::Kind> commands[] = {
        {"/next", Job::Next},   {"/previous", Job::Previous}, {"/pause", Job::Pause},      {"/resume", Job::Resume},
        {"/blank", Job::Blank}, {"/refresh", Job::Refresh},   {"/identify", Job::Identify},
    };
    for (const auto& [path, kind] : commands) {
        http.route(path, QHttpServerRequest::Method::Post, [this, kind = kind](const QHttpServerRequest& request) {
            if (!authorised(request))
                return QtConcurrent::run(unauthorised);
            auto job = std::make_shared<Job>();
            job->kind = kind;
            return queue(job);
        });
    }
}

Server::Server(JobRunner& runner, Settings settings) : d(std::make_unique<Impl>(runner, std::move(settings))) {}

Server::~Server() {
    // Nothing new is taken; what waits is answered before the bridge drains its acknowledgements.
    d->runner.close();
    d->mqtt.reset();
}

bool Server::start(std::string& error) {
    const Settings& o = d->o;
    const QHostAddress address(QString::fromStdString(o.listen));
    if (address.isNull()) {
        error = "\"" + o.listen + "\" is not an IP address to listen on, like 127.0.0.1 or 0.0.0.0";
        return false;
    }
    if (!o.tokenFile.empty()) {
        if (!readTokenFile(o.tokenFile, d->token, error))
            return false;
    } else if (!isLoopback(o.listen)) {
        error = o.listen + " is not a loopback address: give a token file";
        return false;
    }
    if (!o.mqttUrl.empty() && !validWallId(o.wallId)) {
        error = "the wall ID \"" + o.wallId + "\" is not letters, digits, '-' and '_' (or is \"all\")";
        return false;
    }
    auto* tcp = new BoundedTcpServer(o.uploadLimit);
    if (!tcp->listen(address, static_cast<quint16>(o.port))) {
        delete tcp;
        error = "cannot listen on " + o.listen + " port " + std::to_string(o.port);
        return false;
    }
    // Requests wait for their jobs on the pool's threads: room for a full queue and more.
    QThreadPool::globalInstance()->setMaxThreadCount(
        std::max(QThreadPool::globalInstance()->maxThreadCount(), o.queueLimit + 4));
    d->route();
    tcp->setParent(&d->http);
    d->http.bind(tcp);
    d->tcp = tcp;
    if (!o.mqttUrl.empty()) {
        d->mqtt = std::make_unique<MqttBridge>(d->runner, o, d->uploads);
        if (!d->mqtt->start(error)) {
            d->mqtt.reset();
            return false;
        }
    }
    // The retained status follows the panels' temperatures and the slide show.
    if (d->mqtt) {
        QObject::connect(&d->statusTimer, &QTimer::timeout, [this] { d->mqtt->publishStatus(); });
        d->statusTimer.start(5000);
    }
    return true;
}

uint16_t Server::port() const { return d->tcp ? d->tcp->serverPort() : 0; }

bool Server::brokerConnected() const { return d->mqtt && d->mqtt->connected(); }

} // namespace panora::remote
