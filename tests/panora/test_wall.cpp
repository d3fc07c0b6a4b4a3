// Discovery, placement and sending over walls of virtual controllers.
#include "tests/panora/WallFixture.h"

#include "panora/ProjectTools/EPD/Picturelook.h"

#include "sim/Bus.h"
#include "sim/Png.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>

using namespace panora;

namespace {

// Grey picture with one byte per pixel, stored row by row without padding: pixel (x, y) is grey[y
// * width + x]. The simulated panels' picture() results are compared with vectors of this same
// arrangement.
struct Picture {
    int width = 0, height = 0;
    std::vector<uint8_t> grey;
};

// Grey levels the panels show as they are (multiples of 17), different in
// every corner so that a flip or a wrong cut shows.
uint8_t level(int x, int y) {
    // The sum is taken modulo 16 and multiplied by 17, so it spans 0 to 255 in sixteen steps.
    // Pixel (10, 4) gives 3 + 0 + 7 = 10 and thus 170, while its mirror (4, 10) gives 1 + 2 + 0 =
    // 3 and thus 51. The 7 added above the diagonal makes the pattern asymmetric between rows and
    // columns.
    return static_cast<uint8_t>(((x / 3 + y / 5 + (x > y ? 7 : 0)) % 16) * 17);
}

// The one-bit form is the same pattern cut at 0x80: step 7 (119) turns black and step 8 (136)
// turns white. Both forms therefore keep the asymmetry that exposes a wrong flip or offset.
Picture makePicture(int width, int height, bool oneBit) {
    Picture p{width, height, std::vector<uint8_t>(size_t(width) * height)};
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            p.grey[size_t(y) * width + x] = oneBit ? (level(x, y) > 0x80 ? 0xFF : 0x00) : level(x, y);
    return p;
}

// The part of the wall picture a panel at (left, top) shows, as it is mounted.
std::vector<uint8_t> cut(const Picture& p, int left, int top, int w, int h, bool flipH, bool flipV) {
    // The rectangle from (left, top) of size w x h has to lie inside the picture, as the source
    // index is not checked. A picture of exactly the wall's size meets this for every panel.
    std::vector<uint8_t> out(size_t(w) * h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            // A flip reads the source backwards within the panel's own rectangle and leaves its
            // place on the wall alone. For a panel 100 wide at left 100 that is flipped left to
            // right, x = 0 reads column 199 and x = 99 reads column 100.
            const int sx = left + (flipH ? w - 1 - x : x), sy = top + (flipV ? h - 1 - y : y);
            out[size_t(y) * w + x] = p.grey[size_t(sy) * p.width + sx];
        }
    return out;
}

// A 2 x 2 layout: group 0 the top row, group 1 the bottom row, the right
// panel of each its sync panel; panel 2 flipped top to bottom, panel 3 left to right.
std::string layout2x2(int w, int h, bool groups) {
    char text[1024];
    // The arguments follow the order of the placeholders: group count, the offsets of panels 1, 2
    // and 3, then the size of group 0. Without groups, group 0 takes all four panels and the group
    // count of 1 leaves the GROUP_01 section out of use; with groups, its panel count of 2 ends
    // the list before the entries for panels 2 and 3.
    snprintf(text, sizeof(text),
             "[SYSTEM]\nPanel No=4\nGroup No=%d\n"
             "[PANEL_0000]\nPanel ID=0\nLeft=0\nTop=0\n"
             "[PANEL_0001]\nPanel ID=1\nLeft=%d\nTop=0\nIs Sync Panel=1\n"
             "[PANEL_0002]\nPanel ID=2\nLeft=0\nTop=%d\nFlip Vertical=1\n"
             "[PANEL_0003]\nPanel ID=3\nLeft=%d\nTop=%d\nIs Sync Panel=1\nFlip Horizontal=1\n"
             "[GROUP_00]\nPanel No=%d\nPanel_0000=0\nPanel_0001=1\nPanel_0002=2\nPanel_0003=3\n"
             "[GROUP_01]\nPanel No=2\nPanel_0000=2\nPanel_0001=3\n",
             groups ? 2 : 1, w, h, w, h, groups ? 2 : 4);
    return text;
}

// Fixture for the 2 x 2 tests: makeWall attaches, scans and lays out the panels, and expected()
// repeats the geometry of layout2x2, so a change to that layout has to be made in both. Tests with
// other arrangements fill panels_ themselves and compute their expectations with cut or hungCut.
class Wall : public WallTest {
protected:
    // Four panels with IDs 0 to 3, scanned and laid out 2 x 2.
    void makeWall(int w, int h, bool groups = true) {
        // The controllers are attached in ID order, so panels_[id] is the panel with that ID. The
        // tests rely on this when they index by ID, whereas the wall's own node list is ordered by
        // place.
        panels_ = attach({0, 1, 2, 3}, w, h);
        ASSERT_TRUE(wall().ScanDriverList());
        // The return value is the number of groups loaded, and 0 stands for a layout that was
        // dropped. The scan comes first, because the layout places panels that are already known.
        EXPECT_EQ(wall().LoadPanelLayout(writeFile("wall.pis", layout2x2(w, h, groups))), groups ? 2u : 1u);
        const _TEPD_RECT& area = wall().ScreenArea();
        ASSERT_EQ(std::vector<int>({area.left, area.top, area.right, area.bottom}),
                  std::vector<int>({0, 0, 2 * w, 2 * h}));
        // Kept for expected(), which computes each panel's offset from them. A test that does
        // without makeWall but uses expected() has to set both itself.
        w_ = w;
        h_ = h;
    }
    std::string writePicture(const Picture& p) {
        // Each call overwrites the same file, so a picture has to be sent before the next one is
        // written.
        const std::string path = dir_.file("picture.png");
        EXPECT_TRUE(sim::writePng(path, p.width, p.height, 1, p.grey.data()));
        return path;
    }
    std::vector<uint8_t> expected(const Picture& p, int id) const {
        // The ID gives the place: id % 2 is the column and id / 2 the row. With 100 x 40 panels,
        // ID 3 starts at (100, 40). The two flips are those layout2x2 writes for panels 3 and 2.
        return cut(p, (id % 2) * w_, (id / 2) * h_, w_, h_, id == 3, id == 2);
    }

