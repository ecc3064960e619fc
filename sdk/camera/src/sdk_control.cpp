#include "camera/sdk_control.h"

#include "camera/result_codes.h"

namespace {
// GetProcAddress answers a generic function pointer; the detour through void (*)() keeps
// the conversion to the real type free of cast warnings.
template <typename Fn>
bool LookUp(HMODULE module, const char* name, Fn& out) {
    const FARPROC proc = GetProcAddress(module, name);
    out = reinterpret_cast<Fn>(reinterpret_cast<void (*)()>(proc));
    return out != nullptr;
}
}  // namespace

TSDKControl::TSDKControl(const char* initDirectory, const char* libraryPath) : loader_(libraryPath) {
    if (loader_.Load() != 0) return;
    if (!LookUpFunctions()) return;

    float scratchWidth = 0.0f, scratchHeight = 0.0f;
    if (sdk_.getPixelSize(&scratchWidth, &scratchHeight) == zresult::kSdkNotInitialized) {
        if (sdk_.initialize(initDirectory != nullptr ? initDirectory : "") != zresult::kSuccess) return;
        initialisedHere_ = true;
    }
    // Any other probe answer means someone else initialised the SDK already.

    TSDKI2CFunctions i2c;
    i2c.read = sdk_.i2cRead;
    i2c.write = sdk_.i2cWrite;
    i2c.burstWrite = sdk_.i2cBurstWrite;
    i2c.burstRead = sdk_.i2cBurstRead;
    i2c.enableExternalBus = sdk_.enableExternalI2CBus;
    i2c.eeppr = sdk_.eeppr;
    i2cInterfaces_[0] = std::make_unique<TSDKI2CInterface>(i2c);
    detectorInterfaces_[0] = std::make_unique<TSDKDetectorInterface>(sdk_.getDetector, sdk_.getPixelSize);
    interfaceCount_ = 1;
}

bool TSDKControl::LookUpFunctions() {
    const HMODULE m = loader_.Module();
    Functions f;
    // In field order; the first missing function leaves the controller empty.
    const bool all = LookUp(m, "I2CWrite", f.i2cWrite) && LookUp(m, "I2CRead", f.i2cRead) &&
                     LookUp(m, "I2CBurstWrite", f.i2cBurstWrite) && LookUp(m, "I2CBurstRead", f.i2cBurstRead) &&
                     LookUp(m, "Initialize", f.initialize) && LookUp(m, "ShutDown", f.shutDown) &&
                     LookUp(m, "GetDetector", f.getDetector) && LookUp(m, "GetPixelSize", f.getPixelSize) &&
                     LookUp(m, "vksys_EnableExternalI2CBus", f.enableExternalI2CBus) &&
                     LookUp(m, "vksys_EEPPR", f.eeppr);
    sdk_ = f;
    return all;
}

TSDKControl::~TSDKControl() {
    for (int i = 0; i < interfaceCount_; ++i) {
        i2cInterfaces_[static_cast<size_t>(i)].reset();
        detectorInterfaces_[static_cast<size_t>(i)].reset();
    }
    if (initialisedHere_ && sdk_.shutDown != nullptr) sdk_.shutDown();
    // loader_ goes last and frees the library.
}

TI2CInterface* TSDKControl::GetI2CInterface(int index) {
    if (index < 0 || index >= interfaceCount_) return nullptr;
    return i2cInterfaces_[static_cast<size_t>(index)].get();
}

TDetectorInterface* TSDKControl::GetDetectorInterface(int index) {
    if (index < 0 || index >= interfaceCount_) return nullptr;
    return detectorInterfaces_[static_cast<size_t>(index)].get();
}
