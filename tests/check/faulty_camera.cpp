// A camera SDK with the ten functions, a small external I2C bus (EEPROM at 0x12, temperature
// sensor at 0x49) and one fault injected, named by FAULTY_CAMERA_FAULT when the library is
// loaded; without it the library keeps the contract.  For zantrel_check's tests only.
//   initialised-at-load   GetPixelSize answers 20002 before Initialize
//   bus-before-init       the bus works before Initialize
//   initialize-fails      Initialize answers 20001
//   no-pixel-size         GetPixelSize answers 20002 with 0 x 0 after Initialize
//   no-detector           GetDetector answers 20075 after Initialize
//   eeprom-absent         the EEPROM does not answer (20068)
//   eeprom-forgets        bytes written to the EEPROM are not stored
//   sensor-hot            the sensor reads 100 degrees C
//   sensor-byte-order     the sensor's two bytes come low byte first
//   bus-stays-on          switching the bus off is answered 20002 but leaves it on
//   accepts-bad-arguments negative counts and null buffers answer 20002
//   crashes-on-null       a null buffer is written to (a crash)
//   slow-transfers        every transfer takes 25 ms
//   needs-its-thread      not a fault: vksys_EEPPR is answered by a thread that Initialize
//                         starts, as SDKs with threads of their own do (a copy of the process
//                         made by fork has no such thread and waits for ever)
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#define EXPORT extern "C" __attribute__((visibility("default")))

namespace {

constexpr int kOk = 20002;
constexpr int kNotInitialised = 20075;
constexpr int kNotReady = 20066;
constexpr int kBusOff = 20067;
constexpr int kNoAck = 20068;
constexpr int kBadArgument = 20080;
constexpr int kBadParameter = 20991;

struct State {
    std::string fault;
    bool initialised = false;
    bool busOn = false;
    unsigned char eeprom[256];
    unsigned char pointer = 0;
    State() {
        const char* f = std::getenv("FAULTY_CAMERA_FAULT");
        fault = f != nullptr ? f : "";
        std::memset(eeprom, 0xFF, sizeof eeprom);
    }
    bool Has(const char* name) const { return fault == name; }
};

State& S() {
    static State s;
    return s;
}

// The thread of needs-its-thread and its one-request mailbox; never freed, since the thread
// runs until the process ends.
struct Worker {
    std::mutex lock;
    std::condition_variable changed;
    bool started = false;
    int request = -1;  // a value for vksys_EEPPR, or -1
    int answer = 0;
    bool answered = false;
};
Worker& W() {
    static Worker* w = new Worker;
    return *w;
}

void StartWorker() {
    Worker& w = W();
    std::lock_guard<std::mutex> guard(w.lock);
    if (w.started) return;
    w.started = true;
    std::thread([] {
        Worker& me = W();
        std::unique_lock<std::mutex> lock(me.lock);
        for (;;) {
            me.changed.wait(lock, [&] { return me.request != -1; });
            me.answer = me.request == 0 || me.request == 1 ? kOk : kBadParameter;
            me.request = -1;
            me.answered = true;
            me.changed.notify_all();
        }
    }).detach();
}

int AskWorker(int value) {
    Worker& w = W();
    std::unique_lock<std::mutex> lock(w.lock);
    w.answered = false;
    w.request = value < 0 ? 2 : value;
    w.changed.notify_all();
    w.changed.wait(lock, [&] { return w.answered; });
    return w.answer;
}

int Gate(int count, const unsigned char* bytes) {
    State& s = S();
    if (s.Has("slow-transfers")) std::this_thread::sleep_for(std::chrono::milliseconds(25));
    if (!s.initialised && !s.Has("bus-before-init")) return kNotReady;
    if (!s.busOn && !s.Has("bus-before-init")) return kBusOff;
    if (s.Has("accepts-bad-arguments")) return kOk;
    if (count < 0 || (count > 0 && bytes == nullptr && !s.Has("crashes-on-null"))) return kBadArgument;
    return kOk;
}

}  // namespace

