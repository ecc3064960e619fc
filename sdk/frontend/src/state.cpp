/*
 * Defines the session's globals with constant initialisers, so no start-up code elsewhere can see
 * them unset.
 */
#include "state.h"

namespace zantrel::state {

IZantrelServer* server = nullptr;
bool initialised = false;
// Atomic because exports running side by side may set it through NoteServerCallFailure.
std::atomic<bool> serverLost{false};
int32_t elementCount = 0;
bool padImage = false;
bool compensationEnabled = false;
calibration::TTemperatureCalibration* temperatureCalibration = nullptr;
calibration::TInstrumentFiles* instrumentFiles = nullptr;
float savedCalibrationTemperature = 0.0f;
camera::TSDKControl* sdkControl = nullptr;
camera::TMCDI2CInterfaceWrapper* i2cWrapper = nullptr;
HMODULE cameraLibrary = nullptr;

}  // namespace zantrel::state
