/*
 * Tests for regular files and replaces a file's contents through a temporary sibling, so that a
 * failure before the rename leaves the target untouched.
 */
#include "platform/Platform.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>

namespace platform {

bool regularFileExists(const std::string& path) {
    struct stat info {};
    // stat follows symbolic links, so a link to a regular file counts too.
    return !path.empty() && stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

bool writeFileAtomically(const std::string& path, std::string_view bytes, unsigned mode, bool durable) {
    // A name of its own beside the file: two writers never share one.
    static std::atomic<unsigned> counter{0};
    std::string temp;
    int fd = -1;
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
        temp = path + ".tmp" + std::to_string(getpid()) + "-" + std::to_string(counter++);
        fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
        // Only a name already taken earns another try, with the next counter value.
        if (fd < 0 && errno != EEXIST)
            return false;
    }
    if (fd < 0)
        return false;
    struct stat st {};
    // The umask trims the mode given to open but not fchmod's, so an existing file's permission
    // bits carry over exactly.
    if (stat(path.c_str(), &st) == 0)
        fchmod(fd, st.st_mode & 07777);
    bool ok = true;
    for (size_t done = 0; ok && done < bytes.size();) {
        const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        // A short write goes on from `done`: 4 of 10 bytes written leaves 6 for the next pass.
        ok = n > 0 || (n < 0 && errno == EINTR);
        done += n > 0 ? static_cast<size_t>(n) : 0;
    }
    ok = ok && (!durable || fsync(fd) == 0);
    // Saved now, since close and unlink may overwrite errno.
    int cause = ok ? 0 : errno;
    if (close(fd) != 0 && ok)
        ok = false, cause = errno;
    if (ok && rename(temp.c_str(), path.c_str()) != 0)
        ok = false, cause = errno;
    if (!ok) {
        unlink(temp.c_str());
        errno = cause ? cause : EIO; // the caller names the cause (a full disk, a read-only one)
        return false;
    }
    return true;
}

} // namespace platform
