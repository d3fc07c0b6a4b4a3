// The browser that draws pages is confined: its own user and sandbox, an
// environment and a folder of its own, limits, no downloads, no file: from
// a web page, and no process of it outlives the render or the program.
#include "tests/panora/Broker.h"
#include "tests/panora/ServeFixture.h"

#include <QImage>

#include <dirent.h>
#include <pwd.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

using namespace cli_test;

namespace {

namespace fs = std::filesystem;

const char* const kLoopPage = "<html><body><script>while (true) {}</script></body></html>";

struct BrowserProcess {
    pid_t pid;
    std::string cmdline, environ, status, limits, cgroup;
};

std::string procText(pid_t pid, const char* name) {
    std::string text = readFile("/proc/" + std::to_string(pid) + "/" + name);
    for (char& c : text)
        if (c == '\0')
            c = '\n';
    return text;
}

// The processes whose command line names a folder under `marker` (the
// browser's private folder lies there: --user-data-dir, the crash
// handler's database).
std::vector<BrowserProcess> browserProcesses(const std::string& marker) {
    std::vector<BrowserProcess> found;
    DIR* proc = opendir("/proc");
    while (dirent* entry = proc ? readdir(proc) : nullptr) {
        const pid_t pid = std::atoi(entry->d_name);
        if (pid <= 0)
            continue;
        BrowserProcess p{pid, procText(pid, "cmdline"), {}, {}, {}, {}};
        if (p.cmdline.find(marker) == std::string::npos)
            continue;
        p.environ = procText(pid, "environ");
        p.status = procText(pid, "status");
        p.limits = procText(pid, "limits");
        p.cgroup = procText(pid, "cgroup");
        // Gone while read, or a zombie: it is no longer running anything.
        if (!p.status.empty() && p.status.find("State:\tZ") == std::string::npos)
            found.push_back(p);
    }
    if (proc)
        closedir(proc);
    return found;
}

// The value of a "Name:\tvalue" line of /proc/PID/status.
std::string statusField(const std::string& status, const std::string& name) {
    const size_t at = status.find(name + ":\t");
    return at == std::string::npos ? ""
                                   : status.substr(at + name.size() + 2, status.find('\n', at) - at - name.size() - 2);
}

class ConfinedPages : public Serve {
protected:
    void SetUp() override {
        Serve::SetUp();
        // Run as root, the browser reads the pages as a user of its own.
        fs::permissions(dir, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                 fs::perms::others_read | fs::perms::others_exec);
        tmp = dir / "tmp";
        fs::create_directories(tmp);
        // As /tmp: anyone makes a folder of their own in it.
        fs::permissions(tmp, fs::perms::all | fs::perms::sticky_bit);
    }
    void write(const std::string& name, const std::string& text) {
        std::ofstream(dir / name) << text;
        fs::permissions(dir / name, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                        fs::perms::others_read);
    }
    // panora-cli with its temporary folder in the test's, and variables of
    // ours that the browser must not see.
    std::vector<std::string> command(const std::string& arguments, std::vector<std::string> args = {}) const {
        args.insert(args.end(), {"/usr/bin/env", "TMPDIR=" + tmp.string(), "PANORA_SECRET_TOKEN=hunter2",
                                 "DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent", "XDG_CONFIG_DIRS=/nonexistent",
                                 "TZ=UTC", "./panora-cli"});
        std::istringstream words(arguments);
        for (std::string w; words >> w;)
            args.push_back(w);
        return args;
    }
    int cli(const std::string& arguments) {
        const pid_t pid = spawn(dir, command(arguments));
        int status = 0;
        waitpid(pid, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    std::string cliErrors() const { return readFile(dir / "stderr.txt"); }
    // Waits for the browser to come up, until a renderer is in its seccomp
    // sandbox (a renderer just forked is not yet); its processes then, or
    // the last seen.
    std::vector<BrowserProcess> awaitBrowser(size_t least) const {
        std::vector<BrowserProcess> processes;
        for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
             std::chrono::steady_clock::now() < until;) {
            processes = browserProcesses(tmp.string() + "/panora-browser-");
            size_t sandboxed = 0;
            for (const BrowserProcess& p : processes)
                sandboxed +=
                    p.cmdline.find("--type=renderer") != std::string::npos && statusField(p.status, "Seccomp") == "2";
            if (processes.size() >= least && sandboxed > 0)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return processes;
    }
    // Waits until no process of the browser is left; whether none was within `limit`.
    bool browserGone(std::chrono::milliseconds limit) const {
        for (auto until = std::chrono::steady_clock::now() + limit;;) {
            if (browserProcesses(tmp.string() + "/panora-browser-").empty())
                return true;
            if (std::chrono::steady_clock::now() >= until)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    void checkConfinedRun(const std::string& options, uid_t expected, const std::vector<std::string>& runAs);
    std::vector<std::string> privateFolders() const {
        std::vector<std::string> folders;
        for (const auto& entry : fs::directory_iterator(tmp))
            if (entry.path().filename().string().rfind("panora-browser-", 0) == 0)
                folders.push_back(entry.path().string());
        return folders;
    }

    fs::path tmp;
};

} // namespace

// A page that never loads drawn with `options`: the browser's processes
// while it runs, then a kill -9 of panora-cli.
void ConfinedPages::checkConfinedRun(const std::string& options, uid_t expected,
                                     const std::vector<std::string>& runAs) {
    const pid_t cli = spawn(dir, command("show loop.html --virtual-wall 1x1@64x48 --timeout 120 " + options, runAs));
    const std::vector<BrowserProcess> processes = awaitBrowser(3);
    ASSERT_FALSE(processes.empty()) << "the browser did not come up: " << cliErrors();

    const std::vector<std::string> folders = privateFolders();
    ASSERT_EQ(folders.size(), 1u);
    struct stat folder {};
    ASSERT_EQ(stat(folders[0].c_str(), &folder), 0);
    EXPECT_EQ(folder.st_mode & 07777, 0700u);
    EXPECT_EQ(folder.st_uid, expected) << "the private folder is the browser's";

    size_t sandboxed = 0, withZone = 0;
    for (const BrowserProcess& p : processes) {
        SCOPED_TRACE(p.cmdline.substr(0, 120));
        // Real, effective, saved and file-system ids alike.
        const std::string uid = std::to_string(expected);
        EXPECT_EQ(statusField(p.status, "Uid"), uid + "\t" + uid + "\t" + uid + "\t" + uid);
        EXPECT_EQ(p.cmdline.find("--no-sandbox"), std::string::npos);
        if (p.cmdline.find("--type=renderer") != std::string::npos)
            sandboxed += statusField(p.status, "Seccomp") == "2";
        // No capability here; a sandboxed process holds some only in a user namespace of its own.
        if (fs::read_symlink("/proc/" + std::to_string(p.pid) + "/ns/user") == fs::read_symlink("/proc/self/ns/user")) {
            EXPECT_EQ(statusField(p.status, "CapEff"), "0000000000000000");
        }
        // Its environment: none of ours but the few it needs (the browser
        // writes over the environment of the processes it starts).
        for (const char* ours : {"PANORA_SECRET_TOKEN=", "=unix:path=/nonexistent", "XDG_CONFIG_DIRS="})
            EXPECT_EQ(p.environ.find(ours), std::string::npos) << ours;
        if (p.environ.find("HOME=") != std::string::npos) {
            EXPECT_NE(p.environ.find("HOME=" + folders[0] + "\n"), std::string::npos) << p.environ;
            withZone += p.environ.find("TZ=UTC\n") != std::string::npos;
        }
        // Limits: CPU time, and memory in a cgroup of its own or per process.
        EXPECT_EQ(p.limits.find("Max cpu time              unlimited"), std::string::npos) << p.limits;
        const bool inCgroup =
            p.cgroup.find("0::") != std::string::npos && p.cgroup.find("/panora-browser-") != std::string::npos;
        EXPECT_TRUE(inCgroup || p.limits.find("Max data size             1073741824") != std::string::npos)
            << p.limits << p.cgroup;
    }
    EXPECT_GT(sandboxed, 0u) << "no renderer in the browser's seccomp sandbox";
    EXPECT_GT(withZone, 0u) << "TZ passed on";

    // The program dies as hard as it can: every process of the browser follows.
    ASSERT_EQ(kill(cli, SIGKILL), 0);
    waitpid(cli, nullptr, 0);
    EXPECT_TRUE(browserGone(std::chrono::seconds(5)));
    for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
         !privateFolders().empty() && std::chrono::steady_clock::now() < until;)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(privateFolders().empty()) << "the private folder outlived the program";
}

TEST_F(ConfinedPages, TheBrowserRunsSandboxedAsItsOwnUserAndDiesWithTheProgram) {
    write("loop.html", kLoopPage);
    const passwd* fallback = getpwnam("panora-browser") ? getpwnam("panora-browser") : getpwnam("nobody");
    struct Case {
        std::string options;
        uid_t uid;
        std::vector<std::string> runAs; // a command panora-cli runs under
    };
    std::vector<Case> cases = {{"", geteuid() == 0 ? fallback->pw_uid : geteuid(), {}}};
    if (geteuid() == 0) {
        if (getpwnam("daemon"))
            cases.push_back({"--browser-user daemon", getpwnam("daemon")->pw_uid, {}});
        // panora-cli not root: the browser is its own user, the sandbox on all the same.
        const passwd* nobody = getpwnam("nobody");
        for (const auto& entry : fs::recursive_directory_iterator(dir))
            lchown(entry.path().c_str(), nobody->pw_uid, nobody->pw_gid);
        lchown(dir.c_str(), nobody->pw_uid, nobody->pw_gid);
        cases.push_back({"",
                         nobody->pw_uid,
                         {"/usr/bin/setpriv", "--reuid=" + std::to_string(nobody->pw_uid),
                          "--regid=" + std::to_string(nobody->pw_gid), "--clear-groups"}});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE("options: " + c.options + (c.runAs.empty() ? "" : ", not root"));
        checkConfinedRun(c.options, c.uid, c.runAs);
    }
}

TEST_F(ConfinedPages, APageThatNeverLoadsEndsAtItsTimeOutWithEveryProcess) {
    write("loop.html", kLoopPage);
    EXPECT_EQ(cli("show loop.html --virtual-wall 1x1@64x48 --timeout 2"), 1);
    EXPECT_NE(cliErrors().find("did not finish loading"), std::string::npos) << cliErrors();
    // Ended before the program returned, not after.
    EXPECT_TRUE(browserGone(std::chrono::milliseconds(0)));
    EXPECT_TRUE(privateFolders().empty());
}

TEST_F(ConfinedPages, AProcessThatLeftTheBrowsersGroupEndsWithIt) {
    // A browser that answers nothing and starts a process in a session of
    // its own, as the crash handler does; the private folder in its command line.
    write("page.html", "<html><body>a page</body></html>");
    write("escaping-browser", "#!/bin/sh\nsetsid sh -c 'sleep 1000; :' escapee \"$@\" &\nexec sleep 1000\n");
    fs::permissions(dir / "escaping-browser", fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
    EXPECT_EQ(cli("show page.html --browser " + (dir / "escaping-browser").string() +
                  " --virtual-wall 1x1@64x48 --timeout 2"),
              1);
    EXPECT_TRUE(browserGone(std::chrono::milliseconds(0)))
        << browserProcesses(tmp.string() + "/panora-browser-").front().cmdline;
}

TEST_F(ConfinedPages, AWebPageCannotShowAFile) {
    // A black box whose black comes from a file: drawn from a file page, not from a web page.
    QImage black(100, 40, QImage::Format_Grayscale8);
    black.fill(0);
    ASSERT_TRUE(black.save(QString::fromStdString((dir / "black.png").string()), "PNG"));
    fs::permissions(dir / "black.png", fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read);
    const std::string url = "file://" + (dir / "black.png").string();
    write("file.html", "<html><body style='margin:0;background:#fff'><div style='position:absolute;left:50px;"
                       "top:20px;width:100px;height:40px;background-image:url(\"" +
                           url + "\")'></div><iframe src='" + url +
                           "' style='position:absolute;left:160px;top:20px;width:100px;height:40px;border:0'>"
                           "</iframe></body></html>");
    ASSERT_EQ(cli("show file.html --virtual-wall 1x1@300x150 --wall-png local.png -q"), 0) << cliErrors();
    EXPECT_EQ(inked(QImage(QString::fromStdString((dir / "local.png").string()))), QRect(50, 20, 210, 40))
        << "a file page shows the file, in the box and in the frame";

    const int web = freePort();
    ASSERT_GT(web, 0);
    const pid_t server =
        spawn(dir, {"/usr/bin/env", "python3", "-m", "http.server", std::to_string(web), "--bind", "127.0.0.1"});
    bool up = false;
    for (int i = 0; i < 200 && !up; ++i) {
        up = request(web, "GET", "/file.html").status == 200;
        if (!up)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_TRUE(up) << "the test's web server did not come up";
    const std::string page = "http://127.0.0.1:" + std::to_string(web) + "/file.html";
    const int code = cli("show " + page + " --virtual-wall 1x1@300x150 --wall-png web.png -q");
    kill(server, SIGTERM);
    waitpid(server, nullptr, 0);
    ASSERT_EQ(code, 0) << cliErrors();
    const QImage drawn = QImage(QString::fromStdString((dir / "web.png").string()));
    const QRect ink = inked(drawn);
    EXPECT_FALSE(ink.intersects(QRect(50, 20, 100, 40))) << "the file shows in the box";
    // A refused frame shows the browser's own error page, never the file's black.
    for (int y = 20; y < 60; ++y)
        for (int x = 160; x < 260; x += 4)
            ASSERT_GT(qGray(drawn.pixel(x, y)), 16) << x << "," << y;
}

TEST_F(ConfinedPages, APageCannotDownload) {
    // A download, then 1.5 s of the page's real time for it to land.
    write("download.html", "<html><body><script>const a = document.createElement('a');"
                           "a.href = URL.createObjectURL(new Blob([new Uint8Array(1 << 24)]));"
                           "a.download = 'fetched.bin'; document.body.appendChild(a); a.click();"
                           "setTimeout(() => { const d = document.createElement('div'); d.id = 'done';"
                           "document.body.appendChild(d); }, 1500);</script></body></html>");
    std::atomic<bool> done{false};
    std::vector<std::string> seen;
    std::thread watch([&] {
        while (!done) {
            std::error_code ignored;
            for (auto it =
                     fs::recursive_directory_iterator(tmp, fs::directory_options::skip_permission_denied, ignored);
                 it != fs::recursive_directory_iterator(); it.increment(ignored)) {
                const std::string name = it->path().filename().string();
                if (name.find("fetched") != std::string::npos || name.find(".crdownload") != std::string::npos)
                    seen.push_back(it->path().string());
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    const int code = cli("show download.html --wait-for #done --wait-ms 0 --virtual-wall 1x1@64x48 -q");
    done = true;
    watch.join();
    EXPECT_EQ(code, 0) << cliErrors();
    EXPECT_TRUE(seen.empty()) << seen.front();
}

TEST_F(ConfinedPages, TheBrowsersUserIsNeverRootNorUnknown) {
    write("page.html", "<html><body>a page</body></html>");
    struct Refusal {
        const char* name;
        std::string arguments;
        int exitCode;
        std::string message;
    };
    const Refusal failures[] = {
        {"root", "--browser-user root", 2, "--browser-user takes a user other than root"},
        {"unknown", "--browser-user no-such-user-here", 1,
         geteuid() == 0 ? "no user no-such-user-here to run the browser as"
                        : "the browser can run as no-such-user-here only when panora-cli runs as root"},
    };
    for (const Refusal& f : failures) {
        SCOPED_TRACE(f.name);
        EXPECT_EQ(cli("show page.html --virtual-wall 1x1@64x48 " + f.arguments), f.exitCode);
        EXPECT_NE(cliErrors().find(f.message), std::string::npos) << cliErrors();
        EXPECT_TRUE(privateFolders().empty());
    }
}
