// The camera set-up both camera demos run before their own work: initialise the camera SDK,
// ask the detector size, set exposure 0, acquisition mode 4, readout mode 5 and the image
// area of the whole detector.  Each call's result is printed on its own line.
#pragma once

namespace camera_demo {

struct Detector {
    int first = 0;   // pixels in the first dimension (columns of the image area)
    int second = 0;  // pixels in the second dimension (rows)
};

// Prints a result code with "%d\n".
void PrintResult(int result);

// Runs the set-up and gives the detector size as the camera reported it (0 x 0 when the
// query failed).
Detector SetUpCamera();

}  // namespace camera_demo
