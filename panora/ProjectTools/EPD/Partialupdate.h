// Updates of what changed: a panel's new picture is compared with the one it
// shows, and only the changed rectangles are loaded and updated, in a fast
// two-level mode where they turn black or white. A ghosting budget calls
// for a whole, clean update when partial ones have piled up.
#pragma once

#include "panora/ProjectTools/EPD/Vellinbinding.h"

#include <QJsonObject>

#include <cstdint>
#include <string>
#include <vector>

namespace panora {

// How the wall decides between a partial and a whole update.
struct TPartialRules {
    bool bEnabled = true;           // false: every update is whole (--full)
    double dbMaxChanged = 0.30;     // share of the panel above which an update is whole
    uint32_t u32BudgetUpdates = 60; // partial updates before a clean whole one
    double dbBudgetArea = 4.0;      // their summed area, in panels, before one
    int iMaxRects = 6;
    // A clean refresh comes at a quiet hour (--clean-at): a spent budget
    // waits for it, up to twice its size.
    bool bCleanLater = false;
};

// Horizontal alignment of a partial rectangle's left and right edges, in
// pixels: what controllers of this kind ask of an area load and update.
constexpr int kAreaAlign = 8;

// What changed between two raw panel pictures of one byte per pixel.
struct TChanges {
    std::vector<_TEPD_RECT> stRects; // aligned, disjoint, at most the rules' count
    uint64_t u64Pixels = 0;          // pixels that differ
    uint64_t u64RectPixels = 0;      // pixels the rectangles cover
    bool bTwoLevel = true;           // every changed pixel turns black or white
};
// `maxRects` bounds the rectangles; more changes are merged into fewer.
TChanges FindChanges(const uint8_t* before, const uint8_t* after, int width, int height, int maxRects);

// Partial updates and their area since the last whole update.
struct TGhostBudget {
    uint32_t u32Updates = 0;
    double dbArea = 0; // in panels
};

enum TUpdateKind { ukNone, ukPartial, ukWhole };
const char* UpdateKindName(TUpdateKind kind);

// What one update did on one panel, for -v, --json and the status.
struct TPanelUpdate {
    bool bPlanned = false;            // a picture reached the panel's planning
    uint32_t u32PanelId = 0xFFFFFFFF; // set by the wall
    TUpdateKind eKind = ukWhole;
    std::string stReason;            // why whole (empty: partial or nothing)
    bool bClean = false;             // a whole update that cleans the glass (the clear mode)
    double dbChanged = 1;            // share of the panel's pixels that changed
    std::vector<_TEPD_RECT> stRects; // panel pixels, as the controller holds them
    bool bTwoLevel = false;          // partial: the changed pixels turn black or white
    uint32_t u32Mode = 0;            // set by the panel, which knows its modes
    uint64_t u64Bytes = 0;           // pixel bytes sent
    double dbBusMs = 0;              // modelled bus time of the update's commands
    double dbWholeBusMs = 0;         // the same for a whole update of the panel
    // When the update command went to the controller: ms since 1970 (0: none went).
    double dbAtMs = 0;
};

// Decides how a panel goes from `before` (null: unknown) to `after`, both
// width x height bytes, and charges the budget. `oneBytePixels` false: the
// picture's format cannot be loaded by area, the update is whole.
TPanelUpdate PlanPanelUpdate(const uint8_t* before, const uint8_t* after, int width, int height, bool oneBytePixels,
                             const TPartialRules& rules, bool forceWhole, TGhostBudget& budget);

// One line for a person ("partial: 0.4 % changed, 1 rectangle, ...") and
// one JSON object, for -v, --json and the status.
std::string UpdateLine(const TPanelUpdate& u);
QJsonObject UpdateJson(const TPanelUpdate& u);

// The modelled time on a USB 2.0 bulk bus (53.248 MB/s, a fixed completion
// latency per transfer) of loading a whole panel of `bytes` with fast-load
// packets, and of loading and updating rectangles with area loads.
double WholeBusMs(uint64_t bytes);
double RectsBusMs(const std::vector<_TEPD_RECT>& rects);
// The load-image-area commands a rectangle of width `w` is sliced into: rows per command.
int AreaRowsPerCommand(int w);

} // namespace panora
