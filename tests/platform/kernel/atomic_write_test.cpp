// platform::WriteFileAtomically against real files: every failure of a step (through the
// file seam's call table) keeps the old file byte for byte and leaves no temporary file; a
// process ended between two steps leaves the old file or the new one, whole; links planted
// by this user or another one are replaced, never followed; modes; and two processes
// writing one name at once.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <set>
#include <string>
#include <vector>

#include "platform/file_seam.h"
#include "platform/files.h"
#include "test_support/files.h"
#include "test_support/process.h"
#include "test_support/temp_folder.h"

namespace {

using platform::seam::FileCalls;
using test_support::ReadFile;
using test_support::WriteFile;

const std::string kOld = "the previous file, complete\n";
const std::string kNew(100000, 'n');

std::set<std::string> Names(const std::string& folder) {
    std::set<std::string> names;
    if (DIR* d = ::opendir(folder.c_str())) {
        while (const dirent* e = ::readdir(d)) {
            const std::string name = e->d_name;
            if (name != "." && name != "..") names.insert(name);
        }
        ::closedir(d);
    }
    return names;
}

struct stat Lstat(const std::string& path) {
    struct stat st {};
    ::lstat(path.c_str(), &st);
    return st;
}

bool Write(const std::string& path, const std::string& text) {
    return platform::WriteFileAtomically(path.c_str(), text.data(), text.size());
}

// The step that fails, and how: the n-th call of one kind answers error.
struct Fault {
    const char* what;
    int openat = 0, write = 0, fsync = 0, renameat = 0;
    int error;
};
Fault active{"", 0, 0, 0, 0, 0};
int calls[4];

bool Hit(int& count, int n) { return n != 0 && ++count == n; }

int FaultyOpenAt(int folder, const char* name, int flags, mode_t mode) {
    if (Hit(calls[0], active.openat)) return errno = active.error, -1;
    return platform::seam::SystemFileCalls().openat(folder, name, flags, mode);
}
ssize_t FaultyWrite(int fd, const void* data, size_t size) {
    if (Hit(calls[1], active.write)) return errno = active.error, -1;
    // Short writes on the way: the writer goes on with the rest.
    return platform::seam::SystemFileCalls().write(fd, data, size > 4096 ? 4096 : size);
}
int FaultyFsync(int fd) {
    if (Hit(calls[2], active.fsync)) return errno = active.error, -1;
    return platform::seam::SystemFileCalls().fsync(fd);
}
int FaultyRenameAt(int from, const char* a, int to, const char* b) {
    if (Hit(calls[3], active.renameat)) return errno = active.error, -1;
    return platform::seam::SystemFileCalls().renameat(from, a, to, b);
}
const FileCalls kFaulty = {&FaultyOpenAt, &FaultyWrite, &FaultyFsync, &FaultyRenameAt};

class AtomicWrite : public ::testing::Test {
protected:
    void TearDown() override {
        platform::seam::InstallFileCalls(nullptr);
        platform::seam::DisarmCrashPoints();
    }
    std::string Path(const std::string& name) const { return folder_ / name; }
    test_support::TempFolder folder_{"zwin-atomic"};
};

TEST_F(AtomicWrite, ReplacesTheFileWholeAndLeavesNothingElse) {
    const std::string path = Path("file.txt");
    ASSERT_TRUE(Write(path, "first"));
    EXPECT_EQ(ReadFile(path), "first");
    ASSERT_TRUE(Write(path, kNew));
    EXPECT_EQ(ReadFile(path), kNew);
    ASSERT_TRUE(Write(path, ""));
    EXPECT_EQ(ReadFile(path), "");
    EXPECT_EQ(Names(folder_.Path()), std::set<std::string>{"file.txt"});
}

// Each step that can fail, failing: false with the reason, the old file byte for byte, and
// no temporary file left behind.
TEST_F(AtomicWrite, AFailingStepKeepsTheOldFile) {
    const Fault faults[] = {
        {"creating the temporary file", 1, 0, 0, 0, EACCES},
        {"the first write: a full disk", 0, 1, 0, 0, ENOSPC},
        {"a later write: a quota", 0, 7, 0, 0, EDQUOT},
        {"the file's flush", 0, 0, 1, 0, EIO},
        {"the rename", 0, 0, 0, 1, EIO},
    };
    const std::string path = Path("cal.txt");
    for (const Fault& f : faults) {
        SCOPED_TRACE(f.what);
        WriteFile(path, kOld);
        active = f;
        std::fill(std::begin(calls), std::end(calls), 0);
        platform::seam::InstallFileCalls(&kFaulty);
        errno = 0;
        EXPECT_FALSE(Write(path, kNew));
        EXPECT_EQ(errno, f.error);
        platform::seam::InstallFileCalls(nullptr);
        EXPECT_EQ(ReadFile(path), kOld);
        EXPECT_EQ(Names(folder_.Path()), std::set<std::string>{"cal.txt"});
    }
    // The folder's flush comes after the rename: the new file is in place, but the write is
    // not known to last, and says so.
    active = {"the folder's flush", 0, 0, 2, 0, EIO};
    std::fill(std::begin(calls), std::end(calls), 0);
    platform::seam::InstallFileCalls(&kFaulty);
    EXPECT_FALSE(Write(path, kNew));
    platform::seam::InstallFileCalls(nullptr);
    EXPECT_EQ(ReadFile(path), kNew);
}

// A process that ends between two steps (a kill, a power loss) leaves either the old file
// or the new one, whole, under the name.
TEST_F(AtomicWrite, AProcessEndedBetweenTwoStepsLeavesOneWholeFile) {
    const struct {
        const char* point;
        const std::string& expected;
    } cases[] = {{"atomic-write:before-rename", kOld}, {"atomic-write:renamed", kNew}};
    const std::string path = Path("cal.txt");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.point);
        WriteFile(path, kOld);
        const pid_t child = ::fork();
        if (child == 0) {
            platform::seam::ArmCrashPoint(c.point);
            Write(path, kNew);
            ::_exit(0);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), platform::seam::kCrashExitCode);
        EXPECT_EQ(ReadFile(path), c.expected);
        // The next write takes its own temporary name, whatever an ended one left.
        ASSERT_TRUE(Write(path, "after"));
        EXPECT_EQ(ReadFile(path), "after");
    }
}

