// Updates of what changed: the rectangles found, and walls of virtual
// controllers that must end up showing what a whole update would show.
#include "tests/panora/WallFixture.h"

#include "panora/ProjectTools/EPD/Partialupdate.h"

#include "sim/Png.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

using namespace panora;

namespace {

int Width(const _TEPD_RECT& r) {
    return r.right - r.left;
}

// Every changed pixel lies in a rectangle; the rectangles are aligned, apart and few.
void ExpectCovers(const TChanges& c, const std::vector<uint8_t>& before, const std::vector<uint8_t>& after, int w,
                  int h, int maxRects) {
    EXPECT_LE(c.stRects.size(), size_t(maxRects));
    for (size_t i = 0; i < c.stRects.size(); ++i) {
        const _TEPD_RECT& r = c.stRects[i];
        EXPECT_EQ(r.left % kAreaAlign, 0);
        EXPECT_TRUE(r.right % kAreaAlign == 0 || r.right == w) << r.right;
        EXPECT_TRUE(r.left >= 0 && r.top >= 0 && r.right <= w && r.bottom <= h && Width(r) > 0 && r.bottom > r.top);
        for (size_t j = i + 1; j < c.stRects.size(); ++j) {
            const _TEPD_RECT& o = c.stRects[j];
            EXPECT_FALSE(r.left < o.right && o.left < r.right && r.top < o.bottom && o.top < r.bottom) << "overlap";
        }
    }
    uint64_t changed = 0;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            if (before[size_t(y) * w + x] == after[size_t(y) * w + x])
                continue;
            ++changed;
            EXPECT_TRUE(std::any_of(
                c.stRects.begin(), c.stRects.end(),
                [&](const _TEPD_RECT& r) { return x >= r.left && x < r.right && y >= r.top && y < r.bottom; }))
                << x << "," << y;
        }
    EXPECT_EQ(c.u64Pixels, changed);
}

// A dashboard: a white page, a grey band at the top, a list of lines at the
// left and a clock of block digits at `clock`; the list starts at `line`.
struct Dashboard {
    int width, height;
    int clockX, clockY;
    std::vector<uint8_t> grey;

    Dashboard(int w, int h, int cx, int cy) : width(w), height(h), clockX(cx), clockY(cy), grey(size_t(w) * h, 255) {
        for (int y = 0; y < 8; ++y)
            for (int x = 0; x < w; ++x)
                grey[size_t(y) * w + x] = static_cast<uint8_t>((x / 8 % 16) * 17);
    }
    void fill(int x0, int y0, int x1, int y1, uint8_t v) {
        for (int y = std::max(0, y0); y < std::min(height, y1); ++y)
            for (int x = std::max(0, x0); x < std::min(width, x1); ++x)
                grey[size_t(y) * width + x] = v;
    }
    // Seven-segment digits, 10 x 18 each, 4 apart.
    void clock(int minutes) {
        static const uint8_t kSegments[10] = {0x3F, 0x06, 0x5B, 0x4F, 0x66, 0x6D, 0x7D, 0x07, 0x7F, 0x6F};
        const int digits[4] = {minutes / 600 % 10, minutes / 60 % 10, minutes % 60 / 10, minutes % 10};
        fill(clockX, clockY, clockX + 4 * 14, clockY + 18, 255);
        for (int i = 0; i < 4; ++i) {
            const int x = clockX + i * 14, y = clockY;
            const uint8_t s = kSegments[digits[i]];
            if (s & 0x01)
                fill(x, y, x + 10, y + 2, 0);
            if (s & 0x02)
                fill(x + 8, y, x + 10, y + 9, 0);
            if (s & 0x04)
                fill(x + 8, y + 9, x + 10, y + 18, 0);
            if (s & 0x08)
                fill(x, y + 16, x + 10, y + 18, 0);
            if (s & 0x10)
                fill(x, y + 9, x + 2, y + 18, 0);
            if (s & 0x20)
                fill(x, y, x + 2, y + 9, 0);
            if (s & 0x40)
                fill(x, y + 8, x + 10, y + 10, 0);
        }
    }
    // Lines of 6 rows, bars of varying lengths in grey and black.
    void list(int x0, int y0, int x1, int y1, int first) {
        fill(x0, y0, x1, y1, 255);
        for (int i = 0; y0 + i * 6 + 4 <= y1; ++i) {
            const int n = first + i;
            fill(x0, y0 + i * 6, x0 + 8 + (n * 37) % (x1 - x0 - 8), y0 + i * 6 + 4, n % 3 ? 0 : 136);
        }
    }
};

