// The calibration files under faults: a write that fails, a process ended part way through
// a backup, links planted at the names the SDK writes (by this user and by another one in a
// shared instrument folder).  The previous good file always survives, a file cut short
// counts as missing, and an EEPROM backup cut short never restores as success.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "calibration/backup.h"
#include "calibration/constants_file.h"
#include "calibration/temperature_calibration.h"
#include "calibration_fixture.h"
#include "installation.h"
#include "platform/file_seam.h"
#include "test_support/process.h"

using namespace zantrel::calibration;

namespace {

// Writes (or flushes) of files whose name starts with `failing` fail: a full disk, an I/O
// error.
std::string failing;
bool failFlushOnly = false;
int failingFd = -1;
int OpenAt(int folder, const char* name, int flags, mode_t mode) {
    const int fd = platform::seam::SystemFileCalls().openat(folder, name, flags, mode);
    if (!failing.empty() && std::strncmp(name, failing.c_str(), failing.size()) == 0) failingFd = fd;
    return fd;
}
ssize_t Write(int fd, const void* data, size_t size) {
    if (fd == failingFd && !failFlushOnly) return errno = ENOSPC, -1;
    return platform::seam::SystemFileCalls().write(fd, data, size);
}
int Fsync(int fd) {
    if (fd == failingFd) return errno = EIO, -1;
    return platform::seam::SystemFileCalls().fsync(fd);
}
int RenameAt(int from, const char* a, int to, const char* b) {
    return platform::seam::SystemFileCalls().renameat(from, a, to, b);
}
const platform::seam::FileCalls kFaulty = {&OpenAt, &Write, &Fsync, &RenameAt};

class DurableFiles : public CameraRig {
protected:
    void TearDown() override {
        platform::seam::InstallFileCalls(nullptr);
        failing.clear();
        failFlushOnly = false;
        failingFd = -1;
        CameraRig::TearDown();
    }
    void FailWritesOf(const std::string& name, bool flushOnly = false) {
        failing = name;
        failFlushOnly = flushOnly;
        platform::seam::InstallFileCalls(&kFaulty);
    }
};

// A restore whose constants file cannot be written reports the failure and keeps the old
// file whole; the next initialisation finds both files there.
TEST_F(DurableFiles, RestoreWhoseWriteFailsKeepsTheOldFileWhole) {
    Installation inst;
    inst.WriteBoth();
    const std::string before = ReadFile(inst.constantsFile());
    float other[kCalibrationConstantCount];
    for (float& c : other) c = 7.0f;
    StoreEepromCopy(other);
    TInstrumentFiles files(inst.config().c_str(), bus());
    FailWritesOf("consts.dat");
    EXPECT_EQ(RestoreCalibration(files), 20001);
    platform::seam::InstallFileCalls(nullptr);
    EXPECT_EQ(ReadFile(inst.constantsFile()), before);
    size_t names = 0;
    for (const auto& entry : std::filesystem::directory_iterator(inst.instrument())) names += entry.is_regular_file();
    EXPECT_EQ(names, 2u) << "no temporary file is left";
    TInstrumentFiles next(inst.config().c_str(), bus());
    EXPECT_EQ(next.FilesPresent, 1);
}

// A constants file that an earlier, interrupted write left empty or short is not taken for
// a calibration: the initialisation's restore from the EEPROM rebuilds it.
TEST_F(DurableFiles, AFileCutShortIsRestoredAtInitialisation) {
    Installation inst;
    inst.WriteBoth();
    const std::string whole = ReadFile(inst.constantsFile());
    StoreEepromCopy(inst.constants);
    for (const std::string& left : {std::string(), whole.substr(0, whole.size() / 2)}) {
        SCOPED_TRACE(left.size());
        WriteFile(inst.constantsFile(), left);
        TInstrumentFiles files(inst.config().c_str(), bus());
        ASSERT_EQ(files.FilesPresent, 0);
        EXPECT_TRUE(RestoreFromEeprom(files, kRestoreAtInitialisation));
        EXPECT_EQ(files.FilesPresent, 1);
        EXPECT_EQ(ReadFile(inst.constantsFile()), whole);
    }
}

// The temperature save that does not reach the disk reports 20001 and leaves the file.
TEST_F(DurableFiles, SaveWhoseFlushFailsKeepsTheFile) {
    Installation inst;
    inst.WriteBoth();
    TTemperatureCalibration r;
    r.FilePath = inst.temperatureFile();
    ASSERT_TRUE(LoadTemperatureCalibration(r));
    FailWritesOf("CalTemperature.txt", true);
    EXPECT_EQ(SaveTemperatureCalibration(r, 30.0f), 20001);
    platform::seam::InstallFileCalls(nullptr);
    EXPECT_EQ(ReadFile(inst.temperatureFile()), kSavedTemperatureFile);
    EXPECT_EQ(SaveTemperatureCalibration(r, 31.0f), 20002);
}

// A backup that fails part way (the bus stops answering) leaves no copy to restore: the
// markers are not valid, and this file set refuses the restore at once.
TEST_F(DurableFiles, BackupThatFailsPartWayLeavesNoCopyToRestore) {
    Installation inst;
    inst.WriteBoth();
    StoreEepromCopy(inst.constants);
    TInstrumentFiles files(inst.config().c_str(), bus());
    ASSERT_EQ(files.EepromValid, 1);
    vksim_FailCall("I2CBurstWrite", 20067, 60, 1000);
    EXPECT_EQ(BackupCalibration(files), 20001);
    vksim_FailCall("I2CBurstWrite", 20002, 0, 0);
    EXPECT_EQ(files.EepromValid, 0);
    vksim_ClearTrace();
    EXPECT_EQ(RestoreCalibration(files), 20001);
    EXPECT_EQ(Trace(), "");
    TInstrumentFiles next(inst.config().c_str(), bus());
    EXPECT_EQ(next.EepromValid, 0);
}

// The process doing a backup ends between two EEPROM byte writes (the fixed wait after each
// byte is where it stops, as a kill or a power loss would).  Whatever byte it stopped at,
// the EEPROM restores the old copy whole, or the new one whole, or nothing.
class BackupCutShort : public DurableFiles {
protected:
    // Counts waits; ends the process at the chosen one.
    static int& StopAt() {
        static int stop = 0;
        return stop;
    }
    static void StoppingWait(DWORD) {
        if (--StopAt() == 0) ::_exit(platform::seam::kCrashExitCode);
    }

