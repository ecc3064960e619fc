// Text helpers shared by the calibration file readers and writers: a bounded line reader and
// number conversions that always use "." as the decimal point, whatever the process locale.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>

namespace zantrel::calibration::text_io {

enum class LineResult { Line, End, TooLong };

// Reads one line up to its line feed (not stored) into buffer, which has room for room
// characters and a terminator.  NUL bytes are kept as characters; *length (optional) is the
// number of characters stored.  End: end of file before any character.  TooLong: the line
// has more than room characters (the reader stops there).  A line that the end of the file
// cuts off (no line feed) is a Line too; LineWasCut tells it afterwards.
LineResult ReadLine(std::FILE* file, char* buffer, size_t room, size_t* length = nullptr);

// True when the line just read ended at the end of the file instead of a line feed: the
// last line of a file written completely has its line feed.
bool LineWasCut(std::FILE* file);

// Like the C library's atof in the classic locale: skips leading white space, takes the
// longest numeric prefix (decimal, hexadecimal, "inf", "nan"), 0 when there is none.
// Stops at a NUL byte.
double AsciiToDouble(const char* text);

// Narrows to float exactly as an assignment to float does in round-to-nearest: values
// just above the largest float still round to it, only those from the midpoint to the
// next power of two on become infinities (without the undefined behaviour of a cast).
float NarrowToFloat(double value);

// AsciiToDouble narrowed to float: how every reader stores a value of its file.
float AsciiToFloat(const char* text);

// printf's "%.<decimals>f" (and "%.5E" for FormatScientific5) in the classic locale.
// Return the length written; out is always terminated.
size_t FormatFixed(double value, int decimals, char* out, size_t size);
size_t FormatScientific5(double value, char* out, size_t size);

// Writes the value lines of CalTemperature.txt, values[0] to values[count - 1] (at most
// eight: calibrated temperature, x and y change, x and y adjustment, cross-talk peak width,
// pixel residual, smoothing count) in their formats "%.1f", "%.3f", "%.3f", "%.1f", "%.1f",
// "%d", "%.1f", "%d"; the integers truncated toward zero.  With comments, each value line
// follows its comment line ("//calibrated temperature", ...).  Every line is its text, a NUL
// byte and a line feed.
std::string TemperatureLines(const double* values, int count, bool comments);

// Opens an existing file for reading and closes it again: true when that worked.
bool CanOpenForReading(const char* path);

// Appends text to the NUL-terminated buffer of size bytes; false (buffer unchanged) when
// the result would not fit.
bool Append(char* buffer, size_t size, const char* text);

}  // namespace zantrel::calibration::text_io
