// Frame acquisition, post-processing and real-time processing settings of the camera SDK
// library "VKMCD64D.DLL" (simulated stand-in), with their control interface for tests.
// Initialise with Initialize and ask the detector size with GetDetector (vkmcd64d.h).
//
// Every function returns a result code, VKMCD_SUCCESS (20002) for success.  All of them
// answer VKMCD_NOT_INITIALIZED before Initialize.  They are counted and can be made to fail
// like the other camera functions (vksim_CallCount, vksim_FailCall, VKMCD_SIM_FAIL).
//
// Acquisition: set exposure, modes and image area while no acquisition runs, then
//   StartAcquisition();
//   for each frame: WaitForFrame(); GetFrameData(pixels, pixel_count);
//   StopAcquisition();
// WaitForFrame exposes one frame and returns when its exposure has ended: the first starts
// at StartAcquisition, each later one when the one before ended, and each takes the exposure
// time (times VKMCD_SIM_EXPOSURE_SCALE).  StopAcquisition from another thread ends the
// exposure under way: WaitForFrame then answers VKMCD_IDLE and exposes nothing.
// GetFrameData reads the oldest exposed frame into pixel_count 32-bit values, row after row
// (a row holds the image area's columns), and answers VKMCD_NO_NEW_DATA when no exposed
// frame is waiting.  The frames show the simulated instrument at the simulated internal
// temperature (vksim_SetTemperature) lit by the frame source (vksim_SetFrameSource), for the
// exposure time; a detector of another size than 1024 x 1024 shows a synthetic pattern
// instead: value(column x, row y, frame n), from 0,
// = 1000 + (7 x + 13 y + 101 n) mod 4096.
#pragma once

#include "vkmcd64d.h"

// Result codes besides those of vkmcd64d.h.
#define VKMCD_NO_NEW_DATA 20024    // GetFrameData: no exposed frame is waiting
#define VKMCD_ACQUIRING 20072      // settings cannot change while an acquisition runs
#define VKMCD_IDLE 20073           // no acquisition runs (WaitForFrame, GetFrameData, Stop)
#define VKMCD_SIZE_MISMATCH 20992  // a count does not fit the image area or the frames
// Arguments out of range answer VKMCD_BAD_PARAMETER (20991).

// Acquisition modes.
#define VKMCD_ACQUISITION_SINGLE 1      // one frame
#define VKMCD_ACQUISITION_SERIES 2      // a fixed series
#define VKMCD_ACQUISITION_TRIGGERED 3   // one frame per external trigger
#define VKMCD_ACQUISITION_CONTINUOUS 4  // frames until StopAcquisition (the default)
// Readout modes 1 to 5; 5 (the default) reads the full image area.  The simulation reads
// the image area in every mode.
#define VKMCD_READOUT_IMAGE 5

// Post-processing operations.
#define VKMCD_POSTPROCESS_MEAN 5  // per pixel, the mean of the frames (rounded to nearest)
#define VKMCD_POSTPROCESS_SUM 6   // per pixel, the sum of the frames (clipped to 32 bits)

// Frame sources of the simulation (vksim_SetFrameSource, VKMCD_SIM_SOURCE).
#define VKMCD_SIM_SOURCE_DARK 0
#define VKMCD_SIM_SOURCE_LAMP 1
#define VKMCD_SIM_SOURCE_STAR 2
#define VKMCD_SIM_SOURCE_FLAT 3

