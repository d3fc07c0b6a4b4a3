#include "panora/cli/Serve.h"

#include "panora/ProjectTools/EPD/Panora.h"
#include "panora/ProjectTools/EPD/Slideshow.h"
#include "panora/ProjectTools/EPD/Virtualwall.h"
#include "common/Vclinifile.h"
#include "platform/Platform.h"
#include "vellin/api/Vellinapis.h"

#include <QCoreApplication>
#include <QFile>
#include <QHostAddress>
#include <QHttpServer>
#include <QHttpServerRequest>
#include <QHttpServerResponse>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTcpServer>
#include <QThreadPool>
#include <QTimer>
#include <QtConcurrent/QtConcurrent>

#include <mosquitto.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <climits>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <random>
#include <thread>

namespace panora::cli {

namespace {

using Clock = std::chrono::steady_clock;

volatile sig_atomic_t gServeStop = 0;
void onStop(int) { gServeStop = 1; }

// A job for the wall's worker and the answer it gives.
struct Job {
    enum Kind { Show, Next, Previous, Pause, Resume, Blank, Refresh, Identify, WallPicture } kind;
    std::string file;          // Show: the picture; WallPicture: where it goes
    bool removeAfter = false;  // an upload, gone once shown
    // --sync: the panels are loaded first and updated at this time (unset: at once).
    std::optional<std::chrono::system_clock::time_point> updateAt;
    std::promise<std::pair<int, std::string>> done; // HTTP status, detail
};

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

// The wall, driven by one worker thread: every call of the wall's comes from
// it, so HTTP requests only queue jobs and read the last state it published.
class WallWorker {
public:
    WallWorker(TPanora& wall, const Options& o, const ShowStyle& style, const std::map<uint32_t, std::string>& pictures)
        : wall_(wall), o_(o), style_(style), pictures_(pictures), started_(Clock::now()) {
        if (!o.file.empty() && readPlayList(o.file, files_)) {
            playing_ = !files_.empty();
            TSchedule::Parse(o.between, o.days, schedule_, error_);
            error_.clear();
        }
        publish();
        thread_ = std::thread([this] { loop(); });
    }
    ~WallWorker() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_all();
        thread_.join();
    }

    // Queues a job; false when `limit` jobs wait already.
    bool submit(std::shared_ptr<Job> job, size_t limit) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (queue_.size() >= limit || stopping_)
                return false;
            queue_.push_back(std::move(job));
        }
        wake_.notify_all();
        return true;
    }

    QJsonObject status() {
        std::lock_guard<std::mutex> lock(mutex_);
        QJsonObject s = status_;
        s["uptime"] = static_cast<qint64>(std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - started_).count());
        return s;
    }

