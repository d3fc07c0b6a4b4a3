#include "panora/ProjectTools/EPD/Pagebrowser.h"

#include "common/Mytools.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace panora {

namespace {

// The V8 heap's share of the memory limit: the rest is the page's pictures,
// buffers and the browser itself.
constexpr int kV8HeapMb = 512;

// Where the browser's descriptors sit in the guard, and what the parent's
// copies are moved above so that placing these never meets one of them.
constexpr int kCommandFd = 3, kAnswerFd = 4, kFailureFd = 5, kCgroupFd = 6, kAbove = 10;

// What the browser's child reports when it could not become the browser.
struct TStartFailure {
    char szStep[64];
    int iErrno;
};

// Everything the guard and the browser's child need, made before the fork:
// after it, in a copy of a process with threads, only system calls.
struct TPrepared {
    std::vector<std::string> stArgs, stEnv, stRemove;
    std::vector<char*> stArgv, stEnvp, stRemoveArgv;
    TBrowserUser stUser;
    rlimit stCpu{}, stData{};
    bool bLimitData = true;
    pid_t iParent = 0;
    std::string stFolder;
};

std::vector<char*> Pointers(std::vector<std::string>& texts) {
    std::vector<char*> pointers;
    for (std::string& t : texts)
        pointers.push_back(t.data());
    pointers.push_back(nullptr);
    return pointers;
}

[[noreturn]] void Fail(const char* step) {
    TStartFailure failure{};
    for (size_t i = 0; step[i] && i + 1 < sizeof(failure.szStep); ++i)
        failure.szStep[i] = step[i];
    failure.iErrno = errno;
    ssize_t ignored = write(kFailureFd, &failure, sizeof(failure));
    (void)ignored;
    _exit(127);
}

// The browser's child: its own process group, default signals, the limits,
// the browser's user for good, then the browser.
[[noreturn]] void RunBrowser(const TPrepared& p, pid_t guard) {
    setpgid(0, 0);
    struct sigaction standard {};
    standard.sa_handler = SIG_DFL;
    for (int s = 1; s < NSIG; ++s)
        sigaction(s, &standard, nullptr);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    const rlimit noCore{0, 0};
    if (setrlimit(RLIMIT_CPU, &p.stCpu) != 0 || setrlimit(RLIMIT_CORE, &noCore) != 0 ||
        (p.bLimitData && setrlimit(RLIMIT_DATA, &p.stData) != 0))
        Fail("setrlimit");
    const TBrowserUser& u = p.stUser;
    if (u.bDropped) {
        // Raw calls: glibc's wrappers would signal threads this copy does not have.
        if (syscall(SYS_setgroups, u.stGroups.size(), u.stGroups.data()) != 0)
            Fail("setgroups");
        if (syscall(SYS_setresgid, u.iGid, u.iGid, u.iGid) != 0)
            Fail("setgid");
        if (syscall(SYS_setresuid, u.iUid, u.iUid, u.iUid) != 0)
            Fail("setuid");
        errno = EPERM;
        if (syscall(SYS_setresuid, 0, 0, 0) == 0 || syscall(SYS_setresgid, 0, 0, 0) == 0 || getuid() != u.iUid ||
            geteuid() != u.iUid || getgid() != u.iGid || getegid() != u.iGid)
            Fail("the browser's user could become root again");
    }
    // Set after the change of user, which clears it.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != guard)
        _exit(127);
    if (chdir(p.stFolder.c_str()) != 0 || access(p.stFolder.c_str(), R_OK | W_OK | X_OK) != 0)
        Fail("the browser's user cannot reach its folder");
    execve(p.stArgv[0], p.stArgv.data(), p.stEnvp.data());
    Fail("exec");
}

// Kills the guard's children until none is left. The guard is their
// subreaper, so a process that left the browser's group (the crash
// handler starts a session of its own) comes back here as an orphan; a
// child not yet reaped keeps its id, so no other process is ever hit.
void KillDescendants() {
    char path[64] = "/proc/self/task/";
    size_t at = std::strlen(path);
    char digits[16];
    size_t n = 0;
    for (pid_t self = getpid(); self > 0; self /= 10)
        digits[n++] = char('0' + self % 10);
    while (n > 0)
        path[at++] = digits[--n];
    std::memcpy(path + at, "/children", 10);
    for (;;) {
        const int fd = open(path, O_RDONLY | O_CLOEXEC);
        if (fd >= 0) {
            char list[4096];
            const ssize_t got = read(fd, list, sizeof(list) - 1);
            close(fd);
            pid_t pid = 0;
            for (ssize_t i = 0; i < std::max<ssize_t>(got, 0) + 1; ++i) {
                if (i < got && list[i] >= '0' && list[i] <= '9') {
                    pid = pid * 10 + (list[i] - '0');
                } else if (pid > 0) {
                    kill(pid, SIGKILL);
                    pid = 0;
                }
            }
        }
        if (waitpid(-1, nullptr, 0) < 0 && errno == ECHILD)
            return;
    }
}

// The guard: a process group of its own that dies with the program, starts
// the browser and, when the browser ends or the program does, kills the
// browser's whole group and every process it left behind, then removes the
// private folder.
[[noreturn]] void RunGuard(const TPrepared& p, int command, int answer, int failure, int cgroup) {
    sigset_t stop;
    sigemptyset(&stop);
    for (int s : {SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGCHLD})
        sigaddset(&stop, s);
    sigprocmask(SIG_BLOCK, &stop, nullptr);
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    // The program may have died before the line above.
    if (getppid() != p.iParent)
        _exit(1);
    setpgid(0, 0);
    const int null = open("/dev/null", O_RDWR);
    for (int fd = 0; fd <= 2; ++fd)
        dup2(null, fd);
    if (dup2(command, kCommandFd) < 0 || dup2(answer, kAnswerFd) < 0 || dup3(failure, kFailureFd, O_CLOEXEC) < 0 ||
        (cgroup >= 0 && dup2(cgroup, kCgroupFd) < 0))
        _exit(1);
    syscall(SYS_close_range, cgroup >= 0 ? kCgroupFd + 1 : kCgroupFd, ~0U, 0);
    // In the cgroup before the browser: all of it is born inside.
    if (cgroup >= 0 && write(kCgroupFd, "0", 1) != 1)
        Fail("joining the browser's cgroup");
    if (cgroup >= 0)
        close(kCgroupFd);
    const pid_t self = getpid();
    const pid_t browser = fork();
    if (browser == 0)
        RunBrowser(p, self);
    if (browser < 0)
        Fail("fork");
    // Also here, so that its group exists before any kill of it.
    setpgid(browser, browser);
    close(kCommandFd);
    close(kAnswerFd);
    close(kFailureFd);
    for (;;) {
        siginfo_t info{};
        const int signal = sigwaitinfo(&stop, &info);
        if (signal < 0)
            continue;
        if (signal != SIGCHLD)
            break;
        // Not reaped yet, so that its group's id cannot be another's when it is killed.
        siginfo_t ended{};
        if (waitid(P_PID, static_cast<id_t>(browser), &ended, WEXITED | WNOHANG | WNOWAIT) == 0 &&
            ended.si_pid == browser)
            break;
    }
    kill(-browser, SIGKILL);
    KillDescendants();
    execve(p.stRemoveArgv[0], p.stRemoveArgv.data(), p.stEnvp.data());
    _exit(1);
}

// The cgroup v2 folder this process is in, when the unified hierarchy is mounted.
std::string OwnCgroupFolder() {
    std::ifstream groups("/proc/self/cgroup");
    std::string line, relative;
    while (std::getline(groups, line))
        if (line.rfind("0::", 0) == 0)
            relative = line.substr(3);
    if (relative.empty())
        return {};
    std::ifstream mounts("/proc/self/mountinfo");
    while (std::getline(mounts, line)) {
        const size_t dash = line.find(" - ");
        if (dash == std::string::npos || line.compare(dash + 3, 8, "cgroup2 ") != 0)
            continue;
        std::istringstream fields(line.substr(0, dash));
        std::string id, parent, device, root, mountPoint;
        fields >> id >> parent >> device >> root >> mountPoint;
        if (root == "/")
            return mountPoint + (relative == "/" ? "" : relative);
    }
    return {};
}

bool WriteSmall(const std::string& path, const std::string& text) {
    const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool written = write(fd, text.data(), text.size()) == ssize_t(text.size());
    close(fd);
    return written;
}

// A child cgroup holding the browser at the memory limit, where this
// process's cgroup already gives its children the memory controller (the
// root cgroup, as root); empty otherwise. Turning the controller on is left
// to whoever runs the machine.
std::string MakeCgroup() {
    const std::string own = OwnCgroupFolder();
    if (own.empty())
        return {};
    static int made = 0;
    const std::string folder = own + "/panora-browser-" + std::to_string(getpid()) + "-" + std::to_string(++made);
    if (mkdir(folder.c_str(), 0700) != 0)
        return {};
    if (!WriteSmall(folder + "/memory.max", std::to_string(kBrowserMemoryMax))) {
        rmdir(folder.c_str());
        return {};
    }
    WriteSmall(folder + "/memory.swap.max", "0");
    return folder;
}

std::string Reason(const char* step, int code) {
    return std::string(step) + ": " + std::strerror(code);
}

} // namespace

