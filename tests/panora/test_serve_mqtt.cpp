// Two walls on an MQTT broker: a mosquitto of the test's own on a loopback
// port (no anonymous clients, a password per wall, an ACL that keeps each
// wall to its own topics), two panora-cli serve processes with a virtual
// wall each, and a client of the test that sends commands and reads the
// acknowledgements and the retained status.
#include "tests/panora/CliTools.h"

#include <gtest/gtest.h>
#include <mosquitto.h>

#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace cli_test;

namespace {

int freePort() {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    socklen_t length = sizeof(address);
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    close(fd);
    return ntohs(address.sin_port);
}

std::string readFile(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The test's own client: every message it hears, and a way to wait for one.
class Listener {
public:
    // May be tried again until the broker is up.
    bool connect(int port) {
        if (mosq_)
            return mosquitto_connect(mosq_, "127.0.0.1", port, 30) == MOSQ_ERR_SUCCESS && startLoop();
        mosq_ = mosquitto_new(nullptr, true, this);
        mosquitto_username_pw_set(mosq_, "tester", "tester-password");
        mosquitto_message_callback_set(mosq_, [](mosquitto*, void* self, const mosquitto_message* m) {
            auto* me = static_cast<Listener*>(self);
            std::lock_guard<std::mutex> lock(me->mutex_);
            me->messages_.push_back({m->topic, std::string(static_cast<const char*>(m->payload),
                                                           static_cast<size_t>(m->payloadlen)),
                                     m->retain});
            me->changed_.notify_all();
        });
        return mosquitto_connect(mosq_, "127.0.0.1", port, 30) == MOSQ_ERR_SUCCESS && startLoop();
    }
    bool startLoop() { return mosquitto_loop_start(mosq_) == MOSQ_ERR_SUCCESS; }
    ~Listener() {
        if (!mosq_)
            return;
        mosquitto_disconnect(mosq_);
        mosquitto_loop_stop(mosq_, false);
        mosquitto_destroy(mosq_);
    }
    void subscribe(const std::string& topic) { mosquitto_subscribe(mosq_, nullptr, topic.c_str(), 1); }
    void publish(const std::string& topic, const std::string& payload) {
        mosquitto_publish(mosq_, nullptr, topic.c_str(), static_cast<int>(payload.size()), payload.data(), 1, false);
    }
    // The first message on the topic whose JSON passes the check (every wait ends).
    bool waitFor(const std::string& topic, const std::function<bool(const QJsonObject&)>& check) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, 20s, [&] {
            for (const Message& m : messages_)
                if (m.topic == topic && check(QJsonDocument::fromJson(QByteArray::fromStdString(m.payload)).object()))
                    return true;
            return false;
        });
    }
    int count(const std::string& topic, const std::function<bool(const QJsonObject&)>& check) {
        std::lock_guard<std::mutex> lock(mutex_);
        int n = 0;
        for (const Message& m : messages_)
            n += m.topic == topic && check(QJsonDocument::fromJson(QByteArray::fromStdString(m.payload)).object());
        return n;
    }

private:
    struct Message {
        std::string topic, payload;
        bool retained;
    };
    mosquitto* mosq_ = nullptr;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Message> messages_;
};

