// Shared pieces of the engine tests: a scratch instrument folder, rendered frames and the
// image temperature shift that the SDK applies before a frame reaches the engine.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <unistd.h>

#include "echelle/engine.h"
#include "instrument/folder.h"
#include "instrument/model.h"

namespace engine_test {

// A folder of its own per test, removed afterwards.
class ScratchFolder {
public:
    ScratchFolder() {
        static std::atomic<int> counter{0};
        const auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
        path_ = std::filesystem::temp_directory_path() / ("zantrel-engine-" + std::to_string(getpid()) + "-" +
                                                          std::to_string(stamp) + "-" + std::to_string(counter++));
        std::filesystem::create_directories(path_);
    }
    ~ScratchFolder() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;

    std::string Path() const { return path_.string(); }
    std::string File(const std::string& name) const { return (path_ / name).string(); }
    std::string InstrumentFile(const std::string& name) const { return (path_ / "Instrument" / name).string(); }

    // Lays out the sample folder with the given configuration; returns the configuration path.
    std::string Lay(const instrument::InstrumentConfiguration& configuration = {}) const {
        std::string error;
        EXPECT_TRUE(instrument::WriteSampleFolder(Path(), configuration, instrument::TemperatureModel{}, &error))
            << error;
        return File(instrument::kConfigurationName);
    }

private:
    std::filesystem::path path_;
};

inline std::vector<int32_t> Render(const instrument::InstrumentModel& model, instrument::Source source,
                                   double temperature = 20.0, uint32_t seed = 1,
                                   const instrument::RenderSettings& settings = {}) {
    std::vector<int32_t> frame(instrument::kDetectorPixels);
    instrument::RenderFrame(model, instrument::TemperatureModel{}, source, temperature, settings, seed, frame.data());
    return frame;
}

// The SDK's image temperature adjustment: whole-pixel shifts round(d * change + adjustment),
// d = calibrated - current, half away from zero; a positive shift moves the content towards
// lower column (row) numbers; uncovered columns become 0, uncovered rows copies of a row made
// of the 20 pixels that end the fourth row.
inline void AdjustForTemperature(std::vector<int32_t>& image, const instrument::TemperatureModel& model,
                                 float current) {
    const int w = instrument::kDetectorWidth;
    const int h = instrument::kDetectorHeight;
    const float d = static_cast<float>(model.calibrated_celsius) - current;
    auto round_half_away = [](float v) {
        const double x = static_cast<double>(v);
        return static_cast<int>(x >= 0 ? x + 0.5 : x - 0.5);
    };
    const int s =
        round_half_away(d * static_cast<float>(model.x_change_per_degree) + static_cast<float>(model.x_adjustment));
    const int t =
        round_half_away(d * static_cast<float>(model.y_change_per_degree) + static_cast<float>(model.y_adjustment));
    if (s == 0 && t == 0) return;
    std::vector<int32_t> fill(static_cast<size_t>(w));
    for (int i = 0; i < w; ++i) fill[static_cast<size_t>(i)] = image[static_cast<size_t>(4 * w - 20 + i % 20)];
    std::vector<int32_t> columns(image.size(), 0);
    for (int r = 0; r < h; ++r) {
        for (int c = 0; c < w; ++c) {
            const int from = c + s;
            if (from >= 0 && from < w)
                columns[static_cast<size_t>(r * w + c)] = image[static_cast<size_t>(r * w + from)];
        }
    }
    for (int r = 0; r < h; ++r) {
        const int from = r + t;
        for (int c = 0; c < w; ++c) {
            image[static_cast<size_t>(r * w + c)] =
                from >= 0 && from < h ? columns[static_cast<size_t>(from * w + c)] : fill[static_cast<size_t>(c)];
        }
    }
}

}  // namespace engine_test
