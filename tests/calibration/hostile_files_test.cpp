// FIFOs, devices and folders in place of the calibration files: every reader answers at
// once, and exactly as for a missing file.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <future>
#include <string>

#include "calibration/backup.h"
#include "calibration/constants_file.h"
#include "calibration/instrument_files.h"
#include "calibration/temperature_calibration.h"
#include "calibration_fixture.h"

using namespace zantrel::calibration;
using namespace zantrel::camera;

namespace {

const std::string kSep = platform::kPathSeparatorText;

// Runs `step`; when it has not returned within seconds, it is stuck in a FIFO: a writer
// opened at the FIFO's other end releases it and the test fails.
void WithinSeconds(const std::string& fifo, const std::function<void()>& step) {
    // The future from std::async waits for its thread when destroyed, so `step` cannot outlive the
    // locals that its callers capture by reference.
    auto done = std::async(std::launch::async, step);
    if (done.wait_for(std::chrono::seconds(5)) == std::future_status::ready) return;
    ADD_FAILURE() << "blocked on " << fifo;
    // Up to 50 rounds of 100 ms, because `step` may open the FIFO more than once and block again
    // each time.
    for (int i = 0; i < 50 && done.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready; ++i) {
        // On Linux O_RDWR opens a FIFO without waiting for a peer. It counts as a writer, so a
        // reader blocked in open gets through, and the close then gives that reader end of file.
        const int fd = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK);
        if (fd >= 0) ::close(fd);
    }
}

// What takes a calibration file's place.
enum class Kind { Missing, Fifo, Folder, ZeroDevice };
const char* Name(Kind k) {
    switch (k) {
        case Kind::Missing: return "missing";
        case Kind::Fifo: return "FIFO";
        case Kind::Folder: return "folder";
        case Kind::ZeroDevice: return "link to /dev/zero";
    }
    return "?";
}
// A failed ASSERT ends just this helper. The calling test runs on with the failure recorded.
void Make(Kind k, const std::string& path) {
    // mkfifo, mkdir and symlink all fail on an existing path, so the old entry goes first. For a
    // symbolic link, remove_all deletes the link and not its target.
    std::filesystem::remove_all(path);
    switch (k) {
        case Kind::Missing: break;
        case Kind::Fifo: ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); break;
        case Kind::Folder: ASSERT_EQ(::mkdir(path.c_str(), 0700), 0); break;
        case Kind::ZeroDevice: ASSERT_EQ(::symlink("/dev/zero", path.c_str()), 0); break;
    }
}
// Missing is left out: a missing file is the baseline that these three have to match.
constexpr Kind kHostile[] = {Kind::Fifo, Kind::Folder, Kind::ZeroDevice};

// A configuration folder naming consts.dat, with both calibration files present.
struct Installation {
    Installation() {
        std::filesystem::create_directories(folder / "Instrument");
        WriteFile(config(), "<CalibrationConstants name=\"consts.dat\"/>\n");
        WriteFile(temperatureFile(), kSavedTemperatureFile);
        std::string constants;
        // 24 lines, as many as the arrays that the tests read into have elements.
        for (int i = 0; i < 24; ++i) constants += "    0.250000E+03   0.250000E+03   0.250000E+03   0.250000E+03\n";
        WriteFile(constantsFile(), constants);
    }
    std::string config() const { return folder / "setup.cfg"; }
    std::string temperatureFile() const { return folder / ("Instrument" + kSep + "CalTemperature.txt"); }
    std::string constantsFile() const { return folder / ("Instrument" + kSep + "consts.dat"); }
    TempFolder folder;
};

using HostileFiles = CameraRig;

