#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "probe_runner.h"

namespace {

TEST(LogRecords, LayoutOfEachLine) {
    probe::TempFolder tmp;
    const probe::Result run = probe::RunProbe({"severity", "5", "shutdown", "gates"}, tmp.path());
    ASSERT_EQ(run.exitCode, 0) << run.err;
    const std::string tid = run.out.substr(4, run.out.find('\n') - 4);

    const std::string content = probe::ReadFile(tmp.File("vkzantrel.log"));
    ASSERT_EQ(content.compare(0, 3, "\xEF\xBB\xBF"), 0) << "a new log starts with the UTF-8 byte-order mark";
    EXPECT_EQ(content.find("\xEF\xBB\xBF", 3), std::string::npos);
    EXPECT_EQ(content.find('\r'), std::string::npos);
    EXPECT_EQ(content.back(), '\n');

    // 2026-12-20 04:18:25.123 INFO  [12345] [ZantrelInit@97] Enter
    const std::regex layout(
        R"(^(\d{4})-(\d{2})-(\d{2}) (\d{2}):(\d{2}):(\d{2})\.(\d{3}) (NONE |FATAL|ERROR|WARN |INFO |DEBUG|VERB ) \[(\d+)\] \[([A-Za-z_:~]+)@(\d+)\] (.*)$)");
    const std::vector<std::string> lines = probe::LogLines(tmp.File("vkzantrel.log"));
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

std::vector<std::pair<std::string, std::string>> Listing(const probe::TempFolder& tmp) {
    std::vector<std::pair<std::string, std::string>> files;
    const char* const names[] = {"vkzantrel.log",   "vkzantrel.1.bck", "vkzantrel.2.bck", "vkzantrel.3.bck",
                                 "vkzantrel.4.bck", "vkzantrel.5.bck", "vkzantrel.6.bck"};
    for (const char* name : names) {
        if (probe::Exists(tmp.File(name))) files.emplace_back(name, probe::ReadFile(tmp.File(name)));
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
        probe::TempFolder tmp;
        for (const auto& [name, content] : c.before) probe::WriteFile(tmp.File(name), content);
        const probe::Result run = probe::RunProbe({}, tmp.path());
        ASSERT_EQ(run.exitCode, 0) << run.err;
        auto expected = c.after;
        std::sort(expected.begin(), expected.end());
        auto actual = Listing(tmp);
        std::sort(actual.begin(), actual.end());
        EXPECT_EQ(actual, expected);
    }
}

TEST(LogRotation, EachRunStartsANewLogAndTheOldOneBecomesBackupOne) {
    probe::TempFolder tmp;
    ASSERT_EQ(probe::RunProbe({"shutdown"}, tmp.path()).exitCode, 0);
    const std::string first = probe::ReadFile(tmp.File("vkzantrel.log"));
    ASSERT_EQ(probe::LogLines(tmp.File("vkzantrel.log")).size(), 2u);
    ASSERT_EQ(probe::RunProbe({"shutdown", "shutdown"}, tmp.path()).exitCode, 0);
    EXPECT_EQ(probe::ReadFile(tmp.File("vkzantrel.1.bck")), first);
    EXPECT_EQ(probe::LogLines(tmp.File("vkzantrel.log")).size(), 4u);
    EXPECT_EQ(probe::ReadFile(tmp.File("vkzantrel.log")).compare(0, 3, "\xEF\xBB\xBF"), 0);
    EXPECT_FALSE(probe::Exists(tmp.File("vkzantrel.2.bck")));
}

}  // namespace
