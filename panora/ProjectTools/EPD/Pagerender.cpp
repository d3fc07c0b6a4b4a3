#include "panora/ProjectTools/EPD/Pagerender.h"

#include "panora/ProjectTools/EPD/Panora.h"

#include "panora/ProjectTools/EPD/Devtools.h"

#include "common/Mytools.h"
#include "platform/Platform.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace panora {

namespace {

// The browser drawing now, by its process group, which a cancel ends.
std::atomic<pid_t> gRendering{0};

bool StartsWith(const std::string& text, const char* prefix) {
    return text.rfind(prefix, 0) == 0;
}

bool EndsWithHtml(const std::string& text) {
    const size_t dot = text.rfind('.');
    if (dot == std::string::npos)
        return false;
    std::string ext = text.substr(dot + 1);
    for (char& c : ext)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return ext == "html" || ext == "htm";
}

// A file's path as a file URL, the characters that would end or change it escaped.
std::string FileUrl(const std::string& path) {
    std::string url = "file://";
    for (unsigned char c : path) {
        if (std::isalnum(c) || std::strchr("/-._~", c)) {
            url += static_cast<char>(c);
        } else {
            char escaped[4];
            snprintf(escaped, sizeof(escaped), "%%%02X", c);
            url += escaped;
        }
    }
    return url;
}

bool ReadText(const std::string& path, std::string& text) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    std::ostringstream all;
    all << in.rdbuf();
    text = all.str();
    return !in.bad();
}

std::string FindOnPath(const std::string& name) {
    const char* path = getenv("PATH");
    for (std::string rest = path ? path : "/usr/bin:/bin"; !rest.empty();) {
        const size_t colon = rest.find(':');
        const std::string folder = rest.substr(0, colon);
        rest = colon == std::string::npos ? "" : rest.substr(colon + 1);
        const std::string candidate = (folder.empty() ? "." : folder) + "/" + name;
        if (access(candidate.c_str(), X_OK) == 0)
            return candidate;
    }
    return {};
}

// A pipe whose two ends lie above the descriptors the browser is given (3 and 4).
bool HighPipe(int fds[2]) {
    int low[2];
    if (pipe2(low, O_CLOEXEC) != 0)
        return false;
    fds[0] = fcntl(low[0], F_DUPFD_CLOEXEC, 5);
    fds[1] = fcntl(low[1], F_DUPFD_CLOEXEC, 5);
    close(low[0]);
    close(low[1]);
    return fds[0] >= 0 && fds[1] >= 0;
}

// The page in a tab of its own: sized, loaded, styled, waited for and shot.
bool DrivePage(TDevtoolsPipe& pipe, const TPageRequest& request, const std::string& url, int cssWidth, int cssHeight,
               const std::string& png, std::string& error) {
    QJsonObject reply;
    if (!pipe.Call("Target.createTarget", QJsonObject{{"url", "about:blank"}}, reply)) {
        error = "the browser did not open a page: " + pipe.Error();
        return false;
    }
    const QString target = reply["targetId"].toString();
    if (!pipe.Call("Target.attachToTarget", QJsonObject{{"targetId", target}, {"flatten", true}}, reply)) {
        error = "the browser did not hand over its page: " + pipe.Error();
        return false;
    }
    pipe.SetSession(reply["sessionId"].toString().toStdString());
    const QJsonObject metrics{
        {"width", cssWidth}, {"height", cssHeight}, {"deviceScaleFactor", request.dbScale}, {"mobile", false}};
    if (!pipe.Call("Page.enable", QJsonObject(), reply) ||
        !pipe.Call("Emulation.setDeviceMetricsOverride", metrics, reply) ||
        !pipe.Call("Page.navigate", QJsonObject{{"url", QString::fromStdString(url)}}, reply)) {
        error = "the browser did not load " + request.stAddress + ": " + pipe.Error();
        return false;
    }
    if (reply.contains("errorText")) {
        error = "the browser cannot load " + request.stAddress + ": " + reply["errorText"].toString().toStdString();
        return false;
    }
    if (!pipe.AwaitEvent("Page.loadEventFired")) {
        error = "the page " + request.stAddress + " did not finish loading: " + pipe.Error();
        return false;
    }
    auto evaluate = [&](const std::string& script, QJsonObject& result) {
        return pipe.Call("Runtime.evaluate",
                         QJsonObject{{"expression", QString::fromStdString(script)}, {"returnByValue", true}}, reply) &&
               !reply.contains("exceptionDetails") && ((result = reply["result"].toObject()), true);
    };
    QJsonObject result;
    if (!request.stCss.empty()) {
        std::string css;
        if (!ReadText(request.stCss, css)) {
            error = "cannot read the stylesheet " + request.stCss;
            return false;
        }
        // A user stylesheet of the operator's, over the page's own rules.
        if (!evaluate("(() => { const s = document.createElement('style'); s.textContent = " + ScriptText(css) +
                          "; (document.head || document.documentElement).appendChild(s); return true; })()",
                      result)) {
            error = "the stylesheet could not be put into " + request.stAddress;
            return false;
        }
    }
    if (!request.stWaitFor.empty()) {
        const std::string probe = "!!document.querySelector(" + ScriptText(request.stWaitFor) + ")";
        for (;;) {
            if (!evaluate(probe, result)) {
                error = "--wait-for " + request.stWaitFor + " is no selector the page can look for";
                return false;
            }
            if (result["value"].toBool())
                break;
            if (!pipe.Sleep(100)) {
                error = "the page " + request.stAddress + " showed no " + request.stWaitFor + ": " + pipe.Error();
                return false;
            }
        }
    }
    if (!pipe.Sleep(std::max(0, request.iWaitMs))) {
        error = "the page " + request.stAddress + " was not drawn: " + pipe.Error();
        return false;
    }
    if (!pipe.Call("Page.captureScreenshot", QJsonObject{{"format", "png"}}, reply)) {
        error = "the browser drew no picture of " + request.stAddress + ": " + pipe.Error();
        return false;
    }
    const QByteArray picture = QByteArray::fromBase64(reply["data"].toString().toLatin1());
    FILE* file = fopen(png.c_str(), "wb");
    const bool written = file && fwrite(picture.data(), 1, size_t(picture.size()), file) == size_t(picture.size());
    if (file && fclose(file) != 0)
        return false;
    return written && !picture.isEmpty();
}

} // namespace

