/* QuillonCIF: the Quillon grating spectrograph SDK (simulated stand-in).
 *
 * Every function returns a result code; QUILLON_SUCCESS (20202) is success.  Devices are
 * numbered from 0 to the count of QuillonGetNumberDevices minus one.  Text outputs are
 * buffers of QUILLON_TEXT_SIZE bytes, always NUL-terminated.  Gratings are numbered from 1
 * within the mounted turret; turret settings from 1.
 *
 * Parameter numbering in the "parameter N invalid" codes skips the device index: in
 * QuillonSetGratingOffset(device, grating, offset) the grating is parameter 1 and the offset
 * parameter 2.  A device or optional feature that is missing gives its own code.
 *
 * Windows: QuillonCIF.dll; Linux: libQuillonCIF.so.  C linkage, platform calling convention.
 */
#ifndef QUILLONCIF_H
#define QUILLONCIF_H

#if defined(_WIN32)
#if defined(QUILLONCIF_BUILDING)
#define QUILLONCIF_API __declspec(dllexport)
#else
#define QUILLONCIF_API __declspec(dllimport)
#endif
#else
#define QUILLONCIF_API __attribute__((visibility("default")))
#endif

#define QUILLON_TEXT_SIZE 64

/* Result codes. */
#define QUILLON_COMMUNICATION_ERROR 20201 /* the device did not answer */
#define QUILLON_SUCCESS 20202
#define QUILLON_NOT_INITIALIZED 20249 /* QuillonInitialize has not succeeded */
#define QUILLON_NOT_AVAILABLE 20250   /* the device has no turret / wavelength drive */
#define QUILLON_INVALID_DEVICE 20266  /* no device with that index */
#define QUILLON_P1_INVALID 20267      /* invalid turret, grating, offset or wavelength */
#define QUILLON_P2_INVALID 20268      /* e.g. an invalid offset for the grating offset call */
#define QUILLON_P3_INVALID 20269
#define QUILLON_P4_INVALID 20270

#ifdef __cplusplus
extern "C" {
#endif

/* Opens the SDK; path names a driver folder, the empty text for the default. */
QUILLONCIF_API int QuillonInitialize(const char* path);
QUILLONCIF_API int QuillonClose(void);
QUILLONCIF_API int QuillonGetNumberDevices(int* count);

/* The text of a result code, cut to size bytes including the NUL.  Works at any time, also
 * before QuillonInitialize and after QuillonClose; an unknown code gives "Unknown result
 * code" and QUILLON_P1_INVALID. */
QUILLONCIF_API int QuillonGetFunctionReturnDescription(int code, char* text, int size);

QUILLONCIF_API int QuillonGetSerialNumber(int device, char* serial);
/* Focal length in mm, angular deviation and focal tilt in degrees, from the device EEPROM. */
QUILLONCIF_API int QuillonEepromGetOpticalParams(int device, float* focal_length, float* angular_deviation,
                                                 float* focal_tilt);

/* Turret and gratings. */
QUILLONCIF_API int QuillonGratingIsPresent(int device, int* present);
QUILLONCIF_API int QuillonGetTurret(int device, int* turret);
QUILLONCIF_API int QuillonSetTurret(int device, int turret);
QUILLONCIF_API int QuillonGetNumberGratings(int device, int* count);
QUILLONCIF_API int QuillonGetGrating(int device, int* grating);
QUILLONCIF_API int QuillonSetGrating(int device, int grating);
/* Lines per mm, blaze text (QUILLON_TEXT_SIZE bytes), home position and offset in steps. */
QUILLONCIF_API int QuillonGetGratingInfo(int device, int grating, float* lines_per_mm, char* blaze, int* home,
                                         int* offset);
QUILLONCIF_API int QuillonSetGratingOffset(int device, int grating, int offset);
QUILLONCIF_API int QuillonGetDetectorOffset(int device, int* offset);
QUILLONCIF_API int QuillonSetDetectorOffset(int device, int offset);

/* Wavelength drive; wavelengths in nm, zero order is 0 nm. */
QUILLONCIF_API int QuillonWavelengthIsPresent(int device, int* present);
QUILLONCIF_API int QuillonGetWavelength(int device, float* wavelength);
QUILLONCIF_API int QuillonSetWavelength(int device, float wavelength);
QUILLONCIF_API int QuillonGetWavelengthLimits(int device, int grating, float* minimum, float* maximum);
/* Homes the wavelength drive; it stops at zero order. */
QUILLONCIF_API int QuillonWavelengthReset(int device);
QUILLONCIF_API int QuillonGotoZeroOrder(int device);
QUILLONCIF_API int QuillonAtZeroOrder(int device, int* at_zero_order);

#ifdef __cplusplus
}
#endif

#endif /* QUILLONCIF_H */
