// The library as a host sees it: loaded by path at run time, every export
// of the host's binding table bound by name, the small exports called
// through the bound pointers. Nothing here links the library's code.
#include "common/Mytools.h"
#include "common/Programversion.h"
#include "common/Vclstream.h"
#include "tests/support/Tempdir.h"
#include "vellin/api/Vellinapis.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

// EPDFunGetDLLVersion reads this from the program's own file.
PANORA_PROGRAM_VERSION(1, 2, 3, 4);

namespace {

// The host's binding table, in its order.
// clang-format off
const char* const kBindingTable[] = {
    "EPDTCPDebugCreatePort", "EPDTCPDebugClosePort", "EPDTCPDebugState", "EPDTCPDebugConnect",
    "EPDTCPDebugDisonnect", "EPDTCPSendDebugMsg", "EPDGetMemoryStreamSize", "EPDGetMemoryStreamData",
    "EPDSaveMemoryStream", "EPDAllocateBuffNode", "EPDReleaseBuffNode", "EPDAPICaptureNUpdate",
    "EPDAPICheckExecuteIsFinished", "EPDAPICheckUpdateDone", "EPDAPIClearFullyScreen",
    "EPDAPIGetBufferSendCount", "EPDAPIGetDefaultA2Mode", "EPDAPIGetDefaultClearMode",
    "EPDAPIGetDefaultDUMode", "EPDAPIGetDefaultTest1Mode", "EPDAPIGetDefaultUpdateMode",
    "EPDAPIGetDriveSystemInfoData", "EPDAPIGetPanelWidth", "EPDAPIGetPanelHeight", "EPDSendBulkCmdData",
    "EPDSendBulkOutData", "EPDSendBulkInData", "EPDCmdGetSystemInfoData", "EPDCmdWriteImageBufferDatas",
    "EPDCmdWriteFullyImageBufferDatas", "EPDCmdDisplayArea", "EPDCmdReadMemoryDatas", "EPDCmdWriteMemoryDatas",
    "EPDCmdWriteRegister", "EPDCmdWriteRegisterW", "EPDCmdWriteRegisterB", "EPDCmdReadRegister",
    "EPDCmdReadRegisterW", "EPDCmdReadRegisterB", "EPDCmdCtrlPMIC", "EPDCmdColorIsSupported",
    "EPDCmdColorAlgGetBufferAddr", "EPDCmdColorAlgGetBufferSize", "EPDCmdSetTemperature",
    "EPDCmdGetTemperature", "EPDAPIReadMemoryDatas", "EPDAPIWriteMemoryDatas", "EPDAPIReadFlash",
    "EPDAPIWriteFlash", "EPDAPIEraseFlash", "EPDAPIGetFlashInfo", "EPDAPIGetIndexOfUpdateModeData",
    "EPDAPIGetIndexOfUpdateModeDataByName", "EPDAPIGetNthUpdateModeData", "EPDAPIGetSameImageCRCCount",
    "EPDAPIGetSystemInfoData", "EPDAPIGetOriginalSystemInfoData", "EPDAPIGetUpdateImageCount",
    "EPDAPIGetUpdateModeDataByName", "EPDAPIGetUpdateModeDataByValue", "EPDAPIGetUpdateModeNo",
    "EPDAPIRBCCreatePort", "EPDAPIRBCGotPort", "EPDAPIScanDriverList", "EPDAPIWaitForPanelReady",
    "EPDAPISetBufferSendCount", "EPDAPIPMICControl", "EPDAPIGetImageBufferNode", "EPDAPISendAndUpdate",
    "EPDAPIForkSendAndUpdate", "EPDAPICheckPortIsReady", "EPDAPIGetWorkArea", "EPDAPIUpdateDisplayArea",
    "EPDAPIGetDefaultFGColor", "EPDAPISetDefaultFGColor", "EPDAPIGetDefaultBGColor", "EPDAPISetDefaultBGColor",
    "EPDAPIGetSrcFormat", "EPDAPISetSrcFormat", "EPDAPISetDefaultUpdateMode", "EPDAPISetSameImageCRCCount",
    "EPDAPISetUpdateImageCount", "EPDFunCRCCheck", "EPDFunGetLastCRCValue", "EPDLibImgCaptureWHnd",
    "EPDLibImgCreate", "EPDLibImgRelease", "VellinCreate", "VellinRelease", "EPDFunGetDLLVersion",
    "EPDAPINetGetDeviceNo", "EPDAPINetGetDeviceData", "EPDAPINetGetDeviceIPAddress", "EPDAPIRectData2Rect",
    "EPDAPIRect2RectData", "EPDAPIChangeDevices", "IMGAPIInitial", "IMGAPIRelease", "IMGAPIGetDllVersion",
    "IMGAPICreateImage", "IMGAPIReleaseImage", "IMGAPIOpenImage", "IMGAPISaveImage", "IMGAPIResample",
    "IMGAPIDitherFloydSteinberg", "IMGAPIDitherOrdered", "IMGAPISetOrderedMode", "IMGAPIGetOrderedMode",
    "IMGAPIDitherThreshold", "IMGAPIToRGB24", "IMGAPIToRGB565", "IMGAPIGray", "IMGAPIRotate", "IMGAPICopyRect",
    "IMGAPIPastFrom", "IMGAPIFlip", "IMGAPIScale", "IMGAPIFromBitmap", "IMGAPIFromFIBitmap", "IMGAPIToBitmap",
    "IMGAPIFillColor", "IMGAPIColorMask", "IMGAPIGetFIBitmapHandle", "IMGAPIGetWidth", "IMGAPIGetHeight",
    "IMGAPIGetImageSize", "IMGAPIGetPixelFormat", "IMGAPIGetScanLine"
};
// clang-format on
constexpr int kBindingRows = static_cast<int>(std::size(kBindingTable));

// Exports of the binding table that the library does not provide yet. Each
// must be absent; when one arrives, it leaves this set so that it is required
// to bind. Every name has arrived: all of the table binds.
const std::set<std::string> kArriveWithLaterWork = {};

// The static is set on the first call, so a failed load is remembered as null too. The callers
// check for that and name the path in their failure.
HMODULE library() {
    static HMODULE module = LoadLibraryA(VELLIN_LIBRARY_PATH); // kept loaded until the process ends
    return module;
}

// The exports called below, bound the way a host binds them.
struct Exports {
    decltype(&::EPDTCPDebugCreatePort) EPDTCPDebugCreatePort = nullptr;
    decltype(&::EPDTCPDebugClosePort) EPDTCPDebugClosePort = nullptr;
    decltype(&::EPDTCPDebugState) EPDTCPDebugState = nullptr;
    decltype(&::EPDTCPDebugConnect) EPDTCPDebugConnect = nullptr;
    decltype(&::EPDTCPDebugDisonnect) EPDTCPDebugDisonnect = nullptr;
    decltype(&::EPDTCPSendDebugMsg) EPDTCPSendDebugMsg = nullptr;
    decltype(&::EPDGetMemoryStreamSize) EPDGetMemoryStreamSize = nullptr;
    decltype(&::EPDGetMemoryStreamData) EPDGetMemoryStreamData = nullptr;
    decltype(&::EPDSaveMemoryStream) EPDSaveMemoryStream = nullptr;
    decltype(&::EPDFunGetDLLVersion) EPDFunGetDLLVersion = nullptr;
};

// Casting the member's address to void** lets rows of different function types share one table.
// The member name is also turned into the export's name, so the two cannot drift apart.
#define EXPORT_ROW(name)                                                                                               \
    { reinterpret_cast<void**>(&exports.name), #name }

// Binds once and hands out the same table afterwards. Pointers stay null when the library or an
// export is missing; BoundLibrary::SetUp turns that into a failure before a test calls through
// one.
const Exports& api() {
    static const Exports bound = [] {
        Exports exports;
        const _TDLL_ENTRY_TABLE table[] = {
            EXPORT_ROW(EPDTCPDebugCreatePort),  EXPORT_ROW(EPDTCPDebugClosePort),   EXPORT_ROW(EPDTCPDebugState),
            EXPORT_ROW(EPDTCPDebugConnect),     EXPORT_ROW(EPDTCPDebugDisonnect),   EXPORT_ROW(EPDTCPSendDebugMsg),
            EXPORT_ROW(EPDGetMemoryStreamSize), EXPORT_ROW(EPDGetMemoryStreamData), EXPORT_ROW(EPDSaveMemoryStream),
            EXPORT_ROW(EPDFunGetDLLVersion),
        };
        if (library())
            LoadDLLEntryTable(library(), table, static_cast<int>(std::size(table)));
        // The table's rows point into this local struct, so the binding must be complete before
        // the struct is returned.
        return exports;
    }();
    return bound;
}

// A failed ASSERT in SetUp makes googletest skip the test body, which is why the tests below call
// through api() without checking a pointer first. A new export in Exports needs a row in the table
// of api() and a place in the check here.
class BoundLibrary : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_NE(library(), nullptr) << "cannot load " << VELLIN_LIBRARY_PATH;
        const Exports& e = api();
        ASSERT_TRUE(e.EPDTCPDebugCreatePort && e.EPDTCPDebugClosePort && e.EPDTCPDebugState && e.EPDTCPDebugConnect &&
                    e.EPDTCPDebugDisonnect && e.EPDTCPSendDebugMsg && e.EPDGetMemoryStreamSize &&
                    e.EPDGetMemoryStreamData && e.EPDSaveMemoryStream && e.EPDFunGetDLLVersion);
    }
};

