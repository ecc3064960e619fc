// The stand-ins' own file readers against FIFOs and devices: the camera's EEPROM backing
// file and the instrument model's configuration and line list answer at once, as for a
// missing file, and their numbers take one sign only.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>

#include "instrument/folder.h"
#include "sim_fixture.h"
#include "test_support/temp_folder.h"
#include "vkmcd_sim.h"

namespace {

// Gives each test a folder with two traps: a FIFO that nobody writes to, where a plain read-only
// open would block, and a link to /dev/zero, which never reaches an end of file.
class StandInFiles : public SimulatedCamera {
protected:
    void SetUp() override {
        SimulatedCamera::SetUp();
        ASSERT_EQ(::mkfifo(Path("fifo").c_str(), 0600), 0);
        ASSERT_EQ(::symlink("/dev/zero", Path("zero").c_str()), 0);
    }
    void TearDown() override {
        // Runs before the base teardown and while folder_ still exists, since members are
        // destroyed only after TearDown.
        vksim_SetEepromFile(nullptr);
        SimulatedCamera::TearDown();
    }
    std::string Path(const std::string& name) const { return dir_ + "/" + name; }
    test_support::TempFolder folder_{"zantrel-standin"};
    // Must stay declared after folder_: members are initialised in declaration order, and this one
    // reads folder_.
    std::string dir_ = folder_.Path();
};

TEST_F(StandInFiles, EepromFileThatIsNoRegularFileIsRefusedAtOnce) {
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(vksim_SetEepromFile(Path("missing").c_str()), 0) << "a missing file reads as erased";
    EXPECT_EQ(vksim_SetEepromFile(Path("fifo").c_str()), -1);
    EXPECT_EQ(vksim_SetEepromFile(Path("zero").c_str()), -1);
    // The limit is checked once the calls have returned, so it catches a reader that consumes much
    // data before giving up; one that blocks on the FIFO hangs the test instead.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
}

TEST_F(StandInFiles, InstrumentReadersRefuseFifosAndDevices) {
    for (const char* name : {"fifo", "zero"}) {
        SCOPED_TRACE(name);
        const auto start = std::chrono::steady_clock::now();
        instrument::InstrumentConfiguration configuration;
        std::string error;
        EXPECT_FALSE(instrument::ReadConfiguration(Path(name), &configuration, &error));
        // The message quotes the path as it was passed, so for the link it names "zero" and not
        // the device behind it.
        EXPECT_EQ(error, "cannot open " + Path(name));
        std::vector<instrument::EmissionLine> lines;
        EXPECT_FALSE(instrument::ReadLineList(Path(name), &lines));
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    }
}

TEST_F(StandInFiles, ConfigurationNumbersTakeOneSignOnly) {
    // Parsers such as strtol accept a sign themselves, so a reader that first skipped a leading
    // plus would take "+-5" as -5 and "++5" as 5.
    const struct {
        const char* value;
        bool ok;
    } cases[] = {{"5", true}, {"+5", true}, {"+-5", false}, {"++5", false}, {"--5", false}, {"-+5", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        // The temporary stream is destroyed at the end of this statement, which flushes and closes
        // the file before ReadConfiguration opens it.
        std::ofstream(Path("setup.cfg"), std::ios::trunc) << "OrderCount=" << c.value << "\n";
        instrument::InstrumentConfiguration configuration;
        std::string error;
        EXPECT_EQ(instrument::ReadConfiguration(Path("setup.cfg"), &configuration, &error), c.ok) << error;
        if (c.ok) {
            EXPECT_EQ(configuration.model.order_count, 5);
        } else {
            EXPECT_EQ(error, "line 1: not a number");
        }
    }
}

}  // namespace
