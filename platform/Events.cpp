#include "platform/Platform.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <vector>

namespace {

struct EventState {
    bool manualReset;
    bool signalled;
    platform::EventDriver driver{};
};

// One lock and one condition for every event: a wait over several events
// then needs no lock ordering, and SetEvent wakes whoever might care.
std::mutex gEventMutex; // guards every EventState and gNamed
std::condition_variable gEventChanged;
// Weak references, so a name alone does not keep an event alive; once its last user is gone, the
// same name creates a fresh event.
std::map<std::string, std::weak_ptr<EventState>> gNamed;

// Each handle is its own object; handles of a named event share the state.
class Event : public platform::HandleObject {
public:
    explicit Event(std::shared_ptr<EventState> shared) : state(std::move(shared)) {}
    const std::shared_ptr<EventState> state;
};

std::shared_ptr<EventState> stateOf(HANDLE handle) {
    auto event = platform::lookupHandleAs<Event>(handle);
    return event ? event->state : nullptr;
}

constexpr DWORD kMaxWaitObjects = 64;

} // namespace

HANDLE CreateEventA(void* /*security*/, BOOL manualReset, BOOL initialState, const char* name) {
    std::shared_ptr<EventState> state;
    bool existed = false;
    {
        std::lock_guard<std::mutex> lock(gEventMutex);
        if (name && *name) {
            auto it = gNamed.find(name);
            if (it != gNamed.end())
                state = it->second.lock();
            existed = state != nullptr;
        }
        if (!state) {
            state = std::make_shared<EventState>(EventState{manualReset != FALSE, initialState != FALSE, {}});
            if (name && *name) {
                // Forget names whose events were all closed, so the map does not grow.
                std::erase_if(gNamed, [](const auto& entry) { return entry.second.expired(); });
                gNamed[name] = state;
            }
        }
    }
    HANDLE handle = platform::registerHandle(std::make_shared<Event>(state));
    SetLastError(existed ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
    return handle;
}

namespace {

BOOL setSignalled(HANDLE event, bool signalled) {
    auto state = stateOf(event);
    if (!state) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    {
        std::lock_guard<std::mutex> lock(gEventMutex);
        state->signalled = signalled;
    }
    // Wakes all waiters because they share one condition: waking a single one might pick a thread
    // waiting for a different event, and the right one would sleep on.
    if (signalled)
        gEventChanged.notify_all();
    return TRUE;
}

} // namespace

namespace platform {

void setEventDriver(HANDLE event, EventDriver driver) {
    auto state = stateOf(event);
    if (!state)
        return;
    {
        std::lock_guard<std::mutex> lock(gEventMutex);
        state->driver = std::move(driver);
    }
    // A wait that is blocked already takes the driver up.
    gEventChanged.notify_all();
}

} // namespace platform

BOOL SetEvent(HANDLE event) {
    return setSignalled(event, true);
}

BOOL ResetEvent(HANDLE event) {
    return setSignalled(event, false);
}

DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds) {
    return WaitForMultipleObjects(1, &handle, FALSE, milliseconds);
}

DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll, DWORD milliseconds) {
    if (count == 0 || count > kMaxWaitObjects || !handles) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return WAIT_FAILED;
    }
    std::vector<std::shared_ptr<EventState>> states;
    for (DWORD i = 0; i < count; ++i) {
        auto state = stateOf(handles[i]);
        if (!state) {
            SetLastError(ERROR_INVALID_HANDLE);
            return WAIT_FAILED;
        }
        states.push_back(std::move(state));
    }

    // Returns the index that satisfied the wait, or -1; consumes auto-reset signals.
    auto satisfied = [&]() -> int {
        if (waitAll) {
            for (const auto& state : states)
                if (!state->signalled)
                    return -1;
            for (const auto& state : states)
                if (!state->manualReset)
                    state->signalled = false;
            return 0;
        }
        for (size_t i = 0; i < states.size(); ++i) {
            if (states[i]->signalled) {
                if (!states[i]->manualReset)
                    states[i]->signalled = false;
                return static_cast<int>(i);
            }
        }
        return -1;
    };

    using Clock = std::chrono::steady_clock;
    const bool forever = milliseconds == INFINITE;
    const auto deadline = forever ? Clock::time_point::max() : Clock::now() + std::chrono::milliseconds(milliseconds);
    // A driver of one of several events gets a short slice, so that a
    // signal of another one is not kept waiting behind it.
    constexpr auto kSlice = std::chrono::milliseconds(1);
    std::unique_lock<std::mutex> lock(gEventMutex);
    int index = satisfied();
    while (index < 0 && milliseconds > 0 && Clock::now() < deadline) {
        std::vector<platform::EventDriver> drivers;
        for (const auto& state : states)
            if (state->driver)
                drivers.push_back(state->driver);
        bool waited = false;
        if (!drivers.empty()) {
            lock.unlock();
            for (const auto& driver : drivers) {
                const auto until = states.size() == 1 ? deadline : std::min(deadline, Clock::now() + kSlice);
                waited = driver(until) || waited;
            }
            lock.lock();
            index = satisfied();
            if (waited)
                continue;
        }
        if (index >= 0)
            break;
        // Woken by a signal, or by a driver set meanwhile.
        if (forever)
            gEventChanged.wait(lock);
        else
            gEventChanged.wait_until(lock, deadline);
        index = satisfied();
    }
    return index < 0 ? WAIT_TIMEOUT : WAIT_OBJECT_0 + static_cast<DWORD>(index);
}
