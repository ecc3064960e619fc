/*
 * Checks how a temperature calibration record passes between memory and its text file: the bytes a
 * save writes, the values a load gives back, and the fallbacks when a value, a line or the file
 * itself is bad. A test puts a file in a temporary folder, points the record's FilePath at it,
 * calls the loader or the saver, and compares the record or the bytes on disk. The loader takes
 * values by position and skips the // lines, so the order of the values is the format. A save
 * needs a file that already exists, which is why several tests write an empty one first.
 */
#include <gtest/gtest.h>

#include <string>

#include "calibration/temperature_calibration.h"
#include "calibration_fixture.h"

using namespace zantrel::calibration;
using namespace zantrel::camera;

namespace {

// Keeps the record next to the result, because a failed load also changes the record and tests
// compare those fallback values.
struct Loaded {
    bool ok;
    TTemperatureCalibration record;
};

// Starts from a fresh record, so a field the file does not set shows the record's own default and
// nothing from an earlier case. Each call replaces the same file, so one folder can serve a whole
// table of cases.
Loaded Load(const TempFolder& folder, const std::string& text) {
    const std::string path = folder / "CalTemperature.txt";
    WriteFile(path, text);
    Loaded out{false, {}};
    out.record.FilePath = path;
    out.ok = LoadTemperatureCalibration(out.record);
    return out;
}

}  // namespace

// The temperature goes in as an argument and not through the record, and 20002 is the success
// answer. The fractions used here are exact in binary, so the expected text does not depend on how
// a rounding error prints.
TEST(TemperatureFile, SaveWritesTheSixteenLinesByteForByte) {
    TempFolder folder;
    TTemperatureCalibration r;
    r.FilePath = folder / "CalTemperature.txt";
    WriteFile(r.FilePath, "");
    r.XChangePerDegree = 1.25f;
    r.YChangePerDegree = -0.25f;
    r.XAdjustment = 0.5f;
    r.YAdjustment = -1.5f;
    r.CrossTalkPeakWidth = 9;
    r.PixelResidual = 2.5f;
    r.SmoothCount = 3;
    EXPECT_EQ(SaveTemperatureCalibration(r, 20.0f), 20002);
    EXPECT_EQ(ReadFile(r.FilePath), kSavedTemperatureFile);
}

// Exact float comparison is sound here because 1.25, -0.25, 0.5, -1.5 and 2.5 have no rounding
// error in binary.
TEST(TemperatureFile, LoadOfASavedFileGivesTheValuesBack) {
    TempFolder folder;
    const Loaded l = Load(folder, kSavedTemperatureFile);
    ASSERT_TRUE(l.ok);
    EXPECT_EQ(l.record.CalibratedTemperature, 20.0f);
    EXPECT_EQ(l.record.XChangePerDegree, 1.25f);
    EXPECT_EQ(l.record.YChangePerDegree, -0.25f);
    EXPECT_EQ(l.record.XAdjustment, 0.5f);
    EXPECT_EQ(l.record.YAdjustment, -1.5f);
    EXPECT_EQ(l.record.CrossTalkPeakWidth, 9);
    EXPECT_EQ(l.record.PixelResidual, 2.5f);
    EXPECT_EQ(l.record.SmoothCount, 3);
}

// The bare file ends its lines with a newline alone, the other has a NUL before each newline and
// comments in unusual places. Both must give the same record, and the ninth non-comment line must
// not matter because reading is done after eight values.
TEST(TemperatureFile, CommentsMayBeMissingOrExtraAndNulBytesAreOptional) {
    TempFolder folder;
    const Loaded bare = Load(folder, "20.0\n1.250\n-0.250\n0.5\n-1.5\n9\n2.5\n3\n");
    const Loaded extra = Load(folder, NulLines({"//a", "//b", "20.0", "1.250", "//c", "-0.250", "0.5", "-1.5", "9",
                                                "//d", "2.5", "3", "garbage after the eighth value"}));
    for (const Loaded* l : {&bare, &extra}) {
        ASSERT_TRUE(l->ok);
        EXPECT_EQ(l->record.CalibratedTemperature, 20.0f);
        EXPECT_EQ(l->record.YAdjustment, -1.5f);
        EXPECT_EQ(l->record.SmoothCount, 3);
    }
}

