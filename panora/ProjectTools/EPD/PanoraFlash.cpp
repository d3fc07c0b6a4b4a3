// The flash operation over the whole wall: every panel on its own worker,
// the wall waiting, pumping, until each has counted itself off.
#include "panora/ProjectTools/EPD/Panora.h"

#include "platform/Platform.h"

#include <sys/stat.h>

namespace panora {

namespace {

bool FileExists(const std::string& path) {
    struct stat info {};
    return !path.empty() && stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

} // namespace

void TPanora::CbFunUpgradeFw(TEPDNodeData*) {
    MTProtectStart(&fstCSGroup);
    if (fu32UpgradePending > 0)
        --fu32UpgradePending;
    MTProtectEnd(&fstCSGroup);
}

bool TPanora::ApiUpgradeFlash(const std::string& file, uint32_t mode,
                              const std::function<void(const TUpgradeState&)>& state) {
    auto report = [&](uint32_t remain, uint32_t total) {
        if (state)
            state(TUpgradeState{remain, total});
    };
    if (!FileExists(file)) {
        report(0, 0);
        return false;
    }
    if (flpNodes.empty()) {
        report(0, 0);
        return true;
    }
    WaitForPanoraReady(); // no picture may still be on its way
    MTProtectStart(&fstCSGroup);
    fu32UpgradePending = 0;
    MTProtectEnd(&fstCSGroup);
    for (const auto& node : flpNodes) {
        MTProtectStart(&fstCSGroup);
        ++fu32UpgradePending;
        MTProtectEnd(&fstCSGroup);
        node->ApiUpgradeFlash(file, mode, [this](TEPDNodeData* n) { CbFunUpgradeFw(n); });
    }
    const uint32_t total = static_cast<uint32_t>(flpNodes.size());
    for (;;) {
        MTProtectStart(&fstCSGroup);
        const uint32_t remain = fu32UpgradePending;
        MTProtectEnd(&fstCSGroup);
        if (remain == 0)
            break;
        report(remain, total);
        Sleep(10);
        platform::processMessages();
    }
    report(0, total);
    return true;
}

bool TPanora::RestoreFlash(TEPDNodeData* node, const std::string& backup, uint32_t mode,
                           const std::function<void(const TUpgradeState&)>& state) {
    uint32_t begin = 0, end = 0, block = 0, size = 0;
    if (!node || !FileExists(backup) || !node->FlashRegion(mode, begin, end) || !node->FlashGeometry(block, size))
        return false;
    WaitForPanoraReady();
    MTProtectStart(&fstCSGroup);
    fu32UpgradePending = 1;
    MTProtectEnd(&fstCSGroup);
    // A backup holds whole blocks from the block its region begins in.
    node->ApiUpgradeFlash(backup, mode & ~UFM_COMPARE, [this](TEPDNodeData* n) { CbFunUpgradeFw(n); },
                          begin - begin % block);
    for (;;) {
        MTProtectStart(&fstCSGroup);
        const uint32_t remain = fu32UpgradePending;
        MTProtectEnd(&fstCSGroup);
        if (state)
            state(TUpgradeState{remain, 1});
        if (remain == 0)
            break;
        Sleep(10);
        platform::processMessages();
    }
    return node->FlashReport().bSuccess;
}

} // namespace panora
