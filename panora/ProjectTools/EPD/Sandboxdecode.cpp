/*
 * Runs the decoder program on one picture and turns its answer into an image handle or a status
 * with a reason. DecodeInSandbox makes an anonymous memory file for the answer, starts the helper
 * through Spawn, waits in WaitForDecoder, and lets ReadAnswer look at the file only after exit
 * code 0. Decodes in progress stand in gstRunning under gstRunningMutex, which is how
 * CancelSandboxedDecodes reaches them from another thread.
 */
#include "panora/ProjectTools/EPD/Sandboxdecode.h"

#include "panora/ProjectTools/EPD/Openfile.h"

#include "panora/ProjectTools/EPD/Vellinbinding.h"
#include "panora/decode/Decodedpicture.h"

#include "common/Vclbitmap.h"
#include "platform/Platform.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace panora {

namespace {

// The largest answer taken from a decoder: its own budget, 64 megapixels.
constexpr uint64_t kMaxAnswerPixels = uint64_t{64} << 20;

// Lives on the stack of DecodeInSandbox while gstRunning points to it, so it must be off the list
// before that call returns; WaitForDecoder sees to this.
struct TRunningDecode {
    pid_t iPid = -1;
    bool bCancelled = false;
};

std::mutex gstRunningMutex; // guards gstRunning and each entry's bCancelled
std::vector<TRunningDecode*> gstRunning;

TSandboxResult Result(int status, std::string reason) {
    TSandboxResult result;
    result.iStatus = status;
    result.stReason = std::move(reason);
    return result;
}

// Takes the code as an argument because posix_spawn returns its error instead of setting errno.
std::string SystemError(const char* step, int code) {
    return std::string(step) + ": " + std::strerror(code);
}

// Starts the decoder with the picture as its input, the answer file as its
// output, the caller's standard error and nothing else: no other descriptor,
// no environment, default signals.
int Spawn(const std::string& helper, int input, int output, const TSandboxRequest& request, pid_t& pid) {
    std::vector<std::string> args = {helper};
    // Both sides must be set; with one of them 0 the picture is asked for in full.
    if (request.u32MinWidth != 0 && request.u32MinHeight != 0)
        args.insert(args.end(), {"--fit", std::to_string(request.u32MinWidth), std::to_string(request.u32MinHeight)});
    if (request.bGrey)
        args.push_back("--grey");
    // Filled only when `args` is complete: these pointers lead into its strings, and a later
    // push_back could move them.
    std::vector<char*> argv;
    for (std::string& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    char* envp[] = {nullptr};

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
    // The copy made by dup2 does not carry close-on-exec, so 0 and 1 survive the exec although
    // their sources are marked with it.
    posix_spawn_file_actions_adddup2(&actions, input, 0);
    posix_spawn_file_actions_adddup2(&actions, output, 1);
    // Must follow the two dup2 actions, as actions run in the order added and this one closes
    // their sources.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    // An exec keeps ignored signals ignored and blocked ones blocked; both are reset here, and
    // without the flags set below the two sets would have no effect.
    posix_spawnattr_setsigdefault(&attributes, &all);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    const int rc = posix_spawn(&pid, helper.c_str(), &actions, &attributes, argv.data(), envp);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    return rc;
}

// Waits for the decoder to end, killing it at the deadline; reaps it and
// gives its wait status. `running` leaves the list before the reap, so a
// cancel never signals a reused process id.
int WaitForDecoder(TRunningDecode& running, std::chrono::milliseconds deadline, bool& timedOut) {
    const auto end = std::chrono::steady_clock::now() + deadline;
    // Becomes readable when the process ends, so poll wakes at once. Where the call fails the
    // descriptor is -1 and the loop falls back to sleeps of at most 10 ms.
    OpenFile pidfd(static_cast<int>(syscall(SYS_pidfd_open, running.iPid, 0)));
    timedOut = false;
    for (;;) {
        siginfo_t info{};
        // WNOWAIT leaves the ended process unreaped, so its id stays taken until waitpid below.
        // With WNOHANG a call can succeed with nothing to report, which is why si_pid is compared
        // too.
        if (waitid(P_PID, static_cast<id_t>(running.iPid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
            info.si_pid == running.iPid)
            break;
        const auto now = std::chrono::steady_clock::now();
        // The kill is sent once; the loop then goes on until the process is really gone.
        if (now >= end && !timedOut) {
            timedOut = true;
            kill(running.iPid, SIGKILL);
            continue;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - now).count();
        // Less than a millisecond left truncates to 0 and is raised to 1, so the loop does not
        // spin. After the deadline `left` is negative, hence the fixed 10.
        const int wait = timedOut ? 10 : static_cast<int>(std::clamp<long long>(left, 1, 100));
        if (pidfd.fd() >= 0) {
            pollfd p{pidfd.fd(), POLLIN, 0};
            poll(&p, 1, wait);
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(std::min(wait, 10)));
        }
    }
    {
        std::lock_guard<std::mutex> lock(gstRunningMutex);
        gstRunning.erase(std::remove(gstRunning.begin(), gstRunning.end(), &running), gstRunning.end());
    }
    int status = 0;
    while (waitpid(running.iPid, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
}

// The decoder's answer, checked against what was written before it is read.
TSandboxResult ReadAnswer(int output) {
    struct stat info {};
    if (fstat(output, &info) != 0 || static_cast<uint64_t>(info.st_size) < sizeof(TDecodedHeader))
        return Result(422, "the decoder gave no answer");
    const size_t size = static_cast<size_t>(info.st_size);
    void* mapped = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE, output, 0);
    if (mapped == MAP_FAILED)
        return Result(422, SystemError("mmap of the answer", errno));
    // Declared before the bitmap view below and so destroyed after it: the rows stay mapped as
    // long as the view exists.
    std::unique_ptr<void, std::function<void(void*)>> unmap(mapped, [size](void* p) { munmap(p, size); });
    TDecodedHeader header;
    std::memcpy(&header, mapped, sizeof(header));
    // The reason becomes a std::string further down, which would read past the field if the
    // decoder had left it unterminated.
    header.szReason[sizeof(header.szReason) - 1] = '\0';
    if (std::memcmp(header.szMagic, kDecodedMagic, sizeof(kDecodedMagic)) != 0)
        return Result(422, "the decoder's answer is malformed");
    // A refusal carries no picture, so its status and reason pass on before the size checks.
    if (header.u32Status == dsNotAPicture || header.u32Status == dsRefused)
        return Result(static_cast<int>(header.u32Status), header.szReason);
    // Widened to 64 bits so that the products below cannot wrap.
    const uint64_t w = header.u32Width, h = header.u32Height, bits = header.u32BitsPerPixel;
    // The pitch may exceed the bare row by up to 4 bytes of padding: 5 pixels of 24 bits need 15
    // bytes, so 15 to 19 pass. The pixel limit also keeps width, height and pitch within the int
    // that Wrap is given.
    if (header.u32Status != dsPicture || w == 0 || h == 0 || w * h > kMaxAnswerPixels ||
        (bits != 8 && bits != 24 && bits != 32) || header.u32Pitch < w * bits / 8 ||
        header.u32Pitch > w * bits / 8 + 4 || sizeof(header) + header.u32Pitch * h > size)
        return Result(422, "the decoder's answer is malformed");
    uint8_t* rows = static_cast<uint8_t*>(mapped) + sizeof(header);
    TBitmap view = TBitmap::Wrap(rows, static_cast<int>(w), static_cast<int>(h), static_cast<int>(header.u32Pitch),
                                 bits == 8    ? pf8bit
                                 : bits == 24 ? pf24bit
                                              : pf32bit);
    TSandboxResult result = Result(200, "");
    result.hImage = IMGAPICreateImage();
    // On failure the destructor of `result` releases the handle, if there is one.
    if (!result.hImage || !IMGAPIFromBitmap(result.hImage, &view) || IMGAPIGetWidth(result.hImage) != w ||
        IMGAPIGetHeight(result.hImage) != h)
        return Result(500, "no memory for the decoded picture");
    return result;
}

} // namespace

// Take empties the source, so exactly one of the two releases the picture.
TSandboxResult::TSandboxResult(TSandboxResult&& other) noexcept
    : iStatus(other.iStatus), stReason(std::move(other.stReason)), hImage(other.Take()) {}

TSandboxResult::~TSandboxResult() {
    if (hImage)
        IMGAPIReleaseImage(hImage);
}

std::string SandboxDecoderPath() {
    // Joined without a separator: the folder has to end in its slash.
    return platform::programFolder() + "panora-decode";
}

TSandboxResult DecodeInSandbox(int fd, const TSandboxRequest& request) {
    const std::string helper = request.stHelperPath.empty() ? SandboxDecoderPath() : request.stHelperPath;
    // Copies above the standard descriptors, so that placing them as 0 and 1
    // in the decoder never meets one of them.
    OpenFile input(fcntl(fd, F_DUPFD_CLOEXEC, 3));
    // The copy shares its file offset with `fd`, so reads through it move the caller's position as
    // well.
    if (input.fd() < 0)
        return Result(500, SystemError("picture descriptor", errno));
    OpenFile answer(memfd_create("panora-decode-answer", MFD_CLOEXEC));
    // memfd_create may return 0, 1 or 2 when the program runs with a standard descriptor closed,
    // hence a second copy here too.
    OpenFile output(answer.fd() >= 0 ? fcntl(answer.fd(), F_DUPFD_CLOEXEC, 3) : -1);
    if (output.fd() < 0)
        return Result(500, SystemError("answer file", errno));

    TRunningDecode running;
    int rc = 0;
    {
        // Registered before it can run, so that a cancel meets every decoder.
        std::lock_guard<std::mutex> lock(gstRunningMutex);
        rc = Spawn(helper, input.fd(), output.fd(), request, running.iPid);
        if (rc == 0)
            gstRunning.push_back(&running);
    }
    if (rc != 0)
        return Result(500, SystemError(("cannot run " + helper).c_str(), rc));
    bool timedOut = false;
    const int status = WaitForDecoder(running, request.stDeadline, timedOut);
    bool cancelled = false;
    {
        std::lock_guard<std::mutex> lock(gstRunningMutex);
        cancelled = running.bCancelled;
    }
    // The order matters: a cancel and a deadline both end the decoder by SIGKILL, so testing the
    // signal first would report either as a decoder that was killed.
    if (cancelled)
        return Result(503, "decoding cancelled");
    if (timedOut)
        return Result(422, "the decoder ran past its " + std::to_string(request.stDeadline.count()) + " ms");
    if (WIFSIGNALED(status)) {
        const int signal = WTERMSIG(status);
        // Gives "SEGV" for a segmentation fault, and null for a signal without a name, whose
        // number is then shown.
        const char* name = sigabbrev_np(signal);
        return Result(422, std::string("the decoder was ended by SIG") + (name ? name : std::to_string(signal)));
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return Result(500, "the decoder failed (exit " + std::to_string(WEXITSTATUS(status)) + ")");
    // fstat and mmap ignore the file offset the decoder left behind, so no rewind is needed.
    return ReadAnswer(output.fd());
}

void CancelSandboxedDecodes() {
    std::lock_guard<std::mutex> lock(gstRunningMutex);
    for (TRunningDecode* running : gstRunning) {
        // A decoder that has ended but is still listed is marked too; its finished answer is
        // dropped and the call gives 503.
        running->bCancelled = true;
        kill(running->iPid, SIGKILL);
    }
}

} // namespace panora
