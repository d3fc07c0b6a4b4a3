// The log sink of the tests: every line the code under test logs, in order.
#pragma once

#include "common/Mytools.h"

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

class LogCapture : public TStrings {
public:
    int Add(const std::string& line) override {
        std::lock_guard<std::mutex> lock(mutex_);
        lines_.push_back(line);
        return static_cast<int>(lines_.size()) - 1;
    }
    int Count() const override {
        std::lock_guard<std::mutex> lock(mutex_);
        return static_cast<int>(lines_.size());
    }
    std::string Get(int index) const override {
        std::lock_guard<std::mutex> lock(mutex_);
        return index >= 0 && index < static_cast<int>(lines_.size()) ? lines_[index] : std::string();
    }
    void Clear() override {
        std::lock_guard<std::mutex> lock(mutex_);
        lines_.clear();
    }
    std::vector<std::string> lines() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return lines_;
    }
    // Lines that contain the given text.
    std::vector<std::string> matching(const std::string& text) const {
        std::vector<std::string> found;
        for (const std::string& line : lines())
            if (line.find(text) != std::string::npos)
                found.push_back(line);
        return found;
    }

private:
    mutable std::mutex mutex_; // guards lines_
    std::vector<std::string> lines_;
};

// The process's log, started once with a LogCapture as its sink.
inline LogCapture& testLog() {
    static LogCapture* capture = [] {
        auto* c = new LogCapture;
        MTInitial(c);
        return c;
    }();
    return *capture;
}
