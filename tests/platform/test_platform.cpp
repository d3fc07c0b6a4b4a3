/*
 * Drives the Windows-style calls and their platform:: hooks on Linux: last error, critical
 * sections, message pump, handles, modules, folders, clock and mouse speed. Much of what is tested
 * is state of the whole process, such as the pump hook, the program folder override and the clock
 * override. A test that sets one of these therefore sets it back before its end, or later tests in
 * the same run would see it. Where a failure code matters, the last error is often cleared first,
 * so that a stale value cannot pass for the expected one.
 */
#include "platform/Platform.h"
#include "tests/support/Scopedenv.h"
#include "tests/support/Tempdir.h"

#include <gtest/gtest.h>

#include <filesystem>

#include <pwd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>

namespace {

// Counts its live instances in a counter owned by the test, which shows the moment the last
// reference to an object goes. The counter must outlive every Token, since the destructor writes
// to it.
struct Token : platform::HandleObject {
    explicit Token(std::atomic<int>* alive) : alive_(alive) { ++*alive_; }
    ~Token() override { --*alive_; }
    std::atomic<int>* alive_;
};

int gBuiltinValue = 42;
// Compares the whole name, case included, and hands out the address of gBuiltinValue so that the
// test can recognise the very pointer coming back through GetProcAddress.
void* resolveBuiltin(const char* name) {
    return std::strcmp(name, "WinUsb_Initialize") == 0 ? &gBuiltinValue : nullptr;
}

std::atomic<int> gPumped{0};
void pump() {
    ++gPumped;
}

} // namespace

// Each thread sets a different code: the new thread must start at ERROR_SUCCESS rather than the
// caller's ERROR_GEN_FAILURE, and its own ERROR_DEV_NOT_EXIST must not show here after the join.
TEST(Platform, LastErrorIsPerThread) {
    SetLastError(ERROR_GEN_FAILURE);
    std::thread other([] {
        EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
        SetLastError(ERROR_DEV_NOT_EXIST);
    });
    other.join();
    EXPECT_EQ(GetLastError(), ERROR_GEN_FAILURE);
}

TEST(Platform, ErrnoMapsToWindowsCodes) {
    struct Row {
        int err;
        DWORD code;
    };
    // The mapping cannot be reversed: EACCES and EPERM both give ERROR_ACCESS_DENIED.
    for (Row row :
         {Row{0, ERROR_SUCCESS}, Row{ENOENT, ERROR_FILE_NOT_FOUND}, Row{EACCES, ERROR_ACCESS_DENIED},
          Row{EPERM, ERROR_ACCESS_DENIED}, Row{EBADF, ERROR_INVALID_HANDLE}, Row{ENODEV, ERROR_DEV_NOT_EXIST},
          Row{ETIMEDOUT, ERROR_SEM_TIMEOUT}, Row{EIO, ERROR_GEN_FAILURE}, Row{EINVAL, ERROR_INVALID_PARAMETER}})
        EXPECT_EQ(platform::errorFromErrno(row.err), row.code) << strerror(row.err);
    for (DWORD code : {ERROR_FILE_NOT_FOUND, ERROR_INVALID_HANDLE, ERROR_BAD_COMMAND, ERROR_GEN_FAILURE,
                       ERROR_DEV_NOT_EXIST, WAIT_TIMEOUT, ERROR_NO_MORE_ITEMS, ERROR_IO_PENDING})
        EXPECT_FALSE(platform::errorText(code).empty()) << code;
    EXPECT_TRUE(platform::errorText(0xDEAD).empty());
}

TEST(Platform, CriticalSectionIsRecursiveAndTryEnterFailsElsewhere) {
    CRITICAL_SECTION cs;
    InitializeCriticalSection(&cs);
    EnterCriticalSection(&cs);
    EXPECT_TRUE(TryEnterCriticalSection(&cs));
    // Has to run on another thread, because a second try by the owner succeeds, as the line above
    // shows.
    std::thread other([&] { EXPECT_FALSE(TryEnterCriticalSection(&cs)); });
    other.join();
    LeaveCriticalSection(&cs);
    // One entry came from Enter and one from TryEnter, so two leaves are needed; after a single
    // one the next thread would still be refused.
    LeaveCriticalSection(&cs);
    std::thread again([&] {
        EXPECT_TRUE(TryEnterCriticalSection(&cs));
        LeaveCriticalSection(&cs);
    });
    again.join();
    DeleteCriticalSection(&cs);
}

TEST(Platform, MessagePumpHook) {
    gPumped = 0;
    platform::processMessages(); // no hook: just yields
    EXPECT_EQ(gPumped.load(), 0);
    platform::setMessagePump(pump);
    EXPECT_EQ(platform::messagePump(), &pump);
    platform::processMessages();
    platform::processMessages();
    EXPECT_EQ(gPumped.load(), 2);
    // Left in place, the hook would break the "no hook" step above when the test is repeated in
    // one process.
    platform::setMessagePump(nullptr);
}

