// zantrel_check camera LIBRARY: loads a camera SDK the way the SDK library does (by path,
// through its loader) and holds it to the contract the SDK relies on: the ten functions and
// their result codes before and after Initialize, the external I2C bus with the instrument
// EEPROM at 0x12 and the temperature sensor at 0x49, the bus switch, the refusal of bad
// arguments, and call times against the fixed waits of the SDK's EEPROM sequences.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "calibration/bus_wait.h"
#include "calibration/eeprom.h"
#include "camera/dynamic_library.h"
#include "camera/i2c.h"
#include "camera/internal_temperature.h"
#include "camera/result_codes.h"
#include "camera/sdk_control.h"
#include "commands.h"
#include "host.h"
#include "report.h"
#include "steps.h"

namespace zcheck {

using namespace zantrel::calibration;
using namespace zantrel::camera;
namespace codes = zantrel::codes;

namespace {

// Runs a fixed list of checks against a camera library and reports every outcome as passed, a
// problem or skipped. RunCamera reads the arguments and hands one CameraRun to RunSteps with the
// table kCameraSteps. The run carries state forward: CheckFunctions fills the function table and
// builds the bus, CheckEeprom builds the wrapper the write test uses, and CheckSensor leaves the
// readings that CheckConversion compares. Order matters, since two checks need a camera that is
// not yet initialised and the ones after CheckInitialize need one that is. Call times gather in
// one Timings object, which CheckTimings judges near the end.
constexpr char kCameraUsage[] = "usage: zantrel_check camera LIBRARY [--write] [--json]\n";
constexpr int kOk = codes::kSuccess;
// A float takes four bytes, so the test value occupies 36..39, well inside the unused range.
constexpr BYTE kFreeEepromAddress = 36;  // 36..47 are not used by the calibration copy
constexpr BYTE kAbsentDevice = 0x7F;     // a reserved address no device answers
// The limit CheckTimings holds the median call time against, in the same milliseconds as Timings.
constexpr double kShortestWaitMs = static_cast<double>(timing::kValueWaitMs);

using Sdk = TCameraSdkFunctions;

// Call times per SDK function, over the whole run.
struct Timings {
    struct Entry {
        int calls = 0;
        double longestMs = 0.0;
        double totalMs = 0.0;
        // Every single time is kept as well as the sum and the maximum, because a median cannot be
        // worked out from running totals.
        std::vector<double> ms;
        // Sorts a copy, so the times stay in call order. The element at size / 2 is taken: of 1,
        // 2, 3 and 9 ms that is index 2, so 3 ms, the upper of the two middle values. Without
        // calls the answer is 0.
        double MedianMs() const {
            std::vector<double> sorted = ms;
            std::sort(sorted.begin(), sorted.end());
            return sorted.empty() ? 0.0 : sorted[sorted.size() / 2];
        }
    };
    std::map<std::string, Entry> entries;

