/*
 * Exercises a worker thread that runs queued jobs, each made of a work callback, a finish callback
 * and a parameter. Recorder supplies both callbacks, notes the ids they receive under one mutex,
 * and can hold a chosen job at a gate; while the worker is held there, a test can fill or inspect
 * the queue without racing it. The usual course is to register jobs, wait with waitFor for a count
 * of finish calls and then compare the recorded order. Further tests end the executor from
 * outside, during a job and from within its own job, and register jobs just as the worker
 * suspends.
 */
#include "common/Myexethread.h"
#include "tests/support/Logcapture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

// Records what ran, in order; jobs can be held at a gate.
class Recorder {
public:
    void Work(void* param) {
        // The id travels inside the pointer value itself, so nothing is allocated or dereferenced;
        // param() is the reverse step.
        int id = static_cast<int>(reinterpret_cast<intptr_t>(param));
        {
            std::lock_guard<std::mutex> lock(mutex_);
            worked_.push_back(id);
            ++workCount_[id];
        }
        changed_.notify_all();
        // gateId is read without the lock, so a test has to set it before it registers the job.
        if (id == gateId) {
            std::unique_lock<std::mutex> lock(mutex_);
            atGate_ = true;
            changed_.notify_all();
            // Waiting releases the mutex, so the test thread can still read the record while the
            // job is held. The gate never closes again, and a job that arrives after openGate
            // passes straight through.
            changed_.wait(lock, [this] { return gateOpen_; });
        }
    }
    void* Finish(void* param) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            finished_.push_back(static_cast<int>(reinterpret_cast<intptr_t>(param)));
        }
        changed_.notify_all();
        return nullptr;
    }

    TExecuteFun work() { return MakeExecuteFun<&Recorder::Work>(this); }
    TFinishFun finish() { return MakeFinishFun<&Recorder::Finish>(this); }
    static void* param(int id) { return reinterpret_cast<void*>(static_cast<intptr_t>(id)); }

    // Waits for a condition on the record; false after the limit (never hangs).
    template <typename Pred> bool waitFor(Pred pred, std::chrono::milliseconds limit = 10s) {
        // The predicate runs with mutex_ held, so it must read the fields directly; calling
        // worked() or workCount() from it would lock the same mutex twice.
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, limit, [&] { return pred(*this); });
    }
    bool waitAtGate() {
        return waitFor([](Recorder& r) { return r.atGate_; });
    }
    void openGate() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            gateOpen_ = true;
        }
        changed_.notify_all();
    }
    std::vector<int> worked() {
        std::lock_guard<std::mutex> lock(mutex_);
        return worked_;
    }
    std::vector<int> finished() {
        std::lock_guard<std::mutex> lock(mutex_);
        return finished_;
    }
    int workCount(int id) {
        std::lock_guard<std::mutex> lock(mutex_);
        // operator[] adds a zero entry for an id that never ran, so the answer is 0.
        return workCount_[id];
    }

    // The job ids here are not negative, so -1 means no gate.
    int gateId = -1;
    std::vector<int> worked_, finished_;
    std::map<int, int> workCount_;

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool atGate_ = false, gateOpen_ = false;
};

class ExeThread : public testing::Test {
protected:
    // The log is shared by the tests, so old lines would spoil the counts of matches.
    void SetUp() override { testLog().Clear(); }
    // exe may be null by now, as some tests end the executor themselves; DoTerminateFlow is called
    // either way.
    void TearDown() override { TThreadExecute::DoTerminateFlow(exe); }
    // Outlive the worker, which may still be returning from their callbacks.
    Recorder recorders_[2];
    TThreadExecute* exe = nullptr;
};

} // namespace

TEST_F(ExeThread, NamesItselfAndLogsItsCreation) {
    exe = new TThreadExecute("EPDNodeData 0:", "Tedpnodedata.cpp");
    char name[64];
    snprintf(name, sizeof(name), "EPDNodeData 0: - %08X", exe->ThreadId());
    EXPECT_EQ(exe->Name(), name);
    char line[128];
    snprintf(line, sizeof(line), "Create Thread:: Owner(Tedpnodedata.cpp) - %s: (%08X)\n\r", name, exe->ThreadId());
    EXPECT_EQ(testLog().lines(), std::vector<std::string>{line});

    TThreadExecute* unnamed = new TThreadExecute("", "");
    EXPECT_EQ(unnamed->Name().rfind("task_", 0), 0u) << unnamed->Name();
    EXPECT_EQ(unnamed->Name().size(), std::string("task_hh:nn ss - 01234567").size());
    EXPECT_EQ(testLog().matching("Owner(NULL)").size(), 1u);
    TThreadExecute::DoTerminateFlow(unnamed);
    EXPECT_EQ(unnamed, nullptr);
}

