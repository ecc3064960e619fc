// The simulated Quillon grating spectrograph behind the QuillonCIF functions.
//
// One process-wide simulation guarded by one mutex: the SDK may be called from any thread.
// Device state (turret, grating, offsets, wavelength) survives QuillonClose, as a device's
// mechanics would; only the initialised flag goes.
#include "QuillonCIF_sim.h"

#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace {

// Sizes the turret array of a Device and bounds the argument of QuillonSetTurret. A setting added
// here also needs its gratings in MakeDevice: a turret left empty is refused, because
// Device::Current() needs at least one grating.
constexpr int kTurretSettings = 3;
constexpr int kMaxGratingOffset = 50000;
constexpr int kMaxDetectorOffset = 10000;
// Divided by the lines per mm this gives a grating's upper wavelength: 1200 l/mm reaches 1400 nm,
// 150 l/mm reaches 11200 nm.
constexpr double kWavelengthRangeFactor = 1680000.0;  // nm * lines per mm

// After MakeGrating only offset changes; the other fields are read back as built.
struct Grating {
    float lines_per_mm = 0.0f;
    std::string blaze;
    int home = 0;
    int offset = 0;
    float min_nm = 0.0f;
    float max_nm = 0.0f;
};

// State of one spectrograph. The pair turret and grating must name an existing grating at all
// times, because Mounted() and Current() index without a check; the setters therefore validate a
// number before they store it.
struct Device {
    std::string serial;
    float focal_length = 320.0f;
    float angular_deviation = 28.5f;
    float focal_tilt = 1.25f;
    bool turret_present = true;
    bool wavelength_present = true;
    // Indexed by turret - 1. Each turret keeps its own Grating objects, so an offset set on one is
    // still there after switching away and back.
    std::array<std::vector<Grating>, kTurretSettings> turrets;
    int turret = 1;   // 1 .. kTurretSettings
    int grating = 1;  // 1 .. turrets[turret - 1].size()
    int detector_offset = 0;
    float wavelength = 0.0f;

    std::vector<Grating>& Mounted() { return turrets[static_cast<size_t>(turret - 1)]; }
    Grating& Current() { return Mounted()[static_cast<size_t>(grating - 1)]; }
    // Looks at the mounted turret only: grating 3 is valid on turret 1, but not on turret 2, which
    // carries two.
    bool ValidGrating(int number) { return number >= 1 && number <= static_cast<int>(Mounted().size()); }
};

// The slot is the 1-based grating number and must match the position in the turret's vector.
// Turret 2, slot 1 gets home 10000 * 2 + 1000 * 1 = 21000 steps.
Grating MakeGrating(float lines_per_mm, const char* blaze, int turret, int slot) {
    Grating g;
    g.lines_per_mm = lines_per_mm;
    g.blaze = blaze;
    g.home = 10000 * turret + 1000 * slot;
    g.min_nm = 0.0f;
    g.max_nm = static_cast<float>(kWavelengthRangeFactor / lines_per_mm);
    return g;
}

// Builds a device in its initial state; the 0-based index only shapes the serial, so index 0 gives
// "QN23-10001".
Device MakeDevice(int index) {
    Device d;
    char serial[QUILLON_TEXT_SIZE];
    std::snprintf(serial, sizeof serial, "QN23-1000%d", index + 1);
    d.serial = serial;
    d.turrets[0] = {MakeGrating(1200.0f, "500NM", 1, 1), MakeGrating(600.0f, "1UM", 1, 2),
                    MakeGrating(300.0f, "500NM", 1, 3)};
    d.turrets[1] = {MakeGrating(2400.0f, "250NM", 2, 1), MakeGrating(1200.0f, "750NM", 2, 2)};
    d.turrets[2] = {MakeGrating(150.0f, "800NM", 3, 1)};
    return d;
}

