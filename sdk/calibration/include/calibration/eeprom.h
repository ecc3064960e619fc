// The instrument EEPROM on the camera's external I2C bus: its address, layout and the two
// primitives that read and write one 32-bit float (four bytes, least significant first).
#pragma once

#include "camera/i2c.h"
#include "platform/win32.h"

namespace zantrel::calibration {

inline constexpr BYTE kEepromDevice = 0x12;
inline constexpr BYTE kEepromMarker1Address = 0;
inline constexpr BYTE kEepromMarker2Address = 4;
inline constexpr BYTE kEepromTemperatureAddress = 8;  // seven values, 4 bytes each
inline constexpr BYTE kEepromConstantsAddress = 48;   // 24 constants, 4 bytes each
inline constexpr float kEepromMarker1 = 35.0f;
inline constexpr float kEepromMarker2 = 56.0f;
// What the first marker holds while a backup is being written.
inline constexpr float kEepromInvalidMarker = 0.0f;
inline constexpr int kEepromTemperatureValueCount = 7;
inline constexpr int kCalibrationConstantCount = 24;

// Both work on bus, the result-code I2C access (TMCDI2CInterfaceWrapper: 20002 is
// success).  Without a bus, or over a wrapper without an interface, they fail at once
// without any transfer.

// Bus on, address write, two 2-byte reads, bus off.  True when the address write and both
// reads answered 20002; *value is then the four bytes read, else 0.0.
bool ReadEepromFloat(camera::TI2CInterface* bus, BYTE address, float* value);

// Bus on, four 2-byte writes (address + i, byte i) each followed by 15 ms, bus off, then
// a verifying read.  True only when every write answered 20002 and the value read back
// equals value.
bool WriteEepromFloat(camera::TI2CInterface* bus, float value, BYTE address);

}  // namespace zantrel::calibration
