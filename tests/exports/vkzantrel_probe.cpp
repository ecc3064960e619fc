// Loads the real libvkzantrel.so the way an application does and drives it from the command
// line, so that each test gets a fresh process (the library rotates its logs at load).
//
//   vkzantrel_probe LIBRARY [command...]
//     severity N   ZantrelSetLogSeverity(N)
//     gates        every export but ZantrelInit once, before any initialisation
//     init         ZantrelInit(1024, 1024, "/nonexistent/instrument.cfg", &count)
//     shutdown     ZantrelShutdown()
// Prints one line per call: "<export> <result> [outputs...]", and first "tid <thread id>".
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/win32.h"

namespace {

// Set once by main before the first command runs; Lookup resolves every name against it.
HMODULE g_library = nullptr;

// Resolves an export at each call and returns it as the pointer type the caller spells out.
// Nothing checks that type against the library, so it must follow the export's real signature. A
// missing name ends the process with code 3, the same code as a library that does not load.
template <typename Function>
Function Lookup(const char* name) {
    FARPROC proc = GetProcAddress(g_library, name);
    if (proc == nullptr) {
        std::fprintf(stderr, "missing export %s\n", name);
        std::exit(3);
    }
    Function function;
    // Copying the bytes turns the generic pointer into the wanted type without a cast; it needs
    // both pointers to have the same size.
    std::memcpy(&function, &proc, sizeof function);
    return function;
}

// The space before the outputs is printed only when there are some: a result of 0 gives "name 0",
// and with the output -7 it gives "name 0 -7".
void Report(const char* name, int result, const std::string& outputs = std::string()) {
    std::printf("%s %d%s%s\n", name, result, outputs.empty() ? "" : " ", outputs.c_str());
}

std::string Float(float value) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", static_cast<double>(value));
    return text;
}

