/* The echelle engine of the simulated Zantrel instrument, "IFZantrel.dll".
 *
 * The engine reduces 1024 x 1024 frames of the echelle spectrograph: it traces the orders,
 * calibrates their wavelength scale from a frame of the calibration lamp, extracts each
 * order's flux column by column and merges the orders into one wavelength-calibrated
 * spectrum.  The compatibility server loads it and calls the six functions below; this
 * header tells an application what the numbers it gets back mean.
 *
 * Every function returns a result code: ZANTREL_ENGINE_SUCCESS (20002) or one of the
 * failure codes of zantrel_engine_abi.h, which also holds the calling convention, the
 * function types and the buffer sizes.  Every function may be called from several threads
 * at once.
 *
 * ------------------------------------------------------------------------------------------
 * Instrument configuration file (the path given to ZantrelInit)
 *   Text, one entry per line; empty lines and lines starting with "//" or "#" are comments.
 *     CalibrationConstants name="ZantrelConstants.txt"  the SDK's constants file
 *     EchelleCalibration name="EchelleCalibration.txt"  the engine's saved calibration
 *     LampLines name="LampLines.txt"                    the calibration lamp's line list
 *     FlatField name="Flat.raw"                         optional: a flat-field frame
 *     EngineTrace name="EngineTrace.log"                optional: the engine's trace file
 *     Key=value                                         instrument model parameters
 *   The files named lie in the folder "Instrument" beside the configuration file; names
 *   are plain file names.  The model keys (defaults: the simulated instrument as built):
 *     FirstOrder, OrderCount (1..20)   physical number of the first order, number of orders
 *     GratingConstant                  nm; order m has its blaze wavelength at G / m
 *     DispersionA1, A2, A3             wavelength(u) = G/m (1 + A1 u + A2 u^2 + A3 u^3),
 *                                      u = (column - 512) / 512
 *     FirstRow, RowSpacing,            centre row of order k at u:
 *     SpacingGrowth, Tilt, Curvature   FirstRow + k RowSpacing + k(k-1)/2 SpacingGrowth
 *                                      + Tilt u + Curvature u^2
 *     ProfileSigma, LineSigma          rows across an order, columns along it (Gaussian)
 *     Bias, ReadNoise                  detector: counts (one count per electron assumed)
 *     ScatteredLight                   background light (used by the simulation)
 *   The engine's keys:
 *     ExtractionHalfWidth              rows on each side of the trace (1..15, 8)
 *     OptimalExtraction                1 (default): profile-weighted; 0: window sums
 *     Saturation                       pixels at or above are not used (65535)
 *   Order index k = 0 .. OrderCount-1 has the physical order number FirstOrder + k.
 *   The file is read only when it is a regular file of at most 64 KiB.
 *
 * Flat-field frame (FlatField): a raw frame file in Instrument/, 1024 x 1024 pixels row
 *   after row, each a 32-bit signed little-endian integer (4,194,304 bytes, no header), as
 *   zantrel_instrument_tool writes it.  ZantrelInit reads it (a missing or malformed flat
 *   fails with ZANTREL_ENGINE_BAD_CONFIGURATION), traces the orders on it and measures the
 *   blaze and flat response from it: flag 1 of ZantrelGenerateSpectrum then divides by the
 *   measured response instead of the model's blaze function.
 *
 * Line list (LampLines.txt): "//" comments, then one line per lamp line: wavelength in nm
 * and relative intensity separated by white space, in increasing wavelength.
 *
 * Saved calibration (Instrument/EchelleCalibration.txt, written by ZantrelSaveCalibration):
 *     // comment line
 *     Source=<the text given to ZantrelCalibrate>
 *     Orders=<count> First=<first order number>
 *     Order=<m> <lines> <rms px> <c0> <c1> <c2> <c3> <t0> <t1> <t2>
 *   one Order line per order: wavelength(u) = c0 + c1 u + c2 u^2 + c3 u^3 in nm and centre
 *   row(u) = t0 + t1 u + t2 u^2.  Optional lines Profile=<m> <sigma> give an order's
 *   measured profile width in rows.  ZantrelInit loads it when it matches the configuration
 *   (same first order and order count); otherwise the engine starts from the nominal
 *   calibration that the configuration's model gives.
 *   The profiles measured on the lamp (or flat) follow on lines that begin with "//+", which
 *   readers older than these lines skip as comments (they extract with the Gaussian of the
 *   Profile= width), so that such a reader still takes the calibration:
 *     //+MeasuredProfile=<m> <reach> <bins> <columns>
 *     //+Share=<m> <first bin> <share> ...        at most 16 values a line
 *     //+ShareError=<m> <first bin> <error> ...
 *   bin i of order m's profile covers distances from the trace of -reach + i/4 to
 *   -reach + (i+1)/4 rows; its share is the light of a pixel centred there over the column's
 *   total, measured on <columns> columns; bins = 8 reach (rounded down).  A profile whose
 *   lines are incomplete or out of range makes the whole file unusable, as any malformed line
 *   does; a "//+" line of another kind is skipped.
 *
 * ------------------------------------------------------------------------------------------
 * Records.  Every field is a 32-bit signed integer.
 *
 * Units:  wavelength  1 unit = 0.00001 nm (10 femtometres); 500 nm = 50,000,000
 *         dispersion  1 unit = 0.0000001 nm per column
 *         row         1 unit = 0.001 row
 *         pixels      1 unit = 0.001 column (milli-pixels)
 *
 * CalibrationEntry (14 fields), 20 records written by ZantrelCalibrate, record k for
 * order index k; records k >= OrderCount are all zero:
 *     [0]  physical order number m
 *     [1]  status: 0 fitted; 1 too few lamp lines; 2 the order's lines do not fit the
 *          solution (residuals beyond three times what their centre errors allow, or
 *          fewer than 60 % of the lines it should show found where the solution puts
 *          them); 3 carried: fewer lines than asked, wavelengths from the two-dimensional
 *          solution of the other orders, its own lines agreeing with it
 *     [2]  lamp lines used in the fit
 *     [3]  RMS of the fit residuals, milli-pixels
 *     [4]  wavelength at column 0            [5] wavelength at column 1023
 *     [6]  dispersion at column 512
 *     [7..10]  wavelength coefficients c0..c3 (wavelength units)
 *     [11..13] trace coefficients t0..t2 (row units)
 *   For an order that could not be fitted the coefficients are those the engine keeps.
 *
 * SpectrumEntry of ZantrelExtractOrders (3 fields), one per order and column, order index 0
 * first, columns 0..1023 within an order:
 *     [0] physical order number m   [1] column   [2] flux: counts under the order's
 *     profile, background subtracted (may be negative on dark frames), or
 *     ZANTREL_ENGINE_NO_FLUX where the column has no usable pixels.  Columns are those of
 *     the calibration: a frame displaced along the orders is resampled onto them.
 *
 * SpectrumEntry of ZantrelGenerateSpectrum (3 fields), in increasing wavelength:
 *     [0] wavelength of the column's centre (wavelength units)
 *     [1] intensity: flag 0: the extracted flux; flag 1: the flux divided by the order's
 *         response (the flat's measured blaze and flat response when a flat is configured,
 *         else the model's blaze efficiency) and scaled to counts per 0.01 nm, so that the
 *         orders join into a smooth continuum
 *     [2] physical order number m
 *   Orders overlap near their ends; the points of a wavelength come from the order that is
 *   more efficient there (the orders are cut where their blaze efficiencies are equal).
 *   With flag 1, where the neighbouring order covers the same wavelength, its intensity
 *   (interpolated to the point) is averaged in, each weighted by its variance.  Columns
 *   without flux are left out.  The records after the last point, up to the element count,
 *   are zero.
 *
 * ------------------------------------------------------------------------------------------
 */
