// zantrel_demo: one session with the Zantrel SDK against the simulated instrument.
//
// With --server-dir it registers that compatibility server in a registry of its own below the
// output folder (else it uses the server the user registered), lays out a sample instrument
// folder (or uses the configuration given), initialises the SDK, backs the calibration up to
// the instrument's EEPROM, calibrates from a lamp frame, takes a frame at another internal
// temperature, moves it back by the drift that the temperature calibration predicts,
// generates the spectrum and writes spectrum.csv, spectrum.svg, spectrum.fits, frame.fits and
// frame.png.  Run with --help for the options.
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
#include "vkzantrel_results.h"
#include "zantrel_engine_abi.h"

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

constexpr int kEntries = ZANTREL_ENGINE_ENTRIES;
constexpr int kEntryFields = ZANTREL_ENGINE_ENTRY_FIELDS;

// The engine's spectrum records hold the wavelength in units of 0.00001 nm, the intensity
// and the order number.
constexpr double kWavelengthUnitNm = ZANTREL_ENGINE_WAVELENGTH_UNIT_NM;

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
        "                          the demo registers in a registry of its own below the\n"
        "                          output folder (default: the server you registered, in\n"
        "                          your registry)\n"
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
        "                          a FITS frame's CCD-TEMP; a frame without one is not\n"
        "                          compensated)\n"
        "  --no-backup             skip the EEPROM backup (it takes a few seconds)\n"
        "  --verbose               debug records in the SDK's diagnostic log (by default it\n"
        "                          holds only ZantrelInit's and ZantrelShutdown's)\n"
        "  --help                  this text\n"
        "\n"
        "Frame files are FITS images (recognised by their header) or raw: W x H pixels, row\n"
        "after row, each a 32-bit signed little-endian integer, no header (both are formats\n"
        "of zantrel_instrument_tool render).  A FITS lamp frame or frame whose CCD-TEMP\n"
        "differs from the calibration's temperature is shifted back before it is used.\n"
        "Besides spectrum.csv and spectrum.svg the demo\n"
        "writes spectrum.fits (the merged spectrum), frame.fits (the frame as reduced) and\n"
        "frame.png (a quick look: the traced orders' extraction windows, numbered, the\n"
        "intensity scale and the saturated pixels).\n");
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
        } else if (option == "--out" || option == "--server-dir" || option == "--config" || option == "--lamp-frame" ||
                   option == "--frame") {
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

class Stopwatch {
public:
    double Milliseconds() const {
        return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start_).count();
    }

private:
    std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

using NameOf = const char* (*)(int code);

// The simulated camera's answers, which share their numbers' range with the SDK's.
const char* CameraCodeName(int code) {
    return code == VKMCD_SUCCESS ? "VKMCD_SUCCESS" : "camera SDK code (vkmcd64d_acquisition.h)";
}

void Step(const char* what, int code, double ms, NameOf name) {
    Say("  %-34s %5d %-36s %9.1f ms\n", what, code, name(code), ms);
}

// frame.fits (the frame as reduced), spectrum.fits and frame.png (the frame with the traced
// orders' extraction windows) in out; the paths written.  *written becomes false when one cannot be written.
std::vector<std::string> WriteAstronomyFiles(const std::string& out, const Options& o,
                                             const std::vector<demo::SpectrumPoint>& curve,
                                             const std::vector<int32_t>& frame, const std::vector<int>& entries,
                                             const std::string& configuration, double temperature, bool* written) {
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
        report(demo::WriteQuickLookPng(png, frame, o.width, o.height, entries, configuration, &error), png);
    }
    if (!curve.empty()) {
        const std::string spectrum = out + "/spectrum.fits";
        report(demo::WriteSpectrumFits(spectrum, curve, facts, &error), spectrum);
    }
    return paths;
}

// Everything one session keeps from step to step: where it writes, what it read or took
// from the camera and what the SDK answered.
struct Session {
    std::vector<int32_t> lamp;
    std::vector<int32_t> frame;
    formats::FrameFileFacts lamp_facts;  // what the given files say of their frames
    formats::FrameFileFacts frame_facts;
    std::string out;       // the output folder, absolute
    std::string trace;     // the server's trace file
    std::string registry;  // the demo's own registry; empty: the user's
    std::string config;    // the instrument configuration file
    instrument::TemperatureModel drift_model;

