// The real processes under stress: the server killed in the middle of a call, the client
// killed while it holds the server, eight threads at once, and the memory of both
// processes over many spectra.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e_support.h"
#include "vkmcd_sim.h"
#include "vkzantrel.h"

namespace e2e {
namespace {

using Reliability = SessionTest;
using Clock = std::chrono::steady_clock;

constexpr size_t kSpectrumInts = 20 * 1024 * 3;

// Peak resident memory (VmHWM) in KiB, after ResetPeak.
long PeakKiB(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string key;
    long value = 0;
    while (status >> key) {
        if (key == "VmHWM:") {
            status >> value;
            return value;
        }
        status.ignore(4096, '\n');
    }
    return 0;
}

// Starts a new peak measurement at the current resident size.
void ResetPeak(pid_t pid) {
    std::ofstream clear("/proc/" + std::to_string(pid) + "/clear_refs");
    clear << "5";
}

// Minor page faults of a process so far (the tenth field of /proc/<pid>/stat).
long MinorFaults(pid_t pid) {
    const std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) return -1;
    std::istringstream fields(stat.substr(close + 2));
    std::string field;
    for (int i = 3; i < 10 && fields >> field; ++i) {
    }
    long faults = -1;
    fields >> faults;
    return faults;
}

TEST_F(Reliability, ServerKilledDuringGenerateSpectrum) {
    ASSERT_EQ(Init(), ZANTREL_SUCCESS);
    const std::vector<pid_t> servers = ServerProcesses(RegistryRoot());
    ASSERT_EQ(servers.size(), 1u);
    const std::vector<int32_t> frame = Frame(instrument::Source::kStar, 20.0);
    std::vector<int> spectrum(kSpectrumInts, -7);
    int points = -7;
    double values[4] = {-7, -7, -7, -7};
    std::atomic<int> code{-1};
    Clock::duration took{};

    // Stopped, the server holds the call; killed, it never answers it.
    ASSERT_EQ(kill(servers[0], SIGSTOP), 0);
    std::thread caller([&] {
        const auto start = Clock::now();
        code = ZantrelGenerateSpectrum(frame.data(), spectrum.data(), &points, values);
        took = Clock::now() - start;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ASSERT_EQ(kill(servers[0], SIGKILL), 0);
    caller.join();
    EXPECT_NE(code.load(), ZANTREL_SUCCESS);
    EXPECT_LT(took, std::chrono::seconds(10));
    EXPECT_EQ(points, -7) << "nothing came back to write";
    EXPECT_EQ(spectrum[0], -7);

    // The session ends without a server, and a new one starts with a new server.
    EXPECT_NE(ZantrelShutdown(), ZANTREL_SUCCESS);
    int size = 0;
    EXPECT_EQ(ZantrelSpectrumMaxArraySize(&size), ZANTREL_NOT_INITIALIZED);
    ASSERT_TRUE(WaitForNoServer(RegistryRoot(), 5000));
    ASSERT_EQ(Init(), ZANTREL_SUCCESS);
    const std::vector<pid_t> again = ServerProcesses(RegistryRoot());
    ASSERT_EQ(again.size(), 1u);
    EXPECT_NE(again[0], servers[0]);
    EXPECT_EQ(ZantrelGenerateSpectrum(frame.data(), spectrum.data(), &points, values), ZANTREL_SUCCESS);
    EXPECT_GT(points, 0);
}

TEST_F(Reliability, ServerExitsWhenItsClientIsKilled) {
    Child client(ClientProgram(), {"hold", Config()});
    // Only the client's own lines come (the server it starts writes into its output file).
    std::string line;
    std::string seen;
    while (client.ReadLine(&line, 20000) && line.rfind("ready ", 0) != 0) seen += line + "\n";
    ASSERT_EQ(line, "ready 20002") << seen;
    const std::vector<pid_t> servers = ServerProcesses(RegistryRoot());
    ASSERT_EQ(servers.size(), 1u);
    client.Kill();
    const auto start = Clock::now();
    EXPECT_TRUE(WaitForNoServer(RegistryRoot(), 5000));
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
}

TEST_F(Reliability, EightThreadsAtOnce) {
    ASSERT_EQ(Init(), ZANTREL_SUCCESS);
    const std::vector<int32_t> frame = Frame(instrument::Source::kStar, 20.0);
    std::vector<int> reference(kSpectrumInts);
    int reference_points = 0;
    double reference_values[4];
    ASSERT_EQ(ZantrelGenerateSpectrum(frame.data(), reference.data(), &reference_points, reference_values),
              ZANTREL_SUCCESS);

    constexpr int kThreads = 8;
    constexpr int kRounds = 4;
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            std::vector<int> spectrum(kSpectrumInts);
            for (int round = 0; round < kRounds; ++round) {
                int points = 0;
                double values[4] = {};
                if (ZantrelGenerateSpectrum(frame.data(), spectrum.data(), &points, values) != ZANTREL_SUCCESS ||
                    points != reference_points || spectrum != reference || values[0] != reference_values[0] ||
                    values[3] != reference_values[3]) {
                    ++wrong;
                }
                float residual = 0, saved = 0;
                int smooth = -1, size = 0, valid = 0;
                if (ZantrelGetPixelResidual(&residual) != ZANTREL_SUCCESS || residual != 1.0f) ++wrong;
                if (vksys_GetSmoothCount(&smooth) != ZANTREL_SUCCESS || smooth != 0) ++wrong;
                if (ZantrelSpectrumMaxArraySize(&size) != ZANTREL_SUCCESS || size != 50000) ++wrong;
                if (ZantrelGetSavedCalibrationTemperature(&saved) != ZANTREL_SUCCESS || saved != 20.0f) ++wrong;
                if (vksys_RecheckFiles(&valid) != ZANTREL_SUCCESS || valid != 1) ++wrong;
            }
        });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(wrong.load(), 0);
    // ZantrelShutdown acts only when the tracker holds the initialising thread's entry alone.
    EXPECT_EQ(ZantrelShutdown(), ZANTREL_SUCCESS);
}

// A spectrum's buffers in the server (the arrays of the call, the engine's working memory)
// come from memory its earlier calls used: once warm, a call faults in no fresh pages (a
// few faults of code run for the first time aside).  A server that gave that memory back
// to the system after each call faulted in some eighty pages on every call.
TEST_F(Reliability, ServerFaultsInNoFreshPagesCallAfterCall) {
    ASSERT_EQ(Init(), ZANTREL_SUCCESS);
    const std::vector<pid_t> servers = ServerProcesses(RegistryRoot());
    ASSERT_EQ(servers.size(), 1u);
    const std::vector<int32_t> frame = Frame(instrument::Source::kStar, 20.0);
    std::vector<int> spectrum(kSpectrumInts);
    int points = 0;
    double values[4];
    auto call = [&] { return ZantrelGenerateSpectrum(frame.data(), spectrum.data(), &points, values); };
    for (int i = 0; i < 20; ++i) ASSERT_EQ(call(), ZANTREL_SUCCESS);
    const long before = MinorFaults(servers[0]);
    constexpr int kCalls = 40;
    for (int i = 0; i < kCalls; ++i) ASSERT_EQ(call(), ZANTREL_SUCCESS) << "call " << i;
    const long after = MinorFaults(servers[0]);
    ASSERT_GE(before, 0);
    EXPECT_LT(after - before, 16 * kCalls) << "page faults of the server over " << kCalls << " spectra";
}

// Many spectra in a row: the resident memory of client and server stays flat, and no call
// holds more than a few image-sized (4 MiB) buffers at once.  The benchmark runs 10,000.
TEST_F(Reliability, MemoryStaysFlatOverManySpectra) {
    ASSERT_EQ(Init(), ZANTREL_SUCCESS);
    const std::vector<pid_t> servers = ServerProcesses(RegistryRoot());
    ASSERT_EQ(servers.size(), 1u);
    const pid_t server = servers[0];
    const std::vector<int32_t> frame = Frame(instrument::Source::kStar, 20.0);
    std::vector<int> spectrum(kSpectrumInts);
    int points = 0;
    double values[4];
    for (int i = 0; i < 20; ++i)
        ASSERT_EQ(ZantrelGenerateSpectrum(frame.data(), spectrum.data(), &points, values), ZANTREL_SUCCESS);

    const long client_before = ResidentKiB(getpid());
    const long server_before = ResidentKiB(server);
    ResetPeak(getpid());
    ResetPeak(server);
    constexpr int kCalls = 150;
    for (int i = 0; i < kCalls; ++i) {
        ASSERT_EQ(ZantrelGenerateSpectrum(frame.data(), spectrum.data(), &points, values), ZANTREL_SUCCESS)
            << "call " << i;
    }
    const long client_after = ResidentKiB(getpid());
    const long server_after = ResidentKiB(server);
    constexpr long kFlatKiB = 4 * 1024;
    constexpr long kImageKiB = 4 * 1024;
    EXPECT_LT(server_after - server_before, kFlatKiB) << server_before << " KiB -> " << server_after << " KiB";
    EXPECT_LT(PeakKiB(server) - server_before, 4 * kImageKiB) << "server peak";
#if !defined(ZANTREL_E2E_SANITIZED)
    EXPECT_LT(client_after - client_before, kFlatKiB) << client_before << " KiB -> " << client_after << " KiB";
    EXPECT_LT(PeakKiB(getpid()) - client_before, 4 * kImageKiB) << "client peak";
#else
    static_cast<void>(client_before);
    static_cast<void>(client_after);
#endif
}

}  // namespace
}  // namespace e2e
