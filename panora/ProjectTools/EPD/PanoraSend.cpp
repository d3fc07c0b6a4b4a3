// One picture over the whole wall: prepared for the wall, cut into the
// panels' parts and sent, group by group in parallel, the sync panel last.
#include "panora/ProjectTools/EPD/Panora.h"

#include "panora/ProjectTools/EPD/Libcanvas.h"
#include "panora/ProjectTools/EPD/Sandboxdecode.h"

#include "common/Greylevels.h"
#include "common/Vclstream.h"
#include "platform/Capture.h"
#include "platform/Platform.h"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <thread>
#include <utility>

namespace panora {

// The caller and the group workers hold this through shared pointers, so it outlives a
// SendSliceImage call that stops waiting while a group is still at work.
struct TPanora::TSendState {
    // Groups whose finish function has not run yet. It stays 0 in a send without groups, which
    // therefore always passes the check before the dump.
    std::atomic<uint32_t> u32Pending{0};
    // The raw data of each group's panels, a slot each (one without groups): a
    // group writes only its own, and the dump takes them in group order.
    std::vector<std::vector<uint8_t>> fu8GroupRaw;
    bool bWhole = false; // every panel updated whole
};

// One heap object per group and send: SendSliceImage makes it, CBEFunSendSliceImage reads it on
// the worker, and CBEFNFSendSliceImage deletes it. The settings are a copy, so a change to
// fstSettings during the send does not reach the group.
struct TPanora::TGroupTask {
    TPanora* lpWall;
    std::shared_ptr<TSendState> lpSend;
    TEPDGroupData* lpGroup;
    uint32_t u32Index;                        // the group's slot of the send
    std::shared_ptr<const TBitmap> lpPicture; // shared by the send's groups
    bool bSameImage;
    uint32_t u32Dither;
    uint32_t u32Mode;
    uint32_t u32Flags;
    TPanoraSettings stSettings;
    std::string stText;
};

namespace {

// The number pattern "###": no digit at all for 0.
std::string AngleText(int32_t angle) {
    return angle == 0 ? std::string() : std::to_string(angle);
}

// The right and bottom edges are exclusive: left 100 and right 1700 make 1600. A reversed
// rectangle gives a negative size, which is why callers test for <= 0 or clamp.
int Width(const _TEPD_RECT& r) {
    return r.right - r.left;
}
int Height(const _TEPD_RECT& r) {
    return r.bottom - r.top;
}

// Only for the %08X fields of the log: on a 64-bit system the upper half of the address is
// dropped, so the value can't be turned back into a pointer.
uint32_t Low32(const void* p) {
    return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p));
}

// The dithers whose panels take a grey picture.
bool IsGreyDither(uint32_t dither) {
    // ProcessImage, ToProcessedBitmap, SizeHint and APIClearFullyScreen all decide by this list
    // whether the picture has one byte per pixel or three. A new dither that needs colour must
    // stay out of it, as its picture would be turned grey before the panels see it.
    switch (dither) {
    case DM_BW_THRESHOLD:
    case DM_BW_LOCAL_THRESHOLD:
    case DM_BW_ORDERED:
    case DM_BW_FLOYD_STEINBERG:
    case DM_GRAY_256:
    case DM_TEST1:
    case DM_RAW_8:
        return true;
    default:
        return false;
    }
}

// The size of a w x h picture as large as fits into W x H, its aspect kept
// (within a pixel).
void ContainSize(int w, int h, int W, int H, int& nw, int& nh) {
    // The smaller ratio wins: 4000 x 3000 into 1920 x 1080 gives min(0.48, 0.36) = 0.36, so 1440 x
    // 1080. The clamp keeps a very flat picture at least one pixel high: 5000 x 1 into 100 x 100
    // would round to a height of 0. All four sizes must be positive.
    const double scale = std::min(double(W) / w, double(H) / h);
    nw = std::clamp(static_cast<int>(std::lround(w * scale)), 1, W);
    nh = std::clamp(static_cast<int>(std::lround(h * scale)), 1, H);
}

// The dithers whose panels take one bit per pixel.
bool IsOneBitDither(uint32_t dither) {
    // Rests on the numeric order of the DM_ values. SendSliceGroup makes the same comparison when
    // it picks a mode and the one-bit argument, so a renumbered or added dither has to fit both
    // places.
    return dither <= DM_BW_ORDERED;
}

bool HasPicture(IMGHANDLE image) {
    // The library's sizes are unsigned, and both 0 and all bits set count as no picture. The
    // senders check this before they use a size as an int or divide by it.
    const uint32_t w = IMGAPIGetWidth(image), h = IMGAPIGetHeight(image);
    return w != 0 && h != 0 && w != 0xFFFFFFFF && h != 0xFFFFFFFF;
}

} // namespace

uint32_t TPanora::ChooseDither(bool colour, bool rawFile, uint32_t mode) {
    // The order of the tests is the precedence: an override of 0 or more beats everything, colour
    // beats a raw file, and the update mode matters only when none of these applies. A negative
    // override means none is set.
    if (fiDitherOverride >= 0)
        return static_cast<uint32_t>(fiDitherOverride);
    if (colour)
        return DM_RGB565;
    if (rawFile)
        return DM_RAW_8;
    // The default A2 mode gets a dithered black and white picture, every other mode the 256 greys.
    return mode == APIGetDefaultA2Mode() ? DM_BW_FLOYD_STEINBERG : DM_GRAY_256;
}

