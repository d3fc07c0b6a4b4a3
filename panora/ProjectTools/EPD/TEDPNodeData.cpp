/*
 * Brings pictures to one panel: each is cut or scaled for the panel, converted to the controller's
 * raw bytes, compared with the previous one and sent whole, in rectangles or not at all.
 * ShowBitmap takes the token, fills fhPanelImage and queues CBEFunShowBitmap, which converts,
 * plans and sends; CBEFNFShowBitmap then gives the token back. Until that moment fhPanelImage and
 * fstShowParam belong to the queued picture. With EPD_UPDATE_ON_REQUEST the data is only loaded,
 * and the stored plan is carried out later by UpdateAsPlanned. Where two locks nest, fstCSHandle
 * is the outer one and fstCSNodeData the inner one.
 */
#include "panora/ProjectTools/EPD/TEDPNodeData.h"

#include "panora/ProjectTools/EPD/Libcanvas.h"
#include "panora/ProjectTools/EPD/Protect.h"

#include "platform/Platform.h"

#include <algorithm>
#include <chrono>
#include <cstring>

namespace panora {

namespace {

// The converters' view of a picture held by the library.
class TBoundImageAccess : public TImageAccess {
public:
    // Keeps the handle without owning it: the image must outlive this object, and whoever made the
    // image releases it.
    explicit TBoundImageAccess(IMGHANDLE image) : fhImage(image) {}
    int Width() const override { return static_cast<int>(IMGAPIGetWidth(fhImage)); }
    int Height() const override { return static_cast<int>(IMGAPIGetHeight(fhImage)); }
    int BitsPerPixel() const override { return static_cast<int>(IMGAPIGetPixelFormat(fhImage)); }
    const uint8_t* ScanLine(int row) const override { return IMGAPIGetScanLine(fhImage, row); }
    // Gives false when the library has no such row, so that `pixels` is not taken for a filled
    // line.
    bool RGB565Line(int row, uint16_t* pixels) const override {
        const uint8_t* line = ScanLine(row);
        return line && BufferBGRToRGB565(line, BitsPerPixel(), pixels, Width());
    }

private:
    IMGHANDLE fhImage;
};

// A rectangle with swapped edges counts as empty too, so its negative width or height never
// reaches a copy.
bool RectEmpty(const _TEPD_RECT& r) {
    return r.right <= r.left || r.bottom <= r.top;
}

// Copies the overlap of `area` (in source pixels) into a bitmap of the area's
// size that starts on the background colour.
void CutArea(const TBitmap& source, const _TEPD_RECT& area, TColor background, TBitmap& out) {
    const int w = area.right - area.left, h = area.bottom - area.top;
    out.SetPixelFormat(pf24bit);
    out.SetSizeForOverwrite(std::max(w, 0), std::max(h, 0));
    LibClearCanvas(&out, background);
    // Clips the area to the source. An area {-10, 0, 90, 50} on an 80 x 50 source gives a 100 x 50
    // result: left becomes 0 and right 80, so 80 pixels per row land from column 10 on, and 10
    // columns on either side keep the background.
    const int left = std::max(area.left, 0), top = std::max(area.top, 0);
    const int right = std::min(area.right, source.Width()), bottom = std::min(area.bottom, source.Height());
    // The copy below counts three bytes per pixel, so a source in another format is not read and
    // the result stays plain background.
    if (right <= left || bottom <= top || source.PixelFormat() != pf24bit)
        return;
    // Copied row by row, since the two bitmaps have rows of different lengths whenever the area is
    // not as wide as the source.
    for (int y = top; y < bottom; ++y)
        std::memcpy(out.ScanLine(y - area.top) + size_t(left - area.left) * 3, source.ScanLine(y) + size_t(left) * 3,
                    size_t(right - left) * 3);
}

} // namespace

// The order matters: SetDriveName comes last because it locks fstCSNodeData and returns at once
// without fhEPD, so the critical sections and the handle must exist before it runs.
TEPDNodeData::TEPDNodeData(const std::string& driveName, int bufferNodeCount) {
    InitializeCriticalSection(&fstCSNode);
    InitializeCriticalSection(&fstCSNodeData);
    InitializeCriticalSection(&fstCSHandle);
    GranteeCreateAPSubfolder("Log", &fstLogFolder);
    fhPanelImage = IMGAPICreateImage();
    fstPreview.SetPixelFormat(pf24bit);
    flpWorker = new TThreadExecute("EPDNodeData " + driveName, "TEDPNodeData");
    fhEPD = VellinCreate(bufferNodeCount);
    SetDriveName(driveName);
}

TEPDNodeData::~TEPDNodeData() {
    // The worker uses everything below: it goes first.
    TThreadExecute::DoTerminateFlow(flpWorker);
    flpLUTStream.reset();
    if (fhEPD)
        VellinRelease(fhEPD);
    if (fhPanelImage)
        IMGAPIReleaseImage(fhPanelImage);
    // The locks go last, when the worker that enters them has ended.
    DeleteCriticalSection(&fstCSHandle);
    DeleteCriticalSection(&fstCSNodeData);
    DeleteCriticalSection(&fstCSNode);
}

// Opens the named drive and takes the panel's place, versions and temperature from its controller.
// If the system information cannot be read, the work area, panel id and versions stay as they
// were. Without a library handle nothing changes, not even the name.
void TEPDNodeData::SetDriveName(const std::string& name) {
    if (!fhEPD)
        return;
    fstDriveName = name;
    // The dot is tested before the colon, so a name with both gives 3. With a colon alone, "1:2"
    // and ":2" give 2 and "D:" gives 1. A name with neither keeps the earlier type.
    if (name.find('.') != std::string::npos)
        fu32ConnectionType = 3;
    else if (name.find(':') != std::string::npos)
        fu32ConnectionType = isdigit(static_cast<unsigned char>(name[0])) || name[0] == ':' ? 2 : 1;

    {
        // Opening makes the handle's buffer pool again: the last picture's node goes with it.
        TProtect lock(&fstCSNodeData);
        fpLastRAWData = nullptr;
        fu32LastRAWBytes = 0;
        fbShownKnown = false;
    }
    if (EPDAPIGetDriveSystemInfoData(fhEPD, &fstSystemInfo, sizeof(fstSystemInfo), name.c_str()) != 0) {
        ShowDebugMessageM("System Info:: .\n\r");
        // One word holds either an id or a position. 0x00000003 has the low half 3, below 64:
        // panel id 3, left edge 0. 0x02580320 has the low half 800 and the high half 600: no id,
        // and the panel starts at left 800, top 600. The high half is the top edge in both cases.
        const uint32_t word = fstSystemInfo.u32MultiPanelIndex;
        const uint32_t low = word & 0xFFFF, high = word >> 16;
        fu32PanelId = low < 64 ? low : kNoPanelId;
        const int32_t left = low >= 64 ? static_cast<int32_t>(low) : 0;
        const int32_t top = static_cast<int32_t>(high);
        fstWorkArea = _TEPD_RECT{left, top, left + static_cast<int32_t>(fstSystemInfo.u32Width),
                                 top + static_cast<int32_t>(fstSystemInfo.u32Height)};

        fbColorMode = EPDCmdColorIsSupported(fbColorMode ? 1 : 0) != 0;
        if (fbColorMode) {
            EPDAPISetDefaultFGColor(fhEPD, fu8FGColor);
            EPDAPISetDefaultBGColor(fhEPD, fu8BGColor);
            int address = 0, size = 0;
            EPDCmdColorAlgGetBufferAddr(fhEPD, &address);
            EPDCmdColorAlgGetBufferSize(fhEPD, &size);
            fu32ColorBufferAddr = static_cast<uint32_t>(address);
            fu32ColorBufferSize = static_cast<uint32_t>(size);
        } else {
            // GetIsSupportColorMode looks at these two values, so zeros are what make it answer
            // no.
            fu32ColorBufferAddr = fu32ColorBufferSize = 0;
        }
        ReadVersionBlock(fhEPD, fstFWVersion, fstLUTVersion);
        int t = 0;
        EPDCmdGetTemperature(fhEPD, &t);
        fi32Temperature = t;
    }
    ShowDebugMessageM("Set DriveName EPD (%d): %s - LT(%d, %d), BR(%d, %d), WH(%d, %d)\n\r",
                      static_cast<int32_t>(fu32PanelId), name.c_str(), fstWorkArea.left, fstWorkArea.top,
                      fstWorkArea.right, fstWorkArea.bottom, WorkWidth(), WorkHeight());
    ShowDebugMessageM("SystemInfoData:: UpdateBse(%08X), ImageBse(%08X).\n\r", fstSystemInfo.u32UpdateBufBase,
                      fstSystemInfo.u32ImageBufBase);
}

bool TEPDNodeData::GetEPDStatus() {
    return GetPortIsReady();
}

bool TEPDNodeData::GetPortIsReady() {
    if (!fhEPD)
        return false;
    TProtect handle(&fstCSHandle);
    return EPDAPICheckPortIsReady(fhEPD) != 0;
}

// Done means both that the controller is idle and that no picture is waiting or being converted:
// the token stays taken from ShowBitmap until the finish function, including the time before the
// controller has heard of the picture.
bool TEPDNodeData::GetIsUpdateDone() {
    if (!fhEPD)
        return false;
    TProtect lock(&fstCSNode);
    return EPDAPICheckUpdateDone(fhEPD) != 0 && !fbToken;
}

// Waits until the token is free and takes it. The token is a flag and not a held lock, so a thread
// other than the taker can release it; a critical section could only be left by the thread that
// entered it. It does not nest: a second request waits until the first has been released.
void TEPDNodeData::CmdTokenRequest() {
    ShowDebugMessageM("Try to get Token (%s)\n\r", fstDriveName.c_str());
    for (;;) {
        if (TryEnterCriticalSection(&fstCSNode)) {
            // Leaves the loop with fstCSNode still entered, so that testing and setting the flag
            // are one step and two callers cannot both find it free.
            if (!fbToken)
                break;
            LeaveCriticalSection(&fstCSNode);
        }
        // Runs with the lock left, or CmdTokenRelease could not get in to clear the flag. Handling
        // messages keeps the calling thread's window alive during the wait, which also means that
        // other message handlers can run inside this call.
        platform::processMessages();
    }
    fbToken = true;
    LeaveCriticalSection(&fstCSNode);
    ShowDebugMessageM("Got Token (%s)\n\r", fstDriveName.c_str());
}

void TEPDNodeData::CmdTokenRelease() {
    ShowDebugMessageM("Try to release Token (%s)\n\r", fstDriveName.c_str());
    {
        TProtect lock(&fstCSNode);
        fbToken = false;
    }
    ShowDebugMessageM("Release Token (%s)\n\r", fstDriveName.c_str());
}

// Fills fhPanelImage in one of two ways: `whole` scales the entire picture to the work area,
// otherwise the part under the work area is taken pixel for pixel. The caller must hold the token,
// since the worker reads and replaces the same image.
void TEPDNodeData::FillPanelImage(const TBitmap* shared, CRITICAL_SECTION* imageLock, bool whole,
                                  const TSliceSource& source) {
    // Only read; the image API's pointers are not const.
    TBitmap* bitmap = const_cast<TBitmap*>(shared);
    if (whole) {
        {
            TProtect lock(imageLock);
            IMGAPIFromBitmap(fhPanelImage, bitmap);
        }
        // Scaling works on the panel's own image, so the shared picture's lock is already free for
        // other panels.
        IMGAPIScale(fhPanelImage, WorkWidth(), WorkHeight());
        return;
    }
    const int32_t id = static_cast<int32_t>(fu32PanelId);
    const _TEPD_RECT& wa = fstWorkArea;
    ShowDebugMessageM("stVailSrcArea :: Id(%d), LT(%d, %d), RB(%d, %d), Src WH(%d, %d).\n\r", id, wa.left, wa.top,
                      wa.right, wa.bottom, bitmap->Width(), bitmap->Height());
    ShowDebugMessageM("fstWorkArea   :: Id(%d), LT(%d, %d), RB(%d, %d).\n\r", id, wa.left, wa.top, wa.right, wa.bottom);
    ShowDebugMessageM("Before        :: Id(%d), SRC: WH(%d, %d), Target: WH(%d, %d).\n\r", id, bitmap->Width(),
                      bitmap->Height(), static_cast<int>(IMGAPIGetWidth(fhPanelImage)),
                      static_cast<int>(IMGAPIGetHeight(fhPanelImage)));
    // The work area in the picture's own pixels; only the panel's part is
    // copied out of the shared picture, with the background where the
    // picture does not reach.
    const _TEPD_RECT area{wa.left - source.i32OriginX, wa.top - source.i32OriginY, wa.right - source.i32OriginX,
                          wa.bottom - source.i32OriginY};
    TBitmap part;
    {
        TProtect lock(imageLock);
        const TPixelFormat format = bitmap->PixelFormat();
        // 0 stands for a format whose pixels cannot be addressed here by a simple byte offset; it
        // keeps `inside` false and so rules out the direct path below.
        const int bytes = format == pf24bit ? 3 : format == pf8bit ? 1 : 0;
        // For a 3744 x 1404 picture with its origin at 0, the work area {1872, 0, 3744, 1404} just
        // fits, as 3744 <= 3744, and takes the direct path. A right edge of 3760 does not fit:
        // CutArea then leaves the last 16 columns in the background colour.
        const bool inside = area.left >= 0 && area.top >= 0 && area.right <= bitmap->Width() &&
                            area.bottom <= bitmap->Height() && bytes != 0;
        if (inside && !RectEmpty(area)) {
            // Describes the part by its first pixel and the stride of the full picture, so that a
            // step of one row passes over the neighbours' pixels as well. At left 1872 in 24 bits
            // the row offset is 5616 bytes. Because this is the shared picture's memory, imageLock
            // has to be held until IMGAPIFromBitmap has read it.
            part = TBitmap::Wrap(bitmap->ScanLine(area.top) + size_t(area.left) * bytes, area.right - area.left,
                                 area.bottom - area.top, bitmap->Stride(), format);
        } else if (format == pf8bit) {
            // The background is filled in 24 bits; a grey picture widens for it.
            TBitmap wide;
            IMGHANDLE image = IMGAPICreateImage();
            IMGAPIFromBitmap(image, bitmap);
            wide.SetPixelFormat(pf24bit);
            IMGAPIToBitmap(image, &wide);
            IMGAPIReleaseImage(image);
            CutArea(wide, area, source.stBackground, part);
        } else {
            CutArea(*bitmap, area, source.stBackground, part);
        }
        IMGAPIFromBitmap(fhPanelImage, &part);
    }
    ShowDebugMessageM("After         :: Id(%d), SRC: WH(%d, %d), Target: WH(%d, %d).\n\r", id, bitmap->Width(),
                      bitmap->Height(), static_cast<int>(IMGAPIGetWidth(fhPanelImage)),
                      static_cast<int>(IMGAPIGetHeight(fhPanelImage)));
}

// Returns once the picture is queued, not when it is shown; LastShowOk tells the outcome later. It
// can wait long at the start, until the previous picture has given its token back. A null `param`
// uses the previous parameters again, and a null `bitmap` leaves fhPanelImage as it is.
bool TEPDNodeData::ShowBitmap(const TBitmap* bitmap, const _TSHOWBITMAP_PARAM_DATA* param, CRITICAL_SECTION* imageLock,
                              bool whole, const TSliceSource& source) {
    CmdTokenRequest();
    if (param)
        fstShowParam = *param;
    try {
        if (bitmap)
            FillPanelImage(bitmap, imageLock, whole, source);
    } catch (...) {
        // The failure is logged and the job is still queued below: the token is released only by
        // the job's finish function, so leaving here would block every later picture.
        ShowDebugMessageM("[%s] EPD_%s:: the picture could not be taken.\n\r", "ERROR", fstDriveName.c_str());
    }
    fstShowParam.u32UpdateFlag |= fu32UpdateFlagBase;
    if (fstShowParam.u32DitherMode == DM_RGB565)
        fstShowParam.u32UpdateFlag |= EPD_UPDATE_RGB565;
    fstShowParam.u32ConvertFlag |= fu32NodeFlag;
    // Replaces the caller's area with the controller's full size; the planning in the worker
    // decides whether less than that is updated.
    fstShowParam.stArea =
        _TEPD_RECT{0, 0, static_cast<int32_t>(fstSystemInfo.u32Width), static_cast<int32_t>(fstSystemInfo.u32Height)};
    fstShowParam.u32UpdateFlag |= EPD_UPDATE_KEEP_BUFFER | EPD_UPDATE_KEEP_RECORD;
    // The worker gets the address of fstShowParam, not a copy. The token protects it: the next
    // ShowBitmap cannot write there before the finish function has run.
    flpWorker->RegisterExecuteFun(MakeExecuteFun<&TEPDNodeData::CBEFunShowBitmap>(this),
                                  MakeFinishFun<&TEPDNodeData::CBEFNFShowBitmap>(this), &fstShowParam, emRunOnce);
    MTShowTimeDiff("ShowBitmap", fu32TimeStamps[0], fu32TimeStamps[1], true);
    return true;
}

// Runs on the worker: power on, choose the mode, keep a preview, convert, plan, send. Exceptions
// end here, so the finish function is still reached. fbLastShowOk starts as false, and each early
// exit therefore counts as a failure unless it sets the flag itself.
void TEPDNodeData::CBEFunShowBitmap(void* lpParam) {
    auto* param = static_cast<_TSHOWBITMAP_PARAM_DATA*>(lpParam);
    fbLastShowOk = false;
    try {
        // A picture sent on request is updated after this job has ended, so the job leaves the
        // power alone. CBEFNFShowBitmap tests the same condition, which keeps on and off in pairs.
        if (fbAutoPMICCtrl && !(param->u32UpdateFlag & EPD_UPDATE_ON_REQUEST))
            PMICCtrl(true, 0);
        uint32_t flags = param->u32UpdateFlag;
        // Connection type 3 gets one-bit pictures whatever was asked for; the requested dither
        // mode counts only for the other types.
        const uint32_t dither = fu32ConnectionType == 3 ? uint32_t(DM_BW_FLOYD_STEINBERG) : param->u32DitherMode;
        uint32_t mode = 0;
        if (fu32ConnectionType == 3 || dither <= DM_BW_ORDERED) {
            flags |= EPD_UPDATE_1BPP;
            mode = param->u32UpdateMode;
            // The controller's default for one-bit pictures is its A2 mode.
            if (mode == kDefaultMode)
                mode = static_cast<uint32_t>(EPDAPIGetDefaultA2Mode(fhEPD));
        } else {
            flags &= ~uint32_t(EPD_UPDATE_1BPP);
            mode = static_cast<uint32_t>(param->u32UpdateMode == kDefaultMode ? EPDAPIGetDefaultClearMode(fhEPD)
                                                                              : EPDAPIGetDefaultUpdateMode(fhEPD));
        }
        const _TEPD_RECT& a = param->stArea;
        // Compared in the panel's own orientation. A work area of 1404 x 1872 with an angle of 90
        // gives PanelWidth 1872 and PanelHeight 1404, so an area of 1872 x 1404 is the full panel
        // and does not set the flag.
        if (!RectEmpty(a) && (a.right - a.left != PanelWidth() || a.bottom - a.top != PanelHeight()))
            flags |= EPD_UPDATE_RECT;
        uint32_t convert = param->u32ConvertFlag;
        if (fbDualSourceDrive)
            convert |= CCF_DSD;
        const int width = static_cast<int>(IMGAPIGetWidth(fhPanelImage));
        const int height = static_cast<int>(IMGAPIGetHeight(fhPanelImage));
        ShowDebugMessageM("EPD_%s:: DitherMode(%d), Image Size(%d x %d)\n\r", fstDriveName.c_str(),
                          static_cast<int>(dither), width, height);
        {
            // A grey panel keeps a grey preview: a third of the bytes, and no widening.
            TProtect lock(&fstCSNodeData);
            // Taken before the conversion, which turns, flips, scales and dithers fhPanelImage in
            // place; afterwards the picture would no longer look as it does on the wall.
            if (param->bPreview) {
                fstPreview.SetPixelFormat(IMGAPIGetPixelFormat(fhPanelImage) == 8 ? pf8bit : pf24bit);
                IMGAPIToBitmap(fhPanelImage, &fstPreview);
            } else {
                fstPreview = TBitmap();
            }
        }
        _TIMAGE_BUFFER_NODE* node = EPDAPIGetImageBufferNode(fhEPD, 0);
        if (node) {
            // A pool of one rotating node: the last picture is overwritten now.
            TProtect lock(&fstCSNodeData);
            // When the pool hands back the very buffer that holds the last picture, there is
            // nothing left to compare with. The pointer is dropped under the lock before the
            // conversion starts, so AppendLastRAWData cannot read a half-written picture.
            if (fpLastRAWData == node->lpData)
                fpLastRAWData = nullptr;
        }
        const uint32_t bytes = ConvertToRAWBuffer(fhPanelImage, convert, dither, node);
        // The working picture is spent: the panel keeps its raw data, not a
        // second copy of a picture it no longer needs.
        IMGAPIReleaseImage(fhPanelImage);
        // The next FillPanelImage writes into this handle, so an empty image must stand ready.
        fhPanelImage = IMGAPICreateImage();
        // The node has to be tested as well as the length: without a node ConvertToRAWBuffer
        // returns the size it would need, which is not zero though nothing was written.
        const bool converted = node && node->lpData && bytes;
        const int pw = static_cast<int>(fstSystemInfo.u32Width), ph = static_cast<int>(fstSystemInfo.u32Height);
        // Area loads take one byte per pixel, in rows of the panel's width.
        const bool byteLayout = converted && !(flags & (EPD_UPDATE_1BPP | EPD_UPDATE_RECT)) && !(convert & CCF_DSD) &&
                                (dither == DM_GRAY_256 || dither == DM_TEST1 || dither == DM_RAW_8) &&
                                uint64_t(bytes) == uint64_t(pw) * uint64_t(ph);
        TPanelUpdate plan;
        {
            TProtect lock(&fstCSNodeData);
            // The old bytes may be compared only if the panel really shows them and both pictures
            // have the same layout and length; otherwise the planner gets null. A 1872 x 1404
            // panel needs exactly 2,628,288 bytes to count as one byte per pixel.
            const bool known = fbShownKnown && byteLayout && fpLastRAWData && converted && fu32LastRAWBytes == bytes;
            plan = PlanPanelUpdate(known ? fpLastRAWData : nullptr, converted ? node->lpData : nullptr, pw, ph,
                                   byteLayout, param->stPartial, param->bWhole, fstGhost);
            // Changed only after the planner has read the old picture through the same pointer.
            fpLastRAWData = converted ? node->lpData : nullptr;
            // Held to the buffer's size, since AppendLastRAWData reads this many bytes from the
            // node.
            fu32LastRAWBytes = converted ? std::min(bytes, node->u32BufferSize) : 0;
            fbShownKnown = false; // until the panel has it
            // A partial update takes the DU mode when its changes have two levels only, else the
            // picture's mode. A whole update marked as clean takes the clear mode in place of the
            // picture's mode.
            plan.u32Mode =
                plan.eKind == ukPartial
                    ? static_cast<uint32_t>(plan.bTwoLevel ? EPDAPIGetDefaultDUMode(fhEPD) : static_cast<int>(mode))
                : plan.bClean ? static_cast<uint32_t>(EPDAPIGetDefaultClearMode(fhEPD))
                              : mode;
            // Stored before anything is sent: MarkUpdateSent writes its time into this copy and
            // UpdateAsPlanned works from it.
            fstLastUpdate = plan;
        }
        // A conversion that wrote nothing would send what the buffer held before.
        if (!converted) {
            ShowDebugMessageM("[%s] EPD_%s:: the conversion gave no data; nothing is sent.\n\r", "ERROR",
                              fstDriveName.c_str());
            // fbLastShowOk and fbShownKnown are both false here, so the picture is reported as
            // failed and the next one has no known picture to be compared with.
            return;
        }
        ShowDebugMessageM("EPD_%s:: %s update, %.2f %% changed, %d rectangle(s), %llu bytes, mode %u%s%s.\n\r",
                          fstDriveName.c_str(), UpdateKindName(plan.eKind), plan.dbChanged * 100,
                          static_cast<int>(plan.stRects.size()), static_cast<unsigned long long>(plan.u64Bytes),
                          plan.u32Mode, plan.stReason.empty() ? "" : ": ", plan.stReason.c_str());
        if (plan.eKind == ukNone) {
            // The panel shows this picture already.
            TProtect lock(&fstCSNodeData);
            // Put back because planning cleared it; left false, the next picture would lose its
            // comparison although the panel has not changed.
            fbShownKnown = true;
            fbLastShowOk = true;
            return;
        }
        bool sent = true;
        if (plan.eKind == ukPartial) {
            TProtect handle(&fstCSHandle);
            // All rectangles are loaded before the first one is updated, so a failed load starts
            // no update at all.
            sent = LoadAreas(node->lpData, plan.stRects);
            // In FW sync mode the wall sends the updates when every panel has its data.
            if (sent && !(flags & EPD_UPDATE_ON_REQUEST)) {
                MarkUpdateSent();
                // The call stands before `&& sent`, so the remaining rectangles are still updated
                // after one of them fails, while the result stays false.
                for (const _TEPD_RECT& r : plan.stRects)
                    sent = EPDAPIUpdateDisplayArea(fhEPD, nullptr, r, static_cast<int>(plan.u32Mode), 0, false,
                                                   false) != 0 &&
                           sent;
            }
        } else {
            _TUPDATE_CMD_PARAM_DATA record{};
            record.lpSystemInfo = &fstSystemInfo;
            record.lpImageData = node->lpData;
            record.u32ImageSize = bytes;
            record.u32UpdateMode = plan.u32Mode;
            record.u32Flags = flags;
            record.lpFreeBuffer = param;
            // The moment the picture's data is in and the update goes (unless the wall sends it later).
            record.fnBeforeFire = {[](void* self, _TUPDATE_CMD_PARAM_DATA* r) {
                                       const bool fire = !(r->u32Flags & EPD_UPDATE_ON_REQUEST);
                                       if (fire)
                                           static_cast<TEPDNodeData*>(self)->MarkUpdateSent();
                                       return fire;
                                   },
                                   this};
            EPDAPIRect2RectData(&record.stUpdateRect, &a);
            TProtect handle(&fstCSHandle);
            EPDAPISendAndUpdate(fhEPD, &record, _TUPDATE_CHECK_FUN{});
        }
        // The send reports nothing itself: a controller that still answers got it.
        int t = 0;
        // After a failed load `sent` is false and the controller is not asked, so the stored
        // temperature stays.
        fbLastShowOk = sent && EPDCmdGetTemperature(fhEPD, &t) > 0;
        if (fbLastShowOk)
            fi32Temperature = t;
        else
            ShowDebugMessageM("[%s] EPD_%s:: the controller does not answer after the picture.\n\r", "ERROR",
                              fstDriveName.c_str());
        TProtect lock(&fstCSNodeData);
        // Only a one-byte-per-pixel picture can serve as the base of a comparison. After any other
        // layout the next picture is planned without one.
        fbShownKnown = fbLastShowOk && byteLayout;
    } catch (...) {
        ShowDebugMessageM("[%s] EPD_%s:: the picture could not be sent.\n\r", "ERROR", fstDriveName.c_str());
    }
}

// Runs after CBEFunShowBitmap. A failing power switch is caught so that the token is given back in
// any case. The release has to come last: from then on a new ShowBitmap may overwrite the
// parameters that lpParam points to.
void* TEPDNodeData::CBEFNFShowBitmap(void* lpParam) {
    try {
        auto* param = static_cast<_TSHOWBITMAP_PARAM_DATA*>(lpParam);
        if (fbAutoPMICCtrl && !(param->u32UpdateFlag & EPD_UPDATE_ON_REQUEST))
            PMICCtrl(false, 0);
    } catch (...) {
        ShowDebugMessageM("[%s] EPD_%s:: the power could not be switched off.\n\r", "ERROR", fstDriveName.c_str());
    }
    CmdTokenRelease();
    return nullptr;
}

// Takes the dither mode from the latest ShowBitmap parameters. Like the function it calls, it
// changes `image` in place and, given no node, only returns a size.
uint32_t TEPDNodeData::MyImageToRAWBuffer(IMGHANDLE image, uint32_t convertFlags, _TIMAGE_BUFFER_NODE* bufferNode) {
    return ConvertToRAWBuffer(image, convertFlags, fstShowParam.u32DitherMode, bufferNode);
}

// Turns, scales, flips and reduces `image` in place, then packs it into the node and returns the
// bytes written. 0 means failure or an unknown dither mode. Without a node the image is still
// changed, but only the size needed is returned.
uint32_t TEPDNodeData::ConvertToRAWBuffer(IMGHANDLE image, uint32_t convertFlags, uint32_t dither,
                                          _TIMAGE_BUFFER_NODE* bufferNode) {
    _TPixelRAWDataFormat format = PRF_8P1BYTE;
    try {
        const bool raw = (convertFlags & CCF_NO_PROCESS) != 0;
        // The part is cut as the wall shows it; a panel hung turned clockwise
        // takes it turned back, processed or not. IMGAPIRotate turns our
        // top-down pictures counter-clockwise.
        if (fi32RotateAngle != 0)
            IMGAPIRotate(image, fi32RotateAngle);
        // Read after the turn, because 90 or 270 degrees swap the two sides.
        const int width = static_cast<int>(IMGAPIGetWidth(image));
        const int height = static_cast<int>(IMGAPIGetHeight(image));
        if (!raw) {
            // With a look-up table, DM_RAW_32 halves both sides. CCF_DSD takes 1872 x 1404 to 936
            // x 2808: the number of pixels stays the same but the rows do not, so an equal byte
            // count does not prove the panel's row layout.
            if (dither == DM_RAW_32 && fstLUTBuffer.u32Size != 0)
                IMGAPIScale(image, width / 2, height / 2);
            else if (convertFlags & CCF_DSD)
                IMGAPIScale(image, width / 2, height * 2);
        }
        // The flips place the picture on a panel mounted turned over: they
        // belong to the panel, processed picture or not.
        if (convertFlags & CCF_FLIP_H)
            IMGAPIFlip(image, 0);
        if (convertFlags & CCF_FLIP_V)
            IMGAPIFlip(image, 1);
        switch (dither) {
        case DM_BW_THRESHOLD:
        case DM_BW_FLOYD_STEINBERG:
        case DM_BW_ORDERED:
            // A processed picture is black and white already: a threshold
            // takes it to one bit without changing a pixel.
            if (raw)
                IMGAPIDitherThreshold(image, 128);
            else
                IMGAPIDitherFloydSteinberg(image);
            format = PRF_8P1BYTE;
            break;
        case DM_BW_LOCAL_THRESHOLD:
            // At byte 255 nearly every picture came out black.
            IMGAPIDitherThreshold(image, 128);
            format = PRF_8P1BYTE;
            break;
        case DM_GRAY_256:
        case DM_TEST1:
            IMGAPIGray(image);
            format = (convertFlags & CCF_LEVELS_DONE) && !(convertFlags & CCF_DSD) ? PRF_1P1BYTE_PLAIN : PRF_1P1BYTE;
            break;
        case DM_RAW_32:
            format = PRF_4BYTE;
            break;
        case DM_RAW_8:
            IMGAPIGray(image);
            format = PRF_1P1BYTE_PLAIN;
            break;
        case DM_RGB565:
            format = PRF_RGB565;
            break;
        default:
            // The caller takes 0 as "no data" and sends nothing.
            return 0;
        }
    } catch (...) {
        return 0;
    }
    // Read again, since the scaling above may have changed it.
    const int width = static_cast<int>(IMGAPIGetWidth(image));
    if (!bufferNode) {
        const uint64_t w = static_cast<uint32_t>(width), h = IMGAPIGetHeight(image);
        // For 1872 x 1404 pixels one bit each takes 1404 * 234 = 328,536 bytes, RGB565 takes
        // 5,256,576 and four bytes per pixel take 10,513,152.
        const uint64_t bytes = format == PRF_8P1BYTE  ? h * (w / 8)
                               : format == PRF_4BYTE  ? 4 * w * h
                               : format == PRF_RGB565 ? 2 * w * h
                                                      : w * h;
        return static_cast<uint32_t>(bytes);
    }
    // A format without a converter writes nothing: no length of an earlier picture may stay.
    bufferNode->u32DataLength = 0;
    // One-bit rows follow the firmware pitch when the width needs padding.
    bufferNode->u32NodeFlags = (format == PRF_8P1BYTE && width % 32 != 0) ? IBN_PAD32 : 0;
    // The picture is turned already.
    _TCONVERT_COTRL_FLAG request{convertFlags, static_cast<_TDitherMode>(dither), 0.0, &fstLUTBuffer};
    TBoundImageAccess access(image);
    FIBitmapToDataBuffer(&access, bufferNode, format, &request);
    return bufferNode->u32DataLength;
}

// Copies under the lock, because the bytes belong to the library's buffer pool and both the worker
// and SetDriveName may let go of them. `out` keeps what it had and gains nothing when there is no
// picture.
void TEPDNodeData::AppendLastRAWData(std::vector<uint8_t>& out) {
    TProtect lock(&fstCSNodeData);
    if (fpLastRAWData)
        out.insert(out.end(), fpLastRAWData, fpLastRAWData + fu32LastRAWBytes);
}

// SetDriveName sets the work area from the controller's information, so a place chosen by the
// caller has to be set after it.
void TEPDNodeData::SetWorkArea(const _TEPD_RECT& rect) {
    // No blank panel picture is made here: every show cuts the panel's picture
    // anew (a blank one is 7.9 MB of zeros for a 1872 x 1404 panel).
    fstWorkArea = rect;
}

void TEPDNodeData::SetRotateAngle(int32_t angle) {
    // Angles such as 45, 360 or -90 become 0. PanelWidth and PanelHeight rely on this when they
    // test the angle with % 180.
    fi32RotateAngle = angle == 90 || angle == 180 || angle == 270 ? angle : 0;
}

// Touches only the flip bits named in `bits`: setting CCF_FLIP_V leaves an earlier CCF_FLIP_H in
// place, and other bits are ignored. ShowBitmap adds fu32NodeFlag to the convert flags of each
// picture.
void TEPDNodeData::SetDefaultFlipMode(uint32_t bits, bool clear) {
    const uint32_t flips = bits & (CCF_FLIP_H | CCF_FLIP_V);
    fu32NodeFlag = EPDNodeFlagSet(fu32NodeFlag, flips, true);
    fu32DefaultFlipMode = EPDNodeFlagSet(fu32DefaultFlipMode, flips, true);
    if (!clear) {
        fu32NodeFlag = EPDNodeFlagSet(fu32NodeFlag, flips, false);
        fu32DefaultFlipMode = EPDNodeFlagSet(fu32DefaultFlipMode, flips, false);
    }
}

// fstLUTBuffer points into flpLUTStream's memory, so the two are always replaced together. Null or
// empty data removes the table, and DM_RAW_32 pictures are then no longer halved.
void TEPDNodeData::SetLUTBuffer(const uint8_t* data, uint32_t size) {
    flpLUTStream.reset();
    fstLUTBuffer = _TLUT_BUFFER_DATA{nullptr, 0};
    if (!data || size == 0)
        return;
    flpLUTStream = std::make_unique<TMemoryStream>();
    flpLUTStream->Write(data, size);
    // The address is taken after the write, as a memory stream may move its block when it grows.
    fstLUTBuffer = _TLUT_BUFFER_DATA{flpLUTStream->Memory(), size};
}

void TEPDNodeData::PMICCtrl(bool on, uint16_t value) {
    if (!fhEPD)
        return;
    TProtect handle(&fstCSHandle);
    EPDAPIPMICControl(fhEPD, on ? 1 : 0, value);
}

// Takes fstCSHandle for this one call, so a caller must not expect several areas in a row to go
// out undisturbed.
bool TEPDNodeData::UpdateDisplayArea(uint32_t mode, bool oneBit, const _TEPD_RECT& area) {
    if (!fhEPD)
        return false;
    _TEPD_RECT converted{};
    EPDAPIRect2RectData(&converted, &area);
    TProtect handle(&fstCSHandle);
    return EPDAPIUpdateDisplayArea(fhEPD, nullptr, converted, static_cast<int>(mode), 0, oneBit, false) != 0;
}

// Writes the rectangles into the controller's image buffer without updating the display. `raw`
// must hold one byte per pixel in rows of the panel's width, and the caller must hold fstCSHandle.
// It stops at the first failed write; bands written before that stay in the controller.
bool TEPDNodeData::LoadAreas(const uint8_t* raw, const std::vector<_TEPD_RECT>& rects) {
    const int pw = static_cast<int>(fstSystemInfo.u32Width);
    std::vector<uint8_t> slice;
    for (const _TEPD_RECT& r : rects) {
        const int w = r.right - r.left, rows = AreaRowsPerCommand(w);
        // Goes down the rectangle in bands of as many rows as one command takes. With 40 rows per
        // command, a rectangle from row 10 to 110 is sent as 40 rows at 10, 40 at 50 and the last
        // 20 at 90.
        for (int y = r.top; y < r.bottom; y += rows) {
            const int n = std::min(rows, r.bottom - y);
            slice.resize(size_t(w) * size_t(n));
            // Packs the band without gaps. On a panel 1872 wide, row 10 from column 64 starts at
            // raw byte 10 * 1872 + 64 = 18,784.
            for (int i = 0; i < n; ++i)
                std::memcpy(slice.data() + size_t(i) * w, raw + size_t(y + i) * pw + r.left, size_t(w));
            if (EPDCmdWriteImageBufferDatas(fhEPD, static_cast<int>(fstSystemInfo.u32ImageBufBase), r.left, y, w, n,
                                            slice.data()) != w * n)
                return false;
        }
    }
    return true;
}

// Carries out the plan that CBEFunShowBitmap stored, so it belongs after that job has loaded its
// data. True when nothing needed updating, or when each update command was accepted.
bool TEPDNodeData::UpdateAsPlanned(uint32_t wholeMode, bool oneBit) {
    TPanelUpdate plan;
    {
        TProtect lock(&fstCSNodeData);
        // `wholeMode` applies only to an ordinary whole update. A clean one keeps its clear mode
        // and a partial one the mode it was planned with. The change goes into the stored plan, so
        // LastUpdate reports the mode really used.
        if (fstLastUpdate.eKind == ukWhole && !fstLastUpdate.bClean)
            fstLastUpdate.u32Mode = wholeMode;
        // Works on a copy, so fstCSNodeData is free before the calls below take fstCSHandle.
        plan = fstLastUpdate;
    }
    if (plan.eKind != ukNone)
        MarkUpdateSent();
    switch (plan.eKind) {
    case ukNone:
        return true;
    case ukPartial: {
        bool ok = true;
        // The update comes before `&& ok`, so one failed rectangle does not hold back the others.
        for (const _TEPD_RECT& r : plan.stRects)
            ok = UpdateDisplayArea(plan.u32Mode, false, r) && ok;
        return ok;
    }
    case ukWhole:
        break;
    }
    return UpdateDisplayArea(
        plan.u32Mode, oneBit,
        _TEPD_RECT{0, 0, static_cast<int32_t>(fstSystemInfo.u32Width), static_cast<int32_t>(fstSystemInfo.u32Height)});
}

TPanelUpdate TEPDNodeData::LastUpdate() {
    TProtect lock(&fstCSNodeData);
    return fstLastUpdate;
}

// Stamps the stored plan with the time in milliseconds since the system clock's epoch. The worker
// calls this with fstCSHandle held, so code that holds fstCSNodeData must not wait for
// fstCSHandle, or two threads could block each other.
void TEPDNodeData::MarkUpdateSent() {
    const double now =
        std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch()).count();
    TProtect lock(&fstCSNodeData);
    fstLastUpdate.dbAtMs = now;
}

