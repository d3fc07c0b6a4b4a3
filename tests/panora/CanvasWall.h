// A wall of 4 x 4 panels with bezels, as one machine drives it and as four
// machines drive it, a quarter each: the layouts and places the tests share.
#pragma once

#include <QImage>
#include <QPoint>

#include <algorithm>

#include <cstdio>
#include <string>
#include <vector>

namespace cli_test {

constexpr int kPanelW = 120, kPanelH = 90, kBezel = 10;
constexpr int kCanvasW = 4 * kPanelW + 3 * kBezel, kCanvasH = 4 * kPanelH + 3 * kBezel; // 510 x 390
inline const std::string kCanvas = std::to_string(kCanvasW) + "x" + std::to_string(kCanvasH);

// The wall's panel at (column, row), with bezels between the places.
inline QPoint placeOf(int column, int row) {
    return {column * (kPanelW + kBezel), row * (kPanelH + kBezel)};
}
// Quarter q's panel i (IDs in row order, as --virtual-wall 2x2 gives them): its column and row in the wall.
inline int columnOf(int q, int i) {
    return 2 * (q % 2) + i % 2;
}
inline int rowOf(int q, int i) {
    return 2 * (q / 2) + i / 2;
}
// The ID of that panel on the one-machine wall (IDs in row order).
inline int wholeIdOf(int q, int i) {
    return rowOf(q, i) * 4 + columnOf(q, i);
}

// Panel sections with IDs 0.. at these places, one group; `system` goes into [SYSTEM].
inline std::string layoutOf(const std::vector<QPoint>& places, const std::string& system = "") {
    std::string text = "[SYSTEM]\nPanel No=" + std::to_string(places.size()) + "\nGroup No=1\n" + system;
    std::string members;
    for (size_t i = 0; i < places.size(); ++i) {
        char section[80];
        snprintf(section, sizeof(section), "[PANEL_%04zu]\nPanel ID=%zu\nLeft=%d\nTop=%d\n", i, i, places[i].x(),
                 places[i].y());
        text += section;
        members += "Panel_" + std::string(4 - std::to_string(i).size(), '0') + std::to_string(i) + "=" +
                   std::to_string(i) + "\n";
    }
    return text + "[GROUP_00]\nPanel No=" + std::to_string(places.size()) + "\n" + members;
}
inline std::string wholeLayout() {
    std::vector<QPoint> places;
    for (int id = 0; id < 16; ++id)
        places.push_back(placeOf(id % 4, id / 4));
    return layoutOf(places);
}
inline std::string quarterLayout(int q, const std::string& system = "") {
    std::vector<QPoint> places;
    for (int i = 0; i < 4; ++i)
        places.push_back(placeOf(columnOf(q, i), rowOf(q, i)));
    return layoutOf(places, system);
}

// What a quarter's wall picture holds: the canvas, white, with its four panels' pictures at their places.
inline QImage quarterOnCanvas(int q, const std::vector<QImage>& panels) {
    QImage canvas(kCanvasW, kCanvasH, QImage::Format_Grayscale8);
    canvas.fill(255);
    for (int i = 0; i < 4 && i < static_cast<int>(panels.size()); ++i) {
        const QImage panel = panels[size_t(i)].convertToFormat(QImage::Format_Grayscale8);
        const QPoint at = placeOf(columnOf(q, i), rowOf(q, i));
        for (int y = 0; y < kPanelH && y < panel.height(); ++y)
            std::copy_n(panel.constScanLine(y), std::min(kPanelW, panel.width()), canvas.scanLine(at.y() + y) + at.x());
    }
    return canvas;
}

} // namespace cli_test
