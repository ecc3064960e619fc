// An echelle engine that writes one record too many: the real engine's six functions, with
// one SpectrumEntry written after the last record of the order buffer (or, with
// OVERRUN_ENGINE_BUFFER=spectrum, of the spectrum buffer).  For zantrel_check's tests only.
#include <cstdlib>
#include <cstring>

#include "echelle/engine.h"
#include "zantrel_engine.h"

#if defined(_WIN32)
#define OVERRUN_EXPORT extern "C" __declspec(dllexport)
#else
// Keeps the entry points exported even when the library is built with hidden visibility.
#define OVERRUN_EXPORT extern "C" __attribute__((visibility("default")))
#endif

namespace {
// Record count from the latest ZantrelInit, and so the index of the first record past the end of a
// buffer sized by it.
int g_count = 0;

// The variable is read at each call, with unset or empty meaning "orders". A value that names
// neither buffer matches nothing, and then no extra record is written.
bool Overruns(const char* buffer) {
    const char* which = std::getenv("OVERRUN_ENGINE_BUFFER");
    return std::strcmp(which != nullptr && *which != '\0' ? which : "orders", buffer) == 0;
}

// With a count of 100 the engine's records are 0 to 99 and the extra one lands at index 100. The
// caller must therefore have guarded or spare memory there.
void OneTooMany(void* records) {
    echelle::SpectrumRecord extra{{1, 2, 3}};
    std::memcpy(static_cast<echelle::SpectrumRecord*>(records) + g_count, &extra, sizeof extra);
}
}  // namespace

OVERRUN_EXPORT int ZANTREL_ENGINE_CALL ZantrelInit(int width, int height, const char* path, int* count) {
    const int r = echelle::ProcessEngine().Init(width, height, path, count);
    // Taken after the engine's Init has had the chance to fill in the count, and whatever the
    // result; a null pointer gives 0.
    g_count = count != nullptr ? *count : 0;
    return r;
}

OVERRUN_EXPORT int ZANTREL_ENGINE_CALL ZantrelCalibrate(const char* text, int value, const int* image, int* entries,
                                                        int* calibrationValue) {
    return echelle::ProcessEngine().Calibrate(text, value, reinterpret_cast<const int32_t*>(image),
                                              reinterpret_cast<int32_t*>(entries), calibrationValue);
}

OVERRUN_EXPORT int ZANTREL_ENGINE_CALL ZantrelExtractOrders(const int* image, void* orders, int* extractionValue) {
    const int r = echelle::ProcessEngine().ExtractOrders(
        reinterpret_cast<const int32_t*>(image), static_cast<echelle::SpectrumRecord*>(orders), extractionValue);
    // Written after the engine has finished, and r is returned unchanged, so the caller sees an
    // ordinary success and only the memory shows the overrun.
    if (r == ZANTREL_ENGINE_SUCCESS && Overruns("orders")) OneTooMany(orders);
    return r;
}

OVERRUN_EXPORT int ZANTREL_ENGINE_CALL ZantrelGenerateSpectrum(int extractionValue, const void* orders, void* spectrum,
                                                               int* spectrumValue, double* doubleValues, int flag) {
    const int r = echelle::ProcessEngine().GenerateSpectrum(
        extractionValue, static_cast<const echelle::SpectrumRecord*>(orders),
        static_cast<echelle::SpectrumRecord*>(spectrum), spectrumValue, doubleValues, flag);
    // The position comes from the Init count, not from the number reported through spectrumValue,
    // so the extra record lies past the whole buffer even when fewer points are reported.
    if (r == ZANTREL_ENGINE_SUCCESS && Overruns("spectrum")) OneTooMany(spectrum);
    return r;
}

OVERRUN_EXPORT int ZANTREL_ENGINE_CALL ZantrelShutdown(void) { return echelle::ProcessEngine().Shutdown(); }

OVERRUN_EXPORT int ZANTREL_ENGINE_CALL ZantrelSaveCalibration(void) {
    return echelle::ProcessEngine().SaveCalibration();
}