// Names of the SDK functions without the product prefix, for fault injection and counting.
constexpr const char* kFunctionNames[] = {
    "Initialize",          "Close",
    "GetNumberDevices",    "GetFunctionReturnDescription",
    "GetSerialNumber",     "EepromGetOpticalParams",
    "GratingIsPresent",    "GetTurret",
    "SetTurret",           "GetNumberGratings",
    "GetGrating",          "SetGrating",
    "GetGratingInfo",      "SetGratingOffset",
    "GetDetectorOffset",   "SetDetectorOffset",
    "WavelengthIsPresent", "GetWavelength",
    "SetWavelength",       "GetWavelengthLimits",
    "WavelengthReset",     "GotoZeroOrder",
    "AtZeroOrder",
};

// Accepts "Name" or "QuillonName"; gives the bare name, or the empty text when unknown.
std::string CanonicalName(const char* function) {
    if (function == nullptr) return {};
    std::string name = function;
    // Searching backwards from position 0 can match only at the start, so this is a prefix test; 7
    // is the length of "Quillon".
    if (name.rfind("Quillon", 0) == 0) name.erase(0, 7);
    for (const char* known : kFunctionNames) {
        if (name == known) return name;
    }
    // The empty text stands for an unknown name: SetForced refuses it and Calls finds no count for
    // it.
    return {};
}

// Holds the devices, forced codes and call counts. Its methods take no lock themselves, so the
// entry points hold Lock() around every use, including use of a Device pointer they were given.
class Simulation {
public:
    Simulation() { Reset(); }

    // Also undoes what the environment set up: a run started with three devices and a forced code
    // goes on with one device and none.
    void Reset() {
        initialized_ = false;
        forced_.clear();
        calls_.clear();
        SetDeviceCount(1);
    }

    bool SetDeviceCount(int count) {
        // Checked before the clear, so a refused count leaves the devices as they were. Zero is
        // allowed; every device index is then invalid.
        if (count < 0 || count > QUILLON_SIM_MAX_DEVICES) return false;
        // Rebuilding ends the life of earlier Device pointers and drops their settings, while the
        // initialised flag, forced codes and counts stay.
        devices_.clear();
        for (int i = 0; i < count; ++i) devices_.push_back(MakeDevice(i));
        return true;
    }

    // The device count has to come first, since SetDeviceCount replaces all devices and would lose
    // the missing-part flags set below. For the same reason a later change of the count brings
    // turrets and drives back.
    void ApplyEnvironment() {
        if (const char* devices = std::getenv("QUILLON_SIM_DEVICES")) {
            char* end = nullptr;
            const long count = std::strtol(devices, &end, 10);
            // Text without digits or with a tail, such as "3x", is ignored. A 9 parses but
            // SetDeviceCount refuses it, which leaves the single default device.
            if (end != devices && *end == '\0') SetDeviceCount(static_cast<int>(count));
        }
        if (const char* fail = std::getenv("QUILLON_SIM_FAIL")) ParseFaults(fail);
        const bool no_turret = Flag("QUILLON_SIM_NO_TURRET");
        const bool no_wavelength = Flag("QUILLON_SIM_NO_WAVELENGTH");
        for (Device& d : devices_) {
            if (no_turret) d.turret_present = false;
            if (no_wavelength) d.wavelength_present = false;
        }
    }

    // Counts the call; gives the forced code of the function, 0 when there is none.
    int Enter(const char* name) {
        // Counted before the forced code is looked up, so calls that fail, by force or by a later
        // check, count as well.
        ++calls_[name];
        const auto it = forced_.find(name);
        // 0 can mean "none" because SetForced erases an entry for code 0 instead of storing it.
        return it == forced_.end() ? 0 : it->second;
    }

    bool SetForced(const std::string& name, int code) {
        if (name.empty()) return false;
        if (code == 0) {
            forced_.erase(name);
        } else {
            forced_[name] = code;
        }
        return true;
    }

    int Calls(const std::string& name) const {
        // Uses find, as operator[] would insert an entry and is not available in a const method.
        const auto it = calls_.find(name);
        return it == calls_.end() ? 0 : it->second;
    }

    // The device for a call that needs an open SDK; sets code when there is none.
    Device* Open(int index, int& code) {
        // Tested before the index, so a bad index on a closed SDK answers QUILLON_NOT_INITIALIZED,
        // not QUILLON_INVALID_DEVICE.
        if (!initialized_) {
            code = QUILLON_NOT_INITIALIZED;
            return nullptr;
        }
        return Find(index, code);
    }

