// Stands in for panora-decode in the tests: a decoder that crashes, or one
// that never answers.
#include <signal.h>
#include <unistd.h>

// Under AddressSanitizer the crash must still end the process by its signal, as it would without.
extern "C" const char* __asan_default_options() {
    return "handle_segv=0";
}

int main() {
#ifdef DECODE_FAULT_CRASH
    raise(SIGSEGV);
#endif
    for (;;)
        pause();
}