    std::vector<std::shared_ptr<sim::VirtualController>> panels_;
    int w_ = 0, h_ = 0;
};

} // namespace

TEST_F(Wall, DiscoveryStacksPanelsByIdWithoutALayout) {
    for (bool inverse : {false, true}) {
        SCOPED_TRACE(inverse ? "inverse order" : "panel ID order");
        // Both passes start without controllers and without the previous wall, so neither the
        // nodes nor the order setting of the first pass can influence the second.
        sim::Registry::instance().detachAll();
        wall_.reset();
        attach({2, 0, 1}, 64, 16); // device 0: is panel 2
        // The setting has to be in place before the scan, because the scan does the stacking
        // checked below.
        wall().Settings().bInverseOrder = inverse;
        ASSERT_TRUE(wall().ScanDriverList());
        ASSERT_EQ(wall().GetEPDNodeCount(), 3);
        for (int i = 0; i < 3; ++i) {
            TEPDNodeData* node = wall().APIGetEPDNodeData(i);
            // The expected place comes from the panel ID, not from the order of attachment. Panel
            // 2 has slot 2 and top 32 in ID order, but slot 0 and top 0 in inverse order.
            const int slot = inverse ? 2 - static_cast<int>(node->PanelId()) : static_cast<int>(node->PanelId());
            EXPECT_EQ(node->WorkArea().top, slot * 16) << node->DriveName();
            EXPECT_EQ(node->WorkArea().left, 0);
            EXPECT_EQ(node->WorkArea().top, i * 16) << "the list is sorted by place";
        }
        // Device 0 carries panel 2, the lowest in ID order and the topmost in inverse order, so
        // its drive name moves from the last list entry to the first.
        EXPECT_EQ(wall().APIGetEPDNodeData(inverse ? 0 : 2)->DriveName(), "0:");
        const _TEPD_RECT& area = wall().ScreenArea();
        EXPECT_EQ(std::vector<int>({area.left, area.top, area.right, area.bottom}), std::vector<int>({0, 0, 64, 48}));
    }
}

// A panel 64 wide at left 2147483600 would end at 2147483664, which is 17 more than a signed
// 32-bit coordinate can hold. The whole layout is refused, not just panel 1: no group is loaded
// and no panel entry remains.
TEST_F(Wall, ALayoutBeyondTheCoordinateRangeIsDropped) {
    attach({0, 1}, 64, 16);
    ASSERT_TRUE(wall().ScanDriverList());
    const std::string layout = "[SYSTEM]\nPanel No=2\nGroup No=1\n[PANEL_0000]\nPanel ID=0\n"
                               "[PANEL_0001]\nPanel ID=1\nLeft=2147483600\n"
                               "[GROUP_00]\nPanel No=2\nPanel_0000=0\nPanel_0001=1\n";
    EXPECT_EQ(wall().LoadPanelLayout(writeFile("far.pis", layout)), 0u);
    EXPECT_TRUE(wall().Layout().PanelInfos().empty());
    const _TEPD_RECT& area = wall().ScreenArea();
    // Two panels of 64 x 16 on top of each other give 64 x 32, the same area as a scan without any
    // layout.
    EXPECT_EQ(std::vector<int>({area.left, area.top, area.right, area.bottom}), std::vector<int>({0, 0, 64, 32}))
        << "stacked by panel ID instead";
}

TEST_F(Wall, ScreenAreaStartsAtTheOriginOrAtTheFirstPanel) {
    // One vertical offset shared by both panels, and the area expected from it. The left offsets
    // stay at 100 and 1124 in both rows, so only the top decides whether the area begins at the
    // origin or at left 100.
    struct Row {
        uint32_t top;
        std::vector<int> area;
    };
    for (const Row& row : {Row{50, {0, 0, 2148, 808}}, Row{0, {100, 0, 2148, 758}}}) {
        sim::Registry::instance().detachAll();
        wall_.reset();
        // Offsets of 64 and more give no panel ID: each keeps its controller's place.
        attach({(row.top << 16) | 1124, (row.top << 16) | 100}, 1024, 758);
        ASSERT_TRUE(wall().ScanDriverList());
        const _TEPD_RECT& a = wall().ScreenArea();
        EXPECT_EQ(std::vector<int>({a.left, a.top, a.right, a.bottom}), row.area);
        EXPECT_EQ(wall().APIGetEPDNodeData(0)->WorkArea().left, 100) << "sorted by the left edge";
    }
}

