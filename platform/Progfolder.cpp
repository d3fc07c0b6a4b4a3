#include "platform/Platform.h"

#include <unistd.h>

#include <climits>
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

} // namespace platform
