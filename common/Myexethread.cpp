#include "common/Myexethread.h"

#include "common/Mytools.h"
#include "platform/Platform.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <future>

namespace {

void callFinish(const _TEXE_NODE_DATA* job) {
    if (job->fnFinish.fnCode)
        job->fnFinish.fnCode(job->fnFinish.lpObject, job->lpParam);
}

// Set on a worker whose own job destroyed its executor: from then on the
// thread touches nothing of the object.
thread_local bool tlsExecutorGone = false;

std::string hex8(uint32_t value) {
    char text[16];
    snprintf(text, sizeof(text), "%08X", value);
    return text;
}

} // namespace

TThreadExecute::TThreadExecute(const std::string& name, const std::string& owner) {
    InitializeCriticalSection(&fstCSJobList);
    InitializeCriticalSection(&fstCSSuspend);
    std::promise<uint32_t> started;
    std::future<uint32_t> threadId = started.get_future();
    fThread = std::thread([this, &started] {
        started.set_value(static_cast<uint32_t>(syscall(SYS_gettid)));
        try {
            if (WaitForResume())
                Execute();
        } catch (...) {
            // A throwing callback ends this worker, not the process.
            if (!tlsExecutorGone)
                ShowDebugMessageM("[%s] (%s) Thread ended by an exception\n\r", "ERROR", fstName.c_str());
        }
        if (tlsExecutorGone)
            return;
        bool deleteSelf = false;
        {
            std::lock_guard<std::mutex> lock(fstWakeMutex);
            fbFinished = true;
            deleteSelf = fbDeleteOnExit;
        }
        fstWake.notify_all();
        // Terminated from its own job: nobody else waits to free it.
        if (deleteSelf)
            delete this;
    });
    fu32ThreadId = threadId.get();

    std::string base = name;
    if (base.empty()) {
        SYSTEMTIME t;
        GetLocalTime(&t);
        char text[32];
        snprintf(text, sizeof(text), "task_%02u:%02u %02u", t.wHour, t.wMinute, t.wSecond);
        base = text;
    }
    fstName = base + " - " + hex8(fu32ThreadId);
    ShowDebugMessageM("Create Thread:: Owner(%s) - %s: (%08X)\n\r", owner.empty() ? "NULL" : owner.c_str(),
                      fstName.c_str(), fu32ThreadId);
}

TThreadExecute::~TThreadExecute() {
    Terminate();
    Resume();
    if (fThread.joinable()) {
        if (fThread.get_id() == std::this_thread::get_id()) {
            // A job that frees its own executor: the thread runs on to the end
            // of that job and then leaves without touching this object.
            fThread.detach();
            tlsExecutorGone = true;
        } else {
            fThread.join();
        }
    }
    DeleteDataList();
    DeleteCriticalSection(&fstCSJobList);
    DeleteCriticalSection(&fstCSSuspend);
}

void TThreadExecute::DeleteDataList() {
    MTProtectStart(&fstCSJobList);
    while (!flpJobList.empty()) {
        std::unique_ptr<_TEXE_NODE_DATA> job(flpJobList.back());
        flpJobList.pop_back();
        callFinish(job.get());
    }
    MTProtectEnd(&fstCSJobList);
}

int TThreadExecute::RegisterExecuteFun(TExecuteFun fnExecute, TFinishFun fnFinish, void* lpParam, uint32_t mode) {
    std::unique_ptr<_TEXE_NODE_DATA> dropped;
    int id;
    MTProtectStart(&fstCSJobList);
    fbNewJob = true;
    ++fu32RequestCount;
    _TEXE_NODE_DATA* same = nullptr;
    for (_TEXE_NODE_DATA* job : flpJobList) {
        if (job->fnExecute == fnExecute && job->fnFinish == fnFinish && job->lpParam == lpParam) {
            same = job;
            break;
        }
    }
    if (same) {
        same->u32Mode = mode;
        id = same->iId;
    } else {
        if (flpJobList.size() >= fu32MaxJobs) {
            ShowDebugMessageM("---> %s : Cmd Request No (%d / %d)", fstName.c_str(),
                              static_cast<int>(flpJobList.size()), static_cast<int>(fu32MaxJobs));
            dropped.reset(flpJobList.back());
            flpJobList.pop_back();
        }
        id = static_cast<int>(fu32NextJobId++);
        flpJobList.push_back(new _TEXE_NODE_DATA{mode, id, fnExecute, fnFinish, lpParam});
    }
    MTProtectEnd(&fstCSJobList);
    // The dropped job learns its fate outside the queue lock, so its finish
    // callback may register again or take locks of its own.
    if (dropped)
        callFinish(dropped.get());

    // The worker holds fstCSSuspend while it suspends itself and looks for
    // new jobs after taking it: either it sees ours, or we see it suspending.
    bool obtained = MTTryProtectStart(&fstCSSuspend, 100);
    bool running = obtained && !fbInSuspend.load() && !fbSuspended.load();
    if (!running) {
        if (!obtained)
            platform::processMessages();
        Resume();
    }
    if (obtained)
        MTProtectEnd(&fstCSSuspend);
    return id;
}

