// The library-wide state shared by the exports: one set per process, plain globals, all
// zero, null or false at load.  ZantrelInit and ZantrelShutdown write them alone; the other
// exports only read them, side by side (session_lock.h).
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/win32.h"

struct IZantrelServer;
namespace zantrel::calibration {
struct TTemperatureCalibration;
struct TInstrumentFiles;
}  // namespace zantrel::calibration
namespace zantrel::camera {
class TSDKControl;
class TMCDI2CInterfaceWrapper;
}  // namespace zantrel::camera

namespace zantrel::state {

// The compatibility server object; ZantrelInit creates it, ZantrelShutdown releases it.
extern IZantrelServer* server;
// Set once the server's Init answered 20002; the gate of most exports.
extern bool initialised;
// Set when a call found the compatibility server gone (its process ended or the
// connection broke): the session cannot go on, and ZantrelShutdown, then ZantrelInit,
// starts a new server.  Cleared by ZantrelShutdown.
extern std::atomic<bool> serverLost;
// Number of SpectrumEntry elements the engine produces, as its Init reported.
extern int32_t elementCount;
// The camera image is not 1024 x 1024 pixels and is padded out before it goes to the server.
extern bool padImage;
// Temperature compensation can be used.
extern bool compensationEnabled;
// Owned; null until the first successful server initialisation.
extern calibration::TTemperatureCalibration* temperatureCalibration;
// Owned; null until ZantrelInit has created the server object.
extern calibration::TInstrumentFiles* instrumentFiles;
// What ZantrelGetSavedCalibrationTemperature reports.
extern float savedCalibrationTemperature;
// Owned; a new one per ZantrelInit that gets that far, never destroyed.
extern camera::TSDKControl* sdkControl;
// Owned; the EEPROM's I2C access around interface 0 of sdkControl.
extern camera::TMCDI2CInterfaceWrapper* i2cWrapper;
// The camera SDK library, loaded as a presence test; never unloaded.
extern HMODULE cameraLibrary;

}  // namespace zantrel::state

// Constants of the frame.
namespace zantrel {
inline constexpr int kMaxElementCount = 120000;
inline constexpr int kReportedMaxArraySize = 50000;
inline constexpr float kUnknownTemperature = 999.0f;
}  // namespace zantrel
