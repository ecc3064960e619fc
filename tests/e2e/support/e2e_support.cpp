#include "e2e_support.h"

#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "instrument/folder.h"
#include "vkmcd64d_acquisition.h"
#include "vkmcd_sim.h"
#include "vkzantrel.h"

extern char** environ;

namespace e2e {
namespace {

using Clock = std::chrono::steady_clock;

int MillisecondsLeft(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

// environ with the extra "NAME=value" entries replacing or adding to it.
std::vector<std::string> Environment(const std::vector<std::string>& extra) {
    std::vector<std::string> result;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string text = *entry;
        const std::string name = text.substr(0, text.find('='));
        bool replaced = false;
        for (const std::string& e : extra) replaced = replaced || e.compare(0, name.size() + 1, name + "=") == 0;
        if (!replaced) result.push_back(text);
    }
    result.insert(result.end(), extra.begin(), extra.end());
    return result;
}

std::vector<char*> Pointers(std::vector<std::string>& words) {
    std::vector<char*> pointers;
    for (std::string& w : words) pointers.push_back(&w[0]);
    pointers.push_back(nullptr);
    return pointers;
}

// Starts program with its standard output and error on a pipe; returns the pid or -1.
// With input given, the child's standard input is a pipe whose writing end *input receives.
pid_t Spawn(const std::string& program, const std::vector<std::string>& arguments,
            const std::vector<std::string>& extra_environment, int* output, const std::string& folder = std::string(),
            int* input = nullptr) {
    int pipe_fds[2];
    if (pipe2(pipe_fds, O_CLOEXEC) != 0) return -1;
    int input_fds[2] = {-1, -1};
    if (input != nullptr && pipe2(input_fds, O_CLOEXEC) != 0) {
        close(pipe_fds[0]);
        close(pipe_fds[1]);
        return -1;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 2);
    if (input != nullptr) {
        posix_spawn_file_actions_adddup2(&actions, input_fds[0], 0);
    } else {
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    }
    if (!folder.empty()) posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
    std::vector<std::string> argv_words{program};
    argv_words.insert(argv_words.end(), arguments.begin(), arguments.end());
    std::vector<std::string> env_words = Environment(extra_environment);
    std::vector<char*> argv = Pointers(argv_words);
    std::vector<char*> envp = Pointers(env_words);
    pid_t pid = -1;
    const int failed = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    close(pipe_fds[1]);
    if (input != nullptr) close(input_fds[0]);
    if (failed != 0) {
        close(pipe_fds[0]);
        if (input != nullptr) close(input_fds[1]);
        return -1;
    }
    *output = pipe_fds[0];
    if (input != nullptr) *input = input_fds[1];
    return pid;
}

int RemoveEntry(const char* path, const struct stat*, int, struct FTW*) { return remove(path); }

std::string ReadLink(const std::string& path) {
    char target[PATH_MAX];
    const ssize_t length = readlink(path.c_str(), target, sizeof target - 1);
    if (length <= 0) return std::string();
    return std::string(target, static_cast<size_t>(length));
}

std::string RealPath(const std::string& path) {
    char resolved[PATH_MAX];
    return realpath(path.c_str(), resolved) != nullptr ? std::string(resolved) : path;
}

}  // namespace

std::string ServerDir() { return ZANTREL_E2E_SERVER32_DIR; }
std::string ClientProgram() { return ZANTREL_E2E_CLIENT; }

TempFolder::TempFolder() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/zantrel-e2e-XXXXXX";
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (mkdtemp(buffer.data()) != nullptr) path_ = buffer.data();
}

TempFolder::~TempFolder() {
    if (!path_.empty()) nftw(path_.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
}

ProgramResult RunProgram(const std::string& program, const std::vector<std::string>& arguments,
                         const std::vector<std::string>& environment, int timeout_ms, const std::string& folder) {
    ProgramResult result;
    int output = -1;
    const pid_t pid = Spawn(program, arguments, environment, &output, folder);
    if (pid < 0) return result;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    char buffer[4096];
    bool timed_out = false;
    for (;;) {
        pollfd fd{output, POLLIN, 0};
        const int ready = poll(&fd, 1, MillisecondsLeft(deadline));
        if (ready == 0) {
            timed_out = true;
            break;
        }
        if (ready < 0) continue;
        const ssize_t n = read(output, buffer, sizeof buffer);
        if (n <= 0) break;
        result.output.append(buffer, static_cast<size_t>(n));
    }
    close(output);
    if (timed_out) kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    result.exit_code = !timed_out && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

Child::Child(const std::string& program, const std::vector<std::string>& arguments, bool with_input,
             const std::vector<std::string>& environment) {
    // A child that ended must fail a Send, not end this process.
    if (with_input) signal(SIGPIPE, SIG_IGN);
    pid_ = Spawn(program, arguments, environment, &output_, std::string(), with_input ? &input_ : nullptr);
}

Child::~Child() {
    EndInput();
    Kill();
    if (output_ >= 0) close(output_);
}

bool Child::Send(const std::string& line) {
    if (input_ < 0) return false;
    const std::string whole = line + "\n";
    return write(input_, whole.data(), whole.size()) == static_cast<ssize_t>(whole.size());
}

void Child::EndInput() {
    if (input_ >= 0) close(input_);
    input_ = -1;
}

void Child::Kill() {
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
}

bool Child::ReadLine(std::string* line, int timeout_ms) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        const size_t end = pending_.find('\n');
        if (end != std::string::npos) {
            *line = pending_.substr(0, end);
            pending_.erase(0, end + 1);
            return true;
        }
        if (output_ < 0) return false;
        pollfd fd{output_, POLLIN, 0};
        if (poll(&fd, 1, MillisecondsLeft(deadline)) <= 0) return false;
        char buffer[1024];
        const ssize_t n = read(output_, buffer, sizeof buffer);
        if (n <= 0) return false;
        pending_.append(buffer, static_cast<size_t>(n));
    }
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
        const size_t close_paren = stat.rfind(')');
        if (close_paren != std::string::npos && close_paren + 2 < stat.size() && stat[close_paren + 2] == 'Z') continue;
        found.push_back(static_cast<pid_t>(pid));
    }
    closedir(proc);
    return found;
}

bool WaitForNoServer(const std::string& registry_root, int timeout_ms) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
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
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

bool WriteFile(const std::string& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    return static_cast<bool>(out);
}

bool FileExists(const std::string& path) {
    struct stat info {};
    return stat(path.c_str(), &info) == 0;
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
    std::vector<unsigned char> bytes(144, 0xFF);
    auto put = [&](size_t address, float value) {
        uint32_t bits = 0;
        std::memcpy(&bits, &value, sizeof bits);
        for (int i = 0; i < 4; ++i) bytes[address + static_cast<size_t>(i)] = static_cast<unsigned char>(bits >> (8 * i));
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
    if (!registry_.empty()) {
        EXPECT_TRUE(WaitForNoServer(registry_, 5000)) << "a server of this test still runs";
    }
}

bool SessionTest::RegisterServer() {
    const ProgramResult result = RunProgram(ServerDir() + "/IFZantrel", {"/RegServer"});
    EXPECT_EQ(result.exit_code, 0) << result.output;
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
