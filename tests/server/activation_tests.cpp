// A client activating the real server process through COM: the lifetime traces of
// CreateInstance and of the final Release on the server's standard output, calls passed
// through to the engine, the engine missing, and calls from several client threads.
//
// The server is registered in a registry of the test's own (with an endpoint folder of its
// own, so that tests running at the same time do not meet) and started by the test with
// "-Embedding" (standard output into a file), so the activation connects to that process.
// From the 64-bit tree the 32-bit server of the linux32 tree is used when it is known.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <iostream>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>
#include <algorithm>
#include <atomic>
#include <cstring>
#include <fstream>

#include "IFZantrel.h"
#include "platform/win32.h"
#include "Trace.h"
#include "test_support.h"

using namespace server_test;

namespace {

// The stand-in engine's answer before a successful ZantrelInit.
constexpr LONG kEngineNotInitialised = 22001;

std::string ServerDir() {
    const std::string server32 = ZANTREL_TEST_SERVER32_DIR;
    if (!server32.empty() && std::filesystem::exists(server32 + "/IFZantrel")) return server32;
    return ZANTREL_TEST_SERVER_DIR;
}

// The CreateInstance run of a server that held no other lock, as the server wrote it.
void ExpectCreateInstanceTrace(const std::vector<std::string>& created) {
    EXPECT_TRUE(ContainsRun(created, CreateInstanceTrace("{IID_IZantrelServer}", "NEW CZantrelServer",
                                                         {"CZantrelServer::QueryInterface({IID_IZantrelServer})",
                                                          "-> The operation completed successfully."})))
        << Joined(created);
}

// The final Release and the server's shutdown, to the last line.
void ExpectFinalReleaseTrace(const std::vector<std::string>& lines) {
    const std::string text = Joined(lines);
    EXPECT_TRUE(ContainsRun(lines, FinalReleaseTrace("DEL CZantrelServer"))) << text;
    const std::vector<std::string> tail = {"!!! done waiting",
                                           "tear_down()",
                                           "corevoke",
                                           "revoked class object",
                                           "DONE",
                                           "make sure everything is shut down",
                                           "tear_down()",
                                           "corevoke",
                                           "revoked class object",
                                           "couninit"};
    ASSERT_GE(lines.size(), tail.size()) << text;
    EXPECT_EQ(std::vector<std::string>(lines.end() - static_cast<long>(tail.size()), lines.end()), tail) << text;
}

class Activation : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = scratch_ / "registry";
        endpoints_ = scratch_ / "com";
        setenv("ZWIN_REGISTRY_ROOT", root_.c_str(), 1);
        setenv("ZWIN_COM_ENDPOINT_DIR", endpoints_.c_str(), 1);
        ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
        // Nothing is registered yet: the layer answers REGDB_E_CLASSNOTREG.
        void* none = nullptr;
        ASSERT_EQ(CoCreateInstance(CLSID_COMCls_ZantrelServer, nullptr, CLSCTX_LOCAL_SERVER, IID_IZantrelServer, &none),
                  REGDB_E_CLASSNOTREG);
        ASSERT_EQ(none, nullptr);
    }
    void TearDown() override {
        CoUninitialize();
        unsetenv("ZWIN_REGISTRY_ROOT");
        unsetenv("ZWIN_COM_ENDPOINT_DIR");
    }

    // Registers `program` and starts it serving; returns once it waits for clients.
    std::unique_ptr<Process> StartServer(const std::string& program, const test_support::Environment& extra = {}) {
        const ProgramResult reg = server_test::Run(program, {"/RegServer"}, Environment());
        EXPECT_EQ(reg.Status(), 0) << reg.out << reg.err;
        test_support::Environment environment = Environment();
        environment.insert(environment.end(), extra.begin(), extra.end());
        auto server = std::make_unique<Process>(program, std::vector<std::string>{program, "-Embedding"}, environment,
                                                scratch_.Path());
        EXPECT_TRUE(server->WaitForOutput("... wait for signal\n", std::chrono::seconds(10)))
            << server->Output() << server->Errors();
        return server;
    }

    IZantrelServer* Create() {
        void* object = nullptr;
        EXPECT_EQ(
            CoCreateInstance(CLSID_COMCls_ZantrelServer, nullptr, CLSCTX_LOCAL_SERVER, IID_IZantrelServer, &object),
            S_OK);
        return static_cast<IZantrelServer*>(object);
    }

    // The registry and the endpoint folder of this test, for the server process.
    test_support::Environment Environment() const {
        return {{"ZWIN_REGISTRY_ROOT", root_}, {"ZWIN_COM_ENDPOINT_DIR", endpoints_}};
    }

    TempFolder scratch_;
    std::string root_;
    std::string endpoints_;
};