class Partial : public WallTest {
protected:
    // A 2 x 2 wall of w x h panels in two groups; panel 2 flipped top to
    // bottom, panel 3 left to right, panel 1 hung upside down.
    void makeWall(int w, int h) {
        panels_ = attach({0, 1, 2, 3}, w, h);
        ASSERT_TRUE(wall().ScanDriverList());
        char text[1024];
        snprintf(text, sizeof(text),
                 "[SYSTEM]\nPanel No=4\nGroup No=2\n"
                 "[PANEL_0000]\nPanel ID=0\nLeft=0\nTop=0\n"
                 "[PANEL_0001]\nPanel ID=1\nLeft=%d\nTop=0\nIs Sync Panel=1\nRotate=180\n"
                 "[PANEL_0002]\nPanel ID=2\nLeft=0\nTop=%d\nFlip Vertical=1\n"
                 "[PANEL_0003]\nPanel ID=3\nLeft=%d\nTop=%d\nIs Sync Panel=1\nFlip Horizontal=1\n"
                 "[GROUP_00]\nPanel No=2\nPanel_0000=0\nPanel_0001=1\n"
                 "[GROUP_01]\nPanel No=2\nPanel_0000=2\nPanel_0001=3\n",
                 w, h, w, h);
        ASSERT_EQ(wall().LoadPanelLayout(writeFile("wall.pis", text)), 2u);
    }
    bool show(const Dashboard& d) {
        const std::string path = dir_.file("dashboard.png");
        return sim::writePng(path, d.width, d.height, 1, d.grey.data()) &&
               wall().SendFile(path, false, false, false, kDefaultMode) && wall().WaitForPanoraReady();
    }
    // The last update of each panel, by panel ID.
    std::vector<TPanelUpdate> lastUpdates() {
        std::vector<TPanelUpdate> byId(panels_.size());
        for (const TPanelUpdate& u : wall().LastUpdates())
            if (u.u32PanelId < byId.size())
                byId[u.u32PanelId] = u;
        return byId;
    }
    std::vector<std::vector<uint8_t>> pictures() const {
        std::vector<std::vector<uint8_t>> out;
        for (const auto& p : panels_)
            out.push_back(p->picture());
        return out;
    }
    std::vector<size_t> updateCounts() const {
        std::vector<size_t> out;
        for (const auto& p : panels_)
            out.push_back(p->updates().size());
        return out;
    }
    // What a whole update of the same picture shows, panel by panel; the wall keeps showing it.
    std::vector<std::vector<uint8_t>> wholeRender(const Dashboard& d) {
        wall().UpdateWholeNext();
        EXPECT_TRUE(show(d));
        for (const TPanelUpdate& u : wall().LastUpdates())
            EXPECT_EQ(u.eKind, ukWhole);
        return pictures();
    }

    std::vector<std::shared_ptr<sim::VirtualController>> panels_;
};

} // namespace

