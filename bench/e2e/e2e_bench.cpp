// End-to-end speed and memory of the SDK against the real 32-bit server, with the parts of
// one spectrum measured separately in the same run:
//   baseline         4 MiB written to another process over a socket pair, 1-byte answer
//   image prep       the working copy of a camera image that is padded (none for 1024 x 1024)
//   element stores   1,048,576 SafeArrayPutElement calls filling the image array
//   engine           order extraction + spectrum generation, called in-process
//   copy-out         the spectrum records and four values back into the caller's buffers
//   marshaling       the rest of ZantrelGenerateSpectrum end to end
// then ZantrelCalibrate end to end, and the resident memory of client and server over many
// spectra in a row.  Plain harness, not a test:
//   zantrel_e2e_bench [--calls N] [--all-cores] [--server-dir <bin folder of the 32-bit tree>]
// The server is registered in a registry of the benchmark's own (ZWIN_REGISTRY_ROOT).
#include <fcntl.h>
#include <ftw.h>
#include <sched.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "engine_part.h"
#include "IFZantrel.h"
#include "instrument/folder.h"
#include "instrument/model.h"
#include "platform/win32.h"
#include "vkmcd_sim.h"
#include "vkzantrel.h"

extern char** environ;

namespace {

constexpr size_t kPixels = 1024 * 1024;
constexpr size_t kImageBytes = kPixels * 4;

using Clock = std::chrono::steady_clock;

double Since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// The fastest of repeats x rounds single runs.  On a shared machine any run may have waited
// for its core; the fastest one of each part is the cost of that part, and the parts of
// one call add up.
template <typename F>
double BestMilliseconds(F&& f, int repeats, int rounds = 3) {
    double best = 1e300;
    for (int i = 0; i < repeats * rounds; ++i) {
        const auto start = Clock::now();
        f();
        best = std::min(best, Since(start));
    }
    return best;
}

bool WriteAll(int fd, const char* data, size_t size) {
    while (size > 0) {
        const ssize_t n = write(fd, data, size);
        if (n <= 0) return false;
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

bool ReadAll(int fd, char* data, size_t size) {
    while (size > 0) {
        const ssize_t n = read(fd, data, size);
        if (n <= 0) return false;
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// 4 MiB to a child process and a 1-byte answer back, per round trip.
double BaselineMilliseconds(int repeats) {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return 0;
    const pid_t child = fork();
    if (child == 0) {
        close(fds[0]);
        std::vector<char> buffer(kImageBytes);
        while (ReadAll(fds[1], buffer.data(), buffer.size())) {
            const char answer = 1;
            if (!WriteAll(fds[1], &answer, 1)) break;
        }
        _exit(0);
    }
    close(fds[1]);
    std::vector<char> image(kImageBytes, 3);
    const double ms = BestMilliseconds(
        [&] {
            char answer = 0;
            WriteAll(fds[0], image.data(), image.size());
            ReadAll(fds[0], &answer, 1);
        },
        repeats);
    close(fds[0]);
    waitpid(child, nullptr, 0);
    return ms;
}

int RemoveEntry(const char* path, const struct stat*, int, struct FTW*) { return remove(path); }

int Run(const std::string& program, const std::vector<std::string>& arguments) {
    std::vector<std::string> words{program};
    words.insert(words.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(&w[0]);
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    const int failed = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (failed != 0) return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Runs program and returns its standard output ("" when it failed).
std::string Output(const std::string& program, const std::vector<std::string>& arguments) {
    int fds[2];
    if (pipe(fds) != 0) return std::string();
    std::vector<std::string> words{program};
    words.insert(words.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(&w[0]);
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    pid_t pid = -1;
    const int failed = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    std::string text;
    char buffer[256];
    ssize_t n = 0;
    while (failed == 0 && (n = read(fds[0], buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<size_t>(n));
    close(fds[0]);
    int status = 0;
    if (failed == 0) waitpid(pid, &status, 0);
    return failed == 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0 ? text : std::string();
}

std::string ReadText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

long ResidentKiB(pid_t pid) {
    std::istringstream statm(ReadText("/proc/" + std::to_string(pid) + "/statm"));
    long size = 0, resident = 0;
    statm >> size >> resident;
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// The server process started for this benchmark's registry.
pid_t ServerProcess(const std::string& registry) {
    const std::string marker = "ZWIN_REGISTRY_ROOT=" + registry;
    DIR* proc = opendir("/proc");
    pid_t found = -1;
    while (proc != nullptr) {
        dirent* entry = readdir(proc);
        if (entry == nullptr) break;
        const std::string environment = ReadText(std::string("/proc/") + entry->d_name + "/environ");
        const std::string cmdline = ReadText(std::string("/proc/") + entry->d_name + "/cmdline");
        if (cmdline.find("IFZantrel") == std::string::npos) continue;
        std::istringstream items(environment);
        std::string item;
        while (std::getline(items, item, '\0')) {
            if (item == marker) found = static_cast<pid_t>(std::atoi(entry->d_name));
        }
    }
    if (proc != nullptr) closedir(proc);
    return found;
}

}  // namespace

int main(int argc, char** argv) {
    int calls = 10000;
    bool one_core = true;
    std::string server_dir = ZANTREL_BENCH_SERVER32_DIR;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--calls") == 0 && i + 1 < argc) {
            calls = std::atoi(argv[++i]);
        } else if (std::strcmp(argv[i], "--all-cores") == 0) {
            one_core = false;
        } else if (std::strcmp(argv[i], "--server-dir") == 0 && i + 1 < argc) {
            server_dir = argv[++i];
        } else {
            std::fprintf(stderr, "usage: zantrel_e2e_bench [--calls N] [--all-cores] [--server-dir <32-bit bin>]\n");
            return 2;
        }
    }
    if (server_dir.empty()) {
        std::fprintf(stderr, "zantrel_e2e_bench: configure with -DZANTREL_SERVER32_DIR=<linux32 tree>/bin"
                             " or give --server-dir\n");
        return 1;
    }
    if (one_core) {
        // Client and server (which inherits the mask) share one core.
        cpu_set_t set;
        CPU_ZERO(&set);
        CPU_SET(sched_getcpu() >= 0 ? sched_getcpu() : 0, &set);
        sched_setaffinity(0, sizeof set, &set);
    }

    char folder_pattern[] = "/tmp/zantrel-e2e-bench-XXXXXX";
    if (mkdtemp(folder_pattern) == nullptr) return 1;
    const std::string folder = folder_pattern;
    const std::string registry = folder + "/registry";
    setenv("ZWIN_REGISTRY_ROOT", registry.c_str(), 1);
    setenv("ZWIN_COM_ENDPOINT_DIR", (folder + "/com").c_str(), 1);
    if (Run(server_dir + "/IFZantrel", {"/RegServer"}) != 0) {
        std::fprintf(stderr, "zantrel_e2e_bench: IFZantrel /RegServer failed\n");
        return 1;
    }
    std::string error;
    if (!instrument::WriteSampleFolder(folder + "/instrument", {}, {}, &error)) return 1;
    const std::string config = folder + "/instrument/" + instrument::kConfigurationName;
    vksim_SetEepromFile((folder + "/eeprom.bin").c_str());

    std::vector<int32_t> star(kPixels), lamp(kPixels);
    instrument::RenderFrame(instrument::Source::kStar, 20.0, 1.0, 1, star.data());
    instrument::RenderFrame(instrument::Source::kLamp, 20.0, 1.0, 2, lamp.data());

    std::printf("Zantrel SDK end to end (%s)\n\n", one_core ? "client and server on one core" : "all cores");
    const double baseline = BaselineMilliseconds(50);

    // The parts, measured on their own.
    std::vector<int32_t> working(kPixels);
    // A working copy is made only when a camera image is padded; a 1024 x 1024 image goes
    // into the array as it is.  Its cost is shown for reference.
    const double prep = 0.0;
    const double working_copy = BestMilliseconds(
        [&] {
            std::unique_ptr<int32_t[]> buffer(new int32_t[kPixels]);
            std::memcpy(buffer.get(), star.data(), kImageBytes);
            working[0] = buffer[kPixels / 2];
        },
        20);
    const double stores = BestMilliseconds(
        [&] {
            SAFEARRAY* array = SafeArrayCreateVector(VT_I4, 0, kPixels);
            for (LONG i = 0; i < static_cast<LONG>(kPixels); ++i) SafeArrayPutElement(array, &i, &star[static_cast<size_t>(i)]);
            SafeArrayDestroy(array);
        },
        10);
    const double mapped_copy = BestMilliseconds(
        [&] {
            SAFEARRAY* array = SafeArrayCreateVector(VT_I4, 0, kPixels);
            void* data = nullptr;
            SafeArrayAccessData(array, &data);
            std::memcpy(data, star.data(), kImageBytes);
            SafeArrayUnaccessData(array);
            SafeArrayDestroy(array);
        },
        20);
    const EngineTimes engine64 = MeasureEngine(config, star, lamp, 20);
    // The engine in the server's bitness, from the 32-bit tree's probe when it is there.
    EngineTimes engine = engine64;
    bool engine_is_32 = false;
    {
        std::istringstream probe(Output(server_dir + "/zantrel_e2e_engine_probe", {config}));
        EngineTimes measured;
        if (probe >> measured.extract_ms >> measured.generate_ms >> measured.calibrate_ms) {
            engine = measured;
            engine_is_32 = true;
        }
    }
    // The record information of one call: looked up once for each of its two arrays.
    const double record_info = BestMilliseconds(
        [&] {
            for (int k = 0; k < 2; ++k) {
                IRecordInfo* info = nullptr;
                GetRecordInfoFromGuids(LIBID_IFZantrelLib, kIFZantrelLibMajor, kIFZantrelLibMinor,
                                       kIFZantrelLibLocale, GUID_SpectrumEntry, &info);
                if (info != nullptr) info->Release();
            }
        },
        20);
    // The record arrays of one call: two of SpectrumEntry (record information looked up for
    // each, as the call does) and the values array.
    const double record_arrays = BestMilliseconds(
        [&] {
            for (int k = 0; k < 2; ++k) {
                IRecordInfo* info = nullptr;
                GetRecordInfoFromGuids(LIBID_IFZantrelLib, kIFZantrelLibMajor, kIFZantrelLibMinor,
                                       kIFZantrelLibLocale, GUID_SpectrumEntry, &info);
                SAFEARRAY* array = info != nullptr ? SafeArrayCreateVectorEx(VT_RECORD, 0, 20480, info) : nullptr;
                if (info != nullptr) info->Release();
                if (array != nullptr) SafeArrayDestroy(array);
            }
            SafeArrayDestroy(SafeArrayCreateVector(VT_R8, 0, 16));
        },
        20);

    // The server that COM starts here inherits this program's standard output; its call trace
    // (three lines a call) would bury the figures, so it is started with /dev/null instead.
    std::fflush(stdout);
    const int console = dup(1);
    const int null_output = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (console >= 0 && null_output >= 0) dup2(null_output, 1);
    int count = 0;
    const auto init_start = Clock::now();
    const int init = ZantrelInit(1024, 1024, config.c_str(), &count);
    const double init_ms = Since(init_start);
    if (console >= 0) {
        dup2(console, 1);
        close(console);
    }
    if (null_output >= 0) close(null_output);
    if (init != ZANTREL_SUCCESS || count <= 0) {
        std::fprintf(stderr, "zantrel_e2e_bench: ZantrelInit answered %d\n", init);
        return 1;
    }
    std::vector<int> spectrum(static_cast<size_t>(count) * 3), copy_target(spectrum.size());
    int points = 0;
    double values[4];
    const double copy_out = BestMilliseconds(
        [&] { std::memcpy(copy_target.data(), spectrum.data(), spectrum.size() * sizeof(int)); }, 100);

    for (int i = 0; i < 5; ++i) ZantrelGenerateSpectrum(star.data(), spectrum.data(), &points, values);
    const double generate = BestMilliseconds([&] { ZantrelGenerateSpectrum(star.data(), spectrum.data(), &points, values); }, 30);
    std::vector<int> entries(280);
    int minimum = 0, lines = 0;
    const double calibrate =
        BestMilliseconds([&] { ZantrelCalibrate("", &minimum, lamp.data(), entries.data(), &lines); }, 3);

    const double engine_ms = engine.extract_ms + engine.generate_ms;
    const double outside = generate - engine_ms;
    const double marshaling = generate - prep - stores - record_arrays - engine_ms - copy_out;
    std::printf("%-44s %9.2f ms\n", "baseline: 4 MiB to a process, 1-byte answer", baseline);
    std::printf("%-44s %9.2f ms\n", "ZantrelInit (server start included)", init_ms);
    std::printf("\nZantrelGenerateSpectrum, one 1024 x 1024 frame (%d records)\n", count);
    std::printf("  %-42s %9.2f ms   (a padding working copy: %.2f ms)\n", "image preparation (1024 x 1024)", prep,
                working_copy);
    std::printf("  %-42s %9.2f ms   (mapped copy instead: %.2f ms)\n", "element stores (SafeArrayPutElement)", stores,
                mapped_copy);
    std::printf("  %-42s %9.2f ms   (of which the record information: %.2f ms)\n",
                "record arrays (record info, create)", record_arrays, record_info);
    std::printf("  %-42s %9.2f ms\n", "marshaling (the rest of the call)", marshaling);
    std::printf("  %-42s %9.2f ms   (extraction %.2f, spectrum %.2f)\n",
                engine_is_32 ? "engine, in-process, 32-bit as in the server" : "engine, in-process, 64-bit",
                engine_ms, engine.extract_ms, engine.generate_ms);
    if (engine_is_32) {
        std::printf("  %-42s %9.2f ms\n", "  (the same engine built 64-bit)", engine64.extract_ms + engine64.generate_ms);
    }
    std::printf("  %-42s %9.2f ms\n", "copy-out", copy_out);
    std::printf("  %-42s %9.2f ms   = %.0f spectra per second\n", "end to end", generate, 1000.0 / generate);
    std::printf("  %-42s %9.2f ms   = %.2f x baseline (target <= 5)\n", "outside the engine", outside,
                outside / baseline);
    std::printf("  %-42s %9.2f ms   = %.2f x baseline\n", "outside the engine, with a mapped copy",
                outside - stores + mapped_copy, (outside - stores + mapped_copy) / baseline);
    std::printf("\nZantrelCalibrate, one lamp frame\n");
    std::printf("  %-42s %9.2f ms\n", engine_is_32 ? "engine, in-process, 32-bit" : "engine, in-process, 64-bit",
                engine.calibrate_ms);
    std::printf("  %-42s %9.2f ms   (outside the engine %.2f ms = %.2f x baseline)\n", "end to end", calibrate,
                calibrate - engine.calibrate_ms, (calibrate - engine.calibrate_ms) / baseline);

    // Memory over many calls.
    const pid_t server = ServerProcess(registry);
    const long client_before = ResidentKiB(getpid());
    const long server_before = server > 0 ? ResidentKiB(server) : 0;
    const auto memory_start = Clock::now();
    int failures = 0;
    for (int i = 0; i < calls; ++i) {
        failures += ZantrelGenerateSpectrum(star.data(), spectrum.data(), &points, values) != ZANTREL_SUCCESS;
    }
    const double memory_ms = Since(memory_start);
    const long client_after = ResidentKiB(getpid());
    const long server_after = server > 0 ? ResidentKiB(server) : 0;
    std::printf("\n%d spectra in a row: %.1f s (%.0f spectra per second), %d failed\n", calls, memory_ms / 1000.0,
                calls * 1000.0 / memory_ms, failures);
    std::printf("  client resident %ld KiB -> %ld KiB (%+ld KiB)\n", client_before, client_after,
                client_after - client_before);
    std::printf("  server resident %ld KiB -> %ld KiB (%+ld KiB)\n", server_before, server_after,
                server_after - server_before);

    ZantrelShutdown();
    nftw(folder.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
    return failures == 0 ? 0 : 1;
}