TEST_F(Wall, EveryPanelShowsItsCutOfTheWallPicture) {
    // 100 pixels is no multiple of 32: one-bit rows are padded to the firmware pitch.
    makeWall(100, 40);
    struct Row {
        const char* name;
        bool oneBit;
    };
    for (const Row& row : {Row{"grey", false}, Row{"one bit", true}}) {
        SCOPED_TRACE(row.name);
        // 200 x 80 is exactly two panels of 100 x 40 each way, so the picture needs no scaling and
        // can be compared byte for byte.
        const Picture picture = makePicture(200, 80, row.oneBit);
        // The one-bit picture is sent with the A2 mode the wall itself reports. The oneBit flag of
        // each panel's last update then confirms which kind of transfer was used, which the
        // picture alone would not show.
        const uint32_t mode = row.oneBit ? wall().APIGetDefaultA2Mode() : kDefaultMode;
        ASSERT_TRUE(wall().SendFile(writePicture(picture), false, false, false, mode));
        ASSERT_TRUE(wall().WaitForPanoraReady());
        for (int id = 0; id < 4; ++id) {
            EXPECT_TRUE(panels_[size_t(id)]->picture() == expected(picture, id)) << "panel " << id;
            EXPECT_EQ(panels_[size_t(id)]->updates().back().oneBit, row.oneBit) << "panel " << id;
        }
    }
}

TEST_F(Wall, GroupsRunInParallelWithTheSyncPanelLast) {
    makeWall(160, 120);
    // The groups run on threads of their own, so the listeners of different panels can be called
    // at the same moment; the mutex protects the shared order.
    std::mutex mutex;
    std::vector<int> order;
    for (int id = 0; id < 4; ++id)
        panels_[size_t(id)]->setUpdateListener([&, id](const sim::UpdateRecord&) {
            std::lock_guard<std::mutex> lock(mutex);
            order.push_back(id);
        });
    wall().Settings().bWaitPerPanel = true; // a group serves one panel after the other
    // Panel 0's token held here holds group 0 at its first panel: group 1
    // has to get through on its own.
    TEPDNodeData* first = nullptr;
    for (int i = 0; i < 4; ++i)
        if (wall().APIGetEPDNodeData(i)->PanelId() == 0)
            first = wall().APIGetEPDNodeData(i);
    ASSERT_TRUE(first);
    // The token is taken before the send starts, so group 0 cannot get past panel 0 until this
    // thread gives it back.
    first->CmdTokenRequest();
    const std::string path = writePicture(makePicture(320, 240, false));
    // The send needs its own thread: this one has to stay free to watch group 1 and to release the
    // token that holds up group 0.
    std::thread send([&] { wall().SendFile(path, false, false, false, kDefaultMode); });
    bool overlapped = false;
    // Up to 20000 waits of a millisecond, so a group that never gets through ends the test after
    // some twenty seconds or more instead of hanging it. Panel 3 is watched because it is the last
    // of group 1: its update means that the whole group got through.
    for (int i = 0; i < 20000 && !overlapped; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        overlapped = panels_[3]->updates().size() == 1;
    }
    // The token is released whether or not the overlap was seen. Joining first would wait for a
    // send that is itself held up by this token.
    first->CmdTokenRelease();
    send.join();
    ASSERT_TRUE(wall().WaitForPanoraReady());
    // The listeners refer to the local mutex and order, so they are taken off before those go out
    // of scope.
    for (auto& panel : panels_)
        panel->setUpdateListener(nullptr);
    EXPECT_TRUE(overlapped) << "group 1 finished while group 0 was held";
    ASSERT_EQ(order.size(), 4u);
    // An ID that is missing yields order.size(), past every real position. Only the order within a
    // group is compared, as the order between the groups is open.
    auto position = [&](int id) { return std::find(order.begin(), order.end(), id) - order.begin(); };
    EXPECT_LT(position(0), position(1)) << "group 0 serves its sync panel 1 last";
    EXPECT_LT(position(2), position(3)) << "group 1 serves its sync panel 3 last";
    EXPECT_EQ(testLog().matching("Got all group done.\n\r").size(), 1u);
    EXPECT_EQ(testLog().matching("[1:2] Create group thread GroupId(1).\n\r - Send Slice Image Done.\n\r").size(), 1u);
}

TEST_F(Wall, FwSyncLoadsEveryPanelBeforeAnyUpdate) {
    for (bool groups : {false, true}) {
        SCOPED_TRACE(groups ? "two groups" : "one group");
        sim::Registry::instance().detachAll();
        wall_.reset();
        makeWall(200, 100, groups);
        // Set after makeWall, since the reset above discards the former wall together with its
        // settings.
        wall().Settings().bFWSyncMode = true;
        std::mutex mutex;
        // Bytes each panel had received when the first update of the whole wall began. The first
        // listener call fills it and later ones return early, because by then the counters would
        // no longer tell what was loaded before any update.
        std::vector<uint64_t> loadedAtFirstUpdate;
        for (auto& panel : panels_)
            panel->setUpdateListener([&](const sim::UpdateRecord&) {
                std::lock_guard<std::mutex> lock(mutex);
                if (!loadedAtFirstUpdate.empty())
                    return;
                for (auto& p : panels_)
                    loadedAtFirstUpdate.push_back(p->counters().bytesOut);
            });
        const Picture picture = makePicture(400, 200, false);
        ASSERT_TRUE(wall().SendFile(writePicture(picture), false, false, false, kDefaultMode));
        ASSERT_TRUE(wall().WaitForPanoraReady());
        for (auto& panel : panels_)
            panel->setUpdateListener(nullptr);
        ASSERT_EQ(loadedAtFirstUpdate.size(), 4u);
        // Only without groups is the whole wall one unit: with groups each group syncs itself.
        if (!groups) {
            // 200 * 100 is one byte for each pixel of a panel, so a smaller count would mean that
            // an update started before this panel had its complete grey picture. It is a lower
            // bound, not an exact count.
            for (size_t i = 0; i < 4; ++i)
                EXPECT_GE(loadedAtFirstUpdate[i], uint64_t(200 * 100)) << "panel " << i << " had its data";
        }
        for (int id = 0; id < 4; ++id) {
            // Exactly one update: a panel that was refreshed both by its own send and by the
            // synchronised update would show two here, though its picture would still be right.
            EXPECT_EQ(panels_[size_t(id)]->updates().size(), 1u) << "one update: the slicer's";
            EXPECT_TRUE(panels_[size_t(id)]->picture() == expected(picture, id)) << "panel " << id;
        }
    }
}

