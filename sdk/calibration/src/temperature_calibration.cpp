#include "calibration/temperature_calibration.h"

#include <cstdio>
#include <cstring>

#include "camera/result_codes.h"
#include "platform/files.h"
#include "platform/path.h"
#include "text_io.h"

namespace zantrel::calibration {

using text_io::LineResult;

namespace {

constexpr size_t kLineRoom = 48;
constexpr int kTemperatureValueCount = 8;

// The next value line of the file, skipping "//" comment lines.  False at the end of the
// file or at a line longer than the room (which ends the reading the same way).
bool NextValue(std::FILE* f, float& value) {
    char line[kLineRoom + 1];
    for (;;) {
        if (text_io::ReadLine(f, line, kLineRoom) != LineResult::Line) return false;
        if (line[0] == '/' && line[1] == '/') continue;
        value = text_io::AsciiToFloat(line);
        return true;
    }
}

bool InChange(float v) { return v > -20.0f && v <= 20.0f; }

void SetTail(TTemperatureCalibration& r, bool peakWidth, bool residual) {
    if (peakWidth) r.CrossTalkPeakWidth = 7;
    if (residual) r.PixelResidual = 1.0f;
    r.SmoothCount = 0;
}

}  // namespace

void SetTemperatureCalibrationDefaults(TTemperatureCalibration& r) {
    r.CalibratedTemperature = kNoCalibrationTemperature;
    r.XChangePerDegree = 0.0f;
    r.YChangePerDegree = 0.0f;
    r.XAdjustment = 0.0f;
    r.YAdjustment = 0.0f;
    r.CrossTalkPeakWidth = 7;
    r.PixelResidual = 1.0f;
    r.SmoothCount = 0;
}

bool LoadTemperatureCalibration(TTemperatureCalibration& r) {
    std::FILE* f = platform::OpenRegularFile(r.FilePath.c_str(), "r+b");
    if (f == nullptr) {
        SetTemperatureCalibrationDefaults(r);
        return false;
    }
    struct Closer {
        std::FILE* f;
        ~Closer() { std::fclose(f); }
    } closer{f};

    float v = 0.0f;
    // Values 1 to 4 are stored as read; an out-of-range one fails the whole load.
    if (!NextValue(f, v)) return true;
    r.CalibratedTemperature = v;
    if (!((v > 0.0f && v <= 60.0f) || v == kNoCalibrationTemperature)) {
        SetTemperatureCalibrationDefaults(r);
        return false;
    }
    float* const changes[] = {&r.XChangePerDegree, &r.YChangePerDegree, &r.XAdjustment};
    for (float* field : changes) {
        if (!NextValue(f, v)) return true;
        *field = v;
        if (!InChange(v)) {
            SetTemperatureCalibrationDefaults(r);
            return false;
        }
    }
    // Value 5 is stored even when out of range; then the settings take their defaults.
    if (!NextValue(f, v)) return true;
    r.YAdjustment = v;
    if (!InChange(v)) {
        SetTail(r, true, true);
        return true;
    }
    if (!NextValue(f, v)) {
        SetTail(r, true, true);
        return true;
    }
    if (!(v > 0.0f && v <= 20.0f)) {
        SetTail(r, false, true);
        return true;
    }
    r.CrossTalkPeakWidth = static_cast<int32_t>(v);
    if (!NextValue(f, v) || !(v > 0.0f && v <= 60.0f)) {
        SetTail(r, false, true);
        return true;
    }
    r.PixelResidual = v;
    if (!NextValue(f, v) || !(v > -1.0f && v <= 30.0f)) {
        r.SmoothCount = 0;
        return true;
    }
    r.SmoothCount = static_cast<int32_t>(v);
    return true;
}

int SaveTemperatureCalibration(TTemperatureCalibration& r, float temperature) {
    if (temperature == r.CalibratedTemperature) return codes::kTemperatureUnchanged;
    r.CalibratedTemperature = temperature;
    // Range corrections; the tests are written so that a NaN counts as out of range.
    if (!(r.CalibratedTemperature >= 0.0f && r.CalibratedTemperature <= 60.0f)) {
        r.CalibratedTemperature = kNoCalibrationTemperature;
    }
    for (float* field : {&r.XChangePerDegree, &r.YChangePerDegree, &r.XAdjustment, &r.YAdjustment}) {
        if (!InChange(*field)) *field = 0.0f;
    }
    if (r.CrossTalkPeakWidth < 1 || r.CrossTalkPeakWidth > 20) r.CrossTalkPeakWidth = 7;
    if (!(r.PixelResidual >= 0.0f && r.PixelResidual <= 60.0f)) r.PixelResidual = 1.0f;
    if (r.SmoothCount < -1 || r.SmoothCount > 30) r.SmoothCount = 0;

    // An existing file only (never created), written over from its start: bytes beyond the
    // new text stay (the reader stops after eight values).  The new text and that tail go
    // into a new file that replaces the old one whole, so a failure keeps the old file.
    std::FILE* f = platform::OpenRegularFile(r.FilePath.c_str(), "r+b");
    if (f == nullptr) return codes::kError;
    std::fclose(f);
    const double values[] = {r.CalibratedTemperature, r.XChangePerDegree,
                             r.YChangePerDegree,      r.XAdjustment,
                             r.YAdjustment,           static_cast<double>(r.CrossTalkPeakWidth),
                             r.PixelResidual,         static_cast<double>(r.SmoothCount)};
    const std::string text = text_io::TemperatureLines(values, 8, true);
    // A save that did not reach the disk (a full disk) is no save either.
    return platform::WriteFileAtomically(r.FilePath.c_str(), text.data(), text.size(), true) ? codes::kSuccess
                                                                                             : codes::kError;
}

bool TemperatureFileComplete(const char* path) {
    std::FILE* f = platform::OpenRegularFile(path, "rb");
    if (f == nullptr) return false;
    int values = 0;
    bool cut = false;
    char line[kLineRoom + 1];
    while (values < kTemperatureValueCount && text_io::ReadLine(f, line, kLineRoom) == LineResult::Line) {
        if (text_io::LineWasCut(f)) {
            cut = true;
            break;
        }
        if (!(line[0] == '/' && line[1] == '/')) ++values;
    }
    std::fclose(f);
    return !cut && values >= kMinimumTemperatureValues;
}

bool TemperatureCalibrationPathFor(const char* configurationPath, char* out, size_t size) {
    if (out == nullptr || size == 0) return false;
    out[0] = '\0';
    if (configurationPath == nullptr) return false;
    const char* separator = platform::FindLastSeparator(configurationPath);
    if (separator == nullptr) return false;
    const size_t folder = static_cast<size_t>(separator - configurationPath);
    static constexpr char kTail[] = "Instrument";
    static constexpr char kFile[] = "CalTemperature.txt";
    // folder, separator, "Instrument", separator, file name, terminator
    const size_t needed = folder + 1 + (sizeof kTail - 1) + 1 + (sizeof kFile - 1) + 1;
    if (needed > size) return false;
    std::memcpy(out, configurationPath, folder);
    std::snprintf(out + folder, size - folder, "%c%s%c%s", platform::kPathSeparator, kTail, platform::kPathSeparator,
                  kFile);
    return true;
}

}  // namespace zantrel::calibration
