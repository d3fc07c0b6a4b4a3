// The process-wide debug log and the small runtime helpers every unit shares.
// Each deliverable links its own copy and so has its own log.
#pragma once

#include "common/Vclstrings.h"
#include "platform/Winapi.h"

#include <cstdint>
#include <string>

// Log. Lines go to the sink given to MTInitial; before it, after MTFree or
// without a sink they are dropped.
void MTInitial(TStrings* memo);
void MTFree();
// Replaces the sink (null: none), starting the log when it was not.
void MTSetLogSink(TStrings* memo);
// Adds one line to lines under the log's lock: lines may be the log's sink,
// which other threads append to.
void MTAddLogLine(TStrings* lines, const std::string& text);
void ShowDebugMessageM(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Appends text that is already formatted, as it stands: a '%' in a file name
// or in a host's text is never read as a conversion.
void ShowDebugMessageS(const std::string& text);
// Saves the lines of memo to "<Log folder>/<prefix><name>_<yyyymmdd_hhnnss>.log".
// False when the folder or the file cannot be written.
bool MTSetLogToFile(TStrings* memo, const std::string& name);
// The library names its log files "DLL_..."; the program leaves the prefix empty.
void MTSetLogFileNamePrefix(const std::string& prefix);

// Locks: every wait tries, runs the message pump, and tries again.
void MTProtectStart(CRITICAL_SECTION* cs);
void MTProtectEnd(CRITICAL_SECTION* cs);
// At most `tries` attempts (0: without limit); true once entered.
bool MTTryProtectStart(CRITICAL_SECTION* cs, int tries);

// Program folder helpers; folders carry a trailing separator.
void GetAPWorkFullPath(std::string& out);
void GetAPWorkSubfolderFullPath(const std::string& sub, std::string& out);
std::string GranteeCreateDir(const std::string& base, const std::string& sub);
// A subfolder for logs and work files: of the program folder, or of the
// state folder of an installed program (platform::userFolder).
void GranteeCreateAPSubfolder(const std::string& sub, std::string* out);

// Error text: "%08X - text", or the text alone when plain; "Unknow" without text.
std::string DecodeErrorToString(DWORD code, bool plain);
std::string GetErrorString();

// Milliseconds elapsed in the current UTC hour.
uint32_t GetSystemTimeMills();
// Difference of two ticks of GetSystemTimeMills, across the turn of the hour.
uint32_t MTTickDiff(uint32_t now, uint32_t last);
uint32_t MTShowTimeDiff(const std::string& text, uint32_t& now, uint32_t& last, bool show);

// prefix + local "mmdd_hhnnss" + "." + extension
std::string GenerateFileName(const std::string& prefix, const std::string& extension);
// Union of the bounds of all monitors; empty without monitors.
RECT MTGetScreenWorkArea();
void MTSwapDWordStr(void* dst, const void* src);
void MTSwapWordStr(void* dst, const void* src);
// 0 restores the speed read at MTInitial; values above 20 become 20.
void MTSetMouseSpeed(uint32_t speed);

// Binding a module loaded by name, one function at a time.
struct _TDLL_ENTRY_TABLE {
    void** lppProcAddr; // null: the row is skipped
    const char* lpszProcName;
};
bool LoadDLLEntryTable(HMODULE module, const _TDLL_ENTRY_TABLE* table, int count);
bool ReleaseDLLEntryTable(HMODULE module, const _TDLL_ENTRY_TABLE* table, int count);
