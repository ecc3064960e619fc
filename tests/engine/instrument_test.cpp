// The simulated instrument: its model, its renderer, the sample folder's files, and the
// command-line tool run as a real process.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include <sys/wait.h>

#include "engine_support.h"

namespace {

using engine_test::ScratchFolder;
using instrument::InstrumentModel;
using instrument::Source;

// Row stride of a frame buffer: pixel (r, c) is at r * kW + c.
constexpr int kW = instrument::kDetectorWidth;

// Returns the file's bytes unchanged: binary mode and stream-buffer iterators skip no whitespace
// and keep NUL bytes. A file that cannot be opened yields an empty string, so callers compare the
// contents or check that they are not empty.
std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(InstrumentModel, OrdersOverlapAndStayApartOnTheDetector) {
    const InstrumentModel model;
    ASSERT_EQ(model.OrderCount(), 20);
    for (int k = 0; k < model.OrderCount(); ++k) {
        for (double c : {0.0, 100.5, 511.0, 1023.0}) {
            // Column must invert Wavelength within one order, including at fractional columns such
            // as 100.5.
            EXPECT_NEAR(model.Column(k, model.Wavelength(k, c)), c, 1e-7);
            // Positive dispersion means wavelength grows with column, which the overlap checks
            // below depend on.
            EXPECT_GT(model.Dispersion(k, c), 0.0);
        }
        // Every order's light, with the extraction window and background bands, on the chip.
        for (int c = 0; c < kW; c += 31) {
            EXPECT_GT(model.TraceRow(k, c) - 16, 0.0);
            EXPECT_LT(model.TraceRow(k, c) + 16, instrument::kDetectorHeight - 1.0);
        }
        // The last order has no neighbour to compare with.
        if (k + 1 == model.OrderCount()) continue;
        // Order k + 1 holds shorter wavelengths; the two overlap, and join inside both.
        EXPECT_GT(model.Wavelength(k + 1, kW - 1), model.Wavelength(k, 0));
        // At the crossover both orders have the same blaze value. Since wavelength grows with
        // column, the join must lie right of order k's first column and left of order k + 1's last
        // one.
        const double join = model.CrossoverWavelength(k);
        EXPECT_NEAR(model.Blaze(k, join), model.Blaze(k + 1, join), 1e-9);
        EXPECT_GT(model.Column(k, join), 0.0);
        EXPECT_LT(model.Column(k + 1, join), kW - 1.0);
        // Bands reaching 16 rows each way from two traces take 32 rows between them, so a gap of
        // more than 40 keeps them apart at column 0.
        EXPECT_GT(model.TraceRow(k + 1, 0) - model.TraceRow(k, 0), 40.0);
    }
}

TEST(InstrumentModel, DriftFollowsThePerDegreeModel) {
    const instrument::TemperatureModel t;  // 20.0 C, 1.25 and 0.5 per degree
    // Drift is degrees below the reference times the slope: (20 - 16) * 1.25 = 5 columns and 4 *
    // 0.5 = 2 rows. Cooling therefore moves the image in the positive direction.
    const instrument::Displacement at16 = instrument::DriftAt(t, 16.0);
    EXPECT_DOUBLE_EQ(at16.dx, 5.0);
    EXPECT_DOUBLE_EQ(at16.dy, 2.0);
    const instrument::Displacement at20 = instrument::DriftAt(t, 20.0);
    EXPECT_EQ(at20.dx, 0.0);
    EXPECT_EQ(at20.dy, 0.0);
    // With both slopes zero, ten degrees of warming adds nothing and only the fixed adjustments
    // remain.
    const instrument::Displacement adjusted = instrument::DriftAt({20.0, 0.0, 0.0, 1.5, -2.0}, 30.0);
    EXPECT_DOUBLE_EQ(adjusted.dx, 1.5);
    EXPECT_DOUBLE_EQ(adjusted.dy, -2.0);
}

TEST(InstrumentRenderer, FramesAreReproducibleAndCarryTheDetectorNoise) {
    const InstrumentModel model;
    // Kept as the reference dark frame for seed 1; the impossible-settings checks at the end of
    // this test compare against it pixel by pixel.
    const auto a = engine_test::Render(model, Source::kDark, 20.0, 1);
    EXPECT_EQ(engine_test::Render(model, Source::kDark, 20.0, 1), a);
    EXPECT_NE(engine_test::Render(model, Source::kDark, 20.0, 2), a);
    double sum = 0.0;
    double squares = 0.0;
    for (int32_t v : a) {
        sum += v;
        // The cast makes the multiplication happen in double, so a large pixel value cannot
        // overflow int32_t when squared.
        squares += static_cast<double>(v) * v;
    }
    const double mean = sum / a.size();
    EXPECT_NEAR(mean, model.Parameters().bias, 0.05);
    // Standard deviation as the root of the mean square minus the squared mean.
    EXPECT_NEAR(std::sqrt(squares / a.size() - mean * mean), model.Parameters().read_noise, 0.05);
    // Bright frames stay within the 16-bit converter.
    instrument::RenderSettings bright;
    // Long enough for the flat to reach the ceiling. Equality with kSaturation shows both that the
    // limit is reached and that nothing exceeds it.
    bright.exposure_seconds = 100.0;
    std::vector<int32_t> frame(instrument::kDetectorPixels);
    instrument::RenderFrame(model, {}, Source::kFlat, 20.0, bright, 1, frame.data());
    EXPECT_EQ(*std::max_element(frame.begin(), frame.end()), instrument::kSaturation);
    // Settings no instrument has give a dark frame.
    instrument::RenderSettings odd;
    // NaN fails every ordered comparison, while 1e300 is finite but gives an enormous drift, so
    // the two exercise different range checks. The star must vanish while the noise for seed 1
    // stays identical to the dark frame's.
    for (double temperature : {std::nan(""), 1e300}) {
        instrument::RenderFrame(model, {}, Source::kStar, temperature, odd, 1, frame.data());
        EXPECT_EQ(frame, a) << temperature;
    }
    // The temperature is valid here, so the negative exposure alone has to produce the dark frame.
    odd.exposure_seconds = -1.0;
    instrument::RenderFrame(model, {}, Source::kStar, 20.0, odd, 1, frame.data());
    EXPECT_EQ(frame, a);
}

// Rendered at 16 C, the image is the 20 C image moved 5 columns right and 2 rows down.
TEST(InstrumentRenderer, TemperatureMovesTheWholeImage) {
    const InstrumentModel model;
    instrument::RenderSettings quiet;
    // Noise belongs to the pixel and not to the moving image, so it has to be off for shifted
    // pixels to match.
    quiet.read_noise = false;
    quiet.shot_noise = false;
    std::vector<int32_t> reference(instrument::kDetectorPixels);
    std::vector<int32_t> warm(instrument::kDetectorPixels);
    instrument::RenderFrame(model, {}, Source::kLamp, 20.0, quiet, 1, reference.data());
    instrument::RenderFrame(model, {}, Source::kLamp, 16.0, quiet, 1, warm.data());
    int compared = 0;
    // The limits leave room for the shift: the last row read is 979 + 2 = 981 and the last column
    // 999 + 5 = 1004.
    for (int r = 40; r < 980; r += 3) {
        for (int c = 20; c < 1000; ++c) {
            const int32_t moved = warm[static_cast<size_t>((r + 2) * kW + c + 5)];
            const int32_t original = reference[static_cast<size_t>(r * kW + c)];
            // The scattered-light sheet under the orders does not move; it changes by a
            // fraction of a count over 5 columns and 2 rows.
            ASSERT_NEAR(moved, original, 1) << "row " << r << " column " << c;
            // Counts pixels that are clearly lit. Without the final check on this count, two blank
            // frames would pass the comparison.
            compared += original > 400;
        }
    }
    EXPECT_GT(compared, 1000);
}

TEST(SampleFolder, FilesHaveTheirFormats) {
    ScratchFolder folder;
    std::string error;
    ASSERT_TRUE(instrument::WriteSampleFolder(folder.Path(), {}, {}, &error)) << error;

    // Built by count because a "\0" literal would be taken as an empty C string and the byte would
    // be lost.
    const std::string nul(1, '\0');
    // Each label and each value sits on its own line, with a NUL before the newline. The number of
    // decimals is part of the format: 1.250 but 20.0.
    const std::string expected = "//calibrated temperature" + nul + "\n20.0" + nul + "\n//x change" + nul + "\n1.250" +
                                 nul + "\n//y change" + nul + "\n0.500" + nul + "\n//x adjustment" + nul + "\n0.0" +
                                 nul + "\n//y adjustment" + nul + "\n0.0" + nul + "\n//CrossTalkPeakWidth" + nul +
                                 "\n7" + nul + "\n//PixelResidual" + nul + "\n1.0" + nul + "\n//Smooth" + nul + "\n0" +
                                 nul + "\n";
    EXPECT_EQ(ReadAll(folder.InstrumentFile(instrument::kTemperatureFileName)), expected);

    std::istringstream constants(ReadAll(folder.InstrumentFile(instrument::kConstantsFileName)));
    std::string line;
    int lines = 0;
    std::vector<std::string> numbers;
    while (std::getline(constants, line)) {
        // Four fields of 3 spaces and 13 characters make 64. A carriage return before the newline
        // would make it 65 and fail.
        ASSERT_EQ(line.size(), 64u) << line;
        // Takes the first field; the next check requires the other three to repeat it exactly.
        const std::string number = line.substr(3, 13);
        EXPECT_EQ(line, "   " + number + "   " + number + "   " + number + "   " + number);
        numbers.push_back(number);
        ++lines;
    }
    EXPECT_EQ(lines, 24);
    // Stops the test here if values are missing, since the checks below index up to 19.
    ASSERT_EQ(numbers.size(), 24u);
    // The mantissa lies between 0.1 and 1, so 34 is 0.34 times ten squared and 0.0175 gets
    // exponent -01. Zero carries exponent +01.
    EXPECT_EQ(numbers[0], " 0.340000E+02");   // first order
    EXPECT_EQ(numbers[3], " 0.175000E-01");   // a value below 0.1
    EXPECT_EQ(numbers[19], " 0.000000E+01");  // zero

    // The constants file's name is the second double-quote piece of the configuration's
    // "CalibrationConstants name=" line.
    const std::string config = ReadAll(folder.File(instrument::kConfigurationName));
    const size_t key = config.find("CalibrationConstants name=");
    ASSERT_NE(key, std::string::npos);
    const size_t open = config.find('"', key);
    EXPECT_EQ(config.substr(open + 1, config.find('"', open + 1) - open - 1), instrument::kConstantsFileName);

    instrument::InstrumentConfiguration read;
    ASSERT_TRUE(instrument::ReadConfiguration(folder.File(instrument::kConfigurationName), &read, &error)) << error;
    EXPECT_EQ(read.constants_name, instrument::kConstantsFileName);
    // Exact equality: the text in the file must hold enough digits to give back the same double.
    EXPECT_EQ(read.model.grating_constant_nm, instrument::ModelParameters{}.grating_constant_nm);
    EXPECT_EQ(read.model.dispersion_a2, instrument::ModelParameters{}.dispersion_a2);

    std::vector<instrument::EmissionLine> lamp;
    ASSERT_TRUE(instrument::ReadLineList(folder.InstrumentFile(instrument::kLineListFileName), &lamp));
    ASSERT_EQ(lamp.size(), instrument::LampLines().size());
    for (size_t i = 0; i < lamp.size(); ++i) {
        EXPECT_EQ(lamp[i].wavelength_nm, instrument::LampLines()[i].wavelength_nm);
        EXPECT_EQ(lamp[i].intensity, instrument::LampLines()[i].intensity);
    }
}

TEST(SampleFolder, ConfigurationRoundTripsAndRefusesUnsafeNames) {
    ScratchFolder folder;
    instrument::InstrumentConfiguration c;
    c.model.first_order = 40;
    // A default model has 20 orders, so reading back 7 shows that the value came from the file.
    c.model.order_count = 7;
    // Exactly representable in binary, as is 6.5 below, so exact comparison is fair.
    c.model.curvature = -12.125;
    c.extraction_half_width = 6.5;
    c.line_list_name = "Lines.txt";
    const std::string path = folder.File("x.cfg");
    ASSERT_TRUE(instrument::WriteConfiguration(path, c));
    instrument::InstrumentConfiguration read;
    std::string error;
    ASSERT_TRUE(instrument::ReadConfiguration(path, &read, &error)) << error;
    EXPECT_EQ(read.model.first_order, 40);
    EXPECT_EQ(read.model.order_count, 7);
    EXPECT_EQ(read.model.curvature, -12.125);
    EXPECT_EQ(read.extraction_half_width, 6.5);
    EXPECT_EQ(read.line_list_name, "Lines.txt");

    // Covers parent folders, both kinds of slash, a drive-style colon, a bare ".." and an empty
    // name. Each must be refused by the name check and also by the reader when it appears in a
    // file.
    for (const char* name : {"../x", "a/b", "a\\b", "C:x", "..", ""}) {
        EXPECT_FALSE(instrument::IsPlainFileName(name)) << name;
        // The temporary stream replaces the earlier contents and closes at the end of this
        // statement, so the text is on disk before ReadConfiguration opens the file.
        std::ofstream(path, std::ios::binary) << "LampLines name=\"" << name << "\"\n";
        EXPECT_FALSE(instrument::ReadConfiguration(path, &read, &error)) << name;
    }
    EXPECT_TRUE(instrument::IsPlainFileName("Lamp Lines 2.txt"));
}

#if defined(ZANTREL_INSTRUMENT_TOOL)
// Runs the tool through the shell and returns its exit code, or -1 if it did not exit normally,
// for example after a signal. Arguments are pasted in unchanged, so callers quote their own paths.
int RunTool(const std::string& arguments) {
    const std::string command = std::string("\"") + ZANTREL_INSTRUMENT_TOOL + "\" " + arguments + " 2>/dev/null";
    const int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(InstrumentTool, LaysOutTheFolderAndRendersFrames) {
    ScratchFolder folder;
    ASSERT_EQ(RunTool("folder \"" + folder.Path() + "\""), 0);
    EXPECT_FALSE(ReadAll(folder.File(instrument::kConfigurationName)).empty());
    EXPECT_FALSE(ReadAll(folder.InstrumentFile(instrument::kTemperatureFileName)).empty());

    const std::string file = folder.File("lamp.raw");
    ASSERT_EQ(RunTool("render lamp \"" + file + "\" --temperature 16 --seed 3"), 0);
    const std::string bytes = ReadAll(file);
    // The raw file is pixels only, four bytes each, with no header.
    ASSERT_EQ(bytes.size(), 4u * instrument::kDetectorPixels);
    std::vector<int32_t> expected(instrument::kDetectorPixels);
    // Same source, temperature and seed as the command line, with defaults elsewhere, so the
    // tool's defaults must agree with the library's.
    instrument::RenderFrame(InstrumentModel{}, {}, Source::kLamp, 16.0, {}, 3, expected.data());
    for (size_t i = 0; i < expected.size(); i += 997) {
        // Unsigned bytes avoid sign extension, and the shifts read little-endian order on any
        // host: 34 12 00 00 in hex becomes 0x1234, or 4660.
        const auto* p = reinterpret_cast<const unsigned char*>(bytes.data()) + 4 * i;
        const auto v = static_cast<int32_t>(static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
                                            static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24);
        ASSERT_EQ(v, expected[i]) << "pixel " << i;
    }

    // Exit code 2 covers commands the tool will not accept: an unknown source, an option without
    // its value, a non-finite number, or no command. RenderFrame itself answers a NaN temperature
    // with a dark frame, but the tool refuses it.
    EXPECT_EQ(RunTool("render rainbow \"" + file + "\""), 2);
    EXPECT_EQ(RunTool("render star \"" + file + "\" --exposure"), 2);
    EXPECT_EQ(RunTool("render star \"" + file + "\" --exposure nan"), 2);
    EXPECT_EQ(RunTool("render star \"" + file + "\" --temperature inf"), 2);
    EXPECT_EQ(RunTool(""), 2);
    // The command is well formed, but its output folder does not exist, so the failure to write
    // gives 1 instead of 2.
    EXPECT_EQ(RunTool("render star \"" + folder.File("missing/dir/x.raw") + "\""), 1);
}
#endif

}  // namespace
