// The engine on frames it may not be able to reduce: frames far off the calibration, a
// calibration whose traces do not fit the frame, a faint lamp without a flat, saturated
// columns, profiles across the orders that are not Gaussian and cosmic-ray tracks.  Every case
// is judged against the simulated truth: it passes when the result is right within the
// stated tolerance or when the call fails with a result code; success with wrong data fails.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "robustness_cases.h"

namespace {

using engine_cases::Frame;
using engine_cases::kH;
using engine_cases::kW;
using engine_cases::Light;
using engine_cases::Session;
using instrument::InstrumentModel;
using instrument::Source;

constexpr double kPi = 3.14159265358979323846;
constexpr double kStarExposure = 3.0;

// One extraction: its result code, records and what it measured.
struct Extraction {
    int rc = 0;
    std::vector<echelle::SpectrumRecord> records;
    echelle::ExtractionDetail detail;
};

Extraction Extract(echelle::Engine& engine, int count, const Frame& frame) {
    Extraction e;
    e.records.resize(static_cast<size_t>(count));
    int n = 0;
    e.rc = engine.ExtractOrders(frame.data(), e.records.data(), &n, &e.detail);
    return e;
}

Extraction Extract(Session& session, const Frame& frame) { return Extract(session.engine, session.count, frame); }

// How an extraction compares with the true flux of every order column: the largest relative
// error of a 16-column block (blocks where the blaze is at least min_blaze and every column
// has flux), the largest deviation of one column in its standard errors, and the share of the
// columns inside the orders that carry flux.
struct FluxCheck {
    double worst_block = 0.0;         // relative
    double worst_beyond_noise = 0.0;  // relative, beyond three standard errors of the block
    double worst_column = 0.0;        // standard errors
    double kept = 0.0;                // share of the columns inside the orders
    int blocks = 0;
};

FluxCheck CompareFlux(const InstrumentModel& truth, const Extraction& e, const std::vector<double>& true_flux,
                      double min_blaze = 0.3, int margin = 24) {
    FluxCheck check;
    int inside = 0, kept = 0;
    for (int k = 0; k < truth.OrderCount(); ++k) {
        auto usable = [&](int c) {
            return c >= margin && c < kW - margin && truth.Blaze(k, truth.Wavelength(k, c)) >= min_blaze;
        };
        for (int c = 0; c < kW; ++c) {
            if (!usable(c)) continue;
            const size_t at = static_cast<size_t>(k) * kW + static_cast<size_t>(c);
            ++inside;
            if (!e.detail.valid[at]) continue;
            ++kept;
            const double sigma = std::sqrt(std::max(1.0, e.detail.variance[at]));
            check.worst_column = std::max(check.worst_column, std::fabs(e.detail.flux[at] - true_flux[at]) / sigma);
        }
        for (int start = 0; start + 16 <= kW; start += 16) {
            if (!usable(start) || !usable(start + 15)) continue;
            double m = 0.0, t = 0.0, v = 0.0;
            bool complete = true;
            for (int c = start; c < start + 16; ++c) {
                const size_t at = static_cast<size_t>(k) * kW + static_cast<size_t>(c);
                complete = complete && e.detail.valid[at] != 0;
                m += e.detail.flux[at];
                v += e.detail.variance[at];
                t += true_flux[at];
            }
            if (!complete) continue;
            ++check.blocks;
            check.worst_block = std::max(check.worst_block, std::fabs(m / t - 1.0));
            check.worst_beyond_noise =
                std::max(check.worst_beyond_noise, std::fabs(m / t - 1.0) - 3.0 * std::sqrt(v) / t);
        }
    }
    check.kept = inside > 0 ? static_cast<double>(kept) / inside : 0.0;
    return check;
}

// A session calibrated on a clean lamp of the given instrument, the design model as the start.
struct Calibrated {
    explicit Calibrated(const InstrumentModel& truth, uint32_t seed = 101, double exposure = 1.0)
        : session(engine_cases::Design()) {
        rc = session.Calibrate(engine_cases::Lamp(truth, seed, exposure));
    }
    Session session;
    int rc = 0;
};

Frame Star(const InstrumentModel& truth, uint32_t seed, const instrument::TemperatureModel& drift = {},
           double exposure = kStarExposure) {
    return engine_cases::Expose(engine_cases::RenderLight(truth, Source::kStar, exposure, drift), truth, seed);
}

std::string Describe(const FluxCheck& c) {
    char text[200];
    std::snprintf(text, sizeof(text),
                  "block error %.3f %% (%.3f %% beyond the noise), column %.1f sigma, %.1f %% of the columns kept "
                  "(%d blocks)",
                  100 * c.worst_block, 100 * c.worst_beyond_noise, c.worst_column, 100 * c.kept, c.blocks);
    return text;
}

// ---------------------------------------------------------------------------------------
// Frames displaced from the calibration: placed on it (flux and wavelengths right) or refused.

struct Offset {
    double dx, dy;
};

class FrameOffset : public ::testing::TestWithParam<Offset> {};

TEST_P(FrameOffset, IsPlacedOnTheCalibrationOrRefused) {
    const InstrumentModel truth;
    Calibrated calibrated(truth);
    ASSERT_EQ(calibrated.rc, ZANTREL_ENGINE_SUCCESS);
    instrument::TemperatureModel drift;
    drift.x_adjustment = GetParam().dx;
    drift.y_adjustment = GetParam().dy;
    const Extraction e = Extract(calibrated.session, Star(truth, 111, drift));
    std::printf("  offset %+.1f columns %+.1f rows: result %d, measured %+.3f %+.3f\n", GetParam().dx, GetParam().dy,
                e.rc, e.detail.dx, e.detail.dy);
    if (e.rc != ZANTREL_ENGINE_SUCCESS) {
        EXPECT_TRUE(e.rc == ZANTREL_ENGINE_FRAME_OFFSET || e.rc == ZANTREL_ENGINE_FRAME_MISMATCH) << e.rc;
        return;
    }
    // The records are on the calibration's columns: the truth is the undisplaced frame's.
    const FluxCheck check =
        CompareFlux(truth, e, instrument::ColumnFlux(truth, Source::kStar, kStarExposure, {}), 0.3, 40);
    std::printf("  %s\n", Describe(check).c_str());
    EXPECT_LE(check.worst_block, 0.01) << Describe(check);
    EXPECT_GE(check.kept, 0.95) << Describe(check);
    EXPECT_NEAR(e.detail.dx, GetParam().dx, 0.05);
    EXPECT_NEAR(e.detail.dy, GetParam().dy, 0.05);
}

INSTANTIATE_TEST_SUITE_P(Offsets, FrameOffset,
                         ::testing::Values(Offset{0, 5.5}, Offset{0, -7.2}, Offset{0, 11.6}, Offset{8.3, 0},
                                           Offset{-11.4, 0}, Offset{5.7, -6.1}, Offset{0.4, 19.0}, Offset{0, -41.0},
                                           Offset{30.0, 0}, Offset{-60.0, 3.0}));

// A frame taken a couple of degrees from the calibration's temperature and not compensated
// (a few columns and a row off): a flat or a star is placed and reduced, with the sample
// instrument's own configuration and calibration and after a calibration on a lamp.
TEST(UncompensatedFrames, AreReducedWhereTheirOffsetIsMeasured) {
    const InstrumentModel truth;
    for (bool calibrate : {false, true}) {
        Session session(instrument::InstrumentConfiguration{});
        ASSERT_TRUE(session.ok);
        if (calibrate) {
            ASSERT_EQ(session.Calibrate(engine_cases::Lamp(truth, 171)), ZANTREL_ENGINE_SUCCESS);
        }
        for (Source source : {Source::kFlat, Source::kStar}) {
            Frame frame(instrument::kDetectorPixels);
            instrument::RenderSettings settings;
            settings.exposure_seconds = 0.5;
            instrument::RenderFrame(truth, {}, source, 22.25, settings, 172, frame.data());
            const Extraction e = Extract(session, frame);
            ASSERT_EQ(e.rc, ZANTREL_ENGINE_SUCCESS);
            const instrument::Displacement drift = instrument::DriftAt({}, 22.25);
            EXPECT_NEAR(e.detail.dx, drift.dx, 0.05);
            EXPECT_NEAR(e.detail.dy, drift.dy, 0.05);
            const FluxCheck check = CompareFlux(truth, e, instrument::ColumnFlux(truth, source, 0.5, {}), 0.3, 40);
            EXPECT_LE(check.worst_beyond_noise, 0.01) << Describe(check);
        }
    }
}

// ---------------------------------------------------------------------------------------
// A calibration whose traces do not fit the frame (made on a turned lamp, or the frame
// turned): the flux is right or the extraction fails.

class TurnedCalibration : public ::testing::TestWithParam<double> {};

TEST_P(TurnedCalibration, FluxIsRightOrTheFrameIsRefused) {
    const InstrumentModel truth;
    const double angle = GetParam() * kPi / 180.0;
    for (bool turned_lamp : {true, false}) {
        Session session(engine_cases::Design());
        const Light lamp = engine_cases::RenderLight(truth, Source::kLamp, 1.0);
        const Frame lamp_frame =
            engine_cases::Expose(turned_lamp ? engine_cases::Rotate(lamp, angle) : lamp, truth, 121);
        if (session.Calibrate(lamp_frame) != ZANTREL_ENGINE_SUCCESS) continue;
        const Light star = engine_cases::RenderLight(truth, Source::kStar, kStarExposure);
        const Extraction e =
            Extract(session, engine_cases::Expose(turned_lamp ? star : engine_cases::Rotate(star, angle), truth, 122));
        std::printf("  %.2f deg, %s turned: result %d\n", GetParam(), turned_lamp ? "lamp" : "star", e.rc);
        if (e.rc != ZANTREL_ENGINE_SUCCESS) {
            EXPECT_TRUE(e.rc == ZANTREL_ENGINE_FRAME_OFFSET || e.rc == ZANTREL_ENGINE_FRAME_MISMATCH) << e.rc;
            continue;
        }
        // The flux of a turned frame's columns is not the truth's column by column; its
        // 16-column blocks are, within the part the turn moves along the order.
        const FluxCheck check = CompareFlux(truth, e, instrument::ColumnFlux(truth, Source::kStar, kStarExposure, {}));
        std::printf("  %s\n", Describe(check).c_str());
        EXPECT_LE(check.worst_block, turned_lamp ? 0.01 : 0.05) << Describe(check);
        EXPECT_GE(check.kept, 0.95) << Describe(check);
    }
}

INSTANTIATE_TEST_SUITE_P(Angles, TurnedCalibration, ::testing::Values(0.25, 0.6, 1.0, 2.0));

// ---------------------------------------------------------------------------------------
// A faint lamp without a flat: the calibration's traces are right at every column of every
// order (the order ends included), or the calibration fails; a star extracted afterwards has
// its flux at the order ends too.

struct FaintLamp {
    double exposure;
    uint32_t seed;
};

class FaintLampTraces : public ::testing::TestWithParam<FaintLamp> {};

TEST_P(FaintLampTraces, AreRightToTheOrderEndsOrTheCalibrationFails) {
    const InstrumentModel truth;
    Calibrated calibrated(truth, GetParam().seed, GetParam().exposure);
    if (calibrated.rc != ZANTREL_ENGINE_SUCCESS) {
        std::printf("  exposure %.3f seed %u: calibration failed (%d)\n", GetParam().exposure, GetParam().seed,
                    calibrated.rc);
        EXPECT_EQ(calibrated.rc, ZANTREL_ENGINE_CALIBRATION_FAILED);
        return;
    }
    const echelle::Calibration c = calibrated.session.Current();
    double worst = 0.0;
    for (int k = 0; k < truth.OrderCount(); ++k) {
        for (int x = 0; x < kW; x += 4) {
            worst = std::max(worst, std::fabs(c.orders[static_cast<size_t>(k)].Row(x) - truth.TraceRow(k, x)));
        }
    }
    const Extraction e = Extract(calibrated.session, Star(truth, GetParam().seed + 1));
    std::printf("  exposure %.3f seed %u: worst trace error %.3f rows, extraction %d\n", GetParam().exposure,
                GetParam().seed, worst, e.rc);
    EXPECT_LE(worst, 0.15);
    if (e.rc != ZANTREL_ENGINE_SUCCESS) return;
    // To the order ends (blaze 0.05), where the star is faint: 1 % beyond the blocks' noise.
    const FluxCheck check =
        CompareFlux(truth, e, instrument::ColumnFlux(truth, Source::kStar, kStarExposure, {}), 0.05, 4);
    std::printf("  %s\n", Describe(check).c_str());
    EXPECT_LE(check.worst_beyond_noise, 0.01) << Describe(check);
}

INSTANTIATE_TEST_SUITE_P(Exposures, FaintLampTraces,
                         ::testing::Values(FaintLamp{0.004, 131}, FaintLamp{0.01, 132}, FaintLamp{0.01, 133},
                                           FaintLamp{0.02, 134}, FaintLamp{0.02, 135}, FaintLamp{0.05, 136}));

// ---------------------------------------------------------------------------------------
// A line list whose wavelengths scatter by a fraction of a column (a list of lesser
// precision): the calibration takes it on and is right at the true lamp lines, or fails.

TEST(ScatteredLineList, CalibratesRightOrFails) {
    const InstrumentModel truth;
    for (double scatter : {0.04, 0.08}) {
        Session session(engine_cases::Design(), [&](const engine_cases::Folder& folder) {
            std::mt19937 random(181);
            std::normal_distribution<double> error(0.0, scatter);
            std::ofstream out(folder.Instrument(instrument::kLineListFileName), std::ios::trunc);
            out << "// lamp lines, wavelengths scattered\n";
            out.precision(10);
            for (const instrument::EmissionLine& line : instrument::LampLines()) {
                // About one column's wavelength of the order the line falls in.
                const double column = line.wavelength_nm * truth.Parameters().dispersion_a1 / 512.0;
                out << line.wavelength_nm + error(random) * column << " " << line.intensity << "\n";
            }
        });
        ASSERT_TRUE(session.ok);
        const int rc = session.Calibrate(engine_cases::Lamp(truth, 182));
        std::printf("  line list scattered by %.2f columns: calibration %d\n", scatter, rc);
        if (rc != ZANTREL_ENGINE_SUCCESS) {
            EXPECT_EQ(rc, ZANTREL_ENGINE_CALIBRATION_FAILED);
            continue;
        }
        double rms = 0.0, worst = 0.0;
        engine_cases::WavelengthError(truth, session.Current(), &rms, &worst);
        std::printf("  wavelength RMS %.4f px, worst %.4f px\n", rms, worst);
        EXPECT_LE(rms, 0.02);
        EXPECT_LE(worst, 0.1);
    }
}

// A line list that misses most of the lamp's lines (a list of another, sparser source, or
// one cut down to the lines its author trusted), also from starting models off in dispersion
// or in the first order number: the calibration is right at the true lamp lines, or fails.

struct SparseList {
    const char* what;
    double kept;  // share of the list's lines kept
    double grating_offset;
    int order_offset;
    int value;  // lines an order needs (ZantrelCalibrate's value)
};

class SparseLineList : public ::testing::TestWithParam<SparseList> {};

TEST_P(SparseLineList, CalibratesRightOrFails) {
    const SparseList& p = GetParam();
    const InstrumentModel truth;
    instrument::InstrumentConfiguration c = engine_cases::Design();
    c.model.grating_constant_nm += p.grating_offset;
    c.model.first_order += p.order_offset;
    Session session(c, [&](const engine_cases::Folder& folder) {
        std::mt19937 random(184);
        std::uniform_real_distribution<double> draw(0.0, 1.0);
        std::ofstream out(folder.Instrument(instrument::kLineListFileName), std::ios::trunc);
        out << "// lamp lines, a share of them\n";
        out.precision(10);
        for (const instrument::EmissionLine& line : instrument::LampLines()) {
            if (draw(random) < p.kept) out << line.wavelength_nm << " " << line.intensity << "\n";
        }
    });
    ASSERT_TRUE(session.ok);
    const int rc = session.Calibrate(engine_cases::Lamp(truth, 183), p.value);
    std::printf("  %s: calibration %d\n", p.what, rc);
    if (rc != ZANTREL_ENGINE_SUCCESS) {
        EXPECT_EQ(rc, ZANTREL_ENGINE_CALIBRATION_FAILED);
        return;
    }
    EXPECT_EQ(p.order_offset, 0) << "a calibration with the orders misnumbered succeeded";
    double rms = 0.0, worst = 0.0;
    engine_cases::WavelengthError(truth, session.Current(), &rms, &worst);
    std::printf("  wavelength RMS %.4f px, worst %.4f px\n", rms, worst);
    EXPECT_LE(rms, 0.02);
    EXPECT_LE(worst, 0.1);
}

INSTANTIATE_TEST_SUITE_P(Lists, SparseLineList,
                         ::testing::Values(SparseList{"kept_40", 0.4, 0, 0, 0}, SparseList{"kept_25", 0.25, 0, 0, 0},
                                           SparseList{"kept_10", 0.1, 0, 0, 0},
                                           SparseList{"kept_40_value_4", 0.4, 0, 0, 4},
                                           SparseList{"kept_40_minus_150_px", 0.4, -150 * 0.8135, 0, 0},
                                           SparseList{"kept_25_plus_150_px", 0.25, 150 * 0.8135, 0, 4},
                                           SparseList{"kept_40_plus_100_nm", 0.4, 100.0, 0, 0},
                                           SparseList{"kept_40_order_minus_1", 0.4, 0, -1, 4},
                                           SparseList{"kept_40_order_plus_1", 0.4, 0, 1, 0},
                                           SparseList{"kept_25_order_minus_1", 0.25, 0, -1, 0},
                                           SparseList{"kept_25_order_plus_1", 0.25, 0, 1, 4}),
                         [](const ::testing::TestParamInfo<SparseList>& param) {
                             return std::string(param.param.what);
                         });

// ---------------------------------------------------------------------------------------
// Saturated columns: a star bright enough to saturate the cores of its brightest columns.
// Every column is right within its stated error or carries no flux, in both extraction modes.

TEST(SaturatedColumns, AreRightWithinTheirErrorOrDropped) {
    const InstrumentModel truth;
    constexpr double kBright = 20.0;
    for (bool optimal : {true, false}) {
        instrument::InstrumentConfiguration c = engine_cases::Design();
        c.optimal_extraction = optimal;
        Session session(c);
        ASSERT_EQ(session.Calibrate(engine_cases::Lamp(truth, 151)), ZANTREL_ENGINE_SUCCESS);
        const Frame star = Star(truth, 152, {}, kBright);
        int saturated = 0;
        for (int32_t v : star) saturated += v >= 65535 ? 1 : 0;
        const Extraction e = Extract(session, star);
        ASSERT_EQ(e.rc, ZANTREL_ENGINE_SUCCESS);
        const FluxCheck check =
            CompareFlux(truth, e, instrument::ColumnFlux(truth, Source::kStar, kBright, {}), 0.05, 4);
        std::printf("  %s: %d saturated pixels; %s\n", optimal ? "optimal" : "box", saturated, Describe(check).c_str());
        ASSERT_GT(saturated, 1000);
        EXPECT_LE(check.worst_column, 5.5) << Describe(check);
    }
}

// ---------------------------------------------------------------------------------------
// Profiles across the orders that are not Gaussian: wings, asymmetry, flat tops.  Calibrated
// on a lamp of the same instrument (and, in one case, with a flat), a star's flux is within
// 1 % in every 16-column block and nearly every column keeps its flux, or the call fails.

struct Shape {
    const char* what;
    double wing_fraction, wing_sigma, asymmetry, flat_top;
    bool optimal;
    double tolerance;  // of a 16-column block's flux
};

// The simulated instrument with the shape's profile.
InstrumentModel Shaped(const Shape& s) {
    instrument::ModelParameters p;
    p.profile_wing_fraction = s.wing_fraction;
    p.profile_wing_sigma = s.wing_sigma;
    p.profile_asymmetry = s.asymmetry;
    p.profile_flat_top = s.flat_top;
    if (s.flat_top > 0.0) p.profile_sigma = 1.0;
    return InstrumentModel(p);
}

class ProfileShape : public ::testing::TestWithParam<Shape> {};

TEST_P(ProfileShape, FluxIsRightOrTheFrameIsRefused) {
    const Shape& s = GetParam();
    const InstrumentModel truth = Shaped(s);
    instrument::InstrumentConfiguration c = engine_cases::Design();
    c.optimal_extraction = s.optimal;
    Session session(c);
    const int calibrated = session.Calibrate(engine_cases::Lamp(truth, 161));
    if (calibrated != ZANTREL_ENGINE_SUCCESS) {
        std::printf("  %s: calibration failed (%d)\n", s.what, calibrated);
        EXPECT_EQ(calibrated, ZANTREL_ENGINE_CALIBRATION_FAILED);
        return;
    }
    const Extraction e = Extract(session, Star(truth, 162));
    std::printf("  %s: extraction %d\n", s.what, e.rc);
    if (e.rc != ZANTREL_ENGINE_SUCCESS) {
        EXPECT_TRUE(e.rc == ZANTREL_ENGINE_FRAME_OFFSET || e.rc == ZANTREL_ENGINE_FRAME_MISMATCH) << e.rc;
        return;
    }
    const FluxCheck check = CompareFlux(truth, e, instrument::ColumnFlux(truth, Source::kStar, kStarExposure, {}));
    std::printf("  %s\n", Describe(check).c_str());
    EXPECT_LE(check.worst_block, s.tolerance) << Describe(check);
    EXPECT_GE(check.kept, 0.97) << Describe(check);
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, ProfileShape,
    // Wings: the lamp's measurement of the outer rows' light differs from order to order by a
    // few tenths of a per cent, a 16-column block's noise adds to it: 1.5 %.  Asymmetric profiles and
    // flat tops are extracted with their measured shape.
    ::testing::Values(
        Shape{"Gaussian", 0, 0, 0, 0, true, 0.01}, Shape{"wings_5", 0.05, 0, 0, 0, true, 0.015},
        Shape{"wings_10_wide", 0.10, 4.5, 0, 0, true, 0.015}, Shape{"wings_20", 0.20, 0, 0, 0, true, 0.015},
        Shape{"asymmetric_0_3", 0, 0, 0.3, 0, true, 0.01}, Shape{"asymmetric_minus_0_5", 0, 0, -0.5, 0, true, 0.01},
        Shape{"flat_top_6", 0, 0, 0, 6.0, true, 0.01}, Shape{"flat_top_9", 0, 0, 0, 9.0, true, 0.01},
        Shape{"wings_and_asymmetry", 0.12, 0, 0.25, 0, true, 0.015}, Shape{"wings_20_box", 0.20, 0, 0, 0, false, 0.015},
        Shape{"flat_top_8_box", 0, 0, 0, 8.0, false, 0.01},
        // Shapes between and beside those above.
        Shape{"wings_15_narrow", 0.15, 2.2, 0, 0, true, 0.015},
        Shape{"wings_8_and_asymmetric_minus_0_2", 0.08, 0, -0.2, 0, true, 0.015},
        Shape{"asymmetric_0_4", 0, 0, 0.4, 0, true, 0.01}, Shape{"flat_top_7_5", 0, 0, 0, 7.5, true, 0.01},
        Shape{"flat_top_6_box", 0, 0, 0, 6.0, false, 0.01},
        // Wings narrower than the default and more light in them.
        Shape{"wings_12_3_5", 0.12, 3.5, 0, 0, true, 0.015}, Shape{"wings_30_box", 0.30, 0, 0, 0, false, 0.015}),
    [](const ::testing::TestParamInfo<Shape>& param) { return std::string(param.param.what); });

// ---------------------------------------------------------------------------------------
// The profile measured on the lamp is saved with the calibration: after a restart (a new
// engine initialised from the saved file, no flat) a frame too faint to measure its own
// profile is extracted with the lamp's, exactly as before the restart, and its flux is right.
// Without the saved profile (a file of the format before it) the engine would take the
// Gaussian of the profile's width, and this frame's flux would be several per cent low.

// The flux of all columns with flux against their truth: measured / true - 1, and the
// standard error of that ratio.
struct TotalFlux {
    double bias = 0.0, error = 0.0;
};

TotalFlux CompareTotal(const InstrumentModel& truth, const Extraction& e, const std::vector<double>& true_flux) {
    double measured = 0.0, expected = 0.0, variance = 0.0;
    for (int k = 0; k < truth.OrderCount(); ++k) {
        for (int c = 24; c < kW - 24; ++c) {
            const size_t at = static_cast<size_t>(k) * kW + static_cast<size_t>(c);
            if (!e.detail.valid[at] || truth.Blaze(k, truth.Wavelength(k, c)) < 0.3) continue;
            measured += e.detail.flux[at];
            expected += true_flux[at];
            variance += e.detail.variance[at];
        }
    }
    TotalFlux total;
    if (expected > 0.0) {
        total.bias = measured / expected - 1.0;
        total.error = std::sqrt(variance) / expected;
    }
    return total;
}

constexpr double kFaintExposure = 0.01;

class SavedProfile : public ::testing::TestWithParam<Shape> {};

TEST_P(SavedProfile, IsTheFaintFramesProfileAfterARestart) {
    const Shape& s = GetParam();
    const InstrumentModel truth = Shaped(s);
    Session session(engine_cases::Design());
    ASSERT_EQ(session.Calibrate(engine_cases::Lamp(truth, 191)), ZANTREL_ENGINE_SUCCESS);
    ASSERT_EQ(session.engine.SaveCalibration(), ZANTREL_ENGINE_SUCCESS);
    const Frame faint = Star(truth, 192, {}, kFaintExposure);
    const Extraction before = Extract(session, faint);

    echelle::Engine restarted;
    int count = 0;
    ASSERT_EQ(restarted.Init(kW, kH, session.path.c_str(), &count), ZANTREL_ENGINE_SUCCESS);
    const Extraction after = Extract(restarted, count, faint);
    EXPECT_EQ(after.rc, before.rc);
    EXPECT_TRUE(std::equal(after.records.begin(), after.records.end(), before.records.begin(),
                           [](const echelle::SpectrumRecord& a, const echelle::SpectrumRecord& b) {
                               return std::memcmp(a.field, b.field, sizeof(a.field)) == 0;
                           }))
        << "the restart changed the records";

    // The same calibration without its profile lines (as a reader of the older format sees it).
    const std::string file = session.folder.Instrument(instrument::kEngineCalibrationFileName);
    std::string without;
    {
        std::ifstream in(file);
        for (std::string line; std::getline(in, line);) {
            if (line.compare(0, 2, "//") != 0) without += line + "\n";
        }
    }
    std::ofstream(file, std::ios::trunc) << without;
    echelle::Engine older;
    ASSERT_EQ(older.Init(kW, kH, session.path.c_str(), &count), ZANTREL_ENGINE_SUCCESS);
    echelle::Calibration loaded;
    ASSERT_TRUE(older.CurrentCalibration(&loaded));
    EXPECT_EQ(loaded.source, "lamp");
    const Extraction gaussian = Extract(older, count, faint);

    const std::vector<double> true_flux = instrument::ColumnFlux(truth, Source::kStar, kFaintExposure, {});
    const TotalFlux saved = CompareTotal(truth, after, true_flux);
    const TotalFlux unsaved = CompareTotal(truth, gaussian, true_flux);
    const FluxCheck check = CompareFlux(truth, after, true_flux);
    std::printf("  %s: extraction %d; flux %+.3f %% (+- %.3f %%); without the saved profile %d, %+.3f %%\n  %s\n",
                s.what, after.rc, 100 * saved.bias, 100 * saved.error, gaussian.rc, 100 * unsaved.bias,
                Describe(check).c_str());
    if (after.rc != ZANTREL_ENGINE_SUCCESS) {
        EXPECT_TRUE(after.rc == ZANTREL_ENGINE_FRAME_OFFSET || after.rc == ZANTREL_ENGINE_FRAME_MISMATCH) << after.rc;
        return;
    }
    // A frame this faint is judged by its whole flux: its blocks' errors are mostly noise.
    EXPECT_LE(std::fabs(saved.bias), 0.005 + 3.0 * saved.error);
    EXPECT_GE(check.kept, 0.97) << Describe(check);
}

INSTANTIATE_TEST_SUITE_P(Shapes, SavedProfile,
                         ::testing::Values(Shape{"wings_20", 0.20, 0, 0, 0, true, 0.015},
                                           Shape{"asymmetric_0_3", 0, 0, 0.3, 0, true, 0.01},
                                           Shape{"flat_top_6", 0, 0, 0, 6.0, true, 0.01}),
                         [](const ::testing::TestParamInfo<Shape>& param) { return std::string(param.param.what); });

// The saved profile lines: a file without them (saved before they were) loads as it always
// did, a line of a kind this engine does not know is skipped, and a damaged profile makes the
// whole file unusable, as any damaged line does (the engine starts from the nominal calibration).

struct ProfileLines {
    const char* what;
    std::function<std::string(const std::string&)> edit;  // of the saved file's text
    bool loads;
};

class SavedProfileFile : public ::testing::TestWithParam<ProfileLines> {};

TEST_P(SavedProfileFile, LoadsOrIsRefusedWhole) {
    const InstrumentModel truth;
    Session session(engine_cases::Design());
    ASSERT_EQ(session.Calibrate(engine_cases::Lamp(truth, 194)), ZANTREL_ENGINE_SUCCESS);
    ASSERT_EQ(session.engine.SaveCalibration(), ZANTREL_ENGINE_SUCCESS);
    const std::string file = session.folder.Instrument(instrument::kEngineCalibrationFileName);
    std::string text;
    {
        std::ifstream in(file);
        for (std::string line; std::getline(in, line);) text += line + "\n";
    }
    ASSERT_NE(text.find("\n//+MeasuredProfile=34 "), std::string::npos);
    std::ofstream(file, std::ios::trunc) << GetParam().edit(text);
    echelle::Engine engine;
    int count = 0;
    ASSERT_EQ(engine.Init(kW, kH, session.path.c_str(), &count), ZANTREL_ENGINE_SUCCESS);
    echelle::Calibration loaded;
    ASSERT_TRUE(engine.CurrentCalibration(&loaded));
    EXPECT_EQ(loaded.source, GetParam().loads ? "lamp" : "nominal");
}

std::string WithoutLines(const std::string& text, const std::string& start) {
    std::string out;
    for (size_t at = 0; at < text.size();) {
        const size_t end = text.find('\n', at) + 1;
        if (text.compare(at, start.size(), start) != 0) out += text.substr(at, end - at);
        at = end;
    }
    return out;
}

std::string Replaced(const std::string& text, const std::string& from, const std::string& to) {
    std::string out = text;
    const size_t at = out.find(from);
    if (at != std::string::npos) out.replace(at, from.size(), to);
    return out;
}

INSTANTIATE_TEST_SUITE_P(
    Edits, SavedProfileFile,
    ::testing::Values(
        ProfileLines{"as_saved", [](const std::string& saved) { return saved; }, true},
        ProfileLines{"saved_before_profiles", [](const std::string& saved) { return WithoutLines(saved, "//+"); },
                     true},
        ProfileLines{"a_line_of_a_later_kind",
                     [](const std::string& saved) {
                         return saved + "//+Later=34 1 2 3\n//+Note=of a later kind\n//+ a remark\n";
                     },
                     true},
        ProfileLines{"a_share_out_of_range",
                     [](const std::string& saved) { return Replaced(saved, "\n//+Share=34 0 ", "\n//+Share=34 0 2 "); },
                     false},
        ProfileLines{"a_run_missing",
                     [](const std::string& saved) { return WithoutLines(saved, "//+ShareError=35 16 "); }, false},
        ProfileLines{"bins_not_those_of_the_reach",
                     [](const std::string& saved) {
                         return Replaced(saved, "//+MeasuredProfile=34 10.5 84 ", "//+MeasuredProfile=34 10.5 80 ");
                     },
                     false},
        ProfileLines{"an_order_not_calibrated",
                     [](const std::string& saved) { return saved + "//+MeasuredProfile=99 10.5 84 100\n"; }, false}),
    [](const ::testing::TestParamInfo<ProfileLines>& param) { return std::string(param.param.what); });

// The engine without a measured profile (the nominal calibration, no flat): the configuration
// gives a Gaussian width only.  A frame whose profile is not that Gaussian is extracted right
// (its profile measured on the frame) or refused, also one too faint to measure it.

class UnknownProfile : public ::testing::TestWithParam<Shape> {};

TEST_P(UnknownProfile, FluxIsRightOrTheFrameIsRefused) {
    const Shape& s = GetParam();
    const InstrumentModel truth = Shaped(s);
    Session session(instrument::InstrumentConfiguration{});
    ASSERT_TRUE(session.ok);
    for (double exposure : {kStarExposure, 0.3, 0.08, kFaintExposure}) {
        const Extraction e = Extract(session, Star(truth, 193, {}, exposure));
        const std::vector<double> true_flux = instrument::ColumnFlux(truth, Source::kStar, exposure, {});
        const TotalFlux total = CompareTotal(truth, e, true_flux);
        const FluxCheck check = CompareFlux(truth, e, true_flux);
        std::printf("  %s, exposure %.2f: extraction %d; flux %+.3f %% (+- %.3f %%)\n  %s\n", s.what, exposure, e.rc,
                    100 * total.bias, 100 * total.error, Describe(check).c_str());
        if (e.rc != ZANTREL_ENGINE_SUCCESS) {
            EXPECT_TRUE(e.rc == ZANTREL_ENGINE_FRAME_OFFSET || e.rc == ZANTREL_ENGINE_FRAME_MISMATCH) << e.rc;
            continue;
        }
        EXPECT_LE(std::fabs(total.bias), 0.005 + 3.0 * total.error);
        // A frame too faint to measure its own profile is judged by its whole flux (its blocks'
        // errors are mostly noise): the engine tells a profile of another shape from the
        // Gaussian over all the orders' columns together.
        if (exposure != kFaintExposure) {
            EXPECT_LE(check.worst_beyond_noise, s.tolerance) << Describe(check);
        }
        EXPECT_GE(check.kept, 0.97) << Describe(check);
    }
}

INSTANTIATE_TEST_SUITE_P(Shapes, UnknownProfile,
                         ::testing::Values(Shape{"Gaussian", 0, 0, 0, 0, true, 0.01},
                                           Shape{"wings_10_wide", 0.10, 4.5, 0, 0, true, 0.015},
                                           Shape{"wings_20", 0.20, 0, 0, 0, true, 0.015},
                                           Shape{"asymmetric_0_3", 0, 0, 0.3, 0, true, 0.01},
                                           Shape{"flat_top_6", 0, 0, 0, 6.0, true, 0.01}),
                         [](const ::testing::TestParamInfo<Shape>& param) { return std::string(param.param.what); });

// ---------------------------------------------------------------------------------------
// Cosmic-ray tracks that cross the orders down (or nearly down) the columns: an almost flat
// excess over many rows of one or two columns' windows, which a column's own fit can take for
// light.  Every kept column whose window a track reaches is within kTrackSigma of its stated
// error of the truth; the rest of the frame keeps its columns.

// The simulated tracks themselves: the charge a track leaves is its length times its charge per
// pixel of path (each pixel rounded to a whole count), every pixel it touches lies within one
// pixel of its line, and a track that runs off the detector leaves only what falls on it.
TEST(CosmicRayTracks, LeaveTheirChargeAlongTheirLine) {
    struct Case {
        instrument::CosmicTrack track;
        double on_detector;  // length of the segment on the detector
    };
    const Case cases[] = {
        {{500.3, 400.7, 0.0, 12.0, 100.0}, 12.0}, {{500.3, 400.7, kPi / 2, 12.0, 100.0}, 12.0},
        {{500.3, 400.7, 0.03, 30.0, 55.5}, 30.0}, {{200.0, 600.0, kPi / 2 - 0.05, 80.0, 40.0}, 80.0},
        {{321.9, 123.4, 0.7, 25.0, 500.0}, 25.0}, {{10.0, 0.25, kPi / 2, 40.0, 100.0}, 20.75},
        {{0.0, 700.0, 0.0, 0.0, 100.0}, 0.0},
    };
    for (const Case& c : cases) {
        std::vector<int32_t> pixels(static_cast<size_t>(kW) * kH, 1000);
        instrument::AddTrack(c.track, pixels.data());
        const double dr = std::cos(c.track.angle), dc = std::sin(c.track.angle);
        double added = 0.0;
        int touched = 0;
        for (int r = 0; r < kH; ++r) {
            for (int col = 0; col < kW; ++col) {
                const int32_t extra = pixels[static_cast<size_t>(r) * kW + col] - 1000;
                if (extra == 0) continue;
                ASSERT_GT(extra, 0);
                added += extra;
                ++touched;
                // Distance of the pixel's centre from the track's line.
                const double distance = std::fabs((r - c.track.row) * dc - (col - c.track.column) * dr);
                EXPECT_LE(distance, 1.0) << "row " << r << " column " << col;
            }
        }
        EXPECT_NEAR(added, c.on_detector * c.track.counts_per_pixel, 0.5 * touched + 1e-9)
            << "track at " << c.track.row << ", " << c.track.column << " angle " << c.track.angle;
    }
}

// A frame holds a few hundred columns that tracks reach, each judged on its own: a clean
// column lies within 4 standard errors of the truth all but about once in 15,000, so 5
// leaves room for that and for what the profile model misses in the brightest columns.
constexpr double kTrackSigma = 5.0;

struct TrackSet {
    const char* what;
    int count;
    double min_length, max_length;        // pixels
    double max_angle;                     // degrees from the column direction
    double min_amplitude, max_amplitude;  // counts per pixel of path, drawn evenly in the logarithm
    double along_the_order = 0.0;         // degrees: turned this far from the rows instead
};

class CosmicRayTracks : public ::testing::TestWithParam<TrackSet> {};

TEST_P(CosmicRayTracks, AreRejectedOrTheirColumnsDropped) {
    const TrackSet& set = GetParam();
    const InstrumentModel truth;
    Calibrated calibrated(truth, 171);
    ASSERT_EQ(calibrated.rc, ZANTREL_ENGINE_SUCCESS);
    const std::vector<double> true_flux = instrument::ColumnFlux(truth, Source::kStar, kStarExposure, {});
    // Frames 180, 181 and 184 hold faint tracks down the cores of bright columns, which the
    // column's own pixels show only as a profile a little wider.
    for (uint32_t seed : {172u, 173u, 174u, 180u, 181u, 184u}) {
        std::mt19937 random(seed);
        std::uniform_int_distribution<int> order(0, truth.OrderCount() - 1);
        std::uniform_real_distribution<double> column(40.0, kW - 40.0), offset(-4.0, 4.0), unit(0.0, 1.0);
        Frame star = Star(truth, seed);
        Frame alone(star.size(), 0);  // the tracks' charge alone: which windows they reach
        for (int i = 0; i < set.count; ++i) {
            instrument::CosmicTrack t;
            const int k = order(random);
            t.column = column(random);
            t.row = truth.TraceRow(k, t.column) + offset(random);
            t.angle = (2 * unit(random) - 1) * set.max_angle * kPi / 180;
            if (set.along_the_order > 0.0) t.angle = kPi / 2 + (2 * unit(random) - 1) * set.along_the_order * kPi / 180;
            t.length = set.min_length + unit(random) * (set.max_length - set.min_length);
            t.counts_per_pixel = set.min_amplitude * std::pow(set.max_amplitude / set.min_amplitude, unit(random));
            instrument::AddTrack(t, star.data());
            instrument::AddTrack(t, alone.data());
        }
        const Extraction e = Extract(calibrated.session, star);
        ASSERT_EQ(e.rc, ZANTREL_ENGINE_SUCCESS);
        int touched = 0, kept = 0, others = 0, others_kept = 0;
        double worst = 0.0;
        for (int k = 0; k < truth.OrderCount(); ++k) {
            for (int c = 0; c < kW; ++c) {
                const size_t at = static_cast<size_t>(k) * kW + static_cast<size_t>(c);
                if (true_flux[at] <= 0.0) continue;
                // Within the extraction window of ExtractionHalfWidth (8) rows, a little more.
                const double y = truth.TraceRow(k, c);
                bool reached = false;
                for (int r = std::max(0, static_cast<int>(y) - 9); r <= std::min(kH - 1, static_cast<int>(y) + 10);
                     ++r) {
                    reached = reached || (std::fabs(r - y) <= 8.5 && alone[static_cast<size_t>(r) * kW + c] > 0);
                }
                if (!reached) {
                    ++others;
                    others_kept += e.detail.valid[at] ? 1 : 0;
                    continue;
                }
                ++touched;
                if (!e.detail.valid[at]) continue;
                ++kept;
                const double error = std::fabs(e.detail.flux[at] - true_flux[at]) / std::sqrt(e.detail.variance[at]);
                worst = std::max(worst, error);
                EXPECT_LE(error, kTrackSigma) << set.what << " seed " << seed << ": order " << k << " column " << c
                                              << ", " << e.detail.flux[at] << " for " << true_flux[at];
            }
        }
        std::printf("  %s, seed %u: %d of %d columns the tracks reach kept, worst %.1f sigma; %d of %d others kept\n",
                    set.what, seed, kept, touched, worst, others_kept, others);
        EXPECT_GE(others_kept, 0.999 * others);
    }
}

INSTANTIATE_TEST_SUITE_P(Tracks, CosmicRayTracks,
                         ::testing::Values(TrackSet{"down_the_columns", 40, 9, 12, 1, 5, 2000},
                                           TrackSet{"slanted", 40, 9, 14, 6, 5, 2000},
                                           TrackSet{"faint", 60, 10, 16, 3, 2, 30},
                                           TrackSet{"long_bright", 20, 20, 40, 4, 200, 5000},
                                           TrackSet{"along_the_order", 40, 20, 200, 0, 20, 2000, 5}),
                         [](const ::testing::TestParamInfo<TrackSet>& param) { return std::string(param.param.what); });

// Clean star frames keep their columns: what the track rejection drops on frames without
// tracks, over many noise seeds (and with the ordinary cosmic-ray hits of a long exposure).
TEST(CosmicRayTracks, CleanFramesKeepTheirColumns) {
    const InstrumentModel truth;
    Calibrated calibrated(truth, 171);
    ASSERT_EQ(calibrated.rc, ZANTREL_ENGINE_SUCCESS);
    const std::vector<double> true_flux = instrument::ColumnFlux(truth, Source::kStar, kStarExposure, {});
    int dropped = 0, columns = 0;
    constexpr int kSeeds = 12;
    for (uint32_t seed = 300; seed < 300 + kSeeds; ++seed) {
        Frame star = Star(truth, seed);
        const bool hits = seed % 2 == 1;
        if (hits) engine_cases::AddCosmicRays(star, 300, seed);
        const Extraction e = Extract(calibrated.session, star);
        ASSERT_EQ(e.rc, ZANTREL_ENGINE_SUCCESS);
        int frame_dropped = 0, frame_columns = 0;
        for (size_t at = 0; at < true_flux.size(); ++at) {
            if (true_flux[at] <= 0.0) continue;
            ++frame_columns;
            frame_dropped += e.detail.valid[at] ? 0 : 1;
        }
        std::printf("  seed %u%s: %d of %d order columns without flux\n", seed, hits ? ", 300 hits" : "", frame_dropped,
                    frame_columns);
        dropped += frame_dropped;
        columns += frame_columns;
        // Without hits every column keeps its flux; a hit of a few pixels down a column is a
        // short track, and drops its column.
        EXPECT_LE(frame_dropped, hits ? frame_columns / 200 : 0) << "seed " << seed;
    }
    std::printf("  %d of %d order columns without flux over %d frames\n", dropped, columns, kSeeds);
}

}  // namespace