TEST(FindChanges, RectanglesCoverEveryChangeAlignedApartAndFew) {
    struct Row {
        const char* name;
        std::vector<std::pair<int, int>> pixels; // changed to black
        int maxRects;
        size_t rects;
        bool twoLevel;
    };
    const int w = 61, h = 40; // a width that is no multiple of the alignment
    for (const Row& row : std::vector<Row>{
             {"nothing", {}, 6, 0, true},
             {"one pixel", {{10, 5}}, 6, 1, true},
             {"the last column", {{60, 39}}, 6, 1, true},
             {"two far apart", {{2, 2}, {50, 35}}, 6, 2, true},
             {"tiles that touch are one", {{15, 15}, {16, 16}}, 6, 1, true},
             {"more than allowed merge", {{1, 1}, {30, 1}, {58, 1}, {1, 38}, {30, 38}, {58, 38}}, 2, 2, true},
             {"a grey change", {{20, 20}}, 6, 1, false},
         }) {
        SCOPED_TRACE(row.name);
        std::vector<uint8_t> before(size_t(w) * h, 0xF0), after = before;
        for (auto [x, y] : row.pixels)
            after[size_t(y) * w + x] = row.twoLevel ? 0x00 : 0x80;
        const TChanges c = FindChanges(before.data(), after.data(), w, h, row.maxRects);
        EXPECT_EQ(c.stRects.size(), row.rects);
        EXPECT_EQ(c.bTwoLevel, row.twoLevel);
        ExpectCovers(c, before, after, w, h, row.maxRects);
    }
    // One pixel at (10, 5): the rectangle is that pixel, widened to the alignment.
    std::vector<uint8_t> before(size_t(w) * h, 0), after = before;
    after[5 * w + 10] = 0xF0;
    const TChanges c = FindChanges(before.data(), after.data(), w, h, 6);
    ASSERT_EQ(c.stRects.size(), 1u);
    EXPECT_EQ(std::vector<int>({c.stRects[0].left, c.stRects[0].top, c.stRects[0].right, c.stRects[0].bottom}),
              std::vector<int>({8, 5, 16, 6}));
}

TEST(FindChanges, ScatteredChangesStayCoveredWhenMerged) {
    // Noise over the whole panel: more separate changes than can be kept apart.
    const int w = 200, h = 120;
    std::vector<uint8_t> before(size_t(w) * h, 0xF0), after = before;
    for (size_t i = 0; i < after.size(); i += 97)
        after[i] = 0x00;
    const TChanges c = FindChanges(before.data(), after.data(), w, h, 4);
    ExpectCovers(c, before, after, w, h, 4);
}

TEST(PlanPanelUpdate, WholeWhenUnknownTooMuchOrBudgetSpent) {
    const int w = 64, h = 32;
    std::vector<uint8_t> a(size_t(w) * h, 0xF0), b = a;
    b[100] = 0;
    TPartialRules rules;
    TGhostBudget budget;
    EXPECT_EQ(PlanPanelUpdate(nullptr, b.data(), w, h, true, rules, false, budget).eKind, ukWhole);
    EXPECT_EQ(PlanPanelUpdate(a.data(), a.data(), w, h, true, rules, false, budget).eKind, ukNone);
    EXPECT_EQ(PlanPanelUpdate(a.data(), b.data(), w, h, false, rules, false, budget).eKind, ukWhole);
    EXPECT_EQ(PlanPanelUpdate(a.data(), b.data(), w, h, true, rules, true, budget).eKind, ukWhole);
    TPanelUpdate u = PlanPanelUpdate(a.data(), b.data(), w, h, true, rules, false, budget);
    EXPECT_EQ(u.eKind, ukPartial);
    EXPECT_TRUE(u.bTwoLevel);
    EXPECT_EQ(u.u64Bytes, 8u);
    EXPECT_LT(u.dbBusMs, u.dbWholeBusMs);
    // Half the panel changed: above the 30 % the rules allow.
    std::fill(b.begin(), b.begin() + b.size() / 2, 0x40);
    u = PlanPanelUpdate(a.data(), b.data(), w, h, true, rules, false, budget);
    EXPECT_EQ(u.eKind, ukWhole);
    EXPECT_NE(u.stReason.find("50 %"), std::string::npos) << u.stReason;
    EXPECT_FALSE(u.bClean);
}

