#include "ZantrelServer.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "Trace.h"
#include "engine_functions.h"
#include "platform/module.h"

namespace zantrel_server {

// What an Init asks the engine for: two applications with the same configuration share
// the engine's state.
struct Configuration {
    LONG width = 0;
    LONG height = 0;
    bool hasPath = false;
    std::string path;
    bool operator==(const Configuration& o) const {
        return width == o.width && height == o.height && hasPath == o.hasPath && path == o.path;
    }
};

namespace {

constexpr const char kEngineFileName[] = "IFZantrel.dll";
constexpr const char kEngineCaption[] = "Zantrel Server";
constexpr LONG kEngineSuccess = ZANTREL_ENGINE_SUCCESS;

// The default bound of a wait for the gate's exclusive use, and the environment variable
// that sets another (in milliseconds, 1 to 3,600,000).
constexpr unsigned kDefaultExclusiveWaitMs = 30000;
constexpr char kExclusiveWaitVariable[] = "ZANTREL_SERVER_EXCLUSIVE_WAIT_MS";

unsigned ExclusiveWaitMs() {
    const char* text = std::getenv(kExclusiveWaitVariable);
    if (text == nullptr || *text == '\0') return kDefaultExclusiveWaitMs;
    char* end = nullptr;
    const unsigned long value = std::strtoul(text, &end, 10);
    if (*end != '\0' || value < 1 || value > 3600000) return kDefaultExclusiveWaitMs;
    return static_cast<unsigned>(value);
}

// Calls that work on the engine's current state (order extraction, spectra) run side by
// side.  Steps that change or end that state, or write it to disk (Init and Shutdown when
// they reach the engine, Calibrate, SaveCalibration), run alone: they wait until no other
// call is in the engine.  That wait is bounded, and a waiting step does not hold anybody
// back: calls that arrive meanwhile go into the engine beside those already there.  So an
// engine call that never returns keeps the exclusive steps out (each fails after its
// wait) but nothing else.
class EngineGate {
public:
    void EnterShared() {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [this] { return !exclusive_; });
        ++shared_;
    }
    void LeaveShared() {
        std::lock_guard<std::mutex> lock(mutex_);
        if (--shared_ == 0) changed_.notify_all();
    }
    // False when the gate did not become free within waitMs.
    bool EnterExclusive(unsigned waitMs) {
        std::unique_lock<std::mutex> lock(mutex_);
        if (!changed_.wait_for(lock, std::chrono::milliseconds(waitMs),
                               [this] { return !exclusive_ && shared_ == 0; })) {
            return false;
        }
        exclusive_ = true;
        return true;
    }
    void LeaveExclusive() {
        std::lock_guard<std::mutex> lock(mutex_);
        exclusive_ = false;
        changed_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int shared_ = 0;
    bool exclusive_ = false;
};

// Process-wide and shared by every CZantrelServer.  Atomics, because objects are made and
// called on several COM threads at once; the module is never unloaded.
struct EngineState {
    std::atomic<HMODULE> module{nullptr};
    std::atomic<bool> loaded{false};
    std::atomic<ZantrelInitFn> init{nullptr};
    std::atomic<ZantrelCalibrateFn> calibrate{nullptr};
    std::atomic<ZantrelExtractOrdersFn> extractOrders{nullptr};
    std::atomic<ZantrelShutdownFn> shutdown{nullptr};
    std::atomic<ZantrelSaveCalibrationFn> saveCalibration{nullptr};
    std::atomic<ZantrelGenerateSpectrumFn> generateSpectrum{nullptr};
    // The count the engine reported at its last Init: what it writes into order and
    // spectrum buffers.  Kept by Shutdown, as the engine may still write it.
    std::atomic<LONG> elementCount{0};
    // The image size of the last Init, which the engine reads (0 before any).
    std::atomic<LONG> imageWidth{0};
    std::atomic<LONG> imageHeight{0};