    int count = 0;  // spectrum records, as ZantrelInit reports them
    float saved_temperature = 999.0f;
    std::vector<int> entries = std::vector<int>(kEntries * kEntryFields, 0);
    int lines_used = 0;
    double calibrate_ms = 0;
    float internal = 999.0f;  // the internal temperature of the frame
    std::string internal_source;  // where it comes from, or why it is unknown
    int horizontal = 0;
    int vertical = 0;
    bool adjusted = false;
    std::vector<int> spectrum;
    int points = 0;
    double values[4] = {0, 0, 0, 0};
    int spectrum_code = ZANTREL_ERROR;
    double spectrum_ms = 0;
    double rate = 0;  // spectra per second

    int failures = 0;
    Stopwatch total;
};

// The generated spectrum in the units a person reads, and the orders it spans.
struct Spectrum {
    std::vector<demo::SpectrumPoint> curve;
    int first_order = 0;
    int last_order = 0;
    int orders = 0;
};

// The result files and whether they could be written.
struct OutputFiles {
    std::string csv;
    std::string svg;
    std::string blaze_csv;
    std::string blaze_svg;
    bool written = false;
    bool blaze_written = false;
    std::vector<std::string> astronomy;
};

bool Refuse(const char* message) {
    std::fprintf(stderr, "zantrel_demo: %s\n", message);
    return false;
}

// Runs one SDK call (or camera sequence), times it and prints its line of the step table.
template <typename Call>
int TimedStep(const char* what, Call call, double* milliseconds = nullptr, NameOf name = ZantrelResultName) {
    const Stopwatch clock;
    const int code = call();
    const double elapsed = clock.Milliseconds();
    Step(what, code, elapsed, name);
    if (milliseconds != nullptr) *milliseconds = elapsed;
    return code;
}

// The frames the user gave; the simulated camera takes only frames of its own size.
bool ReadGivenFrames(const Options& o, Session* s) {
    std::string error;
    if (!o.lamp_frame.empty() &&
        !demo::ReadFrameFile(o.lamp_frame, o.width, o.height, &s->lamp, &s->lamp_facts, &error)) {
        return Refuse(error.c_str());
    }
    if (!o.frame.empty() && !demo::ReadFrameFile(o.frame, o.width, o.height, &s->frame, &s->frame_facts, &error)) {
        return Refuse(error.c_str());
    }
    const size_t pixels = static_cast<size_t>(o.width) * static_cast<size_t>(o.height);
    if ((s->lamp.empty() || s->frame.empty()) && pixels != static_cast<size_t>(instrument::kDetectorPixels)) {
        return Refuse(
            "the simulated instrument takes 1024x1024 frames; give both --lamp-frame and --frame "
            "for other sizes");
    }
    return true;
}

// The output folder, and in it the server's trace and, with --server-dir, the demo's own
// registry and its own folder of running servers (without it the SDK activates the server
// the user registered, through the user's registry and endpoint folder).
bool PrepareOutputFolder(const Options& o, Session* s) {
    s->out = demo::AbsolutePath(o.out);
    if (!demo::MakeFolders(s->out)) {
        std::fprintf(stderr, "zantrel_demo: cannot create the output folder %s\n", s->out.c_str());
        return false;
    }
    // The server that COM starts for the demo writes its trace of every call into a file
    // of the output folder (a fresh one each run) instead of the COM layer's default file.
    s->trace = s->out + "/server-trace.log";
    std::remove(s->trace.c_str());
    demo::SetEnvironment("ZWIN_COM_SERVER_OUTPUT", s->trace);
    if (o.server_dir.empty()) return true;
    // The demo's own registry: the server registers there, and the SDK activates it from there.
    s->registry = s->out + "/registry";
    demo::SetEnvironment("ZWIN_REGISTRY_ROOT", s->registry);
    // Running servers are found through the endpoint folder; one of the demo's own keeps it
    // apart from servers of other registries.
    demo::SetEnvironment("ZWIN_COM_ENDPOINT_DIR", s->out + "/com");
    return true;
}