TEST_F(Activation, LifetimeTracesOfCreateInstanceAndFinalRelease) {
    auto server = StartServer(std::filesystem::canonical(ServerDir() + "/IFZantrel").string());
    ASSERT_TRUE(server->Running());
    IZantrelServer* api = Create();
    ASSERT_NE(api, nullptr);
    ASSERT_TRUE(server->WaitForOutput("create instance -> ", std::chrono::seconds(5))) << server->Output();

    ExpectCreateInstanceTrace(WithoutClassObjectReferences(server->OutputLines()));

    // A call reaches the engine in the server process and its results come back.
    Bstr path(OLESTR("/nonexistent/Zantrel.cfg"));
    LONG count = 12345;
    LONG result = 0;
    EXPECT_EQ(api->Init(1024, 1024, path.value, &count, &result), S_OK);
    EXPECT_NE(result, 20002);
    EXPECT_EQ(count, 0);
    ASSERT_TRUE(server->WaitForOutput("ZantrelInit() returned " + std::to_string(static_cast<uint32_t>(result)),
                                      std::chrono::seconds(5)))
        << server->Output();

    EXPECT_EQ(api->Release(), 0u);
    ASSERT_EQ(server->Wait(std::chrono::seconds(10)), 0) << server->Output() << server->Errors();
    ExpectFinalReleaseTrace(WithoutClassObjectReferences(server->OutputLines()));
}

// Waits until the file holds `text`.
bool WaitForFile(const std::string& path, const std::string& text) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (ReadFile(path).find(text) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return ReadFile(path).find(text) != std::string::npos;
}

