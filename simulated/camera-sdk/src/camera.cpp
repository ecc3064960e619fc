// The simulated camera SDK: camera state, the external I2C bus with its two devices, and
// the control interface that tests and the demo use.
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

#include "platform/files.h"
#include "sim_state.h"
#include "vkmcd64d.h"
#include "vkmcd_sim.h"

namespace {

// Bus address that selects the EEPROM in WriteLocked and ReadLocked; an address that is neither
// this nor the sensor's is answered with VKMCD_I2C_NO_ACK.
constexpr unsigned char kEepromDevice = 0x12;
constexpr unsigned char kSensorDevice = 0x49;
// Equals the range of an unsigned char, so the eight-bit eepromPointer can index the whole array
// and never leave it. A different size would need explicit wrapping in the transfer loops.
constexpr int kEepromSize = 256;
constexpr double kDefaultTemperature = 21.5;
constexpr float kDefaultPixelSize = 13.5f;  // micrometres

// One injected failure, stored by function name: the first skip calls pass, then the next times
// calls return code. Stored rules have a nonzero code, because InterceptLocked uses 0 to say that
// the call may go on.
struct FailRule {
    int code = 0;
    int skip = 0;
    int times = 0;  // < 0: for ever
};

// All simulator state, guarded by lock. The mutex is not recursive: exported functions take it
// once and then use helpers that expect it held, so an exported function must not call another one
// while holding it. busOn is true only while initialized is true.
struct Camera {
    std::mutex lock;
    bool initialized = false;
    // Returned by Initialize after the injected failures have been checked; it stays in force
    // until it is set again or the state is reset.
    int initializeResult = VKMCD_SUCCESS;
    bool busOn = false;
    // Nonzero refuses EEPROM data bytes arriving over the bus; moving the address pointer and
    // reading still work.
    int eeppr = 0;
    int detectorWidth = 1024;
    int detectorHeight = 1024;
    float pixelWidth = kDefaultPixelSize;
    float pixelHeight = kDefaultPixelSize;
    unsigned char sensor[2] = {0, 0};
    // Register chosen by the first byte of the last accepted sensor write. Only register 0 yields
    // the temperature.
    unsigned char sensorPointer = 0;
    // Has no initializer; ResetLocked fills it with 0xFF before a file or a transfer can touch it.
    unsigned char eeprom[kEepromSize];
    unsigned char eepromPointer = 0;
    std::string eepromFile;
    int eepromBytesWritten = 0;
    // Indexed by the requested state: [0] counts accepted switch-offs, [1] accepted switch-ons.
    int busSwitches[2] = {0, 0};
    std::map<std::string, int> calls;
    std::map<std::string, FailRule> failures;
    std::string trace;
};

// A function-local static is constructed on first use, so the load-time reset finds a complete
// Camera whatever the order in which other static objects are initialised.
Camera& State() {
    static Camera camera;
    return camera;
}

// Stores the temperature as a 16-bit count of 1/128 degree, high byte first, rounded to the
// nearest count. For 21.5 that is 2752, or 0x0AC0, giving bytes 0A and C0. Negative values become
// 0, and the top of the range is 65535 / 128, just under 512.
void SetSensor(Camera& c, double celsius) {
    double counts = std::floor(celsius * 128.0 + 0.5);
    if (!(counts >= 0.0)) counts = 0.0;  // also NaN
    if (counts > 65535.0) counts = 65535.0;
    // The clamping has to come first: converting a double that is outside the range of unsigned is
    // undefined behaviour.
    const unsigned value = static_cast<unsigned>(counts);
    c.sensor[0] = static_cast<unsigned char>(value >> 8);
    c.sensor[1] = static_cast<unsigned char>(value & 0xFF);
}

double SensorCelsius(const Camera& c) { return (c.sensor[0] * 256 + c.sensor[1]) / 128.0; }

// The backing file is read before and written after every EEPROM transfer, so that several
// processes (or a test and the library it loads) see one EEPROM.
void LoadEepromFile(Camera& c) {
    if (c.eepromFile.empty()) return;
    // Only a regular file: a FIFO or a device in its place reads as a missing file (erased).
    std::FILE* f = platform::OpenRegularFile(c.eepromFile.c_str(), "rb");
    // Leaves the array untouched. The erased state comes from callers such as ResetLocked and
    // vksim_SetEepromFile, which fill it with 0xFF beforehand.
    if (f == nullptr) return;
    unsigned char buffer[kEepromSize];
    std::memset(buffer, 0xFF, sizeof buffer);
    const size_t n = std::fread(buffer, 1, sizeof buffer, f);
    std::fclose(f);
    std::memcpy(c.eeprom, buffer, sizeof buffer);
    (void)n;  // a short file reads as erased beyond its end
}

// Replaced whole, so that a process killed while it saves leaves the EEPROM as it was
// before that transfer or after it, never cut short.
void SaveEepromFile(const Camera& c) {
    if (c.eepromFile.empty()) return;
    platform::WriteFileAtomically(c.eepromFile.c_str(), c.eeprom, kEepromSize);
}

// Adds one line to the trace; a result other than success is appended, as in "bus 1 = <code>".
// Lock held.
void Trace(Camera& c, const char* text, int result) {
    c.trace += text;
    if (result != VKMCD_SUCCESS) c.trace += " = " + std::to_string(result);
    c.trace += '\n';
}

std::string HexBytes(const unsigned char* bytes, int count) {
    std::string out = "[";
    // Room for a space, two hex digits and the terminating null.
    char hex[4];
    for (int i = 0; i < count; ++i) {
        std::snprintf(hex, sizeof hex, i == 0 ? "%02x" : " %02x", bytes[i]);
        out += hex;
    }
    return out + "]";
}

// Parses "name=code,name=code", for example "I2CRead=5,ShutDown=7". Items without a name, without
// '=' or with a code that atoi reads as 0 are ignored. Spaces are not trimmed, so they become part
// of the name, and a repeated name keeps its last code.
void ApplyFailList(Camera& c, const char* list) {
    std::string text = list;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find(',', start);
        if (end == std::string::npos) end = text.size();
        const std::string item = text.substr(start, end - start);
        const size_t eq = item.find('=');
        if (eq != std::string::npos && eq > 0) {
            FailRule rule;
            rule.code = std::atoi(item.c_str() + eq + 1);
            // Rules from the list have no skip and no limit: they fail from the first call until
            // they are replaced or removed.
            rule.times = -1;
            if (rule.code != 0) c.failures[item.substr(0, eq)] = rule;
        }
        start = end + 1;
    }
}

