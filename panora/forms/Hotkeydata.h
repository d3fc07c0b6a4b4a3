// The window's system-wide hotkeys: each a name, an atom as its id, a key
// with modifiers, and a callback run on the GUI thread when it is pressed.
#pragma once

#include "common/Vclstrings.h"
#include "platform/Winapi.h"

#include <QObject>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace panora {

class THotkeyHeadData;

class THotkeyInfoData {
public:
    using TCallback = std::function<bool(THotkeyInfoData*)>;
    // `window` receives the hotkey: its thread runs the callback through the registry.
    THotkeyInfoData(const std::string& name, QObject* window, TCallback callback,
                    std::weak_ptr<THotkeyHeadData> registry = {});
    ~THotkeyInfoData();
    THotkeyInfoData(const THotkeyInfoData&) = delete;
    THotkeyInfoData& operator=(const THotkeyInfoData&) = delete;

    // 0 keeps the current key or modifiers; re-registers when either changes.
    bool RegistryKey(int32_t key, uint32_t modifiers);
    bool DoRegistryHotKey();
    // Runs the callback under the hotkey's lock (true without a callback).
    bool Fire();

    const std::string& Name() const { return fstHotkeyName; }
    uint16_t Atom() const { return fu16Atom; }
    bool Registered() const { return fbRegistered; }
    uint32_t Modifiers() const { return fu32Modifiers; }
    int32_t VirtualKey() const { return fi32VirtualKey; }
    const std::string& ModifierText() const { return fstModifierText; }

private:
    void Unregister();

    CRITICAL_SECTION fstCSLock; // guards the registration and the firing
    QObject* fhWnd;
    TCallback fnCallback;
    std::weak_ptr<THotkeyHeadData> flpRegistry;
    std::string fstHotkeyName;
    uint16_t fu16Atom;
    bool fbRegistered = false;
    uint32_t fu32Modifiers = 5; // Shift + Alt
    int32_t fi32VirtualKey = -1;
    std::string fstModifierText = "Shift + Alt";
};

// Made with std::make_shared: a key pressed as the window goes finds no registry.
class THotkeyHeadData : public std::enable_shared_from_this<THotkeyHeadData> {
public:
    THotkeyHeadData() = default;
    ~THotkeyHeadData();
    THotkeyInfoData* AllocateHotkey(const std::string& name, QObject* window, THotkeyInfoData::TCallback callback);
    // The WM_HOTKEY of the Windows program: the hotkey with this id fires.
    bool HotKeyWndProc(uint32_t virtualKey, uint16_t id);
    void DumpHotKeyList(TStrings* lines) const;
    THotkeyInfoData* At(size_t index) const { return index < flpHotkeys.size() ? flpHotkeys[index].get() : nullptr; }

private:
    std::vector<std::unique_ptr<THotkeyInfoData>> flpHotkeys;
};

// Per-process atoms: one number from 0xC000 on for each distinct name.
uint16_t GlobalAddAtom(const std::string& name);
void GlobalDeleteAtom(uint16_t atom);

} // namespace panora