private:
    void loop() {
        std::unique_lock<std::mutex> lock(mutex_);
        while (!stopping_) {
            if (!queue_.empty()) {
                std::shared_ptr<Job> job = queue_.front();
                queue_.pop_front();
                busy_ = true;
                busyWith_ = job->kind;
                lock.unlock();
                publish();
                auto answer = run(*job);
                lock.lock();
                busy_ = false;
                lock.unlock();
                publish();
                job->done.set_value(answer);
                lock.lock();
                continue;
            }
            // The slide show's own steps between requests.
            const auto now = Clock::now();
            if (playing_ && !paused_ && now >= nextChange_) {
                lock.unlock();
                step(+1);
                publish();
                lock.lock();
                continue;
            }
            // Temperatures and panels that went away show in the status without a request.
            if (now - published_ >= kRepublish) {
                lock.unlock();
                publish();
                lock.lock();
                continue;
            }
            const auto until = playing_ && !paused_ ? nextChange_ : now + std::chrono::seconds(1);
            wake_.wait_until(lock, std::min(until, now + std::chrono::seconds(1)));
        }
        // Every request still waiting gets its answer: nothing is left hanging at exit.
        for (const std::shared_ptr<Job>& job : queue_) {
            if (job->removeAfter)
                unlink(job->file.c_str());
            job->done.set_value({503, "the wall is stopping"});
        }
        queue_.clear();
    }

    bool inSchedule() const {
        const time_t now = time(nullptr);
        std::tm local{};
        localtime_r(&now, &local);
        return schedule_.Shows(local);
    }

    // Shows the list's picture `direction` steps from the current one; outside
    // the schedule the wall is blanked once instead.
    std::pair<int, std::string> step(int direction) {
        nextChange_ = Clock::now() + std::chrono::milliseconds(static_cast<long long>(o_.interval * 1000));
        if (files_.empty())
            return {409, "no play list is running (serve LIST starts one)"};
        if (!inSchedule()) {
            if (!blankForSchedule_) {
                wall_.APIClearFullyScreen(DM_GRAY_256, wall_.APIGetDefaultClearMode());
                wall_.WaitForPanoraReady();
                blankForSchedule_ = true;
                shown_.clear();
            }
            return {409, "outside the slide show's schedule"};
        }
        blankForSchedule_ = false;
        const size_t n = files_.size();
        for (size_t tries = 0; tries < n; ++tries) {
            index_ = hasCurrent_ ? (index_ + n + static_cast<size_t>(direction > 0 ? 1 : n - 1)) % n
                                 : (direction > 0 ? 0 : n - 1);
            hasCurrent_ = true;
            if (send(files_[index_]))
                return {200, ""};
        }
        return {422, "no picture of the play list can be opened"};
    }

    bool send(const std::string& file) {
        const bool ok = wall_.SendFile(file, style_.sameImage, style_.colour, style_.raw, style_.mode);
        if (ok) {
            wall_.WaitForPanoraReady();
            char* full = realpath(file.c_str(), nullptr);
            shown_ = full ? full : file;
            free(full);
        } else {
            std::lock_guard<std::mutex> lock(mutex_);
            error_ = "cannot open " + file + " as a picture";
        }
        return ok;
    }

    std::pair<int, std::string> run(Job& job) {
        // FW sync mode stretched over machines: every wall loads its panels,
        // then holds the update back until the shared time.
        TPanoraSettings& settings = wall_.Settings();
        const TPanoraSettings saved = settings;
        if (job.updateAt) {
            settings.bFWSyncMode = true;
            settings.fnBeforeSyncUpdate = [at = *job.updateAt] { std::this_thread::sleep_until(at); };
        }
        auto answer = runNow(job);
        settings = saved;
        return answer;
    }

    std::pair<int, std::string> runNow(Job& job) {
        switch (job.kind) {
        case Job::Show: {
            const bool ok = send(job.file);
            if (ok && job.removeAfter)
                shown_ = "(uploaded picture)";
            if (job.removeAfter)
                unlink(job.file.c_str());
            if (!ok)
                return {422, "not a picture the image library can open"};
            paused_ = paused_ || playing_; // a picture of the user's stays until resume
            return {200, ""};
        }
        case Job::Next:
        case Job::Previous:
            return step(job.kind == Job::Next ? +1 : -1);
        case Job::Pause:
            if (!playing_)
                return {409, "no play list is running"};
            paused_ = true;
            return {200, ""};
        case Job::Resume:
            if (!playing_)
                return {409, "no play list is running"};
            paused_ = false;
            nextChange_ = Clock::now();
            return {200, ""};
        case Job::Blank:
            wall_.APIClearFullyScreen(DM_GRAY_256, wall_.APIGetDefaultClearMode(), true);
            wall_.WaitForPanoraReady();
            shown_.clear();
            return {200, ""};
        case Job::Refresh:
            if (shown_.empty() || shown_[0] != '/')
                wall_.APIRefreshUpdate();
            else if (!send(shown_))
                return {422, "cannot show " + shown_ + " again"};
            wall_.WaitForPanoraReady();
            return {200, ""};
        case Job::Identify:
            wall_.IdentifyEPD(style_.mode);
            wall_.WaitForPanoraReady();
            return {200, ""};
        case Job::WallPicture: {
            if (pictures_.empty())
                return {404, "the wall picture is assembled for virtual panels only"};
            std::string error;
            if (!assembleWallPicture(wall_, pictures_, job.file, error))
                return {409, error};
            return {200, ""};
        }
        }
        return {500, "unknown job"};
    }

    // The state that GET /status reads, made on this thread.
    void publish() {
        published_ = Clock::now();
        QJsonArray panels;
        wall_.APIGetTemperature();
        for (int i = 0; i < wall_.GetEPDNodeCount(); ++i) {
            TEPDNodeData* n = wall_.APIGetEPDNodeData(i);
            const _TRSP_EPD_SYSTEM_INFO_DATA* info = n->GetSystemInfoData();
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
        static const char* const kJobs[] = {"show",  "next",    "previous", "pause",      "resume",
                                            "blank", "refresh", "identify", "wall-picture"};
        std::lock_guard<std::mutex> lock(mutex_);
        QJsonObject s;
        s["version"] = kVersion;
        s["panels"] = panels;
        s["shown"] = shown_.empty() ? QJsonValue() : QJsonValue(QString::fromStdString(shown_));
        QJsonObject show;
        show["list"] = o_.file.empty() ? QJsonValue() : QJsonValue(QString::fromStdString(o_.file));
        show["state"] = !playing_ ? "off" : paused_ ? "paused" : blankForSchedule_ ? "outside-schedule" : "playing";
        show["count"] = static_cast<qint64>(files_.size());
        show["index"] = static_cast<qint64>(index_);
        if (playing_ && !paused_)
            show["nextChangeIn"] = static_cast<qint64>(std::max<long long>(
                0, std::chrono::duration_cast<std::chrono::seconds>(nextChange_ - Clock::now()).count()));
        s["slideShow"] = show;
        s["job"] = busy_ ? QJsonValue(kJobs[busyWith_]) : QJsonValue();
        s["lastError"] = error_.empty() ? QJsonValue() : QJsonValue(QString::fromStdString(error_));
        status_ = s;
    }

    TPanora& wall_;
    const Options& o_;
    const ShowStyle style_;
    const std::map<uint32_t, std::string>& pictures_;
    const Clock::time_point started_;
    TSchedule schedule_;
    std::vector<std::string> files_;
    size_t index_ = 0;
    bool hasCurrent_ = false;
    static constexpr std::chrono::seconds kRepublish{60};
    Clock::time_point published_;
    bool playing_ = false;
    bool blankForSchedule_ = false;
    std::string shown_;
    Clock::time_point nextChange_ = Clock::now();

    // The members above and error_, paused_ belong to the worker thread; the
    // mutex guards what the requests' threads reach.
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::shared_ptr<Job>> queue_;
    bool stopping_ = false;
    bool busy_ = false;
    Job::Kind busyWith_ = Job::Show;
    bool paused_ = false;
    std::string error_;
    QJsonObject status_;
    std::thread thread_;
};