EXPORT int Initialize(const char*) {
    if (S().Has("initialize-fails")) return 20001;
    if (S().Has("needs-its-thread")) StartWorker();
    S().initialised = true;
    return kOk;
}

EXPORT int ShutDown() {
    S().initialised = false;
    S().busOn = false;
    return kOk;
}

EXPORT int GetPixelSize(float* w, float* h) {
    State& s = S();
    if (!s.initialised && !s.Has("initialised-at-load")) return kNotInitialised;
    if (w == nullptr || h == nullptr) return s.Has("accepts-bad-arguments") ? kOk : kBadParameter;
    *w = *h = s.Has("no-pixel-size") ? 0.0f : 6.5f;
    return kOk;
}

EXPORT int GetDetector(int* w, int* h) {
    State& s = S();
    if (!s.initialised || s.Has("no-detector")) return kNotInitialised;
    if (w == nullptr || h == nullptr) return s.Has("accepts-bad-arguments") ? kOk : kBadParameter;
    *w = *h = 1024;
    return kOk;
}

EXPORT int I2CBurstWrite(unsigned char device, int count, unsigned char* bytes) {
    if (const int g = Gate(count, bytes); g != kOk) return g;
    State& s = S();
    if (count <= 0 || bytes == nullptr) return kOk;
    if (device == 0x12 && !s.Has("eeprom-absent")) {
        s.pointer = bytes[0];
        for (int i = 1; i < count; ++i) {
            if (!s.Has("eeprom-forgets")) s.eeprom[s.pointer] = bytes[i];
            ++s.pointer;
        }
        return kOk;
    }
    return device == 0x49 ? kOk : kNoAck;
}

EXPORT int I2CBurstRead(unsigned char device, int count, unsigned char* bytes) {
    if (const int g = Gate(count, bytes); g != kOk) return g;
    State& s = S();
    if (count <= 0) return kOk;
    if (bytes == nullptr) {
        if (s.Has("crashes-on-null")) *reinterpret_cast<volatile unsigned char*>(bytes) = 0;
        return kOk;
    }
    if (device == 0x12 && !s.Has("eeprom-absent")) {
        for (int i = 0; i < count; ++i) bytes[i] = s.eeprom[s.pointer++];
        return kOk;
    }
    if (device == 0x49) {
        // 21.5 degrees: 2752 counts of 1/128 degree, high byte first; 100 degrees: 12800.
        const unsigned value = s.Has("sensor-hot") ? 12800u : 2752u;
        const unsigned char high = static_cast<unsigned char>(value >> 8), low = static_cast<unsigned char>(value);
        const bool swapped = s.Has("sensor-byte-order");
        for (int i = 0; i < count; ++i) bytes[i] = (i % 2 == 0) != swapped ? high : low;
        return kOk;
    }
    return kNoAck;
}

EXPORT int I2CWrite(unsigned char device, unsigned char reg, unsigned char value) {
    unsigned char bytes[2] = {reg, value};
    return I2CBurstWrite(device, 2, bytes);
}

EXPORT int I2CRead(unsigned char device, unsigned char reg, unsigned char* value) {
    if (const int g = Gate(1, value); g != kOk) return g;
    if (value == nullptr) return kOk;
    unsigned char r = reg;
    const int w = I2CBurstWrite(device, 1, &r);
    return w != kOk ? w : I2CBurstRead(device, 1, value);
}

EXPORT int vksys_EnableExternalI2CBus(int on) {
    State& s = S();
    if (!s.initialised && !s.Has("bus-before-init")) return kNotReady;
    if (on != 0 && on != 1) return s.Has("accepts-bad-arguments") ? kOk : kBadParameter;
    if (on == 1 || !s.Has("bus-stays-on")) s.busOn = on == 1;
    return kOk;
}

EXPORT int vksys_EEPPR(int value) {
    State& s = S();
    if (!s.initialised) return kNotReady;
    if (s.Has("needs-its-thread")) return AskWorker(value);
    if (value != 0 && value != 1) return s.Has("accepts-bad-arguments") ? kOk : kBadParameter;
    return kOk;
}
