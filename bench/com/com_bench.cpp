// Speed of the Linux COM layer against plain Unix sockets, in one run:
//   1. a 4 MiB SAFEARRAY of LONG through IZantrelServer::ExtractOrders, against a raw
//      4 MiB write to another process with a 1-byte answer over a socket pair with the
//      layer's socket buffer sizes (target: at most 0.5x; the array goes through shared
//      memory);
//   2. a call with only LONG arguments (Shutdown), against a 1-byte ping-pong (within 5x);
//   3. SafeArrayPutElement over 1,048,576 elements, against a plain copy of 4 MiB (within 5x);
// and, for scale, the two calls of one spectrum (ExtractOrders with the image and 20,480
// records in and out, then GenerateSpectrum with the records in, 20,480 in and out and 16
// doubles in and out) against the raw 4 MiB write.
// The program is its own server: activation starts it again with "-Embedding", or starts
// the program given with --server (the 32-bit build of this benchmark, for the 64-bit
// client and 32-bit server of the real system).  --one-core keeps client and server on one
// core, as the end-to-end benchmark does.
//   zantrel_com_bench [--server <program>] [--one-core]
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "IFZantrel.h"
#include "bench_support.h"

namespace {

using bench::kImageBytes;
using bench::Measure;
using bench::Timing;
const CLSID CLSID_ZantrelComBench = bench::kCopyingServer;
constexpr size_t kImageValues = bench::kImagePixels;
constexpr ULONG kRecords = 20480;  // SpectrumEntry records of one spectrum

// ---- The server side ------------------------------------------------------------------------

std::mutex stopMutex;
std::condition_variable stopSignal;
bool stopping = false;

class BenchObject final : public IZantrelServer {
public:
    BenchObject() { CoAddRefServerProcess(); }
    virtual ~BenchObject() {
        if (CoReleaseServerProcess() == 0) {
            std::lock_guard<std::mutex> lock(stopMutex);
            stopping = true;
            stopSignal.notify_all();
        }
    }
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
        if (riid == IID_IUnknown || riid == IID_IZantrelServer) {
            *ppv = static_cast<IZantrelServer*>(this);
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
    ULONG STDMETHODCALLTYPE Release() override {
        const ULONG n = --refs_;
        if (n == 0) delete this;
        return n;
    }
    HRESULT STDMETHODCALLTYPE Init(LONG, LONG, BSTR, LONG* count, LONG* result) override {
        *count = 0;
        *result = 20002;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Shutdown(LONG* result) override {
        *result = 20002;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE SaveCalibration(LONG* result) override {
        *result = 20002;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Calibrate(BSTR, LONG, SAFEARRAY*, SAFEARRAY**, LONG*, LONG* result) override {
        *result = 20002;
        return S_OK;
    }
    // Writes every order record, as the real server copies the engine's out.
    HRESULT STDMETHODCALLTYPE ExtractOrders(SAFEARRAY* image, SAFEARRAY** orders, LONG* extractionValue,
                                            LONG* result) override {
        *extractionValue = static_cast<const LONG*>(image->pvData)[kImageValues - 1];
        if (orders != nullptr && *orders != nullptr) {
            const ULONG words = (*orders)->rgsabound[0].cElements * 3;
            LONG* out = static_cast<LONG*>((*orders)->pvData);
            for (ULONG i = 0; i < words; ++i) out[i] = static_cast<LONG>(i);
        }
        *result = 20002;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GenerateSpectrum(LONG, SAFEARRAY* orders, SAFEARRAY** spectrum, LONG* spectrumValue,
                                               SAFEARRAY** doubleValues, LONG, LONG* result) override {
        if (orders != nullptr && spectrum != nullptr && *spectrum != nullptr &&
            (*spectrum)->rgsabound[0].cElements == orders->rgsabound[0].cElements) {
            std::memcpy((*spectrum)->pvData, orders->pvData, orders->rgsabound[0].cElements * size_t{12});
        }
        if (doubleValues != nullptr && *doubleValues != nullptr) static_cast<double*>((*doubleValues)->pvData)[0] = 1.5;
        *spectrumValue = 1;
        *result = 20002;
        return S_OK;
    }

private:
    std::atomic<ULONG> refs_{0};
};

class Factory final : public IClassFactory {
public:
    virtual ~Factory() = default;
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
        *ppv = (riid == IID_IUnknown || riid == IID_IClassFactory) ? static_cast<IClassFactory*>(this) : nullptr;
        return *ppv != nullptr ? S_OK : E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
    ULONG STDMETHODCALLTYPE Release() override { return 1; }
    HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown*, REFIID riid, void** ppv) override {
        auto* object = new BenchObject;
        object->AddRef();
        const HRESULT hr = object->QueryInterface(riid, ppv);
        object->Release();
        return hr;
    }
    HRESULT STDMETHODCALLTYPE LockServer(BOOL) override { return S_OK; }
};

int Serve() {
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    Factory factory;
    DWORD cookie = 0;
    if (FAILED(
            CoRegisterClassObject(CLSID_ZantrelComBench, &factory, CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE, &cookie)))
        return 1;
    std::unique_lock<std::mutex> lock(stopMutex);
    stopSignal.wait(lock, [] { return stopping; });
    CoRevokeClassObject(cookie);
    CoUninitialize();
    return 0;
}

// ---- Measurements ---------------------------------------------------------------------------

// Best and median of the measurement and of the baseline; the ratio of the best runs is
// held against the target.
void Report(const char* what, Timing baseline, Timing measured, double target) {
    const double ratio = measured.best / baseline.best;
    std::printf("%-42s %8.3f ms (median %8.3f)  baseline %8.3f ms (median %8.3f)  ratio %6.2f  target <= %.1fx: %s\n",
                what, measured.best, measured.median, baseline.best, baseline.median, ratio, target,
                ratio <= target ? "met" : "missed");
}

}  // namespace

int main(int argc, char** argv) {
    if (const int peer = bench::SocketPeer::SocketPeerMain(argc, argv); peer >= 0) return peer;
    std::string serverProgram;
    bool oneCore = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "-Embedding") == 0) return Serve();
        if (std::strcmp(argv[i], "--server") == 0 && i + 1 < argc) {
            serverProgram = argv[++i];
        } else if (std::strcmp(argv[i], "--one-core") == 0) {
            oneCore = true;
        } else {
            std::fprintf(stderr, "usage: zantrel_com_bench [--server <program>] [--one-core]\n");
            return 2;
        }
    }
    if (oneCore) {
        // The server inherits the mask.
        cpu_set_t set;
        CPU_ZERO(&set);
        CPU_SET(sched_getcpu() >= 0 ? sched_getcpu() : 0, &set);
        sched_setaffinity(0, sizeof set, &set);
    }