// Presets the outputs to -7 before the calls, so a -7 in a printed line means that the call left
// that output alone. The order is fixed, and a test that compares the printed lines depends on it.
void Gates() {
    // Each call runs before its outputs are read.
    constexpr int kSentinel = -7;
    constexpr float kFloatSentinel = -7.0f;
    int result;
    // Static because a million ints are too large for a usual stack, and because static storage
    // starts as zeros.
    static int image[1024 * 1024];

    int value = 3, calibrationValue = kSentinel;
    static int entries[280];
    entries[0] = kSentinel;
    result = Lookup<int (*)(const char*, int*, const int*, int*, int*)>("ZantrelCalibrate")("text", &value, image,
                                                                                            entries, &calibrationValue);
    Report("ZantrelCalibrate", result, std::to_string(entries[0]) + " " + std::to_string(calibrationValue));

    result = Lookup<int (*)()>("ZantrelShutdown")();
    Report("ZantrelShutdown", result);

    float temperature = kFloatSentinel;
    result = Lookup<int (*)(float*)>("ZantrelSaveCalibration")(&temperature);
    Report("ZantrelSaveCalibration", result, Float(temperature));

    int spectrum[3] = {kSentinel, kSentinel, kSentinel};
    int spectrumValue = kSentinel;
    double values[4] = {-7, -7, -7, -7};
    result = Lookup<int (*)(const int*, int*, int*, double*)>("ZantrelGenerateSpectrum")(image, spectrum,
                                                                                         &spectrumValue, values);
    // Only first elements are shown; the cast prints -7.0 as "-7" instead of "-7.000000".
    Report("ZantrelGenerateSpectrum", result,
           std::to_string(spectrum[0]) + " " + std::to_string(spectrumValue) + " " +
               std::to_string(static_cast<int>(values[0])));

    int size = kSentinel;
    result = Lookup<int (*)(int*)>("ZantrelSpectrumMaxArraySize")(&size);
    Report("ZantrelSpectrumMaxArraySize", result, std::to_string(size));

    int h = kSentinel, v = kSentinel;
    // The temperature is an input here, so it gets an ordinary value. The printed image[0] was 0
    // at the start and shows whether the image was changed in place.
    temperature = 25.0f;
    result = Lookup<int (*)(int*, float*, int*, int*)>("ZantrelImageTemperatureAdjust")(image, &temperature, &h, &v);
    Report("ZantrelImageTemperatureAdjust", result,
           std::to_string(h) + " " + std::to_string(v) + " " + std::to_string(image[0]));

    // Set back to the sentinel, or the 25 passed in above could be taken for an output of this
    // call.
    temperature = kFloatSentinel;
    result = Lookup<int (*)(float*)>("ZantrelGetSavedCalibrationTemperature")(&temperature);
    Report("ZantrelGetSavedCalibrationTemperature", result, Float(temperature));

    temperature = kFloatSentinel;
    result = Lookup<int (*)(float*)>("ZantrelGetInternalTemperature")(&temperature);
    Report("ZantrelGetInternalTemperature", result, Float(temperature));

    result = Lookup<int (*)()>("ZantrelBackupCalibration")();
    Report("ZantrelBackupCalibration", result);
    result = Lookup<int (*)()>("ZantrelRestoreCalibration")();
    Report("ZantrelRestoreCalibration", result);

    float residual = kFloatSentinel;
    result = Lookup<int (*)(float*)>("ZantrelGetPixelResidual")(&residual);
    Report("ZantrelGetPixelResidual", result, Float(residual));

    int count = kSentinel;
    result = Lookup<int (*)(int*)>("vksys_GetSmoothCount")(&count);
    Report("vksys_GetSmoothCount", result, std::to_string(count));

    static int padded[1024 * 1024];
    // One sentinel is enough, since this is the only element that is printed.
    padded[0] = kSentinel;
    result = Lookup<int (*)(const int*, int*)>("vksys_PadOutImage")(image, padded);
    Report("vksys_PadOutImage", result, std::to_string(padded[0]));

    int valid = kSentinel;
    result = Lookup<int (*)(int*)>("vksys_RecheckFiles")(&valid);
    Report("vksys_RecheckFiles", result, std::to_string(valid));

    result = Lookup<int (*)(int)>("ZantrelSetLogSeverity")(5);
    Report("ZantrelSetLogSeverity", result);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: vkzantrel_probe LIBRARY [command...]\n");
        return 2;
    }
    g_library = LoadLibraryA(argv[1]);
    if (g_library == nullptr) {
        std::fprintf(stderr, "cannot load %s: error %u\n", argv[1], static_cast<unsigned>(GetLastError()));
        return 3;
    }
    std::printf("tid %u\n", static_cast<unsigned>(GetCurrentThreadId()));
    for (int i = 2; i < argc; ++i) {
        const std::string command = argv[i];
        // The number is consumed together with its command. A "severity" at the very end has none,
        // falls through to the last branch and ends the run as an unknown command with code 2.
        if (command == "severity" && i + 1 < argc) {
            const int result = Lookup<int (*)(int)>("ZantrelSetLogSeverity")(std::atoi(argv[++i]));
            Report("ZantrelSetLogSeverity", result);
        } else if (command == "gates") {
            Gates();
        } else if (command == "init") {
            int count = -7;
            const int result = Lookup<int (*)(int, int, const char*, int*)>("ZantrelInit")(
                1024, 1024, "/nonexistent/instrument.cfg", &count);
            Report("ZantrelInit", result, std::to_string(count));
        } else if (command == "shutdown") {
            const int result = Lookup<int (*)()>("ZantrelShutdown")();
            Report("ZantrelShutdown", result);
        } else {
            std::fprintf(stderr, "unknown command %s\n", command.c_str());
            return 2;
        }
    }
    // Written out before the library is unloaded, so the lines reach a pipe even if unloading
    // crashes. Code 4 tells a failed unload apart from the other errors.
    std::fflush(stdout);
    return FreeLibrary(g_library) ? 0 : 4;
}