bool ResolveBrowserUser(const std::string& setting, TBrowserUser& user, std::string& error) {
    user = TBrowserUser();
    const bool root = geteuid() == 0;
    std::string name = setting;
    if (root && name.empty())
        name = getpwnam(kBrowserUser) ? kBrowserUser : "nobody";
    if (!root) {
        const passwd* own = getpwuid(geteuid());
        if (!name.empty() && (!own || name != own->pw_name)) {
            error = "the browser can run as " + name + " only when panora-cli runs as root";
            return false;
        }
        user.stName = own ? own->pw_name : std::to_string(geteuid());
        user.iUid = geteuid();
        user.iGid = getegid();
        return true;
    }
    const passwd* entry = getpwnam(name.c_str());
    if (!entry) {
        error = "no user " + name + " to run the browser as";
        return false;
    }
    if (entry->pw_uid == 0) {
        error = "the browser never runs as root: name another user with --browser-user";
        return false;
    }
    user.stName = name;
    user.iUid = entry->pw_uid;
    user.iGid = entry->pw_gid;
    user.bDropped = true;
    int count = 32;
    user.stGroups.resize(size_t(count));
    while (getgrouplist(name.c_str(), user.iGid, user.stGroups.data(), &count) < 0)
        user.stGroups.resize(size_t(count));
    user.stGroups.resize(size_t(count));
    return true;
}