bool IsPageAddress(const std::string& text) {
    return StartsWith(text, "http://") || StartsWith(text, "https://") || StartsWith(text, "file://") ||
           EndsWithHtml(text);
}

bool PageAllowed(const std::string& url, const std::vector<std::string>& prefixes) {
    // Only web addresses come from outside. The browser drops tabs and line
    // ends from a URL and reads a backslash as a slash, so such a URL could
    // mean another host than the prefix it seems to start with: refused.
    if (!StartsWith(url, "http://") && !StartsWith(url, "https://"))
        return false;
    for (unsigned char c : url)
        if (c <= 0x20 || c == 0x7F || c == '\\')
            return false;
    for (const std::string& prefix : prefixes) {
        if (prefix.empty() || !StartsWith(url, prefix.c_str()))
            continue;
        // A prefix that ends inside the host ("https://board.example") takes that host only, not
        // "https://board.example.evil/" or "https://board.example@evil/".
        const size_t authority = prefix.find("://") + 3;
        const bool inHost = prefix.find_first_of("/?#", authority) == std::string::npos;
        if (!inHost || url.size() == prefix.size() || std::strchr("/?#", url[prefix.size()]))
            return true;
    }
    return false;
}

bool RenderPage(const TPageRequest& request, std::string& png, std::string& error, bool* timedOutOut) {
    const std::string browser = request.stBrowser.empty() ? FindOnPath("chromium") : request.stBrowser;
    if (browser.empty() || access(browser.c_str(), X_OK) != 0) {
        error = "no browser to draw the page: install chromium (scripts/setup-deps does), or name one with --browser";
        return false;
    }
    if (request.iWidth <= 0 || request.iHeight <= 0 || !(request.dbScale > 0)) {
        error = "the page has no size to be drawn at";
        return false;
    }
    std::string url = request.stAddress;
    if (!StartsWith(url, "http://") && !StartsWith(url, "https://") && !StartsWith(url, "file://")) {
        char* full = realpath(url.c_str(), nullptr);
        if (!full) {
            error = "cannot open the page " + url + ": " + strerror(errno);
            return false;
        }
        url = FileUrl(full);
        free(full);
    }
    // A fresh profile for every page, in the state folder: nothing one page left behind reaches the next.
    std::string folder;
    GranteeCreateAPSubfolder("Browser", &folder);
    std::string profile = folder + "profile-XXXXXX";
    if (!mkdtemp(profile.data())) {
        error = "cannot make a browser profile in " + folder + ": " + strerror(errno);
        return false;
    }
    png = profile + ".png";
    const int cssWidth = std::max(1, static_cast<int>(std::lround(request.iWidth / request.dbScale)));
    const int cssHeight = std::max(1, static_cast<int>(std::lround(request.iHeight / request.dbScale)));
    // Written without the locale's decimal comma.
    char scale[32] = {};
    std::to_chars(scale, scale + sizeof(scale) - 1, request.dbScale);
    // A page to be waited for or styled is driven over the DevTools
    // protocol; a plain one is drawn by the browser's own screenshot, one
    // process and no protocol.
    const bool driven = !request.stWaitFor.empty() || !request.stCss.empty();
    std::vector<std::string> args = {browser,
                                     "--headless=new",
                                     "--disable-gpu",
                                     "--no-first-run",
                                     "--disable-background-networking",
                                     "--disable-component-update",
                                     "--disable-sync",
                                     "--disable-quic",
                                     "--hide-scrollbars",
                                     "--user-data-dir=" + profile,
                                     "--window-size=" + std::to_string(cssWidth) + "," + std::to_string(cssHeight),
                                     std::string("--force-device-scale-factor=") + scale};
    if (driven) {
        args.push_back("--remote-debugging-pipe");
    } else {
        // A budget of 0 would wait for the page's timers for ever: no budget is the load alone.
        if (request.iWaitMs > 0)
            args.push_back("--virtual-time-budget=" + std::to_string(request.iWaitMs));
        args.push_back("--screenshot=" + png);
    }
    // The sandbox stays on; only as root can it not start.
    if (geteuid() == 0) {
        args.insert(args.begin() + 1, "--no-sandbox");
        ShowDebugMessageM("Page: the browser runs as root, where its sandbox cannot start: --no-sandbox.\n\r");
    }
    if (!driven) {
        // The address last, after "--": nothing in it is read as an option.
        args.push_back("--");
        args.push_back(url);
    }
    std::vector<char*> argv;
    for (std::string& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);

    // The protocol's pipes: the browser reads commands on descriptor 3 and writes on 4.
    int toBrowser[2] = {-1, -1}, fromBrowser[2] = {-1, -1};
    const auto closeAll = [&] {
        for (int* fd : {&toBrowser[0], &toBrowser[1], &fromBrowser[0], &fromBrowser[1]})
            if (*fd >= 0) {
                close(*fd);
                *fd = -1;
            }
    };
    if (driven && (!HighPipe(toBrowser) || !HighPipe(fromBrowser))) {
        closeAll();
        std::filesystem::remove_all(profile);
        error = std::string("cannot make the browser's pipes: ") + strerror(errno);
        return false;
    }
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
    // Its own process group, so that a time-out ends every process the browser started.
    posix_spawnattr_setpgroup(&attributes, 0);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    if (driven) {
        posix_spawn_file_actions_adddup2(&actions, toBrowser[0], 3);
        posix_spawn_file_actions_adddup2(&actions, fromBrowser[1], 4);
    }
    pid_t pid = 0;
    const int rc = posix_spawn(&pid, browser.c_str(), &actions, &attributes, argv.data(), environ);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    if (driven) {
        close(toBrowser[0]);
        close(fromBrowser[1]);
        toBrowser[0] = fromBrowser[1] = -1;
    }
    if (rc != 0) {
        closeAll();
        std::filesystem::remove_all(profile);
        error = "cannot start " + browser + ": " + strerror(rc);
        return false;
    }
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(request.iTimeoutMs);
    gRendering = pid;
    std::string driveError;
    bool drawnOver = false;
    if (driven) {
        TDevtoolsPipe pipe(toBrowser[1], fromBrowser[0], end);
        drawnOver = DrivePage(pipe, request, url, cssWidth, cssHeight, png, driveError);
        // The browser ends when asked; a time-out below ends it otherwise.
        pipe.Send("Browser.close", QJsonObject());
        closeAll();
    }
    int status = 0;
    bool timedOut = false;
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (!timedOut && std::chrono::steady_clock::now() >= end) {
            kill(-pid, SIGKILL);
            timedOut = true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    gRendering = 0;
    std::error_code ignored;
    std::filesystem::remove_all(profile, ignored);
    struct stat st {};
    const bool exited = driven ? drawnOver : WIFEXITED(status) && WEXITSTATUS(status) == 0;
    if (timedOutOut)
        *timedOutOut = timedOut && !drawnOver;
    if ((timedOut && !drawnOver) || !exited || stat(png.c_str(), &st) != 0 || st.st_size == 0) {
        unlink(png.c_str());
        error = !driveError.empty() ? driveError
                : timedOut          ? "the page " + request.stAddress + " took longer than " +
                                 std::to_string(request.iTimeoutMs / 1000.0).substr(0, 4) + " s"
                           : "the browser drew no picture of " + request.stAddress;
        return false;
    }
    ShowDebugMessageM("Page (%s) drawn at %dx%d CSS pixels, scale %s.\n\r", request.stAddress.c_str(), cssWidth,
                      cssHeight, scale);
    return true;
}

void CancelPageRenders() {
    if (const pid_t group = gRendering.load(); group > 0)
        kill(-group, SIGKILL);
}

bool SendPage(TPanora& wall, TPageRequest request, bool sameImage, bool colour, bool rawFile, uint32_t mode,
              std::string& error, double* browserMs, bool* timedOut) {
    const _TEPD_RECT& area = wall.ScreenArea();
    request.iWidth = area.right - area.left;
    request.iHeight = area.bottom - area.top;
    std::string png;
    const auto start = std::chrono::steady_clock::now();
    const bool drawn = RenderPage(request, png, error, timedOut);
    if (browserMs)
        *browserMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    if (!drawn)
        return false;
    int32_t& dither = wall.Settings().i32WallDither;
    const int32_t own = dither;
    if (request.i32WallDither >= 0)
        dither = request.i32WallDither;
    wall.NameNextPicture(request.stAddress);
    const bool sent = wall.SendFile(png, sameImage, colour, rawFile, mode);
    dither = own;
    unlink(png.c_str());
    if (!sent)
        error = "the picture of the page " + request.stAddress + " could not be sent";
    return sent;
}

} // namespace panora
