/*
 * Jobs pass between threads first in, first out, with one mutex guarding both the deque and the
 * closed flag.
 */
#include "panora/remote/Jobqueue.h"

namespace panora::remote {

bool JobQueue::push(std::shared_ptr<Job> job, size_t limit) {
    std::lock_guard<std::mutex> lock(mutex_);
    // A refused job is not finished here, so its caller must answer it; limit 0 refuses every job.
    if (closed_ || jobs_.size() >= limit)
        return false;
    jobs_.push_back(std::move(job));
    return true;
}

std::shared_ptr<Job> JobQueue::take() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (jobs_.empty())
        return nullptr;
    std::shared_ptr<Job> job = std::move(jobs_.front());
    jobs_.pop_front();
    return job;
}

size_t JobQueue::size() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return jobs_.size();
}

void JobQueue::close(const std::string& why) {
    std::deque<std::shared_ptr<Job>> left;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        closed_ = true;
        left.swap(jobs_);
    }
    // Runs after the lock is released, since an onDone that called back into the queue would
    // deadlock on mutex_.
    for (const std::shared_ptr<Job>& job : left)
        job->finish({503, why});
}

} // namespace panora::remote
