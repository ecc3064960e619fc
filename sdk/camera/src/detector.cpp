#include "camera/detector.h"

#include "camera/result_codes.h"

namespace zantrel::camera {

namespace {
// The SDK's GetPixelSize answers both sizes at once; one of them goes to *out.
int OnePixelSize(GetPixelSizeFn getPixelSize, bool height, float* out) {
    float w = 0.0f, h = 0.0f;
    if (getPixelSize(&w, &h) != codes::kSuccess) return codes::kDetectorFailed;
    *out = height ? h : w;
    return 0;
}
}  // namespace

int TSDKDetectorInterface::GetPixelWidth(float* width) { return OnePixelSize(getPixelSize_, false, width); }

int TSDKDetectorInterface::GetPixelHeight(float* height) { return OnePixelSize(getPixelSize_, true, height); }

int TSDKDetectorInterface::GetDetectorWidth(int* width) {
    int w = 0, h = 0;
    if (getDetector_(&w, &h) != codes::kSuccess) return codes::kDetectorFailed;
    *width = w;
    return 0;
}

}  // namespace zantrel::camera
