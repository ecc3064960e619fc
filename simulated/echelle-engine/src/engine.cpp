#include "echelle/engine.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "instrument/model.h"
#include "platform/files.h"
#include "reduction.h"
#include "reduction_state.h"

namespace echelle {
namespace {

// Offsets of a frame from the calibration that extraction follows, inside the capture range
// (rows: a third of the smallest order spacing, so that no order is taken for its neighbour;
// columns: kColumnCapture), when measured to better than kDriftPrecision.  The profile is
// moved when the row offset changes by more than kRefit rows; the column offset is taken out
// by resampling.
constexpr double kDriftPrecision = 0.02;
// The capture range in columns.  The offset is measured through the traces' slopes, which a
// turn of the frame changes as a column offset would (0.25 degree reads as 31 columns): a wider
// range would take turned frames for shifted ones.
constexpr double kColumnCapture = 8.5;
// The frame's fit to the calibration (JudgeFrame): a stretch of an order whose offset from its
// trace is measured to kSegmentPrecision rows must lie within kTraceMismatch rows (or
// kSegmentSignificance standard errors) of it; the
// median ratio of the profile fit's flux to the plain sum over an order's bright columns (flux
// above kBrightColumn standard errors, at least kMinimumBrightColumns of them) must lie within
// kProfileBias of one; a column fitted worse than kColumnChi, or kColumnChiRatio times its order's
// median, is dropped; at most kRejectedShare of the pixels may be rejected.
constexpr double kSegmentPrecision = 0.04;
constexpr double kTraceMismatch = 0.12;
constexpr double kSegmentSignificance = 5.0;
constexpr double kBrightColumn = 20.0;
constexpr int kMinimumBrightColumns = 64;
constexpr float kProfileBias = 0.004f;
// The same for the orders too faint to be judged one by one, over all their columns together.
constexpr double kFaintProfileBias = 0.01;
constexpr float kColumnChi = 10.0f;
constexpr float kColumnChiRatio = 4.0f;
constexpr double kRejectedShare = 0.05;
// At most kMisfitShare of a frame's order columns may be dropped with no pixel masked (too many
// pixels rejected, a plain sum the fit misses, a track): more, and the profile does not describe
// the light (a profile side narrower than the measured table resolves).
constexpr double kMisfitShare = 0.04;
// A profile measured on the frame may lie kProfileShift rows off the calibration's and be
// kProfileWidening wider or narrower.
constexpr double kProfileShift = 0.2;
constexpr double kProfileWidening = 0.15;
// A calibration's traces must be known to this many rows at both ends of every order (measured,
// or carried from the other orders): a trace a few tenths of a row off loses light at the ends.
constexpr double kTraceTolerance = 0.12;

bool TracesKnown(const std::vector<TraceQuality>& quality) {
    for (const TraceQuality& q : quality) {
        if (!(q.end_error[0] <= kTraceTolerance && q.end_error[1] <= kTraceTolerance)) return false;
    }
    return true;
}

// Each order's profile measured on a lamp or flat frame with the given traces.
std::vector<MeasuredProfile> MeasureProfiles(const int32_t* image, const std::vector<OrderSolution>& traces,
                                             const ExtractionSettings& settings, double prior_sigma) {
    std::vector<ProfileTable> tables;
    std::vector<OrderGeometry> geometry(traces.size());
    tables.reserve(traces.size());
    for (size_t k = 0; k < traces.size(); ++k) {
        tables.push_back(MakeProfileTable(traces[k].profile_sigma > 0.0 ? traces[k].profile_sigma : prior_sigma,
                                          settings.half_width + 3.0));
        geometry[k].solution = traces[k];
    }
    for (size_t k = 0; k < traces.size(); ++k) geometry[k].profile = &tables[k];
    FrameBackground background;
    MeasureBackground(image, geometry, 0.0, settings, &background);
    std::vector<MeasuredProfile> measured;
    for (size_t k = 0; k < traces.size(); ++k) {
        measured.push_back(MeasureProfile(image, geometry[k], static_cast<int>(k), background, 0.0, 0.0, settings));
    }
    return measured;
}
// A lamp's or flat's traces and profiles: traced with the Gaussian and each order's profile
// measured about that trace.  Where a profile is not that Gaussian, the Gaussian's centre is
// not the light's: for an asymmetric profile it moves with a column's brightness (the weights
// of a faint column are the read noise's, of a bright one its photons'), so the traces are
// followed again with the measured profiles, as a science frame's light is, and the profiles
// measured once more about them.
std::vector<OrderSolution> TraceWithProfiles(const int32_t* image, const std::vector<OrderSolution>& prior,
                                             const ExtractionSettings& settings, double prior_sigma,
                                             std::vector<TraceQuality>* quality,
                                             std::vector<MeasuredProfile>* profiles) {
    std::vector<OrderSolution> traced = TraceOrders(image, prior, settings, prior_sigma, quality);
    *profiles = MeasureProfiles(image, traced, settings, prior_sigma);
    bool gaussian = true;
    for (size_t k = 0; k < traced.size(); ++k)
        gaussian = gaussian && GaussianFits((*profiles)[k], traced[k].profile_sigma);
    if (gaussian) return traced;
    traced = TraceOrders(image, traced, settings, prior_sigma, quality, profiles);
    *profiles = MeasureProfiles(image, traced, settings, prior_sigma);
    return traced;
}

constexpr double kRefit = 0.05;
// A column offset below this is not taken out: it lies within what the trace's own
// error (a thousandth of a row at the steepest trace slope) makes of it.
constexpr double kResample = 0.05;
constexpr size_t kFrameBytes = static_cast<size_t>(kWidth) * kHeight * 4;

// value / unit rounded half away from zero (as std::round, without the library call: every
// record goes through here), saturated to the int32 range.
int32_t Fixed(double value, double unit) {
    const double scaled = value / unit;
    if (!(scaled > -2147483648.5)) return INT32_MIN;
    if (scaled >= 2147483647.5) return INT32_MAX;
    // Towards zero, inside the int32 range after the checks above (a 32-bit conversion: the
    // 64-bit one is a slow sequence on a 32-bit build).  A step away from zero cannot leave
    // the range: the fraction of INT32_MAX or INT32_MIN is below one half there.
    auto whole = static_cast<int32_t>(scaled);
    const double fraction = scaled - static_cast<double>(whole);
    if (fraction >= 0.5) {
        ++whole;
    } else if (fraction <= -0.5) {
        --whole;
    }
    return whole;
}

void WriteEntries(const std::vector<OrderSolution>& attempted, int32_t* entries) {
    std::fill(entries, entries + kEntries * kEntryFields, 0);
    for (size_t k = 0; k < attempted.size() && k < static_cast<size_t>(kEntries); ++k) {
        const OrderSolution& s = attempted[k];
        int32_t* e = entries + k * kEntryFields;
        e[0] = s.order_number;
        e[1] = s.status;
        e[2] = s.lines;
        e[3] = Fixed(s.rms_pixels, 0.001);
        e[4] = Fixed(s.Wavelength(0), kWavelengthUnit);
        e[5] = Fixed(s.Wavelength(kWidth - 1), kWavelengthUnit);
        e[6] = Fixed(s.Dispersion(kWidth / 2), ZANTREL_ENGINE_DISPERSION_UNIT_NM);
        for (int i = 0; i < 4; ++i) e[7 + i] = Fixed(s.wave[i], kWavelengthUnit);
        for (int i = 0; i < 3; ++i) e[11 + i] = Fixed(s.trace[i], 0.001);
    }
}

}  // namespace

Engine::Engine() = default;
Engine::~Engine() = default;

std::shared_ptr<const ReductionState> Engine::Snapshot() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return state_;
}

