// Support for the end-to-end tests: a sandbox per test (its own registry with the real
// 32-bit server registered, its own instrument folder and EEPROM file), the server
// processes of a sandbox, their resident memory, and frames of the simulated instrument.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "instrument/model.h"
#include "test_support/files.h"
#include "test_support/process.h"
#include "test_support/temp_folder.h"

namespace e2e {

// bin folder of the native 32-bit tree ("" when the build was not given one).
std::string ServerDir();
// The helper client program of these tests.
std::string ClientProgram();

using test_support::Child;
using test_support::FileExists;
using test_support::ProgramResult;
using test_support::ProgramRun;
using test_support::ReadFile;
using test_support::RunProgram;
using test_support::TempFolder;
using test_support::WriteFile;

// A run of `program` with its standard output and error together, as a user sees them.
ProgramRun Merged(const std::string& program, const std::vector<std::string>& arguments);

// Server processes (IFZantrel from ServerDir()) that run with this registry root.
std::vector<pid_t> ServerProcesses(const std::string& registry_root);
// Waits until no such process is left; false after timeout_ms.
bool WaitForNoServer(const std::string& registry_root, int timeout_ms);
bool ProcessAlive(pid_t pid);
// Resident memory of a process in KiB (0 when it is gone).
long ResidentKiB(pid_t pid);

// A frame of the simulated instrument as the camera renders it.
std::vector<int32_t> Frame(instrument::Source source, double temperature_celsius, bool noise = true, uint32_t seed = 1);

// The EEPROM bytes of a calibration copy: the two markers, the seven temperature values and
// the 24 constants, each a float stored least significant byte first.
std::vector<unsigned char> EepromImage(const float (&temperature)[7], const float (&constants)[24]);

// Every test of this group: a sandbox with the server registered in its own registry
// (ZWIN_REGISTRY_ROOT) and its own endpoint folder (ZWIN_COM_ENDPOINT_DIR), the sample instrument folder, the camera
// stand-in reset with its EEPROM in a file of the sandbox and the instrument at its calibration temperature.  The
// library is shut down after each test.  Skips when no 32-bit server tree was given.
class SessionTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Registers the server in this sandbox's registry; false with the output on failure.
    bool RegisterServer();

    std::string Config() const { return config_; }
    std::string InstrumentFile(const std::string& name) const;
    const std::string& RegistryRoot() const { return registry_; }
    const TempFolder& Sandbox() const { return sandbox_; }

    // Initialises the library for 1024 x 1024 with the sample configuration.
    int Init(int* count = nullptr, int width = 1024, int height = 1024);

    TempFolder sandbox_{"zantrel-e2e"};
    std::string registry_;
    std::string config_;
    bool register_in_setup_ = true;
};

}  // namespace e2e
