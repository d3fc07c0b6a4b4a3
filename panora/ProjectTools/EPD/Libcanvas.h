// Drawing on the 24-bit bitmaps that cross the library boundary, through a
// QPainter on a view of the bitmap's own rows: nothing is copied to draw.
#pragma once

#include "common/Vclbitmap.h"
#include "vellin/api/Vellinapis.h"

#include <string>

namespace panora {

// Stretches the source rectangle of `source` onto the target rectangle of
// `target` (smooth scaling); nothing for empty rectangles or bitmaps.
void LibCopyRect(TBitmap* target, const _TEPD_RECT& to, const TBitmap& source, const _TEPD_RECT& from);

// Lines of text drawn one below the other, each two text heights apart.
struct TTextBlock {
    int x = 0, y = 0;
    std::vector<std::string> lines;
};
// "Arial" (Liberation Sans through fontconfig), bold italic, 32 points, black.
void LibDrawTextBlocks(TBitmap* target, const std::vector<TTextBlock>& blocks);

} // namespace panora
