// The calibration constants file: 24 lines, line i holding constant i as the same 13-character
// number text four times, each preceded by three spaces (64 characters), then a line feed.
// Number text: sign (space or "-"), "0.", six mantissa digits, "E", exponent sign, two
// exponent digits: 0.dddddd x 10^exponent with the mantissa in [0.1, 1).
#pragma once

#include <cstddef>

namespace zantrel::calibration {

inline constexpr size_t kConstantNumberLength = 13;
inline constexpr size_t kConstantLineLength = 64;

// Rewrites, in place, the "%.5E" form of a value (d.dddddE+ee, 11 characters, or with a
// leading minus sign, 12) into the number text.  text needs room for 14 bytes.  Any other
// length (an infinite or NaN value): the text is emptied and the result is false.
bool FormatConstant(char* text);

// The number text of value (13 characters, or empty for an infinite or NaN value).
// out needs room for 14 bytes.
void FormatConstantValue(float value, char* out);

// Reads the 24 constants of path into values.  False when the file cannot be opened, has
// fewer than 24 lines, a line longer than 119 characters, a line without a space among its
// first three characters, or a 24th line cut off by the end of the file without its line
// feed (a write cut short); the constants read before the failing line stay stored.
bool ReadCalibrationConstants(const char* path, float* values);

// Writes the 24 values to path, replacing the file whole (platform::WriteFileAtomically: a
// failure keeps the old file, a link at the name is replaced, not followed).  When path
// cannot take the file (read-only, a folder, a FIFO), "1" is appended to the path in the
// caller's buffer (pathSize bytes, 260 in the instrument file set) and that fallback name is
// written instead; the buffer keeps the appended character.  True when one of the two files
// was written completely; false when neither name can take it, the write failed, or the
// fallback name did not fit the buffer (the path is then left as it was).
bool WriteCalibrationConstants(char* path, size_t pathSize, const float* values);

// True when ReadCalibrationConstants reads the file: it holds the complete set of 24.  A
// file that does not counts as missing where the SDK decides whether the calibration files
// are there.
bool ConstantsFileComplete(const char* path);

}  // namespace zantrel::calibration
