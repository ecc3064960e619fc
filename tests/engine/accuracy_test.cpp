// Accuracy of the engine on frames rendered from known spectra: lamp lines, absorption
// lines, relative flux, and the same after a temperature drift undone by the image shift.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "engine_support.h"

namespace {

using echelle::SpectrumRecord;
using engine_test::Render;
using engine_test::ScratchFolder;
using instrument::InstrumentModel;
using instrument::Source;

constexpr int kW = instrument::kDetectorWidth;
// Columns this far from either end of an order count as "away from the order ends".
constexpr int kEndMargin = 40;
// Star and flat frames are exposed to about half the converter's range at the brightest pixel.
constexpr double kExposure = 3.0;

instrument::RenderSettings Exposed() {
    instrument::RenderSettings settings;
    settings.exposure_seconds = kExposure;
    return settings;
}

// The instrument as the engine's configuration describes it before calibration: a little
// off the instrument as built, as a design value is.
instrument::InstrumentConfiguration DesignConfiguration() {
    instrument::InstrumentConfiguration c;
    c.model.grating_constant_nm += 7.0;  // about 9 columns
    c.model.dispersion_a1 *= 1.001;
    c.model.first_row += 2.0;
    c.model.tilt += 1.0;
    return c;
}

// Fits continuum * (1 - a exp(-(x - centre)^2 / 2 s^2)) with a straight continuum to the
// points by Gauss-Newton; x in nm.  Returns the centre.
bool FitAbsorption(const std::vector<double>& xs, const std::vector<double>& ys, double* centre) {
    const size_t n = xs.size();
    const double x0 = xs[n / 2];
    const double span = xs.back() - xs.front();
    // Parameters: c0, c1 (continuum, slope per nm about x0), a, centre offset, sigma.
    double p[5] = {0.5 * (ys.front() + ys.back()), (ys.back() - ys.front()) / span, 0.3, 0.0, span / 16};
    p[2] = 1.0 - ys[n / 2] / p[0];
    for (int iteration = 0; iteration < 30; ++iteration) {
        double jtj[5][6] = {};
        for (size_t i = 0; i < n; ++i) {
            const double dx = xs[i] - x0;
            const double t = dx - p[3];
            const double g = std::exp(-t * t / (2 * p[4] * p[4]));
            const double cont = p[0] + p[1] * dx;
            const double model = cont * (1 - p[2] * g);
            const double j[5] = {1 - p[2] * g, dx * (1 - p[2] * g), -cont * g, -cont * p[2] * g * t / (p[4] * p[4]),
                                 -cont * p[2] * g * t * t / (p[4] * p[4] * p[4])};
            for (int r = 0; r < 5; ++r) {
                for (int c = 0; c < 5; ++c) jtj[r][c] += j[r] * j[c];
                jtj[r][5] += j[r] * (ys[i] - model);
            }
        }
        for (int col = 0; col < 5; ++col) {
            int pivot = col;
            for (int r = col + 1; r < 5; ++r)
                if (std::fabs(jtj[r][col]) > std::fabs(jtj[pivot][col])) pivot = r;
            if (std::fabs(jtj[pivot][col]) < 1e-300) return false;
            for (int c = 0; c < 6; ++c) std::swap(jtj[col][c], jtj[pivot][c]);
            for (int r = 0; r < 5; ++r) {
                if (r == col) continue;
                const double f = jtj[r][col] / jtj[col][col];
                for (int c = col; c < 6; ++c) jtj[r][c] -= f * jtj[col][c];
            }
        }
        for (int r = 0; r < 5; ++r) p[r] += jtj[r][5] / jtj[r][r];
        if (!(p[4] > 0) || std::fabs(p[3]) > span / 2) return false;
    }
    *centre = x0 + p[3];
    return true;
}

class Accuracy : public ::testing::Test {
protected:
    void SetUp() override {
        int count = 0;
        ASSERT_EQ(engine_.Init(kW, kW, folder_.Lay(DesignConfiguration()).c_str(), &count), ZANTREL_ENGINE_SUCCESS);
        ASSERT_EQ(count, truth_.OrderCount() * kW);
        count_ = count;
    }

