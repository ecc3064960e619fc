// Saving the calibration, temperature compensation, and the calibration maintenance
// exports.  Gates are tested in order and the first refusal decides; a preset is written
// before any gate.
#include "apartment_tracker.h"
#include "export_frame.h"
#include "operations.h"
#include "session_lock.h"
#include "state.h"
#include "vkzantrel.h"

using namespace zantrel;

namespace {

// The gates of the two temperature getters: the library initialised, then temperature
// compensation enabled.  On a refusal the output gets the unknown temperature; 20002 when
// both pass.
int TemperatureGates(float* temperature) {
    // Tested ahead of the gates because a refusal writes through this pointer.
    if (temperature == nullptr) return ZANTREL_ERROR;
    const int refusal = !state::initialised           ? ZANTREL_NOT_INITIALIZED
                        : !state::compensationEnabled ? ZANTREL_NO_TEMPERATURE_CALIBRATION
                                                      : ZANTREL_SUCCESS;
    if (refusal != ZANTREL_SUCCESS) *temperature = kUnknownTemperature;
    // On success the output is still untouched, so the caller has to fill it.
    return refusal;
}

}  // namespace

int ZantrelSaveCalibration(float* temperature) {
    const ExportFrame frame("ZantrelSaveCalibration");
    int result = ZANTREL_NOT_INITIALIZED;
    if (state::initialised) {
        // This export's apartment entry ends before its "Leave" record.  The save runs
        // alone in the library: it writes the temperature record and its file.
        CoInitializeThread apartment;
        const session::CalibrationUse calibration(true);
        result = ops::SaveCalibrationThroughServer(temperature);
    }
    return frame.Leave(result);
}

int ZantrelImageTemperatureAdjust(int* image, float* temperature, int* horizontalShift, int* verticalShift) {
    const ExportFrame frame("ZantrelImageTemperatureAdjust");
    // Compensation is tested first here, unlike in TemperatureGates: with both flags false this
    // export reports ZANTREL_NO_TEMPERATURE_CALIBRATION, while the getters report
    // ZANTREL_NOT_INITIALIZED. The second gate is still needed, because ShutdownSession clears the
    // initialised flag but not the compensation flag.
    if (!state::compensationEnabled) return frame.Leave(ZANTREL_NO_TEMPERATURE_CALIBRATION);
    if (!state::initialised) return frame.Leave(ZANTREL_NOT_INITIALIZED);
    if (temperature == nullptr) return frame.Leave(ZANTREL_ERROR);
    return frame.Leave(ops::AdjustImageForTemperature(image, *temperature, horizontalShift, verticalShift));
}

// Returns the value that initialisation took from the calibration record, without reading the
// sensor.
int ZantrelGetSavedCalibrationTemperature(float* temperature) {
    const ExportFrame frame("ZantrelGetSavedCalibrationTemperature");
    const int gates = TemperatureGates(temperature);
    if (gates != ZANTREL_SUCCESS) return frame.Leave(gates);
    *temperature = state::savedCalibrationTemperature;
    return frame.Leave(ZANTREL_SUCCESS);
}

int ZantrelGetInternalTemperature(float* temperature) {
    const ExportFrame frame("ZantrelGetInternalTemperature");
    const int gates = TemperatureGates(temperature);
    if (gates != ZANTREL_SUCCESS) return frame.Leave(gates);
    return frame.Leave(ops::ReadInternalTemperature(temperature));
}

int ZantrelBackupCalibration() {
    const ExportFrame frame("ZantrelBackupCalibration");
    // The gate is the file set, not the initialised flag. If the server's Init call fails, the
    // files object remains while the flag is false, so a backup can still be made; ShutdownSession
    // deletes the object and closes the gate.
    if (state::instrumentFiles == nullptr) return frame.Leave(ZANTREL_NOT_INITIALIZED);
    return frame.Leave(ops::BackupCalibration());
}

int ZantrelRestoreCalibration() {
    const ExportFrame frame("ZantrelRestoreCalibration");
    // The file set also outlives a failed restore during ZantrelInit, so the restore can be tried
    // again from here.
    if (state::instrumentFiles == nullptr) return frame.Leave(ZANTREL_NOT_INITIALIZED);
    return frame.Leave(ops::RestoreCalibration());
}

int ZantrelGetPixelResidual(float* residual) {
    const ExportFrame frame("ZantrelGetPixelResidual");
    if (residual == nullptr) return frame.Leave(ZANTREL_ERROR);
    *residual = 0.0f;
    if (state::instrumentFiles == nullptr) return frame.Leave(ZANTREL_NOT_INITIALIZED);
    // The record can be absent while the file set exists, as after a failed server Init. A
    // non-null record does not mean a valid one: initialisation keeps it with Valid set to 0 when
    // loading fails.
    if (state::temperatureCalibration == nullptr) return frame.Leave(ZANTREL_ERROR);
    *residual = ops::PixelResidual();
    return frame.Leave(ZANTREL_SUCCESS);
}

int vksys_GetSmoothCount(int* count) {
    const ExportFrame frame("vksys_GetSmoothCount");
    if (count == nullptr) return frame.Leave(ZANTREL_ERROR);
    *count = 0;
    // Depends on the record alone, so a call before initialisation gets ZANTREL_ERROR rather than
    // ZANTREL_NOT_INITIALIZED.
    if (state::temperatureCalibration == nullptr) return frame.Leave(ZANTREL_ERROR);
    *count = ops::SmoothCount();
    return frame.Leave(ZANTREL_SUCCESS);
}

int vksys_RecheckFiles(int* valid) {
    const ExportFrame frame("vksys_RecheckFiles");
    if (valid == nullptr) return frame.Leave(ZANTREL_ERROR);
    *valid = 0;
    if (state::instrumentFiles == nullptr) return frame.Leave(ZANTREL_NOT_INITIALIZED);
    *valid = ops::RecheckFiles() ? 1 : 0;
    // Success means that the check ran; its outcome is in the output, so files that fail it give 0
    // there together with this code.
    return frame.Leave(ZANTREL_SUCCESS);
}
