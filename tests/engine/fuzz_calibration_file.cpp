// libFuzzer entry point for the engine's reader of its saved calibration (outside input):
// whatever the file holds, the reader refuses it or gives the configuration's orders with
// whole profiles, and what it gives, written again, reads back the same.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

#include "echelle/engine.h"
#include "reduction.h"

namespace {

// A broken condition ends in abort, which libFuzzer takes as a crash and saves the input for;
// unlike assert, this still works when NDEBUG is defined.
void Check(bool condition, const char* what) {
    if (!condition) {
        std::fprintf(stderr, "calibration reader contract broken: %s\n", what);
        std::abort();
    }
}

// The process id keeps fuzzing jobs that run side by side in one folder from overwriting each
// other's files.
std::string Scratch(const char* name) {
    const char* folder = std::getenv("TMPDIR");
    return std::string(folder != nullptr ? folder : "/tmp") + "/" + name + "-" + std::to_string(::getpid());
}

// Compares with == and no tolerance, so a value that loses digits on its way through the file
// counts as a difference; so does a NaN, which never equals itself.
bool Same(const echelle::MeasuredProfile& a, const echelle::MeasuredProfile& b) {
    return a.reach == b.reach && a.columns == b.columns && a.share == b.share && a.noise == b.noise &&
           a.centre == b.centre && a.width == b.width;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::string input = Scratch("zantrel-engine-calibration-fuzz");
    static const std::string again = input + "-again";
    if (std::FILE* f = std::fopen(input.c_str(), "wb")) {
        // An empty input still truncates the file, so the reader meets an empty file and not the
        // previous input.
        if (size > 0) std::fwrite(data, 1, size, f);
        std::fclose(f);
    }
    const instrument::ModelParameters model;
    echelle::Calibration calibration;
    std::vector<echelle::MeasuredProfile> profiles;
    // A refusal is a correct answer and ends the run; the checks below bind the reader only once
    // it has accepted the file.
    if (!echelle::ReadCalibrationFile(input, model, &calibration, &profiles)) return 0;
    Check(calibration.orders.size() == static_cast<size_t>(model.order_count), "the configuration's orders");
    Check(profiles.size() == calibration.orders.size(), "a profile place per order");
    for (const echelle::MeasuredProfile& p : profiles) {
        if (!p.Measured()) continue;
        // The bins cover the reach on both sides, four to each unit: a reach of 10.5 needs 2 *
        // 10.5 * 4 = 84 shares and as many noise values.
        Check(p.noise.size() == p.share.size() && p.share.size() == static_cast<size_t>(2.0 * p.reach * 4),
              "whole profiles");
    }
    Check(echelle::WriteCalibrationFile(again, calibration, &profiles), "written again");
    echelle::Calibration read;
    std::vector<echelle::MeasuredProfile> read_profiles;
    Check(echelle::ReadCalibrationFile(again, model, &read, &read_profiles), "read back");
    Check(read.orders.size() == calibration.orders.size() && read_profiles.size() == profiles.size(), "same size");
    for (size_t k = 0; k < read.orders.size(); ++k) {
        const echelle::OrderSolution& a = calibration.orders[k];
        const echelle::OrderSolution& b = read.orders[k];
        Check(std::memcmp(a.wave, b.wave, sizeof(a.wave)) == 0 && std::memcmp(a.trace, b.trace, sizeof(a.trace)) == 0 &&
                  a.profile_sigma == b.profile_sigma && a.lines == b.lines && a.rms_pixels == b.rms_pixels,
              "the same orders");
        Check(Same(profiles[k], read_profiles[k]), "the same profiles");
    }
    return 0;
}
