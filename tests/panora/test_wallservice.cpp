// The wall's jobs through both runners of the wall service, serve's own
// thread and the window's: the same job in the same state of the wall gives
// the same answer, the same slide-show state and the same panels.
#include "panora/remote/Jobqueue.h"
#include "panora/remote/Threadrunner.h"
#include "tests/panora/WindowFixture.h"

#include "sim/Png.h"

#include <QCoreApplication>
#include <QJsonObject>
#include <QTest>

#include <fcntl.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <numeric>
#include <set>

using namespace panora;
using std::chrono::milliseconds;

namespace {

// A runner as a front end sets it up; `pump` lets the runner's thread work while the test waits.
class Runner {
public:
    virtual ~Runner() = default;
    virtual remote::JobRunner& jobs() = 0;
    virtual void pump() = 0;
    virtual TPlayList& list() = 0;

    TJobAnswer run(TWallJob::Kind kind, std::shared_ptr<const OpenFile> picture = nullptr) {
        auto job = std::make_shared<remote::Job>();
        job->kind = kind;
        job->picture = std::move(picture);
        job->name = "(uploaded picture)";
        job->seconds = 30; // Interval
        job->index = 2;    // Goto: C
        std::future<TJobAnswer> done = job->done.get_future();
        if (!jobs().submit(job, 4))
            return {-1, "not queued"};
        while (done.wait_for(milliseconds(5)) != std::future_status::ready)
            pump();
        return done.get();
    }
    std::string state() { return jobs().status()["slideShow"].toObject()["state"].toString().toStdString(); }
};

// panora-cli serve's: the service on a thread of its own, its list going round.
class ServeRunner : public Runner {
public:
    explicit ServeRunner(const std::vector<std::string>& files) : service_(wall_, list_, hooks()) {
        wall_.ScanDriverList();
        list_.Entries() = files;
        list_.fbRepeat = true;
        service_.Rules().dbInterval = 60;
        runner_ = std::make_unique<remote::ThreadRunner>(wall_, service_);
    }
    ~ServeRunner() override { runner_.reset(); }
    remote::JobRunner& jobs() override { return *runner_; }
    void pump() override { std::this_thread::sleep_for(milliseconds(5)); }
    TPlayList& list() override { return list_; }

private:
    static TWallService::THooks hooks() {
        TWallService::THooks h;
        h.fnStyle = [] { return TSendStyle{}; };
        return h;
    }
    TPanora wall_{4};
    TPlayList list_;
    TWallService service_;
    std::unique_ptr<remote::ThreadRunner> runner_;
};

// The window's: its jobs on the window's thread between the operator's actions.
class WindowRunner : public Runner {
public:
    WindowRunner(TfmMain& window, const std::vector<std::string>& files) : w_(window) {
        w_.BtnScanEPDClick();
        w_.Controls().CmBIntervalTime->setCurrentIndex(6); // 60 s
        w_.Reseting();
        w_.SlideShow()->PlayList().Entries() = files;
        // The window's show goes on after its play position: at the end, its next is the first.
        w_.SlideShow()->PlayList().fu32PlayIndex = files.empty() ? 0 : static_cast<uint32_t>(files.size() - 1);
    }
    remote::JobRunner& jobs() override { return *w_.RemoteJobs(); }
    void pump() override { QCoreApplication::processEvents(QEventLoop::AllEvents, 5); }
    TPlayList& list() override { return w_.SlideShow()->PlayList(); }

private:
    TfmMain& w_;
};

enum State { sEmpty, sListed, sPlaying, sPaused, sBlank };
const char* const kStateNames[] = {"no list, blank", "listed, showing A", "playing, showing B", "paused at B",
                                   "listed, blanked after A"};

struct Row {
    State state;
    TWallJob::Kind job;
    int status;
    int grey;          // the first panel's mean grey after the answer; -1: the show moves on by itself
    const char* after; // the slide show's state after the answer
};

// A = 80, B = 160, C = 240 on the list; D = 40 comes from outside.
const Row kRows[] = {
    {sEmpty, TWallJob::Next, 409, 255, "off"},
    {sEmpty, TWallJob::Previous, 409, 255, "off"},
    {sEmpty, TWallJob::Pause, 409, 255, "off"},
    {sEmpty, TWallJob::Resume, 409, 255, "off"},
    {sEmpty, TWallJob::Refresh, 200, 255, "off"},
    {sEmpty, TWallJob::Show, 200, 40, "off"},
    {sListed, TWallJob::Next, 200, 160, "off"},
    {sListed, TWallJob::Previous, 200, 240, "off"}, // going round
    {sListed, TWallJob::Pause, 200, 80, "off"},
    {sListed, TWallJob::Resume, 200, -1, "playing"},
    {sListed, TWallJob::Blank, 200, 255, "off"},
    {sListed, TWallJob::Refresh, 200, 80, "off"},
    {sListed, TWallJob::Identify, 200, -1, "off"},
    {sListed, TWallJob::Show, 200, 40, "off"},
    {sPlaying, TWallJob::Next, 200, 240, "playing"},
    {sPlaying, TWallJob::Previous, 200, 80, "playing"},
    {sPlaying, TWallJob::Pause, 200, 160, "paused"},
    {sPlaying, TWallJob::Show, 200, 40, "paused"}, // a picture from outside stays until resume
    {sPlaying, TWallJob::Refresh, 200, 160, "playing"},
    {sPlaying, TWallJob::Blank, 200, 255, "playing"},
    {sPaused, TWallJob::Resume, 200, -1, "playing"},
    {sPaused, TWallJob::Next, 200, 240, "paused"},
    {sPaused, TWallJob::Pause, 200, 160, "paused"},
    {sBlank, TWallJob::Refresh, 200, 255, "off"}, // what the wall shows: the blank
    {sBlank, TWallJob::Next, 200, 160, "off"},
    {sEmpty, TWallJob::Goto, 404, 255, "off"},
    {sListed, TWallJob::Goto, 200, 240, "off"},
    {sPlaying, TWallJob::Goto, 200, 240, "playing"},
    {sPaused, TWallJob::Goto, 200, 240, "paused"},
    {sEmpty, TWallJob::Interval, 200, 255, "off"},
    {sPlaying, TWallJob::Interval, 200, 160, "playing"},
};

class WallServiceRunners : public WindowTest {
protected:
    std::string grey(const std::string& name, uint8_t level) {
        std::vector<uint8_t> pixels(64 * 32, level);
        const std::string path = dir_.file(name);
        EXPECT_TRUE(sim::writePng(path, 64, 32, 1, pixels.data()));
        return path;
    }
    int meanGrey() const {
        const std::vector<uint8_t> picture = panels_[0]->picture();
        return picture.empty() ? -1
                               : static_cast<int>(std::accumulate(picture.begin(), picture.end(), 0ll) /
                                                  static_cast<long long>(picture.size()));
    }
    bool waitForGrey(Runner& runner, int level) {
        for (int i = 0; i < 600; ++i) {
            if (std::abs(meanGrey() - level) <= 10)
                return true;
            runner.pump();
        }
        return false;
    }
    // Brings the runner's wall into the state by jobs of its own.
    void reach(Runner& runner, State state) {
        ASSERT_EQ(runner.run(TWallJob::Blank).first, 200);
        if (state == sEmpty)
            return;
        ASSERT_EQ(runner.run(TWallJob::Next).first, 200);
        ASSERT_TRUE(waitForGrey(runner, 80)) << meanGrey();
        if (state == sBlank) {
            ASSERT_EQ(runner.run(TWallJob::Blank).first, 200);
        }
        if (state == sPlaying || state == sPaused) {
            ASSERT_EQ(runner.run(TWallJob::Resume).first, 200);
            ASSERT_TRUE(waitForGrey(runner, 160)) << "the show's first step: " << meanGrey();
        }
        if (state == sPaused) {
            ASSERT_EQ(runner.run(TWallJob::Pause).first, 200);
        }
    }
    void check(Runner& runner, const Row& row) {
        reach(runner, row.state);
        if (HasFatalFailure())
            return;
        std::shared_ptr<const OpenFile> picture;
        if (row.job == TWallJob::Show)
            picture = std::make_shared<const OpenFile>(open(outside_.c_str(), O_RDONLY | O_CLOEXEC));
        const TJobAnswer answer = runner.run(row.job, picture);
        EXPECT_EQ(answer.first, row.status) << answer.second;
        EXPECT_EQ(runner.state(), row.after);
        if (row.grey >= 0) {
            EXPECT_NEAR(meanGrey(), row.grey, 10);
        }
    }