// Load-time state.  Called with the lock held (or before any other thread can call in).
void ResetLocked(Camera& c) {
    c.initialized = false;
    c.initializeResult = VKMCD_SUCCESS;
    c.busOn = false;
    c.eeppr = 0;
    c.detectorWidth = 1024;
    c.detectorHeight = 1024;
    c.pixelWidth = kDefaultPixelSize;
    c.pixelHeight = kDefaultPixelSize;
    c.sensorPointer = 0;
    c.eepromPointer = 0;
    c.eepromBytesWritten = 0;
    c.busSwitches[0] = c.busSwitches[1] = 0;
    c.calls.clear();
    c.failures.clear();
    c.trace.clear();
    // Must precede the loading below, since a missing backing file leaves the array as it is.
    std::memset(c.eeprom, 0xFF, sizeof c.eeprom);
    SetSensor(c, kDefaultTemperature);
    // A file chosen through vksim_SetEepromFile is dropped here; the environment is read afresh at
    // each reset and may name another.
    c.eepromFile.clear();

    if (const char* file = std::getenv("VKMCD_SIM_EEPROM"); file != nullptr && *file != '\0') {
        c.eepromFile = file;
        LoadEepromFile(c);
    }
    if (const char* t = std::getenv("VKMCD_SIM_TEMPERATURE"); t != nullptr && *t != '\0') {
        SetSensor(c, std::atof(t));
    }
    if (const char* i = std::getenv("VKMCD_SIM_INITIALIZED"); i != nullptr && std::atoi(i) != 0) {
        c.initialized = true;
    }
    if (const char* f = std::getenv("VKMCD_SIM_FAIL"); f != nullptr) ApplyFailList(c, f);
    if (const char* d = std::getenv("VKMCD_SIM_DETECTOR"); d != nullptr) {
        int w = 0, h = 0;
        // Accepts text such as "1024x512". Unless both numbers parse and are positive, the default
        // size stays.
        if (std::sscanf(d, "%dx%d", &w, &h) == 2 && w > 0 && h > 0) {
            c.detectorWidth = w;
            c.detectorHeight = h;
        }
    }
}

