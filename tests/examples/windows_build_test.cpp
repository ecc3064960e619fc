// The Windows x86-64 build of the example programs and their stand-ins, read from the
// cross-built files: each program imports its stand-in's functions by name from the DLL file
// name it will meet beside itself, and the stand-ins export them.
#include "test_support/process.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace {

const std::string kWin64Dir = ZANTREL_WIN64_DIR;
const std::string kObjdump = ZANTREL_MINGW64_OBJDUMP;

std::string Headers(const std::string& file) {
    return test_support::CommandOutput("'" + kObjdump + "' -p '" + kWin64Dir + "/" + file + "' 2>&1");
}

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

std::string LastWord(const std::string& line) {
    const size_t end = line.find_last_not_of(" \t\r");
    if (end == std::string::npos) return {};
    const size_t start = line.find_last_of(" \t", end);
    return line.substr(start == std::string::npos ? 0 : start + 1,
                       end - (start == std::string::npos ? 0 : start + 1) + 1);
}

// Names a program imports from one DLL.
std::set<std::string> Imports(const std::string& program, const std::string& dll) {
    std::set<std::string> names;
    bool inside = false;
    for (const std::string& line : Lines(Headers(program))) {
        if (line.find("DLL Name:") != std::string::npos) {
            inside = line.find("DLL Name: " + dll) != std::string::npos;
            continue;
        }
        if (inside && line.find("Hint/Ord") == std::string::npos && !LastWord(line).empty()) {
            names.insert(LastWord(line));
        }
        if (inside && line.empty()) inside = false;
    }
    return names;
}

// Names a DLL exports.
std::set<std::string> Exports(const std::string& dll) {
    std::set<std::string> names;
    bool inside = false;
    for (const std::string& line : Lines(Headers(dll))) {
        if (line.find("[Ordinal/Name Pointer] Table") != std::string::npos) {
            inside = true;
            continue;
        }
        if (inside && line.empty()) break;
        if (inside) names.insert(LastWord(line));
    }
    return names;
}

class WindowsBuild : public testing::Test {
protected:
    void SetUp() override {
        if (kWin64Dir.empty()) GTEST_SKIP() << "no Windows x86-64 tree given (ZANTREL_WIN64_DIR)";
        if (kObjdump.empty()) GTEST_SKIP() << "x86_64-w64-mingw32-objdump is not installed";
    }
};

void ExpectSubset(const std::set<std::string>& wanted, const std::set<std::string>& have, const std::string& where) {
    for (const std::string& name : wanted) EXPECT_EQ(have.count(name), 1u) << name << " in " << where;
}

TEST_F(WindowsBuild, GratingConsoleImportsEveryQuillonFunctionItCalls) {
    const std::set<std::string> called = {"QuillonInitialize",          "QuillonClose",
                                          "QuillonGetNumberDevices",    "QuillonGetFunctionReturnDescription",
                                          "QuillonGetSerialNumber",     "QuillonEepromGetOpticalParams",
                                          "QuillonGratingIsPresent",    "QuillonGetTurret",
                                          "QuillonSetTurret",           "QuillonGetNumberGratings",
                                          "QuillonGetGrating",          "QuillonSetGrating",
                                          "QuillonGetGratingInfo",      "QuillonSetGratingOffset",
                                          "QuillonGetDetectorOffset",   "QuillonSetDetectorOffset",
                                          "QuillonWavelengthIsPresent", "QuillonGetWavelength",
                                          "QuillonSetWavelength",       "QuillonGetWavelengthLimits",
                                          "QuillonWavelengthReset",     "QuillonGotoZeroOrder",
                                          "QuillonAtZeroOrder"};
    EXPECT_EQ(Imports("gratingconsole.exe", "QuillonCIF.dll"), called);
    ExpectSubset(called, Exports("QuillonCIF.dll"), "QuillonCIF.dll");
}

TEST_F(WindowsBuild, CameraDemosImportTheirFunctionsFromVkmcd64d) {
    const std::set<std::string> setup = {"Initialize",         "GetDetector",    "SetExposureTime",
                                         "SetAcquisitionMode", "SetReadoutMode", "SetImageArea"};
    std::set<std::string> postprocess = setup;
    postprocess.insert({"StartAcquisition", "WaitForFrame", "GetFrameData", "StopAcquisition", "PostProcessFrames"});
    std::set<std::string> rtprocess = setup;
    rtprocess.insert({"SetRealTimeFilterMode", "GetRealTimeFilterMode", "SetRealTimeAveraging", "GetRealTimeAveraging",
                      "SetRealTimeBackgroundMode", "GetRealTimeBackgroundMode"});
    EXPECT_EQ(Imports("postprocess_demo.exe", "VKMCD64D.DLL"), postprocess);
    EXPECT_EQ(Imports("rtprocess_demo.exe", "VKMCD64D.DLL"), rtprocess);
    const std::set<std::string> exported = Exports("VKMCD64D.DLL");
    ExpectSubset(postprocess, exported, "VKMCD64D.DLL");
    ExpectSubset(rtprocess, exported, "VKMCD64D.DLL");
}

}  // namespace
