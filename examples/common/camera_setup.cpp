/*
 * Runs the camera's start-up calls in a fixed order, carrying on after a failed one; the size
 * query must precede the image area, which is built from it.
 */
#include "camera_setup.h"

#include "vkmcd64d.h"
#include "vkmcd64d_acquisition.h"

#include <cstdio>

namespace camera_demo {

void PrintResult(int result) { std::printf("%d\n", result); }

Detector SetUpCamera() {
    PrintResult(Initialize(""));
    Detector detector;
    PrintResult(GetDetector(&detector.first, &detector.second));
    PrintResult(SetExposureTime(0.0f));
    PrintResult(SetAcquisitionMode(4));
    PrintResult(SetReadoutMode(5));
    PrintResult(SetImageArea(1, 1, 1, detector.first, 1, detector.second));
    return detector;
}

}  // namespace camera_demo