    // A private registry and endpoint folder for this run.
    char pattern[] = "/tmp/zwin-combench-XXXXXX";
    const std::string root = ::mkdtemp(pattern);
    ::setenv("ZWIN_REGISTRY_ROOT", (root + "/reg").c_str(), 1);
    ::setenv("ZWIN_COM_ENDPOINT_DIR", (root + "/ep").c_str(), 1);
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);

    char self[4096];
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return 1;
    self[n] = '\0';
    const std::string dir = std::filesystem::path(self).parent_path().string();
    if (serverProgram.empty()) serverProgram = self;
    const std::u16string tlb = std::filesystem::path(dir + "/IFZantrel.tlb").u16string();
    ITypeLib* lib = nullptr;
    if (FAILED(LoadTypeLibEx(reinterpret_cast<const OLECHAR*>(tlb.c_str()), REGKIND_REGISTER, &lib))) {
        std::fprintf(stderr, "IFZantrel.tlb not found beside the program\n");
        return 1;
    }
    lib->Release();
    bench::RegisterLocalServer(CLSID_ZantrelComBench, serverProgram);

    IZantrelServer* server = nullptr;
    if (FAILED(CoCreateInstance(CLSID_ZantrelComBench, nullptr, CLSCTX_LOCAL_SERVER, IID_IZantrelServer,
                                reinterpret_cast<void**>(&server)))) {
        std::fprintf(stderr, "activation failed\n");
        return 1;
    }

