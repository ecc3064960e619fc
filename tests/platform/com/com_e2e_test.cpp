// The COM layer as a client meets it: a real server process (the 32-bit test server when
// the 32-bit tree is given) started through the registry, IZantrelServer calls marshaled
// by the type library, lifetimes, failures and hostile peers.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "IFZantrel.h"
#include "com/rpc.h"
#include "com_test_support.h"
#include "test_support/process.h"
#include "test_server_ids.h"

namespace {

using Clock = std::chrono::steady_clock;

// Runs a COM client against a real server process and checks what crosses between them. The Com
// fixture gives each test a sandbox, registers the type library and the server's command line, and
// then Create starts the server by activation. Strings passed to Init, or an environment variable
// set before Create, pick the server's behaviour, and its log file and process id are the evidence
// the tests read back. Later tests leave the proxies aside and write raw bytes to the server's
// socket. Environment changes must come before Create, because the server takes its environment
// when it starts.
const std::string kTlb = std::string(ZANTREL_TEST_BIN_DIR) + "/IFZantrel.tlb";
const std::string kServer = ZANTREL_COM_TEST_SERVER;
const HRESULT kCallFailed = HRESULT_FROM_WIN32(RPC_S_CALL_FAILED);
const HRESULT kUnavailable = HRESULT_FROM_WIN32(RPC_S_SERVER_UNAVAILABLE);

bool Gone(pid_t pid) {
    if (pid <= 1) return false;  // no process of ours: 0 and -1 would ask about whole groups
    if (::kill(pid, 0) != 0) return errno == ESRCH;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string skip, state;
    stat >> skip >> skip >> state;
    return state == "Z" || state == "X";
}

// Polls every 5 ms and looks once more after the deadline, so a process that ends during the last
// sleep is still seen, and a limit of 0 still gives one look.
bool WaitGone(pid_t pid, int ms = 5000) {
    const auto end = Clock::now() + std::chrono::milliseconds(ms);
    while (Clock::now() < end) {
        if (Gone(pid)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return Gone(pid);
}

class Com : public ::testing::Test {
protected:
    void SetUp() override {
        ::unsetenv("ZANTREL_COM_TEST_MODE");
        ::unsetenv("ZWIN_COM_ACTIVATION_TIMEOUT_MS");
        ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
        ITypeLib* tlb = nullptr;
        // REGKIND_REGISTER records the library and its interfaces in the registry, where
        // marshaling finds them; the pointer itself is not needed afterwards and is released at
        // once.
        ASSERT_EQ(LoadTypeLibEx(comtest::Wide(kTlb).c_str(), REGKIND_REGISTER, &tlb), S_OK);
        tlb->Release();
        RegisterServer("\"" + kServer + "\"");
    }
    void TearDown() override { CoUninitialize(); }

    // Writes the default value of the class's LocalServer32 key, replacing what was there, so a
    // test can call it again to point the class at another program. Callers put quotes round the
    // path so that a space in it does not split the command line.
    static void RegisterServer(const std::string& commandLine) {
        HKEY key;
        const std::string name = "CLSID\\" + comtest::GuidText(CLSID_ZantrelComTest) + "\\LocalServer32";
        ASSERT_EQ(
            RegCreateKeyExA(HKEY_CLASSES_ROOT, name.c_str(), 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key, nullptr),
            ERROR_SUCCESS);
        ASSERT_EQ(RegSetValueA(key, nullptr, REG_SZ, commandLine.c_str(), 0), ERROR_SUCCESS);
        RegCloseKey(key);
    }

    // Gives back null when activation fails, after recording the failure, so callers assert on the
    // pointer before they use it. The caller owns the one reference.
    static IZantrelServer* Create() {
        IZantrelServer* server = nullptr;
        const HRESULT hr = CoCreateInstance(CLSID_ZantrelComTest, nullptr, CLSCTX_LOCAL_SERVER, IID_IZantrelServer,
                                            reinterpret_cast<void**>(&server));
        EXPECT_EQ(hr, S_OK);
        return server;
    }

    // The server's process, as it reports it; 0 when the call failed (and the test with it).
    static pid_t ServerPid(IZantrelServer* server) {
        LONG count = 0, result = 0;
        BSTR mode = SysAllocString(OLESTR("pid"));
        const HRESULT hr = server->Init(0, 0, mode, &count, &result);
        SysFreeString(mode);
        EXPECT_EQ(hr, S_OK);
        EXPECT_GT(count, 1);
        return hr == S_OK && count > 1 ? static_cast<pid_t>(count) : 0;
    }

    // Signals only a process that runs the test server (never 0, -1 or ctest's group).
    static bool SignalServer(pid_t pid, int signal) { return test_support::SignalProgram(pid, kServer, signal); }

    // Reads the whole file afresh on each call. No file gives an empty list, which is how a test
    // sees that no server has started.
    std::vector<std::string> Log() const {
        std::vector<std::string> lines;
        std::ifstream file(sandbox.Path("log"));
        for (std::string line; std::getline(file, line);) lines.push_back(line);
        return lines;
    }

    comtest::Sandbox sandbox;
};

// Depends on order as well as on values: {1, 2} gives 1 * 31 + 2 = 33, while {2, 1} gives 63.
// Unsigned arithmetic makes the wrap on long arrays well defined.
uint32_t Checksum(const LONG* pixels, size_t n) {
    uint32_t sum = 0;
    for (size_t i = 0; i < n; ++i) sum = sum * 31u + static_cast<uint32_t>(pixels[i]);
    return sum;
}

// Looks the record type up in type library version 1.0, so the library must be registered first,
// as SetUp does. The array keeps its own reference to the record info, hence the Release here. The
// caller destroys the array.
SAFEARRAY* RecordArray(REFGUID record, ULONG count) {
    IRecordInfo* info = nullptr;
    EXPECT_EQ(GetRecordInfoFromGuids(LIBID_IFZantrelLib, 1, 0, 1033, record, &info), S_OK);
    SAFEARRAY* sa = SafeArrayCreateVectorEx(VT_RECORD, 0, count, info);
    info->Release();
    return sa;
}

// Values, strings and arrays of LONG, double and records, in and in/out, both ways; the
// object's lifetime through its strong external connection; the server exits at lock 0.
TEST_F(Com, CallsCarryValuesArraysAndRecordsAndTheServerExitsAtLockZero) {
    IZantrelServer* server = Create();
    ASSERT_NE(server, nullptr);
    const pid_t pid = ServerPid(server);
    ASSERT_GT(pid, 0);

    LONG count = 0, result = 0;
    BSTR path = SysAllocString(OLESTR("C:\\instrument\\Zantrel.cfg"));
    // Outside its special modes Init returns the sum of its two numbers in count, here 1024 + 1024
    // = 2048.
    ASSERT_EQ(server->Init(1024, 1024, path, &count, &result), S_OK);
    EXPECT_EQ(count, 2048);
    EXPECT_EQ(result, 20002);

    SAFEARRAY* image = SafeArrayCreateVector(VT_I4, 0, 1048576);
    ASSERT_NE(image, nullptr);
    LONG* pixels = static_cast<LONG*>(image->pvData);
    // Multiplies as unsigned so that the wrap is defined. The factor is odd, so no two of the
    // pixels are equal and a shifted or swapped block changes the checksum; pixel 1 is
    // -1640531535.
    for (LONG i = 0; i < 1048576; ++i) pixels[i] = static_cast<LONG>(static_cast<uint32_t>(i) * 2654435761u);
    const LONG sum = static_cast<LONG>(Checksum(pixels, 1048576));

    SAFEARRAY* entries = RecordArray(GUID_CalibrationEntry, 20);
    ASSERT_NE(entries, nullptr);
    SAFEARRAY* const entriesBefore = entries;
    LONG calibrationValue = 0;
    ASSERT_EQ(server->Calibrate(path, 7, image, &entries, &calibrationValue, &result), S_OK);
    // The server returns the checksum it computed over its copy, so a match means that all 4 MiB
    // arrived unchanged and in order.
    EXPECT_EQ(calibrationValue, sum);
    EXPECT_EQ(result, static_cast<LONG>(SysStringLen(path)));
    EXPECT_EQ(entries, entriesBefore);  // the client's array keeps its descriptor and size
    ASSERT_EQ(entries->rgsabound[0].cElements, 20u);
    const LONG* words = static_cast<const LONG*>(entries->pvData);
    // The 20 records are read as one run of 280 LONGs, 14 to a record. Each word depends on its
    // position, the argument 7 and the checksum, so word 0 is 7 + sum and word 20 is 27 + sum.
    for (LONG i = 0; i < 280; ++i) ASSERT_EQ(words[i], static_cast<LONG>(7 + i + sum)) << i;

    SAFEARRAY* orders = RecordArray(GUID_SpectrumEntry, 5);
    LONG extractionValue = 0;
    ASSERT_EQ(server->ExtractOrders(image, &orders, &extractionValue, &result), S_OK);
    EXPECT_EQ(extractionValue, 5);
    // Each record combines its index, a pixel from the input array and a negative number, so
    // record 3 must read 3, pixels[3], -3.
    const auto* order = static_cast<const SpectrumEntry*>(orders->pvData);
    for (LONG k = 0; k < 5; ++k) {
        EXPECT_EQ(order[k].Word0, k);
        EXPECT_EQ(order[k].Word1, pixels[k]);
        EXPECT_EQ(order[k].Word2, -k);
    }

    SAFEARRAY* spectrum = RecordArray(GUID_SpectrumEntry, 5);
    SAFEARRAY* doubles = SafeArrayCreateVector(VT_R8, 0, 16);
    LONG spectrumValue = 0;
    // The records that came back from ExtractOrders go in again as input, so an array filled by
    // one call must be fit to marshal in the next.
    ASSERT_EQ(server->GenerateSpectrum(extractionValue, orders, &spectrum, &spectrumValue, &doubles, 3, &result), S_OK);
    EXPECT_EQ(result, 20002);
    EXPECT_EQ(spectrumValue, 10);
    const auto* line = static_cast<const SpectrumEntry*>(spectrum->pvData);
    // Word2 came in as -k and the argument 3 is added to it: record 4 goes from -4 to -1.
    for (LONG k = 0; k < 5; ++k) EXPECT_EQ(line[k].Word2, 3 - k);
    const double expected[4] = {0.5, 5.0, 3.0, 5.0};
    for (LONG i = 0; i < 4; ++i) {
        double d = 0;
        EXPECT_EQ(SafeArrayGetElement(doubles, &i, &d), S_OK);
        EXPECT_EQ(d, expected[i]);
    }
    // Only the first four elements are compared by value, yet the array must come back with all
    // 16.
    EXPECT_EQ(doubles->rgsabound[0].cElements, 16u);

    for (SAFEARRAY* sa : {image, entries, orders, spectrum, doubles}) EXPECT_EQ(SafeArrayDestroy(sa), S_OK);
    SysFreeString(path);

    EXPECT_EQ(server->Release(), 0u);
    // The process has to be gone before the log is read, otherwise the last lines might still be
    // missing.
    ASSERT_TRUE(WaitGone(pid));
    const std::vector<std::string> log = Log();
    const std::vector<std::string> order_of_events = {
        "started -Embedding", "object created", "AddConnection 1 0", "ReleaseConnection 1 0 1",
        "object destroyed",   "lock count 0",   "revoke again 1",    "exit"};
    // Matches the expected events as a subsequence: the index moves on only when a line equals the
    // next expected one. Other lines may lie in between, but an event out of order leaves the
    // index short of the end.
    size_t at = 0;
    for (const std::string& entry : log) {
        if (at < order_of_events.size() && entry == order_of_events[at]) ++at;
    }
    EXPECT_EQ(at, order_of_events.size()) << ::testing::PrintToString(log);
    // Several calls and arrays went through the proxy, yet the object saw one strong connection
    // and not one for each call.
    EXPECT_EQ(std::count(log.begin(), log.end(), "AddConnection 1 0"), 1);
}

TEST_F(Com, ActivationErrors) {
    // Starts as a non-null value, so the null check below proves that the failed call wrote to the
    // out pointer.
    void* p = reinterpret_cast<void*>(1);
    const CLSID unknown = {0x12345678, 1, 2, {3, 4, 5, 6, 7, 8, 9, 10}};
    EXPECT_EQ(CoCreateInstance(unknown, nullptr, CLSCTX_LOCAL_SERVER, IID_IZantrelServer, &p), REGDB_E_CLASSNOTREG);
    EXPECT_EQ(p, nullptr);
    // The class is looked up before the interface: an unregistered class is reported as such
    // even for an interface that has no marshaling either.
    EXPECT_EQ(CoCreateInstance(unknown, nullptr, CLSCTX_LOCAL_SERVER, IID_IClassFactory, &p), REGDB_E_CLASSNOTREG);
    // Not a real object, only a non-null address: the aggregation request has to be refused
    // without calling through it.
    IUnknown* outer = reinterpret_cast<IUnknown*>(&p);
    EXPECT_EQ(CoCreateInstance(CLSID_ZantrelComTest, outer, CLSCTX_LOCAL_SERVER, IID_IZantrelServer, &p),
              CLASS_E_NOAGGREGATION);
    HRESULT outside = S_OK;
    // The main thread is initialised at this point, but that does not cover a thread which has not
    // called CoInitializeEx itself.
    std::thread([&] {
        outside = CoCreateInstance(CLSID_ZantrelComTest, nullptr, CLSCTX_LOCAL_SERVER, IID_IZantrelServer, &p);
    }).join();
    EXPECT_EQ(outside, CO_E_NOTINITIALIZED);

    // An interface without marshaling: refused without starting a server.
    EXPECT_EQ(CoCreateInstance(CLSID_ZantrelComTest, nullptr, CLSCTX_LOCAL_SERVER, IID_IClassFactory, &p),
              E_NOINTERFACE);
    // A started server would have logged its start, so an empty log shows that the refusals above
    // were decided in the client.
    EXPECT_TRUE(Log().empty());

    RegisterServer("\"" + sandbox.Path("no-such-server") + "\"");
    auto start = Clock::now();
    EXPECT_EQ(CoCreateInstance(CLSID_ZantrelComTest, nullptr, CLSCTX_LOCAL_SERVER, IID_IZantrelServer, &p),
              CO_E_SERVER_EXEC_FAILURE);
    // A program that cannot be run must be reported at once and not after waiting for a
    // registration that cannot come.
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(2));

    // A server that never registers its class object: the time-out is the setting's.
    RegisterServer("\"" + kServer + "\"");
    ::setenv("ZANTREL_COM_TEST_MODE", "noregister", 1);
    ::setenv("ZWIN_COM_ACTIVATION_TIMEOUT_MS", "300", 1);
    start = Clock::now();
    EXPECT_EQ(CoCreateInstance(CLSID_ZantrelComTest, nullptr, CLSCTX_LOCAL_SERVER, IID_IZantrelServer, &p),
              CO_E_SERVER_EXEC_FAILURE);
    const auto waited = Clock::now() - start;
    // The limit was set to 300 ms. The lower bound allows 10 ms for clock granularity and shows
    // that the client did wait; the upper bound is loose for a loaded machine.
    EXPECT_GE(waited, std::chrono::milliseconds(290));
    EXPECT_LT(waited, std::chrono::seconds(3));
}

TEST_F(Com, EightClientThreadsCallConcurrently) {
    IZantrelServer* server = Create();
    ASSERT_NE(server, nullptr);
    // Worker threads only count mismatches here and the main thread checks the total after the
    // joins, so one assertion covers all eight.
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            CoInitializeEx(nullptr, COINIT_MULTITHREADED);
            // The first call of each thread uses the mode meant to have calls overlap in the
            // server; the peak read at the end depends on it.
            BSTR overlap = SysAllocString(OLESTR("overlap"));
            LONG count = 0, result = 0;
            if (server->Init(0, 0, overlap, &count, &result) != S_OK || result != 20002) ++wrong;
            SysFreeString(overlap);
            SAFEARRAY* image = SafeArrayCreateVector(VT_I4, 0, 64);
            // Values carry the thread number, so a reply delivered to the wrong thread is noticed:
            // on thread 3 the third record must hold 3002.
            for (LONG i = 0; i < 64; ++i) static_cast<LONG*>(image->pvData)[i] = t * 1000 + i;
            for (int i = 0; i < 50; ++i) {
                // The expected sum differs between neighbouring calls, so a late or swapped reply
                // shows up: thread 3 in round 7 expects 10.
                if (server->Init(t, i, nullptr, &count, &result) != S_OK || count != t + i) ++wrong;
                SAFEARRAY* orders = RecordArray(GUID_SpectrumEntry, 3);
                LONG value = 0;
                if (server->ExtractOrders(image, &orders, &value, &result) != S_OK ||
                    static_cast<SpectrumEntry*>(orders->pvData)[2].Word1 != t * 1000 + 2)
                    ++wrong;
                SafeArrayDestroy(orders);
            }
            SafeArrayDestroy(image);
            CoUninitialize();
        });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(wrong.load(), 0);
    LONG peak = 0;
    // Read after the joins, when the calls of the workers have finished. Only 2 is asked for,
    // since how many of the eight really meet is up to the scheduler.
    ASSERT_EQ(server->SaveCalibration(&peak), S_OK);
    EXPECT_GE(peak, 2);  // calls ran at the same time in the server
    server->Release();
}