class ServeMqtt : public testing::Test {
protected:
    void SetUp() override {
        dir = programCopy("panora-mqtt-test");
        ASSERT_FALSE(dir.empty());
        mosquitto_lib_init();

        // The broker: a password per client, each wall confined to its own topics.
        ASSERT_EQ(std::system(("cd '" + dir.string() + "' && touch passwd && chmod 600 passwd && " +
                               "mosquitto_passwd -b passwd w1 w1-password && mosquitto_passwd -b passwd w2 w2-password "
                               "&& mosquitto_passwd -b passwd tester tester-password")
                                  .c_str()),
                  0);
        std::ofstream(dir / "acl") << "user tester\ntopic readwrite panora/#\n\n"
                                      "pattern readwrite panora/%u/#\npattern read panora/all/cmd/#\n";
        brokerPort = freePort();
        // Run as root, the broker would become user mosquitto, who cannot read the test's files.
        const passwd* me = getpwuid(geteuid());
        std::ofstream(dir / "broker.conf") << "user " << (me ? me->pw_name : "nobody") << "\n"
                                           << "listener " << brokerPort << " 127.0.0.1\n"
                                           << "allow_anonymous false\npassword_file " << (dir / "passwd").string()
                                           << "\nacl_file " << (dir / "acl").string() << "\npersistence false\n";
        fs::create_directories(dir / "broker");
        broker = spawn(dir / "broker", {MOSQUITTO_PATH, "-c", (dir / "broker.conf").string()});
        for (int i = 0; i < 100 && !listener.connect(brokerPort); ++i)
            std::this_thread::sleep_for(50ms);
    }
    void TearDown() override {
        for (pid_t pid : walls)
            if (pid > 0)
                kill(pid, SIGKILL), waitpid(pid, nullptr, 0);
        if (broker > 0)
            kill(broker, SIGTERM), waitpid(broker, nullptr, 0);
        fs::remove_all(dir);
    }

    // A wall: its folder, its settings file, serve with MQTT; its HTTP port.
    int startWall(const std::string& id, const std::vector<std::string>& more = {}) {
        const fs::path folder = dir / id;
        fs::create_directories(folder);
        std::ofstream(folder / "broker.ini") << "[Broker]\nUser=" << id << "\nPassword=" << id << "-password\n";
        chmod((folder / "broker.ini").c_str(), 0600);
        std::vector<std::string> args = {(dir / "panora-cli").string(), "serve", "--virtual-wall", "1x1@64x48",
                                         "--port", "0", "--mqtt", "mqtt://127.0.0.1:" + std::to_string(brokerPort),
                                         "--wall-id", id, "--mqtt-settings", "broker.ini"};
        args.insert(args.end(), more.begin(), more.end());
        walls.push_back(spawn(folder, args));
        for (int i = 0; i < 400; ++i) {
            const std::string out = readFile(folder / "stdout.txt");
            if (out.rfind("listening on http://127.0.0.1:", 0) == 0)
                return std::atoi(out.c_str() + std::strlen("listening on http://127.0.0.1:"));
            std::this_thread::sleep_for(50ms);
        }
        ADD_FAILURE() << id << " did not come up: " << readFile(folder / "stderr.txt");
        return 0;
    }

    fs::path dir;
    int brokerPort = 0;
    pid_t broker = 0;
    std::vector<pid_t> walls;
    Listener listener;
};

auto online = [](const QJsonObject& s) { return s["state"].toString() == "online"; };
auto offline = [](const QJsonObject& s) { return s["state"].toString() == "offline"; };