// Runs in a folder and returns to the previous one.
class InFolder {
public:
    // The previous folder is noted before the change. The working folder belongs to the whole
    // process, so this cannot be used from tests running side by side in threads.
    explicit InFolder(const std::string& folder) : previous_(std::filesystem::current_path()) {
        std::filesystem::current_path(folder);
    }
    ~InFolder() {
        // Going back may fail, for instance when the old folder is gone; the error_code overload
        // keeps that from throwing out of the destructor.
        std::error_code ec;
        std::filesystem::current_path(previous_, ec);
    }

private:
    std::filesystem::path previous_;
};

// The write leaves the position at the end of the stream, which the saving test below relies on.
TMemoryStream streamOf(const std::vector<uint8_t>& bytes) {
    TMemoryStream stream;
    stream.Write(bytes.data(), static_cast<int64_t>(bytes.size()));
    return stream;
}

const std::vector<uint8_t> kTenBytes = {'0', '1', '2', '3', '4', '5', '6', '7', '8', '9'};

TEST(BindingTable, EveryNameBindsExceptThoseOfLaterWork) {
    std::set<std::string> names(std::begin(kBindingTable), std::end(kBindingTable));
    // The fixed count catches a dropped or added row, and the size of the set a repeated one: with
    // one name listed twice, the set would hold 127.
    ASSERT_EQ(kBindingRows, 128);
    ASSERT_EQ(names.size(), 128u) << "a name is listed twice";
    for (const std::string& later : kArriveWithLaterWork)
        EXPECT_TRUE(names.count(later)) << later << " is no name of the binding table";

    HMODULE module = library();
    ASSERT_NE(module, nullptr) << "cannot load " << VELLIN_LIBRARY_PATH;
    // Sized in full before the table takes addresses of its elements; growing it later would move
    // them and leave the table pointing at freed memory.
    std::vector<void*> entries(kBindingRows, nullptr);
    std::vector<_TDLL_ENTRY_TABLE> table;
    for (int i = 0; i < kBindingRows; ++i)
        table.push_back({&entries[i], kBindingTable[i]});
    table.push_back({nullptr, nullptr}); // the terminator row is skipped

    // The loader must report success exactly when no name is still awaited. The set is empty, so
    // true is expected here.
    EXPECT_EQ(LoadDLLEntryTable(module, table.data(), static_cast<int>(table.size())), kArriveWithLaterWork.empty());
    for (int i = 0; i < kBindingRows; ++i) {
        // One row is judged at a time, so a failure names the export. A name in the later set has
        // to be null, which forces the set to be kept up to date when an export arrives.
        if (kArriveWithLaterWork.count(kBindingTable[i]))
            EXPECT_EQ(entries[i], nullptr) << kBindingTable[i] << " has arrived: move it out of the later set";
        else
            EXPECT_NE(entries[i], nullptr) << kBindingTable[i] << " is not exported";
    }
}