    std::vector<LONG> pixels(kImageValues);
    for (size_t i = 0; i < kImageValues; ++i) pixels[i] = static_cast<LONG>(i);

    // 1. 4 MiB.
    Timing raw4, com4;
    {
        bench::SocketPeer peer(kImageBytes);
        raw4 = Measure(100, [&] { peer.RoundTrip(pixels.data()); });
    }
    {
        SAFEARRAY* image = SafeArrayCreateVector(VT_I4, 0, kImageValues);
        std::memcpy(image->pvData, pixels.data(), kImageBytes);
        LONG value = 0, result = 0;
        SAFEARRAY* orders = nullptr;
        com4 = Measure(100, [&] { server->ExtractOrders(image, &orders, &value, &result); });
        if (value != static_cast<LONG>(kImageValues - 1) || result != 20002) std::fprintf(stderr, "wrong answer\n");
        SafeArrayDestroy(image);
    }

    // The two calls of one spectrum.
    Timing comSpectrum;
    {
        SAFEARRAY* image = SafeArrayCreateVector(VT_I4, 0, kImageValues);
        std::memcpy(image->pvData, pixels.data(), kImageBytes);
        IRecordInfo* info = nullptr;
        GetRecordInfoFromGuids(LIBID_IFZantrelLib, kIFZantrelLibMajor, kIFZantrelLibMinor, kIFZantrelLibLocale,
                               GUID_SpectrumEntry, &info);
        SAFEARRAY* orders = SafeArrayCreateVectorEx(VT_RECORD, 0, kRecords, info);
        SAFEARRAY* spectrum = SafeArrayCreateVectorEx(VT_RECORD, 0, kRecords, info);
        if (info != nullptr) info->Release();
        SAFEARRAY* doubles = SafeArrayCreateVector(VT_R8, 0, 16);
        LONG value = 0, points = 0, result = 0;
        comSpectrum = Measure(100, [&] {
            server->ExtractOrders(image, &orders, &value, &result);
            server->GenerateSpectrum(value, orders, &spectrum, &points, &doubles, 0, &result);
        });
        if (orders == nullptr || spectrum == nullptr || static_cast<const LONG*>(spectrum->pvData)[5] != 5)
            std::fprintf(stderr, "wrong spectrum\n");
        for (SAFEARRAY* sa : {image, orders, spectrum, doubles}) SafeArrayDestroy(sa);
    }

    // 2. Small calls.
    Timing rawSmall, comSmall;
    {
        bench::SocketPeer peer(1);
        const char one = 1;
        rawSmall = Measure(25000, [&] { peer.RoundTrip(&one); });
    }
    {
        LONG result = 0;
        comSmall = Measure(25000, [&] { server->Shutdown(&result); });
    }
    server->Release();

    // 3. SafeArrayPutElement.
    Timing copy4, put;
    {
        std::vector<LONG> target(kImageValues);
        copy4 = Measure(100, [&] {
            std::memcpy(target.data(), pixels.data(), kImageBytes);
            asm volatile("" : : "r"(target.data()) : "memory");
        });
        SAFEARRAY* sa = SafeArrayCreateVector(VT_I4, 0, kImageValues);
        put = Measure(25, [&] { bench::FillImageArray(sa, pixels.data()); });
        SafeArrayDestroy(sa);
    }

    std::printf("Linux COM layer, %s client, server %s%s\n", sizeof(void*) == 8 ? "64-bit" : "32-bit",
                serverProgram.c_str(), oneCore ? ", one core" : "");
    Report("4 MiB SAFEARRAY of LONG in one call", raw4, com4, 0.5);
    Report("call with LONG arguments only", rawSmall, comSmall, 5);
    Report("SafeArrayPutElement x 1,048,576", copy4, put, 5);
    std::printf("%-42s %8.3f ms (median %8.3f)  baseline %8.3f ms (median %8.3f)  ratio %6.2f  (for scale)\n",
                "one spectrum's two calls (image, records)", comSpectrum.best, comSpectrum.median, raw4.best,
                raw4.median, comSpectrum.best / raw4.best);
    CoUninitialize();
    std::error_code ignored;
    std::filesystem::remove_all(root, ignored);
    return 0;
}
