// Engine time for one 1024 x 1024 frame (order extraction, spectrum generation, both),
// against a plain copy of the frame measured in the same run, and the calibration from a
// lamp frame; then the accuracy figures of the engine's case table (robustness_cases.h) on
// perturbed frames.  Every figure with its target and "met" or "missed".  The 32-bit tree
// builds it too: the times that count are those of the 32-bit server build.
//   zantrel_engine_bench [--timing-only | --frames N]
// --frames N: only N frames' extraction and spectrum and their digest (to run under a profiler).
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "echelle/engine.h"
#include "instrument/folder.h"
#include "instrument/model.h"
#include "reduction_digest.h"
#include "robustness_cases.h"

namespace {

// The time of one call: the best of five rounds of calls (what the engine takes when it has
// the processor), and the median of the single calls of all rounds (what it takes on the
// machine as it is, shared with other work).
struct CallTime {
    // This is the mean call time of the quickest round, not the time of a single call, so it can't
    // be lower than fastest, apart from rounding.
    double best = 0.0;
    double median = 0.0;
    double fastest = 0.0;  // the fastest single call
};

// Runs f 5 x repeats times. repeats must be at least 1: it divides each round's total, and with no
// calls recorded there would be no median or minimum to read. f is called for its side effects, so
// whatever it writes is left as the last call made it.
template <typename F>
CallTime MillisecondsPerCall(F&& f, int repeats) {
    CallTime t;
    // Larger than any real round, so the first round always replaces it.
    t.best = 1e300;
    std::vector<double> calls;
    for (int round = 0; round < 5; ++round) {
        const auto start = std::chrono::steady_clock::now();
        // The end of one call is the start of the next, so one clock reading per call serves both.
        // The push_back below therefore falls into the following call's time, or outside the round
        // after the last call.
        auto previous = start;
        for (int i = 0; i < repeats; ++i) {
            f();
            const auto now = std::chrono::steady_clock::now();
            calls.push_back(std::chrono::duration<double, std::milli>(now - previous).count());
            previous = now;
        }
        // With two calls of 3 ms and 5 ms in a round, the round counts as 8 / 2 = 4 ms, and the
        // lowest such mean of the five rounds is kept.
        t.best = std::min(t.best, std::chrono::duration<double, std::milli>(previous - start).count() / repeats);
    }
    // Only the middle element has to be in its sorted place, so a full sort isn't needed. For 150
    // calls that is index 75, the upper of the two middle values. The calls lose their time order
    // here.
    std::nth_element(calls.begin(), calls.begin() + static_cast<std::ptrdiff_t>(calls.size() / 2), calls.end());
    t.median = calls[calls.size() / 2];
    t.fastest = *std::min_element(calls.begin(), calls.end());
    return t;
}

const char* Verdict(bool met) { return met ? "met" : "missed"; }
}  // namespace

