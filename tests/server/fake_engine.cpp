/*
 * Exports C functions that answer with scripted values and record their arguments in one shared
 * control block. A test reaches that block through FakeEngine, sets the answers and then reads
 * back the counters and last arguments. ZantrelInit has to come first to fix the record count,
 * which ZantrelExtractOrders and ZantrelGenerateSpectrum then use to size what they write. Output
 * words are derived from the input, so a value can be followed from image to orders to spectrum.
 */
#include "fake_engine.h"

#include <chrono>
#include <cstring>
#include <thread>

#define FAKE_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

FakeEngineControl g_control;

void KeepText(const char* text) {
    FakeEngineControl& c = g_control;
    // Kept apart from the text because null and "" both leave lastText empty.
    c.lastTextNull = text == nullptr;
    std::memset(c.lastText, 0, sizeof c.lastText);
    // Copies at most 127 characters; the cleared last byte remains as the terminator.
    if (text != nullptr) std::strncpy(c.lastText, text, sizeof c.lastText - 1);
}

// Counts the calls in the engine while it lives; an exclusive one notes how many there were
// and stays a moment, so that a call which should have waited would overlap it.
class Inside {
public:
    explicit Inside(bool exclusive) {
        const int now = ++g_control.inside;
        if (!exclusive) return;
        int most = g_control.mostBesideExclusive;
        // A failed exchange reloads most, so the loop ends once the stored maximum is at least
        // now.
        while (now > most && !g_control.mostBesideExclusive.compare_exchange_weak(most, now)) {
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~Inside() { --g_control.inside; }
    Inside(const Inside&) = delete;
    Inside& operator=(const Inside&) = delete;
};

}  // namespace

FAKE_EXPORT FakeEngineControl* FakeEngine() { return &g_control; }

FAKE_EXPORT int ZantrelInit(int width, int height, const char* path, int* count) {
    FakeEngineControl& c = g_control;
    ++c.initCalls;
    c.lastWidth = width;
    c.lastHeight = height;
    KeepText(path);
    // A later change to initCount has no effect on the record sizes until the next Init.
    c.engineCount = c.initCount.load();
    *count = c.initCount;
    return c.initResult;
}

FAKE_EXPORT int ZantrelCalibrate(const char* text, int value, const int* image, int* entries, int* calibrationValue) {
    FakeEngineControl& c = g_control;
    const Inside inside(true);
    ++c.calibrateCalls;
    KeepText(text);
    c.lastValue = value;
    for (int i = 0; i < 280; ++i) entries[i] = image[0] + i;
    *calibrationValue = c.calibrateValue;
    return c.calibrateResult;
}

FAKE_EXPORT int ZantrelExtractOrders(const int* image, void* orders, int* extractionValue) {
    FakeEngineControl& c = g_control;
    const Inside inside(false);
    ++c.extractCalls;
    int* words = static_cast<int*>(orders);
    const int count = c.engineCount;
    // Three words per record: with 2 records and a first pixel of 10, words 70 to 75 are written.
    for (int i = 0; i < count * 3; ++i) words[i] = image[0] * 7 + i;
    *extractionValue = c.extractValue;
    return c.extractResult;
}

FAKE_EXPORT int ZantrelGenerateSpectrum(int extractionValue, const void* orders, void* spectrum, int* spectrumValue,
                                        double* doubleValues, int flag) {
    FakeEngineControl& c = g_control;
    const Inside inside(false);
    ++c.generateCalls;
    c.lastExtractionValue = extractionValue;
    c.lastFlag = flag;
    const int* in = static_cast<const int*>(orders);
    // With no records the orders may hold nothing, so the count is tested before in[0] is read.
    // The hold pixel 4242 arrives here as 29694.
    if (c.engineCount > 0 && in[0] == kFakeEngineHoldPixel * 7) {
        // Raised before the wait, so a test can see that the call is blocked; it also still counts
        // as inside.
        ++c.held;
        while (c.release == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        --c.held;
    }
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
FAKE_EXPORT int ZantrelSaveCalibration() {
    const Inside inside(true);
    ++g_control.saveCalls;
    return g_control.saveResult;
}
#endif
