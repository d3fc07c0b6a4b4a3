#include "panora/remote/Mqttbridge.h"
#include "panora/remote/Hadiscovery.h"
#include "panora/remote/Remotechecks.h"

#include "common/Mytools.h"
#include "common/Vclinifile.h"
#include "platform/Platform.h"

#include <QJsonArray>
#include <QJsonDocument>

#include <mosquitto.h>
#include <mqtt_protocol.h>

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <limits>
#include <map>
#include <mutex>
#include <string_view>
#include <thread>

namespace panora::remote {

namespace {

class MosquittoBridge final : public MqttBridge {
public:
    // How far ahead a synchronised change is set when the sender names no time of its own.
    static constexpr std::chrono::milliseconds kSyncLead{2000};
    // A sender's own time may differ from this wall's clock by this much, either way.
    static constexpr std::chrono::seconds kSyncHorizon{5};
    static constexpr std::string_view kOffline = "{\"state\": \"offline\"}"; // retained, and the last will
    static constexpr long long kPacketHeadRoom = 64 << 10; // a message's topic and properties beside its picture
    static constexpr size_t kSeenLimit = 256, kTransactionLimit = 256;
    static constexpr std::chrono::seconds kConnectTime{15};

    MosquittoBridge(JobRunner& worker, const Settings& o, std::string uploads, Log log)
        : worker_(worker), o_(o), uploads_(std::move(uploads)), prefix_("panora/" + o.wallId + "/"),
          log_(std::move(log)) {}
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
        saveSeen();
        if (watcher_.joinable())
            watcher_.join();
        if (connector_.joinable())
            connector_.join();
        mosquitto_property_free_all(&properties_);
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
                error =
                    "the broker settings " + o_.mqttSettings + " may be read by others; chmod 600 " + o_.mqttSettings;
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
        mosquitto_disconnect_callback_set(mosq_, [](mosquitto*, void* self, int rc) {
            auto* bridge = static_cast<MosquittoBridge*>(self);
            if (bridge->connected_.exchange(false) && rc != 0)
                bridge->say(std::string("lost the broker (") + mosquitto_strerror(rc) + "); reconnecting");
            // Before any answer: the handshake failed (a CONNACK refusal came first, and is kept).
            bridge->firstAnswer(-(rc == 0 ? MOSQ_ERR_CONN_LOST : rc));
        });
        mosquitto_message_callback_set(mosq_, &MosquittoBridge::onMessage);
        // A TLS handshake that fails ends the connection without a disconnect notice: only the log says so.
        mosquitto_log_callback_set(mosq_, [](mosquitto*, void* self, int level, const char* text) {
            auto* bridge = static_cast<MosquittoBridge*>(self);
            if (!(level & MOSQ_LOG_ERR) || !text)
                return;
            {
                std::lock_guard<std::mutex> lock(bridge->acksMutex_);
                if (bridge->firstRc_ != kNoAnswer)
                    return;
                bridge->firstError_ = text;
            }
            bridge->firstAnswer(-MOSQ_ERR_TLS);
        });
        mosquitto_reconnect_delay_set(mosq_, 1, 30, true);
        loadSeen();
        // MQTT 5, so that the broker drops a message larger than a picture may be before it is sent here.
        mosquitto_int_option(mosq_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
        // An acknowledgement goes out at once: held back behind the command's PUBACK until the
        // broker's delayed TCP ACK came, it was some 40 ms late.
        mosquitto_int_option(mosq_, MOSQ_OPT_TCP_NODELAY, 1);
        mosquitto_property_add_int32(&properties_, MQTT_PROP_MAXIMUM_PACKET_SIZE,
                                     static_cast<uint32_t>(std::min<long long>(o_.uploadLimit + kPacketHeadRoom,
                                                                               std::numeric_limits<int32_t>::max())));
        host_ = host;
        port_ = port;
        acker_ = std::thread([this] { acknowledge(); });
        if (o_.ha)
            watcher_ = std::thread([this] { watch(); });
        if (o_.brokerLater) {
            // A window must not wait on a host that does not answer: the first connection is tried
            // meanwhile; the client reconnects by itself once it was connected.
            connector_ = std::thread([this] { connectLater(); });
            return true;
        }
        const int rc = mosquitto_connect_bind_v5(mosq_, host.c_str(), port, 30, nullptr, properties_);
        if (rc != MOSQ_ERR_SUCCESS) {
            error = "cannot reach the broker " + url + ": " + mosquitto_strerror(rc);
            return false;
        }
        mosquitto_loop_start(mosq_);
        // The first connection must work, TLS and all.
        return awaitConnection(url, error);
    }

