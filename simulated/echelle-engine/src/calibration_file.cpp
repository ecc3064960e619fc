#include <cmath>
#include <map>
#include <sstream>

#include "echelle/engine.h"
#include "instrument/folder.h"
#include "instrument/model.h"
#include "platform/files.h"
#include "reduction_state.h"

namespace echelle {
namespace {

constexpr size_t kMaxCalibrationBytes = 256 * 1024;

// The measured profiles go on lines that begin with "//+": readers from before they were
// saved skip them as comments (and extract with the Gaussian of the Profile= width).  Per
// order "//+MeasuredProfile=<m> <reach> <bins> <columns>", then the bins' shares and their
// standard errors, kValuesPerLine to a line that names its first bin, so that every line
// stays far below the readers' limit of 2000 characters.
constexpr char kDataPrefix[] = "//+";
constexpr size_t kValuesPerLine = 16;

// A whole number of a sensible size (the file is outside input).
bool Whole(const std::string& text, int* value) {
    double v = 0.0;
    if (!instrument::ParseNumber(text, &v) || v != std::floor(v) || std::fabs(v) > 1e9) return false;
    *value = static_cast<int>(v);
    return true;
}

// The bins of a profile measured out to reach rows, as MeasureProfile makes them.
int MeasuredBins(double reach) { return static_cast<int>(2.0 * reach * kMeasuredBins); }

// One line of a measured profile (without its prefix): the declaration of an order's profile,
// or the next run of its shares or their standard errors.  An unknown key is skipped: such
// lines are comments to the readers that do not know them.
bool ReadProfileLine(const std::string& key, const std::vector<std::string>& fields,
                     std::map<int, MeasuredProfile>* measured) {
    const bool share = key == "Share";
    if (!share && key != "ShareError" && key != "MeasuredProfile") return true;
    int m = 0;
    if (fields.empty() || !Whole(fields[0], &m)) return false;
    if (key == "MeasuredProfile") {
        MeasuredProfile profile;
        int bins = 0;
        if (fields.size() != 4 || !instrument::ParseNumber(fields[1], &profile.reach) || !(profile.reach >= 1.0) ||
            !(profile.reach <= 40.0) || !Whole(fields[2], &bins) || bins != MeasuredBins(profile.reach) ||
            !Whole(fields[3], &profile.columns) || profile.columns < 1 || profile.columns > kWidth ||
            measured->count(m) != 0) {
            return false;
        }
        (*measured)[m] = std::move(profile);
        return true;
    }
    const auto found = measured->find(m);
    int first = 0;
    if (found == measured->end() || fields.size() < 3 || !Whole(fields[1], &first)) return false;
    MeasuredProfile& profile = found->second;
    std::vector<double>& values = share ? profile.share : profile.noise;
    if (first != static_cast<int>(values.size()) ||
        values.size() + fields.size() - 2 > static_cast<size_t>(MeasuredBins(profile.reach))) {
        return false;
    }
    for (size_t i = 2; i < fields.size(); ++i) {
        double v = 0.0;
        // A share of a column's light, and its standard error.
        if (!instrument::ParseNumber(fields[i], &v) || !(v >= (share ? -1.0 : 0.0)) || !(v <= 1.0)) return false;
        values.push_back(v);
    }
    return true;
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

bool WriteCalibrationFile(const std::string& path, const Calibration& calibration,
                          const std::vector<MeasuredProfile>* profiles) {
    std::ostringstream text;
    text << "// Zantrel echelle engine calibration: order lines rms c0 c1 c2 c3 t0 t1 t2\n";
    text << "Source=" << calibration.source << '\n';
    text << "Orders=" << calibration.orders.size()
         << " First=" << (calibration.orders.empty() ? 0 : calibration.orders.front().order_number) << '\n';
    for (const OrderSolution& s : calibration.orders) {
        text << "Order=" << s.order_number << ' ' << s.lines << ' ' << instrument::FormatNumber(s.rms_pixels);
        for (double c : s.wave) text << ' ' << instrument::FormatNumber(c);
        for (double t : s.trace) text << ' ' << instrument::FormatNumber(t);
        text << '\n';
    }
    for (const OrderSolution& s : calibration.orders) {
        if (s.profile_sigma > 0.0)
            text << "Profile=" << s.order_number << ' ' << instrument::FormatNumber(s.profile_sigma) << '\n';
    }
    for (size_t k = 0; profiles != nullptr && k < profiles->size() && k < calibration.orders.size(); ++k) {
        const MeasuredProfile& profile = (*profiles)[k];
        if (!profile.Measured()) continue;
        const int m = calibration.orders[k].order_number;
        text << kDataPrefix << "MeasuredProfile=" << m << ' ' << instrument::FormatNumber(profile.reach) << ' '
             << profile.share.size() << ' ' << profile.columns << '\n';
        for (const auto& [key, values] : {std::make_pair("Share=", &profile.share), {"ShareError=", &profile.noise}}) {
            for (size_t first = 0; first < values->size(); first += kValuesPerLine) {
                text << kDataPrefix << key << m << ' ' << first;
                for (size_t i = first; i < values->size() && i < first + kValuesPerLine; ++i)
                    text << ' ' << instrument::FormatNumber((*values)[i]);
                text << '\n';
            }
        }
    }
    // Replaced whole: a failed or concurrent save never leaves a half-written calibration or
    // none at all, and a link planted at the name is replaced, not followed.
    const std::string data = text.str();
    return platform::WriteFileAtomically(path.c_str(), data.data(), data.size());
}

bool ReadCalibrationFile(const std::string& path, const instrument::ModelParameters& model, Calibration* calibration,
                         std::vector<MeasuredProfile>* profiles) {
    std::string data;
    if (calibration == nullptr || !platform::ReadRegularFile(path.c_str(), &data, kMaxCalibrationBytes)) {
        return false;
    }
    std::istringstream in(data);
    Calibration result;
    int declared = -1;
    int first = -1;
    std::vector<std::pair<int, double>> widths;
    std::map<int, MeasuredProfile> measured;  // by order number
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.size() > 2000) return false;
        const bool profile_line = line.compare(0, sizeof(kDataPrefix) - 1, kDataPrefix) == 0;
        if (profile_line) {
            line.erase(0, sizeof(kDataPrefix) - 1);
        } else if (line.empty() || line.compare(0, 2, "//") == 0) {
            continue;
        }
        if (!profile_line && line.compare(0, 7, "Source=") == 0) {
            result.source = Label(line.c_str() + 7);
            continue;
        }
        // "Key=first more more ...": the key, then white-space separated fields.
        const size_t equals = line.find('=');
        if (equals == std::string::npos) {
            if (profile_line) continue;  // of a kind this reader does not know
            return false;
        }
        const std::string key = line.substr(0, equals);
        std::istringstream stream(line.substr(equals + 1));
        std::vector<std::string> fields;
        for (std::string field; stream >> field;) fields.push_back(field);
        if (profile_line) {
            if (!ReadProfileLine(key, fields, &measured)) return false;
            continue;
        }
        if (key == "Orders") {
            if (fields.size() != 2 || fields[1].compare(0, 6, "First=") != 0 || !Whole(fields[0], &declared) ||
                !Whole(fields[1].substr(6), &first)) {
                return false;
            }
            continue;
        }
        if (key == "Profile") {
            // Profile=<m> <sigma>: the order's measured profile width (optional).
            int m = 0;
            double sigma = 0.0;
            if (fields.size() != 2 || !Whole(fields[0], &m) || !instrument::ParseNumber(fields[1], &sigma) ||
                sigma < 0.3 || sigma > 20.0) {
                return false;
            }
            widths.emplace_back(m, sigma);
            continue;
        }
        if (key != "Order" || fields.size() != 10) return false;
        OrderSolution s;
        if (!Whole(fields[0], &s.order_number) || !Whole(fields[1], &s.lines) || s.lines < 0 ||
            !instrument::ParseNumber(fields[2], &s.rms_pixels) || s.rms_pixels < 0) {
            return false;
        }
        for (int i = 0; i < 4; ++i) {
            if (!instrument::ParseNumber(fields[static_cast<size_t>(3 + i)], &s.wave[i])) return false;
        }
        for (int i = 0; i < 3; ++i) {
            if (!instrument::ParseNumber(fields[static_cast<size_t>(7 + i)], &s.trace[i])) return false;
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
    for (const auto& width : widths) {
        const int k = width.first - first;
        if (k < 0 || k >= declared) return false;
        result.orders[static_cast<size_t>(k)].profile_sigma = width.second;
    }
    std::vector<MeasuredProfile> shapes(static_cast<size_t>(declared));
    for (auto& [m, profile] : measured) {
        const int k = m - first;
        if (k < 0 || k >= declared || profile.noise.size() != profile.share.size() ||
            static_cast<int>(profile.share.size()) != MeasuredBins(profile.reach)) {
            return false;
        }
        CoreMoments(&profile);
        shapes[static_cast<size_t>(k)] = std::move(profile);
    }
    if (!CalibrationFits(result)) return false;
    *calibration = result;
    if (profiles != nullptr) *profiles = std::move(shapes);
    return true;
}

}  // namespace echelle