TEST_F(ExeThread, RunsJobsInOrderAndFinishesEach) {
    Recorder& rec = recorders_[0];
    exe = new TThreadExecute("order", "test");
    std::vector<int> ids;
    for (int i = 0; i < 5; ++i)
        ids.push_back(exe->RegisterExecuteFun(rec.work(), rec.finish(), Recorder::param(i), emRunOnce));
    EXPECT_EQ(ids, (std::vector<int>{0, 1, 2, 3, 4}));
    // A job's finish call follows its work, so five finish calls imply that the work is done as
    // well.
    ASSERT_TRUE(rec.waitFor([](Recorder& r) { return r.finished_.size() == 5; }));
    EXPECT_EQ(rec.worked(), (std::vector<int>{0, 1, 2, 3, 4}));
    EXPECT_EQ(rec.finished(), (std::vector<int>{0, 1, 2, 3, 4}));

    exe->RegisterExecuteFun(rec.work(), rec.finish(), Recorder::param(9), emFinishOnly);
    ASSERT_TRUE(rec.waitFor([](Recorder& r) { return r.finished_.size() == 6; }));
    EXPECT_EQ(rec.workCount(9), 0) << "mode 0 runs only the finish callback";
}

TEST_F(ExeThread, FullQueueDropsTheNewestJob) {
    Recorder& rec = recorders_[0];
    rec.gateId = 100;
    exe = new TThreadExecute("limit", "test");
    exe->RegisterExecuteFun(rec.work(), rec.finish(), Recorder::param(100), emRunOnce);
    ASSERT_TRUE(rec.waitAtGate()); // the worker is busy; the queue is empty
    for (int i = 0; i < 10; ++i)
        exe->RegisterExecuteFun(rec.work(), rec.finish(), Recorder::param(i), emRunOnce);
    EXPECT_EQ(exe->QueueLength(), 10);
    EXPECT_TRUE(rec.finished().empty());

    exe->RegisterExecuteFun(rec.work(), rec.finish(), Recorder::param(10), emRunOnce);
    // No wait is needed: the worker is stuck at the gate, and the dropped job's finish call has
    // been made by the time RegisterExecuteFun returns.
    EXPECT_EQ(rec.finished(), std::vector<int>{9}) << "the newest queued job is dropped";
    EXPECT_EQ(exe->QueueLength(), 10);
    auto full = testLog().matching(" : Cmd Request No (10 / 10)");
    ASSERT_EQ(full.size(), 1u);
    EXPECT_EQ(full[0], "---> " + exe->Name() + " : Cmd Request No (10 / 10)");

    rec.openGate();
    // Twelve finish calls: the gate job, ids 0 to 8, id 10, and the dropped 9, which never worked.
    ASSERT_TRUE(rec.waitFor([](Recorder& r) { return r.finished_.size() == 12; }));
    EXPECT_EQ(rec.worked(), (std::vector<int>{100, 0, 1, 2, 3, 4, 5, 6, 7, 8, 10}));
    EXPECT_EQ(rec.workCount(9), 0);
}

TEST_F(ExeThread, SameJobRegisteredTwiceOnlyChangesItsMode) {
    Recorder& rec = recorders_[0];
    rec.gateId = 100;
    exe = new TThreadExecute("dup", "test");
    exe->RegisterExecuteFun(rec.work(), rec.finish(), Recorder::param(100), emRunOnce);
    ASSERT_TRUE(rec.waitAtGate());
    int first = exe->RegisterExecuteFun(rec.work(), rec.finish(), Recorder::param(1), emRunOnce);
    int other = exe->RegisterExecuteFun(rec.work(), rec.finish(), Recorder::param(2), emRunOnce);
    // Same callbacks, object and parameter, so the queued entry keeps its id and only takes the
    // new mode.
    int again = exe->RegisterExecuteFun(rec.work(), rec.finish(), Recorder::param(1), emFinishOnly);
    EXPECT_EQ(again, first);
    EXPECT_NE(other, first);
    EXPECT_EQ(exe->QueueLength(), 2);

    Recorder& rec2 = recorders_[1]; // same code, other object: a different job
    exe->RegisterExecuteFun(rec2.work(), rec.finish(), Recorder::param(1), emRunOnce);
    EXPECT_EQ(exe->QueueLength(), 3);

    rec.openGate();
    // rec2's job reports to rec.finish(), so the four are 100, 1, 2 and the second 1.
    ASSERT_TRUE(rec.waitFor([](Recorder& r) { return r.finished_.size() == 4; }));
    EXPECT_EQ(rec.workCount(1), 0) << "the mode became finish-only";
    EXPECT_EQ(rec.workCount(2), 1);
    EXPECT_EQ(rec2.workCount(1), 1);
}

