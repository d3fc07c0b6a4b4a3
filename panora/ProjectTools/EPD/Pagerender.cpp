#include "panora/ProjectTools/EPD/Pagerender.h"

#include "panora/ProjectTools/EPD/Panora.h"

#include "common/Mytools.h"
#include "platform/Platform.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

extern char** environ;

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

bool RenderPage(const TPageRequest& request, std::string& png, std::string& error) {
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
                                     std::string("--force-device-scale-factor=") + scale,
                                     "--virtual-time-budget=" + std::to_string(std::max(0, request.iWaitMs)),
                                     "--screenshot=" + png};
    // The sandbox stays on; only as root can it not start.
    if (geteuid() == 0) {
        args.insert(args.begin() + 1, "--no-sandbox");
        ShowDebugMessageM("Page: the browser runs as root, where its sandbox cannot start: --no-sandbox.\n\r");
    }
    // The address last, after "--": nothing in it is read as an option.
    args.push_back("--");
    args.push_back(url);
    std::vector<char*> argv;
    for (std::string& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);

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
    pid_t pid = 0;
    const int rc = posix_spawn(&pid, browser.c_str(), &actions, &attributes, argv.data(), environ);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        std::filesystem::remove_all(profile);
        error = "cannot start " + browser + ": " + strerror(rc);
        return false;
    }
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(request.iTimeoutMs);
    int status = 0;
    bool timedOut = false;
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (!timedOut && std::chrono::steady_clock::now() >= end) {
            kill(-pid, SIGKILL);
            timedOut = true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::error_code ignored;
    std::filesystem::remove_all(profile, ignored);
    struct stat st {};
    if (timedOut || !WIFEXITED(status) || WEXITSTATUS(status) != 0 || stat(png.c_str(), &st) != 0 || st.st_size == 0) {
        unlink(png.c_str());
        error = timedOut ? "the page " + request.stAddress + " took longer than " +
                               std::to_string(request.iTimeoutMs / 1000.0).substr(0, 4) + " s"
                         : "the browser drew no picture of " + request.stAddress;
        return false;
    }
    ShowDebugMessageM("Page (%s) drawn at %dx%d CSS pixels, scale %s.\n\r", request.stAddress.c_str(), cssWidth,
                      cssHeight, scale);
    return true;
}

bool SendPage(TPanora& wall, TPageRequest request, bool sameImage, bool colour, bool rawFile, uint32_t mode,
              std::string& error, double* browserMs) {
    const _TEPD_RECT& area = wall.ScreenArea();
    request.iWidth = area.right - area.left;
    request.iHeight = area.bottom - area.top;
    std::string png;
    const auto start = std::chrono::steady_clock::now();
    const bool drawn = RenderPage(request, png, error);
    if (browserMs)
        *browserMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    if (!drawn)
        return false;
    int32_t& dither = wall.Settings().i32WallDither;
    const int32_t own = dither;
    if (request.i32WallDither >= 0)
        dither = request.i32WallDither;
    const bool sent = wall.SendFile(png, sameImage, colour, rawFile, mode);
    dither = own;
    unlink(png.c_str());
    if (!sent)
        error = "the picture of the page " + request.stAddress + " could not be sent";
    return sent;
}

} // namespace panora