// The raw data stays available to AppendLastRAWData; only its use as the base of a comparison
// ends.
void TEPDNodeData::ForgetShown() {
    TProtect lock(&fstCSNodeData);
    fbShownKnown = false;
}

// Holds fstCSHandle for the whole wait, so other calls that take this lock wait as well.
bool TEPDNodeData::WaitForPanelReady(int count) {
    if (!fhEPD)
        return false;
    TProtect handle(&fstCSHandle);
    return EPDAPIWaitForPanelReady(fhEPD, count) != 0;
}

int TEPDNodeData::SetTemperatureValue(int t) {
    if (!fhEPD)
        return 0;
    TProtect handle(&fstCSHandle);
    return EPDCmdSetTemperature(fhEPD, t);
}

// Asks the controller and refreshes the value that Temperature returns without asking. Without a
// handle both become 0.
int32_t TEPDNodeData::GetTemperatureValue() {
    int t = 0;
    if (fhEPD) {
        TProtect handle(&fstCSHandle);
        EPDCmdGetTemperature(fhEPD, &t);
    }
    fi32Temperature = t;
    return t;
}

// The list is emptied first and filled in index order, up to the first record that cannot be read.
// The result is the library's own count, not the number of lines added.
int TEPDNodeData::APIGetAllUpdateModeToTString(TStrings* list) {
    if (!list)
        return 0;
    list->Clear();
    const int n = EPDAPIGetUpdateModeNo(fhEPD);
    for (int i = 0; i < n; ++i) {
        _TUPDATE_MODE_DATA record{};
        if (EPDAPIGetNthUpdateModeData(fhEPD, &record, sizeof(record), i) <= 0)
            break;
        // The length is bounded by the field, so a description that fills it without a closing
        // zero does not run on into the next field.
        list->Add(std::string(record.szDescription, strnlen(record.szDescription, sizeof(record.szDescription))));
    }
    return n;
}

