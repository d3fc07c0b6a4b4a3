// The command line of panora-cli: any words, split at NUL bytes and newlines.
#include "panora/cli/Cliargs.h"

#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<std::string> words{"panora-cli"};
    std::string word;
    for (size_t i = 0; i < size && words.size() < 64; ++i) {
        const char c = static_cast<char>(data[i]);
        if (c == '\0' || c == '\n') {
            words.push_back(word);
            word.clear();
        } else {
            word += c;
        }
    }
    if (!word.empty())
        words.push_back(word);
    std::vector<char*> argv;
    argv.reserve(words.size() + 1);
    for (std::string& w : words)
        argv.push_back(w.data());
    argv.push_back(nullptr);
    panora::cli::Options options;
    const int result = panora::cli::parse(static_cast<int>(words.size()), argv.data(), options);
    if (result != 0 && result != -1 && result != panora::cli::kExitUsage)
        __builtin_trap(); // a command line is right, help, or wrong
    return 0;
}