TEST_F(Wall, RefreshShowsTheSamePictureAgainWithoutTurningIt) {
    makeWall(100, 40);
    wall().Settings().bAutoRotateOutput = true;
    // Half a turn makes a repeated rotation visible: if the refresh turned the picture again, 180
    // + 180 would bring back the unturned picture and the comparison with the first one would
    // fail.
    wall().Settings().i32OutputAngle = 180;
    ASSERT_TRUE(wall().SendFile(writePicture(makePicture(200, 80, false)), false, false, false, kDefaultMode));
    ASSERT_TRUE(wall().WaitForPanoraReady());
    std::vector<std::vector<uint8_t>> first;
    for (auto& panel : panels_)
        first.push_back(panel->picture());
    // Makes sure the rotation really took place; without it the test would also pass if the
    // setting had no effect at all.
    EXPECT_NE(first[0], expected(makePicture(200, 80, false), 0)) << "the picture was turned";
    ASSERT_TRUE(wall().APIRefresh(false, false, false));
    ASSERT_TRUE(wall().WaitForPanoraReady());
    // The count of two proves that the refresh reached the panel. An equal picture alone would
    // also result from a refresh that did nothing.
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(panels_[i]->updates().size(), 2u);
        EXPECT_TRUE(panels_[i]->picture() == first[i]) << "panel " << i;
    }
}

TEST_F(Wall, BlankAndIdentify) {
    makeWall(320, 200);
    // White comes first and black second, so the second pass has to change every pixel and cannot
    // pass on what the first one left behind.
    for (bool white : {true, false}) {
        wall().APIClearFullyScreen(DM_GRAY_256, kDefaultMode, white);
        ASSERT_TRUE(wall().WaitForPanoraReady());
        for (auto& panel : panels_)
            EXPECT_TRUE(panel->picture() == std::vector<uint8_t>(320 * 200, white ? 0xFF : 0x00));
    }
    wall().IdentifyEPD(kDefaultMode);
    ASSERT_TRUE(wall().WaitForPanoraReady());
    for (size_t i = 0; i < 4; ++i) {
        // Identification has to put something different on each panel. More than 100 black pixels
        // stand for visible text, and comparing each panel with those before it covers all six
        // pairs.
        const std::vector<uint8_t> shown = panels_[i]->picture();
        EXPECT_GT(std::count(shown.begin(), shown.end(), 0x00), 100) << "panel " << i << " shows text";
        for (size_t j = 0; j < i; ++j)
            EXPECT_NE(shown, panels_[j]->picture()) << "panels " << j << " and " << i;
    }
}

TEST_F(Wall, APanelRemovedDuringASendLeavesTheOthersDone) {
    makeWall(100, 40);
    // The fault is armed after makeWall, so that scanning and layout still see four working panels
    // and the removal falls into the send.
    panels_[2]->removeAtCommand(2);
    const Picture picture = makePicture(200, 80, false);
    // Losing one panel makes neither the send nor the wait return false. The failure is found only
    // in that panel's LastShowOk, so a caller who needs the outcome has to ask each node.
    ASSERT_TRUE(wall().SendFile(writePicture(picture), false, false, false, kDefaultMode));
    EXPECT_TRUE(wall().WaitForPanoraReady()) << "every panel finished, one of them badly";
    for (int id = 0; id < 4; ++id) {
        // The node is looked up by panel ID, because an index into the wall's list is a place and
        // not an ID.
        TEPDNodeData* node = nullptr;
        for (int i = 0; i < 4; ++i)
            if (wall().APIGetEPDNodeData(i)->PanelId() == uint32_t(id))
                node = wall().APIGetEPDNodeData(i);
        ASSERT_TRUE(node);
        EXPECT_EQ(node->LastShowOk(), id != 2) << "panel " << id;
        if (id != 2) {
            EXPECT_TRUE(panels_[size_t(id)]->picture() == expected(picture, id)) << "panel " << id;
        }
    }
}

