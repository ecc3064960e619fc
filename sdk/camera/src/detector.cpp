#include "camera/detector.h"

#include "camera/result_codes.h"

int TSDKDetectorInterface::GetPixelWidth(float* width) {
    float w = 0.0f, h = 0.0f;
    if (getPixelSize_(&w, &h) != zresult::kSuccess) return zresult::kDetectorFailed;
    *width = w;
    return 0;
}

int TSDKDetectorInterface::GetPixelHeight(float* height) {
    float w = 0.0f, h = 0.0f;
    if (getPixelSize_(&w, &h) != zresult::kSuccess) return zresult::kDetectorFailed;
    *height = h;
    return 0;
}

int TSDKDetectorInterface::GetDetectorWidth(int* width) {
    int w = 0, h = 0;
    if (getDetector_(&w, &h) != zresult::kSuccess) return zresult::kDetectorFailed;
    *width = w;
    return 0;
}
