/*
 * Runs a loop that does one piece of work per pass and publishes a fresh status document around
 * it. Requests hand in jobs through the queue and read the last document under the mutex, so a
 * status request does not wait for the job in progress. The mutex also pairs the stop flag and the
 * queue check with the condition variable, so that no wake-up is lost.
 */
#include "panora/remote/Threadrunner.h"

#include "panora/ProjectTools/EPD/Sandboxdecode.h"
#include "panora/remote/Status.h"

#include <algorithm>

namespace panora::remote {

namespace {
// Temperatures and panels that went away show in the status without a request.
constexpr std::chrono::seconds kRepublish{60};
} // namespace

ThreadRunner::ThreadRunner(TPanora& wall, TWallService& service) : wall_(wall), service_(service) {
    // Published before the thread exists: status() has a document from the start, and the wall is
    // not used from two threads at once.
    publish(nullptr);
    thread_ = std::thread([this] { loop(); });
}

ThreadRunner::~ThreadRunner() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Set under the lock, so the loop cannot miss it between its check and its wait.
        stopping_ = true;
    }
    wake_.notify_all();
    // A picture still decoding is not waited for.
    CancelSandboxedDecodes();
    thread_.join();
    jobs_.close("the wall is stopping");
}

bool ThreadRunner::submit(std::shared_ptr<Job> job, size_t limit) {
    if (!jobs_.push(std::move(job), limit))
        return false;
    // Under the lock: the thread is either before its look at the queue or waiting.
    { std::lock_guard<std::mutex> lock(mutex_); }
    wake_.notify_all();
    return true;
}

QJsonObject ThreadRunner::status() {
    std::lock_guard<std::mutex> lock(mutex_);
    return liveStatus(status_, started_, jobs_);
}

void ThreadRunner::loop() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stopping_) {
        // The work runs unlocked: publish() takes this same non-recursive mutex, and status() must
        // be answered while a job runs.
        lock.unlock();
        const auto now = Clock::now();
        // The order is the priority: queued jobs, then a due show step, then cleaning, then the
        // periodic refresh.
        if (std::shared_ptr<Job> job = jobs_.take()) {
            publish(JobName(job->kind));
            const TJobAnswer answer = service_.Run(*job);
            // The idle state is published before the job is finished, so a client that asks right
            // after its answer sees the result.
            publish(nullptr);
            job->finish(answer);
        } else if (service_.Due(now)) {
            service_.Tick();
            publish(nullptr);
        } else if (service_.CleanDue()) {
            service_.Clean();
            publish(nullptr);
        } else if (now - published_ >= kRepublish) {
            publish(nullptr);
        } else {
            lock.lock();
            const auto until = service_.NextWake();
            // The queue is looked at again under the lock, since a job may have arrived after
            // take(). The wait ends within a second of `now` even when NextWake() is later; an
            // early wake only costs another pass.
            if (!stopping_ && jobs_.size() == 0)
                wake_.wait_until(lock, std::min(until, now + std::chrono::seconds(1)));
            continue;
        }
        lock.lock();
    }
}

void ThreadRunner::publish(const char* job) {
    published_ = Clock::now();
    // Built outside the lock because it reads the panels; only the assignment below holds up
    // status().
    const QJsonObject document = statusDocument(panelsStatus(wall_, true), service_.Facts(), job);
    std::lock_guard<std::mutex> lock(mutex_);
    status_ = document;
}

} // namespace panora::remote
