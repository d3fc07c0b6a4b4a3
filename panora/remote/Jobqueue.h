// The jobs waiting for the wall, up to a bound.
#pragma once

#include "panora/remote/Job.h"

#include <deque>
#include <memory>
#include <mutex>
#include <string>

namespace panora::remote {

// Once closed it takes none, and those still waiting are answered 503, so no
// request is left hanging.
class JobQueue {
public:
    bool push(std::shared_ptr<Job> job, size_t limit);
    std::shared_ptr<Job> take();
    size_t size() const;
    void close(const std::string& why);

private:
    mutable std::mutex mutex_;
    std::deque<std::shared_ptr<Job>> jobs_;
    bool closed_ = false;
};

} // namespace panora::remote