// With no server running, COM starts the registered program with "-Embedding".  It does
// not write into the client's standard output or error, which are files here for the whole
// session: its trace goes to the server output file, by default "IFZantrel.log" in the
// endpoint folder.
TEST_F(Activation, ComStartsTheServerAndItEndsWithTheLastRelease) {
    const std::string program = std::filesystem::canonical(ServerDir() + "/IFZantrel").string();
    const ProgramResult reg = server_test::Run(program, {"/RegServer"}, Environment());
    ASSERT_EQ(reg.Status(), 0) << reg.out << reg.err;

    const std::string console = scratch_ / "client.out";
    const int file = open(console.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(file, 0);
    std::fflush(stdout);
    std::fflush(stderr);
    std::cout.flush();
    const int savedOut = dup(1);
    const int savedErr = dup(2);
    dup2(file, 1);
    dup2(file, 2);
    void* object = nullptr;
    const HRESULT hr =
        CoCreateInstance(CLSID_COMCls_ZantrelServer, nullptr, CLSCTX_LOCAL_SERVER, IID_IZantrelServer, &object);
    auto* api = static_cast<IZantrelServer*>(object);
    LONG result = 0;
    const HRESULT saved = api != nullptr ? api->SaveCalibration(&result) : E_POINTER;
    const ULONG left = api != nullptr ? api->Release() : 99;
    const std::string trace = endpoints_ + "/IFZantrel.log";
    const bool ended = WaitForFile(trace, "couninit\n");
    std::fflush(stdout);
    std::fflush(stderr);
    dup2(savedOut, 1);
    dup2(savedErr, 2);
    close(savedOut);
    close(savedErr);
    close(file);
    ASSERT_EQ(hr, S_OK);
    EXPECT_EQ(saved, S_OK);
    EXPECT_EQ(result, kEngineNotInitialised);
    EXPECT_EQ(left, 0u);
    ASSERT_TRUE(ended) << ReadFile(trace);
    EXPECT_EQ(ReadFile(console), "") << "the server wrote into its client's output";

    const auto started = SplitLines(ReadFile(trace));
    EXPECT_TRUE(ContainsRun(started, {"argv[0] = [[" + program + "]]", "argv[1] = [[-Embedding]]"})) << ReadFile(trace);
    ExpectCreateInstanceTrace(WithoutClassObjectReferences(started));
    ExpectFinalReleaseTrace(WithoutClassObjectReferences(started));
    struct stat info {};
    ASSERT_EQ(stat(trace.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
}

// The setting chooses another file (appended to, run after run) or none at all.
TEST_F(Activation, TheServerOutputSettingChoosesTheFileOrNone) {
    const std::string program = std::filesystem::canonical(ServerDir() + "/IFZantrel").string();
    const ProgramResult reg = server_test::Run(program, {"/RegServer"}, Environment());
    ASSERT_EQ(reg.Status(), 0) << reg.out << reg.err;
    const std::string chosen = scratch_ / "trace.txt";
    WriteFile(chosen, "earlier run\n");
    const std::string planted = scratch_ / "planted";
    WriteFile(planted, "");
    symlink(planted.c_str(), (scratch_ / "link.txt").c_str());
    std::vector<std::string> settings = {chosen, "none", scratch_ / "link.txt"};
    // Another user's file is not written into either (as root the test can make one).
    const std::string foreign = scratch_ / "foreign.txt";
    WriteFile(foreign, "");
    if (geteuid() == 0 && chown(foreign.c_str(), 65534, 65534) == 0) settings.push_back(foreign);
    for (const std::string& setting : settings) {
        setenv("ZWIN_COM_SERVER_OUTPUT", setting.c_str(), 1);
        IZantrelServer* api = Create();
        ASSERT_NE(api, nullptr) << setting;
        EXPECT_EQ(api->Release(), 0u);
        unsetenv("ZWIN_COM_SERVER_OUTPUT");
        if (setting == chosen) {
            ASSERT_TRUE(WaitForFile(chosen, "couninit\n")) << ReadFile(chosen);
            EXPECT_EQ(ReadFile(chosen).rfind("earlier run\nargv[0] = [[", 0), 0u) << ReadFile(chosen);
        }
        // The server of this round has gone before the next one starts.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (
            std::filesystem::exists(endpoints_ + "/" + zantrel_server::GuidName(CLSID_COMCls_ZantrelServer, false)) &&
            std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    EXPECT_FALSE(std::filesystem::exists(endpoints_ + "/IFZantrel.log")) << "every round had its setting";
    EXPECT_EQ(ReadFile(planted), "") << "a symlink is not followed";
    EXPECT_EQ(ReadFile(foreign), "") << "another user's file is not written into";
}

TEST_F(Activation, WithoutTheEngineEveryCallOnlyEnters) {
    TempFolder lonely;
    const std::string program = lonely / "IFZantrel";
    ASSERT_TRUE(CopyFile(ServerDir() + "/IFZantrel", program));
    ASSERT_TRUE(CopyFile(ServerDir() + "/IFZantrel.tlb", lonely / "IFZantrel.tlb"));
    auto server = StartServer(program);
    IZantrelServer* api = Create();
    ASSERT_NE(api, nullptr);
    LONG count = 77;
    LONG result = 88;
    EXPECT_EQ(api->Init(1024, 1024, nullptr, &count, &result), S_OK);
    EXPECT_EQ(api->Shutdown(&result), S_OK);
    // The server writes nothing; across the process boundary an unwritten [out] value
    // arrives as the stub's zero, never as success.
    EXPECT_EQ(count, 0);
    EXPECT_EQ(result, 0);
    EXPECT_EQ(api->Release(), 0u);
    ASSERT_EQ(server->Wait(std::chrono::seconds(10)), 0) << server->Output() << server->Errors();
    const auto lines = server->OutputLines();
    EXPECT_TRUE(ContainsRun(lines, {"Enter ZantrelInit"})) << server->Output();
    EXPECT_TRUE(ContainsRun(lines, {"Enter ZantrelShutdown"})) << server->Output();
    for (const std::string& line : lines) EXPECT_EQ(line.find(") returned "), std::string::npos) << line;
    EXPECT_EQ(server->Errors(),
              "Zantrel Server: IFZantrel.dll not found, error 126\n"
              "Zantrel Server: IFZantrel.dll still not found\n");
}

TEST_F(Activation, CallsFromSeveralClientThreads) {
    auto server = StartServer(std::filesystem::canonical(ServerDir() + "/IFZantrel").string());
    IZantrelServer* api = Create();
    ASSERT_NE(api, nullptr);
    constexpr int kThreads = 8;
    std::vector<std::thread> threads;
    std::vector<int> failures(kThreads, 0);
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([api, t, &failures] {
            if (FAILED(CoInitializeEx(nullptr, COINIT_MULTITHREADED))) {
                ++failures[t];
                return;
            }
            for (int round = 0; round < 20; ++round) {
                LONG first = 0;
                LONG second = 0;
                if (api->SaveCalibration(&first) != S_OK || api->Shutdown(&second) != S_OK) ++failures[t];
                // Without an initialised engine both answer its "not initialised" every time.
                if (first != kEngineNotInitialised || second != kEngineNotInitialised) ++failures[t];
            }
            CoUninitialize();
        });
    }
    for (std::thread& thread : threads) thread.join();
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failures[t], 0) << "thread " << t;
    EXPECT_EQ(api->Release(), 0u);
    EXPECT_EQ(server->Wait(std::chrono::seconds(10)), 0) << server->Errors();
}

// A field of /proc/<pid>/status ("Threads", "VmSize"...), as a number.
long StatusField(pid_t pid, const std::string& field) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string key;
    while (status >> key) {
        if (key == field + ":") {
            long value = 0;
            status >> value;
            return value;
        }
        status.ignore(4096, '\n');
    }
    return -1;
}

int ConnectTo(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path) return -1;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// A thousand connections that never send a request cost the server no thread each; a
// working client is served meanwhile, also from 384 threads at once; the idle connections
// are closed after the idle time-out, and the server ends normally.
TEST_F(Activation, ThousandIdleConnectionsAndABusyClient) {
    rlimit files{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &files), 0);
    files.rlim_cur = std::min<rlim_t>(files.rlim_max, 4096);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &files), 0);
    ASSERT_GE(files.rlim_cur, 1400u) << "this test needs 1,400 descriptors";

    auto server = StartServer(std::filesystem::canonical(ServerDir() + "/IFZantrel").string(),
                              {{"ZWIN_COM_IDLE_TIMEOUT_MS", "4000"}});
    const std::string socketPath = endpoints_ + "/s" + std::to_string(server->pid());
    std::vector<int> idle;
    for (int i = 0; i < 1000; ++i) {
        const int fd = ConnectTo(socketPath);
        ASSERT_GE(fd, 0) << "connection " << i << ": " << std::strerror(errno);
        idle.push_back(fd);
    }
    const auto opened = std::chrono::steady_clock::now();

    IZantrelServer* api = Create();
    ASSERT_NE(api, nullptr);
    constexpr int kThreads = 384;
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([api, &failures] {
            if (FAILED(CoInitializeEx(nullptr, COINIT_MULTITHREADED))) {
                ++failures;
                return;
            }
            for (int round = 0; round < 3; ++round) {
                LONG result = 0;
                if (api->SaveCalibration(&result) != S_OK || result != kEngineNotInitialised) ++failures;
            }
            CoUninitialize();
        });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(failures.load(), 0);
    ASSERT_TRUE(server->Running()) << server->Errors();
    const long serverThreads = StatusField(server->pid(), "Threads");
    EXPECT_GT(serverThreads, 0);
    EXPECT_LE(serverThreads, 40) << "a bounded pool, not a thread per connection";
    std::cout << "server: " << serverThreads << " threads, " << StatusField(server->pid(), "VmSize")
              << " KiB of address space with 1000 idle connections and " << kThreads << " client threads\n";

    // Closed by the server after the time-out: each sees the end of its stream.
    size_t closed = 0;
    for (int fd : idle) {
        pollfd p{fd, POLLIN, 15000};
        if (poll(&p, 1, 15000) == 1) {
            char byte;
            if (read(fd, &byte, 1) == 0) ++closed;
        }
        close(fd);
    }
    EXPECT_EQ(closed, idle.size());
    EXPECT_GE(std::chrono::steady_clock::now() - opened, std::chrono::milliseconds(3500));

    // The working client's connections stay, and it goes on.
    LONG result = 0;
    EXPECT_EQ(api->SaveCalibration(&result), S_OK);
    EXPECT_EQ(result, kEngineNotInitialised);
    EXPECT_EQ(api->Release(), 0u);
    EXPECT_EQ(server->Wait(std::chrono::seconds(10)), 0) << server->Errors();
}

