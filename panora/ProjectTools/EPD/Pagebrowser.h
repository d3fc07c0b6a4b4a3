// The browser that draws a page, confined: never root (as root it runs as a
// user of its own, with its own sandbox on), a private folder for a profile
// and home, an environment of a few fixed names, memory and CPU limits, and a
// guard process that ends every process of it when the render ends or the
// program dies, kill -9 included.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace panora {

// The user the browser runs as when the program is root, unless one is named.
constexpr const char* kBrowserUser = "panora-browser";
// What a page may hold, all of the browser's processes together where a
// cgroup can be made, else each process's data.
constexpr long long kBrowserMemoryMax = 1LL << 30;

struct TBrowserUser {
    std::string stName;
    uid_t iUid = 0;
    gid_t iGid = 0;
    std::vector<gid_t> stGroups;
    bool bDropped = false; // switched to from root
};

// Who the browser runs as: `setting` (or panora-browser, else nobody) when
// the program is root, the program's own user otherwise. False with the
// reason for an unknown user, root itself, or another user without root.
bool ResolveBrowserUser(const std::string& setting, TBrowserUser& user, std::string& error);

struct TBrowserLaunch {
    std::string stProgram;           // the browser
    std::vector<std::string> stArgs; // its options; the profile folder's is added
    std::string stUser;              // see ResolveBrowserUser
    int iTimeoutMs = 30000;          // a CPU-time limit follows from it
};

class TPageBrowser {
public:
    TPageBrowser() = default;
    ~TPageBrowser() { Stop(); }
    TPageBrowser(const TPageBrowser&) = delete;
    TPageBrowser& operator=(const TPageBrowser&) = delete;

    // Starts the browser with --remote-debugging-pipe; false with the reason.
    bool Start(const TBrowserLaunch& launch, std::string& error);
    // The DevTools pipe's ends: commands go to the first, answers come on the second.
    int CommandFd() const { return fiCommand; }
    int AnswerFd() const { return fiAnswer; }
    // The process that ends every process of the browser when it is told to (SIGTERM); -1: none.
    pid_t Guard() const { return fiGuard; }
    // Ends every process of the browser, waits for them and removes the
    // private folder and the cgroup. Returns at once when none runs.
    void Stop();

private:
    pid_t fiGuard = -1;
    int fiCommand = -1, fiAnswer = -1;
    std::string fstFolder, fstCgroup;
};

} // namespace panora
