// Saving the calibration, temperature compensation, and the calibration maintenance
// exports.  Gates are tested in order and the first refusal decides; a preset is written
// before any gate.
#include "apartment_tracker.h"
#include "log.h"
#include "operations.h"
#include "state.h"
#include "vkzantrel.h"

using namespace zantrel;
using log::kDebug;

int ZantrelSaveCalibration(float* temperature) {
    static constexpr char kName[] = "ZantrelSaveCalibration";
    ZLOG(kDebug, kName) << "Enter";
    int result = ZANTREL_NOT_INITIALIZED;
    if (state::initialised) {
        CoInitializeThread apartment;
        result = ops::SaveCalibrationThroughServer(temperature);
    }
    ZLOG(kDebug, kName) << "Leave";
    return result;
}

int ZantrelImageTemperatureAdjust(int* image, float* temperature, int* horizontalShift, int* verticalShift) {
    static constexpr char kName[] = "ZantrelImageTemperatureAdjust";
    ZLOG(kDebug, kName) << "Enter";
    if (!state::compensationEnabled) {
        ZLOG(kDebug, kName) << "Leave";
        return ZANTREL_NO_TEMPERATURE_CALIBRATION;
    }
    if (!state::initialised) {
        ZLOG(kDebug, kName) << "Leave";
        return ZANTREL_NOT_INITIALIZED;
    }
    if (temperature == nullptr) {
        ZLOG(kDebug, kName) << "Leave";
        return ZANTREL_ERROR;
    }
    const int result = ops::AdjustImageForTemperature(image, *temperature, horizontalShift, verticalShift);
    ZLOG(kDebug, kName) << "Leave";
    return result;
}

int ZantrelGetSavedCalibrationTemperature(float* temperature) {
    static constexpr char kName[] = "ZantrelGetSavedCalibrationTemperature";
    ZLOG(kDebug, kName) << "Enter";
    if (temperature == nullptr) {
        ZLOG(kDebug, kName) << "Leave";
        return ZANTREL_ERROR;
    }
    if (!state::initialised) {
        *temperature = kUnknownTemperature;
        ZLOG(kDebug, kName) << "Leave";
        return ZANTREL_NOT_INITIALIZED;
    }
    if (!state::compensationEnabled) {
        *temperature = kUnknownTemperature;
        ZLOG(kDebug, kName) << "Leave";
        return ZANTREL_NO_TEMPERATURE_CALIBRATION;
    }
    *temperature = state::savedCalibrationTemperature;
    ZLOG(kDebug, kName) << "Leave";
    return ZANTREL_SUCCESS;
}

int ZantrelGetInternalTemperature(float* temperature) {
    static constexpr char kName[] = "ZantrelGetInternalTemperature";
    ZLOG(kDebug, kName) << "Enter";
    if (temperature == nullptr) {
        ZLOG(kDebug, kName) << "Leave";
        return ZANTREL_ERROR;
    }
    if (!state::initialised) {
        *temperature = kUnknownTemperature;
        ZLOG(kDebug, kName) << "Leave";
        return ZANTREL_NOT_INITIALIZED;
    }
    if (!state::compensationEnabled) {
        *temperature = kUnknownTemperature;
        ZLOG(kDebug, kName) << "Leave";
        return ZANTREL_NO_TEMPERATURE_CALIBRATION;
    }
    const int result = ops::ReadInternalTemperature(temperature);
    ZLOG(kDebug, kName) << "Leave";
    return result;
}

int ZantrelBackupCalibration() {
    static constexpr char kName[] = "ZantrelBackupCalibration";
    ZLOG(kDebug, kName) << "Enter";
    if (state::instrumentFiles == nullptr) {
        ZLOG(kDebug, kName) << "Leave";
        return ZANTREL_NOT_INITIALIZED;
    }
    const int result = ops::BackupCalibration();
    ZLOG(kDebug, kName) << "Leave";
    return result;
}

int ZantrelRestoreCalibration() {
    static constexpr char kName[] = "ZantrelRestoreCalibration";
    ZLOG(kDebug, kName) << "Enter";
    if (state::instrumentFiles == nullptr) {
        ZLOG(kDebug, kName) << "Leave";
        return ZANTREL_NOT_INITIALIZED;
    }
    const int result = ops::RestoreCalibration();
    ZLOG(kDebug, kName) << "Leave";
    return result;
}

int ZantrelGetPixelResidual(float* residual) {
    static constexpr char kName[] = "ZantrelGetPixelResidual";
    ZLOG(kDebug, kName) << "Enter";
    if (residual == nullptr) {
        ZLOG(kDebug, kName) << "Leave";
        return ZANTREL_ERROR;
    }
    *residual = 0.0f;
    if (state::instrumentFiles == nullptr) {
        ZLOG(kDebug, kName) << "Leave";
        return ZANTREL_NOT_INITIALIZED;
    }
    if (state::temperatureCalibration == nullptr) {
        ZLOG(kDebug, kName) << "Leave";
        return ZANTREL_ERROR;
    }
    *residual = ops::PixelResidual();
    ZLOG(kDebug, kName) << "Leave";
    return ZANTREL_SUCCESS;
}

int vksys_GetSmoothCount(int* count) {
    static constexpr char kName[] = "vksys_GetSmoothCount";
    ZLOG(kDebug, kName) << "Enter";
    if (count == nullptr) {
        ZLOG(kDebug, kName) << "Leave";
        return ZANTREL_ERROR;
    }
    *count = 0;
    if (state::temperatureCalibration == nullptr) {
        ZLOG(kDebug, kName) << "Leave";
        return ZANTREL_ERROR;
    }
    *count = ops::SmoothCount();
    ZLOG(kDebug, kName) << "Leave";
    return ZANTREL_SUCCESS;
}

int vksys_RecheckFiles(int* valid) {
    static constexpr char kName[] = "vksys_RecheckFiles";
    ZLOG(kDebug, kName) << "Enter";
    if (valid == nullptr) {
        ZLOG(kDebug, kName) << "Leave";
        return ZANTREL_ERROR;
    }
    *valid = 0;
    if (state::instrumentFiles == nullptr) {
        ZLOG(kDebug, kName) << "Leave";
        return ZANTREL_NOT_INITIALIZED;
    }
    *valid = ops::RecheckFiles() ? 1 : 0;
    ZLOG(kDebug, kName) << "Leave";
    return ZANTREL_SUCCESS;
}
