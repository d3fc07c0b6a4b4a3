// A caption under a picture: a band across the bottom of the wall picture
// with a line of text, "{name}", "{date}" and "{time}" filled in.
#pragma once

#include "common/Vclbitmap.h"

#include <ctime>
#include <string>

namespace panora {

struct TCaptionFacts {
    std::string stName; // the picture's file name, a page's address, an upload's name
    std::string stDate; // "YYYY-MM-DD": when it was taken (EXIF), else the file's date; may be empty
};

// The facts of a picture file.
TCaptionFacts CaptionFactsOf(const std::string& path);
// The facts of a picture behind a descriptor (an upload: no date but its EXIF one).
TCaptionFacts CaptionFactsOf(int fd, const std::string& name);
// The pattern with {name}, {date} and {time} (HH:MM of `now`) filled in; other text as it stands.
std::string CaptionText(const std::string& pattern, const TCaptionFacts& facts, const std::tm& now);
// The band (an eighteenth of the picture's height, at least 24 pixels), white
// with the text in black Liberation Sans; on 8- and 24-bit pictures.
void DrawCaption(TBitmap& picture, const std::string& text);

} // namespace panora
