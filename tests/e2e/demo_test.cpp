// The demo program as a user runs it: its own registry and output folder, the simulated
// instrument, a spectrum written as CSV and SVG.
#include <sstream>
#include <string>

#include "e2e_support.h"

namespace e2e {
namespace {

using Demo = SessionTest;

TEST_F(Demo, WritesTheSpectrumAndASummary) {
    // The output goes into the test's sandbox, and both result files are read back from this
    // folder below.
    const std::string out = Sandbox() / "demo";
    const ProgramResult run = RunProgram(
        Merged(ZANTREL_E2E_DEMO, {"--out", out, "--server-dir", ServerDir(), "--no-backup", "--temperature", "23.2"}));
    // Fatal on failure, because the file checks below mean nothing unless the run succeeded.
    ASSERT_EQ(run.exit_code, 0) << run.out;
    EXPECT_NE(run.out.find("ZantrelGenerateSpectrum"), std::string::npos) << run.out;
    // The match includes the run of spaces, so a change to the summary's layout fails here as
    // well.
    EXPECT_NE(run.out.find("image shift        -4 columns, -2 rows"), std::string::npos) << run.out;

    std::istringstream csv(ReadFile(out + "/spectrum.csv"));
    std::string line;
    ASSERT_TRUE(std::getline(csv, line));
    EXPECT_EQ(line, "wavelength_nm,intensity,order");
    int points = 0;
    double previous = 0;
    while (std::getline(csv, line)) {
        // stod stops at the first comma, so a row such as "500.25,17,40" yields 500.25 and the
        // other columns go unchecked.
        const double wavelength = std::stod(line);
        // Strictly greater: a repeated wavelength fails, and since previous starts at 0 the first
        // one must be positive.
        EXPECT_GT(wavelength, previous) << line;
        previous = wavelength;
        ++points;
    }
    EXPECT_GT(points, 1000);
    const std::string svg = ReadFile(out + "/spectrum.svg");
    // Searching backwards from position 0 can match only at the very start, so nothing may precede
    // the tag.
    EXPECT_EQ(svg.rfind("<svg ", 0), 0u);
    EXPECT_NE(svg.find("<polyline"), std::string::npos);
    EXPECT_NE(svg.find("</svg>"), std::string::npos);
}

TEST(DemoOptions, HelpAndUnknownOptions) {
    const ProgramResult help = RunProgram(Merged(ZANTREL_E2E_DEMO, {"--help"}));
    EXPECT_EQ(help.exit_code, 0);
    EXPECT_NE(help.out.find("--lamp-frame"), std::string::npos);
    const ProgramResult unknown = RunProgram(Merged(ZANTREL_E2E_DEMO, {"--frobnicate"}));
    // A bad command line exits with 2, while an unreadable input file below exits with 1.
    EXPECT_EQ(unknown.exit_code, 2);
    EXPECT_NE(unknown.out.find("unknown option --frobnicate"), std::string::npos) << unknown.out;
    const ProgramResult bad_frame =
        RunProgram(Merged(ZANTREL_E2E_DEMO, {"--frame", "/nonexistent/frame.raw", "--out", "/tmp"}));
    EXPECT_EQ(bad_frame.exit_code, 1);
    EXPECT_NE(bad_frame.out.find("cannot open /nonexistent/frame.raw"), std::string::npos) << bad_frame.out;
}

}  // namespace
}  // namespace e2e
