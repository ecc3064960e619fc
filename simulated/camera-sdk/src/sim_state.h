// What the rest of the camera stand-in (frame acquisition) may ask of the simulated camera.
// Internal to the "VKMCD64D.DLL" stand-in; not exported.
#pragma once

namespace vksim_state {

// Current simulated internal temperature of the spectrograph, degrees Celsius (what the
// sensor at 0x49 reports, 1/128 degree resolution).
double Temperature();

// True while Initialize has succeeded (or the camera was configured as already initialised)
// and ShutDown has not been called since.
bool Initialized();

// Detector size in pixels (first and second dimension) as GetDetector reports it.
void DetectorSize(int* width, int* height);

// Bookkeeping for an exported function of the stand-in: counts the call under its name
// (vksim_CallCount) and answers the failure code that vksim_FailCall set up for it, or 0
// when the call is to go ahead.  Every exported camera function starts with this.
int Intercept(const char* function);

}  // namespace vksim_state