// Works on the image in place: it may come back grey, turned and scaled, which is why APIRefresh
// asks for no rotation the second time. The returned bitmap belongs to fpProcessedBitmap and is
// overwritten or replaced by the next picture. The area must equal fstScreenArea, as
// ProcessSrcImage fits to that and not to the parameter.
TBitmap* TPanora::ProcessImage(IMGHANDLE image, const _TEPD_RECT& area, uint32_t dither, bool noRotation,
                               uint32_t* convertFlags) {
    const TPanoraSettings& s = fstSettings;
    const int aw = Width(area), ah = Height(area);
    // ToProcessedBitmap asks for the bitmap again further down. By then it is unshared, so that
    // call returns the same object and this reference stays valid.
    TBitmap& processed = OwnProcessedBitmap();
    // Every panel turns a grey picture into grey first; done once here, the
    // fit, the cuts and the copies move a third of the bytes.
    const bool grey = IsGreyDither(dither);
    if (grey)
        IMGAPIGray(image); // nothing to do for a picture opened grey
    // Whether to turn is decided from the picture's shape against the wall's, before any scaling;
    // afterwards both would have the same shape.
    if (s.bAutoRotateSource && !noRotation &&
        MTIsNeedRotate(static_cast<int>(IMGAPIGetWidth(image)), static_cast<int>(IMGAPIGetHeight(image)), aw, ah)) {
        ShowDebugMessageM("Before Image Rotate (%s): WH(%d, %d)", AngleText(s.i32SourceAngle).c_str(),
                          static_cast<int>(IMGAPIGetWidth(image)), static_cast<int>(IMGAPIGetHeight(image)));
        IMGAPIRotate(image, s.i32SourceAngle);
        ShowDebugMessageM("After Image Rotate (%s): WH(%d, %d)", AngleText(s.i32SourceAngle).c_str(),
                          static_cast<int>(IMGAPIGetWidth(image)), static_cast<int>(IMGAPIGetHeight(image)));
    }
    // This turn does not look at the shape and comes on top of a source turn: with both active,
    // the two angles are applied one after the other.
    if (s.bAutoRotateOutput && !noRotation) {
        ShowDebugMessageM("Auto Rotate: (%s)", AngleText(s.i32OutputAngle).c_str());
        IMGAPIRotate(image, s.i32OutputAngle);
    }
    ShowDebugMessageM("Resampling: from(%d, %d) --> (%d, %d)", static_cast<int>(IMGAPIGetWidth(image)),
                      static_cast<int>(IMGAPIGetHeight(image)), aw, ah);
    // A negative setting switches the wall dither off. Raw 8-bit data is left out although it
    // counts as grey, because its bytes must reach the panels unchanged.
    const bool wallDither = s.i32WallDither >= 0 && (grey && dither != DM_RAW_8);
    // Contained, the picture is scaled and placed on the background as it
    // becomes the wall picture: no second picture of the wall's size, no paste.
    const int bits = static_cast<int>(IMGAPIGetPixelFormat(image));
    // The short way needs a picture that already has the wall picture's format: 8 bits for a grey
    // dither, 24 for the others. An 8-bit picture under a colour dither takes the long way, as
    // does one the library is to dither, since that works on the image and not on the bitmap.
    if (s.eProcessMode == pmContain && !s.bOutputProcessed && (bits == 8 || bits == 24) && (bits == 8) == grey &&
        aw > 0 && ah > 0) {
        int nw = 0, nh = 0;
        ContainSize(static_cast<int>(IMGAPIGetWidth(image)), static_cast<int>(IMGAPIGetHeight(image)), aw, ah, nw, nh);
        TBitmap& b = processed;
        b.SetPixelFormat(bits == 8 ? pf8bit : pf24bit);
        b.SetSizeForOverwrite(aw, ah);
        // Only the lowest byte of the colour counts, and the result is pure white or pure black:
        // 0x000000FF gives 255, 0x00FF0000 gives 0. One byte value is enough for memset at 8 and
        // at 24 bits.
        const uint8_t background = (s.stBackgroundColor & 0xFF) ? 255 : 0;
        // Integer halves: with aw 1920 and nw 1441, dx is 239 and the right bar gets the remaining
        // 240. The right bar is computed from what is left, so no column stays unwritten.
        const int dx = (aw - nw) / 2, dy = (ah - nh) / 2, bytes = bits / 8;
        // Scaled straight into its place: the wall's picture is made once. A
        // library without that scales the image itself, which is then copied.
        const bool placed = IMGAPIScaleIntoBitmap && IMGAPIScaleIntoBitmap(image, &b, dx, dy, nw, nh) != 0;
        if (!placed)
            IMGAPIScale(image, nw, nh);
        // SetSizeForOverwrite does not promise cleared memory, so each row has to be written in
        // full: as background, or as left bar, picture and right bar.
        for (int y = 0; y < ah; ++y) {
            uint8_t* row = b.ScanLine(y);
            if (y < dy || y >= dy + nh) {
                std::memset(row, background, size_t(aw) * size_t(bytes));
                continue;
            }
            // Null here means the picture's pixels are already in the row, and only the bars at
            // its sides are still to be filled.
            const uint8_t* from = placed ? nullptr : IMGAPIGetScanLine(image, y - dy);
            // The width must match too: after a failed scale the row may be shorter than the nw
            // pixels that the copy below reads.
            if (!placed && (!from || IMGAPIGetWidth(image) != uint32_t(nw))) {
                // The fallback's scale failed too (memory): background, not a read past the picture.
                std::memset(row, background, size_t(aw) * size_t(bytes));
                continue;
            }
            std::memset(row, background, size_t(dx) * size_t(bytes));
            if (from)
                std::memcpy(row + size_t(dx) * size_t(bytes), from, size_t(nw) * size_t(bytes));
            std::memset(row + size_t(dx + nw) * size_t(bytes), background, size_t(aw - dx - nw) * size_t(bytes));
        }
    } else {
        // The long way: the image itself becomes as large as the wall, then it is dithered if
        // asked for and converted into the bitmap.
        ProcessSrcImage(image, s.eProcessMode, s.stBackgroundColor);
        ToProcessedBitmap(image, dither, wallDither);
    }
    // Drawn after the fit, so the text keeps its size whatever the picture's, and before tone and
    // wall dither, so it goes through both like the rest of a grey picture.
    if (fbCaptioned && !s.stCaption.empty()) {
        const time_t now = time(nullptr);
        std::tm local{};
        localtime_r(&now, &local);
        DrawCaption(processed, CaptionText(s.stCaption, fstCaptionFacts, local));
    }
    bool dithered = false;
    if (grey && dither != DM_RAW_8 && processed.PixelFormat() == pf8bit) {
        TBitmap& b = processed;
        // Tone comes before the dither, which leaves only a few levels; a curve applied afterwards
        // would move those levels away from the ones the panels show.
        ToneGreyPicture(b.ScanLine(0), b.Width(), b.Height(), b.Stride(), s.stTone);
        // Two levels for the one-bit dithers, sixteen for the other grey ones. DitherWall may
        // refuse, and then the flags below must not claim finished levels.
        if (wallDither)
            dithered = DitherWall(b, IsOneBitDither(dither) ? 2 : 16, s);
    }
    // Tells the panels what is already done. A wall dither sets both flags, a picture processed by
    // the library only the first, and 0 leaves the whole conversion to each panel.
    if (convertFlags)
        *convertFlags = dithered ? CCF_NO_PROCESS | CCF_LEVELS_DONE : s.bOutputProcessed ? CCF_NO_PROCESS : 0;
    return &processed;
}

