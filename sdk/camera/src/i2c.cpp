#include "camera/i2c.h"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "camera/result_codes.h"

namespace zantrel::camera {

namespace {
// 0 for success; 3 for the bus-level failures the SDK reports (20066..20068 for transfers,
// only 20066 for the two vksys_ calls); 1 for anything else.
int FromTransfer(int sdkResult) {
    if (sdkResult == codes::kSuccess) return codes::kI2COk;
    if (sdkResult >= codes::kSdkBusFirst && sdkResult <= codes::kSdkBusLast) return codes::kI2CBusFault;
    return codes::kI2CFailed;
}
int FromSystemCall(int sdkResult) {
    if (sdkResult == codes::kSuccess) return codes::kI2COk;
    if (sdkResult == codes::kSdkBusFirst) return codes::kI2CBusFault;
    return codes::kI2CFailed;
}
int FromSmall(int result) { return result == codes::kI2COk ? codes::kSuccess : codes::kI2CError; }

// One bus sequence at a time: a sequence begins when a thread switches the external bus on
// and ends when that thread switches it off; another thread's sequence waits until then.
// (The EEPROM and the temperature sensor share the bus, and the exports that reach them
// may run on any thread.)  One for the process: every interface drives the same camera SDK
// and its one bus.  Switching the bus on again inside one's own sequence goes on, and
// switching it off without a sequence of one's own changes nothing here.  A sequence that
// is never ended (a caller that switched the bus on and not off) is taken over after a
// while, so that it cannot keep the bus from everybody else.
class BusSequences {
public:
    void Begin() {
        const std::thread::id self = std::this_thread::get_id();
        std::unique_lock<std::mutex> lock(mutex_);
        if (busy_ && owner_ == self) return;
        free_.wait_for(lock, std::chrono::milliseconds(kTakeOverMs), [this] { return !busy_; });
        owner_ = self;
        busy_ = true;
    }
    void End() {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!busy_ || owner_ != std::this_thread::get_id()) return;
        busy_ = false;
        free_.notify_one();
    }

private:
    static constexpr int kTakeOverMs = 5000;
    std::mutex mutex_;
    std::condition_variable free_;
    std::thread::id owner_;
    bool busy_ = false;
};

BusSequences& Sequences() {
    static BusSequences sequences;
    return sequences;
}
}  // namespace

// The wrapper does not override this one, so EEPPR called on it answers 20002 without reaching the
// wrapped interface.
int TI2CInterface::EEPPR(int) { return codes::kSuccess; }
int TI2CInterface::EnableExternalBus(int) { return codes::kSuccess; }

int TSDKI2CInterface::Write(BYTE device, BYTE reg, BYTE value) { return FromTransfer(sdk_.write(device, reg, value)); }

int TSDKI2CInterface::Read(BYTE device, BYTE reg, BYTE* value) { return FromTransfer(sdk_.read(device, reg, value)); }

int TSDKI2CInterface::BurstWrite(BYTE device, int count, const BYTE* bytes) {
    // The SDK takes a writable buffer; it gets a copy so the caller's bytes stay as they are.
    const size_t size = count > 0 ? static_cast<size_t>(count) : 0;
    // A count of zero or less copies nothing, yet the SDK still gets that count unchanged and a
    // pointer to one allocated byte. The copy is freed on return.
    std::unique_ptr<BYTE[]> copy(new BYTE[size > 0 ? size : 1]);
    for (size_t i = 0; i < size; ++i) copy[i] = bytes[i];
    return FromTransfer(sdk_.burstWrite(device, count, copy.get()));
}

// The SDK writes straight into the caller's buffer, which needs room for count bytes.
int TSDKI2CInterface::BurstRead(BYTE device, int count, BYTE* bytes) {
    return FromTransfer(sdk_.burstRead(device, count, bytes));
}

int TSDKI2CInterface::EEPPR(int value) { return FromSystemCall(sdk_.eeppr(value)); }

int TSDKI2CInterface::EnableExternalBus(int on) {
    if (on != 0) Sequences().Begin();
    const int result = FromSystemCall(sdk_.enableExternalBus(on));
    if (on == 0) Sequences().End();
    return result;
}

int TMCDI2CInterfaceWrapper::Write(BYTE device, BYTE reg, BYTE value) {
    return wrapped_ == nullptr ? codes::kI2CError : FromSmall(wrapped_->Write(device, reg, value));
}

int TMCDI2CInterfaceWrapper::Read(BYTE device, BYTE reg, BYTE* value) {
    return wrapped_ == nullptr ? codes::kI2CError : FromSmall(wrapped_->Read(device, reg, value));
}

int TMCDI2CInterfaceWrapper::BurstWrite(BYTE device, int count, const BYTE* bytes) {
    return wrapped_ == nullptr ? codes::kI2CError : FromSmall(wrapped_->BurstWrite(device, count, bytes));
}

int TMCDI2CInterfaceWrapper::BurstRead(BYTE device, int count, BYTE* bytes) {
    return wrapped_ == nullptr ? codes::kI2CError : FromSmall(wrapped_->BurstRead(device, count, bytes));
}

int TMCDI2CInterfaceWrapper::EnableExternalBus(int on) {
    return wrapped_ == nullptr ? codes::kI2CError : FromSmall(wrapped_->EnableExternalBus(on));
}

}  // namespace zantrel::camera
