// Control interface of the simulated camera SDK ("VKMCD64D.DLL" stand-in).  Tests and the
// demo drive the simulation through these extra exports; a real camera SDK has none of them.
//
// What is simulated on the camera's external I2C bus:
//   0x12  instrument EEPROM, 256 bytes, byte addressed.  A burst write's first byte sets the
//         address pointer, further bytes are stored from there; burst reads return bytes from
//         the pointer on.  Both advance the pointer (wrapping at 256).  The contents persist in
//         a backing file when one is selected, so a second process sees what the first wrote.
//   0x49  temperature sensor.  Register 0 reads as two bytes, big-endian, 1/128 degree Celsius
//         per count.  Burst reads return register 0 while it is selected.
//   Every other address answers VKMCD_I2C_NO_ACK.  Transfers need an initialised camera
//   (else VKMCD_I2C_NOT_READY) and the external bus switched on (else VKMCD_I2C_BUS_OFF).
//
// Environment variables, read when the library is loaded and again by vksim_Reset:
//   VKMCD_SIM_EEPROM=<file>        backing file of the EEPROM (created on the first write;
//                                  a missing file reads as erased, 0xFF)
//   VKMCD_SIM_TEMPERATURE=<deg C>  sensor temperature (default 21.5)
//   VKMCD_SIM_INITIALIZED=1        the camera starts as already initialised
//   VKMCD_SIM_FAIL=<Function>=<code>[,<Function>=<code>...]
//                                  those functions answer that code on every call
//   VKMCD_SIM_DETECTOR=<w>x<h>     detector size (default 1024x1024)
#pragma once

#include "vkmcd64d.h"

#ifdef __cplusplus
extern "C" {
#endif

// Back to the load-time state: not initialised, bus off, no failures, counters and trace
// cleared, then the environment variables above applied again.
VKMCD_API void vksim_Reset(void);

// Sensor: set a temperature (stored rounded to 1/128 degree, clamped to the 16-bit range)
// or the raw register bytes; read back what the sensor now reports, in degrees.
VKMCD_API void vksim_SetTemperature(double celsius);
VKMCD_API void vksim_SetSensorBytes(unsigned char high, unsigned char low);
VKMCD_API double vksim_GetTemperature(void);

// EEPROM backing file; NULL or "" keeps the EEPROM in memory only.  Selecting a file loads
// its contents (erased when it does not exist).  Returns 0 on success, -1 when the file
// exists but cannot be read.
VKMCD_API int vksim_SetEepromFile(const char* path);
// Preload or inspect count bytes from offset (both clipped to the 256 bytes); a preload also
// updates the backing file.  Return the number of bytes copied.
VKMCD_API int vksim_LoadEeprom(int offset, const unsigned char* bytes, int count);
VKMCD_API int vksim_PeekEeprom(int offset, unsigned char* bytes, int count);
// Erase: every byte 0xFF (backing file updated).
VKMCD_API void vksim_EraseEeprom(void);

// Failure injection: the exported function named function (for example "I2CBurstWrite")
// lets skip calls go ahead, then answers code for the next times calls (times < 0: for
// ever) without doing anything else.  code 0 removes the rule.  Calls that fail this way
// are still counted.
VKMCD_API void vksim_FailCall(const char* function, int code, int skip, int times);
// Result of Initialize (VKMCD_SUCCESS by default; any other code leaves the camera
// uninitialised).
VKMCD_API void vksim_SetInitializeResult(int code);
// Mark the camera initialised (1) or not (0), as if another program had done it.
VKMCD_API void vksim_SetInitialized(int initialized);
VKMCD_API void vksim_SetDetector(int width, int height);
// Pixel width and height in micrometres as GetPixelSize reports them (13.5 x 13.5 by default).
VKMCD_API void vksim_SetPixelSize(float width, float height);

// Counters.  Calls are counted per exported camera function name (vksim_ calls are not).
VKMCD_API int vksim_CallCount(const char* function);
// Number of switches of the external bus to on (state 1) or off (state 0), and its state.
VKMCD_API int vksim_BusSwitchCount(int state);
VKMCD_API int vksim_BusIsOn(void);
// Bytes stored into the EEPROM by transfers since the last reset.
VKMCD_API int vksim_EepromBytesWritten(void);

// Bus trace: one line per I2C-level call, in order, for example
//   "bus 1", "bw 12 [00 00]", "br 12 2 -> [00 0c]", "w 12 05 ff", "r 12 05 -> ff", "bus 0"
// with the result appended as " = <code>" when it is not 20002.  Copies the trace
// (NUL-terminated, cut to size) and returns its full length; vksim_ClearTrace empties it.
VKMCD_API int vksim_GetTrace(char* buffer, int size);
VKMCD_API void vksim_ClearTrace(void);

#ifdef __cplusplus
}
#endif