// Hands out the bitmap for writing and never one that a group still reads. Only the sending thread
// adds owners, and workers merely drop theirs, so a count of 1 can't rise behind its back. A
// replacement starts empty: callers must set the format before they fill it.
TBitmap& TPanora::OwnProcessedBitmap() {
    if (fpProcessedBitmap.use_count() > 1)
        fpProcessedBitmap = std::make_shared<TBitmap>();
    else
        std::atomic_thread_fence(std::memory_order_acquire); // a timed-out group's last reads come first
    return *fpProcessedBitmap;
}

void TPanora::ToProcessedBitmap(IMGHANDLE image, uint32_t dither, bool wallDither) {
    const TPanoraSettings& s = fstSettings;
    const bool grey = IsGreyDither(dither);
    // Skipped when the wall dither is to run, because dithering a picture that is already dithered
    // would add a second pattern to the first.
    if (s.bOutputProcessed && !wallDither) {
        switch (dither) {
        case DM_BW_THRESHOLD:
            IMGAPIDitherThreshold(image, 128);
            break;
        case DM_BW_LOCAL_THRESHOLD:
            // A threshold at byte 255 turned nearly every picture black.
            IMGAPIDitherThreshold(image, 128);
            break;
        case DM_BW_ORDERED:
            IMGAPIDitherOrdered(image);
            break;
        case DM_BW_FLOYD_STEINBERG:
            IMGAPIDitherFloydSteinberg(image);
            break;
        case DM_GRAY_256:
        case DM_TEST1:
            IMGAPIGray(image);
            break;
        default:
            break;
        }
    }
    // The panels cut 24-bit rows, or grey ones; a processed picture may have
    // come back with one bit or a palette.
    TBitmap& processed = OwnProcessedBitmap();
    // Eight bits only if the image really has them by now; a grey dither whose image came back in
    // another depth goes through 24 bits.
    processed.SetPixelFormat(grey && IMGAPIGetPixelFormat(image) == 8 ? pf8bit : pf24bit);
    IMGAPIToBitmap(image, &processed);
    // The conversion may have changed the bitmap's format to that of the image. The way through
    // RGB uses a copy, so the wall image keeps its own format.
    if (processed.PixelFormat() != pf24bit && processed.PixelFormat() != pf8bit) {
        IMGHANDLE copy = IMGAPICreateImage();
        IMGAPIFromFIBitmap(copy, image);
        IMGAPIToRGB24(copy);
        IMGAPIToBitmap(copy, &processed);
        IMGAPIReleaseImage(copy);
    }
}

// Dithers the 8-bit wall picture in place and in one run, so the pattern does not start anew at
// each panel's edge. The result says whether it was done, and ProcessImage derives the convert
// flags from it.
bool TPanora::DitherWall(TBitmap& picture, uint32_t levels, const TPanoraSettings& s) {
    // Each panel's part goes toward the levels its glass shows.
    std::vector<TDitherZone> zones;
    for (const auto& node : flpNodes) {
        // A panel without a full ramp gets no zone of its own; its part of the picture is dithered
        // without panel levels.
        const std::vector<uint8_t>& ramp = node->GreyLevels();
        if (ramp.size() != kGreyLevelCount)
            continue;
        const _TEPD_RECT& wa = node->WorkArea();
        // Work areas and the screen area share one coordinate system, while the dither counts from
        // the picture's corner. With the wall starting at 100, a panel at 1700 gets a zone from
        // 1600.
        TDitherZone zone{wa.left - fstScreenArea.left,
                         wa.top - fstScreenArea.top,
                         wa.right - fstScreenArea.left,
                         wa.bottom - fstScreenArea.top,
                         {}};
        // With two levels only the ends of the ramp can be shown, so the zone gets its first and
        // last entries; otherwise it gets the whole ramp.
        zone.levels = levels == 2 ? std::vector<uint8_t>{ramp.front(), ramp.back()} : ramp;
        zones.push_back(std::move(zone));
    }
    const _TDITHER_PARAM_DATA param{static_cast<uint32_t>(s.i32WallDither), s.bSerpentine ? IDF_SERPENTINE : 0u, levels,
                                    nullptr};
    const uint32_t start = GetSystemTimeMills();
    const bool done =
        DitherGreyPicture(picture.ScanLine(0), picture.Width(), picture.Height(), picture.Stride(), param, zones);
    ShowDebugMessageM("Wall dither (%d) to %u levels: %s in %u ms.\n\r", s.i32WallDither, levels,
                      done ? "done" : "refused", MTTickDiff(GetSystemTimeMills(), start));
    return done;
}

