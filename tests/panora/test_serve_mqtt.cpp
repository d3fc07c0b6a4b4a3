// Two walls on an MQTT broker of the test's own: two panora-cli serve
// processes with a virtual wall each, and a client of the test that sends
// commands and reads the acknowledgements and the retained status.
#include "tests/panora/Broker.h"
#include "tests/panora/CanvasWall.h"

#include <gtest/gtest.h>

#include <QJsonArray>

#include <sys/stat.h>

#include <climits>
#include <map>
#include <set>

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
        ASSERT_TRUE(broker.start(dir, {"w1", "w2", "w3", "w4"}));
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
    int startWall(const std::string& id, const std::vector<std::string>& more = {},
                  const std::string& shape = "1x1@64x48") {
        const fs::path folder = dir / id;
        fs::create_directories(folder);
        broker.settingsFor(id, folder / "broker.ini");
        std::vector<std::string> args = {(dir / "panora-cli").string(),
                                         "serve",
                                         "--virtual-wall",
                                         shape,
                                         "--port",
                                         "0",
                                         "--mqtt",
                                         "mqtt://127.0.0.1:" + std::to_string(brokerPort),
                                         "--wall-id",
                                         id,
                                         "--mqtt-settings",
                                         "broker.ini"};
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
    EXPECT_NE(readFile(dir / "w1" / "stderr.txt").find("mqtt: connected to the broker mqtt://127.0.0.1:"),
              std::string::npos);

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
    EXPECT_EQ(
        listener.count("panora/w1/ack", [](const QJsonObject& a) { return a["transaction"].toString() == "t-2"; }), 1);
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
        // A file's time comes from the kernel's coarse clock, up to a tick (10 ms at 100 Hz) behind.
        EXPECT_GE(updated.back(), atMs - 20) << wall << " updated before the shared time";
        EXPECT_TRUE(sameGrey(QImage(QString::fromStdString((dir / wall / "panel0.png").string())), picture(64, 48, 11)))
            << wall;
    }
    EXPECT_LT(std::abs(updated[0] - updated[1]), 500) << "the two walls updated apart";
    // Each wall's status after the command says when its panel's update went: at the shared
    // time, and no later than the panel wrote its picture.
    for (size_t i = 0; i < updated.size(); ++i) {
        double sentAt = 0;
        ASSERT_TRUE(
            listener.waitFor("panora/w" + std::to_string(i + 1) + "/status",
                             [&](const QJsonObject& s) {
                                 sentAt = s["panels"].toArray()[0].toObject()["lastUpdate"].toObject()["at"].toDouble();
                                 return sentAt > 0;
                             }))
            << "w" << i + 1 << " told no update time";
        EXPECT_GE(sentAt, double(atMs)) << "w" << i + 1;
        EXPECT_LE(sentAt, double(updated[i] + 20)) << "w" << i + 1;
    }

    // A time far ahead would hold the walls for good: refused.
    const long long later = atMs + 3600 * 1000;
    listener.publish("panora/w1/cmd/refresh", "{\"transaction\": \"late\", \"at\": " + std::to_string(later) + "}");
    ASSERT_TRUE(listener.waitFor("panora/w1/ack", [](const QJsonObject& a) {
        return a["transaction"].toString() == "late" && a["code"].toInt() == 400;
    }));
    EXPECT_EQ(request(ports[0], "GET", "/status").json()["job"].isNull(), true) << "the wall is not held";
}