    // Calibrates on a lamp frame (adjusted for temperature when rendered away from 20 C).
    void Calibrate(double temperature = 20.0) {
        std::vector<int32_t> lamp = Render(truth_, Source::kLamp, temperature, 11);
        engine_test::AdjustForTemperature(lamp, instrument::TemperatureModel{}, static_cast<float>(temperature));
        int32_t entries[echelle::kEntries * echelle::kEntryFields];
        int lines = 0;
        ASSERT_EQ(engine_.Calibrate("lamp", 0, lamp.data(), entries, &lines), ZANTREL_ENGINE_SUCCESS);
        ASSERT_TRUE(engine_.CurrentCalibration(&calibration_));
        for (int k = 0; k < truth_.OrderCount(); ++k) {
            const int32_t* e = entries + k * echelle::kEntryFields;
            EXPECT_EQ(e[0], truth_.OrderNumber(k));
            EXPECT_EQ(e[1], echelle::kFitted);
            EXPECT_GE(e[2], 8);
            EXPECT_LT(e[3], 100) << "RMS in milli-pixels of order " << k;
        }
    }

    std::vector<SpectrumRecord> Extract(const std::vector<int32_t>& frame) {
        std::vector<SpectrumRecord> orders(static_cast<size_t>(count_));
        int points = 0;
        EXPECT_EQ(engine_.ExtractOrders(frame.data(), orders.data(), &points), ZANTREL_ENGINE_SUCCESS);
        EXPECT_EQ(points, count_);
        return orders;
    }

    std::vector<SpectrumRecord> Spectrum(const std::vector<SpectrumRecord>& orders, int flag, int* points) {
        std::vector<SpectrumRecord> spectrum(static_cast<size_t>(count_));
        double values[16] = {};
        EXPECT_EQ(engine_.GenerateSpectrum(count_, orders.data(), spectrum.data(), points, values, flag),
                  ZANTREL_ENGINE_SUCCESS);
        spectrum.resize(static_cast<size_t>(*points));
        return spectrum;
    }

    // The wavelength solution against the instrument's truth at every lamp line in the order.
    void ExpectWavelengthsRecovered() {
        double sum = 0.0;
        int n = 0;
        for (int k = 0; k < truth_.OrderCount(); ++k) {
            const echelle::OrderSolution& s = calibration_.orders[static_cast<size_t>(k)];
            for (const instrument::EmissionLine& line : instrument::LampLines()) {
                const double column = truth_.Column(k, line.wavelength_nm);
                if (column < 5 || column > kW - 6) continue;
                const double error = (s.Wavelength(column) - line.wavelength_nm) / truth_.Dispersion(k, column);
                EXPECT_LT(std::fabs(error), 0.25) << "order " << k << " line " << line.wavelength_nm;
                sum += error * error;
                ++n;
            }
            for (int c = 0; c < kW; c += 64) {
                EXPECT_NEAR(s.Row(c), truth_.TraceRow(k, c), 0.25) << "trace of order " << k << " at " << c;
            }
        }
        ASSERT_GT(n, 500);
        EXPECT_LT(std::sqrt(sum / n), 0.1) << "RMS wavelength error in pixels";
    }

    // Extracted flux against the rendered truth, summed over blocks of columns (1: every
    // column), away from the order ends: where the blaze efficiency is at least 0.3 (the
    // orders join in the merged spectrum where it is about 0.4), and at least `margin`
    // columns from the detector's edges.
    void ExpectFluxRecovered(const std::vector<SpectrumRecord>& orders, const std::vector<double>& truth, int margin,
                             int block) {
        for (int k = 0; k < truth_.OrderCount(); ++k) {
            int first_column = kW;
            int last_column = -1;
            for (int c = margin; c < kW - margin; ++c) {
                if (truth_.Blaze(k, truth_.Wavelength(k, c)) < 0.3) continue;
                first_column = std::min(first_column, c);
                last_column = std::max(last_column, c);
            }
            ASSERT_GT(last_column - first_column, 600) << "order " << k;
            for (int start = first_column; start + block - 1 <= last_column; start += block) {
                double measured = 0.0;
                double expected = 0.0;
                for (int c = start; c < start + block; ++c) {
                    const SpectrumRecord& r = orders[static_cast<size_t>(k * kW + c)];
                    ASSERT_EQ(r.field[0], truth_.OrderNumber(k));
                    ASSERT_EQ(r.field[1], c);
                    measured += r.field[2];
                    expected += truth[static_cast<size_t>(k * kW + c)];
                }
                EXPECT_LT(std::fabs(measured / expected - 1.0), 0.02) << "order " << k << " columns from " << start;
            }
        }
    }

