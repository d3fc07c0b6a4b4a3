#include "panora/cli/Serve.h"

#include "panora/ProjectTools/EPD/Panora.h"
#include "panora/ProjectTools/EPD/Sandboxdecode.h"
#include "panora/ProjectTools/EPD/Slideshow.h"
#include "panora/ProjectTools/EPD/Virtualwall.h"
#include "panora/remote/Remoteapi.h"
#include "vellin/api/Vellinapis.h"

#include <QCoreApplication>
#include <QJsonObject>
#include <QTimer>

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <thread>

namespace panora::cli {

namespace {

using Clock = std::chrono::steady_clock;
using remote::Job;

volatile sig_atomic_t gServeStop = 0;
void onStop(int) {
    gServeStop = 1;
}

// The wall, driven by one worker thread: every call of the wall's comes from
// it, so requests only queue jobs and read the last state it published.
class WallWorker : public remote::JobRunner {
public:
    WallWorker(TPanora& wall, const Options& o, const ShowStyle& style, const std::map<uint32_t, std::string>& pictures)
        : wall_(wall), o_(o), style_(style), pictures_(pictures), started_(Clock::now()) {
        if (!o.file.empty() && readPlayList(o.file, files_)) {
            playing_ = !files_.empty();
            TSchedule::Parse(o.between, o.days, schedule_, error_);
            error_.clear();
        }
        publish();
        thread_ = std::thread([this] { loop(); });
    }
    ~WallWorker() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_all();
        // A picture still decoding is not waited for.
        CancelSandboxedDecodes();
        thread_.join();
    }

    bool submit(std::shared_ptr<Job> job, size_t limit) override {
        if (!jobs_.push(std::move(job), limit))
            return false;
        // Under the lock: the worker is either before its look at the queue or waiting.
        { std::lock_guard<std::mutex> lock(mutex_); }
        wake_.notify_all();
        return true;
    }

    void close() override { jobs_.close("the wall is stopping"); }

    QJsonObject status() override {
        std::lock_guard<std::mutex> lock(mutex_);
        return remote::liveStatus(status_, started_, jobs_);
    }

private:
    void loop() {
        std::unique_lock<std::mutex> lock(mutex_);
        while (!stopping_) {
            if (std::shared_ptr<Job> job = jobs_.take()) {
                busy_ = true;
                busyWith_ = job->kind;
                lock.unlock();
                publish();
                auto answer = run(*job);
                lock.lock();
                busy_ = false;
                lock.unlock();
                publish();
                job->finish(answer);
                lock.lock();
                continue;
            }
            // The slide show's own steps between requests.
            const auto now = Clock::now();
            if (playing_ && !paused_ && now >= nextChange_) {
                lock.unlock();
                step(+1);
                publish();
                lock.lock();
                continue;
            }
            // Temperatures and panels that went away show in the status without a request.
            if (now - published_ >= kRepublish) {
                lock.unlock();
                publish();
                lock.lock();
                continue;
            }
            const auto until = playing_ && !paused_ ? nextChange_ : now + std::chrono::seconds(1);
            wake_.wait_until(lock, std::min(until, now + std::chrono::seconds(1)));
        }
    }

    bool inSchedule() const {
        const time_t now = time(nullptr);
        std::tm local{};
        localtime_r(&now, &local);
        return schedule_.Shows(local);
    }

    // Shows the list's picture `direction` steps from the current one; outside
    // the schedule the wall is blanked once instead.
    std::pair<int, std::string> step(int direction) {
        nextChange_ = Clock::now() + std::chrono::milliseconds(static_cast<long long>(o_.interval * 1000));
        if (files_.empty())
            return {409, "no play list is running (serve LIST starts one)"};
        if (!inSchedule()) {
            if (!blankForSchedule_) {
                wall_.APIClearFullyScreen(DM_GRAY_256, wall_.APIGetDefaultClearMode());
                wall_.WaitForPanoraReady();
                blankForSchedule_ = true;
                shown_.clear();
                shownPicture_.reset();
            }
            return {409, "outside the slide show's schedule"};
        }
        blankForSchedule_ = false;
        const size_t n = files_.size();
        for (size_t tries = 0; tries < n; ++tries) {
            index_ = hasCurrent_ ? (index_ + n + static_cast<size_t>(direction > 0 ? 1 : n - 1)) % n
                                 : (direction > 0 ? 0 : n - 1);
            hasCurrent_ = true;
            if (send(files_[index_]))
                return {200, ""};
        }
        return {422, "no picture of the play list can be opened"};
    }

    // A picture from outside: decoded away from the wall, from the file opened when it was asked for.
    std::pair<int, std::string> showPicture(const std::shared_ptr<const remote::OpenFile>& picture,
                                            const std::string& name) {
        std::string reason;
        const int status =
            wall_.SendDescriptor(picture->fd(), style_.sameImage, style_.colour, style_.raw, style_.mode, reason);
        if (status != 200) {
            std::lock_guard<std::mutex> lock(mutex_);
            error_ = "cannot show " + name + ": " + reason;
            return {status, reason};
        }
        wall_.WaitForPanoraReady();
        shown_ = name;
        shownPicture_ = picture;
        return {200, ""};
    }

