// Handles and the frame of the exported interface: creation and release,
// system information and size, work area, rectangles, device changes, the
// raw commands and the port exports.
#include "vellin/engine/Protocolcmds.h"
#include "vellin/transport/Epddeviceioapis.h"

#include "sim/Registry.h"
#include "vellin/api/Virtualpanels.h"
#include "vellin/image/Libimage.h"

#include "common/Mytools.h"
#include "platform/Devices.h"
#include "platform/Platform.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

namespace {

// The count rises in VellinCreate once the engine exists and falls in VellinRelease; the release
// that brings it to zero also frees what LibImage shares between handles.
std::mutex gHandleCountMutex; // guards giLiveHandles
int giLiveHandles = 0;

// Keeps the low 32 bits of a pointer to suit the %08X of the log lines. Two 64-bit addresses can
// print alike, so the result is for reading, not for finding a handle again.
uint32_t low32(const void* p) {
    return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p));
}

// The first three fields print as numbers and the eight bytes in memory order. The text takes 38
// characters and its terminator, well inside the 64.
std::string guidText(const GUID& g) {
    char text[64];
    snprintf(text, sizeof(text), "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", g.Data1, g.Data2, g.Data3,
             g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
    return text;
}

// A null buffer asks for the size, so a host can call twice: once to learn it, once to copy.
// Otherwise the smaller of the two sizes is copied and returned; a u32Size of 16 gets the first 16
// bytes and the answer 16.
int copySystemInfo(const _TRSP_EPD_SYSTEM_INFO_DATA& info, void* lpBuffer, unsigned u32Size) {
    if (!lpBuffer)
        return static_cast<int>(sizeof(info));
    const unsigned n = u32Size < sizeof(info) ? u32Size : sizeof(info);
    std::memcpy(lpBuffer, &info, n);
    return static_cast<int>(n);
}

} // namespace

void AttachVirtualPanelsOnce() {
    static std::once_flag once;
    // The exception is caught inside the lambda, so call_once counts a failed attempt as done: a
    // broken file is tried once and not again at the next handle.
    std::call_once(once, [] {
        try {
            sim::Registry::instance().attachFromFile(platform::configFile("VirtualPanels.ini"));
        } catch (...) {
            // A broken wall file must not keep a host from making handles.
        }
    });
}

EPDHANDLE VellinCreate(int iBufferCount) {
    // Nothing may escape to the host: a handle that cannot be made is none,
    // and the count only holds handles that exist.
    TProtocolCmd* engine = nullptr;
    try {
        AttachVirtualPanelsOnce();
        engine = new TProtocolCmd(iBufferCount);
    } catch (...) {
        ShowDebugMessageM("[ERROR] (%s:%d):: the handle could not be made.\n\r", "VellinCreate", __LINE__);
        return nullptr;
    }
    // Set before the handle is given out, so no host call can meet the engine without its image
    // function.
    engine->fnProcessBitmap = ProcessBitmap;
    int count = 0;
    {
        // The new count is copied under the lock, so the log line below shows this call's own
        // number even when another thread makes a handle at the same time.
        std::lock_guard<std::mutex> guard(gHandleCountMutex);
        count = ++giLiveHandles;
    }
    ShowDebugMessageM("(%s:%d):: lpProtocolCmd(%08X), BufferNo(%08X), CreatePortNo(%d)\n\r", "VellinCreate", __LINE__,
                      low32(engine), static_cast<uint32_t>(iBufferCount), count);
    return engine;
}

// Works in a fixed order: wait for the engine to fall quiet, delete it, lower the count, and free
// the shared image state with the last handle. The wait has no time limit, so whoever took the
// idle flag must give it back through ReleaseIdle.
int VellinRelease(EPDHANDLE hEPD) {
    ShowDebugMessageM("(%s:%d):: EPDHandle(%08X)\n\r", "VellinRelease", __LINE__, low32(hEPD));
    if (TProtocolCmd* engine = EngineOf(hEPD)) {
        ShowDebugMessageM("(%s:%d):: EPDHandle(%08X),IsUpdateDone (%08X)\n\r", "VellinRelease", __LINE__, low32(hEPD),
                          engine->IsIdle() ? 1u : 0u);
        // Queued update work finishes first; a forked update holds the idle flag.
        while (engine->flpWorker->QueueLength() > 0 || !engine->IsIdle())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ShowDebugMessageM("(%s:%d):: EPDHandle(%08X), Done\n\r", "VellinRelease", __LINE__, low32(hEPD));
        // The destructor ends the worker, closes the port and frees the image buffers, so it comes
        // only after the wait has seen an empty queue and a free idle flag.
        delete engine;
    }
    int count = 0;
    {
        std::lock_guard<std::mutex> guard(gHandleCountMutex);
        // Keeps the count from going below zero; such a call also returns before the shared image
        // state is touched.
        if (giLiveHandles == 0)
            return 0;
        count = --giLiveHandles;
    }
    ShowDebugMessageM("(%s:%d):: EPDHandle(%08X), CreatePortNo(%d)\n\r", "VellinRelease", __LINE__, low32(hEPD), count);
    // With two handles live the first release gets 1 here and leaves the shared state alone; the
    // second gets 0 and frees it.
    if (count == 0)
        LibImageFreeShared();
    return 0;
}

