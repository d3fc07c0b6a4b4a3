// The layout file and the groups' service order.
#include "tests/panora/WallFixture.h"

#include <iterator>
#include <tuple>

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

// Each variant changes one thing in the good text of three panels and two groups. A layout is
// taken whole or not at all: a fault gives 0 panels and 0 groups, not the part that could be read.
TEST_F(Layout, FileCasesAsATable) {
    struct Row {
        const char* name;
        std::string text;
        uint32_t records;
        uint32_t groups;
    };
    std::string twoGroups = kGood;
    // The numbers in these edits are the lengths of the texts searched for, 12 here, and have to
    // change along with them. The search takes the first match.
    twoGroups.replace(twoGroups.find("Panel_0000=7"), 12, "Panel_0000=5"); // 5 is listed by both groups
    std::string noId = kGood;
    noId.erase(noId.find("Panel ID=6\n"), 11);
    std::string noSection = kGood;
    // Panel No=3 asks for the sections 0000 to 0002, so a section numbered 0009 leaves a gap at
    // 0002.
    noSection.replace(noSection.find("[PANEL_0002]"), 12, "[PANEL_0009]");
    std::string unknownMember = kGood;
    // No section defines a panel with ID 9, and a group may not list it.
    unknownMember.replace(unknownMember.find("Panel_0000=7"), 12, "Panel_0000=9");
    std::string noGroupSection = kGood;
    noGroupSection.replace(noGroupSection.find("[GROUP_01]"), 10, "[GROUP_07]");
    // Puts a Rotate key into the section of panel 7. The lambda returns a copy of the text:
    // replace gives a reference to the local string, but the plain auto return type drops it.
    auto turned = [](const char* value) {
        std::string text = kGood;
        return text.replace(text.find("Panel ID=7\n"), 11, std::string("Panel ID=7\nRotate=") + value + "\n");
    };
    std::string lowerCase = kGood;
    for (const char* from : {"[SYSTEM]", "Panel No=", "[PANEL_0001]", "Panel ID=6", "[GROUP_00]", "Panel_0001=6"}) {
        std::string lower = from;
        // The cast matters because tolower is undefined for a negative char.
        for (char& ch : lower)
            ch = static_cast<char>(tolower(static_cast<unsigned char>(ch)));
        // Changes all matches, as "Panel No=" stands in [SYSTEM] and in both groups. The lengths
        // are equal and a changed place no longer matches, so going on from at + 1 comes to an
        // end.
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
        {"turned a quarter", turned("90"), 3, 2},
        {"turned at an angle", turned("45"), 0, 0},
        {"turned counter-clockwise", turned("-90"), 0, 0},
        {"turned by a word", turned("right"), 0, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        TEPDGroupList layout;
        // Here the return value is the number of panels, 0 meaning that the layout was refused.
        EXPECT_EQ(layout.LoadPanelLayout(writeFile("layout.pis", row.text)), row.records);
        EXPECT_EQ(layout.PanelInfos().size(), row.records);
        EXPECT_EQ(layout.GroupCount(), row.groups);
    }

    TEPDGroupList layout;
    ASSERT_EQ(layout.LoadPanelLayout(writeFile("two.pis", twoGroups)), 3u);
    // The index counts from 0, so 1 is [GROUP_01]. Panel 5 is listed by [GROUP_00] as well, which
    // makes no error, as the table above shows.
    EXPECT_EQ(layout.PanelInfos()[0].u32GroupIndex, 1u) << "the last group listing a panel wins";
    // The load of two.pis has logged its panels too; without clearing, the count of matching lines
    // would take those in.
    testLog().Clear();
    ASSERT_EQ(layout.LoadPanelLayout(writeFile("good.pis", kGood)), 3u);
    const _TPANEL_INFO_DATA& second = layout.PanelInfos()[1];
    EXPECT_EQ(second.u32PanelId, 6u);
    EXPECT_EQ(second.i32Left, 100);
    EXPECT_TRUE(second.bIsSyncPanel && second.bFlipVertical && !second.bFlipHorizontal);
    EXPECT_TRUE(layout.PanelInfos()[2].bIsDualSourceDrive);
    // The line for the second panel, index 1 of 3, has to appear exactly once, column widths
    // included.
    EXPECT_EQ(testLog()
                  .matching("* [   1:   3] PanelId(   6), Vert(T), Horiz(F), GroupId(   0) Left(     100), "
                            "Top(       0), Source Drive(Normal).\n\r")
                  .size(),
              1u);
    // The object still holds the good layout at this point, so the empty list after it shows that
    // a failed load also drops what was there before.
    EXPECT_EQ(layout.LoadPanelLayout(dir_.file("missing.pis")), 0u);
    EXPECT_TRUE(layout.PanelInfos().empty());
}

// Nodes are served in the order they were added, except that the sync panel goes to the end.
TEST_F(Layout, GroupsServeTheirSyncPanelLast) {
    std::vector<std::unique_ptr<TEPDNodeData>> owned;
    // The groups below are given plain pointers, so these owners are declared first and outlive
    // them. The same node may stand in several groups.
    for (int i = 0; i < 4; ++i)
        owned.push_back(std::make_unique<TEPDNodeData>("Q:", 2)); // no controller: identity only
    TEPDNodeData *a = owned[0].get(), *b = owned[1].get(), *c = owned[2].get(), *d = owned[3].get();
    auto order = [](const TEPDGroupData& g) {
        std::vector<TEPDNodeData*> served;
        // Passing null asks for the first node, passing a node asks for the one after it, and null
        // marks the end. The limit of 10 stops the loop if the order ever ran in a circle, so the
        // test would fail and not hang.
        for (TEPDNodeData* n = g.GetFireEPDNodeData(nullptr); n && served.size() < 10; n = g.GetFireEPDNodeData(n))
            served.push_back(n);
        return served;
    };
    TEPDGroupData syncInMiddle(0);
    syncInMiddle.AddEPDNode(a, false);
    syncInMiddle.AddEPDNode(b, true);
    syncInMiddle.AddEPDNode(c, false);
    // The refusal is the return value 0; the order checked next also shows that a is served once.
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
    // The earlier sync panel is not lost: a becomes an ordinary member and is served before b.
    EXPECT_EQ(twoSync.SyncPanel(), b) << "a later sync panel replaces an earlier one";
    EXPECT_EQ(order(twoSync), (std::vector<TEPDNodeData*>{a, b}));
}

namespace {

// Panel 0 of 120 x 80 turned by the row's angle at (10, 20), panel 1 beside it.
std::string turnedLayout(int angle, int secondLeft, const std::string& extra = "") {
    // The extra text lands in the section of panel 0, behind its Rotate key, so it must be made of
    // whole lines ending in a newline.
    return "[SYSTEM]\nPanel No=2\nGroup No=1\n[PANEL_0000]\nPanel ID=0\nLeft=10\nTop=20\nRotate=" +
           std::to_string(angle) + "\n" + extra + "[PANEL_0001]\nPanel ID=1\nLeft=" + std::to_string(secondLeft) +
           "\nTop=20\n[GROUP_00]\nPanel No=2\nPanel_0000=0\nPanel_0001=1\n";
}

// Turns the rectangle into a vector, which EXPECT_EQ can compare and print.
std::vector<int> edges(const _TEPD_RECT& r) {
    return {r.left, r.top, r.right, r.bottom};
}

} // namespace

// A quarter turn swaps the place a panel takes on the wall, not its own width and height. The file
// has no sizes, so the 120 x 80 given to attach is what the places are worked out from, and the
// scan has to come before the load.
TEST_F(Layout, ATurnedPanelTakesItsTurnedPlace) {
    attach({0, 1}, 120, 80);
    ASSERT_TRUE(wall().ScanDriverList());
    struct Row {
        int angle;
        std::vector<int> place;
    };
    // For 90 the sides swap: 10 + 80 = 90 on the right and 20 + 120 = 140 at the bottom. For 180
    // they stay: 10 + 120 = 130 and 20 + 80 = 100.
    const Row rows[] = {
        {0, {10, 20, 130, 100}}, {90, {10, 20, 90, 140}}, {180, {10, 20, 130, 100}}, {270, {10, 20, 90, 140}}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.angle);
        const std::string file = writeFile("turned.pis", turnedLayout(row.angle, 200));
        // Loaded twice: the second load must not turn the size again.
        for (int load = 0; load < 2; ++load) {
            // The wall's own load returns 1 for this layout of two panels and one group, unlike
            // TEPDGroupList, which returned the number of panels above.
            ASSERT_EQ(wall().LoadPanelLayout(file), 1u);
            TEPDNodeData* turned = wall().APIGetEPDNodeData(0);
            ASSERT_EQ(turned->PanelId(), 0u);
            EXPECT_EQ(turned->RotateAngle(), row.angle);
            EXPECT_EQ(edges(turned->WorkArea()), row.place) << "load " << load;
            EXPECT_EQ(std::vector<int>({turned->PanelWidth(), turned->PanelHeight()}), std::vector<int>({120, 80}));
            EXPECT_EQ(wall().APIGetEPDNodeData(1)->RotateAngle(), 0);
        }
        // The area runs from the origin to the far edges: 200 + 120 = 320 from panel 1, and the
        // bottom of panel 0, which is at least the 100 where panel 1 ends.
        EXPECT_EQ(edges(wall().ScreenArea()), std::vector<int>({0, 0, 320, row.place[3]}));
    }
    // A layout without the key, or none, hangs the panel as it comes again.
    std::string plain = turnedLayout(90, 200);
    plain.erase(plain.find("Rotate=90\n"), 10);
    // Loaded first so that there is a turn to undo; the plain layout alone would prove nothing.
    ASSERT_EQ(wall().LoadPanelLayout(writeFile("turned.pis", turnedLayout(90, 200))), 1u);
    ASSERT_EQ(wall().LoadPanelLayout(writeFile("plain.pis", plain)), 1u);
    EXPECT_EQ(edges(wall().APIGetEPDNodeData(0)->WorkArea()), std::vector<int>({10, 20, 130, 100}));
    ASSERT_EQ(wall().LoadPanelLayout(writeFile("turned.pis", turnedLayout(270, 200))), 1u);
    // A failed load does more than keep the old state out: the nodes lose their turn and fall back
    // to places from the origin, which is why 270 was loaded just before.
    EXPECT_EQ(wall().LoadPanelLayout(dir_.file("none.pis")), 0u);
    EXPECT_EQ(wall().APIGetEPDNodeData(0)->RotateAngle(), 0);
    EXPECT_EQ(edges(wall().APIGetEPDNodeData(0)->WorkArea()), std::vector<int>({0, 0, 120, 80})) << "stacked by ID";
}