#ifdef __cplusplus
extern "C" {
#endif

// Exposure time in seconds, 0 to 3600 (default 1).
VKMCD_API int SetExposureTime(float seconds);
VKMCD_API int SetAcquisitionMode(int mode);
VKMCD_API int SetReadoutMode(int mode);
// Image area in pixels, numbered from 1: binning hbin x vbin, columns hstart to hend and
// rows vstart to vend inclusive; each side's width must be a multiple of its binning.  A bin
// holds the sum of its pixels.  Default: the whole detector, no binning.
VKMCD_API int SetImageArea(int hbin, int vbin, int hstart, int hend, int vstart, int vend);

VKMCD_API int StartAcquisition(void);
VKMCD_API int WaitForFrame(void);
VKMCD_API int GetFrameData(int* pixels, int pixel_count);
VKMCD_API int StopAcquisition(void);

// Post-processing over frame_count frames of rows x columns values each, stored one after
// the other in frames (value_count = frame_count * rows * columns values).  The result, one
// frame of rows x columns values, goes to the start of output; the rest of output is not
// touched.  The outermost edge_rows rows and edge_columns columns on every side of the
// result are set to 0 (the detector's masked edge); the rest holds the operation's value.
VKMCD_API int PostProcessFrames(const int* frames, int* output, int value_count, int frame_count, int operation,
                                int rows, int columns, int edge_rows, int edge_columns);

// Real-time processing settings, applied by the camera to the frames it streams; the
// simulation stores and reports them.
//   filter mode      0 (off) to 6
//   averaging        number of frames averaged, 1 to 64 (default 1)
//   background mode  0 (off) to 4
VKMCD_API int SetRealTimeFilterMode(int mode);
VKMCD_API int GetRealTimeFilterMode(int* mode);
VKMCD_API int SetRealTimeAveraging(int frames);
VKMCD_API int GetRealTimeAveraging(int* frames);
VKMCD_API int SetRealTimeBackgroundMode(int mode);
VKMCD_API int GetRealTimeBackgroundMode(int* mode);

// ---- control interface of the simulation (not part of a real camera SDK) ----
//
// Environment variables, read when the library is loaded and by vksim_ResetAcquisition:
//   VKMCD_SIM_FETCH_FAILS=1          GetFrameData never succeeds (answers VKMCD_NO_NEW_DATA)
//   VKMCD_SIM_READBACK_FAILS=<code>  the three real-time read-backs answer code
//   VKMCD_SIM_READBACK_WRITES=1      ... and still write the current value (default: they
//                                    leave their output untouched)
//   VKMCD_SIM_SOURCE=dark|lamp|star|flat   frame source (default lamp)
//   VKMCD_SIM_EXPOSURE_SCALE=<factor> an exposure takes factor times its exposure time, 0 to
//                                    1000 (default 1, the camera's own time; 0: at once)
//   VKMCD_SIM_ACQUISITION_LOG=<file> appends one line per call of the functions above:
//                                    name, arguments, " = " result, for example
//                                    "SetImageArea 1 1 1 1024 1 1024 = 20002"; buffers of
//                                    GetFrameData and PostProcessFrames show as "+<n>", their
//                                    offset in values from the first buffer GetFrameData was
//                                    given since StartAcquisition ("GetFrameData +0 1048576 =
//                                    20002"); a null buffer as "null", an unknown one as "?"
//   VKMCD_SIM_SAVE_FITS=<folder>     saves every frame GetFrameData delivers as a FITS file
//                                    (see vksim_SaveFramesAsFits)

// Back to the load-time state of everything in this header (settings, acquisition, faults),
// then the environment variables above applied again.
VKMCD_API void vksim_ResetAcquisition(void);
// 1: GetFrameData answers VKMCD_NO_NEW_DATA on every call; 0: normal.
VKMCD_API void vksim_SetFetchFails(int fails);
// code 0: read-backs work; otherwise every real-time read-back answers code, writing the
// current value first when writes_value is 1.
VKMCD_API void vksim_SetReadBackFault(int code, int writes_value);
VKMCD_API void vksim_SetFrameSource(int source);
// Frames exposed by WaitForFrame and frames delivered by GetFrameData since the reset.
VKMCD_API int vksim_FramesExposed(void);
VKMCD_API int vksim_FramesDelivered(void);
// Saves every frame GetFrameData delivers from now on into folder as "frame-<n>.fits", n the
// frame's number since the reset from 0 (at least four digits): a 32-bit image of the image
// area with EXPTIME, DATE-OBS, IMAGETYP (lamp, flat, object, dark), CCD-TEMP (the simulated
// internal temperature), INSTRUME, XBINNING, YBINNING and the simulation's source.  A file
// that cannot be written is skipped; the frame is delivered all the same.  Null or "": stop
// saving.  VKMCD_BAD_PARAMETER when this build cannot write FITS (it was built without
// cfitsio), else VKMCD_SUCCESS.
VKMCD_API int vksim_SaveFramesAsFits(const char* folder);

#ifdef __cplusplus
}
#endif