// A link at the name, planted by this user: replaced by the new file, never followed, so
// the file it points to keeps its bytes.
TEST_F(AtomicWrite, ALinkAtTheNameIsReplacedNotFollowed) {
    const std::string victim = Path("victim"), path = Path("cal.txt");
    WriteFile(victim, "precious");
    for (const std::string& target : {victim, Path("dangling")}) {
        SCOPED_TRACE(target);
        ::unlink(path.c_str());
        ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0);
        ASSERT_TRUE(Write(path, kNew));
        EXPECT_TRUE(S_ISREG(Lstat(path).st_mode));
        EXPECT_EQ(ReadFile(path), kNew);
        EXPECT_EQ(ReadFile(victim), "precious");
        EXPECT_FALSE(test_support::FileExists(Path("dangling")));
    }
}

// What cannot take a file is refused at once (a FIFO is never waited on); a device is
// written as it is.
TEST_F(AtomicWrite, FoldersFifosAndUnwritableFilesAreRefused) {
    ASSERT_EQ(::mkfifo(Path("fifo").c_str(), 0600), 0);
    ASSERT_EQ(::mkdir(Path("folder").c_str(), 0700), 0);
    const auto start = std::chrono::steady_clock::now();
    for (const char* name : {"fifo", "folder"}) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(platform::CanWriteFile(Path(name).c_str()));
        EXPECT_FALSE(Write(Path(name), kNew));
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_TRUE(S_ISFIFO(Lstat(Path("fifo")).st_mode));
    EXPECT_TRUE(platform::CanWriteFile(Path("missing").c_str()));
    EXPECT_TRUE(Write("/dev/null", kNew));
    EXPECT_TRUE(S_ISCHR(Lstat("/dev/null").st_mode));
    EXPECT_FALSE(Write(Path("no-such-folder/file"), kNew));
    EXPECT_FALSE(platform::WriteFileAtomically("", "x", 1));
    if (::geteuid() != 0) {
        WriteFile(Path("read-only"), kOld);
        ASSERT_EQ(::chmod(Path("read-only").c_str(), 0444), 0);
        EXPECT_FALSE(platform::CanWriteFile(Path("read-only").c_str()));
        EXPECT_FALSE(Write(Path("read-only"), kNew));
        EXPECT_EQ(ReadFile(Path("read-only")), kOld);
    }
}

