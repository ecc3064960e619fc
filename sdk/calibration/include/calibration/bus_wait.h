// The fixed waits of the EEPROM traffic (15 ms after each byte written, 10 ms after each
// value) go through one replaceable function, so that tests can count them instead of
// waiting.  The product always uses the default, the platform's Sleep.
#pragma once

#include "platform/win32.h"

namespace zantrel::calibration::timing {

inline constexpr DWORD kByteWriteWaitMs = 15;
inline constexpr DWORD kValueWaitMs = 10;

using WaitFunction = void (*)(DWORD milliseconds);

// Waits through the current function.
void Wait(DWORD milliseconds);

// Installs f (nullptr: back to Sleep) and returns the one it replaces.
WaitFunction SetWaitFunction(WaitFunction f);

}  // namespace zantrel::calibration::timing