    std::vector<std::shared_ptr<sim::VirtualController>> panels_;
    std::string outside_;
};

} // namespace

TEST_F(WallServiceRunners, EveryJobMeansTheSameThroughServeAndTheWindow) {
    panels_ = attach({0}, 64, 32);
    const std::vector<std::string> files = {grey("a.png", 80), grey("b.png", 160), grey("c.png", 240)};
    outside_ = grey("d.png", 40);
    for (const Row& row : kRows) {
        const std::vector<std::string> list = row.state == sEmpty ? std::vector<std::string>{} : files;
        SCOPED_TRACE(std::string(kStateNames[row.state]) + " x " + JobName(row.job));
        {
            SCOPED_TRACE("serve");
            ServeRunner serve(list);
            check(serve, row);
        }
        {
            SCOPED_TRACE("window");
            TfmMain& w = window();
            w.LoadFromIniFile(writeFile("remote.ini", "[Remote]\nServe=1\nPort=0\n"));
            ASSERT_TRUE(w.RemoteServing()) << memo();
            WindowRunner runner(w, list);
            check(runner, row);
            window_.reset();
        }
    }
}

TEST_F(WallServiceRunners, WithoutPanelsTheWallJobsAreRefusedAlike) {
    const std::vector<std::string> files = {grey("a.png", 80)};
    ServeRunner serve(files);
    TfmMain& w = window();
    w.LoadFromIniFile(writeFile("remote.ini", "[Remote]\nServe=1\nPort=0\n"));
    ASSERT_TRUE(w.RemoteServing()) << memo();
    WindowRunner windowRunner(w, files);
    for (Runner* runner : {static_cast<Runner*>(&serve), static_cast<Runner*>(&windowRunner)})
        for (TWallJob::Kind kind : {TWallJob::Next, TWallJob::Blank, TWallJob::Refresh, TWallJob::Identify}) {
            SCOPED_TRACE(JobName(kind));
            EXPECT_EQ(runner->run(kind), TJobAnswer(409, "no panel is found"));
        }
}

