// A job of the wall's, as a request brought it, and the answer it waits for.
#pragma once

#include "panora/ProjectTools/EPD/Wallservice.h"

#include <functional>
#include <future>
#include <utility>

namespace panora::remote {

using panora::OpenFile;

struct Job : TWallJob {
    std::promise<TJobAnswer> done;
    std::function<void()> onDone; // told on the runner's thread once done is set
    void finish(TJobAnswer answer) {
        done.set_value(std::move(answer));
        if (onDone)
            onDone();
    }
};

} // namespace panora::remote