// Looks up the position by name and then reads the mode value stored there; the two numbers need
// not be equal. An empty, unknown or unreadable name gives kDefaultMode, which a picture's
// parameters take as the controller's default.
uint32_t TEPDNodeData::APIGetUpdateMode(const std::string& name) {
    const int index = name.empty() ? -1 : EPDAPIGetIndexOfUpdateModeDataByName(fhEPD, name.c_str());
    _TUPDATE_MODE_DATA record{};
    if (index == -1 || EPDAPIGetNthUpdateModeData(fhEPD, &record, sizeof(record), index) < 1)
        return kDefaultMode;
    return static_cast<uint32_t>(record.iModeValue);
}

int TEPDNodeData::APIGetIndexOfUpdateMode(int value) {
    return EPDAPIGetIndexOfUpdateModeData(fhEPD, value, 0, "");
}

int TEPDNodeData::APIGetDefaultClearMode() {
    return EPDAPIGetDefaultClearMode(fhEPD);
}

int TEPDNodeData::APIGetDefaultA2Mode() {
    return EPDAPIGetDefaultA2Mode(fhEPD);
}

void TEPDNodeData::DumpEPDInfo(TStrings* lines) {
    if (!lines)
        return;
    char text[256];
    // Text beyond 255 characters is cut off. A panel without an id is printed as -1, since
    // kNoPanelId is cast to a signed number.
    snprintf(text, sizeof(text), "Panel info - Id(%2d), A2Mode(%02d), LT(%4d, %4d) WH(%4d, %4d) - %s",
             static_cast<int32_t>(fu32PanelId), APIGetDefaultA2Mode(), fstWorkArea.left, fstWorkArea.top, WorkWidth(),
             WorkHeight(), fstDriveName.c_str());
    lines->Add(text);
}

