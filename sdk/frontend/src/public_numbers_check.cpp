// The camera, calibration and front-end code use constants of their own for the SDK's public
// numbers (vkzantrel.h); these checks keep the two in step at compile time.
#include "calibration/image.h"
#include "camera/internal_temperature.h"
#include "camera/result_codes.h"
#include "server_client.h"
#include "state.h"
#include "vkzantrel.h"

static_assert(zantrel::codes::kSuccess == ZANTREL_SUCCESS);
static_assert(zantrel::codes::kError == ZANTREL_ERROR);
static_assert(zantrel::codes::kNotInitialized == ZANTREL_NOT_INITIALIZED);
static_assert(zantrel::codes::kNoTemperatureCalibration == ZANTREL_NO_TEMPERATURE_CALIBRATION);
static_assert(zantrel::codes::kTemperatureUnchanged == ZANTREL_TEMPERATURE_UNCHANGED);
static_assert(zantrel::codes::kI2CError == ZANTREL_I2C_ERROR);

static_assert(zantrel::camera::kUnknownTemperature == ZANTREL_UNKNOWN_TEMPERATURE);
static_assert(zantrel::kUnknownTemperature == ZANTREL_UNKNOWN_TEMPERATURE);

static_assert(zantrel::calibration::kPaddedSide == ZANTREL_SERVER_IMAGE_WIDTH &&
              zantrel::calibration::kPaddedSide == ZANTREL_SERVER_IMAGE_HEIGHT);
static_assert(zclient::kCalibrationEntries == ZANTREL_CALIBRATION_ENTRY_COUNT);
static_assert(sizeof(CalibrationEntry) == ZANTREL_CALIBRATION_ENTRY_INTS * sizeof(int));
static_assert(sizeof(SpectrumEntry) == ZANTREL_SPECTRUM_ENTRY_INTS * sizeof(int));
static_assert(zclient::kValuesReturned == ZANTREL_SPECTRUM_VALUE_COUNT);