    bool connected() const override { return connected_; }

    // The log function may be empty; then nothing is reported.
    void say(const std::string& what) const {
        if (log_)
            log_("mqtt: " + what);
    }

    // Called from the network thread on connecting and from acker_ after each job, so the runner's
    // status() must bear calls from both.
    void publishStatus() override {
        // After the stop begins no "online" should go out: being retained, it could replace the
        // offline state the destructor leaves behind.
        if (!connected_ || stopping())
            return;
        QJsonObject status = worker_.status();
        status["state"] = "online";
        const QByteArray json = QJsonDocument(status).toJson(QJsonDocument::Compact);
        mosquitto_publish(mosq_, nullptr, (prefix_ + "status").c_str(), static_cast<int>(json.size()), json.constData(),
                          1, true);
    }

private:
    // Takes acksMutex_ itself, so neither this nor publishStatus() may be called while holding it.
    bool stopping() {
        std::lock_guard<std::mutex> lock(acksMutex_);
        return stopping_;
    }

    // Waits for the broker's answer to the first connection; false with the reason.
    bool awaitConnection(const std::string& url, std::string& error) {
        std::unique_lock<std::mutex> lock(acksMutex_);
        // The condition is tested before sleeping, so an answer that came before this call is not
        // missed.
        if (!firstAnswer_.wait_for(lock, kConnectTime, [this] { return firstRc_ != kNoAnswer; })) {
            error = "the broker " + url + " did not answer within " + std::to_string(kConnectTime.count()) + " s";
            return false;
        }
        // The logged text comes first as the most exact reason. Otherwise the sign picks the
        // table: a positive value is a CONNACK reason, a negative one a client error, so
        // -MOSQ_ERR_CONN_LOST is turned back before it is looked up.
        if (firstRc_ != 0) {
            error = "the broker " + url + " refused the connection or its TLS handshake failed: " +
                    (!firstError_.empty() ? firstError_
                     : firstRc_ > 0       ? mosquitto_reason_string(firstRc_)
                                          : mosquitto_strerror(-firstRc_));
            return false;
        }
        return true;
    }

    // The first connection of a window's bridge, tried until it works or the bridge goes.
    void connectLater() {
        for (;;) {
            // The quick probe runs first so that the client's slow connect is tried only on a port
            // that has just answered. The loop starts after the first success, and from then on
            // reconnecting is the client's work.
            if (reachable() &&
                mosquitto_connect_bind_v5(mosq_, host_.c_str(), port_, 30, nullptr, properties_) == MOSQ_ERR_SUCCESS) {
                mosquitto_loop_start(mosq_);
                return;
            }
            std::unique_lock<std::mutex> lock(acksMutex_);
            // Sleeps five seconds between tries but ends at once when the bridge stops. A wake-up
            // meant for acknowledge() leaves stopping_ false and the wait goes on.
            if (acksWake_.wait_for(lock, std::chrono::seconds(5), [this] { return stopping_; }))
                return;
        }
    }

    // Whether the broker's port takes a connection within a few seconds: the client's own connect waits far longer.
    bool reachable() const {
        addrinfo hints{};
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* found = nullptr;
        if (getaddrinfo(host_.c_str(), std::to_string(port_).c_str(), &hints, &found) != 0)
            return false;
        bool ok = false;
        // Addresses are tried in turn until one answers. Each may take up to 3 seconds, so a name
        // with two dead addresses costs about 6, besides the name lookup.
        for (addrinfo* a = found; a && !ok; a = a->ai_next) {
            const int fd = socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
            if (fd < 0)
                continue;
            if (connect(fd, a->ai_addr, a->ai_addrlen) == 0) {
                ok = true;
            } else if (errno == EINPROGRESS) {
                pollfd p{fd, POLLOUT, 0};
                int soError = 0;
                socklen_t size = sizeof(soError);
                // A refused connection also makes the socket writable, so poll() alone proves
                // nothing; SO_ERROR tells whether the connect worked. A timeout makes poll()
                // return 0 and counts as unreachable.
                ok = poll(&p, 1, 3000) == 1 && getsockopt(fd, SOL_SOCKET, SO_ERROR, &soError, &size) == 0 &&
                     soError == 0;
            }
            close(fd);
        }
        freeaddrinfo(found);
        return ok;
    }

