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
 * Missing calibration files are first rebuilt from the copy in the instrument's EEPROM.
 * Returns ZANTREL_SUCCESS (also when already initialised; nothing changes then),
 * ZANTREL_NO_TEMPERATURE_CALIBRATION (initialised, without temperature compensation),
 * ZANTREL_CAMERA_LIBRARY_NOT_FOUND, 0 when the calibration files are missing and cannot be
 * restored from the instrument (or the server runs without its engine), ZANTREL_ERROR when the server cannot be started
 * (a message box shows the system's reason) or stops answering, or the engine's failure code.  On every failure the
 * library stays uninitialised; call ZantrelInit again.  After 0 or the engine's failure code the instrument files are
 * open all the same, so the maintenance functions below work. */
VKZANTREL_API int ZantrelInit(int width, int height, const char* path, int* count);

/* Ends the session of ZantrelInit: shuts the engine down and frees what ZantrelInit made
 * (the camera SDK stays loaded until the process ends).
 * Returns the engine's shutdown code (ZANTREL_SUCCESS when clean; the session ends with
 * any code), ZANTREL_ERROR when the server could not be reached (the session ends all the
 * same), ZANTREL_NOT_INITIALIZED when the library is not initialised, or ZANTREL_ERROR
 * without doing anything while another call that uses the server (ZantrelCalibrate,
 * ZantrelGenerateSpectrum, ZantrelSaveCalibration) is still running on another thread. */
VKZANTREL_API int ZantrelShutdown(void);

/* ---- Calibration and spectra (need ZantrelInit) ---------------------------------------- */

/* Calibrates from an image of a reference source.
 *   text, value       passed to the engine
 *   image             width x height pixels as given to ZantrelInit
 *   entries           receives 20 x 14 ints: all 280 whenever the engine answered, also
 *                     when its calibration failed
 *   calibrationValue  receives the engine's calibration value
 * Returns the engine's code (ZANTREL_SUCCESS on success), ZANTREL_NOT_INITIALIZED (not
 * initialised, or the image could not be handed over: a message box says so), or
 * ZANTREL_ERROR when the image cannot be padded to 1024 x 1024, the server could not be
 * reached or its answer could not be read (entries untouched then). */
VKZANTREL_API int ZantrelCalibrate(const char* text, int* value, const int* image, int* entries, int* calibrationValue);

/* Extracts the orders from an image and generates the spectrum.
 *   image          width x height pixels as given to ZantrelInit
 *   spectrum       receives count x 3 ints (count as reported by ZantrelInit)
 *   spectrumValue  receives the engine's spectrum value
 *   values         receives 4 doubles
 * Returns ZANTREL_SUCCESS or the engine's code: when the order extraction fails a message
 * box shows its code and no output is written; when the spectrum generation fails the
 * outputs hold what the engine left.  Also ZANTREL_NOT_INITIALIZED (not initialised, the
 * engine's count outside 1 to 120,000, the image could not be handed over, or a value
 * could not be read back: values read so far are written, spectrum untouched), or
 * ZANTREL_ERROR when the image cannot be padded to 1024 x 1024, an array for the answer
 * cannot be made, the server could not be reached or the spectrum could not be read
 * (spectrum untouched then). */
VKZANTREL_API int ZantrelGenerateSpectrum(const int* image, int* spectrum, int* spectrumValue, double* values);

/* Writes 50,000 to size.  Size spectrum buffers by ZantrelInit's count instead.
 * Returns ZANTREL_SUCCESS or ZANTREL_NOT_INITIALIZED (size untouched). */
VKZANTREL_API int ZantrelSpectrumMaxArraySize(int* size);

/* Saves the engine's calibration, then the temperature it was made at into
 * CalTemperature.txt.  A temperature outside 0 to 60 degrees is stored as 999.0 (unknown);
 * ZantrelGetSavedCalibrationTemperature reports *temperature as given until the next
 * ZantrelInit.
 * Returns ZANTREL_SUCCESS, ZANTREL_TEMPERATURE_UNCHANGED (the stored temperature equals
 * *temperature; the engine's calibration is saved all the same, the file is not rewritten),
 * the engine's code (nothing saved, the file untouched), ZANTREL_ERROR when
 * CalTemperature.txt could not be written (missing, read-only or a full disk; the engine's
 * calibration is saved) or the server could not be reached, or ZANTREL_NOT_INITIALIZED. */
VKZANTREL_API int ZantrelSaveCalibration(float* temperature);

/* ---- Temperature compensation (need ZantrelInit with a temperature calibration) ------- */

/* Shifts the image in place to make up for the spectrograph's temperature.
 *   image            width x height pixels
 *   temperature      the temperature the image was taken at
 *   horizontalShift, verticalShift  receive the shifts applied
 * Once compensation is on and the library initialised, both shifts are written: 0 unless
 * the result is ZANTREL_SUCCESS.
 * Returns ZANTREL_SUCCESS, ZANTREL_TEMPERATURE_UNCHANGED (within 0.5 degrees of the
 * calibrated temperature), ZANTREL_NO_TEMPERATURE_CALIBRATION (compensation off, or a
 * temperature unknown or outside 0 to 60 degrees), ZANTREL_NOT_INITIALIZED, or
 * ZANTREL_ERROR (an image size given to ZantrelInit narrower than 20 or lower than 4
 * pixels, or no memory); the image is unchanged on every result but ZANTREL_SUCCESS.
 * Compensation is off (ZANTREL_NO_TEMPERATURE_CALIBRATION) before the first ZantrelInit
 * and after one that returned that code. */
VKZANTREL_API int ZantrelImageTemperatureAdjust(int* image, float* temperature, int* horizontalShift,
                                                int* verticalShift);

/* Reports the temperature of the saved calibration: the one read by ZantrelInit, or the
 * one given to the last successful ZantrelSaveCalibration.  temperature gets 999.0 on
 * refusal.
 * Returns ZANTREL_SUCCESS, ZANTREL_NOT_INITIALIZED or ZANTREL_NO_TEMPERATURE_CALIBRATION. */
VKZANTREL_API int ZantrelGetSavedCalibrationTemperature(float* temperature);

/* Reads the spectrograph's internal temperature sensor on the camera's I2C bus, in degrees
 * Celsius to one decimal.  temperature gets 999.0 when no temperature can be read, and for
 * a reading outside 0 to 60 degrees (still ZANTREL_SUCCESS).  Returns ZANTREL_SUCCESS,
 * ZANTREL_NOT_INITIALIZED, ZANTREL_NO_TEMPERATURE_CALIBRATION or the failed bus transfer's
 * own result (a small number, 1 when the camera offers no bus). */
VKZANTREL_API int ZantrelGetInternalTemperature(float* temperature);

/* ---- Calibration maintenance (need the instrument files of a ZantrelInit) -------------- */

/* Copies the calibration files into the instrument's EEPROM.  Needs the instrument files,
 * which every ZantrelInit that starts the server and finds the camera SDK opens, also one
 * that fails later (0 or the engine's code), and ZantrelShutdown closes.
 * Returns ZANTREL_SUCCESS, ZANTREL_ERROR (a file missing, unreadable or out of range, or
 * the EEPROM not written; the copy may then be incomplete) or ZANTREL_NOT_INITIALIZED. */
VKZANTREL_API int ZantrelBackupCalibration(void);

/* Rewrites the calibration files from the instrument's EEPROM.  The copy counts only when
 * it was there when the instrument files were opened (at ZantrelInit).
 * Returns ZANTREL_SUCCESS, ZANTREL_ERROR (no copy, the EEPROM not readable, values out
 * of range, or a file that could not be written) or ZANTREL_NOT_INITIALIZED. */
VKZANTREL_API int ZantrelRestoreCalibration(void);

/* Reports the pixel residual of the temperature calibration; residual gets 0 first.
 * Returns ZANTREL_SUCCESS, ZANTREL_NOT_INITIALIZED (no instrument files) or ZANTREL_ERROR
 * (no temperature calibration record, see vksys_GetSmoothCount). */
VKZANTREL_API int ZantrelGetPixelResidual(float* residual);

/* Reports the smooth count of the temperature calibration; count gets 0 first.  Needs
 * only the temperature calibration record, which every ZantrelInit that initialises the
 * engine makes (also one returning ZANTREL_NO_TEMPERATURE_CALIBRATION; the record then
 * holds its defaults) and ZantrelShutdown frees.
 * Returns ZANTREL_SUCCESS or ZANTREL_ERROR (no temperature calibration record). */
VKZANTREL_API int vksys_GetSmoothCount(int* count);

/* Pads an image of the size given to ZantrelInit out to 1024 x 1024 pixels, as
 * ZantrelCalibrate and ZantrelGenerateSpectrum do when that size holds other than
 * 1,048,576 pixels: columns from width on repeat the last 1024 - width pixels of their row
 * (a wider image keeps its first 1024 columns), rows from height on repeat the last row; an
 * image of 1,048,576 pixels is copied as it is.
 *   image   width x height pixels
 *   padded  receives 1024 x 1024 pixels
 * Returns ZANTREL_SUCCESS or ZANTREL_ERROR (no temperature calibration record, see
 * vksys_GetSmoothCount, or a size narrower than 512 or higher than 1024 pixels; padded
 * untouched). */
VKZANTREL_API int vksys_PadOutImage(const int* image, int* padded);

/* Checks again that both calibration files can be opened; valid gets 0 first, then 1 when
 * they can (once found, they count as present until the next ZantrelInit).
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
