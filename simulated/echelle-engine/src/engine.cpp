#include "echelle/engine.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>

#include "instrument/model.h"
#include "reduction.h"

namespace echelle {

// Everything an operation needs, fixed when the state is made: the configuration, the
// calibration and the tables derived from it, so that a frame costs only the sums.
class ReductionState {
public:
    struct OrderTables {
        int order_number = 0;
        std::vector<ColumnFootprint> footprint;
        std::vector<double> wavelength;  // per column, nm
        std::vector<double> response;    // blaze x dispersion / 0.01 nm, per column
        int keep_first = 0;              // columns taken into the merged spectrum
        int keep_last = -1;
    };

    instrument::InstrumentConfiguration configuration;
    std::string instrument_folder;
    std::vector<instrument::EmissionLine> lines;  // empty when the line list is unusable
    Calibration calibration;
    std::vector<OrderTables> orders;
    int element_count = 0;
    uint32_t session = 0;  // which successful Init made this state (or the one it derives from)

    std::string CalibrationPath() const {
        return instrument::JoinPath(instrument_folder, configuration.engine_calibration_name);
    }

    // Derives the tables from configuration and calibration.
    void Prepare() {
        const instrument::InstrumentModel model(configuration.model);
        const int count = model.OrderCount();
        element_count = count * kWidth;
        orders.assign(static_cast<size_t>(count), OrderTables{});
        for (int k = 0; k < count; ++k) {
            const OrderSolution& solution = calibration.orders[static_cast<size_t>(k)];
            OrderTables& t = orders[static_cast<size_t>(k)];
            t.order_number = solution.order_number;
            t.footprint = BuildFootprint(solution, configuration.extraction_half_width);
            t.wavelength.resize(kWidth);
            t.response.resize(kWidth);
            for (int c = 0; c < kWidth; ++c) {
                const double w = solution.Wavelength(c);
                t.wavelength[static_cast<size_t>(c)] = w;
                t.response[static_cast<size_t>(c)] =
                    std::max(1e-6, model.Blaze(k, w) * std::fabs(solution.Dispersion(c)) / 0.01);
            }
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
    }
};

namespace {

// Row offsets of a frame's orders from the calibrated traces that extraction follows: from
// a quarter row (below that, the fixed footprint loses nothing) up to a few rows (beyond
// that, the frame is not of this calibration's instrument setting).
constexpr double kFollowOffset = 0.25;
constexpr double kMaximumOffset = 4.0;

std::string Number(double value) {
    char buffer[64];
    const std::to_chars_result r = std::to_chars(buffer, buffer + sizeof(buffer), value);
    return std::string(buffer, r.ptr);
}

bool ParseNumber(const std::string& text, double* value) {
    const char* first = text.data();
    const char* last = first + text.size();
    const std::from_chars_result r = std::from_chars(first, last, *value);
    return r.ec == std::errc() && r.ptr == last && std::isfinite(*value);
}

int32_t Fixed(double value, double unit) {
    const double scaled = std::round(value / unit);
    if (!(scaled > -2147483648.0)) return INT32_MIN;
    if (scaled > 2147483647.0) return INT32_MAX;
    return static_cast<int32_t>(scaled);
}

// A printable label of at most 63 characters (it goes on one line of the calibration file).
std::string Label(const char* text) {
    std::string label;
    if (text == nullptr) return label;
    for (const char* p = text; *p != '\0' && label.size() < 63; ++p) {
        const auto ch = static_cast<unsigned char>(*p);
        label += ch >= 0x20 && ch < 0x7F ? static_cast<char>(ch) : '?';
    }
    return label;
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

// A calibration the engine can work with: wavelengths that fit the records' fixed-point
// unit, growing along every order, and traces near the detector.
bool CalibrationFits(const Calibration& calibration) {
    for (const OrderSolution& s : calibration.orders) {
        for (int c : {0, kWidth - 1}) {
            const double w = s.Wavelength(c);
            if (!(w > 1.0 && w < 20000.0)) return false;
        }
        if (!(s.Dispersion(0) > 0.0 && s.Dispersion(kWidth / 2) > 0.0 && s.Dispersion(kWidth - 1) > 0.0)) return false;
        // Traces may run off the detector a little, not far: footprints index rows.
        for (int c : {0, kWidth / 2, kWidth - 1}) {
            const double row = s.Row(c);
            if (!(row > -kHeight && row < 2.0 * kHeight)) return false;
        }
        if (!(std::fabs(s.trace[1]) + std::fabs(s.trace[2]) < kHeight)) return false;
    }
    return true;
}

}  // namespace

Calibration NominalCalibration(const instrument::ModelParameters& model) {
    const instrument::InstrumentModel m(model);
    Calibration calibration;
    calibration.source = "nominal";
    for (int k = 0; k < m.OrderCount(); ++k) {
        OrderSolution s;
        s.order_number = m.OrderNumber(k);
        const double centre = model.grating_constant_nm / s.order_number;
        s.wave[0] = centre;
        s.wave[1] = centre * model.dispersion_a1;
        s.wave[2] = centre * model.dispersion_a2;
        s.wave[3] = centre * model.dispersion_a3;
        s.trace[0] = m.TraceRow(k, kWidth / 2.0);
        s.trace[1] = model.tilt;
        s.trace[2] = model.curvature;
        calibration.orders.push_back(s);
    }
    return calibration;
}

bool WriteCalibrationFile(const std::string& path, const Calibration& calibration) {
    std::ostringstream text;
    text << "// Zantrel echelle engine calibration: order lines rms c0 c1 c2 c3 t0 t1 t2\n";
    text << "Source=" << calibration.source << '\n';
    text << "Orders=" << calibration.orders.size() << " First="
         << (calibration.orders.empty() ? 0 : calibration.orders.front().order_number) << '\n';
    for (const OrderSolution& s : calibration.orders) {
        text << "Order=" << s.order_number << ' ' << s.lines << ' ' << Number(s.rms_pixels);
        for (double c : s.wave) text << ' ' << Number(c);
        for (double t : s.trace) text << ' ' << Number(t);
        text << '\n';
    }
    // Written beside the target and moved over it, so that a failed write never leaves a
    // half-written calibration behind.
    const std::string temporary = path + ".new";
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        if (!out) return false;
        const std::string data = text.str();
        out.write(data.data(), static_cast<std::streamsize>(data.size()));
        out.flush();
        if (!out) {
            out.close();
            std::remove(temporary.c_str());
            return false;
        }
    }
    if (std::rename(temporary.c_str(), path.c_str()) != 0) {
        // Windows does not rename over an existing file.
        std::remove(path.c_str());
        if (std::rename(temporary.c_str(), path.c_str()) != 0) {
            std::remove(temporary.c_str());
            return false;
        }
    }
    return true;
}

bool ReadCalibrationFile(const std::string& path, const instrument::ModelParameters& model,
                         Calibration* calibration) {
    std::ifstream in(path, std::ios::binary);
    if (!in || calibration == nullptr) return false;
    // A whole number of a sensible size (the file is outside input).
    auto whole = [](const std::string& text, int* value) {
        double v = 0.0;
        if (!ParseNumber(text, &v) || v != std::floor(v) || std::fabs(v) > 1e9) return false;
        *value = static_cast<int>(v);
        return true;
    };
    Calibration result;
    int declared = -1;
    int first = -1;
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.size() > 2000) return false;
        if (line.empty() || line.compare(0, 2, "//") == 0) continue;
        if (line.compare(0, 7, "Source=") == 0) {
            result.source = Label(line.c_str() + 7);
            continue;
        }
        // "Key=first more more ...": the key, then white-space separated fields.
        const size_t equals = line.find('=');
        if (equals == std::string::npos) return false;
        const std::string key = line.substr(0, equals);
        std::istringstream stream(line.substr(equals + 1));
        std::vector<std::string> fields;
        for (std::string field; stream >> field;) fields.push_back(field);
        if (key == "Orders") {
            if (fields.size() != 2 || fields[1].compare(0, 6, "First=") != 0 || !whole(fields[0], &declared) ||
                !whole(fields[1].substr(6), &first)) {
                return false;
            }
            continue;
        }
        if (key != "Order" || fields.size() != 10) return false;
        OrderSolution s;
        if (!whole(fields[0], &s.order_number) || !whole(fields[1], &s.lines) || s.lines < 0 ||
            !ParseNumber(fields[2], &s.rms_pixels) || s.rms_pixels < 0) {
            return false;
        }
        for (int i = 0; i < 4; ++i) {
            if (!ParseNumber(fields[static_cast<size_t>(3 + i)], &s.wave[i])) return false;
        }
        for (int i = 0; i < 3; ++i) {
            if (!ParseNumber(fields[static_cast<size_t>(7 + i)], &s.trace[i])) return false;
        }
        result.orders.push_back(s);
    }
    if (in.bad()) return false;
    if (declared != model.order_count || first != model.first_order ||
        static_cast<int>(result.orders.size()) != declared) {
        return false;
    }
    for (int k = 0; k < declared; ++k) {
        if (result.orders[static_cast<size_t>(k)].order_number != first + k) return false;
    }
    if (!CalibrationFits(result)) return false;
    *calibration = result;
    return true;
}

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
    state->instrument_folder =
        instrument::JoinPath(instrument::FolderOf(path), instrument::kInstrumentFolderName);
    const Calibration nominal = NominalCalibration(state->configuration.model);
    if (!CalibrationFits(nominal)) return ZANTREL_ENGINE_BAD_CONFIGURATION;
    if (!ReadCalibrationFile(state->CalibrationPath(), state->configuration.model, &state->calibration)) {
        state->calibration = nominal;
    }
    if (!instrument::ReadLineList(instrument::JoinPath(state->instrument_folder, state->configuration.line_list_name),
                                  &state->lines)) {
        state->lines.clear();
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
    const int minimum_lines = value <= 0 ? 8 : std::max(4, value);
    const double half_width = state->configuration.extraction_half_width;
    Calibration next;
    next.source = Label(text);
    std::vector<double> flux(kWidth);
    int total = 0;
    bool all = true;
    for (const OrderSolution& traced : RefineTraces(image, state->calibration.orders, half_width)) {
        ExtractOrder(image, BuildFootprint(traced, half_width), flux.data());
        const OrderFit fit = FitWavelengths(FindLines(flux), state->lines, traced, minimum_lines);
        OrderSolution solution = fit.solution;
        if (solution.status != kFitted) all = false;
        total += solution.lines;
        next.orders.push_back(solution);
    }
    if (all && !CalibrationFits(next)) all = false;
    WriteEntries(next.orders, entries);
    *calibration_value = total;
    if (!all) return ZANTREL_ENGINE_CALIBRATION_FAILED;
    auto replacement = std::make_shared<ReductionState>(*state);
    replacement->calibration = next;
    replacement->Prepare();
    std::lock_guard<std::mutex> lock(mutex_);
    // A Shutdown or a new Init in the meantime wins over this calibration; of two
    // calibrations of the same session the one that ends last counts.
    if (!state_ || state_->session != state->session) return ZANTREL_ENGINE_NOT_INITIALISED;
    state_ = std::move(replacement);
    return ZANTREL_ENGINE_SUCCESS;
}

