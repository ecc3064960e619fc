// End-to-end speed and memory of the SDK against the real 32-bit server, with the parts of
// one spectrum measured separately in the same run (each part's fastest run and median):
//   baseline         4 MiB written to another process over a socket pair with the COM
//                    layer's socket buffer sizes, 1-byte answer
//   image prep       the working copy of a camera image that is padded (none for 1024 x 1024)
//   element stores   1,048,576 SafeArrayPutElement calls filling the image array
//   record arrays    the record information and the record arrays of one call
//   marshaling       the call's two COM calls with the same arrays against a 32-bit server
//                    whose methods only copy (the COM benchmark's server program)
//   engine           order extraction + spectrum generation, called in-process, in the
//                    server's bitness and, for comparison, 64-bit
//   copy-out         the spectrum records and four values back into the caller's buffers
// then ZantrelCalibrate with its parts, a 1000 x 1000 camera against a 1024 x 1024 one, 2,000
// spectra in a row, 1 thread against 8, the Python module against the C call, and the
// resident memory of client and server over many spectra in a row.  Every target is printed
// with "met" or "missed".  Plain harness, not a test:
//   zantrel_e2e_bench [--calls N] [--all-cores] [--server-dir <bin folder of the 32-bit tree>]
// The server is registered in a registry of the benchmark's own (ZWIN_REGISTRY_ROOT).
#include <fcntl.h>
#include <ftw.h>
#include <sched.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "engine_part.h"
#include "IFZantrel.h"
#include "instrument/folder.h"
#include "instrument/model.h"
#include "platform/win32.h"
#include "vkmcd_sim.h"
#include "vkzantrel.h"

