// The work behind the temperature and maintenance exports: thin calls into the calibration
// store and the camera access on the library-wide objects that the frames' gates tested.
#include "calibration/backup.h"
#include "calibration/image.h"
#include "calibration/instrument_files.h"
#include "calibration/temperature_calibration.h"
#include "camera/internal_temperature.h"
#include "operations.h"
#include "state.h"
#include "vkzantrel.h"

namespace zantrel::ops {

int AdjustImageForTemperature(int* image, float temperature, int* horizontalShift, int* verticalShift) {
    if (image == nullptr || horizontalShift == nullptr || verticalShift == nullptr) return ZANTREL_ERROR;
    return calibration::AdjustImageForTemperature(*state::temperatureCalibration, image, temperature, horizontalShift,
                                                  verticalShift);
}

int ReadInternalTemperature(float* temperature) {
    return camera::ReadInternalTemperature(state::temperatureCalibration->TemperatureSensorBus, temperature);
}

int BackupCalibration() { return calibration::BackupCalibration(*state::instrumentFiles); }

int RestoreCalibration() { return calibration::RestoreCalibration(*state::instrumentFiles); }

bool RecheckFiles() { return calibration::RecheckFiles(*state::instrumentFiles); }

float PixelResidual() { return state::temperatureCalibration->PixelResidual; }

int SmoothCount() { return state::temperatureCalibration->SmoothCount; }

}  // namespace zantrel::ops
