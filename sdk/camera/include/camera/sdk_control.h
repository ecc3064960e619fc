// The camera SDK controller: loads the SDK library, initialises the SDK when nobody else
// has, and hands out its I2C functions as a TI2CInterface and its detector queries as a
// TDetectorInterface (one pair, index 0, or none when the SDK is unusable).
#pragma once

#include <array>
#include <memory>
#include <string>
#include <vector>

#include "camera/detector.h"
#include "camera/dynamic_library.h"
#include "camera/i2c.h"

namespace zantrel::camera {

class TI2CController {
public:
    virtual ~TI2CController() = default;
    virtual int GetInterfaceCount() = 0;
    virtual TI2CInterface* GetI2CInterface(int index) = 0;
    virtual TDetectorInterface* GetDetectorInterface(int index) = 0;

protected:
    TI2CController() = default;
    TI2CController(const TI2CController&) = default;
    TI2CController& operator=(const TI2CController&) = default;
};

using InitializeFn = int (*)(const char* directory);
using ShutDownFn = int (*)();

// The ten functions of the camera SDK: the I2C transfers and the bus switch the interfaces
// use, and the four the controller calls itself.
struct TCameraSdkFunctions {
    TSDKI2CFunctions i2c;
    InitializeFn initialize = nullptr;
    ShutDownFn shutDown = nullptr;
    GetDetectorFn getDetector = nullptr;
    GetPixelSizeFn getPixelSize = nullptr;
};
inline constexpr int kCameraSdkFunctionCount = 10;

// Looks the ten functions up by name in the loaded library, in the order I2CWrite, I2CRead,
// I2CBurstWrite, I2CBurstRead, Initialize, ShutDown, GetDetector, GetPixelSize,
// vksys_EnableExternalI2CBus, vksys_EEPPR; a missing one is left null and its name appended
// to missing (when given).  True when all ten were found.
bool LookUpCameraSdkFunctions(const TDynamicLibrary& library, TCameraSdkFunctions* functions,
                              std::vector<std::string>* missing = nullptr);

class TSDKControl final : public TI2CController {
public:
    static constexpr int kMaxInterfaces = 128;

    // initDirectory goes to the SDK's Initialize; libraryPath names "VKMCD64D.DLL".
    TSDKControl(const char* initDirectory, const char* libraryPath);
    ~TSDKControl() override;
    TSDKControl(const TSDKControl&) = delete;
    TSDKControl& operator=(const TSDKControl&) = delete;

    int GetInterfaceCount() override { return interfaceCount_; }
    TI2CInterface* GetI2CInterface(int index) override;
    TDetectorInterface* GetDetectorInterface(int index) override;

    // Why the library did not load ("No Error" when it did).
    const char* LoadError() const { return loader_.LastError(); }
    bool InitialisedHere() const { return initialisedHere_; }

private:
    TDynamicLibrary loader_;
    bool initialisedHere_ = false;
    int interfaceCount_ = 0;
    std::array<std::unique_ptr<TI2CInterface>, kMaxInterfaces> i2cInterfaces_;
    std::array<std::unique_ptr<TSDKDetectorInterface>, kMaxInterfaces> detectorInterfaces_;
    TCameraSdkFunctions sdk_;
};

}  // namespace zantrel::camera
