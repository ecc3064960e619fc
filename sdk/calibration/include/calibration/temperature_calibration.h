// The temperature calibration record and its file CalTemperature.txt: the calibration
// temperature, the image movement per degree and constant offsets, and three processing
// settings.  Every line of the file is its text, one NUL byte and a line feed.
#pragma once

#include <cstdint>
#include <string>

#include "camera/i2c.h"

namespace zantrel::calibration {

inline constexpr float kNoCalibrationTemperature = 999.0f;
// The fewest value lines of a complete CalTemperature.txt (the oldest form has six; the
// restore writes seven, the save eight).
inline constexpr int kMinimumTemperatureValues = 6;

struct TTemperatureCalibration {
    uint8_t Valid = 1;     // 0 after a failed load: no temperature compensation
    std::string FilePath;  // full path of CalTemperature.txt
    int32_t Width = 0;     // image size in pixels
    int32_t Height = 0;
    float CalibratedTemperature = kNoCalibrationTemperature;
    float XChangePerDegree = 0.0f;
    float YChangePerDegree = 0.0f;
    float XAdjustment = 0.0f;
    float YAdjustment = 0.0f;
    int32_t CrossTalkPeakWidth = 7;
    float PixelResidual = 1.0f;
    int32_t SmoothCount = 0;
    camera::TI2CInterface* TemperatureSensorBus = nullptr;  // not owned
};

// The eight calibration fields back to their defaults; the others are left alone.
void SetTemperatureCalibrationDefaults(TTemperatureCalibration& record);

// Loads record.FilePath (opened for update: it must exist and be writable).  True when the
// record may be used; false when the file could not be opened or one of the first four
// values was out of range, in which case the eight calibration fields hold the defaults.
bool LoadTemperatureCalibration(TTemperatureCalibration& record);

// Stores temperature as the calibration temperature, brings every field into its range and
// rewrites the file from its start (an existing file only; it is not created, and bytes of
// the old file beyond the new text stay).  The file is replaced whole (WriteFileAtomically):
// a failure leaves the old file as it was, and a link at its name is replaced, not followed.
// 21003 when temperature equals the stored one (nothing changed); 20002 when the file was
// rewritten; 20001 when it could not be opened for writing (missing or read-only) or the new
// file did not reach the disk (a full disk), so a save that did not reach the disk is never
// reported as done.  The record holds the new values in every case but 21003.
int SaveTemperatureCalibration(TTemperatureCalibration& record, float temperature);

// True when the file can be read as a complete CalTemperature.txt: at least six value lines
// (lines not starting with "//", before the end of the file or a line longer than 48
// characters), none of the first eight cut off by the end of the file without its line
// feed.  A file that is not complete counts as missing where the SDK decides whether the
// calibration files are there (a write cut short leaves such a file behind).
bool TemperatureFileComplete(const char* path);

// The path of CalTemperature.txt for the record: the configuration file's folder followed
// by "Instrument" and "CalTemperature.txt".  False, with out emptied, when the path has no
// folder or the result does not fit size bytes (the record's work buffer holds 512).
bool TemperatureCalibrationPathFor(const char* configurationPath, char* out, size_t size);

}  // namespace zantrel::calibration