int Engine::ExtractOrders(const int32_t* image, SpectrumRecord* orders, int* extraction_value) {
    const std::shared_ptr<const ReductionState> state = Snapshot();
    if (!state) return ZANTREL_ENGINE_NOT_INITIALISED;
    if (image == nullptr || orders == nullptr || extraction_value == nullptr) return ZANTREL_ENGINE_BAD_ARGUMENT;
    // Trace check on this frame: when its orders lie measurably off the calibrated traces
    // (a drift the temperature shift did not take out), the footprints follow them.
    constexpr int kSampleStep = 16;
    const double half_width = state->configuration.extraction_half_width;
    const double samples = static_cast<double>(state->orders.size()) * (kWidth / kSampleStep);
    // Enough light that the offset is not noise: on average ten times the read noise of a
    // sampled window per sampled column.
    const double enough = 10.0 * std::max(1.0, state->configuration.model.read_noise) *
                          std::sqrt(2.0 * half_width) * samples;
    std::vector<std::vector<ColumnFootprint>> moved;
    double offset = 0.0;
    // Measured on the calibrated footprints, then once more on footprints that follow the
    // first estimate (the window cuts off less of an order that lies off its trace).
    for (int pass = 0; pass < 2; ++pass) {
        double weight = 0.0;
        double moment = 0.0;
        for (size_t k = 0; k < state->orders.size(); ++k) {
            OrderSolution order = state->calibration.orders[k];
            order.trace[0] += offset;
            AccumulateRowOffset(image, moved.empty() ? state->orders[k].footprint : moved[k], order, kSampleStep,
                                &weight, &moment);
        }
        if (!(weight > enough)) break;
        const double next = offset + moment / weight;
        if (std::fabs(next) < kFollowOffset || std::fabs(next) > kMaximumOffset) {
            if (pass == 0) break;
            continue;
        }
        offset = next;
        moved.clear();
        for (size_t k = 0; k < state->orders.size(); ++k) {
            OrderSolution order = state->calibration.orders[k];
            order.trace[0] += offset;
            moved.push_back(BuildFootprint(order, half_width));
        }
    }

    double flux[kWidth];
    SpectrumRecord* out = orders;
    for (size_t k = 0; k < state->orders.size(); ++k) {
        const ReductionState::OrderTables& t = state->orders[k];
        ExtractOrder(image, moved.empty() ? t.footprint : moved[k], flux);
        for (int c = 0; c < kWidth; ++c) {
            out->field[0] = t.order_number;
            out->field[1] = c;
            out->field[2] = Fixed(flux[c], 1.0);
            ++out;
        }
    }
    *extraction_value = static_cast<int>(out - orders);
    return ZANTREL_ENGINE_SUCCESS;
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
    // The points by order and column; a record of an unknown order or column is skipped.
    const int count = static_cast<int>(state->orders.size());
    const int first_order = count > 0 ? state->orders.front().order_number : 0;
    std::vector<int32_t> flux(static_cast<size_t>(count) * kWidth, 0);
    std::vector<unsigned char> present(flux.size(), 0);
    for (int i = 0; i < extraction_value; ++i) {
        const int k = orders[i].field[0] - first_order;
        const int c = orders[i].field[1];
        if (k < 0 || k >= count || c < 0 || c >= kWidth) continue;
        const size_t at = static_cast<size_t>(k) * kWidth + static_cast<size_t>(c);
        flux[at] = orders[i].field[2];
        present[at] = 1;
    }
    // Highest order first: it holds the shortest wavelengths.
    SpectrumRecord* out = spectrum;
    double total = 0.0;
    double first_wavelength = 0.0;
    double last_wavelength = 0.0;
    for (int k = count - 1; k >= 0; --k) {
        const ReductionState::OrderTables& t = state->orders[static_cast<size_t>(k)];
        for (int c = t.keep_first; c <= t.keep_last; ++c) {
            const size_t at = static_cast<size_t>(k) * kWidth + static_cast<size_t>(c);
            if (!present[at]) continue;
            const double w = t.wavelength[static_cast<size_t>(c)];
            const int32_t intensity =
                flag == 1 ? Fixed(flux[at] / t.response[static_cast<size_t>(c)], 1.0) : flux[at];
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
    return WriteCalibrationFile(state->CalibrationPath(), state->calibration) ? ZANTREL_ENGINE_SUCCESS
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