void TThreadExecute::Terminate() {
    {
        std::lock_guard<std::mutex> lock(fstWakeMutex);
        fbTerminated = true;
    }
    fstWake.notify_all();
}

void TThreadExecute::Resume() {
    {
        std::lock_guard<std::mutex> lock(fstWakeMutex);
        fbResume = true;
    }
    fstWake.notify_all();
}

bool TThreadExecute::WaitForResume() {
    std::unique_lock<std::mutex> lock(fstWakeMutex);
    fbSuspended = true;
    fstWake.wait(lock, [this] { return fbResume || fbTerminated.load(); });
    fbResume = false;
    fbSuspended = false;
    return !fbTerminated.load();
}

void TThreadExecute::DoTerminateFlow(TThreadExecute*& thread) {
    if (!thread)
        return;
    if (thread->fThread.get_id() == std::this_thread::get_id()) {
        // Called from the worker's own job: it cannot wait for itself. The
        // thread frees the executor once the job has returned.
        {
            std::lock_guard<std::mutex> lock(thread->fstWakeMutex);
            thread->fbDeleteOnExit = true;
        }
        thread->Terminate();
        thread = nullptr;
        return;
    }
    thread->Terminate();
    if (thread->Suspended())
        thread->Resume();
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(thread->fstWakeMutex);
            if (thread->fstWake.wait_for(lock, std::chrono::milliseconds(10),
                                         [thread] { return thread->fbFinished.load(); }))
                break;
        }
        platform::processMessages();
    }
    delete thread;
    thread = nullptr;
}

void TThreadExecute::Execute() {
    uint32_t idle = 0;
    while (!Terminated()) {
        MTProtectStart(&fstCSJobList);
        bool newJob = fbNewJob;
        fbNewJob = false;
        bool empty = flpJobList.empty();
        MTProtectEnd(&fstCSJobList);

        if (!newJob && empty) {
            Sleep(1);
            if (++idle >= fu32IdleLimit.load())
                SuspendSelf();
            continue;
        }
        int emptyLooks = 0;
        // A job that re-queues itself would keep the drain going for ever:
        // termination ends it, and the queued jobs get their finish calls.
        while (!Terminated()) {
            while (!TryEnterCriticalSection(&fstCSJobList)) {
                if (Terminated())
                    return;
                std::this_thread::yield();
            }
            if (flpJobList.empty()) {
                MTProtectEnd(&fstCSJobList);
                if (++emptyLooks >= 3) {
                    idle = 0;
                    break;
                }
                continue;
            }
            _TEXE_NODE_DATA* job = flpJobList.front();
            flpJobList.pop_front();
            ++fu32TakenCount;
            MTProtectEnd(&fstCSJobList);
            emptyLooks = 0;
            RunJob(job);
            if (tlsExecutorGone)
                return;
        }
    }
}

void TThreadExecute::RunJob(_TEXE_NODE_DATA* job) {
    std::unique_ptr<_TEXE_NODE_DATA> owned(job);
    if (job->u32Mode != emFinishOnly) {
        if (job->fnExecute.fnCode)
            job->fnExecute.fnCode(job->fnExecute.lpObject, job->lpParam);
        if (tlsExecutorGone) {
            callFinish(job);
            return;
        }
        // A registration may have changed the mode while the work ran.
        MTProtectStart(&fstCSJobList);
        uint32_t mode = job->u32Mode;
        if (mode == emRunOnce)
            job->u32Mode = emFinishOnly;
        bool again = mode != emFinishOnly && mode != emRunOnce;
        if (again)
            flpJobList.push_back(owned.release());
        MTProtectEnd(&fstCSJobList);
        if (again)
            return;
    }
    callFinish(job);
}

void TThreadExecute::SuspendSelf() {
    MTProtectStart(&fstCSSuspend);
    fbInSuspend = true;
    MTProtectStart(&fstCSJobList);
    bool pending = fbNewJob || !flpJobList.empty();
    auto queued = static_cast<uint32_t>(flpJobList.size());
    uint32_t requests = fu32RequestCount;
    uint32_t taken = fu32TakenCount;
    MTProtectEnd(&fstCSJobList);
    // A registration that slipped in before we took fstCSSuspend did not wake
    // us; its job must not wait for the next one.
    if (!pending) {
        ShowDebugMessageM("(%s) Enter suspend: (%08X) - (%08X) : (%08X vs. %08X)", fstName.c_str(), fu32ThreadId,
                          queued, requests, taken);
        WaitForResume();
    }
    fbInSuspend = false;
    MTProtectEnd(&fstCSSuspend);
}

int TThreadExecute::QueueLength() {
    MTProtectStart(&fstCSJobList);
    int n = static_cast<int>(flpJobList.size());
    MTProtectEnd(&fstCSJobList);
    return n;
}

uint32_t TThreadExecute::RequestCount() {
    MTProtectStart(&fstCSJobList);
    uint32_t n = fu32RequestCount;
    MTProtectEnd(&fstCSJobList);
    return n;
}

uint32_t TThreadExecute::TakenCount() {
    MTProtectStart(&fstCSJobList);
    uint32_t n = fu32TakenCount;
    MTProtectEnd(&fstCSJobList);
    return n;
}