    // The first answer wins and later ones change nothing, so the callbacks may call this at each
    // reconnect or loss without harm.
    void firstAnswer(int rc) {
        std::lock_guard<std::mutex> lock(acksMutex_);
        if (firstRc_ == kNoAnswer)
            firstRc_ = rc;
        firstAnswer_.notify_all();
    }

    // The transactions already run, kept in the state folder: a restart does not run them again.
    std::string seenFile() const { return uploads_ + "mqtt-transactions-" + o_.wallId; }
    void loadSeen() {
        std::ifstream in(seenFile());
        for (std::string line; std::getline(in, line) && seen_.size() < kSeenLimit;)
            if (!line.empty())
                seen_.push_back(QString::fromStdString(line));
    }
    // On the acknowledging thread, once an answer went: the disk's flush delays no
    // acknowledgement and no message of the network thread (it took up to 40 ms and more).
    void saveSeen() {
        std::string text;
        {
            std::lock_guard<std::mutex> lock(acksMutex_);
            text.swap(seenToSave_);
        }
        if (!text.empty())
            platform::writeFileAtomically(seenFile(), text, 0600);
    }

    static void onConnect(mosquitto* mosq, void* self, int rc) {
        auto* bridge = static_cast<MosquittoBridge*>(self);
        bridge->firstAnswer(rc);
        if (rc != 0) {
            bridge->say(std::string("the broker refused the wall: ") + mosquitto_reason_string(rc));
            return;
        }
        bridge->say("connected to the broker " + bridge->o_.mqttUrl + " as wall " + bridge->o_.wallId);
        mosquitto_subscribe(mosq, nullptr, (bridge->prefix_ + "cmd/#").c_str(), 1);
        mosquitto_subscribe(mosq, nullptr, "panora/all/cmd/#", 1);
        bridge->connected_ = true;
        bridge->publishStatus();
        if (bridge->o_.ha || bridge->o_.haRemove) {
            // Home Assistant says "online" when it starts: the wall announces itself again then.
            mosquitto_subscribe(mosq, nullptr, (bridge->o_.haPrefix + "/status").c_str(), 1);
            bridge->announce(bridge->o_.haRemove);
        }
    }

    static void onMessage(mosquitto*, void* self, const mosquitto_message* m) {
        auto* bridge = static_cast<MosquittoBridge*>(self);
        if (m && m->topic && bridge->o_.ha && m->topic == bridge->o_.haPrefix + "/status") {
            if (std::string_view(static_cast<const char*>(m->payload), size_t(std::max(m->payloadlen, 0))) ==
                    "online" &&
                bridge->mayAnnounceAgain())
                bridge->announce(false);
            return;
        }
        // A retained command would run again at every start of every wall: never one.
        if (m && m->retain) {
            if (!bridge->retainedSaid_)
                ShowDebugMessageM("[%s] MQTT: a retained command on %s is ignored, and any later one.\n\r", "WARN",
                                  m->topic ? m->topic : "");
            bridge->retainedSaid_ = true;
            return;
        }
        if (m && m->topic)
            bridge->handle(m->topic, std::string(static_cast<const char*>(m->payload),
                                                 static_cast<size_t>(std::max(m->payloadlen, 0))));
    }

