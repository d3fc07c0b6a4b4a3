// The layout file and the groups' service order.
#include "tests/panora/WallFixture.h"

using namespace panora;

namespace {

class Layout : public WallTest {};

// Four panels, two groups; each value can be overridden by the row's text.
const char* const kGood = R"([SYSTEM]
Panel No=3
Group No=2
[PANEL_0000]
Panel ID=5
Left=0
Top=0
[PANEL_0001]
Panel ID=6
Left=100
Top=0
Is Sync Panel=1
Flip Vertical=1
[PANEL_0002]
Panel ID=7
Left=0
Top=50
Flip Horizontal=1
Is Dual Source Drive=1
[GROUP_00]
Panel No=2
Panel_0000=5
Panel_0001=6
[GROUP_01]
Panel No=1
Panel_0000=7
)";

} // namespace

TEST_F(Layout, FileCasesAsATable) {
    struct Row {
        const char* name;
        std::string text;
        uint32_t records;
        uint32_t groups;
    };
    std::string twoGroups = kGood;
    twoGroups.replace(twoGroups.find("Panel_0000=7"), 12, "Panel_0000=5"); // 5 is listed by both groups
    std::string noId = kGood;
    noId.erase(noId.find("Panel ID=6\n"), 11);
    std::string noSection = kGood;
    noSection.replace(noSection.find("[PANEL_0002]"), 12, "[PANEL_0009]");
    std::string unknownMember = kGood;
    unknownMember.replace(unknownMember.find("Panel_0000=7"), 12, "Panel_0000=9");
    std::string noGroupSection = kGood;
    noGroupSection.replace(noGroupSection.find("[GROUP_01]"), 10, "[GROUP_07]");
    std::string lowerCase = kGood;
    for (const char* from : {"[SYSTEM]", "Panel No=", "[PANEL_0001]", "Panel ID=6", "[GROUP_00]", "Panel_0001=6"}) {
        std::string lower = from;
        for (char& ch : lower)
            ch = static_cast<char>(tolower(static_cast<unsigned char>(ch)));
        for (size_t at = lowerCase.find(from); at != std::string::npos; at = lowerCase.find(from, at + 1))
            lowerCase.replace(at, lower.size(), lower);
    }
    const Row rows[] = {
        {"good", kGood, 3, 2},
        {"names in other case", lowerCase, 3, 2},
        {"empty layout", "[SYSTEM]\nPanel No=0\nGroup No=0\n", 0, 0},
        {"missing panel section", noSection, 0, 0},
        {"missing Panel ID", noId, 0, 0},
        {"member of no defined panel", unknownMember, 0, 0},
        {"missing group section", noGroupSection, 0, 0},
        {"member of two groups", twoGroups, 3, 2},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        TEPDGroupList layout;
        EXPECT_EQ(layout.LoadPanelLayout(writeFile("layout.pis", row.text)), row.records);
        EXPECT_EQ(layout.PanelInfos().size(), row.records);
        EXPECT_EQ(layout.GroupCount(), row.groups);
    }

    TEPDGroupList layout;
    ASSERT_EQ(layout.LoadPanelLayout(writeFile("two.pis", twoGroups)), 3u);
    EXPECT_EQ(layout.PanelInfos()[0].u32GroupIndex, 1u) << "the last group listing a panel wins";
    testLog().Clear();
    ASSERT_EQ(layout.LoadPanelLayout(writeFile("good.pis", kGood)), 3u);
    const _TPANEL_INFO_DATA& second = layout.PanelInfos()[1];
    EXPECT_EQ(second.u32PanelId, 6u);
    EXPECT_EQ(second.i32Left, 100);
    EXPECT_TRUE(second.bIsSyncPanel && second.bFlipVertical && !second.bFlipHorizontal);
    EXPECT_TRUE(layout.PanelInfos()[2].bIsDualSourceDrive);
    EXPECT_EQ(testLog().matching("* [   1:   3] PanelId(   6), Vert(T), Horiz(F), GroupId(   0) Left(     100), "
                                 "Top(       0), Source Drive(Normal).\n\r")
                  .size(),
              1u);
    EXPECT_EQ(layout.LoadPanelLayout(dir_.file("missing.pis")), 0u);
    EXPECT_TRUE(layout.PanelInfos().empty());
}

TEST_F(Layout, GroupsServeTheirSyncPanelLast) {
    std::vector<std::unique_ptr<TEPDNodeData>> owned;
    for (int i = 0; i < 4; ++i)
        owned.push_back(std::make_unique<TEPDNodeData>("Q:", 2)); // no controller: identity only
    TEPDNodeData *a = owned[0].get(), *b = owned[1].get(), *c = owned[2].get(), *d = owned[3].get();
    auto order = [](const TEPDGroupData& g) {
        std::vector<TEPDNodeData*> served;
        for (TEPDNodeData* n = g.GetFireEPDNodeData(nullptr); n && served.size() < 10; n = g.GetFireEPDNodeData(n))
            served.push_back(n);
        return served;
    };
    TEPDGroupData syncInMiddle(0);
    syncInMiddle.AddEPDNode(a, false);
    syncInMiddle.AddEPDNode(b, true);
    syncInMiddle.AddEPDNode(c, false);
    EXPECT_EQ(syncInMiddle.AddEPDNode(a, false), 0) << "no node twice";
    EXPECT_EQ(order(syncInMiddle), (std::vector<TEPDNodeData*>{a, c, b}));
    TEPDGroupData onlySync(1);
    onlySync.AddEPDNode(d, true);
    EXPECT_EQ(order(onlySync), std::vector<TEPDNodeData*>{d});
    TEPDGroupData noSync(2);
    noSync.AddEPDNode(c, false);
    noSync.AddEPDNode(a, false);
    EXPECT_EQ(order(noSync), (std::vector<TEPDNodeData*>{c, a}));
    TEPDGroupData twoSync(3);
    twoSync.AddEPDNode(a, true);
    twoSync.AddEPDNode(b, true);
    EXPECT_EQ(twoSync.SyncPanel(), b) << "a later sync panel replaces an earlier one";
    EXPECT_EQ(order(twoSync), (std::vector<TEPDNodeData*>{a, b}));
}