TEST_F(WallServiceRunners, ShuffledPassesHoldEveryPictureOnceAndNeverShowOneTwiceInARow) {
    panels_ = attach({0}, 64, 32);
    const std::vector<std::string> files = {grey("a.png", 80), grey("b.png", 160), grey("c.png", 240)};
    TPanora wall(4);
    ASSERT_TRUE(wall.ScanDriverList());
    TPlayList list;
    list.Entries() = files;
    list.fbRepeat = true;
    TWallService::THooks hooks;
    hooks.fnStyle = [] { return TSendStyle{}; };
    TWallService service(wall, list, std::move(hooks));
    service.Rules().bShuffle = true;
    service.Play();
    std::vector<std::string> shown;
    for (int i = 0; i < 30; ++i) {
        ASSERT_EQ(service.Tick(), trShown);
        shown.push_back(std::filesystem::path(service.Shown()).filename().string());
    }
    std::set<std::vector<std::string>> orders;
    for (size_t pass = 0; pass < shown.size(); pass += 3) {
        std::vector<std::string> one(shown.begin() + static_cast<long>(pass),
                                     shown.begin() + static_cast<long>(pass) + 3);
        orders.insert(one);
        std::sort(one.begin(), one.end());
        EXPECT_EQ(one, (std::vector<std::string>{"a.png", "b.png", "c.png"})) << "pass " << pass / 3;
    }
    for (size_t i = 1; i < shown.size(); ++i)
        EXPECT_NE(shown[i], shown[i - 1]) << "at " << i;
    EXPECT_GT(orders.size(), 1u) << "ten passes in one order are no shuffle";
}

TEST_F(WallServiceRunners, APageOnTheWindowsListTakesItsTurnLikeAPicture) {
    panels_ = attach({0}, 64, 32);
    const std::string page = dir_.file("box.html");
    std::ofstream(page) << "<html><body style='margin:0;background:#000'></body></html>";
    TPanora wall(4);
    ASSERT_TRUE(wall.ScanDriverList());
    TPlayList list;
    // The window's rules: after the play position, and a missing file ends the show.
    list.Entries() = {grey("a.png", 240), "file://" + page + " 0.5"};
    TWallService::THooks hooks;
    hooks.fnStyle = [] { return TSendStyle{}; };
    TWallService service(wall, list, std::move(hooks));
    service.Rules().bFromFirst = false;
    service.Rules().bSkipUnreadable = false;
    service.Play();
    ASSERT_EQ(service.Tick(), trShown) << "a URL is no missing file";
    EXPECT_EQ(service.Shown(), "file://" + page);
    EXPECT_NEAR(meanGrey(), 0, 10) << "the black page is on the panel";
    EXPECT_LE(service.NextChange() - TWallService::Clock::now(), std::chrono::milliseconds(500)) << "its own interval";
}
