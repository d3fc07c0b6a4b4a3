/*
 * Keeps one process-wide list of USB controller nodes and routes device I/O through it. The first
 * TWinUSBDevices instance makes the lock and the list and the last one takes them down, so code
 * outside the class asks ListExists() before it takes the lock. A scan rebuilds the list from the
 * platform's device enumeration, while arrival and removal change single nodes. An exchange looks
 * up its node under the list lock, holds it by a shared pointer and runs after the lock is
 * released. A client without an engine starts with EPDIoAPIInitial() and ends with
 * EPDIoAPIRelease().
 */
#include "vellin/transport/Epddeviceioapis.h"

#include "common/Mytools.h"
#include "platform/Devices.h"
#include "vellin/api/Vellinapis.h"
#include "vellin/api/Virtualpanels.h"

#include <strings.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <vector>

namespace {

CRITICAL_SECTION gstCSDeviceList; // guards the node list
// Atomic because ListExists() reads it without taking a lock.
std::atomic<uint32_t> gu32InstanceCount{0};
// The first instance made. When it goes while others remain, this becomes null and no other
// instance takes its place.
TWinUSBDevices* glpDefaultInstance = nullptr;
// Set by the first instance only; the GUID text given to later instances is ignored while the list
// lives.
std::string gstInterfaceGUID;
// Plain pointers, not static owners: a host that exits with a handle still
// open must not have its devices closed while the platform is torn down.
// Shared: an exchange keeps its node alive when the node leaves the list.
std::vector<std::shared_ptr<TWinUSBDeviceNode>>* glpNodeList = nullptr;
// Set to 0 at the start of a scan and then to the error that ended it. ERROR_NO_MORE_ITEMS is the
// normal end of an enumeration, not a fault.
DWORD gu32ListLastError = 0;
// The instance that EPDIoAPIInitial made for a client without an engine.
TWinUSBDevices* glpClientInstance = nullptr;
std::mutex gInstanceMutex; // guards the count while the list lock itself is made or deleted

const char* const kDefaultGUID = "{F0CFF988-E528-4B4A-8CE8-2F70DA273649}";

// Fits pointers and handles to the log's %08X fields. On a 64-bit system the upper half is lost,
// so the result is for log lines only.
uint32_t low32(const void* p) {
    return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p));
}

// The caller holds the list lock. Clearing drops only the list's own references, so a node in the
// middle of an exchange lives until that exchange lets go of it.
void FreeAllDevices() {
    if (glpNodeList)
        glpNodeList->clear();
}

// The error code is read first, before building the text or logging can replace it.
void logStepFailure(const char* step) {
    gu32ListLastError = GetLastError();
    std::string text = std::string(step) + " fail. (" + DecodeErrorToString(gu32ListLastError, false) + ")";
    ShowDebugMessageM("%s.\n\r", text.c_str());
}

} // namespace

// The lock must exist before LockList() can be used, and the count rises last, so ListExists()
// stays false until both the lock and the list are ready. The mutex keeps two threads from both
// acting as the first instance.
TWinUSBDevices::TWinUSBDevices(const std::string& guidText) {
    std::lock_guard<std::mutex> guard(gInstanceMutex);
    if (gu32InstanceCount == 0) {
        InitializeCriticalSection(&gstCSDeviceList);
        glpDefaultInstance = this;
        MyWinUSBInitial();
        glpNodeList = new std::vector<std::shared_ptr<TWinUSBDeviceNode>>();
        gstInterfaceGUID = guidText.empty() ? kDefaultGUID : guidText;
    }
    LockList();
    ++gu32InstanceCount;
    UnlockList();
}

