/*
 * Carries out the checks and bookkeeping that remote requests need around a wall. A request's path
 * becomes an open descriptor through the folder checks, its look fields become settings, and its
 * job waits in a mutex-guarded queue until a runner takes it. The runner's work can go through a
 * wrapper that holds the panel update until a shared time, and the panels and facts it gathers are
 * turned into a JSON status. Files travel as descriptors rather than names, so a later rename or
 * changed link does not alter what was checked.
 */
#include "panora/remote/Remoteapi.h"

#include "panora/ProjectTools/EPD/Panora.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

namespace fs = std::filesystem;

namespace panora::remote {

bool isLoopback(const std::string& address) {
    unsigned char a[16];
    if (inet_pton(AF_INET, address.c_str(), a) == 1)
        return a[0] == 127;
    if (inet_pton(AF_INET6, address.c_str(), a) != 1)
        return false;
    static const unsigned char kLoopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    static const unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    return memcmp(a, kLoopback, 16) == 0 || (memcmp(a, kMapped, 12) == 0 && a[12] == 127);
}

bool tokenMatches(const std::string& token, const std::string& authorization) {
    static const std::string kScheme = "Bearer ";
    // An empty token matches nothing, or a bare scheme would pass. Equal lengths also keep the
    // index in the loop below within both strings.
    if (token.empty() || authorization.size() != kScheme.size() + token.size() ||
        authorization.compare(0, kScheme.size(), kScheme) != 0)
        return false;
    // Differing bits are gathered by OR and looked at after the last byte; returning at the first
    // mismatch would tie the time to its position.
    unsigned char differ = 0;
    for (size_t i = 0; i < token.size(); ++i)
        differ |= static_cast<unsigned char>(token[i] ^ authorization[kScheme.size() + i]);
    return differ == 0;
}

bool readTokenFile(const std::string& path, std::string& token, std::string& error) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        error = "cannot read the token file " + path;
        return false;
    }
    // One group or other permission bit is enough to refuse: 0640 & 077 leaves 040, while 0600 and
    // 0400 leave 0.
    if (st.st_mode & 077) {
        error = "the token file " + path + " may be read by others; chmod 600 " + path;
        return false;
    }
    std::ifstream in(path);
    std::getline(in, token);
    // Only the first line is the token. The CR of a Windows line end and trailing blanks go before
    // the length is measured, so padding cannot make up the 16 characters.
    while (!token.empty() && (token.back() == '\r' || token.back() == ' ' || token.back() == '\t'))
        token.pop_back();
    if (token.size() < 16) {
        error = "the token in " + path + " is shorter than 16 characters";
        return false;
    }
    return true;
}

namespace {

// Compares whole components, so "a/../b" is caught while "a..b" passes.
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
int openBeneath(int dir, const std::string& relative) {
    // O_NONBLOCK keeps the open from hanging on a FIFO that has no writer; openAllowed then
    // refuses it by its type.
    constexpr int kFlags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
#ifdef SYS_openat2
    open_how how{};
    how.flags = kFlags;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    const long fd = syscall(SYS_openat2, dir, relative.c_str(), &how, sizeof(how));
    // EPERM is treated like a missing call, since a sandbox's system call filter may answer that
    // way. Other errors are real refusals and must not get a second try through the walk.
    if (fd >= 0 || (errno != ENOSYS && errno != EPERM))
        return static_cast<int>(fd);
#endif
    // Kernels without openat2: a walk that follows no link at all.
    if (hasDotDot(relative))
        return errno = EXDEV, -1;
    // The walk closes each directory as it leaves it, so it starts from a duplicate and `dir`
    // stays the caller's. For "a/b.png" it opens "a" as an O_PATH directory, then "b.png" for
    // reading relative to that; a failed step makes `at` negative and ends the loop.
    int at = dup(dir);
    for (size_t start = 0; at >= 0;) {
        const size_t slash = relative.find('/', start);
        const std::string part = relative.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        const bool last = slash == std::string::npos;
        const int flags = last ? kFlags | O_NOFOLLOW : O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
        const int next = part.empty() || part == "." ? dup(at) : openat(at, part.c_str(), flags);
        close(at);
        if (last)
            return next;
        at = next;
        start = slash + 1;
    }
    return -1;
}

} // namespace

OpenFile::~OpenFile() {
    if (fd_ >= 0)
        close(fd_);
}

