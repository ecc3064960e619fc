// Console input for the example programs: single keys without echo, and numbers.
//
// Keys.  On a terminal (a console on Windows) a key is read in raw mode without echo; the
// terminal's own mode is restored after the read, and also when a signal ends or stops the
// program during the read.  When standard input is not a terminal, a key is one byte of it.
// Key codes are signed 8-bit values (bytes above 127 come out negative).  At the end of
// standard input every read gives '\n', so a program reading a script leaves at its end.
//
// Numbers.  A number is read from the next line that is not blank, in the usual text form
// ("12", "-3", "486.5"); the rest of that line, including its line end, is consumed, so that
// the next key read waits for a new key.  When the line does not start with a number (or the
// number is out of range, or the input has ended) the read fails, the line is still consumed,
// and later reads work normally.
#pragma once

namespace console {

// Waits for one key and gives its signed 8-bit code; '\n' at the end of input.
int ReadKey();

// Whether a key is Enter: carriage return or line feed.
bool IsEnter(int key);

// Whether standard input has ended (a read met its end).
bool InputEnded();

bool ReadInt(int& value);
bool ReadFloat(float& value);

}  // namespace console
