#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "probe_runner.h"

namespace {

// What each export answers before any ZantrelInit, and what it leaves in its outputs (the
// probe fills them with -7 first).
struct Gate {
    const char* name;
    const char* answer;  // "<result> [outputs...]" as the probe prints it
    const char* severity;
    const char* leave;
};

const Gate kGates[] = {
    {"ZantrelCalibrate", "20003 -7 -7", "DEBUG", "Leave"},
    {"ZantrelShutdown", "20003", "INFO ", "Leave (20003)"},
    {"ZantrelSaveCalibration", "20003 -7.0", "DEBUG", "Leave"},
    {"ZantrelGenerateSpectrum", "20003 -7 -7 -7", "DEBUG", "Leave"},
    {"ZantrelSpectrumMaxArraySize", "20003 -7", "DEBUG", "Leave"},
    {"ZantrelImageTemperatureAdjust", "21002 -7 -7 0", "DEBUG", "Leave"},
    {"ZantrelGetSavedCalibrationTemperature", "20003 999.0", "DEBUG", "Leave"},
    {"ZantrelGetInternalTemperature", "20003 999.0", "DEBUG", "Leave"},
    {"ZantrelBackupCalibration", "20003", "DEBUG", "Leave"},
    {"ZantrelRestoreCalibration", "20003", "DEBUG", "Leave"},
    {"ZantrelGetPixelResidual", "20003 0.0", "DEBUG", "Leave"},
    {"vksys_GetSmoothCount", "20001 0", "DEBUG", "Leave"},
    {"vksys_PadOutImage", "20001 -7", "DEBUG", "Leave"},
    {"vksys_RecheckFiles", "20003 0", "DEBUG", "Leave"},
    {"ZantrelSetLogSeverity", "20002", nullptr, nullptr},
};

std::map<std::string, std::string> Answers(const std::string& out) {
    std::map<std::string, std::string> answers;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        const size_t blank = line.find(' ');
        if (blank != std::string::npos) answers[line.substr(0, blank)] = line.substr(blank + 1);
    }
    return answers;
}

// "<severity> [tid] [function@line] message" of every record, in order.
std::vector<std::string> Records(const std::string& logPath) {
    std::vector<std::string> records;
    for (const std::string& line : probe::LogLines(logPath)) {
        // date, time, then severity padded to five.
        if (line.size() < 30) continue;
        const std::string severity = line.substr(24, 5);
        const size_t function = line.find("] [", 30);
        const size_t at = line.find('@', function);
        const size_t close = line.find("] ", at);
        if (function == std::string::npos || at == std::string::npos || close == std::string::npos) continue;
        records.push_back(severity + " " + line.substr(function + 3, at - function - 3) + " " + line.substr(close + 2));
    }
    return records;
}

TEST(Gates, EveryExportRefusesBeforeInitialisation) {
    test_support::TempFolder tmp;
    const test_support::ProgramResult run = probe::RunProbe({"severity", "5", "gates"}, tmp.Path());
    ASSERT_EQ(run.Status(), 0) << run.err;
    const auto answers = Answers(run.out);
    std::vector<std::string> expectedRecords;
    for (const Gate& gate : kGates) {
        ASSERT_TRUE(answers.count(gate.name)) << gate.name;
        EXPECT_EQ(answers.at(gate.name), gate.answer) << gate.name;
        if (gate.severity != nullptr) {
            expectedRecords.push_back(std::string(gate.severity) + " " + gate.name + " Enter");
            expectedRecords.push_back(std::string(gate.severity) + " " + gate.name + " " + gate.leave);
        }
    }
    EXPECT_EQ(Records(tmp / "vkzantrel.log"), expectedRecords);
    EXPECT_TRUE(run.err.empty()) << run.err;  // no message box on any refusal
}

TEST(Gates, SeverityDecidesWhichRecordsAreWritten) {
    const struct {
        std::vector<std::string> commands;
        const char* setAnswer;  // what ZantrelSetLogSeverity answered (null: not called)
        size_t records;         // records of the gates run
        bool logFile;           // the log is created only by a first record
    } cases[] = {
        {{"gates"}, nullptr, 2, true},  // default, info: only ZantrelShutdown
        {{"severity", "4", "gates"}, "20002", 2, true},
        {{"severity", "5", "gates"}, "20002", 28, true},
        {{"severity", "6", "gates"}, "20002", 28, true},
        {{"severity", "3", "gates"}, "20002", 0, false},
        {{"severity", "0", "gates"}, "20002", 0, false},
        {{"severity", "7", "gates"}, "20001", 2, true},  // refused: info stays
        {{"severity", "-1", "gates"}, "20001", 2, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.commands.size() > 1 ? "severity " + c.commands[1] : "default severity");
        test_support::TempFolder tmp;
        const test_support::ProgramResult run = probe::RunProbe(c.commands, tmp.Path());
        ASSERT_EQ(run.Status(), 0) << run.err;
        if (c.setAnswer != nullptr) {
            EXPECT_EQ(run.out.substr(run.out.find('\n') + 1,
                                     run.out.find('\n', run.out.find('\n') + 1) - run.out.find('\n') - 1),
                      std::string("ZantrelSetLogSeverity ") + c.setAnswer);
        }
        EXPECT_EQ(test_support::FileExists(tmp / "vkzantrel.log"), c.logFile);
        EXPECT_EQ(Records(tmp / "vkzantrel.log").size(), c.records);
    }
}

}  // namespace

namespace {

TEST(Gates, ExportsWorkOnWhenTheLogCannotBeWritten) {
    test_support::TempFolder tmp;
    const std::string missing = tmp / "no/such/folder";
    const std::string tooLong = tmp / std::string(300, 'x');  // beyond the 260-byte buffer
    for (const std::string& folder : {missing, tooLong}) {
        SCOPED_TRACE(folder.size());
        const test_support::ProgramResult run = probe::RunProbe({"severity", "5", "gates"}, folder);
        ASSERT_EQ(run.Status(), 0) << run.err;
        const auto answers = Answers(run.out);
        for (const Gate& gate : kGates) EXPECT_EQ(answers.at(gate.name), gate.answer) << gate.name;
    }
    EXPECT_FALSE(test_support::FileExists(missing));
}

}  // namespace