    // Answers go to this wall's own topic even for a command sent to all walls, so the sender can
    // tell them apart. They are not retained, and a missing transaction is left out rather than
    // sent as null.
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
            {"show", Job::Show},       {"next", Job::Next},         {"previous", Job::Previous},
            {"pause", Job::Pause},     {"resume", Job::Resume},     {"blank", Job::Blank},
            {"refresh", Job::Refresh}, {"identify", Job::Identify}, {"interval", Job::Interval},
            {"goto", Job::Goto}};
        const size_t cmd = topic.find("/cmd/");
        std::string command = cmd == std::string::npos ? std::string() : topic.substr(cmd + 5);
        auto job = std::make_shared<Job>();
        QJsonObject request;
        // Home Assistant's switch of the slide show says ON or OFF.
        if (command == "slideshow") {
            if (payload != "ON" && payload != "OFF")
                return ack(QJsonValue(QJsonValue::Undefined), command, 400, "the slide show takes ON or OFF");
            command = payload == "ON" ? "resume" : "pause";
            return run(job, payload == "ON" ? Job::Resume : Job::Pause, command);
        }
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
        const QString key =
            transaction.isUndefined()
                ? QString()
                : QString::fromUtf8(QJsonDocument(QJsonArray{transaction}).toJson(QJsonDocument::Compact));
        if (static_cast<size_t>(key.size()) > kTransactionLimit)
            return ack(QJsonValue(QJsonValue::Undefined), command, 400, "the transaction is longer than 256 bytes");
        if (!key.isEmpty() && std::find(seen_.begin(), seen_.end(), key) != seen_.end())
            return;
        job->kind = known->second;
        if (o_.sync && (job->kind == Job::Show || job->kind == Job::Next || job->kind == Job::Previous ||
                        job->kind == Job::Refresh)) {
            // The sender's time for the update (ms since 1970, clocks kept by NTP), else a moment
            // after the command came, which every wall of the fleet heard at about the same time.
            // A time long past would be a replay; far ahead, the wall and its groups would wait too long.
            const QJsonValue at = request.value("at");
            const auto now = std::chrono::system_clock::now();
            const double nowMs = static_cast<double>(
                std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count());
            const double horizonMs = std::chrono::duration<double, std::milli>(kSyncHorizon).count();
            if (!at.isUndefined() &&
                (!at.isDouble() || !std::isfinite(at.toDouble()) || std::fabs(at.toDouble() - nowMs) > horizonMs))
                return ack(transaction, command, 400, "\"at\" is not a time within 5 seconds of now (ms since 1970)");
            job->updateAt = at.isUndefined() ? now + kSyncLead
                                             : std::chrono::system_clock::time_point(
                                                   std::chrono::milliseconds(static_cast<long long>(at.toDouble())));
        }
        // The commands that take values read them; the others take none.
        if (const auto [status, detail] = readCommandRequest(request, o_.allow, o_.allowUrl, *job); status != 200)
            return ack(transaction, command, status, detail);
        if (job->kind == Job::Show) {
            if (picture) {
                if (static_cast<long long>(payload.size()) > o_.uploadLimit)
                    return ack(transaction, command, 413, "the picture is larger than the upload limit");
                job->picture = openUpload(uploads_);
                if (!job->picture ||
                    write(job->picture->fd(), payload.data(), payload.size()) != static_cast<ssize_t>(payload.size()))
                    return ack(transaction, command, 500, "the picture cannot be kept");
                job->name = "(uploaded picture)";
            } else {
                const auto [status, detail] = readShowRequest(request, o_.allow, o_.allowUrl, *job);
                if (status != 200)
                    return ack(transaction, command, status, detail);
            }
        }
        if (!queue(job, transaction, command))
            return;
        if (!key.isEmpty()) {
            seen_.push_back(key);
            if (seen_.size() > kSeenLimit)
                seen_.pop_front();
            std::string text;
            for (const QString& seen : seen_)
                text += seen.toStdString() + '\n';
            std::lock_guard<std::mutex> lock(acksMutex_);
            seenToSave_ = std::move(text);
        }
        // The answer comes when the wall is done; the client's thread goes on meanwhile.
        acksWake_.notify_all();
    }

    // Queues the job, its answer to be acknowledged; false (refused and said so) when the wall takes no more.
    bool queue(const std::shared_ptr<Job>& job, const QJsonValue& transaction, const std::string& command) {
        std::future<std::pair<int, std::string>> done = job->done.get_future();
        // One hold with the stop: a job taken before it is acknowledged before the bridge goes.
        std::unique_lock<std::mutex> lock(acksMutex_);
        if (stopping_ || !worker_.submit(job, static_cast<size_t>(o_.queueLimit))) {
            lock.unlock();
            ack(transaction, command, 503, "the wall has requests enough queued, or is stopping");
            return false;
        }
        pending_.push_back(Pending{transaction, command, std::move(done)});
        return true;
    }
    void run(const std::shared_ptr<Job>& job, Job::Kind kind, const std::string& command) {
        job->kind = kind;
        if (queue(job, QJsonValue(QJsonValue::Undefined), command))
            acksWake_.notify_all();
    }

    // Whether an "online" of Home Assistant is announced to now: once a minute at most, however often it
    // comes; one that comes sooner is announced to when the minute is over (the watcher does that).
    bool mayAnnounceAgain() {
        const auto now = std::chrono::steady_clock::now();
        std::lock_guard<std::mutex> lock(acksMutex_);
        if (now < nextOnlineAnnounce_) {
            onlineAnnounceDue_ = true;
            return false;
        }
        nextOnlineAnnounce_ = now + kOnlineAnnounceEvery;
        return true;
    }

