// The exports that work through the compatibility server, and the padding export they use.
#include "apartment_tracker.h"
#include "log.h"
#include "operations.h"
#include "state.h"
#include "vkzantrel.h"

using namespace zantrel;
using log::kDebug;

int ZantrelCalibrate(const char* text, int* value, const int* image, int* entries, int* calibrationValue) {
    static constexpr char kName[] = "ZantrelCalibrate";
    ZLOG(kDebug, kName) << "Enter";
    if (!state::initialised) {
        ZLOG(kDebug, kName) << "Leave";
        return ZANTREL_NOT_INITIALIZED;
    }
    CoInitializeThread apartment;
    const int result = ops::CalibrateThroughServer(text, value, image, entries, calibrationValue);
    ZLOG(kDebug, kName) << "Leave";
    return result;
}

int ZantrelGenerateSpectrum(const int* image, int* spectrum, int* spectrumValue, double* values) {
    static constexpr char kName[] = "ZantrelGenerateSpectrum";
    ZLOG(kDebug, kName) << "Enter";
    if (!state::initialised) {
        ZLOG(kDebug, kName) << "Leave";
        return ZANTREL_NOT_INITIALIZED;
    }
    CoInitializeThread apartment;
    if (state::elementCount < 1 || state::elementCount > kMaxElementCount) {
        ZLOG(kDebug, kName) << "Leave";
        return ZANTREL_NOT_INITIALIZED;
    }
    const int result = ops::GenerateSpectrumThroughServer(image, spectrum, spectrumValue, values);
    ZLOG(kDebug, kName) << "Leave";
    return result;
}

int ZantrelSpectrumMaxArraySize(int* size) {
    static constexpr char kName[] = "ZantrelSpectrumMaxArraySize";
    ZLOG(kDebug, kName) << "Enter";
    if (!state::initialised) {
        ZLOG(kDebug, kName) << "Leave";
        return ZANTREL_NOT_INITIALIZED;
    }
    if (size == nullptr) {
        ZLOG(kDebug, kName) << "Leave";
        return ZANTREL_ERROR;
    }
    *size = kReportedMaxArraySize;
    ZLOG(kDebug, kName) << "Leave";
    return ZANTREL_SUCCESS;
}

int vksys_PadOutImage(const int* image, int* padded) {
    static constexpr char kName[] = "vksys_PadOutImage";
    ZLOG(kDebug, kName) << "Enter";
    if (state::temperatureCalibration == nullptr) {
        ZLOG(kDebug, kName) << "Leave";
        return ZANTREL_ERROR;
    }
    // The exit record comes before the padding work.
    ZLOG(kDebug, kName) << "Leave";
    return ops::PadImageTo1024(image, padded);
}