// Brings the image to the wall's size in place, by the rule of each mode. Exceptions end the work
// quietly, and the image then stays at whatever step it had reached.
void TPanora::ProcessSrcImage(IMGHANDLE image, TProcessMode processMode, TColor backgroundColour) {
    const int W = Width(fstScreenArea), H = Height(fstScreenArea);
    const int iw = static_cast<int>(IMGAPIGetWidth(image)), ih = static_cast<int>(IMGAPIGetHeight(image));
    if (iw == W && ih == H)
        return;
    // Stretches both sides on their own, so the picture's aspect is not kept.
    if (processMode == pmAutoScale) {
        IMGAPIScale(image, W, H);
        return;
    }
    // Guards the divisions below, and the clamps too, whose upper bound must not be less than 1.
    if (W <= 0 || H <= 0 || iw <= 0 || ih <= 0)
        return;
    const int grey = (backgroundColour & 0xFF) ? 255 : 0;
    IMGHANDLE temporary = IMGAPICreateImage();
    try {
        if (processMode == pmCover) {
            // Cut the middle part of the picture's shape first: only that is scaled.
            const double scale = std::max(double(W) / iw, double(H) / ih);
            // The larger ratio covers the wall. For 4000 x 3000 on 1920 x 1080 it is 0.48, so the
            // part is 4000 x 2250, cut from row 375 on, and it scales to the wall without
            // distortion.
            const int cw = std::clamp(static_cast<int>(std::lround(W / scale)), 1, iw);
            const int ch = std::clamp(static_cast<int>(std::lround(H / scale)), 1, ih);
            const int cx = (iw - cw) / 2, cy = (ih - ch) / 2;
            IMGAPICopyRect(temporary, image, cx, cy, cx + cw, cy + ch);
            IMGAPIScale(temporary, W, H);
            IMGAPIFromFIBitmap(image, temporary);
        } else if (processMode == pmContain) {
            int nw = 0, nh = 0;
            ContainSize(iw, ih, W, H, nw, nh);
            IMGAPIScale(image, nw, nh);
            // A picture that fits exactly has no bars and needs no canvas. Otherwise the scaled
            // picture moves to the temporary, and the image is resized and filled to serve as the
            // canvas.
            if (nw != W || nh != H) {
                IMGAPIFromFIBitmap(temporary, image);
                IMGAPIResample(image, W, H, static_cast<int>(IMGAPIGetPixelFormat(temporary)));
                IMGAPIFillColor(image, grey);
                const int dx = (W - nw) / 2, dy = (H - nh) / 2;
                // The vertical position is counted from the other edge than dy: it is the number
                // of rows left below the picture. With H 1080 and nh 1001, dy is 39 and the value
                // passed is 40.
                IMGAPIPastFrom(image, temporary, dx, H - dy - nh, 255);
            }
        } else {
            const int iwidth = std::min(W, iw), iheight = std::min(H, ih); // the screen area meets the picture
            IMGAPIFromFIBitmap(temporary, image);
            IMGAPIScale(temporary, W, H);
            IMGAPIFillColor(temporary, grey);
            int sx = 0, sy = 0, dx = 0, dy = 0;
            _TEPD_RECT src{0, 0, iw, ih};
            // Each axis is handled alone: a longer side is cropped in the middle, a shorter one
            // gets bars. A 2500 x 800 picture on 1920 x 1080 gives sx 290, dx 0, sy 0, dy 140 and
            // the source part 290, 0 to 2210, 800.
            if (processMode == pmCenter) {
                sx = iw > W ? (iw - W) / 2 : 0;
                dx = iw > W ? 0 : (W - iw) / 2;
                sy = ih > H ? (ih - H) / 2 : 0;
                dy = ih > H ? 0 : (H - ih) / 2;
                src = _TEPD_RECT{sx, sy, sx + iwidth, sy + iheight};
            } else if (processMode == pmKeepLeftTop) {
                src = _TEPD_RECT{0, 0, iwidth, iheight};
            }
            // The part must be cut before the image is scaled and filled as the canvas below,
            // because that destroys its pixels.
            IMGAPICopyRect(temporary, image, src.left, src.top, src.right, src.bottom);
            const int th = static_cast<int>(IMGAPIGetHeight(temporary));
            IMGAPIScale(image, W, H);
            IMGAPIFillColor(image, grey);
            IMGAPIPastFrom(image, temporary, dx, H - dy - th, 255);
        }
    } catch (...) {
    }
    // Reached after a failure as well, since the handler above lets nothing out; the temporary is
    // not leaked.
    IMGAPIReleaseImage(temporary);
}

// One step of a walk over the panels: start with index -1 and no previous node, and stop at null.
// Without a group, three nodes in reverse give 2, 1, 0 and then null. With a group, the group
// alone sets the order from the previous node, and index and reverse are ignored.
TEPDNodeData* TPanora::GetOrderEPDNode(int& index, bool reverse, TEPDNodeData* previous, TEPDGroupData* group) {
    if (group)
        return group->GetFireEPDNodeData(previous);
    const int count = GetEPDNodeCount();
    if (index == -1)
        index = reverse ? count - 1 : 0;
    else
        index += reverse ? -1 : 1;
    return index >= 0 && index < count ? flpNodes[static_cast<size_t>(index)].get() : nullptr;
}