int Engine::Init(int width, int height, const char* path, int* count) {
    if (count != nullptr) *count = 0;
    const int result = Load(width, height, path, count);
    if (result != ZANTREL_ENGINE_SUCCESS) {
        // A failed initialisation leaves the engine uninitialised, as a fresh start would.
        std::lock_guard<std::mutex> lock(mutex_);
        state_.reset();
    }
    return result;
}

int Engine::Load(int width, int height, const char* path, int* count) {
    if (path == nullptr || count == nullptr) return ZANTREL_ENGINE_BAD_ARGUMENT;
    if (width != kWidth || height != kHeight) return ZANTREL_ENGINE_BAD_SIZE;
    auto state = std::make_shared<ReductionState>();
    std::string error;
    if (!instrument::ReadConfiguration(path, &state->configuration, &error)) return ZANTREL_ENGINE_BAD_CONFIGURATION;
    state->instrument_folder = instrument::JoinPath(instrument::FolderOf(path), instrument::kInstrumentFolderName);
    const Calibration nominal = NominalCalibration(state->configuration.model);
    if (!CalibrationFits(nominal)) return ZANTREL_ENGINE_BAD_CONFIGURATION;
    // The saved calibration with the profiles measured for it (on its lamp or flat).
    if (!ReadCalibrationFile(state->CalibrationPath(), state->configuration.model, &state->calibration,
                             &state->measured)) {
        state->calibration = nominal;
    }
    if (!instrument::ReadLineList(instrument::JoinPath(state->instrument_folder, state->configuration.line_list_name),
                                  &state->lines)) {
        state->lines.clear();
    }
    if (!state->configuration.flat_field_name.empty()) {
        // The flat-field frame: a raw frame file, exactly one frame of little-endian values.
        std::string data;
        const std::string flat_path =
            instrument::JoinPath(state->instrument_folder, state->configuration.flat_field_name);
        if (!platform::ReadRegularFile(flat_path.c_str(), &data, kFrameBytes) || data.size() != kFrameBytes) {
            return ZANTREL_ENGINE_BAD_CONFIGURATION;
        }
        auto frame = std::make_shared<std::vector<int32_t>>(static_cast<size_t>(kWidth) * kHeight);
        for (size_t i = 0; i < frame->size(); ++i) {
            const auto* b = reinterpret_cast<const unsigned char*>(data.data()) + 4 * i;
            (*frame)[i] = static_cast<int32_t>(static_cast<uint32_t>(b[0]) | static_cast<uint32_t>(b[1]) << 8 |
                                               static_cast<uint32_t>(b[2]) << 16 | static_cast<uint32_t>(b[3]) << 24);
        }
        state->flat = frame;
        // The orders are traced on the flat; the wavelengths stay those of the calibration.
        const ExtractionSettings settings = ReductionState::SettingsOf(state->configuration);
        Calibration traced = state->calibration;
        std::vector<TraceQuality> quality;
        std::vector<MeasuredProfile> profiles;
        traced.orders = TraceWithProfiles(frame->data(), state->calibration.orders, settings,
                                          state->configuration.model.profile_sigma, &quality, &profiles);
        if (!CalibrationFits(traced) || !TracesKnown(quality)) return ZANTREL_ENGINE_BAD_CONFIGURATION;
        state->calibration = traced;
        state->measured = std::move(profiles);
    }
    state->Prepare();
    *count = state->element_count;
    // The new state replaces the old one at once: calls running meanwhile finish on the old.
    std::lock_guard<std::mutex> lock(mutex_);
    state->session = ++sessions_;
    state_ = std::move(state);
    return ZANTREL_ENGINE_SUCCESS;
}

