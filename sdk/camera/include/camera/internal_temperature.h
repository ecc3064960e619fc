// The spectrograph's internal temperature, from the sensor at I2C address 0x49 on the
// camera's external bus.
#pragma once

#include "camera/i2c.h"

namespace zantrel::camera {

inline constexpr BYTE kTemperatureSensorDevice = 0x49;
inline constexpr float kUnknownTemperature = 999.0f;

// Reads the sensor through bus (the bare interface of the controller, whose transfers answer
// 0, or a wrapper answering 20002: both count as success).  Always writes *temperature: the
// reading in degrees Celsius rounded to one decimal, or 999.0 when there is none (a reading
// outside the open interval (0, 60) is still a success).  Returns 20002 when the sensor was
// read, else the failed transfer's result unchanged.  Without a bus (null) nothing is
// called and the result is 1, the bare interface's failure answer.
int ReadInternalTemperature(TI2CInterface* bus, float* temperature);

// The conversion of the sensor's two register bytes (high byte first, 1/128 degree per
// count): degrees Celsius rounded to one decimal, or 999.0 outside the open interval (0, 60).
float SensorBytesToCelsius(BYTE high, BYTE low);

}  // namespace zantrel::camera
