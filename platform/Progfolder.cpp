#include "platform/Platform.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <mutex>

namespace {
std::mutex gFolderMutex; // guards gOverride
std::string gOverride;
} // namespace

namespace platform {

std::string programFolder() {
    {
        std::lock_guard<std::mutex> lock(gFolderMutex);
        if (!gOverride.empty())
            return gOverride;
    }
    char path[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", path, sizeof(path) - 1);
    if (n <= 0)
        return "./";
    std::string exe(path, static_cast<size_t>(n));
    return exe.substr(0, exe.find_last_of('/') + 1);
}

void setProgramFolderOverride(const std::string& folder) {
    std::lock_guard<std::mutex> lock(gFolderMutex);
    gOverride = folder;
    if (!gOverride.empty() && gOverride.back() != '/')
        gOverride += '/';
}

namespace {

bool isFolder(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool isFile(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Tried by writing, not by permission bits: root passes those on a
// read-only file system too.
bool writable(const std::string& folder) {
    std::string probe = folder + ".panora-XXXXXX";
    const int fd = mkstemp(probe.data());
    if (fd < 0)
        return false;
    close(fd);
    unlink(probe.c_str());
    return true;
}

// mkdir -p; what cannot be made shows when the file is written.
void makeFolders(const std::string& path) {
    for (size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1))
        mkdir(path.substr(0, slash).c_str(), 0700);
}

std::mutex gLayoutMutex; // guards the cache below
std::string gLayoutFolder;
bool gLayoutInstalled = false;

} // namespace

bool installedLayout() {
    const std::string folder = programFolder();
    std::lock_guard<std::mutex> lock(gLayoutMutex);
    if (folder != gLayoutFolder) {
        gLayoutFolder = folder;
        gLayoutInstalled = isFolder(sharedFolder()) || !writable(folder);
    }
    return gLayoutInstalled;
}

std::string sharedFolder() {
    // The program folder's parent, written out: "/usr/bin/" gives "/usr/share/panora/".
    std::string folder = programFolder();
    folder.pop_back();
    const size_t slash = folder.find_last_of('/');
    return (slash == std::string::npos ? std::string("../") : folder.substr(0, slash + 1)) + "share/panora/";
}

std::string userFolder(FileKind kind) {
    if (!installedLayout())
        return programFolder();
    const char* variable = kind == FileKind::Config ? "XDG_CONFIG_HOME" : "XDG_STATE_HOME";
    const char* fallback = kind == FileKind::Config ? "/.config" : "/.local/state";
    const char* value = getenv(variable);
    std::string base;
    if (value && value[0] == '/') // relative values are invalid and ignored
        base = value;
    else {
        // Without HOME (a service, say), the account's own home; never a shared folder.
        const char* home = getenv("HOME");
        const passwd* account = home && *home ? nullptr : getpwuid(getuid());
        base = std::string(home && *home ? home : account && account->pw_dir ? account->pw_dir : "/") + fallback;
    }
    const std::string folder = base + "/panora/";
    makeFolders(folder);
    return folder;
}

std::string configFile(const std::string& name) {
    const std::string user = userFolder(FileKind::Config) + name;
    if (!installedLayout() || isFile(user))
        return user;
    const std::string shipped = sharedFolder() + name;
    return isFile(shipped) ? shipped : user;
}

} // namespace platform