TEST_F(Com, ServerKilledMidCallFailsInBoundedTimeAndANewServerStarts) {
    IZantrelServer* server = Create();
    ASSERT_NE(server, nullptr);
    const pid_t pid = ServerPid(server);
    HRESULT inFlight = S_OK;
    std::thread caller([&] {
        LONG count = 0, result = 0;
        BSTR sleep = SysAllocString(OLESTR("sleep"));
        inFlight = server->Init(0, 0, sleep, &count, &result);
        SysFreeString(sleep);
    });
    // Killed once the call is surely running in the server.
    for (auto end = Clock::now() + std::chrono::seconds(5); Clock::now() < end;) {
        const std::vector<std::string> log = Log();
        if (std::find(log.begin(), log.end(), "sleeping") != log.end()) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // The bound runs from the kill: reaching the server's sleep may take long on a loaded machine.
    const auto killed = Clock::now();
    ASSERT_TRUE(SignalServer(pid, SIGKILL));
    caller.join();
    EXPECT_EQ(inFlight, kCallFailed);
    EXPECT_LT(Clock::now() - killed, std::chrono::seconds(3));
    LONG result = 0;
    EXPECT_EQ(server->Shutdown(&result), kUnavailable);
    EXPECT_EQ(server->Release(), 0u);

    IZantrelServer* fresh = Create();
    ASSERT_NE(fresh, nullptr);
    EXPECT_NE(ServerPid(fresh), pid);
    // The new server cleared the socket the killed one left behind.
    EXPECT_NE(::access(zwin::com::rpc::SocketPath(sandbox.Path("ep"), pid).c_str(), F_OK), 0);
    fresh->Release();
}

// A client that dies: the server gives back everything it held, and exits.
TEST_F(Com, ClientKilledReleasesItsObjects) {
    int pipeFds[2];
    ASSERT_EQ(::pipe(pipeFds), 0);
    // The client has to be a process of its own, because it is to die without running any cleanup.
    // The child reports the server's id through the pipe and then only waits, still holding its
    // reference.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(pipeFds[0]);
        CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        IZantrelServer* server = nullptr;
        if (FAILED(CoCreateInstance(CLSID_ZantrelComTest, nullptr, CLSCTX_LOCAL_SERVER, IID_IZantrelServer,
                                    reinterpret_cast<void**>(&server))))
            ::_exit(1);
        const pid_t serverPid = ServerPid(server);
        if (::write(pipeFds[1], &serverPid, sizeof serverPid) != sizeof serverPid) ::_exit(2);
        for (;;) ::pause();
    }
    ::close(pipeFds[1]);
    pid_t serverPid = 0;
    // Blocks until the child holds a working object. The parent has closed its own write end, so
    // if the child exits early the read returns 0 and the assertion fails instead of hanging.
    ASSERT_EQ(::read(pipeFds[0], &serverPid, sizeof serverPid), static_cast<ssize_t>(sizeof serverPid));
    ::close(pipeFds[0]);
    ASSERT_FALSE(Gone(serverPid));
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    EXPECT_TRUE(WaitGone(serverPid, 3000));
    const std::vector<std::string> log = Log();
    // The same log line as after an orderly Release: the object cannot tell a dead client from one
    // that let go.
    EXPECT_NE(std::find(log.begin(), log.end(), "ReleaseConnection 1 0 1"), log.end());
    EXPECT_NE(std::find(log.begin(), log.end(), "exit"), log.end());
}

