#include <charconv>
#include <cmath>
#include <sstream>
#include <system_error>

#include "echelle/engine.h"
#include "instrument/model.h"
#include "platform/files.h"
#include "reduction_state.h"

namespace echelle {
namespace {

constexpr size_t kMaxCalibrationBytes = 256 * 1024;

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

}  // namespace

std::string Label(const char* text) {
    std::string label;
    if (text == nullptr) return label;
    for (const char* p = text; *p != '\0' && label.size() < 63; ++p) {
        const auto ch = static_cast<unsigned char>(*p);
        label += ch >= 0x20 && ch < 0x7F ? static_cast<char>(ch) : '?';
    }
    return label;
}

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
        s.profile_sigma = model.profile_sigma;
        calibration.orders.push_back(s);
    }
    return calibration;
}

bool WriteCalibrationFile(const std::string& path, const Calibration& calibration) {
    std::ostringstream text;
    text << "// Zantrel echelle engine calibration: order lines rms c0 c1 c2 c3 t0 t1 t2\n";
    text << "Source=" << calibration.source << '\n';
    text << "Orders=" << calibration.orders.size()
         << " First=" << (calibration.orders.empty() ? 0 : calibration.orders.front().order_number) << '\n';
    for (const OrderSolution& s : calibration.orders) {
        text << "Order=" << s.order_number << ' ' << s.lines << ' ' << Number(s.rms_pixels);
        for (double c : s.wave) text << ' ' << Number(c);
        for (double t : s.trace) text << ' ' << Number(t);
        text << '\n';
    }
    for (const OrderSolution& s : calibration.orders) {
        if (s.profile_sigma > 0.0) text << "Profile=" << s.order_number << ' ' << Number(s.profile_sigma) << '\n';
    }
    // Replaced whole: a failed or concurrent save never leaves a half-written calibration or
    // none at all, and a link planted at the name is replaced, not followed.
    const std::string data = text.str();
    return platform::WriteFileAtomically(path.c_str(), data.data(), data.size());
}

bool ReadCalibrationFile(const std::string& path, const instrument::ModelParameters& model, Calibration* calibration) {
    std::string data;
    if (calibration == nullptr || !platform::ReadRegularFile(path.c_str(), &data, kMaxCalibrationBytes)) {
        return false;
    }
    std::istringstream in(data);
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
    std::vector<std::pair<int, double>> profiles;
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
        if (key == "Profile") {
            // Profile=<m> <sigma>: the order's measured profile width (optional).
            int m = 0;
            double sigma = 0.0;
            if (fields.size() != 2 || !whole(fields[0], &m) || !ParseNumber(fields[1], &sigma) || sigma < 0.3 ||
                sigma > 20.0) {
                return false;
            }
            profiles.emplace_back(m, sigma);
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
    if (declared != model.order_count || first != model.first_order ||
        static_cast<int>(result.orders.size()) != declared) {
        return false;
    }
    for (int k = 0; k < declared; ++k) {
        if (result.orders[static_cast<size_t>(k)].order_number != first + k) return false;
    }
    for (const auto& profile : profiles) {
        const int k = profile.first - first;
        if (k < 0 || k >= declared) return false;
        result.orders[static_cast<size_t>(k)].profile_sigma = profile.second;
    }
    if (!CalibrationFits(result)) return false;
    *calibration = result;
    return true;
}

}  // namespace echelle
