// zantrel_demo: one session with the Zantrel SDK against the simulated instrument.
//
// It registers the compatibility server in a registry of its own below the output folder,
// lays out a sample instrument folder (or uses the configuration given), initialises the
// SDK, backs the calibration up to the instrument's EEPROM, calibrates from a lamp frame,
// takes a frame at another internal temperature, moves it back by the drift that the
// temperature calibration predicts, generates the spectrum and writes spectrum.csv,
// spectrum.svg, spectrum.fits, frame.fits and frame.png.  Run with --help for the options.
#include <chrono>
#include <cstdarg>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "blaze.h"
#include "fits_files.h"
#include "host.h"
#include "instrument/folder.h"
#include "instrument/model.h"
#include "platform/win32.h"
#include "plot.h"
#include "vkmcd64d_acquisition.h"
#include "vkmcd_sim.h"
#include "vkzantrel.h"

namespace {

// Where the demo's own report goes: standard output, or what it was before the server's
// trace was diverted to a file.
std::FILE* g_console = stdout;

void Say(const char* format, ...) __attribute__((format(printf, 1, 2)));
void Say(const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    std::vfprintf(g_console, format, arguments);
    va_end(arguments);
    std::fflush(g_console);
}

constexpr int kEntries = 20;
constexpr int kEntryFields = 14;

// The simulated engine's records and codes (its header, zantrel_engine.h, declares functions
// of the same names as the SDK's, so the two cannot meet in one source file): a spectrum
// record holds the wavelength in units of 0.00001 nm, the intensity and the order number.
constexpr double kWavelengthUnitNm = 0.00001;
constexpr int kEngineNotInitialised = 22001;
constexpr int kEngineBadArgument = 22002;
constexpr int kEngineBadConfiguration = 22004;
constexpr int kEngineCalibrationFailed = 22005;
constexpr int kEngineSaveFailed = 22006;

struct Options {
    std::string out = "zantrel-demo-out";
    std::string server_dir;
    std::string config;
    std::string lamp_frame;
    std::string frame;
    int width = instrument::kDetectorWidth;
    int height = instrument::kDetectorHeight;
    double temperature = 24.0;  // internal temperature of the simulated frame
    double frame_temperature = 0.0;
    bool frame_temperature_given = false;
    bool backup = true;
    bool verbose = false;
};

void PrintHelp() {
    std::printf(
        "usage: zantrel_demo [options]\n"
        "\n"
        "Runs one session with the Zantrel SDK: initialise, back the calibration up to the\n"
        "instrument's EEPROM, calibrate from a lamp frame, take a frame at another internal\n"
        "temperature, compensate it, generate the spectrum, write it (CSV, SVG, FITS).\n"
        "\n"
        "  --out <folder>          output folder (default zantrel-demo-out); it also holds the\n"
        "                          demo's own registry, the sample instrument folder and the\n"
        "                          simulated EEPROM\n"
        "  --server-dir <folder>   folder of the 32-bit compatibility server IFZantrel, which\n"
        "                          the demo registers in its own registry (default: the\n"
        "                          server is taken as registered already)\n"
        "  --config <file>         your instrument configuration file instead of the sample\n"
        "                          folder (its Instrument folder holds the calibration files)\n"
        "  --lamp-frame <file>     lamp frame to calibrate from (default: taken from the\n"
        "                          simulated camera at the calibration temperature)\n"
        "  --frame <file>          frame to turn into a spectrum (default: taken from the\n"
        "                          simulated camera)\n"
        "  --size <W>x<H>          size of the frames in the files (default 1024x1024)\n"
        "  --temperature <C>       internal temperature of the simulated instrument for the\n"
        "                          frame it takes (default 24.0)\n"
        "  --frame-temperature <C> internal temperature at which --frame was taken (default:\n"
        "                          the temperature the instrument reports now)\n"
        "  --no-backup             skip the EEPROM backup (it takes a few seconds)\n"
        "  --verbose               debug records in the SDK's diagnostic log\n"
        "  --help                  this text\n"
        "\n"
        "Frame files are FITS images (recognised by their header) or raw: W x H pixels, row\n"
        "after row, each a 32-bit signed little-endian integer, no header (both are formats\n"
        "of zantrel_instrument_tool render).  Besides spectrum.csv and spectrum.svg the demo\n"
        "writes spectrum.fits (the merged spectrum), frame.fits (the frame as reduced) and\n"
        "frame.png (a quick look with the traced orders).\n");
}

bool ParseNumber(const char* text, double* value) {
    char* end = nullptr;
    *value = std::strtod(text, &end);
    return end != text && *end == '\0' && std::isfinite(*value);
}

// 0: go on; 1: error; 2: help printed.
int ParseOptions(int argc, char** argv, Options* o) {
    for (int i = 1; i < argc; ++i) {
        const std::string option = argv[i];
        const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
        auto need = [&]() {
            if (value == nullptr) std::fprintf(stderr, "zantrel_demo: %s needs a value\n", option.c_str());
            ++i;
            return value != nullptr;
        };
        double number = 0;
        if (option == "--help" || option == "-h") {
            PrintHelp();
            return 2;
        } else if (option == "--no-backup") {
            o->backup = false;
        } else if (option == "--verbose") {
            o->verbose = true;
        } else if (option == "--out" || option == "--server-dir" || option == "--config" ||
                   option == "--lamp-frame" || option == "--frame") {
            if (!need()) return 1;
            std::string& target = option == "--out"          ? o->out
                                  : option == "--server-dir" ? o->server_dir
                                  : option == "--config"     ? o->config
                                  : option == "--lamp-frame" ? o->lamp_frame
                                                             : o->frame;
            target = value;
        } else if (option == "--size") {
            if (!need()) return 1;
            if (std::sscanf(value, "%dx%d", &o->width, &o->height) != 2 || o->width <= 0 || o->height <= 0 ||
                o->width > 8192 || o->height > 8192) {
                std::fprintf(stderr, "zantrel_demo: --size wants <width>x<height>, for example 1024x1024\n");
                return 1;
            }
        } else if (option == "--temperature" || option == "--frame-temperature") {
            if (!need()) return 1;
            if (!ParseNumber(value, &number)) {
                std::fprintf(stderr, "zantrel_demo: %s wants a number of degrees Celsius\n", option.c_str());
                return 1;
            }
            if (option == "--temperature") {
                o->temperature = number;
            } else {
                o->frame_temperature = number;
                o->frame_temperature_given = true;
            }
        } else {
            std::fprintf(stderr, "zantrel_demo: unknown option %s (try --help)\n", option.c_str());
            return 1;
        }
    }
    return 0;
}

// One frame from the simulated camera: the instrument lit by source at the simulated
// internal temperature.  Returns the camera's result code.
int FetchFrame(int source, std::vector<int32_t>* frame) {
    vksim_SetFrameSource(source);
    frame->assign(static_cast<size_t>(instrument::kDetectorPixels), 0);
    int code = SetAcquisitionMode(VKMCD_ACQUISITION_SINGLE);
    if (code == VKMCD_SUCCESS) code = StartAcquisition();
    if (code != VKMCD_SUCCESS) return code;
    code = WaitForFrame();
    if (code == VKMCD_SUCCESS) code = GetFrameData(frame->data(), instrument::kDetectorPixels);
    StopAcquisition();
    return code;
}

bool ReadFrame(const std::string& path, int width, int height, std::vector<int32_t>* frame, std::string* error) {
    return demo::ReadFrameFile(path, width, height, frame, error);
}

class Stopwatch {
public:
    double Milliseconds() const {
        return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start_).count();
    }

private:
    std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

const char* CodeName(int code) {
    switch (code) {
        case ZANTREL_SUCCESS: return "ZANTREL_SUCCESS";
        case ZANTREL_ERROR: return "ZANTREL_ERROR";
        case ZANTREL_NOT_INITIALIZED: return "ZANTREL_NOT_INITIALIZED";
        case ZANTREL_CAMERA_LIBRARY_NOT_FOUND: return "ZANTREL_CAMERA_LIBRARY_NOT_FOUND";
        case ZANTREL_NO_TEMPERATURE_CALIBRATION: return "ZANTREL_NO_TEMPERATURE_CALIBRATION";
        case ZANTREL_TEMPERATURE_UNCHANGED: return "ZANTREL_TEMPERATURE_UNCHANGED";
        case ZANTREL_I2C_ERROR: return "ZANTREL_I2C_ERROR";
        case 0: return "calibration files missing and not restorable";
        case kEngineNotInitialised: return "engine not initialised";
        case kEngineBadArgument: return "engine: bad argument";
        case kEngineBadConfiguration: return "engine: configuration unusable";
        case kEngineCalibrationFailed: return "engine: an order could not be fitted";
        case kEngineSaveFailed: return "engine: calibration not saved";
        default: return "engine or camera code";
    }
}

void Step(const char* what, int code, double ms) {
    Say("  %-34s %5d %-36s %9.1f ms\n", what, code, CodeName(code), ms);
}

// frame.fits (the frame as reduced), spectrum.fits and frame.png (the frame with the traced
// orders) in out; the paths written.  *written becomes false when one cannot be written.
std::vector<std::string> WriteAstronomyFiles(const std::string& out, const Options& o,
                                             const std::vector<demo::SpectrumPoint>& curve,
                                             const std::vector<int32_t>& frame, const std::vector<int>& entries,
                                             double temperature, bool* written) {
    std::vector<std::string> paths;
    demo::FrameFacts facts;
    facts.temperature_celsius = temperature;
    std::string error;
    auto report = [&](bool ok, const std::string& path) {
        if (ok) {
            paths.push_back(path);
        } else {
            std::fprintf(stderr, "zantrel_demo: %s\n", error.c_str());
            *written = false;
        }
    };
    const std::string frame_fits = out + "/frame.fits";
    report(demo::WriteFrameFits(frame_fits, frame, o.width, o.height, facts, &error), frame_fits);
    if (o.width == instrument::kDetectorWidth && o.height == instrument::kDetectorHeight) {
        const std::string png = out + "/frame.png";
        report(demo::WriteQuickLookPng(png, frame, o.width, o.height, entries, &error), png);
    }
    if (!curve.empty()) {
        const std::string spectrum = out + "/spectrum.fits";
        report(demo::WriteSpectrumFits(spectrum, curve, facts, &error), spectrum);
    }
    return paths;
}

// Runs the session; returns the process exit code.
int Run(const Options& o) {
    const size_t pixels = static_cast<size_t>(o.width) * static_cast<size_t>(o.height);
    std::vector<int32_t> lamp;
    std::vector<int32_t> frame;
    std::string error;
    if (!o.lamp_frame.empty() && !ReadFrame(o.lamp_frame, o.width, o.height, &lamp, &error)) {
        std::fprintf(stderr, "zantrel_demo: %s\n", error.c_str());
        return 1;
    }
    if (!o.frame.empty() && !ReadFrame(o.frame, o.width, o.height, &frame, &error)) {
        std::fprintf(stderr, "zantrel_demo: %s\n", error.c_str());
        return 1;
    }
    if ((lamp.empty() || frame.empty()) && pixels != static_cast<size_t>(instrument::kDetectorPixels)) {
        std::fprintf(stderr, "zantrel_demo: the simulated instrument takes 1024x1024 frames; give both "
                             "--lamp-frame and --frame for other sizes\n");
        return 1;
    }
    const std::string out = demo::AbsolutePath(o.out);
    if (!demo::MakeFolders(out)) {
        std::fprintf(stderr, "zantrel_demo: cannot create the output folder %s\n", out.c_str());
        return 1;
    }
    // The server that COM starts for the demo writes its trace of every call into a file
    // of the output folder (a fresh one each run) instead of the COM layer's default file.
    const std::string trace = out + "/server-trace.log";
    std::remove(trace.c_str());
    demo::SetEnvironment("ZWIN_COM_SERVER_OUTPUT", trace);

    // The demo's own registry: the server registers there, and the SDK activates it from there.
    const std::string registry = out + "/registry";
    demo::SetEnvironment("ZWIN_REGISTRY_ROOT", registry);
    // Running servers are found through the endpoint folder; one of the demo's own keeps it
    // apart from servers of other registries.
    const std::string endpoints = out + "/com";
    demo::SetEnvironment("ZWIN_COM_ENDPOINT_DIR", endpoints);
    if (!o.server_dir.empty()) {
        const std::string server = demo::AbsolutePath(o.server_dir) + "/IFZantrel";
        if (!demo::FileExists(server)) {
            std::fprintf(stderr, "zantrel_demo: no compatibility server at %s (build the linux32 tree)\n",
                         server.c_str());
            return 1;
        }
        const int code = demo::RunProgram(server, {"/RegServer"});
        if (code != 0) {
            std::fprintf(stderr, "zantrel_demo: %s /RegServer failed with exit code %d\n", server.c_str(), code);
            return 1;
        }
        Say("server     %s registered in %s\n", server.c_str(), registry.c_str());
    }

    // The simulated instrument: its EEPROM lives in a file of the output folder.
    vksim_SetEepromFile((out + "/eeprom.bin").c_str());

    std::string config = o.config.empty() ? std::string() : demo::AbsolutePath(o.config);
    const instrument::TemperatureModel drift_model;
    if (config.empty()) {
        const std::string folder = out + "/instrument";
        if (!instrument::WriteSampleFolder(folder, instrument::InstrumentConfiguration{}, drift_model, &error)) {
            std::fprintf(stderr, "zantrel_demo: cannot lay out the sample instrument folder: %s\n", error.c_str());
            return 1;
        }
        config = instrument::JoinPath(folder, instrument::kConfigurationName);
        Say("instrument %s (sample folder)\n", config.c_str());
    } else {
        Say("instrument %s\n", config.c_str());
    }

    if (o.verbose) ZantrelSetLogSeverity(5);

    Say("\nstep                               code name                                     time\n");
    int failures = 0;
    Stopwatch total;

    // The instrument sits at its calibration temperature while it is set up and calibrated.
    vksim_SetTemperature(drift_model.calibrated_celsius);
    int count = 0;
    Stopwatch clock;
    int code = ZantrelInit(o.width, o.height, config.c_str(), &count);
    Step("ZantrelInit", code, clock.Milliseconds());
    if (code != ZANTREL_SUCCESS && code != ZANTREL_NO_TEMPERATURE_CALIBRATION) {
        std::fprintf(stderr, "zantrel_demo: initialisation failed; see the diagnostic log vkzantrel.log in the "
                             "temporary folder\n");
        return 1;
    }

    float saved_temperature = 999.0f;
    ZantrelGetSavedCalibrationTemperature(&saved_temperature);

    if (o.backup) {
        clock = Stopwatch();
        code = ZantrelBackupCalibration();
        Step("ZantrelBackupCalibration", code, clock.Milliseconds());
        failures += code != ZANTREL_SUCCESS;
    }

    if (lamp.empty()) {
        clock = Stopwatch();
        code = FetchFrame(VKMCD_SIM_SOURCE_LAMP, &lamp);
        Step("camera: lamp frame", code, clock.Milliseconds());
        if (code != VKMCD_SUCCESS) {
            std::fprintf(stderr, "zantrel_demo: the simulated camera gave no lamp frame\n");
            ZantrelShutdown();
            return 1;
        }
    }
    std::vector<int> entries(kEntries * kEntryFields, 0);
    int lines_used = 0;
    int minimum_lines = 0;
    clock = Stopwatch();
    code = ZantrelCalibrate("demo lamp", &minimum_lines, lamp.data(), entries.data(), &lines_used);
    const double calibrate_ms = clock.Milliseconds();
    Step("ZantrelCalibrate", code, calibrate_ms);
    failures += code != ZANTREL_SUCCESS;

    // The frame: from the simulated camera at another internal temperature, or the user's.
    float internal = 999.0f;
    if (frame.empty()) {
        vksim_SetTemperature(o.temperature);
        clock = Stopwatch();
        code = FetchFrame(VKMCD_SIM_SOURCE_STAR, &frame);
        Step("camera: star frame", code, clock.Milliseconds());
        if (code != VKMCD_SUCCESS) {
            std::fprintf(stderr, "zantrel_demo: the simulated camera gave no frame\n");
            ZantrelShutdown();
            return 1;
        }
    }
    if (o.frame_temperature_given) {
        internal = static_cast<float>(o.frame_temperature);
    } else {
        clock = Stopwatch();
        code = ZantrelGetInternalTemperature(&internal);
        Step("ZantrelGetInternalTemperature", code, clock.Milliseconds());
    }

    int horizontal = 0, vertical = 0;
    clock = Stopwatch();
    code = ZantrelImageTemperatureAdjust(frame.data(), &internal, &horizontal, &vertical);
    Step("ZantrelImageTemperatureAdjust", code, clock.Milliseconds());
    const bool adjusted = code == ZANTREL_SUCCESS;

    std::vector<int> spectrum(static_cast<size_t>(count > 0 ? count : 1) * 3, 0);
    int points = 0;
    double values[4] = {0, 0, 0, 0};
    clock = Stopwatch();
    code = ZantrelGenerateSpectrum(frame.data(), spectrum.data(), &points, values);
    const double spectrum_ms = clock.Milliseconds();
    Step("ZantrelGenerateSpectrum", code, spectrum_ms);
    failures += code != ZANTREL_SUCCESS;

    // A few more spectra of the same frame for the rate.
    constexpr int kRepeats = 20;
    double rate = 0;
    if (code == ZANTREL_SUCCESS) {
        std::vector<int> scratch(spectrum.size());
        int scratch_points = 0;
        double scratch_values[4];
        clock = Stopwatch();
        for (int i = 0; i < kRepeats; ++i) ZantrelGenerateSpectrum(frame.data(), scratch.data(), &scratch_points, scratch_values);
        rate = kRepeats / (clock.Milliseconds() / 1000.0);
    }

    clock = Stopwatch();
    const int shutdown = ZantrelShutdown();
    Step("ZantrelShutdown", shutdown, clock.Milliseconds());
    failures += shutdown != ZANTREL_SUCCESS;

    // Results.
    std::vector<demo::SpectrumPoint> curve;
    int first_order = 0, last_order = 0, orders = 0, previous = -1;
    if (code == ZANTREL_SUCCESS) {
        const int n = points < count ? points : count;
        for (int i = 0; i < n; ++i) {
            const int* record = &spectrum[static_cast<size_t>(i) * 3];
            if (record[0] == 0) continue;
            curve.push_back({record[0] * kWavelengthUnitNm, static_cast<double>(record[1]), record[2]});
            if (record[2] != previous) {
                if (orders == 0 || record[2] < first_order) first_order = record[2];
                if (orders == 0 || record[2] > last_order) last_order = record[2];
                ++orders;
                previous = record[2];
            }
        }
    }
    const std::string csv = out + "/spectrum.csv";
    const std::string svg = out + "/spectrum.svg";
    bool written = false;
    if (!curve.empty()) {
        char title[160];
        std::snprintf(title, sizeof title, "Zantrel spectrum, orders %d to %d, internal temperature %.1f \u00b0C", first_order,
                      last_order, static_cast<double>(internal));
        written = demo::WriteSpectrumCsv(csv, curve) && demo::WriteSpectrumSvg(svg, curve, title);
    }
    // Beside the raw spectrum, the same blaze-corrected: the orders join into one continuum.
    const std::string blaze_csv = out + "/spectrum_blaze.csv";
    const std::string blaze_svg = out + "/spectrum_blaze.svg";
    bool blaze_written = false;
    if (written) {
        const std::vector<demo::SpectrumPoint> corrected = demo::BlazeCorrected(curve, config);
        blaze_written = !corrected.empty() && demo::WriteSpectrumCsv(blaze_csv, corrected) &&
                        demo::WriteSpectrumSvg(blaze_svg, corrected, "Blaze-corrected, counts per 0.01 nm");
    }
    const std::vector<std::string> astronomy_files =
        WriteAstronomyFiles(out, o, curve, frame, entries, static_cast<double>(internal), &written);

    int fitted = 0;
    for (int k = 0; k < kEntries; ++k) fitted += entries[static_cast<size_t>(k) * kEntryFields] != 0 &&
                                                 entries[static_cast<size_t>(k) * kEntryFields + 1] == 0;

    Say("\nsummary\n");
    Say("  calibration        %d orders fitted, %d lamp lines used\n", fitted, lines_used);
    if (code == ZANTREL_SUCCESS) {
        Say("  spectrum           %d points from %d orders (%d to %d), %.3f nm to %.3f nm\n",
                    static_cast<int>(curve.size()), orders, first_order, last_order, values[0], values[1]);
        Say("                     mean step %.5f nm, total intensity %.4g\n", values[2], values[3]);
    }
    Say("  temperatures       calibrated at %.1f C, frame taken at %.1f C\n",
                static_cast<double>(saved_temperature), static_cast<double>(internal));
    if (adjusted) {
        // A positive shift moves the image content towards lower column and row numbers.
        Say("  image shift        %d columns, %d rows (content moved %d column(s) %s, %d row(s) %s)\n",
            horizontal, vertical, std::abs(horizontal), horizontal >= 0 ? "left" : "right",
            std::abs(vertical), vertical >= 0 ? "up" : "down");
    } else {
        Say("  image shift        none applied\n");
    }
    Say("  timings            calibrate %.1f ms, first spectrum %.1f ms, %.0f spectra per second, total %.0f ms\n",
                calibrate_ms, spectrum_ms, rate, total.Milliseconds());
    // The library's log lies in the temporary folder the platform reports (TMPDIR, else the
    // user's own one); without a usable one there is no log.
    char temp[MAX_PATH] = {};
    const DWORD length = GetTempPathA(sizeof temp, temp);
    const std::string log = length > 0 && length < sizeof temp ? std::string(temp) + "vkzantrel.log"
                                                               : std::string("none (no usable temporary folder)");
    Say("  diagnostic log     %s\n", log.c_str());
    Say("  server trace       %s\n", trace.c_str());
    if (written) {
        Say("  files              %s\n                     %s\n", csv.c_str(), svg.c_str());
        if (blaze_written) Say("  blaze-corrected    %s\n                     %s\n", blaze_csv.c_str(), blaze_svg.c_str());
        for (const std::string& file : astronomy_files) Say("                     %s\n", file.c_str());
    } else {
        Say("  files              none written\n");
        ++failures;
    }
    return failures == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    const int parsed = ParseOptions(argc, argv, &options);
    if (parsed != 0) return parsed == 2 ? 0 : 2;
    return Run(options);
}
