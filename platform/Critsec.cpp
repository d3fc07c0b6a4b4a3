#include "platform/Winapi.h"

// The mutex is constructed with the object; initialise and delete only mark
// the points where the original code creates and destroys the section.
void InitializeCriticalSection(CRITICAL_SECTION*) {}

void DeleteCriticalSection(CRITICAL_SECTION*) {}

void EnterCriticalSection(CRITICAL_SECTION* cs) {
    cs->mutex.lock();
}

BOOL TryEnterCriticalSection(CRITICAL_SECTION* cs) {
    return cs->mutex.try_lock() ? TRUE : FALSE;
}

void LeaveCriticalSection(CRITICAL_SECTION* cs) {
    cs->mutex.unlock();
}
