// The engine's accuracy targets on perturbed frames (robustness_cases.h): every figure of
// every case must meet its target.
#include <gtest/gtest.h>

#include "robustness_cases.h"

namespace {

// Runs each group returned by AllCases as a test of its own: the parameter is an index into that
// list, and the group's callable yields the figures whose met flags are checked.
class Robustness : public ::testing::TestWithParam<size_t> {};

TEST_P(Robustness, MeetsItsTargets) {
    const auto cases = engine_cases::AllCases();
    const auto& group = cases[GetParam()];
    const std::vector<engine_cases::Figure> figures = group.second();
    // Without this, a group that yields no figures would pass with nothing checked.
    ASSERT_FALSE(figures.empty());
    for (const engine_cases::Figure& f : figures) {
        EXPECT_TRUE(f.met) << f.name << ": " << f.value << " " << f.unit << " (target " << f.target << ") " << f.note;
        std::printf("  %-70s %10.4f %-6s target %g %s\n", f.name.c_str(), f.value, f.unit.c_str(), f.target,
                    f.note.c_str());
    }
}

// The list's size sets the range, so a group added to AllCases gets a test here.
INSTANTIATE_TEST_SUITE_P(Cases, Robustness, ::testing::Range<size_t>(0, engine_cases::AllCases().size()),
                         [](const ::testing::TestParamInfo<size_t>& param) {
                             return engine_cases::AllCases()[param.param].first;
                         });

}  // namespace