// Sixteen rising numbers up to 255 are taken over; a bad ramp brings a warning and leaves the node
// without levels, while the layout itself still loads. Blanks around a number are allowed.
TEST_F(Layout, GreyLevelsReachTheNode) {
    attach({0, 1}, 120, 80);
    ASSERT_TRUE(wall().ScanDriverList());
    const std::vector<uint8_t> measured{0, 30, 45, 60, 75, 90, 105, 120, 135, 150, 165, 180, 195, 210, 225, 240};
    struct Row {
        const char* name;
        std::string value; // empty: no key
        std::vector<uint8_t> levels;
        const char* warning; // empty: none
    };
    // The ideal ramp goes up in steps of 17, from 0 to 15 x 17 = 255. It ends as an empty list,
    // the same as a missing key, and brings no warning.
    const Row rows[] = {
        {"measured", "0,30, 45 ,60,75,90,105,120,135,150,165,180,195,210,225,240", measured, ""},
        {"missing", "", {}, ""},
        {"the ideal ramp", "0,17,34,51,68,85,102,119,136,153,170,187,204,221,238,255", {}, ""},
        {"too few", "0,30,45", {}, "3 levels instead of 16"},
        {"going down", "0,30,45,60,75,90,105,120,135,150,165,180,195,210,240,225", {}, "the levels go down at 225"},
        {"not a number", "0,30,45,60,75,90,105,120,135,150,165,180,195,210,225,white", {}, "\"white\" is not a number"},
        {"beyond a byte", "0,30,45,60,75,90,105,120,135,150,165,180,195,210,225,300", {}, "300 is above 255"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        testLog().Clear();
        // An empty value leaves the key out altogether and does not write a key with nothing
        // behind it.
        const std::string key = row.value.empty() ? "" : "Grey Levels=" + row.value + "\n";
        ASSERT_EQ(wall().LoadPanelLayout(writeFile("greys.pis", turnedLayout(0, 200, key))), 1u)
            << "a bad ramp does not cost the layout";
        EXPECT_EQ(wall().APIGetEPDNodeData(0)->GreyLevels(), row.levels);
        // The key stands in the section of panel 0 and must not reach its neighbour.
        EXPECT_TRUE(wall().APIGetEPDNodeData(1)->GreyLevels().empty());
        const auto warnings = testLog().matching("[WARNING] Layout: [PANEL_0000] Grey Levels");
        // The first character of an empty text is zero, so this asks whether a warning is
        // expected. ASSERT keeps warnings[0] below from being read when there is none.
        ASSERT_EQ(warnings.size(), *row.warning ? 1u : 0u);
        if (*row.warning) {
            EXPECT_NE(warnings[0].find(row.warning), std::string::npos) << warnings[0];
            EXPECT_EQ(wall().Layout().Warnings().size(), 1u);
        }
    }
}

// Both faults are warnings: the layout is still loaded, and what is wrong is kept in Warnings()
// and logged.
TEST_F(Layout, OverlapsAndUnknownKeysAreWarnedOf) {
    attach({0, 1}, 120, 80);
    ASSERT_TRUE(wall().ScanDriverList());
    struct Row {
        const char* name;
        std::string text;
        std::vector<std::string> warnings;
    };
    // "flip vertical" in small letters is a known key and brings no warning, while "Rotation"
    // does.
    std::string unknown = turnedLayout(0, 200, "Rotation=90\nflip vertical=1\n");
    unknown.replace(unknown.find("Group No=1\n"), 11, "Group No=1\nPanels=2\n");
    unknown.replace(unknown.find("Panel_0001=1\n"), 13, "Panel_0001=1\nPanel_x=1\n");
    // An unknown section is passed over without a warning; unknown keys are looked for in the
    // known sections.
    unknown += "[NOTES]\nAnything=goes\n";
    // Panel 0 covers 10 to 130 with the right edge not included, so a neighbour at 130 touches it
    // and one at 129 shares a column. Turned, it ends at 10 + 80 = 90.
    const Row rows[] = {
        {"apart", turnedLayout(0, 200), {}},
        {"touching", turnedLayout(0, 130), {}},
        {"overlapping", turnedLayout(0, 129), {"the places of panel 0 and panel 1 overlap on the wall"}},
        // Turned, panel 0 ends at 90: beside it at 90 is fine, at 89 it is not.
        {"turned and touching", turnedLayout(90, 90), {}},
        {"turned and overlapping", turnedLayout(270, 89), {"the places of panel 0 and panel 1 overlap on the wall"}},
        {"unknown keys",
         unknown,
         {"[SYSTEM] has the unknown key \"Panels\"", "[PANEL_0000] has the unknown key \"Rotation\"",
          "[GROUP_00] has the unknown key \"Panel_x\""}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        testLog().Clear();
        ASSERT_EQ(wall().LoadPanelLayout(writeFile("warn.pis", row.text)), 1u);
        // Compares whole vectors, so the order counts as well: [SYSTEM], the panel, then the
        // group.
        EXPECT_EQ(wall().Layout().Warnings(), row.warnings);
        const auto logged = testLog().matching("[WARNING] Layout: ");
        ASSERT_EQ(logged.size(), row.warnings.size());
        for (size_t i = 0; i < logged.size(); ++i)
            EXPECT_EQ(logged[i], "[WARNING] Layout: " + row.warnings[i] + ".\n\r");
    }
}

// A canvas needs both sides as plain decimal numbers from 1 to 65535. Unlike a bad grey ramp, a
// bad canvas refuses the whole layout.
TEST_F(Layout, ACanvasIsReadRefusedWhenBadAndWrittenBack) {
    // The keys go in behind Group No, which keeps them inside [SYSTEM].
    auto withCanvas = [](const std::string& keys) {
        std::string text = kGood;
        return text.replace(text.find("Group No=2\n"), 11, "Group No=2\n" + keys);
    };
    struct Row {
        const char* name;
        std::string text;
        uint32_t records;
        int32_t width, height;
        std::string error;
    };
    // A size of 0 x 0 stands for no canvas, both when none is given and after a refusal; the error
    // text and the panel count tell the two apart.
    const Row rows[] = {
        {"none", kGood, 3, 0, 0, ""},
        {"given", withCanvas("Canvas Width=7488\nCanvas Height=5616\n"), 3, 7488, 5616, ""},
        {"other letter case", withCanvas("canvas width=300\nCANVAS HEIGHT=200\n"), 3, 300, 200, ""},
        {"the largest", withCanvas("Canvas Width=65535\nCanvas Height=1\n"), 3, 65535, 1, ""},
        {"width alone", withCanvas("Canvas Width=300\n"), 0, 0, 0, "[SYSTEM] has Canvas Width without Canvas Height"},
        {"height alone", withCanvas("Canvas Height=300\n"), 0, 0, 0, "[SYSTEM] has Canvas Height without Canvas Width"},
        {"zero", withCanvas("Canvas Width=0\nCanvas Height=200\n"), 0, 0, 0,
         "[SYSTEM] Canvas Width \"0\" is not a size from 1 to 65535 pixels"},
        {"negative", withCanvas("Canvas Width=300\nCanvas Height=-200\n"), 0, 0, 0,
         "[SYSTEM] Canvas Height \"-200\" is not a size from 1 to 65535 pixels"},
        {"too large", withCanvas("Canvas Width=65536\nCanvas Height=200\n"), 0, 0, 0,
         "[SYSTEM] Canvas Width \"65536\" is not a size from 1 to 65535 pixels"},
        {"with a unit", withCanvas("Canvas Width=300px\nCanvas Height=200\n"), 0, 0, 0,
         "[SYSTEM] Canvas Width \"300px\" is not a size from 1 to 65535 pixels"},
        {"in hex", withCanvas("Canvas Width=0x100\nCanvas Height=200\n"), 0, 0, 0,
         "[SYSTEM] Canvas Width \"0x100\" is not a size from 1 to 65535 pixels"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        TEPDGroupList layout;
        EXPECT_EQ(layout.LoadPanelLayout(writeFile("canvas.pis", row.text)), row.records);
        EXPECT_EQ(layout.CanvasWidth(), row.width);
        EXPECT_EQ(layout.CanvasHeight(), row.height);
        EXPECT_EQ(layout.LoadError(), row.error);
        // The errors in this table all concern the canvas, so being refused and having an error
        // text go together here.
        EXPECT_EQ(layout.CanvasRefused(), !row.error.empty());
        EXPECT_TRUE(layout.Warnings().empty()) << "the canvas keys are known ones";
    }

    // Written back, the layout reads as it was, the canvas with it; one without a canvas gets none.
    std::string full = withCanvas("Canvas Width=640\nCanvas Height=360\n");
    const std::string ramp = "0,20,40,60,80,100,120,140,160,180,200,210,220,230,240,250";
    // Adds a turn and a ramp to one panel, so these fields, too, hold something that could get
    // lost on the way through the file.
    full.replace(full.find("Panel ID=7\n"), 11, "Panel ID=7\nRotate=90\nGrey Levels=" + ramp + "\n");
    for (const std::string& text : {full, std::string(kGood)}) {
        // Two objects, so nothing left from the first load can make up for a value missing in the
        // written file.
        TEPDGroupList read, again;
        ASSERT_EQ(read.LoadPanelLayout(writeFile("in.pis", text)), 3u);
        ASSERT_TRUE(read.SavePanelLayout(dir_.file("out.pis")));
        ASSERT_EQ(again.LoadPanelLayout(dir_.file("out.pis")), 3u) << again.LoadError();
        EXPECT_TRUE(again.Warnings().empty());
        EXPECT_EQ(again.CanvasWidth(), read.CanvasWidth());
        EXPECT_EQ(again.CanvasHeight(), read.CanvasHeight());
        EXPECT_EQ(again.GroupCount(), read.GroupCount());
        for (size_t i = 0; i < 3; ++i) {
            const _TPANEL_INFO_DATA &a = read.PanelInfos()[i], &b = again.PanelInfos()[i];
            SCOPED_TRACE(a.u32PanelId);
            // Ties the fields into tuples and compares them in one go; a field added to the panel
            // data has to be added to both sides to be covered.
            EXPECT_EQ(std::tie(a.u32PanelId, a.u32GroupIndex, a.i32Left, a.i32Top, a.bIsSyncPanel, a.bFlipVertical,
                               a.bFlipHorizontal, a.bIsDualSourceDrive, a.i32Rotate, a.u8GreyLevels),
                      std::tie(b.u32PanelId, b.u32GroupIndex, b.i32Left, b.i32Top, b.bIsSyncPanel, b.bFlipVertical,
                               b.bFlipHorizontal, b.bIsDualSourceDrive, b.i32Rotate, b.u8GreyLevels));
        }
        std::ifstream in(dir_.file("out.pis"));
        // The extra brackets round the first iterator keep this from being read as the declaration
        // of a function.
        const std::string written((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // True on both sides for the text with the canvas and false on both for the one without.
        EXPECT_EQ(written.find("Canvas Width=640\nCanvas Height=360\n") != std::string::npos,
                  read.CanvasWidth() == 640);
        // Without a canvas not even a key with 0 may be written, since reading it back would
        // refuse the layout.
        EXPECT_EQ(written.find("Canvas") != std::string::npos, read.CanvasWidth() != 0);
    }
    // The folder does not exist, and the save has to report that by returning false.
    EXPECT_FALSE(TEPDGroupList().SavePanelLayout(dir_.file("no/such/folder/out.pis")));
}
