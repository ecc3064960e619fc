// Engine time for one 1024 x 1024 frame (order extraction, spectrum generation, both),
// against a plain copy of the frame measured in the same run, and the calibration from a
// lamp frame; then the accuracy figures of the engine's case table (robustness_cases.h) on
// perturbed frames.  Every figure with its target and "met" or "missed".  The 32-bit tree
// builds it too: the times that count are those of the 32-bit server build.
//   zantrel_engine_bench [--timing-only]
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
#include "robustness_cases.h"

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

const char* Verdict(bool met) { return met ? "met" : "missed"; }

}  // namespace

int main(int argc, char** argv) {
    const bool timing_only = argc > 1 && std::strcmp(argv[1], "--timing-only") == 0;
    const instrument::InstrumentModel model;
    engine_cases::Session session(engine_cases::Design());
    if (!session.ok) return 1;
    const int count = session.count;
    const engine_cases::Frame lamp = engine_cases::Lamp(model, 1);
    if (session.Calibrate(lamp) != ZANTREL_ENGINE_SUCCESS) {
        std::fprintf(stderr, "calibration failed\n");
        return 1;
    }
    std::vector<int32_t> star(instrument::kDetectorPixels);
    std::vector<int32_t> copy(instrument::kDetectorPixels);
    instrument::RenderFrame(model, {}, instrument::Source::kStar, 20.0, {}, 1, star.data());
    std::vector<echelle::SpectrumRecord> orders(static_cast<size_t>(count));
    std::vector<echelle::SpectrumRecord> spectrum(static_cast<size_t>(count));
    int extracted = 0;
    int points = 0;
    double values[4];
    int entries[echelle::kEntries * echelle::kEntryFields];
    int lines = 0;
    volatile int sink = 0;
    echelle::Engine& engine = session.engine;

    const double t_copy = MillisecondsPerCall([&] {
        std::memcpy(copy.data(), star.data(), copy.size() * sizeof(int32_t));
        sink = sink + copy[12345];
    }, 50);
    const double t_extract = MillisecondsPerCall([&] { engine.ExtractOrders(star.data(), orders.data(), &extracted); }, 30);
    const double t_generate = MillisecondsPerCall([&] {
        engine.GenerateSpectrum(extracted, orders.data(), spectrum.data(), &points, values, 1);
    }, 30);
    const double t_frame = MillisecondsPerCall([&] {
        engine.ExtractOrders(star.data(), orders.data(), &extracted);
        engine.GenerateSpectrum(extracted, orders.data(), spectrum.data(), &points, values, 1);
    }, 30);
    const double t_calibrate = MillisecondsPerCall([&] { engine.Calibrate("", 0, lamp.data(), entries, &lines); }, 2);

    echelle::ExtractionDetail detail;
    engine.ExtractOrders(star.data(), orders.data(), &extracted, &detail);
    std::printf("engine (%d-bit build), one 1024 x 1024 frame (%d orders, %d points, %d merged)\n",
                static_cast<int>(8 * sizeof(void*)), count / 1024, extracted, points);
    std::printf("  frame offset from the calibration  %+.3f columns, %+.3f rows (%d pass(es)), %d pixels rejected\n",
                detail.dx, detail.dy, detail.passes, detail.rejected_pixels);
    std::printf("  baseline: copy of the frame        %8.3f ms\n", t_copy);
    std::printf("  order extraction                   %8.3f ms  %6.2f x copy\n", t_extract, t_extract / t_copy);
    std::printf("  spectrum generation                %8.3f ms  %6.2f x copy\n", t_generate, t_generate / t_copy);
    std::printf("  extraction + generation            %8.3f ms  %6.2f x copy  target <= 5 ms: %s\n", t_frame,
                t_frame / t_copy, Verdict(t_frame <= 5.0));
    std::printf("  calibration from a lamp frame      %8.3f ms  %6.2f x copy  target <= 100 ms: %s\n", t_calibrate,
                t_calibrate / t_copy, Verdict(t_calibrate <= 100.0));
    if (timing_only) return 0;

    std::printf("engine accuracy on perturbed frames\n");
    int missed = 0;
    for (const auto& group : engine_cases::AllCases()) {
        for (const engine_cases::Figure& f : group.second()) {
            std::printf("  %-68s %10.4f %-6s target %-6g %s%s%s\n", f.name.c_str(), f.value, f.unit.c_str(), f.target,
                        Verdict(f.met), f.note.empty() ? "" : "  ", f.note.c_str());
            missed += f.met ? 0 : 1;
        }
    }
    std::printf("  %d figure(s) missed\n", missed);
    return 0;
}
