// Shared helpers: a private temporary folder, whole-file reads and writes, a wait counter in
// place of the real waits, and a camera rig over the SDK stand-in.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <string>

#include "calibration/bus_wait.h"
#include "camera/i2c.h"
#include "camera/sdk_control.h"
#include "sim_fixture.h"
#include "test_support/files.h"
#include "test_support/temp_folder.h"

using test_support::FileExists;
using test_support::ReadFile;
using test_support::TempFolder;

// Writes the whole file; a file that cannot be written fails the test.
inline void WriteFile(const std::string& path, const std::string& bytes) {
    ASSERT_TRUE(test_support::WriteFile(path, bytes)) << path;
}

// CalTemperature.txt text: every line is its text, a NUL byte and a line feed.
inline std::string NulLines(std::initializer_list<std::string> lines) {
    std::string text;
    for (const std::string& line : lines) text += line + std::string(1, '\0') + "\n";
    return text;
}

// A CalTemperature.txt as the save writes it.
inline const std::string kSavedTemperatureFile =
    NulLines({"//calibrated temperature", "20.0", "//x change", "1.250", "//y change", "-0.250", "//x adjustment",
              "0.5", "//y adjustment", "-1.5", "//CrossTalkPeakWidth", "9", "//PixelResidual", "2.5", "//Smooth", "3"});

// A constants file as the writer writes it, every constant 250.
inline std::string ConstantsFileText() {
    std::string text;
    for (int i = 0; i < 24; ++i) text += "    0.250000E+03   0.250000E+03   0.250000E+03   0.250000E+03\n";
    return text;
}

// Read-only for everybody; tests skip what they cannot show when running with rights that
// ignore file modes.
inline void MakeReadOnly(const std::string& path) { chmod(path.c_str(), S_IRUSR | S_IXUSR); }
inline bool ModesAreEnforced() { return geteuid() != 0; }

// Counts the product's waits instead of sleeping.
struct WaitCounter {
    static std::atomic<long>& Total() {
        static std::atomic<long> total{0};
        return total;
    }
    static std::atomic<long>& Calls() {
        static std::atomic<long> calls{0};
        return calls;
    }
    static void Count(DWORD ms) {
        Total() += static_cast<long>(ms);
        ++Calls();
    }
    WaitCounter() {
        Total() = 0;
        Calls() = 0;
        previous_ = zantrel::calibration::timing::SetWaitFunction(&Count);
    }
    ~WaitCounter() { zantrel::calibration::timing::SetWaitFunction(previous_); }
    WaitCounter(const WaitCounter&) = delete;
    WaitCounter& operator=(const WaitCounter&) = delete;

private:
    zantrel::calibration::timing::WaitFunction previous_;
};

// The camera as the library sets it up: controller over the stand-in, wrapper over its
// first I2C interface.  Waits are counted, not slept.
class CameraRig : public SimulatedCamera {
protected:
    void SetUp() override {
        SimulatedCamera::SetUp();
        control_ = std::make_unique<zantrel::camera::TSDKControl>("", StandInPath().c_str());
        ASSERT_EQ(control_->GetInterfaceCount(), 1);
        wrapper_ = std::make_unique<zantrel::camera::TMCDI2CInterfaceWrapper>(control_->GetI2CInterface(0));
        vksim_ClearTrace();
    }
    void TearDown() override {
        wrapper_.reset();
        control_.reset();
        SimulatedCamera::TearDown();
    }
    zantrel::camera::TMCDI2CInterfaceWrapper* bus() { return wrapper_.get(); }

    WaitCounter waits_;
    std::unique_ptr<zantrel::camera::TSDKControl> control_;
    std::unique_ptr<zantrel::camera::TMCDI2CInterfaceWrapper> wrapper_;
};