TEST_F(BoundLibrary, VersionComesFromTheProgramsSection) {
    char buffer[16];
    // The '#' filling shows which bytes the export touched.
    std::fill(std::begin(buffer), std::end(buffer), '#');
    // V.1.2.3.4 has nine characters, so the tenth byte must still be '#'.
    EXPECT_EQ(api().EPDFunGetDLLVersion(buffer, sizeof(buffer)), 9);
    EXPECT_EQ(std::string(buffer, 10), "V.1.2.3.4#") << "no terminator is written";

    std::fill(std::begin(buffer), std::end(buffer), '#');
    // Offered four bytes, the export writes V.1. and returns 4, the count copied and not the full
    // length; the fifth byte stays '#'.
    EXPECT_EQ(api().EPDFunGetDLLVersion(buffer, 4), 4);
    EXPECT_EQ(std::string(buffer, 5), "V.1.#");
    // A length of 0 copies nothing, so the buffer still starts with the V of the call before.
    EXPECT_EQ(api().EPDFunGetDLLVersion(buffer, 0), 0);
    EXPECT_EQ(buffer[0], 'V');
    // Without a buffer the answer is the full length 9, although a length of 4 is passed.
    EXPECT_EQ(api().EPDFunGetDLLVersion(nullptr, 4), 9);
}