    EngineGate gate;
    // Who uses the engine: the configuration of its state and the objects that use it (0:
    // nobody; the next Init initialises the engine again).  Guarded by usersMutex, which
    // is never held during an engine call, so that an object can always stop being a user.
    std::mutex usersMutex;
    Configuration configuration;
    std::atomic<int> users{0};
    // The engine's calibration state: a new number whenever it may have changed (an Init
    // that reached the engine, every Calibrate).  Changed only under the exclusive gate.
    std::atomic<uint64_t> calibration{0};
};

EngineState g_engine;

class SharedGate {
public:
    SharedGate() { g_engine.gate.EnterShared(); }
    ~SharedGate() { g_engine.gate.LeaveShared(); }
    SharedGate(const SharedGate&) = delete;
    SharedGate& operator=(const SharedGate&) = delete;
};

// The gate for one exclusive step, or, when it could not be had in time, the refusal: the
// step's result 23001 and a trace line.
class ExclusiveGate {
public:
    ExclusiveGate(const char* function, LONG* result) {
        const unsigned waitMs = ExclusiveWaitMs();
        entered_ = g_engine.gate.EnterExclusive(waitMs);
        if (entered_) return;
        if (result != nullptr) *result = kResultEngineInUse;
        Trace(function, "() not called: other calls stayed in the engine for ", waitMs, " ms; result ",
              kResultEngineInUse);
    }
    ~ExclusiveGate() {
        if (entered_) g_engine.gate.LeaveExclusive();
    }
    ExclusiveGate(const ExclusiveGate&) = delete;
    ExclusiveGate& operator=(const ExclusiveGate&) = delete;
    bool entered() const { return entered_; }

private:
    bool entered_ = false;
};

void Put(LONG* out, LONG value) {
    if (out != nullptr) *out = value;
}

// A BSTR as a newly allocated string in the ANSI code page, up to the first NUL; a null
// BSTR gives a null string.
class AnsiText {
public:
    HRESULT Assign(BSTR text) {
        if (text == nullptr) return S_OK;
        const int size = WideCharToMultiByte(CP_ACP, 0, text, -1, nullptr, 0, nullptr, nullptr);
        if (size <= 0) return ConversionError();
        text_.reset(new (std::nothrow) char[static_cast<std::size_t>(size)]);
        if (!text_) return E_OUTOFMEMORY;
        if (WideCharToMultiByte(CP_ACP, 0, text, -1, text_.get(), size, nullptr, nullptr) <= 0) {
            text_.reset();
            return ConversionError();
        }
        return S_OK;
    }
    const char* get() const { return text_.get(); }
    const char* printable() const { return text_ ? text_.get() : "(null)"; }

private:
    static HRESULT ConversionError() {
        const DWORD error = GetLastError();
        return error != ERROR_SUCCESS ? HRESULT_FROM_WIN32(error) : E_FAIL;
    }
    std::unique_ptr<char[]> text_;
};

// The engine's plain buffer for one call.  A byte count that does not fit in 32 bits (a
// negative or huge element count) is the largest request there is, and fails.
class EngineBuffer {
public:
    explicit EngineBuffer(long long bytes) {
        if (bytes < 0 || bytes > static_cast<long long>(UINT32_MAX)) return;
        data_.reset(new (std::nothrow) unsigned char[static_cast<std::size_t>(bytes)]);
    }
    bool ok() const { return data_ != nullptr; }
    unsigned char* get() const { return data_.get(); }

private:
    std::unique_ptr<unsigned char[]> data_;
};

// The bytes of data an array holds, or -1 when it is missing or not one usable block.
long long ArrayBytes(SAFEARRAY* array) {
    if (array == nullptr) return -1;
    const UINT dims = SafeArrayGetDim(array);
    if (dims == 0) return -1;
    long long bytes = SafeArrayGetElemsize(array);
    for (UINT d = 1; d <= dims; ++d) {
        LONG lower = 0;
        LONG upper = 0;
        if (FAILED(SafeArrayGetLBound(array, d, &lower)) || FAILED(SafeArrayGetUBound(array, d, &upper))) return -1;
        const long long elements = static_cast<long long>(upper) - lower + 1;
        if (elements < 0) return -1;
        bytes *= elements;
        if (bytes > static_cast<long long>(UINT32_MAX)) return static_cast<long long>(UINT32_MAX);
    }
    return bytes;
}

// An input array whose data the engine reads in place: it must be there and, where the
// server knows how much the engine reads, hold that much.  (Before any Init the image has
// no known size; the engine then refuses to work anyway.)
const void* InputData(SAFEARRAY* array, long long neededBytes) {
    const long long bytes = ArrayBytes(array);
    if (neededBytes > static_cast<long long>(UINT32_MAX)) return nullptr;
    if (bytes < 0 || bytes < neededBytes || array->pvData == nullptr) return nullptr;
    return array->pvData;
}

// An in/out array that the server writes into, locked for as long as this object lives.
// Usable only when the array exists, can be locked and holds at least the bytes needed.
class OutputArray {
public:
    OutputArray(SAFEARRAY** array, long long neededBytes) {
        if (array == nullptr || *array == nullptr) return;
        const long long bytes = ArrayBytes(*array);
        if (bytes < neededBytes) return;
        void* data = nullptr;
        if (FAILED(SafeArrayAccessData(*array, &data))) return;
        array_ = *array;
        data_ = data;
        if (data_ == nullptr && neededBytes > 0) Release();
    }
    ~OutputArray() { Release(); }
    OutputArray(const OutputArray&) = delete;
    OutputArray& operator=(const OutputArray&) = delete;