TWinUSBDevices::~TWinUSBDevices() {
    std::lock_guard<std::mutex> guard(gInstanceMutex);
    LockList();
    // Decided under both locks. The list is freed while its lock is held, but the lock itself can
    // only be deleted after UnlockList(), hence the second test below.
    const bool last = --gu32InstanceCount == 0;
    if (last) {
        FreeAllDevices();
        delete glpNodeList;
        glpNodeList = nullptr;
    }
    UnlockList();
    if (last) {
        MyWinUSBRelease();
        glpDefaultInstance = nullptr;
        DeleteCriticalSection(&gstCSDeviceList);
    } else if (glpDefaultInstance == this) {
        glpDefaultInstance = nullptr; // never hand out an instance that is gone
    }
}

void TWinUSBDevices::LockList() {
    MTProtectStart(&gstCSDeviceList);
}

void TWinUSBDevices::UnlockList() {
    MTProtectEnd(&gstCSDeviceList);
}

TWinUSBDevices* TWinUSBDevices::DefaultInstance() {
    return glpDefaultInstance;
}

bool TWinUSBDevices::ListExists() {
    return gu32InstanceCount > 0;
}

DWORD TWinUSBDevices::ListLastError() {
    return gu32ListLastError;
}

// Takes no lock itself. A caller that goes on to use an index must hold the list lock across both
// calls, or a removal in between shifts the nodes.
int TWinUSBDevices::NodeCount() {
    return glpNodeList ? static_cast<int>(glpNodeList->size()) : 0;
}

TWinUSBDeviceNode* TWinUSBDevices::NodeAt(int index) {
    if (index < 0 || index >= NodeCount())
        return nullptr;
    return (*glpNodeList)[static_cast<size_t>(index)].get();
}

// Compares addresses without looking inside the given node, so a pointer whose node is already
// gone can be passed in. The caller holds the list lock.
bool TWinUSBDevices::IsLiveNode(const TWinUSBDeviceNode* node) {
    if (!node || !glpNodeList)
        return false;
    return std::any_of(glpNodeList->begin(), glpNodeList->end(),
                       [node](const std::shared_ptr<TWinUSBDeviceNode>& n) { return n.get() == node; });
}

// Finds the node by serial instead of by address, so a caller can keep a number across removals
// and rescans. It gets INVALID_HANDLE_VALUE once no listed node carries that serial. Serial 0 is
// what SerialOfName() returns for "no node" and is refused at once.
HANDLE TWinUSBDevices::LiveNodeHandle(uint64_t u64Serial) {
    if (u64Serial == 0 || !ListExists())
        return INVALID_HANDLE_VALUE;
    HANDLE handle = INVALID_HANDLE_VALUE;
    LockList();
    for (int i = 0, n = NodeCount(); i < n; ++i)
        if (NodeAt(i)->Serial() == u64Serial)
            handle = NodeAt(i)->FileHandle();
    UnlockList();
    return handle;
}

uint64_t TWinUSBDevices::SerialOfName(const std::string& name) {
    if (!ListExists())
        return 0;
    LockList();
    TWinUSBDeviceNode* node = NodeByName(name);
    const uint64_t serial = node ? node->Serial() : 0;
    UnlockList();
    return serial;
}

// An empty name means the first node. The caller holds the list lock, as the returned pointer is
// good only while the node stays listed.
TWinUSBDeviceNode* TWinUSBDevices::NodeByName(const std::string& name) {
    const int count = NodeCount();
    if (name.empty())
        return count > 0 ? NodeAt(0) : nullptr;
    if (name.size() == 2 || name.size() == 6) {
        // The character before the last one is the index, so "1:" and "\\.\1:" both give 1. The
        // character after '9' is ':', which gives 10. A value outside the list, such as 'E' with
        // 21 when there are fewer nodes, falls through to the comparison with the device paths.
        const int index = name[name.size() - 2] - '0';
        if (index >= 0 && index < count)
            return NodeAt(index);
    }
    for (int i = 0; i < count; ++i)
        if (strcasecmp(NodeAt(i)->DevicePath().c_str(), name.c_str()) == 0)
            return NodeAt(i);
    return nullptr;
}