void VellinSetMessagePump(void (*lpfnPump)(void)) {
    platform::setMessagePump(lpfnPump);
}

// A null function removes the sink. Otherwise each platform notice is turned into an event code
// and a broadcast header, the codes being the two that EPDAPIChangeDevices tests for.
void VellinSetDeviceNotice(void (*lpfnNotice)(int iEvent, const void* lpHeader)) {
    try {
        if (!lpfnNotice) {
            platform::setDeviceNoticeSink(nullptr);
            return;
        }
        platform::setDeviceNoticeSink([lpfnNotice](const platform::DeviceNotice& notice) {
            // The header lives only until the host's function returns; a host that needs it later
            // must copy it.
            const std::vector<uint8_t> header = platform::makeDeviceBroadcast(notice.path);
            lpfnNotice(
                static_cast<int>(notice.arrived ? platform::DBT_DEVICEARRIVAL : platform::DBT_DEVICEREMOVECOMPLETE),
                header.data());
        });
    } catch (...) {
    }
}

// The host sees either a positive count or -1: a file that attaches nothing is reported like one
// that fails.
int VellinAttachVirtualPanels(const char* lpszFileName) {
    if (!lpszFileName)
        return -1;
    try {
        // The default file goes first, so its panels come before the ones named here and a later
        // VellinCreate does not add them afterwards.
        AttachVirtualPanelsOnce();
        const int count = sim::Registry::instance().attachFromFile(lpszFileName);
        return count > 0 ? count : -1;
    } catch (...) {
        return -1;
    }
}

// Returns the full length of the path even when the buffer is too small, so a result of u32Size or
// more means the text was cut. A 40-character path in a buffer of 16 leaves 15 characters and the
// terminator, and returns 40.
int VellinGetDevicePath(EPDHANDLE hEPD, char* lpBuffer, unsigned u32Size) {
    TProtocolCmd* engine = EngineOf(hEPD);
    if (!engine || !lpBuffer || u32Size == 0)
        return 0;
    // From here on each return of 0 leaves the host an empty string instead of old bytes.
    lpBuffer[0] = 0;
    try {
        std::string path;
        TCommandLock lock(*engine);
        const HANDLE handle = engine->fstPort.GetSystemHandle();
        if (handle == INVALID_HANDLE_VALUE)
            return 0;
        if (TWinUSBDevices::ListExists()) {
            // The node belongs to the list, so its path is taken into a string of our own while
            // the list is locked; a removal could otherwise take the node away.
            TWinUSBDevices::LockList();
            if (TWinUSBDeviceNode* node = TWinUSBDevices::NodeByHandle(handle))
                path = node->DevicePath();
            TWinUSBDevices::UnlockList();
        }
        // Reached without a path when there is no list or no node has this handle; the path is
        // then built from the port's device name.
        if (path.empty() && !engine->fstPort.DeviceName().empty())
            path = "\\\\.\\" + engine->fstPort.DeviceName();
        const size_t n = std::min<size_t>(path.size(), u32Size - 1);
        std::memcpy(lpBuffer, path.data(), n);
        lpBuffer[n] = 0;
        return static_cast<int>(path.size());
    } catch (...) {
        return 0;
    }
}

// Any nonzero iEnable switches the check on. The new state is returned, so 0 means either switched
// off or no engine.
int EPDFunCRCCheck(EPDHANDLE hEPD, int iEnable) {
    TProtocolCmd* engine = EngineOf(hEPD);
    if (!engine)
        return 0;
    engine->fbCRCCheck = iEnable != 0;
    return engine->fbCRCCheck ? 1 : 0;
}

uint32_t EPDFunGetLastCRCValue(EPDHANDLE hEPD) {
    TProtocolCmd* engine = EngineOf(hEPD);
    return engine ? engine->fu32LastCRC.load() : 0;
}

