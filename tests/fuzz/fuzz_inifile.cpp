// The INI reader behind every settings file: sections, keys, values and
// numbers out of any bytes; then a write and a re-read of what it wrote.
#include "common/Vclinifile.h"
#include "common/Vclstrings.h"
#include "tests/fuzz/FuzzFile.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    TIniFile ini(FuzzFile(data, size, "settings.ini"));
    TStringList sections;
    ini.ReadSections(sections);
    for (int s = 0; s < sections.Count() && s < 64; ++s) {
        TStringList keys;
        ini.ReadSection(sections[s], keys);
        for (int k = 0; k < keys.Count() && k < 64; ++k) {
            ini.ReadString(sections[s], keys[k], "");
            ini.ReadInteger(sections[s], keys[k], -1);
            ini.ReadBool(sections[s], keys[k], false);
        }
    }
    // A value written is read back as written, whatever the file held.
    ini.WriteString("Fuzz", "Key", "value 1");
    if (ini.ReadString("Fuzz", "Key", "") != "value 1")
        __builtin_trap();
    ini.DeleteKey("Fuzz", "Key");
    ini.EraseSection("Fuzz");
    return 0;
}
