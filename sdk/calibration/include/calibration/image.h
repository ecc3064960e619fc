// Image operations on 32-bit pixels, row after row: the temperature shift and the padding
// to 1024 x 1024.
#pragma once

#include "calibration/temperature_calibration.h"

namespace zantrel::calibration {

inline constexpr int kPaddedSide = 1024;
inline constexpr int kFillPatchLength = 20;

// Shifts the record's Width x Height image in place by the whole pixels that the
// difference between the calibration temperature and temperature predicts.  Positive
// shifts move the content towards lower column / row numbers; uncovered columns become 0,
// uncovered rows repeat the 20 pixels that end the image's fourth row.  Both shifts are 0
// unless the result is 20002.
//   20002  done (or both shifts rounded to 0: image unchanged)
//   21002  record not valid, a temperature unknown (999.0) or outside (0, 60), or the shift
//          is not a number
//   21003  the temperatures differ by less than half a degree
//   20001  refused: no image, Width < 20 or Height < 4 (no fill patch), or no memory
//          for the fill row; the image is unchanged
int AdjustImageForTemperature(const TTemperatureCalibration& record, int* image, float temperature,
                              int* horizontalShift, int* verticalShift);

// The two passes: in and out are width x height images (they may be the same image);
// fillRow has width pixels.
void ShiftColumns(const int* in, int* out, int width, int height, int shift);
void ShiftRows(const int* in, int* out, const int* fillRow, int width, int height, int shift);

// Pads a width x height image to 1024 x 1024 into padded (1024 x 1024 pixels): an image of
// exactly 1,048,576 pixels is copied unchanged; otherwise the columns from width on repeat
// the last 1024 - width pixels of their row, an image wider than 1024 keeps its first 1024
// columns, and the rows from height on repeat the last row.
//   20002  done
//   20001  refused, padded untouched: no image or output, width or height not positive, or
//          (unless the pixel count is 1,048,576) width below 512 or height above 1024
int PadImageTo1024(int width, int height, const int* image, int* padded);
int PadImageTo1024(const TTemperatureCalibration& record, const int* image, int* padded);

}  // namespace zantrel::calibration
