// The six exported functions of "IFZantrel.dll": C entry points over the process's engine.
#include "echelle/engine.h"
#include "zantrel_engine.h"

extern "C" {

// Hands each call's arguments to the engine that ProcessEngine() returns and gives its int result
// back unchanged. Nothing is checked, copied or stored at this layer, so argument rules and state
// belong to the engine.
int ZANTREL_ENGINE_CALL ZantrelInit(int width, int height, const char* path, int* count) {
    return echelle::ProcessEngine().Init(width, height, path, count);
}

int ZANTREL_ENGINE_CALL ZantrelCalibrate(const char* text, int value, const int* image, int* entries,
                                         int* calibrationValue) {
    // The casts change only the pointer type, so the engine works directly on the caller's arrays;
    // this relies on int being 32 bits wide.
    return echelle::ProcessEngine().Calibrate(text, value, reinterpret_cast<const int32_t*>(image),
                                              reinterpret_cast<int32_t*>(entries), calibrationValue);
}

int ZANTREL_ENGINE_CALL ZantrelExtractOrders(const int* image, void* orders, int* extractionValue) {
    // A void pointer keeps the C++ record type out of the C signature. The cast verifies nothing
    // and no length is passed, so the caller's buffer must already have SpectrumRecord's layout
    // and alignment.
    return echelle::ProcessEngine().ExtractOrders(reinterpret_cast<const int32_t*>(image),
                                                  static_cast<echelle::SpectrumRecord*>(orders), extractionValue);
}

int ZANTREL_ENGINE_CALL ZantrelGenerateSpectrum(int extractionValue, const void* orders, void* spectrum,
                                                int* spectrumValue, double* doubleValues, int flag) {
    // Both buffers use the same record type, but orders stays const through the cast while
    // spectrum is writable.
    return echelle::ProcessEngine().GenerateSpectrum(
        extractionValue, static_cast<const echelle::SpectrumRecord*>(orders),
        static_cast<echelle::SpectrumRecord*>(spectrum), spectrumValue, doubleValues, flag);
}

int ZANTREL_ENGINE_CALL ZantrelShutdown(void) { return echelle::ProcessEngine().Shutdown(); }

int ZANTREL_ENGINE_CALL ZantrelSaveCalibration(void) { return echelle::ProcessEngine().SaveCalibration(); }

}  // extern "C"
