/*
 * Gathers a picture's name and date, fills them into a text pattern and paints the result over the
 * picture's bottom rows. The facts come from a path or from an open descriptor, and CaptionText
 * combines them with a time its caller supplies. DrawCaption knows nothing of patterns: it takes
 * the finished line and changes the bitmap's own pixels.
 */
#include "panora/ProjectTools/EPD/Caption.h"

#include "panora/ProjectTools/EPD/Exifdate.h"

#include <sys/stat.h>
#include <unistd.h>

#include <QFont>
#include <QFontMetrics>
#include <QImage>
#include <QPainter>

#include <algorithm>
#include <vector>

namespace panora {

namespace {
constexpr size_t kExifBytes = 256 * 1024; // the EXIF block sits at a picture's start
} // namespace

TCaptionFacts CaptionFactsOf(const std::string& path) {
    TCaptionFacts facts;
    const size_t slash = path.find_last_of('/');
    facts.stName = slash == std::string::npos ? path : path.substr(slash + 1);
    if (ExifDateOf(path, facts.stDate))
        return facts;
    // Without an EXIF date the modification time stands in, as a local calendar day; if stat fails
    // too, the date stays empty.
    struct stat st {};
    if (stat(path.c_str(), &st) == 0) {
        std::tm local{};
        localtime_r(&st.st_mtime, &local);
        char date[16];
        strftime(date, sizeof(date), "%Y-%m-%d", &local);
        facts.stDate = date;
    }
    return facts;
}

TCaptionFacts CaptionFactsOf(int fd, const std::string& name) {
    TCaptionFacts facts;
    facts.stName = name;
    std::vector<uint8_t> head(kExifBytes);
    // pread leaves the descriptor's position alone, so whoever reads the picture next is not
    // affected.
    const ssize_t n = pread(fd, head.data(), head.size(), 0);
    if (n > 0)
        ExifDateOf(head.data(), size_t(n), facts.stDate);
    return facts;
}

std::string CaptionText(const std::string& pattern, const TCaptionFacts& facts, const std::tm& now) {
    char time[8];
    strftime(time, sizeof(time), "%H:%M", &now);
    std::string out;
    // Inserted values are not scanned again: a picture named "{date}.jpg" keeps that name in the
    // caption. An unknown field such as "{x}" is copied character by character.
    for (size_t i = 0; i < pattern.size();) {
        const auto field = [&](const char* key, const std::string& value) {
            const size_t n = std::char_traits<char>::length(key);
            if (pattern.compare(i, n, key) != 0)
                return false;
            out += value;
            i += n;
            return true;
        };
        if (!field("{name}", facts.stName) && !field("{date}", facts.stDate) && !field("{time}", time))
            out += pattern[i++];
    }
    return out;
}

void DrawCaption(TBitmap& picture, const std::string& text) {
    const TPixelFormat format = picture.PixelFormat();
    if (picture.Empty() || (format != pf8bit && format != pf24bit))
        return;
    // The image wraps the bitmap's memory without copying, so painting changes the picture itself;
    // the stride is passed because rows may be padded.
    QImage view(picture.ScanLine(0), picture.Width(), picture.Height(), picture.Stride(),
                format == pf8bit ? QImage::Format_Grayscale8 : QImage::Format_BGR888);
    // A height of 1800 gives a band of 100, 360 gives 24 instead of 20, and a picture 10 high is
    // covered entirely.
    const int band = std::min(view.height(), std::max(24, view.height() / 18));
    const QRect area(0, view.height() - band, view.width(), band);
    QPainter painter(&view);
    painter.fillRect(area, Qt::white);
    QFont font("Liberation Sans");
    font.setPixelSize(std::max(8, band * 3 / 5));
    painter.setFont(font);
    painter.setPen(Qt::black);
    const int margin = band / 2;
    const QString line = QFontMetrics(font).elidedText(QString::fromStdString(text), Qt::ElideRight,
                                                       std::max(0, view.width() - 2 * margin));
    painter.drawText(area.adjusted(margin, 0, -margin, 0), Qt::AlignLeft | Qt::AlignVCenter, line);
}

} // namespace panora
