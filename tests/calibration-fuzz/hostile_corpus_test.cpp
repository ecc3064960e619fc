// The text readers against a fixed corpus of hostile files: binary garbage, NUL bytes, lines
// far past the buffers, huge numbers, "nan", "inf", empty files.  In the sanitizer tree this
// runs under AddressSanitizer and UBSan.
#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "calibration/backup.h"
#include "calibration/constants_file.h"
#include "calibration/instrument_files.h"
#include "calibration/temperature_calibration.h"
#include "readers.h"

using namespace zantrel::calibration;

namespace {

// Builds the same list on each call: hand-written cases, lines near the buffer limits, two valid
// files, damaged copies of them and random bytes. RunAll calls it afresh, so the four readers see
// identical input.
std::vector<std::string> Corpus() {
    // Entries with a real NUL byte are assembled from counted strings, because a plain literal
    // would end at its first NUL. The entry with the doubled backslash is different: it holds a
    // backslash and the digit 0 as text.
    std::vector<std::string> corpus = {
        "",
        "\n",
        std::string(1, '\0'),
        std::string(5000, '\n'),
        std::string(100000, 'a'),
        std::string(100000, '\0'),
        "\r\n\r\n\r\n",
        "nan\ninf\n-inf\nnan(123)\ninfinity\n-nan\n1e999\n-1e999\n1e-999\n",
        "1e39\n1e39\n1e39\n1e39\n1e39\n1e39\n1e39\n1e39\n",
        "3.5e38\n-3.5e38\n20\n20\n1e300\n1e300\n1e300\n1e300\n",
        std::string(400, '9') + "\n" + std::string(400, '9') + "\n",
        "0." + std::string(400, '0') + "1\n",
        "0x\n0x1p99999\n0x.\n0xZZ\n0x1.8p1\n",
        "//\n//\n//\n",
        "   -\n   -\n",
        "  \n  \n  \n",
        "CalibrationConstants name=\"",
        "CalibrationConstants name=\"\"\"\"\"\"\"\"\n",
        "CalibrationConstants name=\"" + std::string(300, 'n') + "\"\n",
        "CalibrationConstants name=\"" + std::string(250, 'n') + "\"\n",
        "CalibrationConstants name=\"..\"\nCalibrationConstants name=\"ok\"\n",
        "CalibrationConstants name=\"a\\0b\"\n",
        std::string("CalibrationConstants name=\"a") + std::string(1, '\0') + "b\"\n",
        std::string("CalibrationConstants") + std::string(1, '\0') + " name=\"x\"\n",
        "20.0\n1\n1\n1\n1\n12.9\n59.99\n29.99\n",
        "60\n20\n20\n20\n20\n20\n60\n30\n",
        "2147483648\n2147483648\n2147483648\n2147483648\n2147483648\n2147483648\n",
        "20\n1\n1\n1\n1\n1e10\n1e10\n1e10\n",
    };
    // Lines at and around the readers' buffer sizes (29, 48, 119, 254).
    for (size_t n : {28u, 29u, 30u, 47u, 48u, 49u, 118u, 119u, 120u, 253u, 254u, 255u, 256u, 4096u}) {
        std::string text;
        // Thirty lines are more than the 24 a constants file needs, so a refusal cannot come from
        // too few lines. Even lines hold spaces and odd lines digits, so both kinds meet each
        // length.
        for (int i = 0; i < 30; ++i) text += std::string(n, i % 2 ? '1' : ' ') + "\n";
        corpus.push_back(text);
        corpus.push_back("   " + std::string(n, '-') + "\n");
    }
    // A valid constants file and a valid temperature file, then damaged copies of both.
    std::string constants;
    for (int i = 0; i < 24; ++i) constants += "    0.250000E+03    0.250000E+03    0.250000E+03    0.250000E+03\n";
    std::string temperature;
    for (const char* v : {"20.0", "1.250", "-0.250", "0.5", "-1.5", "9", "2.5", "3"}) {
        // Starting from a std::string makes each plus an append, which keeps the NUL as a
        // character of the text.
        temperature += std::string("//c") + '\0' + '\n' + v + '\0' + '\n';
    }
    corpus.push_back(constants);
    corpus.push_back(temperature);
    // The fixed seed repeats the same draws on each run, so a failing input comes back when the
    // test is run again.
    std::mt19937 random(20251220);
    for (const std::string& seed : {constants, temperature}) {
        for (int round = 0; round < 60; ++round) {
            std::string damaged = seed;
            const int edits = 1 + static_cast<int>(random() % 8);
            for (int e = 0; e < edits; ++e) {
                // The remainder needs a string that is not empty; the check at the end of the loop
                // body guarantees that for the next edit.
                const size_t at = random() % damaged.size();
                switch (random() % 4) {
                    case 0: damaged[at] = static_cast<char>(random() % 256); break;
                    // erase stops at the end of the string, so asking for five characters where
                    // two are left removes just the two.
                    case 1: damaged.erase(at, 1 + random() % 5); break;
                    case 2:
                        damaged.insert(at, std::string(1 + random() % 200, static_cast<char>(random() % 256)));
                        break;
                    default: damaged.resize(at); break;
                }
                // A cut at position 0 leaves nothing, and the next edit would then take a
                // remainder by zero.
                if (damaged.empty()) damaged = "x";
            }
            corpus.push_back(damaged);
        }
    }
    // Plain binary garbage.
    for (int round = 0; round < 40; ++round) {
        // Lengths run from 0 to 2999, so an empty file can turn up here too.
        std::string garbage(static_cast<size_t>(random() % 3000), '\0');
        for (char& c : garbage) c = static_cast<char>(random() % 256);
        corpus.push_back(garbage);
    }
    return corpus;
}

void RunAll(void (*reader)(const uint8_t*, size_t)) {
    // The size is passed along because many entries contain NUL bytes and cannot be measured as C
    // strings.
    for (const std::string& file : Corpus()) reader(reinterpret_cast<const uint8_t*>(file.data()), file.size());
    std::remove(reader_fuzz::ScratchPath().c_str());
}

}  // namespace

TEST(HostileFiles, TemperatureCalibrationFile) { RunAll(&reader_fuzz::TemperatureFile); }
TEST(HostileFiles, CalibrationConstantsFile) { RunAll(&reader_fuzz::ConstantsFile); }
TEST(HostileFiles, ConfigurationLineSearch) { RunAll(&reader_fuzz::ConfigurationFile); }
TEST(HostileFiles, TemperatureValuesForTheBackup) { RunAll(&reader_fuzz::TemperatureValues); }

TEST(HostileFiles, VanishedFilesGiveTheDocumentedResults) {
    // An earlier test in the same process uses the same path, so a leftover file has to go before
    // the four readers are asked to open it.
    std::remove(reader_fuzz::ScratchPath().c_str());
    const std::string& path = reader_fuzz::ScratchPath();
    TTemperatureCalibration r;
    r.FilePath = path;
    EXPECT_FALSE(LoadTemperatureCalibration(r));
    float values[24];
    EXPECT_FALSE(ReadCalibrationConstants(path.c_str(), values));
    char name[260];
    EXPECT_FALSE(FindCalibrationConstantsName(path.c_str(), name, sizeof name));
    EXPECT_FALSE(ReadTemperatureValues(path.c_str(), values));
}