TEST_F(ExeThread, RepeatingJobRunsUntilRegisteredOnce) {
    Recorder& rec = recorders_[0];
    rec.gateId = 100;
    exe = new TThreadExecute("repeat", "test");
    exe->RegisterExecuteFun(rec.work(), rec.finish(), Recorder::param(7), emRepeat);
    ASSERT_TRUE(rec.waitFor([](Recorder& r) { return r.workCount_[7] >= 3; }));
    EXPECT_TRUE(rec.finished().empty());

    // While the gate job runs, the repeating job waits in the queue, where a
    // registration can find it.
    exe->RegisterExecuteFun(rec.work(), rec.finish(), Recorder::param(100), emRunOnce);
    ASSERT_TRUE(rec.waitAtGate());
    // The count cannot move while the worker is held, which makes the exact comparison below
    // possible.
    int before = rec.workCount(7);
    EXPECT_EQ(exe->QueueLength(), 1);
    exe->RegisterExecuteFun(rec.work(), rec.finish(), Recorder::param(7), emRunOnce);
    EXPECT_EQ(exe->QueueLength(), 1);
    rec.openGate();
    ASSERT_TRUE(rec.waitFor([](Recorder& r) { return r.finished_.size() == 2; }));
    // Leaves time for a wrong further run to show up; without the pause the check could pass too
    // early.
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(rec.workCount(7), before + 1) << "one more run, then the finish callback";
    EXPECT_EQ(rec.finished(), (std::vector<int>{100, 7}));
}

TEST_F(ExeThread, DestructionFinishesQueuedJobsNewestFirstWithoutWork) {
    Recorder& rec = recorders_[0];
    rec.gateId = 100;
    exe = new TThreadExecute("teardown", "test");
    exe->RegisterExecuteFun(rec.work(), rec.finish(), Recorder::param(100), emRunOnce);
    ASSERT_TRUE(rec.waitAtGate());
    for (int i = 1; i <= 3; ++i)
        exe->RegisterExecuteFun(rec.work(), rec.finish(), Recorder::param(i), emRunOnce);

    // Taking the pointer out of exe keeps TearDown from ending the same executor a second time.
    TThreadExecute* dying = exe;
    exe = nullptr;
    // DoTerminateFlow has to wait for the held job, so calling it here would block before the gate
    // could be opened.
    std::thread stopper([&] { TThreadExecute::DoTerminateFlow(dying); });
    while (!dying || !dying->Terminated())
        std::this_thread::yield();
    // Opened only once termination is flagged; any earlier and the worker could go on to run job
    // 1.
    rec.openGate();
    stopper.join();
    EXPECT_EQ(dying, nullptr);
    EXPECT_EQ(rec.worked(), std::vector<int>{100});
    EXPECT_EQ(rec.finished(), (std::vector<int>{100, 3, 2, 1}));
}

TEST_F(ExeThread, TerminationEndsARepeatingJob) {
    Recorder& rec = recorders_[0];
    exe = new TThreadExecute("endless", "test");
    exe->RegisterExecuteFun(rec.work(), rec.finish(), Recorder::param(5), emRepeat);
    ASSERT_TRUE(rec.waitFor([](Recorder& r) { return r.workCount_[5] >= 2; }));
    TThreadExecute::DoTerminateFlow(exe); // must return
    EXPECT_EQ(rec.finished(), std::vector<int>{5});
}

TEST_F(ExeThread, SuspendedWorkerWakesForANewJob) {
    Recorder& rec = recorders_[0];
    exe = new TThreadExecute("sleepy", "test");
    exe->SetIdleLimit(20);
    exe->RegisterExecuteFun(rec.work(), rec.finish(), Recorder::param(1), emRunOnce);
    ASSERT_TRUE(rec.waitFor([](Recorder& r) { return r.finished_.size() == 1; }));
    // Suspension is not announced to the recorder, so it is polled, with a deadline against a
    // hang.
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!exe->Suspended() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(exe->Suspended());
    char line[160];
    snprintf(line, sizeof(line), "(%s) Enter suspend: (%08X) - (00000000) : (00000001 vs. 00000001)",
             exe->Name().c_str(), exe->ThreadId());
    EXPECT_EQ(testLog().matching("Enter suspend").front(), line);

    exe->RegisterExecuteFun(rec.work(), rec.finish(), Recorder::param(2), emRunOnce);
    ASSERT_TRUE(rec.waitFor([](Recorder& r) { return r.finished_.size() == 2; }));
    EXPECT_EQ(rec.worked(), (std::vector<int>{1, 2}));
}

