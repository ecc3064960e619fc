/*
 * Shifts an image to make up for the difference between its temperature and the calibrated one,
 * and pads images to a square of fixed side. AdjustImageForTemperature turns the difference into
 * whole column and row shifts, then runs ShiftColumns and ShiftRows on the image in place. Images
 * are row-major int arrays without gaps between rows, owned by the caller.
 */
#include "calibration/image.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <new>

#include "camera/result_codes.h"

namespace zantrel::calibration {

namespace {

size_t Pixels(int width, int height) { return static_cast<size_t>(width) * static_cast<size_t>(height); }

// Half away from zero in double precision, then toward zero; values past the int range are
// clamped (any shift that large moves everything out of the image).
bool RoundShift(float value, int& shift) {
    if (std::isnan(value)) return false;
    double v = static_cast<double>(value);
    // 2.5 becomes 3.0 and gives 3; -2.4 becomes -2.9 and gives -2.
    v = v >= 0.0 ? v + 0.5 : v - 0.5;
    constexpr double kLimit = static_cast<double>(std::numeric_limits<int>::max());
    if (v >= kLimit) {
        shift = std::numeric_limits<int>::max();
    } else if (v <= -kLimit) {
        shift = -std::numeric_limits<int>::max();
    } else {
        shift = static_cast<int>(v);
    }
    return true;
}

// Exactly 0 and 60 are outside, and so is a NaN.
bool InOpenRange(float t) { return t > 0.0f && t < 60.0f; }

}  // namespace

// Both passes also work in place (in == out): rows are moved with memmove, and cleared or
// filled only after their content has moved.
void ShiftColumns(const int* in, int* out, int width, int height, int shift) {
    // A positive shift moves content left: with width 5 and shift 2, the row 1 2 3 4 5 becomes 3 4
    // 5 0 0, and with shift -2 it becomes 0 0 1 2 3.
    const size_t w = static_cast<size_t>(width);
    const size_t s = static_cast<size_t>(shift < 0 ? -static_cast<int64_t>(shift) : shift);
    // Besides clearing the image, this return keeps w - s below from wrapping around, as both are
    // unsigned.
    if (s >= w) {
        std::memset(out, 0, Pixels(width, height) * sizeof(int));
        return;
    }
    if (s == 0) {
        if (in != out) std::memcpy(out, in, Pixels(width, height) * sizeof(int));
        return;
    }
    const size_t kept = w - s;
    for (size_t r = 0; r < static_cast<size_t>(height); ++r) {
        const int* src = in + r * w;
        int* dst = out + r * w;
        if (shift > 0) {
            std::memmove(dst, src + s, kept * sizeof(int));
            std::memset(dst + kept, 0, s * sizeof(int));
        } else {
            std::memmove(dst + s, src, kept * sizeof(int));
            std::memset(dst, 0, s * sizeof(int));
        }
    }
}

// A positive shift moves content up, and the vacated rows receive fillRow. fillRow must lie
// outside out, because the move would overwrite it before it is used.
void ShiftRows(const int* in, int* out, const int* fillRow, int width, int height, int shift) {
    const size_t w = static_cast<size_t>(width);
    const size_t h = static_cast<size_t>(height);
    const size_t t = static_cast<size_t>(shift < 0 ? -static_cast<int64_t>(shift) : shift);
    auto fill = [&](size_t first, size_t count) {
        for (size_t r = first; r < first + count; ++r) std::memcpy(out + r * w, fillRow, w * sizeof(int));
    };
    if (t >= h) {
        fill(0, h);
        return;
    }
    const size_t kept = h - t;
    if (shift > 0) {
        std::memmove(out, in + t * w, kept * w * sizeof(int));
        fill(kept, t);
    } else if (shift < 0) {
        std::memmove(out + t * w, in, kept * w * sizeof(int));
        fill(0, t);
    } else if (in != out) {
        std::memcpy(out, in, h * w * sizeof(int));
    }
}

int AdjustImageForTemperature(const TTemperatureCalibration& record, int* image, float temperature,
                              int* horizontalShift, int* verticalShift) {
    int scratchH = 0, scratchV = 0;
    int& outH = horizontalShift != nullptr ? *horizontalShift : scratchH;
    int& outV = verticalShift != nullptr ? *verticalShift : scratchV;
    outH = 0;
    outV = 0;

    if (record.Valid == 0) return codes::kNoTemperatureCalibration;
    if (temperature == kNoCalibrationTemperature) return codes::kNoTemperatureCalibration;
    if (record.CalibratedTemperature == kNoCalibrationTemperature) return codes::kNoTemperatureCalibration;
    const float d = record.CalibratedTemperature - temperature;
    // This test comes before the range check, so 60.2 against 60.0 reports an unchanged
    // temperature, not a missing calibration.
    if (std::fabs(d) < 0.5f) return codes::kTemperatureUnchanged;
    if (!InOpenRange(temperature) || !InOpenRange(record.CalibratedTemperature)) {
        return codes::kNoTemperatureCalibration;
    }
    int h = 0, v = 0;
    // With 25 calibrated, 23 measured, 1.5 columns per degree and an adjustment of 0.2, x is 2 *
    // 1.5 + 0.2 = 3.2, which rounds to a shift of 3 to the left.
    const float x = d * record.XChangePerDegree + record.XAdjustment;
    const float y = d * record.YChangePerDegree + record.YAdjustment;
    if (!RoundShift(x, h) || !RoundShift(y, v)) return codes::kNoTemperatureCalibration;
    // Nothing to move is a success before the image is looked at, so even a null image passes
    // here.
    if (h == 0 && v == 0) return codes::kSuccess;

    const int width = record.Width;
    const int height = record.Height;
    if (image == nullptr || width < kFillPatchLength || height < 4) return codes::kError;

    // The fill row comes from the image as it came in; both passes then shift the image
    // in place.  The result equals shifting through separate work images, without their
    // 2 x Width x Height of fresh memory per call.
    const size_t w = static_cast<size_t>(width);
    std::unique_ptr<int[]> fillRow(new (std::nothrow) int[w]);
    if (!fillRow) return codes::kError;
    // The patch is the end of the fourth row. The checks above for height 4 and for the patch
    // length keep it inside that row.
    const int* patch = image + 4 * w - kFillPatchLength;
    for (size_t i = 0; i < w; ++i) fillRow[i] = patch[i % kFillPatchLength];

    // Columns go first: in the other order the freshly filled rows would be shifted as well and
    // get zeros at one edge.
    ShiftColumns(image, image, width, height, h);
    ShiftRows(image, image, fillRow.get(), width, height, v);
    // The shifts are reported only once the image has moved; on the earlier returns they stay 0.
    outH = h;
    outV = v;
    return codes::kSuccess;
}

int PadImageTo1024(int width, int height, const int* image, int* padded) {
    constexpr size_t kSide = kPaddedSide;
    constexpr size_t kPixels = kSide * kSide;
    if (image == nullptr || padded == nullptr || width <= 0 || height <= 0) return codes::kError;
    // Compares the pixel count, not the sides, so a 512 x 2048 image is copied unchanged before
    // the side limits apply.
    if (Pixels(width, height) == kPixels) {
        std::memcpy(padded, image, kPixels * sizeof(int));
        return codes::kSuccess;
    }
    // A row narrower than half the side has too few pixels to fill the gap: 2 * w - kSide would
    // fall below zero.
    if (width < kPaddedSide / 2 || height > kPaddedSide) return codes::kError;

    const size_t w = static_cast<size_t>(width);
    const size_t h = static_cast<size_t>(height);
    const size_t copied = w < kSide ? w : kSide;
    for (size_t r = 0; r < h; ++r) {
        const int* src = image + r * w;
        int* dst = padded + r * kSide;
        std::memcpy(dst, src, copied * sizeof(int));
        // Columns from width on: input pixel (r, c + width - 1024), the row's last
        // 1024 - width pixels in order.
        if (w < kSide) std::memcpy(dst + w, src + (2 * w - kSide), (kSide - w) * sizeof(int));
    }
    // Repeats the last row after it has been padded, so the added rows are full width too.
    for (size_t r = h; r < kSide; ++r) std::memcpy(padded + r * kSide, padded + (h - 1) * kSide, kSide * sizeof(int));
    return codes::kSuccess;
}

int PadImageTo1024(const TTemperatureCalibration& record, const int* image, int* padded) {
    return PadImageTo1024(record.Width, record.Height, image, padded);
}

}  // namespace zantrel::calibration
