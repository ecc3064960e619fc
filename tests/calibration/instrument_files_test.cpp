/*
 * Checks how TInstrumentFiles derives the Instrument folder and the two calibration file paths
 * from a configuration path, when it counts the files as present, and how it judges the EEPROM.
 * The tests put files and EEPROM bytes in place first and construct the object afterwards, since
 * the outcome is read from its fields as soon as the constructor returns. The name search and the
 * promotion of a fallback file are also called directly, without a bus, to cover quoting, refused
 * names and failed moves.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "calibration/instrument_files.h"
#include "calibration_fixture.h"

using namespace zantrel::calibration;
using namespace zantrel::camera;

namespace {
// Held as a std::string so that an expression can begin with it, as in kSep + "Instrument" + kSep;
// two character pointers cannot be added.
const std::string kSep = platform::kPathSeparatorText;

// A configuration folder with setup.cfg naming the constants file, and its Instrument folder.
struct ConfigFolder {
    // The configuration line needs its own line feed, because "last line" is appended directly
    // behind it. The line in front makes the search pass over an unrelated line first.
    explicit ConfigFolder(const std::string& configLine = "<CalibrationConstants name=\"consts.dat\"/>\n") {
        // The folder must exist before a test writes a calibration file into it, as opening a file
        // for writing creates no directories.
        std::filesystem::create_directories(instrument());
        WriteFile(config(), "first line\n" + configLine + "last line\n");
    }
    std::string config() const { return folder / "setup.cfg"; }
    std::string instrument() const { return folder / "Instrument"; }
    std::string temperatureFile() const { return instrument() + kSep + "CalTemperature.txt"; }
    std::string constantsFile() const { return instrument() + kSep + "consts.dat"; }
    TempFolder folder;
};
}  // namespace

using InstrumentFiles = CameraRig;

// The constants path depends on the content of setup.cfg as well as on its location, while the
// temperature file has a fixed name. InstrumentFolder carries a trailing separator, which
// instrument() lacks, hence the added kSep.
TEST_F(InstrumentFiles, PathsAreDerivedFromTheConfigurationPath) {
    ConfigFolder s;
    WriteFile(s.temperatureFile(), kSavedTemperatureFile);
    WriteFile(s.constantsFile(), ConstantsFileText());
    TInstrumentFiles files(s.config().c_str(), bus());
    EXPECT_EQ(std::string(files.InstrumentFolder), s.instrument() + kSep);
    EXPECT_EQ(std::string(files.TemperatureFilePath), s.temperatureFile());
    EXPECT_EQ(std::string(files.ConstantsFilePath), s.constantsFile());
    EXPECT_EQ(files.FilesPresent, 1);
    EXPECT_EQ(files.EepromBus, bus());
}

// A calibration file that cannot be read as the complete set (a write cut short) counts as
// missing, so that ZantrelInit restores both from the EEPROM instead of using it.
TEST_F(InstrumentFiles, IncompleteFilesCountAsMissing) {
    const std::string constants = ConstantsFileText();
    // The temperature file needs at least six value lines: six pass and five do not. Taking size /
    // 24 * 23 characters leaves 23 whole constants only while the 24 lines are equally long, so a
    // change to ConstantsFileText must keep that. A single missing byte, the last line feed, is
    // enough to reject the constants.
    const struct {
        const char* what;
        std::string temperature, constants;
        // One expectation covers both files, because FilesPresent is a single flag that needs the
        // two of them complete.
        bool present;
    } cases[] = {
        {"both complete", kSavedTemperatureFile, constants, true},
        {"the seven-line form", NulLines({"20.0", "1.250", "-0.250", "0.5", "-1.5", "9", "2.5"}), constants, true},
        {"six value lines", "20.0\n1.0\n1.0\n1.0\n1.0\n5\n", constants, true},
        {"empty temperature file", "", constants, false},
        {"five value lines", "20.0\n1.0\n1.0\n1.0\n1.0\n", constants, false},
        {"temperature file cut in a line", kSavedTemperatureFile.substr(0, kSavedTemperatureFile.size() - 4), constants,
         false},
        {"empty constants file", kSavedTemperatureFile, "", false},
        {"23 constants", kSavedTemperatureFile, constants.substr(0, constants.size() / 24 * 23), false},
        {"constants cut in the last line", kSavedTemperatureFile, constants.substr(0, constants.size() - 20), false},
        {"constants without the last line feed", kSavedTemperatureFile, constants.substr(0, constants.size() - 1),
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ConfigFolder s;
        WriteFile(s.temperatureFile(), c.temperature);
        WriteFile(s.constantsFile(), c.constants);
        TInstrumentFiles files(s.config().c_str(), bus());
        EXPECT_EQ(files.FilesPresent, c.present ? 1 : 0);
    }
}

// Nothing follows the last separator here, so the whole path is taken as the folder and
// "Instrument" is appended to it.
TEST_F(InstrumentFiles, ConfigurationPathEndingInASeparatorIsTheFolderItself) {
    ConfigFolder s;
    WriteFile(s.folder.Path() + kSep + "x", "");
    TInstrumentFiles files((s.folder.Path() + kSep).c_str(), bus());
    EXPECT_EQ(std::string(files.InstrumentFolder), s.instrument() + kSep);
    EXPECT_EQ(files.FilesPresent, 0) << "the folder is no configuration file";
}

TEST_F(InstrumentFiles, EitherFileMissingClearsFilesPresentButStillPromotesTheFallback) {
    ConfigFolder s;
    WriteFile(s.constantsFile(), "old");
    WriteFile(s.constantsFile() + "1", "new");
    TInstrumentFiles files(s.config().c_str(), bus());
    EXPECT_EQ(files.FilesPresent, 0) << "CalTemperature.txt is missing";
    EXPECT_EQ(ReadFile(s.constantsFile()), "new");
    EXPECT_FALSE(FileExists(s.constantsFile() + "1"));
}

// PromoteFallbackFile does move a fallback to a place where no file exists, as the next test
// shows. The constructor is stricter and leaves consts.dat1 alone unless consts.dat is there to be
// replaced.
TEST_F(InstrumentFiles, FallbackIsNotMovedWhenTheRealFileIsMissing) {
    ConfigFolder s;
    WriteFile(s.temperatureFile(), "20.0\n");
    WriteFile(s.constantsFile() + "1", "new");
    TInstrumentFiles files(s.config().c_str(), bus());
    EXPECT_EQ(files.FilesPresent, 0);
    EXPECT_FALSE(FileExists(s.constantsFile()));
    EXPECT_EQ(ReadFile(s.constantsFile() + "1"), "new");
}

// The first call finds neither file, the second finds just the fallback. Both return true, so the
// result tells whether a move failed, not whether one took place.
TEST(PromoteFallbackFile, NothingToMoveIsASuccess) {
    TempFolder folder;
    EXPECT_TRUE(PromoteFallbackFile((folder / "consts.dat").c_str()));
    WriteFile(folder / "consts.dat1", "fallback");
    EXPECT_TRUE(PromoteFallbackFile((folder / "consts.dat").c_str()));
    EXPECT_EQ(ReadFile(folder / "consts.dat"), "fallback");
    // A fallback that cannot be moved (a folder in the way of the target) is reported and kept.
    std::filesystem::remove(folder / "consts.dat");
    // The file of that name had to be removed first, or no directory could be created there. The
    // inner folder keeps the directory from being empty, so a rename cannot replace it.
    std::filesystem::create_directories(folder / "consts.dat" + kSep + "inner");
    WriteFile(folder / "consts.dat1", "kept");
    EXPECT_FALSE(PromoteFallbackFile((folder / "consts.dat").c_str()));
    EXPECT_EQ(ReadFile(folder / "consts.dat1"), "kept");
}

// How the configuration line search splits its lines.
TEST(ConstantsName, LineSearchAndQuoting) {
    // The rules behind the table: the key is case-sensitive, the name must be quoted, and a run of
    // quotes counts like one. A missing closing quote lets the name end at the line end. An empty
    // name sends the search on to the next line, and the first usable name wins. A line of 255
    // characters ahead of the key ends in failure, whereas 200 characters before it on the same
    // line, 233 in all, still work. "..consts.dat" is accepted because it merely starts with dots.
    struct Case {
        std::string text;
        bool found;
        std::string name;
    };
    const Case cases[] = {
        {"<CalibrationConstants name=\"consts.dat\"/>\n", true, "consts.dat"},
        {"CalibrationConstants name=\"\"\"consts.dat\"\"\n", true, "consts.dat"},
        {"CalibrationConstants name=\"consts.dat\n", true, "consts.dat"},
        {"CalibrationConstants name=\"consts.dat\r\n", true, "consts.dat"},
        {"CalibrationConstants name=consts.dat\n", false, ""},
        {"CalibrationConstants name=\"\"\n", false, ""},
        {"CalibrationConstants name=\"\"\nCalibrationConstants name=\"second.dat\"\n", true, "second.dat"},
        {"a \"quoted\" CalibrationConstants name=\"c.dat\" trailing \"x\"\n", true, "c.dat"},
        {"CalibrationConstants name=\"first.dat\"\nCalibrationConstants name=\"second.dat\"\n", true, "first.dat"},
        {"calibrationconstants name=\"consts.dat\"\n", false, ""},
        {"", false, ""},
        {std::string(255, 'x') + "\nCalibrationConstants name=\"c.dat\"\n", false, ""},
        {std::string(200, 'x') + "CalibrationConstants name=\"c.dat\"\n", true, "c.dat"},
        // Names that would leave the instrument folder are no usable name.
        {"CalibrationConstants name=\"../escape.dat\"\n", false, ""},
        {"CalibrationConstants name=\"..\\escape.dat\"\n", false, ""},
        {"CalibrationConstants name=\"sub/consts.dat\"\n", false, ""},
        {"CalibrationConstants name=\"/etc/passwd\"\n", false, ""},
        {"CalibrationConstants name=\"C:consts.dat\"\n", false, ""},
        {"CalibrationConstants name=\"..\"\n", false, ""},
        {"CalibrationConstants name=\".\"\n", false, ""},
        {"CalibrationConstants name=\"..consts.dat\"\n", true, "..consts.dat"},
    };
    TempFolder folder;
    const std::string config = folder / "setup.cfg";
    for (const Case& c : cases) {
        WriteFile(config, c.text);
        // Old content in the buffer shows that a successful search overwrites and terminates it.
        char name[260] = "stale";
        EXPECT_EQ(FindCalibrationConstantsName(config.c_str(), name, sizeof name), c.found) << c.text;
        // The buffer is compared after a success only; its content after a failed search is not
        // laid down here.
        if (c.found) {
            EXPECT_EQ(std::string(name), c.name) << c.text;
        }
    }
    char name[260];
    EXPECT_FALSE(FindCalibrationConstantsName((folder / "missing.cfg").c_str(), name, sizeof name));
    WriteFile(config, "CalibrationConstants name=\"a-rather-long-name.dat\"\n");
    // The name has 22 characters and needs 23 bytes with its terminator. It must be refused, since
    // cutting it to "a-rathe" would name a different file.
    char small[8];
    EXPECT_FALSE(FindCalibrationConstantsName(config.c_str(), small, sizeof small));
}

// Seen from the Instrument folder, "../setup.cfg" is a file that exists, so the empty path comes
// from refusing the name and not from a failed lookup.
TEST_F(InstrumentFiles, UnsafeConstantsNameMeansNoFileSet) {
    ConfigFolder s("CalibrationConstants name=\"../setup.cfg\"\n");
    WriteFile(s.temperatureFile(), "20.0\n");
    TInstrumentFiles files(s.config().c_str(), bus());
    EXPECT_EQ(files.FilesPresent, 0);
    EXPECT_STREQ(files.ConstantsFilePath, "");
}

TEST_F(InstrumentFiles, PathsThatDoNotFitAreLeftEmpty) {
    // 259 characters fit a buffer; the configuration path itself is longer here.
    const std::string tooLong = kSep + std::string(300, 'a') + kSep + "setup.cfg";
    // This path has 311 characters, and all three buffers stay empty instead of holding a cut-off
    // path.
    TInstrumentFiles files(tooLong.c_str(), bus());
    EXPECT_EQ(files.FilesPresent, 0);
    EXPECT_STREQ(files.InstrumentFolder, "");
    EXPECT_STREQ(files.TemperatureFilePath, "");
    EXPECT_STREQ(files.ConstantsFilePath, "");

    // A folder that fits with "Instrument" but not with "CalTemperature.txt".
    const std::string tail = kSep + "Instrument" + kSep;
    // The tail has 12 characters and this folder 247, which makes exactly 259. The configuration
    // path has 257 and fits too, but the 18 characters of "CalTemperature.txt" would bring the
    // file path to 277.
    const std::string folder = kSep + std::string(259 - tail.size() - 1, 'b');
    const std::string config = folder + kSep + "setup.cfg";
    TInstrumentFiles edge(config.c_str(), bus());
    EXPECT_EQ(std::strlen(edge.InstrumentFolder), 259u);
    EXPECT_STREQ(edge.TemperatureFilePath, "");
    EXPECT_EQ(edge.FilesPresent, 0);
}

// InstrumentFolder then holds the configuration text itself, so a non-empty folder does not mean
// that the file paths are usable.
TEST_F(InstrumentFiles, NoSeparatorGivesNoFilePaths) {
    TInstrumentFiles files("setup.cfg", bus());
    EXPECT_STREQ(files.InstrumentFolder, "setup.cfg");
    EXPECT_STREQ(files.TemperatureFilePath, "");
    EXPECT_STREQ(files.ConstantsFilePath, "");
    EXPECT_EQ(files.FilesPresent, 0);
}

// The markers are two floats in the first 8 bytes, 35 before 56. The swapped pair holds the same
// values, which shows that their order counts.
TEST_F(InstrumentFiles, MarkersDecideEepromValid) {
    ConfigFolder s;
    const float markers[2] = {35.0f, 56.0f};
    const float swapped[2] = {56.0f, 35.0f};
    vksim_LoadEeprom(0, reinterpret_cast<const unsigned char*>(markers), 8);
    TInstrumentFiles valid(s.config().c_str(), bus());
    EXPECT_EQ(valid.EepromValid, 1);
    EXPECT_EQ(WaitCounter::Total(), 20) << "10 ms after each marker read";

    vksim_LoadEeprom(0, reinterpret_cast<const unsigned char*>(swapped), 8);
    TInstrumentFiles invalid(s.config().c_str(), bus());
    EXPECT_EQ(invalid.EepromValid, 0);

    // The right markers are put back so that the 0 below can come only from the failing bus write.
    vksim_LoadEeprom(0, reinterpret_cast<const unsigned char*>(markers), 8);
    vksim_FailCall("I2CBurstWrite", 20068, 0, -1);
    TInstrumentFiles unreachable(s.config().c_str(), bus());
    EXPECT_EQ(unreachable.EepromValid, 0);
}

TEST_F(InstrumentFiles, WithoutAnI2CInterfaceTheEepromIsNeverTouched) {
    ConfigFolder s;
    // Two ways of having no interface: a wrapper around null, and no wrapper at all.
    TMCDI2CInterfaceWrapper empty(nullptr);
    // Cleared once, before both constructions, so the empty trace at the end covers the two of
    // them.
    vksim_ClearTrace();
    TInstrumentFiles files(s.config().c_str(), &empty);
    EXPECT_EQ(files.EepromValid, 0);
    TInstrumentFiles noBus(s.config().c_str(), nullptr);
    EXPECT_EQ(noBus.EepromValid, 0);
    EXPECT_EQ(Trace(), "");
}
