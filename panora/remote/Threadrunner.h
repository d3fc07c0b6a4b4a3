// The wall service on a thread of its own (panora-cli serve): every call of
// the wall's comes from that thread; requests only queue jobs and read the
// last state it published.
#pragma once

#include "panora/ProjectTools/EPD/Wallservice.h"
#include "panora/remote/Jobqueue.h"
#include "panora/remote/Jobrunner.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace panora::remote {

class ThreadRunner : public JobRunner {
public:
    // From now on only the runner's thread calls `service` and `wall`; both outlive the runner.
    ThreadRunner(TPanora& wall, TWallService& service);
    ~ThreadRunner() override;

    bool submit(std::shared_ptr<Job> job, size_t limit) override;
    QJsonObject status() override;
    void close() override { jobs_.close("the wall is stopping"); }

private:
    void loop();
    void publish(const char* job);

    using Clock = std::chrono::steady_clock;
    TPanora& wall_;
    TWallService& service_;
    const Clock::time_point started_ = Clock::now();
    Clock::time_point published_;
    JobQueue jobs_;
    std::mutex mutex_; // guards what follows, which the requests' threads reach
    std::condition_variable wake_;
    bool stopping_ = false;
    QJsonObject status_;
    std::thread thread_;
};

} // namespace panora::remote