TEST(Platform, HandlesNameObjectsUntilClosed) {
    std::atomic<int> alive{0};
    HANDLE a = platform::registerHandle(std::make_shared<Token>(&alive));
    HANDLE b = platform::registerHandle(std::make_shared<Token>(&alive));
    EXPECT_NE(a, b);
    EXPECT_NE(a, INVALID_HANDLE_VALUE);
    EXPECT_EQ(alive.load(), 2);
    EXPECT_NE(platform::lookupHandleAs<Token>(a), nullptr);

    // The lookup gives a shared reference, so closing b ends the handle but not the object: the
    // count stays at 2 until held is reset, then drops to 1.
    auto held = platform::lookupHandle(b);
    EXPECT_TRUE(CloseHandle(b));
    EXPECT_EQ(alive.load(), 2) << "a user still holding the object keeps it";
    held.reset();
    EXPECT_EQ(alive.load(), 1);
    EXPECT_EQ(platform::lookupHandle(b), nullptr);

    SetLastError(0);
    EXPECT_FALSE(CloseHandle(b));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_FALSE(CloseHandle(INVALID_HANDLE_VALUE));
    // A null object gets no handle, so a failed registration can be told by INVALID_HANDLE_VALUE.
    EXPECT_EQ(platform::registerHandle(nullptr), INVALID_HANDLE_VALUE);
    EXPECT_TRUE(CloseHandle(a));
    EXPECT_EQ(alive.load(), 0);
}

