/*
 * Answers the engine's exported functions from one global control block and computes nothing real.
 * Tests set the answers there; the functions count their calls, note arguments and fill output
 * buffers with values derived from the inputs. Init saves the record count that extraction and
 * generation later write by.
 */
#include "fake_engine.h"

#include <cstring>

// C linkage keeps the names unmangled for lookup by name; default visibility exports them even
// when the build hides symbols.
#define FAKE_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

FakeEngineControl g_control;

void KeepText(const char* text) {
    FakeEngineControl& c = g_control;
    c.lastTextNull = text == nullptr;
    std::memset(c.lastText, 0, sizeof c.lastText);
    // Copies at most 127 characters; the cleared last byte keeps longer text terminated.
    if (text != nullptr) std::strncpy(c.lastText, text, sizeof c.lastText - 1);
}

}  // namespace

FAKE_EXPORT FakeEngineControl* FakeEngine() { return &g_control; }

FAKE_EXPORT int ZantrelInit(int width, int height, const char* path, int* count) {
    FakeEngineControl& c = g_control;
    ++c.initCalls;
    c.lastWidth = width;
    c.lastHeight = height;
    KeepText(path);
    // Saved apart, so changing initCount later does not alter how many records are written. One
    // atomic cannot be copied from another, hence load().
    c.engineCount = c.initCount.load();
    *count = c.initCount;
    return c.initResult;
}

FAKE_EXPORT int ZantrelCalibrate(const char* text, int value, const int* image, int* entries, int* calibrationValue) {
    FakeEngineControl& c = g_control;
    ++c.calibrateCalls;
    KeepText(text);
    c.lastValue = value;
    for (int i = 0; i < 280; ++i) entries[i] = image[0] + i;
    *calibrationValue = c.calibrateValue;
    return c.calibrateResult;
}

FAKE_EXPORT int ZantrelExtractOrders(const int* image, void* orders, int* extractionValue) {
    FakeEngineControl& c = g_control;
    ++c.extractCalls;
    int* words = static_cast<int*>(orders);
    const int count = c.engineCount;
    // Three words per record: a count of 4 writes 12.
    for (int i = 0; i < count * 3; ++i) words[i] = image[0] * 7 + i;
    *extractionValue = c.extractValue;
    return c.extractResult;
}

FAKE_EXPORT int ZantrelGenerateSpectrum(int extractionValue, const void* orders, void* spectrum, int* spectrumValue,
                                        double* doubleValues, int flag) {
    FakeEngineControl& c = g_control;
    ++c.generateCalls;
    c.lastExtractionValue = extractionValue;
    c.lastFlag = flag;
    const int* in = static_cast<const int*>(orders);
    int* out = static_cast<int*>(spectrum);
    const int count = c.engineCount;
    for (int i = 0; i < count * 3; ++i) out[i] = in[i] + 1000;
    doubleValues[0] = 1.5;
    doubleValues[1] = 2.5;
    doubleValues[2] = 3.5;
    doubleValues[3] = flag;
    *spectrumValue = c.generateValue;
    return c.generateResult;
}

FAKE_EXPORT int ZantrelShutdown() {
    ++g_control.shutdownCalls;
    return g_control.shutdownResult;
}

#ifndef FAKE_ENGINE_WITHOUT_SAVE
// Left out when FAKE_ENGINE_WITHOUT_SAVE is defined, giving an engine without this export.
FAKE_EXPORT int ZantrelSaveCalibration() {
    ++g_control.saveCalls;
    return g_control.saveResult;
}
#endif
