/*
 * Brings the camera SDK into use in the constructor: load the library, find its functions, probe,
 * initialise if needed, then create the interface pair. A step that fails returns early and leaves
 * interfaceCount_ at 0, so both getters answer null. The destructor undoes this in reverse. The
 * controller owns the interfaces it hands out, and they must not be used after it is destroyed.
 */
#include "camera/sdk_control.h"

#include "camera/result_codes.h"

namespace zantrel::camera {

bool LookUpCameraSdkFunctions(const TDynamicLibrary& library, TCameraSdkFunctions* functions,
                              std::vector<std::string>* missing) {
    TCameraSdkFunctions& f = *functions;
    f = TCameraSdkFunctions();
    bool all = true;
    // The slot's type selects the function type for each lookup. A miss does not end the search,
    // so missing receives every absent name.
    auto need = [&](const char* name, auto& slot) {
        if (library.Function(name, slot)) return;
        all = false;
        if (missing != nullptr) missing->push_back(name);
    };
    need("I2CWrite", f.i2c.write);
    need("I2CRead", f.i2c.read);
    need("I2CBurstWrite", f.i2c.burstWrite);
    need("I2CBurstRead", f.i2c.burstRead);
    need("Initialize", f.initialize);
    need("ShutDown", f.shutDown);
    need("GetDetector", f.getDetector);
    need("GetPixelSize", f.getPixelSize);
    need("vksys_EnableExternalI2CBus", f.i2c.enableExternalBus);
    need("vksys_EEPPR", f.i2c.eeppr);
    return all;
}

TSDKControl::TSDKControl(const char* initDirectory, const char* libraryPath) : loader_(libraryPath) {
    if (loader_.Load() != 0) return;
    // A missing function leaves the controller empty.
    if (!LookUpCameraSdkFunctions(loader_, &sdk_)) return;

    float scratchWidth = 0.0f, scratchHeight = 0.0f;
    // The sizes are thrown away; only the result code matters, as 20075 shows that the SDK still
    // needs Initialize.
    if (sdk_.getPixelSize(&scratchWidth, &scratchHeight) == codes::kSdkNotInitialized) {
        if (sdk_.initialize(initDirectory != nullptr ? initDirectory : "") != codes::kSuccess) return;
        // Set only after Initialize succeeded, so that the destructor never shuts down a session
        // started elsewhere.
        initialisedHere_ = true;
    }
    // Any other probe answer means someone else initialised the SDK already.

    i2cInterfaces_[0] = std::make_unique<TSDKI2CInterface>(sdk_.i2c);
    detectorInterfaces_[0] = std::make_unique<TSDKDetectorInterface>(sdk_.getDetector, sdk_.getPixelSize);
    // Raised last, once both objects at index 0 exist, because the getters rely on this count
    // alone.
    interfaceCount_ = 1;
}

TSDKControl::~TSDKControl() {
    for (int i = 0; i < interfaceCount_; ++i) {
        i2cInterfaces_[static_cast<size_t>(i)].reset();
        detectorInterfaces_[static_cast<size_t>(i)].reset();
    }
    // Members are destroyed after this body, so the library is still loaded when ShutDown runs.
    if (initialisedHere_ && sdk_.shutDown != nullptr) sdk_.shutDown();
    // loader_ goes last and frees the library.
}

TI2CInterface* TSDKControl::GetI2CInterface(int index) {
    // With a count of 1 only index 0 passes; with 0 none does.
    if (index < 0 || index >= interfaceCount_) return nullptr;
    return i2cInterfaces_[static_cast<size_t>(index)].get();
}

TDetectorInterface* TSDKControl::GetDetectorInterface(int index) {
    if (index < 0 || index >= interfaceCount_) return nullptr;
    return detectorInterfaces_[static_cast<size_t>(index)].get();
}

}  // namespace zantrel::camera
