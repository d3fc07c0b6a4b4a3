// Hex dumps of memory blocks and whole-file compare, check and merge.
#pragma once

#include "common/Vclstream.h"
#include "common/Vclstrings.h"

#include <atomic>
#include <cstdint>
#include <string>

class TDumpTools {
public:
    // Default destination of dumps (the GUI sets its memo's lines).
    static void SetOutputStrings(TStrings* lines);
    // Dumps into lines, else into the default destination; with neither, nothing.
    static void DumpMemoryToStringsByByte(const std::string& title, const void* memory, uint32_t size,
                                          TStrings* lines = nullptr);
    // Mode 1 is the byte dump; other modes do nothing.
    static void DumpMemoryToStrings(const std::string& title, const void* memory, uint32_t size, TStrings* lines,
                                    int mode);

    static bool CompareDatas(TMemoryStream& stream1, TMemoryStream& stream2);
    static bool CompareDatas(const std::string& file1, const std::string& file2);
    // True when the file exists and every byte equals value (an empty file passes).
    static bool CheckDatas(const std::string& file, uint8_t value);
    // target <- base with patch written over it from offset on. A named but
    // missing base, or a missing patch, leaves target untouched and fails.
    static bool MergeToFile(const std::string& target, const std::string& patch, const std::string& base,
                            uint32_t offset);

private:
    static std::atomic<TStrings*> flpOutputStrings;
};
