// The query and maintenance exports: saving the calibration, temperature compensation, the
// saved and current temperature, the EEPROM backup and restore, the record's pixel residual
// and smooth count, and the recheck of the calibration files.  Each is a thin frame around
// one operation of the calibration store or the camera access.
#include "apartment_tracker.h"
#include "calibration/backup.h"
#include "calibration/image.h"
#include "calibration/instrument_files.h"
#include "calibration/temperature_calibration.h"
#include "camera/internal_temperature.h"
#include "log.h"
#include "server_client.h"
#include "state.h"
#include "vkzantrel.h"
#include "work.h"

namespace zantrel::work {
namespace {

using log::kDebug;

// Writes the "Leave" record of the export and hands its result back.
int Leave(const char* function, int result) {
    ZLOG(kDebug, function) << "Leave";
    return result;
}

}  // namespace

int SaveCalibration(float* temperature) {
    constexpr const char* kName = "ZantrelSaveCalibration";
    ZLOG(kDebug, kName) << "Enter";
    if (!state::initialised) return Leave(kName, ZANTREL_NOT_INITIALIZED);
    if (temperature == nullptr) return Leave(kName, ZANTREL_ERROR);
    LONG result = ZANTREL_ERROR;
    {
        CoInitializeThread apartment;
        if (zclient::CallFailed(state::server->SaveCalibration(&result))) result = ZANTREL_ERROR;
        if (result == ZANTREL_SUCCESS) {
            result = SaveTemperatureCalibration(*state::temperatureCalibration, *temperature);
            if (result == ZANTREL_SUCCESS) state::savedCalibrationTemperature = *temperature;
        }
        ZLOG(kDebug, kName) << "Leave";
    }
    return result;
}

int ImageTemperatureAdjust(int* image, float* temperature, int* horizontalShift, int* verticalShift) {
    constexpr const char* kName = "ZantrelImageTemperatureAdjust";
    ZLOG(kDebug, kName) << "Enter";
    if (!state::compensationEnabled) return Leave(kName, ZANTREL_NO_TEMPERATURE_CALIBRATION);
    if (!state::initialised) return Leave(kName, ZANTREL_NOT_INITIALIZED);
    if (image == nullptr || temperature == nullptr || horizontalShift == nullptr || verticalShift == nullptr) {
        return Leave(kName, ZANTREL_ERROR);
    }
    return Leave(kName, AdjustImageForTemperature(*state::temperatureCalibration, image, *temperature,
                                                  horizontalShift, verticalShift));
}

int GetSavedCalibrationTemperature(float* temperature) {
    constexpr const char* kName = "ZantrelGetSavedCalibrationTemperature";
    ZLOG(kDebug, kName) << "Enter";
    if (temperature == nullptr) return Leave(kName, ZANTREL_ERROR);
    if (!state::initialised) {
        *temperature = ZANTREL_UNKNOWN_TEMPERATURE;
        return Leave(kName, ZANTREL_NOT_INITIALIZED);
    }
    if (!state::compensationEnabled) {
        *temperature = ZANTREL_UNKNOWN_TEMPERATURE;
        return Leave(kName, ZANTREL_NO_TEMPERATURE_CALIBRATION);
    }
    *temperature = state::savedCalibrationTemperature;
    return Leave(kName, ZANTREL_SUCCESS);
}

int GetInternalTemperature(float* temperature) {
    constexpr const char* kName = "ZantrelGetInternalTemperature";
    ZLOG(kDebug, kName) << "Enter";
    if (temperature == nullptr) return Leave(kName, ZANTREL_ERROR);
    if (!state::initialised) {
        *temperature = ZANTREL_UNKNOWN_TEMPERATURE;
        return Leave(kName, ZANTREL_NOT_INITIALIZED);
    }
    if (!state::compensationEnabled) {
        *temperature = ZANTREL_UNKNOWN_TEMPERATURE;
        return Leave(kName, ZANTREL_NO_TEMPERATURE_CALIBRATION);
    }
    return Leave(kName, ReadInternalTemperature(state::temperatureCalibration->TemperatureSensorBus, temperature));
}

int BackupCalibration() {
    constexpr const char* kName = "ZantrelBackupCalibration";
    ZLOG(kDebug, kName) << "Enter";
    if (state::instrumentFiles == nullptr) return Leave(kName, ZANTREL_NOT_INITIALIZED);
    return Leave(kName, ::BackupCalibration(*state::instrumentFiles));
}

int RestoreCalibration() {
    constexpr const char* kName = "ZantrelRestoreCalibration";
    ZLOG(kDebug, kName) << "Enter";
    if (state::instrumentFiles == nullptr) return Leave(kName, ZANTREL_NOT_INITIALIZED);
    return Leave(kName, ::RestoreCalibration(*state::instrumentFiles));
}

int GetPixelResidual(float* residual) {
    constexpr const char* kName = "ZantrelGetPixelResidual";
    ZLOG(kDebug, kName) << "Enter";
    if (residual == nullptr) return Leave(kName, ZANTREL_ERROR);
    *residual = 0.0f;
    if (state::instrumentFiles == nullptr) return Leave(kName, ZANTREL_NOT_INITIALIZED);
    if (state::temperatureCalibration == nullptr) return Leave(kName, ZANTREL_ERROR);
    *residual = state::temperatureCalibration->PixelResidual;
    return Leave(kName, ZANTREL_SUCCESS);
}

int GetSmoothCount(int* count) {
    constexpr const char* kName = "vksys_GetSmoothCount";
    ZLOG(kDebug, kName) << "Enter";
    if (count == nullptr) return Leave(kName, ZANTREL_ERROR);
    *count = 0;
    if (state::temperatureCalibration == nullptr) return Leave(kName, ZANTREL_ERROR);
    *count = state::temperatureCalibration->SmoothCount;
    return Leave(kName, ZANTREL_SUCCESS);
}

int RecheckFiles(int* valid) {
    constexpr const char* kName = "vksys_RecheckFiles";
    ZLOG(kDebug, kName) << "Enter";
    if (valid == nullptr) return Leave(kName, ZANTREL_ERROR);
    *valid = 0;
    if (state::instrumentFiles == nullptr) return Leave(kName, ZANTREL_NOT_INITIALIZED);
    if (::RecheckFiles(*state::instrumentFiles)) *valid = 1;
    return Leave(kName, ZANTREL_SUCCESS);
}

}  // namespace zantrel::work
