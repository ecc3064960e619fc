/*
 * Sets up one engine from the given configuration and times extraction, spectrum generation and
 * calibration on it in that order, since generation works on the records and count that the last
 * extraction run left in the shared buffers.
 */
#include "engine_part.h"

#include <algorithm>
#include <chrono>

#include "echelle/engine.h"

namespace {

// The fastest of 3 x repeats single runs, as the end-to-end benchmark times its parts.
template <typename F>
double BestMilliseconds(F&& f, int repeats) {
    double best = 1e300;
    for (int i = 0; i < 3 * repeats; ++i) {
        const auto start = std::chrono::steady_clock::now();
        f();
        best =
            std::min(best, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    }
    return best;
}

}  // namespace

EngineTimes MeasureEngine(const std::string& config, const std::vector<int32_t>& star, const std::vector<int32_t>& lamp,
                          int repeats) {
    EngineTimes times;
    echelle::Engine engine;
    int count = 0;
    // A failed Init returns the defaults, ok false and all times zero; on success count sizes both
    // record buffers.
    if (engine.Init(1024, 1024, config.c_str(), &count) != ZANTREL_ENGINE_SUCCESS) return times;
    std::vector<echelle::SpectrumRecord> orders(static_cast<size_t>(count));
    std::vector<echelle::SpectrumRecord> spectrum(static_cast<size_t>(count));
    int extracted = 0, points = 0, lines = 0;
    double values[16];
    int32_t entries[echelle::kEntries * echelle::kEntryFields];
    times.extract_ms = BestMilliseconds([&] { engine.ExtractOrders(star.data(), orders.data(), &extracted); }, repeats);
    times.generate_ms = BestMilliseconds(
        [&] { engine.GenerateSpectrum(extracted, orders.data(), spectrum.data(), &points, values, 0); }, repeats);
    // Half the repeats, but at least one: 20 gives 10 and so 30 runs, while 1 would halve to 0 and
    // still gives 3.
    times.calibrate_ms =
        BestMilliseconds([&] { engine.Calibrate("", 0, lamp.data(), entries, &lines); }, std::max(1, repeats / 2));
    times.ok = points > 0;
    engine.Shutdown();
    return times;
}