// The wall on an MQTT broker: commands on panora/ID/cmd/# and
// panora/all/cmd/#, acknowledgements on panora/ID/ack, the status retained
// on panora/ID/status, with a last will that marks the wall offline.
class MqttBridge {
public:
    static constexpr std::chrono::milliseconds kSyncLead{2000};

    MqttBridge(WallWorker& worker, const Options& o, std::string uploads)
        : worker_(worker), o_(o), uploads_(std::move(uploads)), prefix_("panora/" + o.wallId + "/") {}
    ~MqttBridge() {
        if (!mosq_)
            return;
        if (connected_) {
            const std::string offline = "{\"state\": \"offline\"}";
            mosquitto_publish(mosq_, nullptr, (prefix_ + "status").c_str(), static_cast<int>(offline.size()),
                              offline.data(), 1, true);
        }
        // Acknowledgements still on their way go out before the connection closes.
        {
            std::lock_guard<std::mutex> lock(acksMutex_);
            stopping_ = true;
        }
        acksWake_.notify_all();
        if (acker_.joinable())
            acker_.join();
        mosquitto_disconnect(mosq_);
        mosquitto_loop_stop(mosq_, false);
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
            error = "--mqtt takes mqtt://HOST[:PORT] or mqtts://HOST[:PORT]";
            return false;
        }
        if (const size_t colon = host.rfind(':'); colon != std::string::npos) {
            port = std::atoi(host.c_str() + colon + 1);
            host.erase(colon);
        }
        if (host.empty() || port <= 0 || port > 65535) {
            error = "--mqtt " + url + ": no host or no port";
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
        const std::string offline = "{\"state\": \"offline\"}";
        mosquitto_will_set(mosq_, (prefix_ + "status").c_str(), static_cast<int>(offline.size()), offline.data(), 1,
                           true);
        mosquitto_connect_callback_set(mosq_, &MqttBridge::onConnect);
        mosquitto_message_callback_set(mosq_, &MqttBridge::onMessage);
        // Reconnects by itself when the broker goes away; the first connection must work.
        const int rc = mosquitto_connect(mosq_, host.c_str(), port, 30);
        if (rc != MOSQ_ERR_SUCCESS) {
            error = "cannot reach the broker " + url + ": " + mosquitto_strerror(rc);
            return false;
        }
        mosquitto_loop_start(mosq_);
        acker_ = std::thread([this] { acknowledge(); });
        return true;
    }

