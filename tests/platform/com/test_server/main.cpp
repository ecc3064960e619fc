// A small COM local server for the COM layer's tests: it serves CLSID_ZantrelComTest,
// whose objects implement IZantrelServer with predictable answers, through the real
// activation path.  Started by COM with "-Embedding".
//
// Environment:
//   ZANTREL_COM_TEST_LOG   file that receives one line per lifetime event
//   ZANTREL_COM_TEST_MODE  "noregister": never registers its class object;
//                          "linger": stays alive 1.2 s after its lock count reached 0.
//
// Answers (see tests/platform/com/com_e2e_test.cpp): Init's path selects a behaviour: "pid" gives
// the process id as count; "sleep" logs "sleeping" and sleeps 10 s; "overlap" sleeps 100 ms and counts calls
// running at once (SaveCalibration then answers the peak); "disconnect" calls
// CoDisconnectObject on the object; "throw" throws.  Otherwise count = width + height.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include "IFZantrel.h"
#include "test_server_ids.h"

namespace {

// Calls can arrive on several threads at once, so this keeps their log writes from overlapping. It
// covers this process alone.
std::mutex logMutex;

// Opens, appends and closes for each line, so a line is in the file as soon as the call returns
// and a test can read it while the server is still running. Without the variable nothing is
// logged.
void Log(const std::string& line) {
    const char* path = std::getenv("ZANTREL_COM_TEST_LOG");
    if (path == nullptr) return;
    std::lock_guard<std::mutex> lock(logMutex);
    if (FILE* f = std::fopen(path, "a")) {
        std::fprintf(f, "%s\n", line.c_str());
        std::fclose(f);
    }
}

// Guards stopping, which Unlock sets and main waits for. Nothing sets it back to false, so once
// the count has reached 0 the server goes on to exit even if a later Lock raises the count again.
std::mutex stopMutex;
std::condition_variable stopSignal;
bool stopping = false;

// Adds one to the process-wide count that objects, strong external connections and LockServer all
// share.
void Lock() { CoAddRefServerProcess(); }

// Drops one from the shared count. Whoever takes it to 0 wakes main, on whatever thread that
// happens. Each call must pair with an earlier Lock, or the server stops while still in use.
void Unlock() {
    if (CoReleaseServerProcess() == 0) {
        Log("lock count 0");
        // The flag changes under the mutex so that main cannot test it, find it false and then
        // miss the notification before it starts to wait.
        std::lock_guard<std::mutex> lock(stopMutex);
        stopping = true;
        stopSignal.notify_all();
    }
}

// Calls now inside the "overlap" branch of Init, and the highest number seen there. The peak is
// not reset, so it covers the whole life of the process.
std::atomic<int> running{0};
std::atomic<int> peak{0};

// Keeps the low byte of each character, which is enough for the ASCII mode names. The length comes
// from the BSTR itself, and a null BSTR gives an empty string.
std::string Narrow(BSTR text) {
    std::string out;
    for (UINT i = 0; text != nullptr && i < SysStringLen(text); ++i) out += static_cast<char>(text[i]);
    return out;
}

// Each object holds one process lock from construction to destruction, so the server stays up
// while any object exists. Lifetime events are logged for the tests to compare.
class TestObject final : public IZantrelServer, public IExternalConnection {
public:
    TestObject() {
        Lock();
        Log("object created");
    }
    virtual ~TestObject() {
        // Logged before Unlock, so that for the last object "object destroyed" comes ahead of
        // "lock count 0" in the log.
        Log("object destroyed");
        Unlock();
    }

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
        if (ppv == nullptr) return E_POINTER;
        // IUnknown is answered through the IZantrelServer base each time, because COM compares
        // IUnknown pointers to decide whether two interfaces belong to the same object.
        if (riid == IID_IUnknown || riid == IID_IZantrelServer) {
            *ppv = static_cast<IZantrelServer*>(this);
        } else if (riid == IID_IExternalConnection) {
            *ppv = static_cast<IExternalConnection*>(this);
        } else {
            *ppv = nullptr;
            return E_NOINTERFACE;
        }
        AddRef();
        return S_OK;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
    ULONG STDMETHODCALLTYPE Release() override {
        // The new count is kept in a local, since refs_ is gone once the object has deleted
        // itself.
        const ULONG n = --refs_;
        if (n == 0) delete this;
        return n;
    }

