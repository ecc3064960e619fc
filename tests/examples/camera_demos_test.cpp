// postprocess_demo and rtprocess_demo run against the camera stand-in, configured through its
// environment; the stand-in's call log shows where the frames went.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "test_support/files.h"
#include "test_support/process.h"
#include "test_support/temp_folder.h"

using test_support::ProgramResult;
using test_support::ProgramRun;
using test_support::RunProgram;

namespace {

// Ends every line with a newline, the last one too, so the text can be compared with a program's
// whole output.
std::string Lines(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& line : lines) text += line + "\n";
    return text;
}

// The count must not be negative: the cast would turn it into a huge size.
std::vector<std::string> Repeat(const std::string& line, int times) {
    return std::vector<std::string>(static_cast<size_t>(times), line);
}

// A call log file of the camera stand-in, in a folder of its own removed afterwards.
class CallLog {
public:
    explicit CallLog(const char* name) : path_(folder_ / (std::string(name) + ".log")) {}
    const std::string& Path() const { return path_; }
    // Reads the file anew at each call, so call it once the demo has ended.
    std::vector<std::string> Lines() const { return test_support::SplitLines(test_support::ReadFile(path_)); }

private:
    // Must stay declared before path_: members are initialised in this order, and path_ is built
    // from the folder.
    test_support::TempFolder folder_;
    std::string path_;
};

ProgramResult RunDemo(const char* path, std::vector<std::pair<std::string, std::string>> environment) {
    ProgramRun run;
    run.path = path;
    run.environment = std::move(environment);
    return RunProgram(run);
}

TEST(PostprocessDemo, AllSuccessPrintsTenResultsAndFillsTheFramesInTurn) {
    const CallLog log("postprocess_ok");
    const ProgramResult result = RunDemo(POSTPROCESS_DEMO_PATH, {{"VKMCD_SIM_ACQUISITION_LOG", log.Path()}});
    EXPECT_EQ(result.exit_code, 0);
    // Ten lines for more than twenty calls: the codes of WaitForFrame and GetFrameData are not
    // printed, so only the log shows them.
    EXPECT_EQ(result.out, Lines(Repeat("20002", 10)));

    std::vector<std::string> expected = {"SetExposureTime 0.000000 = 20002", "SetAcquisitionMode 4 = 20002",
                                         "SetReadoutMode 5 = 20002", "SetImageArea 1 1 1 1024 1 1024 = 20002",
                                         "StartAcquisition = 20002"};
    for (int i = 0; i < 10; ++i) {
        expected.push_back("WaitForFrame = 20002");
        // Each frame lands right behind the one before: 1024 x 1024 = 1048576 pixels apart, the
        // tenth at +9437184, which fills the 10485760 elements handed to PostProcessFrames.
        expected.push_back("GetFrameData +" + std::to_string(i * 1048576) + " 1048576 = 20002");
    }
    expected.push_back("StopAcquisition = 20002");
    expected.push_back("PostProcessFrames +0 10485760 10 5 1024 1024 4 4 = 20002");
    expected.push_back("PostProcessFrames +0 10485760 10 6 1024 1024 4 4 = 20002");
    // Compares the whole log, so an extra, missing or reordered call fails the test as well.
    EXPECT_EQ(log.Lines(), expected);
}

// The call log is appended to only as this user's own regular file: a link planted at its
// name is not followed, so the file it points to stays as it was.
TEST(PostprocessDemo, TheCallLogIsNotWrittenThroughALink) {
    const test_support::TempFolder folder;
    const std::string victim = folder / "victim", link = folder / "camera.log";
    test_support::WriteFile(victim, "precious\n");
    // Without the link the test would prove nothing, so a failure here ends it.
    ASSERT_EQ(::symlink(victim.c_str(), link.c_str()), 0);
    const ProgramResult result = RunDemo(POSTPROCESS_DEMO_PATH, {{"VKMCD_SIM_ACQUISITION_LOG", link}});
    // The demo itself is not disturbed by a log that cannot be written: same exit code, same ten
    // lines.
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.out, Lines(Repeat("20002", 10)));
    EXPECT_EQ(test_support::ReadFile(victim), "precious\n");
}

TEST(PostprocessDemo, FetchThatNeverSucceedsWritesEveryFrameToTheStart) {
    const CallLog log("postprocess_fetch");
    const ProgramResult result =
        RunDemo(POSTPROCESS_DEMO_PATH, {{"VKMCD_SIM_FETCH_FAILS", "1"}, {"VKMCD_SIM_ACQUISITION_LOG", log.Path()}});
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.out, Lines(Repeat("20002", 10)));
    const std::vector<std::string> lines = log.Lines();
    int fetches = 0;
    for (const std::string& line : lines) {
        // With start position 0, rfind matches only at the beginning of the line.
        if (line.rfind("GetFrameData", 0) == 0) {
            ++fetches;
            // The demo moves on in its buffer only after a successful fetch, so with every fetch
            // failing each one aims at +0 again.
            EXPECT_EQ(line, "GetFrameData +0 1048576 = 20024");
        }
    }
    // Without this count a log with no fetches at all would pass the loop.
    EXPECT_EQ(fetches, 10);
    // Guards the two index expressions below, which would wrap around on a shorter log.
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[lines.size() - 2], "PostProcessFrames +0 10485760 10 5 1024 1024 4 4 = 20002");
    EXPECT_EQ(lines[lines.size() - 1], "PostProcessFrames +0 10485760 10 6 1024 1024 4 4 = 20002");
}

