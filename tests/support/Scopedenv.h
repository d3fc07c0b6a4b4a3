// Sets an environment variable for a scope.
#pragma once

#include <cstdlib>
#include <string>

// Saves the variable's earlier value on construction and restores it on destruction; a variable
// that was unset is unset again, not left empty.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const std::string& value) : name_(name) {
        const char* old = getenv(name);
        had_ = old != nullptr;
        old_ = old ? old : "";
        setenv(name, value.c_str(), 1);
    }
    ~ScopedEnv() {
        if (had_)
            setenv(name_, old_.c_str(), 1);
        else
            unsetenv(name_);
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    // Just the pointer is kept, so the name must outlive this object.
    const char* name_;
    bool had_;
    std::string old_;
};
