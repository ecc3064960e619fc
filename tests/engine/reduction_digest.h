// One reduction's results as digests, to compare builds of the engine: the calibration
// entries of a lamp frame, then per science frame the order records, the flux, variance and
// drift that extraction measured, and the merged spectrum without and with blaze correction.
// The 32-bit and the 64-bit build must give the same digests for the same frames, bit for bit.
// No gtest in here: the 32-bit tree's zantrel_engine_digest runs it as well.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "echelle/engine.h"
#include "test_support/digest.h"

namespace engine_digest {

using Frame = std::vector<int32_t>;

using test_support::Fnv1a;
using test_support::kFnv1aStart;

template <typename T>
uint64_t FnvOf(uint64_t hash, const std::vector<T>& values) {
    return values.empty() ? hash : Fnv1a(hash, values.data(), values.size() * sizeof(T));
}

inline std::string Line(const std::string& what, uint64_t digest) {
    char hex[17];
    std::snprintf(hex, sizeof(hex), "%016llx", static_cast<unsigned long long>(digest));
    return what + " " + hex;
}

// Lines "<what> <digest>": the engine initialised with the configuration, calibrated on the
// lamp frame, then each frame extracted and merged.  Empty when Init fails.
inline std::vector<std::string> Reduce(const std::string& configuration, const Frame& lamp,
                                       const std::vector<Frame>& frames) {
    echelle::Engine engine;
    int count = 0;
    const int init = engine.Init(ZANTREL_ENGINE_WIDTH, ZANTREL_ENGINE_HEIGHT, configuration.c_str(), &count);
    if (init != ZANTREL_ENGINE_SUCCESS || count <= 0) return {};
    std::vector<std::string> lines;
    int32_t entries[echelle::kEntries * echelle::kEntryFields];
    std::memset(entries, 0, sizeof(entries));
    int value = 0;
    const int calibrated = engine.Calibrate("lamp", 0, lamp.data(), entries, &value);
    uint64_t h = Fnv1a(kFnv1aStart, &calibrated, sizeof(calibrated));
    h = Fnv1a(h, entries, sizeof(entries));
    lines.push_back(Line("calibration", Fnv1a(h, &value, sizeof(value))));
    for (size_t i = 0; i < frames.size(); ++i) {
        const std::string name = "frame " + std::to_string(i);
        std::vector<echelle::SpectrumRecord> orders(static_cast<size_t>(count));
        int extracted = 0;
        echelle::ExtractionDetail detail;
        const int rc = engine.ExtractOrders(frames[i].data(), orders.data(), &extracted, &detail);
        h = Fnv1a(kFnv1aStart, &rc, sizeof(rc));
        h = FnvOf(h, orders);
        lines.push_back(Line(name + " orders", Fnv1a(h, &extracted, sizeof(extracted))));
        h = FnvOf(FnvOf(FnvOf(kFnv1aStart, detail.flux), detail.variance), detail.valid);
        const double drift[2] = {detail.dx, detail.dy};
        const int counts[3] = {detail.rejected_pixels, detail.masked_columns, detail.passes};
        h = Fnv1a(Fnv1a(h, drift, sizeof(drift)), counts, sizeof(counts));
        lines.push_back(Line(name + " flux", h));
        for (int flag = 0; flag <= 1; ++flag) {
            std::vector<echelle::SpectrumRecord> spectrum(static_cast<size_t>(count));
            int points = 0;
            double values[4] = {0, 0, 0, 0};
            const int generated =
                engine.GenerateSpectrum(extracted, orders.data(), spectrum.data(), &points, values, flag);
            h = Fnv1a(kFnv1aStart, &generated, sizeof(generated));
            h = Fnv1a(h, &points, sizeof(points));
            if (points > 0) h = Fnv1a(h, spectrum.data(), static_cast<size_t>(points) * sizeof(spectrum[0]));
            lines.push_back(Line(name + " spectrum flag " + std::to_string(flag), Fnv1a(h, values, sizeof(values))));
        }
    }
    engine.Shutdown();
    return lines;
}

// Frames as raw files of 32-bit pixels in this machine's byte order.
inline bool WriteFrame(const std::string& path, const Frame& frame) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(frame.data()),
              static_cast<std::streamsize>(frame.size() * sizeof(int32_t)));
    return static_cast<bool>(out);
}
inline bool ReadFrame(const std::string& path, Frame* frame) {
    frame->assign(static_cast<size_t>(ZANTREL_ENGINE_WIDTH) * ZANTREL_ENGINE_HEIGHT, 0);
    std::ifstream in(path, std::ios::binary);
    in.read(reinterpret_cast<char*>(frame->data()), static_cast<std::streamsize>(frame->size() * sizeof(int32_t)));
    return in.gcount() == static_cast<std::streamsize>(frame->size() * sizeof(int32_t)) && in.peek() == EOF;
}

}  // namespace engine_digest