// Holds the preview's lock while drawing, so the worker cannot replace the bitmap in between. With
// originX 1872, a work area from 1872 to 3744 is drawn from 0 to 1872.
void TEPDNodeData::UIDrawEPD(TBitmap* target, int originX, int originY) {
    if (!target)
        return;
    TProtect lock(&fstCSNodeData);
    ShowDebugMessageM("UIDrawEPD :: Id(%d), LT(%d, %d), RB(%d, %d), Src WH(%d, %d).\n\r",
                      static_cast<int32_t>(fu32PanelId), fstWorkArea.left, fstWorkArea.top, fstWorkArea.right,
                      fstWorkArea.bottom, fstPreview.Width(), fstPreview.Height());
    const _TEPD_RECT at{fstWorkArea.left - originX, fstWorkArea.top - originY, fstWorkArea.right - originX,
                        fstWorkArea.bottom - originY};
    // The preview was taken before the panel's turn, so it is measured by the work area and not by
    // PanelWidth and PanelHeight.
    LibCopyRect(target, at, fstPreview, _TEPD_RECT{0, 0, WorkWidth(), WorkHeight()});
    _TEPD_RECT frame = at;
    // Without a work area there is no place to frame, so the one known to the library is used.
    if (RectEmpty(frame)) {
        _TEPD_RECT area{};
        EPDAPIGetWorkArea(fhEPD, &area);
        EPDAPIRectData2Rect(&frame, &area);
    }
    UIDrawRoundRect(target, frame, static_cast<int>(fu32FrameInset), 0x00FF0000);
}

