// A play list file and the schedule texts of a slide show.
#include "panora/ProjectTools/EPD/Slideshow.h"
#include "tests/fuzz/FuzzFile.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    panora::TPlayList list;
    if (list.LoadFromPlayList(FuzzFile(data, size, "list.txt"))) {
        const size_t count = list.Entries().size();
        for (size_t i = 0; i <= count && i < 256; ++i)
            list.GetNextFile();
        list.GetNthFilename(static_cast<uint32_t>(count));
        if (count > 1)
            list.Move({0, static_cast<int>(count - 1)}, 0, 1);
        if (list.Entries().size() != count)
            __builtin_trap(); // moving never loses or makes an entry
    }
    // The same bytes as the schedule's two texts, split at the first newline.
    const std::string text(reinterpret_cast<const char*>(data), size);
    const size_t cut = text.find('\n');
    panora::TSchedule schedule;
    std::string error;
    panora::TSchedule::Parse(text.substr(0, cut), cut == std::string::npos ? "" : text.substr(cut + 1), schedule,
                             error);
    return 0;
}
