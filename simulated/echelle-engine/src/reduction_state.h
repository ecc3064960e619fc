// The engine's state between operations: the configuration, the calibration and the tables
// derived from them, with the working buffers of the frame operations.
#pragma once

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "echelle/engine.h"
#include "instrument/model.h"
#include "reduction.h"

namespace echelle {

// Everything an operation needs, fixed when the state is made: the configuration, the
// calibration and the tables derived from it, so that a frame costs only the sums.
struct ReductionData {
    struct OrderTables {
        int order_number = 0;
        std::vector<double> wavelength;  // per column, nm
        std::vector<double> response;    // flux per (counts per 0.01 nm), per column
        int keep_first = 0;              // columns taken into the merged spectrum
        int keep_last = -1;
        // Where each kept column's wavelength falls in the neighbouring orders (fractional
        // column, -1 where it does not): the overlaps merged by variance.
        std::vector<float> lower_column, upper_column;
        // ... as interpolation taps: first column (-2: none) and four weights per kept column.
        std::vector<int16_t> lower_first, upper_first;
        std::vector<float> lower_weights, upper_weights;
        std::vector<double> inverse_response;
        double read_variance = 0.0;  // read noise variance of one extracted column
    };

    instrument::InstrumentConfiguration configuration;
    std::string instrument_folder;
    std::vector<instrument::EmissionLine> lines;       // empty when the line list is unusable
    std::shared_ptr<const std::vector<int32_t>> flat;  // the flat-field frame, when configured
    bool flat_response = false;                        // response measured on the flat (else the model's blaze)
    Calibration calibration;
    std::vector<OrderTables> orders;
    std::vector<ProfileTable> profiles;
    std::vector<OrderGeometry> geometry;
    GapRows gap_rows;  // the background's rows for the calibrated traces
    // Each order's profile as measured on the flat or the lamp (empty: not measured, the
    // Gaussian of its width is used and every frame's own profile is measured instead).
    std::vector<MeasuredProfile> measured;
    bool profiles_measured = false;  // every order's
    double row_capture = 0.0;        // rows a frame may lie off the calibration
    ExtractionSettings settings;
    int element_count = 0;
    uint32_t session = 0;  // which successful Init made this state (or the one it derives from)
};

// The data with its geometry linked to its own profiles, and the working buffers of the
// operations on it.
class ReductionState : public ReductionData {
public:
    // The working buffers of one frame operation, kept between calls so that a frame
    // allocates nothing: each call leases a set of its own (calls may run at once).
    struct Scratch {
        FrameBackground background;
        std::vector<OrderFlux> fluxes;
        std::vector<int32_t> flux;
        std::vector<unsigned char> present;
    };
    class ScratchLease {
    public:
        explicit ScratchLease(const ReductionState& state) : state_(state) {
            {
                std::lock_guard<std::mutex> lock(state_.scratch_mutex_);
                if (!state_.scratch_.empty()) {
                    scratch_ = std::move(state_.scratch_.back());
                    state_.scratch_.pop_back();
                }
            }
            if (!scratch_) scratch_ = std::make_unique<Scratch>();
        }
        ~ScratchLease() {
            std::lock_guard<std::mutex> lock(state_.scratch_mutex_);
            // As many sets as calls ran at once, up to a bound.
            if (state_.scratch_.size() < kKeptScratch) state_.scratch_.push_back(std::move(scratch_));
        }
        ScratchLease(const ScratchLease&) = delete;
        ScratchLease& operator=(const ScratchLease&) = delete;
        Scratch* operator->() const { return scratch_.get(); }

    private:
        static constexpr size_t kKeptScratch = 16;
        const ReductionState& state_;
        std::unique_ptr<Scratch> scratch_;
    };

    ReductionState() = default;
    ReductionState(const ReductionState& other) : ReductionData(other) { LinkProfiles(); }
    ReductionState& operator=(const ReductionState& other) {
        ReductionData::operator=(other);
        LinkProfiles();  // the geometry points into this state's own profiles
        return *this;
    }

    std::string CalibrationPath() const {
        return instrument::JoinPath(instrument_folder, configuration.engine_calibration_name);
    }

    // Each order's geometry: its calibrated solution and its profile table.
    void LinkProfiles() {
        geometry.assign(calibration.orders.size(), OrderGeometry{});
        for (size_t k = 0; k < geometry.size() && k < profiles.size(); ++k) {
            geometry[k].solution = calibration.orders[k];
            geometry[k].profile = &profiles[k];
        }
    }

    void LinkGeometry() {
        LinkProfiles();
        gap_rows = FindGapRows(geometry, 0.0, settings);
    }

