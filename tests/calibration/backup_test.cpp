/*
 * Checks copying the calibration between its two text files and the camera's EEPROM, in both
 * directions, against a simulated bus. A file set samples FilesPresent and EepromValid when it is
 * constructed, so the tests arrange files and EEPROM first, build the set, then call backup or
 * restore and compare file text, byte counts and bus trace. The request calls answer 20002 for
 * success and 20001 for failure, while the lower-level functions return a bool. Waits are counted
 * instead of slept, which lets the tests check timing exactly.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "calibration/backup.h"
#include "calibration/constants_file.h"
#include "calibration_fixture.h"
#include "installation.h"

using namespace zantrel::calibration;
using namespace zantrel::camera;

namespace {
const std::string kSep = platform::kPathSeparatorText;

}  // namespace

using Backup = CameraRig;

// Full round trip: files to EEPROM, files deleted, EEPROM back to files. The 31 values are the
// seven temperature values followed by 24 constants, so index 23 in the later tests is the last
// constant.
TEST_F(Backup, BackupThenRestoreRebuildsBothFiles) {
    Installation inst;
    inst.WriteBoth();
    const std::string constantsText = ReadFile(inst.constantsFile());
    {
        TInstrumentFiles files(inst.config().c_str(), bus());
        ASSERT_EQ(files.FilesPresent, 1);
        EXPECT_EQ(files.EepromValid, 0) << "erased EEPROM";
        WaitCounter waits;
        EXPECT_EQ(BackupCalibration(files), 20002);
        // 3 marker writes (the first marker made invalid, then written last) and 31 values of
        // 4 bytes, 15 ms each, and 10 ms after each of the 31 values.
        EXPECT_EQ(WaitCounter::Total(), 34 * 4 * 15 + 31 * 10);
        // Two markers and 31 values take 33 slots, but the first marker is written twice, hence 34
        // writes of four bytes, 136 in all.
        EXPECT_EQ(vksim_EepromBytesWritten(), 34 * 4);
        // EepromValid is not re-read: a restore needs a new file set.
        EXPECT_EQ(RestoreCalibration(files), 20001);
    }
    // With both files gone, whatever the restore leaves behind can only have come from the EEPROM.
    std::filesystem::remove(inst.temperatureFile());
    std::filesystem::remove(inst.constantsFile());

    // Constructing a second set reads the markers again, which is what turns EepromValid to 1
    // after the backup.
    TInstrumentFiles files(inst.config().c_str(), bus());
    EXPECT_EQ(files.FilesPresent, 0);
    ASSERT_EQ(files.EepromValid, 1);
    WaitCounter waits;
    EXPECT_EQ(RestoreCalibration(files), 20002);
    // Reading back costs only the 10 ms pause per value, 310 ms in all; the 15 ms waits belong to
    // byte writes.
    EXPECT_EQ(WaitCounter::Total(), 31 * 10);
    EXPECT_EQ(files.FilesPresent, 1);
    // The restored file holds the seven values alone: the // heading lines and the Smooth entry of
    // the saved file are not in the EEPROM copy and do not come back.
    EXPECT_EQ(ReadFile(inst.temperatureFile()), NulLines({"20.0", "1.250", "-0.250", "0.5", "-1.5", "9", "2.5"}));
    EXPECT_EQ(ReadFile(inst.constantsFile()), constantsText);
    EXPECT_FALSE(FileExists(inst.temperatureFile() + "VELKO")) << "copies only at initialisation";
}

TEST_F(Backup, RestoreAtInitialisationAlsoWritesTheVelkoCopies) {
    Installation inst;
    // The sixth value is written as a whole number by cutting off the fraction, so 7.9 must come
    // back as "7" and not "8".
    const float temperature[7] = {21.0f, 0.5f, -0.5f, 1.0f, -1.0f, 7.9f, 1.5f};
    StoreEepromCopy(inst.constants, temperature);
    TInstrumentFiles files(inst.config().c_str(), bus());
    ASSERT_EQ(files.FilesPresent, 0);
    ASSERT_EQ(files.EepromValid, 1);
    EXPECT_TRUE(RestoreFromEeprom(files, kRestoreAtInitialisation));
    EXPECT_EQ(files.FilesPresent, 1);
    const std::string seven = NulLines({"21.0", "0.500", "-0.500", "1.0", "-1.0", "7", "1.5"});
    EXPECT_EQ(ReadFile(inst.temperatureFile()), seven);
    EXPECT_EQ(ReadFile(inst.temperatureFile() + "VELKO"), seven);
    EXPECT_EQ(ReadFile(inst.constantsFile() + "VELKO"), ReadFile(inst.constantsFile()));
    // Parsing the restored text again shows that the constants survive the trip from float to text
    // and back, not merely that a file appeared.
    float back[kCalibrationConstantCount];
    ASSERT_TRUE(ReadCalibrationConstants(inst.constantsFile().c_str(), back));
    EXPECT_EQ(back[3], 6.0f);
}

// The seventh value, the residual, may be absent from the file. Six values are accepted and the
// backup stores 2.0 in its place.
TEST_F(Backup, SixValueLinesBackUpWithResidualTwo) {
    Installation inst;
    inst.WriteBoth();
    WriteFile(inst.temperatureFile(), "//c\n20.0\n1.0\n1.0\n1.0\n1.0\n5\n");
    TInstrumentFiles files(inst.config().c_str(), bus());
    EXPECT_EQ(BackupCalibration(files), 20002);
    float residual = 0.0f;
    // The residual's address is 8 + 4 * 6 = 32: two four-byte markers, then six four-byte values
    // before it.
    vksim_PeekEeprom(8 + 4 * 6, reinterpret_cast<unsigned char*>(&residual), 4);
    EXPECT_EQ(residual, 2.0f);
}

// A file that cannot be backed up fails the backup before anything is written: the copy
// already in the EEPROM stays whole and restorable.
TEST_F(Backup, UnknownCalibrationTemperatureFailsBeforeAnythingIsWritten) {
    Installation inst;
    inst.WriteBoth();
    StoreEepromCopy(inst.constants);
    // Only the first value is out of range; the other six are acceptable, so the refusal comes
    // from the 999.0.
    WriteFile(inst.temperatureFile(), "999.0\n1.0\n1.0\n1.0\n1.0\n5\n1.0\n");
    TInstrumentFiles files(inst.config().c_str(), bus());
    ASSERT_EQ(files.EepromValid, 1);
    EXPECT_EQ(BackupCalibration(files), 20001);
    // The copy placed by StoreEepromCopy is not part of this count, so zero means the backup
    // itself wrote nothing, not even the step that makes the first marker invalid.
    EXPECT_EQ(vksim_EepromBytesWritten(), 0);
    EXPECT_EQ(files.EepromValid, 1);
    EXPECT_EQ(RestoreCalibration(files), 20002);
    float back[kCalibrationConstantCount];
    ASSERT_TRUE(ReadCalibrationConstants(inst.constantsFile().c_str(), back));
    EXPECT_EQ(back[23], inst.constants[23]);
}

// Pins down what counts as a readable temperature file: at least six values, each within its
// range, on complete lines of limited length.
TEST_F(Backup, TemperatureValueReaderRules) {
    TempFolder folder;
    const std::string path = folder / "t.txt";
    float v[10] = {};
    WriteFile(path, "20.0\n1.0\n1.0\n1.0\n1.0\n");
    EXPECT_FALSE(ReadTemperatureValues(path.c_str(), v)) << "five values";
    WriteFile(path, "20.0\n1.0 // note\n1.0\n1.0\n1.0\n1.0\n5\n1.0\n");
    EXPECT_TRUE(ReadTemperatureValues(path.c_str(), v)) << "a line holding // anywhere is skipped";
    // The skipped line takes no slot. Eight lines leave seven values, so the 5 lands at index 5
    // rather than 6.
    EXPECT_EQ(v[5], 5.0f);
    WriteFile(path, "60.0\n-20\n20\n-20\n20\n0\n60\n");
    EXPECT_TRUE(ReadTemperatureValues(path.c_str(), v)) << "every bound is inclusive";
    WriteFile(path, "60.0\n-20\n20\n-20\n20\n0\n60.1\n");
    EXPECT_FALSE(ReadTemperatureValues(path.c_str(), v));
    WriteFile(path, "20.0\n" + std::string(30, '1') + "\n1.0\n");
    EXPECT_FALSE(ReadTemperatureValues(path.c_str(), v)) << "a line past 29 characters ends the reading";
    EXPECT_FALSE(ReadTemperatureValues((folder / "missing").c_str(), v));
    // Six complete lines would be enough on their own, but the unfinished seventh makes the whole
    // file unreadable. Otherwise a file cut short would pass as a six-value one and silently get
    // the default residual.
    WriteFile(path, "20.0\n1.0\n1.0\n1.0\n1.0\n5\n1.5");
    EXPECT_FALSE(ReadTemperatureValues(path.c_str(), v)) << "the last line cut off without its line feed";
}

// Valid markers alone do not make a copy restorable: constants that are all zero are refused
// before the existing constants file is touched.
TEST_F(Backup, AllZeroConstantsRefuseTheRestoreAndLeaveTheConstantsFile) {
    Installation inst;
    inst.WriteBoth();
    const std::string constantsBefore = ReadFile(inst.constantsFile());
    const float zeros[kCalibrationConstantCount] = {};
    StoreEepromCopy(zeros);
    TInstrumentFiles files(inst.config().c_str(), bus());
    EXPECT_EQ(RestoreCalibration(files), 20001);
    EXPECT_EQ(ReadFile(inst.constantsFile()), constantsBefore);
}

TEST_F(Backup, InvalidTemperatureAreaLeavesBothFiles) {
    Installation inst;
    inst.WriteBoth();
    const float markers[2] = {35.0f, 56.0f};
    // Loading just the two markers makes EepromValid pass while the values are NaN. NaN compares
    // false with every bound, so a range check written as "below minimum or above maximum" would
    // let it through.
    LoadFloats(0, markers, 2);  // the rest stays erased: NaN values
    TInstrumentFiles files(inst.config().c_str(), bus());
    EXPECT_EQ(RestoreCalibration(files), 20001);
    EXPECT_EQ(ReadFile(inst.temperatureFile()), kSavedTemperatureFile);
}

TEST_F(Backup, RestoreWithoutMarkersMakesNoBusTraffic) {
    Installation inst;
    TInstrumentFiles files(inst.config().c_str(), bus());
    ASSERT_EQ(files.EepromValid, 0);
    // Construction reads the markers over the bus, so the trace is cleared afterwards to show only
    // what the restores do.
    vksim_ClearTrace();
    EXPECT_EQ(RestoreCalibration(files), 20001);
    EXPECT_FALSE(RestoreFromEeprom(files, kRestoreAtInitialisation));
    EXPECT_EQ(Trace(), "");
}

TEST_F(Backup, RestoreIntoAMissingFolderFailsInsteadOfReportingSuccess) {
    Installation inst;
    StoreEepromCopy(inst.constants);
    std::filesystem::remove_all(inst.folder / "Instrument");
    TInstrumentFiles files(inst.config().c_str(), bus());
    ASSERT_EQ(files.EepromValid, 1);
    EXPECT_EQ(RestoreCalibration(files), 20001);
    EXPECT_FALSE(RestoreFromEeprom(files, kRestoreAtInitialisation));
    EXPECT_EQ(files.FilesPresent, 0);
}

// A device that opens for writing but refuses every byte, like a full disk: a restore that
// wrote nothing is no success.
TEST_F(Backup, WritersReportAFullDisk) {
    if (!FileExists("/dev/full")) GTEST_SKIP() << "no /dev/full";
    EXPECT_FALSE(WriteTemperatureValues("/dev/full", kEepromTemperature));
    Installation inst;
    // The writer takes a modifiable buffer with its size because it can replace the path with the
    // fallback name; an unchanged buffer shows that no fallback was tried.
    char path[260] = "/dev/full";
    EXPECT_FALSE(WriteCalibrationConstants(path, sizeof path, inst.constants));
    EXPECT_STREQ(path, "/dev/full") << "it opened, so no fallback name";
}

TEST_F(Backup, ConstantsRestoreFailsWhenNeitherNameCanBeWritten) {
    Installation inst;
    StoreEepromCopy(inst.constants);
    // Directories occupy both the normal name and the fallback name, which ends in "1", so neither
    // can be opened as a file. The temperature restore is independent of this and still succeeds.
    std::filesystem::create_directory(inst.constantsFile());
    std::filesystem::create_directory(inst.constantsFile() + "1");
    TInstrumentFiles files(inst.config().c_str(), bus());
    EXPECT_FALSE(RestoreCalibrationConstants(files, kRestoreOnRequest));
    EXPECT_TRUE(RestoreTemperatureCalibration(files, kRestoreOnRequest));
}

TEST_F(Backup, WithoutAnI2CInterfaceBackupAndRestoreFailWithoutTraffic) {
    Installation inst;
    inst.WriteBoth();
    TMCDI2CInterfaceWrapper empty(nullptr);
    TInstrumentFiles files(inst.config().c_str(), &empty);
    files.EepromValid = 1;  // even a file set that believes in a copy cannot reach it
    vksim_ClearTrace();
    EXPECT_EQ(BackupCalibration(files), 20001);
    EXPECT_EQ(RestoreCalibration(files), 20001);
    EXPECT_FALSE(RestoreFromEeprom(files, kRestoreAtInitialisation));
    EXPECT_EQ(Trace(), "");
    EXPECT_EQ(ReadFile(inst.temperatureFile()), kSavedTemperatureFile);
}

TEST_F(Backup, FileVanishingAfterTheCheckFailsTheBackupAndKeepsTheOtherFile) {
    Installation inst;
    inst.WriteBoth();
    TInstrumentFiles files(inst.config().c_str(), bus());
    ASSERT_EQ(files.FilesPresent, 1);
    // FilesPresent was sampled as 1 and stays so, which means the backup gets past that check and
    // has to notice the missing file when it reads it.
    std::filesystem::remove(inst.constantsFile());
    EXPECT_EQ(BackupCalibration(files), 20001);
    EXPECT_EQ(ReadFile(inst.temperatureFile()), kSavedTemperatureFile);
    EXPECT_EQ(vksim_EepromBytesWritten(), 0) << "both files are read before the EEPROM is written";

    std::filesystem::remove(inst.temperatureFile());
    EXPECT_EQ(BackupCalibration(files), 20001);
    EXPECT_EQ(files.FilesPresent, 1) << "nothing sets it back to 0";
}

// FilesPresent is a latch: a recheck can raise it from 0 to 1, but deleting a file later does not
// lower it, so callers must still handle a failed read.
TEST_F(Backup, RecheckOnlyEverSetsFilesPresent) {
    Installation inst;
    TInstrumentFiles files(inst.config().c_str(), bus());
    EXPECT_FALSE(RecheckFiles(files));
    inst.WriteBoth();
    EXPECT_TRUE(RecheckFiles(files));
    std::filesystem::remove(inst.temperatureFile());
    EXPECT_TRUE(RecheckFiles(files));
    EXPECT_EQ(files.FilesPresent, 1);
}

TEST_F(Backup, FailedEepromValueReadFailsTheRestoreButAllAreAttempted) {
    Installation inst;
    inst.WriteBoth();
    StoreEepromCopy(inst.constants);
    TInstrumentFiles files(inst.config().c_str(), bus());
    // Two address writes pass, the third fails once and the remaining four go through. Values are
    // collected before the file is written, so one failed read leaves the old file untouched.
    vksim_FailCall("I2CBurstWrite", 20067, 2, 1);  // the third value's address write
    EXPECT_FALSE(RestoreTemperatureCalibration(files, kRestoreOnRequest));
    EXPECT_EQ(vksim_CallCount("I2CBurstWrite"), 2 + 7) << "markers at construction, then all seven";
    EXPECT_EQ(ReadFile(inst.temperatureFile()), kSavedTemperatureFile);
}

// The EEPROM is non-volatile across processes: a backup made by a child process is seen here.
TEST_F(Backup, BackupInOneProcessIsReadByTheNext) {
    const char* child = std::getenv("ZANTREL_BACKUP_CHILD_CONFIG");
    if (child != nullptr) GTEST_SKIP() << "runs as the child";
    Installation inst;
    inst.WriteBoth();
    const std::string eeprom = inst.folder / "eeprom.bin";
    // The child gets its configuration and EEPROM file through the environment, and the filter
    // limits it to the one test that makes the backup. A failed assertion there gives a nonzero
    // exit status, which the next check catches.
    const std::string command = "ZANTREL_BACKUP_CHILD_CONFIG='" + inst.config() + "' VKMCD_SIM_EEPROM='" + eeprom +
                                "' '" + ProgramFolder() + "calibration_tests' --gtest_filter=BackupChild.* >/dev/null";
    ASSERT_EQ(std::system(command.c_str()), 0);
    // The EEPROM file is attached only after the child has ended, and before the file set is
    // built, because construction is when the markers are read.
    ASSERT_EQ(vksim_SetEepromFile(eeprom.c_str()), 0);
    // Losing one of the two files is enough for FilesPresent to be 0.
    std::filesystem::remove(inst.constantsFile());
    TInstrumentFiles files(inst.config().c_str(), bus());
    EXPECT_EQ(files.EepromValid, 1);
    EXPECT_EQ(files.FilesPresent, 0);
    EXPECT_TRUE(RestoreFromEeprom(files, kRestoreOnRequest));
    float back[kCalibrationConstantCount];
    ASSERT_TRUE(ReadCalibrationConstants(inst.constantsFile().c_str(), back));
    EXPECT_EQ(back[23], inst.constants[23]);
}

// The child half of the test above (does nothing when run on its own).
TEST(BackupChild, WritesTheBackup) {
    const char* config = std::getenv("ZANTREL_BACKUP_CHILD_CONFIG");
    if (config == nullptr) GTEST_SKIP() << "only as a child process";
    // This test has no camera rig, so it builds its own controller and wrapper. The wrapper uses
    // the controller's interface and is declared after it, so it is destroyed first.
    TSDKControl control("", StandInPath().c_str());
    TMCDI2CInterfaceWrapper wrapper(control.GetI2CInterface(0));
    // Must be in place before the backup, which would otherwise really wait about 2.35 seconds
    // (2040 ms for bytes and 310 ms for values).
    WaitCounter waits;
    TInstrumentFiles files(config, &wrapper);
    ASSERT_EQ(BackupCalibration(files), 20002);
}