// Changes only the preview; nothing goes to the panel.
void TEPDNodeData::UIClearImageBuffer(bool white) {
    TProtect lock(&fstCSNodeData);
    // The worker may have left a grey or empty preview, while the clearing is done in 24 bits.
    fstPreview.SetPixelFormat(pf24bit);
    // Keeps the present memory when the size already fits. A work area with swapped edges counts
    // as 0 instead of a negative size.
    if (fstPreview.Width() != WorkWidth() || fstPreview.Height() != WorkHeight())
        fstPreview.SetSize(std::max(WorkWidth(), 0), std::max(WorkHeight(), 0));
    LibClearCanvas(&fstPreview, white ? 0x00FFFFFF : 0);
}

// Hands out a copy made under the lock, so the caller can draw it while the worker replaces the
// original.
void TEPDNodeData::CopyPreview(TBitmap& out) {
    TProtect lock(&fstCSNodeData);
    out.Assign(fstPreview);
}

// Returns the changed word and leaves `word` itself alone. With word 6 and bits 2, clearing gives
// 4; with word 4 and bits 2, setting gives 6.
uint32_t TEPDNodeData::EPDNodeFlagSet(uint32_t word, uint32_t bits, bool clear) {
    return clear ? (word & ~bits) : (word | bits);
}

// Asks for all of the bits, where EPDNodeFlagIsFit is content with one: word 4 against bits 6 is
// no match but a fit. With bits 0 this one is true and the other false.
bool TEPDNodeData::EPDNodeFlagIsMatch(uint32_t word, uint32_t bits) {
    return (word & bits) == bits;
}

bool TEPDNodeData::EPDNodeFlagIsFit(uint32_t word, uint32_t bits) {
    return (word & bits) != 0;
}

// Both texts are written only after a full read, so a failed or throwing read leaves the caller's
// strings as they were.
bool ReadVersionBlock(EPDHANDLE handle, std::string& fw, std::string& lut) {
    uint8_t block[512] = {};
    try {
        if (EPDAPIReadFlash(handle, 0, block, 512) != 512)
            return false;
    } catch (...) {
        return false;
    }
    // Closes the two 16-byte fields at 288 and 304 before they are read as C strings. Without
    // this, a version that fills its field would run on into the bytes behind it.
    block[303] = 0;
    block[319] = 0;
    fw = reinterpret_cast<const char*>(block + 288);
    lut = reinterpret_cast<const char*>(block + 304);
    return true;
}

} // namespace panora