int EPDAPIGetSystemInfoData(EPDHANDLE hEPD, void* lpBuffer, unsigned u32Size) {
    TProtocolCmd* engine = EngineOf(hEPD);
    return engine ? copySystemInfo(engine->fstSystemInfo, lpBuffer, u32Size) : 0;
}

// ApplySystemInfo sets both records alike, but a new scan or a lost controller clears only
// fstSystemInfo. This one keeps the last accepted panel.
int EPDAPIGetOriginalSystemInfoData(EPDHANDLE hEPD, void* lpBuffer, unsigned u32Size) {
    TProtocolCmd* engine = EngineOf(hEPD);
    return engine ? copySystemInfo(engine->fstOriginalSystemInfo, lpBuffer, u32Size) : 0;
}

int EPDAPIGetPanelWidth(EPDHANDLE hEPD) {
    TProtocolCmd* engine = EngineOf(hEPD);
    return engine ? engine->Width() : 0;
}

int EPDAPIGetPanelHeight(EPDHANDLE hEPD) {
    TProtocolCmd* engine = EngineOf(hEPD);
    return engine ? engine->Height() : 0;
}

// The area is the whole panel as ApplySystemInfo set it. With a null lpRect the call only tells
// whether the handle has an engine.
int EPDAPIGetWorkArea(EPDHANDLE hEPD, _TEPD_RECT* lpRect) {
    TProtocolCmd* engine = EngineOf(hEPD);
    if (!engine)
        return 0;
    if (lpRect)
        *lpRect = engine->fstWorkArea;
    return 1;
}

int EPDAPIRect2RectData(_TEPD_RECT* lpDst, const _TEPD_RECT* lpSrc) {
    if (!lpDst || !lpSrc)
        return 0;
    *lpDst = *lpSrc;
    return 1;
}

// Both sides are the same type, so one copy serves both directions.
int EPDAPIRectData2Rect(_TEPD_RECT* lpDst, const _TEPD_RECT* lpSrc) {
    return EPDAPIRect2RectData(lpDst, lpSrc);
}

// No network controllers exist.
int EPDAPINetGetDeviceNo(void*) {
    return 0;
}
int EPDAPINetGetDeviceData(void*, void*) {
    return 0;
}
int EPDAPINetGetDeviceIPAddress(void*, void*, void*, void*) {
    return 0;
}

// The return value is 0 in all cases; the outcome goes through lpOut: 1 for an arrival, 2 for a
// removal, 0 for anything else.
int EPDAPIChangeDevices(int iEvent, const void* lpHeader, int* lpOut) {
    int out = 0;
    auto* header = static_cast<const platform::DEV_BROADCAST_DEVICEINTERFACE_W*>(lpHeader);
    // The type is tested before the path and GUID are read, since other kinds of broadcast share
    // only the leading fields and have a different layout after them.
    if (header && header->dbcc_devicetype == platform::DBT_DEVTYP_DEVICEINTERFACE) {
        const std::string path = platform::broadcastPath(header);
        const std::string guid = guidText(header->dbcc_classguid);
        if (iEvent == static_cast<int>(platform::DBT_DEVICEARRIVAL)) {
            ShowDebugMessageM("Got WinUSB device insertion (%s, %s)", guid.c_str(), path.c_str());
            if (TWinUSBDevices::ListExists())
                TWinUSBDevices::DeviceArrived(path);
            // Tells which event was recognised, not whether a device list took it; the same holds
            // for the 2 below.
            out = 1;
        } else if (iEvent == static_cast<int>(platform::DBT_DEVICEREMOVECOMPLETE)) {
            ShowDebugMessageM("Got WinUSB device remove (%s, %s)", guid.c_str(), path.c_str());
            if (TWinUSBDevices::ListExists())
                TWinUSBDevices::DeviceRemoved(path);
            out = 2;
        }
    }
    if (lpOut)
        *lpOut = out;
    return 0;
}

int EPDAPIGetDriveSystemInfoData(EPDHANDLE hEPD, void* lpBuffer, unsigned u32Size, const char* lpszName) {
    TProtocolCmd* engine = EngineOf(hEPD);
    return engine ? engine->GetDriveSystemInfoData(lpBuffer, u32Size, lpszName) : 0;
}

// No size is passed, so lpBuffer must hold kSystemInfoReplySize bytes. They stay in the
// controller's byte order, unlike the record from EPDAPIGetSystemInfoData.
int EPDCmdGetSystemInfoData(EPDHANDLE hEPD, void* lpBuffer) {
    TProtocolCmd* engine = EngineOf(hEPD);
    return engine && lpBuffer ? engine->CmdGetSystemInfoData(lpBuffer) : 0;
}