// Lock count 0 suspends the class: a client arriving while the old server is still
// shutting down gets a new server.
TEST_F(Com, ClientArrivingDuringShutdownStartsAFreshServer) {
    ::setenv("ZANTREL_COM_TEST_MODE", "linger", 1);
    // The mode is in the environment before this call, so both servers of this test inherit it and
    // linger.
    IZantrelServer* first = Create();
    ASSERT_NE(first, nullptr);
    const pid_t firstPid = ServerPid(first);
    first->Release();
    // Guards the premise of the test: the old process must still be alive when the second
    // activation begins, otherwise a new id would prove nothing.
    ASSERT_FALSE(Gone(firstPid));  // lingering for 1.2 s
    IZantrelServer* second = Create();
    ASSERT_NE(second, nullptr);
    const pid_t secondPid = ServerPid(second);
    EXPECT_NE(secondPid, firstPid);
    second->Release();
    // Both servers linger after their last release, and the default wait of 5 s covers that delay.
    EXPECT_TRUE(WaitGone(firstPid));
    EXPECT_TRUE(WaitGone(secondPid));
}

TEST_F(Com, DisconnectedObjectRefusesCalls) {
    IZantrelServer* server = Create();
    ASSERT_NE(server, nullptr);
    const pid_t pid = ServerPid(server);
    LONG count = 0, result = 0;
    BSTR mode = SysAllocString(OLESTR("disconnect"));
    EXPECT_EQ(server->Init(0, 0, mode, &count, &result), S_OK);
    SysFreeString(mode);
    EXPECT_EQ(server->Shutdown(&result), RPC_E_DISCONNECTED);
    server->Release();
    // The object still counts the strong connection it never saw released, as it would on
    // Windows, so its server does not end by itself.
    EXPECT_TRUE(SignalServer(pid, SIGKILL));
}