// Tries the folders in order and settles on the first in which the path opens, even if what opens
// is not a regular file (422). A folder that fails is passed over, and when none is left the
// preset 403 and its reason stand, the same for a missing file as for one outside.
Opened openAllowed(const std::string& path, const std::vector<std::string>& folders) {
    Opened opened;
    opened.reason = "the path is not in an allowed folder, or is missing";
    // A NUL inside the string would end the path early in the system calls, which would then open
    // something other than what was compared here.
    if (path.empty() || path.find('\0') != std::string::npos)
        return opened;
    for (const std::string& folder : folders) {
        // The folder as the operator named it, or as it really is; an absolute path must lie beneath it.
        std::string relative;
        for (std::string base : {folder, std::string()}) {
            if (base.empty()) {
                char* real = realpath(folder.c_str(), nullptr);
                if (!real)
                    break;
                base = real;
                free(real);
            }
            while (base.size() > 1 && base.back() == '/')
                base.pop_back();
            if (path[0] != '/') {
                relative = path;
                break;
            }
            // The character after the base must be a slash: with base "/srv/pics",
            // "/srv/pics/a.png" leaves "a.png", but "/srv/pics2/a.png" has '2' there and is no
            // match.
            if (path.size() > base.size() + 1 && path.compare(0, base.size(), base) == 0 &&
                (path[base.size()] == '/' || base == "/")) {
                relative = path.substr(base == "/" ? 1 : base.size() + 1);
                break;
            }
        }
        if (relative.empty())
            continue;
        const int dir = open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (dir < 0)
            continue;
        const int fd = openBeneath(dir, relative);
        close(dir);
        if (fd < 0)
            continue;
        // The descriptor has its owner from here on, so the early return below closes it too.
        // fstat then judges the opened file itself, not whatever the path names by now.
        auto file = std::make_shared<const OpenFile>(fd);
        struct stat st {};
        if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
            opened.status = 422;
            opened.reason = "the path is not a regular file";
            return opened;
        }
        opened.status = 200;
        opened.reason.clear();
        opened.name = path[0] == '/' ? path : (fs::path(folder) / path).lexically_normal().string();
        opened.file = std::move(file);
        return opened;
    }
    return opened;
}

// The fallback name is appended directly to `folder`, which therefore has to end in a slash. Reads
// and writes share one descriptor and its file offset.
std::shared_ptr<const OpenFile> openUpload(const std::string& folder) {
    int fd = open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd < 0) {
        // A file system without unnamed files: a named one, gone at once.
        std::string name = folder + "upload-XXXXXX";
        fd = mkostemp(name.data(), O_CLOEXEC);
        if (fd >= 0)
            unlink(name.c_str());
    }
    return fd < 0 ? nullptr : std::make_shared<const OpenFile>(fd);
}

bool looksLikePicture(const std::string& h) {
    // Lengths are passed explicitly because the TIFF marks contain a NUL. A head too short for a
    // mark simply does not match; WebP needs 12 bytes, as its second mark sits at offset 8.
    auto starts = [&](const char* magic, size_t n, size_t at = 0) {
        return h.size() >= at + n && h.compare(at, n, magic, n) == 0;
    };
    return starts("\xFF\xD8\xFF", 3) || starts("\x89PNG\r\n\x1A\n", 8) || starts("BM", 2) || starts("GIF87a", 6) ||
           starts("GIF89a", 6) || starts("II*\0", 4) || starts("MM\0*", 4) ||
           (starts("RIFF", 4) && starts("WEBP", 4, 8));
}

// Absent fields leave `look` as it was. The first bad field ends the loop, with the fields before
// it already set, so a caller should drop `look` when an error comes back.
std::string readLook(const QJsonObject& request, TPictureLook& look) {
    static const char* const kFields[] = {"fit",      "dither",  "gamma",      "brightness",
                                          "contrast", "sharpen", "serpentine", "auto-levels"};
    for (const char* field : kFields) {
        const QJsonValue v = request.value(field);
        if (v.isUndefined())
            continue;
        const std::string text = v.isBool()     ? (v.toBool() ? "true" : "false")
                                 : v.isDouble() ? QString::number(v.toDouble()).toStdString()
                                                : v.toString().toStdString();
        const std::string error = SetLookField(look, field, text);
        if (!error.empty())
            return error;
    }
    return "";
}

// The ID is put into topics such as panora/ID/cmd/#, so '/', '+' and '#' would change their
// meaning, and "all" would collide with the topic shared by every wall.
bool validWallId(const std::string& id) {
    return !id.empty() && id != "all" &&
           id.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_-") ==
               std::string::npos;
}

const char* jobName(Job::Kind kind) {
    // Indexed by the enum's value, so the names must stay in the order of Job::Kind, and a new
    // kind needs its name at the same place.
    static const char* const kNames[] = {"show",  "next",    "previous", "pause",       "resume",
                                         "blank", "refresh", "identify", "wall-picture"};
    return kNames[kind];
}

