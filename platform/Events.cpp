/*
 * Provides Windows events on top of one mutex and one condition variable. A handle leads to an
 * Event object, which shares an EventState with other handles of the same name. Setting an event
 * changes the flag under the lock and wakes the waiters, and each waiter then tests its own set of
 * states again. Single waits run through the multiple wait, so signals are consumed in one place.
 */
#include "platform/Platform.h"

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <vector>

namespace {

struct EventState {
    bool manualReset;
    bool signalled;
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
        // An existing named event is taken as it is: the caller's manualReset and initialState
        // count only when a new state is made.
        if (!state) {
            state = std::make_shared<EventState>(EventState{manualReset != FALSE, initialState != FALSE});
            if (name && *name) {
                // Forget names whose events were all closed, so the map does not grow.
                std::erase_if(gNamed, [](const auto& entry) { return entry.second.expired(); });
                gNamed[name] = state;
            }
        }
    }
    HANDLE handle = platform::registerHandle(std::make_shared<Event>(state));
    // Set after registerHandle and also on plain success, so that a caller testing for
    // ERROR_ALREADY_EXISTS does not read a stale code.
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
    // Holding the states themselves keeps them valid if a handle is closed during the wait.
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
            // Signals are cleared only after the whole set was found signalled, so a wait that is
            // still incomplete takes nothing from other waiters.
            for (const auto& state : states)
                if (!state->manualReset)
                    state->signalled = false;
            return 0;
        }
        // The lowest index wins: with events 0 and 2 set, the result is 0 and event 2 keeps its
        // signal.
        for (size_t i = 0; i < states.size(); ++i) {
            if (states[i]->signalled) {
                if (!states[i]->manualReset)
                    states[i]->signalled = false;
                return static_cast<int>(i);
            }
        }
        return -1;
    };

    std::unique_lock<std::mutex> lock(gEventMutex);
    // A timeout of 0 ends with this one test, as neither branch below then applies.
    int index = satisfied();
    if (index < 0 && milliseconds == INFINITE) {
        gEventChanged.wait(lock, [&] { return (index = satisfied()) >= 0; });
    } else if (index < 0 && milliseconds > 0) {
        // A fixed deadline keeps wake-ups for other events from lengthening the wait. The
        // predicate is tested once more when time runs out, so a signal that arrives just then
        // still counts.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
        gEventChanged.wait_until(lock, deadline, [&] { return (index = satisfied()) >= 0; });
    }
    return index < 0 ? WAIT_TIMEOUT : WAIT_OBJECT_0 + static_cast<DWORD>(index);
}
