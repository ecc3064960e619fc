// A scripted stand-in for the echelle engine, loaded by the server under the engine's file
// name "IFZantrel.dll".  Tests reach its controls through FakeEngine() in the same loaded
// module: they set what each function answers and read back what it was given.
#pragma once

#include <atomic>

// An image whose first pixel is this makes GenerateSpectrum (through the orders that
// ExtractOrders derives from it) wait until `release` is set: for ever in a process where
// nobody sets it, as an engine call that never returns.
inline constexpr int kFakeEngineHoldPixel = 4242;

#ifndef FAKE_ENGINE_DEFAULT_COUNT
#define FAKE_ENGINE_DEFAULT_COUNT 0
#endif

struct FakeEngineControl {
    // Answers.
    std::atomic<int> initResult{20002};
    std::atomic<int> initCount{FAKE_ENGINE_DEFAULT_COUNT};
    std::atomic<int> calibrateResult{20002};
    std::atomic<int> calibrateValue{0};
    std::atomic<int> extractResult{20002};
    std::atomic<int> extractValue{0};
    std::atomic<int> generateResult{20002};
    std::atomic<int> generateValue{0};
    std::atomic<int> shutdownResult{20002};
    std::atomic<int> saveResult{20002};

    // What the engine was given (the last call).
    std::atomic<int> initCalls{0};
    std::atomic<int> calibrateCalls{0};
    std::atomic<int> extractCalls{0};
    std::atomic<int> generateCalls{0};
    std::atomic<int> shutdownCalls{0};
    std::atomic<int> saveCalls{0};
    std::atomic<int> lastWidth{0};
    std::atomic<int> lastHeight{0};
    std::atomic<int> lastValue{0};
    std::atomic<int> lastFlag{-1};
    std::atomic<int> lastExtractionValue{0};
    std::atomic<bool> lastTextNull{false};
    char lastText[128] = {};  // path of Init or text of Calibrate, whichever came last

    // Held calls: GenerateSpectrum calls waiting for release.
    std::atomic<int> held{0};
    std::atomic<int> release{0};
    // Calls in the engine at this moment, and the most there were while a Calibrate or a
    // SaveCalibration ran (1: it ran alone).
    std::atomic<int> inside{0};
    std::atomic<int> mostBesideExclusive{0};

    // The count the engine itself believes in (from its last Init): it fills that many
    // records, as a real engine would.
    std::atomic<int> engineCount{0};
};

// The buffers' contents, so tests can check that they were copied whole:
//   Calibrate: entries[i] = image[0] + i for the 280 words;
//   ExtractOrders: word i of the orders = image[0] * 7 + i;
//   GenerateSpectrum: spectrum word i = orders word i + 1000; doubleValues = {1.5, 2.5,
//   3.5, flag}.
extern "C" FakeEngineControl* FakeEngine();
typedef FakeEngineControl* (*FakeEngineFn)();