struct LoadTimeReset {
    LoadTimeReset() { ResetLocked(State()); }
};
// Its constructor runs during static initialisation, so the environment settings are in place
// before ordinary calls arrive.
const LoadTimeReset loadTimeReset;

// Counts the call and answers the injected failure code, or 0.  Lock held.
int InterceptLocked(Camera& c, const char* function) {
    ++c.calls[function];
    auto it = c.failures.find(function);
    if (it == c.failures.end()) return 0;
    FailRule& rule = it->second;
    if (rule.skip > 0) {
        --rule.skip;
        return 0;
    }
    // Copied before the erase below, which destroys the rule that the reference points to.
    const int code = rule.code;
    if (rule.times > 0 && --rule.times == 0) c.failures.erase(it);
    return code;
}

// Checks common to the four transfers.  Lock held.
int TransferGate(const Camera& c, int count, const unsigned char* bytes) {
    if (!c.initialized) return VKMCD_I2C_NOT_READY;
    if (!c.busOn) return VKMCD_I2C_BUS_OFF;
    if (count < 0 || (count > 0 && bytes == nullptr)) return VKMCD_I2C_BAD_ARGUMENT;
    return VKMCD_SUCCESS;
}

// The first byte sets the device's register pointer and the rest are data. The pointer outlives
// the transfer, so a later ReadLocked continues from it.
int WriteLocked(Camera& c, unsigned char device, int count, const unsigned char* bytes) {
    if (int gate = TransferGate(c, count, bytes); gate != VKMCD_SUCCESS) return gate;
    if (device == kEepromDevice) {
        if (count == 0) return VKMCD_SUCCESS;  // address probe
        // Picks up changes made by other processes, so that saving the whole image below does not
        // put back stale bytes.
        LoadEepromFile(c);
        c.eepromPointer = bytes[0];
        // Checked after the pointer is set: under write protection a one-byte write still
        // succeeds, and a refused longer write has moved the pointer but stored nothing.
        if (count > 1 && c.eeppr != 0) return VKMCD_I2C_NO_ACK;  // write protected
        for (int i = 1; i < count; ++i) {
            c.eeprom[c.eepromPointer] = bytes[i];
            // Wraps from 255 to 0: three data bytes starting at FE land at FE, FF and 00.
            c.eepromPointer = static_cast<unsigned char>(c.eepromPointer + 1);
            ++c.eepromBytesWritten;
        }
        if (count > 1) SaveEepromFile(c);
        return VKMCD_SUCCESS;
    }
    if (device == kSensorDevice) {
        if (count == 0) return VKMCD_SUCCESS;
        // At most a register number and two data bytes.
        if (count > 3) return VKMCD_I2C_BAD_ARGUMENT;
        c.sensorPointer = bytes[0];
        return VKMCD_SUCCESS;  // writes to the limit registers are accepted and forgotten
    }
    return VKMCD_I2C_NO_ACK;
}

// Starts at the pointer left by the previous transfer. EEPROM reads advance it, wrapping after
// 255; sensor reads do not change it.
int ReadLocked(Camera& c, unsigned char device, int count, unsigned char* bytes) {
    if (int gate = TransferGate(c, count, bytes); gate != VKMCD_SUCCESS) return gate;
    if (device == kEepromDevice) {
        LoadEepromFile(c);
        for (int i = 0; i < count; ++i) {
            bytes[i] = c.eeprom[c.eepromPointer];
            c.eepromPointer = static_cast<unsigned char>(c.eepromPointer + 1);
        }
        return VKMCD_SUCCESS;
    }
    if (device == kSensorDevice) {
        // Each transfer starts with the high byte and alternates high, low. A one-byte read of
        // register 0 therefore yields only the high byte, and other registers read as zero.
        for (int i = 0; i < count; ++i) bytes[i] = c.sensorPointer == 0 ? c.sensor[i % 2] : 0;
        return VKMCD_SUCCESS;
    }
    return VKMCD_I2C_NO_ACK;
}

}  // namespace

// ---- state seen by the rest of the stand-in ----

namespace vksim_state {

double Temperature() {
    Camera& c = State();
    std::lock_guard<std::mutex> guard(c.lock);
    return SensorCelsius(c);
}

bool Initialized() {
    Camera& c = State();
    std::lock_guard<std::mutex> guard(c.lock);
    return c.initialized;
}

void DetectorSize(int* width, int* height) {
    Camera& c = State();
    std::lock_guard<std::mutex> guard(c.lock);
    if (width != nullptr) *width = c.detectorWidth;
    if (height != nullptr) *height = c.detectorHeight;
}

int Intercept(const char* function) {
    Camera& c = State();
    std::lock_guard<std::mutex> guard(c.lock);
    return InterceptLocked(c, function);
}

}  // namespace vksim_state