int Engine::Calibrate(const char* text, int value, const int32_t* image, int32_t* entries, int* calibration_value) {
    const std::shared_ptr<const ReductionState> state = Snapshot();
    if (!state) return ZANTREL_ENGINE_NOT_INITIALISED;
    if (image == nullptr || entries == nullptr || calibration_value == nullptr) return ZANTREL_ENGINE_BAD_ARGUMENT;
    if (state->lines.empty()) {
        WriteEntries({}, entries);
        *calibration_value = 0;
        return ZANTREL_ENGINE_BAD_CONFIGURATION;
    }
    const ExtractionSettings settings = state->settings;
    // Traces: those of the flat when there is one, else traced on this lamp frame.
    std::vector<TraceQuality> quality;
    std::vector<MeasuredProfile> profiles;
    std::vector<OrderSolution> traced =
        state->flat ? state->calibration.orders
                    : TraceWithProfiles(image, state->calibration.orders, settings,
                                        state->configuration.model.profile_sigma, &quality, &profiles);
    std::vector<ProfileTable> tables;
    std::vector<OrderGeometry> geometry(traced.size());
    tables.reserve(traced.size());
    for (size_t k = 0; k < traced.size(); ++k) {
        tables.push_back(MakeProfileTable(
            traced[k].profile_sigma > 0.0 ? traced[k].profile_sigma : state->configuration.model.profile_sigma,
            settings.half_width + 3.0));
        geometry[k].solution = traced[k];
    }
    for (size_t k = 0; k < traced.size(); ++k) geometry[k].profile = &tables[k];
    ExtractionSettings optimal = settings;
    optimal.optimal = true;
    FrameBackground background;
    MeasureBackground(image, geometry, 0.0, optimal, &background);
    WavelengthFitInput input;
    input.prior = traced;
    input.minimum_lines = value <= 0 ? 8 : std::max(4, value);
    for (size_t k = 0; k < traced.size(); ++k) {
        OrderFlux flux;
        ExtractOrderFlux(image, geometry[k], static_cast<int>(k), background, 0.0, 0.0, optimal, &flux, nullptr);
        input.lines.push_back(FindLines(flux));
        std::vector<double> noise;
        for (int c = 0; c < kWidth; ++c) {
            if (flux.valid[static_cast<size_t>(c)]) noise.push_back(flux.variance[static_cast<size_t>(c)]);
        }
        double typical = 1.0;
        if (!noise.empty()) {
            std::nth_element(noise.begin(), noise.begin() + static_cast<std::ptrdiff_t>(noise.size() / 2), noise.end());
            typical = std::sqrt(std::max(1.0, noise[noise.size() / 2]));
        }
        input.noise.push_back(typical);
    }
    const WavelengthFitResult fit =
        FitWavelengthSolution(input, state->lines, instrument::InstrumentModel(state->configuration.model));
    Calibration next;
    next.source = Label(text);
    next.orders = fit.orders;
    bool all = fit.accepted && TracesKnown(quality);
    if (all && !CalibrationFits(next)) all = false;
    WriteEntries(next.orders, entries);
    *calibration_value = fit.total_lines;
    if (!all) return ZANTREL_ENGINE_CALIBRATION_FAILED;
    auto replacement = std::make_shared<ReductionState>(*state);
    replacement->calibration = next;
    // The profiles: those of the flat when there is one, else measured on this lamp frame.
    if (!state->flat) replacement->measured = std::move(profiles);
    replacement->Prepare();
    std::lock_guard<std::mutex> lock(mutex_);
    // A Shutdown or a new Init in the meantime wins over this calibration; of two
    // calibrations of the same session the one that ends last counts.
    if (!state_ || state_->session != state->session) return ZANTREL_ENGINE_NOT_INITIALISED;
    state_ = std::move(replacement);
    return ZANTREL_ENGINE_SUCCESS;
}