// With --server-dir: the compatibility server registers itself in the demo's registry.
bool RegisterServer(const Options& o, const Session& s) {
    if (o.server_dir.empty()) {
        Say("server     the one registered in your registry (ZWIN_REGISTRY_ROOT, else "
            "$XDG_DATA_HOME/zwin/registry or ~/.local/share/zwin/registry)\n");
        return true;
    }
    const std::string server = demo::AbsolutePath(o.server_dir) + "/IFZantrel";
    if (!demo::FileExists(server)) {
        std::fprintf(stderr, "zantrel_demo: no compatibility server at %s (build the linux32 tree)\n", server.c_str());
        return false;
    }
    const int code = demo::RunProgram(server, {"/RegServer"});
    if (code != 0) {
        std::fprintf(stderr, "zantrel_demo: %s /RegServer failed with exit code %d\n", server.c_str(), code);
        return false;
    }
    Say("server     %s registered in %s\n", server.c_str(), s.registry.c_str());
    return true;
}

// The simulated instrument (its EEPROM in a file of the output folder) and its
// configuration: the user's, or a sample folder laid out in the output folder.
bool PrepareInstrument(const Options& o, Session* s) {
    vksim_SetEepromFile((s->out + "/eeprom.bin").c_str());
    if (!o.config.empty()) {
        s->config = demo::AbsolutePath(o.config);
        Say("instrument %s\n", s->config.c_str());
        return true;
    }
    const std::string folder = s->out + "/instrument";
    std::string error;
    if (!instrument::WriteSampleFolder(folder, instrument::InstrumentConfiguration{}, s->drift_model, &error)) {
        std::fprintf(stderr, "zantrel_demo: cannot lay out the sample instrument folder: %s\n", error.c_str());
        return false;
    }
    s->config = instrument::JoinPath(folder, instrument::kConfigurationName);
    Say("instrument %s (sample folder)\n", s->config.c_str());
    return true;
}

// The library's log lies in the temporary folder the platform reports (TMPDIR, else the
// user's own one); without a usable one there is no log.
std::string DiagnosticLog() {
    char temp[MAX_PATH] = {};
    const DWORD length = GetTempPathA(sizeof temp, temp);
    return length > 0 && length < sizeof temp ? std::string(temp) + "vkzantrel.log"
                                              : std::string("none (no usable temporary folder)");
}

void StartStepTable(Session* s) {
    Say("\nstep                               code name                                     time\n");
    s->total = Stopwatch();
}

// ZantrelInit with the instrument at its calibration temperature, where it stays while it
// is set up and calibrated.  Without a temperature calibration the SDK works all the same.
bool InitialiseSdk(const Options& o, Session* s) {
    vksim_SetTemperature(s->drift_model.calibrated_celsius);
    const int code =
        TimedStep("ZantrelInit", [&] { return ZantrelInit(o.width, o.height, s->config.c_str(), &s->count); });
    if (code != ZANTREL_SUCCESS && code != ZANTREL_NO_TEMPERATURE_CALIBRATION) {
        std::fprintf(stderr, "zantrel_demo: initialisation failed: %s\n", ZantrelInitFailureHint(code));
        std::fprintf(stderr,
                     "zantrel_demo: for the detail: zantrel_check install --config %s (as this user, with these "
                     "settings);\n  the server's trace %s; the SDK's log %s holds the calls only (--verbose adds "
                     "debug records)\n",
                     s->config.c_str(), s->trace.c_str(), DiagnosticLog().c_str());
        return false;
    }
    ZantrelGetSavedCalibrationTemperature(&s->saved_temperature);
    return true;
}

void BackUpCalibration(Session* s) {
    s->failures += TimedStep("ZantrelBackupCalibration", ZantrelBackupCalibration) != ZANTREL_SUCCESS;
}