    // Runs the call once and passes its result code through unchanged, so a timed call can stand
    // wherever the bare one would. Failed calls are timed too. The name is the key CheckTimings
    // looks up later, so both must spell it alike.
    template <typename F>
    int Time(const char* name, F&& call) {
        const auto start = std::chrono::steady_clock::now();
        const int result = call();
        // The clock is read again before the map is touched, so the lookup and a possible
        // insertion do not count as call time.
        const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        // The first call under a name creates its entry, with zero counts from the member
        // initialisers.
        Entry& e = entries[name];
        ++e.calls;
        e.totalMs += ms;
        e.longestMs = std::max(e.longestMs, ms);
        e.ms.push_back(ms);
        return result;
    }
};

// The SDK's own bare I2C interface over the library, with every call timed and the bus
// switches counted, so that the SDK's EEPROM and sensor sequences run unchanged through it.
class ObservedBus final : public TI2CInterface {
public:
    // The timings are held by pointer, so the Timings object must outlive the bus; CameraRun keeps
    // both and declares the timings first.
    ObservedBus(const Sdk& sdk, Timings* timings) : timings_(timings), bus_(sdk.i2c) {}
    int Write(BYTE device, BYTE reg, BYTE value) override {
        return timings_->Time("I2CWrite", [&] { return bus_.Write(device, reg, value); });
    }
    int Read(BYTE device, BYTE reg, BYTE* value) override {
        return timings_->Time("I2CRead", [&] { return bus_.Read(device, reg, value); });
    }
    int BurstWrite(BYTE device, int count, const BYTE* bytes) override {
        return timings_->Time("I2CBurstWrite", [&] { return bus_.BurstWrite(device, count, bytes); });
    }
    int BurstRead(BYTE device, int count, BYTE* bytes) override {
        return timings_->Time("I2CBurstRead", [&] { return bus_.BurstRead(device, count, bytes); });
    }
    // Passed on without being timed or counted.
    int EEPPR(int value) override { return bus_.EEPPR(value); }
    int EnableExternalBus(int on) override {
        // Counted before the call and whatever its answer, so the counters tell how often a
        // sequence asked for the switch, not how often the camera obeyed. A nonzero argument
        // counts as on.
        ++switches_[on != 0 ? 1 : 0];
        on_ = on != 0;
        return timings_->Time("vksys_EnableExternalI2CBus", [&] { return bus_.EnableExternalBus(on); });
    }
    int SwitchesOn() const { return switches_[1]; }
    int SwitchesOff() const { return switches_[0]; }
    // Tells the last state asked for, which equal counters alone would not show: off followed by
    // on also gives one of each.
    bool LeftOn() const { return on_; }

private:
    Timings* timings_;
    TSDKI2CInterface bus_;
    int switches_[2] = {0, 0};
    bool on_ = false;
};

std::string Hex4(const BYTE* b) { return Format("%02x %02x %02x %02x", b[0], b[1], b[2], b[3]); }

// Erased or damaged EEPROM bytes can form a NaN or an infinity, for which a number would say
// little. The bytes ff ff ff ff are a NaN and come out as "bytes ff ff ff ff", while 1234.5 is
// printed as a number.
std::string FloatText(float v) {
    BYTE b[4];
    std::memcpy(b, &v, 4);
    if (!std::isfinite(v)) return "bytes " + Hex4(b);
    return Format("%g", static_cast<double>(v));
}

// One argument the SDK must refuse, run where a crash does not end this program.
struct BadArgument {
    const char* what;
    const char* expected;  // the code the camera SDK's numbering has for it
    // A plain function pointer, so the lambdas in the table must capture nothing; what they need
    // comes through the Sdk argument or from constants.
    int (*call)(const Sdk&);
};

// The isolated function receives one context pointer, which already carries the bad argument, so
// the function table travels through this global. CheckBadArguments must set it before the first
// isolated call.
const Sdk* g_sdk = nullptr;  // for the isolated calls

// The calls go straight to the function table and not through ObservedBus, so they enter neither
// the call times nor the switch counters. The buffers passed with the count -1 are real ones,
// which leaves the count as the one thing to refuse.
const BadArgument kBadArguments[] = {
    {"I2CBurstWrite with count -1", "20080",
     [](const Sdk& s) {
         BYTE b[4] = {kFreeEepromAddress, 0, 0, 0};
         return s.i2c.burstWrite(kEepromDevice, -1, b);
     }},
    {"I2CBurstRead with count -1", "20080",
     [](const Sdk& s) {
         BYTE b[4] = {};
         return s.i2c.burstRead(kEepromDevice, -1, b);
     }},
    {"I2CBurstRead into a null buffer", "20080",
     [](const Sdk& s) { return s.i2c.burstRead(kEepromDevice, 2, nullptr); }},
    {"I2CBurstWrite from a null buffer", "20080",
     [](const Sdk& s) { return s.i2c.burstWrite(kEepromDevice, 2, nullptr); }},
    {"I2CRead into a null byte", "20080", [](const Sdk& s) { return s.i2c.read(kEepromDevice, 0, nullptr); }},
    {"I2CBurstRead from absent device 0x7f", "20068",
     [](const Sdk& s) {
         BYTE b[2] = {};
         return s.i2c.burstRead(kAbsentDevice, 2, b);
     }},
    {"GetPixelSize into null outputs", "20991", [](const Sdk& s) { return s.getPixelSize(nullptr, nullptr); }},
    {"GetDetector into null outputs", "20991", [](const Sdk& s) { return s.getDetector(nullptr, nullptr); }},
    {"vksys_EnableExternalI2CBus(2)", "20991", [](const Sdk& s) { return s.i2c.enableExternalBus(2); }},
    {"vksys_EEPPR(7)", "20991", [](const Sdk& s) { return s.i2c.eeppr(7); }},
};

// Has the signature RunIsolated takes: one untyped context in, the SDK's result code out. The
// context must point to a BadArgument.
int RunBadArgument(void* context) {
    const BadArgument& bad = *static_cast<const BadArgument*>(context);
    // Transfers are tried with the bus on, so that the refusal is the argument's.
    g_sdk->i2c.enableExternalBus(1);
    // Kept while the bus is switched off again, so that the caller judges the bad call and not the
    // switch after it.
    const int result = bad.call(*g_sdk);
    g_sdk->i2c.enableExternalBus(0);
    return result;
}

// The bus switched on, register 0 of the sensor selected and two bytes read, switched off:
// the SDK's sensor sequence without the conversion.
int ReadSensorBytes(TI2CInterface& bus, BYTE* bytes) {
    // The answer of the switch is not looked at here: if the bus did not come on, the register
    // write that follows is expected to fail and gives the result.
    bus.EnableExternalBus(1);
    BYTE reg = 0x00;
    int result = bus.BurstWrite(kTemperatureSensorDevice, 1, &reg);
    // The read is tried only after the register was selected, since otherwise it could return
    // bytes of some other register. When the write fails, its code is returned and the caller's
    // bytes stay as they were.
    if (result == codes::kI2COk) result = bus.BurstRead(kTemperatureSensorDevice, 2, bytes);
    // Reached on success and failure alike, which keeps the on and off counters equal for
    // CheckBusSwitch.
    bus.EnableExternalBus(0);
    return result;
}

// Puts a result code into words for the report lines. The strings are literals, so the pointers
// stay valid for as long as a caller wants to hold them.
const char* SmallResult(int r) {
    switch (r) {
        case codes::kI2COk: return "answered 20002";
        case codes::kI2CBusFault: return "answered a bus fault (20066..20068)";
        default: return "answered another failure code";
    }
}

// One run of the checks: the library under test, its functions and what the earlier checks
// found.
struct CameraRun {
    CameraRun(Report& out, const std::string& library, bool writeTest)
        : report(out), loader(library.c_str()), write(writeTest) {}