    bool ok() const { return array_ != nullptr; }
    void* data() const { return data_; }

private:
    void Release() {
        if (array_ != nullptr) SafeArrayUnaccessData(array_);
        array_ = nullptr;
        data_ = nullptr;
    }
    SAFEARRAY* array_ = nullptr;
    void* data_ = nullptr;
};

// The bytes of image the engine reads (at least one value, so that it gets a data pointer).
long long ImageBytes() {
    const long long width = g_engine.imageWidth;
    const long long height = g_engine.imageHeight;
    const long long values = width > 0 && height > 0 ? width * height : 1;
    return values * static_cast<long long>(sizeof(LONG));
}

// The engine's buffer of SpectrumEntry records for one ExtractOrders or GenerateSpectrum
// call, made while the gate is held (no Init can change the counts meanwhile).  It holds
// what the engine writes (the count of the engine's last Init) and what the object copies
// into the caller's array (the count of the object's own Init); the two differ only for an
// object that does not use the engine.  A negative count is the largest request and fails.
class RecordBuffer {
public:
    explicit RecordBuffer(LONG copied)
        : copied_(copied),
          written_(g_engine.elementCount),
          buffer_(copied_ < 0 || written_ < 0
                      ? -1
                      : static_cast<long long>(std::max(copied_, written_)) * kSpectrumEntryBytes) {}
    bool ok() const { return buffer_.ok(); }
    // The bytes copied into the caller's array, and the bytes of records the engine works on.
    long long copiedBytes() const { return static_cast<long long>(copied_) * kSpectrumEntryBytes; }
    long long engineBytes() const { return static_cast<long long>(written_) * kSpectrumEntryBytes; }
    unsigned char* get() const { return buffer_.get(); }
    // The records into the caller's array; nothing when the count is 0.
    void CopyInto(void* destination) const {
        if (copied_ > 0) std::memcpy(destination, buffer_.get(), static_cast<std::size_t>(copiedBytes()));
    }

private:
    LONG copied_;
    LONG written_;
    EngineBuffer buffer_;
};

// An object that does not use the engine while others do: it must not disturb their state,
// so its call is not passed on and only its result is written.
bool RefusedBeside(bool user, const char* function, LONG* result) {
    if (user || g_engine.users == 0) return false;
    Put(result, kResultEngineInUse);
    Trace(function, "() not called: the engine serves other clients; result ", kResultEngineInUse);
    return true;
}

// An object whose view of the calibration is out of date: another object's Calibrate has
// changed the engine's calibration since this object's own Init or Calibrate.  Its orders
// and spectra would come from a calibration it neither made nor started with, or mix two,
// so its call is not passed on.
bool CalibrationReplaced(uint64_t own, const char* function, LONG* result) {
    if (own == g_engine.calibration) return false;
    Put(result, kResultEngineInUse);
    Trace(function,
          "() not called: another client calibrated the engine since this client's Init or Calibrate; result ",
          kResultEngineInUse);
    return true;
}

// The frame every method shares: the "Enter" line, written first on every call; then the
// engine function, or null when the engine is not usable and the method touches nothing.
template <typename Function>
Function Enter(const char* function, const std::atomic<Function>& entry) {
    Trace("Enter ", function);
    const Function call = entry;
    return g_engine.loaded ? call : nullptr;
}

// How a method ends once the engine has answered: the result written, then the line after
// the engine call with the function's result as an unsigned decimal.
HRESULT Returned(const char* function, int r, LONG* result) {
    Put(result, r);
    Trace(function, "() returned ", static_cast<uint32_t>(r));
    return S_OK;
}

// Instead of an engine call that an unusable array rules out: only the result is written.
void SkipEngine(const char* function, LONG* result) {
    Put(result, kResultUnusableArray);
    Trace(function, "() not called: an array is missing, too small or not lockable; result ", kResultUnusableArray);
}

}  // namespace

bool CZantrelServer::EngineLoaded() { return g_engine.loaded.load(); }

LONG CZantrelServer::ElementCount() { return g_engine.elementCount.load(); }

int CZantrelServer::EngineUsers() { return g_engine.users.load(); }

bool CZantrelServer::Leave() {
    if (!user_.exchange(false)) return false;
    return --g_engine.users == 0;
}

bool CZantrelServer::JoinedOrRefused(const Configuration& wanted, LONG* count, LONG* result) {
    const int others = g_engine.users - (user_ ? 1 : 0);
    if (others == 0) return false;
    if (wanted == g_engine.configuration) {
        // The engine is not initialised again, which would replace the others' state (a
        // fresh calibration by the saved one) under them.
        if (!user_.exchange(true)) ++g_engine.users;
        count_ = g_engine.elementCount.load();
        calibration_ = g_engine.calibration.load();
        Put(count, count_);
        Trace("ZantrelInit() not called: the engine keeps its state of this configuration, used by ", others,
              " other client(s)");
        Returned("ZantrelInit", kEngineSuccess, result);
        return true;
    }
    Leave();
    count_ = 0;
    Put(result, kResultEngineInUse);
    Put(count, 0);
    Trace("ZantrelInit() not called: the engine runs another configuration for ", others, " other client(s); result ",
          kResultEngineInUse);
    return true;
}

CZantrelServer::CZantrelServer() {
    Trace("NEW CZantrelServer");

    // The engine beside the executable first, then wherever the system's search finds it.
    const std::string enginePath = platform::BesideExecutable(kEngineFileName);
    HMODULE module = LoadLibraryA(enginePath.c_str());
    if (module == nullptr) {
        char message[64];
        std::snprintf(message, sizeof message, "IFZantrel.dll not found, error %d", static_cast<int>(GetLastError()));
        MessageBoxA(nullptr, message, kEngineCaption, MB_OK);
        module = LoadLibraryA(kEngineFileName);
        if (module == nullptr) MessageBoxA(nullptr, "IFZantrel.dll still not found", kEngineCaption, MB_OK);
    }
    // The engine's element count stays: the engine may be initialised for another object,
    // and writes that count whatever this object has seen.  This object's own count is 0.

    // An engine that lacks one of its functions is not used at all.
    zantrel::engine::TEngineFunctions functions;
    std::vector<std::string> missing;
    const bool complete = module != nullptr && zantrel::engine::LookUpEngineFunctions(module, &functions, &missing);
    for (const std::string& name : missing) Trace(kEngineFileName, " lacks ", name, ", the engine is not used");

    g_engine.module = module;
    g_engine.init = functions.init;
    g_engine.calibrate = functions.calibrate;
    g_engine.extractOrders = functions.extract;
    g_engine.shutdown = functions.shutdown;
    g_engine.saveCalibration = functions.save;
    g_engine.generateSpectrum = functions.generate;
    g_engine.loaded = complete;
}

CZantrelServer::~CZantrelServer() {
    Trace("DEL CZantrelServer");
    // Its use of the engine ends; the engine itself is not shut down.  No wait for the
    // gate: an object is released also while an engine call that never returns holds it.
    const std::lock_guard<std::mutex> users(g_engine.usersMutex);
    Leave();
}

HRESULT CZantrelServer::QueryInterface(REFIID riid, void** ppv) {
    Trace("CZantrelServer::QueryInterface(", GuidName(riid, true), ")");
    if (ppv == nullptr) {
        Trace("-> bad ptr");
        return E_POINTER;
    }
    IUnknown* found = nullptr;
    if (IsEqualIID(riid, IID_IZantrelServer) || IsEqualIID(riid, IID_IUnknown)) {
        found = ZantrelServerInterface();
    } else if (IsEqualIID(riid, IID_IExternalConnection)) {
        found = ExternalConnectionInterface();
    }
    return HandOutInterface(found, ppv, "-> " + HResultText(S_OK));
}

HRESULT CZantrelServer::Init(LONG width, LONG height, BSTR path, LONG* count, LONG* result) {
    const ZantrelInitFn init = Enter("ZantrelInit", g_engine.init);
    if (init == nullptr) return S_OK;
    AnsiText ansiPath;
    if (const HRESULT hr = ansiPath.Assign(path); FAILED(hr)) return hr;
    Configuration wanted;
    wanted.width = width;
    wanted.height = height;
    wanted.hasPath = ansiPath.get() != nullptr;
    if (wanted.hasPath) wanted.path = ansiPath.get();

    // Joining the engine's users, or being refused, needs no engine call and no wait.
    {
        const std::lock_guard<std::mutex> users(g_engine.usersMutex);
        if (JoinedOrRefused(wanted, count, result)) return S_OK;
    }
    const ExclusiveGate gate("ZantrelInit", result);
    if (!gate.entered()) {
        Put(count, 0);
        return S_OK;
    }
    {
        // Another Init may have initialised the engine while this one waited.
        const std::lock_guard<std::mutex> users(g_engine.usersMutex);
        if (JoinedOrRefused(wanted, count, result)) return S_OK;
        Leave();
    }

    int n = 0;
    const int r = init(width, height, ansiPath.get(), &n);
    g_engine.elementCount = n;
    g_engine.imageWidth = width;
    g_engine.imageHeight = height;
    count_ = n;
    calibration_ = ++g_engine.calibration;
    if (r == kEngineSuccess) {
        const std::lock_guard<std::mutex> users(g_engine.usersMutex);
        user_ = true;
        g_engine.users = 1;
        g_engine.configuration = wanted;
    }
    Put(count, n);
    return Returned("ZantrelInit", r, result);
}

HRESULT CZantrelServer::Shutdown(LONG* result) {
    const ZantrelShutdownFn shutdown = Enter("ZantrelShutdown", g_engine.shutdown);
    if (shutdown == nullptr) return S_OK;
    // True when others go on using the engine: this object's use of it ends, and the
    // engine stays initialised for them.
    auto leaveToOthers = [this, result] {
        const int others = g_engine.users - (user_ ? 1 : 0);
        if (others == 0) return false;
        const LONG r = user_ ? kEngineSuccess : kResultEngineInUse;
        Leave();
        Trace("ZantrelShutdown() not called: the engine stays initialised for ", others, " other client(s)");
        Returned("ZantrelShutdown", r, result);
        return true;
    };
    {
        const std::lock_guard<std::mutex> users(g_engine.usersMutex);
        if (leaveToOthers()) return S_OK;
    }
    const ExclusiveGate gate("ZantrelShutdown", result);
    if (!gate.entered()) return S_OK;
    {
        // Nobody may join an engine that is being shut down: from here on a new Init
        // initialises it again, after this call.
        const std::lock_guard<std::mutex> users(g_engine.usersMutex);
        if (leaveToOthers()) return S_OK;
        Leave();
    }
    return Returned("ZantrelShutdown", shutdown(), result);
}

HRESULT CZantrelServer::SaveCalibration(LONG* result) {
    const ZantrelSaveCalibrationFn saveCalibration = Enter("ZantrelSaveCalibration", g_engine.saveCalibration);
    if (saveCalibration == nullptr) return S_OK;
    // Saves run alone: the engine writes its files in its own way, and nothing says it may
    // be entered twice for that.
    const ExclusiveGate gate("ZantrelSaveCalibration", result);
    if (!gate.entered()) return S_OK;
    if (RefusedBeside(user_, "ZantrelSaveCalibration", result)) return S_OK;
    if (CalibrationReplaced(calibration_, "ZantrelSaveCalibration", result)) return S_OK;
    return Returned("ZantrelSaveCalibration", saveCalibration(), result);
}

HRESULT CZantrelServer::Calibrate(BSTR text, LONG value, SAFEARRAY* image, SAFEARRAY** entries, LONG* calibrationValue,
                                  LONG* result) {
    const ZantrelCalibrateFn calibrate = Enter("ZantrelCalibrate", g_engine.calibrate);
    if (calibrate == nullptr) return S_OK;
    EngineBuffer buffer(kEntriesBytes);
    if (!buffer.ok()) return E_OUTOFMEMORY;
    AnsiText ansiText;
    if (const HRESULT hr = ansiText.Assign(text); FAILED(hr)) return hr;
    // A calibration changes the state that every other call works on: it runs alone.
    const ExclusiveGate gate("ZantrelCalibrate", result);
    if (!gate.entered()) return S_OK;
    if (RefusedBeside(user_, "ZantrelCalibrate", result)) return S_OK;

    const void* imageData = InputData(image, ImageBytes());
    OutputArray output(entries, kEntriesBytes);
    if (imageData == nullptr || !output.ok()) {
        SkipEngine("ZantrelCalibrate", result);
        return S_OK;
    }
    int v = 0;
    const int r =
        calibrate(ansiText.get(), value, static_cast<const int*>(imageData), reinterpret_cast<int*>(buffer.get()), &v);
    // Whatever the result: the server cannot tell what a failed calibration leaves.  This
    // object's calls follow its own calibration; the others' are refused from now on.
    calibration_ = ++g_engine.calibration;
    Put(result, r);
    Put(calibrationValue, v);
    Trace("ZantrelCalibrate(", ansiText.printable(), ", ", value, ", ", v, ") returned ", static_cast<uint32_t>(r));
    std::memcpy(output.data(), buffer.get(), kEntriesBytes);
    return S_OK;
}

HRESULT CZantrelServer::ExtractOrders(SAFEARRAY* image, SAFEARRAY** orders, LONG* extractionValue, LONG* result) {
    const ZantrelExtractOrdersFn extractOrders = Enter("ZantrelExtractOrders", g_engine.extractOrders);
    if (extractOrders == nullptr) return S_OK;
    const SharedGate gate;
    const RecordBuffer buffer(count_);
    if (!buffer.ok()) return E_OUTOFMEMORY;
    if (RefusedBeside(user_, "ZantrelExtractOrders", result)) return S_OK;
    if (CalibrationReplaced(calibration_, "ZantrelExtractOrders", result)) return S_OK;

    const void* imageData = InputData(image, ImageBytes());
    OutputArray output(orders, buffer.copiedBytes());
    if (imageData == nullptr || !output.ok()) {
        SkipEngine("ZantrelExtractOrders", result);
        return S_OK;
    }
    int v = 0;
    const int r = extractOrders(static_cast<const int*>(imageData), buffer.get(), &v);
    Put(extractionValue, v);
    buffer.CopyInto(output.data());
    return Returned("ZantrelExtractOrders", r, result);
}

HRESULT CZantrelServer::GenerateSpectrum(LONG extractionValue, SAFEARRAY* orders, SAFEARRAY** spectrum,
                                         LONG* spectrumValue, SAFEARRAY** doubleValues, LONG flag, LONG* result) {
    const ZantrelGenerateSpectrumFn generateSpectrum = Enter("ZantrelGenerateSpectrum", g_engine.generateSpectrum);
    if (generateSpectrum == nullptr) return S_OK;
    const SharedGate gate;
    const RecordBuffer buffer(count_);
    if (!buffer.ok()) return E_OUTOFMEMORY;
    if (RefusedBeside(user_, "ZantrelGenerateSpectrum", result)) return S_OK;
    if (CalibrationReplaced(calibration_, "ZantrelGenerateSpectrum", result)) return S_OK;

    // The engine reads up to its own count of order records.
    const long long bytes = buffer.engineBytes();
    const void* ordersData = bytes > 0 ? InputData(orders, bytes) : (orders != nullptr ? orders->pvData : nullptr);
    const bool ordersUsable = bytes > 0 ? ordersData != nullptr : orders != nullptr;
    OutputArray output(spectrum, buffer.copiedBytes());
    OutputArray values(doubleValues, static_cast<long long>(kDoubleValuesWritten) * sizeof(double));
    if (!ordersUsable || !output.ok() || !values.ok()) {
        SkipEngine("ZantrelGenerateSpectrum", result);
        return S_OK;
    }
    int v = 0;
    const int r = generateSpectrum(extractionValue, ordersData, buffer.get(), &v, static_cast<double*>(values.data()),
                                   flag > 0 ? 1 : 0);
    Put(spectrumValue, v);
    buffer.CopyInto(output.data());
    return Returned("ZantrelGenerateSpectrum", r, result);
}

}  // namespace zantrel_server
