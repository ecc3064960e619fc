/*
 * Gives each end-to-end test a world of its own and finds the server processes that belong to it.
 * SetUp puts the sandbox's registry root and endpoint folder into the environment, registers the
 * server there, writes a sample instrument folder and resets the simulated camera. The registry
 * root then doubles as the mark by which a scan of /proc tells this test's servers from others.
 * TearDown shuts the library down and uses that scan to check that no server outlives the test.
 */
#include "e2e_support.h"

#include <dirent.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <thread>

#include "instrument/folder.h"
#include "vkmcd64d_acquisition.h"
#include "vkmcd_sim.h"
#include "vkzantrel.h"

namespace e2e {
namespace {

using Clock = std::chrono::steady_clock;

// readlink adds no terminator, so the string is built from the returned length. A link that cannot
// be read gives an empty string, which matches no server path.
std::string ReadLink(const std::string& path) {
    char target[PATH_MAX];
    const ssize_t length = readlink(path.c_str(), target, sizeof target - 1);
    if (length <= 0) return std::string();
    return std::string(target, static_cast<size_t>(length));
}

// The exe links in /proc hold resolved paths, so the server path must be resolved too before the
// two are compared. A path that does not resolve is returned as given.
std::string RealPath(const std::string& path) {
    char resolved[PATH_MAX];
    return realpath(path.c_str(), resolved) != nullptr ? std::string(resolved) : path;
}

}  // namespace

std::string ServerDir() { return ZANTREL_E2E_SERVER32_DIR; }
std::string ClientProgram() { return ZANTREL_E2E_CLIENT; }

ProgramRun Merged(const std::string& program, const std::vector<std::string>& arguments) {
    ProgramRun run;
    run.path = program;
    run.arguments = arguments;
    run.merge_output = true;
    return run;
}

std::vector<pid_t> ServerProcesses(const std::string& registry_root) {
    std::vector<pid_t> found;
    const std::string server = RealPath(ServerDir() + "/IFZantrel");
    const std::string marker = "ZWIN_REGISTRY_ROOT=" + registry_root;
    DIR* proc = opendir("/proc");
    if (proc == nullptr) return found;
    while (dirent* entry = readdir(proc)) {
        char* end = nullptr;
        const long pid = std::strtol(entry->d_name, &end, 10);
        // Only names that are numbers throughout are processes; entries such as "self" or
        // "meminfo" are passed over.
        if (end == entry->d_name || *end != '\0') continue;
        const std::string folder = std::string("/proc/") + entry->d_name;
        if (ReadLink(folder + "/exe") != server) continue;
        const std::string environment = ReadFile(folder + "/environ");
        std::istringstream entries(environment);
        std::string item;
        bool ours = false;
        while (std::getline(entries, item, '\0')) ours = ours || item == marker;
        if (!ours) continue;
        // A zombie is gone as far as the tests are concerned.
        const std::string stat = ReadFile(folder + "/stat");
        // The state letter follows the command name, which stands in parentheses and may itself
        // hold spaces or a ")". Searching from the end copes with that: in "41 (a) b) Z 1" the
        // last ")" is followed by a space and then Z.
        const size_t close_paren = stat.rfind(')');
        if (close_paren != std::string::npos && close_paren + 2 < stat.size() && stat[close_paren + 2] == 'Z') continue;
        found.push_back(static_cast<pid_t>(pid));
    }
    closedir(proc);
    return found;
}

bool WaitForNoServer(const std::string& registry_root, int timeout_ms) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    // The scan comes before the deadline check, so even a timeout of 0 looks once.
    while (!ServerProcesses(registry_root).empty()) {
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

bool ProcessAlive(pid_t pid) {
    const std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
    if (stat.empty()) return false;
    const size_t close_paren = stat.rfind(')');
    return !(close_paren != std::string::npos && close_paren + 2 < stat.size() && stat[close_paren + 2] == 'Z');
}

long ResidentKiB(pid_t pid) {
    std::istringstream statm(ReadFile("/proc/" + std::to_string(pid) + "/statm"));
    long size = 0, resident = 0;
    if (!(statm >> size >> resident)) return 0;
    // statm counts pages: with pages of 4096 bytes, 300 resident pages give 300 * 4 = 1200 KiB.
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

std::vector<int32_t> Frame(instrument::Source source, double temperature_celsius, bool noise, uint32_t seed) {
    std::vector<int32_t> pixels(instrument::kDetectorPixels);
    instrument::RenderSettings settings;
    settings.read_noise = noise;
    settings.shot_noise = noise;
    instrument::RenderFrame(instrument::InstrumentModel(), instrument::TemperatureModel(), source, temperature_celsius,
                            settings, seed, pixels.data());
    return pixels;
}

std::vector<unsigned char> EepromImage(const float (&temperature)[7], const float (&constants)[24]) {
    // The temperatures fill bytes 8 to 35 and the constants 48 to 143; the gap from 36 to 47 keeps
    // 0xFF.
    std::vector<unsigned char> bytes(144, 0xFF);
    auto put = [&](size_t address, float value) {
        uint32_t bits = 0;
        std::memcpy(&bits, &value, sizeof bits);
        // Shifting fixes the byte order whatever the host's: 35.0f has the bits 0x420C0000 and is
        // stored as 00 00 0C 42.
        for (int i = 0; i < 4; ++i)
            bytes[address + static_cast<size_t>(i)] = static_cast<unsigned char>(bits >> (8 * i));
    };
    put(0, 35.0f);
    put(4, 56.0f);
    for (size_t i = 0; i < 7; ++i) put(8 + 4 * i, temperature[i]);
    for (size_t i = 0; i < 24; ++i) put(48 + 4 * i, constants[i]);
    return bytes;
}

void SessionTest::SetUp() {
    if (ServerDir().empty()) {
        GTEST_SKIP() << "ZANTREL_SERVER32_DIR is not set: the end-to-end tests need the native 32-bit "
                        "tree's server (configure with -DZANTREL_SERVER32_DIR=<linux32>/bin)";
    }
    ASSERT_TRUE(FileExists(ServerDir() + "/IFZantrel")) << "no server in " << ServerDir();
    ASSERT_FALSE(sandbox_.Path().empty());
    registry_ = sandbox_ / "registry";
    // Must be set before the server is registered or started, because a process takes its
    // environment at its start and ServerProcesses looks for this entry there.
    setenv("ZWIN_REGISTRY_ROOT", registry_.c_str(), 1);
    // Running servers are found through the endpoint folder: one per sandbox, so that tests
    // running side by side never reach each other's server.
    setenv("ZWIN_COM_ENDPOINT_DIR", (sandbox_ / "com").c_str(), 1);
    if (register_in_setup_) {
        ASSERT_TRUE(RegisterServer());
    }

    std::string error;
    ASSERT_TRUE(instrument::WriteSampleFolder(sandbox_ / "instrument", instrument::InstrumentConfiguration{},
                                              instrument::TemperatureModel{}, &error))
        << error;
    config_ = instrument::JoinPath(sandbox_ / "instrument", instrument::kConfigurationName);

    vksim_Reset();
    vksim_ResetAcquisition();
    ASSERT_EQ(vksim_SetEepromFile((sandbox_ / "eeprom.bin").c_str()), 0);
    vksim_SetTemperature(20.0);
}

void SessionTest::TearDown() {
    ZantrelShutdown();
    // The root is still empty when SetUp skipped or stopped early, and then there is no server to
    // wait for.
    if (!registry_.empty()) {
        EXPECT_TRUE(WaitForNoServer(registry_, 5000)) << "a server of this test still runs";
    }
}

bool SessionTest::RegisterServer() {
    const ProgramResult result = RunProgram(Merged(ServerDir() + "/IFZantrel", {"/RegServer"}));
    EXPECT_EQ(result.exit_code, 0) << result.out;
    return result.exit_code == 0;
}

std::string SessionTest::InstrumentFile(const std::string& name) const {
    return instrument::JoinPath(instrument::JoinPath(sandbox_ / "instrument", instrument::kInstrumentFolderName), name);
}

int SessionTest::Init(int* count, int width, int height) {
    int local = 0;
    return ZantrelInit(width, height, config_.c_str(), count != nullptr ? count : &local);
}

}  // namespace e2e