    // Leaves out the initialised check, which lets the control interface prepare devices before
    // QuillonInitialize. The pointer goes into devices_ and is good only until the next
    // SetDeviceCount or Reset.
    Device* Find(int index, int& code) {
        if (index < 0 || index >= static_cast<int>(devices_.size())) {
            code = QUILLON_INVALID_DEVICE;
            return nullptr;
        }
        code = QUILLON_SUCCESS;
        return &devices_[static_cast<size_t>(index)];
    }

    bool initialized_ = false;
    std::vector<Device> devices_;

private:
    static bool Flag(const char* variable) {
        const char* value = std::getenv(variable);
        // Unset, empty and exactly "0" mean off; any other text, even "no", means on.
        return value != nullptr && value[0] != '\0' && std::strcmp(value, "0") != 0;
    }

    void ParseFaults(const std::string& list) {
        size_t start = 0;
        // The <= permits a last pass at the very end of the list, where the entry is empty and is
        // skipped for lack of '='. For "Initialize=20201,GetGrating=20201" start goes 0, 17, 34
        // and passes the size of 33, which ends the loop.
        while (start <= list.size()) {
            size_t end = list.find(',', start);
            if (end == std::string::npos) end = list.size();
            const std::string entry = list.substr(start, end - start);
            const size_t equals = entry.find('=');
            if (equals != std::string::npos) {
                const std::string value = entry.substr(equals + 1);
                char* stop = nullptr;
                const long code = std::strtol(value.c_str(), &stop, 10);
                // An empty value must be ruled out separately: strtol would stop at its NUL and
                // give 0, so "GetGrating=" would look like a request to clear.
                if (!value.empty() && *stop == '\0') {
                    // An unknown name becomes the empty text, which SetForced refuses, so that
                    // entry has no effect and the rest of the list is still read.
                    SetForced(CanonicalName(entry.substr(0, equals).c_str()), static_cast<int>(code));
                }
            }
            start = end + 1;
        }
    }

    // Keyed by bare function name. The literals passed to Enter must match kFunctionNames, or a
    // function could be neither forced nor counted by name.
    std::map<std::string, int> forced_;
    std::map<std::string, int> calls_;
};

// A function-local static is built on first use, so the mutex is ready even if another source file
// calls in during its own static initialisation.
std::mutex& Lock() {
    static std::mutex mutex;
    return mutex;
}

Simulation& Sim() {
    // The lambda applies the environment before the object becomes visible, and the language runs
    // this initialiser once even with several threads.
    static Simulation simulation = [] {
        Simulation s;
        s.ApplyEnvironment();
        return s;
    }();
    return simulation;
}

// Reads the environment when the library is loaded, not at the first call.
[[maybe_unused]] const bool kLoaded = (Sim(), true);

void CopyText(const std::string& text, char* out, size_t size) {
    // With size 0, size - 1 would wrap to a huge value and there would be no room for the NUL.
    if (size == 0) return;
    // Cuts to size - 1 characters: "Communication error" with size 4 becomes "Com" and the NUL.
    const size_t n = text.size() < size - 1 ? text.size() : size - 1;
    std::memcpy(out, text.data(), n);
    out[n] = '\0';
}

struct Description {
    int code;
    const char* text;
};

// Searched in order by QuillonGetFunctionReturnDescription. A new result code needs a row here, or
// it is reported as unknown.
constexpr Description kDescriptions[] = {
    {QUILLON_COMMUNICATION_ERROR, "Communication error"},
    {QUILLON_SUCCESS, "Function call successful"},
    {QUILLON_NOT_INITIALIZED, "System not initialized"},
    {QUILLON_NOT_AVAILABLE, "Feature not available on this device"},
    {QUILLON_INVALID_DEVICE, "Invalid device index"},
    {QUILLON_P1_INVALID, "Parameter 1 invalid"},
    {QUILLON_P2_INVALID, "Parameter 2 invalid"},
    {QUILLON_P3_INVALID, "Parameter 3 invalid"},
    {QUILLON_P4_INVALID, "Parameter 4 invalid"},
};

