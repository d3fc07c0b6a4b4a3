// UsbDevices.ini: the vendor:product list and the transfer piece size.
#include "common/Vclinifile.h"
#include "platform/Usblibusb.h"
#include "tests/fuzz/FuzzFile.h"

#include <algorithm>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string path = FuzzFile(data, size, "UsbDevices.ini");
    const auto pairs = platform::readUsbDeviceList(path);
    // Listed once each.
    for (size_t i = 0; i < pairs.size(); ++i)
        if (std::count(pairs.begin(), pairs.end(), pairs[i]) != 1)
            __builtin_trap();
    TIniFile(path).ReadInteger("Transfer", "PieceSize", 0);
    return 0;
}