// A frame from the simulated camera unless the user gave one; false (the SDK shut down)
// when the camera gives none.
bool TakeFrame(int source, const char* step, const char* failure, std::vector<int32_t>* frame) {
    if (!frame->empty()) return true;
    if (TimedStep(
            step, [&] { return FetchFrame(source, frame); }, nullptr, CameraCodeName) == VKMCD_SUCCESS) {
        return true;
    }
    Refuse(failure);
    ZantrelShutdown();
    return false;
}

// A given FITS lamp frame taken at another temperature than the calibration's is moved back
// first, as the star frame is; one without CCD-TEMP is taken as it is.
void CompensateLampFrame(Session* s) {
    if (!s->lamp_facts.has_temperature) return;
    float temperature = static_cast<float>(s->lamp_facts.temperature_celsius);
    int horizontal = 0, vertical = 0;
    TimedStep("ZantrelImageTemperatureAdjust lamp",
              [&] { return ZantrelImageTemperatureAdjust(s->lamp.data(), &temperature, &horizontal, &vertical); });
}

bool CalibrateFromLampFrame(Session* s) {
    if (!TakeFrame(VKMCD_SIM_SOURCE_LAMP, "camera: lamp frame", "the simulated camera gave no lamp frame", &s->lamp)) {
        return false;
    }
    CompensateLampFrame(s);
    int minimum_lines = 0;
    const int code = TimedStep(
        "ZantrelCalibrate",
        [&] {
            return ZantrelCalibrate("demo lamp", &minimum_lines, s->lamp.data(), s->entries.data(), &s->lines_used);
        },
        &s->calibrate_ms);
    s->failures += code != ZANTREL_SUCCESS;
    return true;
}

// The frame: from the simulated camera at another internal temperature, or the user's.
bool TakeStarFrame(const Options& o, Session* s) {
    if (s->frame.empty()) vksim_SetTemperature(o.temperature);
    return TakeFrame(VKMCD_SIM_SOURCE_STAR, "camera: star frame", "the simulated camera gave no frame", &s->frame);
}

// The internal temperature the frame was taken at: given, a FITS frame's CCD-TEMP, or, for
// the simulated camera's frame, as the instrument reports it.  A frame file that carries
// none was taken at a temperature nobody knows (the instrument's now is not the frame's).
void FindFrameTemperature(const Options& o, Session* s) {
    if (o.frame_temperature_given) {
        s->internal = static_cast<float>(o.frame_temperature);
        s->internal_source = "given with --frame-temperature";
    } else if (!o.frame.empty() && s->frame_facts.has_temperature) {
        s->internal = static_cast<float>(s->frame_facts.temperature_celsius);
        s->internal_source = "the frame's CCD-TEMP";
    } else if (!o.frame.empty()) {
        s->internal = ZANTREL_UNKNOWN_TEMPERATURE;
        s->internal_source = s->frame_facts.temperature_note;
    } else {
        TimedStep("ZantrelGetInternalTemperature", [&] { return ZantrelGetInternalTemperature(&s->internal); });
        s->internal_source = "as the instrument reports it";
    }
}

// Moves the frame back by the drift that the temperature calibration predicts.
void CompensateTemperature(Session* s) {
    if (s->internal == ZANTREL_UNKNOWN_TEMPERATURE && !s->internal_source.empty()) {
        Say("  %-34s skipped: the frame's temperature is unknown (%s); give --frame-temperature\n",
            "ZantrelImageTemperatureAdjust", s->internal_source.c_str());
        return;
    }
    const int code = TimedStep("ZantrelImageTemperatureAdjust", [&] {
        return ZantrelImageTemperatureAdjust(s->frame.data(), &s->internal, &s->horizontal, &s->vertical);
    });
    s->adjusted = code == ZANTREL_SUCCESS;
}

void GenerateSpectrum(Session* s) {
    s->spectrum.assign(static_cast<size_t>(s->count > 0 ? s->count : 1) * 3, 0);
    s->spectrum_code = TimedStep(
        "ZantrelGenerateSpectrum",
        [&] { return ZantrelGenerateSpectrum(s->frame.data(), s->spectrum.data(), &s->points, s->values); },
        &s->spectrum_ms);
    s->failures += s->spectrum_code != ZANTREL_SUCCESS;
}

