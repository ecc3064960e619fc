// The six exported functions of "IFZantrel.dll": C entry points over the process's engine.
#include <cstdio>

#include "echelle/engine.h"
#include "zantrel_engine.h"

extern "C" {

int ZANTREL_ENGINE_CALL ZantrelInit(int width, int height, const char* path, int* count) {
    return echelle::ProcessEngine().Init(width, height, path, count);
}

int ZANTREL_ENGINE_CALL ZantrelCalibrate(const char* text, int value, const int* image, int* entries,
                                         int* calibrationValue) {
    return echelle::ProcessEngine().Calibrate(text, value, reinterpret_cast<const int32_t*>(image),
                                              reinterpret_cast<int32_t*>(entries), calibrationValue);
}

// Besides the records, an extraction writes one line of the engine's trace on standard
// output (in the server, beside the server's own trace): how far the frame lay off the
// calibration, which the extraction corrected, and what it could not use.
int ZANTREL_ENGINE_CALL ZantrelExtractOrders(const int* image, void* orders, int* extractionValue) {
    echelle::ExtractionDetail detail;
    detail.per_column = false;
    const int result = echelle::ProcessEngine().ExtractOrders(reinterpret_cast<const int32_t*>(image),
                                                              static_cast<echelle::SpectrumRecord*>(orders),
                                                              extractionValue, &detail);
    if (result == ZANTREL_ENGINE_SUCCESS) {
        char columns[48] = "not measured";
        char rows[48] = "not measured";
        if (detail.dx_measured) std::snprintf(columns, sizeof(columns), "%+.3f +- %.3f", detail.dx, detail.dx_error);
        if (detail.dy_measured) std::snprintf(rows, sizeof(rows), "%+.3f +- %.3f", detail.dy, detail.dy_error);
        std::printf("ZantrelExtractOrders: frame offset from the calibration %s columns, %s rows; "
                    "%d order columns without flux, %d pixels rejected\n",
                    columns, rows, detail.masked_columns, detail.rejected_pixels);
        std::fflush(stdout);
    }
    return result;
}

int ZANTREL_ENGINE_CALL ZantrelGenerateSpectrum(int extractionValue, const void* orders, void* spectrum,
                                                int* spectrumValue, double* doubleValues, int flag) {
    return echelle::ProcessEngine().GenerateSpectrum(extractionValue,
                                                     static_cast<const echelle::SpectrumRecord*>(orders),
                                                     static_cast<echelle::SpectrumRecord*>(spectrum),
                                                     spectrumValue, doubleValues, flag);
}

int ZANTREL_ENGINE_CALL ZantrelShutdown(void) { return echelle::ProcessEngine().Shutdown(); }

int ZANTREL_ENGINE_CALL ZantrelSaveCalibration(void) { return echelle::ProcessEngine().SaveCalibration(); }

}  // extern "C"