    // The merged spectrum's wavelength scale against the truth: each point's wavelength, put
    // back through the instrument's true dispersion, must land on a whole column (the column
    // the point came from), and the points of one order on consecutive columns.  Any line
    // of the source lies where the truth puts it, so this bounds every line's error.
    void ExpectWavelengthScaleTrue(const std::vector<SpectrumRecord>& spectrum) {
        double worst = 0.0;
        for (size_t i = 0; i < spectrum.size(); ++i) {
            const int k = spectrum[i].field[2] - truth_.OrderNumber(0);
            ASSERT_GE(k, 0);
            ASSERT_LT(k, truth_.OrderCount());
            const double column = truth_.Column(k, spectrum[i].field[0] * echelle::kWavelengthUnit);
            worst = std::max(worst, std::fabs(column - std::round(column)));
            if (i > 0 && spectrum[i - 1].field[2] == spectrum[i].field[2]) {
                const double previous = truth_.Column(k, spectrum[i - 1].field[0] * echelle::kWavelengthUnit);
                ASSERT_EQ(std::lround(column) - std::lround(previous), 1) << "point " << i;
            }
        }
        EXPECT_LT(worst, 0.2) << "largest wavelength error of a spectrum point, in columns";
    }

    // The absorption lines in the merged spectrum of a star frame, each fitted with a
    // Gaussian on a straight continuum, against their true wavelengths.  Only lines deep
    // enough for the frame's photon noise to leave their centre within a small fraction of
    // the target are measured (depth times the square root of the continuum counts).
    void ExpectAbsorptionLinesRecovered(const std::vector<SpectrumRecord>& spectrum) {
        ExpectWavelengthScaleTrue(spectrum);
        const std::vector<double> flux = instrument::ColumnFlux(truth_, Source::kStar, kExposure, {});
        int measured = 0;
        double sum = 0.0;
        const auto& lines = instrument::StarLines();
        for (size_t li = 0; li < lines.size(); ++li) {
            const double w0 = lines[li].wavelength_nm;
            // Nearest point, then a run of the same order around it.
            auto nearest = std::min_element(spectrum.begin(), spectrum.end(),
                                            [&](const SpectrumRecord& a, const SpectrumRecord& b) {
                                                return std::fabs(a.field[0] * echelle::kWavelengthUnit - w0) <
                                                       std::fabs(b.field[0] * echelle::kWavelengthUnit - w0);
                                            });
            const ptrdiff_t at = nearest - spectrum.begin();
            constexpr int kReach = 12;
            if (at < kReach || at + kReach >= static_cast<ptrdiff_t>(spectrum.size())) continue;
            const int order = nearest->field[2];
            if (spectrum[static_cast<size_t>(at - kReach)].field[2] != order ||
                spectrum[static_cast<size_t>(at + kReach)].field[2] != order) {
                continue;  // too close to where the orders join
            }
            const int k = order - truth_.OrderNumber(0);
            const double column = truth_.Column(k, w0);
            if (column < kEndMargin || column > kW - 1 - kEndMargin) continue;
            // Skip shallow lines and lines with a neighbour close enough to disturb the continuum.
            const double dispersion = truth_.Dispersion(k, column);
            const double intrinsic = lines[li].sigma_nm / dispersion;
            const double observed = std::hypot(intrinsic, truth_.Parameters().line_sigma);
            double continuum = 0.0;
            for (int d = -12; d <= 12; ++d) {
                const int c = std::min(kW - 1, std::max(0, static_cast<int>(std::lround(column)) + d));
                continuum = std::max(continuum, flux[static_cast<size_t>(k * kW + c)]);
            }
            if (lines[li].depth * intrinsic / observed * std::sqrt(continuum) < 40.0) continue;
            if ((li > 0 && w0 - lines[li - 1].wavelength_nm < kReach * dispersion) ||
                (li + 1 < lines.size() && lines[li + 1].wavelength_nm - w0 < kReach * dispersion)) {
                continue;
            }
            std::vector<double> xs;
            std::vector<double> ys;
            for (int d = -kReach; d <= kReach; ++d) {
                xs.push_back(spectrum[static_cast<size_t>(at + d)].field[0] * echelle::kWavelengthUnit);
                ys.push_back(spectrum[static_cast<size_t>(at + d)].field[1]);
            }
            double centre = 0.0;
            ASSERT_TRUE(FitAbsorption(xs, ys, &centre)) << "absorption line " << w0;
            const double error = (centre - w0) / dispersion;
            EXPECT_LT(std::fabs(error), 0.2) << "absorption line " << w0 << " in order " << order;
            sum += error * error;
            ++measured;
        }
        EXPECT_GT(measured, 100);
        EXPECT_LT(std::sqrt(sum / std::max(1, measured)), 0.1);
    }

