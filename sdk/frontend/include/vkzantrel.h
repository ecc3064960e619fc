/*
 * vkzantrel: the Zantrel echelle spectrograph SDK.
 *
 * Sixteen functions, callable from C and C++.  Every one returns a 32-bit result code;
 * ZANTREL_SUCCESS (20002) is success, and the echelle engine's own codes pass through
 * unchanged where noted.  No error crosses the library boundary in any other way.
 *
 * Life cycle: call ZantrelInit once, before any other call and not concurrently with one;
 * then call the other functions from any thread; ZantrelShutdown ends the session (and
 * must not overlap other calls either).  The caller owns every buffer it passes; the
 * library keeps no pointer after a call returns.  A null pointer for an argument that a
 * function must read or write is refused with ZANTREL_ERROR.
 *
 * Diagnostic log: the library writes "vkzantrel.log" in the temporary folder, and keeps
 * the logs of the five previous runs as "vkzantrel.1.bck" to "vkzantrel.5.bck".  By
 * default only ZantrelInit and ZantrelShutdown are traced; see ZantrelSetLogSeverity.
 */
#ifndef VKZANTREL_H
#define VKZANTREL_H

#if defined(_WIN32)
#if defined(VKZANTREL_BUILDING)
#define VKZANTREL_API /* exported through the module definition, with its ordinal */
#else
#define VKZANTREL_API __declspec(dllimport)
#endif
#elif defined(__GNUC__)
#define VKZANTREL_API __attribute__((visibility("default")))
#else
#define VKZANTREL_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Result codes ------------------------------------------------------------------- */

/* The operation succeeded. */
#define ZANTREL_SUCCESS 20002
/* The operation could not be done (see each function). */
#define ZANTREL_ERROR 20001
/* The library is not initialised, or the object the call needs does not exist. */
#define ZANTREL_NOT_INITIALIZED 20003
/* ZantrelInit could not load the camera SDK library "VKMCD64D.DLL". */
#define ZANTREL_CAMERA_LIBRARY_NOT_FOUND 21001
/* The temperature calibration cannot be used; temperature compensation is off. */
#define ZANTREL_NO_TEMPERATURE_CALIBRATION 21002
/* The temperature equals (saving) or lies within 0.5 degrees of (adjusting) the
   calibrated one: nothing to do. */
#define ZANTREL_TEMPERATURE_UNCHANGED 21003
/* A transfer on the camera's I2C bus failed. */
#define ZANTREL_I2C_ERROR 20081

/* Temperatures are reported as this value when none is known. */
#define ZANTREL_UNKNOWN_TEMPERATURE 999.0f

/* Images: 32-bit signed pixel values, row after row. */
#define ZANTREL_SERVER_IMAGE_WIDTH 1024
#define ZANTREL_SERVER_IMAGE_HEIGHT 1024
/* ZantrelCalibrate fills 20 calibration entries of 14 ints each. */
#define ZANTREL_CALIBRATION_ENTRY_COUNT 20
#define ZANTREL_CALIBRATION_ENTRY_INTS 14
/* A spectrum is a list of entries of 3 ints each; ZantrelInit reports their number. */
#define ZANTREL_SPECTRUM_ENTRY_INTS 3
/* ZantrelGenerateSpectrum fills 4 doubles. */
#define ZANTREL_SPECTRUM_VALUE_COUNT 4

/* Log severities for ZantrelSetLogSeverity. */
#define ZANTREL_LOG_NONE 0
#define ZANTREL_LOG_FATAL 1
#define ZANTREL_LOG_ERROR 2
#define ZANTREL_LOG_WARNING 3
#define ZANTREL_LOG_INFO 4
#define ZANTREL_LOG_DEBUG 5
#define ZANTREL_LOG_VERBOSE 6

/* ---- Initialisation and shutdown ------------------------------------------------------ */

/* Brings the library into use: starts the compatibility server, loads the camera SDK,
 * opens the instrument's calibration files and reads the temperature calibration.
 *   width, height  size of the camera image in pixels (other sizes than 1024 x 1024 are
 *                  padded out by the library)
 *   path           full path of the instrument configuration file
 *   count          receives the number of spectrum entries the engine produces
 * Returns ZANTREL_SUCCESS (also when already initialised; nothing changes then),
 * ZANTREL_NO_TEMPERATURE_CALIBRATION (initialised, without temperature compensation),
 * ZANTREL_CAMERA_LIBRARY_NOT_FOUND, 0 when the calibration files are missing and cannot be
 * restored from the instrument, ZANTREL_ERROR when the server cannot be started, or the
 * engine's failure code. */
VKZANTREL_API int ZantrelInit(int width, int height, const char* path, int* count);

/* Ends the session of ZantrelInit: shuts the engine down and frees what ZantrelInit made.
 * Returns the engine's shutdown code (ZANTREL_SUCCESS when clean), ZANTREL_ERROR when the
 * server could not be reached (the session ends all the same), ZANTREL_NOT_INITIALIZED
 * before ZantrelInit, or ZANTREL_ERROR without doing anything while another call that
 * uses the server is still running. */
VKZANTREL_API int ZantrelShutdown(void);

/* ---- Calibration and spectra (need ZantrelInit) ---------------------------------------- */

/* Calibrates from an image of a reference source.
 *   text, value       passed to the engine
 *   image             width x height pixels as given to ZantrelInit
 *   entries           receives 20 x 14 ints (always all 280, whatever the result)
 *   calibrationValue  receives the engine's calibration value
 * Returns the engine's code (ZANTREL_SUCCESS on success), ZANTREL_NOT_INITIALIZED (also when
 * the image array cannot be built), or ZANTREL_ERROR when the server could not be reached
 * or its answer could not be read (entries untouched then). */
