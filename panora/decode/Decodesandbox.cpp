#include "panora/decode/Decodesandbox.h"

#include <seccomp.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

// The sanitizers' runtimes reserve terabytes of shadow memory at start-up,
// and report (reading /proc, starting a tracer thread at exit) through calls
// that no decoder needs. Their builds run without the filter and the address
// space limit; the release and the plain test builds have both.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define PANORA_DECODE_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define PANORA_DECODE_SANITIZED 1
#endif
#endif

namespace panora {

namespace {

bool Fail(std::string& error, const char* step, int code) {
    error = std::string(step) + ": " + std::strerror(code < 0 ? -code : code);
    return false;
}

bool Limit(int resource, uint64_t soft, uint64_t hard, std::string& error, const char* name) {
    const rlimit limit{static_cast<rlim_t>(soft), static_cast<rlim_t>(hard)};
    return setrlimit(resource, &limit) == 0 || Fail(error, name, errno);
}

#ifndef PANORA_DECODE_SANITIZED
// What a decode does after its input is in memory: compute, take and give
// back memory (never executable), write its answer, take locks, exit.
bool InstallFilter(std::string& error) {
    scmp_filter_ctx filter = seccomp_init(SCMP_ACT_KILL_PROCESS);
    if (!filter)
        return Fail(error, "seccomp_init", ENOMEM);
    int rc = 0;
    auto allow = [&](int call) {
        if (rc == 0)
            rc = seccomp_rule_add(filter, SCMP_ACT_ALLOW, call, 0);
    };
    for (int call :
         {SCMP_SYS(write), SCMP_SYS(writev), SCMP_SYS(brk), SCMP_SYS(munmap), SCMP_SYS(mremap), SCMP_SYS(madvise),
          SCMP_SYS(futex), SCMP_SYS(sched_yield), SCMP_SYS(clock_gettime), SCMP_SYS(gettimeofday), SCMP_SYS(getpid),
          SCMP_SYS(gettid), SCMP_SYS(rt_sigprocmask), SCMP_SYS(rt_sigreturn), SCMP_SYS(exit), SCMP_SYS(exit_group)})
        allow(call);
    // The TIFF reader sizes its buffers by the machine's memory (sysinfo);
    // the first thread sets up a signal of the C library (rt_sigaction).
    allow(SCMP_SYS(sysinfo));
    allow(SCMP_SYS(rt_sigaction));
    // Memory, but no code: a decoder that is made to write code cannot run it.
    for (int call : {SCMP_SYS(mmap), SCMP_SYS(mprotect)})
        if (rc == 0)
            rc = seccomp_rule_add(filter, SCMP_ACT_ALLOW, call, 1, SCMP_A2(SCMP_CMP_MASKED_EQ, PROT_EXEC, 0));
    // abort() signals itself, and only itself.
    if (rc == 0)
        rc = seccomp_rule_add(filter, SCMP_ACT_ALLOW, SCMP_SYS(tgkill), 1,
                              scmp_arg_cmp{0, SCMP_CMP_EQ, static_cast<scmp_datum_t>(getpid()), 0});
    // A thread that cannot start leaves its share to the caller (the library's
    // resizer does); clone3 first answers "not here" so that the C library
    // falls back to clone.
    if (rc == 0)
        rc = seccomp_rule_add(filter, SCMP_ACT_ERRNO(EPERM), SCMP_SYS(clone), 0);
    if (rc == 0)
        rc = seccomp_rule_add(filter, SCMP_ACT_ERRNO(ENOSYS), SCMP_SYS(clone3), 0);
    if (rc == 0)
        rc = seccomp_load(filter);
    seccomp_release(filter);
    return rc == 0 || Fail(error, "seccomp", rc);
}
#endif

} // namespace

bool DecodeSandboxFilters() {
#ifdef PANORA_DECODE_SANITIZED
    return false;
#else
    return true;
#endif
}

bool EnterDecodeSandbox(const TSandboxLimits& limits, std::string& error) {
    if (!Limit(RLIMIT_CORE, 0, 0, error, "RLIMIT_CORE") ||
        !Limit(RLIMIT_CPU, limits.u32CpuSeconds, limits.u32CpuSeconds + 1, error, "RLIMIT_CPU") ||
        !Limit(RLIMIT_FSIZE, limits.u64OutputBytes, limits.u64OutputBytes, error, "RLIMIT_FSIZE"))
        return false;
#ifndef PANORA_DECODE_SANITIZED
    if (!Limit(RLIMIT_AS, limits.u64AddressSpace, limits.u64AddressSpace, error, "RLIMIT_AS"))
        return false;
#endif
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0)
        return Fail(error, "PR_SET_NO_NEW_PRIVS", errno);
#ifdef PANORA_DECODE_SANITIZED
    return true;
#else
    return InstallFilter(error);
#endif
}

} // namespace panora
