/*
 * vkzantrel_results.h: the names of the result codes that vkzantrel's functions return,
 * for programs that print them.  Header only (nothing here is exported by the library):
 * include it after, or instead of, vkzantrel.h.
 *
 * Besides the library's own codes, some pass through it unchanged: 0 from ZantrelInit,
 * the temperature sensor's transfer results 1 and 3, the simulated engine's codes 22001 to
 * 22008 and the compatibility server's 23001.  They get names here too.  A code that no
 * part of the instrument defines is "UNKNOWN_RESULT".
 */
#ifndef VKZANTREL_RESULTS_H
#define VKZANTREL_RESULTS_H

#include "vkzantrel.h"

/* ZantrelInit: the calibration files are missing and cannot be restored from the
   instrument's EEPROM, or the compatibility server runs without its engine. */
#define ZANTREL_CALIBRATION_FILES_MISSING 0
/* ZantrelGetInternalTemperature: a transfer on the temperature sensor's bus failed (also
   when the camera offers no bus). */
#define ZANTREL_I2C_TRANSFER_FAILED 1
/* ZantrelGetInternalTemperature: the sensor's bus did not become ready. */
#define ZANTREL_I2C_BUS_NOT_READY 3
/* The simulated engine: ZantrelInit has not succeeded (or the engine was shut down). */
#define ZANTREL_ENGINE_NOT_INITIALISED 22001
/* The simulated engine: a null pointer or a count out of range. */
#define ZANTREL_ENGINE_BAD_ARGUMENT 22002
/* The simulated engine: the frame is not 1024 x 1024. */
#define ZANTREL_ENGINE_BAD_SIZE 22003
/* The simulated engine: the configuration file or its lamp line list is unusable. */
#define ZANTREL_ENGINE_BAD_CONFIGURATION 22004
/* The simulated engine: an order could not be fitted. */
#define ZANTREL_ENGINE_CALIBRATION_FAILED 22005
/* The simulated engine: the calibration file cannot be written. */
#define ZANTREL_ENGINE_SAVE_FAILED 22006
/* The simulated engine: the frame lies off the calibration beyond the capture range. */
#define ZANTREL_ENGINE_FRAME_OFFSET 22007
/* The simulated engine: the frame's light is not where the calibration's traces and
   profiles put it. */
#define ZANTREL_ENGINE_FRAME_MISMATCH 22008
/* The compatibility server: its one engine is in use by another application.  From
   ZantrelInit: with another configuration (this application is not initialised; try again
   once the others have shut down).  From ZantrelGenerateSpectrum or ZantrelSaveCalibration:
   another application calibrated the engine since this one's ZantrelInit or ZantrelCalibrate
   (calibrate again).  From a step that must run alone: another call has stayed in the
   engine too long. */
#define ZANTREL_ENGINE_IN_USE 23001

#ifdef __cplusplus
extern "C" {
#endif

/* The name of a result code: "ZANTREL_SUCCESS", "ZANTREL_ENGINE_IN_USE", ..., or
   "UNKNOWN_RESULT". */
static inline const char* ZantrelResultName(int code) {
    switch (code) {
        case ZANTREL_SUCCESS: return "ZANTREL_SUCCESS";
        case ZANTREL_ERROR: return "ZANTREL_ERROR";
        case ZANTREL_NOT_INITIALIZED: return "ZANTREL_NOT_INITIALIZED";
        case ZANTREL_CAMERA_LIBRARY_NOT_FOUND: return "ZANTREL_CAMERA_LIBRARY_NOT_FOUND";
        case ZANTREL_NO_TEMPERATURE_CALIBRATION: return "ZANTREL_NO_TEMPERATURE_CALIBRATION";
        case ZANTREL_TEMPERATURE_UNCHANGED: return "ZANTREL_TEMPERATURE_UNCHANGED";
        case ZANTREL_I2C_ERROR: return "ZANTREL_I2C_ERROR";
        case ZANTREL_CALIBRATION_FILES_MISSING: return "ZANTREL_CALIBRATION_FILES_MISSING";
        case ZANTREL_I2C_TRANSFER_FAILED: return "ZANTREL_I2C_TRANSFER_FAILED";
        case ZANTREL_I2C_BUS_NOT_READY: return "ZANTREL_I2C_BUS_NOT_READY";
        case ZANTREL_ENGINE_NOT_INITIALISED: return "ZANTREL_ENGINE_NOT_INITIALISED";
        case ZANTREL_ENGINE_BAD_ARGUMENT: return "ZANTREL_ENGINE_BAD_ARGUMENT";
        case ZANTREL_ENGINE_BAD_SIZE: return "ZANTREL_ENGINE_BAD_SIZE";
        case ZANTREL_ENGINE_BAD_CONFIGURATION: return "ZANTREL_ENGINE_BAD_CONFIGURATION";
        case ZANTREL_ENGINE_CALIBRATION_FAILED: return "ZANTREL_ENGINE_CALIBRATION_FAILED";
        case ZANTREL_ENGINE_SAVE_FAILED: return "ZANTREL_ENGINE_SAVE_FAILED";
        case ZANTREL_ENGINE_FRAME_OFFSET: return "ZANTREL_ENGINE_FRAME_OFFSET";
        case ZANTREL_ENGINE_FRAME_MISMATCH: return "ZANTREL_ENGINE_FRAME_MISMATCH";
        case ZANTREL_ENGINE_IN_USE: return "ZANTREL_ENGINE_IN_USE";
        default: return "UNKNOWN_RESULT";
    }
}

/* What a failed ZantrelInit's code usually means and what to do, in one line; the SDK's
   troubleshooting page has more.  NULL for codes that are no failure of ZantrelInit. */
static inline const char* ZantrelInitFailureHint(int code) {
    switch (code) {
        case ZANTREL_ERROR:
            return "the compatibility server could not be started or reached: register it with IFZantrel /RegServer, "
                   "as the user and with the registry the application runs with";
        case ZANTREL_CAMERA_LIBRARY_NOT_FOUND:
            return "VKMCD64D.DLL is neither beside the program nor on the library path";
        case ZANTREL_CALIBRATION_FILES_MISSING:
            return "the Instrument folder beside the configuration file lacks its calibration files (and the "
                   "instrument's EEPROM holds no copy), or the server lacks IFZantrel.dll";
        case ZANTREL_ENGINE_IN_USE:
            return "the engine is in use by another application, with another configuration (use the same "
                   "configuration file, or try again once it has shut down) or in a call that has not returned (the "
                   "server's trace says which)";
        case ZANTREL_ENGINE_BAD_CONFIGURATION:
            return "the engine cannot use the configuration file or the lamp line list LampLines.txt beside it";
        case ZANTREL_SUCCESS:
        case ZANTREL_NO_TEMPERATURE_CALIBRATION: return 0;
        default: return "the engine refused to initialise (its code above)";
    }
}

#ifdef __cplusplus
}
#endif

#endif /* VKZANTREL_RESULTS_H */