    // Derives the tables from configuration and calibration.
    void Prepare() {
        const instrument::InstrumentModel model(configuration.model);
        const int count = model.OrderCount();
        settings = SettingsOf(configuration);
        element_count = count * kWidth;
        orders.assign(static_cast<size_t>(count), OrderTables{});
        profiles.clear();
        measured.resize(static_cast<size_t>(count));
        profiles_measured = true;
        for (int k = 0; k < count; ++k) {
            OrderSolution& solution = calibration.orders[static_cast<size_t>(k)];
            if (!(solution.profile_sigma > 0.0)) solution.profile_sigma = configuration.model.profile_sigma;
            const MeasuredProfile& m = measured[static_cast<size_t>(k)];
            profiles.push_back(GaussianFits(m, solution.profile_sigma)
                                   ? MakeProfileTable(solution.profile_sigma, settings.half_width + 3.0)
                                   : MakeProfileTable(m, settings.half_width + 3.0));
            profiles_measured = profiles_measured && m.Measured();
        }
        row_capture = RowCapture(calibration.orders);
        LinkGeometry();
        for (int k = 0; k < count; ++k) {
            const OrderSolution& solution = calibration.orders[static_cast<size_t>(k)];
            OrderTables& t = orders[static_cast<size_t>(k)];
            t.order_number = solution.order_number;
            t.wavelength.resize(kWidth);
            t.response.resize(kWidth);
            for (int c = 0; c < kWidth; ++c) {
                const double w = solution.Wavelength(c);
                t.wavelength[static_cast<size_t>(c)] = w;
                t.response[static_cast<size_t>(c)] =
                    std::max(1e-6, model.Blaze(k, w) * std::fabs(solution.Dispersion(c)) / 0.01);
            }
            // Read noise of one column: read noise variance over the profile's sum of squares.
            t.read_variance = (settings.read_noise * settings.read_noise + 1.0) * 2.0 * std::sqrt(3.14159265358979) *
                              profiles[static_cast<size_t>(k)].sigma;
            // Order k reaches to longer wavelengths than order k + 1; each keeps the side of
            // the crossover wavelength where it is the more efficient one.
            const double upper = k > 0 ? model.CrossoverWavelength(k - 1) : 1e300;
            const double lower = k + 1 < count ? model.CrossoverWavelength(k) : -1e300;
            t.keep_first = kWidth;
            t.keep_last = -1;
            for (int c = 0; c < kWidth; ++c) {
                const double w = t.wavelength[static_cast<size_t>(c)];
                if (w >= lower && w < upper) {
                    t.keep_first = std::min(t.keep_first, c);
                    t.keep_last = std::max(t.keep_last, c);
                }
            }
        }
        for (int k = 0; k < count; ++k) {
            OrderTables& t = orders[static_cast<size_t>(k)];
            t.lower_column.assign(kWidth, -1.0f);
            t.upper_column.assign(kWidth, -1.0f);
            for (int side = 0; side < 2; ++side) {
                const int j = side == 0 ? k - 1 : k + 1;
                if (j < 0 || j >= count) continue;
                const OrderSolution& other = calibration.orders[static_cast<size_t>(j)];
                const double lo = std::min(other.Wavelength(0), other.Wavelength(kWidth - 1));
                const double hi = std::max(other.Wavelength(0), other.Wavelength(kWidth - 1));
                std::vector<float>& target = side == 0 ? t.lower_column : t.upper_column;
                for (int c = t.keep_first; c <= t.keep_last; ++c) {
                    const double w = t.wavelength[static_cast<size_t>(c)];
                    if (w <= lo || w >= hi) continue;
                    const double column = other.Column(w);
                    if (column >= 0.0 && column <= kWidth - 1)
                        target[static_cast<size_t>(c)] = static_cast<float>(column);
                }
            }
        }
        flat_response = false;
        if (flat) MeasureFlatResponse();
        for (OrderTables& t : orders) {
            t.inverse_response.resize(kWidth);
            for (int c = 0; c < kWidth; ++c)
                t.inverse_response[static_cast<size_t>(c)] = 1.0 / t.response[static_cast<size_t>(c)];
            for (int side = 0; side < 2; ++side) {
                const std::vector<float>& column = side == 0 ? t.lower_column : t.upper_column;
                std::vector<int16_t>& first = side == 0 ? t.lower_first : t.upper_first;
                std::vector<float>& weights = side == 0 ? t.lower_weights : t.upper_weights;
                first.assign(kWidth, -2);
                weights.assign(static_cast<size_t>(kWidth) * 4, 0.0f);
                for (int c = 0; c < kWidth; ++c) {
                    const double x = column[static_cast<size_t>(c)];
                    if (x < 0.0) continue;
                    // Keys' cubic convolution over the four columns around x.
                    int i = static_cast<int>(x);
                    double f = x - i;
                    if (i >= kWidth - 1) {
                        i = kWidth - 2;
                        f = 1.0;
                    }
                    const double w[4] = {((-0.5 * f + 1.0) * f - 0.5) * f, (1.5 * f - 2.5) * f * f + 1.0,
                                         ((-1.5 * f + 2.0) * f + 0.5) * f, (0.5 * f - 0.5) * f * f};
                    first[static_cast<size_t>(c)] = static_cast<int16_t>(i - 1);
                    for (int n = 0; n < 4; ++n)
                        weights[static_cast<size_t>(c) * 4 + static_cast<size_t>(n)] = static_cast<float>(w[n]);
                }
            }
        }
    }