TEST_F(HostileFiles, TemperatureFileReadsAsMissing) {
    for (Kind k : kHostile) {
        SCOPED_TRACE(Name(k));
        Installation inst;
        // The expected answer is taken from a path that does not exist, so the test holds no fixed
        // idea of what a missing file gives.
        TTemperatureCalibration missing;
        missing.FilePath = inst.folder / "nowhere.txt";
        const bool missingLoads = LoadTemperatureCalibration(missing);
        Make(k, inst.temperatureFile());
        TTemperatureCalibration r;
        r.FilePath = inst.temperatureFile();
        bool loaded = true;
        WithinSeconds(inst.temperatureFile(), [&] { loaded = LoadTemperatureCalibration(r); });
        EXPECT_EQ(loaded, missingLoads);
        EXPECT_EQ(r.CalibratedTemperature, missing.CalibratedTemperature);
        float values[10] = {};
        // Starts as true, so the false expected below has to come from the reader.
        bool read = true;
        WithinSeconds(inst.temperatureFile(),
                      [&] { read = ReadTemperatureValues(inst.temperatureFile().c_str(), values); });
        EXPECT_FALSE(read);
        // A save does not create or fill it either.
        int saved = 0;
        WithinSeconds(inst.temperatureFile(), [&] { saved = SaveTemperatureCalibration(r, 21.0f); });
        // The expected code is again whatever a save to the missing path returns.
        EXPECT_EQ(saved, SaveTemperatureCalibration(missing, 21.0f));
    }
}

TEST_F(HostileFiles, ConstantsAndConfigurationFilesReadAsMissing) {
    for (Kind k : kHostile) {
        SCOPED_TRACE(Name(k));
        Installation inst;
        Make(k, inst.constantsFile());
        float values[24] = {};
        bool read = true;
        WithinSeconds(inst.constantsFile(),
                      [&] { read = ReadCalibrationConstants(inst.constantsFile().c_str(), values); });
        EXPECT_FALSE(read);
        std::unique_ptr<TInstrumentFiles> files;
        WithinSeconds(inst.constantsFile(),
                      [&] { files = std::make_unique<TInstrumentFiles>(inst.config().c_str(), bus()); });
        ASSERT_NE(files, nullptr);
        // The temperature file is still intact here, so the zero comes from the replaced constants
        // file alone.
        EXPECT_EQ(files->FilesPresent, 0);

        // A fresh installation has its constants file in place, so only the configuration file is
        // replaced below.
        Installation other;
        Make(k, other.config());
        char name[260] = "untouched";
        bool found = true;
        WithinSeconds(other.config(),
                      [&] { found = FindCalibrationConstantsName(other.config().c_str(), name, sizeof name); });
        EXPECT_FALSE(found);
        WithinSeconds(other.config(),
                      [&] { files = std::make_unique<TInstrumentFiles>(other.config().c_str(), bus()); });
        EXPECT_EQ(files->FilesPresent, 0);
        // Without a readable configuration there is no constants name, hence no path.
        EXPECT_STREQ(files->ConstantsFilePath, "");
    }
}

// The writers never wait for a FIFO's reader either: the constants writer takes its
// fallback name, as for a file it cannot open.
TEST_F(HostileFiles, WritersDoNotWaitForAFifo) {
    Installation inst;
    Make(Kind::Fifo, inst.constantsFile());
    float values[24];
    for (float& v : values) v = 250.0f;
    // A writable buffer, because the writer puts the name it really used back into it.
    char path[260];
    std::snprintf(path, sizeof path, "%s", inst.constantsFile().c_str());
    WithinSeconds(inst.constantsFile(), [&] { WriteCalibrationConstants(path, sizeof path, values); });
    EXPECT_EQ(std::string(path), inst.constantsFile() + "1");
    // Reading through the updated path shows that the fallback file holds the values, down to the
    // last of the 24.
    float back[24] = {};
    EXPECT_TRUE(ReadCalibrationConstants(path, back));
    EXPECT_EQ(back[23], 250.0f);

    Make(Kind::Fifo, inst.temperatureFile());
    const float seven[7] = {20.0f, 0.5f, 0.5f, 1.0f, 1.0f, 7.0f, 1.0f};
    // Only the return in time is checked here. The FIFO has no reader, so a plain blocking open
    // for writing would hang.
    WithinSeconds(inst.temperatureFile(), [&] { WriteTemperatureValues(inst.temperatureFile().c_str(), seven); });
}

}  // namespace