// A wall of 4 x 4 panels over four machines, a quarter each, on the fleet's
// broker: one command to all, and the quarters update together as one wall
// would, pixel for pixel; an update of what changed stays on the panels it changed.
TEST_F(ServeMqtt, QuartersOfOneCanvasShowOneWallTogether) {
    listener.subscribe("panora/+/status");
    listener.subscribe("panora/+/ack");
    fs::create_directories(dir / "pictures");
    const QImage photo = scene(500, 330);
    // A small change inside the first quarter's first panel (the picture fits the canvas 510 x 337 at y 26).
    QImage changed = photo;
    for (int y = 20; y < 40; ++y)
        std::fill_n(changed.scanLine(y) + 40, 30, uint8_t(30));
    const std::string first = (dir / "pictures/photo.png").string(), second = (dir / "pictures/changed.png").string();
    ASSERT_TRUE(photo.save(QString::fromStdString(first), "PNG"));
    ASSERT_TRUE(changed.save(QString::fromStdString(second), "PNG"));

    // The one-machine wall's panels, for each picture and look.
    auto oneHost = [&](const std::string& name, const std::string& file, const std::string& dither) {
        const fs::path folder = dir / name;
        fs::create_directories(folder);
        std::ofstream(folder / "whole.pis") << wholeLayout();
        std::vector<std::string> args = {
            (dir / "panora-cli").string(), "show", file, "--layout", "whole.pis", "--virtual-wall", "4x4@120x90", "-q"};
        if (!dither.empty())
            args.insert(args.end(), {"--dither", dither});
        int status = 0;
        waitpid(spawn(folder, args), &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << readFile(folder / "stderr.txt");
        return folder;
    };
    const fs::path diffused = oneHost("one-diffused", first, ""), ordered = oneHost("one-ordered", second, "bayer8:16");

    const std::string ids[] = {"w1", "w2", "w3", "w4"};
    int ports[4] = {};
    for (int q = 0; q < 4; ++q) {
        fs::create_directories(dir / ids[q]);
        std::ofstream(dir / ids[q] / "quarter.pis") << quarterLayout(q);
        ports[q] = startWall(
            ids[q], {"--layout", "quarter.pis", "--canvas", kCanvas, "--sync", "--allow", (dir / "pictures").string()},
            "2x2@120x90");
        ASSERT_NE(ports[q], 0);
    }
    for (const std::string& id : ids)
        ASSERT_TRUE(listener.waitFor("panora/" + id + "/status", online));
    auto acknowledged = [&](const char* transaction) {
        for (const std::string& id : ids)
            if (!listener.waitFor("panora/" + id + "/ack", [transaction](const QJsonObject& a) {
                    return a["transaction"].toString() == transaction && a["status"].toString() == "ok";
                }))
                return false;
        return true;
    };
    auto sameAs = [&](const fs::path& one) {
        for (int q = 0; q < 4; ++q)
            for (int i = 0; i < 4; ++i) {
                const std::string mine = "panel" + std::to_string(i) + ".png";
                const std::string its = "panel" + std::to_string(wholeIdOf(q, i)) + ".png";
                EXPECT_TRUE(sameGrey(QImage(QString::fromStdString((dir / ids[q] / mine).string())),
                                     QImage(QString::fromStdString((one / its).string()))))
                    << ids[q] << " panel " << i;
            }
    };

    using namespace std::chrono;
    const long long atMs = duration_cast<milliseconds>((system_clock::now() + 1500ms).time_since_epoch()).count();
    listener.publish("panora/all/cmd/show",
                     "{\"transaction\": \"a\", \"path\": \"" + first + "\", \"at\": " + std::to_string(atMs) + "}");
    ASSERT_TRUE(acknowledged("a"));
    sameAs(diffused);
    long long earliest = LLONG_MAX, latest = 0;
    for (int q = 0; q < 4; ++q)
        for (int i = 0; i < 4; ++i) {
            struct stat st {};
            ASSERT_EQ(stat((dir / ids[q] / ("panel" + std::to_string(i) + ".png")).c_str(), &st), 0);
            const long long ms = st.st_mtim.tv_sec * 1000LL + st.st_mtim.tv_nsec / 1000000;
            earliest = std::min(earliest, ms);
            latest = std::max(latest, ms);
        }
    // A file's time comes from the kernel's coarse clock, up to a tick behind.
    EXPECT_GE(earliest, atMs - 20) << "a panel updated before the shared time";
    EXPECT_LT(latest - earliest, 500) << "the quarters updated apart";

    // The status and the wall picture are the canvas, with the wall's own panels at their places in it.
    const QJsonObject status = request(ports[1], "GET", "/status").json();
    EXPECT_EQ(status["wall"].toObject(), (QJsonObject{{"width", kCanvasW}, {"height", kCanvasH}, {"canvas", true}}));
    std::set<std::pair<int, int>> places, expected;
    for (const auto& p : status["panels"].toArray())
        places.insert({p.toObject()["x"].toInt(), p.toObject()["y"].toInt()});
    for (int i = 0; i < 4; ++i)
        expected.insert({placeOf(columnOf(1, i), rowOf(1, i)).x(), placeOf(columnOf(1, i), rowOf(1, i)).y()});
    EXPECT_EQ(places, expected);
    const Reply png = request(ports[1], "GET", "/wall.png");
    const QImage wall = QImage::fromData(QByteArray::fromStdString(png.body), "PNG");
    EXPECT_EQ(wall.size(), QSize(kCanvasW, kCanvasH));
    std::vector<QImage> own;
    for (int i = 0; i < 4; ++i)
        own.emplace_back(QString::fromStdString((dir / "w2" / ("panel" + std::to_string(i) + ".png")).string()));
    EXPECT_TRUE(sameGrey(wall, quarterOnCanvas(1, own)));

    // Ordered, a change stays where it is: only the changed panel is updated, by its changed part.
    listener.publish("panora/all/cmd/show",
                     "{\"transaction\": \"b\", \"path\": \"" + first + "\", \"dither\": \"bayer8:16\"}");
    ASSERT_TRUE(acknowledged("b"));
    listener.publish("panora/all/cmd/show",
                     "{\"transaction\": \"c\", \"path\": \"" + second + "\", \"dither\": \"bayer8:16\"}");
    ASSERT_TRUE(acknowledged("c"));
    sameAs(ordered);
    for (int q = 0; q < 4; ++q)
        for (const auto& panel : request(ports[q], "GET", "/status").json()["panels"].toArray()) {
            const QJsonObject p = panel.toObject();
            const bool touched = q == 0 && p["id"].toInt() == 0;
            EXPECT_EQ(p["lastUpdate"].toObject()["kind"].toString(), touched ? "partial" : "none")
                << ids[q] << " panel " << p["id"].toInt();
        }
}

// A key of a discovery document, by its name or its abbreviation.
bool hasKey(const QJsonObject& o, const char* name, const char* abbreviation) {
    return o.contains(name) || (abbreviation && o.contains(abbreviation));
}
QJsonValue key(const QJsonObject& o, const char* name, const char* abbreviation) {
    return o.contains(name) ? o[name] : o[abbreviation];
}

TEST_F(ServeMqtt, HomeAssistantFindsTheWallAndItsEntitiesMoveIt) {
    listener.subscribe("homeassistant/#");
    listener.subscribe("panora/w1/#");
    fs::create_directories(dir / "w1");
    ASSERT_TRUE(picture(64, 48, 3).save(QString::fromStdString((dir / "w1/a.png").string()), "PNG"));
    ASSERT_TRUE(picture(64, 48, 7).save(QString::fromStdString((dir / "w1/b.png").string()), "PNG"));
    std::ofstream(dir / "w1/show.lst") << "a.png\nb.png\n";
    const int port = startWall("w1", {"show.lst", "--interval", "3600", "--ha"});
    ASSERT_NE(port, 0);
    ASSERT_TRUE(listener.waitFor("panora/w1/status", online));

    // What Home Assistant's MQTT discovery documentation requires, by platform
    // (the key, and its abbreviation): every component needs its platform and
    // a unique ID; a device-based document needs its device and origin (with a name).
    struct Required {
        const char* platform;
        std::vector<std::pair<const char*, const char*>> keys;
    };
    const std::vector<Required> required = {
        {"button", {{"command_topic", "cmd_t"}}}, {"switch", {{"command_topic", "cmd_t"}}},
        {"number", {{"command_topic", "cmd_t"}}}, {"select", {{"command_topic", "cmd_t"}, {"options", "ops"}}},
        {"sensor", {{"state_topic", "stat_t"}}},  {"image", {}}, // image_topic or url_topic, not both: checked below
    };
    QJsonObject wall;
    ASSERT_TRUE(listener.waitFor("homeassistant/device/w1/config", [&](const QJsonObject& d) {
        wall = d;
        return !d.isEmpty();
    }));
    ASSERT_TRUE(hasKey(wall, "device", "dev"));
    const QJsonObject device = key(wall, "device", "dev").toObject();
    EXPECT_TRUE(hasKey(device, "identifiers", "ids") || hasKey(device, "connections", "cns"));
    ASSERT_TRUE(hasKey(wall, "origin", "o"));
    EXPECT_TRUE(key(wall, "origin", "o").toObject().contains("name"));
    EXPECT_TRUE(hasKey(wall, "availability", "avty") || hasKey(wall, "availability_topic", "avty_t"));
    const QJsonObject components = key(wall, "components", "cmps").toObject();
    std::map<std::string, int> platforms;
    std::set<std::string> uniqueIds;
    std::map<std::string, QJsonObject> byPlatformKey;
    for (auto it = components.begin(); it != components.end(); ++it) {
        const QJsonObject c = it.value().toObject();
        SCOPED_TRACE(it.key().toStdString());
        ASSERT_TRUE(hasKey(c, "platform", "p"));
        const std::string platform = key(c, "platform", "p").toString().toStdString();
        ++platforms[platform];
        ASSERT_TRUE(hasKey(c, "unique_id", "uniq_id"));
        EXPECT_TRUE(uniqueIds.insert(key(c, "unique_id", "uniq_id").toString().toStdString()).second) << "unique";
        for (const Required& r : required) {
            if (r.platform != platform)
                continue;
            for (const auto& [name, abbreviation] : r.keys)
                EXPECT_TRUE(hasKey(c, name, abbreviation)) << platform << " needs " << name;
        }
        if (platform == "image") {
            EXPECT_NE(hasKey(c, "image_topic", nullptr), hasKey(c, "url_topic", nullptr)) << "one of the two";
        }
        byPlatformKey[it.key().toStdString()] = c;
    }
    EXPECT_EQ(platforms["button"], 5);
    EXPECT_EQ(platforms["switch"], 1);
    EXPECT_EQ(platforms["number"], 1);
    EXPECT_EQ(platforms["select"], 1);
    EXPECT_EQ(platforms["image"], 1);
    EXPECT_GE(platforms["sensor"], 2);
    const QJsonArray options = byPlatformKey["entry"]["options"].toArray();
    ASSERT_EQ(options.size(), 2);
    EXPECT_EQ(options[1].toString(), "2 · b.png");

    // The panel: a device of its own, via the wall, with its temperature.
    QJsonObject panel;
    ASSERT_TRUE(listener.waitFor("homeassistant/device/w1/panel_0/config", [&](const QJsonObject& d) {
        panel = d;
        return !d.isEmpty();
    }));
    EXPECT_EQ(key(panel, "device", "dev").toObject()["via_device"].toString(),
              key(device, "identifiers", "ids").toArray()[0].toString());
    const QJsonObject temperature = key(panel, "components", "cmps").toObject()["temperature"].toObject();
    EXPECT_EQ(temperature["device_class"].toString(), "temperature");
    EXPECT_TRUE(hasKey(temperature, "state_topic", "stat_t"));

    // The wall's picture, retained on its image topic.
    const std::string imageTopic = byPlatformKey["picture"]["image_topic"].toString().toStdString();
    EXPECT_TRUE(
        listener.waitForPayload(imageTopic, [](const std::string& png, bool) { return png.rfind("\x89PNG", 0) == 0; }));

    // Each entity's command moves the wall, through the same jobs as HTTP and MQTT. The payloads are
    // what Home Assistant sends: a button's payload_press, the switch's ON and OFF, and the number's
    // and select's command_template rendered (for the option "2 · b.png": its number less one).
    auto topicOf = [&](const char* component) {
        return byPlatformKey[component]["command_topic"].toString().toStdString();
    };
    // Sends and waits for one more good acknowledgement of the command.
    auto press = [&](const std::string& topic, const std::string& payload, const char* command) {
        const auto good = [command](const QJsonObject& ack) {
            return ack["command"].toString() == command && ack["status"].toString() == "ok";
        };
        const int before = listener.count("panora/w1/ack", good);
        listener.publish(topic, payload);
        for (int i = 0; i < 400; ++i) {
            if (listener.count("panora/w1/ack", good) > before)
                return true;
            std::this_thread::sleep_for(25ms);
        }
        return false;
    };
    auto status = [&] { return request(port, "GET", "/status").json(); };
    const std::string a = (dir / "w1/a.png").string(), b = (dir / "w1/b.png").string();
    ASSERT_TRUE(listener.waitFor("panora/w1/status",
                                 [&](const QJsonObject& s) { return s["shown"].toString().toStdString() == a; }));

    ASSERT_TRUE(press(topicOf("slideshow"), "OFF", "pause"));
    EXPECT_EQ(status()["slideShow"].toObject()["state"].toString(), "paused");
    ASSERT_TRUE(press(topicOf("next"), byPlatformKey["next"]["payload_press"].toString().toStdString(), "next"));
    EXPECT_EQ(status()["shown"].toString().toStdString(), b);
    ASSERT_TRUE(press(topicOf("previous"), "{}", "previous"));
    EXPECT_EQ(status()["shown"].toString().toStdString(), a);
    ASSERT_TRUE(press(topicOf("interval"), "{\"seconds\": 30}", "interval"));
    EXPECT_EQ(status()["slideShow"].toObject()["interval"].toDouble(), 30);
    const QString option = options[1].toString();
    ASSERT_TRUE(
        press(topicOf("entry"), "{\"index\": " + std::to_string(option.section(' ', 0, 0).toInt() - 1) + "}", "goto"));
    EXPECT_EQ(status()["shown"].toString().toStdString(), b);
    for (const char* button : {"refresh", "identify"})
        EXPECT_TRUE(press(topicOf(button), "{}", button)) << button;
    ASSERT_TRUE(press(topicOf("blank"), "{}", "blank"));
    EXPECT_TRUE(status()["shown"].isNull());
    ASSERT_TRUE(press(topicOf("slideshow"), "ON", "resume"));
    EXPECT_EQ(status()["slideShow"].toObject()["state"].toString(), "playing");
    listener.publish(topicOf("slideshow"), "maybe");
    EXPECT_TRUE(listener.waitFor("panora/w1/ack", [](const QJsonObject& ack) { return ack["code"].toInt() == 400; }));

    // Home Assistant starting again: the wall announces itself again.
    const auto announcements = [&] {
        return listener.count("homeassistant/device/w1/config", [](const QJsonObject& d) { return !d.isEmpty(); });
    };
    const int before = announcements();
    listener.publish("homeassistant/status", "online");
    for (int i = 0; i < 100 && announcements() == before; ++i)
        std::this_thread::sleep_for(50ms);
    EXPECT_GT(announcements(), before);

    // --ha-remove takes it back: empty retained payloads on the same topics.
    kill(walls[0], SIGTERM);
    waitpid(walls[0], nullptr, 0);
    walls.clear();
    ASSERT_NE(startWall("w1", {"--ha-remove"}), 0);
    for (const char* topic : {"homeassistant/device/w1/config", "homeassistant/device/w1/panel_0/config"})
        EXPECT_TRUE(listener.waitForPayload(topic, [](const std::string& p, bool) { return p.empty(); })) << topic;
    Listener late;
    ASSERT_TRUE(late.connect(brokerPort));
    late.subscribe("homeassistant/device/w1/config");
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(late.count("homeassistant/device/w1/config", [](const QJsonObject&) { return true; }), 0)
        << "nothing retained after the removal";
}

TEST_F(ServeMqtt, HomeAssistantSayingOnlineOftenIsAnsweredOnceAMinute) {
    listener.subscribe("homeassistant/#");
    listener.subscribe("panora/w1/#");
    ASSERT_NE(startWall("w1", {"--ha"}), 0);
    ASSERT_TRUE(listener.waitFor("panora/w1/status", online));
    const auto announcements = [&] {
        return listener.count("homeassistant/device/w1/config", [](const QJsonObject& d) { return !d.isEmpty(); });
    };
    for (int i = 0; i < 100 && announcements() == 0; ++i)
        std::this_thread::sleep_for(50ms);
    const int before = announcements();
    ASSERT_GT(before, 0);
    for (int i = 0; i < 500; ++i)
        listener.publish("homeassistant/status", "online");
    for (int i = 0; i < 100 && announcements() == before; ++i)
        std::this_thread::sleep_for(50ms);
    std::this_thread::sleep_for(3s);
    EXPECT_EQ(announcements(), before + 1) << "500 onlines in a moment: one announcement, the rest within the minute";
}

TEST_F(ServeMqtt, RetainedReplayedAndOversizeCommandsDoNotRun) {
    listener.subscribe("panora/+/ack");
    listener.subscribe("panora/+/status");
    // A retained command waits on the broker for every wall that comes.
    const std::string kept = "{\"transaction\": \"kept-1\"}";
    mosquitto_publish(listener.handle(), nullptr, "panora/w1/cmd/identify", static_cast<int>(kept.size()), kept.data(),
                      1, true);
    std::this_thread::sleep_for(200ms);
    const int port = startWall("w1", {"--upload-limit", "200000"});
    ASSERT_NE(port, 0);
    ASSERT_TRUE(listener.waitFor("panora/w1/status", online));

    // A transaction runs once, also across a restart of the wall.
    listener.publish("panora/w1/cmd/blank", "{\"transaction\": \"once\"}");
    auto once = [](const QJsonObject& a) { return a["transaction"].toString() == "once"; };
    ASSERT_TRUE(listener.waitFor("panora/w1/ack", once));
    kill(walls[0], SIGTERM);
    waitpid(walls[0], nullptr, 0);
    walls.clear();
    const int onlineBefore = listener.count("panora/w1/status", online);
    ASSERT_NE(startWall("w1", {"--upload-limit", "200000", "--sync"}), 0);
    for (int i = 0; i < 400 && listener.count("panora/w1/status", online) == onlineBefore; ++i)
        std::this_thread::sleep_for(50ms);
    listener.publish("panora/w1/cmd/blank", "{\"transaction\": \"once\"}");

    // "at" is a time within 5 seconds of now, or the command is refused before anything runs.
    const long long now =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    const std::pair<const char*, std::string> times[] = {{"at-1", "1"},
                                                         {"at-huge", "1e300"},
                                                         {"at-2^64", "1.8446744e16"},
                                                         {"at-text", "\"soon\""},
                                                         {"at-past", std::to_string(now - 60000)},
                                                         {"at-ahead", std::to_string(now + 60000)}};
    for (const auto& [transaction, at] : times)
        listener.publish("panora/w1/cmd/refresh",
                         "{\"transaction\": \"" + std::string(transaction) + "\", \"at\": " + at + "}");
    for (const auto& [transaction, at] : times) {
        const std::string t = transaction;
        EXPECT_TRUE(listener.waitFor("panora/w1/ack", [&](const QJsonObject& a) {
            return a["transaction"].toString().toStdString() == t && a["code"].toInt() == 400;
        })) << t;
    }
    // A picture past the limit never reaches the wall: the broker drops it, by the size the wall said at connect.
    std::string big = pngBytes(picture(64, 48, 7));
    big.resize(400000, '\0');
    listener.publish("panora/w1/cmd/show", big);
    listener.publish("panora/w1/cmd/identify", "{\"transaction\": \"after\"}");
    ASSERT_TRUE(
        listener.waitFor("panora/w1/ack", [](const QJsonObject& a) { return a["transaction"].toString() == "after"; }));

    EXPECT_EQ(listener.count("panora/w1/ack", once), 1) << "a transaction ran again after the restart";
    EXPECT_EQ(
        listener.count("panora/w1/ack", [](const QJsonObject& a) { return a["transaction"].toString() == "kept-1"; }),
        0)
        << "a retained command ran";
    EXPECT_EQ(listener.count("panora/w1/ack", [](const QJsonObject& a) { return a["command"].toString() == "show"; }),
              0);
    EXPECT_EQ(request(port, "GET", "/status").status, 0) << "the first wall is gone";
    mosquitto_publish(listener.handle(), nullptr, "panora/w1/cmd/identify", 0, nullptr, 1,
                      true); // the retained one removed
}

TEST_F(ServeMqtt, AStartWithoutItsBrokerFails) {
    fs::create_directories(dir / "w1");
    broker.settingsFor("w1", dir / "w1" / "broker.ini");
    // Nothing listens on one port; the other is the broker, which speaks no TLS.
    for (const std::string& url :
         {"mqtt://127.0.0.1:" + std::to_string(freePort()), "mqtts://127.0.0.1:" + std::to_string(brokerPort)}) {
        const pid_t pid =
            spawn(dir / "w1", {(dir / "panora-cli").string(), "serve", "--virtual-wall", "1x1@64x48", "--port", "0",
                               "--mqtt", url, "--wall-id", "w1", "--mqtt-settings", "broker.ini"});
        int status = 0;
        waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << url << ": " << status;
        EXPECT_NE(readFile(dir / "w1" / "stderr.txt").find("broker"), std::string::npos) << url;
    }
}

} // namespace
