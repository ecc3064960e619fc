// On a 1024 x 1024 image: the temperature adjustment (three full passes) and the padding of
// a 1000 x 1000 image, each against a plain copy of a 1024 x 1024 image into an existing
// buffer.  Prints the median times and their ratios to the copy; exits 1 when a ratio misses
// its target (adjustment 4x, padding 1.5x).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>
#include <vector>

#include "calibration/image.h"

using namespace zantrel::calibration;
using namespace zantrel::camera;

namespace {

using Clock = std::chrono::steady_clock;

template <typename F>
double Microseconds(F&& work) {
    const auto start = Clock::now();
    work();
    return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

double Median(std::vector<double> times) {
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

}  // namespace

int main() {
    constexpr int kSide = 1024;
    constexpr size_t kPixels = static_cast<size_t>(kSide) * kSide;
    constexpr int kRounds = 61;
    std::vector<int> image(kPixels), copy(kPixels), padded(kPixels);
    std::mt19937 random(7);
    for (int& p : image) p = static_cast<int>(random() & 0xFFFF);

    TTemperatureCalibration record;
    record.Width = kSide;
    record.Height = kSide;
    record.CalibratedTemperature = 20.0f;
    record.XChangePerDegree = 1.25f;  // 22 degrees: shifts of -3 columns and +2 rows
    record.YChangePerDegree = -1.0f;

    // Warm everything up once.
    std::memcpy(copy.data(), image.data(), kPixels * sizeof(int));
    int h = 0, v = 0;
    if (AdjustImageForTemperature(record, image.data(), 22.0f, &h, &v) != 20002 || h != -3 || v != 2) {
        std::fprintf(stderr, "adjustment did not shift (%d, %d)\n", h, v);
        return 2;
    }
    if (PadImageTo1024(1000, 1000, image.data(), padded.data()) != 20002) {
        std::fprintf(stderr, "padding refused\n");
        return 2;
    }

    // Interleaved rounds, so that all three see the same machine load.
    std::vector<double> copies, adjusts, pads;
    for (int i = 0; i < kRounds; ++i) {
        copies.push_back(Microseconds([&] { std::memcpy(copy.data(), image.data(), kPixels * sizeof(int)); }));
        adjusts.push_back(Microseconds([&] { AdjustImageForTemperature(record, image.data(), 22.0f, &h, &v); }));
        pads.push_back(Microseconds([&] { PadImageTo1024(1000, 1000, image.data(), padded.data()); }));
    }
    const double copyUs = Median(copies);
    const double adjustUs = Median(adjusts);
    const double padUs = Median(pads);

    const double adjustRatio = adjustUs / copyUs;
    const double padRatio = padUs / copyUs;
    std::printf("plain copy 1024x1024        %9.1f us\n", copyUs);
    std::printf("temperature adjustment      %9.1f us   ratio %.2f (target <= 4.00) %s\n", adjustUs, adjustRatio,
                adjustRatio <= 4.0 ? "ok" : "MISSED");
    std::printf("padding 1000x1000 to 1024^2 %9.1f us   ratio %.2f (target <= 1.50) %s\n", padUs, padRatio,
                padRatio <= 1.5 ? "ok" : "MISSED");
    return adjustRatio <= 4.0 && padRatio <= 1.5 ? 0 : 1;
}
