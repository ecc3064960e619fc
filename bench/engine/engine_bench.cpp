// Engine time for one 1024 x 1024 frame: order extraction, spectrum generation, and both,
// against a plain copy of the frame measured in the same run.  Also the calibration from a
// lamp frame and the rendering of a frame.  Prints milliseconds per call and ratios.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "echelle/engine.h"
#include "instrument/folder.h"
#include "instrument/model.h"

namespace {

template <typename F>
double MillisecondsPerCall(F&& f, int repeats) {
    double best = 1e300;
    for (int round = 0; round < 5; ++round) {
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < repeats; ++i) f();
        const auto stop = std::chrono::steady_clock::now();
        best = std::min(best, std::chrono::duration<double, std::milli>(stop - start).count() / repeats);
    }
    return best;
}

}  // namespace

int main() {
    const std::filesystem::path folder =
        std::filesystem::temp_directory_path() / ("zantrel-engine-bench-" + std::to_string(std::rand()));
    std::string error;
    if (!instrument::WriteSampleFolder(folder.string(), {}, {}, &error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    echelle::Engine engine;
    int count = 0;
    const std::string config = (folder / instrument::kConfigurationName).string();
    if (engine.Init(1024, 1024, config.c_str(), &count) != ZANTREL_ENGINE_SUCCESS) return 1;

    const instrument::InstrumentModel model;
    std::vector<int32_t> star(instrument::kDetectorPixels);
    std::vector<int32_t> lamp(instrument::kDetectorPixels);
    std::vector<int32_t> copy(instrument::kDetectorPixels);
    instrument::RenderFrame(model, {}, instrument::Source::kStar, 20.0, {}, 1, star.data());
    instrument::RenderFrame(model, {}, instrument::Source::kLamp, 20.0, {}, 1, lamp.data());
    std::vector<echelle::SpectrumRecord> orders(static_cast<size_t>(count));
    std::vector<echelle::SpectrumRecord> spectrum(static_cast<size_t>(count));
    int extracted = 0;
    int points = 0;
    double values[4];
    int entries[echelle::kEntries * echelle::kEntryFields];
    int lines = 0;
    volatile int sink = 0;

    const double t_copy = MillisecondsPerCall([&] {
        std::memcpy(copy.data(), star.data(), copy.size() * sizeof(int32_t));
        sink = sink + copy[12345];
    }, 50);
    const double t_extract = MillisecondsPerCall([&] { engine.ExtractOrders(star.data(), orders.data(), &extracted); }, 50);
    const double t_generate = MillisecondsPerCall([&] {
        engine.GenerateSpectrum(extracted, orders.data(), spectrum.data(), &points, values, 0);
    }, 50);
    const double t_frame = MillisecondsPerCall([&] {
        engine.ExtractOrders(star.data(), orders.data(), &extracted);
        engine.GenerateSpectrum(extracted, orders.data(), spectrum.data(), &points, values, 1);
    }, 50);
    const double t_render = MillisecondsPerCall([&] {
        instrument::RenderFrame(model, {}, instrument::Source::kStar, 20.0, {}, 2, copy.data());
    }, 10);
    const double t_calibrate = MillisecondsPerCall([&] { engine.Calibrate("", 0, lamp.data(), entries, &lines); }, 3);

    std::printf("engine, one 1024 x 1024 frame (%d orders, %d points, %d merged)\n", count / 1024, extracted, points);
    std::printf("  baseline: copy of the frame        %8.3f ms\n", t_copy);
    std::printf("  order extraction                   %8.3f ms  %6.2f x copy\n", t_extract, t_extract / t_copy);
    std::printf("  spectrum generation                %8.3f ms  %6.2f x copy\n", t_generate, t_generate / t_copy);
    std::printf("  extraction + generation            %8.3f ms  %6.2f x copy  (target < 10 ms)\n", t_frame,
                t_frame / t_copy);
    std::printf("  calibration from a lamp frame      %8.3f ms  %6.2f x copy\n", t_calibrate, t_calibrate / t_copy);
    std::printf("  rendering a frame (cached light)   %8.3f ms  %6.2f x copy\n", t_render, t_render / t_copy);
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
    return 0;
}
