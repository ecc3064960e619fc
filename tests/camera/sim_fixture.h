// Shared set-up: the camera SDK stand-in beside the test program, reset before each test.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "platform/path.h"
#include "platform/win32.h"
#include "vkmcd_sim.h"

// The folder of the running program, with its trailing separator.
inline std::string ProgramFolder() {
    char path[1024] = {};
    GetModuleFileNameA(nullptr, path, sizeof path);
    char* separator = platform::FindLastSeparator(path);
    if (separator != nullptr) separator[1] = '\0';
    return path;
}

inline std::string StandInPath() { return ProgramFolder() + "VKMCD64D.DLL"; }

inline std::string Trace() {
    const int length = vksim_GetTrace(nullptr, 0);
    std::string text(static_cast<size_t>(length) + 1, '\0');
    vksim_GetTrace(&text[0], length + 1);
    text.resize(static_cast<size_t>(length));
    return text;
}

class SimulatedCamera : public ::testing::Test {
protected:
    void SetUp() override { vksim_Reset(); }
    void TearDown() override { vksim_Reset(); }
};