// What a device call needs of the device besides its index.
enum class Needs { kDevice, kTurret, kWavelengthDrive };

// Common frame of a device call: lock, count, forced result, initialised and device checks,
// and the part of the device the call works on.
template <typename Body>
int DeviceCall(const char* name, int index, Needs needs, Body body) {
    // Held until the body returns. The mutex is not recursive, so a body must not call another
    // Quillon function.
    std::lock_guard<std::mutex> guard(Lock());
    Simulation& sim = Sim();
    // Comes before all checks, so a forced code answers even on a closed SDK or for a bad index.
    // Forcing QUILLON_SUCCESS returns success with the outputs unwritten.
    if (const int forced = sim.Enter(name)) return forced;
    int code = QUILLON_SUCCESS;
    Device* device = sim.Open(index, code);
    if (device == nullptr) return code;
    if ((needs == Needs::kTurret && !device->turret_present) ||
        (needs == Needs::kWavelengthDrive && !device->wavelength_present)) {
        return QUILLON_NOT_AVAILABLE;
    }
    return body(*device);
}

// A query with one int output, refused when the output is null.
template <typename Value>
int GetInt(const char* name, int index, Needs needs, int* out, Value value) {
    // Capturing by reference is fine because DeviceCall runs the body before it returns. The
    // output is tested last, so a missing turret is reported ahead of a null pointer.
    return DeviceCall(name, index, needs, [&](Device& d) {
        if (out == nullptr) return QUILLON_P1_INVALID;
        *out = value(d);
        return QUILLON_SUCCESS;
    });
}

// A change of a simulated device through the control interface: lock, device check.
template <typename Body>
int ControlDevice(int index, Body body) {
    // Unlike DeviceCall this neither counts the call nor looks at forced codes or the initialised
    // flag, so tests can change a device at any time.
    std::lock_guard<std::mutex> guard(Lock());
    int code = QUILLON_SUCCESS;
    Device* device = Sim().Find(index, code);
    return device == nullptr ? code : body(*device);
}

// Both ends are included: a 1200 l/mm grating accepts 0 nm and 1400 nm.
bool WithinRange(float value, float minimum, float maximum) {
    // NaN fails both comparisons and is refused.
    return value >= minimum && value <= maximum;
}

}  // namespace

