/*
 * Keeps the process-wide message pump in an atomic, loaded once per call so the pump tested is the
 * one run.
 */
#include "platform/Platform.h"

#include <atomic>
#include <thread>

namespace {
std::atomic<platform::MessagePump> gPump{nullptr};
}

namespace platform {

void setMessagePump(MessagePump pump) {
    gPump.store(pump);
}

MessagePump messagePump() {
    return gPump.load();
}

void processMessages() {
    if (MessagePump pump = gPump.load())
        pump();
    else
        std::this_thread::yield();
}

} // namespace platform