// An endpoint folder whose path is far longer than a socket address holds.
TEST_F(Activation, ALongEndpointFolderPathWorks) {
    std::string folder = scratch_ / "endpoints";
    while (folder.size() < 200) folder += "/a-rather-long-folder-name";
    endpoints_ = folder;
    setenv("ZWIN_COM_ENDPOINT_DIR", endpoints_.c_str(), 1);
    const std::string program = std::filesystem::canonical(ServerDir() + "/IFZantrel").string();
    const ProgramResult reg = server_test::Run(program, {"/RegServer"}, Environment());
    ASSERT_EQ(reg.Status(), 0) << reg.out << reg.err;
    // Started by COM, then a second client connection from another thread.
    IZantrelServer* api = Create();
    ASSERT_NE(api, nullptr);
    LONG result = 0;
    EXPECT_EQ(api->SaveCalibration(&result), S_OK);
    EXPECT_EQ(result, kEngineNotInitialised);
    std::thread other([api] {
        CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        LONG r = 0;
        EXPECT_EQ(api->Shutdown(&r), S_OK);
        EXPECT_EQ(r, kEngineNotInitialised);
        CoUninitialize();
    });
    other.join();
    EXPECT_EQ(api->Release(), 0u);
    EXPECT_TRUE(WaitForFile(endpoints_ + "/IFZantrel.log", "couninit\n"));
}