VKZANTREL_API int ZantrelCalibrate(const char* text, int* value, const int* image, int* entries,
                                   int* calibrationValue);

/* Extracts the orders from an image and generates the spectrum.
 *   image          width x height pixels as given to ZantrelInit
 *   spectrum       receives count x 3 ints (count as reported by ZantrelInit)
 *   spectrumValue  receives the engine's spectrum value
 *   values         receives 4 doubles
 * Returns the engine's code, ZANTREL_NOT_INITIALIZED (also when the engine's count lies
 * outside 1 to 120,000 or an array cannot be built or read), or ZANTREL_ERROR when the
 * server could not be reached or its answer could not be read (outputs untouched then). */
VKZANTREL_API int ZantrelGenerateSpectrum(const int* image, int* spectrum, int* spectrumValue, double* values);

/* Writes 50,000 to size.  Size spectrum buffers by ZantrelInit's count instead.
 * Returns ZANTREL_SUCCESS or ZANTREL_NOT_INITIALIZED (size untouched). */
VKZANTREL_API int ZantrelSpectrumMaxArraySize(int* size);

/* Saves the engine's calibration and the temperature it was made at.
 * Returns ZANTREL_SUCCESS, ZANTREL_TEMPERATURE_UNCHANGED (the stored temperature equals
 * *temperature; the engine's calibration is saved all the same), the engine's code, or
 * ZANTREL_NOT_INITIALIZED. */
VKZANTREL_API int ZantrelSaveCalibration(float* temperature);

/* ---- Temperature compensation (need ZantrelInit with a temperature calibration) ------- */

/* Shifts the image in place to make up for the spectrograph's temperature.
 *   image            width x height pixels
 *   temperature      the temperature the image was taken at
 *   horizontalShift, verticalShift  receive the shifts applied
 * Returns ZANTREL_SUCCESS, ZANTREL_TEMPERATURE_UNCHANGED,
 * ZANTREL_NO_TEMPERATURE_CALIBRATION (compensation off, or a temperature unknown or out of
 * range; image unchanged) or ZANTREL_NOT_INITIALIZED. */
VKZANTREL_API int ZantrelImageTemperatureAdjust(int* image, float* temperature, int* horizontalShift,
                                                int* verticalShift);

/* Reports the temperature of the saved calibration.  temperature gets 999.0 on refusal.
 * Returns ZANTREL_SUCCESS, ZANTREL_NOT_INITIALIZED or ZANTREL_NO_TEMPERATURE_CALIBRATION. */
VKZANTREL_API int ZantrelGetSavedCalibrationTemperature(float* temperature);

/* Reads the spectrograph's internal temperature sensor.  temperature gets 999.0 when no
 * temperature can be read.  Returns ZANTREL_SUCCESS, ZANTREL_NOT_INITIALIZED,
 * ZANTREL_NO_TEMPERATURE_CALIBRATION or the sensor's failure result. */
VKZANTREL_API int ZantrelGetInternalTemperature(float* temperature);

/* ---- Calibration maintenance (need the instrument files of a ZantrelInit) -------------- */

/* Copies the calibration files into the instrument's EEPROM.
 * Returns ZANTREL_SUCCESS, ZANTREL_ERROR or ZANTREL_NOT_INITIALIZED. */
VKZANTREL_API int ZantrelBackupCalibration(void);

/* Rewrites the calibration files from the instrument's EEPROM.
 * Returns ZANTREL_SUCCESS, ZANTREL_ERROR or ZANTREL_NOT_INITIALIZED. */
VKZANTREL_API int ZantrelRestoreCalibration(void);

/* Reports the pixel residual of the temperature calibration; residual gets 0 first.
 * Returns ZANTREL_SUCCESS, ZANTREL_NOT_INITIALIZED (no instrument files) or ZANTREL_ERROR
 * (no temperature calibration). */
VKZANTREL_API int ZantrelGetPixelResidual(float* residual);

/* Reports the smooth count of the temperature calibration; count gets 0 first.
 * Returns ZANTREL_SUCCESS or ZANTREL_ERROR (no temperature calibration). */
VKZANTREL_API int vksys_GetSmoothCount(int* count);

/* Pads an image of the size given to ZantrelInit out to 1024 x 1024 pixels.
 *   image   width x height pixels
 *   padded  receives 1024 x 1024 pixels
 * Returns ZANTREL_SUCCESS or ZANTREL_ERROR (no temperature calibration; padded untouched). */
VKZANTREL_API int vksys_PadOutImage(const int* image, int* padded);

/* Checks the calibration files again; valid gets 1 when they are sound, else 0.
 * Returns ZANTREL_SUCCESS or ZANTREL_NOT_INITIALIZED (no instrument files). */
VKZANTREL_API int vksys_RecheckFiles(int* valid);

/* ---- Diagnostic log ---------------------------------------------------------------------- */

/* Sets the most detailed severity the log records, at once for all threads:
 * ZANTREL_LOG_NONE (nothing) to ZANTREL_LOG_VERBOSE; the default is ZANTREL_LOG_INFO, and
 * ZANTREL_LOG_DEBUG traces every call.  Needs no initialisation.
 * Returns ZANTREL_SUCCESS, or ZANTREL_ERROR for a value outside 0 to 6 (nothing changes). */
VKZANTREL_API int ZantrelSetLogSeverity(int severity);

#ifdef __cplusplus
}
#endif

#endif /* VKZANTREL_H */