extern "C" {

QUILLONCIF_API int QuillonInitialize(const char* /*path*/) {
    std::lock_guard<std::mutex> guard(Lock());
    Simulation& sim = Sim();
    if (const int forced = sim.Enter("Initialize")) return forced;
    // A repeated call succeeds again and leaves the devices as they are.
    sim.initialized_ = true;
    return QUILLON_SUCCESS;
}

QUILLONCIF_API int QuillonClose(void) {
    std::lock_guard<std::mutex> guard(Lock());
    Simulation& sim = Sim();
    if (const int forced = sim.Enter("Close")) return forced;
    // A second close in a row therefore answers QUILLON_NOT_INITIALIZED.
    if (!sim.initialized_) return QUILLON_NOT_INITIALIZED;
    sim.initialized_ = false;
    return QUILLON_SUCCESS;
}

QUILLONCIF_API int QuillonGetNumberDevices(int* count) {
    std::lock_guard<std::mutex> guard(Lock());
    Simulation& sim = Sim();
    if (const int forced = sim.Enter("GetNumberDevices")) return forced;
    if (!sim.initialized_) return QUILLON_NOT_INITIALIZED;
    if (count == nullptr) return QUILLON_P1_INVALID;
    *count = static_cast<int>(sim.devices_.size());
    return QUILLON_SUCCESS;
}

QUILLONCIF_API int QuillonGetFunctionReturnDescription(int code, char* text, int size) {
    std::lock_guard<std::mutex> guard(Lock());
    // The lock is needed even for this fixed table, because Enter changes the call counts.
    if (const int forced = Sim().Enter("GetFunctionReturnDescription")) return forced;
    if (text == nullptr) return QUILLON_P2_INVALID;
    if (size <= 0) return QUILLON_P3_INVALID;
    for (const Description& d : kDescriptions) {
        if (d.code == code) {
            CopyText(d.text, text, static_cast<size_t>(size));
            return QUILLON_SUCCESS;
        }
    }
    // The text is filled in on this failing path too, so a caller can print it without looking at
    // the result.
    CopyText("Unknown result code", text, static_cast<size_t>(size));
    return QUILLON_P1_INVALID;
}

QUILLONCIF_API int QuillonGetSerialNumber(int device, char* serial) {
    return DeviceCall("GetSerialNumber", device, Needs::kDevice, [&](Device& d) {
        if (serial == nullptr) return QUILLON_P1_INVALID;
        // CopyText gets no length from the caller, so the buffer must hold QUILLON_TEXT_SIZE
        // bytes.
        CopyText(d.serial, serial, QUILLON_TEXT_SIZE);
        return QUILLON_SUCCESS;
    });
}

QUILLONCIF_API int QuillonEepromGetOpticalParams(int device, float* focal_length, float* angular_deviation,
                                                 float* focal_tilt) {
    return DeviceCall("EepromGetOpticalParams", device, Needs::kDevice, [&](Device& d) {
        // All three pointers are tested before the first write, so a refused call leaves every
        // output untouched.
        if (focal_length == nullptr) return QUILLON_P1_INVALID;
        if (angular_deviation == nullptr) return QUILLON_P2_INVALID;
        if (focal_tilt == nullptr) return QUILLON_P3_INVALID;
        *focal_length = d.focal_length;
        *angular_deviation = d.angular_deviation;
        *focal_tilt = d.focal_tilt;
        return QUILLON_SUCCESS;
    });
}

QUILLONCIF_API int QuillonGratingIsPresent(int device, int* present) {
    // Asks for Needs::kDevice, not kTurret; otherwise a device without a turret would answer
    // QUILLON_NOT_AVAILABLE instead of 0.
    return GetInt("GratingIsPresent", device, Needs::kDevice, present,
                  [](Device& d) { return d.turret_present ? 1 : 0; });
}

QUILLONCIF_API int QuillonGetTurret(int device, int* turret) {
    return GetInt("GetTurret", device, Needs::kTurret, turret, [](Device& d) { return d.turret; });
}

QUILLONCIF_API int QuillonSetTurret(int device, int turret) {
    return DeviceCall("SetTurret", device, Needs::kTurret, [&](Device& d) {
        // The range test has to stand before the index, which relies on || stopping at the first
        // true operand.
        if (turret < 1 || turret > kTurretSettings || d.turrets[static_cast<size_t>(turret - 1)].empty()) {
            return QUILLON_P1_INVALID;
        }
        d.turret = turret;
        // Must precede Current(): going from turret 1, grating 3 to turret 2 with its two gratings
        // would otherwise index past the end.
        d.grating = 1;
        // At 3000 nm on the 300 l/mm grating, a change to turret 2 lands on 2400 l/mm and the
        // wavelength drops to 700 nm.
        if (d.wavelength > d.Current().max_nm) d.wavelength = d.Current().max_nm;
        return QUILLON_SUCCESS;
    });
}

QUILLONCIF_API int QuillonGetNumberGratings(int device, int* count) {
    return GetInt("GetNumberGratings", device, Needs::kTurret, count,
                  [](Device& d) { return static_cast<int>(d.Mounted().size()); });
}

QUILLONCIF_API int QuillonGetGrating(int device, int* grating) {
    return GetInt("GetGrating", device, Needs::kTurret, grating, [](Device& d) { return d.grating; });
}

QUILLONCIF_API int QuillonSetGrating(int device, int grating) {
    return DeviceCall("SetGrating", device, Needs::kTurret, [&](Device& d) {
        if (!d.ValidGrating(grating)) return QUILLON_P1_INVALID;
        d.grating = grating;
        // From 2000 nm on the 600 l/mm grating, selecting 1200 l/mm gives 1400 nm. The old value
        // is not kept, so switching back stays at 1400 nm.
        if (d.wavelength > d.Current().max_nm) d.wavelength = d.Current().max_nm;
        return QUILLON_SUCCESS;
    });
}

QUILLONCIF_API int QuillonGetGratingInfo(int device, int grating, float* lines_per_mm, char* blaze, int* home,
                                         int* offset) {
    return DeviceCall("GetGratingInfo", device, Needs::kTurret, [&](Device& d) {
        if (!d.ValidGrating(grating)) return QUILLON_P1_INVALID;
        if (lines_per_mm == nullptr) return QUILLON_P2_INVALID;
        if (blaze == nullptr) return QUILLON_P3_INVALID;
        // Home and offset share the last parameter code the header defines.
        if (home == nullptr || offset == nullptr) return QUILLON_P4_INVALID;
        // Reads any grating on the mounted turret without selecting it.
        const Grating& g = d.Mounted()[static_cast<size_t>(grating - 1)];
        *lines_per_mm = g.lines_per_mm;
        CopyText(g.blaze, blaze, QUILLON_TEXT_SIZE);
        *home = g.home;
        *offset = g.offset;
        return QUILLON_SUCCESS;
    });
}

QUILLONCIF_API int QuillonSetGratingOffset(int device, int grating, int offset) {
    return DeviceCall("SetGratingOffset", device, Needs::kTurret, [&](Device& d) {
        if (!d.ValidGrating(grating)) return QUILLON_P1_INVALID;
        if (offset < -kMaxGratingOffset || offset > kMaxGratingOffset) return QUILLON_P2_INVALID;
        // Only the stored number changes; home, limits and the current wavelength do not depend on
        // it.
        d.Mounted()[static_cast<size_t>(grating - 1)].offset = offset;
        return QUILLON_SUCCESS;
    });
}

QUILLONCIF_API int QuillonGetDetectorOffset(int device, int* offset) {
    return GetInt("GetDetectorOffset", device, Needs::kTurret, offset, [](Device& d) { return d.detector_offset; });
}

QUILLONCIF_API int QuillonSetDetectorOffset(int device, int offset) {
    return DeviceCall("SetDetectorOffset", device, Needs::kTurret, [&](Device& d) {
        if (offset < -kMaxDetectorOffset || offset > kMaxDetectorOffset) return QUILLON_P1_INVALID;
        // One value per device, so it stays the same when the turret or grating changes.
        d.detector_offset = offset;
        return QUILLON_SUCCESS;
    });
}

QUILLONCIF_API int QuillonWavelengthIsPresent(int device, int* present) {
    return GetInt("WavelengthIsPresent", device, Needs::kDevice, present,
                  [](Device& d) { return d.wavelength_present ? 1 : 0; });
}

QUILLONCIF_API int QuillonGetWavelength(int device, float* wavelength) {
    return DeviceCall("GetWavelength", device, Needs::kWavelengthDrive, [&](Device& d) {
        if (wavelength == nullptr) return QUILLON_P1_INVALID;
        *wavelength = d.wavelength;
        return QUILLON_SUCCESS;
    });
}

QUILLONCIF_API int QuillonSetWavelength(int device, float wavelength) {
    return DeviceCall("SetWavelength", device, Needs::kWavelengthDrive, [&](Device& d) {
        // Valid even when the turret is marked absent, since that flag leaves the gratings in
        // place. The limits come from the selected grating.
        const Grating& g = d.Current();
        if (!WithinRange(wavelength, g.min_nm, g.max_nm)) return QUILLON_P1_INVALID;
        d.wavelength = wavelength;
        return QUILLON_SUCCESS;
    });
}

QUILLONCIF_API int QuillonGetWavelengthLimits(int device, int grating, float* minimum, float* maximum) {
    // Needs the wavelength drive but not the turret, although the grating number is checked
    // against the mounted turret.
    return DeviceCall("GetWavelengthLimits", device, Needs::kWavelengthDrive, [&](Device& d) {
        if (!d.ValidGrating(grating)) return QUILLON_P1_INVALID;
        if (minimum == nullptr) return QUILLON_P2_INVALID;
        if (maximum == nullptr) return QUILLON_P3_INVALID;
        const Grating& g = d.Mounted()[static_cast<size_t>(grating - 1)];
        *minimum = g.min_nm;
        *maximum = g.max_nm;
        return QUILLON_SUCCESS;
    });
}

QUILLONCIF_API int QuillonWavelengthReset(int device) {
    return DeviceCall("WavelengthReset", device, Needs::kWavelengthDrive, [](Device& d) {
        // Has the same effect as QuillonGotoZeroOrder; the two differ in the name they are counted
        // and forced under. Offsets are kept.
        d.wavelength = 0.0f;
        return QUILLON_SUCCESS;
    });
}

QUILLONCIF_API int QuillonGotoZeroOrder(int device) {
    return DeviceCall("GotoZeroOrder", device, Needs::kWavelengthDrive, [](Device& d) {
        d.wavelength = 0.0f;
        return QUILLON_SUCCESS;
    });
}

QUILLONCIF_API int QuillonAtZeroOrder(int device, int* at_zero_order) {
    // An exact comparison works because the zero-order calls store 0.0f itself. Setting the
    // wavelength to 0 nm counts as zero order too.
    return GetInt("AtZeroOrder", device, Needs::kWavelengthDrive, at_zero_order,
                  [](Device& d) { return d.wavelength == 0.0f ? 1 : 0; });
}

// Control interface.

QUILLONCIF_API void QuillonSimReset(void) {
    std::lock_guard<std::mutex> guard(Lock());
    Sim().Reset();
}

QUILLONCIF_API int QuillonSimSetDeviceCount(int count) {
    std::lock_guard<std::mutex> guard(Lock());
    return Sim().SetDeviceCount(count) ? QUILLON_SUCCESS : QUILLON_P1_INVALID;
}

QUILLONCIF_API int QuillonSimGetDeviceCount(void) {
    std::lock_guard<std::mutex> guard(Lock());
    return static_cast<int>(Sim().devices_.size());
}

QUILLONCIF_API int QuillonSimSetResult(const char* function, int code) {
    std::lock_guard<std::mutex> guard(Lock());
    // Any nonzero code is accepted, whether or not it is in the description table.
    return Sim().SetForced(CanonicalName(function), code) ? QUILLON_SUCCESS : QUILLON_P1_INVALID;
}

QUILLONCIF_API int QuillonSimCallCount(const char* function) {
    std::lock_guard<std::mutex> guard(Lock());
    // An unknown name gives 0, just like a function that was never called.
    return Sim().Calls(CanonicalName(function));
}

QUILLONCIF_API int QuillonSimIsInitialized(void) {
    std::lock_guard<std::mutex> guard(Lock());
    return Sim().initialized_ ? 1 : 0;
}

QUILLONCIF_API int QuillonSimSetSerialNumber(int device, const char* serial) {
    return ControlDevice(device, [&](Device& d) {
        if (serial == nullptr) return QUILLON_P1_INVALID;
        // strnlen reads at most 63 characters, so a longer serial is cut and still fits the output
        // buffer with its NUL.
        d.serial.assign(serial, strnlen(serial, QUILLON_TEXT_SIZE - 1));
        return QUILLON_SUCCESS;
    });
}

QUILLONCIF_API int QuillonSimSetOpticalParams(int device, float focal_length, float angular_deviation,
                                              float focal_tilt) {
    return ControlDevice(device, [&](Device& d) {
        // Stored without a range check; QuillonEepromGetOpticalParams gives back exactly these
        // values.
        d.focal_length = focal_length;
        d.angular_deviation = angular_deviation;
        d.focal_tilt = focal_tilt;
        return QUILLON_SUCCESS;
    });
}

QUILLONCIF_API int QuillonSimSetTurretPresent(int device, int present) {
    return ControlDevice(device, [&](Device& d) {
        // Only the flag changes, so turret, grating and offsets are as before when the turret is
        // made present again.
        d.turret_present = present != 0;
        return QUILLON_SUCCESS;
    });
}

QUILLONCIF_API int QuillonSimSetWavelengthPresent(int device, int present) {
    return ControlDevice(device, [&](Device& d) {
        // The stored wavelength stays, and a turret or grating change can still lower it while the
        // drive is absent.
        d.wavelength_present = present != 0;
        return QUILLON_SUCCESS;
    });
}

}  // extern "C"