QJsonArray panelsStatus(TPanora& wall, bool ask) {
    QJsonArray panels;
    if (ask)
        wall.APIGetTemperature();
    for (int i = 0; i < wall.GetEPDNodeCount(); ++i) {
        TEPDNodeData* n = wall.APIGetEPDNodeData(i);
        const _TRSP_EPD_SYSTEM_INFO_DATA* info = n ? n->GetSystemInfoData() : nullptr;
        // Nodes without system information are left out, so a position in the array is not
        // necessarily the node's index.
        if (!info)
            continue;
        QJsonObject p;
        p["id"] = static_cast<qint64>(static_cast<int32_t>(n->PanelId()));
        p["device"] = QString::fromStdString(n->DriveName());
        p["online"] = n->GetPortIsReady();
        p["width"] = static_cast<qint64>(info->u32Width);
        p["height"] = static_cast<qint64>(info->u32Height);
        p["temperature"] = n->Temperature();
        p["lastShowOk"] = n->LastShowOk();
        panels.append(p);
    }
    return panels;
}

// Empty texts and an absent job become JSON null, while a negative nextChangeIn leaves its key out
// altogether.
QJsonObject statusDocument(const QJsonArray& panels, const StatusFacts& f) {
    auto text = [](const std::string& s) { return s.empty() ? QJsonValue() : QJsonValue(QString::fromStdString(s)); };
    QJsonObject s;
    s["version"] = PANORA_VERSION;
    s["panels"] = panels;
    s["shown"] = text(f.shown);
    QJsonObject show;
    show["list"] = text(f.list);
    show["state"] = QString::fromStdString(f.showState);
    show["count"] = static_cast<qint64>(f.count);
    show["index"] = static_cast<qint64>(f.index);
    if (f.nextChangeIn >= 0)
        show["nextChangeIn"] = f.nextChangeIn;
    s["slideShow"] = show;
    s["job"] = f.job ? QJsonValue(f.job) : QJsonValue();
    s["lastError"] = text(f.lastError);
    return s;
}

// Works on its own copy of the document. The steady clock keeps the uptime right when the system
// time is set.
QJsonObject liveStatus(QJsonObject published, std::chrono::steady_clock::time_point started, const JobQueue& jobs) {
    published["uptime"] = static_cast<qint64>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started).count());
    published["queued"] = static_cast<qint64>(jobs.size());
    return published;
}

std::pair<int, std::string> runAtUpdateTime(TPanora& wall, const Job& job,
                                            const std::function<std::pair<int, std::string>()>& run,
                                            const std::function<void(UpdateTime)>& wait) {
    // A look asked for with a picture holds for that picture only.
    std::optional<TLookHold> look;
    // Declared outside the branch so that the hold lasts until `run` has returned; being declared
    // before `held`, it is released after the sync settings are back.
    if (job.kind == Job::Show && !job.look.Empty())
        look.emplace(wall, job.look);
    if (!job.updateAt)
        return run();
    // Every wall loads its panels, then holds the update back until the shared time.
    struct Held {
        // The old values are copied when `held` is made, before the lines below change them, and
        // the destructor puts them back even if `run` throws.
        TPanoraSettings& settings;
        const bool syncMode = settings.bFWSyncMode;
        const std::function<void()> before = settings.fnBeforeSyncUpdate;
        ~Held() {
            settings.bFWSyncMode = syncMode;
            settings.fnBeforeSyncUpdate = before;
        }
    } held{wall.Settings()};
    held.settings.bFWSyncMode = true;
    held.settings.fnBeforeSyncUpdate = [at = *job.updateAt, wait] {
        if (wait)
            wait(at);
        else
            std::this_thread::sleep_until(at);
    };
    return run();
}

bool JobQueue::push(std::shared_ptr<Job> job, size_t limit) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Closed and full are tested under the same lock as the insertion, so no job slips in after
    // close() has emptied the queue.
    if (closed_ || jobs_.size() >= limit)
        return false;
    jobs_.push_back(std::move(job));
    return true;
}

// Does not wait: an empty queue gives null. A job taken here is out of close()'s reach, so whoever
// took it must finish it.
std::shared_ptr<Job> JobQueue::take() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (jobs_.empty())
        return nullptr;
    std::shared_ptr<Job> job = std::move(jobs_.front());
    jobs_.pop_front();
    return job;
}

size_t JobQueue::size() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return jobs_.size();
}

void JobQueue::close(const std::string& why) {
    std::deque<std::shared_ptr<Job>> left;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        closed_ = true;
        // The jobs are moved out under the lock but finished after it is released: finish() runs
        // onDone, which would deadlock on this mutex if it asked for size().
        left.swap(jobs_);
    }
    for (const std::shared_ptr<Job>& job : left)
        job->finish({503, why});
}

} // namespace panora::remote
