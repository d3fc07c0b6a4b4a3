/*
 * Compares two one-byte-per-pixel pictures of a panel and decides whether nothing, a few
 * rectangles or the whole panel is sent, with a modelled bus time for the choice. PlanPanelUpdate
 * has FindChanges turn the differences into aligned rectangles, weighs the area they cover against
 * the rules, and fills a TPanelUpdate that UpdateLine and UpdateJson render. The ghosting budget
 * is the state that lasts between calls; the caller owns it, and planning itself charges or resets
 * it, so one update should be planned once.
 */
#include "panora/ProjectTools/EPD/Partialupdate.h"

#include <QJsonArray>

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace panora {

namespace {

constexpr int kTile = 16;             // changes are found in tiles of 16 x 16 pixels
constexpr size_t kMaxBoxes = 256;     // more separate changes are taken as one
// Together with the 20 header bytes this makes 64512, the size of a fast-load packet: 64492 + 20.
constexpr int kAreaLoadLimit = 64492; // pixel bytes one load-image-area command carries

// USB 2.0 high-speed bulk: 13 packets of 512 bytes in a 125 us microframe,
// and a completion latency of a microframe per transfer.
constexpr double kPacketNs = 125000.0 / 13;
constexpr double kTransferNs = 125000.0;
constexpr uint32_t kWrapperBytes = 31, kStatusBytes = 13;
constexpr uint32_t kFastLoadPacket = 64512, kDisplayAreaBytes = 28, kAreaHeaderBytes = 20;

// A transfer pays the fixed latency once, then for whole packets: 512 bytes take one packet, 513
// take two. The 31 wrapper bytes so cost 125000 + 9615 ns, nearly all of it latency.
double TransferNs(uint64_t bytes) {
    const uint64_t packets = (bytes + 511) / 512; // whole packets
    return kTransferNs + static_cast<double>(packets) * kPacketNs;
}
// One command: its wrapper, its data and its status.
double CommandNs(uint64_t data) {
    // With three transfers, even the 28 bytes of a display command cost about 0.4 ms, so many
    // small commands can be slower than one larger load.
    return TransferNs(kWrapperBytes) + TransferNs(data) + TransferNs(kStatusBytes);
}

int Width(const _TEPD_RECT& r) {
    return r.right - r.left;
}
int Height(const _TEPD_RECT& r) {
    return r.bottom - r.top;
}
uint64_t Area(const _TEPD_RECT& r) {
    // The sides are widened before they are multiplied, so the product is not bound to int. Right
    // and bottom must not lie before left and top, as a negative side would wrap.
    return uint64_t(Width(r)) * uint64_t(Height(r));
}
_TEPD_RECT Union(const _TEPD_RECT& a, const _TEPD_RECT& b) {
    return {std::min(a.left, b.left), std::min(a.top, b.top), std::max(a.right, b.right), std::max(a.bottom, b.bottom)};
}
bool Overlap(const _TEPD_RECT& a, const _TEPD_RECT& b) {
    // Right and bottom are exclusive: 0..8 and 8..16 share an edge but do not overlap.
    return a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom;
}
bool TwoLevel(uint8_t v) {
    // The controller takes the high nibble: 0x0? is black, 0xF? white.
    return v < 0x10 || v >= 0xF0;
}

// Merges rectangles that overlap, then the pairs that cost the least area,
// until at most `maxRects` are left.
void MergeRects(std::vector<_TEPD_RECT>& rects, int maxRects) {
    // Each pass makes at most one merge and starts again, because the erase shifts the indexes and
    // the grown rectangle may touch others. Each merge removes one rectangle, so the loop ends,
    // and it ends only when no two overlap.
    for (bool merged = true; merged;) {
        merged = false;
        for (size_t i = 0; i < rects.size() && !merged; ++i)
            for (size_t j = i + 1; j < rects.size() && !merged; ++j)
                if (Overlap(rects[i], rects[j])) {
                    rects[i] = Union(rects[i], rects[j]);
                    rects.erase(rects.begin() + static_cast<std::ptrdiff_t>(j));
                    merged = true;
                }
        // A limit of zero or less counts as one. Being above the limit means at least two
        // rectangles are left, so the pair 0 and 1 exists.
        if (!merged && rects.size() > size_t(std::max(1, maxRects))) {
            size_t bi = 0, bj = 1;
            uint64_t best = UINT64_MAX;
            for (size_t i = 0; i < rects.size(); ++i)
                for (size_t j = i + 1; j < rects.size(); ++j) {
                    // The cost is the area gained that neither rectangle needs. Two 8 x 8 squares
                    // with 8 columns between them join to 24 x 8: 192 - 64 - 64 = 64. No two
                    // overlap here, so the unsigned difference cannot go below zero.
                    const uint64_t cost = Area(Union(rects[i], rects[j])) - Area(rects[i]) - Area(rects[j]);
                    if (cost < best) {
                        best = cost;
                        bi = i;
                        bj = j;
                    }
                }
            rects[bi] = Union(rects[bi], rects[bj]);
            rects.erase(rects.begin() + static_cast<std::ptrdiff_t>(bj));
            merged = true; // a union may overlap another now
        }
    }
}

} // namespace

const char* UpdateKindName(TUpdateKind kind) {
    switch (kind) {
    case ukNone:
        return "none";
    case ukPartial:
        return "partial";
    case ukWhole:
        break;
    }
    return "whole";
}

// Works from coarse to fine: differing rows mark tiles, touching tiles become boxes, boxes shrink
// to their pixels, and the results are merged to the limit. Both pictures must be non-null and
// hold width x height bytes with no padding between rows.
TChanges FindChanges(const uint8_t* before, const uint8_t* after, int width, int height, int maxRects) {
    TChanges c;
    if (width <= 0 || height <= 0)
        return c;
    // Rounded up, so a partly filled last tile counts: a width of 100 gives 7 tiles, the last one
    // 4 pixels wide.
    const int tilesX = (width + kTile - 1) / kTile, tilesY = (height + kTile - 1) / kTile;
    std::vector<uint8_t> changed(size_t(tilesX) * tilesY, 0);
    for (int y = 0; y < height; ++y) {
        const uint8_t* b = before + size_t(y) * width;
        const uint8_t* a = after + size_t(y) * width;
        if (std::memcmp(a, b, size_t(width)) == 0)
            continue;
        uint8_t* tiles = changed.data() + size_t(y / kTile) * tilesX;
        for (int tx = 0; tx < tilesX; ++tx) {
            const int x = tx * kTile, n = std::min(kTile, width - x);
            if (!tiles[tx] && std::memcmp(a + x, b + x, size_t(n)) != 0)
                tiles[tx] = 1;
        }
    }
    // Changed tiles that touch (also across a corner) form one box.
    std::vector<_TEPD_RECT> boxes;
    std::vector<int> stack;
    for (int start = 0; start < tilesX * tilesY; ++start) {
        // A mark of 0 is unchanged, 1 is changed and not yet in a box, 2 is taken. A tile becomes
        // 2 as it is pushed, so it enters the stack only once.
        if (changed[size_t(start)] != 1)
            continue;
        _TEPD_RECT box{start % tilesX, start / tilesX, start % tilesX + 1, start / tilesX + 1};
        changed[size_t(start)] = 2;
        stack.assign(1, start);
        // A flood fill over the eight neighbours, with its own stack so that a large changed area
        // does not deepen the call stack.
        while (!stack.empty()) {
            const int t = stack.back();
            stack.pop_back();
            const int tx = t % tilesX, ty = t / tilesX;
            box = Union(box, {tx, ty, tx + 1, ty + 1});
            for (int dy = -1; dy <= 1; ++dy)
                for (int dx = -1; dx <= 1; ++dx) {
                    const int nx = tx + dx, ny = ty + dy;
                    if (nx < 0 || ny < 0 || nx >= tilesX || ny >= tilesY)
                        continue;
                    uint8_t& mark = changed[size_t(ny) * tilesX + nx];
                    if (mark == 1) {
                        mark = 2;
                        stack.push_back(ny * tilesX + nx);
                    }
                }
        }
        boxes.push_back(box);
    }
    // MergeRects compares pairs anew after each merge, so its work grows steeply with the count;
    // one box around everything keeps that bounded.
    if (boxes.size() > kMaxBoxes) {
        _TEPD_RECT all = boxes.front();
        for (const _TEPD_RECT& b : boxes)
            all = Union(all, b);
        boxes.assign(1, all);
    }
    // Each box shrinks to its changed pixels, then widens to the alignment.
    for (const _TEPD_RECT& box : boxes) {
        const int x0 = box.left * kTile, x1 = std::min(width, box.right * kTile);
        const int y0 = box.top * kTile, y1 = std::min(height, box.bottom * kTile);
        // Starts inside out, left at the far edge and right at the near one, so the first changed
        // pixel sets all four sides.
        _TEPD_RECT r{x1, y1, x0, y0};
        for (int y = y0; y < y1; ++y) {
            const uint8_t* b = before + size_t(y) * width;
            const uint8_t* a = after + size_t(y) * width;
            for (int x = x0; x < x1; ++x) {
                if (a[x] == b[x])
                    continue;
                ++c.u64Pixels;
                c.bTwoLevel = c.bTwoLevel && TwoLevel(a[x]);
                r.left = std::min(r.left, x);
                r.right = std::max(r.right, x + 1);
                r.top = std::min(r.top, y);
                r.bottom = std::max(r.bottom, y + 1);
            }
        }
        if (r.left >= r.right)
            continue;
        // Left goes down and right goes up to a multiple of 8: 13..21 becomes 8..24. A tile is 16
        // wide, so this never leaves the box's own tiles, and the cut at the width keeps it on the
        // panel.
        r.left = r.left / kAreaAlign * kAreaAlign;
        r.right = std::min(width, (r.right + kAreaAlign - 1) / kAreaAlign * kAreaAlign);
        c.stRects.push_back(r);
    }
    MergeRects(c.stRects, maxRects);
    for (const _TEPD_RECT& r : c.stRects)
        c.u64RectPixels += Area(r);
    return c;
}

// A width of 1000 gives 64 rows, since 64492 / 1000 is 64. A positive width gives at least one
// row, however wide.
int AreaRowsPerCommand(int w) {
    // The described 65536 / w rows, fewer where they would not fit the data buffer.
    return w <= 0 ? 0 : std::max(1, std::min(65536 / w, kAreaLoadLimit / w));
}

double WholeBusMs(uint64_t bytes) {
    const uint64_t packets = (bytes + kFastLoadPacket - 1) / kFastLoadPacket;
    double ns = CommandNs(kDisplayAreaBytes);
    // The last packet carries the rest: 130000 bytes go as 64512, 64512 and 976.
    for (uint64_t i = 0; i < packets; ++i)
        ns += CommandNs(std::min<uint64_t>(kFastLoadPacket, bytes - i * kFastLoadPacket));
    return ns / 1e6;
}

double RectsBusMs(const std::vector<_TEPD_RECT>& rects) {
    double ns = 0;
    for (const _TEPD_RECT& r : rects) {
        // A rectangle of 1000 x 150 is loaded in slices of 64, 64 and 22 rows, then shown by one
        // display command. Widths must be positive, because the row count is the loop's step.
        const int w = Width(r), rows = AreaRowsPerCommand(w);
        for (int y = 0; y < Height(r); y += rows)
            ns += CommandNs(kAreaHeaderBytes + uint64_t(w) * uint64_t(std::min(rows, Height(r) - y)));
        ns += CommandNs(kDisplayAreaBytes);
    }
    return ns / 1e6;
}

TPanelUpdate PlanPanelUpdate(const uint8_t* before, const uint8_t* after, int width, int height, bool oneBytePixels,
                             const TPartialRules& rules, bool forceWhole, TGhostBudget& budget) {
    TPanelUpdate u;
    u.bPlanned = true;
    // Negative sides become zero before the conversion, which would otherwise turn them into huge
    // unsigned numbers.
    const uint64_t pixels = uint64_t(std::max(0, width)) * uint64_t(std::max(0, height));
    u.u64Bytes = pixels;
    u.dbWholeBusMs = WholeBusMs(pixels);
    u.dbBusMs = u.dbWholeBusMs;
    // Completes the plan as whole and clears the caller's budget, whatever the reason. Bytes and
    // bus time keep the whole-panel values set above.
    const auto whole = [&](std::string reason, bool clean) {
        u.eKind = ukWhole;
        u.stReason = std::move(reason);
        u.bClean = clean;
        u.stRects.assign(1, _TEPD_RECT{0, 0, width, height});
        budget = TGhostBudget{};
        return u;
    };
    if (forceWhole)
        return whole("asked for", false);
    if (!rules.bEnabled)
        return whole("partial updates are off", false);
    if (!oneBytePixels)
        return whole("its format is loaded whole", false);
    // Must stand before FindChanges, which reads `before`, and before the divisions by `pixels`.
    if (!before || pixels == 0)
        return whole("the panel's picture is not known", false);
    const TChanges c = FindChanges(before, after, width, height, rules.iMaxRects);
    u.dbChanged = double(c.u64Pixels) / double(pixels);
    // Nothing is sent, so the budget is neither charged nor reset.
    if (c.stRects.empty()) {
        u.eKind = ukNone;
        u.u64Bytes = 0;
        u.dbBusMs = 0;
        u.stRects.clear();
        return u;
    }
    // Measured by what the rectangles cover, not by the pixels that differ: a thin diagonal line
    // changes little, yet its tiles touch at the corners and form one box that can span the panel.
    const double share = double(c.u64RectPixels) / double(pixels);
    if (share > rules.dbMaxChanged) {
        char text[64];
        snprintf(text, sizeof(text), "%.0f %% of the panel changed", share * 100);
        return whole(text, false);
    }
    const double room = rules.bCleanLater ? 2 : 1;
    // Tests the budget as it would be after this update, and reaching a limit exactly is still
    // allowed. With 60 updates the 61st goes whole, or the 121st when a clean comes later; at a
    // share of 0.25 and an area of 4.0 it is the 17th.
    if (budget.u32Updates + 1 > rules.u32BudgetUpdates * room || budget.dbArea + share > rules.dbBudgetArea * room)
        return whole("the ghosting budget is spent", true);
    ++budget.u32Updates;
    budget.dbArea += share;
    u.eKind = ukPartial;
    u.bClean = false;
    u.stRects = c.stRects;
    u.u64Bytes = c.u64RectPixels;
    u.dbBusMs = RectsBusMs(c.stRects);
    u.bTwoLevel = c.bTwoLevel;
    return u;
}

std::string UpdateLine(const TPanelUpdate& u) {
    if (u.eKind == ukNone)
        return "nothing changed";
    // snprintf cuts a line that does not fit, so a very long reason loses its end.
    char text[256];
    const double kb = double(u.u64Bytes) / 1024;
    if (u.eKind == ukPartial) {
        snprintf(text, sizeof(text),
                 "partial: %.2f %% changed, %zu rectangle%s, %.1f kB, mode %u (%s), bus %.2f ms of %.2f ms whole",
                 u.dbChanged * 100, u.stRects.size(), u.stRects.size() == 1 ? "" : "s", kb, u.u32Mode,
                 u.bTwoLevel ? "two levels" : "16 levels", u.dbBusMs, u.dbWholeBusMs);
    } else {
        snprintf(text, sizeof(text), "whole%s (%s): %.1f kB, mode %u, bus %.2f ms", u.bClean ? ", clean" : "",
                 u.stReason.c_str(), kb, u.u32Mode, u.dbBusMs);
    }
    return text;
}

QJsonObject UpdateJson(const TPanelUpdate& u) {
    QJsonArray rects;
    // Rectangles are written as left, top, width and height, not as right and bottom edges.
    for (const _TEPD_RECT& r : u.stRects)
        rects.append(QJsonArray{r.left, r.top, Width(r), Height(r)});
    QJsonObject json{{"kind", UpdateKindName(u.eKind)},
                     {"reason", u.stReason.empty() ? QJsonValue() : QJsonValue(QString::fromStdString(u.stReason))},
                     {"clean", u.bClean},
                     {"changedPercent", u.dbChanged * 100},
                     {"bytes", static_cast<qint64>(u.u64Bytes)},
                     {"mode", static_cast<qint64>(u.u32Mode)},
                     {"busMs", u.dbBusMs},
                     {"wholeBusMs", u.dbWholeBusMs},
                     {"rects", rects}};
    // The key is left out when no update command went, so a reader must not expect it.
    if (u.dbAtMs > 0)
        json["at"] = u.dbAtMs;
    return json;
}

} // namespace panora
