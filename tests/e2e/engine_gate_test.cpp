// Several applications on the one engine, as real processes: saves at once, an engine call
// that never returns, initialisation and shutdown on many threads, a server that dies in
// the middle of a session, and calibrations of one application under another's spectra.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e_support.h"
#include "instrument/folder.h"
#include "result_digest.h"
#include "vkzantrel.h"

namespace e2e {
namespace {

using Clock = std::chrono::steady_clock;

std::string WriteFrame(const std::string& path, const std::vector<int32_t>& frame) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(frame.data()),
              static_cast<std::streamsize>(frame.size() * sizeof(int32_t)));
    return path;
}

// The other application's answer to a command; "(none)" when it gives none in time.
std::string Ask(Child& other, const std::string& command, int timeout_ms = 30000) {
    std::string line;
    if (!other.Send(command) || !other.ReadLine(&line, timeout_ms)) return "(none)";
    return line;
}

// The next line of the other application that is not a message box of its library.
std::string Answer(Child& other, int timeout_ms) {
    std::string line;
    while (other.ReadLine(&line, timeout_ms)) {
        if (line.rfind("vkzantrel: ", 0) != 0) return line;
    }
    return "(none)";
}

std::string Started(Child& other) {
    std::string line;
    while (other.ReadLine(&line, 30000)) {
        if (line.rfind("init ", 0) == 0) return line;
    }
    return "(no init line)";
}

// The parent process of a process, from /proc (0 when it cannot be read).
pid_t ParentOf(pid_t pid) {
    std::istringstream stat(ReadFile("/proc/" + std::to_string(pid) + "/stat"));
    std::string field;
    std::string skipped;
    // pid (comm) state ppid: the name may hold blanks, so read past its closing parenthesis.
    std::getline(stat, skipped, ')');
    char state = 0;
    long parent = 0;
    stat >> state >> parent;
    return static_cast<pid_t>(parent);
}