TWinUSBDeviceNode* TWinUSBDevices::NodeByHandle(HANDLE hDevice) {
    for (int i = 0, n = NodeCount(); i < n; ++i) {
        HANDLE file = NodeAt(i)->FileHandle();
        // Closed nodes are skipped first. INVALID_HANDLE_VALUE then acts as a wildcard for the
        // first open node and cannot match a closed one by accident.
        if (file == INVALID_HANDLE_VALUE)
            continue;
        if (hDevice == INVALID_HANDLE_VALUE || file == hDevice)
            return NodeAt(i);
    }
    return nullptr;
}

// Throws the old nodes away and builds new ones, so node pointers taken before a scan must not be
// used after it. The optional list receives one "index:path" entry for each interface found.
void TWinUSBDevices::ScanWinUSBDevices(TStrings* list) {
    gu32ListLastError = 0;
    if (list)
        list->Clear();
    if (!ListExists())
        return;
    LockList();
    FreeAllDevices();
    UnlockList();
    try {
        GUID guid{};
        GuidFromString(gstInterfaceGUID.c_str(), &guid);
        HDEVINFO set = SetupDiGetClassDevsA(&guid, nullptr, nullptr, DIGCF_DEVICEINTERFACE | DIGCF_PRESENT);
        if (set == INVALID_HANDLE_VALUE) {
            gu32ListLastError = GetLastError();
            return;
        }
        std::vector<uint8_t> buffer;
        // Has no end condition of its own: the enumeration running out makes a step fail, and
        // logStepFailure() keeps the code that is tested after the loop.
        for (DWORD index = 0;; ++index) {
            SP_DEVINFO_DATA info{};
            info.cbSize = sizeof(info);
            if (!SetupDiEnumDeviceInfo(set, index, &info)) {
                logStepFailure("SetupDiEnumDeviceInfo");
                break;
            }
            SP_DEVICE_INTERFACE_DATA interfaceData{};
            interfaceData.cbSize = sizeof(interfaceData);
            if (!SetupDiEnumDeviceInterfaces(set, nullptr, &guid, index, &interfaceData)) {
                logStepFailure("SetupDiEnumDeviceInterfaces");
                break;
            }
            DWORD required = 0;
            // This first call passes no buffer and is expected to fail; it is made only to learn
            // the needed size. The second call fills the buffer.
            SetupDiGetDeviceInterfaceDetailA(set, &interfaceData, nullptr, 0, &required, nullptr);
            if (required == 0) {
                logStepFailure("SetupDiGetDeviceInterfaceDetail 1");
                break;
            }
            // Rounds up to whole 4-byte units, so 101 becomes 104, and zeroes the buffer.
            buffer.assign((required + 3) / 4 * 4, 0);
            ShowDebugMessageM("Buffer Size (%d), (%d), Got Size (%d).\n\r",
                              static_cast<int>(sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A)),
                              static_cast<int>(sizeof(SP_DEVINFO_DATA)), static_cast<int>(required));
            auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_A*>(buffer.data());
            // The platform wants the size of the fixed structure here, not that of the buffer,
            // which goes in as a separate argument.
            detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A);
            if (!SetupDiGetDeviceInterfaceDetailA(set, &interfaceData, detail, static_cast<DWORD>(buffer.size()),
                                                  &required, nullptr)) {
                logStepFailure("SetupDiGetDeviceInterfaceDetail 2");
                break;
            }
            const std::string path(detail->DevicePath);
            LockList();
            // Whatever adding the node throws is swallowed here, so that UnlockList() below is
            // reached and the scan goes on with the next device.
            try {
                if (list) {
                    // Index 10 and up are named by the characters after '9',
                    // which the name rules map back to the same index.
                    std::string entry(1, DeviceIndexChar(NodeCount()));
                    list->Add(entry + ":" + path);
                }
                // The node is made with the lock held, so the index character written above is
                // still the position it gets.
                if (!NodeByName(path))
                    glpNodeList->push_back(std::make_shared<TWinUSBDeviceNode>(path));
            } catch (...) {
            }
            UnlockList();
        }
        SetupDiDestroyDeviceInfoList(set);
        if (gu32ListLastError == ERROR_NO_MORE_ITEMS)
            ShowDebugMessageM("Scan Fail. (%d, %s).\n\r", static_cast<int>(gu32ListLastError),
                              DecodeErrorToString(gu32ListLastError, true).c_str());
    } catch (...) {
        ShowDebugMessageM("Scan WinUSBDevice Got exception!! (GUID:%s).\n\r", gstInterfaceGUID.c_str());
    }
    ShowDebugMessageM("Got Device %s - Count (%d)\n\r", "Fail", NodeCount());
    DumpAllDevices();
}

