// zantrel_instrument_tool: lays out a sample instrument folder of the simulated instrument and
// renders its frames to files.
//
//   zantrel_instrument_tool folder <dir>
//       writes <dir>/zantrel.cfg and <dir>/Instrument/{CalTemperature.txt,
//       ZantrelConstants.txt, LampLines.txt}; removes a saved engine calibration
//   zantrel_instrument_tool render <lamp|star|flat|dark> <file> [options]
//       --temperature <celsius>   internal temperature (default 20.0, the calibration one)
//       --exposure <seconds>      default 1.0
//       --seed <n>                noise seed (default 1)
//       --no-noise                neither read nor photon noise
//       --config <zantrel.cfg>    render with the model of that configuration file
//       --temperature-model <calibrated> <x change> <y change> <x adj> <y adj>
//       --format <fits|raw>       file format (default: fits for a name ending in .fits,
//                                 .fit or .fts, else raw)
//
// A raw frame file holds 1024 x 1024 pixels, row after row, each a 32-bit signed
// little-endian integer: 4,194,304 bytes, no header.  A FITS frame holds the same pixels as
// a 32-bit image with EXPTIME, DATE-OBS, IMAGETYP, CCD-TEMP (the internal temperature) and
// INSTRUME, and the simulation's truth in keywords of its own (ZSOURCE, ZDRIFTX, ZDRIFTY,
// ZSEED, ...).
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "fits_output.h"
#include "instrument/folder.h"
#include "instrument/model.h"
#include "platform/files.h"

namespace {

int Usage() {
    std::fprintf(stderr,
                 "usage: zantrel_instrument_tool folder <dir>\n"
                 "       zantrel_instrument_tool render <lamp|star|flat|dark> <file> [--temperature C]\n"
                 "              [--exposure s] [--seed n] [--no-noise] [--config file]\n"
                 "              [--temperature-model Tcal xchange ychange xadj yadj] [--format fits|raw]\n");
    return 2;
}

bool ParseDouble(const char* text, double* value) {
    char* end = nullptr;
    *value = std::strtod(text, &end);
    return end != text && *end == '\0' && std::isfinite(*value);
}

bool WriteFrame(const std::string& path, const std::vector<int32_t>& pixels) {
    std::vector<unsigned char> bytes(pixels.size() * 4);
    for (size_t i = 0; i < pixels.size(); ++i) {
        const auto v = static_cast<uint32_t>(pixels[i]);
        bytes[4 * i] = static_cast<unsigned char>(v);
        bytes[4 * i + 1] = static_cast<unsigned char>(v >> 8);
        bytes[4 * i + 2] = static_cast<unsigned char>(v >> 16);
        bytes[4 * i + 3] = static_cast<unsigned char>(v >> 24);
    }
    return platform::WriteFileAtomically(path.c_str(), bytes.data(), bytes.size());
}

bool EndsWith(const std::string& text, const std::string& end) {
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// FITS for the usual FITS file name endings, in any case.
bool FitsName(std::string name) {
    for (char& c : name) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    return EndsWith(name, ".fits") || EndsWith(name, ".fit") || EndsWith(name, ".fts");
}

const char* ImageType(instrument::Source source) {
    switch (source) {
        case instrument::Source::kLamp: return "lamp";
        case instrument::Source::kFlat: return "flat";
        case instrument::Source::kDark: return "dark";
        case instrument::Source::kStar: break;
    }
    return "object";
}

int Render(int argc, char** argv) {
    if (argc < 4) return Usage();
    const std::string kind = argv[2];
    instrument::Source source;
    if (kind == "lamp") {
        source = instrument::Source::kLamp;
    } else if (kind == "star") {
        source = instrument::Source::kStar;
    } else if (kind == "flat") {
        source = instrument::Source::kFlat;
    } else if (kind == "dark") {
        source = instrument::Source::kDark;
    } else {
        return Usage();
    }
    const std::string file = argv[3];
    instrument::TemperatureModel temperature_model;
    instrument::RenderSettings settings;
    instrument::ModelParameters parameters;
    double temperature = temperature_model.calibrated_celsius;
    double seed = 1;
    bool fits = FitsName(argv[3]);
    for (int i = 4; i < argc; ++i) {
        const std::string option = argv[i];
        const bool has_value = i + 1 < argc;
        if (option == "--temperature" && has_value) {
            if (!ParseDouble(argv[++i], &temperature)) return Usage();
        } else if (option == "--exposure" && has_value) {
            if (!ParseDouble(argv[++i], &settings.exposure_seconds) || settings.exposure_seconds < 0) return Usage();
        } else if (option == "--seed" && has_value) {
            if (!ParseDouble(argv[++i], &seed) || seed < 0 || seed > 4294967295.0) return Usage();
        } else if (option == "--format" && has_value) {
            const std::string format = argv[++i];
            if (format != "fits" && format != "raw") return Usage();
            fits = format == "fits";
        } else if (option == "--no-noise") {
            settings.read_noise = false;
            settings.shot_noise = false;
        } else if (option == "--config" && has_value) {
            instrument::InstrumentConfiguration configuration;
            std::string error;
            if (!instrument::ReadConfiguration(argv[++i], &configuration, &error)) {
                std::fprintf(stderr, "zantrel_instrument_tool: %s\n", error.c_str());
                return 1;
            }
            parameters = configuration.model;
        } else if (option == "--temperature-model" && i + 5 < argc) {
            double* fields[] = {&temperature_model.calibrated_celsius, &temperature_model.x_change_per_degree,
                                &temperature_model.y_change_per_degree, &temperature_model.x_adjustment,
                                &temperature_model.y_adjustment};
            for (double* field : fields) {
                if (!ParseDouble(argv[++i], field)) return Usage();
            }
        } else {
            return Usage();
        }
    }
    std::vector<int32_t> pixels(instrument::kDetectorPixels);
    instrument::RenderFrame(instrument::InstrumentModel(parameters), temperature_model, source, temperature, settings,
                            static_cast<uint32_t>(seed), pixels.data());
    if (fits) {
        const instrument::Displacement drift = instrument::DriftAt(temperature_model, temperature);
        tool::FrameFacts facts;
        facts.image_type = ImageType(source);
        facts.source = kind;
        facts.exposure_seconds = settings.exposure_seconds;
        facts.temperature_celsius = temperature;
        facts.calibrated_celsius = temperature_model.calibrated_celsius;
        facts.drift_columns = drift.dx;
        facts.drift_rows = drift.dy;
        facts.seed = static_cast<unsigned long>(seed);
        facts.noise = settings.read_noise || settings.shot_noise;
        facts.first_order = parameters.first_order;
        facts.order_count = parameters.order_count;
        std::string error;
        if (!tool::WriteFitsFrame(file, pixels, facts, &error)) {
            std::fprintf(stderr, "zantrel_instrument_tool: cannot write %s: %s\n", file.c_str(), error.c_str());
            return 1;
        }
        return 0;
    }
    if (!WriteFrame(file, pixels)) {
        std::fprintf(stderr, "zantrel_instrument_tool: cannot write %s\n", file.c_str());
        return 1;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return Usage();
    const std::string command = argv[1];
    if (command == "folder" && argc == 3) {
        std::string error;
        if (!instrument::WriteSampleFolder(argv[2], instrument::InstrumentConfiguration{},
                                           instrument::TemperatureModel{}, &error)) {
            std::fprintf(stderr, "zantrel_instrument_tool: %s\n", error.c_str());
            return 1;
        }
        return 0;
    }
    if (command == "render") return Render(argc, argv);
    return Usage();
}