// The three answers must stay the same before the port is created, while it is open and after it
// is closed. Sending a message must return in these states too, with null or with text full of
// format signs.
TEST_F(BoundLibrary, DebugPortAnswersFixedValuesAndLogsHostTextLiterally) {
    const Exports& e = api();
    // A braced list is evaluated from left to right, so the calls run in the order state, connect,
    // disconnect and answer -1, 0 and 1.
    auto answers = [&] {
        return std::vector<int>{e.EPDTCPDebugState(), e.EPDTCPDebugConnect(), e.EPDTCPDebugDisonnect()};
    };
    const std::vector<int> fixed = {-1, 0, 1};
    EXPECT_EQ(answers(), fixed);
    e.EPDTCPDebugCreatePort();
    EXPECT_EQ(answers(), fixed);
    e.EPDTCPSendDebugMsg(nullptr);
    // Read as a format, these would take a string and a store address from nowhere.
    e.EPDTCPSendDebugMsg("%s%n%s%n%s%n");
    EXPECT_EQ(answers(), fixed);
    e.EPDTCPDebugClosePort();
    // Sent once more after the close, as a host may still hold the pointer and log late.
    e.EPDTCPSendDebugMsg("%s%n after close");
    EXPECT_EQ(answers(), fixed);
}

TEST_F(BoundLibrary, StreamDataIsCopiedUpToTheSmallerLength) {
    TMemoryStream stream = streamOf(kTenBytes);
    EXPECT_EQ(api().EPDGetMemoryStreamSize(&stream), 10);
    struct Case {
        int length;
        int copied;
    };
    // The copied count is the smaller of the two lengths: a request for 100 gets the 10 bytes
    // there are, and a negative length counts as 0.
    for (const Case& c : {Case{4, 4}, Case{10, 10}, Case{100, 10}, Case{0, 0}, Case{-1, 0}}) {
        // As long as the largest request, so even a full copy of 100 bytes would stay inside the
        // buffer and show up in the comparison.
        std::vector<uint8_t> buffer(100, '#');
        EXPECT_EQ(api().EPDGetMemoryStreamData(&stream, buffer.data(), c.length), c.copied) << c.length;
        // For a request of 4, expected holds 0123 followed by 96 '#', which also proves that
        // nothing past the copied bytes was written.
        std::vector<uint8_t> expected(kTenBytes.begin(), kTenBytes.begin() + c.copied);
        expected.resize(100, '#');
        EXPECT_EQ(buffer, expected) << c.length;
    }

    // None of the calls from here on may write. The one buffer is passed to all that take one and
    // compared at the end, still full of '#'.
    std::vector<uint8_t> buffer(16, '#');
    TMemoryStream empty;
    EXPECT_EQ(api().EPDGetMemoryStreamSize(&empty), 0);
    EXPECT_EQ(api().EPDGetMemoryStreamData(&empty, buffer.data(), 16), 0);
    EXPECT_EQ(api().EPDGetMemoryStreamSize(nullptr), 0);
    EXPECT_EQ(api().EPDGetMemoryStreamData(nullptr, buffer.data(), 16), 0);
    EXPECT_EQ(api().EPDGetMemoryStreamData(&stream, nullptr, 16), 0);
    EXPECT_EQ(buffer, std::vector<uint8_t>(16, '#'));
}

TEST_F(BoundLibrary, SavingRewindsAndWritesTheWholeStream) {
    TempDir dir;
    // Declared after dir and so destroyed before it: the process leaves the folder before the
    // folder is removed. The export writes to the working folder, so this also keeps its file
    // inside the test's own folder.
    InFolder here(dir.file());
    dir.write("MTDebugMsg.txt", std::string(40, 'x')); // replaced, not appended to or kept longer

    TMemoryStream stream = streamOf(kTenBytes);
    // The position stands at the end, so a save from the current position would find no bytes to
    // write.
    ASSERT_EQ(stream.Position(), 10);
    api().EPDSaveMemoryStream(&stream);
    EXPECT_EQ(TempDir::read(dir.file("MTDebugMsg.txt")), kTenBytes);
    // The save leaves the stream at its start, not where the caller had it.
    EXPECT_EQ(stream.Position(), 0);

    TMemoryStream empty;
    // Saving an empty stream has to cut the ten bytes of the previous save down to an empty file.
    api().EPDSaveMemoryStream(&empty);
    EXPECT_TRUE(TempDir::read(dir.file("MTDebugMsg.txt")).empty());
}

TEST_F(BoundLibrary, SavingNothingOrWhereNoFileCanBeWrittenChangesNothing) {
    TempDir dir;
    InFolder here(dir.file());
    // A null stream must not even create the file.
    api().EPDSaveMemoryStream(nullptr);
    EXPECT_FALSE(std::filesystem::exists(dir.file("MTDebugMsg.txt")));

    // A folder under the file's name makes opening it for writing fail, whatever rights the test
    // runs with.
    std::filesystem::create_directory(dir.file("MTDebugMsg.txt"));
    TMemoryStream stream = streamOf(kTenBytes);
    api().EPDSaveMemoryStream(&stream); // must return, not throw or end the process
    EXPECT_TRUE(std::filesystem::is_directory(dir.file("MTDebugMsg.txt")));
    // The stream keeps its ten bytes after the failed save.
    EXPECT_EQ(api().EPDGetMemoryStreamSize(&stream), 10);
}

} // namespace
