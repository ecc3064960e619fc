// The camera SDK controller: loads the SDK library, initialises the SDK when nobody else
// has, and hands out its I2C functions as a TI2CInterface and its detector queries as a
// TDetectorInterface (one pair, index 0, or none when the SDK is unusable).
#pragma once

#include <array>
#include <memory>

#include "camera/detector.h"
#include "camera/dynamic_library.h"
#include "camera/i2c.h"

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
    struct Functions {
        I2CWriteFn i2cWrite = nullptr;
        I2CReadFn i2cRead = nullptr;
        I2CBurstWriteFn i2cBurstWrite = nullptr;
        I2CBurstReadFn i2cBurstRead = nullptr;
        InitializeFn initialize = nullptr;
        ShutDownFn shutDown = nullptr;
        GetDetectorFn getDetector = nullptr;
        GetPixelSizeFn getPixelSize = nullptr;
        EnableExternalI2CBusFn enableExternalI2CBus = nullptr;
        EEPPRFn eeppr = nullptr;
    };
    bool LookUpFunctions();

    TDynamicLibrary loader_;
    bool initialisedHere_ = false;
    int interfaceCount_ = 0;
    std::array<std::unique_ptr<TI2CInterface>, kMaxInterfaces> i2cInterfaces_;
    std::array<std::unique_ptr<TSDKDetectorInterface>, kMaxInterfaces> detectorInterfaces_;
    Functions sdk_;
};
