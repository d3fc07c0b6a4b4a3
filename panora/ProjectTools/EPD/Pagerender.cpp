#include "panora/ProjectTools/EPD/Pagerender.h"

#include "panora/ProjectTools/EPD/Panora.h"

#include "panora/ProjectTools/EPD/Devtools.h"
#include "panora/ProjectTools/EPD/Pagebrowser.h"

#include "common/Mytools.h"
#include "platform/Platform.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>

namespace panora {

namespace {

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

// The page in a tab of its own: sized, loaded, styled, waited for and shot.
bool DrivePage(TDevtoolsPipe& pipe, const TPageRequest& request, const std::string& url, int cssWidth, int cssHeight,
               QByteArray& picture, std::string& error) {
    QJsonObject reply;
    // No download, and no folder for one: a page may try.
    if (!pipe.Call("Browser.setDownloadBehavior", QJsonObject{{"behavior", "deny"}}, reply)) {
        error = "the browser did not refuse downloads: " + pipe.Error();
        return false;
    }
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
    if (!pipe.Call("Page.enable", QJsonObject(), reply) || !pipe.Call("Inspector.enable", QJsonObject(), reply) ||
        !pipe.Call("Emulation.setDeviceMetricsOverride", metrics, reply) ||
        !pipe.Call("Page.navigate", QJsonObject{{"url", QString::fromStdString(url)}}, reply)) {
        error = "the browser did not load " + request.stAddress + ": " + pipe.Error();
        return false;
    }
    if (reply.contains("errorText")) {
        error = "the browser cannot load " + request.stAddress + ": " + reply["errorText"].toString().toStdString();
        if (geteuid() == 0 && StartsWith(url, "file://"))
            error += " (the browser runs as a user of its own, who must be able to read it)";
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
    // The page's own time on its virtual clock, as --virtual-time-budget
    // gives it: its timers run without the wait, a fetch holds the clock.
    if (request.iWaitMs > 0 &&
        (!pipe.Call("Emulation.setVirtualTimePolicy",
                    QJsonObject{{"policy", "pauseIfNetworkFetchesPending"}, {"budget", request.iWaitMs}}, reply) ||
         !pipe.AwaitEvent("Emulation.virtualTimeBudgetExpired"))) {
        error = "the page " + request.stAddress + " was not drawn: " + pipe.Error();
        return false;
    }
    if (!pipe.Call("Page.captureScreenshot", QJsonObject{{"format", "png"}}, reply)) {
        error = "the browser drew no picture of " + request.stAddress + ": " + pipe.Error();
        return false;
    }
    picture = QByteArray::fromBase64(reply["data"].toString().toLatin1());
    if (picture.isEmpty()) {
        error = "the browser drew no picture of " + request.stAddress;
        return false;
    }
    return true;
}

// The picture where the caller can read and remove it: the state folder's Browser/.
bool WritePicture(const QByteArray& picture, std::string& png, std::string& error) {
    std::string folder;
    GranteeCreateAPSubfolder("Browser", &folder);
    png = folder + "page-XXXXXX.png";
    const int fd = mkostemps(png.data(), 4, O_CLOEXEC);
    if (fd < 0) {
        error = "cannot write the page's picture in " + folder + ": " + strerror(errno);
        return false;
    }
    bool written = true;
    for (qsizetype at = 0; written && at < picture.size();) {
        const ssize_t n = write(fd, picture.constData() + at, size_t(picture.size() - at));
        written = n > 0 || (n < 0 && errno == EINTR);
        at += std::max<ssize_t>(n, 0);
    }
    if (close(fd) != 0 || !written) {
        error = "cannot write the page's picture " + png + ": " + strerror(errno);
        unlink(png.c_str());
        return false;
    }
    return true;
}

// One browser at a time: a page's memory and CPU limits are the machine's to give once.
std::mutex gstRenderMutex; // guards the browser a render starts, from its start to its end

// A program that is stopping ends the browser drawing now and starts no other.
std::mutex gstRunningMutex; // guards gpRunning
const TPageBrowser* gpRunning = nullptr;
std::atomic<bool> gbStopping{false};

// A path that climbs out of where it seems to be ("/board/../admin", "%2e%2e"): the browser
// resolves it before it asks, so a prefix seen in the text would not hold.
bool HasDotSegment(const std::string& url) {
    const size_t authority = url.find("://") + 3;
    const size_t start = url.find('/', authority);
    if (start == std::string::npos)
        return false;
    std::string path = url.substr(start, url.find_first_of("?#", start) - start);
    for (size_t at = 0; (at = path.find('%', at)) != std::string::npos;)
        if (at + 2 < path.size() && path[at + 1] == '2' && (path[at + 2] == 'e' || path[at + 2] == 'E'))
            path.replace(at, 3, ".");
        else
            ++at;
    for (size_t begin = 0; begin <= path.size();) {
        const size_t end = std::min(path.find('/', begin), path.size());
        const std::string segment = path.substr(begin, end - begin);
        if (segment == "." || segment == "..")
            return true;
        begin = end + 1;
    }
    return false;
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
    if (HasDotSegment(url))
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

bool RenderPage(const TPageRequest& request, std::string& png, std::string& error, bool* timedOut) {
    if (timedOut)
        *timedOut = false;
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
    const int cssWidth = std::max(1, static_cast<int>(std::lround(request.iWidth / request.dbScale)));
    const int cssHeight = std::max(1, static_cast<int>(std::lround(request.iHeight / request.dbScale)));
    // Written without the locale's decimal comma.
    char scale[32] = {};
    std::to_chars(scale, scale + sizeof(scale) - 1, request.dbScale);
    // A window smaller than the browser's least is never drawn (the shot
    // waits for ever); the page's own size is the metrics DrivePage sets.
    constexpr int kLeastWindow = 500;
    TBrowserLaunch launch;
    launch.stProgram = browser;
    launch.stUser = request.stBrowserUser;
    launch.iTimeoutMs = request.iTimeoutMs;
    // Every page is driven over the DevTools pipe, where downloads can be refused.
    launch.stArgs = {"--headless=new",
                     "--disable-gpu",
                     "--no-first-run",
                     "--disable-background-networking",
                     "--disable-component-update",
                     "--disable-sync",
                     "--disable-quic",
                     "--hide-scrollbars",
                     "--window-size=" + std::to_string(std::max(cssWidth, kLeastWindow)) + "," +
                         std::to_string(std::max(cssHeight, kLeastWindow)),
                     std::string("--force-device-scale-factor=") + scale};

    std::lock_guard<std::mutex> lock(gstRenderMutex);
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(request.iTimeoutMs);
    TPageBrowser chromium;
    if (gbStopping) {
        error = "the wall is stopping";
        return false;
    }
    if (!chromium.Start(launch, error))
        return false;
    {
        std::lock_guard<std::mutex> running(gstRunningMutex);
        gpRunning = &chromium;
        // A stop that came while the browser started ends it now.
        if (gbStopping)
            kill(chromium.Guard(), SIGTERM);
    }
    QByteArray picture;
    bool drawn = false;
    {
        TDevtoolsPipe pipe(chromium.CommandFd(), chromium.AnswerFd(), end);
        drawn = DrivePage(pipe, request, url, cssWidth, cssHeight, picture, error);
        if (!drawn && pipe.TimedOut() && timedOut)
            *timedOut = true;
    }
    {
        std::lock_guard<std::mutex> running(gstRunningMutex);
        gpRunning = nullptr;
    }
    // Every process of it ends here, whatever the page did.
    chromium.Stop();
    if (!drawn || !WritePicture(picture, png, error))
        return false;
    ShowDebugMessageM("Page (%s) drawn at %dx%d CSS pixels, scale %s.\n\r", request.stAddress.c_str(), cssWidth,
                      cssHeight, scale);
    return true;
}

void CancelPageRenders() {
    gbStopping = true;
    std::lock_guard<std::mutex> running(gstRunningMutex);
    if (gpRunning && gpRunning->Guard() > 0)
        kill(gpRunning->Guard(), SIGTERM);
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
    // The browser's picture is decoded as one from outside: in the sandboxed decoder.
    const int fd = open(png.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    unlink(png.c_str());
    struct stat st {};
    bool sent = false;
    if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        error = "the picture of the page " + request.stAddress + " cannot be read";
    } else {
        wall.NameNextPicture(request.stAddress);
        std::string reason;
        sent = wall.SendDescriptor(fd, sameImage, colour, rawFile, mode, reason) == 200;
        if (!sent)
            error = "the picture of the page " + request.stAddress + " could not be sent: " + reason;
    }
    if (fd >= 0)
        close(fd);
    dither = own;
    return sent;
}

} // namespace panora
