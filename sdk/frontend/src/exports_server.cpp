// The exports that work through the compatibility server, and the padding export they use.
#include "apartment_tracker.h"
#include "export_frame.h"
#include "operations.h"
#include "session_lock.h"
#include "state.h"
#include "vkzantrel.h"

using namespace zantrel;

// In the two server exports the apartment entry ends after the "Leave" record.  Within the
// library a calibration runs alone and spectra beside each other (session_lock.h).
int ZantrelCalibrate(const char* text, int* value, const int* image, int* entries, int* calibrationValue) {
    const ExportFrame frame("ZantrelCalibrate");
    if (!state::initialised) return frame.Leave(ZANTREL_NOT_INITIALIZED);
    CoInitializeThread apartment;
    const session::CalibrationUse calibration(true);
    return frame.Leave(ops::CalibrateThroughServer(text, value, image, entries, calibrationValue));
}

int ZantrelGenerateSpectrum(const int* image, int* spectrum, int* spectrumValue, double* values) {
    const ExportFrame frame("ZantrelGenerateSpectrum");
    if (!state::initialised) return frame.Leave(ZANTREL_NOT_INITIALIZED);
    CoInitializeThread apartment;
    if (state::elementCount < 1 || state::elementCount > kMaxElementCount) {
        return frame.Leave(ZANTREL_NOT_INITIALIZED);
    }
    const session::CalibrationUse calibration(false);
    return frame.Leave(ops::GenerateSpectrumThroughServer(image, spectrum, spectrumValue, values));
}

int ZantrelSpectrumMaxArraySize(int* size) {
    const ExportFrame frame("ZantrelSpectrumMaxArraySize");
    if (!state::initialised) return frame.Leave(ZANTREL_NOT_INITIALIZED);
    if (size == nullptr) return frame.Leave(ZANTREL_ERROR);
    *size = kReportedMaxArraySize;
    return frame.Leave(ZANTREL_SUCCESS);
}

int vksys_PadOutImage(const int* image, int* padded) {
    const ExportFrame frame("vksys_PadOutImage");
    if (state::temperatureCalibration == nullptr) return frame.Leave(ZANTREL_ERROR);
    // The exit record comes before the padding work.
    frame.Trace("Leave");
    return ops::PadImageTo1024(image, padded);
}