// Faults of one controller of a 2 x 2 wall during a show, a refresh and a
// blank page: the other panels get their picture, every wait ends, the
// faulty panel's outcome is its own and the log names the cause, and once
// the fault is spent the next command reaches all four.
TEST_F(Wall, FaultsOfOnePanelDuringShowRefreshAndBlank) {
    using Vanish = sim::BulkOnlyFace::Vanish;
    // One way for panel 1 to fail. inject gets both the controller and its USB side, since some
    // faults belong to the device's state and others to the transfer. A null logged means that no
    // particular log line is required.
    struct Fault {
        const char* name;
        std::function<void(sim::VirtualController&, sim::BulkOnlyFace&)> inject;
        bool survives;      // the faulty panel gets its picture all the same
        const char* logged; // a line that names the cause
    } faults[] = {
        {"wrong status tag", [](sim::VirtualController&, sim::BulkOnlyFace& f) { f.wrongCswTag(1000); }, true,
         "Got Error Tag"},
        {"wrong status signature", [](sim::VirtualController&, sim::BulkOnlyFace& f) { f.wrongCswSignature(1000); },
         true, "Got Error CSW Signture"},
        {"short status wrapper", [](sim::VirtualController&, sim::BulkOnlyFace& f) { f.shortCsw(1000, 5); }, true,
         "Got Error"},
        {"empty status packet", [](sim::VirtualController&, sim::BulkOnlyFace& f) { f.shortCsw(1000, 0); }, true,
         "Got Error"},
        {"stalled out pipe", [](sim::VirtualController&, sim::BulkOnlyFace& f) { f.stall(sim::kPipeOut); }, true,
         "CmdWriteToDevice(OUT)  Fail!!"},
        {"stalled in pipe", [](sim::VirtualController&, sim::BulkOnlyFace& f) { f.stall(sim::kPipeIn); }, true,
         "CmdReadFromDevice(IN)  Fail!!"},
        {"timeouts that a retry outlasts",
         [](sim::VirtualController&, sim::BulkOnlyFace& f) { f.failNextTransfers(3, ERROR_SEM_TIMEOUT); }, true,
         "Fail!! "},
        {"data stages that time out for good",
         [](sim::VirtualController&, sim::BulkOnlyFace& f) { f.failDataStageTransfers(1000, ERROR_SEM_TIMEOUT, 0); },
         false, "DATA IN/OUT fail"},
        {"busy for 5 status polls", [](sim::VirtualController& c, sim::BulkOnlyFace&) { c.statusBusyFor(5); }, true,
         nullptr},
        {"removed before a command wrapper",
         [](sim::VirtualController&, sim::BulkOnlyFace& f) { f.vanishAt(Vanish::AtWrapper); }, false, "Fail!! "},
        {"removed in a data stage",
         [](sim::VirtualController&, sim::BulkOnlyFace& f) { f.vanishAt(Vanish::InDataStage); }, false, "Fail!! "},
        {"removed before a status wrapper",
         [](sim::VirtualController&, sim::BulkOnlyFace& f) { f.vanishAt(Vanish::AtStatus); }, false, "Fail!! "},
    };
    enum Command { kShow, kRefresh, kBlank };
    const Picture first = makePicture(200, 80, false);
    // The negative of the first picture. 255 - 17k is again a multiple of 17, so the panels still
    // show it exactly, and no value equals its own negative because 255 is odd. After a show of
    // the first picture, the follow-up send must therefore change every pixel.
    Picture second = first;
    for (uint8_t& v : second.grey)
        v = uint8_t(255 - v);
    for (const Fault& fault : faults) {
        for (Command command : {kShow, kRefresh, kBlank}) {
            SCOPED_TRACE(std::string(fault.name) + (command == kShow      ? ", show"
                                                    : command == kRefresh ? ", refresh"
                                                                          : ", blank"));
            // Each pairing of fault and command gets a new wall and new controllers. A removed
            // panel or a fault that lasts would otherwise carry over into the next pairing.
            wall_.reset();
            sim::Registry::instance().detachAll();
            makeWall(100, 40);
            const auto face = usbFaceOf(panels_[1]);
            ASSERT_TRUE(face);
            // A refresh needs a picture already sent. It is shown before the fault is injected, so
            // that the fault hits the refresh and not this preparation.
            if (command == kRefresh) {
                ASSERT_TRUE(wall().SendFile(writePicture(second), false, false, false, kDefaultMode));
                ASSERT_TRUE(wall().WaitForPanoraReady());
            }
            // Cleared after the setup and before the fault, so a line found later can only come
            // from the command under test or its wait.
            testLog().Clear();
            fault.inject(*panels_[1], *face);
            // What each panel should show after the command.
            std::function<std::vector<uint8_t>(int)> wanted;
            if (command == kBlank) {
                wall().APIClearFullyScreen(DM_GRAY_256, kDefaultMode, true);
                wanted = [](int) { return std::vector<uint8_t>(100 * 40, 0xFF); };
            } else if (command == kRefresh) {
                ASSERT_TRUE(wall().APIRefresh(false, false, false));
                wanted = [&](int id) { return expected(second, id); };
            } else {
                ASSERT_TRUE(wall().SendFile(writePicture(first), false, false, false, kDefaultMode));
                wanted = [&](int id) { return expected(first, id); };
            }
            // The wait has to succeed with every fault, even when panel 1 is gone: a panel that
            // fails still counts as finished.
            EXPECT_TRUE(wall().WaitForPanoraReady());
            for (int id = 0; id < 4; ++id) {
                // What a panel shows after a fault it does not survive is left open, so only the
                // other three are compared.
                if (id == 1 && !fault.survives)
                    continue;
                EXPECT_TRUE(panels_[size_t(id)]->picture() == wanted(id)) << "panel " << id;
            }
            if (command != kBlank) { // a blank page has no outcome per panel
                for (int i = 0; i < wall().GetEPDNodeCount(); ++i) {
                    TEPDNodeData* node = wall().APIGetEPDNodeData(i);
                    // True for the panels without a fault, and for panel 1 only if it survives.
                    // This also shows that the failure of one panel does not mark its neighbours
                    // as failed.
                    EXPECT_EQ(node->LastShowOk(), node->PanelId() != 1 || fault.survives)
                        << "panel " << node->PanelId();
                }
            }
            if (fault.logged) {
                EXPECT_FALSE(testLog().matching(fault.logged).empty()) << "the log names the cause";
            }
            if (fault.survives) {
                // The fault is spent, or it lasts and is only logged: the next picture reaches all four.
                ASSERT_TRUE(wall().SendFile(writePicture(second), false, false, false, kDefaultMode));
                EXPECT_TRUE(wall().WaitForPanoraReady());
                for (int id = 0; id < 4; ++id)
                    EXPECT_TRUE(panels_[size_t(id)]->picture() == expected(second, id)) << "again, panel " << id;
            }
        }
    }
}