TEST(PlanPanelUpdate, TheBusModelFollowsTheCommands) {
    // A whole 1872 x 1404 panel: 41 fast-load packets at the bulk rate and their overheads.
    const double whole = WholeBusMs(1872ull * 1404);
    EXPECT_GT(whole, 2628288 / 53.248e6 * 1e3);
    EXPECT_LT(whole, 80);
    // Rows per area load: what fits one command's data buffer.
    EXPECT_EQ(AreaRowsPerCommand(1872), 34);
    EXPECT_EQ(AreaRowsPerCommand(64), 1007);
    EXPECT_LT(RectsBusMs({_TEPD_RECT{0, 0, 64, 32}}), 1.0);
}

TEST_F(Partial, ClockMinutesUpdateOnlyTheirRectanglesAndEqualAWholeRender) {
    for (bool sync : {false, true}) {
        SCOPED_TRACE(sync ? "FW sync" : "each panel at once");
        sim::Registry::instance().detachAll();
        wall_.reset();
        makeWall(120, 64);
        wall().Settings().bFWSyncMode = sync;
        // The clock on panel 1, which hangs upside down.
        Dashboard d(240, 128, 150, 30);
        d.list(4, 70, 100, 124, 0);
        d.clock(0);
        ASSERT_TRUE(show(d));
        for (const TPanelUpdate& u : wall().LastUpdates())
            EXPECT_EQ(u.eKind, ukWhole) << "the first picture: nothing is known of the panels";
        for (int minute : {1, 2, 9, 10, 59, 60}) {
            SCOPED_TRACE(minute);
            const std::vector<size_t> before = updateCounts();
            d.clock(minute);
            ASSERT_TRUE(show(d));
            const std::vector<TPanelUpdate> updates = lastUpdates();
            const std::vector<std::vector<uint8_t>> partial = pictures();
            for (int id : {0, 2, 3}) {
                EXPECT_EQ(updates[size_t(id)].eKind, ukNone) << id;
                EXPECT_EQ(panels_[size_t(id)]->updates().size(), before[size_t(id)]) << "panel " << id << " untouched";
            }
            const TPanelUpdate& clock = updates[1];
            ASSERT_EQ(clock.eKind, ukPartial);
            EXPECT_TRUE(clock.bTwoLevel);
            EXPECT_EQ(clock.u32Mode, 1u) << "black and white digits: the DU mode";
            EXPECT_LT(clock.u64Bytes, 120u * 64 / 4);
            const std::vector<sim::UpdateRecord> records = panels_[1]->updates();
            ASSERT_EQ(records.size(), before[1] + clock.stRects.size());
            for (size_t i = 0; i < clock.stRects.size(); ++i) {
                const sim::UpdateRecord& r = records[before[1] + i];
                const _TEPD_RECT& planned = clock.stRects[i];
                EXPECT_EQ(std::vector<int>({r.x, r.y, r.width, r.height}),
                          std::vector<int>({planned.left, planned.top, Width(planned), planned.bottom - planned.top}));
                EXPECT_EQ(r.mode, 1u);
                // Turned by half: the clock at (30..86, 30..48) of the panel's place lies at
                // (120 - 86 .. 120 - 30, 64 - 48 .. 64 - 30) of the panel.
                EXPECT_GE(r.x, 120 - 86 - kAreaAlign);
                EXPECT_LE(r.x + r.width, 120 - 30 + kAreaAlign);
                EXPECT_GE(r.y, 64 - 48);
                EXPECT_LE(r.y + r.height, 64 - 30);
            }
            EXPECT_TRUE(partial == wholeRender(d)) << "the partial update shows what a whole one does";
        }
    }
}