    const InstrumentModel truth_;
    ScratchFolder folder_;
    echelle::Engine engine_;
    echelle::Calibration calibration_;
    int count_ = 0;
};

TEST_F(Accuracy, LampLinesCalibrateTheWavelengthScale) {
    Calibrate();
    ExpectWavelengthsRecovered();
}

// Column by column with detector noise only; with the source's photon noise as well over
// blocks of 16 columns, where that noise averages down below the target.
TEST_F(Accuracy, ExtractedFluxFollowsTheSource) {
    Calibrate();
    instrument::RenderSettings detector_noise;
    detector_noise.exposure_seconds = kExposure;
    detector_noise.shot_noise = false;
    for (Source source : {Source::kStar, Source::kFlat}) {
        const std::vector<double> truth = instrument::ColumnFlux(truth_, source, kExposure, {});
        ExpectFluxRecovered(Extract(Render(truth_, source, 20.0, 5, detector_noise)), truth, kEndMargin, 1);
        ExpectFluxRecovered(Extract(Render(truth_, source, 20.0, 5, Exposed())), truth, kEndMargin, 16);
    }
}

TEST_F(Accuracy, AbsorptionLinesLieAtTheirWavelengths) {
    Calibrate();
    const std::vector<SpectrumRecord> orders = Extract(Render(truth_, Source::kStar, 20.0, 6, Exposed()));
    int points = 0;
    const std::vector<SpectrumRecord> spectrum = Spectrum(orders, 1, &points);
    ASSERT_GT(points, 12000);
    for (size_t i = 1; i < spectrum.size(); ++i) {
        ASSERT_GT(spectrum[i].field[0], spectrum[i - 1].field[0]) << "wavelengths increase, point " << i;
    }
    ExpectAbsorptionLinesRecovered(spectrum);
}

// Design rows far from where the orders fall (beyond what the centroids reach): the
// calibration finds the orders first, then fits them; it does not report a fit it did not make.
TEST(AccuracyOfTracing, OrdersAreFoundFarFromTheirDesignRows) {
    const InstrumentModel truth;
    const std::vector<int32_t> lamp = Render(truth, Source::kLamp, 20.0, 12);
    for (double off : {-7.0, 10.5}) {
        ScratchFolder folder;
        instrument::InstrumentConfiguration design;
        design.model.first_row += off;
        echelle::Engine engine;
        int count = 0;
        ASSERT_EQ(engine.Init(kW, kW, folder.Lay(design).c_str(), &count), ZANTREL_ENGINE_SUCCESS);
        int32_t entries[echelle::kEntries * echelle::kEntryFields];
        int lines = 0;
        ASSERT_EQ(engine.Calibrate("", 0, lamp.data(), entries, &lines), ZANTREL_ENGINE_SUCCESS) << off;
        echelle::Calibration calibration;
        ASSERT_TRUE(engine.CurrentCalibration(&calibration));
        for (int k = 0; k < truth.OrderCount(); ++k) {
            for (int c = 0; c < kW; c += 128) {
                EXPECT_NEAR(calibration.orders[static_cast<size_t>(k)].Row(c), truth.TraceRow(k, c), 0.25)
                    << "design rows " << off << " off, order " << k << " column " << c;
            }
        }
    }
}

// A frame whose orders lie 3.5 rows below the calibrated traces (a drift nothing took out):
// extraction finds the offset on the frame and follows it.  Noiseless, so that the check can
// be tight enough to tell: a window left on the calibrated trace loses about half a percent.
TEST_F(Accuracy, ExtractionFollowsOrdersOffTheirTraces) {
    Calibrate();
    instrument::TemperatureModel vertical_only{20.0, 0.0, 1.0, 0.0, 0.0};
    instrument::RenderSettings quiet = Exposed();
    quiet.read_noise = false;
    quiet.shot_noise = false;
    std::vector<int32_t> star(instrument::kDetectorPixels);
    instrument::RenderFrame(truth_, vertical_only, Source::kStar, 16.5, quiet, 1, star.data());
    const std::vector<SpectrumRecord> orders = Extract(star);
    const std::vector<double> truth = instrument::ColumnFlux(truth_, Source::kStar, kExposure, {});
    for (int k = 0; k < truth_.OrderCount(); ++k) {
        for (int c = 300; c < 700; ++c) {
            const double relative =
                orders[static_cast<size_t>(k * kW + c)].field[2] / truth[static_cast<size_t>(k * kW + c)];
            ASSERT_NEAR(relative, 1.0, 0.002) << "order " << k << " column " << c;
        }
    }
}

// At 16 C the image lies 5 columns right and 2 rows down of where it lies at 20 C; at 24 C
// as far the other way.  The image shift puts it back; the results must not change.
class AccuracyAfterDrift : public Accuracy, public ::testing::WithParamInterface<double> {};

TEST_P(AccuracyAfterDrift, ShiftedBackFramesGiveTheSameResults) {
    const double temperature = GetParam();
    const instrument::Displacement drift = instrument::DriftAt(instrument::TemperatureModel{}, temperature);
    ASSERT_EQ(drift.dx, std::round(drift.dx));
    ASSERT_NE(drift.dx, 0.0);
    Calibrate(temperature);
    ExpectWavelengthsRecovered();

    std::vector<int32_t> star = Render(truth_, Source::kStar, temperature, 7, Exposed());
    engine_test::AdjustForTemperature(star, instrument::TemperatureModel{}, static_cast<float>(temperature));
    const std::vector<SpectrumRecord> orders = Extract(star);
    const int lost = static_cast<int>(std::fabs(drift.dx));
    ExpectFluxRecovered(orders, instrument::ColumnFlux(truth_, Source::kStar, kExposure, {}), kEndMargin + lost, 16);
    int points = 0;
    ExpectAbsorptionLinesRecovered(Spectrum(orders, 1, &points));
}

INSTANTIATE_TEST_SUITE_P(Temperatures, AccuracyAfterDrift, ::testing::Values(16.0, 24.0));

}  // namespace

