// Numbers in the calibration files are read as the C library's atof reads them, then
// narrowed as an assignment to float narrows: a table of awkward texts against the C
// library itself, and the same texts through the real file readers.
#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>

#include "calibration/constants_file.h"
#include "calibration/temperature_calibration.h"
#include "calibration_fixture.h"
#include "text_io.h"

using namespace zantrel::calibration;

namespace {

const char* const kTexts[] = {
    // signs
    "5",
    "-5",
    "+5",
    "--5",
    "+-5",
    "-+5",
    "++5",
    "- 5",
    "-",
    "+",
    "",
    "   ",
    " \t\n\v\f\r-7.25",
    // no number, partial numbers
    "x5",
    ".",
    "-.",
    ".5",
    "-.5e1",
    "5.",
    "5e",
    "5e+",
    "5e-x",
    "1.5.5",
    "1,5",
    "e5",
    "12abc",
    "0x",
    "-0x",
    "0x.",
    "0xg",
    "0x1p",
    "0X1E",
    "0x1.8p1",
    "-0x.8",
    "0x1P-1074",
    "0x1p-1075",
    "0x1.8p-1075",
    "0x1p-2000",
    "-0x1p2000",
    // special words
    "inf",
    "-INF",
    "Infinity",
    "infinit",
    "nan",
    "-nan",
    "NaN(123)",
    "nanx",
    // the float boundary: the largest float, the midpoint above it and values on either side
    "3.4028234663852886e38",
    "3.4028235e38",
    "-3.4028235e38",
    "3.40282356779733661637539395458142568447e38",
    "3.40282356779733661637539395458142568448e38",
    "3.40282356779733661637539395458142568449e38",
    "3.4028236e38",
    "1e39",
    "-1e39",
    // the small end: float subnormals and below, double subnormals and underflow
    "1.17549435e-38",
    "1.4e-45",
    "7.0064923216240861e-46",
    "7.0064923216240862e-46",
    "7e-46",
    "1e-46",
    "1e-310",
    "4.9e-324",
    "2.4703282292062327e-324",
    "2.4703282292062328e-324",
    "1e-400",
    "-1e-400",
    // double overflow, long mantissas and exponents
    "1.7976931348623157e308",
    "1.7976931348623159e308",
    "1e400",
    "-1e99999",
    "0e99999999999999",
    "00000000000000000000000000000001",
    "0.000000000000000000000000000000000000000000000000001e51",
    "123456789012345678901234567890123456789012345678901234567890e-40",
    "20.0\0ignored",
    "-0.250\0",
};

bool SameDouble(double a, double b) { return (std::isnan(a) && std::isnan(b)) || std::memcmp(&a, &b, sizeof a) == 0; }
bool SameFloat(float a, float b) { return (std::isnan(a) && std::isnan(b)) || std::memcmp(&a, &b, sizeof a) == 0; }

TEST(NumberText, ReadsAndNarrowsExactlyLikeAtofAndAFloatAssignment) {
    ASSERT_STREQ(std::setlocale(LC_NUMERIC, nullptr), "C");
    for (const char* text : kTexts) {
        SCOPED_TRACE(std::string("[") + text + "]");
        const double expected = std::atof(text);
        const volatile double widened = expected;
        const float narrowed = static_cast<float>(widened);  // the C assignment, as the hardware does it
        EXPECT_TRUE(SameDouble(text_io::AsciiToDouble(text), expected))
            << text_io::AsciiToDouble(text) << " vs " << expected;
        EXPECT_TRUE(SameFloat(text_io::NarrowToFloat(expected), narrowed))
            << text_io::NarrowToFloat(expected) << " vs " << narrowed;
        EXPECT_TRUE(SameFloat(text_io::AsciiToFloat(text), narrowed));
    }
    // The values the fault was found with.
    EXPECT_EQ(text_io::AsciiToFloat("--5"), 0.0f);
    EXPECT_EQ(text_io::AsciiToFloat("3.4028235e38"), std::numeric_limits<float>::max());
}

// The same through the readers of the two calibration files.
TEST(NumberText, FileReadersConvertLikeAtof) {
    TempFolder folder;
    // "--5" is 0 for atof, so the first value is out of range and the load falls back.
    const std::string temperature = folder / "CalTemperature.txt";
    WriteFile(temperature, NulLines({"--5", "1", "1", "1", "1", "9", "2", "3"}));
    TTemperatureCalibration r;
    r.FilePath = temperature;
    EXPECT_FALSE(LoadTemperatureCalibration(r));
    EXPECT_EQ(r.CalibratedTemperature, 999.0f);
    // Value 5 is kept as read even when out of range: the largest float, not an infinity.
    WriteFile(temperature, NulLines({"20", "1", "1", "1", "3.4028235e38"}));
    EXPECT_TRUE(LoadTemperatureCalibration(r));
    EXPECT_EQ(r.YAdjustment, std::numeric_limits<float>::max());

    const std::string constants = folder / "consts.dat";
    std::string text;
    // Three spaces, the sign character, then the number up to the next space.
    const char* const lines[] = {"    3.4028235E38 ", "   -3.4028235E38 ", "    -5 ", "    1E39 "};
    for (int i = 0; i < 24; ++i) text += std::string(lines[i % 4]) + "\n";
    WriteFile(constants, text);
    float values[24] = {};
    ASSERT_TRUE(ReadCalibrationConstants(constants.c_str(), values));
    EXPECT_EQ(values[0], std::numeric_limits<float>::max());
    EXPECT_EQ(values[1], -std::numeric_limits<float>::max());
    EXPECT_EQ(values[2], 0.0f) << "the reader's own sign and then a second one: \"+-5\"";
    EXPECT_EQ(values[3], std::numeric_limits<float>::infinity());
}

}  // namespace