    void publishStatus() {
        if (!connected_)
            return;
        QJsonObject status = worker_.status();
        status["state"] = "online";
        const QByteArray json = QJsonDocument(status).toJson(QJsonDocument::Compact);
        mosquitto_publish(mosq_, nullptr, (prefix_ + "status").c_str(), static_cast<int>(json.size()), json.constData(),
                          1, true);
    }

private:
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
        // QoS 1 may bring a command twice: a transaction runs once.
        if (!transaction.isUndefined()) {
            const QString key = QString::fromUtf8(QJsonDocument(QJsonArray{transaction}).toJson(QJsonDocument::Compact));
            std::lock_guard<std::mutex> lock(seenMutex_);
            if (std::find(seen_.begin(), seen_.end(), key) != seen_.end())
                return;
            seen_.push_back(key);
            if (seen_.size() > 256)
                seen_.pop_front();
        }
        job->kind = known->second;
        if (o_.sync && (job->kind == Job::Show || job->kind == Job::Next || job->kind == Job::Previous ||
                        job->kind == Job::Refresh)) {
            // The sender's time for the update (ms since 1970, clocks kept by NTP), else a moment
            // after the command came, which every wall of the fleet heard at about the same time.
            const double at = request.value("at").toDouble(0);
            job->updateAt = at > 0 ? std::chrono::system_clock::time_point(std::chrono::milliseconds(
                                         static_cast<long long>(at)))
                                   : std::chrono::system_clock::now() + kSyncLead;
        }
        if (job->kind == Job::Show) {
            if (picture) {
                if (static_cast<long long>(payload.size()) > o_.uploadLimit)
                    return ack(transaction, command, 413, "the picture is larger than --upload-limit");
                if (!keepUpload(uploads_, payload.data(), payload.size(), *job))
                    return ack(transaction, command, 500, "the picture cannot be kept");
            } else {
                std::string resolved;
                const std::string path = request["path"].toString().toStdString();
                if (path.empty())
                    return ack(transaction, command, 400, "show needs a picture or {\"path\": ...}");
                if (!pathAllowed(path, o_.allow, resolved))
                    return ack(transaction, command, 403, "the path is not in a folder that --allow opened");
                job->file = resolved;
            }
        }
        std::future<std::pair<int, std::string>> done = job->done.get_future();
        if (!worker_.submit(job, static_cast<size_t>(o_.queueLimit))) {
            if (job->removeAfter)
                unlink(job->file.c_str());
            return ack(transaction, command, 503, "the wall has requests enough queued");
        }
        // The answer comes when the wall is done; the client's thread goes on meanwhile.
        {
            std::lock_guard<std::mutex> lock(acksMutex_);
            pending_.push_back(Pending{transaction, command, std::move(done)});
        }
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

