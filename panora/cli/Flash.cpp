/*
 * Runs a flash upgrade, compare or restore over the wall's panels and prints what came of it.
 * runFlash first settles its targets: CheckRestore picks one panel for a restore, while the other
 * two commands take each node of the wall. It then checks regions and file size, asks for a yes
 * before writing, and hands the work to the wall with a progress callback. The flash work and the
 * display share each node's FlashReport, whose counters feed the bars and whose final state
 * decides the result lines and the exit code.
 */
#include "panora/cli/Flash.h"

#include "panora/ProjectTools/EPD/Panora.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

namespace panora::cli {

namespace {

// The table is indexed by the phase number, so its texts must keep the order of the phases up to
// fpDone. A number outside that range reads as "?".
const char* phaseText(int phase) {
    static const char* const kTexts[] = {"waiting", "saving the backup", "erasing", "checking the erased blocks",
                                         "writing", "verifying",         "done"};
    return phase >= 0 && phase <= TFlashReport::fpDone ? kTexts[phase] : "?";
}

// Rounds up, so that a started KiB counts as one: 1 byte gives 1 KiB, 4097 bytes give 5120 / 1024
// = 5 KiB, and 0 stays 0.
std::string kib(uint64_t bytes) {
    return std::to_string((bytes + 1023) / 1024) + " KiB";
}

// A panel's state as one line: a bar over the work it has and what it reached.
std::string progressLine(TEPDNodeData* node, bool compare) {
    TFlashReport& r = node->FlashReport();
    const uint64_t range = r.u64Range.load();
    const int phase = r.iPhase.load();
    // Saving, erasing, writing and verifying weigh alike; a compare only verifies.
    const double parts = compare ? 1.0 : 4.0;
    double done = 0;
    // The range is read once above and is the divisor here; while it is 0 there is nothing to
    // divide by and the bar stays empty.
    if (range) {
        if (!compare)
            done += double(r.u64Saved) / range + double(r.u64Erased) / range + double(r.u64Written) / range;
        done += double(r.u64Verified) / range;
    }
    if (phase == TFlashReport::fpDone)
        done = parts;
    // An upgrade with its backup saved and half its range erased has done = 1.5, and 24 * 1.5 / 4
    // fills 9 of the 24 places. The cap at 1.0 matters: with filled above width, width - filled
    // would turn into a huge string length.
    const int width = 24, filled = static_cast<int>(width * std::min(done / parts, 1.0));
    char text[256];
    snprintf(text, sizeof(text), "panel %-2d %-3s [%s%s] %-27s erased %s, written %s, verified %s",
             static_cast<int32_t>(node->PanelId()), node->DriveName().c_str(), std::string(filled, '#').c_str(),
             std::string(width - filled, '-').c_str(), phaseText(phase), kib(r.u64Erased).c_str(),
             kib(r.u64Written).c_str(), kib(r.u64Verified).c_str());
    return text;
}

// A refused restore: a backup that needs naming is a matter of the command
// line, a panel that is not there is "no panel found", the rest failed.
int restoreExitCode(TRestoreVerdict verdict) {
    switch (verdict) {
    case rvOk:
        return kExitDone;
    case rvNeedsNames:
        return kExitUsage;
    case rvNoPanel:
        return kExitNoPanel;
    default:
        return kExitFailed;
    }
}

} // namespace

int runFlash(TPanora& wall, const Options& o, long long fileSize) {
    const bool compare = o.command == "compare", restore = o.command == "restore";
    const uint32_t mode = uint32_t(o.target == "fw" ? UFM_FW : UFM_LUT) | (compare ? uint32_t(UFM_COMPARE) : 0u);
    const std::string what = o.target == "fw" ? "firmware" : "LUT";
    std::vector<TEPDNodeData*> targets;
    TRestoreRequest request;
    if (restore) {
        // The backup's record names its panel; every check comes before the prompt and any erase.
        request.stBackup = o.file;
        request.u32Mode = mode;
        request.u32PanelId = o.panel >= 0 ? static_cast<uint32_t>(o.panel) : kNoPanelId;
        request.stRegion = o.region;
        request.bForce = o.force;
        const TRestoreCheck check = wall.CheckRestore(request);
        if (check.eVerdict != rvOk) {
            fprintf(stderr, "panora-cli: %s\n", check.stMessage.c_str());
            return restoreExitCode(check.eVerdict);
        }
        if (check.bDeviceMoved)
            fprintf(stderr, "panora-cli: --force: panel %d is now at %s\n",
                    static_cast<int32_t>(check.lpNode->PanelId()), check.lpNode->DevicePath().c_str());
        targets.push_back(check.lpNode);
    } else {
        for (int i = 0; i < wall.GetEPDNodeCount(); ++i)
            targets.push_back(wall.APIGetEPDNodeData(i));
    }
    // Every panel must hold the file in the region it targets before any is touched.
    for (TEPDNodeData* node : targets) {
        uint32_t begin = 0, end = 0, block = 0, size = 0;
        // Only the success of FlashGeometry counts here; block and size are not used further.
        if (!node->FlashRegion(mode, begin, end) || !node->FlashGeometry(block, size)) {
            fprintf(stderr, "panora-cli: panel %s has no %s region; nothing was written\n", node->DriveName().c_str(),
                    what.c_str());
            return kExitFailed;
        }
        const uint64_t room = end - begin;
        if (!restore && static_cast<uint64_t>(fileSize) > room) {
            fprintf(stderr,
                    "panora-cli: %s (%lld bytes) is larger than the %s region of panel %s (%llu bytes); "
                    "nothing was written\n",
                    o.file.c_str(), fileSize, what.c_str(), node->DriveName().c_str(),
                    static_cast<unsigned long long>(room));
            return kExitFailed;
        }
    }
    if (!compare && !o.yes) {
        // Input from a pipe is never read as an answer: without a terminal the command ends as a
        // usage error unless --yes was given.
        if (isatty(STDIN_FILENO)) {
            fprintf(stderr, "%s the %s of %zu panel%s from %s? [y/N] ", restore ? "restore" : "upgrade", what.c_str(),
                    targets.size(), targets.size() == 1 ? "" : "s", o.file.c_str());
            char answer[16] = {};
            // fgets keeps the newline, so only a whole line of "y" or "yes" agrees. End of input,
            // an empty line or "Y" declines.
            if (!fgets(answer, sizeof(answer), stdin) || (strcmp(answer, "y\n") != 0 && strcmp(answer, "yes\n") != 0)) {
                fprintf(stderr, "panora-cli: nothing was written\n");
                return kExitFailed;
            }
        } else {
            fprintf(stderr,
                    "panora-cli: %s writes flash and asks first, but standard input is no terminal; "
                    "add --yes\n",
                    o.command.c_str());
            return kExitUsage;
        }
    }
    const bool terminal = o.verbosity > 0 && isatty(STDERR_FILENO);
    // The phase last told for each target when standard error is no terminal; -1 equals no phase,
    // so the first one past idle is told.
    std::vector<int> phases(targets.size(), -1);
    bool drawn = false;
    auto progress = [&](const TPanora::TUpgradeState&) {
        if (terminal) {
            // Moves the cursor up one line per target, so the new bars overwrite the old ones;
            // before the first drawing there is nothing to go back over.
            if (drawn)
                fprintf(stderr, "\033[%zuA", targets.size());
            for (TEPDNodeData* node : targets)
                fprintf(stderr, "\r\033[K%s\n", progressLine(node, compare).c_str());
            drawn = true;
        } else if (o.verbosity > 0) {
            for (size_t i = 0; i < targets.size(); ++i) {
                const int phase = targets[i]->FlashReport().iPhase.load();
                if (phase != phases[i] && phase != TFlashReport::fpIdle) {
                    phases[i] = phase;
                    fprintf(stderr, "panora-cli: panel %d (%s) %s\n", static_cast<int32_t>(targets[i]->PanelId()),
                            targets[i]->DriveName().c_str(), phaseText(phase));
                }
            }
        }
    };
    if (restore) {
        TRestoreCheck check;
        // False with a verdict of rvOk means the restore was accepted but did not succeed; that
        // case falls through to the report below, which gives the panel's own reason.
        if (!wall.RestoreFlash(request, check, progress) && check.eVerdict != rvOk) {
            fprintf(stderr, "panora-cli: %s\n", check.stMessage.c_str());
            return restoreExitCode(check.eVerdict);
        }
    } else
        wall.ApiUpgradeFlash(o.file, mode, progress);
    // Shows the final state once more after the work has returned, as the last callback may have
    // come before it. The callback reads the nodes, not its argument.
    progress(TPanora::TUpgradeState{0, 0});

    int good = 0;
    if (o.json)
        printf("{\"command\": %s, \"target\": %s, \"panels\": [", jsonText(o.command).c_str(),
               jsonText(o.target).c_str());
    else if (o.verbosity > 0)
        printf("%-6s %-7s %-8s %s\n", "panel", "device", "result", compare ? "" : "backup");
    for (size_t i = 0; i < targets.size(); ++i) {
        TEPDNodeData* node = targets[i];
        TFlashReport& r = node->FlashReport();
        std::string backup, reason;
        {
            // Both strings are copied under the report's mutex, so that printing needs no lock.
            std::lock_guard<std::mutex> lock(r.fstMutex);
            backup = r.stBackup;
            reason = r.stMessage;
        }
        const bool ok = r.bSuccess;
        good += ok;
        const std::string result = compare ? (ok ? "equal" : "differs") : (ok ? "done" : "FAILED");
        if (o.json) {
            printf("%s{\"id\": %d, \"device\": %s, \"ok\": %s, \"backup\": %s, \"reason\": %s}", i ? ", " : "",
                   static_cast<int32_t>(node->PanelId()), jsonText(node->DriveName()).c_str(), ok ? "true" : "false",
                   jsonText(backup).c_str(), jsonText(reason).c_str());
        } else if (o.verbosity > 0) {
            printf("%-6d %-7s %-8s %s\n", static_cast<int32_t>(node->PanelId()), node->DriveName().c_str(),
                   result.c_str(), backup.c_str());
            if (!ok && !reason.empty())
                printf("       %s\n", reason.c_str());
            if (!ok && !compare && !backup.empty())
                printf("       restore with: panora-cli restore %s %s\n", o.target.c_str(), backup.c_str());
        }
    }
    if (o.json)
        printf("]}\n");
    if (good == static_cast<int>(targets.size()))
        return kExitDone;
    const int failed = static_cast<int>(targets.size()) - good;
    fprintf(stderr, "panora-cli: %s %s on %d of %zu panel%s\n", o.command.c_str(),
            compare ? "found a difference" : "failed", failed, targets.size(), targets.size() == 1 ? "" : "s");
    // With 3 of 4 panels good the message says "failed on 1 of 4 panels" and the exit code is
    // kExitPartly; with none good it is kExitFailed.
    return good == 0 ? kExitFailed : kExitPartly;
}

} // namespace panora::cli
