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

// The time of one call: the best of five rounds of calls (what the engine takes when it has
// the processor), and the median of the single calls of all rounds (what it takes on the
// machine as it is, shared with other work).
struct CallTime {
    double best = 0.0;
    double median = 0.0;
};

template <typename F>
CallTime MillisecondsPerCall(F&& f, int repeats) {
    CallTime t;
    t.best = 1e300;
    std::vector<double> calls;
    for (int round = 0; round < 5; ++round) {
        const auto start = std::chrono::steady_clock::now();
        auto previous = start;
        for (int i = 0; i < repeats; ++i) {
            f();
            const auto now = std::chrono::steady_clock::now();
            calls.push_back(std::chrono::duration<double, std::milli>(now - previous).count());
            previous = now;
        }
        t.best = std::min(t.best, std::chrono::duration<double, std::milli>(previous - start).count() / repeats);
    }
    std::nth_element(calls.begin(), calls.begin() + static_cast<std::ptrdiff_t>(calls.size() / 2), calls.end());
    t.median = calls[calls.size() / 2];
    return t;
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

    const CallTime t_copy = MillisecondsPerCall(
        [&] {
            std::memcpy(copy.data(), star.data(), copy.size() * sizeof(int32_t));
            sink = sink + copy[12345];
        },
        50);
    const CallTime t_extract =
        MillisecondsPerCall([&] { engine.ExtractOrders(star.data(), orders.data(), &extracted); }, 30);
    const CallTime t_generate = MillisecondsPerCall(
        [&] { engine.GenerateSpectrum(extracted, orders.data(), spectrum.data(), &points, values, 1); }, 30);
    const CallTime t_frame = MillisecondsPerCall(
        [&] {
            engine.ExtractOrders(star.data(), orders.data(), &extracted);
            engine.GenerateSpectrum(extracted, orders.data(), spectrum.data(), &points, values, 1);
        },
        30);
    const CallTime t_calibrate = MillisecondsPerCall([&] { engine.Calibrate("", 0, lamp.data(), entries, &lines); }, 2);

    echelle::ExtractionDetail detail;
    engine.ExtractOrders(star.data(), orders.data(), &extracted, &detail);
    std::printf("engine (%d-bit build), one 1024 x 1024 frame (%d orders, %d points, %d merged)\n",
                static_cast<int>(8 * sizeof(void*)), count / 1024, extracted, points);
    std::printf("  frame offset from the calibration  %+.3f columns, %+.3f rows (%d pass(es)), %d pixels rejected\n",
                detail.dx, detail.dy, detail.passes, detail.rejected_pixels);
    std::printf("  (best of five rounds; in brackets the median single call)\n");
    std::printf("  baseline: copy of the frame        %8.3f ms (%.3f)\n", t_copy.best, t_copy.median);
    std::printf("  order extraction                   %8.3f ms (%.3f)  %6.2f x copy\n", t_extract.best,
                t_extract.median, t_extract.best / t_copy.best);
    std::printf("  spectrum generation                %8.3f ms (%.3f)  %6.2f x copy\n", t_generate.best,
                t_generate.median, t_generate.best / t_copy.best);
    std::printf("  extraction + generation            %8.3f ms (%.3f)  %6.2f x copy  target <= 5 ms: %s\n",
                t_frame.best, t_frame.median, t_frame.best / t_copy.best, Verdict(t_frame.best <= 5.0));
    std::printf("  calibration from a lamp frame      %8.3f ms (%.3f)  %6.2f x copy  target <= 100 ms: %s\n",
                t_calibrate.best, t_calibrate.median, t_calibrate.best / t_copy.best,
                Verdict(t_calibrate.best <= 100.0));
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