// Waits until the panel's update is done and returns false if its port stops being ready first.
// There is no time limit here: a panel that stays ready but never finishes keeps the caller
// waiting.
bool TPanora::EPDFlowControl(TEPDNodeData* node) {
    for (;;) {
        if (node->GetIsUpdateDone())
            return true;
        if (!node->GetPortIsReady())
            return false;
        platform::processMessages();
        std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
}

// Without groups the send runs on the calling thread. With groups each one gets a task on its own
// worker, and the call returns when all have finished or the polls run out.
void TPanora::SendSliceImage(TBitmap* bitmap, bool sameImage, uint32_t dither, uint32_t mode, uint32_t flags) {
    const TPanoraSettings settings = fstSettings; // the send works with the settings it started with
    auto send = std::make_shared<TSendState>();
    const uint32_t groups = fstLayout.GetDetectedGroupCount();
    send->fu8GroupRaw.resize(std::max<uint32_t>(groups, 1));
    // Taken and cleared in one step, so the request counts for this send alone. APIRefresh and
    // APIClearFullyScreen set it just before they send.
    send->bWhole = std::exchange(fbWholeNext, false);
    if (groups == 0) {
        SendSliceGroup(bitmap, nullptr, sameImage, dither, mode, flags, settings, send->bWhole, send->fu8GroupRaw[0]);
    } else {
        ShowDebugMessageM("Group mode : task no(%d).\n\r", groups);
        // Every group cuts its panels from the one picture. The processed
        // bitmap is shared as it is, not copied: a group that outlives the
        // time-out below keeps it, and the next picture is made in new memory.
        std::shared_ptr<const TBitmap> picture;
        // Sharing raises the use count, which is what makes OwnProcessedBitmap leave this memory
        // alone. Any other bitmap belongs to the caller, who may change it after a time-out, so it
        // is copied.
        if (bitmap == fpProcessedBitmap.get()) {
            picture = fpProcessedBitmap;
        } else if (bitmap) {
            auto copy = std::make_shared<TBitmap>();
            copy->Assign(*bitmap);
            picture = std::move(copy);
        }
        // Set to the full number before the first task starts. Counting up in the loop could let a
        // quick group bring it to 0 while others are not yet registered.
        send->u32Pending = groups;
        for (uint32_t i = 0; i < groups; ++i) {
            MTProtectStart(&fstCSGroup);
            // Workers are made on first need and kept for later sends, worker i serving group i.
            // The list may grow and move its entries, but the worker objects stay where they are.
            if (flpGroupWorkers.size() <= i) {
                char name[32];
                snprintf(name, sizeof(name), "EPDGroup Task %u", i);
                flpGroupWorkers.emplace_back(new TThreadExecute(name, "TPanora"),
                                             [](TThreadExecute* w) { TThreadExecute::DoTerminateFlow(w); });
            }
            TThreadExecute* worker = flpGroupWorkers[i].get();
            MTProtectEnd(&fstCSGroup);
            // From the registration on the task belongs to the worker's callbacks, so it must not
            // be touched here after that.
            auto* task = new TGroupTask{
                this,     send,         fstLayout.GetDetectedGroupData(i), i, picture, sameImage, dither, mode, flags,
                settings, std::string()};
            char text[96];
            snprintf(text, sizeof(text), "[%u:%u] Create group thread GroupId(%u).\n\r", i, groups,
                     task->lpGroup->GroupId());
            task->stText = text;
            ShowDebugMessageM("%s", text);
            // Raised before the registration, so WaitForPanoraReady can't see 0 while a task is
            // already on its way.
            ++fu32PendingTasks;
            worker->RegisterExecuteFun(MakeExecuteFun<&TPanora::CBEFunSendSliceImage>(this),
                                       MakeFinishFun<&TPanora::CBEFNFSendSliceImage>(this), task, emRunOnce);
        }
        int polls = 0;
        // Counts polls and not time: 10000 rounds take longer than their sleeps when messages need
        // handling. Running out does not stop a group; it goes on with its own share of the
        // picture and the state.
        while (send->u32Pending.load() != 0 && polls < 10000) {
            platform::processMessages();
            Sleep(1);
            ++polls;
        }
        if (send->u32Pending.load() != 0)
            ShowDebugMessageM("[Error] Time out (%d).\n\r", 10000);
        else
            ShowDebugMessageM("Got all group done.\n\r");
    }
    // The raw data of the whole send goes to its file once, after every group.
    // Not after a time-out: a group still running writes its slot meanwhile.
    if (settings.bDumpRawData && !flpNodes.empty() && send->u32Pending.load() == 0) {
        const std::string path = fstRawDataFile + ".bin";
        FILE* file = fopen(path.c_str(), "wb");
        bool written = file != nullptr;
        // The slots follow each other without any mark between them. After the first failed write
        // the rest are skipped, and an empty slot counts as written.
        for (const std::vector<uint8_t>& raw : send->fu8GroupRaw)
            if (written)
                written = raw.empty() || fwrite(raw.data(), 1, raw.size(), file) == raw.size();
        // Buffered data may reach the disk only on closing, so a full disk can show up here for
        // the first time.
        if (file && fclose(file) != 0)
            written = false;
        if (!written)
            ShowDebugMessageM("[%s] Can't save raw data (%s.bin).\n\r", "ERROR", fstRawDataFile.c_str());
    }
}

// Runs on the group's worker. Errors stay inside, and the finish function does the counting, so a
// group that fails or has nothing to send is still reported as done.
void TPanora::CBEFunSendSliceImage(void* lpTask) {
    auto* task = static_cast<TGroupTask*>(lpTask);
    try {
        ShowDebugMessageM("%s - Send Slice Image.\n\r", task->stText.c_str());
        if (task->lpGroup && task->lpGroup->GetEPDCount() > 0 && task->lpPicture)
            SendSliceGroup(task->lpPicture.get(), task->lpGroup, task->bSameImage, task->u32Dither, task->u32Mode,
                           task->u32Flags, task->stSettings, task->lpSend->bWhole,
                           task->lpSend->fu8GroupRaw[task->u32Index]);
    } catch (...) {
        ShowDebugMessageM("[%s] %s - the group's send ended early.\n\r", "ERROR", task->stText.c_str());
    }
}

void* TPanora::CBEFNFSendSliceImage(void* lpTask) {
    auto* task = static_cast<TGroupTask*>(lpTask);
    // The state is still needed for the count after the task is gone, so its pointer is taken out
    // first.
    std::shared_ptr<TSendState> send = std::move(task->lpSend);
    try {
        ShowDebugMessageM("%s - Send Slice Image Done.\n\r", task->stText.c_str());
    } catch (...) {
    }
    // Deleting the task before counting down drops this group's hold on the picture. Once the
    // caller sees 0, no group keeps the bitmap, and the next picture can reuse its memory.
    delete task;
    uint32_t pending = send->u32Pending.load();
    bool counted = false;
    // Counts down without going below 0. If two groups finish at 2, one stores 1; the other's
    // exchange fails, reloads 1 and stores 0.
    while (pending != 0 && !(counted = send->u32Pending.compare_exchange_weak(pending, pending - 1))) {
    }
    if (!counted)
        ShowDebugMessageM("[ERROR] Finsihed Count is Zero.");
    // Counts tasks over all sends, including groups whose own send has already timed out;
    // WaitForPanoraReady waits on this number.
    --fu32PendingTasks;
    return nullptr;
}

// Sends the parts of one group's panels, or of all panels when group is null. It may run on
// several workers at once, each with its own raw slot, while fstCSImage is handed to every panel
// as the common lock. The bitmap must not be null.
void TPanora::SendSliceGroup(const TBitmap* bitmap, TEPDGroupData* group, bool sameImage, uint32_t dither,
                             uint32_t mode, uint32_t flags, const TPanoraSettings& settings, bool whole,
                             std::vector<uint8_t>& raw) {
    if (flpNodes.empty()) {
        ShowDebugMessageM("No EPD Info\n\r");
        return;
    }
    ShowDebugMessageM("lpSrcBitmap WH(%d, %d)\n\r", bitmap->Width(), bitmap->Height());
    ShowDebugMessageM("SendSliceImage start.\n\r");
    // When set, the walk without groups goes from the last node to the first.
    const bool reverse = settings.bTopToDown;
    const TSliceSource source{fstScreenArea.left, fstScreenArea.top, settings.stBackgroundColor};
    try {
        _TSHOWBITMAP_PARAM_DATA param{};
        int index = -1;
        for (TEPDNodeData* node = GetOrderEPDNode(index, reverse, nullptr, group); node;
             node = GetOrderEPDNode(index, reverse, node, group)) {
            // Filled anew for each panel, because ShowBitmap gets a pointer it may write through.
            param.stArea = _TEPD_RECT{0, 0, 0, 0};
            param.u32UpdateMode = mode;
            // In sync mode the panels take their data now but update only on the command further
            // down, so that they change together.
            param.u32UpdateFlag = settings.bFWSyncMode ? EPD_UPDATE_ON_REQUEST : 0;
            param.u32ConvertFlag = flags | settings.u32RawDataModeFlag;
            param.u32DitherMode = dither;
            param.stPartial = settings.stPartial;
            param.bWhole = whole;
            param.bPreview = settings.bKeepPreviews;
            ShowDebugMessageM("EPD(%d):: Id(%d), Drive(%s), Show Bitmap - Flip Mode(%08X).\n\r", IndexOf(node),
                              static_cast<int32_t>(node->PanelId()), node->DriveName().c_str(), node->NodeFlag());
            ShowDebugMessageM(
                "Source Image:: Id(%d), lpSrcBitmap(%08X), WH(%d, %d), vs. SrcBitmap(%08X), WH(%d, %d).\n\r",
                static_cast<int32_t>(node->PanelId()), Low32(bitmap), bitmap->Width(), bitmap->Height(), Low32(bitmap),
                bitmap->Width(), bitmap->Height());
            node->ShowBitmap(bitmap, &param, &fstCSImage, sameImage, source);
            if (settings.bWaitPerPanel)
                EPDFlowControl(node);
            // Must follow this panel's own send, as it takes the last raw data; the slot then
            // holds the panels in the order of the walk.
            if (settings.bDumpRawData)
                node->AppendLastRAWData(raw);
        }
        // Three separate walks: all data in, then all commands, then all panels ready. Merged into
        // one, the first panels would update while others still wait for their data.
        if (settings.bFWSyncMode) {
            ShowDebugMessageM("Wait for sending data ready.\n\r");
            // Each walk has to start from -1 again, because a finished one leaves the index at the
            // count or, in reverse, at -1.
            index = -1;
            for (TEPDNodeData* node = GetOrderEPDNode(index, reverse, nullptr, group); node;
                 node = GetOrderEPDNode(index, reverse, node, group)) {
                ShowDebugMessageM("EPD(%d):: %s(%4d, %08X) Wait for sending data ready.\n\r", IndexOf(node),
                                  node->DriveName().c_str(), static_cast<int32_t>(node->PanelId()), Low32(node));
                // The result is not used: a panel whose port is gone ends its own wait and does
                // not hold up the rest.
                EPDFlowControl(node);
            }
            // Called once per group, after its data is in and before its first command. With
            // several groups the calls come from different workers and may overlap, so the
            // function must cope with that.
            if (settings.fnBeforeSyncUpdate)
                settings.fnBeforeSyncUpdate();
            ShowDebugMessageM("Send update area command.\n\r");
            index = -1;
            for (TEPDNodeData* node = GetOrderEPDNode(index, reverse, nullptr, group); node;
                 node = GetOrderEPDNode(index, reverse, node, group)) {
                ShowDebugMessageM("EPD(%d):: %s(%4d, %08X) send update area command.\n\r", IndexOf(node),
                                  node->DriveName().c_str(), static_cast<int32_t>(node->PanelId()), Low32(node));
                node->PMICCtrl(true, 0);
                uint32_t m = mode;
                // The default is resolved per panel, as each node may name its own mode: the clear
                // mode for greys and colour, the A2 mode for the one-bit dithers.
                if (m == kDefaultMode)
                    m = static_cast<uint32_t>(dither > DM_BW_ORDERED ? node->APIGetDefaultClearMode()
                                                                     : node->APIGetDefaultA2Mode());
                node->UpdateAsPlanned(m, dither <= DM_BW_ORDERED);
            }
            ShowDebugMessageM("Wait for ready state.\n\r");
            index = -1;
            for (TEPDNodeData* node = GetOrderEPDNode(index, reverse, nullptr, group); node;
                 node = GetOrderEPDNode(index, reverse, node, group)) {
                ShowDebugMessageM("EPD(%d):: %s(%4d, %08X) Wait for ready state\n\r", IndexOf(node),
                                  node->DriveName().c_str(), static_cast<int32_t>(node->PanelId()), Low32(node));
                // The matching PMICCtrl(false) has to wait for the panel to be ready, or it would
                // fall into the running update.
                node->WaitForPanelReady(10);
                node->PMICCtrl(false, 0);
            }
        }
        ShowDebugMessageM("SendSliceImage done.\n\r");
    } catch (...) {
        ShowDebugMessageM("[%s] SendSliceImage ended early.\n\r", "ERROR");
    }
}

void TPanora::PrepareAndSend(bool sameImage, bool colour, bool rawFile, uint32_t mode, bool noRotation) {
    // Chosen once and used for both steps: a picture prepared for one dither and sent with another
    // would have the wrong format or levels.
    const uint32_t dither = ChooseDither(colour, rawFile, mode);
    uint32_t flags = 0;
    TBitmap* processed = ProcessImage(fhWallImage, fstScreenArea, dither, noRotation, &flags);
    SendSliceImage(processed, sameImage, dither, mode, flags);
}

void TPanora::SizeHint(bool colour, bool rawFile, uint32_t mode, uint32_t& width, uint32_t& height, bool& grey) {
    // Only a fit scales the picture; turned, either side may meet either side of the wall.
    width = height = 0;
    const TProcessMode fit = fstSettings.eProcessMode;
    // The other modes show the picture at its own size, so they ask for no minimum and leave 0 x
    // 0. With a rotation setting on, a wall of 3840 x 1080 asks for 3840 x 3840.
    if (fit == pmAutoScale || fit == pmContain || fit == pmCover) {
        width = static_cast<uint32_t>(std::max(Width(fstScreenArea), 0));
        height = static_cast<uint32_t>(std::max(Height(fstScreenArea), 0));
        if (fstSettings.bAutoRotateSource || fstSettings.bAutoRotateOutput)
            width = height = std::max(width, height);
    }
    // Makes the same choice as PrepareAndSend will, so a picture opened grey here is one that
    // ProcessImage would turn grey anyway.
    grey = IsGreyDither(ChooseDither(colour, rawFile, mode));
}

bool TPanora::SendFile(const std::string& path, bool sameImage, bool colour, bool rawFile, uint32_t mode) {
    if (!platform::regularFileExists(path))
        return false;
    // Null until the image exists, so the handler below can release it whichever call threw.
    IMGHANDLE image = nullptr;
    try {
        // A fresh image: a file that holds no picture leaves the wall picture as it was.
        image = IMGAPICreateImage();
        // An optional entry of the library: without it the picture is opened in full, and
        // ProcessImage does the scaling and the grey.
        if (IMGAPIOpenImageFor) {
            uint32_t w = 0, h = 0;
            bool grey = false;
            SizeHint(colour, rawFile, mode, w, h, grey);
            IMGAPIOpenImageFor(image, path.c_str(), w, h, grey ? 1 : 0);
        } else {
            IMGAPIOpenImage(image, path.c_str());
        }
    } catch (...) {
        IMGAPIReleaseImage(image);
        return false;
    }
    if (!HasPicture(image)) {
        IMGAPIReleaseImage(image);
        ShowDebugMessageM("[%s] No picture in (%s).\n\r", "ERROR", path.c_str());
        return false;
    }
    if (!fstSettings.stCaption.empty())
        fstCaptionFacts = CaptionFactsOf(path);
    // A name given in advance replaces the one taken from the path and is used up by this picture.
    if (!fstNextName.empty())
        fstCaptionFacts.stName = std::exchange(fstNextName, std::string());
    // Stays set after the send, so a later refresh draws the caption again.
    fbCaptioned = true;
    return SendImage(image, sameImage, colour, rawFile, mode);
}

// Takes over the image in every case: a refused one is released here, an accepted one becomes the
// wall picture. The handle must not be fhWallImage itself, which is released before the new one is
// stored.
bool TPanora::SendImage(IMGHANDLE image, bool sameImage, bool colour, bool rawFile, uint32_t mode) {
    if (!image || !HasPicture(image)) {
        IMGAPIReleaseImage(image);
        return false;
    }
    try {
        // Done only after the check above, so a refused picture leaves the old one in place for a
        // refresh.
        IMGAPIReleaseImage(fhWallImage);
        fhWallImage = image;
        const int w = static_cast<int>(IMGAPIGetWidth(image)), h = static_cast<int>(IMGAPIGetHeight(image));
        ShowDebugMessageM("Image File: Exif_WH(%d, %d), VCL_WH(%d, %d)", w, h, w, h);
        PrepareAndSend(sameImage, colour, rawFile, mode, false);
        return true;
    } catch (...) {
        return false;
    }
}

// Passes the wall's size hint and the grey choice along with the descriptor. Status 200 means a
// picture came back; for any other status the result carries the reason, which also goes to the
// log.
TSandboxResult TPanora::DecodeDescriptor(int fd, bool colour, bool rawFile, uint32_t mode, std::string& error) {
    TSandboxRequest request;
    SizeHint(colour, rawFile, mode, request.u32MinWidth, request.u32MinHeight, request.bGrey);
    request.stHelperPath = fstDecoderPath;
    TSandboxResult decoded = DecodeInSandbox(fd, request);
    error = decoded.stReason;
    if (decoded.iStatus != 200)
        ShowDebugMessageM("[%s] Picture refused (%d): %s\n\r", "ERROR", decoded.iStatus, error.c_str());
    return decoded;
}

// Returns 200 when sent, the decoder's own status when it refused the picture, and 500 when the
// send failed; error holds the text for the last two.
int TPanora::SendDescriptor(int fd, bool sameImage, bool colour, bool rawFile, uint32_t mode, std::string& error) {
    TSandboxResult decoded = DecodeDescriptor(fd, colour, rawFile, mode, error);
    if (decoded.iStatus != 200)
        return decoded.iStatus;
    if (!fstSettings.stCaption.empty())
        fstCaptionFacts = CaptionFactsOf(fd, fstNextName.empty() ? "picture" : fstNextName);
    // Cleared even when no caption is set, so the name can't end up on a later picture.
    fstNextName.clear();
    fbCaptioned = true;
    if (!SendImage(decoded.Take(), sameImage, colour, rawFile, mode)) {
        error = "the picture could not be sent";
        return 500;
    }
    return 200;
}

bool TPanora::CaptureWindow(uint64_t window, bool sameImage, bool colour, bool rawFile, uint32_t mode) {
    if (flpNodes.empty()) {
        ShowDebugMessageM("No EPD Info\n\r");
        return false;
    }
    try {
        const _TEPD_RECT monitor = GetMonitorTRect(0);
        fstSourceBitmap.SetPixelFormat(pf24bit);
        fstSourceBitmap.SetSize(Width(fstScreenArea), Height(fstScreenArea));
        ShowDebugMessageM("Capture:: Mointor LTWH(%d, %d, %d, %d)", monitor.left, monitor.top, Width(monitor),
                          Height(monitor));
        // A given window passes an empty source, which stands for the whole shot; without one the
        // monitor's rectangle is used. The value 2 asks for the full source instead of a part of
        // the wall's size.
        if (!CaptureHandleImage1(&fstSourceBitmap, fstScreenArea, fstSettings.bCaptureFullySize ? 2 : 0, window,
                                 window ? _TEPD_RECT{0, 0, 0, 0} : monitor, 0))
            return false;
        IMGAPIFromBitmap(fhWallImage, &fstSourceBitmap);
        // Set before the send because ProcessImage reads it, and kept for a later refresh of the
        // same capture.
        fbCaptioned = false; // a capture shows the screen as it is
        PrepareAndSend(sameImage, colour, rawFile, mode, false);
        return true;
    } catch (...) {
        return false;
    }
}

bool TPanora::CaptureHandleImage1(TBitmap* bitmap, const _TEPD_RECT& dest, uint32_t captureMode, uint64_t window,
                                  const _TEPD_RECT& source, int) {
    platform::CapturedImage captured;
    if (platform::captureWindow(window, captured) != 0 || captured.width <= 0 || captured.height <= 0) {
        ShowDebugMessageM("Cant get Windows DC Handle.\n\r");
        return false;
    }
    _TEPD_RECT s = source;
    // An empty source means the whole shot, and an empty destination below takes the source's
    // size, so the source must be settled first.
    if (Width(s) <= 0 || Height(s) <= 0)
        s = _TEPD_RECT{0, 0, captured.width, captured.height};
    _TEPD_RECT d = dest;
    if (Width(d) <= 0 || Height(d) <= 0) {
        ShowDebugMessageM("Error:: Dest is Empty 1");
        d = s;
    }
    if (bitmap->Width() != Width(d) || bitmap->Height() != Height(d)) {
        bitmap->SetPixelFormat(pf24bit);
        bitmap->SetSize(Width(d), Height(d));
    }
    // Rows are taken as packed, three bytes per pixel: 100 pixels make a stride of 300. The
    // wrapper is built on the captured buffer, which is declared earlier and so lives longer.
    TBitmap shot = TBitmap::Wrap(captured.bgr.data(), captured.width, captured.height, captured.width * 3, pf24bit);
    // With bit 2 the whole source is taken, otherwise no more than the destination's size from its
    // left top corner. For a source 1920 wide and a destination of 1000 that means 1920 or 1000
    // columns.
    const int sw = (captureMode & 0x2) ? Width(s) : std::min(Width(d), Width(s));
    const int sh = (captureMode & 0x2) ? Height(s) : std::min(Height(d), Height(s));
    // The source rectangle is in desktop coordinates; the shot starts at the screen's origin.
    LibCopyRect(bitmap, _TEPD_RECT{0, 0, bitmap->Width(), bitmap->Height()}, shot,
                _TEPD_RECT{s.left, s.top, s.left + sw, s.top + sh});
    return true;
}

bool TPanora::APIRefresh(bool sameImage, bool colour, bool rawFile) {
    if (!fhWallImage || !HasPicture(fhWallImage))
        return false;
    try {
        // The wall picture is prepared already: the same picture, not turned
        // again, and whole, which is what a refresh is for.
        fbWholeNext = true;
        // kDefaultMode is passed through unresolved; in sync mode SendSliceGroup turns it into
        // each panel's own mode.
        PrepareAndSend(sameImage, colour, rawFile, kDefaultMode, true);
        return true;
    } catch (...) {
        return false;
    }
}

// Sends no picture: the panels update from the data they already have. It waits for all data,
// commands all panels and waits for all again, from the last node to the first, so node 0 is
// commanded last.
void TPanora::APIRefreshUpdate() {
    try {
        const int n = GetEPDNodeCount();
        ShowDebugMessageM("Wait for sending data ready.\n\r");
        for (int i = n - 1; i >= 0; --i) {
            TEPDNodeData* node = flpNodes[static_cast<size_t>(i)].get();
            ShowDebugMessageM("EPD(%d):: %s Wait for sending data ready.\n\r", i, node->DriveName().c_str());
            EPDFlowControl(node);
        }
        ShowDebugMessageM("Send update area command.\n\r");
        for (int i = n - 1; i >= 0; --i) {
            TEPDNodeData* node = flpNodes[static_cast<size_t>(i)].get();
            ShowDebugMessageM("EPD(%d):: %s send update area command.\n\r", i, node->DriveName().c_str());
            // Covers the whole panel in that panel's own default mode, with the one-bit argument
            // off.
            node->UpdateDisplayArea(static_cast<uint32_t>(EPDAPIGetDefaultUpdateMode(node->Handle())), false,
                                    _TEPD_RECT{0, 0, node->PanelWidth(), node->PanelHeight()});
        }
        ShowDebugMessageM("Wait for ready state.\n\r");
        for (int i = n - 1; i >= 0; --i) {
            TEPDNodeData* node = flpNodes[static_cast<size_t>(i)].get();
            ShowDebugMessageM("EPD(%d):: %s Wait for ready state\n\r", i, node->DriveName().c_str());
            node->WaitForPanelReady(10);
        }
    } catch (...) {
    }
}

// Only gives the commands, with the caller's mode for every panel, and returns without waiting for
// them to finish.
void TPanora::APIJustUpdateArea(uint32_t mode, bool oneBit) {
    ShowDebugMessageM("JustUpdateArea.\n\r");
    int index = -1;
    for (TEPDNodeData* node = GetOrderEPDNode(index, fstSettings.bTopToDown, nullptr, nullptr); node;
         node = GetOrderEPDNode(index, fstSettings.bTopToDown, node, nullptr)) {
        ShowDebugMessageM("EPD(%d):: %s(%4d, %08X) send update area command.\n\r", index, node->DriveName().c_str(),
                          static_cast<int32_t>(node->PanelId()), Low32(node));
        node->PMICCtrl(true, 0);
        node->UpdateDisplayArea(mode, oneBit,
                                _TEPD_RECT{0, 0, static_cast<int32_t>(node->GetSystemInfoData()->u32Width),
                                           static_cast<int32_t>(node->GetSystemInfoData()->u32Height)});
    }
}

void TPanora::APIClearFullyScreen(uint32_t dither, uint32_t mode, bool white) {
    // One picture of the blank, sent as a processed one is (shared, not
    // copied), and grey where the panels take grey: a third of the bytes.
    TBitmap& blank = OwnProcessedBitmap();
    const bool grey = IsGreyDither(dither);
    blank.SetPixelFormat(grey ? pf8bit : pf24bit);
    blank.SetSizeForOverwrite(Width(fstScreenArea), Height(fstScreenArea));
    if (grey) {
        // Filled row by row, since a row in memory may be longer than the width. Every row needs
        // it, because the new size comes without cleared content.
        for (int y = 0; y < blank.Height(); ++y)
            std::memset(blank.ScanLine(y), white ? 0xFF : 0x00, size_t(blank.Width()));
    } else {
        LibClearCanvas(&blank, white ? 0x00FFFFFF : 0);
    }
    if (fstSettings.bKeepPreviews)
        for (const auto& node : flpNodes)
            node->UIClearImageBuffer(white);
    fbWholeNext = true; // a blank cleans the glass
    // Flags of 0 leave the conversion to the panels, as for a picture that has not been processed.
    SendSliceImage(&blank, false, dither, mode, 0);
}

std::vector<TPanelUpdate> TPanora::LastUpdates() const {
    std::vector<TPanelUpdate> updates;
    for (const auto& node : flpNodes) {
        updates.push_back(node->LastUpdate());
        // The id is written into the copy, so each entry names its panel whatever the stored
        // update holds. The entries follow the order of the nodes.
        updates.back().u32PanelId = node->PanelId();
    }
    return updates;
}

void TPanora::UIDrawEPDs(TBitmap* target) {
    if (!target)
        return;
    try {
        target->SetPixelFormat(pf24bit);
        target->SetSize(std::max(Width(fstScreenArea), 0), std::max(Height(fstScreenArea), 0));
        LibClearCanvas(target, 0x00FFFFFF);
        UIDrawRoundRect(target, _TEPD_RECT{0, 0, target->Width(), target->Height()}, 4, 0x000000FF);
        for (const auto& node : flpNodes) {
            // A node without a handle has no panel to wait for, but it is still drawn.
            if (node->Handle())
                node->WaitForPanelReady(10);
            const uint32_t start = GetSystemTimeMills();
            while (!node->GetIsUpdateDone()) {
                // The limit holds for each panel and not for the whole wall: after a second the
                // panel is drawn as it is, so several stuck panels add up their waits.
                if (MTTickDiff(GetSystemTimeMills(), start) > 1000) {
                    ShowDebugMessageM("[ERROR] Got Error!!");
                    break;
                }
                platform::processMessages();
                Sleep(1);
            }
            node->UIDrawEPD(target, fstScreenArea.left, fstScreenArea.top);
        }
    } catch (...) {
    }
}

bool TPanora::WaitForPanoraReady() {
    // The group tasks must end first, because a task still running could start another panel after
    // that panel had been found done. This wait has no time limit.
    while (fu32PendingTasks.load() != 0) {
        platform::processMessages();
        Sleep(1);
    }
    bool ready = true;
    // The call stands before the && on purpose: the other way round, the first panel that fails
    // would end the waiting for all panels after it.
    for (const auto& node : flpNodes)
        ready = EPDFlowControl(node.get()) && ready;
    return ready;
}

} // namespace panora