// A few more spectra of the same frame for the rate.
void MeasureSpectrumRate(Session* s) {
    constexpr int kRepeats = 20;
    if (s->spectrum_code != ZANTREL_SUCCESS) return;
    std::vector<int> scratch(s->spectrum.size());
    int scratch_points = 0;
    double scratch_values[4];
    const Stopwatch clock;
    for (int i = 0; i < kRepeats; ++i) {
        ZantrelGenerateSpectrum(s->frame.data(), scratch.data(), &scratch_points, scratch_values);
    }
    s->rate = kRepeats / (clock.Milliseconds() / 1000.0);
}

void ShutDownSdk(Session* s) { s->failures += TimedStep("ZantrelShutdown", ZantrelShutdown) != ZANTREL_SUCCESS; }

// The spectrum records that hold a wavelength, and the orders they come from.
Spectrum CollectSpectrum(const Session& s) {
    Spectrum result;
    if (s.spectrum_code != ZANTREL_SUCCESS) return result;
    int previous = -1;
    const int n = s.points < s.count ? s.points : s.count;
    for (int i = 0; i < n; ++i) {
        const int* record = &s.spectrum[static_cast<size_t>(i) * 3];
        if (record[0] == 0) continue;
        result.curve.push_back({record[0] * kWavelengthUnitNm, static_cast<double>(record[1]), record[2]});
        if (record[2] != previous) {
            if (result.orders == 0 || record[2] < result.first_order) result.first_order = record[2];
            if (result.orders == 0 || record[2] > result.last_order) result.last_order = record[2];
            ++result.orders;
            previous = record[2];
        }
    }
    return result;
}

// spectrum.csv and spectrum.svg, then the same blaze-corrected (the orders join into one
// continuum), then the astronomy files.
OutputFiles WriteOutputFiles(const Options& o, const Session& s, const Spectrum& spectrum) {
    OutputFiles files;
    files.csv = s.out + "/spectrum.csv";
    files.svg = s.out + "/spectrum.svg";
    if (!spectrum.curve.empty()) {
        char title[160];
        if (s.internal == ZANTREL_UNKNOWN_TEMPERATURE) {
            std::snprintf(title, sizeof title, "Zantrel spectrum, orders %d to %d, internal temperature unknown",
                          spectrum.first_order, spectrum.last_order);
        } else {
            std::snprintf(title, sizeof title, "Zantrel spectrum, orders %d to %d, internal temperature %.1f \u00b0C",
                          spectrum.first_order, spectrum.last_order, static_cast<double>(s.internal));
        }
        files.written = demo::WriteSpectrumCsv(files.csv, spectrum.curve) &&
                        demo::WriteSpectrumSvg(files.svg, spectrum.curve, title);
    }
    files.blaze_csv = s.out + "/spectrum_blaze.csv";
    files.blaze_svg = s.out + "/spectrum_blaze.svg";
    if (files.written) {
        const std::vector<demo::SpectrumPoint> corrected = demo::BlazeCorrected(spectrum.curve, s.config);
        files.blaze_written = !corrected.empty() && demo::WriteSpectrumCsv(files.blaze_csv, corrected) &&
                              demo::WriteSpectrumSvg(files.blaze_svg, corrected, "Blaze-corrected, counts per 0.01 nm",
                                                     "blaze-corrected intensity (counts per 0.01 nm)");
    }
    const double temperature = s.internal == ZANTREL_UNKNOWN_TEMPERATURE ? std::nan("") : s.internal;
    files.astronomy =
        WriteAstronomyFiles(s.out, o, spectrum.curve, s.frame, s.entries, s.config, temperature, &files.written);
    return files;
}

