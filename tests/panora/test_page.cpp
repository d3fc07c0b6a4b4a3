// Pages on the wall: drawn by headless Chromium at the wall's size, then
// shown as a picture; from the network only under a prefix the operator
// allowed.
#include "tests/panora/Broker.h"
#include "tests/panora/ServeFixture.h"

#include <QImage>

#include <chrono>
#include <cstdlib>
#include <fstream>

using namespace cli_test;

namespace {

// A black box at (50, 20), 100 x 40 CSS pixels, on a white page.
const char* const kBoxPage = "<html><body style='margin:0;background:#fff'>"
                             "<div style='position:absolute;left:50px;top:20px;width:100px;height:40px;"
                             "background:#000'></div></body></html>";

class Pages : public Serve {
protected:
    void SetUp() override {
        Serve::SetUp();
        // Run as root, the browser reads the pages as a user of its own.
        std::filesystem::permissions(dir, std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                              std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
                                              std::filesystem::perms::others_exec);
    }
    int cli(const std::string& arguments) {
        const std::string command =
            "cd '" + dir.string() + "' && env -u DISPLAY ./panora-cli " + arguments + " >cli.out 2>cli.err";
        const int status = std::system(command.c_str());
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    std::string cliErrors() const { return readFile(dir / "cli.err"); }
    QImage image(const std::string& name) const { return QImage(QString::fromStdString((dir / name).string())); }
    void write(const std::string& name, const std::string& text) { std::ofstream(dir / name) << text; }
};

} // namespace

TEST_F(Pages, APageIsDrawnAtTheWallsSizeAndScale) {
    write("box.html", kBoxPage);
    ASSERT_EQ(cli("show box.html --virtual-wall 1x1@300x150 --wall-png wall.png -q"), 0) << cliErrors();
    EXPECT_EQ(inked(image("wall.png")), QRect(50, 20, 100, 40)) << "one CSS pixel a panel pixel";
    // Twice the device pixels per CSS pixel: the same page covers twice the glass.
    ASSERT_EQ(cli("show box.html --scale 2 --virtual-wall 1x1@300x150 --wall-png wall2.png -q"), 0) << cliErrors();
    EXPECT_EQ(inked(image("wall2.png")), QRect(100, 40, 200, 80));
    // Solid black and white stay solid through the dither.
    const QImage wall = image("wall.png");
    EXPECT_EQ(qGray(wall.pixel(100, 40)), 0);
    EXPECT_EQ(qGray(wall.pixel(10, 100)), 255);

    EXPECT_EQ(cli("show box.html --browser ./no-such-browser --virtual-wall 1x1@300x150"), 1);
    EXPECT_NE(cliErrors().find("no browser to draw the page"), std::string::npos) << cliErrors();
    EXPECT_EQ(cli("show missing.html --virtual-wall 1x1@300x150"), 1);
}

TEST_F(Pages, APageIsWaitedForAndStyledOverTheProtocol) {
    // A banner across the top, and a box that its script adds only after 400 ms.
    write("late.html", "<html><body style='margin:0;background:#fff'>"
                       "<div id='banner' style='height:30px;background:#000'></div><script>setTimeout(() => {"
                       "const d = document.createElement('div'); d.id = 'late'; d.style.cssText = "
                       "'position:absolute;left:200px;top:100px;width:40px;height:20px;background:#000';"
                       "document.body.appendChild(d); }, 400);</script></body></html>");
    write("hide.css", "#banner { display: none; }\n");
    ASSERT_EQ(cli("show late.html --wait-for '#late' --wait-ms 0 --css hide.css --virtual-wall 1x1@300x150 "
                  "--wall-png wall.png -q"),
              0)
        << cliErrors();
    EXPECT_EQ(inked(image("wall.png")), QRect(200, 100, 40, 20)) << "the late box, and no banner";
    // Without the wait the page is drawn before its script ran; without the stylesheet the banner shows.
    ASSERT_EQ(cli("show late.html --wait-ms 0 --virtual-wall 1x1@300x150 --wall-png plain.png -q"), 0) << cliErrors();
    EXPECT_EQ(inked(image("plain.png")), QRect(0, 0, 300, 30));
    // What never comes ends at the time-out, with the reason; a selector is only ever a selector.
    const auto start = std::chrono::steady_clock::now();
    // Long enough for a slow start of the browser on a busy machine to leave the wait its end.
    EXPECT_EQ(cli("show late.html --wait-for '#never' --timeout 5 --virtual-wall 1x1@300x150"), 1);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15));
    EXPECT_NE(cliErrors().find("showed no #never"), std::string::npos) << cliErrors();
    EXPECT_EQ(cli("show late.html --wait-for '\"); document.body.remove(); (\"' --virtual-wall 1x1@300x150"), 1);
    EXPECT_NE(cliErrors().find("is no selector the page can look for"), std::string::npos) << cliErrors();
    EXPECT_EQ(cli("show late.html --css missing.css --virtual-wall 1x1@300x150"), 2);
}

