// Names of the result codes the driver meets: the SDK's own, the engine's that pass through
// it, and the camera SDK's acquisition codes.
#pragma once

#include <string>

namespace zindi {

// "ZANTREL_ERROR", "ZANTREL_ENGINE_CALIBRATION_FAILED", "VKMCD_NO_NEW_DATA", ... or
// "UNKNOWN_RESULT" for a code no part of the instrument defines (the SDK's names are those
// of vkzantrel_results.h).
const char* SdkResultName(int code);
const char* CameraResultName(int code);

// "ZantrelCalibrate failed: ZANTREL_ENGINE_CALIBRATION_FAILED (22005)"
std::string SdkFailure(const char* call, int code);
std::string CameraFailure(const char* call, int code);

}  // namespace zindi