    WallWorker& worker_;
    const Options& o_;
    const std::string uploads_;
    const std::string prefix_;
    mosquitto* mosq_ = nullptr;
    std::atomic<bool> connected_{false};
    std::mutex seenMutex_; // guards seen_
    std::deque<QString> seen_;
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
                    problem(413, "Picture too large",
                            QString("requests may carry at most %1 bytes (--upload-limit)").arg(limit_))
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

int runServe(TPanora& wall, const Options& o, const ShowStyle& style, const std::map<uint32_t, std::string>& pictures) {
    auto fail = [](const std::string& text) {
        fprintf(stderr, "panora-cli: %s\n", text.c_str());
        return kExitFailed;
    };
    std::string token;
    if (!o.tokenFile.empty()) {
        std::string error;
        if (!readTokenFile(o.tokenFile, token, error))
            return fail(error);
    } else if (!isLoopback(o.listen)) {
        return fail("--listen " + o.listen + " is not a loopback address: give a --token-file");
    }
    const std::string uploads = platform::userFolder(platform::FileKind::State);

    for (int signal : {SIGINT, SIGTERM}) {
        struct sigaction action {};
        action.sa_handler = onStop;
        sigemptyset(&action.sa_mask);
        sigaction(signal, &action, nullptr);
    }
    WallWorker worker(wall, o, style, pictures);
    std::unique_ptr<MqttBridge> mqtt;
    if (!o.mqttUrl.empty()) {
        mqtt = std::make_unique<MqttBridge>(worker, o, uploads);
        std::string error;
        if (!mqtt->start(error))
            return fail(error);
    }
    std::atomic<unsigned> pngCount{0};
    // Requests wait for their jobs on the pool's threads: room for a full queue and more.
    QThreadPool::globalInstance()->setMaxThreadCount(std::max(QThreadPool::globalInstance()->maxThreadCount(),
                                                              o.queueLimit + 4));

    QHttpServer server;
    // Every request: the token first, when there is one.
    auto authorised = [&token](const QHttpServerRequest& request) {
        return token.empty() || tokenMatches(token, request.value("Authorization").toStdString());
    };
    auto unauthorised = [] {
        QHttpServerResponse r = problem(401, "Unauthorized", "Authorization: Bearer TOKEN is missing or wrong");
        r.setHeader("WWW-Authenticate", "Bearer realm=\"panora\"");
        return r;
    };
    auto answer = [](std::pair<int, std::string> result) {
        if (result.first == 200)
            return QHttpServerResponse("application/json", "{\"status\": \"ok\"}", QHttpServerResponse::StatusCode::Ok);
        return problem(result.first, titleOf(result.first), QString::fromStdString(result.second));
    };
    auto busy = [] {
        QHttpServerResponse r = problem(503, "Wall busy", "the wall has requests enough queued; try again");
        r.setHeader("Retry-After", "5");
        return r;
    };
    // Queues a job and answers when it is done; a full queue answers 503 at once.
    auto queue = [&worker, &o, answer, busy](std::shared_ptr<Job> job) -> QFuture<QHttpServerResponse> {
        std::future<std::pair<int, std::string>> done = job->done.get_future();
        if (!worker.submit(job, static_cast<size_t>(o.queueLimit))) {
            if (job->removeAfter)
                unlink(job->file.c_str());
            return QtConcurrent::run(busy);
        }
        return QtConcurrent::run([answer, done = std::make_shared<decltype(done)>(std::move(done))] {
            return answer(done->get());
        });
    };

    server.route("/status", QHttpServerRequest::Method::Get, [&](const QHttpServerRequest& request) {
        if (!authorised(request))
            return unauthorised();
        return QHttpServerResponse(worker.status());
    });
    server.route("/wall.png", QHttpServerRequest::Method::Get, [&](const QHttpServerRequest& request) {
        if (!authorised(request))
            return QtConcurrent::run(unauthorised);
        auto job = std::make_shared<Job>();
        job->kind = Job::WallPicture;
        job->file = uploads + "wall-" + std::to_string(++pngCount) + ".png";
        std::future<std::pair<int, std::string>> done = job->done.get_future();
        if (!worker.submit(job, static_cast<size_t>(o.queueLimit)))
            return QtConcurrent::run(busy);
        return QtConcurrent::run([file = job->file, done = std::make_shared<decltype(done)>(std::move(done))] {
            const std::pair<int, std::string> result = done->get();
            QFile png(QString::fromStdString(file));
            const QByteArray bytes = png.open(QIODevice::ReadOnly) ? png.readAll() : QByteArray();
            png.remove();
            if (result.first != 200)
                return problem(result.first, titleOf(result.first), QString::fromStdString(result.second));
            return QHttpServerResponse("image/png", bytes);
        });
    });
    server.route("/show", QHttpServerRequest::Method::Post, [&](const QHttpServerRequest& request) {
        if (!authorised(request))
            return QtConcurrent::run(unauthorised);
        auto job = std::make_shared<Job>();
        job->kind = Job::Show;
        const QByteArray body = request.body();
        const QByteArray type = request.value("Content-Type").toLower();
        if (type.startsWith("application/json")) {
            const QJsonDocument doc = QJsonDocument::fromJson(body);
            const std::string path = doc["path"].toString().toStdString();
            std::string resolved;
            if (path.empty())
                return QtConcurrent::run([] { return problem(400, "Bad request", "the JSON body needs a \"path\""); });
            if (!pathAllowed(path, o.allow, resolved))
                return QtConcurrent::run([] {
                    return problem(403, "Forbidden", "the path is not in a folder that --allow opened, or is missing");
                });
            job->file = resolved;
        } else {
            if (body.size() > o.uploadLimit)
                return QtConcurrent::run([limit = o.uploadLimit] {
                    return problem(413, "Picture too large",
                                   QString("pictures may have at most %1 bytes (--upload-limit)").arg(limit));
                });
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
        {"/next", Job::Next},       {"/previous", Job::Previous}, {"/pause", Job::Pause},      {"/resume", Job::Resume},
        {"/blank", Job::Blank},     {"/refresh", Job::Refresh},   {"/identify", Job::Identify},
    };
    for (const auto& [path, kind] : commands) {
        server.route(path, QHttpServerRequest::Method::Post, [&, kind = kind](const QHttpServerRequest& request) {
            if (!authorised(request))
                return QtConcurrent::run(unauthorised);
            auto job = std::make_shared<Job>();
            job->kind = kind;
            return queue(job);
        });
    }

    const QHostAddress address(QString::fromStdString(o.listen));
    auto* tcp = new BoundedTcpServer(o.uploadLimit);
    if (!tcp->listen(address, static_cast<quint16>(o.port))) {
        delete tcp;
        return fail("cannot listen on " + o.listen + " port " + std::to_string(o.port));
    }
    tcp->setParent(&server);
    server.bind(tcp);
    const quint16 port = tcp->serverPort();
    // The port on standard output: a script (or a test) that asked for port 0 reads it there.
    printf("listening on http://%s:%u/\n", o.listen.c_str(), port);
    fflush(stdout);

    QTimer stopper;
    QObject::connect(&stopper, &QTimer::timeout, [] {
        if (gServeStop)
            QCoreApplication::quit();
    });
    stopper.start(100);
    // The retained status follows the panels' temperatures and the slide show.
    QTimer statusTimer;
    if (mqtt) {
        QObject::connect(&statusTimer, &QTimer::timeout, [&mqtt] { mqtt->publishStatus(); });
        statusTimer.start(5000);
    }
    QCoreApplication::exec();
    return kExitDone;
}

} // namespace panora::cli