// Each panel's last update says when its update command went to the controller:
// after the wall's hold in FW sync mode, before the panel showed the picture;
// a panel that had nothing to update names no time.
TEST_F(Partial, AnUpdateTellsWhenItsCommandWent) {
    using Clock = std::chrono::system_clock;
    auto nowMs = [] { return std::chrono::duration<double, std::milli>(Clock::now().time_since_epoch()).count(); };
    for (bool sync : {false, true}) {
        SCOPED_TRACE(sync ? "FW sync" : "each panel at once");
        sim::Registry::instance().detachAll();
        wall_.reset();
        makeWall(120, 64);
        std::mutex mutex;               // guards shown and released, written on the groups' threads
        std::map<size_t, double> shown; // panel -> when it last showed a picture
        std::vector<double> released;   // when each group's hold ended
        for (size_t i = 0; i < panels_.size(); ++i)
            panels_[i]->setUpdateListener([&, i](const sim::UpdateRecord&) {
                const double now = nowMs();
                std::lock_guard<std::mutex> lock(mutex);
                shown[i] = now;
            });
        wall().Settings().bFWSyncMode = sync;
        wall().Settings().fnBeforeSyncUpdate = [&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            const double now = nowMs();
            std::lock_guard<std::mutex> lock(mutex);
            released.push_back(now);
        };
        Dashboard d(240, 128, 150, 30);
        // The first picture updates every panel whole; the next minute only the clock's panel, partly.
        for (int minute : {0, 1}) {
            SCOPED_TRACE(minute);
            d.clock(minute);
            shown.clear();
            released.clear();
            const double before = nowMs();
            ASSERT_TRUE(show(d));
            const double after = nowMs();
            ASSERT_EQ(released.empty(), !sync);
            const double earliest = sync ? *std::min_element(released.begin(), released.end()) : before;
            const std::vector<TPanelUpdate> updates = lastUpdates();
            for (size_t id = 0; id < updates.size(); ++id) {
                SCOPED_TRACE(id);
                const TPanelUpdate& u = updates[id];
                if (u.eKind == ukNone) {
                    EXPECT_EQ(u.dbAtMs, 0);
                    EXPECT_EQ(shown.count(id), 0u);
                    EXPECT_FALSE(UpdateJson(u).contains("at"));
                    continue;
                }
                EXPECT_EQ(u.eKind, minute == 0 ? ukWhole : ukPartial);
                ASSERT_EQ(shown.count(id), 1u);
                EXPECT_GE(u.dbAtMs, earliest);
                EXPECT_LE(u.dbAtMs, shown[id]);
                EXPECT_LE(shown[id], after);
                EXPECT_EQ(UpdateJson(u)["at"].toDouble(), u.dbAtMs);
            }
            EXPECT_EQ(shown.size(), minute == 0 ? 4u : 1u);
        }
    }
}

TEST_F(Partial, AListScrollingByALineAndAPhotographReplaced) {
    makeWall(120, 64);
    Dashboard d(240, 128, 150, 30);
    d.list(4, 12, 44, 42, 0);
    ASSERT_TRUE(show(d));
    // The list on panel 0 moves up by a line: a band of grey and black, partial in 16 levels.
    d.list(4, 12, 44, 42, 1);
    ASSERT_TRUE(show(d));
    std::vector<TPanelUpdate> updates = lastUpdates();
    ASSERT_EQ(updates[0].eKind, ukPartial);
    EXPECT_FALSE(updates[0].bTwoLevel);
    EXPECT_EQ(updates[0].u32Mode, wall().APIGetDefaultClearMode()) << "grey lines: the 16-level mode";
    for (int id : {1, 2, 3})
        EXPECT_EQ(updates[size_t(id)].eKind, ukNone);
    const auto scrolled = pictures();
    EXPECT_TRUE(scrolled == wholeRender(d));

    // A photograph: every pixel differs, every panel is updated whole.
    Dashboard photo(240, 128, 0, 0);
    for (int y = 0; y < 128; ++y)
        for (int x = 0; x < 240; ++x)
            photo.grey[size_t(y) * 240 + x] = static_cast<uint8_t>(((x / 3 + y / 5) % 15) * 17);
    ASSERT_TRUE(show(photo));
    for (const TPanelUpdate& u : wall().LastUpdates()) {
        EXPECT_EQ(u.eKind, ukWhole);
        EXPECT_NE(u.stReason.find("changed"), std::string::npos) << u.stReason;
    }
    const auto replaced = pictures();
    EXPECT_TRUE(replaced == wholeRender(photo));
}

