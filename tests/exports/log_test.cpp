#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "probe_runner.h"

namespace {

TEST(LogRecords, LayoutOfEachLine) {
    test_support::TempFolder tmp;
    const test_support::ProgramResult run = probe::RunProbe({"severity", "5", "shutdown", "gates"}, tmp.Path());
    ASSERT_EQ(run.Status(), 0) << run.err;
    const std::string tid = run.out.substr(4, run.out.find('\n') - 4);

    const std::string content = test_support::ReadFile(tmp / "vkzantrel.log");
    ASSERT_EQ(content.compare(0, 3, "\xEF\xBB\xBF"), 0) << "a new log starts with the UTF-8 byte-order mark";
    EXPECT_EQ(content.find("\xEF\xBB\xBF", 3), std::string::npos);
    EXPECT_EQ(content.find('\r'), std::string::npos);
    EXPECT_EQ(content.back(), '\n');

    // 2026-12-20 04:18:25.123 INFO  [12345] [ZantrelInit@97] Enter
    const std::regex layout(
        R"(^(\d{4})-(\d{2})-(\d{2}) (\d{2}):(\d{2}):(\d{2})\.(\d{3}) (NONE |FATAL|ERROR|WARN |INFO |DEBUG|VERB ) \[(\d+)\] \[([A-Za-z_:~]+)@(\d+)\] (.*)$)");
    const std::vector<std::string> lines = probe::LogLines(tmp / "vkzantrel.log");
    ASSERT_EQ(lines.size(), 30u);
    std::smatch m;
    for (const std::string& line : lines) {
        ASSERT_TRUE(std::regex_match(line, m, layout)) << line;
        EXPECT_GE(std::stoi(m[2]), 1);
        EXPECT_LE(std::stoi(m[2]), 12);
        EXPECT_LE(std::stoi(m[4]), 23);
        EXPECT_EQ(m[9], tid) << "the calling thread's id";
        EXPECT_GT(std::stoi(m[11]), 0) << "a source line";
    }
    ASSERT_TRUE(std::regex_match(lines[0], m, layout));
    EXPECT_EQ(m[8], "INFO ");
    EXPECT_EQ(m[10], "ZantrelShutdown");
    EXPECT_EQ(m[12], "Enter");
    ASSERT_TRUE(std::regex_match(lines[1], m, layout));
    EXPECT_EQ(m[12], "Leave (20003)");
    ASSERT_TRUE(std::regex_match(lines[2], m, layout));
    EXPECT_EQ(m[8], "DEBUG");
    EXPECT_EQ(m[10], "ZantrelCalibrate");
}

// The rotation at load: files before the load, and what the folder holds after a run that
// wrote no record (so the new log is not created).
struct RotationCase {
    const char* name;
    std::vector<std::pair<std::string, std::string>> before;
    std::vector<std::pair<std::string, std::string>> after;  // every file in the folder
};

std::vector<std::pair<std::string, std::string>> Listing(const test_support::TempFolder& tmp) {
    std::vector<std::pair<std::string, std::string>> files;
    const char* const names[] = {"vkzantrel.log",   "vkzantrel.1.bck", "vkzantrel.2.bck", "vkzantrel.3.bck",
                                 "vkzantrel.4.bck", "vkzantrel.5.bck", "vkzantrel.6.bck"};
    for (const char* name : names) {
        if (test_support::FileExists(tmp / name)) files.emplace_back(name, test_support::ReadFile(tmp / name));
    }
    return files;
}

TEST(LogRotation, AtLoadAsCopies) {
    const RotationCase cases[] = {
        {"first load", {}, {}},
        {"only the log", {{"vkzantrel.log", "L"}}, {{"vkzantrel.1.bck", "L"}}},
        {"full set",
         {{"vkzantrel.log", "L"},
          {"vkzantrel.1.bck", "B1"},
          {"vkzantrel.2.bck", "B2"},
          {"vkzantrel.3.bck", "B3"},
          {"vkzantrel.4.bck", "B4"},
          {"vkzantrel.5.bck", "B5"}},
         {{"vkzantrel.1.bck", "L"},
          {"vkzantrel.2.bck", "B1"},
          {"vkzantrel.3.bck", "B2"},
          {"vkzantrel.4.bck", "B3"},
          {"vkzantrel.5.bck", "B4"}}},
        {"only backup 3", {{"vkzantrel.3.bck", "B3"}}, {{"vkzantrel.3.bck", "B3"}, {"vkzantrel.4.bck", "B3"}}},
        {"a gap keeps the older target",
         {{"vkzantrel.1.bck", "B1"}, {"vkzantrel.3.bck", "B3"}},
         {{"vkzantrel.2.bck", "B1"}, {"vkzantrel.3.bck", "B3"}, {"vkzantrel.4.bck", "B3"}, {"vkzantrel.1.bck", "B1"}}},
    };
    for (const RotationCase& c : cases) {
        SCOPED_TRACE(c.name);
        test_support::TempFolder tmp;
        for (const auto& [name, content] : c.before) test_support::WriteFile(tmp / name, content);
        const test_support::ProgramResult run = probe::RunProbe({}, tmp.Path());
        ASSERT_EQ(run.Status(), 0) << run.err;
        auto expected = c.after;
        std::sort(expected.begin(), expected.end());
        auto actual = Listing(tmp);
        std::sort(actual.begin(), actual.end());
        EXPECT_EQ(actual, expected);
    }
}

TEST(LogRotation, EachRunStartsANewLogAndTheOldOneBecomesBackupOne) {
    test_support::TempFolder tmp;
    ASSERT_EQ(probe::RunProbe({"shutdown"}, tmp.Path()).Status(), 0);
    const std::string first = test_support::ReadFile(tmp / "vkzantrel.log");
    ASSERT_EQ(probe::LogLines(tmp / "vkzantrel.log").size(), 2u);
    ASSERT_EQ(probe::RunProbe({"shutdown", "shutdown"}, tmp.Path()).Status(), 0);
    EXPECT_EQ(test_support::ReadFile(tmp / "vkzantrel.1.bck"), first);
    EXPECT_EQ(probe::LogLines(tmp / "vkzantrel.log").size(), 4u);
    EXPECT_EQ(test_support::ReadFile(tmp / "vkzantrel.log").compare(0, 3, "\xEF\xBB\xBF"), 0);
    EXPECT_FALSE(test_support::FileExists(tmp / "vkzantrel.2.bck"));
}

mode_t ModeOf(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

uid_t OwnerOf(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0 ? st.st_uid : static_cast<uid_t>(-1);
}

using test_support::AsOtherUser;

// The log and its backups are this user's alone, whatever the umask.
TEST(LogRotation, NewLogAndBackupsAreTheUsersAlone) {
    test_support::TempFolder tmp;
    test_support::WriteFile(tmp / "vkzantrel.log", "L");
    test_support::WriteFile(tmp / "vkzantrel.1.bck", "B1");
    ASSERT_EQ(::chmod((tmp / "vkzantrel.log").c_str(), 0644), 0);
    ASSERT_EQ(::chmod((tmp / "vkzantrel.1.bck").c_str(), 0644), 0);
    const mode_t previous = ::umask(0);
    const test_support::ProgramResult run = probe::RunProbe({"shutdown"}, tmp.Path());
    ::umask(previous);
    ASSERT_EQ(run.Status(), 0) << run.err;
    for (const char* name : {"vkzantrel.log", "vkzantrel.1.bck", "vkzantrel.2.bck"}) {
        EXPECT_EQ(ModeOf(tmp / name), 0600u) << name;
    }
    EXPECT_EQ(test_support::ReadFile(tmp / "vkzantrel.2.bck"), "B1");
    EXPECT_EQ(test_support::ReadFile(tmp / "vkzantrel.1.bck"), "L");
}

// Links under the log's names, even this user's own, are neither followed nor replaced: the
// files they point at keep their contents, and without a log of its own the library drops
// its records and works on.
TEST(LogRotation, LinksUnderTheLogsNamesAreNotFollowed) {
    test_support::TempFolder tmp;
    test_support::TempFolder home;
    const std::string victim = home / "bashrc";
    test_support::WriteFile(victim, "precious");
    test_support::WriteFile(tmp / "vkzantrel.1.bck", "B1");
    ASSERT_EQ(::symlink(victim.c_str(), (tmp / "vkzantrel.2.bck").c_str()), 0);
    ASSERT_EQ(::symlink(victim.c_str(), (tmp / "vkzantrel.3.bck").c_str()), 0);
    const test_support::ProgramResult run = probe::RunProbe({"shutdown"}, tmp.Path());
    ASSERT_EQ(run.Status(), 0) << run.err;
    EXPECT_EQ(test_support::ReadFile(victim), "precious");
    EXPECT_EQ(test_support::ReadFile(tmp / "vkzantrel.4.bck"), "") << "a link is no backup to copy";
    EXPECT_EQ(probe::LogLines(tmp / "vkzantrel.log").size(), 2u);

    // A link as the log itself: the rotation removes the name, so the new log is a file.
    test_support::TempFolder again;
    ASSERT_EQ(::symlink(victim.c_str(), (again / "vkzantrel.log").c_str()), 0);
    ASSERT_EQ(probe::RunProbe({"shutdown"}, again.Path()).Status(), 0);
    EXPECT_EQ(test_support::ReadFile(victim), "precious");
    EXPECT_EQ(ModeOf(again / "vkzantrel.log"), 0600u);
    EXPECT_FALSE(test_support::FileExists(again / "vkzantrel.1.bck"));
}

// A temporary folder shared like /tmp (TMPDIR=/tmp): another user plants a link to the
// victim's file as backup 2 and a file of its own that anybody may write as backup 5 and
// as the log.  The victim's next runs overwrite nothing of theirs, copy nothing into their
// files, and keep their log and backups to themselves.
TEST(LogRotation, NamesPlantedByAnotherUserAreNeitherFollowedNorWritten) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    test_support::TempFolder tmp{"zantrel-test", test_support::kMachineTempFolder};
    test_support::TempFolder home;
    ASSERT_EQ(::chmod(tmp.Path().c_str(), 01777), 0);
    const std::string victim = home / "bashrc";
    test_support::WriteFile(victim, "precious");
    for (int n = 1; n <= 4; ++n) {
        if (n != 2) test_support::WriteFile(tmp / ("vkzantrel." + std::to_string(n) + ".bck"), "B" + std::to_string(n));
    }
    const std::string planted2 = tmp / "vkzantrel.2.bck", planted5 = tmp / "vkzantrel.5.bck";
    ASSERT_TRUE(AsOtherUser([&] {
        if (::symlink(victim.c_str(), planted2.c_str()) != 0) return false;
        const int fd = ::open(planted5.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666);
        if (fd < 0 || ::fchmod(fd, 0666) != 0 || ::write(fd, "theirs", 6) != 6) return false;
        return ::close(fd) == 0;
    }));
    ASSERT_EQ(probe::RunProbe({"shutdown"}, tmp.Path()).Status(), 0);
    EXPECT_EQ(test_support::ReadFile(victim), "precious");
    EXPECT_EQ(test_support::ReadFile(planted5), "theirs");
    EXPECT_EQ(OwnerOf(planted5), test_support::kOtherUser);
    EXPECT_EQ(test_support::ReadFile(tmp / "vkzantrel.4.bck"), "B3");
    EXPECT_EQ(test_support::ReadFile(tmp / "vkzantrel.3.bck"), "B3") << "a link is no backup to copy";
    EXPECT_EQ(ModeOf(tmp / "vkzantrel.log"), 0600u);
    EXPECT_EQ(OwnerOf(tmp / "vkzantrel.log"), 0u);

    // The other user's file as the log (which it keeps a second name of): the library
    // writes no record into it and copies nothing of it; the log it keeps is its own.
    test_support::TempFolder shared{"zantrel-test", test_support::kMachineTempFolder};
    ASSERT_EQ(::chmod(shared.Path().c_str(), 01777), 0);
    const std::string plantedLog = shared / "vkzantrel.log", theirs = shared / "theirs";
    ASSERT_TRUE(AsOtherUser([&] {
        const int fd = ::open(plantedLog.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666);
        if (fd < 0 || ::fchmod(fd, 0666) != 0 || ::write(fd, "T", 1) != 1 || ::close(fd) != 0) return false;
        return ::link(plantedLog.c_str(), theirs.c_str()) == 0;
    }));
    const test_support::ProgramResult run = probe::RunProbe({"shutdown"}, shared.Path());
    ASSERT_EQ(run.Status(), 0) << run.err;
    EXPECT_EQ(test_support::ReadFile(theirs), "T");
    EXPECT_FALSE(test_support::FileExists(shared / "vkzantrel.1.bck"));
    if (test_support::FileExists(plantedLog)) {
        EXPECT_EQ(OwnerOf(plantedLog), 0u);
    }
}

// Without TMPDIR the log lives in the user's own temporary folder, made for the user alone;
// a folder under that name that is not safe is refused, and the library then keeps no log
// but works on.
TEST(LogFolder, WithoutTmpdirTheLogIsInThePerUserFolder) {
    test_support::TempFolder runtime;
    const char* saved = std::getenv("XDG_RUNTIME_DIR");
    const std::string keep = saved != nullptr ? saved : "";
    ::setenv("XDG_RUNTIME_DIR", runtime.Path().c_str(), 1);
    const test_support::ProgramResult run = probe::RunProbe({"shutdown"}, "");
    const std::string folder = runtime / "zwin-temp";
    EXPECT_EQ(run.Status(), 0) << run.err;
    EXPECT_EQ(ModeOf(folder), 0700u);
    EXPECT_EQ(probe::LogLines(folder + "/vkzantrel.log").size(), 2u);

    ASSERT_TRUE(test_support::RemoveTree(folder));
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    ASSERT_EQ(::chmod(folder.c_str(), 0777), 0);
    const test_support::ProgramResult refused = probe::RunProbe({"shutdown"}, "");
    EXPECT_EQ(refused.Status(), 0) << refused.err;
    EXPECT_NE(refused.out.find("ZantrelShutdown 20003"), std::string::npos) << refused.out;
    EXPECT_FALSE(test_support::FileExists(folder + "/vkzantrel.log"));
    if (saved != nullptr) {
        ::setenv("XDG_RUNTIME_DIR", keep.c_str(), 1);
    } else {
        ::unsetenv("XDG_RUNTIME_DIR");
    }
}

}  // namespace
