/*
 * Turns the camera's and the SDK's result codes into names and builds one-line failure messages
 * that carry the call, the name and the number.
 */
#include "result_names.h"

#include "vkmcd64d_acquisition.h"
#include "vkzantrel_results.h"

namespace zindi {

const char* SdkResultName(int code) { return ZantrelResultName(code); }

const char* CameraResultName(int code) {
    switch (code) {
        case VKMCD_SUCCESS: return "VKMCD_SUCCESS";
        case VKMCD_NOT_INITIALIZED: return "VKMCD_NOT_INITIALIZED";
        case VKMCD_BAD_PARAMETER: return "VKMCD_BAD_PARAMETER";
        case VKMCD_NO_NEW_DATA: return "VKMCD_NO_NEW_DATA";
        case VKMCD_ACQUIRING: return "VKMCD_ACQUIRING";
        case VKMCD_IDLE: return "VKMCD_IDLE";
        case VKMCD_SIZE_MISMATCH: return "VKMCD_SIZE_MISMATCH";
        // An unlisted code can still be told apart, because CameraFailure prints its number after
        // this shared name.
        default: return "UNKNOWN_RESULT";
    }
}

// call becomes a std::string first, so it must not be null.
std::string SdkFailure(const char* call, int code) {
    return std::string(call) + " failed: " + SdkResultName(code) + " (" + std::to_string(code) + ")";
}

std::string CameraFailure(const char* call, int code) {
    return std::string(call) + " failed: " + CameraResultName(code) + " (" + std::to_string(code) + ")";
}

}  // namespace zindi