// lpCDB must point to 16 readable bytes, because StageRawCommand copies that many whatever the
// command needs.
int EPDSendBulkCmdData(EPDHANDLE hEPD, const uint8_t* lpCDB) {
    TProtocolCmd* engine = EngineOf(hEPD);
    if (!engine || !lpCDB)
        return 0;
    // Staging writes the engine's one command block, so the lock spans staging and sending;
    // another thread could otherwise replace the block in between.
    TCommandLock lock(*engine);
    return engine->SendCommand(engine->StageRawCommand(lpCDB, 0, false), 0);
}

int EPDSendBulkOutData(EPDHANDLE hEPD, const uint8_t* lpCDB, const void* lpData, int iLength) {
    TProtocolCmd* engine = EngineOf(hEPD);
    if (!engine || !lpCDB)
        return 0;
    // The clamped length is used for the copy, the command block and the transfer alike, so the
    // three agree even when the host asks for too much or a negative count.
    const int length = iLength < 0 ? 0 : (iLength > int(kDataBufferSize) ? int(kDataBufferSize) : iLength);
    TCommandLock lock(*engine);
    // The bytes wait in the shared buffer until OnFill hands them to the port during SendCommand,
    // hence the lock taken first.
    if (lpData && length > 0)
        std::memcpy(engine->fu8DataBuffer.data(), lpData, static_cast<size_t>(length));
    return engine->SendCommand(engine->StageRawCommand(lpCDB, length, false), length);
}

int EPDSendBulkInData(EPDHANDLE hEPD, const uint8_t* lpCDB, void* lpData, int iLength) {
    TProtocolCmd* engine = EngineOf(hEPD);
    if (!engine || !lpCDB)
        return 0;
    const int length = iLength < 0 ? 0 : (iLength > int(kDataBufferSize) ? int(kDataBufferSize) : iLength);
    TCommandLock lock(*engine);
    // OnCompletion leaves the reply in the shared buffer, so the copy below must run before the
    // lock is given up. The result is the count of bytes that arrived, or -1.
    const int result = engine->SendCommand(engine->StageRawCommand(lpCDB, length, true), length);
    if (lpData && length > 0)
        std::memcpy(lpData, engine->fu8DataBuffer.data(), static_cast<size_t>(length));
    return result;
}

// Answers 0 both for a busy engine and for no engine, so a host that polls for 1 needs a valid
// handle.
int EPDAPICheckExecuteIsFinished(EPDHANDLE hEPD) {
    TProtocolCmd* engine = EngineOf(hEPD);
    return engine && engine->IsIdle() ? 1 : 0;
}

int EPDAPICheckPortIsReady(EPDHANDLE hEPD) {
    TProtocolCmd* engine = EngineOf(hEPD);
    if (!engine)
        return 0;
    TCommandLock lock(*engine);
    return engine->fstPort.IsPortOpen() ? 1 : 0;
}

// Nonzero iFirst asks for node 0, zero for the next in the rotation. The node stays the engine's
// and is gone once the pool is rebuilt for a panel or the handle is released.
_TIMAGE_BUFFER_NODE* EPDAPIGetImageBufferNode(EPDHANDLE hEPD, int iFirst) {
    TProtocolCmd* engine = EngineOf(hEPD);
    return engine ? engine->GetImageBufferNode(iFirst != 0) : nullptr;
}

int EPDAPIScanDriverList(EPDHANDLE hEPD, char* lpBuffer, unsigned u32Size) {
    TProtocolCmd* engine = EngineOf(hEPD);
    return engine ? engine->ScanDriverList(lpBuffer, u32Size) : 0;
}

// Makes no port; it only tells whether the handle has an engine.
int EPDAPIRBCCreatePort(EPDHANDLE hEPD) {
    return EngineOf(hEPD) ? 1 : 0;
}

int EPDAPIRBCGotPort(EPDHANDLE hEPD) {
    TProtocolCmd* engine = EngineOf(hEPD);
    if (!engine)
        return 0;
    TCommandLock lock(*engine);
    return engine->fstPort.GetSystemHandle() != INVALID_HANDLE_VALUE ? 1 : 0;
}

// Without an engine the answer is INVALID_HANDLE_VALUE, not null, so a host has one value to test.
// The handle still belongs to the engine's port, which the destructor closes.
void* EPDAPIGetDeviceSystemHandle(EPDHANDLE hEPD) {
    TProtocolCmd* engine = EngineOf(hEPD);
    if (!engine)
        return INVALID_HANDLE_VALUE;
    TCommandLock lock(*engine);
    return engine->fstPort.GetSystemHandle();
}
