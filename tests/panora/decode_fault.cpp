// Stands in for panora-decode in the tests: a decoder that crashes, or one
// that never answers.
#include <signal.h>
#include <unistd.h>

int main() {
#ifdef DECODE_FAULT_CRASH
    // The default action, also where a sanitizer's handler would catch it: the process ends by the signal.
    signal(SIGSEGV, SIG_DFL);
    raise(SIGSEGV);
#endif
    for (;;)
        pause();
}
