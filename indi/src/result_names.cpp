/*
 * Turns numeric result codes into fixed names and one-line failure texts. The SDK and the camera
 * have separate tables, so the caller has to know which library gave the number; SdkFailure and
 * CameraFailure join the call's name, the name from the matching table and the number itself.
 */
#include "result_names.h"

#include "vkmcd64d_acquisition.h"
#include "vkzantrel.h"

namespace zindi {

// The names are string literals, so the pointer stays valid and must not be freed. Constants and
// bare numbers share one switch, which compiles just as long as their values differ.
const char* SdkResultName(int code) {
    switch (code) {
        case ZANTREL_SUCCESS: return "ZANTREL_SUCCESS";
        case ZANTREL_ERROR: return "ZANTREL_ERROR";
        case ZANTREL_NOT_INITIALIZED: return "ZANTREL_NOT_INITIALIZED";
        case ZANTREL_CAMERA_LIBRARY_NOT_FOUND: return "ZANTREL_CAMERA_LIBRARY_NOT_FOUND";
        case ZANTREL_NO_TEMPERATURE_CALIBRATION: return "ZANTREL_NO_TEMPERATURE_CALIBRATION";
        case ZANTREL_TEMPERATURE_UNCHANGED: return "ZANTREL_TEMPERATURE_UNCHANGED";
        case ZANTREL_I2C_ERROR: return "ZANTREL_I2C_ERROR";
        // ZantrelInit: calibration files missing and not restorable from the EEPROM.
        case 0: return "ZANTREL_CALIBRATION_FILES_MISSING";
        // The internal temperature sensor's small results.
        case 1: return "ZANTREL_I2C_TRANSFER_FAILED";
        case 3: return "ZANTREL_I2C_BUS_NOT_READY";
        // The engine's codes, passed through unchanged.
        case 22001: return "ZANTREL_ENGINE_NOT_INITIALISED";
        case 22002: return "ZANTREL_ENGINE_BAD_ARGUMENT";
        case 22003: return "ZANTREL_ENGINE_BAD_SIZE";
        case 22004: return "ZANTREL_ENGINE_BAD_CONFIGURATION";
        case 22005: return "ZANTREL_ENGINE_CALIBRATION_FAILED";
        case 22006: return "ZANTREL_ENGINE_SAVE_FAILED";
        // A code outside the table still gives a usable string; SdkFailure prints the number
        // beside it, so nothing is lost.
        default: return "UNKNOWN_RESULT";
    }
}

const char* CameraResultName(int code) {
    switch (code) {
        case VKMCD_SUCCESS: return "VKMCD_SUCCESS";
        case VKMCD_NOT_INITIALIZED: return "VKMCD_NOT_INITIALIZED";
        case VKMCD_BAD_PARAMETER: return "VKMCD_BAD_PARAMETER";
        case VKMCD_NO_NEW_DATA: return "VKMCD_NO_NEW_DATA";
        case VKMCD_ACQUIRING: return "VKMCD_ACQUIRING";
        case VKMCD_IDLE: return "VKMCD_IDLE";
        case VKMCD_SIZE_MISMATCH: return "VKMCD_SIZE_MISMATCH";
        default: return "UNKNOWN_RESULT";
    }
}

// SdkFailure("ZantrelInit", 0) gives "ZantrelInit failed: ZANTREL_CALIBRATION_FILES_MISSING (0)".
std::string SdkFailure(const char* call, int code) {
    return std::string(call) + " failed: " + SdkResultName(code) + " (" + std::to_string(code) + ")";
}

std::string CameraFailure(const char* call, int code) {
    return std::string(call) + " failed: " + CameraResultName(code) + " (" + std::to_string(code) + ")";
}

}  // namespace zindi
