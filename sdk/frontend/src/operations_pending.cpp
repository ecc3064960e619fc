// Stand-in definitions of the work behind the frames, until the calibration store, the
// camera access and the server client are wired in.  The gates in front of them refuse
// while nothing creates the library-wide objects, so none of these runs yet; should one
// run, it reports a failure and never success.
#include "operations.h"
#include "vkzantrel.h"

namespace zantrel::ops {

int ShutdownSession() { return ZANTREL_ERROR; }

int CalibrateThroughServer(const char*, int*, const int*, int*, int*) { return ZANTREL_NOT_INITIALIZED; }
int GenerateSpectrumThroughServer(const int*, int*, int*, double*) { return ZANTREL_NOT_INITIALIZED; }
int PadImageTo1024(const int*, int*) { return ZANTREL_ERROR; }

int SaveCalibrationThroughServer(float*) { return ZANTREL_NOT_INITIALIZED; }

int AdjustImageForTemperature(int*, float, int*, int*) { return ZANTREL_NO_TEMPERATURE_CALIBRATION; }
int ReadInternalTemperature(float* temperature) {
    *temperature = 999.0f;
    return ZANTREL_NO_TEMPERATURE_CALIBRATION;
}

int BackupCalibration() { return ZANTREL_ERROR; }
int RestoreCalibration() { return ZANTREL_ERROR; }
bool RecheckFiles() { return false; }
float PixelResidual() { return 0.0f; }
int SmoothCount() { return 0; }

}  // namespace zantrel::ops