// ---- the ten camera SDK functions ----

namespace {

// GetPixelSize and GetDetector: a width and a height of the camera's, once the function is
// not failed on purpose, the camera is initialised and both outputs are there.
template <typename T>
int AnswerSize(const char* function, T Camera::*widthField, T Camera::*heightField, T* width, T* height) {
    Camera& c = State();
    std::lock_guard<std::mutex> guard(c.lock);
    if (int fail = InterceptLocked(c, function)) return fail;
    if (!c.initialized) return VKMCD_NOT_INITIALIZED;
    if (width == nullptr || height == nullptr) return VKMCD_BAD_PARAMETER;
    *width = c.*widthField;
    *height = c.*heightField;
    return VKMCD_SUCCESS;
}

}  // namespace

extern "C" {

int Initialize(const char* directory) {
    Camera& c = State();
    std::lock_guard<std::mutex> guard(c.lock);
    if (int fail = InterceptLocked(c, "Initialize")) return fail;
    (void)directory;
    // A configured failure leaves initialized as it was, so a camera that is already initialised
    // stays so.
    if (c.initializeResult != VKMCD_SUCCESS) return c.initializeResult;
    c.initialized = true;
    return VKMCD_SUCCESS;
}

int ShutDown(void) {
    Camera& c = State();
    std::lock_guard<std::mutex> guard(c.lock);
    if (int fail = InterceptLocked(c, "ShutDown")) return fail;
    c.initialized = false;
    // Keeps the rule that the bus is on only while initialised. This is not counted as a bus
    // switch; the EEPROM, its pointer and the protection setting survive.
    c.busOn = false;
    return VKMCD_SUCCESS;
}

int GetPixelSize(float* width, float* height) {
    return AnswerSize("GetPixelSize", &Camera::pixelWidth, &Camera::pixelHeight, width, height);
}

int GetDetector(int* width, int* height) {
    return AnswerSize("GetDetector", &Camera::detectorWidth, &Camera::detectorHeight, width, height);
}

int I2CWrite(unsigned char device, unsigned char reg, unsigned char value) {
    Camera& c = State();
    std::lock_guard<std::mutex> guard(c.lock);
    // Here 0 means only that no failure was injected, and WriteLocked then supplies the real
    // result. An injected failure skips the device but is still traced.
    int result = InterceptLocked(c, "I2CWrite");
    if (result == 0) {
        const unsigned char bytes[2] = {reg, value};
        result = WriteLocked(c, device, 2, bytes);
    }
    char line[48];
    std::snprintf(line, sizeof line, "w %02x %02x %02x", device, reg, value);
    Trace(c, line, result);
    return result;
}

int I2CRead(unsigned char device, unsigned char reg, unsigned char* value) {
    Camera& c = State();
    std::lock_guard<std::mutex> guard(c.lock);
    int result = InterceptLocked(c, "I2CRead");
    // A register read is a one-byte write that sets the pointer, followed by a one-byte read. The
    // null check comes first so that a bad call does not move the pointer.
    if (result == 0) result = value == nullptr ? VKMCD_I2C_BAD_ARGUMENT : WriteLocked(c, device, 1, &reg);
    if (result == VKMCD_SUCCESS) result = ReadLocked(c, device, 1, value);
    char line[48];
    if (result == VKMCD_SUCCESS) {
        std::snprintf(line, sizeof line, "r %02x %02x -> %02x", device, reg, *value);
    } else {
        std::snprintf(line, sizeof line, "r %02x %02x", device, reg);
    }
    Trace(c, line, result);
    return result;
}

int I2CBurstWrite(unsigned char device, int count, unsigned char* bytes) {
    Camera& c = State();
    std::lock_guard<std::mutex> guard(c.lock);
    int result = InterceptLocked(c, "I2CBurstWrite");
    if (result == 0) result = WriteLocked(c, device, count, bytes);
    char head[32];
    std::snprintf(head, sizeof head, "bw %02x ", device);
    // Lists the bytes only when there is a buffer and the count is 0 to 256, as in "bw 12 [10
    // ab]"; otherwise the bare count is traced.
    const bool shown = bytes != nullptr && count >= 0 && count <= kEepromSize;
    Trace(c, (head + (shown ? HexBytes(bytes, count) : std::to_string(count))).c_str(), result);
    return result;
}

int I2CBurstRead(unsigned char device, int count, unsigned char* bytes) {
    Camera& c = State();
    std::lock_guard<std::mutex> guard(c.lock);
    int result = InterceptLocked(c, "I2CBurstRead");
    if (result == 0) result = ReadLocked(c, device, count, bytes);
    char head[48];
    std::snprintf(head, sizeof head, "br %02x %d", device, count);
    std::string line = head;
    // A failed read may not have filled the buffer, so its bytes are left out; so are those of
    // reads longer than 256.
    if (result == VKMCD_SUCCESS && count <= kEepromSize) line += " -> " + HexBytes(bytes, count);
    Trace(c, line.c_str(), result);
    return result;
}

int vksys_EnableExternalI2CBus(int on) {
    Camera& c = State();
    std::lock_guard<std::mutex> guard(c.lock);
    int result = InterceptLocked(c, "vksys_EnableExternalI2CBus");
    if (result == 0) {
        if (!c.initialized) {
            result = VKMCD_I2C_NOT_READY;
        } else if (on != 0 && on != 1) {
            result = VKMCD_BAD_PARAMETER;
        } else {
            c.busOn = on == 1;
            // The check above limits on to 0 or 1, which keeps the index in range. Repeating the
            // current state counts again.
            ++c.busSwitches[on];
            result = VKMCD_SUCCESS;
        }
    }
    char line[32];
    std::snprintf(line, sizeof line, "bus %d", on);
    Trace(c, line, result);
    return result;
}

int vksys_EEPPR(int value) {
    Camera& c = State();
    std::lock_guard<std::mutex> guard(c.lock);
    if (int fail = InterceptLocked(c, "vksys_EEPPR")) return fail;
    if (!c.initialized) return VKMCD_I2C_NOT_READY;
    if (value != 0 && value != 1) return VKMCD_BAD_PARAMETER;
    c.eeppr = value;
    return VKMCD_SUCCESS;
}

// ---- control interface ----

void vksim_Reset(void) {
    Camera& c = State();
    std::lock_guard<std::mutex> guard(c.lock);
    ResetLocked(c);
}

void vksim_SetTemperature(double celsius) {
    Camera& c = State();
    std::lock_guard<std::mutex> guard(c.lock);
    SetSensor(c, celsius);
}

void vksim_SetSensorBytes(unsigned char high, unsigned char low) {
    Camera& c = State();
    std::lock_guard<std::mutex> guard(c.lock);
    c.sensor[0] = high;
    c.sensor[1] = low;
}

// Takes no lock of its own because Temperature already does; locking here as well would deadlock.
double vksim_GetTemperature(void) { return vksim_state::Temperature(); }

// Returns 0 for no file, a missing file or one that opens, and -1 for other open failures. The
// path is kept in each case, so later transfers go on trying it.
int vksim_SetEepromFile(const char* path) {
    Camera& c = State();
    std::lock_guard<std::mutex> guard(c.lock);
    c.eepromFile = path != nullptr ? path : "";
    std::memset(c.eeprom, 0xFF, sizeof c.eeprom);
    if (c.eepromFile.empty()) return 0;
    // Opened once just to learn why an open fails, which LoadEepromFile does not report; errno is
    // read at once, before another call can change it.
    std::FILE* f = platform::OpenRegularFile(c.eepromFile.c_str(), "rb");
    if (f == nullptr) return errno == ENOENT ? 0 : -1;  // missing reads as erased
    std::fclose(f);
    LoadEepromFile(c);
    return 0;
}

// Returns how many bytes fit from offset: offset 250 with count 10 gives 6. Subtracting from the
// size avoids the overflow that offset + count could cause.
static int ClipRange(int offset, int count) {
    if (offset < 0 || offset >= kEepromSize || count <= 0) return 0;
    return count < kEepromSize - offset ? count : kEepromSize - offset;
}

// Stores bytes directly, without the bus, write protection, trace or written-byte count, and
// returns the clipped count.
int vksim_LoadEeprom(int offset, const unsigned char* bytes, int count) {
    Camera& c = State();
    std::lock_guard<std::mutex> guard(c.lock);
    const int n = bytes == nullptr ? 0 : ClipRange(offset, count);
    if (n == 0) return 0;
    // The save writes all 256 bytes, so those outside the range must first be brought up to date.
    LoadEepromFile(c);
    std::memcpy(c.eeprom + offset, bytes, static_cast<size_t>(n));
    SaveEepromFile(c);
    return n;
}

int vksim_PeekEeprom(int offset, unsigned char* bytes, int count) {
    Camera& c = State();
    std::lock_guard<std::mutex> guard(c.lock);
    const int n = bytes == nullptr ? 0 : ClipRange(offset, count);
    if (n == 0) return 0;
    LoadEepromFile(c);
    std::memcpy(bytes, c.eeprom + offset, static_cast<size_t>(n));
    return n;
}

void vksim_EraseEeprom(void) {
    Camera& c = State();
    std::lock_guard<std::mutex> guard(c.lock);
    // No load is needed first, since the whole image is replaced.
    std::memset(c.eeprom, 0xFF, sizeof c.eeprom);
    SaveEepromFile(c);
}

// Replaces the earlier rule for that name, including its remaining counts; a code or times of 0
// removes it. A negative times fails for ever, and a negative skip counts as 0.
void vksim_FailCall(const char* function, int code, int skip, int times) {
    if (function == nullptr) return;
    Camera& c = State();
    std::lock_guard<std::mutex> guard(c.lock);
    if (code == 0 || times == 0) {
        c.failures.erase(function);
        return;
    }
    FailRule rule;
    rule.code = code;
    rule.skip = skip > 0 ? skip : 0;
    rule.times = times;
    c.failures[function] = rule;
}

void vksim_SetInitializeResult(int code) {
    Camera& c = State();
    std::lock_guard<std::mutex> guard(c.lock);
    c.initializeResult = code;
}

void vksim_SetInitialized(int initialized) {
    Camera& c = State();
    std::lock_guard<std::mutex> guard(c.lock);
    c.initialized = initialized != 0;
    // Clearing the flag must also drop the bus, as ShutDown does; setting it leaves the bus alone.
    if (!c.initialized) c.busOn = false;
}

void vksim_SetDetector(int width, int height) {
    Camera& c = State();
    std::lock_guard<std::mutex> guard(c.lock);
    // Both sides change together or not at all, so a size with one bad side leaves the old one
    // whole.
    if (width > 0 && height > 0) {
        c.detectorWidth = width;
        c.detectorHeight = height;
    }
}

void vksim_SetPixelSize(float width, float height) {
    Camera& c = State();
    std::lock_guard<std::mutex> guard(c.lock);
    c.pixelWidth = width;
    c.pixelHeight = height;
}

int vksim_CallCount(const char* function) {
    if (function == nullptr) return 0;
    Camera& c = State();
    std::lock_guard<std::mutex> guard(c.lock);
    auto it = c.calls.find(function);
    return it == c.calls.end() ? 0 : it->second;
}

int vksim_BusSwitchCount(int state) {
    Camera& c = State();
    std::lock_guard<std::mutex> guard(c.lock);
    // States other than 0 and 1 answer 0 and never reach the array.
    return state == 0 || state == 1 ? c.busSwitches[state] : 0;
}

int vksim_BusIsOn(void) {
    Camera& c = State();
    std::lock_guard<std::mutex> guard(c.lock);
    return c.busOn ? 1 : 0;
}

int vksim_EepromBytesWritten(void) {
    Camera& c = State();
    std::lock_guard<std::mutex> guard(c.lock);
    return c.eepromBytesWritten;
}

// Returns the full trace length, even when the copy is cut. For a trace of 10 characters, size 8
// copies 7 plus the null and returns 10. A null buffer asks for the length alone; a complete copy
// needs that length plus one.
int vksim_GetTrace(char* buffer, int size) {
    Camera& c = State();
    std::lock_guard<std::mutex> guard(c.lock);
    const int length = static_cast<int>(c.trace.size());
    if (buffer != nullptr && size > 0) {
        const int n = length < size - 1 ? length : size - 1;
        std::memcpy(buffer, c.trace.data(), static_cast<size_t>(n));
        buffer[n] = '\0';
    }
    return length;
}

void vksim_ClearTrace(void) {
    Camera& c = State();
    std::lock_guard<std::mutex> guard(c.lock);
    c.trace.clear();
}

}  // extern "C"
