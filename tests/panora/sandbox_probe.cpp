// Enters the decoder's sandbox as panora-decode does, then makes one call
// that panora-decode itself never makes: the tests see what the filter does
// with it. The program exits 0 when the call came back.
#include "panora/decode/Decodesandbox.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

int main(int argc, char** argv) {
    const std::string call = argc > 1 ? argv[1] : "";
    std::string error;
    if (!panora::EnterDecodeSandbox(panora::TSandboxLimits{}, error)) {
        fprintf(stderr, "sandbox_probe: %s\n", error.c_str());
        return 3;
    }
    if (call == "write") {
        const char text[] = "written\n";
        return write(1, text, sizeof(text) - 1) == ssize_t(sizeof(text) - 1) ? 0 : 1;
    }
    if (call == "open")
        return open("/etc/hostname", O_RDONLY) >= 0 ? 0 : 1;
    if (call == "socket")
        return socket(AF_INET, SOCK_STREAM, 0) >= 0 ? 0 : 1;
    if (call == "exec") {
        char* const args[] = {const_cast<char*>("/bin/true"), nullptr};
        execv("/bin/true", args);
        return 1;
    }
    if (call == "exec-memory") {
        void* code = mmap(nullptr, 4096, PROT_READ | PROT_EXEC, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        return code != MAP_FAILED ? 0 : 1;
    }
    if (call == "thread") {
        // Refused, not killed: the thread's work runs on the caller instead.
        try {
            std::thread([] {}).join();
            return 1;
        } catch (const std::system_error&) {
            return 0;
        }
    }
    return 2;
}
