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

class TempFolder {
public:
    TempFolder() {
        char base[MAX_PATH] = {};
        GetTempPathA(sizeof base, base);
        static std::atomic<int> counter{0};
        path_ = std::string(base) + "zantrel-cal-" + std::to_string(GetCurrentProcessId()) + "-" +
                std::to_string(counter++);
        std::filesystem::remove_all(path_);
        std::filesystem::create_directories(path_);
    }
    ~TempFolder() {
        std::error_code ignored;
        std::filesystem::permissions(path_, std::filesystem::perms::owner_all, ignored);
        for (auto& entry : std::filesystem::recursive_directory_iterator(path_, ignored)) {
            std::filesystem::permissions(entry.path(), std::filesystem::perms::owner_all, ignored);
        }
        std::filesystem::remove_all(path_, ignored);
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    std::string operator/(const std::string& name) const { return path_ + platform::kPathSeparatorText + name; }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

inline bool FileExists(const std::string& path) { return std::filesystem::exists(path); }

inline std::string ReadFile(const std::string& path) {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) return "<missing>";
    std::string text;
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) text.append(buffer, n);
    std::fclose(f);
    return text;
}

inline void WriteFile(const std::string& path, const std::string& bytes) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr) << path;
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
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
