// The work behind the exports' frames that belongs to the calibration store, the camera
// access and the compatibility server's client side.  The frames (trace records, gates,
// presets, apartment entries) live in the exports_*.cpp files; each calls one of these
// after its gates have passed, so it can rely on the objects its gates tested.
#pragma once

#include "platform/win32.h"

namespace zantrel::ops {

// A server call that failed at the COM level (its HRESULT): when the failure means that the
// compatibility server is gone (its process ended, the connection broke), the session is
// marked lost (state::serverLost) and a debug record of the export names it.  True then.
bool NoteServerCallFailure(const char* exportName, HRESULT hr);
// The text that says so, for records and message boxes.
extern const char kServerGoneText[];

// ZantrelShutdown, after its gates: the server's Shutdown and Release, the apartment entry
// of the initialising thread removed, the library no longer initialised, then the objects of
// the initialisation freed and their pointers cleared.  Returns the server's result.
int ShutdownSession();

// ZantrelCalibrate and ZantrelGenerateSpectrum inside their apartment entry; the engine's
// result or a failure code of their own.
int CalibrateThroughServer(const char* text, int* value, const int* image, int* entries, int* calibrationValue);
int GenerateSpectrumThroughServer(const int* image, int* spectrum, int* spectrumValue, double* values);
// vksys_PadOutImage after its exit record: pads width x height (of the temperature record)
// out to 1024 x 1024.
int PadImageTo1024(const int* image, int* padded);

// ZantrelSaveCalibration inside its apartment entry: the engine's save, then the
// temperature file; updates savedCalibrationTemperature on success.
int SaveCalibrationThroughServer(float* temperature);

// The temperature exports, with compensation enabled and the library initialised.
int AdjustImageForTemperature(int* image, float temperature, int* horizontalShift, int* verticalShift);
int ReadInternalTemperature(float* temperature);

// The maintenance exports, with an instrument file set (and, where named, a temperature
// calibration record).
int BackupCalibration();   // 20002 or 20001
int RestoreCalibration();  // 20002 or 20001
bool RecheckFiles();
float PixelResidual();  // needs the temperature record
int SmoothCount();      // needs the temperature record

}  // namespace zantrel::ops
