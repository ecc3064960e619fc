/*
 * Runs the Win32 calls of a POSIX build through GoogleTest and pins down their return values,
 * error codes, buffer sizes and exact texts. Many checks make a call fail and read GetLastError
 * straight afterwards, because a later call may replace the code. The file tests share a fixture
 * that gives them a fresh folder, and the message tests go through one helper that turns a system
 * text, or its absence, into a string. Environment variables, the current directory and the
 * message box observer belong to the whole process, so the tests that change them put them back.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "platform/win32.h"
#include "test_support/files.h"
#include "test_support/temp_folder.h"
#include "zwin/testing.h"

namespace {

using test_support::ReadFile;
using test_support::WriteFile;

// Asks through GetFileAttributesA, so it is true for a folder as well as a file, and its callers
// depend on that call being right.
bool Exists(const std::string& path) { return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

// GoogleTest builds a new fixture object for each TEST_F, so files made by one test are not in the
// folder of the next.
class TempFolder : public ::testing::Test {
protected:
    // Only builds the name and creates nothing, so it also serves for paths that must be missing.
    std::string Path(const char* name) const { return folder_ / name; }
    test_support::TempFolder folder_{"zwin-kernel"};
    // Must stay below folder_: members are initialised in declaration order, and this initialiser
    // calls folder_.
    std::string dir_ = folder_.Path();
};

std::string SystemText(DWORD id, DWORD flags = FORMAT_MESSAGE_IGNORE_INSERTS) {
    LPSTR text = nullptr;
    // With FORMAT_MESSAGE_ALLOCATE_BUFFER the buffer parameter is the address of a pointer to fill
    // in, hence the cast of &text; the size of 0 is then only a minimum.
    const DWORD n =
        FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | flags, nullptr, id,
                       MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), reinterpret_cast<LPSTR>(&text), 0, nullptr);
    if (n == 0) return "<none " + std::to_string(GetLastError()) + ">";
    // The copy has to come before LocalFree, which releases the buffer and answers null on
    // success.
    std::string s(text, n);
    EXPECT_EQ(LocalFree(text), nullptr);
    return s;
}

TEST(FormatMessage, SystemTextsEndWithCrLf) {
    // HRESULT is signed and its failure codes are negative, so they are cast to DWORD; brace
    // initialisation would refuse the narrowing.
    const struct {
        DWORD id;
        const char* text;
    } cases[] = {
        {0, "The operation completed successfully.\r\n"},
        {ERROR_FILE_NOT_FOUND, "The system cannot find the file specified.\r\n"},
        {ERROR_MOD_NOT_FOUND, "The specified module could not be found.\r\n"},
        {static_cast<DWORD>(E_POINTER), "Invalid pointer\r\n"},
        {static_cast<DWORD>(E_OUTOFMEMORY),
         "Not enough memory resources are available to complete this operation.\r\n"},
        {static_cast<DWORD>(REGDB_E_CLASSNOTREG), "Class not registered\r\n"},
        {static_cast<DWORD>(CO_E_SERVER_EXEC_FAILURE), "Server execution failed\r\n"},
        {static_cast<DWORD>(HRESULT_FROM_WIN32(RPC_S_SERVER_UNAVAILABLE)), "The RPC server is unavailable.\r\n"},
        {static_cast<DWORD>(HRESULT_FROM_WIN32(RPC_S_CALL_FAILED)), "The remote procedure call failed.\r\n"},
        {ERROR_BAD_EXE_FORMAT, "%1 is not a valid Win32 application.\r\n"},
    };
    // Hex matches the usual way of writing HRESULTs: a failing E_POINTER is reported as 80004003,
    // not 2147500035.
    for (const auto& c : cases) EXPECT_EQ(SystemText(c.id), c.text) << std::hex << c.id;
}

TEST(FormatMessage, UnknownCodesLanguagesAndBuffers) {
    // Clears what earlier calls left, so the 317 below can only come from this lookup.
    SetLastError(0);
    EXPECT_EQ(SystemText(0x80041234), "<none 317>");
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MR_MID_NOT_FOUND));

    // The text needs 45 bytes, 42 visible characters plus CR, LF and the NUL, so 8 are too few and
    // nothing is counted as written.
    char small[8];
    EXPECT_EQ(FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, 2, 0, small,
                             sizeof small, nullptr),
              0u);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
    char big[128];
    EXPECT_EQ(FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, 2,
                             MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US), big, sizeof big, nullptr),
              44u);
    EXPECT_STREQ(big, "The system cannot find the file specified.\r\n");
    // An explicit language without a text fails with its own error; it does not fall back to the
    // English text that the neutral language 0 gets.
    EXPECT_EQ(FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, 2, 0x0407, big,
                             sizeof big, nullptr),
              0u);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_RESOURCE_LANG_NOT_FOUND));
    // Inserts need arguments unless they are ignored.
    EXPECT_EQ(SystemText(ERROR_BAD_EXE_FORMAT, 0), "<none 87>");
    // FORMAT_MESSAGE_ARGUMENT_ARRAY makes the last parameter an array of DWORD_PTR instead of a
    // va_list, which is why it is cast. %1 takes element 0, so the result has 4 + 34 + 2 = 40
    // characters.
    const DWORD_PTR args[] = {reinterpret_cast<DWORD_PTR>("x.so")};
    EXPECT_EQ(FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_ARGUMENT_ARRAY, nullptr, ERROR_BAD_EXE_FORMAT,
                             0, big, sizeof big, reinterpret_cast<va_list*>(const_cast<DWORD_PTR*>(args))),
              40u);
    EXPECT_STREQ(big, "x.so is not a valid Win32 application.\r\n");
}

// Right after a failed load, a text whose inserts the caller cannot fill is the dynamic
// linker's account of that load, naming the file; otherwise Windows's own text.
TEST(FormatMessage, LoadFailuresNameTheirFile) {
    // This file exists and can be read but holds plain text, so the load fails over its format and
    // not because it is missing.
    const std::string path = "/proc/self/status";
    ASSERT_EQ(LoadLibraryA(path.c_str()), nullptr);
    // The text chosen below depends on the last error still being that of the failed load, so no
    // call that changes it may come between the two.
    ASSERT_EQ(GetLastError(), static_cast<DWORD>(ERROR_BAD_EXE_FORMAT));
    const std::string text = SystemText(ERROR_BAD_EXE_FORMAT);
    EXPECT_EQ(text.find('%'), std::string::npos) << text;
    // rfind with position 0 can match only at the very start, so this is a "starts with" check.
    EXPECT_EQ(text.rfind(path, 0), 0u) << text;
    EXPECT_EQ(text.substr(text.size() - 3), ".\r\n");
    // A folder of this test's own is not a regular file.
    const test_support::TempFolder folder("zwin-message");
    // A blocking open of a FIFO for reading waits until a writer comes, and there is none here, so
    // a load that opened it that way would hang the test.
    const std::string fifo = folder.Path() + "/pipe";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    ASSERT_EQ(LoadLibraryA(fifo.c_str()), nullptr);
    EXPECT_EQ(SystemText(ERROR_BAD_EXE_FORMAT), fifo + ": not a regular file.\r\n");
    // Once the last error is another, the code has Windows's text again.
    SetLastError(ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(SystemText(ERROR_BAD_EXE_FORMAT), "%1 is not a valid Win32 application.\r\n");
}

TEST(Modules, LoadErrorsAndLookups) {
    EXPECT_EQ(LoadLibraryA("/nonexistent/libnothing.so"), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MOD_NOT_FOUND));
    EXPECT_EQ(LoadLibraryA("libzantrel-surely-absent.so"), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MOD_NOT_FOUND));

    char self[MAX_PATH];
    const DWORD n = GetModuleFileNameA(nullptr, self, sizeof self);
    ASSERT_GT(n, 0u);
    // Ties the test to the name of its executable: renaming the build target means changing this
    // string.
    EXPECT_EQ(std::string(self).substr(std::string(self).rfind('/') + 1), "platform_kernel_tests");
    // Not a library: the wrong format.
    EXPECT_EQ(LoadLibraryA("/proc/self/status"), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_BAD_EXE_FORMAT));

    // Room for three characters and the NUL. A path that does not fit is cut, still terminated,
    // and the answer is the buffer size, so "/usr/x" would give "/us" and 4.
    char tiny[4];
    EXPECT_EQ(GetModuleFileNameA(nullptr, tiny, sizeof tiny), 4u);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
    EXPECT_EQ(std::string(tiny), std::string(self, 3));

    HMODULE libm = LoadLibraryA("libm.so.6");
    ASSERT_NE(libm, nullptr);
    EXPECT_NE(GetProcAddress(libm, "cos"), nullptr);
    EXPECT_EQ(GetProcAddress(libm, "no_such_function_here"), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PROC_NOT_FOUND));
    char path[MAX_PATH];
    ASSERT_GT(GetModuleFileNameA(libm, path, sizeof path), 0u);
    EXPECT_EQ(path[0], '/');
    EXPECT_NE(std::string(path).find("libm"), std::string::npos);
    EXPECT_TRUE(FreeLibrary(libm));
}

TEST(Modules, LibraryOfTheOtherWordSizeIsABadFormat) {
    const std::string engine = std::string(ZANTREL_SERVER32_DIR) + "/IFZantrel.dll";
    // The library must really be there, since a missing one would answer ERROR_MOD_NOT_FOUND. In a
    // 32-bit process its word size would match, so the test makes sense only with 8-byte pointers.
    if (sizeof(void*) != 8 || std::string(ZANTREL_SERVER32_DIR).empty() || !Exists(engine)) {
        GTEST_SKIP() << "no 32-bit library at hand";
    }
    EXPECT_EQ(LoadLibraryA(engine.c_str()), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_BAD_EXE_FORMAT));
}

TEST(TempPath, FollowsTmpdirAndEndsWithSeparator) {
    const char* saved = std::getenv("TMPDIR");
    // Copied because a later setenv may invalidate the pointer from getenv; after this, saved only
    // tells set from unset.
    const std::string keep = saved != nullptr ? saved : "";
    // Without TMPDIR the folder is this user's own one below the runtime folder.
    const test_support::TempFolder runtime_folder("zwin-kernel-run");
    const char* runtime = runtime_folder.Path().c_str();
    const char* savedRuntime = std::getenv("XDG_RUNTIME_DIR");
    const std::string keepRuntime = savedRuntime != nullptr ? savedRuntime : "";
    setenv("XDG_RUNTIME_DIR", runtime, 1);
    // Has to outlive the table below, which keeps pointers into this string.
    const std::string own = std::string(runtime) + "/zwin-temp/";
    const struct {
        const char* tmpdir;  // null: unset
        const char* expected;
    } cases[] = {{nullptr, own.c_str()}, {"", own.c_str()}, {"/var/tmp", "/var/tmp/"}, {"/var/tmp/", "/var/tmp/"}};
    for (const auto& c : cases) {
        if (c.tmpdir == nullptr) {
            unsetenv("TMPDIR");
        } else {
            setenv("TMPDIR", c.tmpdir, 1);
        }
        char buffer[MAX_PATH];
        // Success returns the length without the NUL and a short buffer returns the size with it:
        // for "/var/tmp" the result "/var/tmp/" gives 9 here and 10 below.
        EXPECT_EQ(GetTempPathA(sizeof buffer, buffer), std::strlen(c.expected));
        EXPECT_STREQ(buffer, c.expected);
        EXPECT_EQ(GetTempPathA(2, buffer), std::strlen(c.expected) + 1);  // size needed
    }
    if (saved != nullptr) {
        setenv("TMPDIR", keep.c_str(), 1);
    } else {
        unsetenv("TMPDIR");
    }
    if (savedRuntime != nullptr) {
        setenv("XDG_RUNTIME_DIR", keepRuntime.c_str(), 1);
    } else {
        unsetenv("XDG_RUNTIME_DIR");
    }
}

TEST_F(TempFolder, CopyMoveDelete) {
    const std::string a = Path("a.txt"), b = Path("b.txt"), c = Path("c.txt");
    WriteFile(a, "alpha");
    WriteFile(b, "beta");
    // TRUE means fail if the target exists; the target must then keep its old content.
    EXPECT_FALSE(CopyFileA(a.c_str(), b.c_str(), TRUE));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_EXISTS));
    EXPECT_EQ(ReadFile(b), "beta");
    EXPECT_TRUE(CopyFileA(a.c_str(), b.c_str(), FALSE));
    EXPECT_EQ(ReadFile(b), "alpha");
    EXPECT_FALSE(CopyFileA(a.c_str(), a.c_str(), FALSE));  // never truncates its own source
    EXPECT_EQ(ReadFile(a), "alpha");
    EXPECT_FALSE(CopyFileA(Path("missing").c_str(), c.c_str(), FALSE));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    EXPECT_FALSE(CopyFileA(a.c_str(), Path("no/dir/c.txt").c_str(), FALSE));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));

    WriteFile(c, "gamma");
    // Without the replace flag an existing target stops the move, with ERROR_ALREADY_EXISTS where
    // the copy above gave ERROR_FILE_EXISTS.
    EXPECT_FALSE(MoveFileExA(c.c_str(), b.c_str(), 0));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
    EXPECT_EQ(ReadFile(b), "alpha");
    EXPECT_TRUE(MoveFileExA(c.c_str(), b.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_COPY_ALLOWED));
    EXPECT_EQ(ReadFile(b), "gamma");
    EXPECT_FALSE(Exists(c));
    EXPECT_FALSE(MoveFileExA(c.c_str(), b.c_str(), MOVEFILE_REPLACE_EXISTING));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));

    EXPECT_TRUE(DeleteFileA(b.c_str()));
    EXPECT_FALSE(DeleteFileA(b.c_str()));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(GetFileAttributesA(b.c_str()), INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(GetFileAttributesA(dir_.c_str()) & FILE_ATTRIBUTE_DIRECTORY,
              static_cast<DWORD>(FILE_ATTRIBUTE_DIRECTORY));
}

TEST_F(TempFolder, MoveAcrossFileSystemsCopiesThenDeletes) {
    struct stat here, shm;
    // The order matters: st_dev may be compared only after both stat calls have filled in their
    // structures.
    if (stat(dir_.c_str(), &here) != 0 || stat("/dev/shm", &shm) != 0 || here.st_dev == shm.st_dev ||
        access("/dev/shm", W_OK) != 0) {
        GTEST_SKIP() << "no second writable file system";
    }
    const std::string source = Path("cross.txt");
    // The process id keeps parallel runs apart. The file lies outside the fixture's folder, so the
    // test removes it itself at the end.
    const std::string target = "/dev/shm/zwin-cross-" + std::to_string(getpid());
    WriteFile(source, "payload");
    WriteFile(target, "old");
    // A rename cannot cross file systems, so each flag alone fails for its own reason: no
    // permission to copy here, no permission to replace next. Only both together let the move
    // through.
    EXPECT_FALSE(MoveFileExA(source.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_SAME_DEVICE));
    EXPECT_FALSE(MoveFileExA(source.c_str(), target.c_str(), MOVEFILE_COPY_ALLOWED));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
    EXPECT_TRUE(MoveFileExA(source.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_COPY_ALLOWED));
    EXPECT_EQ(ReadFile(target), "payload");
    EXPECT_FALSE(Exists(source));
    unlink(target.c_str());
}

TEST_F(TempFolder, CurrentDirectory) {
    char saved[4096];
    ASSERT_GT(GetCurrentDirectoryA(sizeof saved, saved), 0u);
    EXPECT_TRUE(SetCurrentDirectoryA(dir_.c_str()));
    char now[4096];
    EXPECT_EQ(GetCurrentDirectoryA(sizeof now, now), dir_.size());
    EXPECT_EQ(std::string(now), dir_);
    EXPECT_EQ(GetCurrentDirectoryA(1, now), dir_.size() + 1);
    EXPECT_FALSE(SetCurrentDirectoryA(Path("missing").c_str()));
    // Leaves the folder before the fixture is torn down, and gives later tests their old directory
    // back.
    EXPECT_TRUE(SetCurrentDirectoryA(saved));
}

TEST(Events, AutoAndManualResetWithTimeouts) {
    HANDLE autoEvent = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    HANDLE manual = CreateEventA(nullptr, TRUE, TRUE, nullptr);
    ASSERT_NE(autoEvent, nullptr);
    ASSERT_NE(manual, nullptr);

    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(WaitForSingleObject(autoEvent, 30), static_cast<DWORD>(WAIT_TIMEOUT));
    // Only the lower bound is checked, since a busy machine may wake the thread late but never
    // before the time-out.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(30));
    EXPECT_EQ(WaitForSingleObject(autoEvent, 0), static_cast<DWORD>(WAIT_TIMEOUT));

    // A manual-reset event stays set for every waiter until reset.
    EXPECT_EQ(WaitForSingleObject(manual, 0), static_cast<DWORD>(WAIT_OBJECT_0));
    // Would hang if the wait before it had used up the set state.
    EXPECT_EQ(WaitForSingleObject(manual, INFINITE), static_cast<DWORD>(WAIT_OBJECT_0));
    EXPECT_TRUE(ResetEvent(manual));
    EXPECT_EQ(WaitForSingleObject(manual, 0), static_cast<DWORD>(WAIT_TIMEOUT));

    // An auto-reset event releases exactly one waiter per SetEvent.
    std::atomic<int> woken{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 3; ++i) {
        waiters.emplace_back([&] {
            if (WaitForSingleObject(autoEvent, 2000) == WAIT_OBJECT_0) ++woken;
        });
    }
    // Gives the threads time to start waiting. A late one does no harm, as the event stays set
    // until one waiter takes it.
    Sleep(20);
    EXPECT_TRUE(SetEvent(autoEvent));
    Sleep(50);
    EXPECT_EQ(woken.load(), 1);
    EXPECT_TRUE(SetEvent(autoEvent));
    EXPECT_TRUE(SetEvent(autoEvent));  // may coalesce; the last waiter gets one of these
    while (woken.load() < 3) {
        SetEvent(autoEvent);
        Sleep(1);
    }
    // The threads use the handle and this function's locals by reference, so they must end before
    // the handle is closed.
    for (auto& t : waiters) t.join();

    EXPECT_TRUE(CloseHandle(autoEvent));
    EXPECT_FALSE(CloseHandle(autoEvent));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    // No handle is created since the close, so this value cannot have been given out again.
    EXPECT_EQ(WaitForSingleObject(autoEvent, 0), WAIT_FAILED);
    EXPECT_FALSE(SetEvent(autoEvent));
    EXPECT_TRUE(CloseHandle(manual));
}

TEST(Threads, CriticalSectionIsRecursiveAndExclusive) {
    CRITICAL_SECTION cs;
    InitializeCriticalSection(&cs);
    EnterCriticalSection(&cs);
    EnterCriticalSection(&cs);  // the owner may enter again
    // Starts as true so that the check passes only if the thread ran and was refused. It needs
    // another thread because the owner would be let in.
    bool other = true;
    std::thread([&] { other = TryEnterCriticalSection(&cs) != FALSE; }).join();
    EXPECT_FALSE(other);
    // Two enters need two leaves; with one fewer the threads below would block forever.
    LeaveCriticalSection(&cs);
    LeaveCriticalSection(&cs);
    // A plain integer on purpose: only the critical section keeps the 4 × 10000 increments from
    // overwriting each other.
    LONG counter = 0;
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
        threads.emplace_back([&] {
            for (int k = 0; k < 10000; ++k) {
                EnterCriticalSection(&cs);
                ++counter;
                LeaveCriticalSection(&cs);
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(counter, 40000);
    DeleteCriticalSection(&cs);

    LONG volatile n = 0;
    EXPECT_EQ(InterlockedIncrement(&n), 1);
    EXPECT_EQ(InterlockedDecrement(&n), 0);
    EXPECT_EQ(GetCurrentProcessId(), static_cast<DWORD>(getpid()));
    DWORD otherId = 0;
    std::thread([&] { otherId = GetCurrentThreadId(); }).join();
    // On Linux the first thread's id equals the process id, so this holds only while tests run on
    // the main thread.
    EXPECT_EQ(GetCurrentThreadId(), static_cast<DWORD>(getpid()));  // the main thread's tid
    EXPECT_NE(otherId, GetCurrentThreadId());
}

TEST(MessageBox, OneLineOnStandardErrorAndObserved) {
    struct Seen {
        std::string caption, text;
    } seen;
    // The lambda captures nothing, so it converts to a plain function pointer and reaches seen
    // through ctx. The observer is removed below because seen is a local.
    zwin::testing::SetMessageBoxObserver(
        [](void* ctx, const char* caption, const char* text, UINT) {
            static_cast<Seen*>(ctx)->caption = caption;
            static_cast<Seen*>(ctx)->text = text;
        },
        &seen);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(MessageBoxA(nullptr, "Class not registered\r\n", "vkzantrel", MB_OK), IDOK);
    const std::string err = ::testing::internal::GetCapturedStderr();
    zwin::testing::SetMessageBoxObserver(nullptr, nullptr);
    // The trailing CR LF of the text is dropped and a single newline ends the line; the observer
    // gets the trimmed text too.
    EXPECT_EQ(err, "vkzantrel: Class not registered\n");
    EXPECT_EQ(seen.caption, "vkzantrel");
    EXPECT_EQ(seen.text, "Class not registered");
}

TEST(Bstr, WindowsLayout) {
    BSTR s = SysAllocString(OLESTR("abc"));
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(SysStringLen(s), 3u);
    EXPECT_EQ(SysStringByteLen(s), 6u);
    uint32_t prefix;
    // The byte length sits in the 4 bytes before the characters: 3 UTF-16 units of 2 bytes make 6,
    // without the terminator.
    std::memcpy(&prefix, reinterpret_cast<char*>(s) - 4, 4);
    EXPECT_EQ(prefix, 6u);
    EXPECT_EQ(s[3], 0);
    SysFreeString(s);

    // The explicit length keeps the NUL in the middle, where SysAllocString would stop.
    BSTR withNul = SysAllocStringLen(OLESTR("a\0b"), 3);
    EXPECT_EQ(SysStringLen(withNul), 3u);
    EXPECT_EQ(withNul[2], u'b');
    SysFreeString(withNul);
    BSTR bytes = SysAllocStringByteLen("xyz", 3);
    EXPECT_EQ(SysStringByteLen(bytes), 3u);
    // An odd byte count rounds down: 3 / 2 = 1 whole character, while the byte length stays 3.
    EXPECT_EQ(SysStringLen(bytes), 1u);
    EXPECT_EQ(std::memcmp(bytes, "xyz\0", 4), 0);
    SysFreeString(bytes);
    EXPECT_EQ(SysStringLen(nullptr), 0u);
    EXPECT_EQ(SysAllocString(nullptr), nullptr);
    SysFreeString(nullptr);
}

}  // namespace