TEST(Platform, ModulesByName) {
    platform::registerBuiltinModule("winusb.dll", resolveBuiltin);
    // Folder and case both differ from the registered "winusb.dll", so only a match on the base
    // name that ignores case can find it.
    HMODULE usb = LoadLibraryA("C:\\Windows\\System32\\WINUSB.DLL");
    ASSERT_NE(usb, nullptr) << "built-in modules are found by their base name, in any case";
    EXPECT_EQ(GetProcAddress(usb, "WinUsb_Initialize"), &gBuiltinValue);
    SetLastError(0);
    EXPECT_EQ(GetProcAddress(usb, "WinUsb_Nothing"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_PROC_NOT_FOUND);
    EXPECT_TRUE(FreeLibrary(usb));

    // No built-in has this name, so it goes to the system's loader, and the lookup of "cos" shows
    // that the handle is a usable one.
    HMODULE libm = LoadLibraryA("libm.so.6");
    ASSERT_NE(libm, nullptr);
    EXPECT_NE(GetProcAddress(libm, "cos"), nullptr);
    EXPECT_TRUE(FreeLibrary(libm));

    // A folder that does not exist rules out a copy beside the program, which leaves the loader's
    // own search to fail.
    platform::setProgramFolderOverride(testing::TempDir() + "/panora-no-such-folder");
    SetLastError(0);
    EXPECT_EQ(LoadLibraryA("Vellin.dll"), nullptr)
        << "the library is taken from the program folder, else as the loader finds libvellin.so.1 (not here)";
    EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
    platform::setProgramFolderOverride("");
    EXPECT_EQ(LoadLibraryA("no-such-module.so"), nullptr);
    EXPECT_EQ(LoadLibraryA(""), nullptr);
    EXPECT_FALSE(FreeLibrary(nullptr));
}

TEST(Platform, ProgramFolderIsTheExecutablesFolder) {
    std::string folder = platform::programFolder();
    ASSERT_FALSE(folder.empty());
    EXPECT_EQ(folder.back(), '/');
    char exe[4096];
    // readlink writes no terminator, so the string below is built from the returned length.
    ssize_t n = readlink("/proc/self/exe", exe, sizeof(exe) - 1);
    ASSERT_GT(n, 0);
    // With start position 0, rfind can match only at the very beginning, which makes this a prefix
    // test.
    EXPECT_EQ(std::string(exe, n).rfind(folder, 0), 0u);
    platform::setProgramFolderOverride("/tmp/x");
    EXPECT_EQ(platform::programFolder(), "/tmp/x/");
    platform::setProgramFolderOverride("");
    EXPECT_EQ(platform::programFolder(), folder);
}

TEST(Platform, FilesOfABuildTreeOfAnInstallationAndOfAReadOnlyFolder) {
    namespace fs = std::filesystem;
    using platform::FileKind;
    TempDir dir;
    ScopedEnv config("XDG_CONFIG_HOME", dir.file("config"));
    ScopedEnv state("XDG_STATE_HOME", dir.file("state"));

    // A build tree or a portable copy: everything in the program folder.
    fs::create_directories(dir.file("tree/bin"));
    const std::string tree = dir.file("tree/bin") + "/";
    platform::setProgramFolderOverride(tree);
    EXPECT_FALSE(platform::installedLayout());
    EXPECT_EQ(platform::userFolder(FileKind::Config), tree);
    EXPECT_EQ(platform::userFolder(FileKind::State), tree);
    EXPECT_EQ(platform::configFile("UsbDevices.ini"), tree + "UsbDevices.ini");
    EXPECT_TRUE(fs::is_empty(tree)) << "the write probe is removed";
    EXPECT_FALSE(fs::exists(dir.file("config")));

    // Installed: shipped defaults in share/panora, the user's files under XDG.
    fs::create_directories(dir.file("usr/bin"));
    fs::create_directories(dir.file("usr/share/panora"));
    dir.write("usr/share/panora/UpdateMode.INI", "shipped");
    // Unlike the tree above, this bin has a share/panora next to it, and that makes the layout an
    // installed one.
    platform::setProgramFolderOverride(dir.file("usr/bin"));
    EXPECT_TRUE(platform::installedLayout());
    EXPECT_EQ(platform::userFolder(FileKind::Config), dir.file("config/panora") + "/");
    EXPECT_EQ(platform::userFolder(FileKind::State), dir.file("state/panora") + "/");
    EXPECT_TRUE(fs::is_directory(dir.file("state/panora")));
    // The user's copy is looked for first, then the shipped one. If neither exists the user's path
    // is returned, so a new file lands there.
    EXPECT_EQ(platform::configFile("UpdateMode.INI"), dir.file("usr/share/panora/UpdateMode.INI"));
    dir.write("config/panora/UpdateMode.INI", "the user's");
    EXPECT_EQ(platform::configFile("UpdateMode.INI"), dir.file("config/panora/UpdateMode.INI"));
    EXPECT_EQ(platform::configFile("UsbDevices.ini"), dir.file("config/panora/UsbDevices.ini")) << "neither exists";

    // A program folder that cannot be written (/proc refuses new files even to root).
    platform::setProgramFolderOverride("/proc/self/");
    // There is no share/panora here; being unwritable is enough to count as installed.
    EXPECT_TRUE(platform::installedLayout());
    EXPECT_EQ(platform::userFolder(FileKind::Config), dir.file("config/panora") + "/");
    {
        // A relative XDG value is ignored: the home's default folder instead.
        ScopedEnv relative("XDG_CONFIG_HOME", "relative/config");
        ScopedEnv home("HOME", dir.file("home"));
        EXPECT_EQ(platform::userFolder(FileKind::Config), dir.file("home/.config/panora") + "/");
        EXPECT_TRUE(fs::is_directory(dir.file("home/.config/panora")));
    }
    {
        // Without HOME (a service): the account's home, never a shared folder.
        ScopedEnv relative("XDG_STATE_HOME", "relative/state");
        const char* home = getenv("HOME");
        // Copied before unsetenv, because the pointer from getenv may not survive a change to the
        // environment.
        const std::string savedHome = home ? home : "";
        unsetenv("HOME");
        const passwd* account = getpwuid(getuid());
        ASSERT_NE(account, nullptr);
        const std::string expected = std::string(account->pw_dir) + "/.local/state/panora/";
        // The path lies in the account's real home, so the folder is removed afterwards only if
        // this test caused it to be made.
        const bool existed = fs::exists(expected);
        EXPECT_EQ(platform::userFolder(FileKind::State), expected);
        if (!existed)
            fs::remove(expected);
        if (home)
            setenv("HOME", savedHome.c_str(), 1);
    }
    platform::setProgramFolderOverride("");
}

TEST(Platform, ClockOverrideAndRealClock) {
    SYSTEMTIME real{};
    GetSystemTime(&real);
    EXPECT_GE(real.wYear, 2024);
    EXPECT_LT(real.wMilliseconds, 1000);
    // The third field of SYSTEMTIME is the day of the week, so 2 is Tuesday and the 5 after it is
    // wDay.
    platform::setClockOverride([] { return SYSTEMTIME{2024, 3, 2, 5, 14, 3, 9, 500}; });
    SYSTEMTIME fixed{};
    GetLocalTime(&fixed);
    EXPECT_EQ(fixed.wDay, 5);
    EXPECT_EQ(fixed.wMilliseconds, 500);
    platform::setClockOverride(nullptr);
}

TEST(Platform, MouseSpeedIsStoredWithinItsRange) {
    // When setting, the speed travels in the pointer argument itself; when getting, the same
    // argument is an address to write to.
    auto set = [](UINT speed) {
        return SystemParametersInfoA(SPI_SETMOUSESPEED, 0, reinterpret_cast<void*>(static_cast<uintptr_t>(speed)), 0);
    };
    UINT speed = 0;
    EXPECT_TRUE(set(12));
    EXPECT_TRUE(SystemParametersInfoA(SPI_GETMOUSESPEED, 0, &speed, 0));
    EXPECT_EQ(speed, 12u);
    // 0 and 21 lie just outside the accepted range of 1 to 20.
    EXPECT_FALSE(set(0));
    EXPECT_FALSE(set(21));
    EXPECT_FALSE(SystemParametersInfoA(SPI_GETMOUSESPEED, 0, nullptr, 0));
    EXPECT_FALSE(SystemParametersInfoA(0x1234, 0, &speed, 0));
    EXPECT_TRUE(set(10));
}