// Returns 1 only when a session can't be set up or the first calibration fails. Missed targets are
// printed but leave the exit status at 0.
int main(int argc, char** argv) {
    const bool timing_only = argc > 1 && std::strcmp(argv[1], "--timing-only") == 0;
    // A count that is zero, negative or not a number leaves frames at or below 0, and the full
    // benchmark runs.
    const int frames = argc > 2 && std::strcmp(argv[1], "--frames") == 0 ? std::atoi(argv[2]) : 0;
    const instrument::InstrumentModel model;
    engine_cases::Session session(engine_cases::Design());
    if (!session.ok) return 1;
    const int count = session.count;
    const engine_cases::Frame lamp = engine_cases::Lamp(model, 1);
    // This has to come before the timings: the extractions below are meant to run with a
    // calibration measured from a lamp frame, and the nominal session further down is the contrast
    // to it.
    if (session.Calibrate(lamp) != ZANTREL_ENGINE_SUCCESS) {
        std::fprintf(stderr, "calibration failed\n");
        return 1;
    }
    std::vector<int32_t> star(instrument::kDetectorPixels);
    std::vector<int32_t> copy(instrument::kDetectorPixels);
    instrument::RenderFrame(model, {}, instrument::Source::kStar, 20.0, {}, 1, star.data());
    std::vector<echelle::SpectrumRecord> orders(static_cast<size_t>(count));
    std::vector<echelle::SpectrumRecord> spectrum(static_cast<size_t>(count));
    // Written by ExtractOrders and handed to GenerateSpectrum, so an extraction must come before
    // any spectrum generation.
    int extracted = 0;
    int points = 0;
    double values[4];
    int entries[echelle::kEntries * echelle::kEntryFields];
    int lines = 0;
    // Volatile, so that the copied pixel added to it counts as used and the optimiser has no
    // ground to drop the copy as dead work.
    volatile int sink = 0;
    echelle::Engine& engine = session.engine;
    if (frames > 0) {
        // The count is split over the five rounds and rounded up: 7 frames give (7 + 4) / 5 = 2
        // per round, so 10 are run.
        const CallTime t = MillisecondsPerCall(
            [&] {
                engine.ExtractOrders(star.data(), orders.data(), &extracted);
                engine.GenerateSpectrum(extracted, orders.data(), spectrum.data(), &points, values, 1);
            },
            (frames + 4) / 5);
        uint64_t digest =
            engine_digest::Fnv1a(engine_digest::kFnv1aStart, orders.data(), orders.size() * sizeof(orders[0]));
        // Only the points the last call reported are hashed, while the order records above are
        // hashed over the whole buffer.
        digest = engine_digest::Fnv1a(digest, spectrum.data(), static_cast<size_t>(points) * sizeof(spectrum[0]));
        std::printf("%d-bit: frame %.3f ms best, %.3f ms median, %.3f ms fastest; digest %016llx\n",
                    static_cast<int>(8 * sizeof(void*)), t.best, t.median, t.fastest,
                    static_cast<unsigned long long>(digest));
        return 0;
    }

    // The best time of this copy is the divisor of every "x copy" figure printed below, which
    // makes the ratios easier to compare between machines than milliseconds.
    const CallTime t_copy = MillisecondsPerCall(
        [&] {
            std::memcpy(copy.data(), star.data(), copy.size() * sizeof(int32_t));
            sink = sink + copy[12345];
        },
        50);
    const CallTime t_extract =
        MillisecondsPerCall([&] { engine.ExtractOrders(star.data(), orders.data(), &extracted); }, 30);
    // Works on the records and the count that the extraction timing just above left behind, so the
    // two can't be swapped.
    const CallTime t_generate = MillisecondsPerCall(
        [&] { engine.GenerateSpectrum(extracted, orders.data(), spectrum.data(), &points, values, 1); }, 30);
    const CallTime t_frame = MillisecondsPerCall(
        [&] {
            engine.ExtractOrders(star.data(), orders.data(), &extracted);
            engine.GenerateSpectrum(extracted, orders.data(), spectrum.data(), &points, values, 1);
        },
        30);
    // Two calls a round, ten in all. The entries and line count of the last one go into the
    // calibration digest.
    const CallTime t_calibrate = MillisecondsPerCall([&] { engine.Calibrate("", 0, lamp.data(), entries, &lines); }, 2);
    // The same frame after ZantrelInit alone: the nominal calibration knows no measured profile.
    engine_cases::Session nominal(instrument::InstrumentConfiguration{});
    if (!nominal.ok) return 1;
    // Writes into the same buffers as the calibrated engine, so from here they hold the nominal
    // results.
    const CallTime t_nominal = MillisecondsPerCall(
        [&] {
            nominal.engine.ExtractOrders(star.data(), orders.data(), &extracted);
            nominal.engine.GenerateSpectrum(extracted, orders.data(), spectrum.data(), &points, values, 1);
        },
        30);

    echelle::ExtractionDetail detail;
    // Extracts again with the calibrated engine, which replaces the nominal records before
    // anything is hashed. The detail is requested only here, so the timed calls don't include it.
    engine.ExtractOrders(star.data(), orders.data(), &extracted, &detail);
    // The results of the timed frame, from both calls and both spectrum flags.
    uint64_t digest =
        engine_digest::Fnv1a(engine_digest::kFnv1aStart, orders.data(), orders.size() * sizeof(orders[0]));
    digest = engine_digest::Fnv1a(digest, &extracted, sizeof(extracted));
    for (int flag = 0; flag <= 1; ++flag) {
        // Cleared for each flag, so that a value the call doesn't write can't carry over from an
        // earlier call into the digest.
        std::memset(values, 0, sizeof(values));
        engine.GenerateSpectrum(extracted, orders.data(), spectrum.data(), &points, values, flag);
        digest = engine_digest::Fnv1a(digest, spectrum.data(), static_cast<size_t>(points) * sizeof(spectrum[0]));
        digest = engine_digest::Fnv1a(digest, &points, sizeof(points));
        digest = engine_digest::Fnv1a(digest, values, sizeof(values));
    }
    // Each order takes 1024 records, hence the division. The merged count is that of the last
    // call, with flag 1.
    std::printf("engine (%d-bit build), one 1024 x 1024 frame (%d orders, %d points, %d merged)\n",
                static_cast<int>(8 * sizeof(void*)), count / 1024, extracted, points);
    // Kept apart from the records' digest, so a difference between two runs shows which stage it
    // belongs to. The raw bytes of the doubles are hashed, so even a change in the last bit shows.
    uint64_t detail_digest =
        engine_digest::Fnv1a(engine_digest::kFnv1aStart, detail.flux.data(), detail.flux.size() * sizeof(double));
    detail_digest =
        engine_digest::Fnv1a(detail_digest, detail.variance.data(), detail.variance.size() * sizeof(double));
    uint64_t calibration_digest = engine_digest::Fnv1a(engine_digest::kFnv1aStart, entries, sizeof(entries));
    calibration_digest = engine_digest::Fnv1a(calibration_digest, &lines, sizeof(lines));
    std::printf("  digests: records and spectrum %016llx, flux and variance %016llx, calibration %016llx\n",
                static_cast<unsigned long long>(digest), static_cast<unsigned long long>(detail_digest),
                static_cast<unsigned long long>(calibration_digest));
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
    // The limit moves with the calibrated time of this run: at 4.0 ms for the calibrated frame, up
    // to 4.8 ms is met.
    std::printf("  the same, no measured profile      %8.3f ms (%.3f)  %6.2f x copy  target <= 1.2 x calibrated: %s\n",
                t_nominal.best, t_nominal.median, t_nominal.best / t_copy.best,
                Verdict(t_nominal.best <= 1.2 * t_frame.best));
    std::printf("  calibration from a lamp frame      %8.3f ms (%.3f)  %6.2f x copy  target <= 100 ms: %s\n",
                t_calibrate.best, t_calibrate.median, t_calibrate.best / t_copy.best,
                Verdict(t_calibrate.best <= 100.0));
    // Everything above, digests included, is printed in this mode too; only the accuracy table is
    // left out.
    if (timing_only) return 0;

    std::printf("engine accuracy on perturbed frames\n");
    int missed = 0;
    for (const auto& group : engine_cases::AllCases()) {
        // The second member is a function, so a group's cases are computed here, when its turn
        // comes, and its figures are printed before the next group starts.
        for (const engine_cases::Figure& f : group.second()) {
            std::printf("  %-68s %10.4f %-6s target %-6g %s%s%s\n", f.name.c_str(), f.value, f.unit.c_str(), f.target,
                        Verdict(f.met), f.note.empty() ? "" : "  ", f.note.c_str());
            missed += f.met ? 0 : 1;
        }
    }
    std::printf("  %d figure(s) missed\n", missed);
    return 0;
}
