// The engine on imperfect frames: frames rendered by the simulated instrument, then
// perturbed the way real data differ from the renderer (Poisson and read noise, cosmic-ray
// hits, a hot column, a bias offset, sub-pixel shifts, a rotated detector, curvature that
// varies down the detector, a wrong starting model, a weak lamp), each case measuring one
// figure against its target.  The table is run by the engine tests (which fail on a missed
// target) and by the engine benchmark (which prints the figures).  No gtest in here.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <chrono>
#include <string>
#include <vector>

#include <unistd.h>

#include "echelle/engine.h"
#include "instrument/folder.h"
#include "instrument/model.h"

namespace engine_cases {

// Frames are row-major, so the pixel at row r and column c is at r * kW + c. The records from
// Extract and the column fluxes use the same stride with the order index in place of the row: k *
// kW + c.
constexpr int kW = instrument::kDetectorWidth;
constexpr int kH = instrument::kDetectorHeight;

// One measured result with its verdict. Make settles met when the figure is built, so a reader of
// the table need not know whether low or high values are good.
struct Figure {
    std::string name;
    double value = 0.0;
    double target = 0.0;
    bool met = false;
    std::string unit;
    std::string note;
};

// A scratch folder of its own, removed afterwards.
class Folder {
public:
    // The process id separates test programs running at once, and the counter separates two
    // folders made in the same clock tick of one process. The name must be unique because the
    // destructor deletes the whole tree.
    explicit Folder(const std::string& stem) {
        static int counter = 0;
        path_ = std::filesystem::temp_directory_path() /
                (stem + "-" + std::to_string(::getpid()) + "-" +
                 std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()) + "-" +
                 std::to_string(counter++));
        // This overload throws when the folder cannot be made, so construction stops here instead
        // of leaving later steps without a folder.
        std::filesystem::create_directories(path_);
    }
    ~Folder() {
        // The error_code overload is used because an exception leaving a destructor would end the
        // program. A folder that cannot be removed is left behind.
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    // A copy would delete the same directory a second time, perhaps while the other owner still
    // uses it. Deleting the copy operations also suppresses the implicit moves, so a Session,
    // which holds a Folder, can be neither copied nor moved.
    Folder(const Folder&) = delete;
    Folder& operator=(const Folder&) = delete;
    std::string Lay(const instrument::InstrumentConfiguration& c) const {
        std::string error;
        instrument::WriteSampleFolder(path_.string(), c, instrument::TemperatureModel{}, &error);
        return (path_ / instrument::kConfigurationName).string();
    }
    // Only builds the path. The Instrument directory has to exist before a stream is opened on it,
    // so Lay must run first.
    std::string Instrument(const std::string& name) const { return (path_ / "Instrument" / name).string(); }

private:
    std::filesystem::path path_;
};

using Frame = std::vector<int32_t>;
using Light = std::vector<double>;  // noiseless counts above the bias

// Noise and clipping are off here because Expose adds them last. If they were rendered in, Rotate
// would smooth the noise and correlate neighbouring pixels, and VaryingCurvature would piece
// together separately noised images.
inline instrument::RenderSettings Noiseless(double exposure) {
    instrument::RenderSettings s;
    s.exposure_seconds = exposure;
    s.read_noise = false;
    s.shot_noise = false;
    s.saturate = false;
    return s;
}

inline Light RenderLight(const instrument::InstrumentModel& model, instrument::Source source, double exposure,
                         const instrument::TemperatureModel& temperature = {}, double celsius = 20.0) {
    // The renderer delivers integer counts, so the light is noiseless but still stepped in whole
    // counts before the bias is subtracted.
    Frame frame(instrument::kDetectorPixels);
    instrument::RenderFrame(model, temperature, source, celsius, Noiseless(exposure), 1, frame.data());
    Light light(frame.size());
    for (size_t i = 0; i < frame.size(); ++i) light[i] = frame[i] - model.Parameters().bias;
    return light;
}

// Poisson photon noise, Gaussian read noise, the bias (plus an offset), 16-bit clipping.
inline Frame Expose(const Light& light, const instrument::InstrumentModel& model, uint32_t seed,
                    double bias_offset = 0.0) {
    // A fixed seed repeats the same frame on every run. The engine's sequence is set by the C++
    // standard but the distributions' algorithms are not, so another standard library can give
    // slightly different figures.
    std::mt19937 random(seed);
    std::normal_distribution<double> read(0.0, model.Parameters().read_noise);
    Frame frame(light.size());
    for (size_t i = 0; i < light.size(); ++i) {
        // Bicubic resampling in Rotate can undershoot below zero beside a bright line, and a
        // Poisson mean cannot be negative.
        const double mean = std::max(0.0, light[i]);
        double photons;
        if (mean < 1000.0) {
            photons = static_cast<double>(std::poisson_distribution<int>(mean)(random));
        } else {
            // Above 1000 counts a Gaussian stands in for the Poisson distribution. Dividing a
            // read-noise draw by its own standard deviation gives a unit normal, which is scaled
            // by the square root of the mean: 10,000 counts scatter by 100.
            photons = mean + std::sqrt(mean) * read(random) / model.Parameters().read_noise;
        }
        // This read-noise draw is separate from the one used for the photons above. Adding 0.5
        // under the floor rounds to the nearest count, and the result is held to the 16-bit range.
        const double v = std::floor(photons + model.Parameters().bias + bias_offset + read(random) + 0.5);
        frame[i] = static_cast<int32_t>(std::min(65535.0, std::max(0.0, v)));
    }
    return frame;
}

// Cosmic-ray hits: one to three neighbouring pixels each, 300 to 20,000 counts.
inline void AddCosmicRays(Frame& frame, int hits, uint32_t seed) {
    std::mt19937 random(seed);
    std::uniform_int_distribution<int> position(0, kW * kH - 1);
    // Amplitudes are uniform in the logarithm, so a hit of 300 to 600 counts is as likely as one
    // of 10,000 to 20,000. Each pixel of a hit draws its own amplitude.
    std::uniform_real_distribution<double> amplitude(std::log(300.0), std::log(20000.0));
    std::uniform_int_distribution<int> size(1, 3);
    std::uniform_int_distribution<int> direction(0, 3);
    // Index steps to the right, down, down-right and down-left. All are positive, so a hit can
    // only run off the end of the frame, and the loop's single upper bound is enough.
    const int steps[4] = {1, kW, kW + 1, kW - 1};
    for (int h = 0; h < hits; ++h) {
        int at = position(random);
        const int n = size(random);
        const int step = steps[direction(random)];
        for (int i = 0; i < n && at < kW * kH; ++i, at += step) {
            frame[static_cast<size_t>(at)] =
                static_cast<int32_t>(std::min(65535.0, frame[static_cast<size_t>(at)] + std::exp(amplitude(random))));
        }
    }
}

// Bicubic resampling of a light image turned by angle (radians) about the detector centre.
inline Light Rotate(const Light& in, double angle) {
    Light out(in.size(), 0.0);
    // Pixel centres lie at whole coordinates, so the middle of columns 0 to kW - 1 is (kW - 1) /
    // 2. RotatedTrace must keep the same centre and sense of turn, or its truth would not match
    // the turned image.
    const double cx = (kW - 1) / 2.0, cy = (kH - 1) / 2.0;
    const double cs = std::cos(angle), sn = std::sin(angle);
    // Cubic convolution kernel: 1 at zero and 0 at the other whole distances, so a zero angle
    // returns the input unchanged. Halfway between pixels the four weights are -0.0625, 0.5625,
    // 0.5625 and -0.0625, which sum to 1.
    auto kernel = [](double t) {
        t = std::fabs(t);
        if (t < 1.0) return (1.5 * t - 2.5) * t * t + 1.0;
        if (t < 2.0) return ((-0.5 * t + 2.5) * t - 4.0) * t + 2.0;
        return 0.0;
    };
    for (int y = 0; y < kH; ++y) {
        for (int x = 0; x < kW; ++x) {
            // Source position: the inverse turn of the output pixel.
            const double sx = cx + cs * (x - cx) + sn * (y - cy);
            const double sy = cy - sn * (x - cx) + cs * (y - cy);
            const int ix = static_cast<int>(std::floor(sx));
            const int iy = static_cast<int>(std::floor(sy));
            double sum = 0.0;
            // The kernel reaches two pixels each way, so offsets -1 to 2 from the floor cover all
            // it needs. Neighbours outside the detector count as zero light and the weights are
            // not rescaled, so the image fades where the turn brings in outside area.
            for (int j = -1; j <= 2; ++j) {
                const int yy = iy + j;
                if (yy < 0 || yy >= kH) continue;
                const double wy = kernel(sy - yy);
                for (int i = -1; i <= 2; ++i) {
                    const int xx = ix + i;
                    if (xx < 0 || xx >= kW) continue;
                    sum += wy * kernel(sx - xx) * in[static_cast<size_t>(yy) * kW + static_cast<size_t>(xx)];
                }
            }
            out[static_cast<size_t>(y) * kW + static_cast<size_t>(x)] = sum;
        }
    }
    return out;
}

// The true centre row of order k at output column x of a frame turned by angle.
inline double RotatedTrace(const instrument::InstrumentModel& model, int k, double x, double angle) {
    const double cx = (kW - 1) / 2.0, cy = (kH - 1) / 2.0;
    const double cs = std::cos(angle), sn = std::sin(angle);
    // Searches for the column x0 on the unturned trace whose turned position lands on x. The
    // forward turn used here is the inverse of the output-to-source mapping in Rotate.
    double x0 = x;
    for (int i = 0; i < 30; ++i) {
        const double mapped = cx + cs * (x0 - cx) - sn * (model.TraceRow(k, x0) - cy);
        // Moves x0 by the remaining miss. For a small angle and a gentle trace slope the mapped
        // column moves almost one for one with x0, so each pass removes nearly all of the error. A
        // large turn would break that assumption.
        x0 += x - mapped;
    }
    return cy + sn * (x0 - cx) + cs * (model.TraceRow(k, x0) - cy);
}

// Curvature that changes from order to order: each order's rows taken from a rendering with
// its own curvature, from curvature - span/2 (first order) to curvature + span/2 (last).
inline double CurvatureOf(const instrument::InstrumentModel& model, int k, double span) {
    const int n = model.OrderCount();
    // With a span of 3 and five orders the offsets are -1.5, -0.75, 0, 0.75 and 1.5. The cast
    // prevents integer division, and a single order keeps the plain curvature instead of dividing
    // by zero.
    return model.Parameters().curvature + span * (n > 1 ? static_cast<double>(k) / (n - 1) - 0.5 : 0.0);
}

inline Light VaryingCurvature(const instrument::InstrumentModel& model, instrument::Source source, double exposure,
                              double span) {
    Light out(instrument::kDetectorPixels, 0.0);
    const int n = model.OrderCount();
    // Each order costs a full rendering, from which only the strip of rows around that order is
    // kept.
    for (int k = 0; k < n; ++k) {
        instrument::ModelParameters p = model.Parameters();
        p.curvature = CurvatureOf(model, k, span);
        const instrument::InstrumentModel mk(p);
        const Light light = RenderLight(mk, source, exposure);
        for (int c = 0; c < kW; ++c) {
            // The strip ends halfway to the neighbouring traces as this order's own rendering
            // places them, which takes the rows to increase with k. The huge limits let the first
            // and last orders keep everything out to the detector edge. Neighbouring strips come
            // from different curvatures, so a row claimed by both takes the later order's light,
            // and a row claimed by neither stays zero.
            const double lo = k > 0 ? 0.5 * (mk.TraceRow(k - 1, c) + mk.TraceRow(k, c)) : -1e9;
            const double hi = k + 1 < n ? 0.5 * (mk.TraceRow(k, c) + mk.TraceRow(k + 1, c)) : 1e9;
            for (int r = 0; r < kH; ++r) {
                if (r >= lo && r < hi) out[static_cast<size_t>(r) * kW + c] = light[static_cast<size_t>(r) * kW + c];
            }
        }
    }
    return out;
}

// An engine initialised on a sample folder with the given configuration.
struct Session {
    // The order matters: the sample folder is laid first, then the hook may add files to it, and
    // only then does Init see the configuration. FlatCases relies on this to put its flat in
    // place.
    explicit Session(const instrument::InstrumentConfiguration& configuration,
                     const std::function<void(const Folder&)>& before_init = {})
        : folder("zantrel-engine-cases") {
        path = folder.Lay(configuration);
        if (before_init) before_init(folder);
        // Init also fills count, which sizes the record buffers in Extract and Spectrum, so it has
        // to succeed before either is useful.
        ok = engine.Init(kW, kH, path.c_str(), &count) == ZANTREL_ENGINE_SUCCESS;
    }
    int Calibrate(const Frame& lamp, int value = 0) {
        int32_t entries[echelle::kEntries * echelle::kEntryFields];
        int lines = 0;
        const int rc = engine.Calibrate("lamp", value, lamp.data(), entries, &lines);
        // Keeps field 1 of each entry, the order's status, which WeakLampCases compares with
        // kCarried. Statuses are appended, so they describe a single calibration only while a
        // session is calibrated once, as the cases here do.
        for (int k = 0; k < echelle::kEntries; ++k) status.push_back(entries[k * echelle::kEntryFields + 1]);
        return rc;
    }
    echelle::Calibration Current() const {
        echelle::Calibration c;
        engine.CurrentCalibration(&c);
        return c;
    }
    // Returns a record for every order and column, so callers can index k * kW + c directly. In
    // these records field 2 is the flux, or ZANTREL_ENGINE_NO_FLUX for a masked column.
    std::vector<echelle::SpectrumRecord> Extract(const Frame& frame, echelle::ExtractionDetail* detail = nullptr) {
        std::vector<echelle::SpectrumRecord> orders(static_cast<size_t>(count));
        int n = 0;
        engine.ExtractOrders(frame.data(), orders.data(), &n, detail);
        return orders;
    }
    // The layout differs from Extract's: field 0 is the wavelength in units of kWavelengthUnit,
    // field 1 the flux and field 2 the order number.
    std::vector<echelle::SpectrumRecord> Spectrum(const std::vector<echelle::SpectrumRecord>& orders, int flag) {
        std::vector<echelle::SpectrumRecord> spectrum(static_cast<size_t>(count));
        int points = 0;
        double values[4];
        engine.GenerateSpectrum(count, orders.data(), spectrum.data(), &points, values, flag);
        // Cuts the buffer to the points written. A negative count would turn into a huge size when
        // cast, so it is raised to zero first.
        spectrum.resize(static_cast<size_t>(std::max(0, points)));
        return spectrum;
    }
    // Members are destroyed in reverse order, so with the folder declared before the engine the
    // files are still there while the engine shuts down.
    Folder folder;
    std::string path;  // the configuration file
    echelle::Engine engine;
    int count = 0;
    bool ok = false;
    std::vector<int> status;
};

// The instrument as the configuration describes it before calibration: a little off.
inline instrument::InstrumentConfiguration Design() {
    instrument::InstrumentConfiguration c;
    // At about 0.81 nm of grating constant per column, 7 nm puts the starting model some 8.6
    // columns off. The lamp frames come from a default InstrumentModel, so calibration has to
    // recover this and the offsets below.
    c.model.grating_constant_nm += 7.0;
    c.model.dispersion_a1 *= 1.001;
    c.model.first_row += 2.0;
    c.model.tilt += 1.0;
    return c;
}

// RMS and largest wavelength error (columns) of a calibration at every lamp line.
inline void WavelengthError(const instrument::InstrumentModel& truth, const echelle::Calibration& c, double* rms,
                            double* worst) {
    double sum = 0.0;
    int n = 0;
    *worst = 0.0;
    for (int k = 0; k < truth.OrderCount(); ++k) {
        const echelle::OrderSolution& s = c.orders[static_cast<size_t>(k)];
        for (const instrument::EmissionLine& line : instrument::LampLines()) {
            const double column = truth.Column(k, line.wavelength_nm);
            // Leaves out lines off the detector or within five columns of its edges. A line that
            // falls in two orders is counted in both.
            if (column < 5 || column > kW - 6) continue;
            // The solution is evaluated at the line's true column, and dividing by the dispersion
            // turns nanometres into columns: 0.002 nm at 0.02 nm per column is 0.1 column.
            const double error = (s.Wavelength(column) - line.wavelength_nm) / truth.Dispersion(k, column);
            sum += error * error;
            *worst = std::max(*worst, std::fabs(error));
            ++n;
        }
    }
    *rms = n > 0 ? std::sqrt(sum / n) : 1e9;
}

// RMS trace error (rows) against a true trace, columns 16 to 1007.
inline double TraceError(const echelle::Calibration& c, int orders, const std::function<double(int, double)>& truth) {
    // The truth is passed as a function so that turned and variably curved frames share this
    // measure with the plain one. Every eighth column is sampled, which is enough for a smooth
    // trace.
    double sum = 0.0;
    int n = 0;
    for (int k = 0; k < orders; ++k) {
        for (int x = 16; x < kW - 16; x += 8) {
            const double e = c.orders[static_cast<size_t>(k)].Row(x) - truth(k, x);
            sum += e * e;
            ++n;
        }
    }
    return std::sqrt(sum / std::max(1, n));
}

// Columns of order k away from the order ends (blaze at least 0.3) and the detector edges.
inline bool Inside(const instrument::InstrumentModel& truth, int k, int c, int margin = 40) {
    // The blaze comes from the true model and not from the calibration, so the same columns are
    // judged however good the solution is.
    return c >= margin && c < kW - margin && truth.Blaze(k, truth.Wavelength(k, c)) >= 0.3;
}

inline Figure Make(const std::string& name, double value, double target, const std::string& unit,
                   bool lower_is_better = true, const std::string& note = {}) {
    // A value equal to its target is met, which lets a count with target 0 pass at 0. A NaN
    // compares false either way and is reported as missed.
    Figure f{name, value, target, lower_is_better ? value <= target : value >= target, unit, note};
    return f;
}

// ---------------------------------------------------------------------------------------
// The cases.

inline Frame Lamp(const instrument::InstrumentModel& truth, uint32_t seed, double exposure = 1.0) {
    // The exposure scales the light before the noise is drawn, so a weak lamp is also noisier: at
    // 0.02 the relative photon noise is about seven times that at 1.0.
    return Expose(RenderLight(truth, instrument::Source::kLamp, exposure), truth, seed);
}

inline std::vector<Figure> LampCases() {
    const instrument::InstrumentModel truth;
    std::vector<Figure> figures;
    auto trace_truth = [&](int k, double x) { return truth.TraceRow(k, x); };
    for (int hits : {0, 300}) {
        Session session(Design());
        // Both passes use the same seed, so the two lamps differ only by the hits. Each pass also
        // has a fresh Session, so no calibration carries over.
        Frame lamp = Lamp(truth, 21);
        if (hits > 0) AddCosmicRays(lamp, hits, 22);
        const std::string what = hits > 0 ? "lamp with 300 cosmic-ray hits" : "clean lamp";
        if (!session.ok || session.Calibrate(lamp) != ZANTREL_ENGINE_SUCCESS) {
            // A failed calibration enters the table as 1 against a target of 0. It then shows as a
            // missed figure instead of dropping out of the list.
            figures.push_back(Make(what + ": calibration", 1, 0, "failed"));
            continue;
        }
        double rms = 0, worst = 0;
        WavelengthError(truth, session.Current(), &rms, &worst);
        figures.push_back(Make(what + ": wavelength RMS", rms, hits > 0 ? 0.02 : 0.01, "px"));
        figures.push_back(Make(what + ": trace RMS", TraceError(session.Current(), truth.OrderCount(), trace_truth),
                               hits > 0 ? 0.05 : 0.01, "rows"));
    }
    return figures;
}

inline std::vector<Figure> GeometryCases() {
    const instrument::InstrumentModel truth;
    std::vector<Figure> figures;
    {
        const double angle = 0.5 * 3.14159265358979 / 180.0;
        // The light is turned before noise is added, as on a real detector that is mounted askew.
        // Half a degree tilts the traces by about 8.7 rows per 1000 columns, which the starting
        // model does not contain.
        Frame lamp = Expose(Rotate(RenderLight(truth, instrument::Source::kLamp, 1.0), angle), truth, 31);
        Session session(Design());
        if (session.Calibrate(lamp) != ZANTREL_ENGINE_SUCCESS) {
            figures.push_back(Make("rotation 0.5 deg: calibration", 1, 0, "failed"));
        } else {
            figures.push_back(Make("rotation 0.5 deg: trace RMS",
                                   TraceError(session.Current(), truth.OrderCount(),
                                              [&](int k, double x) { return RotatedTrace(truth, k, x, angle); }),
                                   0.05, "rows"));
        }
    }
    {
        const double span = 3.0;
        Frame lamp = Expose(VaryingCurvature(truth, instrument::Source::kLamp, 1.0, span), truth, 32);
        Session session(Design());
        if (session.Calibrate(lamp) != ZANTREL_ENGINE_SUCCESS) {
            figures.push_back(Make("curvature varying by 3 rows: calibration", 1, 0, "failed"));
        } else {
            figures.push_back(Make("curvature varying by 3 rows: trace RMS",
                                   TraceError(session.Current(), truth.OrderCount(),
                                              [&](int k, double x) {
                                                  // The truth must use the same CurvatureOf and span
                                                  // as the rendering above, or the figure would
                                                  // measure the mismatch between the two.
                                                  instrument::ModelParameters p = truth.Parameters();
                                                  p.curvature = CurvatureOf(truth, k, span);
                                                  return instrument::InstrumentModel(p).TraceRow(k, x);
                                              }),
                                   0.05, "rows"));
        }
    }
    return figures;
}

// Starting models off in dispersion offset (about 0.81 nm of grating constant per column)
// or in the first order number, with the fewest lamp lines the configuration allows and with
// the default: the calibration either finds the right solution or fails; the figure is the
// number of false successes (a solution more than 0.1 column off reported as success).
inline std::vector<Figure> StartingModelCases() {
    const instrument::InstrumentModel truth;
    const Frame lamp = Lamp(truth, 41);
    int false_successes = 0, right = 0, failed = 0;
    double worst_right = 0.0;
    std::string notes;
    struct Start {
        const char* what;
        double grating;
        int first_order;
    };
    // Column offsets are converted at 0.8135 nm each, so -150 px is about -122 nm, and +37 px is
    // about 30.1 nm, nearly the same start as +30 nm. Eight starts with two line settings make the
    // 16 named in the figure, so that text has to follow any change here.
    const Start starts[] = {{"-150 px", -150 * 0.8135, 0}, {"-60 px", -60 * 0.8135, 0}, {"+37 px", 37 * 0.8135, 0},
                            {"+150 px", 150 * 0.8135, 0},  {"+30 nm", 30.0, 0},         {"+100 nm", 100.0, 0},
                            {"order -1", 0.0, -1},         {"order +1", 0.0, 1}};
    for (const Start& s : starts) {
        for (int value : {4, 0}) {
            instrument::InstrumentConfiguration c;
            c.model.grating_constant_nm += s.grating;
            c.model.first_order += s.first_order;
            Session session(c);
            const int rc = session.Calibrate(lamp, value);
            if (rc != ZANTREL_ENGINE_SUCCESS) {
                // A failure is an acceptable outcome for a bad start, so it goes into the note and
                // does not count against the target.
                ++failed;
                notes += std::string(" ") + s.what + "/" + std::to_string(value) + ":failed";
                continue;
            }
            double rms = 0, worst = 0;
            WavelengthError(truth, session.Current(), &rms, &worst);
            // A success from a wrong first order number counts as false whatever its line errors
            // are.
            if (s.first_order != 0 || worst > 0.1) {
                ++false_successes;
                notes += std::string(" ") + s.what + "/" + std::to_string(value) + ":FALSE";
            } else {
                ++right;
                worst_right = std::max(worst_right, worst);
            }
        }
    }
    std::vector<Figure> figures;
    figures.push_back(Make("starting model off (16 starts): false successes", false_successes, 0, "", true,
                           std::to_string(right) + " right, " + std::to_string(failed) + " failed;" + notes));
    // Larger errors were already counted as false successes, so this value cannot exceed its
    // target. It shows how close the right solutions come, and is 0 if there were none.
    figures.push_back(Make("starting model off: worst line error of the right solutions", worst_right, 0.1, "px"));
    return figures;
}

inline std::vector<Figure> WeakLampCases() {
    const instrument::InstrumentModel truth;
    Session session(Design());
    const int rc = session.Calibrate(Lamp(truth, 51, 0.02));
    std::vector<Figure> figures;
    int carried = 0;
    // The number of carried orders is only reported in the note. The verdict rests on whether
    // calibration succeeded.
    for (int s : session.status) carried += s == echelle::kCarried ? 1 : 0;
    figures.push_back(Make("lamp at exposure 0.02: calibration succeeds", rc == ZANTREL_ENGINE_SUCCESS ? 1 : 0, 1, "",
                           false, std::to_string(carried) + " orders carried by the 2-D fit"));
    // After a failed calibration there is no solution to measure, and the figure above has already
    // recorded the miss.
    if (rc == ZANTREL_ENGINE_SUCCESS) {
        double rms = 0, worst = 0;
        WavelengthError(truth, session.Current(), &rms, &worst);
        char note[64];
        std::snprintf(note, sizeof(note), "worst line %.3f px", worst);
        figures.push_back(Make("lamp at exposure 0.02: wavelength RMS", rms, 0.1, "px", true, note));
    }
    return figures;
}

// Extraction figures on star and dark frames after calibration on a clean lamp.
inline std::vector<Figure> ExtractionCases() {
    const instrument::InstrumentModel truth;
    std::vector<Figure> figures;
    // All the blocks below share this one calibration, so without it there is nothing to extract
    // with and the function returns early.
    Session session(Design());
    if (session.Calibrate(Lamp(truth, 61)) != ZANTREL_ENGINE_SUCCESS) {
        figures.push_back(Make("extraction: calibration", 1, 0, "failed"));
        return figures;
    }
    constexpr double kExposure = 3.0;
    const Light star_light = RenderLight(truth, instrument::Source::kStar, kExposure);
    // Must use the same source and exposure as star_light. It is indexed by k * kW + c like the
    // extracted records, so the two compare element by element.
    const std::vector<double> truth_flux = instrument::ColumnFlux(truth, instrument::Source::kStar, kExposure, {});
    // Variance of one pixel without light: the read noise squared plus 1/12, the variance of
    // rounding to whole counts.
    const double read2 = truth.Parameters().read_noise * truth.Parameters().read_noise + 1.0 / 12.0;
    // Effective number of rows an optimal extraction sums, the inverse of the integral of the
    // squared Gaussian profile. A sigma of 1 row gives about 3.54 rows.
    const double width = 2.0 * std::sqrt(3.14159265358979) * truth.Parameters().profile_sigma;
    // Scattered light under the orders, for the expected noise.
    const double sky = star_light[static_cast<size_t>(kH / 2 + 20) * kW + kW / 2];
    // Photon variance equals the flux, and the background adds its variance per pixel times the
    // effective rows. A flux of 10,000 with 100 of background variance gives a sigma of about
    // 100.5.
    auto sigma_of = [&](double f) { return std::sqrt(std::max(0.0, f) + (read2 + sky) * width); };
    // The largest relative flux error of a whole 16-column block inside an order (over the
    // block's columns that carry flux).
    auto worst_block_error = [&](const std::vector<echelle::SpectrumRecord>& orders) {
        double worst_block = 0.0;
        for (int k = 0; k < truth.OrderCount(); ++k) {
            for (int start = 0; start + 16 <= kW; start += 16) {
                // Testing only the two end columns is enough as long as the blaze has a single
                // peak, because the columns between them are then at least as bright.
                if (!Inside(truth, k, start) || !Inside(truth, k, start + 15)) continue;
                double m = 0, t = 0;
                for (int c = start; c < start + 16; ++c) {
                    const int32_t f = orders[static_cast<size_t>(k * kW + c)].field[2];
                    // A masked column is left out of both sums, so it does not look like lost
                    // flux.
                    if (f == ZANTREL_ENGINE_NO_FLUX) continue;
                    m += f;
                    t += truth_flux[static_cast<size_t>(k * kW + c)];
                }
                // Summing 16 columns lowers the relative photon noise about fourfold, which
                // exposes small systematic errors. A block without any flux gives 0/0, and
                // std::max with the running value first discards that NaN.
                worst_block = std::max(worst_block, std::fabs(m / t - 1.0));
            }
        }
        return worst_block;
    };

    // Star with 300 cosmic-ray hits: the columns that carry flux (a hit of a few pixels down a
    // column is a short track, and its column carries none).
    {
        Frame star = Expose(star_light, truth, 62);
        AddCosmicRays(star, 300, 63);
        const std::vector<echelle::SpectrumRecord> orders = session.Extract(star);
        double worst = 0.0;
        int columns = 0, without = 0;
        for (int k = 0; k < truth.OrderCount(); ++k) {
            for (int c = 0; c < kW; ++c) {
                if (!Inside(truth, k, c)) continue;
                ++columns;
                const int32_t f = orders[static_cast<size_t>(k * kW + c)].field[2];
                // Masked columns are counted apart from the deviations, so masking too freely
                // improves the first figure but shows up in the second.
                if (f == ZANTREL_ENGINE_NO_FLUX) {
                    ++without;
                    continue;
                }
                const double t = truth_flux[static_cast<size_t>(k * kW + c)];
                worst = std::max(worst, std::fabs(f - t) / sigma_of(t));
            }
        }
        figures.push_back(Make("star with 300 hits: largest column deviation", worst, 5.0, "sigma"));
        figures.push_back(
            Make("star with 300 hits: columns without flux", 100.0 * without / std::max(1, columns), 0.5, "%"));
        figures.push_back(
            Make("star with 300 hits: largest 16-column flux error", 100 * worst_block_error(orders), 1.0, "%"));
    }
    // One hot column: masked, its neighbours unchanged within their noise.
    {
        const Frame star = Expose(star_light, truth, 64);
        Frame hot = star;
        constexpr int kHot = 517;
        // The hot frame is a copy of the star with the same noise, so differences between the two
        // extractions come from the added column alone. That is why a limit of 1 sigma is
        // reasonable for the neighbours.
        for (int r = 0; r < kH; ++r) hot[static_cast<size_t>(r) * kW + kHot] += 3000;
        const std::vector<echelle::SpectrumRecord> clean = session.Extract(star);
        const std::vector<echelle::SpectrumRecord> with = session.Extract(hot);
        int unmasked = 0;
        double worst = 0.0;
        for (int k = 0; k < truth.OrderCount(); ++k) {
            if (with[static_cast<size_t>(k * kW + kHot)].field[2] != ZANTREL_ENGINE_NO_FLUX) ++unmasked;
            for (int c = kHot - 24; c <= kHot + 24; ++c) {
                if (c == kHot) continue;
                // Masked neighbours are not filtered out here, so one that is masked in only one
                // extraction enters the difference with its marker value.
                const double a = clean[static_cast<size_t>(k * kW + c)].field[2];
                const double b = with[static_cast<size_t>(k * kW + c)].field[2];
                worst = std::max(worst, std::fabs(a - b) / sigma_of(truth_flux[static_cast<size_t>(k * kW + c)]));
            }
        }
        figures.push_back(Make("hot column: orders where it is not masked", unmasked, 0, ""));
        figures.push_back(Make("hot column: largest change of a neighbour", worst, 1.0, "sigma"));
    }
    // A bias offset.
    {
        // The calibration lamp had no offset and nothing tells the engine about this one, so it
        // has to be found in the frame itself. Left in, it would add 37 counts for every row
        // summed.
        const Frame star = Expose(star_light, truth, 65, 37.0);
        const std::vector<echelle::SpectrumRecord> orders = session.Extract(star);
        figures.push_back(
            Make("bias offset +37: largest 16-column flux error", 100 * worst_block_error(orders), 1.0, "%"));
    }
    // Columns the image shift emptied: no record carries them.
    {
        Frame star = Expose(star_light, truth, 66);
        for (int r = 0; r < kH; ++r) {
            // Zero is far below the bias, so an extraction that used these columns would produce
            // strongly negative flux. The figure therefore asks for a lowest point of at least 0.
            for (int c = kW - 3; c < kW; ++c) star[static_cast<size_t>(r) * kW + c] = 0;
        }
        const std::vector<echelle::SpectrumRecord> spectrum = session.Spectrum(session.Extract(star), 0);
        int32_t lowest = INT32_MAX;
        for (const echelle::SpectrumRecord& r : spectrum) lowest = std::min(lowest, r.field[1]);
        figures.push_back(Make("emptied columns: lowest spectrum point", lowest, 0, "counts", false));
    }
    // Dark frame: the scatter of the extracted flux against the optimal-extraction expectation.
    {
        Frame dark(instrument::kDetectorPixels);
        instrument::RenderFrame(truth, {}, instrument::Source::kDark, 20.0, {}, 67, dark.data());
        echelle::ExtractionDetail detail;
        session.Extract(dark, &detail);
        double sum = 0.0;
        int n = 0;
        for (size_t i = 0; i < detail.flux.size(); ++i) {
            if (!detail.valid[i]) continue;
            // The true flux of a dark frame is zero, so the mean square about zero is the noise. A
            // background left in the flux would raise it as well.
            sum += detail.flux[i] * detail.flux[i];
            ++n;
        }
        // sum of P^2 of the pixel-integrated Gaussian profile, numerically.
        const double sigma = truth.Parameters().profile_sigma;
        double pp = 0.0;
        for (int r = -12; r <= 12; ++r) {
            // The difference of the two erfc terms is the share of the Gaussian that falls on row
            // r. For a sigma of 1 row the shares are 0.383, 0.242 and 0.061 at distances 0, 1 and
            // 2, and their squares sum to about 0.271.
            const double p = 0.5 * (std::erfc(-(r + 0.5) / (sigma * std::sqrt(2.0))) -
                                    std::erfc(-(r - 0.5) / (sigma * std::sqrt(2.0))));
            pp += p * p;
        }
        // With equal pixel variances, optimal extraction has a variance of read2 divided by the
        // sum of squared profile shares. For a sigma of 1 row that is about 1.92 times the noise
        // of one pixel.
        const double expected = std::sqrt(read2 / pp);
        figures.push_back(
            Make("dark frame: noise / optimal expectation", std::sqrt(sum / std::max(1, n)) / expected, 1.15, ""));
    }
    return figures;
}

// Absorption lines of a star frame displaced by a fraction of a column (the part of a drift
// that the SDK's whole-pixel shift leaves), against their true wavelengths.
inline double AbsorptionOffset(Session& session, const instrument::InstrumentModel& truth, const Frame& star,
                               double* measured_dx) {
    echelle::ExtractionDetail detail;
    const std::vector<echelle::SpectrumRecord> spectrum = session.Spectrum(session.Extract(star, &detail), 1);
    *measured_dx = detail.dx;
    double sum = 0.0;
    int n = 0;
    for (const instrument::AbsorptionLine& line : instrument::StarLines()) {
        // In a shallow line the noise would move the centroid more than the shift being measured.
        if (line.depth < 0.4) continue;
        // The points of one order around the line.
        size_t best = 0;
        double nearest = 1e9;
        for (size_t i = 0; i < spectrum.size(); ++i) {
            const double d = std::fabs(spectrum[i].field[0] * echelle::kWavelengthUnit - line.wavelength_nm);
            if (d < nearest) {
                nearest = d;
                best = i;
            }
        }
        // The window needs six points on each side. Without the first test the unsigned best - 6
        // would wrap round.
        if (best < 6 || best + 6 >= spectrum.size()) continue;
        const int order = spectrum[best].field[2];
        // A window across a join would mix the flux levels of two orders, so both of its ends must
        // belong to the order of the middle point.
        if (spectrum[best - 6].field[2] != order || spectrum[best + 6].field[2] != order) continue;
        // Turns the order number into the model's index, taking order numbers to rise by one with
        // each index.
        const int k = order - truth.OrderNumber(0);
        const double column = truth.Column(k, line.wavelength_nm);
        if (!Inside(truth, k, static_cast<int>(column))) continue;
        // Centre of the absorbed light: the continuum from the window's ends.
        const double left = spectrum[best - 6].field[1], right = spectrum[best + 6].field[1];
        double weight = 0.0, moment = 0.0;
        for (int d = -5; d <= 5; ++d) {
            // Straight line between the points at -6 and +6: d = -5 takes 1/12 of the way from
            // left to right, and d = 0 is halfway.
            const double continuum = left + (right - left) * (d + 6) / 12.0;
            // A negative d wraps when cast to size_t, but the unsigned addition wraps back, so
            // best - 5 comes out right.
            const double absorbed = continuum - spectrum[best + static_cast<size_t>(d)].field[1];
            const double w = spectrum[best + static_cast<size_t>(d)].field[0] * echelle::kWavelengthUnit;
            weight += absorbed;
            moment += absorbed * w;
        }
        // Without net absorption the centroid has no meaning. Written this way, the test rejects a
        // NaN as well.
        if (!(weight > 0.0)) continue;
        const double centre = moment / weight;
        sum += (centre - line.wavelength_nm) / truth.Dispersion(k, column);
        ++n;
    }
    // With 20 lines or fewer the mean is not trusted, and 1e9 is returned in its place.
    return n > 20 ? sum / n : 1e9;
}

inline std::vector<Figure> DriftCases() {
    const instrument::InstrumentModel truth;
    std::vector<Figure> figures;
    Session session(Design());
    if (session.Calibrate(Lamp(truth, 71)) != ZANTREL_ENGINE_SUCCESS) {
        figures.push_back(Make("drift: calibration", 1, 0, "failed"));
        return figures;
    }
    const Frame reference = Expose(RenderLight(truth, instrument::Source::kStar, 3.0), truth, 72);
    double dx0 = 0.0;
    // The unshifted frame gives the offset that the method and the calibration have on their own.
    // Subtracting it below leaves only the error caused by the shift.
    const double offset0 = AbsorptionOffset(session, truth, reference, &dx0);
    instrument::TemperatureModel shifted;
    shifted.x_adjustment = 0.3;
    const Frame star = Expose(RenderLight(truth, instrument::Source::kStar, 3.0, shifted), truth, 73);
    double dx = 0.0;
    const double offset = AbsorptionOffset(session, truth, star, &dx);
    char note[96];
    std::snprintf(note, sizeof(note), "measured shift %+.3f px; unshifted frame %+.3f px", dx, offset0);
    // An uncorrected shift would show as an error of about 0.3 column, ten times the target. The
    // shift the engine measured appears only in the note.
    figures.push_back(Make("science frame shifted by 0.3 px: absorption-line error", std::fabs(offset - offset0), 0.03,
                           "px", true, note));
    return figures;
}

// A flat, reduced with flag 1, when the configuration's grating constant is 0.025 % off.
// Ripple: the largest deviation of a 16-point block from its order's mean, where the blaze
// efficiency is at least 0.3 (the photon noise of the ends of the first and last orders,
// which no neighbour overlaps, would swamp it); jumps: 16 points on each side of a join.
inline void FlatFigures(Session& session, const Frame& flat, double* ripple, double* jump) {
    const instrument::InstrumentModel truth;
    std::vector<echelle::SpectrumRecord> spectrum = session.Spectrum(session.Extract(flat), 1);
    // Dim points go before the spectrum is split into runs, so the last bright point of one order
    // sits directly beside the first bright point of the next.
    spectrum.erase(std::remove_if(spectrum.begin(), spectrum.end(),
                                  [&](const echelle::SpectrumRecord& r) {
                                      const int k = r.field[2] - truth.OrderNumber(0);
                                      return truth.Blaze(k, r.field[0] * echelle::kWavelengthUnit) < 0.3;
                                  }),
                   spectrum.end());
    *ripple = 0.0;
    *jump = 0.0;
    size_t start = 0;
    std::vector<std::pair<size_t, size_t>> runs;
    for (size_t i = 1; i <= spectrum.size(); ++i) {
        // Closes a half-open run [start, i) when the order number changes. The end of the spectrum
        // is tested first so that spectrum[i] is not read past the end, and it closes the last
        // run. An empty spectrum gives no runs.
        if (i == spectrum.size() || spectrum[i].field[2] != spectrum[start].field[2]) {
            runs.emplace_back(start, i);
            start = i;
        }
    }
    auto mean = [&](size_t a, size_t b) {
        double s = 0.0;
        for (size_t i = a; i < b; ++i) s += spectrum[i].field[1];
        return s / static_cast<double>(b - a);
    };
    for (const auto& run : runs) {
        if (run.second - run.first < 64) continue;
        const double level = mean(run.first, run.second);
        // Eight points are left out at each end of a run, where a fault belongs to the join and
        // not to the ripple. A run of 64 points has blocks starting at 8, 24 and 40.
        for (size_t b = run.first + 8; b + 16 + 8 <= run.second; b += 16) {
            *ripple = std::max(*ripple, std::fabs(mean(b, b + 16) / level - 1.0));
        }
    }
    for (size_t r = 1; r < runs.size(); ++r) {
        const size_t at = runs[r].first;
        // The first test also keeps at - 16 from wrapping below zero.
        if (at < 16 || at + 16 > spectrum.size()) continue;
        *jump = std::max(*jump, std::fabs(mean(at, at + 16) / mean(at - 16, at) - 1.0));
    }
}

inline std::vector<Figure> FlatCases() {
    const instrument::InstrumentModel truth;
    std::vector<Figure> figures;
    const Light light = RenderLight(truth, instrument::Source::kFlat, 1.0);
    const Frame flat_a = Expose(light, truth, 81);
    // Same light with different noise: one flat is given to the engine as its flat field and the
    // other is reduced as the science frame. Using one frame for both would cancel its noise and
    // flatter the result.
    const Frame flat_b = Expose(light, truth, 82);
    const Frame lamp = Lamp(truth, 83);
    for (bool with_flat : {false, true}) {
        instrument::InstrumentConfiguration c;
        c.model.grating_constant_nm *= 1.00025;
        if (with_flat) c.flat_field_name = "Flat.raw";
        // Runs between Lay and Init, so the Instrument folder already exists. The stream closes
        // when the hook returns, which leaves the file complete before the engine starts.
        Session session(c, [&](const Folder& folder) {
            if (!with_flat) return;
            std::ofstream out(folder.Instrument("Flat.raw"), std::ios::binary);
            for (int32_t v : flat_a) {
                const auto u = static_cast<uint32_t>(v);
                // Writes each pixel as a 32-bit little-endian integer whatever the host's byte
                // order: 1000 becomes the bytes E8 03 00 00 in hexadecimal.
                const char b[4] = {static_cast<char>(u), static_cast<char>(u >> 8), static_cast<char>(u >> 16),
                                   static_cast<char>(u >> 24)};
                out.write(b, 4);
            }
        });
        if (!session.ok || session.Calibrate(lamp) != ZANTREL_ENGINE_SUCCESS) {
            figures.push_back(Make(std::string("flat, flag 1") + (with_flat ? "" : " (model blaze)") + ": calibration",
                                   1, 0, "failed"));
            continue;
        }
        double ripple = 0, jump = 0;
        FlatFigures(session, flat_b, &ripple, &jump);
        if (with_flat) {
            figures.push_back(
                Make("flat, flag 1, grating constant 0.025 % off: ripple inside orders", 100 * ripple, 1.0, "%"));
            figures.push_back(Make("flat, flag 1, grating constant 0.025 % off: jumps at joins", 100 * jump, 1.0, "%"));
        } else {
            char note[96];
            std::snprintf(note, sizeof(note), "ripple %.2f %%, jumps %.2f %% with the model's blaze (no flat)",
                          100 * ripple, 100 * jump);
            // A value and target of 0 make this entry always met. It only reports, in its note,
            // how the model's blaze does without a flat.
            figures.push_back(Make("flat, flag 1, model blaze (for comparison)", 0, 0, "", true, note));
        }
    }
    return figures;
}

// Every case, grouped as they run.
inline std::vector<std::pair<std::string, std::function<std::vector<Figure>()>>> AllCases() {
    // Holds the functions and not their results, so nothing is rendered until a caller invokes an
    // entry, and a single group can be run by its name. A new group has to be listed here to be
    // run.
    return {{"Lamp", LampCases},         {"Geometry", GeometryCases},     {"StartingModel", StartingModelCases},
            {"WeakLamp", WeakLampCases}, {"Extraction", ExtractionCases}, {"Drift", DriftCases},
            {"Flat", FlatCases}};
}

}  // namespace engine_cases
