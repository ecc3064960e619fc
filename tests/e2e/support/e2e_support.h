// Support for the end-to-end tests: a sandbox per test (its own registry with the real
// 32-bit server registered, its own instrument folder and EEPROM file), child processes,
// the server processes of a sandbox, their resident memory, and frames of the simulated
// instrument.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "instrument/model.h"

namespace e2e {

// bin folder of the native 32-bit tree ("" when the build was not given one).
std::string ServerDir();
// The helper client program of these tests.
std::string ClientProgram();

// A fresh folder below the system's temporary folder, removed with everything in it.
class TempFolder {
public:
    TempFolder();
    ~TempFolder();
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;
    const std::string& Path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

struct ProgramResult {
    int exit_code = -1;  // -1: not started, killed or timed out
    std::string output;  // standard output and standard error together
};

// Runs a program without a shell, with extra environment entries ("NAME=value"), in folder
// (this process's current folder when empty), and waits at most timeout_ms for it.
ProgramResult RunProgram(const std::string& program, const std::vector<std::string>& arguments,
                         const std::vector<std::string>& environment = {}, int timeout_ms = 20000,
                         const std::string& folder = std::string());

// A child process whose standard output can be read line by line, and whose standard input
// takes lines when with_input is set (else it reads /dev/null).
class Child {
public:
    Child(const std::string& program, const std::vector<std::string>& arguments, bool with_input = false,
          const std::vector<std::string>& environment = {});
    ~Child();  // kills the child if it still runs
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    pid_t Pid() const { return pid_; }
    // The next line of standard output without its line feed; false at its end or after
    // timeout_ms.
    bool ReadLine(std::string* line, int timeout_ms);
    // Writes one line (a line feed is added) to its standard input.
    bool Send(const std::string& line);
    // Closes its standard input.
    void EndInput();
    void Kill();

private:
    pid_t pid_ = -1;
    int output_ = -1;
    int input_ = -1;
    std::string pending_;
};

// Server processes (IFZantrel from ServerDir()) that run with this registry root.
std::vector<pid_t> ServerProcesses(const std::string& registry_root);
// Waits until no such process is left; false after timeout_ms.
bool WaitForNoServer(const std::string& registry_root, int timeout_ms);
bool ProcessAlive(pid_t pid);
// Resident memory of a process in KiB (0 when it is gone).
long ResidentKiB(pid_t pid);

std::string ReadFile(const std::string& path);
bool WriteFile(const std::string& path, const std::string& content);
bool FileExists(const std::string& path);

// A frame of the simulated instrument as the camera renders it.
std::vector<int32_t> Frame(instrument::Source source, double temperature_celsius, bool noise = true,
                           uint32_t seed = 1);

// The EEPROM bytes of a calibration copy: the two markers, the seven temperature values and
// the 24 constants, each a float stored least significant byte first.
std::vector<unsigned char> EepromImage(const float (&temperature)[7], const float (&constants)[24]);

// Every test of this group: a sandbox with the server registered in its own registry
// (ZWIN_REGISTRY_ROOT) and its own endpoint folder (ZWIN_COM_ENDPOINT_DIR), the sample instrument folder, the camera stand-in reset with its
// EEPROM in a file of the sandbox and the instrument at its calibration temperature.  The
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

    TempFolder sandbox_;
    std::string registry_;
    std::string config_;
    bool register_in_setup_ = true;
};

}  // namespace e2e
