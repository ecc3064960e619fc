// A configuration folder naming consts.dat, with the two calibration files and an EEPROM
// copy on demand: what the backup and restore tests start from.
#pragma once

#include <cstdio>
#include <filesystem>
#include <string>

#include "calibration/constants_file.h"
#include "calibration/eeprom.h"
#include "calibration_fixture.h"

struct Installation {
    Installation() {
        std::filesystem::create_directories(folder / "Instrument");
        WriteFile(config(), "CalibrationConstants name=\"consts.dat\"\n");
        for (int i = 0; i < zantrel::calibration::kCalibrationConstantCount; ++i) {
            constants[i] = 1.5f * static_cast<float>(i + 1);
        }
    }
    // CalTemperature.txt as the save writes it, and the constants as the writer does.
    void WriteBoth() {
        WriteFile(temperatureFile(), kSavedTemperatureFile);
        char path[260];
        std::snprintf(path, sizeof path, "%s", constantsFile().c_str());
        ASSERT_TRUE(zantrel::calibration::WriteCalibrationConstants(path, sizeof path, constants));
    }
    std::string config() const { return folder / "setup.cfg"; }
    std::string instrument() const { return folder / "Instrument"; }
    std::string temperatureFile() const { return instrument() + platform::kPathSeparatorText + "CalTemperature.txt"; }
    std::string constantsFile() const { return instrument() + platform::kPathSeparatorText + "consts.dat"; }
    TempFolder folder;
    float constants[zantrel::calibration::kCalibrationConstantCount];
};

inline void LoadFloats(int address, const float* values, int count) {
    vksim_LoadEeprom(address, reinterpret_cast<const unsigned char*>(values), 4 * count);
}

inline constexpr float kEepromTemperature[7] = {21.0f, 0.5f, -0.5f, 1.0f, -1.0f, 7.0f, 1.5f};

// An EEPROM holding a calibration copy: the two markers, seven temperature values and the
// 24 constants.
inline void StoreEepromCopy(const float* constants, const float* temperature = kEepromTemperature) {
    const float markers[2] = {35.0f, 56.0f};
    LoadFloats(0, markers, 2);
    LoadFloats(8, temperature, 7);
    LoadFloats(48, constants, zantrel::calibration::kCalibrationConstantCount);
}
