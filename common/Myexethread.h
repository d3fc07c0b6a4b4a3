// A named worker thread with a small FIFO of jobs. A job is a work callback
// and a finish callback on some object, with one untyped parameter; the
// finish callback always runs, also when the job is dropped unrun.
#pragma once

#include "platform/Winapi.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

// A callback bound to an object: code and object compare as a pair, so a
// registration can recognise a job that is already queued.
struct TExecuteFun {
    void (*fnCode)(void* lpObject, void* lpParam) = nullptr;
    void* lpObject = nullptr;
    bool operator==(const TExecuteFun&) const = default;
};
struct TFinishFun {
    void* (*fnCode)(void* lpObject, void* lpParam) = nullptr;
    void* lpObject = nullptr;
    bool operator==(const TFinishFun&) const = default;
};

// Binds a member function `void T::f(void*)` as work callback.
template <auto Method, typename T> TExecuteFun MakeExecuteFun(T* object) {
    return {[](void* o, void* p) { (static_cast<T*>(o)->*Method)(p); }, object};
}
// Binds a member function `void* T::f(void*)` as finish callback.
template <auto Method, typename T> TFinishFun MakeFinishFun(T* object) {
    return {[](void* o, void* p) -> void* { return (static_cast<T*>(o)->*Method)(p); }, object};
}

// 0: finish only; 1: work once, then finish; any other value: work on every
// pass, re-queued until registered again with 1 or 0.
enum _TExeMode : uint32_t { emFinishOnly = 0, emRunOnce = 1, emRepeat = 2 };

struct _TEXE_NODE_DATA {
    uint32_t u32Mode;
    int32_t iId;
    TExecuteFun fnExecute;
    TFinishFun fnFinish;
    void* lpParam;
};

class TThreadExecute {
public:
    // owner: the source unit of the creator, for the log.
    TThreadExecute(const std::string& name, const std::string& owner);
    ~TThreadExecute();
    TThreadExecute(const TThreadExecute&) = delete;
    TThreadExecute& operator=(const TThreadExecute&) = delete;

    // Queues a job (or updates the mode of the same job still queued) and
    // wakes the worker; returns the job's id. Any thread may call it.
    int RegisterExecuteFun(TExecuteFun fnExecute, TFinishFun fnFinish, void* lpParam, uint32_t mode);
    // Stops the thread, waits for it while pumping messages, frees it and
    // clears the caller's pointer. Called from the thread's own job it only
    // stops it: the thread frees itself once that job returns.
    static void DoTerminateFlow(TThreadExecute*& thread);

    void Terminate();
    bool Terminated() const { return fbTerminated.load(); }
    const std::string& Name() const { return fstName; }
    uint32_t ThreadId() const { return fu32ThreadId; }
    bool Suspended() const { return fbSuspended.load(); }
    int QueueLength();
    uint32_t RequestCount();
    uint32_t TakenCount();
    // Idle passes of 1 ms before the worker suspends itself (10000 by default).
    void SetIdleLimit(uint32_t passes) { fu32IdleLimit = passes; }

private:
    void Execute();
    void RunJob(_TEXE_NODE_DATA* job);
    void SuspendSelf();
    void Resume();
    bool WaitForResume();
    void DeleteDataList();

    uint32_t fu32NextJobId = 0;
    std::deque<_TEXE_NODE_DATA*> flpJobList; // owned records
    CRITICAL_SECTION fstCSJobList;           // guards the queue, the flags and the counters
    CRITICAL_SECTION fstCSSuspend;           // held by the worker while it suspends itself
    const uint32_t fu32MaxJobs = 10;
    std::string fstName;
    bool fbNewJob = false;
    std::atomic<bool> fbInSuspend{false};
    uint32_t fu32RequestCount = 0;
    uint32_t fu32TakenCount = 0;

    std::atomic<uint32_t> fu32IdleLimit{10000};
    std::atomic<bool> fbTerminated{false};
    std::atomic<bool> fbSuspended{true}; // created suspended
    std::atomic<bool> fbFinished{false};
    uint32_t fu32ThreadId = 0;
    std::mutex fstWakeMutex; // guards fbResume; pairs with fstWake
    std::condition_variable fstWake;
    bool fbResume = false;
    bool fbDeleteOnExit = false; // terminated from its own job; guarded by fstWakeMutex
    std::thread fThread;
};
