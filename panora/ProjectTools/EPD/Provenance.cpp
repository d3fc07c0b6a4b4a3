/*
 * Sorts entries into the operator's own and those from outside, and opens each kind in its own
 * way. The facts made by OperatorEntry or OutsideEntry travel with the entry to OpenListed, which
 * opens an operator's path directly and hands an outside one to OpenBeneath. That turns the path
 * into one relative to an allowed folder, and openAt resolves it from the folder's descriptor.
 * Both ways end in checked, which judges the open descriptor instead of the name, so a rename in
 * between cannot swap the file that was tested.
 */
#include "panora/ProjectTools/EPD/Provenance.h"

#include "panora/ProjectTools/EPD/Pagerender.h"
#include "panora/ProjectTools/EPD/Slideshow.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

namespace fs = std::filesystem;

namespace panora {

namespace {

// O_NONBLOCK lets the open of a FIFO without a writer return at once, so that checked can refuse
// it by type; O_NOCTTY keeps a terminal from becoming the process's controlling one.
constexpr int kReadFlags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;

// Compares whole components: "a/../b" is caught, "a..b" is an ordinary name.
bool hasDotDot(const std::string& relative) {
    for (size_t start = 0; start <= relative.size();) {
        const size_t end = std::min(relative.find('/', start), relative.size());
        if (relative.compare(start, end - start, "..") == 0)
            return true;
        start = end + 1;
    }
    return false;
}

// openat2 beneath `dir`: no absolute or escaping link, no /proc magic link.
int openAt(int dir, const std::string& relative) {
#ifdef SYS_openat2
    open_how how{};
    how.flags = kReadFlags;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    const long fd = syscall(SYS_openat2, dir, relative.c_str(), &how, sizeof(how));
    // ENOSYS and EPERM (what a system call filter may answer) mean the call itself is unavailable
    // and lead to the walk below. Other errors, such as a missing file or an escaping link, are
    // the final answer; trying again by another way would blur it.
    if (fd >= 0 || (errno != ENOSYS && errno != EPERM))
        return static_cast<int>(fd);
#endif
    // Kernels without openat2: a walk that follows no link at all.
    if (hasDotDot(relative))
        return errno = EXDEV, -1;
    // A duplicate, because the loop closes `at` at each step while `dir` stays the caller's to
    // close.
    int at = dup(dir);
    for (size_t start = 0; at >= 0;) {
        const size_t slash = relative.find('/', start);
        const std::string part = relative.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        const bool last = slash == std::string::npos;
        // Folders on the way are opened as bare path handles, the last component for reading.
        // O_NOFOLLOW on both makes a link fail at whichever position it stands.
        const int flags = last ? kReadFlags | O_NOFOLLOW : O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
        // An empty part comes from a doubled or trailing slash and stays where it is. "a/"
        // therefore yields the folder a itself, which checked then refuses as no regular file.
        const int next = part.empty() || part == "." ? dup(at) : openat(at, part.c_str(), flags);
        close(at);
        if (last)
            return next;
        at = next;
        start = slash + 1;
    }
    return -1;
}

// Empty when the path cannot be resolved; below takes an empty path or base as no match, so a
// failure here matches nothing.
std::string realPath(const std::string& path) {
    char* real = realpath(path.c_str(), nullptr);
    const std::string text = real ? real : "";
    free(real);
    return text;
}

std::string withoutSlash(std::string folder) {
    while (folder.size() > 1 && folder.back() == '/')
        folder.pop_back();
    return folder;
}

// `path` below `base` (both absolute): the part after it; empty when not below it.
std::string below(const std::string& path, const std::string& base) {
    // Equal paths give empty too: the folder is not beneath itself.
    if (base.empty() || path.size() <= base.size() + 1 || path.compare(0, base.size(), base) != 0)
        return "";
    if (base == "/")
        return path.substr(1);
    // A common prefix is not enough: "/srv/pics2/a.png" starts with "/srv/pics", but the character
    // at index 9 is '2', not a slash.
    return path[base.size()] == '/' ? path.substr(base.size() + 1) : "";
}

// A regular file, or the status that refuses it.
TOpened checked(int fd, std::string name, std::string folder) {
    TOpened opened;
    // The descriptor goes to OpenFile before the test, so the refusal below needs no clean-up of
    // its own.
    auto file = std::make_shared<const OpenFile>(fd);
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        opened.status = 422;
        opened.reason = "the path is not a regular file";
        return opened;
    }
    opened.status = 200;
    opened.name = std::move(name);
    opened.folder = std::move(folder);
    opened.file = std::move(file);
    return opened;
}

} // namespace