TEST_F(Pages, TheShippedDashboardLooksAsItsReference) {
    const std::string page = std::string("file://") + PANORA_ASSETS + "/dashboard.html?at=12:34";
    ASSERT_EQ(cli("show '" + page + "' --virtual-wall 1x1@400x300 --wall-png wall.png -q"), 0) << cliErrors();
    const QImage wall = image("wall.png").convertToFormat(QImage::Format_Grayscale8);
    const QImage reference =
        QImage(QString(PANORA_TEST_DATA) + "/dashboard-1234.png").convertToFormat(QImage::Format_Grayscale8);
    ASSERT_EQ(wall.size(), reference.size());
    // A browser of another version may set a glyph's edge a little apart.
    long long difference = 0, far = 0;
    for (int y = 0; y < wall.height(); ++y)
        for (int x = 0; x < wall.width(); ++x) {
            const int d = std::abs(wall.scanLine(y)[x] - reference.scanLine(y)[x]);
            difference += d;
            far += d > 64;
        }
    const long long pixels = static_cast<long long>(wall.width()) * wall.height();
    EXPECT_LT(difference / pixels, 4);
    EXPECT_LT(far * 100 / pixels, 2) << far << " of " << pixels << " pixels far from the reference";
}

TEST_F(Pages, ServeDrawsOnlyTheUrlsItsOperatorAllowed) {
    write("box.html", kBoxPage);
    // A web server of the test's own for the page.
    const int web = freePort();
    ASSERT_GT(web, 0);
    const pid_t server =
        spawn(dir, {"/usr/bin/env", "python3", "-m", "http.server", std::to_string(web), "--bind", "127.0.0.1"});
    const std::string allowed = "http://127.0.0.1:" + std::to_string(web) + "/";
    bool up = false;
    for (int i = 0; i < 200 && !up; ++i) {
        up = request(web, "GET", "/box.html").status == 200;
        if (!up)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_TRUE(up) << "the test's web server did not come up";
    const int port = start({"--virtual-wall", "1x1@300x150", "--allow-url", allowed});
    ASSERT_GT(port, 0) << errors();
    const std::string json = "Content-Type: application/json\r\n";
    struct Case {
        std::string url;
        int status;
    };
    for (const Case& c : {Case{allowed + "box.html", 200}, Case{"http://127.0.0.1:1/box.html", 403},
                          Case{"http://169.254.169.254/latest/", 403}, Case{"file:///etc/passwd", 403},
                          Case{allowed.substr(0, allowed.size() - 1) + ".evil.test/", 403},
                          Case{allowed + "box.html\\r\\nX: y", 403}}) {
        SCOPED_TRACE(c.url);
        const Reply r = request(port, "POST", "/show", "{\"url\": \"" + c.url + "\"}", json);
        EXPECT_EQ(r.status, c.status) << r.body;
    }
    EXPECT_EQ(request(port, "POST", "/show", "{\"url\": 1}", json).status, 400);
    EXPECT_EQ(
        request(port, "POST", "/show", "{\"url\": \"" + allowed + "box.html\", \"path\": \"a.png\"}", json).status, 400)
        << "a picture or a page, not both";
    const QImage wall = wallPicture(port);
    EXPECT_EQ(inked(wall), QRect(50, 20, 100, 40));
    EXPECT_NE(request(port, "GET", "/status").json()["shown"].toString().toStdString().find("box.html"),
              std::string::npos);
    kill(server, SIGTERM);
    waitpid(server, nullptr, 0);
}

TEST_F(Pages, ShowEveryDrawsThePageAgainUntilASignal) {
    write("box.html", kBoxPage);
    const std::string script =
        "cd '" + dir.string() +
        "' && { env -u DISPLAY ./panora-cli show box.html --every 0.3 --virtual-wall 1x1@300x150 -v 2>every.err & "
        "pid=$!; for i in $(seq 200); do [ $(grep -ac '^panora-cli: showing' every.err) -ge 3 ] && break; "
        "sleep 0.05; done; kill -TERM $pid; wait $pid; echo $? >every.code; }";
    ASSERT_EQ(std::system(script.c_str()), 0);
    EXPECT_EQ(readFile(dir / "every.code"), "0\n");
    const std::string err = readFile(dir / "every.err");
    size_t shown = 0;
    for (size_t at = err.find("panora-cli: showing"); at != std::string::npos;
         at = err.find("panora-cli: showing", at + 1))
        ++shown;
    EXPECT_GE(shown, 3u) << err;
    EXPECT_EQ(cli("scan --every 5 --virtual-wall 1x1@300x150"), 2) << "a show's option";
}

TEST_F(Pages, APlayListUrlKeepsItsOwnInterval) {
    write("box.html", kBoxPage);
    const std::string page = "file://" + (dir / "box.html").string();
    // The list's own minute would keep the show for two; each page asks for a fifth of a second.
    write("pages.lst", page + " 0.2\n" + page + "?again 0.2\n");
    const auto started = std::chrono::steady_clock::now();
    ASSERT_EQ(cli("play pages.lst --once --interval 60 --virtual-wall 1x1@300x150 --wall-png wall.png -q"), 0)
        << cliErrors();
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
    EXPECT_EQ(inked(image("wall.png")), QRect(50, 20, 100, 40));
}

TEST_F(Pages, APagesCaptionNamesItsAddress) {
    write("box.html", kBoxPage);
    // One page at two addresses (short enough to be shown whole): only the caption's name tells them apart.
    struct Case {
        std::string address, png;
    };
    const Case cases[] = {{"box.html", "a.png"}, {"box.html", "again.png"}, {"./box.html", "other.png"}};
    for (const Case& c : cases)
        ASSERT_EQ(
            cli("show '" + c.address + "' --caption '{name}' --virtual-wall 1x1@300x150 --wall-png " + c.png + " -q"),
            0)
            << cliErrors();
    const QImage a = image("a.png"), again = image("again.png"), other = image("other.png");
    EXPECT_TRUE(sameGrey(a, again)) << "the same address, the same caption";
    EXPECT_FALSE(sameGrey(a, other)) << "another address, another caption";
}