// A controller that answers but gives no system information has no panel:
// a picture reaches the other three, and nothing waits for the fourth.
TEST_F(Wall, AControllerWithoutSystemInformationGetsNoPicture) {
    panels_ = attach({0, 1, 2, 3}, 100, 40);
    // Armed before the scan, as the scan is what asks for the system information. makeWall scans
    // by itself right after attaching, so the test carries out its steps by hand.
    panels_[1]->failNext(0x80, 1000, ERROR_GEN_FAILURE);
    ASSERT_TRUE(wall().ScanDriverList());
    // expected() needs the panel size that makeWall would have stored.
    w_ = 100;
    h_ = 40;
    wall().LoadPanelLayout(writeFile("wall.pis", layout2x2(100, 40, true)));
    const Picture picture = makePicture(200, 80, false);
    ASSERT_TRUE(wall().SendFile(writePicture(picture), false, false, false, kDefaultMode));
    EXPECT_TRUE(wall().WaitForPanoraReady());
    for (int id : {0, 2, 3})
        EXPECT_TRUE(panels_[size_t(id)]->picture() == expected(picture, id)) << "panel " << id;
    EXPECT_EQ(panels_[1]->updates().size(), 0u);
}

namespace {

// What a panel w x h hung turned `angle` clockwise with its top-left corner
// of the wall at (left, top) shows, from where a person sees each of its
// pixels: its top edge runs down the right side at 90, along the bottom at
// 180, up the left side at 270.
std::vector<uint8_t> hungCut(const Picture& p, int left, int top, int w, int h, int angle) {
    // w and h are the panel's own size; at 90 and 270 it covers h x w on the wall. An angle other
    // than 90, 180 or 270 is treated as upright.
    std::vector<uint8_t> out(size_t(w) * h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            // (u, v) is the place on the wall, counted from the top-left corner of the area the
            // panel covers. For a 60 x 40 panel at 90, pixel (0, 0) lands at (39, 0), the top
            // right, and pixel (59, 0) at (39, 59), the bottom right.
            int u = x, v = y;
            if (angle == 90)
                u = h - 1 - y, v = x;
            else if (angle == 180)
                u = w - 1 - x, v = h - 1 - y;
            else if (angle == 270)
                u = y, v = w - 1 - x;
            out[size_t(y) * w + x] = p.grey[size_t(top + v) * p.width + left + u];
        }
    return out;
}

} // namespace

TEST_F(Wall, TheLibraryTurnsPicturesCounterClockwise) {
    // 3 x 2, each pixel its own grey: a turn by 90 puts the top-right pixel top-left.
    TBitmap bitmap;
    bitmap.SetPixelFormat(pf8bit);
    bitmap.SetSize(3, 2);
    const uint8_t grey[2][3] = {{0, 17, 34}, {51, 68, 85}};
    for (int y = 0; y < 2; ++y)
        std::memcpy(bitmap.ScanLine(y), grey[y], 3);
    IMGHANDLE image = panora::IMGAPICreateImage();
    panora::IMGAPIFromBitmap(image, &bitmap);
    // The direction matters to every caller that has to undo the turn of a mounted panel.
    // Clockwise, the result would read 51, 0, 68, 17, 85, 34 instead of the values expected below.
    panora::IMGAPIRotate(image, 90);
    TBitmap turned;
    turned.SetPixelFormat(pf8bit);
    panora::IMGAPIToBitmap(image, &turned);
    panora::IMGAPIReleaseImage(image);
    ASSERT_EQ(std::vector<int>({turned.Width(), turned.Height()}), std::vector<int>({2, 3}));
    std::vector<int> rows;
    for (int y = 0; y < 3; ++y)
        for (int x = 0; x < 2; ++x)
            rows.push_back(turned.ScanLine(y)[x]);
    EXPECT_EQ(rows, (std::vector<int>{34, 85, 17, 68, 0, 51}));
}

