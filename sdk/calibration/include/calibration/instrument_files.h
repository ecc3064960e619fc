// The instrument folder beside the configuration file and its two calibration files
// (CalTemperature.txt and the constants file named in the configuration file), with their
// copy in the instrument EEPROM.
#pragma once

#include <cstddef>
#include <cstdint>

#include "calibration/eeprom.h"
#include "camera/i2c.h"

namespace zantrel::calibration {

struct TInstrumentFiles {
    static constexpr size_t kPathSize = 260;  // 259 characters and the terminator

    // Derives the folder and paths from the configuration path, checks that both files can
    // be opened and read as complete sets (TemperatureFileComplete, ConstantsFileComplete),
    // promotes a constants fallback file and reads the EEPROM markers.  Never
    // fails: the outcome is in FilesPresent and EepromValid.  A configuration path without
    // a folder, a derived path longer than 259 characters or an unusable constants name
    // leaves the paths concerned empty and FilesPresent 0.
    TInstrumentFiles(const char* configurationPath, camera::TMCDI2CInterfaceWrapper* eepromBus);

    uint8_t FilesPresent = 1;             // both calibration files read as complete when last checked
    uint8_t EepromValid = 0;              // the EEPROM holds the two markers
    char InstrumentFolder[kPathSize];     // configuration folder, separator, "Instrument", separator
    char TemperatureFilePath[kPathSize];  // InstrumentFolder + "CalTemperature.txt"
    char ConstantsFilePath[kPathSize];    // InstrumentFolder + constants file name
    camera::TMCDI2CInterfaceWrapper* EepromBus = nullptr;  // not owned
    float ConstantsImage[kCalibrationConstantCount] = {};
    float TemperatureImage[10] = {};
};

// Finds the first line of the configuration file holding "CalibrationConstants name=" with
// a quoted name after it and copies the name into name (nameSize bytes).  False when the
// file cannot be opened, the search meets the end or a line longer than 254 characters,
// or the name is not a plain file name (a path separator of either spelling, a drive
// prefix, "." or "..") or does not fit the buffer.
bool FindCalibrationConstantsName(const char* configurationPath, char* name, size_t nameSize);

// When path + "1" (the writer's fallback file) exists, moves it onto path, replacing it.
// True when there was nothing to move or the move succeeded; false, with nothing moved,
// when the fallback is a link or not this user's own regular file.
bool PromoteFallbackFile(const char* path);

}  // namespace zantrel::calibration