void PrintResults(const Options& o, const Session& s, const Spectrum& spectrum) {
    int fitted = 0;
    for (int k = 0; k < kEntries; ++k) {
        fitted += s.entries[static_cast<size_t>(k) * kEntryFields] != 0 &&
                  s.entries[static_cast<size_t>(k) * kEntryFields + 1] == 0;
    }
    Say("\nsummary\n");
    Say("  calibration        %d orders fitted, %d lamp lines used\n", fitted, s.lines_used);
    if (s.spectrum_code == ZANTREL_SUCCESS) {
        Say("  spectrum           %d points from %d orders (%d to %d), %.3f nm to %.3f nm\n",
            static_cast<int>(spectrum.curve.size()), spectrum.orders, spectrum.first_order, spectrum.last_order,
            s.values[0], s.values[1]);
        Say("                     mean step %.5f nm, total intensity %.4g\n", s.values[2], s.values[3]);
    }
    if (s.internal == ZANTREL_UNKNOWN_TEMPERATURE) {
        Say("  temperatures       calibrated at %.1f C, frame taken at an unknown temperature (%s)\n",
            static_cast<double>(s.saved_temperature), s.internal_source.c_str());
    } else {
        Say("  temperatures       calibrated at %.1f C, frame taken at %.1f C (%s)\n",
            static_cast<double>(s.saved_temperature), static_cast<double>(s.internal), s.internal_source.c_str());
    }
    if (s.adjusted) {
        // A positive shift moves the image content towards lower column and row numbers.
        Say("  image shift        %d columns, %d rows (content moved %d column(s) %s, %d row(s) %s)\n", s.horizontal,
            s.vertical, std::abs(s.horizontal), s.horizontal >= 0 ? "left" : "right", std::abs(s.vertical),
            s.vertical >= 0 ? "up" : "down");
    } else {
        Say("  image shift        none applied\n");
    }
    Say("  timings            calibrate %.1f ms, first spectrum %.1f ms, %.0f spectra per second, total %.0f ms\n",
        s.calibrate_ms, s.spectrum_ms, s.rate, s.total.Milliseconds());
    Say("  diagnostic log     %s (%s)\n", DiagnosticLog().c_str(),
        o.verbose ? "every call, with debug records"
                  : "ZantrelInit and ZantrelShutdown only; --verbose records every call");
    Say("  server trace       %s\n", demo::FileExists(s.trace)
                                         ? s.trace.c_str()
                                         : "none here: a running server served the demo (its trace is in its "
                                           "endpoint folder, IFZantrel.log)");
}

void PrintFiles(const OutputFiles& files) {
    if (!files.written) {
        Say("  files              none written\n");
        return;
    }
    Say("  files              %s\n                     %s\n", files.csv.c_str(), files.svg.c_str());
    if (files.blaze_written) {
        Say("  blaze-corrected    %s\n                     %s\n", files.blaze_csv.c_str(), files.blaze_svg.c_str());
    }
    for (const std::string& file : files.astronomy) Say("                     %s\n", file.c_str());
}

// Runs the session; returns the process exit code: 0 when every step succeeded and the
// files were written, 1 otherwise.
int Run(const Options& o) {
    Session s;
    if (!ReadGivenFrames(o, &s) || !PrepareOutputFolder(o, &s) || !RegisterServer(o, s) || !PrepareInstrument(o, &s)) {
        return 1;
    }
    if (o.verbose) ZantrelSetLogSeverity(5);

    StartStepTable(&s);
    if (!InitialiseSdk(o, &s)) return 1;
    if (o.backup) BackUpCalibration(&s);
    if (!CalibrateFromLampFrame(&s) || !TakeStarFrame(o, &s)) return 1;
    FindFrameTemperature(o, &s);
    CompensateTemperature(&s);
    GenerateSpectrum(&s);
    MeasureSpectrumRate(&s);
    ShutDownSdk(&s);

    const Spectrum spectrum = CollectSpectrum(s);
    const OutputFiles files = WriteOutputFiles(o, s, spectrum);
    PrintResults(o, s, spectrum);
    PrintFiles(files);
    return s.failures == 0 && files.written ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    const int parsed = ParseOptions(argc, argv, &options);
    if (parsed != 0) return parsed == 2 ? 0 : 2;
    return Run(options);
}
