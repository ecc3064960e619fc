// The camera SDK library "VKMCD64D.DLL": the ten functions the Zantrel SDK looks up by name
// and the result codes it tells apart.  This header is the stand-in's; programs that link
// the library directly (the camera examples) include it.
#pragma once

#if defined(_WIN32)
#if defined(VKMCD_BUILDING)
#define VKMCD_API __declspec(dllexport)
#else
#define VKMCD_API __declspec(dllimport)
#endif
#else
#define VKMCD_API __attribute__((visibility("default")))
#endif

// Result codes.
#define VKMCD_SUCCESS 20002
#define VKMCD_NOT_INITIALIZED 20075   // GetPixelSize/GetDetector before Initialize
#define VKMCD_I2C_NOT_READY 20066     // camera not initialised (transfers and the two vksys_ calls)
#define VKMCD_I2C_BUS_OFF 20067       // external bus switched off
#define VKMCD_I2C_NO_ACK 20068        // no device answered at that address
#define VKMCD_I2C_BAD_ARGUMENT 20080  // null buffer, negative count, count past the device
#define VKMCD_BAD_PARAMETER 20991     // vksys_ argument out of range

#ifdef __cplusplus
extern "C" {
#endif

// Initialises the camera; directory is where the SDK finds its settings ("" for the default).
VKMCD_API int Initialize(const char* directory);
// Shuts the camera down; Initialize may be called again afterwards.
VKMCD_API int ShutDown(void);
// Pixel width and height in micrometres; 20075 until Initialize has succeeded.
VKMCD_API int GetPixelSize(float* width, float* height);
// Detector size in pixels, first and second dimension.
VKMCD_API int GetDetector(int* width, int* height);

// Transfers on the camera's external I2C bus.  device is the 7-bit bus address.
VKMCD_API int I2CWrite(unsigned char device, unsigned char reg, unsigned char value);
VKMCD_API int I2CRead(unsigned char device, unsigned char reg, unsigned char* value);
VKMCD_API int I2CBurstWrite(unsigned char device, int count, unsigned char* bytes);
VKMCD_API int I2CBurstRead(unsigned char device, int count, unsigned char* bytes);

// 1 switches the external I2C bus on, 0 off.
VKMCD_API int vksys_EnableExternalI2CBus(int on);
// EEPROM write protection of the camera head: 1 protected, 0 writable.
VKMCD_API int vksys_EEPPR(int value);

#ifdef __cplusplus
}
#endif
