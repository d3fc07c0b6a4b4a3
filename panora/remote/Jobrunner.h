// What runs the wall's jobs for the remote control: one after another, on
// the thread the front end chose for its wall service.
#pragma once

#include "panora/remote/Job.h"

#include <QJsonObject>

#include <memory>

namespace panora::remote {

class JobRunner {
public:
    virtual ~JobRunner() = default;
    // Queues a job; false when `limit` jobs wait already or the runner is closed.
    virtual bool submit(std::shared_ptr<Job> job, size_t limit) = 0;
    // The status document; callable from any thread.
    virtual QJsonObject status() = 0;
    // Takes no more jobs and answers those waiting; the running one ends as it does.
    virtual void close() = 0;
};

} // namespace panora::remote