// One value line changed at a time, and what the load makes of it.
TEST(TemperatureFile, ValueRangesAndTheirFallbacks) {
    // One row: which value line is replaced, its new text, and the expected result. The x change,
    // y change and x adjustment are not compared, so a row cannot show what happened to them.
    struct Case {
        int index;  // value line 0..7 replaced
        const char* text;
        bool ok;
        float temperature, yAdjustment;
        int peakWidth;
        float residual;
        int smooth;
    };
    // A bad value at index 0, 1 or 3 fails the load and resets the record. From index 4 on the
    // load still succeeds, but the settings after the bad value get their defaults: a residual of
    // "0.0" also turns the smooth count from 3 to 0, while the width 9 read before it stays. The x
    // change range excludes -20 and includes 20.
    const Case cases[] = {
        {0, "999.0", true, 999.0f, -1.5f, 9, 2.5f, 3},
        {0, "60.0", true, 60.0f, -1.5f, 9, 2.5f, 3},
        {0, "0.0", false, 999.0f, 0.0f, 7, 1.0f, 0},
        {0, "60.5", false, 999.0f, 0.0f, 7, 1.0f, 0},
        {0, "", false, 999.0f, 0.0f, 7, 1.0f, 0},  // an empty value line reads as 0
        {0, "nan", false, 999.0f, 0.0f, 7, 1.0f, 0},
        {3, "25", false, 999.0f, 0.0f, 7, 1.0f, 0},  // x adjustment out of range
        {1, "-20", false, 999.0f, 0.0f, 7, 1.0f, 0},
        {1, "20", true, 20.0f, -1.5f, 9, 2.5f, 3},
        {4, "25", true, 20.0f, 25.0f, 7, 1.0f, 0},  // y adjustment kept, settings defaulted
        {5, "12.9", true, 20.0f, -1.5f, 12, 2.5f, 3},
        {5, "0.8", true, 20.0f, -1.5f, 0, 2.5f, 3},  // accepted, then truncated
        {5, "0", true, 20.0f, -1.5f, 7, 1.0f, 0},    // width left as it was (the default 7)
        {6, "0.0", true, 20.0f, -1.5f, 9, 1.0f, 0},
        {6, "60", true, 20.0f, -1.5f, 9, 60.0f, 3},
        {7, "-1", true, 20.0f, -1.5f, 9, 2.5f, 0},
        {7, "-0.5", true, 20.0f, -1.5f, 9, 2.5f, 0},
        {7, "30", true, 20.0f, -1.5f, 9, 2.5f, 30},
        {7, "31", true, 20.0f, -1.5f, 9, 2.5f, 0},
        {0, "  +2.0e1xyz", true, 20.0f, -1.5f, 9, 2.5f, 3},
        {0, "0x14", true, 20.0f, -1.5f, 9, 2.5f, 3},
    };
    // The good text for each line. A row replaces one entry, so any difference in the result comes
    // from that line alone.
    const char* values[8] = {"20.0", "1.250", "-0.250", "0.5", "-1.5", "9", "2.5", "3"};
    TempFolder folder;
    for (const Case& c : cases) {
        std::string text;
        // The NUL and the newline are appended as single characters, because appending the literal
        // "\0\n" would stop at its first byte and add nothing.
        for (int i = 0; i < 8; ++i) text += std::string(i == c.index ? c.text : values[i]) + '\0' + '\n';
        const Loaded l = Load(folder, text);
        const std::string what = std::to_string(c.index) + ": '" + c.text + "'";
        EXPECT_EQ(l.ok, c.ok) << what;
        EXPECT_EQ(l.record.CalibratedTemperature, c.temperature) << what;
        EXPECT_EQ(l.record.YAdjustment, c.yAdjustment) << what;
        EXPECT_EQ(l.record.CrossTalkPeakWidth, c.peakWidth) << what;
        EXPECT_EQ(l.record.PixelResidual, c.residual) << what;
        EXPECT_EQ(l.record.SmoothCount, c.smooth) << what;
    }
}

