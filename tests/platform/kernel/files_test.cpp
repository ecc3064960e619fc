// The per-user temporary folder and the file openers of platform/files.h, against real
// FIFOs, devices, links and, when the tests run as root, files of another user.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>

#include "platform/files.h"
#include "platform/win32.h"
#include "test_support/files.h"
#include "test_support/process.h"
#include "test_support/temp_folder.h"

namespace {

using test_support::ReadFile;
using test_support::WriteFile;

// Uses lstat, so a symbolic link reports its own mode and not its target's. A path that cannot be
// read gives 0, which matches none of the modes the tests expect, so a missing file fails the
// comparison.
mode_t ModeOf(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

using test_support::AsOtherUser;

class Files : public ::testing::Test {
protected:
    std::string Path(const std::string& name) const { return folder_ / name; }
    // Opens the folder to other users the way /tmp is: anyone may create, nobody may remove
    // another's names.
    void ShareLikeTmp() { ASSERT_EQ(::chmod(dir_.c_str(), 01777), 0); }
    test_support::TempFolder folder_{"zwin-files", test_support::kMachineTempFolder};
    // Members are initialized in declaration order, so this copy has to stay below folder_, whose
    // path it takes.
    std::string dir_ = folder_.Path();
};

// Each opener answers at once for every kind of file that is not a regular one, exactly as
// for a missing file, and never waits for a FIFO's other end.
TEST_F(Files, ReadersRefuseAnythingButABoundedRegularFile) {
    ASSERT_EQ(::mkfifo(Path("fifo").c_str(), 0600), 0);
    ASSERT_EQ(::mkdir(Path("folder").c_str(), 0700), 0);
    ASSERT_EQ(::symlink("/dev/zero", Path("zero-link").c_str()), 0);
    WriteFile(Path("small"), "12345");
    WriteFile(Path("big"), std::string(4096, 'x'));
    // The size limit in the calls below is 1024: "small" has 5 bytes and opens, "big" has 4096 and
    // is refused although it is a regular file.
    const struct {
        std::string path;
        bool opens;
    } cases[] = {{Path("missing"), false}, {Path("fifo"), false}, {"/dev/zero", false}, {Path("zero-link"), false},
                 {Path("folder"), false},  {"", false},           {Path("big"), false}, {Path("small"), true}};
    // The limit catches a wait that ends by itself. An opener that blocked on the FIFO for good
    // would hang the loop and never reach the check.
    const auto start = std::chrono::steady_clock::now();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        std::FILE* f = platform::OpenRegularFile(c.path.c_str(), "rb", 1024);
        EXPECT_EQ(f != nullptr, c.opens);
        if (f != nullptr) std::fclose(f);
        // Update mode has to follow the same rules and must not truncate: the read below still
        // expects all of "12345".
        f = platform::OpenRegularFile(c.path.c_str(), "r+b", 1024);
        EXPECT_EQ(f != nullptr, c.opens);
        if (f != nullptr) std::fclose(f);
        // The text starts non-empty to show that a refused read clears it and does not leave the
        // caller with stale contents.
        std::string text = "old";
        EXPECT_EQ(platform::ReadRegularFile(c.path.c_str(), &text, 1024), c.opens);
        EXPECT_EQ(text, c.opens ? "12345" : "");
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST_F(Files, WriterNeverWaitsForAFifoAndEmptiesOnlyRegularFiles) {
    ASSERT_EQ(::mkfifo(Path("fifo").c_str(), 0600), 0);
    // Nobody reads the FIFO yet, so a plain blocking open for writing would wait here for a
    // reader.
    EXPECT_EQ(platform::CreateFileForWriting(Path("fifo").c_str()), nullptr);
    // With a reader at the other end it is refused all the same.
    const int reader = ::open(Path("fifo").c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    // With a reader present even a non-blocking open for writing would succeed, so the refusal has
    // to come from the file's type.
    EXPECT_EQ(platform::CreateFileForWriting(Path("fifo").c_str()), nullptr);
    ::close(reader);
    WriteFile(Path("file"), "old contents");
    std::FILE* f = platform::CreateFileForWriting(Path("file").c_str());
    ASSERT_NE(f, nullptr);
    std::fputs("new", f);
    std::fclose(f);
    // The new text is shorter than the old on purpose: without truncation the file would read "new
    // contents".
    EXPECT_EQ(ReadFile(Path("file")), "new");
    // A device is accepted for writing although it is not a regular file; the readers refuse
    // devices.
    f = platform::CreateFileForWriting("/dev/null");
    ASSERT_NE(f, nullptr);
    std::fclose(f);
}

TEST_F(Files, OwnFilesAreNeverReachedThroughALink) {
    WriteFile(Path("victim"), "precious");
    WriteFile(Path("source"), "log text");
    ASSERT_EQ(::symlink(Path("victim").c_str(), Path("link").c_str()), 0);
    // The link leads to a regular file of this same user, so a check that followed it would answer
    // true.
    EXPECT_FALSE(platform::OwnFileExists(Path("link").c_str()));
    EXPECT_TRUE(platform::OwnFileExists(Path("source").c_str()));
    EXPECT_EQ(platform::OpenOwnFileForAppend(Path("link").c_str()), nullptr);
    EXPECT_FALSE(platform::CopyOwnFile(Path("source").c_str(), Path("link").c_str()));
    EXPECT_FALSE(platform::CopyOwnFile(Path("link").c_str(), Path("copy").c_str()));
    EXPECT_EQ(ReadFile(Path("victim")), "precious");
    // The refused copy must not leave an empty destination behind.
    EXPECT_FALSE(platform::OwnFileExists(Path("copy").c_str()));
    // A copy onto the file itself would empty it.
    EXPECT_FALSE(platform::CopyOwnFile(Path("source").c_str(), Path("source").c_str()));
    EXPECT_EQ(ReadFile(Path("source")), "log text");
    ASSERT_EQ(::mkfifo(Path("fifo").c_str(), 0600), 0);
    EXPECT_EQ(platform::OpenOwnFileForAppend(Path("fifo").c_str()), nullptr);
    EXPECT_FALSE(platform::CopyOwnFile(Path("fifo").c_str(), Path("copy").c_str()));
}

TEST_F(Files, NewOwnFilesAreTheUsersAlone) {
    // With the umask cleared, the mode checked below is exactly what the opener asked for; a
    // strict umask could otherwise hide a request for 0666. The old umask is put back before the
    // first assertion that could leave the test.
    const mode_t previous = ::umask(0);
    std::FILE* f = platform::OpenOwnFileForAppend(Path("log").c_str());
    ::umask(previous);
    ASSERT_NE(f, nullptr);
    std::fputs("one", f);
    std::fclose(f);
    EXPECT_EQ(ModeOf(Path("log")), 0600u);
    f = platform::OpenOwnFileForAppend(Path("log").c_str());
    ASSERT_NE(f, nullptr);
    std::fputs("two", f);
    std::fclose(f);
    EXPECT_EQ(ReadFile(Path("log")), "onetwo");
    // An existing file of this user that others could read becomes this user's alone.
    WriteFile(Path("old"), "older");
    ASSERT_EQ(::chmod(Path("old").c_str(), 0666), 0);
    // The destination exists with mode 0666, so the copy has to tighten the mode as well as
    // replace the bytes; a mode given at creation has no effect on an existing file.
    ASSERT_TRUE(platform::CopyOwnFile(Path("log").c_str(), Path("old").c_str()));
    EXPECT_EQ(ReadFile(Path("old")), "onetwo");
    EXPECT_EQ(ModeOf(Path("old")), 0600u);
    ASSERT_TRUE(platform::CopyOwnFile(Path("log").c_str(), Path("new").c_str()));
    EXPECT_EQ(ModeOf(Path("new")), 0600u);
}

// The layer's own file copy never waits on a FIFO at either end and copies only regular files.
TEST_F(Files, CopyFileRefusesFifosAndDevicesAtOnce) {
    ASSERT_EQ(::mkfifo(Path("fifo").c_str(), 0600), 0);
    WriteFile(Path("file"), "text");
    const auto start = std::chrono::steady_clock::now();
    // FALSE lets the copy overwrite an existing destination, so the refusals here come from the
    // kind of file and not from a name already taken.
    EXPECT_FALSE(CopyFileA(Path("fifo").c_str(), Path("copy").c_str(), FALSE));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    EXPECT_FALSE(CopyFileA("/dev/zero", Path("copy").c_str(), FALSE));
    EXPECT_FALSE(CopyFileA(Path("file").c_str(), Path("fifo").c_str(), FALSE));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_TRUE(CopyFileA(Path("file").c_str(), Path("copy").c_str(), FALSE));
    EXPECT_EQ(ReadFile(Path("copy")), "text");
}

// Another user plants names in a shared folder: a link to this user's file, and a file of
// its own that anybody may write.  Neither is followed, read or written.
TEST_F(Files, AnotherUsersPlantedNamesAreRefused) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    ShareLikeTmp();
    WriteFile(Path("victim"), "precious");
    WriteFile(Path("mine"), "log text");
    const std::string planted = Path("planted"), link = Path("link");
    const std::string victim = Path("victim");
    ASSERT_TRUE(AsOtherUser([&] {
        const int fd = ::open(planted.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666);
        // The umask may strip bits from the mode given to open, so fchmod makes the file really
        // writable by everybody.
        if (fd < 0 || ::fchmod(fd, 0666) != 0 || ::write(fd, "theirs", 6) != 6) return false;
        ::close(fd);
        return ::symlink(victim.c_str(), link.c_str()) == 0;
    }));
    // The file exists and its mode lets this user write it; only its owner differs.
    EXPECT_FALSE(platform::OwnFileExists(planted.c_str()));
    EXPECT_EQ(platform::OpenOwnFileForAppend(planted.c_str()), nullptr);
    EXPECT_FALSE(platform::CopyOwnFile(Path("mine").c_str(), planted.c_str()));
    // The other direction counts too: another user's bytes must not end up in a file of this user.
    EXPECT_FALSE(platform::CopyOwnFile(planted.c_str(), Path("copy").c_str()));
    EXPECT_FALSE(platform::CopyOwnFile(Path("mine").c_str(), link.c_str()));
    EXPECT_EQ(platform::OpenOwnFileForAppend(link.c_str()), nullptr);
    EXPECT_EQ(ReadFile(planted), "theirs");
    EXPECT_EQ(ReadFile(victim), "precious");
}

// Points the temporary folder lookup into the test's own folder through the environment, which the
// whole process shares, so both variables are saved first and restored afterwards.
class TemporaryFolder : public Files {
protected:
    void SetUp() override {
        Files::SetUp();
        saveTmp_ = Save("TMPDIR");
        saveRuntime_ = Save("XDG_RUNTIME_DIR");
        ::unsetenv("TMPDIR");
        ::setenv("XDG_RUNTIME_DIR", dir_.c_str(), 1);
    }
    void TearDown() override {
        Restore("TMPDIR", saveTmp_);
        Restore("XDG_RUNTIME_DIR", saveRuntime_);
        Files::TearDown();
    }
    // The flag keeps an unset variable apart from one set to an empty string, so Restore can bring
    // back either state. The value is copied because later changes to the environment may
    // invalidate getenv's pointer.
    static std::pair<bool, std::string> Save(const char* name) {
        const char* v = std::getenv(name);
        return {v != nullptr, v != nullptr ? v : ""};
    }
    static void Restore(const char* name, const std::pair<bool, std::string>& saved) {
        if (saved.first) {
            ::setenv(name, saved.second.c_str(), 1);
        } else {
            ::unsetenv(name);
        }
    }
    // GetTempPathA returns the length without the terminator, or the size it needs when the buffer
    // is too small, so 0 and anything not below the buffer size both become "". The last error is
    // cleared first, so a code read afterwards stems from this call.
    static std::string Answer() {
        char buffer[MAX_PATH];
        SetLastError(0);
        const DWORD n = GetTempPathA(sizeof buffer, buffer);
        return n == 0 || n >= sizeof buffer ? std::string() : std::string(buffer, n);
    }
    std::pair<bool, std::string> saveTmp_, saveRuntime_;
};

TEST_F(TemporaryFolder, IsCreatedForThisUserAlone) {
    // Without a umask, 0700 must come from the call that creates the folder.
    const mode_t previous = ::umask(0);
    const std::string answer = Answer();
    ::umask(previous);
    EXPECT_EQ(answer, Path("zwin-temp/"));
    EXPECT_EQ(ModeOf(Path("zwin-temp")), 0700u);
    EXPECT_EQ(Answer(), Path("zwin-temp/"));  // and used as it is the next time
}

TEST_F(TemporaryFolder, WithoutARuntimeFolderItIsPerUserBelowTmp) {
    ::unsetenv("XDG_RUNTIME_DIR");
    // For user id 1000 the folder is /tmp/zwin-temp-1000, and the answer adds a final slash. It
    // lies outside the test's own folder and is not removed here, so a later run may find it
    // already made.
    const std::string expected = "/tmp/zwin-temp-" + std::to_string(::geteuid());
    EXPECT_EQ(Answer(), expected + "/");
    EXPECT_EQ(ModeOf(expected), 0700u);
}

TEST_F(TemporaryFolder, AnUnsafeFolderIsRefused) {
    const std::string folder = Path("zwin-temp");
    // Each case breaks one condition and keeps the others. The link's target, for instance,
    // belongs to this user and has mode 0700, so only a look at the link itself can refuse it. The
    // chmod after mkdir sets the exact mode whatever the umask.
    const struct {
        const char* name;
        std::function<void()> make;
    } cases[] = {
        {"open to others", [&] { ::mkdir(folder.c_str(), 0700), ::chmod(folder.c_str(), 0777); }},
        {"readable by the group", [&] { ::mkdir(folder.c_str(), 0700), ::chmod(folder.c_str(), 0750); }},
        {"a link to a folder of this user",
         [&] {
             ::mkdir(Path("elsewhere").c_str(), 0700);
             ::symlink(Path("elsewhere").c_str(), folder.c_str());
         }},
        {"a plain file", [&] { WriteFile(folder, "x"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one name, so what the previous one made has to go first, or mkdir and
        // symlink would fail and the old object would be tested again.
        test_support::RemoveTree(folder);
        test_support::RemoveTree(Path("elsewhere"));
        c.make();
        EXPECT_EQ(Answer(), "");
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    }
}

// A folder that another user made first, under the name this user's folder would have.
TEST_F(TemporaryFolder, AFolderOfAnotherUserIsRefused) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    ShareLikeTmp();
    const std::string folder = Path("zwin-temp");
    // The mode is the 0700 that a proper folder has, so only the owner can give it away.
    ASSERT_TRUE(AsOtherUser([&] { return ::mkdir(folder.c_str(), 0700) == 0; }));
    EXPECT_EQ(Answer(), "");
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
}

}  // namespace