    // A picture of the play list, which is the operator's own.
    bool send(const std::string& file) {
        const bool ok = wall_.SendFile(file, style_.sameImage, style_.colour, style_.raw, style_.mode);
        if (ok) {
            wall_.WaitForPanoraReady();
            char* full = realpath(file.c_str(), nullptr);
            shown_ = full ? full : file;
            free(full);
            shownPicture_.reset();
        } else {
            std::lock_guard<std::mutex> lock(mutex_);
            error_ = "cannot open " + file + " as a picture";
        }
        return ok;
    }

    std::pair<int, std::string> run(Job& job) {
        return remote::runAtUpdateTime(wall_, job, [&] { return runNow(job); });
    }

    std::pair<int, std::string> runNow(Job& job) {
        switch (job.kind) {
        case Job::Show: {
            const auto answer = showPicture(job.picture, job.name);
            if (answer.first == 200)
                paused_ = paused_ || playing_; // a picture of the user's stays until resume
            return answer;
        }
        case Job::Next:
        case Job::Previous:
            return step(job.kind == Job::Next ? +1 : -1);
        case Job::Pause:
            if (!playing_)
                return {409, "no play list is running"};
            paused_ = true;
            return {200, ""};
        case Job::Resume:
            if (!playing_)
                return {409, "no play list is running"};
            paused_ = false;
            nextChange_ = Clock::now();
            return {200, ""};
        case Job::Blank:
            wall_.APIClearFullyScreen(DM_GRAY_256, wall_.APIGetDefaultClearMode(), true);
            wall_.WaitForPanoraReady();
            shown_.clear();
            shownPicture_.reset();
            return {200, ""};
        case Job::Refresh:
            // A picture from outside is read again from what was opened, never by its name.
            if (shownPicture_)
                return showPicture(shownPicture_, shown_);
            if (shown_.empty())
                wall_.APIRefreshUpdate();
            else if (!send(shown_))
                return {422, "cannot show " + shown_ + " again"};
            wall_.WaitForPanoraReady();
            return {200, ""};
        case Job::Identify:
            wall_.IdentifyEPD(style_.mode);
            wall_.WaitForPanoraReady();
            return {200, ""};
        case Job::WallPicture: {
            if (pictures_.empty())
                return {404, "the wall picture is assembled for virtual panels only"};
            std::string error;
            if (!assembleWallPicture(wall_, pictures_, job.file, error))
                return {409, error};
            return {200, ""};
        }
        }
        return {500, "unknown job"};
    }

    // The state that GET /status reads, made on this thread.
    void publish() {
        published_ = Clock::now();
        const QJsonArray panels = remote::panelsStatus(wall_, true);
        std::lock_guard<std::mutex> lock(mutex_);
        remote::StatusFacts f;
        f.shown = shown_;
        f.list = o_.file;
        f.showState = !playing_ ? "off" : paused_ ? "paused" : blankForSchedule_ ? "outside-schedule" : "playing";
        f.count = files_.size();
        f.index = index_;
        if (playing_ && !paused_)
            f.nextChangeIn = std::max<long long>(
                0, std::chrono::duration_cast<std::chrono::seconds>(nextChange_ - Clock::now()).count());
        f.job = busy_ ? remote::jobName(busyWith_) : nullptr;
        f.lastError = error_;
        status_ = remote::statusDocument(panels, f);
    }

    TPanora& wall_;
    const Options& o_;
    const ShowStyle style_;
    const std::map<uint32_t, std::string>& pictures_;
    const Clock::time_point started_;
    TSchedule schedule_;
    std::vector<std::string> files_;
    size_t index_ = 0;
    bool hasCurrent_ = false;
    static constexpr std::chrono::seconds kRepublish{60};
    Clock::time_point published_;
    bool playing_ = false;
    bool blankForSchedule_ = false;
    std::string shown_;
    std::shared_ptr<const remote::OpenFile> shownPicture_; // what shown_ names, when it came from outside
    Clock::time_point nextChange_ = Clock::now();

    // The members above and error_, paused_ belong to the worker thread; the
    // mutex guards what the requests' threads reach.
    std::mutex mutex_;
    std::condition_variable wake_;
    remote::JobQueue jobs_;
    bool stopping_ = false;
    bool busy_ = false;
    Job::Kind busyWith_ = Job::Show;
    bool paused_ = false;
    std::string error_;
    QJsonObject status_;
    std::thread thread_;
};

} // namespace

int runServe(TPanora& wall, const Options& o, const ShowStyle& style, const std::map<uint32_t, std::string>& pictures) {
    for (int signal : {SIGINT, SIGTERM}) {
        struct sigaction action {};
        action.sa_handler = onStop;
        sigemptyset(&action.sa_mask);
        sigaction(signal, &action, nullptr);
    }
    WallWorker worker(wall, o, style, pictures);
    // What the server does, a line each, on standard error beside the other messages.
    remote::Server server(worker, o.remote, [](const std::string& line) {
        fprintf(stderr, "%s\n", line.c_str());
        fflush(stderr);
    });
    std::string error;
    if (!server.start(error)) {
        fprintf(stderr, "panora-cli: %s\n", error.c_str());
        return kExitFailed;
    }
    // The port on standard output: a script (or a test) that asked for port 0 reads it there.
    printf("listening on http://%s:%u/\n", o.remote.listen.c_str(), server.port());
    fflush(stdout);

    QTimer stopper;
    QObject::connect(&stopper, &QTimer::timeout, [] {
        if (gServeStop)
            QCoreApplication::quit();
    });
    stopper.start(100);
    QCoreApplication::exec();
    return kExitDone;
}

} // namespace panora::cli
