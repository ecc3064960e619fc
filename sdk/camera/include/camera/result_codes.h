// Result codes used inside the camera access and calibration code.  The numbers are those of
// the SDK's public result codes (ZANTREL_*) and of the camera SDK.
#pragma once

namespace zantrel::codes {

inline constexpr int kSuccess = 20002;                   // ZANTREL_SUCCESS
inline constexpr int kError = 20001;                     // ZANTREL_ERROR
inline constexpr int kNotInitialized = 20003;            // ZANTREL_NOT_INITIALIZED
inline constexpr int kNoTemperatureCalibration = 21002;  // ZANTREL_NO_TEMPERATURE_CALIBRATION
inline constexpr int kTemperatureUnchanged = 21003;      // ZANTREL_TEMPERATURE_UNCHANGED
inline constexpr int kI2CError = 20081;                  // ZANTREL_I2C_ERROR

// Answers of the camera SDK that the camera access tells apart.
inline constexpr int kSdkNotInitialized = 20075;  // GetPixelSize before Initialize
inline constexpr int kSdkBusFirst = 20066;        // 20066..20068: bus-level failures
inline constexpr int kSdkBusLast = 20068;

// Small results of TI2CInterface over the SDK and of TDetectorInterface.
inline constexpr int kI2COk = 0;
inline constexpr int kI2CFailed = 1;
inline constexpr int kDetectorFailed = 2;
inline constexpr int kI2CBusFault = 3;

}  // namespace zantrel::codes
