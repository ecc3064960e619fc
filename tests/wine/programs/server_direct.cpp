// wine_server_direct: calls the compatibility server's IZantrelServer itself, the way the
// library does, but with arrays of VT_I4 where the interface takes arrays of records.  The
// server works on the arrays' bytes, so this shows the server and the engine computing
// calibrations and spectra through a COM that cannot marshal records.
//
//   wine_server_direct <config> <lamp frame> <star frame>
// Prints the lines of `wine_sdk_session <config> init calibrate <lamp> spectrum <star>
// shutdown` (same formats and sums), so that the two can be compared.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "IFZantrel.h"
#include "session_output.h"

namespace {

using session_output::Float;
using session_output::kSide;
using session_output::ReadFrame;
using session_output::Sum;

// 280 words, the same size as the entries array that wine_sdk_session passes to ZantrelCalibrate;
// the two sums can only agree when both cover the same 1120 bytes.
constexpr ULONG kCalibrationWords = 20 * 14;
constexpr ULONG kValueCount = 16;

// Gives a frame file as a one-dimensional VT_I4 array that the caller owns, or null when the file
// is too short or the array cannot be made. The pixels are copied in while the array is locked by
// SafeArrayAccessData.
SAFEARRAY* Frame(const char* path) {
    std::vector<int> image;
    if (!ReadFrame(path, image)) return nullptr;
    SAFEARRAY* array = SafeArrayCreateVector(VT_I4, 0, static_cast<ULONG>(image.size()));
    void* data = nullptr;
    if (array == nullptr || FAILED(SafeArrayAccessData(array, &data))) return nullptr;
    std::memcpy(data, image.data(), image.size() * sizeof(int));
    SafeArrayUnaccessData(array);
    return array;
}

// Sums the first bytes of the array's data, so bytes must not exceed what the array holds. An
// array that is null or cannot be locked gives "no-array", which can never equal an eight-digit
// sum.
std::string ArraySum(SAFEARRAY* array, std::size_t bytes) {
    void* data = nullptr;
    if (array == nullptr || FAILED(SafeArrayAccessData(array, &data))) return "no-array";
    const std::string sum = Sum(data, bytes);
    SafeArrayUnaccessData(array);
    return sum;
}

int Fail(const char* what, HRESULT hr) {
    std::printf("%s failed 0x%08lx\n", what, static_cast<unsigned long>(hr));
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: wine_server_direct <config> <lamp frame> <star frame>\n");
        return 2;
    }
    if (FAILED(CoInitializeEx(nullptr, COINIT_MULTITHREADED))) return Fail("CoInitializeEx", E_FAIL);
    IZantrelServer* server = nullptr;
    // CLSCTX_LOCAL_SERVER puts the server in a process of its own, so every array below is
    // marshalled on its way there and back.
    HRESULT hr = CoCreateInstance(CLSID_COMCls_ZantrelServer, nullptr, CLSCTX_LOCAL_SERVER, IID_IZantrelServer,
                                  reinterpret_cast<void**>(&server));
    if (FAILED(hr)) return Fail("CoCreateInstance", hr);

    // Each char is widened by itself, without a code page conversion, so the config path is
    // expected to be plain ASCII.
    std::wstring wide(argv[1], argv[1] + std::char_traits<char>::length(argv[1]));
    BSTR path = SysAllocString(wide.c_str());
    LONG count = 0, result = 0;
    hr = server->Init(kSide, kSide, path, &count, &result);
    SysFreeString(path);
    if (FAILED(hr)) return Fail("Init", hr);
    std::printf("ZantrelInit %ld %ld\n", static_cast<long>(result), static_cast<long>(count));

    SAFEARRAY* lamp = Frame(argv[2]);
    SAFEARRAY* entries = SafeArrayCreateVector(VT_I4, 0, kCalibrationWords);
    BSTR text = SysAllocString(L"");
    LONG calibrationValue = 0;
    hr = server->Calibrate(text, 0, lamp, &entries, &calibrationValue, &result);
    SysFreeString(text);
    if (FAILED(hr)) return Fail("Calibrate", hr);
    std::printf("ZantrelCalibrate %ld %ld %s\n", static_cast<long>(result), static_cast<long>(calibrationValue),
                ArraySum(entries, kCalibrationWords * sizeof(LONG)).c_str());

    SAFEARRAY* star = Frame(argv[3]);
    // Three words per element counted by Init, as in wine_sdk_session: a count of 500 gives 1500
    // words, or 6000 summed bytes.
    const ULONG words = static_cast<ULONG>(count) * 3;
    SAFEARRAY* orders = SafeArrayCreateVector(VT_I4, 0, words);
    LONG extractionValue = 0;
    hr = server->ExtractOrders(star, &orders, &extractionValue, &result);
    if (FAILED(hr)) return Fail("ExtractOrders", hr);
    SAFEARRAY* spectrum = SafeArrayCreateVector(VT_I4, 0, words);
    SAFEARRAY* values = SafeArrayCreateVector(VT_R8, 0, kValueCount);
    LONG spectrumValue = 0;
    // Only a successful extraction goes on to the spectrum. Otherwise result still holds the
    // extraction's code, and that code is printed on the ZantrelGenerateSpectrum line.
    if (result == 20002) {
        hr = server->GenerateSpectrum(extractionValue, orders, &spectrum, &spectrumValue, &values, 0, &result);
        if (FAILED(hr)) return Fail("GenerateSpectrum", hr);
    }
    double v[4] = {0, 0, 0, 0};
    // Of the 16 values only the first four are printed, matching the line of wine_sdk_session.
    for (LONG i = 0; i < 4; ++i) SafeArrayGetElement(values, &i, &v[i]);
    std::printf("ZantrelGenerateSpectrum %ld %ld %s %s %s %s %s\n", static_cast<long>(result),
                static_cast<long>(spectrumValue), Float(v[0]).c_str(), Float(v[1]).c_str(), Float(v[2]).c_str(),
                Float(v[3]).c_str(), ArraySum(spectrum, words * sizeof(LONG)).c_str());

    hr = server->Shutdown(&result);
    if (FAILED(hr)) return Fail("Shutdown", hr);
    std::printf("ZantrelShutdown %ld\n", static_cast<long>(result));
    // The server may have replaced the arrays passed by address, so whatever the pointers hold now
    // is destroyed. The interface must be released before CoUninitialize ends COM for this thread.
    for (SAFEARRAY* array : {lamp, entries, star, orders, spectrum, values}) SafeArrayDestroy(array);
    server->Release();
    CoUninitialize();
    return 0;
}
