// The date a photograph was taken, from the EXIF block of a JPEG or a TIFF.
#include "panora/ProjectTools/EPD/Exifdate.h"

#include <cctype>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string date;
    if (!panora::ExifDateOf(data, size, date))
        return 0;
    bool shaped = date.size() == 10 && date[4] == '-' && date[7] == '-';
    for (size_t i = 0; shaped && i < date.size(); ++i)
        shaped = i == 4 || i == 7 || isdigit(static_cast<unsigned char>(date[i]));
    if (!shaped)
        __builtin_trap(); // a date found is always YYYY-MM-DD
    return 0;
}