TEST_F(ServeMqtt, TwoWallsTakeCommandsAcknowledgeThemAndLeaveAWill) {
    listener.subscribe("panora/+/status");
    listener.subscribe("panora/+/ack");
    const int port1 = startWall("w1"), port2 = startWall("w2");
    ASSERT_TRUE(port1 && port2);
    ASSERT_TRUE(listener.waitFor("panora/w1/status", online));
    ASSERT_TRUE(listener.waitFor("panora/w2/status", online));

    // A picture to every wall, as the payload itself.
    listener.publish("panora/all/cmd/show", pngBytes(picture(64, 48, 7)));
    auto ok = [](const QJsonObject& a) { return a["command"].toString() == "show" && a["status"].toString() == "ok"; };
    ASSERT_TRUE(listener.waitFor("panora/w1/ack", ok));
    ASSERT_TRUE(listener.waitFor("panora/w2/ack", ok));
    for (int port : {port1, port2}) {
        const Reply png = request(port, "GET", "/wall.png");
        EXPECT_TRUE(sameGrey(QImage::fromData(QByteArray::fromStdString(png.body), "PNG"), picture(64, 48, 7))) << port;
    }

    // A malformed payload is answered with an error; the wall goes on.
    listener.publish("panora/w1/cmd/blank", "{not json");
    ASSERT_TRUE(listener.waitFor("panora/w1/ack", [](const QJsonObject& a) {
        return a["status"].toString() == "error" && a["code"].toInt() == 400;
    }));
    listener.publish("panora/w1/cmd/fly", "{\"transaction\": \"t-1\"}");
    ASSERT_TRUE(listener.waitFor("panora/w1/ack", [](const QJsonObject& a) {
        return a["transaction"].toString() == "t-1" && a["status"].toString() == "error";
    }));
    // A transaction runs once, however often it comes.
    listener.publish("panora/w1/cmd/blank", "{\"transaction\": \"t-2\"}");
    listener.publish("panora/w1/cmd/blank", "{\"transaction\": \"t-2\"}");
    listener.publish("panora/w1/cmd/identify", "{\"transaction\": 3}");
    ASSERT_TRUE(listener.waitFor("panora/w1/ack", [](const QJsonObject& a) { return a["transaction"].toInt() == 3; }));
    EXPECT_EQ(listener.count("panora/w1/ack", [](const QJsonObject& a) { return a["transaction"].toString() == "t-2"; }),
              1);
    EXPECT_EQ(request(port1, "GET", "/status").json()["shown"].isNull(), true) << "blank took effect";

    // w2 dies without a word: the broker publishes its will, retained.
    kill(walls[1], SIGKILL);
    waitpid(walls[1], nullptr, 0);
    walls[1] = 0;
    ASSERT_TRUE(listener.waitFor("panora/w2/status", offline));
    // w1 stops as a service does: it says so itself.
    kill(walls[0], SIGTERM);
    int status = 0;
    waitpid(walls[0], &status, 0);
    walls[0] = 0;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << readFile(dir / "w1" / "stderr.txt");

    // A newcomer learns both states from the retained messages.
    Listener late;
    ASSERT_TRUE(late.connect(brokerPort));
    late.subscribe("panora/+/status");
    EXPECT_TRUE(late.waitFor("panora/w1/status", offline));
    EXPECT_TRUE(late.waitFor("panora/w2/status", offline));
}

TEST_F(ServeMqtt, SyncedWallsLoadFirstAndUpdateAtTheSharedTime) {
    listener.subscribe("panora/+/status");
    listener.subscribe("panora/+/ack");
    fs::create_directories(dir / "pictures");
    const std::string file = (dir / "pictures/p.png").string();
    ASSERT_TRUE(picture(64, 48, 11).save(QString::fromStdString(file), "PNG"));
    ASSERT_TRUE(startWall("w1", {"--sync", "--allow", (dir / "pictures").string()}) &&
                startWall("w2", {"--sync", "--allow", (dir / "pictures").string()}));
    ASSERT_TRUE(listener.waitFor("panora/w1/status", online));
    ASSERT_TRUE(listener.waitFor("panora/w2/status", online));

    using namespace std::chrono;
    const auto at = system_clock::now() + 1500ms;
    const long long atMs = duration_cast<milliseconds>(at.time_since_epoch()).count();
    listener.publish("panora/all/cmd/show", "{\"path\": \"" + file + "\", \"at\": " + std::to_string(atMs) + "}");
    auto ok = [](const QJsonObject& a) { return a["command"].toString() == "show" && a["status"].toString() == "ok"; };
    ASSERT_TRUE(listener.waitFor("panora/w1/ack", ok));
    ASSERT_TRUE(listener.waitFor("panora/w2/ack", ok));
    // Each virtual panel writes its picture as it updates: when that was.
    std::vector<long long> updated;
    for (const char* wall : {"w1", "w2"}) {
        struct stat st {};
        ASSERT_EQ(stat((dir / wall / "panel0.png").c_str(), &st), 0) << wall;
        updated.push_back(st.st_mtim.tv_sec * 1000LL + st.st_mtim.tv_nsec / 1000000);
        EXPECT_GE(updated.back(), atMs - 5) << wall << " updated before the shared time";
        EXPECT_TRUE(sameGrey(QImage(QString::fromStdString((dir / wall / "panel0.png").string())), picture(64, 48, 11)))
            << wall;
    }
    EXPECT_LT(std::abs(updated[0] - updated[1]), 500) << "the two walls updated apart";
}

} // namespace
