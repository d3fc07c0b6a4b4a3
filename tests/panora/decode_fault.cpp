// Stands in for panora-decode in the tests: a decoder that crashes, or one
// that never answers.
#include <signal.h>
#include <unistd.h>

int main() {
#ifdef DECODE_FAULT_CRASH
    raise(SIGSEGV);
#endif
    for (;;)
        pause();
}