TEST_F(Com, MethodThatThrowsFailsOnlyItsCall) {
    IZantrelServer* server = Create();
    ASSERT_NE(server, nullptr);
    LONG count = 0, result = 0;
    BSTR mode = SysAllocString(OLESTR("throw"));
    // The exception must end inside the server as an error code for this one call and not take the
    // process down.
    EXPECT_EQ(server->Init(0, 0, mode, &count, &result), RPC_E_SERVERFAULT);
    SysFreeString(mode);
    // The same proxy and object go on working: 4 + 5 = 9.
    EXPECT_EQ(server->Init(4, 5, nullptr, &count, &result), S_OK);
    EXPECT_EQ(count, 9);
    server->Release();
}

// Malformed messages on one connection close that connection only.
TEST_F(Com, HostileMessagesCloseOnlyTheirConnection) {
    IZantrelServer* server = Create();
    ASSERT_NE(server, nullptr);
    const pid_t pid = ServerPid(server);
    const std::string socketPath = zwin::com::rpc::SocketPath(sandbox.Path("ep"), pid);
    // The numbers are little-endian 32-bit fields: the kind starts at byte 4 and the body length
    // at byte 8, so FF FF FF 7F there announces 2147483647 bytes. The third message is complete as
    // framed, with 4 bytes of body, and fails only when it is decoded.
    const std::vector<std::vector<uint8_t>> attacks = {
        {'Z', 'C', 'O', 'M', 4, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0x7F, 0, 0, 0, 0},      // wrong magic order, huge length
        {0x5A, 0x43, 0x4F, 0x4D, 4, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0},  // length over the cap
        {0x5A, 0x43, 0x4F, 0x4D, 4, 0, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4},  // a call too short to decode
        {0x5A, 0x43, 0x4F, 0x4D, 9, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},              // unknown kind
    };
    for (const std::vector<uint8_t>& attack : attacks) {
        // A connection of its own for each message, apart from the one the proxy uses.
        const int fd = zwin::com::rpc::Connect(socketPath);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::send(fd, attack.data(), attack.size(), MSG_NOSIGNAL), static_cast<ssize_t>(attack.size()));
        char byte;
        // Exactly 0 is wanted: that is an orderly close, while 1 would be a byte of an answer and
        // -1 an error.
        EXPECT_EQ(::recv(fd, &byte, 1, 0), 0);  // closed, no answer
        ::close(fd);
    }
    LONG count = 0, result = 0;
    // The proxy opened before the bad messages still works, so neither its connection nor the
    // server was lost.
    EXPECT_EQ(server->Init(2, 3, nullptr, &count, &result), S_OK);
    EXPECT_EQ(count, 5);
    server->Release();
}

