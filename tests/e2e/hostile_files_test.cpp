// ZantrelInit with the real library and server when files are not what they should be: a
// FIFO in place of a calibration or configuration file or of a registry values file, and a
// registry lock that another process holds for ever.  Each answers at once, as a missing
// file does, or within the lock's time-out; none hangs the application.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "e2e_support.h"
#include "instrument/folder.h"
#include "vkzantrel.h"

namespace e2e {
namespace {

using HostileFiles = SessionTest;

using Clock = std::chrono::steady_clock;

void ReplaceByFifo(const std::string& path) {
    ASSERT_EQ(::unlink(path.c_str()), 0) << path;
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0) << path;
}

// A calibration file that is a FIFO reads as a missing one: the same answer, at once.
TEST_F(HostileFiles, FifoAsACalibrationFileIsAMissingFile) {
    for (const char* name : {instrument::kTemperatureFileName, instrument::kConstantsFileName}) {
        SCOPED_TRACE(name);
        const std::string path = InstrumentFile(name);
        const std::string kept = ReadFile(path);
        ASSERT_EQ(::unlink(path.c_str()), 0);
        const int missing = Init();
        ZantrelShutdown();
        ASSERT_TRUE(WriteFile(path, kept));
        ReplaceByFifo(path);
        const auto start = Clock::now();
        EXPECT_EQ(Init(), missing);
        EXPECT_LT(Clock::now() - start, std::chrono::seconds(10));
        ZantrelShutdown();
        ASSERT_EQ(::unlink(path.c_str()), 0);
        ASSERT_TRUE(WriteFile(path, kept));
        EXPECT_EQ(Init(), ZANTREL_SUCCESS);
        ZantrelShutdown();
    }
}

TEST_F(HostileFiles, FifoAsTheConfigurationFileIsAMissingFile) {
    const std::string kept = ReadFile(Config());
    ASSERT_EQ(::unlink(Config().c_str()), 0);
    const int missing = Init();
    ZantrelShutdown();
    ASSERT_EQ(::mkfifo(Config().c_str(), 0600), 0);
    const auto start = Clock::now();
    EXPECT_EQ(Init(), missing);
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(10));
}

// The values file of the server's registration is a FIFO: the class reads as not
// registered, at once.
TEST_F(HostileFiles, FifoAsARegistryValuesFile) {
    const std::string values =
        RegistryRoot() + "/HKEY_CLASSES_ROOT/CLSID/{14104231-BF9E-4005-8BE6-F897E995FC27}/LocalServer32/@";
    ASSERT_TRUE(FileExists(values)) << values;
    ReplaceByFifo(values);
    const auto start = Clock::now();
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(Init(), ZANTREL_ERROR);
    const std::string shown = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(shown.find("Class not registered"), std::string::npos) << shown;
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(10));
}

// Another process holds the registry's lock and never lets it go: ZantrelInit fails after
// the lock's time-out with a message that says the registry could not be read, starts no
// server, and works again once the lock is free.
TEST_F(HostileFiles, RegistryLockHeldByAnotherProcess) {
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const std::string lock = RegistryRoot() + "/.lock";
    const pid_t holder = ::fork();
    if (holder == 0) {
        const int fd = ::open(lock.c_str(), O_RDWR | O_CREAT, 0600);
        if (fd < 0 || ::flock(fd, LOCK_EX) != 0 || ::write(ready[1], "x", 1) != 1) ::_exit(1);
        for (;;) ::pause();
    }
    char byte = 0;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    ::setenv("ZWIN_REGISTRY_LOCK_TIMEOUT_MS", "500", 1);
    const auto start = Clock::now();
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(Init(), ZANTREL_ERROR);
    const std::string shown = ::testing::internal::GetCapturedStderr();
    const auto waited = Clock::now() - start;
    EXPECT_NE(shown.find("Could not read key from registry"), std::string::npos) << shown;
    EXPECT_GE(waited, std::chrono::milliseconds(500));
    EXPECT_LT(waited, std::chrono::seconds(10));
    EXPECT_TRUE(ServerProcesses(RegistryRoot()).empty());
    ::kill(holder, SIGKILL);
    ::waitpid(holder, nullptr, 0);
    ::unsetenv("ZWIN_REGISTRY_LOCK_TIMEOUT_MS");
    ::close(ready[0]);
    ::close(ready[1]);
    EXPECT_EQ(Init(), ZANTREL_SUCCESS);
}

}  // namespace
}  // namespace e2e
