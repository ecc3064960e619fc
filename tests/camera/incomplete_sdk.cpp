// A camera SDK with nine of the ten functions: vksys_EEPPR is missing.  Initialize counts
// its calls so a test can see that the controller never got that far.
#define EXPORT extern "C" __attribute__((visibility("default")))

namespace {
int initializeCalls = 0;
}

EXPORT int Initialize(const char*) { return ++initializeCalls, 20002; }
EXPORT int ShutDown() { return 20002; }
EXPORT int GetPixelSize(float*, float*) { return 20075; }
EXPORT int GetDetector(int*, int*) { return 20002; }
EXPORT int I2CWrite(unsigned char, unsigned char, unsigned char) { return 20002; }
EXPORT int I2CRead(unsigned char, unsigned char, unsigned char*) { return 20002; }
EXPORT int I2CBurstWrite(unsigned char, int, unsigned char*) { return 20002; }
EXPORT int I2CBurstRead(unsigned char, int, unsigned char*) { return 20002; }
EXPORT int vksys_EnableExternalI2CBus(int) { return 20002; }
EXPORT int incomplete_InitializeCalls() { return initializeCalls; }
