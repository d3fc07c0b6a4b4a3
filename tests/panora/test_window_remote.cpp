// The window serving the remote-control API from its settings: requests come
// from a client thread while the test's thread runs the window's events, as a
// user's window does.
#include "tests/panora/Broker.h"
#include "tests/panora/WindowFixture.h"

#include "common/Vclinifile.h"
#include "platform/Platform.h"
#include "sim/Png.h"

#include <QApplication>
#include <QJsonArray>
#include <QStatusBar>
#include <QTest>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>

using namespace panora;
using cli_test::Reply;

namespace {

// The helpers split each request in two: a client thread blocks on the reply while the test's
// thread, which owns the window, keeps its events going. A blocking request made straight from the
// test's thread would wait for an answer that the window never gets round to giving, so tests go
// through ask(), or through send() and a later wait() when something must happen in between.
class WindowRemote : public WindowTest {
protected:
    // A request on its own thread; the window's events run meanwhile.
    std::future<Reply> send(const std::string& method, const std::string& path, const std::string& body = "",
                            const std::string& headers = "") {
        // The port is read here, on the window's own thread, and the lambda takes copies of it and
        // of the strings, so the client thread never touches the window or the caller's
        // temporaries.
        const int port = window().RemotePort();
        return std::async(std::launch::async, [=] { return cli_test::request(port, method, path, body, headers); });
    }
    // Takes the future by value because it can only be moved. The loop alternates 5 ms of waiting
    // with up to 5 ms of events and has no limit of its own: it ends when the request does. A
    // future from std::async joins its thread when destroyed, so one dropped unwaited would block
    // without running events.
    Reply wait(std::future<Reply> reply) {
        while (reply.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        return reply.get();
    }
    Reply ask(const std::string& method, const std::string& path, const std::string& body = "",
              const std::string& headers = "") {
        return wait(send(method, path, body, headers));
    }
    QJsonObject status() { return ask("GET", "/status").json(); }
    // Writes a picture of 64 x 32 pixels, one byte each, all of the same level, and returns its
    // full path. Different levels make pictures that differ. A failed write is reported, but the
    // path is returned all the same.
    std::string grey(const std::string& name, uint8_t level) {
        std::vector<uint8_t> pixels(64 * 32, level);
        const std::string path = dir_.file(name);
        EXPECT_TRUE(sim::writePng(path, 64, 32, 1, pixels.data()));
        return path;
    }
};

const char* const kJson = "Content-Type: application/json\r\n";

// A missing "slideShow" or "state" comes out as an empty string, as Qt's JSON values convert
// without failing, so the comparison fails rather than the program.
QString showState(const QJsonObject& status) {
    return status["slideShow"].toObject()["state"].toString();
}

} // namespace

// One long session on one window, where the stages lean on each other: the 409 refusals need the
// play list still empty, and the slide show's first picture is recognised because /blank has left
// "shown" null.
TEST_F(WindowRemote, ServesTheApiFromItsSettings) {
    auto panels = attach({0, 1}, 64, 32);
    TfmMain& w = window();
    w.BtnScanEPDClick();
    ASSERT_EQ(w.Wall()->GetEPDNodeCount(), 2);
    std::filesystem::create_directories(dir_.file("pictures"));
    const std::string inside = grey("pictures/inside.png", 80), second = grey("pictures/second.png", 160);
    const std::string outside = grey("outside.png", 200);
    // Port 0 lets the system choose a free port, so the real one comes from RemotePort(). Allow
    // names the pictures folder only: inside.png lies below it, outside.png next to it.
    w.LoadFromIniFile(writeFile("remote.ini", "[Remote]\nServe=1\nPort=0\nAllow=" + dir_.file("pictures") + "\n"));
    ASSERT_TRUE(w.RemoteServing()) << memo();
    ASSERT_GT(w.RemotePort(), 0);
    EXPECT_EQ(w.Controls().LblRemoteState->text().toStdString(), "API 127.0.0.1:" + std::to_string(w.RemotePort()));

    QJsonObject s = status();
    EXPECT_EQ(s["panels"].toArray().size(), 2);
    EXPECT_TRUE(s["shown"].isNull());
    EXPECT_EQ(showState(s), "off");

    // A picture by its path: the panels show it, the status names it.
    const size_t before = panels[0]->updates().size();
    // The panel's updates are counted straight after the reply, without waiting, so a 200 has to
    // mean that the picture is already on the panel, not just accepted.
    Reply r = ask("POST", "/show", "{\"path\": \"" + inside + "\"}", kJson);
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_GT(panels[0]->updates().size(), before);
    // The status gives the resolved path, so the expected one is resolved too; a symbolic link in
    // the temporary folder's path would otherwise make them differ.
    EXPECT_EQ(status()["shown"].toString().toStdString(), std::filesystem::canonical(inside).string());

    // Refusals have the same shape as serve's.
    struct Refusal {
        const char *method, *path;
        std::string body;
        const char* headers;
        int status;
    };
    // outside.png is a valid picture, so its 403 can only be about the folder. The text sent as
    // image/png gets 415 although the same content type passes with a real PNG further down: the
    // bytes count, not the header alone.
    for (const Refusal& f :
         {Refusal{"POST", "/show", "{\"path\": \"" + outside + "\"}", kJson, 403},
          Refusal{"POST", "/show", "hello, wall", "Content-Type: image/png\r\n", 415},
          Refusal{"POST", "/show", "{}", kJson, 400}, Refusal{"POST", "/next", "", "", 409}, // no play list
          Refusal{"POST", "/pause", "", "", 409}, Refusal{"POST", "/resume", "", "", 409}}) {
        SCOPED_TRACE(std::string(f.path) + " " + f.body);
        r = ask(f.method, f.path, f.body, f.headers);
        EXPECT_EQ(r.status, f.status) << r.body;
        EXPECT_NE(r.headers.find("application/problem+json"), std::string::npos);
        EXPECT_EQ(r.json()["status"].toInt(), f.status);
    }

    // An upload is shown and gone again.
    r = ask("POST", "/show", cli_test::pngBytes(cli_test::picture(64, 32, 3)), "Content-Type: image/png\r\n");
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(status()["shown"].toString(), "(uploaded picture)");

    // The wall's picture, as the window draws it for panels that are not virtual.
    r = ask("GET", "/wall.png");
    EXPECT_EQ(r.status, 200) << r.body;
    // The body is binary. fromStdString takes its whole length, zero bytes included, where a
    // conversion from a C string would stop at the first one.
    EXPECT_FALSE(QImage::fromData(QByteArray::fromStdString(r.body), "PNG").isNull());
    // Neither the upload nor the wall picture's file stays behind.
    for (const auto& entry : std::filesystem::directory_iterator(platform::userFolder(platform::FileKind::State)))
        for (const char* prefix : {"upload-", "wall-"})
            EXPECT_NE(entry.path().filename().string().rfind(prefix, 0), 0u) << entry.path();

    // The second panel is watched, as a command must reach the whole wall and not just its first
    // panel. /blank comes last because the check after the loop needs the wall left blank.
    for (const char* command : {"/identify", "/refresh", "/blank"}) {
        SCOPED_TRACE(command);
        const size_t updates = panels[1]->updates().size();
        r = ask("POST", command);
        EXPECT_EQ(r.status, 200) << r.body;
        EXPECT_GT(panels[1]->updates().size(), updates);
    }
    EXPECT_TRUE(status()["shown"].isNull()) << "blank";

    // The slide show: paused, stepped and resumed from afar.
    w.SlideShow()->PlayList().Entries() = {inside, second};
    // With two entries and repeat on, a step past either end comes round to the other picture, so
    // /next and /previous work whichever of the two is showing.
    w.SlideShow()->PlayList().fbRepeat = true;
    w.Controls().CmBIntervalTime->setCurrentIndex(11); // 10 min: the show's own steps stay out of the way
    w.Reseting();
    w.SmPlaySlideShowClick();
    // Asks the window directly, as this already runs on its thread; qWaitFor runs the events that
    // let the show draw.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !w.RemoteStatus()["shown"].isNull(); }, 5000));
    EXPECT_EQ(showState(status()), "playing");
    EXPECT_EQ(ask("POST", "/pause").status, 200);
    EXPECT_EQ(ask("POST", "/pause").status, 200) << "paused already";
    EXPECT_FALSE(w.SlideShowPlaying());
    s = status();
    EXPECT_EQ(showState(s), "paused");
    const QString was = s["shown"].toString();
    EXPECT_EQ(ask("POST", "/next").status, 200);
    s = status();
    EXPECT_NE(s["shown"].toString(), was) << "the other picture of the list";
    EXPECT_EQ(ask("POST", "/previous").status, 200);
    EXPECT_EQ(status()["shown"].toString(), was);
    EXPECT_EQ(ask("POST", "/resume").status, 200);
    EXPECT_TRUE(w.SlideShowPlaying());
    EXPECT_EQ(showState(status()), "playing");
    // Outside the show's hours the list is not stepped.
    const time_t now = time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char hours[32];
    // The hours start two hours ahead and wrap at midnight: at 22:40 this gives "00:00-01:00". One
    // hour ahead would not do, since at 13:59:59 the clock could reach 14:00 before the request is
    // handled.
    snprintf(hours, sizeof(hours), "%02d:00-%02d:00", (local.tm_hour + 2) % 24, (local.tm_hour + 3) % 24);
    w.Controls().EdtShowBetween->setText(hours);
    r = ask("POST", "/next");
    EXPECT_EQ(r.status, 409) << r.body;
    // An empty play list is answered with 409 as well, so only the detail proves that the schedule
    // was the reason.
    EXPECT_EQ(r.json()["detail"].toString(), "outside the slide show's schedule");
    w.Controls().EdtShowBetween->clear();

    // A field left unchanged keeps the server as it is (a free port chosen again would move it).
    const int port = w.RemotePort();
    emit w.Controls().EdtRemoteListen->editingFinished();
    emit w.Controls().SpERemotePort->editingFinished();
    EXPECT_EQ(w.RemotePort(), port);
    EXPECT_EQ(ask("GET", "/status").status, 200);
    // The window serves the wall's web page too.
    const Reply page = ask("GET", "/");
    EXPECT_EQ(page.status, 200);
    EXPECT_NE(page.body.find("<title>Panora wall</title>"), std::string::npos);

    // Off again: nothing listens any more.
    w.Controls().CkBRemoteServe->setChecked(false);
    EXPECT_FALSE(w.RemoteServing());
    // Uses the port saved while the server ran. The direct call needs no events here, because no
    // answer is expected: status 0 stands for no reply at all.
    EXPECT_EQ(cli_test::request(port, "GET", "/status").status, 0);
    EXPECT_EQ(w.Controls().LblRemoteState->text(), "API off");
}

TEST_F(WindowRemote, RequestsAndTheSlideShowWaitForTheOperatorsAction) {
    auto panels = attach({0}, 64, 32);
    TfmMain& w = window();
    w.BtnScanEPDClick();
    // Port and queue length are set before Serve is ticked, since ticking it starts the server
    // with the values then in the fields. A queue of 1 is full with a single waiting request.
    w.Controls().SpERemotePort->setValue(0);
    w.Controls().SpERemoteQueue->setValue(1);
    w.Controls().CkBRemoteServe->setChecked(true);
    ASSERT_TRUE(w.RemoteServing()) << memo();

    // An action of the operator's holds the wall: the request waits behind it, a second one is refused.
    ASSERT_TRUE(w.TryToLockPanora("Operator"));
    const size_t before = panels[0]->updates().size();
    std::future<Reply> first = send("POST", "/blank");
    // The first request must be in the queue before the second is sent; otherwise the two client
    // threads could race for the only place and the wrong one would get the 503.
    ASSERT_TRUE(QTest::qWaitFor([&] { return w.RemoteStatus()["queued"].toInt() == 1; }, 10000));
    Reply second = ask("POST", "/identify");
    EXPECT_EQ(second.status, 503) << second.body;
    EXPECT_NE(second.headers.find("Retry-After: 5"), std::string::npos) << second.headers;
    // The slide show's tick comes meanwhile: it waits too, rather than ending the show.
    w.SlideShow()->PlayList().Entries() = {grey("a.png", 40), grey("b.png", 90)};
    w.SmPlaySlideShowClick();
    // Gives the show's tick time to come while the wall is locked, so that the unchanged update
    // count below means something.
    QTest::qWait(300);
    EXPECT_EQ(first.wait_for(std::chrono::seconds(0)), std::future_status::timeout) << "ran during the action";
    EXPECT_EQ(panels[0]->updates().size(), before);
    EXPECT_TRUE(w.SlideShowPlaying());

    w.UnlockPanora();
    const Reply done = wait(std::move(first));
    EXPECT_EQ(done.status, 200) << done.body;
    EXPECT_GT(panels[0]->updates().size(), before);
    EXPECT_TRUE(QTest::qWaitFor([&] { return !w.RemoteStatus()["shown"].isNull(); }, 5000)) << "the show's picture";
    EXPECT_TRUE(w.SlideShowPlaying());
}

TEST_F(WindowRemote, SettingsThatCannotServeAreRefusedAndSaid) {
    attach({0}, 64, 32);
    TfmMain& w = window();
    w.BtnScanEPDClick();
    const std::string open = writeFile("open-token", "0123456789abcdef0123\n");
    // Both token files hold the same text and differ only in mode: 0644 lets others read it and is
    // refused, 0600 is for the owner alone. Setting the modes explicitly keeps the test
    // independent of the umask.
    chmod(open.c_str(), 0644);
    chmod(writeFile("token", "0123456789abcdef0123\n").c_str(), 0600);
    struct Row {
        const char *listen, *tokenFile, *mqtt, *wallId, *said;
    };
    for (const Row& row : {Row{"0.0.0.0", "", "", "", "0.0.0.0 is not a loopback address: give a token file"},
                           Row{"0.0.0.0", "open-token", "", "", "may be read by others; chmod 600"},
                           Row{"127.0.0.1", "no-such-token", "", "", "cannot read the token file"},
                           Row{"127.0.0.1", "", "mqtt://127.0.0.1:1", "", "the wall ID \"\" is not"},
                           Row{"127.0.0.1", "", "mqtt://127.0.0.1:1", "all", "the wall ID \"all\" is not"},
                           Row{"127.0.0.1", "", "http://127.0.0.1", "hall", "mqtt://HOST[:PORT]"},
                           Row{"no address", "", "", "", "\"no address\" is not an IP address"},
                           Row{"192.0.2.1", "", "", "", "192.0.2.1 is not a loopback address"},
                           Row{"192.0.2.1", "token", "", "", "cannot listen on 192.0.2.1 port 0"}}) {
        SCOPED_TRACE(row.said);
        TfmMain::TControls& c = w.Controls();
        c.EdtRemoteListen->setText(row.listen);
        c.EdtRemoteTokenFile->setText(*row.tokenFile ? QString::fromStdString(dir_.file(row.tokenFile)) : "");
        c.EdtRemoteMqtt->setText(row.mqtt);
        c.EdtRemoteWallId->setText(row.wallId);
        c.SpERemotePort->setValue(0);
        c.CkBRemoteServe->setChecked(true);
        EXPECT_FALSE(w.RemoteServing());
        EXPECT_TRUE(c.CkBRemoteServe->isChecked()) << "Serve stays as the operator set it";
        EXPECT_TRUE(c.EdtRemoteListen->isEnabled());
        EXPECT_EQ(c.LblRemoteState->text(), "API off: see the log");
        EXPECT_NE(memo().find(std::string("[ERROR] Remote control: ")), std::string::npos);
        // The expected texts all differ, so a message logged for an earlier row cannot pass for
        // this one's.
        EXPECT_NE(memo().find(row.said), std::string::npos) << memo();
        EXPECT_NE(w.statusBar()->currentMessage().toStdString().find("Remote control: "), std::string::npos);
        // Qt signals a check box only when its state changes, so without this the next row's
        // setChecked(true) would do nothing and its settings would go untried.
        c.CkBRemoteServe->setChecked(false);
    }

    // A port in use: "Serve" is kept in the settings, and the server comes once the port is free.
    const int holder = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof(address);
    ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    ASSERT_EQ(listen(holder, 1), 0);
    // The socket was bound to port 0, so the port the system chose is known only after bind and is
    // read back here.
    ASSERT_EQ(getsockname(holder, reinterpret_cast<sockaddr*>(&address), &size), 0);
    TfmMain::TControls& c = w.Controls();
    c.EdtRemoteListen->setText("127.0.0.1");
    c.EdtRemoteTokenFile->clear();
    c.EdtRemoteMqtt->clear();
    // The socket address holds the port in network byte order. Port 8080, read unconverted on a
    // little-endian machine, would come out as 36895.
    c.SpERemotePort->setValue(ntohs(address.sin_port));
    c.CkBRemoteServe->setChecked(true);
    EXPECT_FALSE(w.RemoteServing());
    w.SaveToIniFile(dir_.file("kept.ini"), false);
    // The default is false, so a key missing from the file fails the check just as a saved 0
    // would.
    EXPECT_TRUE(TIniFile(dir_.file("kept.ini")).ReadBool("Remote", "Serve", false));
    close(holder);
    // The port field has not changed, yet this starts the server, as none is running; with one
    // running, the same signal leaves it alone. No events are run before the check, so the start
    // happens within the signal.
    emit c.SpERemotePort->editingFinished(); // as the 30-second retry does
    EXPECT_TRUE(w.RemoteServing());
    EXPECT_EQ(w.RemotePort(), c.SpERemotePort->value());
}

TEST_F(WindowRemote, TakesCommandsFromABroker) {
    auto panels = attach({0}, 64, 48);
    TfmMain& w = window();
    w.BtnScanEPDClick();
    mosquitto_lib_init();
    cli_test::Broker broker;
    ASSERT_TRUE(broker.start(dir_.file(), {"hall"}));
    cli_test::Listener listener;
    // The broker may not accept connections at once: up to 100 tries, 50 ms apart, give it about
    // five seconds.
    for (int i = 0; i < 100 && !listener.connect(broker.port()); ++i)
        QTest::qWait(50);
    // Subscribed before the window serves, so that its first "online" is heard. The wildcard
    // covers status, acknowledgements and commands of this wall.
    listener.subscribe("panora/hall/#");

    TfmMain::TControls& c = w.Controls();
    c.SpERemotePort->setValue(0);
    c.SpERemoteQueue->setValue(1);
    c.CkBRemoteSync->setChecked(true);
    c.EdtRemoteMqtt->setText(QString("mqtt://127.0.0.1:%1").arg(broker.port()));
    c.EdtRemoteWallId->setText("hall");
    c.EdtRemoteMqttSettings->setText(QString::fromStdString(broker.settingsFor("hall", dir_.file("broker.ini"))));
    c.CkBRemoteServe->setChecked(true);
    ASSERT_TRUE(w.RemoteServing()) << memo();
    // Counts what has been heard since the listener subscribed, so an old message satisfies it
    // too. That is why the commands below carry transactions of their own.
    auto heard = [&](const std::string& topic, const std::function<bool(const QJsonObject&)>& check) {
        // The window's thread runs the jobs: its events go on while the test waits.
        return QTest::qWaitFor([&] { return listener.count(topic, check) > 0; }, 20000);
    };
    EXPECT_TRUE(heard("panora/hall/status", [](const QJsonObject& s) { return s["state"].toString() == "online"; }));
    EXPECT_TRUE(QTest::qWaitFor([&] { return c.LblRemoteState->text().endsWith("broker connected"); }, 5000))
        << c.LblRemoteState->text().toStdString();

    // A command refused for a full queue may come again under its transaction, and then runs.
    auto acked = [](const char* transaction, const char* status) {
        // The inner lambda copies the two pointers, not the text; this holds because the callers
        // pass string literals.
        return [=](const QJsonObject& a) {
            return a["transaction"].toString() == transaction && a["status"].toString() == status;
        };
    };
    ASSERT_TRUE(w.TryToLockPanora("Operator"));
    listener.publish("panora/hall/cmd/identify", "{\"transaction\": \"q1\"}");
    // q1 has to occupy the only place before q2 is published, or q2 would not be refused.
    ASSERT_TRUE(QTest::qWaitFor([&] { return w.RemoteStatus()["queued"].toInt() == 1; }, 10000));
    listener.publish("panora/hall/cmd/identify", "{\"transaction\": \"q2\"}");
    EXPECT_TRUE(heard("panora/hall/ack", acked("q2", "error")));
    w.UnlockPanora();
    EXPECT_TRUE(heard("panora/hall/ack", acked("q1", "ok")));
    listener.publish("panora/hall/cmd/identify", "{\"transaction\": \"q2\"}");
    EXPECT_TRUE(heard("panora/hall/ack", acked("q2", "ok")));

    // A picture to every wall, from the broker's thread to the window's, updated at the shared
    // time (2 s after it came); the window goes on answering meanwhile.
    const size_t before = panels[0]->updates().size();
    const auto sent = std::chrono::steady_clock::now();
    // "all" in the topic addresses every wall, which is why it is refused as a wall's own ID. The
    // acknowledgement still comes under the wall's own topic.
    listener.publish("panora/all/cmd/show", cli_test::pngBytes(cli_test::picture(64, 48, 5)));
    // The request goes out half a second after the picture, well inside the two-second wait, and
    // so finds "show" as the running job. It has its own thread because this one is busy running
    // the window's events in heard().
    std::future<Reply> during = std::async(std::launch::async, [port = w.RemotePort()] {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        return cli_test::request(port, "GET", "/status");
    });
    EXPECT_TRUE(heard("panora/hall/ack", [](const QJsonObject& a) {
        return a["command"].toString() == "show" && a["status"].toString() == "ok";
    }));
    // The bound lies half a second below the two seconds: enough to prove that the update waited,
    // without depending on exact timing.
    EXPECT_GE(std::chrono::steady_clock::now() - sent, std::chrono::milliseconds(1500));
    EXPECT_EQ(wait(std::move(during)).json()["job"].toString(), "show");
    EXPECT_GT(panels[0]->updates().size(), before);
    EXPECT_EQ(w.RemoteStatus()["shown"].toString(), "(uploaded picture)");
    listener.publish("panora/hall/cmd/pause", "{\"transaction\": \"p\"}");
    EXPECT_TRUE(heard("panora/hall/ack", [](const QJsonObject& a) {
        return a["transaction"].toString() == "p" && a["status"].toString() == "error" && a["code"].toInt() == 409;
    }));

    // Serving stops with commands still coming: the last word, retained, is offline.
    for (int i = 0; i < 3; ++i)
        listener.publish("panora/hall/cmd/identify", "{}");
    // Lets some of the three commands reach the window, so that serving stops with work in hand.
    QTest::qWait(50);
    c.CkBRemoteServe->setChecked(false);
    EXPECT_TRUE(heard("panora/hall/status", [](const QJsonObject& s) { return s["state"].toString() == "offline"; }));
    cli_test::Listener late;
    ASSERT_TRUE(late.connect(broker.port()));
    late.subscribe("panora/hall/status");
    // The broker hands a new subscriber the retained message. Waiting for it first matters: before
    // anything has arrived, the count of "online" below would be zero whatever was retained.
    EXPECT_TRUE(late.waitFor("panora/hall/status", [](const QJsonObject& s) { return !s.isEmpty(); }));
    EXPECT_EQ(late.count("panora/hall/status", [](const QJsonObject& s) { return s["state"].toString() == "online"; }),
              0);
}