#ifndef ZANTREL_ENGINE_H
#define ZANTREL_ENGINE_H

/* The calling convention, result codes, buffer sizes and ZANTREL_ENGINE_NO_FLUX. */
#include "zantrel_engine_abi.h"

#if defined(ZANTREL_ENGINE_BUILD) && !defined(_WIN32)
#define ZANTREL_ENGINE_API __attribute__((visibility("default")))
#else
#define ZANTREL_ENGINE_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Reads the configuration file at path, loads the saved calibration and writes the element
 * count: OrderCount x 1024, the number of SpectrumEntry records that the order and spectrum
 * buffers hold.  width and height must be 1024.  A second call starts again.  On failure
 * *count is 0 and the engine is not initialised. */
ZANTREL_ENGINE_API int ZANTREL_ENGINE_CALL ZantrelInit(int width, int height, const char* path, int* count);

/* Calibrates from a 1024 x 1024 frame of the calibration lamp: traces the orders (on the
 * flat when one is configured) and measures their profile across the order, finds the
 * lamp lines, identifies them in the line list by a cross-correlation offset search over
 * +-250 columns around the current calibration and fits one two-dimensional solution,
 * wavelength x m = P(u, m), to the lines of every order.
 * text: a label of the lamp, kept in the saved calibration (null or empty: none);
 * value: the fewest lamp lines an order must have to count as fitted (0 or less: 8; at
 * least 4); an order with fewer is carried by the solution (status 3) when its lines agree.
 * Fills the 20 CalibrationEntry records of entries (280 ints) and writes the total number
 * of lines used into *calibrationValue.  Succeeds only when the solution explains the lines
 * within their measured centre errors, no order contradicts it (status 2), at least half
 * of the orders are fitted and every order's trace is known to 0.12 rows at both ends of the
 * detector (measured, or carried from the other orders); only then does the new calibration
 * replace the current one.  The line list defines the wavelength scale (air or vacuum). */