    static ExtractionSettings SettingsOf(const instrument::InstrumentConfiguration& configuration) {
        ExtractionSettings s;
        s.half_width = configuration.extraction_half_width;
        s.optimal = configuration.optimal_extraction;
        s.read_noise = configuration.model.read_noise;
        s.bias = configuration.model.bias;
        s.saturation = configuration.saturation;
        return s;
    }

private:
    mutable std::mutex scratch_mutex_;
    mutable std::vector<std::unique_ptr<Scratch>> scratch_;  // not copied with the state

    // The blaze and flat response from the flat frame: each order's extracted flat, smoothed
    // along the order, on the scale of the model's response (counts per 0.01 nm).
    void MeasureFlatResponse() {
        const int count = static_cast<int>(orders.size());
        FrameBackground background;
        ExtractionSettings s = settings;
        s.optimal = true;
        MeasureBackground(flat->data(), geometry, 0.0, s, &background);
        std::vector<std::vector<double>> smooth(static_cast<size_t>(count));
        std::vector<double> ratios;
        constexpr int kHalf = 8;
        for (int k = 0; k < count; ++k) {
            OrderFlux flux;
            ExtractOrderFlux(flat->data(), geometry[static_cast<size_t>(k)], k, background, 0.0, 0.0, s, &flux,
                             nullptr);
            std::vector<double>& out = smooth[static_cast<size_t>(k)];
            out.assign(kWidth, -1.0);
            for (int c = 0; c < kWidth; ++c) {
                const int half = std::min(kHalf, std::min(c, kWidth - 1 - c));
                double sum = 0.0;
                int n = 0;
                for (int d = -half; d <= half; ++d) {
                    if (!flux.valid[static_cast<size_t>(c + d)]) continue;
                    sum += flux.flux[static_cast<size_t>(c + d)];
                    ++n;
                }
                if (n > half) out[static_cast<size_t>(c)] = sum / n;
            }
            // Columns without a value take their nearest neighbour's.
            int last = -1;
            for (int c = 0; c < kWidth; ++c) {
                if (out[static_cast<size_t>(c)] > 0.0) {
                    for (int f = last + 1; f < c; ++f) {
                        out[static_cast<size_t>(f)] =
                            last < 0 || c - f < f - last ? out[static_cast<size_t>(c)] : out[static_cast<size_t>(last)];
                    }
                    last = c;
                }
            }
            if (last < 0) return;  // an order without light: the flat is not of this setting
            for (int f = last + 1; f < kWidth; ++f) out[static_cast<size_t>(f)] = out[static_cast<size_t>(last)];
            const OrderTables& t = orders[static_cast<size_t>(k)];
            double peak = 0.0;
            for (double r : t.response) peak = std::max(peak, r);
            for (int c = 0; c < kWidth; ++c) {
                if (t.response[static_cast<size_t>(c)] > 0.3 * peak) {
                    ratios.push_back(out[static_cast<size_t>(c)] / t.response[static_cast<size_t>(c)]);
                }
            }
        }
        if (ratios.empty()) return;
        std::nth_element(ratios.begin(), ratios.begin() + static_cast<std::ptrdiff_t>(ratios.size() / 2), ratios.end());
        const double level = ratios[ratios.size() / 2];
        if (!(level > 0.0)) return;
        for (int k = 0; k < count; ++k) {
            OrderTables& t = orders[static_cast<size_t>(k)];
            for (int c = 0; c < kWidth; ++c) {
                t.response[static_cast<size_t>(c)] =
                    std::max(1e-6, smooth[static_cast<size_t>(k)][static_cast<size_t>(c)] / level);
            }
        }
        flat_response = true;
    }
};

// A calibration the engine can work with: wavelengths that fit the records' fixed-point
// unit, growing along every order, and traces near the detector.
bool CalibrationFits(const Calibration& calibration);
// A printable label of at most 63 characters (it goes on one line of the calibration file).
std::string Label(const char* text);

}  // namespace echelle
