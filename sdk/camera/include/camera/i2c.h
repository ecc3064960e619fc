// I2C access to the camera's external bus.  TSDKI2CInterface calls the camera SDK and
// answers small numbers (0 ok, 3 bus fault, 1 other failure); TMCDI2CInterfaceWrapper turns
// those into result codes (20002 ok, 20081 failed).
#pragma once

#include "platform/win32.h"

namespace zantrel::camera {

// Camera SDK function types (the SDK's default calling convention).
using I2CWriteFn = int (*)(BYTE device, BYTE reg, BYTE value);
using I2CReadFn = int (*)(BYTE device, BYTE reg, BYTE* value);
using I2CBurstWriteFn = int (*)(BYTE device, int count, BYTE* bytes);
using I2CBurstReadFn = int (*)(BYTE device, int count, BYTE* bytes);
using EnableExternalI2CBusFn = int (*)(int on);
using EEPPRFn = int (*)(int value);

class TI2CInterface {
public:
    virtual ~TI2CInterface() = default;
    virtual int Write(BYTE device, BYTE reg, BYTE value) = 0;
    virtual int Read(BYTE device, BYTE reg, BYTE* value) = 0;
    virtual int BurstWrite(BYTE device, int count, const BYTE* bytes) = 0;
    virtual int BurstRead(BYTE device, int count, BYTE* bytes) = 0;
    virtual int EEPPR(int value);           // base: does nothing, 20002
    virtual int EnableExternalBus(int on);  // base: does nothing, 20002

protected:
    TI2CInterface() = default;
    TI2CInterface(const TI2CInterface&) = default;
    TI2CInterface& operator=(const TI2CInterface&) = default;
};

struct TSDKI2CFunctions {
    I2CReadFn read = nullptr;
    I2CWriteFn write = nullptr;
    I2CBurstWriteFn burstWrite = nullptr;
    I2CBurstReadFn burstRead = nullptr;
    EnableExternalI2CBusFn enableExternalBus = nullptr;
    EEPPRFn eeppr = nullptr;
};

// Over the camera SDK's functions; valid while the SDK library stays loaded.
class TSDKI2CInterface final : public TI2CInterface {
public:
    explicit TSDKI2CInterface(const TSDKI2CFunctions& functions) : sdk_(functions) {}
    int Write(BYTE device, BYTE reg, BYTE value) override;
    int Read(BYTE device, BYTE reg, BYTE* value) override;
    int BurstWrite(BYTE device, int count, const BYTE* bytes) override;
    int BurstRead(BYTE device, int count, BYTE* bytes) override;
    int EEPPR(int value) override;
    int EnableExternalBus(int on) override;

private:
    TSDKI2CFunctions sdk_;
};

// Result codes over a TI2CInterface it does not own.  Without an interface (the camera SDK
// offered none) every transfer and the bus switch answer 20081 without calling anything.
class TMCDI2CInterfaceWrapper final : public TI2CInterface {
public:
    explicit TMCDI2CInterfaceWrapper(TI2CInterface* wrapped) : wrapped_(wrapped) {}
    int Write(BYTE device, BYTE reg, BYTE value) override;
    int Read(BYTE device, BYTE reg, BYTE* value) override;
    int BurstWrite(BYTE device, int count, const BYTE* bytes) override;
    int BurstRead(BYTE device, int count, BYTE* bytes) override;
    int EnableExternalBus(int on) override;

    bool HasInterface() const { return wrapped_ != nullptr; }
    TI2CInterface* Wrapped() const { return wrapped_; }

private:
    TI2CInterface* wrapped_;
};

}  // namespace zantrel::camera
