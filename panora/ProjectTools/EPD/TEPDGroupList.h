// The panel layout file (".pis"): where each panel ID hangs on the wall, how
// it is mounted and which group drives it; and the groups found among the
// detected panels.
#pragma once

#include "panora/ProjectTools/EPD/TEDPNodeData.h"

#include "common/Vclinifile.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace panora {

extern const char* const gstPanelInfoFileExtname;

// The largest side of a canvas, in pixels.
constexpr int32_t kMaxCanvasSide = 65535;
// "WxH" with sides from 1 to kMaxCanvasSide; false for anything else.
bool ParseCanvasSize(const std::string& text, int32_t& width, int32_t& height);

struct _TPANEL_INFO_DATA {
    uint32_t u32PanelId;
    uint32_t u32GroupIndex; // 0xFFFFFFFF until a group lists the panel
    int32_t i32Left;
    int32_t i32Top;
    uint8_t bIsSyncPanel;
    uint8_t bFlipVertical;
    uint8_t bFlipHorizontal;
    uint8_t bIsDualSourceDrive;
    int32_t i32Rotate = 0;             // 0, 90, 180 or 270: clockwise, as the panel hangs
    std::vector<uint8_t> u8GreyLevels; // what codes 0, 17, ..., 255 show; empty: the ideal ramp
};

class TEPDGroupData {
public:
    explicit TEPDGroupData(uint32_t groupId) : fu32GroupId(groupId) {}
    // The node's index in the group, or -1 for no node.
    int AddEPDNode(TEPDNodeData* node, bool isSync);
    int GetEPDCount() const { return static_cast<int>(flpNodes.size()); }
    TEPDNodeData* GetEPDNode(int index) const;
    // The member served after `previous` (none: the first); none after the last.
    TEPDNodeData* GetFireEPDNodeData(const TEPDNodeData* previous) const;
    TEPDNodeData* SyncPanel() const { return flpSyncPanel; }
    uint32_t GroupId() const { return fu32GroupId; }
    void DumpEPDData() const;

private:
    uint32_t fu32GroupId;
    std::vector<TEPDNodeData*> flpNodes; // not owned
    TEPDNodeData* flpSyncPanel = nullptr;
};

class TEPDGroupList {
public:
    uint32_t LoadPanelLayout(const std::string& path);
    uint32_t RemappingEPDList(const std::vector<std::unique_ptr<TEPDNodeData>>& nodes);
    uint32_t GetDetectedGroupCount() const { return static_cast<uint32_t>(flpGroups.size()); }
    TEPDGroupData* GetDetectedGroupData(uint32_t index) const;
    void ClearDetectedGroupData();
    uint32_t DumpPanelInfoDatas() const;
    const std::vector<_TPANEL_INFO_DATA>& PanelInfos() const { return fstPanelInfos; }
    uint32_t GroupCount() const { return fu32GroupCount; }
    // The whole wall's size when the file places only a part of it, its
    // panels at their places in the whole ("Canvas Width", "Canvas Height" of
    // [SYSTEM]); 0 x 0 without.
    int32_t CanvasWidth() const { return fi32CanvasWidth; }
    int32_t CanvasHeight() const { return fi32CanvasHeight; }
    // The last file gave a canvas that could not be taken (LoadError says why).
    bool CanvasRefused() const { return fbCanvasRefused; }
    // Writes the layout as it was read (canvas, panels, groups) to `path`,
    // beside and renamed into place; false when it cannot be written.
    bool SavePanelLayout(const std::string& path) const;
    // Why the last file was refused (empty when it was not), and what was
    // wrong but read anyway: unknown keys, bad grey levels, overlapping places.
    const std::string& LoadError() const { return fstLoadError; }
    const std::vector<std::string>& Warnings() const { return fstWarnings; }

private:
    bool LoadCanvas(const TIniFile& ini);
    bool LoadPanelInfoNodes(const TIniFile& ini);
    bool LoadGroups(const TIniFile& ini);
    void CheckKnownKeys(const TIniFile& ini);
    void CheckOverlaps(const std::vector<std::unique_ptr<TEPDNodeData>>& nodes);
    void Warn(const std::string& text);

    std::vector<_TPANEL_INFO_DATA> fstPanelInfos;
    uint32_t fu32GroupCount = 0;
    uint32_t fu32PanelCount = 0;
    int32_t fi32CanvasWidth = 0;
    int32_t fi32CanvasHeight = 0;
    bool fbCanvasRefused = false;
    std::vector<std::unique_ptr<TEPDGroupData>> flpGroups;
    std::string fstLoadError;
    std::vector<std::string> fstWarnings; // of the file; the overlaps follow them
    size_t fu32FileWarnings = 0;
};

} // namespace panora
