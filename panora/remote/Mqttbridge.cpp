#include "panora/remote/Mqttbridge.h"

#include "common/Vclinifile.h"

#include <QJsonArray>
#include <QJsonDocument>

#include <mosquitto.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <map>
#include <mutex>
#include <string_view>
#include <thread>

namespace panora::remote {

namespace {

class MosquittoBridge final : public MqttBridge {
public:
    static constexpr std::chrono::milliseconds kSyncLead{2000};
    static constexpr std::chrono::seconds kSyncHorizon{5};
    static constexpr std::string_view kOffline = "{\"state\": \"offline\"}"; // retained, and the last will

    MosquittoBridge(JobRunner& worker, const Settings& o, std::string uploads)
        : worker_(worker), o_(o), uploads_(std::move(uploads)), prefix_("panora/" + o.wallId + "/") {}
    ~MosquittoBridge() override {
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

    bool start(std::string& error) override {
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
        mosquitto_connect_callback_set(mosq_, &MosquittoBridge::onConnect);
        mosquitto_disconnect_callback_set(mosq_, [](mosquitto*, void* self, int) {
            static_cast<MosquittoBridge*>(self)->connected_ = false;
        });
        mosquitto_message_callback_set(mosq_, &MosquittoBridge::onMessage);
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

    bool connected() const override { return connected_; }

    void publishStatus() override {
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
        auto* bridge = static_cast<MosquittoBridge*>(self);
        if (rc != 0)
            return;
        mosquitto_subscribe(mosq, nullptr, (bridge->prefix_ + "cmd/#").c_str(), 1);
        mosquitto_subscribe(mosq, nullptr, "panora/all/cmd/#", 1);
        bridge->connected_ = true;
        bridge->publishStatus();
    }

    static void onMessage(mosquitto*, void* self, const mosquitto_message* m) {
        if (m && m->topic)
            static_cast<MosquittoBridge*>(self)->handle(m->topic, std::string(static_cast<const char*>(m->payload),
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
                job->picture = openUpload(uploads_);
                if (!job->picture || write(job->picture->fd(), payload.data(), payload.size()) !=
                                         static_cast<ssize_t>(payload.size()))
                    return ack(transaction, command, 500, "the picture cannot be kept");
                job->upload = true;
                job->name = "(uploaded picture)";
            } else {
                const std::string lookError = readLook(request, job->look);
                if (!lookError.empty())
                    return ack(transaction, command, 400, lookError);
                const std::string path = request["path"].toString().toStdString();
                if (path.empty())
                    return ack(transaction, command, 400, "show needs a picture or {\"path\": ...}");
                Opened opened = openAllowed(path, o_.allow);
                if (opened.status != 200)
                    return ack(transaction, command, opened.status, opened.reason);
                job->picture = std::move(opened.file);
                job->name = std::move(opened.name);
            }
        }
        std::future<std::pair<int, std::string>> done = job->done.get_future();
        {
            // One hold with the stop: a job taken before it is acknowledged before the bridge goes.
            std::lock_guard<std::mutex> lock(acksMutex_);
            if (stopping_ || !worker_.submit(job, static_cast<size_t>(o_.queueLimit)))
                return ack(transaction, command, 503, "the wall has requests enough queued, or is stopping");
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

} // namespace

std::unique_ptr<MqttBridge> MqttBridge::make(JobRunner& worker, const Settings& settings, std::string uploads) {
    return std::make_unique<MosquittoBridge>(worker, settings, std::move(uploads));
}

} // namespace panora::remote