// QueryInterface on a proxy: one identity per object, one proxy per interface, refusals
// from the object itself.
TEST_F(Com, ProxiesKeepComIdentityRules) {
    // Activated as IUnknown first, so the pointer to compare with exists before any other
    // interface has been asked for.
    IUnknown* unknown = nullptr;
    ASSERT_EQ(CoCreateInstance(CLSID_ZantrelComTest, nullptr, CLSCTX_LOCAL_SERVER, IID_IUnknown,
                               reinterpret_cast<void**>(&unknown)),
              S_OK);
    IZantrelServer* server = nullptr;
    ASSERT_EQ(unknown->QueryInterface(IID_IZantrelServer, reinterpret_cast<void**>(&server)), S_OK);
    IZantrelServer* again = nullptr;
    ASSERT_EQ(server->QueryInterface(IID_IZantrelServer, reinterpret_cast<void**>(&again)), S_OK);
    EXPECT_EQ(again, server);
    IUnknown* identity = nullptr;
    ASSERT_EQ(server->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&identity)), S_OK);
    // COM requires that asking for IUnknown gives the same pointer through whichever interface it
    // is asked, as clients compare these pointers to tell objects apart.
    EXPECT_EQ(identity, unknown);
    void* none = reinterpret_cast<void*>(1);
    EXPECT_EQ(server->QueryInterface(IID_IClassFactory, &none), E_NOINTERFACE);
    EXPECT_EQ(none, nullptr);
    const pid_t pid = ServerPid(server);
    identity->Release();
    again->Release();
    server->Release();
    // Four references were handed out, one by activation and three by QueryInterface. With the
    // other three released, this one must bring the count to 0 and let the server exit.
    EXPECT_EQ(unknown->Release(), 0u);
    EXPECT_TRUE(WaitGone(pid));
}