// A path already in the list has its interface opened again and keeps its node and index; a new
// path goes to the end.
bool TWinUSBDevices::DeviceArrived(const std::string& path) {
    LockList();
    if (glpNodeList) {
        if (TWinUSBDeviceNode* node = NodeByName(path))
            node->OpenInterface();
        else
            glpNodeList->push_back(std::make_shared<TWinUSBDeviceNode>(path));
    }
    UnlockList();
    return true;
}

bool TWinUSBDevices::DeviceRemoved(const std::string& path) {
    LockList();
    bool found = false;
    if (TWinUSBDeviceNode* node = glpNodeList ? NodeByName(path) : nullptr) {
        // Closed explicitly because erasing may not destroy the node: a running exchange can still
        // share it. The erase moves later nodes down by one, so what was "2:" answers to "1:"
        // afterwards.
        node->CloseInterface();
        glpNodeList->erase(
            std::find_if(glpNodeList->begin(), glpNodeList->end(),
                         [node](const std::shared_ptr<TWinUSBDeviceNode>& n) { return n.get() == node; }));
        found = true;
    }
    UnlockList();
    return found;
}

BOOL TWinUSBDevices::APIDeviceIoControl(HANDLE hDevice, DWORD u32Code, void* lpIn, DWORD u32InSize, void* lpOut,
                                        DWORD u32OutSize, DWORD* lpReturned, OVERLAPPED* lpOverlapped) {
    if (hDevice == INVALID_HANDLE_VALUE)
        return FALSE;
    // The exchange runs outside the list lock, on its own node's lock, so that
    // exchanges with different controllers overlap.
    std::shared_ptr<TWinUSBDeviceNode> node;
    // Copies the shared pointer while the list is locked. From then on a removal or rescan can
    // take the node off the list without freeing it under the exchange.
    LockList();
    if (TWinUSBDeviceNode* found = NodeByHandle(hDevice))
        for (const auto& n : *glpNodeList)
            if (n.get() == found)
                node = n;
    UnlockList();
    // A handle that belongs to no listed node goes straight to the platform call.
    if (!node)
        return DeviceIoControl(hDevice, u32Code, lpIn, u32InSize, lpOut, u32OutSize, lpReturned, lpOverlapped);
    BOOL result = FALSE;
    // Exceptions end here and become FALSE, so they do not pass through the exported C-style
    // functions.
    try {
        result =
            node->CmdDeviceIoControl(hDevice, u32Code, lpIn, u32InSize, lpOut, u32OutSize, lpReturned, lpOverlapped);
    } catch (...) {
        result = FALSE;
    }
    if (!result && node->LastError() == ERROR_BAD_COMMAND)
        ShowDebugMessageM("APIDeviceIoControl:: Error (%08X).\n\r", node->LastError());
    return result;
}

void TWinUSBDevices::DumpAllDevices() {
    LockList();
    if (glpNodeList) {
        const int count = NodeCount();
        ShowDebugMessageM("===================== %s (Count(%d) ======================= \n\r",
                          "TWinUSBDevices::DumpAllDevices", count);
        for (int i = 0; i < count; ++i) {
            TWinUSBDeviceNode* node = NodeAt(i);
            ShowDebugMessageM("WinUSBDevice (%d:%d)::\n\r", i, count);
            ShowDebugMessageM("WinUSBDevice(%08X), (%s)\n\r", low32(node), node->DevicePath().c_str());
            ShowDebugMessageM("Handle(%08X), Interface(%08X) - (%s)\n\r", low32(node->FileHandle()),
                              low32(node->InterfaceHandle()), node->IsOpen() ? "Connected" : "Disconnect");
            node->DumpUSBInterfaceDescriptors();
            node->DumpUSBPipeInifo();
        }
    }
    UnlockList();
}

