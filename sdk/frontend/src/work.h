// The work behind the exports of initialisation, the server operations and the query and
// maintenance group.  Each function is the whole body of its export: it writes the
// export's "Enter" and "Leave" records, tests its gates and returns the result code.
#pragma once

namespace zantrel::work {

int Init(int width, int height, const char* path, int* count);
int Shutdown();

int Calibrate(const char* text, int* value, const int* image, int* entries, int* calibrationValue);
int GenerateSpectrum(const int* image, int* spectrum, int* spectrumValue, double* values);
int SpectrumMaxArraySize(int* size);
int PadOutImage(const int* image, int* padded);

int SaveCalibration(float* temperature);
int ImageTemperatureAdjust(int* image, float* temperature, int* horizontalShift, int* verticalShift);
int GetSavedCalibrationTemperature(float* temperature);
int GetInternalTemperature(float* temperature);
int BackupCalibration();
int RestoreCalibration();
int GetPixelResidual(float* residual);
int GetSmoothCount(int* count);
int RecheckFiles(int* valid);

}  // namespace zantrel::work