bool TPageBrowser::Start(const TBrowserLaunch& launch, std::string& error) {
    Stop();
    TPrepared p;
    if (!ResolveBrowserUser(launch.stUser, p.stUser, error))
        return false;
    const bool root = geteuid() == 0;
    if (root)
        ShowDebugMessageM("Page: the browser runs as %s (uid %u), its sandbox on.\n\r", p.stUser.stName.c_str(),
                          unsigned(p.stUser.iUid));
    const char* tmp = getenv("TMPDIR");
    fstFolder = std::string(tmp && *tmp ? tmp : "/tmp") + "/panora-browser-XXXXXX";
    if (!mkdtemp(fstFolder.data())) {
        error = "cannot make the browser's folder " + fstFolder + ": " + strerror(errno);
        fstFolder.clear();
        return false;
    }
    if (p.stUser.bDropped && chown(fstFolder.c_str(), p.stUser.iUid, p.stUser.iGid) != 0) {
        error = Reason(("cannot give the browser's folder to " + p.stUser.stName).c_str(), errno);
        Stop();
        return false;
    }
    p.stFolder = fstFolder;
    p.iParent = getpid();
    p.stArgs = {launch.stProgram};
    p.stArgs.insert(p.stArgs.end(), launch.stArgs.begin(), launch.stArgs.end());
    p.stArgs.push_back("--user-data-dir=" + fstFolder + "/profile");
    p.stArgs.push_back("--js-flags=--max-old-space-size=" + std::to_string(kV8HeapMb));
    p.stArgs.push_back("--remote-debugging-pipe");
    // Nothing of ours: no tokens, no session bus, no display, no XDG folders.
    p.stEnv = {"PATH=/usr/local/bin:/usr/bin:/bin", "HOME=" + fstFolder, "TMPDIR=" + fstFolder};
    for (const char* name : {"LANG", "LC_ALL", "TZ"})
        if (const char* value = getenv(name))
            p.stEnv.push_back(std::string(name) + "=" + value);
    p.stRemove = {"/bin/rm", "-rf", "--", fstFolder};
    p.stArgv = Pointers(p.stArgs);
    p.stEnvp = Pointers(p.stEnv);
    p.stRemoveArgv = Pointers(p.stRemove);
    // Each process's own CPU time: a belt under the render's time-out.
    const rlim_t cpu = rlim_t(launch.iTimeoutMs / 1000 + 10);
    p.stCpu = {cpu, cpu + 5};
    fstCgroup = root ? MakeCgroup() : std::string();
    p.bLimitData = fstCgroup.empty();
    p.stData = {rlim_t(kBrowserMemoryMax), rlim_t(kBrowserMemoryMax)};
    ShowDebugMessageM("Page: the browser's memory is held to %lld MB %s.\n\r", kBrowserMemoryMax >> 20,
                      fstCgroup.empty() ? "for each process (RLIMIT_DATA)" : ("in all, in " + fstCgroup).c_str());

    // The pipes, and the ends the guard takes, above the numbers it places them at.
    int toBrowser[2] = {-1, -1}, fromBrowser[2] = {-1, -1}, failure[2] = {-1, -1};
    int cgroupProcs = -1;
    const auto closeAll = [&] {
        for (int* fd :
             {&toBrowser[0], &toBrowser[1], &fromBrowser[0], &fromBrowser[1], &failure[0], &failure[1], &cgroupProcs})
            if (*fd >= 0) {
                close(*fd);
                *fd = -1;
            }
    };
    const auto highPipe = [](int fds[2]) {
        int low[2];
        if (pipe2(low, O_CLOEXEC) != 0)
            return false;
        fds[0] = fcntl(low[0], F_DUPFD_CLOEXEC, kAbove);
        fds[1] = fcntl(low[1], F_DUPFD_CLOEXEC, kAbove);
        close(low[0]);
        close(low[1]);
        return fds[0] >= 0 && fds[1] >= 0;
    };
    if (!highPipe(toBrowser) || !highPipe(fromBrowser) || !highPipe(failure)) {
        error = Reason("cannot make the browser's pipes", errno);
        closeAll();
        Stop();
        return false;
    }
    if (!fstCgroup.empty()) {
        const int fd = open((fstCgroup + "/cgroup.procs").c_str(), O_WRONLY | O_CLOEXEC);
        cgroupProcs = fd >= 0 ? fcntl(fd, F_DUPFD_CLOEXEC, kAbove) : -1;
        if (fd >= 0)
            close(fd);
    }
    // The guard's parent-death signal follows the thread that forks it: the
    // render's, which waits in Stop() for the guard to end.
    const pid_t guard = fork();
    if (guard == 0)
        RunGuard(p, toBrowser[0], fromBrowser[1], failure[1], cgroupProcs);
    if (guard < 0) {
        error = Reason("cannot start the browser's guard", errno);
        closeAll();
        Stop();
        return false;
    }
    // Also here, so that a kill of the group never comes before the guard made it.
    setpgid(guard, guard);
    fiGuard = guard;
    fiCommand = toBrowser[1];
    fiAnswer = fromBrowser[0];
    toBrowser[1] = fromBrowser[0] = -1;
    const int failureRead = failure[0];
    failure[0] = -1;
    closeAll();
    // The report of a child that could not become the browser; none when it started.
    TStartFailure report{};
    size_t got = 0;
    pollfd wait{failureRead, POLLIN, 0};
    while (got < sizeof(report) && poll(&wait, 1, std::max(1000, launch.iTimeoutMs)) > 0) {
        const ssize_t n = read(failureRead, reinterpret_cast<char*>(&report) + got, sizeof(report) - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        got += size_t(n);
    }
    close(failureRead);
    if (got == sizeof(report)) {
        report.szStep[sizeof(report.szStep) - 1] = '\0';
        error =
            "cannot start " + launch.stProgram + " as " + p.stUser.stName + ": " + Reason(report.szStep, report.iErrno);
        Stop();
        return false;
    }
    return true;
}

void TPageBrowser::Stop() {
    for (int* fd : {&fiCommand, &fiAnswer})
        if (*fd >= 0) {
            close(*fd);
            *fd = -1;
        }
    if (!fstCgroup.empty())
        WriteSmall(fstCgroup + "/cgroup.kill", "1");
    if (fiGuard > 0) {
        // The guard kills the browser's group and removes the folder; one
        // that does not end in time is killed itself, and the browser with it
        // by its parent-death signal.
        kill(fiGuard, SIGTERM);
        const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, fiGuard, 0));
        pollfd ended{pidfd, POLLIN, 0};
        int ready = -1;
        while (pidfd >= 0 && (ready = poll(&ended, 1, 2000)) < 0 && errno == EINTR) {
        }
        if (ready <= 0)
            kill(fiGuard, SIGKILL);
        if (pidfd >= 0)
            close(pidfd);
        while (waitpid(fiGuard, nullptr, 0) < 0 && errno == EINTR) {
        }
        fiGuard = -1;
    }
    if (!fstFolder.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(fstFolder, ignored);
        fstFolder.clear();
    }
    if (!fstCgroup.empty()) {
        // Empty once the last of its processes is gone, which takes a moment after a kill.
        for (int i = 0; i < 200 && rmdir(fstCgroup.c_str()) != 0 && errno == EBUSY; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        fstCgroup.clear();
    }
}

} // namespace panora
