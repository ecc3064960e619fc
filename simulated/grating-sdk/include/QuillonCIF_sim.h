/* Control interface of the simulated QuillonCIF, for tests.  Not part of the SDK proper.
 *
 * The simulation at load: one device, not initialised, no faults, then the environment:
 *   QUILLON_SIM_DEVICES=<n>            number of devices, 0 to QUILLON_SIM_MAX_DEVICES
 *   QUILLON_SIM_FAIL=<name>=<code>,... make functions answer a code and do nothing else;
 *                                      names without the "Quillon" prefix, e.g.
 *                                      "Initialize=20201,GetGrating=20201"
 *   QUILLON_SIM_NO_TURRET=1            no device has a turret (QuillonGratingIsPresent 0)
 *   QUILLON_SIM_NO_WAVELENGTH=1        no device has a wavelength drive
 * Malformed entries are ignored.
 *
 * Each simulated device (index i) as built: serial "QN23-1000<i+1>", focal length 320 mm,
 * angular deviation 28.5 degrees, focal tilt 1.25 degrees; turret settings 1 to 3, carrying
 *   turret 1: 1200 l/mm "500NM", 600 l/mm "1UM", 300 l/mm "500NM"
 *   turret 2: 2400 l/mm "250NM", 1200 l/mm "750NM"
 *   turret 3: 150 l/mm "800NM"
 * each grating with home 10000 * turret + 1000 * grating steps, offset 0 (valid -50000 to
 * 50000, else QUILLON_P2_INVALID), wavelength limits 0 nm to 1,680,000 / (lines per mm) nm;
 * detector offset 0 (valid -10000 to 10000); turret 1, grating 1, at zero order.
 * Changing the turret selects its grating 1; changing the grating keeps the wavelength when
 * the new grating reaches it and otherwise goes to its maximum.
 */
#ifndef QUILLONCIF_SIM_H
#define QUILLONCIF_SIM_H

#include "QuillonCIF.h"

#define QUILLON_SIM_MAX_DEVICES 8

#ifdef __cplusplus
extern "C" {
#endif

/* Back to the state as built: one device, not initialised, no faults, calls not counted.
 * The environment is not read again. */
QUILLONCIF_API void QuillonSimReset(void);

/* Number of devices; changing it rebuilds every device as built. */
QUILLONCIF_API int QuillonSimSetDeviceCount(int count);
QUILLONCIF_API int QuillonSimGetDeviceCount(void);

/* Makes a function (name with or without the "Quillon" prefix) answer code without doing
 * anything; code 0 clears.  Unknown names give QUILLON_P1_INVALID. */
QUILLONCIF_API int QuillonSimSetResult(const char* function, int code);

/* How often a function has been called since load or the last reset. */
QUILLONCIF_API int QuillonSimCallCount(const char* function);

QUILLONCIF_API int QuillonSimIsInitialized(void);

QUILLONCIF_API int QuillonSimSetSerialNumber(int device, const char* serial);
QUILLONCIF_API int QuillonSimSetOpticalParams(int device, float focal_length, float angular_deviation,
                                              float focal_tilt);
QUILLONCIF_API int QuillonSimSetTurretPresent(int device, int present);
QUILLONCIF_API int QuillonSimSetWavelengthPresent(int device, int present);

#ifdef __cplusplus
}
#endif

#endif /* QUILLONCIF_SIM_H */
