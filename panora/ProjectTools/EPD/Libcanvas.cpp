/*
 * Paints fills, outlines, scaled pictures and text into 24-bit bitmaps. Each drawing function gets
 * its target through View and returns without a message when that is null. The view does not own
 * the pixels, so the bitmap must neither be freed nor resized while a view of it exists.
 */
#include "panora/ProjectTools/EPD/Libcanvas.h"

#include "panora/ProjectTools/EPD/TEDPNodeData.h"

#include <QFont>
#include <QFontMetrics>
#include <QImage>
#include <QPainter>
#include <QPen>

namespace panora {

namespace {

// A QImage over the bitmap's own pixels; null for anything but 24 bits.
QImage View(TBitmap* bitmap) {
    if (!bitmap || bitmap->Empty() || bitmap->PixelFormat() != pf24bit)
        return QImage();
    // The stride is passed on because rows may be padded; without it Qt would assume its own row
    // length.
    return QImage(bitmap->ScanLine(0), bitmap->Width(), bitmap->Height(), bitmap->Stride(), QImage::Format_BGR888);
}

// Red sits in the lowest byte: 0x000000FF is red and 0x00FF0000 is blue.
QColor ColourOf(TColor colour) {
    return QColor(colour & 0xFF, (colour >> 8) & 0xFF, (colour >> 16) & 0xFF);
}

// Right and bottom are exclusive: left 10 and right 30 give a width of 20.
QRect RectOf(const _TEPD_RECT& r) {
    return QRect(r.left, r.top, r.right - r.left, r.bottom - r.top);
}

} // namespace

void LibClearCanvas(TBitmap* canvas, TColor colour) {
    QImage view = View(canvas);
    if (view.isNull())
        return;
    view.fill(ColourOf(colour));
}

void UIDrawRoundRect(TBitmap* target, const _TEPD_RECT& rect, int inset, TColor colour) {
    QImage view = View(target);
    if (view.isNull() || rect.right <= rect.left || rect.bottom <= rect.top)
        return;
    QPainter painter(&view);
    painter.setPen(QPen(ColourOf(colour), 4));
    // The first corner is repeated because drawPolyline does not close the outline. The 4-pixel
    // pen is centred on the line, so an inset below 2 lets it reach outside the rectangle.
    const QPoint points[] = {{rect.left + inset, rect.top + inset},
                             {rect.right - inset, rect.top + inset},
                             {rect.right - inset, rect.bottom - inset},
                             {rect.left + inset, rect.bottom - inset},
                             {rect.left + inset, rect.top + inset}};
    painter.drawPolyline(points, 5);
}

void LibCopyRect(TBitmap* target, const _TEPD_RECT& to, const TBitmap& source, const _TEPD_RECT& from) {
    QImage view = View(target);
    // The cast only serves to get at the pixels; the source is read and never written.
    auto* bits = const_cast<TBitmap&>(source).ScanLine(0);
    const TPixelFormat format = source.PixelFormat();
    if (view.isNull() || !bits || (format != pf24bit && format != pf8bit) || to.right <= to.left ||
        to.bottom <= to.top || from.right <= from.left || from.bottom <= from.top)
        return;
    // 8-bit sources are grey pictures.
    const QImage picture(bits, source.Width(), source.Height(), source.Stride(),
                         format == pf8bit ? QImage::Format_Grayscale8 : QImage::Format_BGR888);
    // Declared after the view so that it is destroyed first: a painter must finish before its
    // image goes.
    QPainter painter(&view);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    painter.drawImage(RectOf(to), picture, RectOf(from));
}

void LibDrawTextBlocks(TBitmap* target, const std::vector<TTextBlock>& blocks) {
    QImage view = View(target);
    if (view.isNull())
        return;
    QPainter painter(&view);
    QFont font("Arial");
    font.setPointSize(32);
    font.setBold(true);
    font.setItalic(true);
    font.setFixedPitch(true);
    painter.setFont(font);
    painter.setPen(Qt::black);
    const int height = QFontMetrics(font).height();
    for (const TTextBlock& block : blocks) {
        int y = block.y;
        for (const std::string& line : block.lines) {
            painter.drawText(QRect(block.x, y, view.width() - block.x, height), Qt::AlignLeft | Qt::AlignTop,
                             QString::fromStdString(line));
            // With a height of 50, the lines of a block starting at y 10 stand at 10, 110 and 210.
            y += 2 * height;
        }
    }
}

} // namespace panora
