/*
 * Drives the calibration readers with arbitrary bytes and holds their results against fixed rules.
 * Each entry point first replaces the content of one scratch file, then passes its path to the
 * reader, so the entry points share that file and must not run at the same time within a process.
 * Refusing the input is an acceptable outcome; the checks mostly concern what a reader hands out
 * when it reports success.
 */
#include "readers.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "calibration/backup.h"
#include "calibration/constants_file.h"
#include "calibration/instrument_files.h"
#include "calibration/temperature_calibration.h"
#include "platform/win32.h"

using namespace zantrel::calibration;

namespace reader_fuzz {
namespace {

// Unlike assert, this stays active when NDEBUG is defined, so optimised builds keep the checks.
void Check(bool condition, const char* what) {
    if (!condition) {
        std::fprintf(stderr, "reader contract broken: %s\n", what);
        std::abort();
    }
}

void WriteScratch(const uint8_t* data, size_t size) {
    // Opening with "wb" empties the file first, so a short input never carries the tail of a
    // longer one before it. An input of size 0 still leaves an empty file to open.
    std::FILE* f = std::fopen(ScratchPath().c_str(), "wb");
    Check(f != nullptr, "scratch file");
    if (size > 0) std::fwrite(data, 1, size, f);
    std::fclose(f);
}

bool IsDefault(const TTemperatureCalibration& r) {
    return r.CalibratedTemperature == 999.0f && r.XChangePerDegree == 0.0f && r.YChangePerDegree == 0.0f &&
           r.XAdjustment == 0.0f && r.YAdjustment == 0.0f && r.CrossTalkPeakWidth == 7 && r.PixelResidual == 1.0f &&
           r.SmoothCount == 0;
}

// The lower bound is exclusive and the upper one inclusive: 20 passes, -20 does not. NaN fails
// both comparisons and is refused as well.
bool InChange(float v) { return v > -20.0f && v <= 20.0f; }

}  // namespace

const std::string& ScratchPath() {
    // The path is worked out once and then kept. The process id in the name keeps test processes
    // that run side by side from overwriting each other's input.
    static const std::string path = [] {
        char folder[MAX_PATH] = {};
        GetTempPathA(sizeof folder, folder);
        return std::string(folder) + "zantrel-reader-fuzz-" + std::to_string(GetCurrentProcessId());
    }();
    return path;
}

void TemperatureFile(const uint8_t* data, size_t size) {
    WriteScratch(data, size);
    TTemperatureCalibration r;
    r.FilePath = ScratchPath();
    const bool ok = LoadTemperatureCalibration(r);
    if (!ok) {
        Check(IsDefault(r), "a failed load leaves the defaults");
        return;
    }
    const float t = r.CalibratedTemperature;
    // 999 lies outside the range but is the value a default record carries, so a successful load
    // may still show it.
    Check((t > 0.0f && t <= 60.0f) || t == 999.0f, "temperature in range");
    Check(InChange(r.XChangePerDegree) && InChange(r.YChangePerDegree) && InChange(r.XAdjustment), "changes in range");
    // Accepted widths lie in (0, 20] and are truncated, so 0.8 loads as 0.
    Check(r.CrossTalkPeakWidth >= 0 && r.CrossTalkPeakWidth <= 20, "peak width in range");
    Check(r.PixelResidual > 0.0f && r.PixelResidual <= 60.0f, "pixel residual in range");
    Check(r.SmoothCount >= 0 && r.SmoothCount <= 30, "smooth count in range");
    // Saving what was loaded must not fail or grow the record out of range.
    Check(SaveTemperatureCalibration(r, 30.5f) == 20002 || t == 30.5f, "save");
}

void ConstantsFile(const uint8_t* data, size_t size) {
    WriteScratch(data, size);
    float values[kCalibrationConstantCount];
    for (float& v : values) v = -7.0f;
    const bool ok = ReadCalibrationConstants(ScratchPath().c_str(), values);
    if (ok) {
        // Whatever was read writes back and reads again without failing.
        char path[260];
        // The writer may append "1" to the path it is given, so it gets its own buffer, and the
        // read back uses whatever name is left in it.
        std::snprintf(path, sizeof path, "%s", ScratchPath().c_str());
        Check(WriteCalibrationConstants(path, sizeof path, values), "write back");
        float again[kCalibrationConstantCount];
        Check(ReadCalibrationConstants(path, again), "read back");
        for (int i = 0; i < kCalibrationConstantCount; ++i) {
            const bool bothNan = std::isnan(values[i]) && std::isnan(again[i]);
            const bool finite = std::isfinite(values[i]);
            if (finite && !bothNan) {
                // Six digits turn 123456.7 into 0.123457E+06, an error of 0.3 where about 1.2 is
                // allowed. The small constant covers zero and tiny values, for which the relative
                // part vanishes.
                Check(std::fabs(again[i] - values[i]) <= std::fabs(values[i]) * 1e-5f + 1e-37f, "six digits");
            }
        }
    }
}

void ConfigurationFile(const uint8_t* data, size_t size) {
    WriteScratch(data, size);
    char name[260];
    // With no zero byte in the buffer beforehand, a name left without its terminator gives a
    // length of 260 and fails the check below.
    std::memset(name, 'x', sizeof name);
    if (FindCalibrationConstantsName(ScratchPath().c_str(), name, sizeof name)) {
        const size_t length = strnlen(name, sizeof name);
        Check(length > 0 && length < sizeof name, "terminated name");
        Check(std::strchr(name, '/') == nullptr && std::strchr(name, '\\') == nullptr, "no separator");
        Check(std::strchr(name, '"') == nullptr, "no quote");
        Check(std::strcmp(name, "..") != 0, "not the parent folder");
    }
    char small[4];
    // The result is ignored on purpose: found or not, the four-byte buffer must end up holding at
    // most three characters and a terminator.
    FindCalibrationConstantsName(ScratchPath().c_str(), small, sizeof small);
    Check(strnlen(small, sizeof small) < sizeof small, "small buffer terminated");
}

void TemperatureValues(const uint8_t* data, size_t size) {
    WriteScratch(data, size);
    float values[10];
    if (ReadTemperatureValues(ScratchPath().c_str(), values)) {
        Check(TemperatureValuesValid(values), "valid values");
        // Zero degrees is accepted here, whereas TemperatureFile expects a loaded temperature
        // above zero.
        Check(values[0] >= 0.0f && values[0] <= 60.0f, "temperature");
    }
}

}  // namespace reader_fuzz