// ---- exports ----

int EPDIoAPIInitial(const char* lpszGUID) {
    MTInitial(nullptr);
    AttachVirtualPanelsOnce();
    // An engine that is already running has made the list, and then no client instance is created.
    // A second call changes nothing here for the same reason.
    if (!TWinUSBDevices::ListExists())
        glpClientInstance = new TWinUSBDevices(lpszGUID ? lpszGUID : "");
    return 1;
}

int EPDIoAPIRelease() {
    // Only the client's own instance: an engine's instance belongs to the engine.
    delete glpClientInstance;
    // Cleared so that a second release deletes nothing; deleting a null pointer has no effect.
    glpClientInstance = nullptr;
    MTFree();
    return 1;
}

// Rescans on every call, which replaces all nodes. Without a buffer and with size 0 it returns the
// full count. Otherwise the count is limited to what fits with the terminator: size 4 and five
// devices give 3, with "012" in the buffer.
int EPDIoAPIScanDeviceList(char* lpBuffer, uint32_t u32Size) {
    if (!TWinUSBDevices::ListExists() || (lpBuffer && u32Size == 0))
        return 0;
    TStringList list;
    TWinUSBDevices::ScanWinUSBDevices(&list);
    int n = list.Count();
    if (u32Size > 0 && static_cast<uint32_t>(n) > u32Size - 1)
        n = static_cast<int>(u32Size - 1);
    if (lpBuffer) {
        // The first character of each entry is its index character, the same one that NodeByName()
        // turns back into an index.
        for (int i = 0; i < n; ++i)
            lpBuffer[i] = list[i][0];
        lpBuffer[n] = 0;
        ShowDebugMessageM("(%s:%d):: DataBuffer(%08X, %s), DataBufferSize(%08X, %08X)\n\r", "EPDIoAPIScanDeviceList",
                          202, low32(lpBuffer), lpBuffer, u32Size, static_cast<uint32_t>(n));
    }
    return n;
}

// For a listed controller this returns the handle its node already holds, so callers share it and
// the access, share and creation arguments are not used. A node that is closed gives its own
// invalid handle instead of a new open. Names outside the list are opened as files.
void* EPDIoAPICreateFile(const char* lpszName, uint32_t u32Access, uint32_t u32Share, void* lpSecurity,
                         uint32_t u32Creation, uint32_t u32Flags, void* hTemplate) {
    const std::string name = lpszName ? lpszName : "";
    if (TWinUSBDevices::ListExists()) {
        TWinUSBDevices::LockList();
        TWinUSBDeviceNode* node = TWinUSBDevices::NodeByName(name);
        HANDLE handle = node ? node->FileHandle() : INVALID_HANDLE_VALUE;
        TWinUSBDevices::UnlockList();
        if (node)
            return handle;
    }
    return CreateFileA(lpszName, u32Access, u32Share, lpSecurity, u32Creation, u32Flags, hTemplate);
}

int EPDIoAPICloseHandle(void* hDevice) {
    if (TWinUSBDevices::ListExists()) {
        TWinUSBDevices::LockList();
        TWinUSBDeviceNode* node = TWinUSBDevices::NodeByHandle(hDevice);
        if (node)
            node->CloseInterface();
        TWinUSBDevices::UnlockList();
        // After the unlock the pointer is only tested for null, not followed, since the node may
        // already be gone.
        if (node)
            return 1;
    }
    return CloseHandle(hDevice);
}

