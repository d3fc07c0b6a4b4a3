/*
 * Reads a wall layout from an INI file into panel records, then matches those records by panel ID
 * to the nodes that are present, placing, turning and grouping them. LoadPanelLayout has to come
 * first, because RemappingEPDList works from the records and the group count it leaves behind;
 * SavePanelLayout writes the same state back as text. A fault that makes the layout unusable goes
 * into fstLoadError and empties the records, while lesser findings collect in fstWarnings. Groups
 * hold plain pointers to nodes owned by the caller's list, so they must be rebuilt or cleared
 * before those nodes go away.
 */
#include "panora/ProjectTools/EPD/TEPDGroupList.h"

#include "common/Greylevels.h"
#include "common/Vclinifile.h"
#include "common/Vclstrings.h"
#include "platform/Platform.h"

#include <strings.h>
#include <sys/stat.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <sstream>

namespace panora {

const char* const gstPanelInfoFileExtname = "PIS Files|*.pis|All Files|*.*";

namespace {

// The format takes one number: "PANEL_%04d" with 3 gives "PANEL_0003".
std::string Numbered(const char* format, uint32_t n) {
    char text[32];
    snprintf(text, sizeof(text), format, n);
    return text;
}

bool SameText(const std::string& a, const char* b) {
    return strcasecmp(a.c_str(), b) == 0;
}

// The panel's size as it hangs on the wall.
void TurnedSize(int32_t angle, int w, int h, int& wallW, int& wallH) {
    // A quarter turn swaps the sides, so an 800 by 600 panel at 90 takes up 600 by 800; 0 and 180
    // keep them.
    const bool across = angle == 90 || angle == 270;
    wallW = across ? h : w;
    wallH = across ? w : h;
}

// A side of a canvas: decimal digits only, 1 to kMaxCanvasSide.
bool ParseCanvasSide(const std::string& text, int32_t& side) {
    // Signs, spaces and empty text are refused here. The limit of five characters also keeps the
    // number small enough for stol and the cast, so neither can overflow.
    if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    const int32_t value = static_cast<int32_t>(std::stol(text));
    if (value < 1 || value > kMaxCanvasSide)
        return false;
    side = value;
    return true;
}

} // namespace

bool ParseCanvasSize(const std::string& text, int32_t& width, int32_t& height) {
    // "1920x1080" splits into 1920 and 1080. A second x ends up in the height text and fails its
    // digits test. The outputs change only when both sides are valid.
    const size_t x = text.find('x');
    int32_t w = 0, h = 0;
    if (x == std::string::npos || !ParseCanvasSide(text.substr(0, x), w) || !ParseCanvasSide(text.substr(x + 1), h))
        return false;
    width = w;
    height = h;
    return true;
}

// Returns the node's index, or -1 for null. Adding a node twice does not duplicate it: the index
// it already has comes back, and isSync can still make it the sync panel.
int TEPDGroupData::AddEPDNode(TEPDNodeData* node, bool isSync) {
    if (!node)
        return -1;
    auto it = std::find(flpNodes.begin(), flpNodes.end(), node);
    // Worked out before push_back, which may invalidate the iterator. For a new node this is the
    // old size, the very index it is about to get.
    const int index = static_cast<int>(it - flpNodes.begin());
    if (it == flpNodes.end())
        flpNodes.push_back(node);
    if (isSync)
        flpSyncPanel = node;
    return index;
}

TEPDNodeData* TEPDGroupData::GetEPDNode(int index) const {
    return index >= 0 && index < GetEPDCount() ? flpNodes[static_cast<size_t>(index)] : nullptr;
}

// Steps through the group with the sync panel last: start with null, then pass back each result
// until null returns. With nodes A, B and C, of which B is the sync panel, the order is A, C, B,
// null. Without a sync panel, null follows the last node.
TEPDNodeData* TEPDGroupData::GetFireEPDNodeData(const TEPDNodeData* previous) const {
    if (flpSyncPanel && previous == flpSyncPanel)
        return nullptr;
    auto it = std::find(flpNodes.begin(), flpNodes.end(), previous);
    // A previous node that is not in this group starts the round again from the first.
    it = (previous && it != flpNodes.end()) ? it + 1 : flpNodes.begin();
    for (; it != flpNodes.end(); ++it)
        if (*it != flpSyncPanel)
            return *it;
    return flpSyncPanel;
}

void TEPDGroupData::DumpEPDData() const {
    ShowDebugMessageM("Dump Group Id(%d) EPD List.\n\r", fu32GroupId);
    const int n = GetEPDCount();
    for (int i = 0; i < n; ++i) {
        const TEPDNodeData* node = flpNodes[static_cast<size_t>(i)];
        const _TEPD_RECT& wa = node->WorkArea();
        ShowDebugMessageM("%s[%d:%d] PanelId(%d), FlipMode(%08X), LT(%5d, %5d), WH(%5d, %5d) - %s.\n\r",
                          node == flpSyncPanel ? "*" : " ", i, n, static_cast<int32_t>(node->PanelId()),
                          node->DefaultFlipMode(), wa.left, wa.top, node->WorkWidth(), node->WorkHeight(),
                          node->DriveName().c_str());
    }
}

uint32_t TEPDGroupList::LoadPanelLayout(const std::string& path) {
    // Everything from the former layout is dropped before the file is looked at, so a failed load
    // cannot leave a mixture of old and new.
    fstPanelInfos.clear();
    fu32PanelCount = 0;
    ClearDetectedGroupData();
    fu32GroupCount = 0;
    fi32CanvasWidth = fi32CanvasHeight = 0;
    fbCanvasRefused = false;
    fstLoadError.clear();
    fstWarnings.clear();
    fu32FileWarnings = 0;
    struct stat info {};
    if (path.empty() || stat(path.c_str(), &info) != 0 || S_ISDIR(info.st_mode)) {
        fstLoadError = "the file cannot be read";
        return 0;
    }
    TIniFile ini(path);
    // A part placed in a whole of no known size would be fitted wrongly: no panel is read then.
    fbCanvasRefused = !LoadCanvas(ini);
    if (!fbCanvasRefused) {
        if (!LoadPanelInfoNodes(ini)) {
            fstPanelInfos.clear();
            fu32PanelCount = 0;
        }
        // Runs even if the panel sections failed. LoadGroups keeps an error that is already set,
        // so the panel's fault is the one reported. A fault in a group discards the panels as
        // well.
        if (!LoadGroups(ini)) {
            fstPanelInfos.clear();
            fu32GroupCount = 0;
            fu32PanelCount = 0;
        }
    }
    // LoadCanvas may have stored the width before it refused the height, so the canvas is zeroed
    // on any error.
    if (!fstLoadError.empty()) {
        fi32CanvasWidth = fi32CanvasHeight = 0;
        ShowDebugMessageM("[%s] Layout %s: %s.\n\r", "ERROR", path.c_str(), fstLoadError.c_str());
    }
    CheckKnownKeys(ini);
    // Marks where the warnings about the file end, so that CheckOverlaps can later replace its own
    // and keep these.
    fu32FileWarnings = fstWarnings.size();
    return static_cast<uint32_t>(fstPanelInfos.size());
}

bool TEPDGroupList::LoadCanvas(const TIniFile& ini) {
    const std::string width = ini.ReadString("SYSTEM", "Canvas Width", "");
    const std::string height = ini.ReadString("SYSTEM", "Canvas Height", "");
    // A layout without a canvas is valid and leaves both sides at 0; giving just one of the two is
    // an error.
    if (width.empty() && height.empty())
        return true;
    if (width.empty() || height.empty()) {
        fstLoadError = width.empty() ? "[SYSTEM] has Canvas Height without Canvas Width"
                                     : "[SYSTEM] has Canvas Width without Canvas Height";
        return false;
    }
    auto side = [this](const char* key, const std::string& text, int32_t& value) {
        if (ParseCanvasSide(text, value))
            return true;
        fstLoadError = std::string("[SYSTEM] ") + key + " \"" + text + "\" is not a size from 1 to " +
                       std::to_string(kMaxCanvasSide) + " pixels";
        return false;
    };
    if (!side("Canvas Width", width, fi32CanvasWidth) || !side("Canvas Height", height, fi32CanvasHeight))
        return false;
    ShowDebugMessageM("Canvas WH(%d, %d).\n\r", fi32CanvasWidth, fi32CanvasHeight);
    return true;
}

bool TEPDGroupList::LoadPanelInfoNodes(const TIniFile& ini) {
    const int n = ini.ReadInteger("SYSTEM", "Panel No", 0);
    for (int i = 0; i < n; ++i) {
        const std::string section = Numbered("PANEL_%04d", static_cast<uint32_t>(i));
        if (!ini.SectionExists(section)) {
            fstLoadError = "no section [" + section + "]";
            return false;
        }
        // -1 stands for a missing key, so it cannot serve as a real ID. LoadGroups relies on this.
        const int id = ini.ReadInteger(section, "Panel ID", -1);
        if (id == -1) {
            fstLoadError = "[" + section + "] has no Panel ID";
            return false;
        }
        // A panel turned some other way would show its part wrongly turned:
        // the file is refused as for a bad Panel ID, not guessed at.
        int32_t rotate = 0;
        // A missing or empty Rotate means 0. The default of -1 below is not an accepted angle, so
        // it leads to the refusal.
        if (!ini.ReadString(section, "Rotate", "").empty()) {
            rotate = ini.ReadInteger(section, "Rotate", -1);
            if (rotate != 0 && rotate != 90 && rotate != 180 && rotate != 270) {
                fstLoadError = "[" + section + "] Rotate \"" + ini.ReadString(section, "Rotate", "") +
                               "\" is not 0, 90, 180 or 270";
                return false;
            }
        }
        std::vector<uint8_t> greys;
        const std::string greyText = ini.ReadString(section, "Grey Levels", "");
        std::string why;
        if (!greyText.empty() && !ParseGreyLevels(greyText, greys, why))
            Warn("[" + section + "] Grey Levels \"" + greyText + "\": " + why + "; the ideal ramp is used");
        // The ideal ramp is level k at k * 17, running 0, 17, 34 and on to 255 for k = 15. Such a
        // list is stored as empty, the same as no list, so SavePanelLayout writes no Grey Levels
        // for it.
        bool ideal = true;
        for (size_t k = 0; k < greys.size(); ++k)
            ideal = ideal && greys[k] == k * 17;
        if (ideal)
            greys.clear();
        // The group index starts as 0xFFFFFFFF, meaning no group, until LoadGroups finds the panel
        // in a group section. The flags are reduced to 0 or 1, whatever number the file holds.
        fstPanelInfos.push_back(_TPANEL_INFO_DATA{
            static_cast<uint32_t>(id), 0xFFFFFFFF, ini.ReadInteger(section, "Left", 0),
            ini.ReadInteger(section, "Top", 0), static_cast<uint8_t>(ini.ReadInteger(section, "Is Sync Panel", 0) != 0),
            static_cast<uint8_t>(ini.ReadInteger(section, "Flip Vertical", 0) != 0),
            static_cast<uint8_t>(ini.ReadInteger(section, "Flip Horizontal", 0) != 0),
            static_cast<uint8_t>(ini.ReadInteger(section, "Is Dual Source Drive", 0) != 0), rotate, std::move(greys)});
    }
    fu32PanelCount = n > 0 ? static_cast<uint32_t>(n) : 0;
    return true;
}

// Membership is kept in the panel records, not in a list per group. A panel named by two groups
// therefore ends up in the later one.
bool TEPDGroupList::LoadGroups(const TIniFile& ini) {
    const int g = ini.ReadInteger("SYSTEM", "Group No", 0);
    for (int k = 0; k < g; ++k) {
        const std::string section = Numbered("GROUP_%02d", static_cast<uint32_t>(k));
        // A panel section's fault comes first: the groups fail because of it.
        if (!ini.SectionExists(section)) {
            if (fstLoadError.empty())
                fstLoadError = "no section [" + section + "]";
            return false;
        }
        const int m = ini.ReadInteger(section, "Panel No", 0);
        for (int j = 0; j < m; ++j) {
            // A missing member key gives -1, which no record can have as its ID, so a gap in the
            // numbering fails the load just as an undefined panel does.
            const int id = ini.ReadInteger(section, Numbered("Panel_%04d", static_cast<uint32_t>(j)), -1);
            auto it = std::find_if(fstPanelInfos.begin(), fstPanelInfos.end(), [id](const _TPANEL_INFO_DATA& r) {
                return r.u32PanelId == static_cast<uint32_t>(id);
            });
            if (it == fstPanelInfos.end()) {
                if (fstLoadError.empty())
                    fstLoadError =
                        "[" + section + "] lists panel " + std::to_string(id) + ", which no panel section defines";
                return false;
            }
            it->u32GroupIndex = static_cast<uint32_t>(k);
        }
    }
    fu32GroupCount = g > 0 ? static_cast<uint32_t>(g) : 0;
    DumpPanelInfoDatas();
    return true;
}

void TEPDGroupList::Warn(const std::string& text) {
    fstWarnings.push_back(text);
    ShowDebugMessageM("[%s] Layout: %s.\n\r", "WARNING", text.c_str());
}

// Unknown keys, such as a misspelt one, only raise a warning, and the layout still loads. Sections
// of other kinds are passed over. Names are compared without regard to case.
void TEPDGroupList::CheckKnownKeys(const TIniFile& ini) {
    static const char* const kSystem[] = {"Panel No", "Group No", "Canvas Width", "Canvas Height"};
    static const char* const kPanel[] = {
        "Panel ID", "Left",       "Top", "Is Sync Panel", "Flip Vertical", "Flip Horizontal", "Is Dual Source Drive",
        "Rotate",   "Grey Levels"};
    TStringList sections;
    ini.ReadSections(sections);
    for (int i = 0; i < sections.Count(); ++i) {
        const std::string& section = sections[i];
        const bool system = SameText(section, "SYSTEM");
        const bool panel = strncasecmp(section.c_str(), "PANEL_", 6) == 0;
        const bool group = strncasecmp(section.c_str(), "GROUP_", 6) == 0;
        if (!system && !panel && !group)
            continue;
        TStringList keys;
        ini.ReadSection(section, keys);
        for (int k = 0; k < keys.Count(); ++k) {
            const std::string& key = keys[k];
            // Member keys of a group are matched by pattern, not from a list: "Panel_" followed by
            // one or more digits. "Panel_0003" passes, while "Panel_" and "Panel_3a" are reported.
            bool known = false;
            if (system)
                known = std::any_of(std::begin(kSystem), std::end(kSystem),
                                    [&](const char* n) { return SameText(key, n); });
            else if (panel)
                known =
                    std::any_of(std::begin(kPanel), std::end(kPanel), [&](const char* n) { return SameText(key, n); });
            else
                known = SameText(key, "Panel No") || (strncasecmp(key.c_str(), "Panel_", 6) == 0 && key.size() > 6 &&
                                                      key.find_first_not_of("0123456789", 6) == std::string::npos);
            if (!known)
                Warn("[" + section + "] has the unknown key \"" + key + "\"");
        }
    }
}

void TEPDGroupList::CheckOverlaps(const std::vector<std::unique_ptr<TEPDNodeData>>& nodes) {
    // Cuts off the overlap warnings of an earlier remapping, which would otherwise pile up with
    // each call, and keeps those from the file.
    fstWarnings.resize(std::min(fstWarnings.size(), fu32FileWarnings));
    // Only nodes with an ID and a group take part; the others have no place given by the layout.
    std::vector<const TEPDNodeData*> placed;
    for (const auto& node : nodes)
        if (node->PanelId() != kNoPanelId && std::any_of(flpGroups.begin(), flpGroups.end(), [&](const auto& g) {
                for (int i = 0; i < g->GetEPDCount(); ++i)
                    if (g->GetEPDNode(i) == node.get())
                        return true;
                return false;
            }))
            placed.push_back(node.get());
    for (size_t i = 0; i < placed.size(); ++i)
        for (size_t j = i + 1; j < placed.size(); ++j) {
            // Both axes must share more than an edge. Panels spanning 0 to 800 and 800 to 1600
            // just touch, since 800 < 800 is false, and raise no warning.
            const _TEPD_RECT &a = placed[i]->WorkArea(), &b = placed[j]->WorkArea();
            if (std::max(a.left, b.left) < std::min(a.right, b.right) &&
                std::max(a.top, b.top) < std::min(a.bottom, b.bottom))
                Warn("the places of panel " + std::to_string(placed[i]->PanelId()) + " and panel " +
                     std::to_string(placed[j]->PanelId()) + " overlap on the wall");
        }
}

// Sections are numbered afresh from the order of the records. Keys at their default, such as
// Rotate 0 or an ideal grey ramp, are left out, and loading reads their absence as that default.
bool TEPDGroupList::SavePanelLayout(const std::string& path) const {
    std::ostringstream out;
    out << "[SYSTEM]\nPanel No=" << fstPanelInfos.size() << "\nGroup No=" << fu32GroupCount << "\n";
    if (fi32CanvasWidth > 0 && fi32CanvasHeight > 0)
        out << "Canvas Width=" << fi32CanvasWidth << "\nCanvas Height=" << fi32CanvasHeight << "\n";
    for (size_t i = 0; i < fstPanelInfos.size(); ++i) {
        const _TPANEL_INFO_DATA& r = fstPanelInfos[i];
        out << "\n[" << Numbered("PANEL_%04d", static_cast<uint32_t>(i)) << "]\nPanel ID=" << r.u32PanelId
            << "\nLeft=" << r.i32Left << "\nTop=" << r.i32Top << "\nIs Sync Panel=" << int(r.bIsSyncPanel)
            << "\nFlip Vertical=" << int(r.bFlipVertical) << "\nFlip Horizontal=" << int(r.bFlipHorizontal)
            << "\nIs Dual Source Drive=" << int(r.bIsDualSourceDrive) << "\n";
        if (r.i32Rotate != 0)
            out << "Rotate=" << r.i32Rotate << "\n";
        if (!r.u8GreyLevels.empty()) {
            out << "Grey Levels=";
            for (size_t k = 0; k < r.u8GreyLevels.size(); ++k)
                out << (k ? ", " : "") << int(r.u8GreyLevels[k]);
            out << "\n";
        }
    }
    for (uint32_t k = 0; k < fu32GroupCount; ++k) {
        std::vector<uint32_t> members;
        // Members come out in the order of the panel records, which may differ from the order in
        // the loaded file. A panel without a group is in no list but keeps its own section.
        for (const _TPANEL_INFO_DATA& r : fstPanelInfos)
            if (r.u32GroupIndex == k)
                members.push_back(r.u32PanelId);
        out << "\n[" << Numbered("GROUP_%02d", k) << "]\nPanel No=" << members.size() << "\n";
        for (size_t j = 0; j < members.size(); ++j)
            out << Numbered("Panel_%04d", static_cast<uint32_t>(j)) << "=" << members[j] << "\n";
    }
    const bool written = platform::writeFileAtomically(path, out.str());
    if (!written)
        ShowDebugMessageM("[%s] Can't save the layout (%s).\n\r", "ERROR", path.c_str());
    return written;
}

uint32_t TEPDGroupList::DumpPanelInfoDatas() const {
    const uint32_t n = static_cast<uint32_t>(fstPanelInfos.size());
    for (uint32_t i = 0; i < n; ++i) {
        const _TPANEL_INFO_DATA& r = fstPanelInfos[i];
        ShowDebugMessageM("%s [%4d:%4d] PanelId(%4d), Vert(%s), Horiz(%s), GroupId(%4d) Left(%8d), Top(%8d), "
                          "Source Drive(%s).\n\r",
                          r.bIsSyncPanel ? "*" : " ", i, n, r.u32PanelId, r.bFlipVertical ? "T" : "F",
                          r.bFlipHorizontal ? "T" : "F", static_cast<int32_t>(r.u32GroupIndex), r.i32Left, r.i32Top,
                          r.bIsDualSourceDrive ? "Dual" : "Normal");
    }
    return n;
}

TEPDGroupData* TEPDGroupList::GetDetectedGroupData(uint32_t index) const {
    return index < flpGroups.size() ? flpGroups[index].get() : nullptr;
}

// Destroys the groups, so pointers obtained earlier from GetDetectedGroupData must not be used
// afterwards.
void TEPDGroupList::ClearDetectedGroupData() {
    flpGroups.clear();
}

// Works in two passes: the first only checks that every listed panel fits the coordinate range,
// the second moves and groups the nodes. A layout that fails the first pass is dropped with no
// node changed. Returns the number of groups, which may include empty ones, or 0 on failure.
uint32_t TEPDGroupList::RemappingEPDList(const std::vector<std::unique_ptr<TEPDNodeData>>& nodes) {
    try {
        flpGroups.clear();
        // A place whose far edge leaves the coordinate range makes the whole
        // layout unusable: it is dropped before any panel moves.
        for (const auto& owned : nodes) {
            auto it = std::find_if(fstPanelInfos.begin(), fstPanelInfos.end(),
                                   [&](const _TPANEL_INFO_DATA& r) { return r.u32PanelId == owned->PanelId(); });
            if (it == fstPanelInfos.end())
                continue;
            int w = 0, h = 0;
            TurnedSize(it->i32Rotate, owned->PanelWidth(), owned->PanelHeight(), w, h);
            // Added in 64 bits because the sum may exceed 32: Left 2147483000 with a width of 1000
            // gives 2147484000, above the limit of 2147483647.
            if (int64_t(it->i32Left) + w > INT32_MAX || int64_t(it->i32Top) + h > INT32_MAX) {
                ShowDebugMessageM("[%s] Panel id (%d) placed beyond the wall (%d, %d): the layout is dropped.\n\r",
                                  "ERROR", static_cast<int32_t>(owned->PanelId()), it->i32Left, it->i32Top);
                fstLoadError = "panel " + std::to_string(owned->PanelId()) + " is placed beyond the wall";
                fstPanelInfos.clear();
                fi32CanvasWidth = fi32CanvasHeight = 0;
                fu32PanelCount = 0;
                fu32GroupCount = 0;
                return 0;
            }
        }
        for (uint32_t k = 0; k < fu32GroupCount; ++k)
            flpGroups.push_back(std::make_unique<TEPDGroupData>(k));
        for (const auto& owned : nodes) {
            TEPDNodeData* node = owned.get();
            const int32_t id = static_cast<int32_t>(node->PanelId());
            auto it = std::find_if(fstPanelInfos.begin(), fstPanelInfos.end(),
                                   [node](const _TPANEL_INFO_DATA& r) { return r.u32PanelId == node->PanelId(); });
            // Each node first goes back to unflipped, unturned and the ideal ramp, so that one
            // missing from the new layout keeps nothing of these from the old. For the flip modes,
            // true is the unflipped state.
            node->SetDefaultFlipMode(CCF_FLIP_V, true);
            node->SetDefaultFlipMode(CCF_FLIP_H, true);
            node->SetGreyLevels({});
            // The size is the panel's own, whatever an earlier layout turned.
            const int ownW = node->PanelWidth(), ownH = node->PanelHeight();
            const _TEPD_RECT& was = node->WorkArea();
            node->SetRotateAngle(0);
            // Keeps the corner but restores the unturned size, as an earlier quarter turn had
            // swapped the sides.
            node->SetWorkArea(_TEPD_RECT{was.left, was.top, was.left + ownW, was.top + ownH});
            if (it == fstPanelInfos.end()) {
                DumpPanelInfoDatas();
                ShowDebugMessageM("No found panel id (%d) be defined!!", id);
                continue;
            }
            // Also catches the 0xFFFFFFFF of a panel that no group lists. Such a node stays
            // ungrouped and does not get its place from the layout.
            if (it->u32GroupIndex >= fu32GroupCount) {
                ShowDebugMessageM("Panel id (%d) got illegal group (%d)!!", id,
                                  static_cast<int32_t>(it->u32GroupIndex));
                continue;
            }
            int w = 0, h = 0;
            TurnedSize(it->i32Rotate, ownW, ownH, w, h);
            // The first pass has checked these sums, so the casts below lose nothing.
            const int64_t right = int64_t(it->i32Left) + w;
            const int64_t bottom = int64_t(it->i32Top) + h;
            flpGroups[it->u32GroupIndex]->AddEPDNode(node, it->bIsSyncPanel != 0);
            node->SetWorkArea(
                _TEPD_RECT{it->i32Left, it->i32Top, static_cast<int32_t>(right), static_cast<int32_t>(bottom)});
            // The record says whether to flip while the node's flag is true for unflipped, hence
            // the comparison with 0.
            node->SetDefaultFlipMode(CCF_FLIP_V, it->bFlipVertical == 0);
            node->SetDefaultFlipMode(CCF_FLIP_H, it->bFlipHorizontal == 0);
            node->SetDualSourceDrive(it->bIsDualSourceDrive != 0);
            node->SetRotateAngle(it->i32Rotate);
            node->SetGreyLevels(it->u8GreyLevels);
        }
        // Has to wait until all nodes are placed, since it compares their final work areas and
        // looks them up in the groups.
        CheckOverlaps(nodes);
        const char* const dashes = "---------------------------------------------------------------.\n\r";
        ShowDebugMessageM("%s", dashes);
        for (const auto& group : flpGroups)
            group->DumpEPDData();
        ShowDebugMessageM("%s", dashes);
        ShowDebugMessageM("\n\r");
    } catch (...) {
        // An exception part way leaves no half-filled groups, and the caller gets 0.
        flpGroups.clear();
    }
    return static_cast<uint32_t>(flpGroups.size());
}

} // namespace panora