TEST_F(Partial, TheGhostingBudgetCallsForACleanUpdateAtItsCount) {
    makeWall(120, 64);
    wall().Settings().stPartial.u32BudgetUpdates = 3;
    Dashboard d(240, 128, 20, 80); // the clock on panel 2, flipped top to bottom
    d.clock(0);
    ASSERT_TRUE(show(d));
    std::vector<TUpdateKind> kinds;
    std::vector<uint32_t> modes;
    for (int minute = 1; minute <= 8; ++minute) {
        d.clock(minute);
        ASSERT_TRUE(show(d));
        const TPanelUpdate u = lastUpdates()[2];
        kinds.push_back(u.eKind);
        modes.push_back(panels_[2]->updates().back().mode);
        if (u.eKind == ukWhole) {
            EXPECT_TRUE(u.bClean);
            EXPECT_EQ(u.stReason, "the ghosting budget is spent");
        }
    }
    const uint32_t clear = wall().APIGetDefaultClearMode();
    EXPECT_EQ(kinds, std::vector<TUpdateKind>(
                         {ukPartial, ukPartial, ukPartial, ukWhole, ukPartial, ukPartial, ukPartial, ukWhole}));
    EXPECT_EQ(modes, std::vector<uint32_t>({1, 1, 1, clear, 1, 1, 1, clear}));
    // A blank and a refresh are whole; then the budget starts again.
    wall().APIClearFullyScreen(DM_GRAY_256, clear);
    wall().WaitForPanoraReady();
    EXPECT_EQ(lastUpdates()[2].eKind, ukWhole);
}

TEST_F(Partial, FullAndOneBitPicturesAreUpdatedWhole) {
    makeWall(120, 64);
    Dashboard d(240, 128, 150, 30);
    d.clock(0);
    ASSERT_TRUE(show(d));
    wall().Settings().stPartial.bEnabled = false;
    d.clock(1);
    ASSERT_TRUE(show(d));
    for (const TPanelUpdate& u : wall().LastUpdates())
        EXPECT_EQ(u.stReason, "partial updates are off");
    wall().Settings().stPartial.bEnabled = true;
    // One bit per pixel is loaded whole.
    const std::string path = dir_.file("dashboard.png");
    d.clock(2);
    ASSERT_TRUE(sim::writePng(path, d.width, d.height, 1, d.grey.data()));
    ASSERT_TRUE(wall().SendFile(path, false, false, false, wall().APIGetDefaultA2Mode()));
    ASSERT_TRUE(wall().WaitForPanoraReady());
    for (const TPanelUpdate& u : wall().LastUpdates())
        EXPECT_EQ(u.stReason, "its format is loaded whole");
}

// The last picture is compared where it was converted, in the handle's
// buffer pool. With a single rotating node the next picture overwrites it,
// so nothing is known and the panels are updated whole, showing the new picture.
TEST_F(Partial, APoolOfOneRotatingNodeKnowsNothingOfTheLastPicture) {
    wall_ = std::make_unique<TPanora>(2);
    makeWall(120, 64);
    Dashboard d(240, 128, 150, 30);
    d.clock(0);
    ASSERT_TRUE(show(d));
    d.clock(1);
    ASSERT_TRUE(show(d));
    for (const TPanelUpdate& u : wall().LastUpdates())
        EXPECT_EQ(u.eKind, ukWhole) << u.u32PanelId;
    const std::vector<std::vector<uint8_t>> shown = pictures();
    EXPECT_TRUE(shown == wholeRender(d)) << "every panel shows the new minute";
}