// An endpoint folder that another user made (here for real, by a process of an
// unprivileged user, as root may start one), or that others may write into, is refused:
// activation fails with E_ACCESSDENIED and neither a server nor its output file is put
// there.
TEST_F(Activation, AnEndpointFolderOthersCanTouchIsRefused) {
    const std::string program = std::filesystem::canonical(ServerDir() + "/IFZantrel").string();
    const ProgramResult reg = server_test::Run(program, {"/RegServer"}, Environment());
    ASSERT_EQ(reg.Status(), 0) << reg.out << reg.err;
    std::vector<std::string> folders;
    const std::string open = scratch_ / "open-endpoints";
    ASSERT_EQ(mkdir(open.c_str(), 0700), 0);
    ASSERT_EQ(chmod(open.c_str(), 0777), 0);
    folders.push_back(open);
    std::string foreign;
    if (geteuid() == 0) {
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        const bool made = test_support::AsOtherUser([&] {
            close(fds[0]);
            char path[] = "/tmp/zantrel-foreign-XXXXXX";
            return mkdtemp(path) != nullptr && chmod(path, 0777) == 0 && write(fds[1], path, std::strlen(path)) > 0;
        });
        close(fds[1]);
        char path[64] = {};
        const ssize_t n = read(fds[0], path, sizeof path - 1);
        close(fds[0]);
        ASSERT_TRUE(made);
        ASSERT_GT(n, 0);
        foreign = path;
        folders.push_back(foreign);
    }
    for (const std::string& folder : folders) {
        setenv("ZWIN_COM_ENDPOINT_DIR", folder.c_str(), 1);
        void* object = nullptr;
        EXPECT_EQ(
            CoCreateInstance(CLSID_COMCls_ZantrelServer, nullptr, CLSCTX_LOCAL_SERVER, IID_IZantrelServer, &object),
            E_ACCESSDENIED)
            << folder;
        EXPECT_EQ(object, nullptr);
        EXPECT_TRUE(std::filesystem::is_empty(folder)) << folder;
    }
    setenv("ZWIN_COM_ENDPOINT_DIR", endpoints_.c_str(), 1);
    if (!foreign.empty()) std::filesystem::remove_all(foreign);
}

}  // namespace
