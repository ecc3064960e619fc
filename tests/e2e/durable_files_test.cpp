// The files the SDK, the server and the engine write, with the real library, server and
// engine: applications saving at the same moment, calibration files that an interrupted
// write left short, and links planted at the names that are written.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "e2e_support.h"
#include "instrument/folder.h"
#include "vkmcd_sim.h"
#include "vkzantrel.h"

namespace e2e {
namespace {

using DurableFiles = SessionTest;

size_t Count(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
    return n;
}

// A CalTemperature.txt as the save writes it: sixteen lines, each ended by a NUL byte and a
// line feed.
bool WholeTemperatureFile(const std::string& text) {
    return text.rfind("//calibrated temperature", 0) == 0 && Count(text, std::string("\0\n", 2)) == 16;
}

// Two applications save their calibration over and over at the same moment while a third
// watches the files: the engine's calibration and the temperature file are there, whole, at
// every look, and every save is reported as it went.
TEST_F(DurableFiles, ConcurrentSavesFromTwoApplicationsKeepEveryFileWhole) {
    ASSERT_EQ(Init(), ZANTREL_SUCCESS);
    float temperature = 25.0f;
    ASSERT_EQ(ZantrelSaveCalibration(&temperature), ZANTREL_SUCCESS);
    ASSERT_EQ(ZantrelShutdown(), ZANTREL_SUCCESS);
    const std::string engineFile = InstrumentFile(instrument::kEngineCalibrationFileName);
    const std::string temperatureFile = InstrumentFile(instrument::kTemperatureFileName);
    const std::string calibration = ReadFile(engineFile);
    ASSERT_FALSE(calibration.empty());

    std::atomic<bool> done{false};
    std::atomic<int> looks{0}, broken{0};
    std::thread watcher([&] {
        while (!done.load()) {
            if (ReadFile(engineFile) != calibration || !WholeTemperatureFile(ReadFile(temperatureFile))) ++broken;
            ++looks;
        }
    });
    constexpr int kRounds = 100;
    std::vector<ProgramRun> runs;
    for (const char* base : {"30", "40"}) {
        ProgramRun run = Merged(ZANTREL_E2E_SAVER, {Config(), std::to_string(kRounds), base});
        run.timeout_ms = 120000;
        runs.push_back(run);
    }
    const std::vector<ProgramResult> results = RunPrograms(runs);
    done = true;
    watcher.join();
    for (const ProgramResult& r : results) {
        EXPECT_EQ(r.exit_code, 0) << r.out;
        EXPECT_NE(r.out.find("init 20002\n"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("saved " + std::to_string(kRounds) + " of " + std::to_string(kRounds)), std::string::npos)
            << r.out;
    }
    EXPECT_EQ(broken.load(), 0) << "of " << looks.load() << " looks";
    EXPECT_EQ(ReadFile(engineFile), calibration);
    const std::string last = ReadFile(temperatureFile);
    EXPECT_TRUE(WholeTemperatureFile(last));
    EXPECT_EQ(Count(last, std::string("\n30.0\0\n", 7)) + Count(last, std::string("\n31.0\0\n", 7)) +
                  Count(last, std::string("\n40.0\0\n", 7)) + Count(last, std::string("\n41.0\0\n", 7)),
              1u)
        << "one application's last save";
    // The next application starts from them.
    EXPECT_EQ(Init(), ZANTREL_SUCCESS);
}

// A calibration file that an interrupted write left empty (as a write that truncated first
// did) is no calibration: ZantrelInit restores both files from the EEPROM copy, and without
// a copy it fails instead of going on with the empty file.
TEST_F(DurableFiles, AnEmptiedCalibrationFileIsRestoredOrRefusedByInit) {
    const float temperature[7] = {20.0f, 1.25f, 0.5f, 0.0f, 0.0f, 7.0f, 1.0f};
    float constants[24];
    instrument::SampleConstants(instrument::ModelParameters{}, constants);
    const std::vector<unsigned char> image = EepromImage(temperature, constants);
    for (const char* name : {instrument::kConstantsFileName, instrument::kTemperatureFileName}) {
        SCOPED_TRACE(name);
        const std::string path = InstrumentFile(name);
        const std::string kept = ReadFile(path);
        vksim_EraseEeprom();
        ASSERT_TRUE(WriteFile(path, ""));
        EXPECT_EQ(Init(), 0) << "no copy to restore from";
        ZantrelShutdown();
        ASSERT_EQ(vksim_LoadEeprom(0, image.data(), static_cast<int>(image.size())), static_cast<int>(image.size()));
        ASSERT_TRUE(WriteFile(path, ""));
        EXPECT_EQ(Init(), ZANTREL_SUCCESS);
        EXPECT_NE(ReadFile(path), "");
        EXPECT_TRUE(FileExists(path + "VELKO"));
        ZantrelShutdown();
        ASSERT_TRUE(WriteFile(path, kept));
    }
}

// Links planted at the names the save writes (the engine's calibration and the temperature
// file), pointing to files of the user elsewhere: the save replaces the links by files of
// its own and never writes into the files they point to.
TEST_F(DurableFiles, SaveReplacesLinksPlantedAtItsFiles) {
    const std::string engineFile = InstrumentFile(instrument::kEngineCalibrationFileName);
    const std::string temperatureFile = InstrumentFile(instrument::kTemperatureFileName);
    ASSERT_EQ(Init(), ZANTREL_SUCCESS);
    float temperature = 25.0f;
    ASSERT_EQ(ZantrelSaveCalibration(&temperature), ZANTREL_SUCCESS);
    ASSERT_EQ(ZantrelShutdown(), ZANTREL_SUCCESS);
    const std::string elsewhere = Sandbox() / "elsewhere";
    ASSERT_EQ(::mkdir(elsewhere.c_str(), 0700), 0);
    std::vector<std::pair<std::string, std::string>> victims;
    for (const std::string& path : {engineFile, temperatureFile}) {
        const std::string victim = elsewhere + "/" + path.substr(path.find_last_of('/') + 1);
        const std::string text = ReadFile(path);
        ASSERT_TRUE(WriteFile(victim, text));
        ASSERT_EQ(::unlink(path.c_str()), 0);
        ASSERT_EQ(::symlink(victim.c_str(), path.c_str()), 0);
        victims.emplace_back(victim, text);
    }
    ASSERT_EQ(Init(), ZANTREL_SUCCESS);
    temperature = 30.0f;
    EXPECT_EQ(ZantrelSaveCalibration(&temperature), ZANTREL_SUCCESS);
    for (const auto& [victim, text] : victims) EXPECT_EQ(ReadFile(victim), text) << victim;
    for (const std::string& path : {engineFile, temperatureFile}) {
        struct stat st {};
        ASSERT_EQ(::lstat(path.c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode)) << path;
    }
    EXPECT_NE(ReadFile(temperatureFile).find(std::string("30.0\0\n", 6)), std::string::npos);
}

}  // namespace
}  // namespace e2e