ZANTREL_ENGINE_API int ZANTREL_ENGINE_CALL ZantrelCalibrate(const char* text, int value, const int* image, int* entries,
                                                            int* calibrationValue);

/* Extracts every order of a 1024 x 1024 frame into orders (element count SpectrumEntry
 * records) and writes the number of records written, the element count, to *extractionValue.
 * Each column of an order is fitted with the order's profile over ExtractionHalfWidth rows
 * on each side of its trace (optimal extraction, weighted by each pixel's variance), less
 * the background between the orders (medians, robust against cosmic rays and hot columns).
 * Pixels off the profile by more than five standard deviations (cosmic rays, hot pixels)
 * are rejected; saturated pixels, pixels at or below zero and columns that are hot or were
 * emptied are not used, and a column that would rest on the profile rather than on its
 * pixels gets ZANTREL_ENGINE_NO_FLUX.  The frame's offset from the calibration is measured on
 * the traces (up to a third of the order spacing in rows, 8.5 columns along the orders): the
 * extraction follows a row offset, and an offset of more than 0.05 column along the orders
 * is taken out by resampling onto the calibration's columns.  A frame that cannot be placed
 * fails with ZANTREL_ENGINE_FRAME_OFFSET; one whose light does not lie on the traces (every
 * stretch of 128 columns of every order within 0.12 rows once placed), whose profile the
 * engine cannot model or with more than 5 % of its pixels rejected fails with
 * ZANTREL_ENGINE_FRAME_MISMATCH; every record of a failed frame carries
 * ZANTREL_ENGINE_NO_FLUX.  With EngineTrace in the configuration, each extraction appends
 * one line to that file (this user's own regular file only): "ZantrelExtractOrders: frame
 * offset from the calibration <dx> +- <error> columns, <dy> +- <error> rows; <n> order
 * columns without flux, <n> pixels rejected" ("not measured" for an offset the frame's light
 * cannot fix to 0.02), or the reason a frame failed. */
ZANTREL_ENGINE_API int ZANTREL_ENGINE_CALL ZantrelExtractOrders(const int* image, void* orders, int* extractionValue);

/* Turns the first extractionValue records of orders (as ZantrelExtractOrders wrote them)
 * into the merged spectrum (element count records) and writes the number of spectrum points
 * to *spectrumValue.  doubleValues receives four values: [0] first and [1] last wavelength
 * in nm, [2] mean wavelength step in nm per point, [3] the sum of the intensities.
 * flag: 0 extracted flux, 1 blaze-normalised intensity, anything else a bad argument.
 * Records whose order or column is unknown are skipped. */
ZANTREL_ENGINE_API int ZANTREL_ENGINE_CALL ZantrelGenerateSpectrum(int extractionValue, const void* orders,
                                                                   void* spectrum, int* spectrumValue,
                                                                   double* doubleValues, int flag);

/* Ends the work with the instrument: the engine is no longer initialised. */
ZANTREL_ENGINE_API int ZANTREL_ENGINE_CALL ZantrelShutdown(void);

/* Writes the current calibration to Instrument/<EchelleCalibration name>. */
ZANTREL_ENGINE_API int ZANTREL_ENGINE_CALL ZantrelSaveCalibration(void);

#ifdef __cplusplus
}
#endif

#endif /* ZANTREL_ENGINE_H */
