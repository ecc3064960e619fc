// wine_sdk_session: one session of an application of the SDK, for comparing builds.
//
//   wine_sdk_session <config> step...
//     init                 ZantrelInit(1024, 1024, config)
//     queries              the query exports that need an initialised library
//     adjust <frame> <T>   ZantrelImageTemperatureAdjust on a frame file at T degrees
//     save <T>             ZantrelSaveCalibration(T)
//     backup, restore      ZantrelBackupCalibration, ZantrelRestoreCalibration
//     calibrate <frame>    ZantrelCalibrate on a frame file (a lamp frame)
//     spectrum <frame>     ZantrelGenerateSpectrum on a frame file
//     shutdown             ZantrelShutdown
//     hold                 prints "holding" and waits until standard input ends
// Prints one line per export: "<export> <result> [outputs...]", where arrays are given by
// their length and an FNV-1a sum of their bytes, so that two builds can be compared line by
// line.  A frame file holds 1024 x 1024 32-bit little-endian pixels.  Exit code 0 when every
// step could be run (whatever the exports answered), 2 for a bad command line.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "session_output.h"
#include "vkzantrel.h"

namespace {

using session_output::Float;
using session_output::kSide;
using session_output::ReadFrame;
using session_output::Sum;

void Report(const char* name, int result, const std::string& outputs = std::string()) {
    std::printf("%s %d%s%s\n", name, result, outputs.empty() ? "" : " ", outputs.c_str());
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: wine_sdk_session <config> step...\n");
        return 2;
    }
    const char* config = argv[1];
    int count = 0;
    std::vector<int> image;
    for (int i = 2; i < argc; ++i) {
        const std::string step = argv[i];
        const bool hasArgument = i + 1 < argc;
        if (step == "init") {
            const int result = ZantrelInit(kSide, kSide, config, &count);
            Report("ZantrelInit", result, std::to_string(count));
        } else if (step == "queries") {
            int size = -7;
            int result = ZantrelSpectrumMaxArraySize(&size);
            Report("ZantrelSpectrumMaxArraySize", result, std::to_string(size));
            float temperature = -7.0f;
            result = ZantrelGetSavedCalibrationTemperature(&temperature);
            Report("ZantrelGetSavedCalibrationTemperature", result, Float(temperature));
            temperature = -7.0f;
            result = ZantrelGetInternalTemperature(&temperature);
            Report("ZantrelGetInternalTemperature", result, Float(temperature));
            float residual = -7.0f;
            result = ZantrelGetPixelResidual(&residual);
            Report("ZantrelGetPixelResidual", result, Float(residual));
            int smooth = -7;
            result = vksys_GetSmoothCount(&smooth);
            Report("vksys_GetSmoothCount", result, std::to_string(smooth));
            int valid = -7;
            result = vksys_RecheckFiles(&valid);
            Report("vksys_RecheckFiles", result, std::to_string(valid));
        } else if (step == "adjust" && i + 2 < argc) {
            if (!ReadFrame(argv[++i], image)) return 2;
            float temperature = static_cast<float>(std::atof(argv[++i]));
            int h = -7, v = -7;
            const int result = ZantrelImageTemperatureAdjust(image.data(), &temperature, &h, &v);
            Report("ZantrelImageTemperatureAdjust", result,
                   std::to_string(h) + " " + std::to_string(v) + " " + Sum(image.data(), image.size() * sizeof(int)));
        } else if (step == "save" && hasArgument) {
            float temperature = static_cast<float>(std::atof(argv[++i]));
            const int result = ZantrelSaveCalibration(&temperature);
            Report("ZantrelSaveCalibration", result, Float(temperature));
        } else if (step == "backup") {
            Report("ZantrelBackupCalibration", ZantrelBackupCalibration());
        } else if (step == "restore") {
            Report("ZantrelRestoreCalibration", ZantrelRestoreCalibration());
        } else if (step == "calibrate" && hasArgument) {
            if (!ReadFrame(argv[++i], image)) return 2;
            int value = 0, calibrationValue = -7;
            std::vector<int> entries(20 * 14, -7);
            const int result = ZantrelCalibrate("", &value, image.data(), entries.data(), &calibrationValue);
            Report("ZantrelCalibrate", result,
                   std::to_string(calibrationValue) + " " + Sum(entries.data(), entries.size() * sizeof(int)));
        } else if (step == "spectrum" && hasArgument) {
            if (!ReadFrame(argv[++i], image)) return 2;
            std::vector<int> spectrum(static_cast<std::size_t>(count > 0 ? count : 1) * 3, -7);
            int spectrumValue = -7;
            double values[4] = {-7, -7, -7, -7};
            const int result = ZantrelGenerateSpectrum(image.data(), spectrum.data(), &spectrumValue, values);
            Report("ZantrelGenerateSpectrum", result,
                   std::to_string(spectrumValue) + " " + Float(values[0]) + " " + Float(values[1]) + " " +
                       Float(values[2]) + " " + Float(values[3]) + " " +
                       Sum(spectrum.data(), spectrum.size() * sizeof(int)));
        } else if (step == "shutdown") {
            Report("ZantrelShutdown", ZantrelShutdown());
        } else if (step == "hold") {
            std::printf("holding\n");
            std::fflush(stdout);
            while (std::getchar() != EOF) {
            }
        } else {
            std::fprintf(stderr, "unknown step %s\n", step.c_str());
            return 2;
        }
    }
    return 0;
}