namespace {

// The flux at fractional column x of an order (Keys' cubic convolution; the two nearest
// columns alone where a farther one has no flux).  False where the nearest have none.
bool Resample(const OrderFlux& f, double x, double* flux, double* variance) {
    const int i = static_cast<int>(x >= 0.0 ? x : x - 1.0);
    const double t = x - i;
    if (i < 0 || i + 1 >= kWidth) {
        const int n = i < 0 ? 0 : kWidth - 1;
        if (std::fabs(x - n) > 0.5 || !f.valid[static_cast<size_t>(n)]) return false;
        *flux = f.flux[static_cast<size_t>(n)];
        *variance = f.variance[static_cast<size_t>(n)];
        return true;
    }
    if (!f.valid[static_cast<size_t>(i)] || !f.valid[static_cast<size_t>(i + 1)]) return false;
    const bool cubic =
        i >= 1 && i + 2 < kWidth && f.valid[static_cast<size_t>(i - 1)] && f.valid[static_cast<size_t>(i + 2)];
    if (!cubic) {
        *flux = (1.0 - t) * f.flux[static_cast<size_t>(i)] + t * f.flux[static_cast<size_t>(i + 1)];
        *variance =
            (1.0 - t) * (1.0 - t) * f.variance[static_cast<size_t>(i)] + t * t * f.variance[static_cast<size_t>(i + 1)];
        return true;
    }
    const double w[4] = {((-0.5 * t + 1.0) * t - 0.5) * t, (1.5 * t - 2.5) * t * t + 1.0,
                         ((-1.5 * t + 2.0) * t + 0.5) * t, (0.5 * t - 0.5) * t * t};
    double sum = 0.0, var = 0.0;
    for (int j = 0; j < 4; ++j) {
        sum += w[j] * f.flux[static_cast<size_t>(i - 1 + j)];
        var += w[j] * w[j] * f.variance[static_cast<size_t>(i - 1 + j)];
    }
    *flux = sum;
    *variance = var;
    return true;
}

// Where a frame lies on the calibration, as the extraction passes measure it from the trace
// positions: a shift of dy rows moves every trace alike, a shift of dx columns moves each by
// its slope times dx.
struct Placement {
    double dy = 0.0, dx = 0.0, dy_error = 0.0, dx_error = 0.0;
    bool dy_measured = false, dx_measured = false;
    bool placed = true;  // converged inside the capture range (or too faint to measure)
    int passes = 0;
};

// Extracts every order of the frame (into fluxes) from a starting offset, following the
// offset the passes measure until it settles.  Beyond the capture range (rows, columns) or
// without settling the frame is not placed.
Placement PlaceFrame(const int32_t* image, const std::vector<OrderGeometry>& geometry,
                     const ExtractionSettings& settings, double start_dy, double start_dx, double row_capture,
                     FrameBackground* background, std::vector<OrderFlux>* fluxes) {
    Placement p;
    const int count = static_cast<int>(geometry.size());
    double dy = start_dy, dx = start_dx;
    double background_dy = 0.0;
    if (dy != 0.0) {
        background_dy = dy;
        MeasureBackground(image, geometry, dy, settings, background);
    }
    constexpr int kPasses = 8;
    bool settled = false;
    for (int pass = 0; pass < kPasses; ++pass) {
        ++p.passes;
        DriftAccumulator drift;
        for (int k = 0; k < count; ++k) {
            ExtractOrderFlux(image, geometry[static_cast<size_t>(k)], k, *background, dy, dx, settings,
                             &(*fluxes)[static_cast<size_t>(k)], &drift);
        }
        const double det = drift.a11 * drift.a22 - drift.a12 * drift.a12;
        double step_y = 0.0, step_x = 0.0;
        p.dy_measured = p.dx_measured = false;
        if (drift.a11 > 0.0 && std::sqrt(1.0 / drift.a11) < kDriftPrecision) {
            p.dy_measured = true;
            p.dy_error = std::sqrt(1.0 / drift.a11);
            step_y = drift.b1 / drift.a11;
            if (det > 0.0 && std::sqrt(drift.a11 / det) < kDriftPrecision) {
                p.dx_measured = true;
                p.dx_error = std::sqrt(drift.a11 / det);
                p.dy_error = std::sqrt(drift.a22 / det);
                step_y = (drift.a22 * drift.b1 - drift.a12 * drift.b2) / det;
                step_x = (drift.a11 * drift.b2 - drift.a12 * drift.b1) / det;
            }
        }
        // Far off, the linearised step falls short: the light-weighted centroid leads.
        if (pass == 0 && drift.light > 0.0 && std::fabs(drift.centroid / drift.light) > 0.5 && p.dy_measured) {
            step_y = drift.centroid / drift.light;
        }
        // A step is at most two rows (the profile fit's reach) and a sixth of the capture in
        // columns, so that a poor first estimate does not throw the frame out of the range.
        step_y = std::max(-2.0, std::min(2.0, step_y));
        step_x = std::max(-kColumnCapture / 6.0, std::min(kColumnCapture / 6.0, step_x));
        const double next_y = p.dy_measured ? dy + step_y : dy;
        const double next_x = p.dx_measured ? dx + step_x : dx;
        if (std::fabs(next_y) > row_capture || std::fabs(next_x) > kColumnCapture) {
            p.placed = false;
            break;
        }
        const bool again = std::fabs(next_y - dy) > kRefit || std::fabs((next_x - dx) * 0.1) > kRefit;
        dy = next_y;
        dx = next_x;
        if (!again) {
            settled = true;
            break;
        }
        if (std::fabs(dy - background_dy) > 1.0) {
            background_dy = dy;
            MeasureBackground(image, geometry, dy, settings, background);
        }
    }
    // A frame whose offset cannot be measured (too little light) is taken as it lies.
    if (!p.dy_measured) {
        p.placed = p.placed && start_dy == 0.0 && start_dx == 0.0;
        dy = 0.0;
    } else if (!settled) {
        p.placed = false;
    }
    if (!p.dx_measured) {
        p.placed = p.placed && start_dx == 0.0;
        dx = 0.0;
    }
    p.dy = dy;
    p.dx = dx;
    return p;
}

// How well the frame's light fits the calibration once placed: per order the offsets of its
// stretches from their traces, and over its bright columns the median ratio of the profile
// fit's flux to the plain sum of the unmasked pixels over their profile's share (a profile of
// the wrong shape takes light from one or the other); also the largest chi-square per degree
// of freedom a column may have.
struct FrameFit {
    bool traces_fit = true;
    std::vector<uint8_t> profile_poor;  // per order
    bool any_profile_poor = false;
    std::vector<float> column_limit;  // per order: a column fitted worse is dropped
    int bright_columns = 0;
    // Over the orders too faint to be judged one by one, all their columns together: the mean
    // difference of the fitted flux from the plain sum, over the mean flux, and its standard
    // error (from the columns' own scatter).
    double faint_bias = 0.0, faint_bias_error = 0.0;
    bool faint_profile_poor = false;
};

FrameFit JudgeFrame(const std::vector<OrderFlux>& fluxes) {
    FrameFit fit;
    const size_t count = fluxes.size();
    fit.profile_poor.assign(count, 0);
    fit.column_limit.assign(count, kColumnChi);
    double faint_flux = 0.0, faint_variance = 0.0, faint_d = 0.0, faint_dd = 0.0;
    int faint_n = 0;
    constexpr int kBins = 128;
    constexpr float kBinWidth = 0.125f;
    for (size_t k = 0; k < count; ++k) {
        const OrderFlux& f = fluxes[k];
        for (int i = 0; i < kTraceSegments; ++i) {
            // Off by more than the limit, and by more than five standard errors (of 160
            // stretches a frame has, one would otherwise stray past a limit near its noise).
            const double offset = f.segment_h[i] > 0.0 ? std::fabs(f.segment_g[i] / f.segment_h[i]) : 0.0;
            if (f.segment_h[i] > 1.0 / (kSegmentPrecision * kSegmentPrecision) && offset > kTraceMismatch &&
                offset > kSegmentSignificance / std::sqrt(f.segment_h[i])) {
                fit.traces_fit = false;
            }
        }
        // Histograms: chi-square per degree of freedom in steps of kBinWidth; the flux ratio's
        // difference from one in steps of kRatioStep around zero.
        int all[kBins] = {}, ratio[kBins] = {};
        int n_all = 0, n_bright = 0;
        constexpr float kRatioStep = 0.001f;
        for (int c = 0; c < kWidth; ++c) {
            const float q = f.fit_quality[static_cast<size_t>(c)];
            if (q < 0.0f) continue;
            ++all[std::min(kBins - 1, static_cast<int>(q / kBinWidth))];
            ++n_all;
            const double flux = f.flux[static_cast<size_t>(c)];
            if (flux > 0.0 && flux * flux > kBrightColumn * kBrightColumn * f.variance[static_cast<size_t>(c)]) {
                const float r = static_cast<float>(flux) / f.plain[static_cast<size_t>(c)] - 1.0f;
                const int bin = static_cast<int>(std::floor(r / kRatioStep)) + kBins / 2;
                ++ratio[std::max(0, std::min(kBins - 1, bin))];
                ++n_bright;
            }
        }
        auto median_bin = [&](const int* histogram, int n) {
            int seen = 0;
            for (int b = 0; b < kBins; ++b) {
                seen += histogram[b];
                if (2 * seen >= n) return b;
            }
            return kBins - 1;
        };
        if (n_all > 0)
            fit.column_limit[k] = std::max(kColumnChi, kColumnChiRatio * (median_bin(all, n_all) + 0.5f) * kBinWidth);
        fit.bright_columns += n_bright;
        if (n_bright < kMinimumBrightColumns) {
            for (int c = 0; c < kWidth; ++c) {
                if (f.fit_quality[static_cast<size_t>(c)] < 0.0f) continue;
                const double d = f.flux[static_cast<size_t>(c)] - f.plain[static_cast<size_t>(c)];
                ++faint_n;
                faint_flux += f.flux[static_cast<size_t>(c)];
                faint_variance += f.variance[static_cast<size_t>(c)];
                faint_d += d;
                faint_dd += d * d;
            }
        }
        if (n_bright >= kMinimumBrightColumns) {
            const float bias = (median_bin(ratio, n_bright) - kBins / 2 + 0.5f) * kRatioStep;
            if (std::fabs(bias) > kProfileBias) {
                fit.profile_poor[k] = 1;
                fit.any_profile_poor = true;
            }
        }
    }
    // The faint orders' light must show a difference of the fit from the plain sum (a profile of
    // another shape than the one extracted with) beyond kFaintProfileBias and five of its
    // standard errors, so that noise alone never fails a frame.
    if (faint_n > 1 && faint_flux > 5.0 * std::sqrt(faint_variance)) {
        const double mean = faint_d / faint_n;
        const double scatter = std::max(0.0, (faint_dd - faint_n * mean * mean) / (faint_n - 1));
        fit.faint_bias = faint_d / faint_flux;
        fit.faint_bias_error = std::sqrt(faint_n * scatter) / faint_flux;
        fit.faint_profile_poor =
            std::fabs(fit.faint_bias) > kFaintProfileBias && std::fabs(fit.faint_bias) > 5.0 * fit.faint_bias_error;
    }
    return fit;
}

}  // namespace

