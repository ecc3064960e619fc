/* The echelle engine's binary interface, "IFZantrel.dll": the calling convention, the types
 * and names of its six entry points, the sizes of the buffers it is handed and its result
 * codes.  No prototypes: a program loads the engine by file name and looks the six up by
 * name, so this header stands beside vkzantrel.h, whose names would clash with the engine's.
 * What the functions do and what their records hold is told in the engine's zantrel_engine.h.
 */
#ifndef ZANTREL_ENGINE_ABI_H
#define ZANTREL_ENGINE_ABI_H

/* Every entry point is cdecl and exported under its undecorated name. */
#if defined(_WIN32)
#define ZANTREL_ENGINE_CALL __cdecl
#else
#define ZANTREL_ENGINE_CALL
#endif

/* Result codes. */
#define ZANTREL_ENGINE_SUCCESS 20002
#define ZANTREL_ENGINE_NOT_INITIALISED 22001    /* ZantrelInit has not succeeded (or Shutdown) */
#define ZANTREL_ENGINE_BAD_ARGUMENT 22002       /* a null pointer or a count out of range */
#define ZANTREL_ENGINE_BAD_SIZE 22003           /* ZantrelInit: the frame is not 1024 x 1024 */
#define ZANTREL_ENGINE_BAD_CONFIGURATION 22004  /* configuration file or line list unusable */
#define ZANTREL_ENGINE_CALIBRATION_FAILED 22005 /* an order could not be fitted */
#define ZANTREL_ENGINE_SAVE_FAILED 22006        /* the calibration file cannot be written */
#define ZANTREL_ENGINE_FRAME_OFFSET 22007       /* the frame lies off the calibration beyond the capture range */
#define ZANTREL_ENGINE_FRAME_MISMATCH 22008     /* the frame's light is not where the traces, profiles put it */

/* Frames, records and the buffers that hold them. */
#define ZANTREL_ENGINE_WIDTH 1024
#define ZANTREL_ENGINE_HEIGHT 1024
#define ZANTREL_ENGINE_ENTRIES 20 /* CalibrationEntry records of ZantrelCalibrate */
#define ZANTREL_ENGINE_ENTRY_FIELDS 14
#define ZANTREL_ENGINE_SPECTRUM_FIELDS 3
#define ZANTREL_ENGINE_DOUBLE_VALUES 4 /* the doubleValues of ZantrelGenerateSpectrum */
#define ZANTREL_ENGINE_WAVELENGTH_UNIT_NM 0.00001
#define ZANTREL_ENGINE_DISPERSION_UNIT_NM 0.0000001
/* The flux of an ExtractOrders record whose column has no flux the engine can vouch for:
   every pixel of it masked (emptied by the image shift, a hot column), saturated or dead
   pixels holding a share of its light, a column its profile does not fit (more than five
   pixels rejected, or the plain sum of its pixels far from the profile fit's flux), or every
   column of a frame that failed.  GenerateSpectrum skips it. */
#define ZANTREL_ENGINE_NO_FLUX (-2147483647 - 1)

/* The six entry points: their export names and function types. */
#define ZANTREL_INIT_NAME "ZantrelInit"
#define ZANTREL_CALIBRATE_NAME "ZantrelCalibrate"
#define ZANTREL_EXTRACT_ORDERS_NAME "ZantrelExtractOrders"
#define ZANTREL_SHUTDOWN_NAME "ZantrelShutdown"
#define ZANTREL_SAVE_CALIBRATION_NAME "ZantrelSaveCalibration"
#define ZANTREL_GENERATE_SPECTRUM_NAME "ZantrelGenerateSpectrum"

typedef int(ZANTREL_ENGINE_CALL* ZantrelInitFn)(int width, int height, const char* path, int* count);
typedef int(ZANTREL_ENGINE_CALL* ZantrelCalibrateFn)(const char* text, int value, const int* image, int* entries,
                                                     int* calibrationValue);
typedef int(ZANTREL_ENGINE_CALL* ZantrelExtractOrdersFn)(const int* image, void* orders, int* extractionValue);
typedef int(ZANTREL_ENGINE_CALL* ZantrelShutdownFn)(void);
typedef int(ZANTREL_ENGINE_CALL* ZantrelSaveCalibrationFn)(void);
typedef int(ZANTREL_ENGINE_CALL* ZantrelGenerateSpectrumFn)(int extractionValue, const void* orders, void* spectrum,
                                                            int* spectrumValue, double* doubleValues, int flag);

#endif /* ZANTREL_ENGINE_ABI_H */
