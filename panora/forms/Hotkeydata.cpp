/*
 * Ties a key combination to a callback, with an atom as the id. AllocateHotkey makes an entry, and
 * RegistryKey gives it a key and hands the platform a function to call on a press. The press then
 * travels as a queued call to the window's thread, into HotKeyWndProc and on to the matching
 * entry's Fire. A mutex guards the atom table, while each entry has its own critical section.
 */
#include "panora/forms/Hotkeydata.h"

#include "common/Mytools.h"
#include "platform/Hotkeys.h"

#include <QMetaObject>
#include <QPointer>

#include <map>
#include <mutex>

namespace panora {

namespace {

std::mutex gAtomMutex; // guards the atom table
// The table is allocated once and not freed, so hotkeys destroyed late in program exit can still
// give back their atoms.
std::map<std::string, std::pair<uint16_t, int>>& AtomTable() {
    static auto* table = new std::map<std::string, std::pair<uint16_t, int>>;
    return *table;
}
uint16_t gu16NextAtom = 0xC000;

} // namespace

uint16_t GlobalAddAtom(const std::string& name) {
    std::lock_guard<std::mutex> lock(gAtomMutex);
    auto& entry = AtomTable()[name];
    // The count goes from 0 to 1 for a new name, which takes the next number. A name already
    // present keeps its atom and gains one user: the first name gets 0xC000, and adding it again
    // returns 0xC000 with a count of 2.
    if (entry.second++ == 0)
        entry.first = gu16NextAtom++;
    return entry.first;
}

void GlobalDeleteAtom(uint16_t atom) {
    std::lock_guard<std::mutex> lock(gAtomMutex);
    for (auto it = AtomTable().begin(); it != AtomTable().end(); ++it)
        if (it->second.first == atom && --it->second.second == 0) {
            AtomTable().erase(it);
            return;
        }
}

THotkeyInfoData::THotkeyInfoData(const std::string& name, QObject* window, TCallback callback,
                                 std::weak_ptr<THotkeyHeadData> registry)
    : fhWnd(window), fnCallback(std::move(callback)), flpRegistry(std::move(registry)), fstHotkeyName(name),
      fu16Atom(GlobalAddAtom(name)) {
    InitializeCriticalSection(&fstCSLock);
}

THotkeyInfoData::~THotkeyInfoData() {
    // The key is released under the lock and before the atom is given back, so the id is not freed
    // while still registered.
    MTProtectStart(&fstCSLock);
    Unregister();
    GlobalDeleteAtom(fu16Atom);
    MTProtectEnd(&fstCSLock);
    DeleteCriticalSection(&fstCSLock);
}

void THotkeyInfoData::Unregister() {
    if (fbRegistered)
        platform::unregisterHotKey(fu16Atom);
    fbRegistered = false;
}

bool THotkeyInfoData::RegistryKey(int32_t key, uint32_t modifiers) {
    MTProtectStart(&fstCSLock);
    // The values are merged first so that the comparison sees what will really apply. With
    // modifiers 5 kept by passing 0, a new key alone counts as a change.
    const int32_t newKey = key == 0 ? fi32VirtualKey : key;
    const uint32_t newModifiers = modifiers == 0 ? fu32Modifiers : modifiers;
    if (newKey != fi32VirtualKey || newModifiers != fu32Modifiers)
        Unregister();
    fi32VirtualKey = newKey;
    fu32Modifiers = newModifiers;
    const bool ok = DoRegistryHotKey();
    MTProtectEnd(&fstCSLock);
    return ok;
}

bool THotkeyInfoData::DoRegistryHotKey() {
    // Releases an earlier registration first, so calling this again replaces it under the same
    // atom.
    Unregister();
    // The key starts at -1, meaning none has been given yet.
    if (fi32VirtualKey < 0)
        return false;
    // The key arrives on the grabber's thread; the window's thread fires it.
    QPointer<QObject> window = fhWnd;
    std::weak_ptr<THotkeyHeadData> registry = flpRegistry;
    const uint16_t atom = fu16Atom;
    // Captures no pointer to this entry, only the atom and weak references. A press still queued
    // after the registry has gone finds lock() empty and does nothing.
    auto deliver = [window, registry, atom](int, uint32_t, uint32_t key) {
        if (!window)
            return;
        QMetaObject::invokeMethod(
            window.data(),
            [registry, atom, key] {
                if (auto head = registry.lock())
                    head->HotKeyWndProc(key, atom);
            },
            Qt::QueuedConnection);
    };
    if (!platform::registerHotKey(fu16Atom, fu32Modifiers, static_cast<uint32_t>(fi32VirtualKey), deliver)) {
        ShowDebugMessageM("Registry Hot Key Fail. %s(%08X, %08X, %08X) - %s.\n\r", fstHotkeyName.c_str(),
                          static_cast<uint32_t>(reinterpret_cast<uintptr_t>(fhWnd)), fu32Modifiers,
                          static_cast<uint32_t>(fi32VirtualKey), GetErrorString().c_str());
        return false;
    }
    fbRegistered = true;
    return true;
}

bool THotkeyInfoData::Fire() {
    MTProtectStart(&fstCSLock);
    bool result = true;
    try {
        if (fnCallback)
            result = fnCallback(this);
    } catch (...) {
        // An exception counts as a failed callback. Catching it here also makes sure the critical
        // section is left.
        result = false;
    }
    MTProtectEnd(&fstCSLock);
    return result;
}

THotkeyHeadData::~THotkeyHeadData() {
    // Removes the newest hotkey first; the vector's own destructor promises no such order.
    while (!flpHotkeys.empty())
        flpHotkeys.pop_back();
}

THotkeyInfoData* THotkeyHeadData::AllocateHotkey(const std::string& name, QObject* window,
                                                 THotkeyInfoData::TCallback callback) {
    char text[160];
    // The number of existing hotkeys is appended, so two hotkeys asked for as "Show" become "Show
    // 0" and "Show 1" and get separate atoms.
    snprintf(text, sizeof(text), "%s %d", name.c_str(), static_cast<int>(flpHotkeys.size()));
    flpHotkeys.push_back(std::make_unique<THotkeyInfoData>(text, window, std::move(callback), weak_from_this()));
    // The pointer stays valid when the vector grows, since only the unique_ptr moves. The registry
    // remains the owner.
    return flpHotkeys.back().get();
}

bool THotkeyHeadData::HotKeyWndProc(uint32_t virtualKey, uint16_t id) {
    ShowDebugMessageM("Got Hotkey (%08X, %08X).\n\r", virtualKey, static_cast<uint32_t>(id));
    for (const auto& hotkey : flpHotkeys)
        if (hotkey->Atom() == id)
            return hotkey->Fire();
    return false;
}

void THotkeyHeadData::DumpHotKeyList(TStrings* lines) const {
    if (!lines)
        return;
    if (flpHotkeys.empty()) {
        lines->Add("No Hotkey Info");
        return;
    }
    for (const auto& hotkey : flpHotkeys) {
        char text[200];
        snprintf(text, sizeof(text), "%s + %c - %s", hotkey->ModifierText().c_str(),
                 static_cast<char>(hotkey->VirtualKey()), hotkey->Name().c_str());
        lines->Add(text);
    }
}

} // namespace panora