// A call larger than any message may be is refused before it is sent; the connection
// and the server stay.
TEST_F(Com, OversizedCallIsRefusedAndTheServerStays) {
    IZantrelServer* server = Create();
    ASSERT_NE(server, nullptr);
    // One LONG more than a message could hold, so the pixels alone pass the limit whatever else
    // the call carries: a limit of 100 bytes would give 26 elements, or 104 bytes.
    SAFEARRAY* image = SafeArrayCreateVector(VT_I4, 0, (zwin::com::wire::kMaxMessage / 4) + 1);
    ASSERT_NE(image, nullptr);
    SAFEARRAY* orders = RecordArray(GUID_SpectrumEntry, 1);
    LONG value = 0, result = 0;
    EXPECT_EQ(server->ExtractOrders(image, &orders, &value, &result), E_OUTOFMEMORY);
    // Uses the same proxy straight after the refusal, which shows that no half-written message was
    // left on the connection.
    EXPECT_EQ(server->Shutdown(&result), S_OK);
    EXPECT_EQ(result, 20002);
    SafeArrayDestroy(orders);
    SafeArrayDestroy(image);
    server->Release();
}

TEST(ComPeer, OnlyTheSameUserIsAllowed) {
    const uid_t self = ::geteuid();
    // Root gets no exception: uid 0 is refused for an ordinary user, and when the test itself runs
    // as root the third case takes 65534 instead. The last case has the right uid but a zero first
    // field, and is refused as well.
    struct Case {
        zwin::com::rpc::Peer peer;
        bool allowed;
    } cases[] = {
        {{1234, self}, true}, {{1234, self + 1}, false}, {{1234, 0 == self ? 65534u : 0u}, false}, {{0, self}, false}};
    for (const Case& c : cases) EXPECT_EQ(zwin::com::rpc::PeerAllowed(c.peer, self), c.allowed) << c.peer.uid;
}

// With root, a process of another user connects for real and is turned away by the
// server's credential check (the endpoint folder is opened to it for the test).
TEST_F(Com, AnotherUserIsRefused) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    IZantrelServer* server = Create();
    ASSERT_NE(server, nullptr);
    const pid_t pid = ServerPid(server);
    const std::string socketPath = zwin::com::rpc::SocketPath(sandbox.Path("ep"), pid);
    // Connecting by path needs search permission on the folders and write permission on the
    // socket. Without these three changes the file system would turn the other user away before
    // the server's own check could run.
    ASSERT_EQ(::chmod(sandbox.Path("ep").c_str(), 0711), 0);
    ASSERT_EQ(::chmod(socketPath.c_str(), 0666), 0);
    ASSERT_EQ(::chmod(sandbox.root().c_str(), 0711), 0);
    const bool refused = test_support::AsOtherUser([&] {
        const int fd = zwin::com::rpc::Connect(socketPath);
        // A failed connect returns false and so fails the test, because then the credential check
        // was not reached.
        if (fd < 0) return false;
        zwin::com::wire::Writer request;
        request.Guid(CLSID_ZantrelComTest);
        request.Guid(IID_IZantrelServer);
        // The result is not looked at: the server may close the connection before the request is
        // written, and the read below decides.
        zwin::com::rpc::SendMessage(fd, zwin::com::wire::Kind::Activate, request);
        char byte;
        return ::recv(fd, &byte, 1, 0) <= 0;  // closed without an answer
    });
    ::chmod(sandbox.Path("ep").c_str(), 0700);
    EXPECT_TRUE(refused);
    LONG count = 0, result = 0;
    EXPECT_EQ(server->Init(1, 1, nullptr, &count, &result), S_OK);
    server->Release();
}

