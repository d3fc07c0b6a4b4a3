// The update-mode table: loaded once from the file beside the program,
// then only read by the lookups and the exports.
#include "vellin/engine/Protocolcmds.h"

#include "common/Mytools.h"
#include "common/Vclinifile.h"
#include "platform/Winapi.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

// Both names are passed to the ini reader as section names; the mode records and their default
// names come from the first, the table's time and version from the second.
constexpr const char* kModeSection = "UpdateModeType";
constexpr const char* kSystemSection = "System";
constexpr int kRecordSize = static_cast<int>(sizeof(_TUPDATE_MODE_DATA));
// The record holds this many characters and a terminator.
constexpr size_t kDescriptionLength = sizeof(_TUPDATE_MODE_DATA::szDescription) - 1;

char lowerAscii(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// ASCII folding only: 8-bit names must not compare differently per locale.
bool sameText(const char* a, const std::string& b) {
    size_t i = 0;
    for (; a[i] != '\0' && i < b.size(); ++i)
        if (lowerAscii(a[i]) != lowerAscii(b[i]))
            return false;
    // Both texts must end at the same index: "DU" against "DU4" leaves the loop with i = 2 and
    // fails here.
    return a[i] == '\0' && i == b.size();
}

// A name is seen as the record stores it, so that a long name still finds
// its own cut record and is not added twice.
std::string recordName(const std::string& name) {
    return name.size() > kDescriptionLength ? name.substr(0, kDescriptionLength) : name;
}

// Serves as the fallback for a missing UpdateTime. As a call argument it is built on every enabled
// load, even when the file has the key.
std::string localTimeText() {
    SYSTEMTIME t{};
    GetLocalTime(&t);
    char text[32];
    snprintf(text, sizeof(text), "%04u/%02u/%02u %02u:%02u", t.wYear, t.wMonth, t.wDay, t.wHour, t.wMinute);
    return text;
}

bool fileExists(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// snprintf keeps the library free of the std::to_string template helpers,
// which would otherwise surface in its symbol table.
std::string indexedKey(const char* prefix, int index) {
    // The longest prefix used here, DefaultRefreshRate, has 18 characters and a non-negative int
    // at most 10 digits, so 64 bytes hold every key.
    char key[64];
    snprintf(key, sizeof(key), "%s%d", prefix, index);
    return key;
}

// Highest %d of the indexed mode keys present, or -1. Every index beyond it
// reads the same all-default record, which lets a huge TotalMode stop early.
int lastIndexedKey(const TIniFile& ini) {
    static const char* const kPrefixes[] = {"ModeDescription", "ModeValue", "DefaultRefreshRate"};
    TStringList keys;
    ini.ReadSection(kModeSection, keys);
    int last = -1;
    for (const std::string& key : keys.Items()) {
        for (const char* prefix : kPrefixes) {
            const size_t n = strlen(prefix);
            // A key equal to the bare prefix carries no index. "ModeValue12" passes with n = 9 and
            // leaves "12".
            if (key.size() <= n || !sameText(prefix, key.substr(0, n)))
                continue;
            const std::string digits = key.substr(n);
            // Only the exact "%d" spelling is the key of that index.
            if (digits.size() > 10 || (digits.size() > 1 && digits[0] == '0'))
                continue;
            // At most 10 characters get here, so the sum fits a long long and can be compared with
            // the int limit afterwards. A non-digit only clears numeric, which discards the sum.
            long long index = 0;
            bool numeric = true;
            for (char c : digits) {
                numeric = numeric && c >= '0' && c <= '9';
                index = index * 10 + (c - '0');
            }
            if (numeric && index <= 0x7FFFFFFF)
                last = std::max(last, static_cast<int>(index));
        }
    }
    return last;
}

// Shared tail of the record exports: 0 for no record, the full record size for a null buffer so
// that a caller can allocate, otherwise the number of bytes copied.
int copyRecord(const _TUPDATE_MODE_DATA* record, void* lpBuffer, int iSize) {
    if (!record)
        return 0;
    if (!lpBuffer)
        return kRecordSize;
    // A short buffer gets only the leading bytes of the record, and a negative size becomes 0 and
    // copies nothing.
    const int count = std::clamp(iSize, 0, kRecordSize);
    if (count > 0)
        memcpy(lpBuffer, record, static_cast<size_t>(count));
    return count;
}

} // namespace

// A missing file returns before ClearModes, so the table and the defaults stay as they were; a
// file whose Enable is not 1 leaves the table empty and the defaults unchanged. The modes go in
// before the default names are resolved, because FindModeByName searches the table just built.
void TProtocolCmd::LoadUpdateModes() {
    if (!fileExists(fstUpdateModeFile))
        return;
    TIniFile ini(fstUpdateModeFile);
    ClearModes();
    try {
        if (ini.ReadInteger(kModeSection, "Enable", 0) == 1) {
            fstCreationTime = ini.ReadString(kSystemSection, "UpdateTime", localTimeText());
            fstTableVersion = ini.ReadString(kSystemSection, "Version", "1.0");
            const int total = ini.ReadInteger(kModeSection, "TotalMode", 0);
            const int last = lastIndexedKey(ini);
            // With TotalMode 1000 and 2 as the highest index present, passes 0 to 3 run: pass 3
            // hands AddMode one "Unknow mode" with value 1 and rate 1, then the loop ends. With
            // TotalMode 3 it stops after index 2 and never asks for a default record beyond the
            // keys.
            for (int i = 0; i < total; ++i) {
                const std::string name = ini.ReadString(kModeSection, indexedKey("ModeDescription", i), "Unknow mode");
                const int value = ini.ReadInteger(kModeSection, indexedKey("ModeValue", i), 1);
                const int rate = ini.ReadInteger(kModeSection, indexedKey("DefaultRefreshRate", i), 1);
                AddMode(name, value, rate);
                if (i > last)
                    break; // every later index would add this same default record
            }
            if (!flpUpdateModeList.empty()) {
                const struct {
                    const char* key;
                    int* target;
                } defaults[] = {{"DefaultClearMode", &fiDefaultClearMode},
                                {"DefaultA2Mode", &fiDefaultA2Mode},
                                {"DefaultTest1Mode", &fiDefaultTest1Mode},
                                {"DefaultDUMode", &fiDefaultDUMode}};
                for (const auto& d : defaults) {
                    const std::string name = ini.ReadString(kModeSection, d.key, "");
                    if (name.empty())
                        continue; // no key names no mode
                    // The setting takes the record's mode value, not its position in the table. A
                    // name that matches no record leaves the setting as it was.
                    if (const _TUPDATE_MODE_DATA* record = FindModeByName(name))
                        *d.target = record->iModeValue;
                }
            }
        }
    } catch (...) {
        // A broken file ends the load; the modes read so far stay.
    }
    DumpUpdateModes();
}

// The first match in table order wins, since records with the same value but different rates can
// coexist. The table owns the result, which is gone after ClearModes.
const _TUPDATE_MODE_DATA* TProtocolCmd::FindModeByValue(int iValue) const {
    for (const auto& record : flpUpdateModeList)
        if (record->iModeValue == iValue)
            return record.get();
    return nullptr;
}

const _TUPDATE_MODE_DATA* TProtocolCmd::FindModeByName(const std::string& name) const {
    const int index = IndexOfModeByName(name);
    return index < 0 ? nullptr : flpUpdateModeList[static_cast<size_t>(index)].get();
}

// An empty name is no wildcard here, unlike in IndexOfMode: it matches only a record whose
// description is empty.
int TProtocolCmd::IndexOfModeByName(const std::string& name) const {
    const std::string key = recordName(name);
    for (size_t i = 0; i < flpUpdateModeList.size(); ++i)
        if (sameText(flpUpdateModeList[i]->szDescription, key))
            return static_cast<int>(i);
    return -1;
}

// The value must match, while a rate of 0 or an empty name accepts anything. With the records
// (value 2, rate 60) and (value 2, rate 85), value 2 with rate 0 and no name gives index 0, and
// with rate 85 index 1.
int TProtocolCmd::IndexOfMode(int iValue, int iRate, const std::string& name) const {
    const std::string key = recordName(name);
    for (size_t i = 0; i < flpUpdateModeList.size(); ++i) {
        const _TUPDATE_MODE_DATA& record = *flpUpdateModeList[i];
        if (record.iModeValue != iValue)
            continue;
        if (iRate != 0 && record.iRefreshRate != iRate)
            continue;
        if (!key.empty() && !sameText(record.szDescription, key))
            continue;
        return static_cast<int>(i);
    }
    return -1;
}

// A record that IndexOfMode already finds is returned instead of a second copy. Each record is its
// own allocation, so pointers handed out earlier stay valid while the list grows.
const _TUPDATE_MODE_DATA* TProtocolCmd::AddMode(const std::string& name, int iValue, int iRate) {
    const std::string stored = recordName(name);
    const int index = IndexOfMode(iValue, iRate, stored);
    if (index >= 0)
        return flpUpdateModeList[static_cast<size_t>(index)].get();
    auto record = std::make_unique<_TUPDATE_MODE_DATA>();
    // recordName has left at least one byte of the field free and make_unique zeroes the record,
    // so the text is terminated without writing its end.
    memcpy(record->szDescription, stored.data(), stored.size());
    record->iModeValue = iValue;
    record->iRefreshRate = iRate;
    flpUpdateModeList.push_back(std::move(record));
    return flpUpdateModeList.back().get();
}

void TProtocolCmd::ClearModes() {
    flpUpdateModeList.clear();
}

void TProtocolCmd::DumpUpdateModes() const {
    ShowDebugMessageM("Dump Update mode List:: \n\r");
    ShowDebugMessageM("%-5s   %-20s   %4s   %7s\n\r", "Index", "Description", "mode", "refresh");
    for (size_t i = 0; i < flpUpdateModeList.size(); ++i) {
        const _TUPDATE_MODE_DATA& record = *flpUpdateModeList[i];
        ShowDebugMessageM("%-5d:: %-20s %4d %7d\n\r", static_cast<int>(i), record.szDescription, record.iModeValue,
                          record.iRefreshRate);
    }
}

// ---- exports ----

int EPDAPIGetUpdateModeNo(EPDHANDLE hEPD) {
    if (!hEPD)
        return 0;
    return static_cast<int>(EngineOf(hEPD)->flpUpdateModeList.size());
}

int EPDAPIGetNthUpdateModeData(EPDHANDLE hEPD, void* lpBuffer, int iSize, int iIndex) {
    if (!hEPD)
        return 0;
    const auto& list = EngineOf(hEPD)->flpUpdateModeList;
    if (iIndex < 0 || static_cast<size_t>(iIndex) >= list.size())
        return 0;
    return copyRecord(list[static_cast<size_t>(iIndex)].get(), lpBuffer, iSize);
}

int EPDAPIGetUpdateModeDataByValue(EPDHANDLE hEPD, void* lpBuffer, int iSize, int iValue) {
    if (!hEPD)
        return 0;
    return copyRecord(EngineOf(hEPD)->FindModeByValue(iValue), lpBuffer, iSize);
}

int EPDAPIGetUpdateModeDataByName(EPDHANDLE hEPD, void* lpBuffer, int iSize, const char* lpszName) {
    // The null test must come first, because the std::string that FindModeByName takes cannot be
    // built from a null pointer.
    if (!hEPD || !lpszName)
        return 0;
    return copyRecord(EngineOf(hEPD)->FindModeByName(lpszName), lpBuffer, iSize);
}

int EPDAPIGetIndexOfUpdateModeData(EPDHANDLE hEPD, int iValue, int iRate, const char* lpszName) {
    // Failure is -1 here, as 0 is the index of the first record.
    if (!hEPD)
        return -1;
    // No name is the empty name: any description matches.
    return EngineOf(hEPD)->IndexOfMode(iValue, iRate, lpszName ? lpszName : "");
}

int EPDAPIGetIndexOfUpdateModeDataByName(EPDHANDLE hEPD, const char* lpszName) {
    if (!hEPD || !lpszName)
        return -1;
    return EngineOf(hEPD)->IndexOfModeByName(lpszName);
}

int EPDAPIGetDefaultUpdateMode(EPDHANDLE hEPD) {
    return hEPD ? EngineOf(hEPD)->fiDefaultUpdateMode : 0;
}

int EPDAPIGetDefaultA2Mode(EPDHANDLE hEPD) {
    return hEPD ? EngineOf(hEPD)->fiDefaultA2Mode : 0;
}

int EPDAPIGetDefaultTest1Mode(EPDHANDLE hEPD) {
    return hEPD ? EngineOf(hEPD)->fiDefaultTest1Mode : 0;
}

int EPDAPIGetDefaultClearMode(EPDHANDLE hEPD) {
    return hEPD ? EngineOf(hEPD)->fiDefaultClearMode : 0;
}

int EPDAPIGetDefaultDUMode(EPDHANDLE hEPD) {
    return hEPD ? EngineOf(hEPD)->fiDefaultDUMode : 0;
}

// Stores the number as given, without looking it up in the table, and echoes it, so a result of 0
// means either a null handle or a stored 0. LoadUpdateModes does not touch this default; it sets
// only the other four.
int EPDAPISetDefaultUpdateMode(EPDHANDLE hEPD, int iMode) {
    if (!hEPD)
        return 0;
    EngineOf(hEPD)->fiDefaultUpdateMode = iMode;
    return iMode;
}