// Where the file ends decides what happens to the fields after it. With two of the eight values
// present, the y change of 4.0 and the width of 11 survive; with five present, the settings are
// reset. A missing line therefore differs from an empty one, which counts as the value 0.
TEST(TemperatureFile, FileEndingEarlyKeepsWhatTheRecordHad) {
    TempFolder folder;
    const std::string path = folder / "CalTemperature.txt";
    WriteFile(path, "30.0\n2.0\n");
    TTemperatureCalibration r;
    r.FilePath = path;
    r.YChangePerDegree = 4.0f;  // earlier value, kept
    r.CrossTalkPeakWidth = 11;
    EXPECT_TRUE(LoadTemperatureCalibration(r));
    EXPECT_EQ(r.CalibratedTemperature, 30.0f);
    EXPECT_EQ(r.XChangePerDegree, 2.0f);
    EXPECT_EQ(r.YChangePerDegree, 4.0f);
    EXPECT_EQ(r.CrossTalkPeakWidth, 11);

    // Ending before the sixth value defaults the settings.
    WriteFile(path, "30.0\n2.0\n1.0\n1.0\n1.0\n");
    // The record still holds the width 11 from the load above, so a 7 here proves a reset and not
    // a field left alone.
    EXPECT_TRUE(LoadTemperatureCalibration(r));
    EXPECT_EQ(r.CrossTalkPeakWidth, 7);
    EXPECT_EQ(r.PixelResidual, 1.0f);
    EXPECT_EQ(r.SmoothCount, 0);

    // A line longer than 48 characters ends the reading like the end of the file.
    TTemperatureCalibration fresh;
    fresh.FilePath = path;
    WriteFile(path, "30.0\n" + std::string(49, '1') + "\n2.0\n");
    EXPECT_TRUE(LoadTemperatureCalibration(fresh));
    EXPECT_EQ(fresh.CalibratedTemperature, 30.0f);
    // The 2.0 after the overlong line must not slide into its place: reading has stopped, so the x
    // change keeps its initial 0.
    EXPECT_EQ(fresh.XChangePerDegree, 0.0f);
    WriteFile(path, "30.0\n" + std::string(48, '1') + "\n");
    EXPECT_FALSE(LoadTemperatureCalibration(fresh)) << "48 characters fit and are a value out of range";
}

// A file with seven values is complete enough: the residual is still taken from the last line and
// the load succeeds.
TEST(TemperatureFile, SevenLineRestoreFormLoadsWithSmoothCountZero) {
    TempFolder folder;
    const Loaded l = Load(folder, NulLines({"20.0", "1.250", "-0.250", "0.5", "-1.5", "9", "2.5"}));
    ASSERT_TRUE(l.ok);
    EXPECT_EQ(l.record.PixelResidual, 2.5f);
    EXPECT_EQ(l.record.SmoothCount, 0);
}

// The record starts with 33.0 and 4, so the 999.0 and 0 seen after the failed load can only have
// been put there by the load.
TEST(TemperatureFile, MissingFileLoadsTheDefaultsAndIsNeverCreated) {
    TempFolder folder;
    TTemperatureCalibration r;
    r.FilePath = folder / "CalTemperature.txt";
    r.CalibratedTemperature = 33.0f;
    r.SmoothCount = 4;
    EXPECT_FALSE(LoadTemperatureCalibration(r));
    EXPECT_EQ(r.CalibratedTemperature, 999.0f);
    EXPECT_EQ(r.SmoothCount, 0);
    // Nothing reached the disk, so the save reports failure; the record holds the new value.
    EXPECT_EQ(SaveTemperatureCalibration(r, 25.0f), 20001);
    // The record is updated even when the save fails, so after 20001 memory and disk can disagree.
    EXPECT_EQ(r.CalibratedTemperature, 25.0f);
    EXPECT_FALSE(FileExists(r.FilePath));
}

// The contents are valid and readable, yet the load fails, so loading needs write permission on
// the file too. The final comparison shows that the refused save left the bytes as they were.
TEST(TemperatureFile, ReadOnlyFileCannotBeLoaded) {
    if (!ModesAreEnforced()) GTEST_SKIP() << "file modes are not enforced for this user";
    TempFolder folder;
    const std::string path = folder / "CalTemperature.txt";
    WriteFile(path, kSavedTemperatureFile);
    MakeReadOnly(path);
    TTemperatureCalibration r;
    r.FilePath = path;
    EXPECT_FALSE(LoadTemperatureCalibration(r));
    EXPECT_EQ(SaveTemperatureCalibration(r, 30.0f), 20001);
    EXPECT_EQ(ReadFile(path), kSavedTemperatureFile);
}

// Opening this device succeeds and the error appears only when bytes are written or flushed, so a
// saver that checked just the open would wrongly answer 20002.
TEST(TemperatureFile, SaveThatTheDiskDoesNotTakeIsAFailure) {
    // A device that opens for update but refuses every byte, like a full disk.
    if (!FileExists("/dev/full")) GTEST_SKIP() << "no /dev/full";
    TTemperatureCalibration r;
    r.FilePath = "/dev/full";
    EXPECT_EQ(SaveTemperatureCalibration(r, 30.0f), 20001);
    EXPECT_EQ(r.CalibratedTemperature, 30.0f);
}