// Large arrays of changing sizes, in and back, through the connections' shared memory:
// each thread's region grows when a call needs more than it holds, and the server follows,
// with the regions mapped and, in a server that may map none, read with pread.
class ComSharedMemory : public Com, public ::testing::WithParamInterface<const char*> {};

TEST_P(ComSharedMemory, LargeArraysOfChangingSizesGoBothWaysOnSeveralThreads) {
    ::setenv("ZWIN_COM_MAPPING_BUDGET_MIB", GetParam(), 1);  // the server started now reads it
    // The budget variable is set only around this call. The new server inherits it, and unsetting
    // it keeps it from anything started later.
    IZantrelServer* server = Create();
    ::unsetenv("ZWIN_COM_MAPPING_BUDGET_MIB");
    ASSERT_NE(server, nullptr);
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            CoInitializeEx(nullptr, COINIT_MULTITHREADED);
            // The images take 4, 12, 1 and 12 MiB, so a region has to grow, then serve a smaller
            // call, then a large one again. The record counts vary separately, and the last call
            // sends much and gets little back.
            const struct {
                ULONG pixels, records;
            } calls[] = {{1u << 20, 100000}, {3u << 20, 500000}, {1u << 18, 30000}, {3u << 20, 20}};
            for (const auto& c : calls) {
                SAFEARRAY* image = SafeArrayCreateVector(VT_I4, 0, c.pixels);
                auto* pixels = static_cast<LONG*>(image->pvData);
                // The thread number shifts the whole pattern, so data from another thread's region
                // would not match: on thread 2, pixel 3 is 15838 + 93 = 15931.
                for (ULONG i = 0; i < c.pixels; ++i) pixels[i] = static_cast<LONG>(t * 7919 + i * 31);
                SAFEARRAY* orders = RecordArray(GUID_SpectrumEntry, c.records);
                LONG value = 0, result = 0;
                if (server->ExtractOrders(image, &orders, &value, &result) != S_OK ||
                    value != static_cast<LONG>(c.records)) {
                    ++wrong;
                } else {
                    const auto* out = static_cast<const SpectrumEntry*>(orders->pvData);
                    auto check = [&](ULONG k) {
                        // The bound keeps the index inside the image. In the four calls above
                        // there are fewer records than pixels, so real pixels are compared.
                        const LONG pixel = k < c.pixels ? pixels[k] : 0;
                        if (out[k].Word0 != static_cast<LONG>(k) || out[k].Word1 != pixel ||
                            out[k].Word2 != -static_cast<LONG>(k))
                            ++wrong;
                    };
                    // Checks a sample to keep the test quick, plus the last record, where a
                    // cut-off copy would show. For 100000 records the loop ends at 99700 and the
                    // extra check takes 99999.
                    for (ULONG k = 0; k < c.records; k += 997) check(k);
                    check(c.records - 1);
                }
                SafeArrayDestroy(orders);
                SafeArrayDestroy(image);
            }
            CoUninitialize();
        });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(wrong.load(), 0);
    server->Release();
}

// Both runs must give the same results, because the budget only changes how the server reaches the
// regions.
INSTANTIATE_TEST_SUITE_P(Budgets, ComSharedMemory, ::testing::Values("", "0"));

// When the client lets go of a server's last object, it keeps none of that server's
// connections or their shared memory: a process that starts servers one after another does
// not gather descriptors and mappings.
TEST_F(Com, LastReleaseLetsGoOfTheConnectionsAndTheirSharedMemory) {
    // The iterator opens a descriptor of its own and counts it, but does so in both counts, so the
    // comparison at the end holds.
    auto descriptors = [] {
        size_t n = 0;
        for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
            static_cast<void>(entry);
            ++n;
        }
        return n;
    };
    // Finds the shared regions by name in the process's own memory map, so a region that stays
    // mapped after its descriptor is closed is counted too.
    auto mappedRegions = [] {
        std::ifstream maps("/proc/self/maps");
        size_t n = 0;
        for (std::string line; std::getline(maps, line);) n += line.find("zwin-com-bulk") != std::string::npos;
        return n;
    };
    // Taken before the first server starts, so whatever any of the three rounds leaves behind
    // shows in the final count.
    const size_t before = descriptors();
    for (int round = 0; round < 3; ++round) {
        IZantrelServer* server = Create();
        ASSERT_NE(server, nullptr);
        SAFEARRAY* image = SafeArrayCreateVector(VT_I4, 0, 1u << 20);
        SAFEARRAY* orders = RecordArray(GUID_SpectrumEntry, 10);
        LONG value = 0, result = 0;
        EXPECT_EQ(server->ExtractOrders(image, &orders, &value, &result), S_OK);
        // One thread makes calls, so there is one region for the whole round.
        EXPECT_EQ(mappedRegions(), 1u);
        SafeArrayDestroy(orders);
        SafeArrayDestroy(image);
        EXPECT_EQ(server->Release(), 0u);
        // Checked right after Release with no waiting, so the unmapping has to be finished when
        // Release returns.
        EXPECT_EQ(mappedRegions(), 0u) << "round " << round;
    }
    EXPECT_EQ(descriptors(), before);
}

