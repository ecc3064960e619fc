#include "calibration/instrument_files.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>

#include "calibration/bus_wait.h"
#include "calibration/constants_file.h"
#include "calibration/temperature_calibration.h"
#include "camera/i2c.h"
#include "platform/files.h"
#include "platform/path.h"
#include "platform/win32.h"
#include "text_io.h"

namespace zantrel::calibration {

using text_io::Append;
using text_io::CanOpenForReading;
using text_io::LineResult;

namespace {

constexpr char kKey[] = "CalibrationConstants name=";

// A name joined to the instrument folder must stay inside it.
bool IsPlainFileName(const char* name) {
    if (*name == '\0' || std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) return false;
    if (std::strchr(name, '/') != nullptr || std::strchr(name, '\\') != nullptr) return false;
    // A drive prefix such as "C:" is refused because it could lead out of the folder without any
    // separator.
    if (std::isalpha(static_cast<unsigned char>(name[0])) && name[1] == ':') return false;
    return true;
}

}  // namespace

bool FindCalibrationConstantsName(const char* configurationPath, char* name, size_t nameSize) {
    if (name == nullptr || nameSize == 0) return false;
    // Emptied first, so name is an empty string whenever the search fails.
    name[0] = '\0';
    std::FILE* f = platform::OpenRegularFile(configurationPath, "rb");
    if (f == nullptr) return false;
    constexpr size_t kRoom = 254;
    char line[kRoom + 1];
    bool found = false;
    // A line of more than 254 characters ends the search, and a key further down is not found.
    while (!found && text_io::ReadLine(f, line, kRoom) == LineResult::Line) {
        char* key = std::strstr(line, kKey);
        if (key == nullptr) continue;
        // Split at double quotes, runs of them counting as one: the first piece is the key,
        // the second the name (up to the next quote or the end of the line).
        char* p = std::strchr(key, '"');
        if (p == nullptr) continue;
        while (*p == '"') ++p;
        if (*p == '\0') continue;
        char* end = std::strchr(p, '"');
        // For the line CalibrationConstants name="abc.txt" the piece is abc.txt; without a closing
        // quote it runs to the end of the line.
        std::string piece = end != nullptr ? std::string(p, static_cast<size_t>(end - p)) : std::string(p);
        // A name running to the end of an edited line does not take its carriage return.
        if (end == nullptr && !piece.empty() && piece.back() == '\r') piece.pop_back();
        if (piece.empty()) continue;
        std::fclose(f);
        // The first non-empty name decides: if it is refused or does not fit with its terminator,
        // later lines are not tried.
        if (!IsPlainFileName(piece.c_str()) || piece.size() + 1 > nameSize) return false;
        std::memcpy(name, piece.c_str(), piece.size() + 1);
        return true;
    }
    std::fclose(f);
    return false;
}

bool PromoteFallbackFile(const char* path) {
    if (path == nullptr || *path == '\0') return true;
    const std::string fallback = std::string(path) + "1";
    if (!CanOpenForReading(fallback.c_str())) return true;
    // Only this user's own file takes the real file's place: a link or another user's file
    // planted at the fallback name would otherwise become the constants file.
    if (!platform::OwnFileExists(fallback.c_str())) return false;
    return MoveFileExA(fallback.c_str(), path, MOVEFILE_REPLACE_EXISTING | MOVEFILE_COPY_ALLOWED) != FALSE;
}

TInstrumentFiles::TInstrumentFiles(const char* configurationPath, camera::TMCDI2CInterfaceWrapper* eepromBus)
    : EepromBus(eepromBus) {
    std::memset(InstrumentFolder, 0, sizeof InstrumentFolder);
    std::memset(TemperatureFilePath, 0, sizeof TemperatureFilePath);
    std::memset(ConstantsFilePath, 0, sizeof ConstantsFilePath);
    FilesPresent = 1;

    bool folderUsable = false;
    const char* config = configurationPath != nullptr ? configurationPath : "";
    if (std::strlen(config) < kPathSize) {
        std::memcpy(InstrumentFolder, config, std::strlen(config) + 1);
        char* separator = platform::FindLastSeparator(InstrumentFolder);
        if (separator != nullptr) {
            *separator = '\0';
            const std::string tail =
                std::string(platform::kPathSeparatorText) + "Instrument" + platform::kPathSeparatorText;
            if (Append(InstrumentFolder, kPathSize, tail.c_str())) {
                folderUsable = true;
                std::memcpy(TemperatureFilePath, InstrumentFolder, sizeof TemperatureFilePath);
                if (!Append(TemperatureFilePath, kPathSize, "CalTemperature.txt")) TemperatureFilePath[0] = '\0';
            } else {
                InstrumentFolder[0] = '\0';
            }
        }
        // Without a separator the folder keeps the whole path and no file path is formed.
    }

    // A file that cannot be read as the complete set counts as missing, so that the restore
    // from the EEPROM replaces it.
    const bool temperatureOpens = TemperatureFileComplete(TemperatureFilePath);
    char name[kPathSize];
    if (!folderUsable || !FindCalibrationConstantsName(config, name, sizeof name)) {
        FilesPresent = 0;
    } else {
        std::memcpy(ConstantsFilePath, InstrumentFolder, sizeof ConstantsFilePath);
        if (!Append(ConstantsFilePath, kPathSize, name)) {
            ConstantsFilePath[0] = '\0';
            FilesPresent = 0;
        } else if (!CanOpenForReading(ConstantsFilePath)) {
            FilesPresent = 0;
        } else {
            PromoteFallbackFile(ConstantsFilePath);
            if (!temperatureOpens || !ConstantsFileComplete(ConstantsFilePath)) FilesPresent = 0;
        }
    }

    float first = 0.0f, second = 0.0f;
    ReadEepromFloat(EepromBus, kEepromMarker1Address, &first);
    timing::Wait(timing::kValueWaitMs);
    ReadEepromFloat(EepromBus, kEepromMarker2Address, &second);
    timing::Wait(timing::kValueWaitMs);
    EepromValid = first == kEepromMarker1 && second == kEepromMarker2 ? 1 : 0;
}

}  // namespace zantrel::calibration