    // Home Assistant's discovery documents, retained (empty ones take them back).
    void announce(bool remove) {
        const QJsonObject status = worker_.status();
        for (const auto& [topic, document] : discoveryMessages(o_.haPrefix, o_.wallId, prefix_, status)) {
            const QByteArray payload = remove ? QByteArray() : document;
            mosquitto_publish(mosq_, nullptr, topic.c_str(), static_cast<int>(payload.size()), payload.constData(), 1,
                              true);
        }
        {
            std::lock_guard<std::mutex> lock(acksMutex_);
            announcedEntries_ = status["slideShow"].toObject()["entries"].toArray();
        }
        if (!remove)
            say("announced to Home Assistant under " + o_.haPrefix + "/device/" + o_.wallId);
        else
            say("taken back from Home Assistant: " + o_.haPrefix + "/device/" + o_.wallId);
    }

    // The wall picture, retained on its topic for Home Assistant's image; false when there is none.
    bool publishPicture() {
        auto job = std::make_shared<Job>();
        job->kind = Job::WallPicture;
        if (!reserveOutput(*job, uploads_, "ha-wall-XXXXXX"))
            return false;
        std::future<std::pair<int, std::string>> done = job->done.get_future();
        bool ok = worker_.submit(job, static_cast<size_t>(o_.queueLimit)) && done.get().first == 200;
        std::string png;
        if (ok) {
            std::ifstream in(job->file, std::ios::binary);
            png.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
            ok = !png.empty();
        }
        unlink(job->file.c_str());
        if (ok)
            mosquitto_publish(mosq_, nullptr, (prefix_ + "wall.png").c_str(), static_cast<int>(png.size()), png.data(),
                              1, true);
        return ok;
    }

    // With Home Assistant: a new picture on the wall (a step of the show too) goes out with the
    // status; a changed play list is announced again (the select's options).
    void watch() {
        qint64 changes = -1;
        std::unique_lock<std::mutex> lock(acksMutex_);
        while (!acksWake_.wait_for(lock, std::chrono::seconds(1), [this] { return stopping_; })) {
            lock.unlock();
            if (connected_) {
                const QJsonObject status = worker_.status();
                const qint64 now = status["changes"].toInteger();
                if (now != changes) {
                    changes = now;
                    publishPicture();
                    publishStatus();
                }
                bool listChanged = false;
                {
                    std::lock_guard<std::mutex> relock(acksMutex_);
                    listChanged = status["slideShow"].toObject()["entries"].toArray() != announcedEntries_;
                    if (onlineAnnounceDue_ && std::chrono::steady_clock::now() >= nextOnlineAnnounce_) {
                        onlineAnnounceDue_ = false;
                        nextOnlineAnnounce_ = std::chrono::steady_clock::now() + kOnlineAnnounceEvery;
                        listChanged = true;
                    }
                }
                if (listChanged)
                    announce(false);
            }
            lock.lock();
        }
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
            saveSeen();
            lock.lock();
        }
    }

    JobRunner& worker_;
    const Settings& o_;
    const std::string uploads_;
    const std::string prefix_;
    mosquitto* mosq_ = nullptr;
    std::atomic<bool> connected_{false};
    std::deque<QString> seen_; // the client's network thread only (and start)
    bool retainedSaid_ = false;
    std::string host_;
    int port_ = 0;
    mosquitto_property* properties_ = nullptr; // the CONNECT's
    std::thread connector_;
    static constexpr int kNoAnswer = 1 << 30;
    int firstRc_ = kNoAnswer; // the first connection's answer: 0, a CONNACK reason, or -(an error)
    std::string firstError_;  // what the client logged of its failure
    const Log log_;
    std::condition_variable firstAnswer_;
    struct Pending {
        QJsonValue transaction;
        std::string command;
        std::future<std::pair<int, std::string>> done;
    };
    std::mutex acksMutex_; // guards pending_, stopping_, seenToSave_
    std::condition_variable acksWake_;
    std::deque<Pending> pending_;
    bool stopping_ = false;
    std::string seenToSave_; // the transactions' file, when it changed since it was written
    std::thread acker_;
    std::thread watcher_;         // Home Assistant's picture and announcements
    QJsonArray announcedEntries_; // under acksMutex_
    static constexpr auto kOnlineAnnounceEvery = std::chrono::minutes(1);
    std::chrono::steady_clock::time_point nextOnlineAnnounce_{}; // under acksMutex_
    bool onlineAnnounceDue_ = false;                             // under acksMutex_
};

} // namespace

// Only builds the bridge; no connection or thread exists until start() is called.
std::unique_ptr<MqttBridge> MqttBridge::make(JobRunner& worker, const Settings& settings, std::string uploads,
                                             Log log) {
    return std::make_unique<MosquittoBridge>(worker, settings, std::move(uploads), std::move(log));
}

} // namespace panora::remote
