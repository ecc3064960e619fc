// The engine as the 32-bit server runs it against this build's, on the same frames: the
// calibration entries, every order record, the flux, variance and drift of extraction and
// the merged spectra are the same bit for bit.  Each build arranges its hottest loops for
// its own registers (kFewVectorRegisters), and neither may change a result.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine_support.h"
#include "reduction_digest.h"
#include "robustness_cases.h"
#include "test_support/process.h"

namespace {

TEST(EngineBuilds, ThirtyTwoBitEngineGivesTheSameResultsBitForBit) {
    const instrument::InstrumentModel truth;
    engine_test::ScratchFolder folder;
    const std::string configuration = folder.Lay(engine_cases::Design());
    const engine_cases::Frame lamp = engine_cases::Lamp(truth, 81);
    const engine_cases::Light star_light = engine_cases::RenderLight(truth, instrument::Source::kStar, 3.0);
    // A clean star, one with cosmic-ray hits (the rejection passes), one with a hot column
    // (masked background), one a third of a column off (drift, a second extraction pass).
    const engine_cases::Frame star = engine_cases::Expose(star_light, truth, 82);
    engine_cases::Frame hits = star;
    engine_cases::AddCosmicRays(hits, 300, 83);
    engine_cases::Frame hot = star;
    for (int r = 0; r < engine_cases::kH; ++r) hot[static_cast<size_t>(r) * engine_cases::kW + 333] += 3000;
    instrument::TemperatureModel moved;
    moved.x_adjustment = 0.33;
    const engine_cases::Frame shifted =
        engine_cases::Expose(engine_cases::RenderLight(truth, instrument::Source::kStar, 3.0, moved), truth, 84);
    const std::vector<engine_cases::Frame> frames = {star, hits, hot, shifted};

    std::vector<std::string> arguments = {configuration, folder.File("lamp.raw")};
    ASSERT_TRUE(engine_digest::WriteFrame(arguments.back(), lamp));
    for (size_t i = 0; i < frames.size(); ++i) {
        arguments.push_back(folder.File("frame" + std::to_string(i) + ".raw"));
        ASSERT_TRUE(engine_digest::WriteFrame(arguments.back(), frames[i]));
    }
    const std::vector<std::string> here = engine_digest::Reduce(configuration, lamp, frames);
    ASSERT_EQ(here.size(), 1 + 4 * frames.size());

    test_support::ProgramRun run;
    run.path = ZANTREL_ENGINE_DIGEST_32;
    run.arguments = arguments;
    run.timeout_ms = 120000;
    const test_support::ProgramResult result = test_support::RunProgram(run);
    ASSERT_EQ(result.Status(), 0) << result.err;
    EXPECT_EQ(result.Lines(), here);
}

}  // namespace