TEST_F(Wall, PanelsHungTurnedShowTheirPartTurnedBack) {
    // Three landscape 60 x 40 panels hung a quarter turned, 4 pixels of bezel apart.
    panels_ = attach({0, 1, 2}, 60, 40);
    ASSERT_TRUE(wall().ScanDriverList());
    // Turned by 90, a 60 x 40 panel covers 40 x 60. With 4 pixels between them the left edges are
    // 0, 44 and 88, and the wall ends at 88 + 40 = 128. Keys left out, such as Top, count as 0.
    const std::string layout = "[SYSTEM]\nPanel No=3\nGroup No=1\n"
                               "[PANEL_0000]\nPanel ID=0\nRotate=90\n"
                               "[PANEL_0001]\nPanel ID=1\nLeft=44\nRotate=90\nFlip Horizontal=1\n"
                               "[PANEL_0002]\nPanel ID=2\nLeft=88\nRotate=90\nIs Sync Panel=1\n"
                               "[GROUP_00]\nPanel No=3\nPanel_0000=0\nPanel_0001=1\nPanel_0002=2\n";
    ASSERT_EQ(wall().LoadPanelLayout(writeFile("portrait.pis", layout)), 1u);
    ASSERT_EQ(std::vector<int>({wall().ScreenArea().right, wall().ScreenArea().bottom}), std::vector<int>({128, 60}));
    const Picture picture = makePicture(128, 60, false);
    ASSERT_TRUE(wall().SendFile(writePicture(picture), false, false, false, kDefaultMode));
    ASSERT_TRUE(wall().WaitForPanoraReady());
    for (int id = 0; id < 3; ++id) {
        SCOPED_TRACE(id);
        // The strips between the panels, columns 40 to 43 and 84 to 87, appear on no panel: the
        // picture runs on behind the bezels instead of being squeezed together.
        std::vector<uint8_t> meant = hungCut(picture, id * 44, 0, 60, 40, 90);
        if (id == 1) // a flip mirrors the panel's own picture
            for (int y = 0; y < 40; ++y)
                std::reverse(meant.begin() + y * 60, meant.begin() + (y + 1) * 60);
        EXPECT_TRUE(panels_[size_t(id)]->picture() == meant);
        // The update has to use the panel's own 60 x 40, although its place on the wall is 40 x
        // 60.
        const sim::UpdateRecord update = panels_[size_t(id)]->updates().back();
        EXPECT_EQ(std::vector<int>({update.width, update.height}), std::vector<int>({60, 40}));
        // The preview is drawn at the panel's place on the wall: it stays upright.
        TBitmap preview;
        // Index and panel ID agree here only because the left edges rise with the ID.
        TEPDNodeData* node = wall().APIGetEPDNodeData(id);
        node->CopyPreview(preview);
        ASSERT_EQ(std::vector<int>({preview.Width(), preview.Height(), preview.PixelFormat()}),
                  std::vector<int>({40, 60, pf8bit}));
        std::vector<uint8_t> shown;
        for (int y = 0; y < 60; ++y)
            shown.insert(shown.end(), preview.ScanLine(y), preview.ScanLine(y) + 40);
        // The preview is the plain cut of the wall picture, 40 wide and 60 high. It has no flip
        // for panel 1 either, whose mounting concerns only what is sent to the panel.
        EXPECT_TRUE(shown == cut(picture, id * 44, 0, 40, 60, false, false));
    }
    // A refresh updates each panel's own area, not its turned place.
    const size_t before = panels_[0]->updates().size();
    wall().APIRefreshUpdate();
    // The count is checked first, because back() would otherwise return the record of the earlier
    // send, which has the same size.
    ASSERT_EQ(panels_[0]->updates().size(), before + 1);
    EXPECT_EQ(std::vector<int>({panels_[0]->updates().back().width, panels_[0]->updates().back().height}),
              std::vector<int>({60, 40}));
}

TEST_F(Wall, UpsideDownIsBothFlipsOrAHalfTurn) {
    panels_ = attach({0}, 60, 40);
    ASSERT_TRUE(wall().ScanDriverList());
    const Picture picture = makePicture(60, 40, false);
    const std::string path = writePicture(picture);
    std::vector<std::vector<uint8_t>> shown;
    // Both ways to describe an upside-down mount lead to the same pixel: each sends (x, y) to (59
    // - x, 39 - y) on this panel. Loading the second layout replaces the first, so the two do not
    // add up.
    for (const char* mount : {"Rotate=180\n", "Flip Vertical=1\nFlip Horizontal=1\n"}) {
        SCOPED_TRACE(mount);
        const std::string layout = std::string("[SYSTEM]\nPanel No=1\nGroup No=1\n[PANEL_0000]\nPanel ID=0\n") + mount +
                                   "[GROUP_00]\nPanel No=1\nPanel_0000=0\n";
        ASSERT_EQ(wall().LoadPanelLayout(writeFile("one.pis", layout)), 1u);
        ASSERT_TRUE(wall().SendFile(path, false, false, false, kDefaultMode));
        ASSERT_TRUE(wall().WaitForPanoraReady());
        shown.push_back(panels_[0]->picture());
        EXPECT_TRUE(shown.back() == hungCut(picture, 0, 0, 60, 40, 180));
    }
    EXPECT_TRUE(shown[0] == shown[1]);
}

TEST_F(Wall, ALooksRotationTurnsThePictureForItsSendOnly) {
    panels_ = attach({0}, 60, 40);
    ASSERT_TRUE(wall().ScanDriverList());
    const Picture picture = makePicture(60, 40, false);
    const std::string path = writePicture(picture);
    for (const char* bad : {"45", "-90", "left", ""}) {
        TPictureLook look;
        // SetLookField reports a refusal through a non-empty message. Only quarter turns are taken
        // as numbers, so 45 is refused, and so are a negative angle and an unknown word.
        EXPECT_FALSE(SetLookField(look, "rotate", bad).empty()) << bad;
    }
    TPictureLook look;
    ASSERT_EQ(SetLookField(look, "rotate", "180"), "");
    {
        // The look applies to the wall for as long as this object lives. The wait belongs inside
        // the block too, so that the settings are not put back while the picture is still on its
        // way.
        TLookHold held(wall(), look);
        ASSERT_TRUE(wall().SendFile(path, false, false, false, kDefaultMode));
        ASSERT_TRUE(wall().WaitForPanoraReady());
    }
    EXPECT_TRUE(panels_[0]->picture() == hungCut(picture, 0, 0, 60, 40, 180)) << "turned by half";
    EXPECT_FALSE(wall().Settings().bAutoRotateOutput) << "the wall's own setting is back";
    ASSERT_EQ(SetLookField(look, "rotate", "auto"), "");
    // Applied without a hold, the look stays on the wall. The same look object held 180 before, so
    // this also checks that choosing auto leaves no fixed output angle switched on.
    ApplyLook(wall(), look);
    EXPECT_TRUE(wall().Settings().bAutoRotateSource);
    EXPECT_FALSE(wall().Settings().bAutoRotateOutput);
}