TEntryFacts OperatorEntry(const std::string& entry, const std::vector<std::string>& outside) {
    const std::string address = EntryAddress(entry);
    TEntryFacts facts;
    if (address.find("://") != std::string::npos) {
        facts.bPage = IsPageAddress(address);
        return facts;
    }
    // Both spellings are compared. The lexical one catches a link that lies in an outside folder
    // but points elsewhere, the resolved one a link elsewhere that leads into it.
    std::error_code error;
    const std::string lexical = fs::absolute(address, error).lexically_normal().string();
    const std::string real = realPath(address);
    for (const std::string& folder : outside) {
        for (const std::string& base :
             {withoutSlash(fs::absolute(folder, error).lexically_normal().string()), withoutSlash(realPath(folder))}) {
            if (!below(lexical, base).empty() || !below(real, base).empty()) {
                // bPage stays false, so a file from there is a picture whatever its name says.
                facts.eOrigin = TOrigin::Outside;
                facts.stFolder = folder;
                return facts;
            }
        }
    }
    facts.bPage = IsPageAddress(address);
    return facts;
}

TEntryFacts OutsideEntry(const TOutsideEntry& entry) {
    TEntryFacts facts;
    facts.eOrigin = TOrigin::Outside;
    const std::string address = EntryAddress(entry.stEntry);
    facts.bPage = address.rfind("http://", 0) == 0 || address.rfind("https://", 0) == 0;
    facts.stFolder = facts.bPage ? "" : entry.stFolder;
    return facts;
}

TOpened OpenBeneath(const std::string& path, const std::vector<std::string>& folders) {
    TOpened opened;
    opened.reason = "the path is not in an allowed folder, or is missing";
    // c_str() would end at an embedded zero, so the name opened would differ from the one
    // compared.
    if (path.empty() || path.find('\0') != std::string::npos)
        return opened;
    for (const std::string& folder : folders) {
        // The folder as the operator named it, or as it really is; an absolute path must lie beneath it.
        std::string relative = path[0] == '/' ? below(path, withoutSlash(folder)) : path;
        if (relative.empty())
            relative = below(path, withoutSlash(realPath(folder)));
        if (relative.empty())
            continue;
        const int dir = open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (dir < 0)
            continue;
        const int fd = openAt(dir, relative);
        close(dir);
        // A failed open moves on to the next folder, so the first folder where the path opens
        // wins. Once it has opened, checked decides: a directory of that name gives 422 and ends
        // the search.
        if (fd < 0)
            continue;
        return checked(fd, path[0] == '/' ? path : (fs::path(folder) / path).lexically_normal().string(), folder);
    }
    return opened;
}

TOpened OpenListed(const std::string& path, const TEntryFacts& facts) {
    if (facts.eOrigin == TOrigin::Outside) {
        // A listed path is the list's (or the working folder's), never one relative to the folder.
        std::error_code error;
        // OpenBeneath would read a relative path as relative to the folder, hence the absolute
        // form first.
        const std::string absolute = path.empty() || path[0] == '/' ? path : fs::absolute(path, error).string();
        TOpened opened = facts.stFolder.empty() ? TOpened{} : OpenBeneath(absolute, {facts.stFolder});
        if (opened.status == 403)
            opened.reason =
                "cannot open " + path + " beneath " + facts.stFolder + ": it left the folder, or is missing";
        return opened;
    }
    const int fd = open(path.c_str(), kReadFlags);
    if (fd < 0) {
        TOpened opened;
        opened.status = 404;
        opened.reason = "cannot open " + path + ": " + strerror(errno);
        return opened;
    }
    TOpened opened = checked(fd, path, "");
    if (opened.status != 200)
        opened.reason = path + " is not a regular file";
    return opened;
}

} // namespace panora