size_t Occurrences(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

// The hash of this process's spectrum of a star in an initialised session, 0 when the
// spectrum fails.
uint64_t StarSpectrum(const std::vector<int32_t>& star, std::vector<int>* records) {
    int points = 0;
    double values[4] = {};
    if (ZantrelGenerateSpectrum(star.data(), records->data(), &points, values) != ZANTREL_SUCCESS) return 0;
    return SpectrumHash(points, *records);
}

using EngineGate = SessionTest;

// Two applications and many threads of a third save at once: every save is answered with
// the truth, and the saved calibration is there, complete, afterwards.
TEST_F(EngineGate, ConcurrentSavesLeaveOneCompleteFileAndTellEveryCallerTheTruth) {
    ASSERT_EQ(Init(), ZANTREL_SUCCESS);
    float temperature = 25.0f;
    ASSERT_EQ(ZantrelSaveCalibration(&temperature), ZANTREL_SUCCESS);
    const std::string saved = InstrumentFile(instrument::kEngineCalibrationFileName);
    const std::string reference = ReadFile(saved);
    ASSERT_FALSE(reference.empty());

    Child first(ClientProgram(), {"session", Config()}, true);
    Child second(ClientProgram(), {"session", Config()}, true);
    ASSERT_EQ(Started(first).rfind("init 20002 ", 0), 0u);
    ASSERT_EQ(Started(second).rfind("init 20002 ", 0), 0u);
    constexpr int kRounds = 20;
    for (int round = 0; round < kRounds; ++round) {
        ASSERT_TRUE(first.Send("save 25"));
        ASSERT_TRUE(second.Send("save 25"));
    }
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 16; ++t) {
        threads.emplace_back([&] {
            for (int round = 0; round < 5; ++round) {
                float t25 = 25.0f;
                const int code = ZantrelSaveCalibration(&t25);
                // The same temperature again is "unchanged": true, and not a failure.
                if (code != ZANTREL_SUCCESS && code != ZANTREL_TEMPERATURE_UNCHANGED) ++wrong;
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(wrong, 0);
    for (Child* other : {&first, &second}) {
        for (int round = 0; round < kRounds; ++round) {
            const std::string line = Answer(*other, 30000);
            EXPECT_TRUE(line == "save 20002" || line == "save 21003") << line;
        }
    }
    EXPECT_EQ(ReadFile(saved), reference);
    const std::string file = ReadFile(InstrumentFile(instrument::kTemperatureFileName));
    EXPECT_NE(file.find(std::string("25.0\0\n", 6)), std::string::npos) << file;
}

// Sixteen threads mixing ZantrelInit, ZantrelShutdown and the other exports: no crash,
// every answer one that its export may give, and afterwards a session works as ever.
TEST_F(EngineGate, ConcurrentInitAndShutdownOnManyThreads) {
    const std::vector<int32_t> star = Frame(instrument::Source::kStar, 20.0);
    int count = 0;
    ASSERT_EQ(Init(&count), ZANTREL_SUCCESS);
    std::vector<int> records(static_cast<size_t>(count) * 3);
    int points = 0;
    double values[4] = {};
    const uint64_t expected = StarSpectrum(star, &records);
    ASSERT_NE(expected, 0u);
    ASSERT_EQ(ZantrelShutdown(), ZANTREL_SUCCESS);

    std::mutex mutex;
    std::vector<std::string> unexpected;
    std::vector<std::thread> threads;
    for (int t = 0; t < 16; ++t) {
        threads.emplace_back([&, t] {
            std::vector<int> own(static_cast<size_t>(count) * 3);
            for (int round = 0; round < 12; ++round) {
                const int op = (t + round) % 4;
                int code = 0;
                bool allowed = false;
                if (op == 0) {
                    int n = 0;
                    code = ZantrelInit(1024, 1024, Config().c_str(), &n);
                    allowed = code == ZANTREL_SUCCESS;
                } else if (op == 1) {
                    code = ZantrelShutdown();
                    allowed = code == ZANTREL_SUCCESS || code == ZANTREL_NOT_INITIALIZED || code == ZANTREL_ERROR;
                } else if (op == 2) {
                    float celsius = 0;
                    code = ZantrelGetInternalTemperature(&celsius);
                    allowed = (code == ZANTREL_SUCCESS && celsius == 20.0f) || code == ZANTREL_NOT_INITIALIZED;
                } else {
                    int n = 0;
                    double v[4] = {};
                    code = ZantrelGenerateSpectrum(star.data(), own.data(), &n, v);
                    allowed = (code == ZANTREL_SUCCESS && SpectrumHash(n, own) == expected) ||
                              code == ZANTREL_NOT_INITIALIZED;
                }
                if (!allowed) {
                    const std::lock_guard<std::mutex> lock(mutex);
                    unexpected.push_back("op " + std::to_string(op) + ": " + std::to_string(code));
                }
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_TRUE(unexpected.empty()) << unexpected.size() << " unexpected answers, the first " << unexpected.front();

    ZantrelShutdown();
    ASSERT_EQ(Init(&count), ZANTREL_SUCCESS);
    ASSERT_EQ(ZantrelGenerateSpectrum(star.data(), records.data(), &points, values), ZANTREL_SUCCESS);
    EXPECT_EQ(SpectrumHash(points, records), expected);
}

// A Shutdown beside calls that do not use the server (temperature readings on another
// thread) waits for the one in progress and shuts down; those calls then answer as before
// any Init.
TEST_F(EngineGate, ConcurrentTemperatureReadsLetShutdownThrough) {
    ASSERT_EQ(Init(), ZANTREL_SUCCESS);
    std::atomic<bool> stop{false};
    std::atomic<int> wrong{0};
    std::thread reader([&] {
        while (!stop) {
            float celsius = 0;
            const int code = ZantrelGetInternalTemperature(&celsius);
            if (!(code == ZANTREL_SUCCESS && celsius == 20.0f) && code != ZANTREL_NOT_INITIALIZED) ++wrong;
        }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(ZantrelShutdown(), ZANTREL_SUCCESS);
    float celsius = 0;
    EXPECT_EQ(ZantrelGetInternalTemperature(&celsius), ZANTREL_NOT_INITIALIZED);
    stop = true;
    reader.join();
    EXPECT_EQ(wrong, 0);
}

// What this process writes to standard error while the object lives (on Linux a message
// box is a line there, "caption: text").
class StandardError {
public:
    explicit StandardError(const std::string& file) : file_(file), saved_(::dup(2)) {
        const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(fd, 2);
        ::close(fd);
    }
    ~StandardError() { Restore(); }
    StandardError(const StandardError&) = delete;
    StandardError& operator=(const StandardError&) = delete;
    std::string Text() {
        Restore();
        return ReadFile(file_);
    }

private:
    void Restore() {
        if (saved_ < 0) return;
        ::dup2(saved_, 2);
        ::close(saved_);
        saved_ = -1;
    }
    std::string file_;
    int saved_;
};

// The server dies in the middle of a session: the library says so (the spectrum's box
// names the ended server, not the order extraction), Init refuses to report the dead
// session as initialised, and Shutdown, then Init, starts a new server that works.
TEST_F(EngineGate, AServerThatDiedIsRecognisedAndShutdownThenInitStartsANewOne) {
    const std::vector<int32_t> star = Frame(instrument::Source::kStar, 20.0);
    int count = 0;
    ASSERT_EQ(Init(&count), ZANTREL_SUCCESS);
    std::vector<int> records(static_cast<size_t>(count) * 3);
    int points = 0;
    double values[4] = {};
    const uint64_t expected = StarSpectrum(star, &records);
    ASSERT_NE(expected, 0u);

    const std::vector<pid_t> servers = ServerProcesses(RegistryRoot());
    ASSERT_EQ(servers.size(), 1u);
    const pid_t server = servers[0];
    // Only a server that this process started (its activation did) is signalled.
    ASSERT_GT(server, 0);
    ASSERT_EQ(ParentOf(server), getpid());
    ASSERT_EQ(kill(server, SIGKILL), 0);
    ASSERT_TRUE(WaitForNoServer(RegistryRoot(), 5000));

    {
        StandardError boxes(Sandbox() / "stderr.txt");
        EXPECT_EQ(ZantrelGenerateSpectrum(star.data(), records.data(), &points, values), ZANTREL_ERROR);
        EXPECT_EQ(boxes.Text(),
                  "vkzantrel: ZantrelGenerateSpectrum failed: the Zantrel compatibility server has ended; "
                  "ZantrelShutdown, then ZantrelInit, starts a new one\n");
    }
    EXPECT_EQ(Init(&count), ZANTREL_ERROR);
    EXPECT_EQ(ZantrelShutdown(), ZANTREL_ERROR);  // the engine could not be shut down
    ASSERT_EQ(Init(&count), ZANTREL_SUCCESS);
    const std::vector<pid_t> now = ServerProcesses(RegistryRoot());
    ASSERT_EQ(now.size(), 1u);
    EXPECT_NE(now[0], server);
    ASSERT_EQ(ZantrelGenerateSpectrum(star.data(), records.data(), &points, values), ZANTREL_SUCCESS);
    EXPECT_EQ(SpectrumHash(points, records), expected);
}

// Records of a spectrum as the client wrote them: wavelength, intensity, order per line.
std::vector<std::array<long, 3>> ReadRecords(const std::string& path) {
    std::vector<std::array<long, 3>> records;
    std::ifstream in(path);
    std::array<long, 3> r{};
    while (in >> r[0] >> r[1] >> r[2]) records.push_back(r);
    return records;
}

// How far a spectrum lies from the truth: the largest wavelength difference (in the
// records' units) and the largest intensity difference relative to the truth's; infinite
// when the points are not the same orders in the same number.
struct Deviation {
    double wavelength = 0;
    double intensity = 0;
};
Deviation Compare(const std::vector<std::array<long, 3>>& got, const std::vector<std::array<long, 3>>& truth) {
    Deviation d;
    if (got.size() != truth.size()) return {INFINITY, INFINITY};
    for (size_t i = 0; i < got.size(); ++i) {
        if (got[i][2] != truth[i][2]) return {INFINITY, INFINITY};
        d.wavelength = std::max(d.wavelength, std::fabs(static_cast<double>(got[i][0] - truth[i][0])));
        const double scale = std::max(100.0, std::fabs(static_cast<double>(truth[i][1])));
        d.intensity = std::max(d.intensity, std::fabs(static_cast<double>(got[i][1] - truth[i][1])) / scale);
    }
    return d;
}

// Five applications at once on one engine, each calibrating on its own lamp frame (each at
// another temperature) and then taking the spectrum of its own star: every spectrum that is
// reported as a success is the one its own calibration gives, as when the five run one
// after another; the others fail with a code, never with another application's data.
TEST_F(EngineGate, FiveApplicationsCalibratingAtOnceGetTheirOwnSpectrumOrAFailure) {
    constexpr int kApps = 5;
    constexpr int kRounds = 4;
    std::vector<std::string> lamps, stars;
    std::vector<std::vector<std::array<long, 3>>> truth;
    for (int i = 0; i < kApps; ++i) {
        const double celsius = 20.0 + 3.0 * i;
        lamps.push_back(
            WriteFrame(Sandbox() / ("lamp" + std::to_string(i)), Frame(instrument::Source::kLamp, celsius)));
        const std::vector<int32_t> star = Frame(instrument::Source::kStar, celsius);
        stars.push_back(WriteFrame(Sandbox() / ("star" + std::to_string(i)), star));
        // The truth: this application alone.
        Child alone(ClientProgram(), {"session", Config()}, true);
        ASSERT_EQ(Started(alone).rfind("init 20002 ", 0), 0u);
        ASSERT_EQ(Ask(alone, "calibrate " + lamps[i]), "calibrate 20002");
        const std::string out = Sandbox() / ("truth" + std::to_string(i));
        ASSERT_EQ(Ask(alone, "records " + stars[i] + " " + out).rfind("spectrum 20002 ", 0), 0u);
        truth.push_back(ReadRecords(out));
        ASSERT_GT(truth.back().size(), 10000u);
        EXPECT_EQ(Ask(alone, "shutdown"), "shutdown 20002");
    }
    // Spectra of a star with another application's calibration are far from its truth:
    // the comparison below can tell them apart.
    ASSERT_GT(Compare(truth[0], truth[kApps - 1]).wavelength, 1.0);

    std::vector<std::unique_ptr<Child>> apps;
    for (int i = 0; i < kApps; ++i) {
        apps.push_back(std::make_unique<Child>(ClientProgram(), std::vector<std::string>{"session", Config()}, true));
    }
    for (auto& app : apps) ASSERT_EQ(Started(*app).rfind("init 20002 ", 0), 0u);
    for (int round = 0; round < kRounds; ++round) {
        for (int i = 0; i < kApps; ++i) {
            ASSERT_TRUE(apps[static_cast<size_t>(i)]->Send("calibrate " + lamps[static_cast<size_t>(i)]));
            ASSERT_TRUE(apps[static_cast<size_t>(i)]->Send(
                "records " + stars[static_cast<size_t>(i)] + " " +
                (Sandbox() / ("got" + std::to_string(i) + "-" + std::to_string(round)))));
        }
    }
    int successes = 0, refusals = 0;
    Deviation worst;
    for (int i = 0; i < kApps; ++i) {
        for (int round = 0; round < kRounds; ++round) {
            const std::string calibrated = Answer(*apps[static_cast<size_t>(i)], 60000);
            const std::string spectrum = Answer(*apps[static_cast<size_t>(i)], 60000);
            ASSERT_EQ(calibrated.rfind("calibrate ", 0), 0u) << calibrated;
            ASSERT_EQ(spectrum.rfind("spectrum ", 0), 0u) << spectrum;
            if (spectrum.rfind("spectrum 20002 ", 0) != 0) {
                EXPECT_EQ(spectrum.rfind("spectrum 23001 ", 0), 0u) << spectrum;
                ++refusals;
                continue;
            }
            ++successes;
            const Deviation d =
                Compare(ReadRecords(Sandbox() / ("got" + std::to_string(i) + "-" + std::to_string(round))),
                        truth[static_cast<size_t>(i)]);
            worst.wavelength = std::max(worst.wavelength, d.wavelength);
            worst.intensity = std::max(worst.intensity, d.intensity);
            // A fit's start (the calibration before it) moves its result by a few parts in
            // a million; another application's calibration moves the wavelengths by whole
            // units and the flux by far more.
            EXPECT_LE(d.wavelength, 1.0) << "application " << i << ", round " << round;
            EXPECT_LE(d.intensity, 1e-3) << "application " << i << ", round " << round;
        }
    }
    std::printf(
        "%d spectra reported as success, %d refused; worst deviation %g (wavelength units), %g (relative flux)\n",
        successes, refusals, worst.wavelength, worst.intensity);
    EXPECT_GT(successes, 0);
    for (auto& app : apps) app->EndInput();
}

#ifdef ZANTREL_E2E_HUNG_SERVER_DIR
// The server beside an engine whose GenerateSpectrum never returns for an image that
// starts with kHoldPixel; this test starts it itself (with a short bound on the wait of
// the steps that run alone) and ends it.
class HungEngine : public SessionTest {
protected:
    static constexpr int32_t kHoldPixel = 4242;
    HungEngine() { register_in_setup_ = false; }
    static std::string Dir() { return ZANTREL_E2E_HUNG_SERVER_DIR; }
};

TEST_F(HungEngine, AStuckCallHoldsBackOnlyTheStepsThatRunAloneAndThoseFailInTime) {
    const ProgramResult registered = RunProgram(Merged(Dir() + "/IFZantrel", {"/RegServer"}));
    ASSERT_EQ(registered.exit_code, 0) << registered.out;
    ASSERT_EQ(::mkdir((Sandbox() / "server").c_str(), 0700), 0);
    test_support::Process server(Dir() + "/IFZantrel", {Dir() + "/IFZantrel"},
                                 {{"ZANTREL_SERVER_EXCLUSIVE_WAIT_MS", "2000"}}, Sandbox() / "server");
    ASSERT_TRUE(server.WaitForOutput("registered class object", std::chrono::seconds(20))) << server.Output();

    std::vector<int32_t> frame(1024 * 1024, 5);
    const std::string normal = WriteFrame(Sandbox() / "normal.bin", frame);
    frame[0] = kHoldPixel;
    const std::string hold = WriteFrame(Sandbox() / "hold.bin", frame);

    Child stuck(ClientProgram(), {"session", Config()}, true);
    Child saver(ClientProgram(), {"session", Config()}, true);
    Child observer(ClientProgram(), {"session", Config()}, true);
    for (Child* app : {&stuck, &saver, &observer}) ASSERT_EQ(Started(*app), "init 20002 16");
    const std::string good = Ask(observer, "spectrum " + normal);
    ASSERT_EQ(good.rfind("spectrum 20002 ", 0), 0u) << good;

    ASSERT_TRUE(stuck.Send("spectrum " + hold));
    // Its spectrum is the second to reach the engine.
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    while (Occurrences(server.Output(), "Enter ZantrelGenerateSpectrum\n") < 2) {
        ASSERT_LT(Clock::now(), deadline) << server.Output();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }

    // A save must run alone: it waits, and meanwhile the others' spectra go on.
    const auto start = Clock::now();
    ASSERT_TRUE(saver.Send("save 25"));
    for (int i = 0; i < 3; ++i) EXPECT_EQ(Ask(observer, "spectrum " + normal, 1500), good) << i;
    EXPECT_EQ(Answer(saver, 30000), "save 23001");
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(2000));

    // An application that dies while its save waits: its request goes, nothing else stops.
    ASSERT_TRUE(saver.Send("save 25"));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    saver.Kill();
    EXPECT_EQ(Ask(observer, "spectrum " + normal, 1500), good);
    // The stuck application dies too; its call stays stuck, nothing else does.
    stuck.Kill();
    EXPECT_EQ(Ask(observer, "spectrum " + normal, 1500), good);
    Child late(ClientProgram(), {"session", Config()}, true);
    EXPECT_EQ(Started(late), "init 20002 16");
    EXPECT_EQ(Ask(late, "spectrum " + normal, 1500), good);
    // The stuck call's object still uses the engine (its call has not returned), so these
    // Shutdowns leave the engine to it without waiting.
    EXPECT_EQ(Ask(observer, "shutdown", 1500), "shutdown 20002");
    EXPECT_EQ(Ask(late, "shutdown", 1500), "shutdown 20002");

    std::this_thread::sleep_for(std::chrono::milliseconds(2200));  // the dead saver's wait ends
    const std::string trace = server.Output();
    EXPECT_EQ(Occurrences(trace,
                          "ZantrelSaveCalibration() not called: other calls stayed in the engine for 2000 ms; "
                          "result 23001\n"),
              2u)
        << trace;
    EXPECT_EQ(trace.find("ZantrelSaveCalibration() returned"), std::string::npos) << trace;
    server.Kill();
}
#endif

}  // namespace
}  // namespace e2e