int Engine::ExtractOrders(const int32_t* image, SpectrumRecord* orders, int* extraction_value,
                          ExtractionDetail* detail) {
    const std::shared_ptr<const ReductionState> state = Snapshot();
    if (!state) return ZANTREL_ENGINE_NOT_INITIALISED;
    if (image == nullptr || orders == nullptr || extraction_value == nullptr) return ZANTREL_ENGINE_BAD_ARGUMENT;
    const int count = static_cast<int>(state->orders.size());
    // Columns whose masked pixels hold a share of their light are dropped, not rebuilt.
    ExtractionSettings settings = state->settings;
    settings.drop_unreliable = true;
    const ReductionState::ScratchLease scratch(*state);
    FrameBackground& background = scratch->background;
    MeasureBackground(image, state->gap_rows, settings, &background);
    std::vector<OrderFlux>& fluxes = scratch->fluxes;
    fluxes.resize(static_cast<size_t>(count));
    const std::vector<OrderGeometry>* geometry = &state->geometry;
    Placement placement = PlaceFrame(image, *geometry, settings, 0.0, 0.0, state->row_capture, &background, &fluxes);
    FrameFit fit = JudgeFrame(fluxes);
    auto rejected_share = [&]() {
        int rejected = 0, used = 0;
        for (const OrderFlux& f : fluxes) {
            rejected += f.rejected;
            for (int c = 0; c < kWidth; ++c) used += f.valid[static_cast<size_t>(c)] ? 1 : 0;
        }
        return used > 0 ? rejected / (used * 2.0 * settings.half_width) : 0.0;
    };
    auto misfit_share = [&]() {
        int misfit = 0;
        for (const OrderFlux& f : fluxes) misfit += f.misfit;
        return static_cast<double>(misfit) / (static_cast<double>(count) * kWidth);
    };
    auto fits = [&]() { return placement.placed && fit.traces_fit && rejected_share() <= kRejectedShare; };
    if (!fits()) {
        // Further off than the profile fits reach: the light under the traces over the whole
        // capture range gives the start, its row offset first (the columns' is the rougher).
        double coarse_dy = 0.0, coarse_dx = 0.0;
        CoarseFrameOffset(image, state->calibration.orders, state->row_capture, kColumnCapture, &coarse_dy, &coarse_dx);
        for (const double start_dx : {0.0, coarse_dx}) {
            placement =
                PlaceFrame(image, *geometry, settings, coarse_dy, start_dx, state->row_capture, &background, &fluxes);
            fit = JudgeFrame(fluxes);
            if (placement.placed || coarse_dx == 0.0) break;
        }
    }
    // The profiles the calibration does not know, or that do not fit this frame, measured on
    // the frame itself (in working tables of this call), and the frame extracted again.  A
    // calibration that knows only some orders' profiles (a faint lamp's) has every order's
    // measured on the frame; one that knows none (the nominal calibration, or one saved
    // without them, and no flat) takes the Gaussian of the configured width as known until the
    // frame shows that it does not fit, and then measures every order's.
    const bool measure_all = state->any_profile_measured ? !state->profiles_measured : fit.any_profile_poor;
    std::vector<ProfileTable> frame_profiles;
    std::vector<OrderGeometry> frame_geometry;
    bool profiles_consistent = true;
    if (placement.placed && fit.traces_fit && (measure_all || fit.any_profile_poor)) {
        frame_profiles.assign(static_cast<size_t>(count), ProfileTable{});
        frame_geometry = *geometry;
        bool changed = false;
        for (int k = 0; k < count; ++k) {
            const size_t i = static_cast<size_t>(k);
            if (!measure_all && !fit.profile_poor[i]) continue;
            const MeasuredProfile measured =
                MeasureProfile(image, (*geometry)[i], k, background, placement.dy, placement.dx, settings);
            if (!measured.Measured()) continue;
            const double sigma = state->calibration.orders[i].profile_sigma;
            // The frame's profile must be the calibration's (or, unmeasured, its Gaussian's) in
            // place and width: light off the traces measures as a displaced or widened profile.
            const MeasuredProfile known =
                state->measured[i].Measured() ? state->measured[i] : GaussianProfile(sigma, measured.reach);
            if (std::fabs(measured.centre - known.centre) > kProfileShift ||
                std::fabs(measured.width / known.width - 1.0) > kProfileWidening) {
                profiles_consistent = false;
            }
            // A profile the Gaussian describes is extracted with the Gaussian's table (as a
            // calibration would): kept where the order has it, else (a calibration's profile
            // measured on a faint lamp) taken instead.
            const bool gaussian = GaussianFits(measured, sigma);
            if (gaussian && GaussianFits(state->measured[i], sigma)) continue;
            frame_profiles[i] = gaussian ? MakeProfileTable(sigma, settings.half_width + 3.0)
                                         : MakeProfileTable(measured, settings.half_width + 3.0);
            frame_geometry[i].profile = &frame_profiles[i];
            changed = true;
        }
        if (changed) {
            geometry = &frame_geometry;
            placement = PlaceFrame(image, *geometry, settings, placement.dy, placement.dx, state->row_capture,
                                   &background, &fluxes);
            fit = JudgeFrame(fluxes);
        }
    }
    int result = ZANTREL_ENGINE_SUCCESS;
    if (!placement.placed) {
        result = ZANTREL_ENGINE_FRAME_OFFSET;
    } else if (!fit.traces_fit || fit.any_profile_poor || fit.faint_profile_poor || !profiles_consistent ||
               rejected_share() > kRejectedShare || misfit_share() > kMisfitShare) {
        result = ZANTREL_ENGINE_FRAME_MISMATCH;
    }
    double dy = placement.dy, dx = placement.dx;
    const double dy_error = placement.dy_error, dx_error = placement.dx_error;
    const bool dy_measured = placement.dy_measured, dx_measured = placement.dx_measured;
    const int passes = placement.passes;

    const bool per_column = detail != nullptr && detail->per_column;
    if (detail != nullptr) {
        detail->flux.assign(per_column ? static_cast<size_t>(count) * kWidth : 0, 0.0);
        detail->variance.assign(per_column ? static_cast<size_t>(count) * kWidth : 0, 0.0);
        detail->valid.assign(per_column ? static_cast<size_t>(count) * kWidth : 0, 0);
        detail->dx = dx;
        detail->dy = dy;
        detail->dx_measured = dx_measured;
        detail->dy_measured = dy_measured;
        detail->dx_error = dx_error;
        detail->dy_error = dy_error;
        detail->rejected_pixels = 0;
        detail->masked_columns = 0;
        detail->passes = passes;
    }
    // Columns whose pixels the profile does not fit (a cosmic-ray track along the column, say)
    // are dropped: their neighbours share the profile, so the track is an outlier against them.
    for (int k = 0; k < count; ++k) {
        OrderFlux& f = fluxes[static_cast<size_t>(k)];
        for (int c = 0; c < kWidth; ++c) {
            if (f.fit_quality[static_cast<size_t>(c)] > fit.column_limit[static_cast<size_t>(k)])
                f.valid[static_cast<size_t>(c)] = 0;
        }
    }
    SpectrumRecord* out = orders;
    const bool resample = std::fabs(dx) > kResample;
    for (int k = 0; k < count; ++k) {
        const OrderFlux& f = fluxes[static_cast<size_t>(k)];
        const int number = state->orders[static_cast<size_t>(k)].order_number;
        if (detail != nullptr) detail->rejected_pixels += f.rejected;
        for (int c = 0; c < kWidth; ++c) {
            double flux = f.flux[static_cast<size_t>(c)];
            double variance = f.variance[static_cast<size_t>(c)];
            bool valid = f.valid[static_cast<size_t>(c)] != 0;
            // The light of calibrated column c lies at c + dx on this frame.
            if (resample) valid = Resample(f, c + dx, &flux, &variance);
            valid = valid && result == ZANTREL_ENGINE_SUCCESS;
            out->field[0] = number;
            out->field[1] = c;
            if (valid) {
                out->field[2] = std::max(ZANTREL_ENGINE_NO_FLUX + 1, Fixed(flux, 1.0));
            } else {
                out->field[2] = ZANTREL_ENGINE_NO_FLUX;
            }
            if (detail != nullptr) {
                if (per_column) {
                    const size_t at = static_cast<size_t>(k) * kWidth + static_cast<size_t>(c);
                    detail->flux[at] = valid ? flux : 0.0;
                    detail->variance[at] = valid ? variance : 0.0;
                    detail->valid[at] = valid ? 1 : 0;
                }
                if (!valid) ++detail->masked_columns;
            }
            ++out;
        }
    }
    *extraction_value = static_cast<int>(out - orders);
    if (!state->configuration.engine_trace_name.empty()) {
        // The engine's trace: how far the frame lay off the calibration (corrected by the
        // extraction) and what it could not use.  Appended to the user's own file only.
        int masked = 0;
        for (const SpectrumRecord* r = orders; r != out; ++r) masked += r->field[2] == ZANTREL_ENGINE_NO_FLUX ? 1 : 0;
        int rejected = 0;
        for (const OrderFlux& f : fluxes) rejected += f.rejected;
        char columns[48] = "not measured";
        char rows[48] = "not measured";
        if (dx_measured) std::snprintf(columns, sizeof(columns), "%+.3f +- %.3f", dx, dx_error);
        if (dy_measured) std::snprintf(rows, sizeof(rows), "%+.3f +- %.3f", dy, dy_error);
        const std::string path = instrument::JoinPath(state->instrument_folder, state->configuration.engine_trace_name);
        if (std::FILE* trace = platform::OpenOwnFileForAppend(path.c_str())) {
            if (result == ZANTREL_ENGINE_FRAME_OFFSET) {
                std::fprintf(trace,
                             "ZantrelExtractOrders: the frame cannot be placed on the calibration "
                             "(offset beyond the capture range, or not settling)\n");
            } else if (result == ZANTREL_ENGINE_FRAME_MISMATCH) {
                std::fprintf(trace,
                             "ZantrelExtractOrders: the frame's light is not where the calibration's traces "
                             "and profiles put it; offset %s columns, %s rows\n",
                             columns, rows);
            } else {
                std::fprintf(trace,
                             "ZantrelExtractOrders: frame offset from the calibration %s columns, %s rows; "
                             "%d order columns without flux, %d pixels rejected\n",
                             columns, rows, masked, rejected);
            }
            std::fclose(trace);
        }
    }
    return result;
}

