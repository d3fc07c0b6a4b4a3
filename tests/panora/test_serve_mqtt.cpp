// Two walls on an MQTT broker of the test's own: two panora-cli serve
// processes with a virtual wall each, and a client of the test that sends
// commands and reads the acknowledgements and the retained status.
#include "tests/panora/Broker.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace cli_test;

namespace {

class ServeMqtt : public testing::Test {
protected:
    void SetUp() override {
        dir = programCopy("panora-mqtt-test");
        ASSERT_FALSE(dir.empty());
        mosquitto_lib_init();
        ASSERT_TRUE(broker.start(dir, {"w1", "w2"}));
        brokerPort = broker.port();
        for (int i = 0; i < 100 && !listener.connect(brokerPort); ++i)
            std::this_thread::sleep_for(50ms);
    }
    void TearDown() override {
        for (pid_t pid : walls)
            if (pid > 0)
                kill(pid, SIGKILL), waitpid(pid, nullptr, 0);
    }

    // A wall: its folder, its settings file, serve with MQTT; its HTTP port.
    int startWall(const std::string& id, const std::vector<std::string>& more = {}) {
        const fs::path folder = dir / id;
        fs::create_directories(folder);
        broker.settingsFor(id, folder / "broker.ini");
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

    // Gone in reverse: the listener, the broker, then the folder.
    fs::path dir;
    struct RemoveFolder {
        fs::path& dir;
        ~RemoveFolder() { fs::remove_all(dir); }
    } removeFolder{dir};
    Broker broker;
    int brokerPort = 0;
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
    // A look the wall does not know is refused before anything is shown.
    listener.publish("panora/w1/cmd/show", "{\"transaction\": \"t-look\", \"path\": \"x.png\", \"fit\": \"sideways\"}");
    ASSERT_TRUE(listener.waitFor("panora/w1/ack", [](const QJsonObject& a) {
        return a["transaction"].toString() == "t-look" && a["code"].toInt() == 400 &&
               a["detail"].toString().startsWith("fit takes");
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
    const int ports[] = {startWall("w1", {"--sync", "--allow", (dir / "pictures").string()}),
                         startWall("w2", {"--sync", "--allow", (dir / "pictures").string()})};
    ASSERT_TRUE(ports[0] && ports[1]);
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

    // A time far ahead would hold the walls for good: refused.
    const long long later = atMs + 3600 * 1000;
    listener.publish("panora/w1/cmd/refresh", "{\"transaction\": \"late\", \"at\": " + std::to_string(later) + "}");
    ASSERT_TRUE(listener.waitFor("panora/w1/ack", [](const QJsonObject& a) {
        return a["transaction"].toString() == "late" && a["code"].toInt() == 400;
    }));
    EXPECT_EQ(request(ports[0], "GET", "/status").json()["job"].isNull(), true) << "the wall is not held";
}

} // namespace
