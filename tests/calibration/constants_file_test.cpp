/*
 * Pins down the text format of the calibration constants: how one number is written, how a file of
 * 24 lines is laid out, and what the reader refuses. The number tests work on strings alone, while
 * the ConstantsFileIo tests write and read files in a temporary folder. The writer receives its
 * path in a buffer that it may change, so after a write a test looks at that buffer to learn which
 * file was really used.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "calibration/constants_file.h"
#include "calibration/eeprom.h"
#include "calibration_fixture.h"

using namespace zantrel::calibration;
using namespace zantrel::camera;

namespace {
// A value that cannot be formatted, such as infinity or NaN, comes back as an empty string.
// Otherwise the text has 13 characters, the first being a space or a minus sign.
std::string Formatted(float value) {
    char text[16];
    FormatConstantValue(value, text);
    return text;
}

std::string Line(const std::string& number) {
    return "   " + number + "   " + number + "   " + number + "   " + number + "\n";
}
}  // namespace

TEST(ConstantsFile, NumberNotation) {
    // The mantissa starts with "0.", so the exponent is one higher than in the usual notation: 250
    // is 2.5E+02 and becomes 0.250000E+03. Zero goes through the same step and gets E+01, and
    // negative zero keeps its sign.
    const std::pair<float, const char*> cases[] = {
        {250.0f, " 0.250000E+03"},  {-25.0f, "-0.250000E+02"},    {0.05f, " 0.500000E-01"},
        {0.5f, " 0.500000E+00"},    {0.0f, " 0.000000E+01"},      {-0.0f, "-0.000000E+01"},
        {1.0f, " 0.100000E+01"},    {123456.7f, " 0.123457E+06"}, {-0.001234f, "-0.123400E-02"},
        {3.4e38f, " 0.340000E+39"}, {1.0e-30f, " 0.100000E-29"},
    };
    for (const auto& [value, expected] : cases) EXPECT_EQ(Formatted(value), expected) << value;
}

TEST(ConstantsFile, FormatConstantRejectsOtherLengths) {
    char inf[16] = "INF";
    EXPECT_FALSE(FormatConstant(inf));
    EXPECT_STREQ(inf, "");
    // Only 11 characters, or 12 with a leading minus sign, are accepted. Here the twelfth
    // character comes from a three-digit exponent.
    char big[16] = "1.00000E+100";  // 12 characters, but not a minus sign first
    EXPECT_FALSE(FormatConstant(big));
    // The length of 11 is right, but shifting the point would raise the exponent from 99 to 100.
    char edge[16] = "9.99999E+99";  // would need a three-digit exponent
    EXPECT_FALSE(FormatConstant(edge));
    char fine[16] = "2.50000E+02";
    EXPECT_TRUE(FormatConstant(fine));
    EXPECT_STREQ(fine, " 0.250000E+03");
    EXPECT_EQ(Formatted(std::numeric_limits<float>::infinity()), "");
    EXPECT_EQ(Formatted(std::numeric_limits<float>::quiet_NaN()), "");
}

class ConstantsFileIo : public ::testing::Test {
protected:
    void SetUp() override {
        // Signs alternate and magnitudes grow, 0.37, -13.47, 26.57 and so on, so a swapped or
        // shifted line shows up. Index 5 is then set to zero to cover that case too.
        for (int i = 0; i < kCalibrationConstantCount; ++i) values[i] = (i % 2 ? -1.0f : 1.0f) * (0.37f + 13.1f * i);
        values[5] = 0.0f;
        std::snprintf(path, sizeof path, "%s", (folder / "consts.dat").c_str());
    }
    TempFolder folder;
    float values[kCalibrationConstantCount];
    char path[260];
};

TEST_F(ConstantsFileIo, WriteGivesTwentyFourLinesOfFourCopiesAndReadsBack) {
    ASSERT_TRUE(WriteCalibrationConstants(path, sizeof path, values));
    std::string expected;
    for (float v : values) expected += Line(Formatted(v));
    const std::string written = ReadFile(path);
    EXPECT_EQ(written, expected);
    // A line is four times three spaces and 13 characters, 64 in all, plus the line feed.
    EXPECT_EQ(written.size(), 24u * 65u);

    float back[kCalibrationConstantCount] = {};
    ASSERT_TRUE(ReadCalibrationConstants(path, back));
    for (int i = 0; i < kCalibrationConstantCount; ++i) {
        // These values have at most five significant digits, so six digits hold them and only
        // float rounding remains. Test values with more digits could miss this tolerance. For the
        // zero it demands an exact match.
        EXPECT_NEAR(back[i], values[i], std::fabs(values[i]) * 1e-6f) << i;
    }
}

TEST_F(ConstantsFileIo, SingleCopyLinesReadLikeFourCopies) {
    std::string text;
    // The reader takes one number per line, so the three further copies that the writer adds make
    // no difference.
    for (float v : values) text += "   " + Formatted(v) + " \n";
    WriteFile(path, text);
    float single[kCalibrationConstantCount] = {};
    ASSERT_TRUE(ReadCalibrationConstants(path, single));
    ASSERT_TRUE(WriteCalibrationConstants(path, sizeof path, values));
    float four[kCalibrationConstantCount] = {};
    ASSERT_TRUE(ReadCalibrationConstants(path, four));
    // Comparing bytes is fair here because both files carry the same digits for each value.
    EXPECT_EQ(std::memcmp(single, four, sizeof four), 0);
    // A number running to the end of the line ends with the line.
    text.clear();
    for (int i = 0; i < kCalibrationConstantCount; ++i) text += "   0.5E+01\n";
    WriteFile(path, text);
    ASSERT_TRUE(ReadCalibrationConstants(path, single));
    EXPECT_EQ(single[23], 5.0f);
}

TEST_F(ConstantsFileIo, ReaderFailures) {
    float back[kCalibrationConstantCount] = {};
    EXPECT_FALSE(ReadCalibrationConstants(path, back)) << "missing file";
    std::string lines;
    // The 23 good lines are reused as a prefix, so each later case differs only in its last line.
    for (int i = 0; i < 23; ++i) lines += Line(Formatted(2.0f));
    WriteFile(path, lines);
    EXPECT_FALSE(ReadCalibrationConstants(path, back)) << "23 lines";
    EXPECT_EQ(back[22], 2.0f) << "values before the failure stay stored";
    WriteFile(path, lines + "xyz0.5E+01\n");
    EXPECT_FALSE(ReadCalibrationConstants(path, back)) << "no space among the first three";
    // Three spaces and 117 digits make 120 characters, one more than fits.
    WriteFile(path, lines + "   " + std::string(117, '1') + "\n");
    EXPECT_FALSE(ReadCalibrationConstants(path, back)) << "120 characters";
    // The 116 digits stand for a number far beyond the range of a float, yet the read succeeds: a
    // value that is too large is no reader failure.
    WriteFile(path, lines + "   " + std::string(116, '1') + "\n");
    EXPECT_TRUE(ReadCalibrationConstants(path, back)) << "119 characters fit";
}

TEST_F(ConstantsFileIo, InfiniteValueIsALineOfTwelveSpaces) {
    values[3] = std::numeric_limits<float>::infinity();
    ASSERT_TRUE(WriteCalibrationConstants(path, sizeof path, values));
    const std::string written = ReadFile(path);
    size_t start = 0;
    // Each round moves past one line feed, so after three rounds start is at the fourth line,
    // which belongs to index 3.
    for (int i = 0; i < 3; ++i) start = written.find('\n', start) + 1;
    // Infinity formats to an empty string, so only the four groups of three spaces remain.
    EXPECT_EQ(written.substr(start, 13), std::string(12, ' ') + "\n");
}

TEST_F(ConstantsFileIo, UnwritablePathFallsBackToTheNameWithOne) {
    // A folder in the way cannot be opened for writing, whoever runs the test.
    std::filesystem::create_directory(path);
    const std::string original = path;
    ASSERT_TRUE(WriteCalibrationConstants(path, sizeof path, values));
    // The new name is written into the caller's buffer, so the caller can tell where the constants
    // went.
    EXPECT_EQ(std::string(path), original + "1");
    EXPECT_EQ(ReadFile(path).size(), 24u * 65u);
}

TEST_F(ConstantsFileIo, NeitherNameWritableIsReported) {
    std::filesystem::create_directory(path);
    std::filesystem::create_directory(std::string(path) + "1");
    EXPECT_FALSE(WriteCalibrationConstants(path, sizeof path, values));
    char missingFolder[260];
    std::snprintf(missingFolder, sizeof missingFolder, "%s", (folder / "absent/consts.dat").c_str());
    // A folder that does not exist blocks the fallback as well, since it lies in the same place.
    EXPECT_FALSE(WriteCalibrationConstants(missingFolder, sizeof missingFolder, values));
}

TEST_F(ConstantsFileIo, FallbackThatDoesNotFitIsRefusedAndThePathKept) {
    std::filesystem::create_directory(path);
    const size_t length = std::strlen(path);
    // Buffer exactly as long as the path: no room for the appended character.
    std::string exact(path);
    std::vector<char> buffer(exact.begin(), exact.end());
    buffer.push_back('\0');
    // The fallback would need the length plus two bytes, but the buffer has the length plus one.
    EXPECT_FALSE(WriteCalibrationConstants(buffer.data(), buffer.size(), values));
    EXPECT_EQ(std::strlen(buffer.data()), length);
    EXPECT_FALSE(FileExists(exact + "1"));
}

TEST_F(ConstantsFileIo, ReadOnlyFileFallsBack) {
    if (!ModesAreEnforced()) GTEST_SKIP() << "file modes are not enforced for this user";
    WriteFile(path, "old");
    MakeReadOnly(path);
    ASSERT_TRUE(WriteCalibrationConstants(path, sizeof path, values));
    EXPECT_EQ(std::string(path).back(), '1');
    // Without its last character the path is the original name again, and that file must be
    // unchanged.
    EXPECT_EQ(ReadFile(std::string(path, std::strlen(path) - 1)), "old");
}