// Saving corrects some fields and passes others through. The temperature 75 becomes 999.0, the x
// change -20 becomes 0.000 and the width 0 becomes 7, but the residual 0 and the smooth count -1
// are written as they stand.
TEST(TemperatureFile, SaveCorrectsRangesAndOverwritesWithoutTruncating) {
    TempFolder folder;
    TTemperatureCalibration r;
    r.FilePath = folder / "CalTemperature.txt";
    const std::string tail = "TAIL OF A LONGER OLD FILE";
    WriteFile(r.FilePath, kSavedTemperatureFile + tail);
    r.XChangePerDegree = -20.0f;  // at the lower bound: corrected to 0
    r.YChangePerDegree = 20.0f;   // kept
    r.CrossTalkPeakWidth = 0;
    r.PixelResidual = 0.0f;  // kept, saved as 0.0
    r.SmoothCount = -1;      // kept, saved as -1
    EXPECT_EQ(SaveTemperatureCalibration(r, 75.0f), 20002);
    const std::string expected = NulLines({"//calibrated temperature", "999.0", "//x change", "0.000", "//y change",
                                           "20.000", "//x adjustment", "0.0", "//y adjustment", "0.0",
                                           "//CrossTalkPeakWidth", "7", "//PixelResidual", "0.0", "//Smooth", "-1"});
    const std::string written = ReadFile(r.FilePath);
    EXPECT_EQ(written.substr(0, expected.size()), expected);
    // Past the new text the old bytes must still be there at their old offsets. The old contents
    // are cut at the new length because the two texts need not be equally long.
    EXPECT_EQ(written.substr(expected.size()), (kSavedTemperatureFile + tail).substr(expected.size()));

    // Reloading: the pixel residual of 0 and the smooth count of -1 load as their defaults.
    TTemperatureCalibration back;
    back.FilePath = r.FilePath;
    // The leftover bytes come after the eighth value, so they do not disturb this load.
    EXPECT_TRUE(LoadTemperatureCalibration(back));
    EXPECT_EQ(back.CalibratedTemperature, 999.0f);
    EXPECT_EQ(back.PixelResidual, 1.0f);
    EXPECT_EQ(back.SmoothCount, 0);
}

// The saver compares the new temperature with the one in the record, not with the file. The second
// save of 21.0 answers 21003 and writes nothing, although the file by then holds unrelated text.
TEST(TemperatureFile, SavingTheStoredTemperatureAgainChangesNothing) {
    TempFolder folder;
    TTemperatureCalibration r;
    r.FilePath = folder / "CalTemperature.txt";
    WriteFile(r.FilePath, "");
    EXPECT_EQ(SaveTemperatureCalibration(r, 21.0f), 20002);
    const std::string first = ReadFile(r.FilePath);
    WriteFile(r.FilePath, "untouched");
    EXPECT_EQ(SaveTemperatureCalibration(r, 21.0f), 21003);
    EXPECT_EQ(ReadFile(r.FilePath), "untouched");
    // 0.0 is saved as written, although a later load rejects it.
    WriteFile(r.FilePath, "");
    EXPECT_EQ(SaveTemperatureCalibration(r, 0.0f), 20002);
    // 31 bytes are the first two lines: 24 characters and then 3, each followed by a NUL and a
    // newline.
    EXPECT_EQ(ReadFile(r.FilePath).substr(0, 31), NulLines({"//calibrated temperature", "0.0"}));
    EXPECT_FALSE(LoadTemperatureCalibration(r));
}

// The record's path is built from the folder of the configuration file. A name without a separator
// has no folder, so the call fails and empties the output, clearing the path left by the call
// before.
TEST(TemperatureFile, RecordPathLiesInTheInstrumentFolder) {
    char out[512];
    const std::string sep = platform::kPathSeparatorText;
    const std::string config = sep + "cal" + sep + "setup.cfg";
    ASSERT_TRUE(TemperatureCalibrationPathFor(config.c_str(), out, sizeof out));
    EXPECT_EQ(std::string(out), sep + "cal" + sep + "Instrument" + sep + "CalTemperature.txt");
    EXPECT_FALSE(TemperatureCalibrationPathFor("setup.cfg", out, sizeof out));
    EXPECT_STREQ(out, "");
    // The longest folder that still fits the 512-byte work buffer, and one more character.
    const size_t room = 511 - std::string(sep + "Instrument" + sep + "CalTemperature.txt").size();
    // The fixed part after the folder takes 30 characters, so a folder of 481 gives a path of 511
    // and leaves one byte for the terminating NUL. With 482 the call must fail rather than cut the
    // path short.
    const std::string fits = std::string(room, 'a') + sep + "x.cfg";
    const std::string tooLong = std::string(room + 1, 'a') + sep + "x.cfg";
    EXPECT_TRUE(TemperatureCalibrationPathFor(fits.c_str(), out, sizeof out));
    EXPECT_EQ(std::string(out).size(), 511u);
    EXPECT_FALSE(TemperatureCalibrationPathFor(tooLong.c_str(), out, sizeof out));
}
