// The wall's web page in a real browser: headless Chromium driven over its
// DevTools protocol, on serve with a virtual wall, at a desktop's size and a
// phone's. What the page does is checked on the wall and in the list file.
#include "tests/panora/ServeFixture.h"

#include "panora/ProjectTools/EPD/Devtools.h"

#include <QJsonArray>
#include <QJsonDocument>

#include <fcntl.h>
#include <spawn.h>

#include <cstdlib>

extern char** environ;

using namespace cli_test;
using panora::TDevtoolsPipe;

namespace {

std::string findOnPath(const char* name) {
    for (const char* folder : {"/usr/bin", "/usr/local/bin", "/bin"}) {
        const std::string path = std::string(folder) + "/" + name;
        if (access(path.c_str(), X_OK) == 0)
            return path;
    }
    return {};
}

// Chromium with the protocol on descriptors 3 and 4, in a profile of its own.
class Browser {
public:
    bool start(const std::filesystem::path& profile, std::string& error) {
        const std::string chromium = findOnPath("chromium");
        if (chromium.empty()) {
            error = "no chromium (scripts/setup-deps installs it)";
            return false;
        }
        int in[2], out[2];
        if (pipe(in) != 0 || pipe(out) != 0)
            return false;
        // Moved above 4, so that the child's 3 and 4 are made from them and nothing else.
        toBrowser_ = fcntl(in[1], F_DUPFD_CLOEXEC, 10);
        fromBrowser_ = fcntl(out[0], F_DUPFD_CLOEXEC, 10);
        const int childIn = fcntl(in[0], F_DUPFD_CLOEXEC, 10), childOut = fcntl(out[1], F_DUPFD_CLOEXEC, 10);
        for (int fd : {in[0], in[1], out[0], out[1]})
            close(fd);
        std::vector<std::string> args = {chromium,
                                         "--headless=new",
                                         "--disable-gpu",
                                         "--no-first-run",
                                         "--disable-background-networking",
                                         "--hide-scrollbars",
                                         "--user-data-dir=" + profile.string(),
                                         "--remote-debugging-pipe"};
        if (geteuid() == 0)
            args.insert(args.begin() + 1, "--no-sandbox");
        std::vector<char*> argv;
        for (std::string& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_adddup2(&actions, childIn, 3);
        posix_spawn_file_actions_adddup2(&actions, childOut, 4);
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
        const int rc = posix_spawn(&pid_, chromium.c_str(), &actions, &attributes, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
        close(childIn);
        close(childOut);
        if (rc != 0) {
            error = "cannot start chromium";
            return false;
        }
        pipe_ = std::make_unique<TDevtoolsPipe>(toBrowser_, fromBrowser_,
                                                std::chrono::steady_clock::now() + std::chrono::seconds(120));
        return true;
    }
    ~Browser() {
        pipe_.reset();
        for (int fd : {toBrowser_, fromBrowser_})
            if (fd >= 0)
                close(fd);
        if (pid_ > 0) {
            kill(-pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    TDevtoolsPipe& protocol() { return *pipe_; }

    // A tab of the page at this size.
    bool open(const std::string& url, int width, int height, bool phone) {
        QJsonObject reply;
        if (!pipe_->Call("Target.createTarget", QJsonObject{{"url", "about:blank"}}, reply))
            return false;
        if (!pipe_->Call("Target.attachToTarget", QJsonObject{{"targetId", reply["targetId"]}, {"flatten", true}},
                         reply))
            return false;
        pipe_->SetSession(reply["sessionId"].toString().toStdString());
        return pipe_->Call("Page.enable", {}, reply) && pipe_->Call("DOM.enable", {}, reply) &&
               pipe_->Call(
                   "Emulation.setDeviceMetricsOverride",
                   QJsonObject{{"width", width}, {"height", height}, {"deviceScaleFactor", 1}, {"mobile", phone}},
                   reply) &&
               pipe_->Call("Page.navigate", QJsonObject{{"url", QString::fromStdString(url)}}, reply) &&
               pipe_->AwaitEvent("Page.loadEventFired");
    }
    // The value of a script run in the page (awaited when it is a promise).
    QJsonValue eval(const std::string& script) {
        QJsonObject reply;
        if (!pipe_->Call("Runtime.evaluate",
                         QJsonObject{{"expression", QString::fromStdString(script)},
                                     {"returnByValue", true},
                                     {"awaitPromise", true}},
                         reply) ||
            reply.contains("exceptionDetails"))
            return QJsonValue(QJsonValue::Undefined);
        return reply["result"].toObject()["value"];
    }
    // Waits until the script is true in the page (15 s at most).
    bool until(const std::string& script) {
        for (int i = 0; i < 150; ++i) {
            if (eval(script).toBool())
                return true;
            pipe_->Sleep(100);
        }
        return false;
    }
    bool click(const std::string& selector) {
        return eval("(() => { const e = document.querySelector(" + panora::ScriptText(selector) +
                    "); if (!e) return false; e.click(); return true; })()")
            .toBool();
    }
    // Puts a file into a file input, as a person choosing it would.
    bool chooseFile(const std::string& selector, const std::string& path) {
        QJsonObject reply;
        if (!pipe_->Call("DOM.getDocument", {}, reply))
            return false;
        const int root = reply["root"].toObject()["nodeId"].toInt();
        if (!pipe_->Call("DOM.querySelector",
                         QJsonObject{{"nodeId", root}, {"selector", QString::fromStdString(selector)}}, reply))
            return false;
        const int node = reply["nodeId"].toInt();
        return node &&
               pipe_->Call("DOM.setFileInputFiles",
                           QJsonObject{{"nodeId", node}, {"files", QJsonArray{QString::fromStdString(path)}}}, reply) &&
               eval("document.getElementById('file').dispatchEvent(new Event('change')), true").toBool();
    }
    bool screenshot(const std::filesystem::path& file) {
        QJsonObject reply;
        if (!pipe_->Call("Page.captureScreenshot", QJsonObject{{"format", "png"}}, reply))
            return false;
        const QByteArray png = QByteArray::fromBase64(reply["data"].toString().toLatin1());
        std::ofstream(file, std::ios::binary).write(png.constData(), png.size());
        return png.startsWith("\x89PNG");
    }

private:
    pid_t pid_ = 0;
    int toBrowser_ = -1, fromBrowser_ = -1;
    std::unique_ptr<TDevtoolsPipe> pipe_;
};

// The mean grey of the wall picture as the page shows it, drawn into a canvas.
const char* const kWallGrey =
    "(() => { const i = document.getElementById('wall'); if (!i.complete || !i.naturalWidth) return -1;"
    " const c = document.createElement('canvas'); c.width = i.naturalWidth; c.height = i.naturalHeight;"
    " const g = c.getContext('2d'); g.drawImage(i, 0, 0); const d = g.getImageData(0, 0, c.width, c.height).data;"
    " let s = 0; for (let k = 0; k < d.length; k += 4) s += d[k]; return Math.round(s / (d.length / 4)); })()";

class WebPage : public Serve {
protected:
    QImage grey(int level) const {
        QImage image(160, 96, QImage::Format_Grayscale8);
        image.fill(qRgb(level, level, level));
        return image;
    }
    std::vector<std::string> listFile() const {
        std::ifstream in(dir / "pictures" / "show.lst");
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);) {
            if (line.empty())
                continue;
            // Saved as the wall finds them from anywhere: whole paths.
            EXPECT_EQ(line[0], '/') << line;
            lines.push_back(std::filesystem::path(line).filename().string());
        }
        return lines;
    }
};

} // namespace

TEST_F(WebPage, TheOperatorsActionsReachTheWallAtBothSizes) {
    struct Size {
        const char* name;
        int width, height;
        bool phone;
    };
    const char* const shots = std::getenv("PANORA_WEB_SCREENSHOTS"); // scripts/screenshots keeps them
    for (const Size& size : {Size{"desktop", 1280, 900, false}, Size{"phone", 390, 844, true}}) {
        SCOPED_TRACE(size.name);
        savePicture("a.png", grey(80));
        savePicture("b.png", grey(160));
        savePicture("c.png", grey(240));
        // More entries than requests may wait for the wall: the thumbnails must still all come.
        for (const char* more : {"d.png", "e.png", "f.png", "g.png"})
            savePicture(more, grey(200));
        std::ofstream(dir / "pictures" / "show.lst") << "a.png\nb.png\nc.png\nd.png\ne.png\nf.png\ng.png\n";
        const std::string upload = savePicture("upload.png", grey(40));
        const int port = start({"pictures/show.lst", "--virtual-wall", "2x2@160x96", "--interval", "3600", "--allow",
                                (dir / "pictures").string()});
        ASSERT_NE(port, 0) << errors();
        Browser browser;
        std::string error;
        ASSERT_TRUE(browser.start(dir / ("profile-" + std::string(size.name)), error)) << error;
        ASSERT_TRUE(browser.open("http://127.0.0.1:" + std::to_string(port) + "/", size.width, size.height, size.phone))
            << browser.protocol().Error();

        // The page shows the wall, its panels and the list.
        ASSERT_TRUE(browser.until("document.querySelectorAll('#playlist li').length === 7"))
            << browser.eval("document.getElementById('connection').textContent").toString().toStdString() << " / "
            << request(port, "GET", "/status").body;
        ASSERT_TRUE(browser.until("document.querySelectorAll('#panels .panel').length === 4"));
        EXPECT_TRUE(browser.until("document.querySelectorAll('#add-file option').length === 8"))
            << "the allowed folder's pictures offered to add";
        EXPECT_TRUE(browser.eval("document.getElementById('add-note').hidden").toBool()) << "all of them";
        EXPECT_TRUE(browser.until(std::string(kWallGrey) + " > 60 && " + kWallGrey + " < 100")) << "a.png at 80";
        EXPECT_TRUE(browser.eval("document.getElementById('panels').textContent").toString().contains("ID 3"));
        EXPECT_TRUE(browser.until("document.querySelectorAll('#playlist img[src^=\"blob:\"]').length === 7"))
            << "a thumbnail for every picture";
        if (shots) {
            EXPECT_TRUE(
                browser.screenshot(std::filesystem::path(shots) / ("panora-web-" + std::string(size.name) + ".png")));
        }

        // An upload, shown at once: the wall picture turns to its grey.
        ASSERT_TRUE(browser.chooseFile("#file", upload));
        ASSERT_TRUE(browser.click("#upload-show"));
        EXPECT_TRUE(browser.until(std::string(kWallGrey) + " >= 30 && " + kWallGrey + " <= 50"))
            << browser.eval(kWallGrey).toInt();
        EXPECT_EQ(request(port, "GET", "/status").json()["shown"].toString(), "upload.png");

        // The first entry moved down, by its button and then by the keyboard: the order is saved in the list file.
        ASSERT_TRUE(browser.click("#playlist li:first-child button[title='Move down']"));
        ASSERT_TRUE(browser.until("document.querySelector('#playlist li:first-child .name').textContent === 'b.png'"));
        const std::vector<std::string> rest = {"d.png", "e.png", "f.png", "g.png"};
        auto with = [&](std::vector<std::string> first) {
            first.insert(first.end(), rest.begin(), rest.end());
            return first;
        };
        EXPECT_EQ(listFile(), with({"b.png", "a.png", "c.png"}));
        ASSERT_TRUE(browser
                        .eval("(() => { const li = document.querySelector('#playlist li:nth-child(3)'); li.focus();"
                              " li.dispatchEvent(new KeyboardEvent('keydown', {key: 'ArrowUp', altKey: true,"
                              " bubbles: true})); return true; })()")
                        .toBool());
        ASSERT_TRUE(browser.until("document.querySelector('#playlist li:nth-child(2) .name').textContent === 'c.png'"));
        EXPECT_EQ(listFile(), with({"b.png", "c.png", "a.png"}));
        // And dragged: the first entry dropped on the third.
        ASSERT_TRUE(
            browser
                .eval("(() => { const items = document.querySelectorAll('#playlist li');"
                      " const data = new DataTransfer();"
                      " items[0].dispatchEvent(new DragEvent('dragstart', {dataTransfer: data, bubbles: true}));"
                      " items[2].dispatchEvent(new DragEvent('drop', {dataTransfer: data, bubbles: true}));"
                      " return true; })()")
                .toBool());
        ASSERT_TRUE(browser.until("document.querySelector('#playlist li:nth-child(3) .name').textContent === 'b.png'"));
        EXPECT_EQ(listFile(), with({"c.png", "a.png", "b.png"}));

        // Pause and resume; then a blank: the wall picture turns white.
        auto showState = [&] {
            return request(port, "GET", "/status").json()["slideShow"].toObject()["state"].toString().toStdString();
        };
        ASSERT_TRUE(browser.until("document.getElementById('playpause').textContent.includes('Play')"))
            << "the upload paused the show";
        ASSERT_TRUE(browser.click("#playpause"));
        ASSERT_TRUE(browser.until("document.getElementById('playpause').textContent.includes('Pause')"));
        EXPECT_EQ(showState(), "playing");
        ASSERT_TRUE(browser.click("#playpause"));
        ASSERT_TRUE(browser.until("document.getElementById('playpause').textContent.includes('Play')"));
        EXPECT_EQ(showState(), "paused");
        ASSERT_TRUE(browser.click("#blank"));
        EXPECT_TRUE(browser.until(std::string(kWallGrey) + " === 255"));
        EXPECT_TRUE(request(port, "GET", "/status").json()["shown"].isNull());
        EXPECT_EQ(stop(), 0) << errors();
    }
}

TEST_F(WebPage, WithATokenThePageAsksForItOnceAndSendsIt) {
    std::ofstream(dir / "token") << "s3cret-token-of-the-wall\n";
    std::filesystem::permissions(dir / "token",
                                 std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    const int port = start({"--virtual-wall", "1x1@64x48", "--token-file", "token"});
    ASSERT_NE(port, 0) << errors();
    Browser browser;
    std::string error;
    ASSERT_TRUE(browser.start(dir / "profile-token", error)) << error;
    ASSERT_TRUE(browser.open("http://127.0.0.1:" + std::to_string(port) + "/", 1000, 800, false));
    ASSERT_TRUE(browser.until("document.getElementById('token-dialog').open")) << "the first request was refused";
    ASSERT_TRUE(browser
                    .eval("document.getElementById('token').value = 's3cret-token-of-the-wall';"
                          " document.getElementById('token-form').requestSubmit(); true")
                    .toBool());
    EXPECT_TRUE(browser.until("document.getElementById('connection').textContent.startsWith('1 panel')"));
    EXPECT_EQ(browser.eval("sessionStorage.getItem('panora-token')").toString(), "s3cret-token-of-the-wall");
    EXPECT_EQ(browser.eval("document.cookie").toString(), "") << "no cookie for another site to ride on";
    // A page of another site cannot read the status: the server refuses its origin.
    EXPECT_EQ(request(port, "GET", "/status", "",
                      "Origin: http://evil.test\r\nAuthorization: Bearer s3cret-token-of-the-wall\r\n")
                  .status,
              403);
}
