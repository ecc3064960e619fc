#include "calibration/backup.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "calibration/bus_wait.h"
#include "calibration/constants_file.h"
#include "calibration/temperature_calibration.h"
#include "camera/i2c.h"
#include "camera/result_codes.h"
#include "platform/files.h"
#include "text_io.h"

namespace zantrel::calibration {

using text_io::LineResult;

namespace {

// value i of the EEPROM area that starts at base, then the fixed wait.
bool ReadValues(TInstrumentFiles& files, BYTE base, float* values, int count) {
    bool ok = true;
    for (int i = 0; i < count; ++i) {
        // The read stands before "&& ok", so a failed value does not stop the later ones from
        // being read. Values lie four bytes apart: value 3 is at base + 12.
        ok = ReadEepromFloat(files.EepromBus, static_cast<BYTE>(base + 4 * i), &values[i]) && ok;
        timing::Wait(timing::kValueWaitMs);
    }
    return ok;
}

bool WriteValues(TInstrumentFiles& files, BYTE base, const float* values, int count) {
    bool ok = true;
    for (int i = 0; i < count; ++i) {
        // As in ReadValues, a failure is remembered but the remaining values are still written.
        ok = WriteEepromFloat(files.EepromBus, values[i], static_cast<BYTE>(base + 4 * i)) && ok;
        timing::Wait(timing::kValueWaitMs);
    }
    return ok;
}

// The "VELKO" copy's name: path followed by "VELKO", in a buffer of the file set's size.
// False when it does not fit (the copy is then skipped).
bool VelkoCopyPath(const char (&path)[TInstrumentFiles::kPathSize], char (&copy)[TInstrumentFiles::kPathSize]) {
    std::memcpy(copy, path, sizeof copy);
    return text_io::Append(copy, sizeof copy, "VELKO");
}

}  // namespace

// Expects seven values. The bounds are inclusive, and a NaN fails because both of its comparisons
// are false.
bool TemperatureValuesValid(const float* v) {
    auto within = [](float x, float lo, float hi) { return x >= lo && x <= hi; };
    return within(v[0], 0.0f, 60.0f) && within(v[1], -20.0f, 20.0f) && within(v[2], -20.0f, 20.0f) &&
           within(v[3], -20.0f, 20.0f) && within(v[4], -20.0f, 20.0f) && within(v[5], 0.0f, 20.0f) &&
           within(v[6], 0.0f, 60.0f);
}

bool ReadTemperatureValues(const char* path, float* values) {
    int count = 0;
    std::FILE* f = platform::OpenRegularFile(path, "rb");
    if (f != nullptr) {
        constexpr size_t kRoom = 29;
        char line[kRoom + 1];
        while (count < 10 && text_io::ReadLine(f, line, kRoom) == LineResult::Line) {
            // A line that the end of the file cuts off is where a write stopped: no backup.
            if (text_io::LineWasCut(f)) {
                std::fclose(f);
                return false;
            }
            if (std::strstr(line, "//") != nullptr) continue;
            values[count++] = text_io::AsciiToFloat(line);
        }
        std::fclose(f);
    }
    if (count == 6) values[6] = 2.0f;
    if (count < 6) return false;
    return TemperatureValuesValid(values);
}

bool WriteTemperatureValues(const char* path, const float* values) {
    double widened[kEepromTemperatureValueCount];
    for (int i = 0; i < kEepromTemperatureValueCount; ++i) widened[i] = static_cast<double>(values[i]);
    const std::string text = text_io::TemperatureLines(widened, kEepromTemperatureValueCount, false);
    return platform::WriteFileAtomically(path, text.data(), text.size());
}

bool BackupTemperatureCalibration(TInstrumentFiles& files) {
    if (files.FilesPresent == 0) return false;
    // The range check inside the read keeps a bad file from reaching the EEPROM, though
    // TemperatureImage may already have been overwritten by then.
    if (!ReadTemperatureValues(files.TemperatureFilePath, files.TemperatureImage)) return false;
    return WriteValues(files, kEepromTemperatureAddress, files.TemperatureImage, kEepromTemperatureValueCount);
}

bool BackupCalibrationConstants(TInstrumentFiles& files) {
    if (files.FilesPresent == 0) return false;
    if (!ReadCalibrationConstants(files.ConstantsFilePath, files.ConstantsImage)) return false;
    return WriteValues(files, kEepromConstantsAddress, files.ConstantsImage, kCalibrationConstantCount);
}

bool RestoreTemperatureCalibration(TInstrumentFiles& files, int mode) {
    for (int i = 0; i < kEepromTemperatureValueCount; ++i) files.TemperatureImage[i] = 0.0f;
    if (!ReadValues(files, kEepromTemperatureAddress, files.TemperatureImage, kEepromTemperatureValueCount)) {
        return false;
    }
    // Checked before the file is created, so out-of-range EEPROM content leaves the existing file
    // as it was.
    if (!TemperatureValuesValid(files.TemperatureImage)) return false;
    if (!WriteTemperatureValues(files.TemperatureFilePath, files.TemperatureImage)) return false;
    char copy[TInstrumentFiles::kPathSize];
    // The extra copy is made just in the initialisation mode, and its result is ignored: a failed
    // copy does not fail the restore.
    if (mode == kRestoreAtInitialisation && VelkoCopyPath(files.TemperatureFilePath, copy)) {
        WriteTemperatureValues(copy, files.TemperatureImage);
    }
    if (files.FilesPresent == 0) RecheckFiles(files);
    return true;
}

bool RestoreCalibrationConstants(TInstrumentFiles& files, int mode) {
    for (float& c : files.ConstantsImage) c = 0.0f;
    if (!ReadValues(files, kEepromConstantsAddress, files.ConstantsImage, kCalibrationConstantCount)) return false;
    bool anyStored = false;
    for (float c : files.ConstantsImage) anyStored = anyStored || c != 0.0f;
    // Constants have no range check; an image of nothing but zeros is taken as nothing stored, and
    // the file is left alone.
    if (!anyStored) return false;
    // This call may append "1" to ConstantsFilePath itself. The copy's name and the recheck below
    // then use the changed path.
    if (!WriteCalibrationConstants(files.ConstantsFilePath, sizeof files.ConstantsFilePath, files.ConstantsImage)) {
        return false;
    }
    char copy[TInstrumentFiles::kPathSize];
    if (mode == kRestoreAtInitialisation && VelkoCopyPath(files.ConstantsFilePath, copy)) {
        WriteCalibrationConstants(copy, sizeof copy, files.ConstantsImage);
    }
    if (files.FilesPresent == 0) RecheckFiles(files);
    return true;
}

bool RestoreFromEeprom(TInstrumentFiles& files, int mode) {
    if (files.EepromValid == 0) return false;
    // The constants are not restored when the temperature values fail. If both files were missing,
    // the first restore's recheck still lacks the constants file, and the second one's can set the
    // flag.
    return RestoreTemperatureCalibration(files, mode) && RestoreCalibrationConstants(files, mode);
}

bool RecheckFiles(TInstrumentFiles& files) {
    // A file that cannot be read as the complete set counts as missing.
    const bool temperature = TemperatureFileComplete(files.TemperatureFilePath);
    const bool constants = ConstantsFileComplete(files.ConstantsFilePath);
    // Store only on the change from 0 to 1: exports may recheck from several threads at
    // once, and a flag that is already set must then only be read.
    if (temperature && constants && files.FilesPresent == 0) files.FilesPresent = 1;
    return files.FilesPresent != 0;
}

int BackupCalibration(TInstrumentFiles& files) {
    // Both files are read and checked before the EEPROM is touched: a file that cannot be
    // backed up leaves the copy there as it was.
    if (files.FilesPresent == 0 || !ReadTemperatureValues(files.TemperatureFilePath, files.TemperatureImage) ||
        !ReadCalibrationConstants(files.ConstantsFilePath, files.ConstantsImage)) {
        return codes::kError;
    }
    // The first marker is made invalid before any value changes and written last, so that a
    // backup cut short (a failure, a kill, a power loss) never reads as a copy: the layout of
    // a complete backup stays that of the markers written first.  Until the copy is whole
    // again, this file set does not restore from it either.
    const uint8_t wasValid = files.EepromValid;
    files.EepromValid = 0;
    const bool ok =
        WriteEepromFloat(files.EepromBus, kEepromInvalidMarker, kEepromMarker1Address) &&
        WriteEepromFloat(files.EepromBus, kEepromMarker2, kEepromMarker2Address) &&
        WriteValues(files, kEepromTemperatureAddress, files.TemperatureImage, kEepromTemperatureValueCount) &&
        WriteValues(files, kEepromConstantsAddress, files.ConstantsImage, kCalibrationConstantCount) &&
        WriteEepromFloat(files.EepromBus, kEepromMarker1, kEepromMarker1Address);
    if (ok) files.EepromValid = wasValid;
    return ok ? codes::kSuccess : codes::kError;
}

int RestoreCalibration(TInstrumentFiles& files) {
    if (files.EepromValid == 0) return codes::kError;
    const bool ok = RestoreTemperatureCalibration(files, kRestoreOnRequest) &&
                    RestoreCalibrationConstants(files, kRestoreOnRequest);
    return ok ? codes::kSuccess : codes::kError;
}

}  // namespace zantrel::calibration