namespace {

constexpr size_t kPixels = bench::kImagePixels;
using bench::kImageBytes;

using Clock = std::chrono::steady_clock;

double Since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

using bench::Timing;

// The fastest and the median of repeats x 3 single runs.
template <typename F>
Timing Measure(F&& f, int repeats) {
    return bench::Measure(3 * repeats, f);
}

void Line(const char* what, Timing t, const std::string& note = std::string()) {
    std::printf("  %-44s %8.2f ms (median %8.2f)%s%s\n", what, t.best, t.median, note.empty() ? "" : "   ",
                note.c_str());
}

const char* Verdict(bool met) { return met ? "met" : "missed"; }

// 4 MiB to another process and a 1-byte answer back, per round trip.
Timing BaselineMilliseconds(int repeats) {
    bench::SocketPeer peer(kImageBytes);
    const std::vector<char> image(kImageBytes, 3);
    return Measure([&] { peer.RoundTrip(image.data()); }, repeats);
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

// Minor page faults of a process so far (field 10 of /proc/<pid>/stat).
long MinorFaults(pid_t pid) {
    const std::string stat = ReadText("/proc/" + std::to_string(pid) + "/stat");
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream fields(stat.substr(close + 2));
    std::string field;
    for (int i = 3; i < 10 && fields >> field; ++i) {
    }
    long faults = 0;
    fields >> faults;
    return faults;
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

// What the machine itself gives 8 threads against 1, for reading the SDK's own figure: the
// throughput of threads that each run a dependent chain of arithmetic (compute), and of
// threads that each copy 4 MiB from one buffer of their own to another (memory, about what
// a spectrum moves per copy of its image).  A shared or virtual machine often scales far
// below 8 on the second.
struct MachineScaling {
    double compute = 0;
    double memory = 0;
};

template <typename Work>
double ThreadScaling(int threads, Work work) {
    auto throughput = [&](int n) {
        std::vector<std::thread> workers;
        const auto start = Clock::now();
        for (int t = 0; t < n; ++t) workers.emplace_back(work);
        for (std::thread& w : workers) w.join();
        return n / Since(start);
    };
    throughput(1);
    return throughput(threads) / throughput(1);
}

MachineScaling MeasureMachineScaling(int threads) {
    MachineScaling scaling;
    scaling.compute = ThreadScaling(threads, [] {
        double x = 1.0;
        for (int i = 0; i < 100000000; ++i) x = x * 1.0000001 + 1e-9;
        asm volatile("" : : "x"(x));
    });
    scaling.memory = ThreadScaling(threads, [] {
        std::vector<char> from(kImageBytes, 1), to(kImageBytes);
        for (int i = 0; i < 200; ++i) {
            std::memcpy(to.data(), from.data(), kImageBytes);
            asm volatile("" : : "r"(to.data()) : "memory");
        }
    });
    return scaling;
}

// ---- What the steps share ----------------------------------------------------------------

struct Options {
    int calls = 10000;
    bool one_core = true;
    std::string server_dir = ZANTREL_BENCH_SERVER32_DIR;
};

// The fastest run of all rounds, and the median of the rounds' medians.
Timing Merge(const std::vector<Timing>& rounds) {
    Timing all{1e300, 0};
    std::vector<double> medians;
    for (const Timing& t : rounds) {
        all.best = std::min(all.best, t.best);
        medians.push_back(t.median);
    }
    std::sort(medians.begin(), medians.end());
    all.median = medians[medians.size() / 2];
    return all;
}

// The servers that COM starts here inherit this program's standard output; their call
// trace would bury the figures, so they are started with /dev/null instead.
template <typename Start>
auto Quiet(Start&& start) {
    const int console = dup(1);
    const int null_output = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (console >= 0 && null_output >= 0) dup2(null_output, 1);
    auto result = start();
    if (console >= 0) {
        dup2(console, 1);
        close(console);
    }
    if (null_output >= 0) close(null_output);
    return result;
}

// The instrument, its frames, the session's buffers and the figures that later steps
// report beside their own.
struct Bench {
    Options options;
    cpu_set_t all_cores;
    std::string folder, registry, config;
    std::vector<int32_t> star = std::vector<int32_t>(kPixels), lamp = std::vector<int32_t>(kPixels);
    int count = 0;  // the session's element count
    std::vector<int> spectrum;
    int points = 0;
    double values[4] = {};

    std::vector<Timing> baseline_rounds;
    Timing prep{0, 0}, working_copy{}, stores{}, mapped_copy{}, record_arrays{}, copy_out{};
    Timing marshal_spectrum{}, marshal_calibrate{};
    bool marshal_measured = false;
    EngineTimes engine, engine64;
    bool engine_is_32 = false;
    double init_ms = 0;

    int Generate(const int32_t* image) { return ZantrelGenerateSpectrum(image, spectrum.data(), &points, values); }

    // The engine in the server's bitness, from the 32-bit tree's probe; the fastest runs of
    // every probe count.
    bool ProbeEngine(int repeats) {
        std::istringstream probe(
            Output(options.server_dir + "/zantrel_e2e_engine_probe", {config, std::to_string(repeats)}));
        EngineTimes measured;
        if (!(probe >> measured.extract_ms >> measured.generate_ms >> measured.calibrate_ms)) return false;
        engine.extract_ms = std::min(engine.extract_ms, measured.extract_ms);
        engine.generate_ms = std::min(engine.generate_ms, measured.generate_ms);
        engine.calibrate_ms = std::min(engine.calibrate_ms, measured.calibrate_ms);
        return true;
    }
};

bool ParseOptions(int argc, char** argv, Options* options) {
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--calls") == 0 && i + 1 < argc) {
            options->calls = std::atoi(argv[++i]);
        } else if (std::strcmp(argv[i], "--all-cores") == 0) {
            options->one_core = false;
        } else if (std::strcmp(argv[i], "--server-dir") == 0 && i + 1 < argc) {
            options->server_dir = argv[++i];
        } else {
            std::fprintf(stderr, "usage: zantrel_e2e_bench [--calls N] [--all-cores] [--server-dir <32-bit bin>]\n");
            return false;
        }
    }
    return true;
}

// ---- The steps, in the order they run --------------------------------------------------------

// The benchmark's own registry with the server registered, the sample instrument and the
// frames.
bool SetUp(Bench& b) {
    if (b.options.server_dir.empty()) {
        std::fprintf(stderr,
                     "zantrel_e2e_bench: configure with -DZANTREL_SERVER32_DIR=<linux32 tree>/bin"
                     " or give --server-dir\n");
        return false;
    }
    sched_getaffinity(0, sizeof b.all_cores, &b.all_cores);
    if (b.options.one_core) {
        // Client and server (which inherits the mask) share one core.
        cpu_set_t set;
        CPU_ZERO(&set);
        CPU_SET(sched_getcpu() >= 0 ? sched_getcpu() : 0, &set);
        sched_setaffinity(0, sizeof set, &set);
    }
    char folder_pattern[] = "/tmp/zantrel-e2e-bench-XXXXXX";
    if (mkdtemp(folder_pattern) == nullptr) return false;
    b.folder = folder_pattern;
    b.registry = b.folder + "/registry";
    setenv("ZWIN_REGISTRY_ROOT", b.registry.c_str(), 1);
    setenv("ZWIN_COM_ENDPOINT_DIR", (b.folder + "/com").c_str(), 1);
    if (Run(b.options.server_dir + "/IFZantrel", {"/RegServer"}) != 0) {
        std::fprintf(stderr, "zantrel_e2e_bench: IFZantrel /RegServer failed\n");
        return false;
    }
    std::string error;
    if (!instrument::WriteSampleFolder(b.folder + "/instrument", {}, {}, &error)) return false;
    b.config = b.folder + "/instrument/" + instrument::kConfigurationName;
    vksim_SetEepromFile((b.folder + "/eeprom.bin").c_str());
    instrument::RenderFrame(instrument::Source::kStar, 20.0, 1.0, 1, b.star.data());
    instrument::RenderFrame(instrument::Source::kLamp, 20.0, 1.0, 2, b.lamp.data());
    std::printf("Zantrel SDK end to end (%s); best run (median)\n\n",
                b.options.one_core ? "client and server on one core" : "all cores");
    return true;
}

// The parts that need no session: the baseline, the image's copies and stores, the engine.
bool MeasurePartsAlone(Bench& b) {
    // The baseline is measured again in rounds beside the end-to-end calls.
    b.baseline_rounds.push_back(BaselineMilliseconds(10));
    // A working copy is made only when a camera image is padded; a 1024 x 1024 image goes
    // into the array as it is.  The padding copy's cost is shown for reference.
    std::vector<int32_t> working(kPixels);
    b.working_copy = Measure([&] { std::memcpy(working.data(), b.star.data(), kImageBytes); }, 20);
    // The image array made and filled as the library does: one checked store per element.
    b.stores = Measure(
        [&] {
            SAFEARRAY* array = SafeArrayCreateVector(VT_I4, 0, kPixels);
            bench::FillImageArray(array, b.star.data());
            SafeArrayDestroy(array);
        },
        10);
    b.mapped_copy = Measure(
        [&] {
            SAFEARRAY* array = SafeArrayCreateVector(VT_I4, 0, kPixels);
            void* data = nullptr;
            SafeArrayAccessData(array, &data);
            std::memcpy(data, b.star.data(), kImageBytes);
            SafeArrayUnaccessData(array);
            SafeArrayDestroy(array);
        },
        20);
    b.engine64 = MeasureEngine(b.config, b.star, b.lamp, 20);
    b.engine.extract_ms = b.engine.generate_ms = b.engine.calibrate_ms = 1e300;
    b.engine_is_32 = b.ProbeEngine(20);
    if (!b.engine_is_32) b.engine = b.engine64;
    std::fflush(stdout);
    return true;
}

bool StartTheSession(Bench& b) {
    const auto start = Clock::now();
    const int init = Quiet([&] { return ZantrelInit(1024, 1024, b.config.c_str(), &b.count); });
    b.init_ms = Since(start);
    if (init != ZANTREL_SUCCESS || b.count <= 0) {
        std::fprintf(stderr, "zantrel_e2e_bench: ZantrelInit answered %d\n", init);
        return false;
    }
    b.spectrum.assign(static_cast<size_t>(b.count) * 3, 0);
    return true;
}

// The record information and record arrays of one spectrum call (two of SpectrumEntry and
// the values array), and marshaling: the same COM calls with the same arrays against the
// 32-bit server program of the COM benchmark, whose methods copy what the real server copies.
bool MeasureCallParts(Bench& b) {
    const ULONG records = static_cast<ULONG>(b.count);
    b.record_arrays = Measure(
        [&] {
            for (int k = 0; k < 2; ++k) {
                IRecordInfo* info = nullptr;
                GetRecordInfoFromGuids(LIBID_IFZantrelLib, kIFZantrelLibMajor, kIFZantrelLibMinor, kIFZantrelLibLocale,
                                       GUID_SpectrumEntry, &info);
                SAFEARRAY* array = info != nullptr ? SafeArrayCreateVectorEx(VT_RECORD, 0, records, info) : nullptr;
                if (info != nullptr) info->Release();
                if (array != nullptr) SafeArrayDestroy(array);
            }
            SafeArrayDestroy(SafeArrayCreateVector(VT_R8, 0, 16));
        },
        20);

    bench::RegisterLocalServer(bench::kCopyingServer, b.options.server_dir + "/zantrel_com_bench");
    std::thread([&] {
        CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        IZantrelServer* copying = nullptr;
        if (SUCCEEDED(Quiet([&] {
                return CoCreateInstance(bench::kCopyingServer, nullptr, CLSCTX_LOCAL_SERVER, IID_IZantrelServer,
                                        reinterpret_cast<void**>(&copying));
            }))) {
            SAFEARRAY* image = SafeArrayCreateVector(VT_I4, 0, kPixels);
            std::memcpy(image->pvData, b.star.data(), kImageBytes);
            IRecordInfo* spectrum_info = nullptr;
            IRecordInfo* calibration_info = nullptr;
            GetRecordInfoFromGuids(LIBID_IFZantrelLib, kIFZantrelLibMajor, kIFZantrelLibMinor, kIFZantrelLibLocale,
                                   GUID_SpectrumEntry, &spectrum_info);
            GetRecordInfoFromGuids(LIBID_IFZantrelLib, kIFZantrelLibMajor, kIFZantrelLibMinor, kIFZantrelLibLocale,
                                   GUID_CalibrationEntry, &calibration_info);
            SAFEARRAY* orders = SafeArrayCreateVectorEx(VT_RECORD, 0, records, spectrum_info);
            SAFEARRAY* merged = SafeArrayCreateVectorEx(VT_RECORD, 0, records, spectrum_info);
            SAFEARRAY* entries = SafeArrayCreateVectorEx(VT_RECORD, 0, 20, calibration_info);
            SAFEARRAY* doubles = SafeArrayCreateVector(VT_R8, 0, 16);
            BSTR text = SysAllocString(u"");
            LONG value = 0, points = 0, result = 0;
            b.marshal_spectrum = Measure(
                [&] {
                    copying->ExtractOrders(image, &orders, &value, &result);
                    copying->GenerateSpectrum(value, orders, &merged, &points, &doubles, 0, &result);
                },
                20);
            b.marshal_calibrate = Measure([&] { copying->Calibrate(text, 0, image, &entries, &value, &result); }, 20);
            b.marshal_measured = result == 20002;
            SysFreeString(text);
            for (SAFEARRAY* sa : {image, orders, merged, entries, doubles}) SafeArrayDestroy(sa);
            if (spectrum_info != nullptr) spectrum_info->Release();
            if (calibration_info != nullptr) calibration_info->Release();
            copying->Release();
        }
        CoUninitialize();
    }).join();

    std::vector<int> copy_target(b.spectrum.size());
    b.copy_out =
        Measure([&] { std::memcpy(copy_target.data(), b.spectrum.data(), b.spectrum.size() * sizeof(int)); }, 100);
    return true;
}

// ZantrelGenerateSpectrum and ZantrelCalibrate end to end, beside their parts.
bool ReportCalls(Bench& b) {
    for (int i = 0; i < 5; ++i) b.Generate(b.star.data());
    // End to end, baseline and engine in alternating rounds, so that a busy moment of the
    // machine falls on all alike.
    std::vector<Timing> generate_rounds;
    for (int round = 0; round < 5; ++round) {
        generate_rounds.push_back(Measure([&] { b.Generate(b.star.data()); }, 10));
        b.baseline_rounds.push_back(BaselineMilliseconds(4));
        if (b.engine_is_32) {
            b.ProbeEngine(2);
            const EngineTimes again = MeasureEngine(b.config, b.star, b.lamp, 2);
            if (again.ok) {
                b.engine64.extract_ms = std::min(b.engine64.extract_ms, again.extract_ms);
                b.engine64.generate_ms = std::min(b.engine64.generate_ms, again.generate_ms);
            }
        }
    }
    const Timing generate = Merge(generate_rounds);
    const Timing baseline = Merge(b.baseline_rounds);
    std::vector<int> entries(280);
    int minimum = 0, lines = 0;
    const Timing calibrate = Measure([&] { ZantrelCalibrate("", &minimum, b.lamp.data(), entries.data(), &lines); }, 3);

    const double engine_ms = b.engine.extract_ms + b.engine.generate_ms;
    const double engine64_ms = b.engine64.extract_ms + b.engine64.generate_ms;
    const double outside = generate.best - engine_ms;
    const double parts = b.prep.best + b.stores.best + b.record_arrays.best + b.marshal_spectrum.best + b.copy_out.best;
    std::printf("%-46s %8.2f ms (median %8.2f)\n", "baseline: 4 MiB to a process, 1-byte answer", baseline.best,
                baseline.median);
    std::printf("%-46s %8.2f ms\n", "ZantrelInit (server start included)", b.init_ms);
    std::printf("\nZantrelGenerateSpectrum, one 1024 x 1024 frame (%d records)\n", b.count);
    char note[160];
    std::snprintf(note, sizeof note, "(a padding working copy: %.2f ms)", b.working_copy.best);
    Line("image preparation (1024 x 1024)", b.prep, note);
    std::snprintf(note, sizeof note, "(mapped copy instead: %.2f ms)", b.mapped_copy.best);
    Line("element stores (SafeArrayPutElement)", b.stores, note);
    Line("record arrays (record info, create)", b.record_arrays);
    Line(b.marshal_measured ? "marshaling (two calls, copying server)" : "marshaling (not measured)",
         b.marshal_spectrum);
    std::printf("  %-44s %8.2f ms   (extraction %.2f, spectrum %.2f)\n",
                b.engine_is_32 ? "engine, in-process, 32-bit as in the server" : "engine, in-process, 64-bit",
                engine_ms, b.engine.extract_ms, b.engine.generate_ms);
    if (b.engine_is_32) std::printf("  %-44s %8.2f ms\n", "  (the same engine built 64-bit)", engine64_ms);
    Line("copy-out", b.copy_out);
    std::snprintf(note, sizeof note, "= %.0f spectra per second; the parts add up to %.2f ms", 1000.0 / generate.best,
                  parts + engine_ms);
    Line("end to end", generate, note);
    std::printf("  %-44s %8.2f ms   = %.2f x baseline   target <= 2.5: %s\n", "outside the engine", outside,
                outside / baseline.best, Verdict(outside / baseline.best <= 2.5));
    std::printf("  %-44s %8.2f ms\n", "  (the measured parts outside the engine)", parts);
    if (b.engine_is_32) {
        const double ratio = engine_ms / engine64_ms;
        std::printf("  %-44s %8.2f       target <= 1.2: %s\n", "32-bit engine / 64-bit engine", ratio,
                    Verdict(ratio <= 1.2));
    }

    std::printf("\nZantrelCalibrate, one lamp frame\n");
    const double calibrate_parts = b.prep.best + b.stores.best + b.marshal_calibrate.best;
    Line("image preparation and element stores", Timing{b.prep.best + b.stores.best, b.prep.median + b.stores.median});
    Line(b.marshal_measured ? "marshaling (one call, copying server)" : "marshaling (not measured)",
         b.marshal_calibrate);
    std::printf("  %-44s %8.2f ms\n", b.engine_is_32 ? "engine, in-process, 32-bit" : "engine, in-process, 64-bit",
                b.engine.calibrate_ms);
    std::snprintf(note, sizeof note, "(the parts: %.2f ms outside the engine, %.0f %% of the call with the engine)",
                  calibrate_parts, 100.0 * (calibrate_parts + b.engine.calibrate_ms) / calibrate.best);
    Line("end to end", calibrate, note);
    return true;
}

// A padded camera image: 1000 x 1000 against 1024 x 1024, in alternating rounds of a
// session each, so that a busy moment of the machine falls on both sizes alike.
bool PaddedCamera(Bench& b) {
    constexpr int kSide = 1000;
    std::vector<int32_t> small(static_cast<size_t>(kSide) * kSide);
    for (int y = 0; y < kSide; ++y) {
        std::memcpy(&small[static_cast<size_t>(y) * kSide], &b.star[static_cast<size_t>(y) * 1024], kSide * 4);
    }
    std::vector<double> padded_runs, full_runs, padding_runs;
    std::vector<int32_t> padded_image(kPixels);
    double client_per_call = 0, server_per_call = 0;
    for (int round = 0; round < 3; ++round) {
        for (const bool pad : {true, false}) {
            ZantrelShutdown();
            int session_count = 0;
            const int side = pad ? kSide : 1024;
            const int code = Quiet([&] { return ZantrelInit(side, side, b.config.c_str(), &session_count); });
            if (code != ZANTREL_SUCCESS || session_count != b.count) {
                std::printf("\nA %d x %d camera: ZantrelInit answered %d\n", side, side, code);
                ZantrelShutdown();
                Quiet([&] { return ZantrelInit(1024, 1024, b.config.c_str(), &b.count); });
                return true;
            }
            const int32_t* image = pad ? small.data() : b.star.data();
            for (int i = 0; i < 5; ++i) b.Generate(image);
            const pid_t server = ServerProcess(b.registry);
            const long client_faults = MinorFaults(getpid());
            const long server_faults = server > 0 ? MinorFaults(server) : 0;
            for (int i = 0; i < 30; ++i) {
                const auto start = Clock::now();
                b.Generate(image);
                (pad ? padded_runs : full_runs).push_back(Since(start));
            }
            if (pad) {
                for (int i = 0; i < 30; ++i) {
                    const auto start = Clock::now();
                    vksys_PadOutImage(small.data(), padded_image.data());
                    padding_runs.push_back(Since(start));
                }
                client_per_call = std::max(client_per_call, (MinorFaults(getpid()) - client_faults) / 60.0);
                if (server > 0)
                    server_per_call = std::max(server_per_call, (MinorFaults(server) - server_faults) / 30.0);
            }
        }
    }
    const Timing padded = bench::Summary(padded_runs);
    const Timing full = bench::Summary(full_runs);
    const Timing padding = bench::Summary(padding_runs);
    const double ratio = padded.best / full.best;
    char note[160];
    std::printf("\nA 1000 x 1000 camera (padded) against 1024 x 1024\n");
    std::snprintf(note, sizeof note, "(page faults a call: client %.1f, server %.1f)", client_per_call,
                  server_per_call);
    Line("1000 x 1000", padded, note);
    Line("1024 x 1024", full);
    std::snprintf(note, sizeof note, "(the difference of the best runs: %.2f ms)", padded.best - full.best);
    Line("the padding alone (vksys_PadOutImage)", padding, note);
    std::printf("  %-44s %8.2f       target <= 1.15: %s\n", "ratio", ratio, Verdict(ratio <= 1.15));
    return true;
}

bool SpectraInARow(Bench& b) {
    const int sustained_calls = 2000;
    int failed = 0;
    const auto start = Clock::now();
    for (int i = 0; i < sustained_calls; ++i) failed += b.Generate(b.star.data()) != ZANTREL_SUCCESS;
    const double rate = sustained_calls * 1000.0 / Since(start);
    std::printf("\n%d spectra in a row: %.0f spectra per second, %d failed   target >= 200: %s\n", sustained_calls,
                rate, failed, Verdict(rate >= 200 && failed == 0));
    return true;
}

// The resident memory of client and server over many calls.
bool MemoryOverManyCalls(Bench& b) {
    const int calls = b.options.calls;
    const pid_t server = ServerProcess(b.registry);
    const long client_before = ResidentKiB(getpid());
    const long server_before = server > 0 ? ResidentKiB(server) : 0;
    const auto memory_start = Clock::now();
    int failures = 0;
    for (int i = 0; i < calls; ++i) failures += b.Generate(b.star.data()) != ZANTREL_SUCCESS;
    const double memory_ms = Since(memory_start);
    const long client_after = ResidentKiB(getpid());
    const long server_after = server > 0 ? ResidentKiB(server) : 0;
    const bool flat = client_after - client_before <= 1024 && server_after - server_before <= 1024 && failures == 0;
    std::printf("\n%d spectra in a row: %.1f s (%.0f spectra per second), %d failed\n", calls, memory_ms / 1000.0,
                calls * 1000.0 / memory_ms, failures);
    std::printf("  client resident %ld KiB -> %ld KiB (%+ld KiB)\n", client_before, client_after,
                client_after - client_before);
    std::printf("  server resident %ld KiB -> %ld KiB (%+ld KiB)\n", server_before, server_after,
                server_after - server_before);
    std::printf("  memory flat (each within 1 MiB): %s\n", Verdict(flat));
    return true;
}

// 1 thread against 8, on every core this program may use.
bool Threads(Bench& b) {
    ZantrelShutdown();
    sched_setaffinity(0, sizeof b.all_cores, &b.all_cores);
    Quiet([&] { return ZantrelInit(1024, 1024, b.config.c_str(), &b.count); });
    auto run = [&](int threads, int per_thread, int* failed) {
        std::vector<std::thread> workers;
        std::atomic<int> failures{0};
        const auto start = Clock::now();
        for (int t = 0; t < threads; ++t) {
            workers.emplace_back([&] {
                std::vector<int> own(b.spectrum.size());
                int own_points = 0;
                double own_values[4];
                for (int i = 0; i < per_thread; ++i) {
                    if (ZantrelGenerateSpectrum(b.star.data(), own.data(), &own_points, own_values) != ZANTREL_SUCCESS)
                        ++failures;
                }
            });
        }
        for (std::thread& w : workers) w.join();
        *failed = failures;
        return threads * per_thread * 1000.0 / Since(start);
    };
    int failed1 = 0, failed8 = 0;
    run(1, 20, &failed1);
    const double one = run(1, 200, &failed1);
    const double eight = run(8, 200, &failed8);
    const MachineScaling machine = MeasureMachineScaling(8);
    std::printf(
        "\nThreads (%d cores allowed): 1 thread %.0f spectra per second, 8 threads %.0f (%.2f x), %d failed"
        "   target >= 6 x: %s\n",
        CPU_COUNT(&b.all_cores), one, eight, eight / one, failed1 + failed8,
        Verdict(eight / one >= 6 && failed1 + failed8 == 0));
    std::printf("  the machine, 8 threads against 1: %.2f x in arithmetic, %.2f x in 4 MiB copies\n", machine.compute,
                machine.memory);
    ZantrelShutdown();
    return true;
}

// The Python module against the C call, in a Python process of its own.
bool PythonModule(Bench& b) {
    const std::string image_file = b.folder + "/star.raw";
    const std::string figures = b.folder + "/python.txt";
    {
        std::ofstream out(image_file, std::ios::binary);
        out.write(reinterpret_cast<const char*>(b.star.data()), static_cast<std::streamsize>(kImageBytes));
    }
    char self[4096];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    self[n > 0 ? n : 0] = '\0';
    const std::string bin = std::string(self).substr(0, std::string(self).rfind('/'));
    setenv("LD_LIBRARY_PATH", bin.c_str(), 1);  // the camera SDK beside the library
    const int rc = Run("/usr/bin/python3", {ZANTREL_BENCH_SOURCE_DIR "/bench/e2e/python_bench.py", "--python-dir",
                                            ZANTREL_BENCH_SOURCE_DIR "/python", "--library", bin + "/libvkzantrel.so",
                                            "--config", b.config, "--image", image_file, "--out", figures});
    std::istringstream text(ReadText(figures));
    std::string what;
    double best = 0, median = 0;
    double c_best = 0;
    char note[160];
    std::printf("\nThe Python module, ZantrelGenerateSpectrum of one 1024 x 1024 frame\n");
    while (text >> what >> best >> median) {
        if (what == "c") {
            c_best = best;
            Line("the C call (ctypes, buffers made beforehand)", Timing{best, median});
        } else if (c_best > 0) {
            std::snprintf(note, sizeof note, "= %.2f x the C call   target <= 1.1: %s", best / c_best,
                          Verdict(best / c_best <= 1.1));
            const bool high_level = what.rfind("Spectrograph", 0) == 0;
            Line((high_level ? what + "(numpy frame)" : "generate_spectrum(" + what + " image)").c_str(),
                 Timing{best, median}, note);
        }
    }
    if (rc != 0) std::printf("  (python3 answered %d)\n", rc);
    return true;
}

// The steps in order; one that answers false ends the run with exit code 1.
constexpr bool (*kSteps[])(Bench&) = {
    SetUp,        MeasurePartsAlone, StartTheSession,     MeasureCallParts, ReportCalls,
    PaddedCamera, SpectraInARow,     MemoryOverManyCalls, Threads,          PythonModule,
};

}  // namespace

int main(int argc, char** argv) {
    if (const int peer = bench::SocketPeer::SocketPeerMain(argc, argv); peer >= 0) return peer;
    Bench b;
    if (!ParseOptions(argc, argv, &b.options)) return 2;
    int status = 0;
    for (const auto step : kSteps) {
        if (!step(b)) {
            status = 1;
            break;
        }
    }
    if (!b.folder.empty()) nftw(b.folder.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
    return status;
}