// The shared memory of a connection as hostile input: the server takes a message whose body
// lies in the client's region only when the region is a memfd sealed against shrinking and
// growing, and every piece lies inside both the region and the body; anything else closes
// the connection without an answer.
TEST_F(Com, LargePiecesInSharedMemoryAreCheckedAgainstTheMessageAndTheRegion) {
    IZantrelServer* server = Create();
    ASSERT_NE(server, nullptr);
    const std::string socketPath = zwin::com::rpc::SocketPath(sandbox.Path("ep"), ServerPid(server));
    zwin::com::wire::Writer request;  // an activation: 32 bytes of body
    request.Guid(CLSID_ZantrelComTest);
    request.Guid(IID_IZantrelServer);
    uint8_t unused[zwin::com::wire::kHeaderSize];
    // Pieces gives the header first and the body second; only the body is taken, because each case
    // builds a header of its own. Two GUIDs of 16 bytes make the 32.
    const iovec body = request.Pieces(zwin::com::wire::Kind::Activate, unused)[1];
    ASSERT_EQ(body.iov_len, 32u);

    // A piece says where its bytes belong in the body and where they lie in the region. With a
    // region of 4096 bytes, 4080 + 32 = 4112 runs past its end; with a body of 32 bytes, 16 + 32 =
    // 48 runs past that. The first case is valid and shows that the others fail for their one
    // difference.
    struct Case {
        const char* what;
        bool region, sealed;
        uint32_t pieceOffset, pieceLength, regionOffset;
        bool answered;
    } cases[] = {
        {"the body in the region", true, true, 0, 32, 0, true},
        {"no region sent", false, false, 0, 32, 0, false},
        {"a region that is not sealed", true, false, 0, 32, 0, false},
        {"a piece past the region's end", true, true, 0, 32, 4080, false},
        {"a piece past the body's end", true, true, 16, 32, 0, false},
        {"an empty piece", true, true, 0, 0, 0, false},
    };
    // Writes the lowest byte first whatever the host's order: 4080 becomes F0 0F 00 00.
    auto put32 = [](uint8_t* p, uint32_t v) {
        for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
    };
    for (const Case& c : cases) {
        int region = -1;
        if (c.region) {
            // Without MFD_ALLOW_SEALING the kernel refuses seals added later, and the sealed cases
            // could not be set up.
            region = ::memfd_create("test-region", MFD_CLOEXEC | MFD_ALLOW_SEALING);
            ASSERT_GE(region, 0);
            // The size has to be set before the seals, since F_SEAL_GROW would refuse it
            // afterwards.
            ASSERT_EQ(::ftruncate(region, 4096), 0);
            ASSERT_EQ(::pwrite(region, body.iov_base, body.iov_len, 0), 32);
            if (c.sealed) {
                ASSERT_EQ(::fcntl(region, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW), 0);
            }
        }
        const int fd = zwin::com::rpc::Connect(socketPath);
        ASSERT_GE(fd, 0);
        // Keeps the test from hanging if the server neither answers nor closes.
        const timeval wait{5, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
        uint8_t header[zwin::com::wire::kHeaderSize];
        // Announces a body of 32 bytes, although only the 12-byte table follows on the socket; the
        // body itself is to be taken from the region.
        zwin::com::wire::PutHeader(header, zwin::com::wire::Kind::Activate, 32, 1);
        uint8_t table[12];
        put32(table, c.pieceOffset);
        put32(table + 4, c.pieceLength);
        put32(table + 8, c.regionOffset);
        iovec io[2] = {{header, sizeof header}, {table, sizeof table}};
        // Aligned because the kernel and the CMSG macros treat the bytes as a cmsghdr.
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
        msghdr msg{};
        msg.msg_iov = io;
        msg.msg_iovlen = 2;
        // The descriptor travels as SCM_RIGHTS data. The receiver gets a descriptor of its own for
        // the same memory, so closing this one at the end of the case does not affect it.
        if (region >= 0) {
            msg.msg_control = control;
            msg.msg_controllen = sizeof control;
            cmsghdr* cm = CMSG_FIRSTHDR(&msg);
            cm->cmsg_level = SOL_SOCKET;
            cm->cmsg_type = SCM_RIGHTS;
            cm->cmsg_len = CMSG_LEN(sizeof(int));
            // Copied bytewise because CMSG_DATA is not guaranteed to be aligned for an int.
            std::memcpy(CMSG_DATA(cm), &region, sizeof region);
        }
        ASSERT_EQ(::sendmsg(fd, &msg, MSG_NOSIGNAL), static_cast<ssize_t>(sizeof header + sizeof table)) << c.what;
        uint8_t reply[zwin::com::wire::kHeaderSize];
        // MSG_WAITALL waits for a whole header, so a reply arriving in parts still counts as
        // answered, while a close gives fewer bytes.
        const ssize_t got = ::recv(fd, reply, sizeof reply, MSG_WAITALL);
        EXPECT_EQ(got == static_cast<ssize_t>(sizeof reply), c.answered) << c.what << ": " << got;
        ::close(fd);
        if (region >= 0) ::close(region);
    }
    // The server serves on.
    LONG count = 0, result = 0;
    // Asked on the proxy's own connection, which has to outlast the five that were closed.
    EXPECT_EQ(server->Init(1, 1, nullptr, &count, &result), S_OK);
    server->Release();
}

}  // namespace
