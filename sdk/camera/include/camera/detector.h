// Detector queries over the camera SDK.  Each answers 0 when the SDK answered 20002, else 2
// with the output left untouched.
#pragma once

namespace zantrel::camera {

using GetDetectorFn = int (*)(int* width, int* height);
using GetPixelSizeFn = int (*)(float* width, float* height);

// Interfaces are destroyed by their controller as their own type, never through this base.
class TDetectorInterface {
public:
    virtual int GetPixelWidth(float* width) = 0;
    virtual int GetPixelHeight(float* height) = 0;
    virtual int GetDetectorWidth(int* width) = 0;

protected:
    TDetectorInterface() = default;
    TDetectorInterface(const TDetectorInterface&) = default;
    TDetectorInterface& operator=(const TDetectorInterface&) = default;
    ~TDetectorInterface() = default;
};

class TSDKDetectorInterface final : public TDetectorInterface {
public:
    TSDKDetectorInterface(GetDetectorFn getDetector, GetPixelSizeFn getPixelSize)
        : getDetector_(getDetector), getPixelSize_(getPixelSize) {}
    int GetPixelWidth(float* width) override;
    int GetPixelHeight(float* height) override;
    int GetDetectorWidth(int* width) override;

private:
    GetDetectorFn getDetector_;
    GetPixelSizeFn getPixelSize_;
};

}  // namespace zantrel::camera