    // Runs a backup of inst in a child process that stops at its n-th wait (0: never);
    // returns the child's exit code.
    int BackupInChild(int n) {
        const pid_t child = ::fork();
        if (child == 0) {
            StopAt() = n;
            timing::SetWaitFunction(&StoppingWait);
            TInstrumentFiles files(config_.c_str(), bus());
            ::_exit(BackupCalibration(files) == 20002 ? 0 : 1);
        }
        int status = 0;
        ::waitpid(child, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

    // The restore's outcome, compared with the two copies: "old", "new", "none" or "mixed".
    std::string Restored(Installation& inst, const float* oldConstants, const float* newConstants) {
        TInstrumentFiles files(inst.config().c_str(), bus());
        if (RestoreCalibration(files) != 20002) return "none";
        float back[kCalibrationConstantCount];
        if (!ReadCalibrationConstants(inst.constantsFile().c_str(), back)) return "unreadable";
        const bool isOld = std::memcmp(back, oldConstants, sizeof back) == 0;
        const bool isNew = std::memcmp(back, newConstants, sizeof back) == 0;
        const std::string temperature = ReadFile(inst.temperatureFile());
        const std::string oldTemperature = NulLines({"21.0", "0.500", "-0.500", "1.0", "-1.0", "7", "1.5"});
        const std::string newTemperature = NulLines({"20.0", "1.250", "-0.250", "0.5", "-1.5", "9", "2.5"});
        if (isOld && temperature == oldTemperature) return "old";
        if (isNew && temperature == newTemperature) return "new";
        return "mixed";
    }

    void SetUp() override {
        DurableFiles::SetUp();
        config_ = inst_.config();
        ASSERT_EQ(vksim_SetEepromFile((inst_.folder / "eeprom.bin").c_str()), 0);
        for (int i = 0; i < kCalibrationConstantCount; ++i) old_[i] = -2.0f * static_cast<float>(i + 1);
    }
    void TearDown() override {
        vksim_SetEepromFile(nullptr);
        DurableFiles::TearDown();
    }
    // Both files as the save and the writer leave them, and the old copy in the EEPROM.
    void Prepare() {
        StoreEepromCopy(old_);
        inst_.WriteBoth();
    }
    std::string Restored() { return Restored(inst_, old_, inst_.constants); }

    Installation inst_;
    std::string config_;
    float old_[kCalibrationConstantCount];
};

TEST_F(BackupCutShort, NeverRestoresAsSuccessWithAMixture) {
    // Two waits after the markers' reads, then 34 value writes of four bytes with a wait
    // after each byte, and a wait after each of the 31 values: the 169th wait comes after
    // the last byte, so every stop before it cuts the backup short.
    const int stops[] = {1, 3, 4, 5, 6, 7, 12, 40, 80, 120, 150, 163, 164, 165, 166, 167, 168};
    for (int n : stops) {
        SCOPED_TRACE("stopped at wait " + std::to_string(n));
        Prepare();
        ASSERT_EQ(BackupInChild(n), platform::seam::kCrashExitCode);
        const std::string restored = Restored();
        EXPECT_TRUE(restored == "old" || restored == "none") << restored;
    }
    Prepare();
    ASSERT_EQ(BackupInChild(0), 0);
    EXPECT_EQ(Restored(), "new");
}

// The same with a real kill at a random moment of a backup running in another process.
TEST_F(BackupCutShort, KilledAtRandomMomentsNeverRestoresAMixture) {
    unsigned seed = static_cast<unsigned>(::getpid());
    for (int round = 0; round < 12; ++round) {
        Prepare();
        const pid_t child = ::fork();
        if (child == 0) {
            // The waits sleep 1 ms each, so that a backup takes about a fifth of a second.
            timing::SetWaitFunction([](DWORD) { ::usleep(1000); });
            TInstrumentFiles files(config_.c_str(), bus());
            ::_exit(BackupCalibration(files) == 20002 ? 0 : 1);
        }
        const long delay_us = 1000 + static_cast<long>(rand_r(&seed) % 200000);
        ::usleep(static_cast<useconds_t>(delay_us));
        ::kill(child, SIGKILL);
        int status = 0;
        ::waitpid(child, &status, 0);
        const std::string restored = Restored();
        SCOPED_TRACE("killed after " + std::to_string(delay_us) + " us");
        if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
            EXPECT_EQ(restored, "new");
        } else {
            EXPECT_TRUE(restored == "old" || restored == "none") << restored;
        }
    }
}

// Links planted at every name the restore at initialisation writes (the two files and their
// "VELKO" copies), by this user or by another member of a shared instrument folder: the
// files they point to keep their bytes, and the names end up as this user's own files.
TEST_F(DurableFiles, RestoreNeverWritesThroughPlantedLinks) {
    for (bool otherUser : {false, true}) {
        SCOPED_TRACE(otherUser ? "planted by another user" : "planted by this user");
        if (otherUser && ::geteuid() != 0) continue;
        Installation inst;
        StoreEepromCopy(inst.constants);
        const std::string victim = inst.folder / "victim";
        WriteFile(victim, "precious");
        const std::string names[] = {inst.temperatureFile(), inst.constantsFile(), inst.temperatureFile() + "VELKO",
                                     inst.constantsFile() + "VELKO"};
        auto plant = [&] {
            for (const std::string& name : names) {
                if (::symlink(victim.c_str(), name.c_str()) != 0) return false;
            }
            return true;
        };
        if (otherUser) {
            ASSERT_EQ(::chmod(inst.folder.Path().c_str(), 0755), 0);
            ASSERT_EQ(::chmod(inst.instrument().c_str(), 0777), 0);
            ASSERT_TRUE(test_support::AsOtherUser(plant));
        } else {
            ASSERT_TRUE(plant());
        }
        TInstrumentFiles files(inst.config().c_str(), bus());
        ASSERT_EQ(files.FilesPresent, 0) << "the links lead to no calibration";
        EXPECT_TRUE(RestoreFromEeprom(files, kRestoreAtInitialisation));
        EXPECT_EQ(ReadFile(victim), "precious");
        for (const std::string& name : names) {
            SCOPED_TRACE(name);
            struct stat st {};
            ASSERT_EQ(::lstat(name.c_str(), &st), 0);
            EXPECT_TRUE(S_ISREG(st.st_mode));
            EXPECT_EQ(st.st_uid, ::geteuid());
        }
    }
}

// A link at the temperature file: the save replaces it by a file of its own and leaves the
// file linked to; a link at the constants fallback name is never promoted.
TEST_F(DurableFiles, SaveAndPromotionNeverFollowLinks) {
    Installation inst;
    inst.WriteBoth();
    const std::string victim = inst.folder / "victim.txt";
    WriteFile(victim, kSavedTemperatureFile);
    std::filesystem::remove(inst.temperatureFile());
    ASSERT_EQ(::symlink(victim.c_str(), inst.temperatureFile().c_str()), 0);
    TTemperatureCalibration r;
    r.FilePath = inst.temperatureFile();
    ASSERT_TRUE(LoadTemperatureCalibration(r));
    EXPECT_EQ(SaveTemperatureCalibration(r, 30.0f), 20002);
    EXPECT_EQ(ReadFile(victim), kSavedTemperatureFile);
    struct stat st {};
    ASSERT_EQ(::lstat(inst.temperatureFile().c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_NE(ReadFile(inst.temperatureFile()).find(std::string("30.0\0\n", 6)), std::string::npos);

    const std::string constants = ReadFile(inst.constantsFile());
    const std::string other = inst.folder / "other-constants";
    WriteFile(other, constants);
    ASSERT_EQ(::symlink(other.c_str(), (inst.constantsFile() + "1").c_str()), 0);
    EXPECT_FALSE(PromoteFallbackFile(inst.constantsFile().c_str()));
    EXPECT_EQ(::lstat(inst.constantsFile().c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(ReadFile(inst.constantsFile()), constants);
}

}  // namespace
