/*
 * Writes and reads the text files of the simulated instrument's folder. WriteSampleFolder is the
 * top of the writing side: it checks the file names, creates the directories, and has each file
 * built as text in memory and passed to WriteWhole. The two readers load a file whole under a size
 * limit, check it line by line and hand over a result only when all of it is valid. One key table
 * drives both the writing and the reading of the model parameters, so the two directions stay in
 * step. No state is kept between calls; the table is constant.
 */
#include "instrument/folder.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

#include "platform/files.h"
#include "platform/path.h"

namespace instrument {
namespace {

// One model parameter in the configuration file. Exactly one of the two member pointers is set and
// the other is null; that choice tells writer and reader whether the field is an int or a double.
struct Key {
    const char* name;
    double ModelParameters::*real;
    int ModelParameters::*integer;
    double min;  // accepted range [min, max]
    double max;
};

// The order here is the order of the lines in a written file, while reading accepts any order. A
// parameter added here is both written and read without further code. The profile's wing,
// asymmetry and flat-top fields have no entry, so they are not written, and a configuration that
// is read back holds their defaults. FirstOrder starts at 1 because the model divides by the order
// number.
constexpr Key kKeys[] = {
    {"FirstOrder", nullptr, &ModelParameters::first_order, 1, 1000},
    {"OrderCount", nullptr, &ModelParameters::order_count, 1, 20},
    {"GratingConstant", &ModelParameters::grating_constant_nm, nullptr, 1.0, 1e7},
    {"DispersionA1", &ModelParameters::dispersion_a1, nullptr, 1e-6, 1.0},
    {"DispersionA2", &ModelParameters::dispersion_a2, nullptr, -0.1, 0.1},
    {"DispersionA3", &ModelParameters::dispersion_a3, nullptr, -0.1, 0.1},
    {"FirstRow", &ModelParameters::first_row, nullptr, -1024, 2048},
    {"RowSpacing", &ModelParameters::row_spacing, nullptr, 4, 1024},
    {"SpacingGrowth", &ModelParameters::spacing_growth, nullptr, -10, 10},
    {"Tilt", &ModelParameters::tilt, nullptr, -200, 200},
    {"Curvature", &ModelParameters::curvature, nullptr, -200, 200},
    {"ProfileSigma", &ModelParameters::profile_sigma, nullptr, 0.3, 20},
    {"LineSigma", &ModelParameters::line_sigma, nullptr, 0.3, 20},
    {"Bias", &ModelParameters::bias, nullptr, 0, 60000},
    {"ReadNoise", &ModelParameters::read_noise, nullptr, 0, 1000},
    {"ScatteredLight", &ModelParameters::scattered_light, nullptr, 0, 1},
};

std::string Trim(const std::string& text) {
    // The carriage return is in the set so that files with CR LF line ends read the same; the line
    // feed is already taken off by getline.
    const char* spaces = " \t\r";
    const size_t first = text.find_first_not_of(spaces);
    if (first == std::string::npos) return {};
    const size_t last = text.find_last_not_of(spaces);
    return text.substr(first, last - first + 1);
}

// The quoted name after `<key> name=` on a line, or false.
bool QuotedName(const std::string& line, const char* key, std::string* name) {
    // The match is exact, with one space before "name=". A line such as LampLines name=x without
    // quotes returns false here, goes on to the Key=value branch of ReadConfiguration and is
    // refused there as not a number.
    const std::string prefix = std::string(key) + " name=";
    if (line.compare(0, prefix.size(), prefix) != 0) return false;
    const size_t open = line.find('"', prefix.size());
    if (open == std::string::npos) return false;
    // Without a closing quote the name runs to the end of the line; text after a closing quote is
    // ignored.
    const size_t close = line.find('"', open + 1);
    *name = line.substr(open + 1, close == std::string::npos ? std::string::npos : close - open - 1);
    return true;
}

// One line of the constants file: 13 characters for the value, as a mantissa in [0.1, 1)
// with six digits and a two-digit exponent.
std::string ConstantText(float value) {
    char printed[32];
    // Printing with one digit before the point and five after it gives the six significant digits;
    // the rest only moves the point one place to the left. For example 23800 prints as 2.38000E+04
    // and becomes 0.238000E+05 after a leading space.
    std::snprintf(printed, sizeof(printed), "%.5E", static_cast<double>(value));
    const size_t length = std::strlen(printed);
    // A finite float has a two-digit exponent, so the text has 11 characters, or 12 with a minus
    // sign. Infinity and NaN print shorter and give an empty text.
    if (length != 11 && length != 12) return std::string();
    // Skips the minus sign, so that the digit and exponent positions below hold for both signs.
    const char* p = printed + (length == 12 ? 1 : 0);
    const int exponent = (p[9] - '0') * 10 + (p[10] - '0');
    // Moving the point left raises the exponent by one: E+04 becomes 5, and for a negative
    // exponent the magnitude shrinks, so E-02 becomes 1. E-01 becomes 0, which is why the sign is
    // forced to plus for zero below.
    const int shifted = p[8] == '+' ? exponent + 1 : exponent - 1;
    char text[24];
    std::snprintf(text, sizeof(text), "%c0.%c%c%c%c%c%cE%c%02d", length == 12 ? '-' : ' ', p[0], p[2], p[3], p[4], p[5],
                  p[6], shifted == 0 ? '+' : p[8], shifted < 0 ? -shifted : shifted);
    return text;
}

// Every file of the folder is replaced whole (see platform::WriteFileAtomically).
bool WriteWhole(const std::string& path, const std::string& text) {
    // The size is passed along with the data because the temperature file holds NUL bytes, which
    // would end a plain C string early.
    return platform::WriteFileAtomically(path.c_str(), text.data(), text.size());
}

}  // namespace

std::string FormatNumber(double value) {
    char buffer[64];
    // to_chars ignores the locale, so the decimal point stays "." everywhere. It writes no
    // terminating NUL, so the string is built from the returned end pointer.
    const std::to_chars_result r = std::to_chars(buffer, buffer + sizeof(buffer), value);
    return std::string(buffer, r.ptr);
}

// *value may already be changed when this returns false, for example by "5x", so callers pass a
// local variable and use it only on success.
bool ParseNumber(const std::string& text, double* value, bool plus) {
    const char* first = text.data();
    const char* last = first + text.size();
    if (plus && first != last && *first == '+') {
        ++first;
        // One sign only: from_chars would take the minus of "+-5".
        if (first != last && (*first == '+' || *first == '-')) return false;
    }
    // from_chars skips no white space and takes no leading plus, hence the sign step above and the
    // trimming in the callers.
    const std::from_chars_result r = std::from_chars(first, last, *value);
    // Requiring the end of the text refuses trailing characters such as "12abc". The finite check
    // refuses "inf" and "nan", which from_chars accepts; the range checks in the readers rely on
    // it, since comparisons with NaN are false and would let it through.
    return r.ec == std::errc() && r.ptr == last && std::isfinite(*value);
}

bool IsPlainFileName(const std::string& name) {
    if (name.empty() || name == "." || name == "..") return false;
    if (name.find_first_of("/\\:") != std::string::npos) return false;
    // Two dots in a row are refused anywhere in the name, so "a..b.txt" fails as well.
    return name.find("..") == std::string::npos;
}

bool WriteConfiguration(const std::string& path, const InstrumentConfiguration& configuration) {
    std::ostringstream out;
    out << "// Zantrel echelle spectrograph: instrument configuration\n"
        << "CalibrationConstants name=\"" << configuration.constants_name << "\"\n"
        << "EchelleCalibration name=\"" << configuration.engine_calibration_name << "\"\n"
        << "LampLines name=\"" << configuration.line_list_name << "\"\n"
        << "// Optical model: orders, wavelength solution, traces, profiles, detector\n";
    for (const Key& key : kKeys) {
        out << key.name << '=';
        if (key.integer != nullptr) {
            // The member access key.integer binds before the .* operator, so this reads the model
            // field that the table entry points to.
            out << configuration.model.*key.integer;
        } else {
            out << FormatNumber(configuration.model.*key.real);
        }
        out << '\n';
    }
    out << "// Engine: rows on each side of an order's trace that extraction sums\n"
        << "ExtractionHalfWidth=" << FormatNumber(configuration.extraction_half_width) << '\n';
    // Written only when they differ from the defaults, so that a sample folder reads the same
    // with engines that do not know them.
    if (!configuration.flat_field_name.empty()) {
        // An empty name must be left out rather than written as "", because ReadConfiguration
        // refuses an empty name.
        out << "FlatField name=\"" << configuration.flat_field_name << "\"\n";
    }
    if (!configuration.engine_trace_name.empty()) {
        out << "EngineTrace name=\"" << configuration.engine_trace_name << "\"\n";
    }
    if (!configuration.optimal_extraction) out << "OptimalExtraction=0\n";
    if (configuration.saturation != kSaturation) out << "Saturation=" << FormatNumber(configuration.saturation) << '\n';
    return WriteWhole(path, out.str());
}

bool ReadConfiguration(const std::string& path, InstrumentConfiguration* configuration, std::string* error) {
    std::string scratch;
    // With a scratch string in place of a null pointer, the failure paths can set the reason
    // without testing for it.
    if (error == nullptr) error = &scratch;
    if (configuration == nullptr) {
        *error = "no configuration record";
        return false;
    }
    // A regular file of bounded size only: a FIFO or a device reads as a file that is not there.
    std::string text;
    if (!platform::ReadRegularFile(path.c_str(), &text, kMaxConfigurationBytes)) {
        *error = "cannot open " + path;
        return false;
    }
    std::istringstream in(text);
    // Entries collect in a record that starts from the defaults, so absent keys keep them and a
    // repeated key takes its last value. The caller's record is assigned only after the last line
    // has passed and is untouched on failure.
    InstrumentConfiguration result;
    std::string line;
    int number = 0;
    while (std::getline(in, line)) {
        // Comments and empty lines count too, so the number in a message matches the line in a
        // text editor.
        ++number;
        const std::string where = "line " + std::to_string(number) + ": ";
        // Tested before trimming, so white space and comment lines count towards the limit.
        if (line.size() > 1000) {
            *error = where + "too long";
            return false;
        }
        line = Trim(line);
        if (line.empty() || line[0] == '#' || line.compare(0, 2, "//") == 0) continue;
        std::string name;
        std::string* target = nullptr;
        // The name entries are tried before Key=value because they contain an equals sign too and
        // would otherwise be split there.
        if (QuotedName(line, "CalibrationConstants", &name)) {
            target = &result.constants_name;
        } else if (QuotedName(line, "EchelleCalibration", &name)) {
            target = &result.engine_calibration_name;
        } else if (QuotedName(line, "LampLines", &name)) {
            target = &result.line_list_name;
        } else if (QuotedName(line, "FlatField", &name)) {
            target = &result.flat_field_name;
        } else if (QuotedName(line, "EngineTrace", &name)) {
            target = &result.engine_trace_name;
        }
        if (target != nullptr) {
            if (!IsPlainFileName(name)) {
                *error = where + "not a plain file name: " + name;
                return false;
            }
            *target = name;
            continue;
        }
        const size_t equals = line.find('=');
        if (equals == std::string::npos) {
            *error = where + "expected Key=value";
            return false;
        }
        const std::string key = Trim(line.substr(0, equals));
        double value = 0.0;
        // The number is checked before the key is looked up, so an unknown key with a bad value is
        // reported as not a number.
        if (!ParseNumber(Trim(line.substr(equals + 1)), &value, true)) {
            *error = where + "not a number";
            return false;
        }
        if (key == "OptimalExtraction") {
            if (value != 0.0 && value != 1.0) {
                *error = where + "OptimalExtraction must be 0 or 1";
                return false;
            }
            result.optimal_extraction = value == 1.0;
            continue;
        }
        if (key == "Saturation") {
            // The upper limit is the largest 32-bit signed integer, the type of the frame pixels
            // that this value is compared with.
            if (value < 1.0 || value > 2147483647.0) {
                *error = where + "Saturation out of range";
                return false;
            }
            result.saturation = value;
            continue;
        }
        if (key == "ExtractionHalfWidth") {
            if (value < 1.0 || value > 15.0) {
                *error = where + "ExtractionHalfWidth out of range";
                return false;
            }
            result.extraction_half_width = value;
            continue;
        }
        const Key* found = nullptr;
        for (const Key& k : kKeys) {
            if (key == k.name) found = &k;
        }
        if (found == nullptr) {
            *error = where + "unknown key " + key;
            return false;
        }
        if (value < found->min || value > found->max) {
            *error = where + key + " out of range";
            return false;
        }
        // The range check comes first, so the value is known to fit an int before the cast; 20.5
        // for FirstOrder lies in range and is refused by the whole-number test.
        if (found->integer != nullptr) {
            if (value != std::floor(value)) {
                *error = where + key + " must be a whole number";
                return false;
            }
            result.model.*found->integer = static_cast<int>(value);
        } else {
            result.model.*found->real = value;
        }
    }
    *configuration = result;
    return true;
}

bool WriteLineList(const std::string& path, const std::vector<EmissionLine>& lines) {
    std::ostringstream out;
    out << "// Zantrel calibration lamp: wavelength [nm]  relative intensity\n";
    for (const EmissionLine& line : lines) {
        out << FormatNumber(line.wavelength_nm) << ' ' << FormatNumber(line.intensity) << '\n';
    }
    return WriteWhole(path, out.str());
}

bool ReadLineList(const std::string& path, std::vector<EmissionLine>* lines) {
    if (lines == nullptr) return false;
    std::string text;
    if (!platform::ReadRegularFile(path.c_str(), &text, kMaxLineListBytes)) return false;
    std::istringstream in(text);
    std::vector<EmissionLine> result;
    std::string line;
    while (std::getline(in, line)) {
        if (line.size() > 200) return false;
        line = Trim(line);
        if (line.empty() || line.compare(0, 2, "//") == 0 || line[0] == '#') continue;
        const size_t space = line.find_first_of(" \t");
        // The line is already trimmed, so a missing separator means that there is only one column.
        if (space == std::string::npos) return false;
        double wavelength = 0.0;
        double intensity = 0.0;
        // The wavelength ends at the first blank and all the rest must be one number, so a third
        // column makes the whole list invalid. An intensity of zero is accepted, a wavelength of
        // zero is not.
        if (!ParseNumber(line.substr(0, space), &wavelength, true) ||
            !ParseNumber(Trim(line.substr(space)), &intensity, true) || wavelength <= 0.0 || intensity < 0.0) {
            return false;
        }
        // Wavelengths must rise strictly: an equal or smaller one fails the whole file, so a list
        // that was read is sorted and free of duplicates.
        if (!result.empty() && wavelength <= result.back().wavelength_nm) return false;
        result.push_back({wavelength, intensity});
    }
    if (result.empty()) return false;
    *lines = std::move(result);
    return true;
}

bool WriteTemperatureFile(const std::string& path, const TemperatureModel& model) {
    // Eight entries give the sixteen lines, a comment line and a value line each. The last three
    // values are fixed and do not come from the model.
    const struct {
        const char* comment;
        int decimals;  // -1 for an integer
        double value;
    } lines[] = {
        {"//calibrated temperature", 1, model.calibrated_celsius},
        {"//x change", 3, model.x_change_per_degree},
        {"//y change", 3, model.y_change_per_degree},
        {"//x adjustment", 1, model.x_adjustment},
        {"//y adjustment", 1, model.y_adjustment},
        {"//CrossTalkPeakWidth", -1, 7},
        {"//PixelResidual", 1, 1.0},
        {"//Smooth", -1, 0},
    };
    std::string text;
    for (const auto& line : lines) {
        char value[64];
        if (line.decimals < 0) {
            std::snprintf(value, sizeof(value), "%d", static_cast<int>(line.value));
        } else {
            // Narrowed to float first, as the instrument's own writer stores the values.
            std::snprintf(value, sizeof(value), "%.*f", line.decimals,
                          static_cast<double>(static_cast<float>(line.value)));
        }
        text += line.comment;
        // Appended as a single character, since a string literal holding only a NUL would add
        // nothing.
        text += '\0';
        text += '\n';
        text += value;
        text += '\0';
        text += '\n';
    }
    return WriteWhole(path, text);
}

bool WriteConstantsFile(const std::string& path, const float (&constants)[24]) {
    std::ostringstream out;
    for (float value : constants) {
        const std::string number = ConstantText(value);
        // Each value stands four times on its line, each copy after three spaces.
        for (int copy = 0; copy < 4; ++copy) out << "   " << number;
        out << '\n';
    }
    return WriteWhole(path, out.str());
}

void SampleConstants(const ModelParameters& model, float (&constants)[24]) {
    // The position is the meaning of a constant, as the file carries no names. The first sixteen
    // follow the order of kKeys, then come the detector width and height, a one and five zeros
    // that fill up the 24.
    const double values[24] = {static_cast<double>(model.first_order),
                               static_cast<double>(model.order_count),
                               model.grating_constant_nm,
                               model.dispersion_a1,
                               model.dispersion_a2,
                               model.dispersion_a3,
                               model.first_row,
                               model.row_spacing,
                               model.spacing_growth,
                               model.tilt,
                               model.curvature,
                               model.profile_sigma,
                               model.line_sigma,
                               model.bias,
                               model.read_noise,
                               model.scattered_light,
                               kDetectorWidth,
                               kDetectorHeight,
                               1.0,
                               0.0,
                               0.0,
                               0.0,
                               0.0,
                               0.0};
    for (int i = 0; i < 24; ++i) constants[i] = static_cast<float>(values[i]);
}

std::string FolderOf(const std::string& path) {
    const char* separator = platform::FindLastSeparator(path.c_str());
    if (separator == nullptr) return ".";
    // The separator itself is dropped: "a/zantrel.cfg" gives "a". The subtraction is valid because
    // path is not changed between the two c_str calls.
    return path.substr(0, static_cast<size_t>(separator - path.c_str()));
}

std::string JoinPath(const std::string& folder, const std::string& name) {
    // An empty folder gives the bare name; adding a separator would turn it into a path from the
    // root.
    if (folder.empty()) return name;
    if (folder.back() == platform::kPathSeparator) return folder + name;
    return folder + platform::kPathSeparatorText + name;
}

bool WriteSampleFolder(const std::string& folder, const InstrumentConfiguration& configuration,
                       const TemperatureModel& temperature, std::string* error) {
    std::string scratch;
    if (error == nullptr) error = &scratch;
    // All names are checked before anything is created, so a bad name leaves the disk unchanged.
    // The flat-field and trace names may be empty, meaning none; the other three may not.
    if (!IsPlainFileName(configuration.constants_name) ||
        (!configuration.flat_field_name.empty() && !IsPlainFileName(configuration.flat_field_name)) ||
        (!configuration.engine_trace_name.empty() && !IsPlainFileName(configuration.engine_trace_name)) ||
        !IsPlainFileName(configuration.engine_calibration_name) || !IsPlainFileName(configuration.line_list_name)) {
        *error = "file names must be plain names";
        return false;
    }
    const std::string instrument = JoinPath(folder, kInstrumentFolderName);
    std::error_code ec;
    // Creates the sample folder and Instrument inside it in one call; directories that already
    // exist are not an error.
    std::filesystem::create_directories(std::filesystem::u8path(instrument), ec);
    if (ec) {
        *error = "cannot create " + instrument + ": " + ec.message();
        return false;
    }
    float constants[24];
    SampleConstants(configuration.model, constants);
    // The files are written while this array is initialised, in the order listed. A failed write
    // does not stop the later ones; the loop below then reports the first failure.
    const struct {
        std::string path;
        bool written;
    } files[] = {
        {JoinPath(folder, kConfigurationName), WriteConfiguration(JoinPath(folder, kConfigurationName), configuration)},
        {JoinPath(instrument, kTemperatureFileName),
         WriteTemperatureFile(JoinPath(instrument, kTemperatureFileName), temperature)},
        {JoinPath(instrument, configuration.constants_name),
         WriteConstantsFile(JoinPath(instrument, configuration.constants_name), constants)},
        {JoinPath(instrument, configuration.line_list_name),
         WriteLineList(JoinPath(instrument, configuration.line_list_name), LampLines())},
    };
    for (const auto& file : files) {
        if (!file.written) {
            *error = "cannot write " + file.path;
            return false;
        }
    }
    // Done last, so a failure above leaves an existing calibration in place. The result is ignored
    // because a new folder has no such file to remove.
    std::remove(JoinPath(instrument, configuration.engine_calibration_name).c_str());
    return true;
}

}  // namespace instrument