    Report& report;
    // Declared ahead of the function table, the bus and the wrapper. Members are destroyed in
    // reverse order, so the wrapper goes before the bus it points to, the bus before the timings,
    // and the loader after all of them.
    TDynamicLibrary loader;
    bool write;
    Sdk sdk;
    Timings timings;
    // Empty until CheckFunctions succeeds. The later checks dereference it without a test.
    std::unique_ptr<ObservedBus> bus;
    // Empty until CheckEeprom has run; CheckEepromWrite relies on it.
    std::unique_ptr<TMCDI2CInterfaceWrapper> wrapper;
    // The sensor's reading, for the conversion check.
    float celsius = kUnknownTemperature;
    // The two register bytes, high byte first, and below them the code of the read that fetched
    // them. They mean something only when that code is a success.
    BYTE raw[2] = {0, 0};
    int rawResult = 0;

    bool CheckLibrary();
    bool CheckFunctions();
    bool CheckPixelSizeBefore();
    bool CheckI2CBefore();
    bool CheckInitialize();
    bool CheckPixelSizeAfter();
    bool CheckDetector();
    bool CheckEeprom();
    bool CheckEepromWrite();
    bool CheckSensor();
    bool CheckConversion();
    bool CheckBusSwitch();
    bool CheckBadArguments();
    bool CheckTimings();
    bool CheckShutDown();
};

// Loads the library and, on failure, adds the file's bitness to the message when it is known and
// differs from this program's. A bitness of 0 adds nothing. Returning false marks the later checks
// as impossible.
bool CameraRun::CheckLibrary() {
    if (loader.Load() != 0) {
        std::string found = NotLoaded(loader);
        const int bits = FileBitness(loader.Path());
        if (bits != 0 && bits != OwnBitness())
            found += Format(" (a %d-bit library; the SDK is %d-bit)", bits, OwnBitness());
        report.Problem("library", found,
                       "give the path of the camera SDK library file (VKMCD64D.DLL), a 64-bit library for this "
                       "system whose dependencies are installed");
        return false;
    }
    report.Ok("library", Format("%s loaded", loader.Path()));
    return true;
}

// Looks the functions up by name and collects the names not found. The bus is built only from a
// complete table, because the later checks call through it without testing single pointers.
bool CameraRun::CheckFunctions() {
    std::vector<std::string> missing;
    LookUpCameraSdkFunctions(loader, &sdk, &missing);
    if (!missing.empty()) {
        std::string list;
        // The separator comes before each name but the first, so the list has no trailing comma.
        // With two names missing from ten, the line starts "8 of 10 found".
        for (const std::string& name : missing) list += (list.empty() ? "" : ", ") + name;
        report.Problem(
            "ten functions",
            Format("%zu of %d found; missing: %s", static_cast<size_t>(kCameraSdkFunctionCount) - missing.size(),
                   kCameraSdkFunctionCount, list.c_str()),
            "the SDK uses the camera only when all ten functions are exported by these names (without "
            "them it has no I2C bus: no internal temperature, no EEPROM copy); use a camera SDK "
            "version that exports them");
        return false;
    }
    report.Ok("ten functions", "all found by name");
    bus = std::make_unique<ObservedBus>(sdk, &timings);
    return true;
}

// Must run before CheckInitialize, as the answer looked for exists only on a fresh library.
// Another answer is reported as a problem, but the method still returns true.
bool CameraRun::CheckPixelSizeBefore() {
    float pw = 0.0f, ph = 0.0f;
    const int probe = timings.Time("GetPixelSize", [&] { return sdk.getPixelSize(&pw, &ph); });
    if (probe == codes::kSdkNotInitialized) {
        report.Ok("GetPixelSize before Initialize", "answered 20075, not initialised");
    } else {
        report.Problem("GetPixelSize before Initialize",
                       Format("answered %d on a freshly loaded library, not 20075", probe),
                       "the SDK probes with GetPixelSize and calls Initialize only on 20075; with any other answer "
                       "it takes the camera as initialised by another program and never initialises it");
    }
    return true;
}

// Calls the function table directly, so the switch made here stays out of the counters of
// ObservedBus that CheckBusSwitch compares. Both the switch and the read must be refused: a switch
// that answers 20002 is a problem even when the read then fails.
bool CameraRun::CheckI2CBefore() {
    const int busEarly = timings.Time("vksys_EnableExternalI2CBus", [&] { return sdk.i2c.enableExternalBus(1); });
    BYTE scratch[2] = {0, 0};
    const int readEarly =
        timings.Time("I2CBurstRead", [&] { return sdk.i2c.burstRead(kTemperatureSensorDevice, 2, scratch); });
    // Undone only when the switch was accepted, so that the following checks start with the bus
    // off.
    if (busEarly == kOk) sdk.i2c.enableExternalBus(0);
    if (busEarly != kOk && readEarly != kOk) {
        report.Ok("I2C before Initialize",
                  Format("bus switch answered %d, I2CBurstRead %d: refused", busEarly, readEarly));
    } else {
        report.Problem(
            "I2C before Initialize",
            Format("bus switch answered %d, I2CBurstRead %d: the bus works without Initialize", busEarly, readEarly),
            "an uninitialised camera must refuse bus traffic (20066), so that the SDK never reads a "
            "sensor or EEPROM it has not set up; report it to the camera maker");
    }
    return true;
}

// Returns false on failure, because the checks that follow expect an initialised camera. The time
// is taken by hand and shown in the report line; it does not enter the Timings.
bool CameraRun::CheckInitialize() {
    const auto initStart = std::chrono::steady_clock::now();
    const int init = sdk.initialize("");
    const double initMs =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - initStart).count();
    if (init != kOk) {
        report.Problem("Initialize", Format("Initialize(\"\") answered %d after %.1f ms", init, initMs),
                       "the camera must be connected and free (no other program holding it); the SDK builds no "
                       "I2C access when Initialize fails");
        return false;
    }
    report.Ok("Initialize", Format("Initialize(\"\") answered 20002 in %.2f ms", initMs));
    return true;
}

// The outputs start at zero, so a call that answers 20002 without writing them fails the test for
// positive values. NaN and infinity are refused by isfinite, and sizes of 1000 um or more by the
// upper limit.
bool CameraRun::CheckPixelSizeAfter() {
    float pw = 0.0f, ph = 0.0f;
    const int after = timings.Time("GetPixelSize", [&] { return sdk.getPixelSize(&pw, &ph); });
    if (after == kOk && std::isfinite(pw) && std::isfinite(ph) && pw > 0.0f && ph > 0.0f && pw < 1000.0f &&
        ph < 1000.0f) {
        report.Ok("GetPixelSize after Initialize",
                  Format("20002, %g x %g um", static_cast<double>(pw), static_cast<double>(ph)));
    } else {
        report.Problem("GetPixelSize after Initialize",
                       Format("answered %d with %g x %g um", after, static_cast<double>(pw), static_cast<double>(ph)),
                       "after Initialize GetPixelSize must answer 20002 with the pixel size (positive, in "
                       "micrometres); the SDK's probe relies on it");
    }
    return true;
}

// As with the pixel size, outputs left at zero count as a failure. Each side may be 1 to 65536; a
// detector that is not 1024 x 1024 still passes, with a note about the padding.
bool CameraRun::CheckDetector() {
    int dw = 0, dh = 0;
    const int det = timings.Time("GetDetector", [&] { return sdk.getDetector(&dw, &dh); });
    if (det == kOk && dw > 0 && dh > 0 && dw <= 65536 && dh <= 65536) {
        report.Ok("GetDetector", Format("20002, %d x %d pixels%s", dw, dh,
                                        dw == 1024 && dh == 1024 ? "" : " (the SDK pads images to 1024 x 1024)"));
    } else {
        report.Problem("GetDetector", Format("answered %d with %d x %d pixels", det, dw, dh),
                       "after Initialize GetDetector must answer 20002 with the detector's size in pixels");
    }
    return true;
}

// Reads both markers and then the unused address twice. The repeated read tests the address
// pointer: if the address write did not set it, the second read could carry on behind the first
// and give other bytes.
bool CameraRun::CheckEeprom() {
    wrapper = std::make_unique<TMCDI2CInterfaceWrapper>(bus.get());
    float first = 0.0f, second = 0.0f, spare = 0.0f, spareAgain = 0.0f;
    const bool r1 = ReadEepromFloat(wrapper.get(), kEepromMarker1Address, &first);
    // The reads are spaced by the same wait the SDK keeps between EEPROM values, so the device
    // meets the usual rhythm.
    timing::Wait(timing::kValueWaitMs);
    const bool r2 = ReadEepromFloat(wrapper.get(), kEepromMarker2Address, &second);
    timing::Wait(timing::kValueWaitMs);
    const bool r3 = ReadEepromFloat(wrapper.get(), kFreeEepromAddress, &spare);
    timing::Wait(timing::kValueWaitMs);
    const bool r4 = ReadEepromFloat(wrapper.get(), kFreeEepromAddress, &spareAgain);
    // Compared as bytes, because an erased cell may read as a NaN, which is unequal to itself even
    // when both reads agree.
    if (r1 && r2 && r3 && r4 && std::memcmp(&spare, &spareAgain, 4) == 0) {
        // Both markers must match exactly for a copy to be reported. Their absence is not a
        // problem, just a different ending of the line.
        const bool copy = first == kEepromMarker1 && second == kEepromMarker2;
        report.Ok(
            "EEPROM at 0x12",
            Format("reads answer 20002; markers %s and %s: %s", FloatText(first).c_str(), FloatText(second).c_str(),
                   copy ? "holds a calibration copy" : "no calibration copy (ZantrelBackupCalibration makes one)"));
    } else if (r1 && r2 && r3 && r4) {
        report.Problem("EEPROM at 0x12",
                       Format("two reads of address %d gave %s, then %s", kFreeEepromAddress, FloatText(spare).c_str(),
                              FloatText(spareAgain).c_str()),
                       "a burst write of one byte must set the EEPROM's address pointer and the two 2-byte reads "
                       "must return the bytes from there; check the camera SDK's I2C burst transfers");
    } else {
        // At least one read failed, and ReadEepromFloat tells no more than that. The transfer is
        // repeated step by step to find out whether the address write or the read is refused.
        BYTE reg = kEepromMarker1Address;
        bus->EnableExternalBus(1);
        const int w = bus->BurstWrite(kEepromDevice, 1, &reg);
        BYTE two[2];
        // After a failed address write the read is not tried, and the write's code stands for both
        // in the message.
        const int rd = w == codes::kI2COk ? bus->BurstRead(kEepromDevice, 2, two) : w;
        bus->EnableExternalBus(0);
        report.Problem("EEPROM at 0x12", Format("the address write %s, the read %s", SmallResult(w), SmallResult(rd)),
                       "the instrument EEPROM must answer at I2C address 0x12 on the camera's external bus: "
                       "check the instrument's cable to the camera; without it the SDK cannot back up or "
                       "restore the calibration");
    }
    return true;
}

// Does nothing to the EEPROM unless --write was given. Otherwise it reads the old value, writes a
// test value, reads that back, then restores the old value and verifies it; the check passes only
// if all of these succeed.
bool CameraRun::CheckEepromWrite() {
    if (!write) {
        report.Skipped("EEPROM write test",
                       Format("read-only run; --write writes one test value at unused address %d, reads it back "
                              "and restores the old value",
                              kFreeEepromAddress));
    } else {
        float old = 0.0f;
        BYTE oldBytes[4];
        const bool readOld = ReadEepromFloat(wrapper.get(), kFreeEepromAddress, &old);
        std::memcpy(oldBytes, &old, 4);
        // The test value must differ from the stored one, or a write that did nothing would look
        // successful. If 1234.5 is already there, 4321.5 is written. Both are exact in a float, so
        // the later comparison with == is sound.
        const float test = old == 1234.5f ? 4321.5f : 1234.5f;
        const auto start = std::chrono::steady_clock::now();
        // Nothing is written when the old value could not be read, since there would be nothing to
        // restore.
        const bool wrote = readOld && WriteEepromFloat(wrapper.get(), test, kFreeEepromAddress);
        const double writeMs =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        float back = 0.0f;
        const bool readBack = ReadEepromFloat(wrapper.get(), kFreeEepromAddress, &back);
        // The old value goes back even when the test failed; a NaN (erased bytes) compares
        // unequal to itself, so the restore is verified byte by byte.
        bool restored = false;
        if (readOld) {
            // The answer of this write is not used; reading the value again in the next lines
            // decides whether it was restored.
            WriteEepromFloat(wrapper.get(), old, kFreeEepromAddress);
            float now = 0.0f;
            restored = ReadEepromFloat(wrapper.get(), kFreeEepromAddress, &now) && std::memcmp(&now, oldBytes, 4) == 0;
        }
        if (wrote && readBack && back == test && restored) {
            report.Ok("EEPROM write test",
                      Format("address %d: wrote %g, read it back after the 15 ms byte waits (%.0f ms with the "
                             "verifying read), restored %s",
                             kFreeEepromAddress, static_cast<double>(test), writeMs, Hex4(oldBytes).c_str()));
        } else {
            report.Problem(
                "EEPROM write test",
                Format("address %d: old value %s, wrote %g, read back %s, old value %s", kFreeEepromAddress,
                       readOld ? Hex4(oldBytes).c_str() : "unreadable", static_cast<double>(test),
                       readBack ? FloatText(back).c_str() : "unreadable", restored ? "restored" : "NOT restored"),
                "each byte written with a 2-byte burst write (address, byte) must be readable 15 ms later; "
                "check the EEPROM's write protection (vksys_EEPPR) and its wiring");
        }
    }
    return true;
}

// Reads the sensor twice, once through the SDK's own function for the temperature and once for the
// bare bytes. The second read runs even when the first failed, so that CheckConversion has a
// result code of its own to judge.
bool CameraRun::CheckSensor() {
    const int sensor = ReadInternalTemperature(bus.get(), &celsius);
    rawResult = ReadSensorBytes(*bus, raw);
    // Three outcomes: a usable temperature, an answer whose value is taken as unknown, and a
    // failed transfer. The second needs its own branch because the result code alone looks like
    // success.
    if (sensor == kOk && celsius != kUnknownTemperature) {
        report.Ok("sensor at 0x49",
                  Format("ReadInternalTemperature: 20002, %.1f degrees C", static_cast<double>(celsius)));
    } else if (sensor == kOk) {
        report.Problem("sensor at 0x49",
                       Format("answers, but reads %02x %02x, outside (0, 60) degrees C", raw[0], raw[1]),
                       "the SDK takes such a reading as unknown (999.0) and cannot compensate the temperature; the "
                       "sensor register 0 must give the temperature in 1/128 degree, high byte first");
    } else {
        report.Problem("sensor at 0x49", Format("the sensor sequence %s", SmallResult(sensor)),
                       "the temperature sensor must answer at I2C address 0x49 on the camera's external bus: check "
                       "the instrument's cable to the camera");
    }
    return true;
}

// Converts the bytes CheckSensor kept and compares them with the temperature it read just before.
bool CameraRun::CheckConversion() {
    if (rawResult != codes::kI2COk) {
        report.Problem("temperature conversion", Format("the raw reading %s", SmallResult(rawResult)),
                       "see the sensor check above");
    } else {
        const float converted = SensorBytesToCelsius(raw[0], raw[1]);
        // The bytes are widened to int before the arithmetic, so nothing overflows. For 0b 40 this
        // is 11 * 256 + 64 = 2880 counts, and 2880 / 128 = 22.5 degrees.
        const double exact = (raw[0] * 256 + raw[1]) / 128.0;
        const bool plausible = converted != kUnknownTemperature;
        // The two values come from separate readings, so half a degree of drift and rounding is
        // allowed. If the first reading was unknown, its placeholder value lies far outside this
        // margin.
        const bool agrees = std::fabs(static_cast<double>(converted) - static_cast<double>(celsius)) <= 0.5;
        if (plausible && agrees) {
            report.Ok("temperature conversion",
                      Format("bytes %02x %02x = %d/128 = %.4f, rounded %.1f degrees C", raw[0], raw[1],
                             raw[0] * 256 + raw[1], exact, static_cast<double>(converted)));
        } else {
            report.Problem("temperature conversion",
                           Format("bytes %02x %02x = %.4f degrees C%s", raw[0], raw[1], exact,
                                  plausible ? ", unlike the reading before" : ", outside (0, 60)"),
                           "register 0 must read as two bytes, high byte first, 1/128 degree per count (25.0 degrees "
                           "C is 0c 80)");
        }
    }
    return true;
}

// Sends the same one-byte write with the bus on and with it off; the first must succeed and the
// second must fail, which proves that the switch has an effect.
bool CameraRun::CheckBusSwitch() {
    const int on = bus->EnableExternalBus(1);
    BYTE reg = 0x00;
    const int whileOn = bus->BurstWrite(kTemperatureSensorDevice, 1, &reg);
    const int off = bus->EnableExternalBus(0);
    const int whileOff = bus->BurstWrite(kTemperatureSensorDevice, 1, &reg);
    // The counters cover every switch made through ObservedBus since CheckFunctions, so a sequence
    // of an earlier check that forgot to switch off shows up here.
    const bool balanced = bus->SwitchesOn() == bus->SwitchesOff() && !bus->LeftOn();
    const std::string found = Format(
        "on %s, a transfer then %s; off %s, a transfer then %s; this run switched it on %d and off %d "
        "times",
        SmallResult(on), SmallResult(whileOn), SmallResult(off), SmallResult(whileOff), bus->SwitchesOn(),
        bus->SwitchesOff());
    if (on == codes::kI2COk && whileOn == codes::kI2COk && off == codes::kI2COk && whileOff != codes::kI2COk &&
        balanced) {
        report.Ok("bus switch", found);
    } else {
        report.Problem("bus switch", found,
                       "vksys_EnableExternalI2CBus(1) must switch the external bus on and (0) off again, with "
                       "transfers refused (20067) while it is off; every SDK sequence switches it on and off once");
    }
    return true;
}

// Runs each call of the table in isolation and sorts the outcomes into two lists. A crash counts
// with the accepted ones, and a single entry there makes the check a problem.
bool CameraRun::CheckBadArguments() {
    g_sdk = &sdk;
    std::string accepted, refused;
    for (const BadArgument& bad : kBadArguments) {
        bool crashed = false;
        std::string crash;
        // The cast only fits the untyped context parameter; RunBadArgument turns it back into a
        // const reference and does not write to it.
        const int r = RunIsolated(RunBadArgument, const_cast<BadArgument*>(&bad), &crashed, &crash);
        if (crashed) {
            accepted += Format("%s%s %s", accepted.empty() ? "" : "; ", bad.what, crash.c_str());
        } else if (r == kOk) {
            accepted += Format("%s%s answered 20002", accepted.empty() ? "" : "; ", bad.what);
        } else {
            // A code other than 20002 counts as a refusal, whichever it is, and is printed beside
            // the call.
            refused += Format("%s%s %d", refused.empty() ? "" : ", ", bad.what, r);
        }
    }
    if (accepted.empty()) {
        report.Ok("bad arguments", "refused: " + refused);
    } else {
        report.Problem("bad arguments", accepted,
                       "a camera SDK must refuse negative counts, null buffers and absent devices with a failure "
                       "code (20080, 20068, 20991) instead of succeeding or crashing; report it to the camera maker");
    }
    return true;
}

// Lists four functions and reports those whose median exceeds the shortest wait. With times of 1,
// 1, 1, 1 and 400 ms the median is 1 ms, so the function passes while the longest time still shows
// in the line.
bool CameraRun::CheckTimings() {
    std::string found, slow;
    for (const char* name : {"vksys_EnableExternalI2CBus", "I2CBurstWrite", "I2CBurstRead", "GetPixelSize"}) {
        const auto it = timings.entries.find(name);
        // A function that was not called has no entry and is left out; find is used because
        // operator[] would create an empty one.
        if (it == timings.entries.end()) continue;
        const Timings::Entry& e = it->second;
        found += Format("%s%s %d calls, median %.3f ms, longest %.3f ms", found.empty() ? "" : "; ", name, e.calls,
                        e.MedianMs(), e.longestMs);
        // The median: one call held up by a busy machine does not make the SDK slow.
        if (e.MedianMs() > kShortestWaitMs) {
            slow +=
                Format("%s%s took %.1f ms (median of %d calls)", slow.empty() ? "" : "; ", name, e.MedianMs(), e.calls);
        }
    }
    if (slow.empty()) {
        report.Ok("timings",
                  found + Format(" (within the %.0f ms the SDK waits between EEPROM values)", kShortestWaitMs));
    } else {
        report.Problem("timings",
                       slow + Format(": longer than the %.0f ms the SDK waits between EEPROM values (15 ms after "
                                     "each byte written)",
                                     kShortestWaitMs),
                       "the SDK's EEPROM sequences and temperature readings assume calls far shorter than its "
                       "waits; a slow bus makes a calibration backup take seconds longer: check the camera's "
                       "connection (USB hub, cable) and driver");
    }
    return true;
}

// Comes last because the camera is of no use to the other checks afterwards. Neither answer is
// judged; both are printed for information.
bool CameraRun::CheckShutDown() {
    const int shut = sdk.shutDown();
    float w = 0.0f, h = 0.0f;
    const int afterShut = sdk.getPixelSize(&w, &h);
    report.Ok("ShutDown", Format("answered %d (the SDK ignores it); GetPixelSize then answered %d", shut, afterShut));
    return true;
}

// The checks in their order: the SDK's own sequence, then the bus and the refusals.
constexpr Step<CameraRun> kCameraSteps[] = {
    {"library", &CameraRun::CheckLibrary, nullptr},
    {"ten functions", &CameraRun::CheckFunctions, "needs all ten functions"},
    {"GetPixelSize before Initialize", &CameraRun::CheckPixelSizeBefore, nullptr},
    {"I2C before Initialize", &CameraRun::CheckI2CBefore, nullptr},
    {"Initialize", &CameraRun::CheckInitialize, "needs an initialised camera"},
    {"GetPixelSize after Initialize", &CameraRun::CheckPixelSizeAfter, nullptr},
    {"GetDetector", &CameraRun::CheckDetector, nullptr},
    {"EEPROM at 0x12", &CameraRun::CheckEeprom, nullptr},
    {"EEPROM write test", &CameraRun::CheckEepromWrite, nullptr},
    {"sensor at 0x49", &CameraRun::CheckSensor, nullptr},
    {"temperature conversion", &CameraRun::CheckConversion, nullptr},
    {"bus switch", &CameraRun::CheckBusSwitch, nullptr},
    {"bad arguments", &CameraRun::CheckBadArguments, nullptr},
    {"timings", &CameraRun::CheckTimings, nullptr},
    {"ShutDown", &CameraRun::CheckShutDown, nullptr},
};

}  // namespace

// Takes one library path and an optional --write, in either order. A second path or an unknown
// option is a usage error and returns 2, with the text on stderr so that it does not mix with the
// report on stdout.
int RunCamera(const Options& options) {
    std::string library;
    bool write = false;
    for (const std::string& a : options.arguments) {
        if (a == "--write") {
            write = true;
        } else if (library.empty() && a.rfind("--", 0) != 0) {
            library = a;
        } else {
            std::fprintf(stderr, "zantrel_check camera: unexpected argument \"%s\"\n%s", a.c_str(), kCameraUsage);
            return 2;
        }
    }
    if (library.empty()) {
        std::fprintf(stderr, "%s", kCameraUsage);
        return 2;
    }
    Report report("camera", library, options.json, stdout);
    // The run keeps a reference to the report, so the report is declared first and outlives it.
    CameraRun run(report, library, write);
    RunSteps(run, report, kCameraSteps);
    return report.Finish();
}

}  // namespace zcheck
