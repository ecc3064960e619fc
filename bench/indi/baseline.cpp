// zantrel_indi_baseline <configuration file> <count> [<pause milliseconds>]: the work of one
// INDI exposure done in-process through the SDK, count times after two warm-up rounds: a
// frame from the camera, the internal temperature, the temperature shift,
// ZantrelGenerateSpectrum, with the pause between rounds that the INDI clients of the
// benchmark take between exposures.  Prints one line "RESULT <ms> <ms> ..." (the server's
// trace may come in between on standard output).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "vkmcd64d_acquisition.h"
#include "vkmcd_sim.h"
#include "vkzantrel.h"

int main(int argc, char** argv) {
    if (argc != 3 && argc != 4) {
        std::fprintf(stderr, "usage: zantrel_indi_baseline <configuration file> <count> [<pause milliseconds>]\n");
        return 2;
    }
    const int count = std::atoi(argv[2]);
    const int pause_ms = argc == 4 ? std::atoi(argv[3]) : 0;
    int elements = 0;
    const int init = ZantrelInit(1024, 1024, argv[1], &elements);
    if (init != ZANTREL_SUCCESS) {
        std::fprintf(stderr, "zantrel_indi_baseline: ZantrelInit returned %d\n", init);
        return 1;
    }
    std::vector<int> frame(1024 * 1024);
    std::vector<int> spectrum(static_cast<size_t>(elements) * ZANTREL_SPECTRUM_ENTRY_INTS);
    std::vector<double> times;
    for (int i = 0; i < count + 2; ++i) {
        if (i > 0 && pause_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms));
        const auto start = std::chrono::steady_clock::now();
        vksim_SetFrameSource(VKMCD_SIM_SOURCE_STAR);
        int code = SetExposureTime(0.0f);
        if (code == VKMCD_SUCCESS) code = SetAcquisitionMode(VKMCD_ACQUISITION_SINGLE);
        if (code == VKMCD_SUCCESS) code = StartAcquisition();
        if (code == VKMCD_SUCCESS) code = WaitForFrame();
        if (code == VKMCD_SUCCESS) code = GetFrameData(frame.data(), 1024 * 1024);
        StopAcquisition();
        float temperature = 999.0f;
        int h = 0, v = 0, points = 0;
        double values[4];
        if (code == VKMCD_SUCCESS) code = ZantrelGetInternalTemperature(&temperature);
        if (code == ZANTREL_SUCCESS) {
            code = ZantrelImageTemperatureAdjust(frame.data(), &temperature, &h, &v);
            if (code == ZANTREL_TEMPERATURE_UNCHANGED) code = ZANTREL_SUCCESS;
        }
        if (code == ZANTREL_SUCCESS) code = ZantrelGenerateSpectrum(frame.data(), spectrum.data(), &points, values);
        if (code != ZANTREL_SUCCESS) {
            std::fprintf(stderr, "zantrel_indi_baseline: round %d failed with %d\n", i, code);
            ZantrelShutdown();
            return 1;
        }
        if (i >= 2) {
            times.push_back(
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
        }
    }
    ZantrelShutdown();
    std::printf("RESULT");
    for (const double t : times) std::printf(" %.3f", t);
    std::printf("\n");
    return 0;
}