int Engine::GenerateSpectrum(int extraction_value, const SpectrumRecord* orders, SpectrumRecord* spectrum,
                             int* spectrum_value, double* values, int flag) {
    const std::shared_ptr<const ReductionState> state = Snapshot();
    if (!state) return ZANTREL_ENGINE_NOT_INITIALISED;
    if (spectrum == nullptr || spectrum_value == nullptr || values == nullptr ||
        (orders == nullptr && extraction_value > 0) || extraction_value < 0 ||
        extraction_value > state->element_count || (flag != 0 && flag != 1)) {
        return ZANTREL_ENGINE_BAD_ARGUMENT;
    }
    // The points by order and column; a record of an unknown order or column, or one
    // without flux, is skipped.
    const int count = static_cast<int>(state->orders.size());
    const int first_order = count > 0 ? state->orders.front().order_number : 0;
    const ReductionState::ScratchLease scratch(*state);
    std::vector<int32_t>& flux = scratch->flux;
    std::vector<unsigned char>& present = scratch->present;
    flux.assign(static_cast<size_t>(count) * kWidth, 0);
    present.assign(flux.size(), 0);
    for (int i = 0; i < extraction_value; ++i) {
        const int k = orders[i].field[0] - first_order;
        const int c = orders[i].field[1];
        if (k < 0 || k >= count || c < 0 || c >= kWidth || orders[i].field[2] == ZANTREL_ENGINE_NO_FLUX) continue;
        const size_t at = static_cast<size_t>(k) * kWidth + static_cast<size_t>(c);
        flux[at] = orders[i].field[2];
        present[at] = 1;
    }
    // Normalised intensity and its variance (photon noise of the flux itself and the read
    // noise of a column) of order k at column c; and at a neighbour's fractional column by
    // Keys' cubic convolution over four columns (the two nearest alone where a farther one
    // has no flux).
    auto own = [&](int k, int c, double* value, double* variance) {
        const size_t at = static_cast<size_t>(k) * kWidth + static_cast<size_t>(c);
        const ReductionState::OrderTables& t = state->orders[static_cast<size_t>(k)];
        const double r = t.inverse_response[static_cast<size_t>(c)];
        const double counts = flux[at];
        *value = counts * r;
        *variance = ((counts > 0.0 ? counts : 0.0) + t.read_variance) * r * r;
    };
    auto neighbour = [&](int k, int first, double x, const float* w, double* value, double* variance) {
        const size_t base = static_cast<size_t>(k) * kWidth;
        const ReductionState::OrderTables& t = state->orders[static_cast<size_t>(k)];
        auto has = [&](int c) { return c >= 0 && c < kWidth && present[base + static_cast<size_t>(c)] != 0; };
        if (!has(first + 1) || !has(first + 2)) return false;
        double weights[4] = {w[0], w[1], w[2], w[3]};
        if (!has(first) || !has(first + 3)) {
            const double f = std::max(0.0, std::min(1.0, x - (first + 1)));
            weights[0] = 0.0;
            weights[1] = 1.0 - f;
            weights[2] = f;
            weights[3] = 0.0;
        }
        double v = 0.0, var = 0.0;
        for (int n = 0; n < 4; ++n) {
            if (weights[n] == 0.0) continue;
            const int c = first + n;
            const double r = t.inverse_response[static_cast<size_t>(c)];
            const double counts = flux[base + static_cast<size_t>(c)];
            v += weights[n] * counts * r;
            var += weights[n] * weights[n] * ((counts > 0.0 ? counts : 0.0) + t.read_variance) * r * r;
        }
        *value = v;
        *variance = var;
        return true;
    };
    // Highest order first: it holds the shortest wavelengths.
    SpectrumRecord* out = spectrum;
    double total = 0.0;
    double first_wavelength = 0.0;
    double last_wavelength = 0.0;
    for (int k = count - 1; k >= 0; --k) {
        const ReductionState::OrderTables& t = state->orders[static_cast<size_t>(k)];
        for (int c = t.keep_first; c <= t.keep_last; ++c) {
            const size_t at = static_cast<size_t>(k) * kWidth + static_cast<size_t>(c);
            double value = 0.0, weight = 0.0;
            if (flag == 1) {
                if (present[at]) {
                    double v = 0.0, var = 0.0;
                    own(k, c, &v, &var);
                    weight = 1.0 / var;
                    value = v * weight;
                }
                // Where a neighbouring order covers the same wavelength, both are averaged,
                // each weighted by its variance.
                for (int side = 0; side < 2; ++side) {
                    const int first =
                        side == 0 ? t.lower_first[static_cast<size_t>(c)] : t.upper_first[static_cast<size_t>(c)];
                    if (first < -1) continue;
                    const float* w =
                        (side == 0 ? t.lower_weights.data() : t.upper_weights.data()) + static_cast<size_t>(c) * 4;
                    double v = 0.0, var = 0.0;
                    const double x =
                        side == 0 ? t.lower_column[static_cast<size_t>(c)] : t.upper_column[static_cast<size_t>(c)];
                    if (!neighbour(side == 0 ? k - 1 : k + 1, first, x, w, &v, &var) || !(var > 0.0)) continue;
                    const double inverse = 1.0 / var;
                    value += v * inverse;
                    weight += inverse;
                }
            } else if (present[at]) {
                weight = 1.0;
            } else {
                continue;
            }
            if (!(weight > 0.0)) continue;
            const double w = t.wavelength[static_cast<size_t>(c)];
            const int32_t intensity = flag == 1 ? Fixed(value / weight, 1.0) : flux[at];
            out->field[0] = Fixed(w, kWavelengthUnit);
            out->field[1] = intensity;
            out->field[2] = t.order_number;
            if (out == spectrum) first_wavelength = w;
            last_wavelength = w;
            total += intensity;
            ++out;
        }
    }
    const int points = static_cast<int>(out - spectrum);
    std::fill(out, spectrum + state->element_count, SpectrumRecord{{0, 0, 0}});
    *spectrum_value = points;
    values[0] = first_wavelength;
    values[1] = last_wavelength;
    values[2] = points > 1 ? (last_wavelength - first_wavelength) / (points - 1) : 0.0;
    values[3] = total;
    return ZANTREL_ENGINE_SUCCESS;
}

int Engine::Shutdown() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!state_) return ZANTREL_ENGINE_NOT_INITIALISED;
    state_.reset();
    return ZANTREL_ENGINE_SUCCESS;
}

int Engine::SaveCalibration() {
    const std::shared_ptr<const ReductionState> state = Snapshot();
    if (!state) return ZANTREL_ENGINE_NOT_INITIALISED;
    return WriteCalibrationFile(state->CalibrationPath(), state->calibration, &state->measured)
               ? ZANTREL_ENGINE_SUCCESS
               : ZANTREL_ENGINE_SAVE_FAILED;
}

bool Engine::CurrentCalibration(Calibration* calibration) const {
    const std::shared_ptr<const ReductionState> state = Snapshot();
    if (!state || calibration == nullptr) return false;
    *calibration = state->calibration;
    return true;
}

bool Engine::CurrentConfiguration(instrument::InstrumentConfiguration* configuration) const {
    const std::shared_ptr<const ReductionState> state = Snapshot();
    if (!state || configuration == nullptr) return false;
    *configuration = state->configuration;
    return true;
}

Engine& ProcessEngine() {
    static Engine engine;
    return engine;
}

}  // namespace echelle
