// ZantrelCalibrate, ZantrelGenerateSpectrum, ZantrelSpectrumMaxArraySize and
// vksys_PadOutImage: the caller's image goes to the server as a SAFEARRAY of 1024 x 1024
// VT_I4 values (padded first when the camera image has another size), and the record arrays
// that come back are copied into the caller's buffers.
#include <cstdio>
#include <memory>
#include <new>
#include <string>

#include "calibration/image.h"
#include "calibration/temperature_calibration.h"
#include "log.h"
#include "operations.h"
#include "platform/win32.h"
#include "server_client.h"
#include "state.h"
#include "vkzantrel.h"

namespace zantrel::ops {
namespace {

constexpr char kCaption[] = "vkzantrel";

// Builds the server's copy of the caller's image into array: padded through
// vksys_PadOutImage into a working buffer when the camera image is not 1024 x 1024,
// otherwise the caller's 1,048,576 values as they are (a working copy of them would change
// nothing but the cost); stored element by element.  ZANTREL_SUCCESS, or the code the export
// returns instead.  Failures show their message box (the texts name ZantrelGenerateSpectrum
// for both exports).
int PrepareImage(const int* image, zclient::OwnedArray& array) {
    array.reset(SafeArrayCreateVector(VT_I4, 0, zclient::kServerImagePixels));
    if (array.get() == nullptr) {
        MessageBoxA(nullptr, "ZantrelGenerateSpectrum failed at SafeArrayCreate", kCaption, MB_OK);
        return ZANTREL_NOT_INITIALIZED;
    }
    const LONG* source = reinterpret_cast<const LONG*>(image);
    if (state::padImage) {
        // One working buffer per thread, kept from call to call: a fresh 4 MiB each time
        // would cost a page fault per page.  Every value is written by the padding.
        thread_local std::unique_ptr<LONG[]> buffer;
        if (!buffer) buffer.reset(new (std::nothrow) LONG[zclient::kServerImagePixels]);
        if (!buffer) return ZANTREL_NOT_INITIALIZED;
        // A camera image that cannot be padded would send whatever the buffer holds.
        if (vksys_PadOutImage(image, reinterpret_cast<int*>(buffer.get())) != ZANTREL_SUCCESS) return ZANTREL_ERROR;
        source = buffer.get();
    }
    SAFEARRAY* const target = array.get();
    for (LONG index = 0; index < zclient::kServerImagePixels; ++index) {
        // The store gets a copy of the index: the loop's own counter then stays out of
        // memory that the store might write.
        LONG at = index;
        if (FAILED(SafeArrayPutElement(target, &at, const_cast<LONG*>(&source[index])))) {
            MessageBoxA(nullptr, "ZantrelGenerateSpectrum failed at SafeArrayPutElement", kCaption, MB_OK);
            return ZANTREL_NOT_INITIALIZED;
        }
    }
    return ZANTREL_SUCCESS;
}

bool ServerGone(HRESULT hr) {
    return hr == HRESULT_FROM_WIN32(RPC_S_CALL_FAILED) || hr == HRESULT_FROM_WIN32(RPC_S_SERVER_UNAVAILABLE) ||
           hr == RPC_E_DISCONNECTED || hr == CO_E_OBJNOTCONNECTED;
}

}  // namespace

const char kServerGoneText[] =
    "the Zantrel compatibility server has ended; ZantrelShutdown, then ZantrelInit, starts a new one";

bool NoteServerCallFailure(const char* exportName, HRESULT hr) {
    if (!ServerGone(hr)) return false;
    state::serverLost = true;
    if (log::Admits(log::kDebug)) {
        char code[16];
        std::snprintf(code, sizeof code, "0x%08X", static_cast<unsigned>(hr));
        ZLOG(log::kDebug, exportName) << kServerGoneText << " (" << code << ")";
    }
    return true;
}

int CalibrateThroughServer(const char* text, int* value, const int* image, int* entries, int* calibrationValue) {
    if (text == nullptr || value == nullptr || image == nullptr || entries == nullptr || calibrationValue == nullptr) {
        return ZANTREL_ERROR;
    }
    zclient::OwnedArray image_array;
    const int prepared = PrepareImage(image, image_array);
    if (prepared != ZANTREL_SUCCESS) return prepared;
    const zclient::OwnedString label(zclient::AnsiToBstr(text));
    zclient::OwnedArray entry_array(zclient::CreateRecordArray(GUID_CalibrationEntry, zclient::kCalibrationEntries));
    if (label.get() == nullptr || entry_array.get() == nullptr) return ZANTREL_ERROR;
    LONG result = ZANTREL_ERROR;
    const HRESULT hr = state::server->Calibrate(label.get(), *value, image_array.get(), entry_array.InOut(),
                                                reinterpret_cast<LONG*>(calibrationValue), &result);
    // A call that did not reach the server brought nothing back to copy.
    if (zclient::CallFailed(hr)) {
        NoteServerCallFailure("ZantrelCalibrate", hr);
        return ZANTREL_ERROR;
    }
    if (!zclient::CopyArrayData(entry_array.get(), entries, sizeof(CalibrationEntry) * zclient::kCalibrationEntries)) {
        return ZANTREL_ERROR;
    }
    return result;
}

int GenerateSpectrumThroughServer(const int* image, int* spectrum, int* spectrumValue, double* values) {
    if (image == nullptr || spectrum == nullptr || spectrumValue == nullptr || values == nullptr) return ZANTREL_ERROR;
    const int count = state::elementCount;
    zclient::OwnedArray image_array;
    const int prepared = PrepareImage(image, image_array);
    if (prepared != ZANTREL_SUCCESS) return prepared;
    zclient::OwnedArray orders(zclient::CreateRecordArray(GUID_SpectrumEntry, static_cast<ULONG>(count)));
    if (orders.get() == nullptr) return ZANTREL_ERROR;

    LONG extraction_value = 0;
    LONG result = ZANTREL_ERROR;
    const HRESULT extracted =
        state::server->ExtractOrders(image_array.get(), orders.InOut(), &extraction_value, &result);
    if (zclient::CallFailed(extracted)) {
        result = ZANTREL_ERROR;
        // Not the engine's extraction failing: the box says what happened instead.
        if (NoteServerCallFailure("ZantrelGenerateSpectrum", extracted)) {
            const std::string message = std::string("ZantrelGenerateSpectrum failed: ") + kServerGoneText;
            MessageBoxA(nullptr, message.c_str(), kCaption, MB_OK);
            return result;
        }
    }
    if (result != ZANTREL_SUCCESS) {
        char message[160];
        std::snprintf(message, sizeof message,
                      "ZantrelGenerateSpectrum failed at ZantrelExtractOrders(%ld) returned %lu",
                      static_cast<long>(extraction_value), static_cast<unsigned long>(static_cast<ULONG>(result)));
        MessageBoxA(nullptr, message, kCaption, MB_OK);
        return result;
    }

    zclient::OwnedArray merged(zclient::CreateRecordArray(GUID_SpectrumEntry, static_cast<ULONG>(count)));
    zclient::OwnedArray doubles(SafeArrayCreateVector(VT_R8, 0, zclient::kValueCount));
    if (merged.get() == nullptr || doubles.get() == nullptr) return ZANTREL_ERROR;
    result = ZANTREL_ERROR;
    const HRESULT generated =
        state::server->GenerateSpectrum(extraction_value, orders.get(), merged.InOut(),
                                        reinterpret_cast<LONG*>(spectrumValue), doubles.InOut(), 0, &result);
    if (zclient::CallFailed(generated)) {
        NoteServerCallFailure("ZantrelGenerateSpectrum", generated);
        return ZANTREL_ERROR;
    }
    // Arrays the call left empty bring nothing back to copy.
    if (merged.get() == nullptr || doubles.get() == nullptr) return result;
    for (LONG index = 0; index < zclient::kValuesReturned; ++index) {
        if (FAILED(SafeArrayGetElement(doubles.get(), &index, &values[index]))) return ZANTREL_NOT_INITIALIZED;
    }
    if (!zclient::CopyArrayData(merged.get(), spectrum, sizeof(SpectrumEntry) * static_cast<size_t>(count))) {
        return ZANTREL_ERROR;
    }
    return result;
}

int PadImageTo1024(const int* image, int* padded) {
    if (image == nullptr || padded == nullptr) return ZANTREL_ERROR;
    return calibration::PadImageTo1024(*state::temperatureCalibration, image, padded);
}

int SaveCalibrationThroughServer(float* temperature) {
    if (temperature == nullptr) return ZANTREL_ERROR;
    LONG result = ZANTREL_ERROR;
    if (const HRESULT hr = state::server->SaveCalibration(&result); zclient::CallFailed(hr)) {
        NoteServerCallFailure("ZantrelSaveCalibration", hr);
        return ZANTREL_ERROR;
    }
    if (result != ZANTREL_SUCCESS) return result;
    result = calibration::SaveTemperatureCalibration(*state::temperatureCalibration, *temperature);
    if (result == ZANTREL_SUCCESS) state::savedCalibrationTemperature = *temperature;
    return result;
}

}  // namespace zantrel::ops
