// Copying both calibration files into the instrument EEPROM and rebuilding them from it,
// and the recheck of the two files.  Everything works on one TInstrumentFiles.
#pragma once

#include "calibration/instrument_files.h"

namespace zantrel::calibration {

inline constexpr int kRestoreAtInitialisation = 0;  // also writes the "VELKO" copies
inline constexpr int kRestoreOnRequest = 1;

// The EEPROM rules for the seven temperature values: temperature in [0, 60], changes and
// adjustments in [-20, 20], cross-talk peak width in [0, 20], pixel residual in [0, 60].
bool TemperatureValuesValid(const float* values);

// Reads up to ten value lines of a CalTemperature.txt (lines holding "//" skipped) into
// values; with exactly six, the pixel residual is 2.0.  True when at least six were read, no
// line read was cut off by the end of the file without its line feed, and the first seven
// keep the EEPROM rules.
bool ReadTemperatureValues(const char* path, float* values);

// Writes the seven-line form of CalTemperature.txt, replacing the file whole
// (platform::WriteFileAtomically).  True when the file was written completely.
bool WriteTemperatureValues(const char* path, const float* values);

bool BackupTemperatureCalibration(TInstrumentFiles& files);
bool BackupCalibrationConstants(TInstrumentFiles& files);
// mode: kRestoreAtInitialisation or kRestoreOnRequest.  False when an EEPROM read failed,
// the values are not valid, or the calibration file itself could not be written (the
// "VELKO" copies are best effort).
bool RestoreTemperatureCalibration(TInstrumentFiles& files, int mode);
bool RestoreCalibrationConstants(TInstrumentFiles& files, int mode);
// False when the EEPROM holds no copy; else the temperature restore and, after it, the
// constants restore.
bool RestoreFromEeprom(TInstrumentFiles& files, int mode);
// Sets FilesPresent to 1 when both files read again as complete sets (never back to 0);
// returns it.
bool RecheckFiles(TInstrumentFiles& files);

// The sequences behind the backup and restore exports: 20002 when every step succeeded,
// else 20001.  The backup first reads both files (nothing is written when either cannot be
// backed up), then writes 0.0 over the first marker, the second marker, the temperature
// values, the constants and, last, the first marker, stopping at the first failure: an
// EEPROM whose backup was cut short holds no valid markers, and a failed backup also
// clears EepromValid.  The restore needs EepromValid.
int BackupCalibration(TInstrumentFiles& files);
int RestoreCalibration(TInstrumentFiles& files);

}  // namespace zantrel::calibration
