// The library as the program reaches it: loaded by name from the program
// folder, its exports bound one by one into variables named like them. The
// program calls the library only through these.
#pragma once

#include "vellin/api/Vellinapis.h"

#include "common/Mytools.h"

#include <string>
#include <vector>

namespace panora {

// A name, not an expression: it cannot be put in parentheses.
#define VELLIN_EXPORT(name) extern decltype(&::name) name; // NOLINT(bugprone-macro-parentheses)
#include "panora/ProjectTools/EPD/Vellinexports.def"
#undef VELLIN_EXPORT

// The library's exports for hosts beyond the table (message pump, log,
// device notices, virtual panels, opening a picture for a size, scaling
// into a bitmap); bound by IMVellinInitial when the library has them.
extern decltype(&::VellinSetMessagePump) VellinSetMessagePump;
extern decltype(&::VellinSetLogSink) VellinSetLogSink;
extern decltype(&::VellinSetDeviceNotice) VellinSetDeviceNotice;
extern decltype(&::VellinAttachVirtualPanels) VellinAttachVirtualPanels;
extern decltype(&::VellinGetDevicePath) VellinGetDevicePath;
extern decltype(&::IMGAPIOpenImageFor) IMGAPIOpenImageFor;
extern decltype(&::IMGAPIScaleIntoBitmap) IMGAPIScaleIntoBitmap;

extern HMODULE gDllHndVellin;
extern const char* const gstVellinDLLFile;
extern const _TDLL_ENTRY_TABLE gstDLLEntryTable[129];

// 1 once the library is loaded and bound (entries it lacks stay null), 0
// when it cannot be loaded; a later call tries again.
int IMVellinInitial();
// Always 1; the library and the bound entries stay until the process ends.
int IMVellinRelease();

// Names of the given entries that are still null: a feature that needs one
// of them is refused with its name instead of calling through it.
std::vector<std::string> IMVellinMissing(std::initializer_list<const void*> entries);
// The entries the wall cannot work without that are still null.
std::vector<std::string> IMVellinWallMissing();

} // namespace panora