int EPDIoAPIDeviceIoControl(void* hDevice, uint32_t u32Code, void* lpIn, uint32_t u32InSize, void* lpOut,
                            uint32_t u32OutSize, uint32_t* lpReturned, void* lpOverlapped) {
    auto* overlapped = static_cast<OVERLAPPED*>(lpOverlapped);
    if (TWinUSBDevices::ListExists())
        return TWinUSBDevices::APIDeviceIoControl(hDevice, u32Code, lpIn, u32InSize, lpOut, u32OutSize, lpReturned,
                                                  overlapped);
    if (hDevice == INVALID_HANDLE_VALUE)
        return FALSE;
    return DeviceIoControl(hDevice, u32Code, lpIn, u32InSize, lpOut, u32OutSize, lpReturned, overlapped);
}

// The pointer is returned after the lock is released, so it holds only until the next removal or
// rescan. EPDIoAPIGetDeviceNodeHandle() checks it against the list before using it.
void* EPDIoAPIGetDeviceNodeByName(const char* lpszName) {
    if (!TWinUSBDevices::ListExists())
        return nullptr;
    TWinUSBDevices::LockList();
    TWinUSBDeviceNode* node = TWinUSBDevices::NodeByName(lpszName ? lpszName : "");
    TWinUSBDevices::UnlockList();
    return node;
}

uint32_t EPDIoAPIGetDeviceLastErrorCode(void* hDevice) {
    // Stays the answer when there is no list or no open node has this handle.
    uint32_t code = ERROR_GEN_FAILURE;
    if (TWinUSBDevices::ListExists()) {
        TWinUSBDevices::LockList();
        if (TWinUSBDeviceNode* node = TWinUSBDevices::NodeByHandle(hDevice))
            code = node->LastError();
        TWinUSBDevices::UnlockList();
    }
    return code;
}

void* EPDIoAPIGetDeviceNode(void* hDevice) {
    if (!TWinUSBDevices::ListExists())
        return nullptr;
    TWinUSBDevices::LockList();
    TWinUSBDeviceNode* node = TWinUSBDevices::NodeByHandle(hDevice);
    TWinUSBDevices::UnlockList();
    return node;
}

void* EPDIoAPIGetDeviceNodeHandle(void* lpNode) {
    if (!lpNode || !TWinUSBDevices::ListExists())
        return INVALID_HANDLE_VALUE;
    // A node held across a removal or a rescan is gone; its handle with it.
    TWinUSBDevices::LockList();
    auto* node = static_cast<TWinUSBDeviceNode*>(lpNode);
    HANDLE handle = TWinUSBDevices::IsLiveNode(node) ? node->FileHandle() : INVALID_HANDLE_VALUE;
    TWinUSBDevices::UnlockList();
    return handle;
}

// Opens the node if it is closed and returns it whether or not the opening worked, so the caller
// has to look at its handle. An index outside the list gives null.
void* EPDIoAPICreateDeviceNode(int iIndex) {
    if (!TWinUSBDevices::ListExists())
        return nullptr;
    TWinUSBDevices::LockList();
    TWinUSBDeviceNode* node = TWinUSBDevices::NodeAt(iIndex);
    if (node && !node->IsOpen())
        node->OpenInterface();
    TWinUSBDevices::UnlockList();
    return node;
}

// Closes the interface but leaves the node in the list, so the indices of the others do not move.
// The result is 0 in every case and tells nothing about success.
int EPDIoAPICloseDeviceNode(int iIndex) {
    if (!TWinUSBDevices::ListExists())
        return 0;
    TWinUSBDevices::LockList();
    if (TWinUSBDeviceNode* node = TWinUSBDevices::NodeAt(iIndex); node && node->IsOpen())
        node->CloseInterface();
    TWinUSBDevices::UnlockList();
    return 0;
}

// Null before the first instance exists and again once that instance is gone.
void* EPDIoAPIGetDefaultWinUSBDevices() {
    return TWinUSBDevices::DefaultInstance();
}