TEST_F(ExeThread, RegistrationsRacingSuspensionNeverStrandAJob) {
    Recorder& rec = recorders_[0];
    exe = new TThreadExecute("stress", "test");
    exe->SetIdleLimit(1); // suspends after every idle pass
    constexpr int kThreads = 2, kJobs = 250;
    std::atomic<int> stranded{0};
    std::vector<std::thread> registrars;
    for (int t = 0; t < kThreads; ++t) {
        registrars.emplace_back([&, t] {
            // Seeding with the thread number gives each registrar its own repeatable delays.
            std::mt19937 rng(static_cast<unsigned>(t));
            for (int i = 0; i < kJobs; ++i) {
                // Ranges 0 to 249 and 250 to 499 do not overlap, so no two registrations count as
                // the same job.
                int id = t * kJobs + i;
                // Land at random points of the worker's idle and suspend cycle.
                std::this_thread::sleep_for(std::chrono::microseconds(rng() % 3000));
                exe->RegisterExecuteFun(rec.work(), rec.finish(), Recorder::param(id), emRunOnce);
                // Waiting for its own job before the next one keeps the queue far below its limit
                // of ten, so no job is dropped for lack of room.
                if (!rec.waitFor([id](Recorder& r) { return r.workCount_[id] == 1; }, 5s)) {
                    ++stranded;
                    return;
                }
            }
        });
    }
    for (auto& th : registrars)
        th.join();
    EXPECT_EQ(stranded.load(), 0);
    // The registrars waited only for the work, so the last finish calls may still be under way.
    ASSERT_TRUE(rec.waitFor([](Recorder& r) { return r.finished_.size() == kThreads * kJobs; }));
    EXPECT_EQ(rec.worked().size(), static_cast<size_t>(kThreads * kJobs));
    EXPECT_GT(testLog().matching("Enter suspend").size(), 10u) << "the worker did keep suspending";
}

namespace {

// A job that ends its own executor, by deleting it or by terminating it.
struct SelfEnding {
    TThreadExecute* exe = nullptr;
    bool terminate = false; // else delete
    std::mutex mutex;
    std::condition_variable changed;
    bool workReturned = false, finished = false;
    int queuedFinished = 0;

    void Work(void*) {
        if (terminate) {
            TThreadExecute::DoTerminateFlow(exe);
        } else {
            delete exe;
            exe = nullptr;
        }
        // Locked only after the executor is ended, as that may call Finish on this thread, which
        // takes the same mutex.
        std::lock_guard<std::mutex> lock(mutex);
        workReturned = true;
        changed.notify_all();
    }
    void* Finish(void* param) {
        std::lock_guard<std::mutex> lock(mutex);
        // A null parameter marks the job that ends the executor; the one left in the queue carries
        // 2.
        if (param)
            ++queuedFinished;
        else
            finished = true;
        changed.notify_all();
        return nullptr;
    }
    bool waitAll() {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, 10s, [this] { return workReturned && finished && queuedFinished == 1; });
    }
};

} // namespace

TEST_F(ExeThread, JobThatEndsItsOwnExecutorRunsToItsFinish) {
    // Nobody joins a worker that ends itself: what it may still touch while
    // returning lives as long as the process.
    static SelfEnding jobs[2];
    static Recorder recorders[2];
    for (bool terminate : {false, true}) {
        SCOPED_TRACE(terminate ? "terminated from its job" : "deleted by its job");
        // Each round gets its own pair of objects, because a gate once opened stays open and the
        // flags are not reset.
        SelfEnding& job = jobs[terminate];
        job.terminate = terminate;
        job.exe = new TThreadExecute("self", "test");
        Recorder& rec = recorders[terminate];
        rec.gateId = 1;
        // The job waits behind a held one, so a second job is still queued when it runs.
        job.exe->RegisterExecuteFun(rec.work(), rec.finish(), Recorder::param(1), emRunOnce);
        ASSERT_TRUE(rec.waitAtGate());
        job.exe->RegisterExecuteFun(MakeExecuteFun<&SelfEnding::Work>(&job), MakeFinishFun<&SelfEnding::Finish>(&job),
                                    nullptr, emRunOnce);
        // The different parameter makes this a second job; with nullptr again it would only update
        // the first.
        job.exe->RegisterExecuteFun(MakeExecuteFun<&SelfEnding::Work>(&job), MakeFinishFun<&SelfEnding::Finish>(&job),
                                    Recorder::param(2), emRunOnce);
        rec.openGate();
        // Neither waits for itself, and every job still gets its finish call.
        EXPECT_TRUE(job.waitAll());
        // waitAll has seen workReturned under the mutex, so the worker's write to exe is complete
        // here.
        EXPECT_EQ(job.exe, nullptr);
    }
}