// A wall that is a part of a larger one: its panels at their places in the
// whole canvas, which is the wall picture; without a canvas, the bounding box.
TEST_F(Wall, ACanvasIsTheWholeWallItsPanelsArePartOf) {
    panels_ = attach({0, 1}, 64, 32);
    ASSERT_TRUE(wall().ScanDriverList());
    // The canvas keys belong to the SYSTEM section, so they are inserted before the first panel
    // section starts. Only the left edge of panel 0 varies; panel 1 ends at 174 + 64 = 238 and
    // both panels end at 50 + 32 = 82.
    auto layout = [](int left0, const std::string& canvas) {
        return "[SYSTEM]\nPanel No=2\nGroup No=1\n" + canvas +
               "[PANEL_0000]\nPanel ID=0\nLeft=" + std::to_string(left0) +
               "\nTop=50\n[PANEL_0001]\nPanel ID=1\nLeft=174\nTop=50\n"
               "[GROUP_00]\nPanel No=2\nPanel_0000=0\nPanel_0001=1\n";
    };
    const std::string canvas300x120 = "Canvas Width=300\nCanvas Height=120\n";
    // A canvas can come from the layout or from SetCanvas, and a width and height of 0 mean that
    // none was set. When both exist, the one that was set wins, as in the row where 400 x 200
    // replaces 300 x 120.
    struct Row {
        const char* name;
        int left0;
        std::string canvas;    // the layout's keys
        int32_t width, height; // set by the front end
        std::vector<int> area;
        std::string error;
    };
    const Row rows[] = {
        {"none: the bounding box from the origin", 100, "", 0, 0, {0, 0, 238, 82}, ""},
        {"the layout's", 100, canvas300x120, 0, 0, {0, 0, 300, 120}, ""},
        {"set over the layout's", 100, canvas300x120, 400, 200, {0, 0, 400, 200}, ""},
        {"set, the bounding box exactly", 100, "", 238, 82, {0, 0, 238, 82}, ""},
        {"a pixel too narrow",
         100,
         "",
         237,
         82,
         {0, 0, 238, 82},
         "the canvas 237x82 is smaller than the panels' bounding box 238x82: panel 1 reaches (238, 82)"},
        {"the layout's a pixel too low",
         100,
         "Canvas Width=300\nCanvas Height=81\n",
         0,
         0,
         {0, 0, 238, 82},
         "the canvas 300x81 is smaller than the panels' bounding box 238x82: panel 0 reaches (164, 82)"},
        {"a panel left of it",
         -5,
         canvas300x120,
         0,
         0,
         {-5, 50, 238, 82},
         "panel 0 begins at (-5, 50), outside the canvas 300x120, which begins at (0, 0)"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Removes what the previous row set, so that each layout is loaded without a canvas left
        // over from before.
        wall().SetCanvas(0, 0);
        // The layout loads with its one group even if its canvas does not fit. The complaint comes
        // from CanvasError alone, so a successful load says nothing about the canvas.
        ASSERT_EQ(wall().LoadPanelLayout(writeFile("part.pis", layout(row.left0, row.canvas))), 1u);
        wall().SetCanvas(row.width, row.height);
        const _TEPD_RECT& a = wall().ScreenArea();
        // A canvas that is refused leaves the bounding box as the area. With panel 0 at left -5,
        // that box begins at the panel itself, (-5, 50), and not at the origin.
        EXPECT_EQ(std::vector<int>({a.left, a.top, a.right, a.bottom}), row.area);
        EXPECT_EQ(wall().CanvasError(), row.error);
        // True only if a canvas was given, by either route, and it was accepted. A bounding box
        // without a canvas has no error but does not count as one.
        EXPECT_EQ(wall().OnCanvas(), row.error.empty() && (row.width || !row.canvas.empty()));
    }

    // Each panel shows its place cut out of the canvas-sized picture, unscaled.
    wall().SetCanvas(0, 0);
    ASSERT_EQ(wall().LoadPanelLayout(writeFile("part.pis", layout(100, canvas300x120))), 1u);
    ASSERT_TRUE(wall().OnCanvas());
    // The picture has the size of the canvas, not of the 238 x 82 box around the panels. Scaled to
    // that box, the cuts at (100, 50) and (174, 50) would show other pixels.
    const Picture picture = makePicture(300, 120, false);
    ASSERT_TRUE(wall().SendFile(writePicture(picture), false, false, false, kDefaultMode));
    ASSERT_TRUE(wall().WaitForPanoraReady());
    EXPECT_TRUE(panels_[0]->picture() == cut(picture, 100, 50, 64, 32, false, false));
    EXPECT_TRUE(panels_[1]->picture() == cut(picture, 174, 50, 64, 32, false, false));
    // The canvas is the layout's: kept through a new scan, gone with the panels.
    ASSERT_TRUE(wall().ScanDriverList());
    EXPECT_TRUE(wall().OnCanvas());
    EXPECT_EQ(wall().ScreenArea().right, 300);
    // Freeing the panels drops the layout's canvas with them, whereas the scan before it kept both
    // the canvas and its width of 300.
    wall().FreeEPDList();
    EXPECT_FALSE(wall().OnCanvas());
}