namespace {

// OptimalExtraction=0: window sums instead of the profile fit, still with the background
// between the orders and the hits rejected against the profile.
TEST(AccuracyOfBoxExtraction, WindowSumsFollowTheSource) {
    const InstrumentModel truth;
    ScratchFolder folder;
    instrument::InstrumentConfiguration box = DesignConfiguration();
    box.optimal_extraction = false;
    echelle::Engine engine;
    int count = 0;
    ASSERT_EQ(engine.Init(kW, kW, folder.Lay(box).c_str(), &count), ZANTREL_ENGINE_SUCCESS);
    instrument::InstrumentConfiguration read;
    ASSERT_TRUE(engine.CurrentConfiguration(&read));
    EXPECT_FALSE(read.optimal_extraction);
    const std::vector<int32_t> lamp = Render(truth, Source::kLamp, 20.0, 11);
    int32_t entries[echelle::kEntries * echelle::kEntryFields];
    int lines = 0;
    ASSERT_EQ(engine.Calibrate("lamp", 0, lamp.data(), entries, &lines), ZANTREL_ENGINE_SUCCESS);
    instrument::RenderSettings settings = Exposed();
    std::vector<int32_t> star = Render(truth, Source::kStar, 20.0, 5, settings);
    // Cosmic-ray hits of a few thousand counts on every hundredth column of the orders.
    for (int k = 0; k < truth.OrderCount(); ++k) {
        for (int c = 50; c < kW; c += 100) {
            const int r = static_cast<int>(std::lround(truth.TraceRow(k, c))) + (c / 100) % 5 - 2;
            star[static_cast<size_t>(r) * kW + static_cast<size_t>(c)] += 4000;
        }
    }
    std::vector<SpectrumRecord> orders(static_cast<size_t>(count));
    int points = 0;
    ASSERT_EQ(engine.ExtractOrders(star.data(), orders.data(), &points), ZANTREL_ENGINE_SUCCESS);
    const std::vector<double> flux = instrument::ColumnFlux(truth, Source::kStar, kExposure, {});
    int columns = 0, without = 0;
    for (int k = 0; k < truth.OrderCount(); ++k) {
        for (int start = kEndMargin; start + 16 <= kW - kEndMargin; start += 16) {
            if (truth.Blaze(k, truth.Wavelength(k, start)) < 0.3 ||
                truth.Blaze(k, truth.Wavelength(k, start + 15)) < 0.3)
                continue;
            // Over the block's columns that carry flux: a hit's neighbour may carry none.
            double measured = 0.0, expected = 0.0;
            for (int c = start; c < start + 16; ++c) {
                ++columns;
                const int32_t f = orders[static_cast<size_t>(k * kW + c)].field[2];
                if (f == ZANTREL_ENGINE_NO_FLUX) {
                    ++without;
                    continue;
                }
                measured += f;
                expected += flux[static_cast<size_t>(k * kW + c)];
            }
            EXPECT_LT(std::fabs(measured / expected - 1.0), 0.01) << "order " << k << " columns from " << start;
        }
    }
    EXPECT_LE(without, columns / 200);
}

}  // namespace