// A new file gets the mode new files get in the folder (the umask applies); a replaced file
// keeps its own.
TEST_F(AtomicWrite, ModesOfNewAndReplacedFiles) {
    const mode_t saved = ::umask(027);
    EXPECT_TRUE(Write(Path("new"), kNew));
    EXPECT_EQ(Lstat(Path("new")).st_mode & 07777, 0640u);
    WriteFile(Path("shared"), kOld);
    ASSERT_EQ(::chmod(Path("shared").c_str(), 0664), 0);
    EXPECT_TRUE(Write(Path("shared"), kNew));
    EXPECT_EQ(Lstat(Path("shared")).st_mode & 07777, 0664u);
    ::umask(saved);
}

// keepTail: the old bytes beyond the new ones stay, read without following a link.
TEST_F(AtomicWrite, KeepTailKeepsTheOldBytesBeyondTheNewOnes) {
    const std::string path = Path("cal.txt");
    WriteFile(path, "0123456789");
    ASSERT_TRUE(platform::WriteFileAtomically(path.c_str(), "abc", 3, true));
    EXPECT_EQ(ReadFile(path), "abc3456789");
    ASSERT_TRUE(platform::WriteFileAtomically(path.c_str(), "0123456789ABC", 13, true));
    EXPECT_EQ(ReadFile(path), "0123456789ABC");
    WriteFile(Path("secret"), "a secret of this user, longer than the text");
    ::unlink(path.c_str());
    ASSERT_EQ(::symlink(Path("secret").c_str(), path.c_str()), 0);
    ASSERT_TRUE(platform::WriteFileAtomically(path.c_str(), "abc", 3, true));
    EXPECT_EQ(ReadFile(path), "abc");
}

// In a folder that other users may write (a lab's shared instrument folder), another user
// plants a link to this user's file and a file of its own that anybody may write: the
// write replaces both names with this user's new file and touches neither the file linked
// to nor the planted file's own bytes.
TEST_F(AtomicWrite, NamesPlantedByAnotherUserAreReplacedNotWrittenThrough) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    ASSERT_EQ(::chmod(folder_.Path().c_str(), 0777), 0);
    const std::string victim = Path("victim"), link = Path("CalTemperature.txt"), planted = Path("consts.dat");
    const std::string keep = Path("theirs-kept");
    WriteFile(victim, "precious");
    ASSERT_TRUE(test_support::AsOtherUser([&] {
        const int fd = ::open(planted.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666);
        if (fd < 0 || ::fchmod(fd, 0666) != 0 || ::write(fd, "theirs", 6) != 6) return false;
        ::close(fd);
        // A second name of the planted file shows what becomes of its bytes.
        return ::link(planted.c_str(), keep.c_str()) == 0 && ::symlink(victim.c_str(), link.c_str()) == 0;
    }));
    for (const std::string& path : {link, planted}) {
        SCOPED_TRACE(path);
        ASSERT_TRUE(Write(path, kNew));
        const struct stat st = Lstat(path);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_uid, ::geteuid());
        EXPECT_EQ(ReadFile(path), kNew);
    }
    EXPECT_EQ(ReadFile(victim), "precious");
    EXPECT_EQ(ReadFile(keep), "theirs");
}

// Two processes write one name as fast as they can while a third reads it: every write is
// reported done, and every read sees one writer's file whole, never a part, never none.
TEST_F(AtomicWrite, ConcurrentWritersFromTwoProcessesLeaveOneWholeFile) {
    const std::string path = Path("EchelleCalibration.txt");
    const std::string a(60000, 'a'), b(20000, 'b');
    ASSERT_TRUE(Write(path, a));
    std::vector<pid_t> writers;
    for (const std::string* text : {&a, &b}) {
        const pid_t child = ::fork();
        if (child == 0) {
            bool all = true;
            for (int i = 0; i < 200; ++i) all = Write(path, *text) && all;
            ::_exit(all ? 0 : 1);
        }
        writers.push_back(child);
    }
    int torn = 0, ended = 0;
    std::vector<int> status(writers.size(), -1);
    while (ended < static_cast<int>(writers.size())) {
        const std::string seen = ReadFile(path);
        if (seen != a && seen != b) ++torn;
        for (size_t i = 0; i < writers.size(); ++i) {
            if (status[i] == -1 && ::waitpid(writers[i], &status[i], WNOHANG) == writers[i]) ++ended;
        }
    }
    EXPECT_EQ(torn, 0);
    for (int s : status) EXPECT_TRUE(WIFEXITED(s) && WEXITSTATUS(s) == 0) << "a write reported as failed";
    const std::string last = ReadFile(path);
    EXPECT_TRUE(last == a || last == b);
    EXPECT_EQ(Names(folder_.Path()), std::set<std::string>{"EchelleCalibration.txt"});
}

}  // namespace