TEST(PostprocessDemo, PrintsTheCodesOfFailingCalls) {
    // Post-processing refuses a detector whose size the frames do not fit; here the camera
    // itself fails the calls the demo prints, in order.
    const ProgramResult result =
        RunDemo(POSTPROCESS_DEMO_PATH,
                {{"VKMCD_SIM_FAIL", "SetExposureTime=20991,StartAcquisition=20072,PostProcessFrames=20992"}});
    EXPECT_EQ(result.exit_code, 0);
    // The third code is the failed exposure setting and the seventh the failed start.
    // StopAcquisition then finds nothing running and answers 20073, and both PostProcessFrames
    // calls give 20992. The exit code stays 0 throughout.
    EXPECT_EQ(result.out,
              Lines({"20002", "20002", "20991", "20002", "20002", "20002", "20072", "20073", "20992", "20992"}));
}

TEST(PostprocessDemo, UninitialisedCameraStopsBeforeTheFrames) {
    // Initialise fails, so the detector size stays 0 x 0: no frame buffers, exit code 1.
    const ProgramResult result = RunDemo(POSTPROCESS_DEMO_PATH, {{"VKMCD_SIM_FAIL", "Initialize=20001"}});
    EXPECT_EQ(result.exit_code, 1);
    // The forced code comes first, then five calls refused with 20075. The demo ends before
    // StartAcquisition, hence six lines and not ten.
    EXPECT_EQ(result.out, Lines({"20001", "20075", "20075", "20075", "20075", "20075"}));
    EXPECT_NE(result.err.find("no frame buffers"), std::string::npos) << result.err;
}

// The six codes rtprocess_demo prints before its first real-time setting; the tests below all
// start from them.
const std::vector<std::string> kSetUp = Repeat("20002", 6);

TEST(RtprocessDemo, AllSuccess) {
    const ProgramResult result = RunDemo(RTPROCESS_DEMO_PATH, {});
    EXPECT_EQ(result.exit_code, 0);
    std::vector<std::string> expected = kSetUp;
    // Each of the four settings prints two lines: the code of the set call, then the code of the
    // read-back with the outcome of comparing the values.
    for (int i = 0; i < 4; ++i) {
        expected.push_back("20002");
        expected.push_back("20002 Success");
    }
    EXPECT_EQ(result.out, Lines(expected));
}

TEST(RtprocessDemo, ReadBackFaults) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> environment;
        std::string read_line;
    };
    // The word follows the value and not the code: 20991 with the right value written is Success,
    // 20991 with nothing written is Failure.
    const std::vector<Case> cases = {
        {"an error code with the expected value still shows Success",
         {{"VKMCD_SIM_READBACK_FAILS", "20991"}, {"VKMCD_SIM_READBACK_WRITES", "1"}},
         "20991 Success"},
        {"an error code without a value shows Failure", {{"VKMCD_SIM_READBACK_FAILS", "20991"}}, "20991 Failure"},
    };
    for (const Case& c : cases) {
        // Names the case in a failure message, since both run through the same checks.
        SCOPED_TRACE(c.name);
        const ProgramResult result = RunDemo(RTPROCESS_DEMO_PATH, c.environment);
        EXPECT_EQ(result.exit_code, 0);
        std::vector<std::string> expected = kSetUp;
        for (int i = 0; i < 4; ++i) {
            expected.push_back("20002");
            expected.push_back(c.read_line);
        }
        EXPECT_EQ(result.out, Lines(expected));
    }
}

TEST(RtprocessDemo, RefusedSettingShowsInItsLineAndTheComparison) {
    // The second setting fails: its read-back still answers 20002 with the old value (1).
    const ProgramResult result = RunDemo(RTPROCESS_DEMO_PATH, {{"VKMCD_SIM_FAIL", "SetRealTimeAveraging=20991"}});
    EXPECT_EQ(result.exit_code, 0);
    std::vector<std::string> expected = kSetUp;
    // Only the second pair differs. Its read-back works, so the code is 20002, but the value is
    // not the one asked for, so the word is Failure; the settings after it go through as usual.
    for (const char* line :
         {"20002", "20002 Success", "20991", "20002 Failure", "20002", "20002 Success", "20002", "20002 Success"}) {
        expected.push_back(line);
    }
    EXPECT_EQ(result.out, Lines(expected));
}

}  // namespace