    DWORD STDMETHODCALLTYPE AddConnection(DWORD extconn, DWORD reserved) override {
        Log("AddConnection " + std::to_string(extconn) + " " + std::to_string(reserved));
        // A strong connection holds both the process and the object. Other connection types are
        // just logged.
        if (extconn & EXTCONN_STRONG) {
            Lock();
            ++refs_;
        }
        return S_OK;
    }
    DWORD STDMETHODCALLTYPE ReleaseConnection(DWORD extconn, DWORD reserved, BOOL lastReleaseCloses) override {
        Log("ReleaseConnection " + std::to_string(extconn) + " " + std::to_string(reserved) + " " +
            std::to_string(lastReleaseCloses));
        if (extconn & EXTCONN_STRONG) {
            Unlock();
            --refs_;
            if (lastReleaseCloses) CoDisconnectObject(static_cast<IExternalConnection*>(this), 0);
        }
        return S_OK;
    }

    HRESULT STDMETHODCALLTYPE Init(LONG width, LONG height, BSTR path, LONG* count, LONG* result) override {
        const std::string mode = Narrow(path);
        if (mode == "pid") {
            *count = static_cast<LONG>(getpid());
        } else if (mode == "sleep") {
            // Logged before the sleep, so a test that sees this line knows the call is in
            // progress.
            Log("sleeping");
            std::this_thread::sleep_for(std::chrono::seconds(10));
            *count = 0;
        } else if (mode == "overlap") {
            // Example: with three calls inside at once, now is 1, 2 and 3, and peak ends at 3.
            const int now = ++running;
            int seen = peak.load();
            // Raises peak to now unless it is already as high. A failed exchange reloads seen, so
            // the loop ends when this call has stored its value or another has stored one at least
            // as large.
            while (now > seen && !peak.compare_exchange_weak(seen, now)) {
            }
            // Holds the call open so that calls sent together really do overlap. If calls are
            // served one by one, running goes back to 0 between them and peak stays 1.
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            --running;
            *count = now;
        } else if (mode == "throw") {
            // Leaves the method before count and result are written.
            throw std::runtime_error("test failure");
        } else if (mode == "disconnect") {
            // Cuts off the object's remote clients while one of their calls is still being served.
            CoDisconnectObject(static_cast<IZantrelServer*>(this), 0);
            *count = 0;
        } else {
            *count = width + height;
        }
        *result = 20002;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Shutdown(LONG* result) override {
        *result = 20002;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE SaveCalibration(LONG* result) override {
        *result = peak.load();
        return S_OK;
    }
    // entries[k].WordJ = value + 14k + j + (image checksum); calibrationValue = checksum.
    HRESULT STDMETHODCALLTYPE Calibrate(BSTR text, LONG value, SAFEARRAY* image, SAFEARRAY** entries,
                                        LONG* calibrationValue, LONG* result) override {
        const LONG sum = Checksum(image);
        void* data = nullptr;
        if (entries == nullptr || *entries == nullptr || FAILED(SafeArrayAccessData(*entries, &data))) return E_POINTER;
        LONG* words = static_cast<LONG*>(data);
        // Treats the records as one flat run of LONGs, 14 to an entry, so i equals 14k + j. With
        // value 5, word 3 of entry 2 has i = 31 and gets 36 plus the checksum.
        const ULONG n = (*entries)->rgsabound[0].cElements * 14;
        for (ULONG i = 0; i < n; ++i) words[i] = value + static_cast<LONG>(i) + sum;
        SafeArrayUnaccessData(*entries);
        *calibrationValue = sum;
        *result = static_cast<LONG>(SysStringLen(text));
        return S_OK;
    }
    // orders[k] = {k, image[k], -k}; extractionValue = number of orders.
    HRESULT STDMETHODCALLTYPE ExtractOrders(SAFEARRAY* image, SAFEARRAY** orders, LONG* extractionValue,
                                            LONG* result) override {
        void* data = nullptr;
        if (orders == nullptr || *orders == nullptr || FAILED(SafeArrayAccessData(*orders, &data))) return E_POINTER;
        const LONG* pixels = static_cast<const LONG*>(image->pvData);
        const ULONG n = (*orders)->rgsabound[0].cElements;
        auto* out = static_cast<SpectrumEntry*>(data);
        for (ULONG k = 0; k < n; ++k) {
            // Orders beyond the end of the image get 0 as their middle word instead of a read past
            // the pixels.
            out[k] = SpectrumEntry{static_cast<LONG>(k), k < image->rgsabound[0].cElements ? pixels[k] : 0,
                                   -static_cast<LONG>(k)};
        }
        SafeArrayUnaccessData(*orders);
        *extractionValue = static_cast<LONG>(n);
        *result = 20002;
        return S_OK;
    }
    // spectrum[k] = orders[k] with Word2 += flag; doubleValues[0..3] = 0.5, extractionValue,
    // flag, number of orders; spectrumValue = extractionValue * 2.
    HRESULT STDMETHODCALLTYPE GenerateSpectrum(LONG extractionValue, SAFEARRAY* orders, SAFEARRAY** spectrum,
                                               LONG* spectrumValue, SAFEARRAY** doubleValues, LONG flag,
                                               LONG* result) override {
        // The shorter array sets the limit; spectrum entries past it keep what they held.
        const ULONG n = std::min(orders->rgsabound[0].cElements, (*spectrum)->rgsabound[0].cElements);
        const auto* in = static_cast<const SpectrumEntry*>(orders->pvData);
        auto* out = static_cast<SpectrumEntry*>((*spectrum)->pvData);
        for (ULONG k = 0; k < n; ++k) out[k] = SpectrumEntry{in[k].Word0, in[k].Word1, in[k].Word2 + flag};
        const double values[4] = {0.5, static_cast<double>(extractionValue), static_cast<double>(flag),
                                  static_cast<double>(orders->rgsabound[0].cElements)};
        // SafeArrayPutElement copies the value but takes a non-const pointer, hence the cast. The
        // indices 0 to 3 must lie within the caller's array.
        for (LONG i = 0; i < 4; ++i) SafeArrayPutElement(*doubleValues, &i, const_cast<double*>(&values[i]));
        *spectrumValue = extractionValue * 2;
        *result = 20002;
        return S_OK;
    }

private:
    // Order matters, so swapped pixels change the sum: 1, 2, 3 gives (1 * 31 + 2) * 31 + 3 = 1026.
    // Unsigned arithmetic lets long images wrap around without signed overflow.
    static LONG Checksum(SAFEARRAY* image) {
        uint32_t sum = 0;
        const auto* pixels = static_cast<const uint32_t*>(image->pvData);
        for (ULONG i = 0; i < image->rgsabound[0].cElements; ++i) sum = sum * 31u + pixels[i];
        return static_cast<LONG>(sum);
    }

    // Starts at 0, so the creator must take a reference before calling anything that might release
    // one.
    std::atomic<ULONG> refs_{0};
};

// Lives on main's stack, so its reference counts are constants and nothing deletes it.
// QueryInterface can therefore skip AddRef.
class Factory final : public IClassFactory {
public:
    virtual ~Factory() = default;
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
        if (ppv == nullptr) return E_POINTER;
        if (riid == IID_IUnknown || riid == IID_IClassFactory) {
            *ppv = static_cast<IClassFactory*>(this);
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
    ULONG STDMETHODCALLTYPE Release() override { return 1; }
    HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer, REFIID riid, void** ppv) override {
        if (outer != nullptr) return CLASS_E_NOAGGREGATION;
        auto* object = new TestObject;
        // Holds the new object across QueryInterface. If the interface is refused, the Release
        // below drops the count to 0 and deletes the object; otherwise the caller's reference
        // remains.
        object->AddRef();
        const HRESULT hr = object->QueryInterface(riid, ppv);
        object->Release();
        return hr;
    }
    // Uses the same count as the objects, so releasing the last lock with no object left stops the
    // server.
    HRESULT STDMETHODCALLTYPE LockServer(BOOL lock) override {
        if (lock) {
            Lock();
        } else {
            Unlock();
        }
        return S_OK;
    }
};

}  // namespace

int main(int argc, char** argv) {
    const char* mode = std::getenv("ZANTREL_COM_TEST_MODE");
    const std::string behaviour = mode != nullptr ? mode : "";
    Log(std::string("started ") + (argc > 1 ? argv[1] : ""));
    // In the multithreaded apartment calls come in on COM's threads while main just waits, which
    // is why the shared state above uses atomics and mutexes.
    if (CoInitializeEx(nullptr, COINIT_MULTITHREADED) < 0) return 2;
    // Stays alive for a second without a class object and then exits normally, so an activation
    // finds a started server that offers nothing.
    if (behaviour == "noregister") {
        std::this_thread::sleep_for(std::chrono::seconds(1));
        return 0;
    }
    Factory factory;
    DWORD cookie = 0;
    // Multiple use lets this one process serve every activation until the class object is revoked.
    if (FAILED(CoRegisterClassObject(CLSID_ZantrelComTest, &factory, CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE, &cookie)))
        return 3;
    {
        std::unique_lock<std::mutex> lock(stopMutex);
        // The predicate covers spurious wakeups and also a count that reached 0 before main got
        // here.
        stopSignal.wait(lock, [] { return stopping; });
    }
    // The class object is still registered during this wait, because it is revoked afterwards.
    if (behaviour == "linger") std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    // Must happen before main returns, since COM refers to the factory on this stack frame.
    CoRevokeClassObject(cookie);
    // Logs 1 if the spent cookie is refused with E_INVALIDARG, otherwise 0.
    Log("revoke again " + std::to_string(CoRevokeClassObject(cookie) == E_INVALIDARG));
    CoUninitialize();
    Log("exit");
    return 0;
}
