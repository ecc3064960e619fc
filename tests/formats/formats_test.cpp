// Our FITS and PNG writers and readers against each other, on the cases that break them:
// exact 32-bit pixels, wavelength solutions, files replaced while a link sits in the way.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "formats/files.h"
#include "formats/fits.h"
#include "formats/png.h"
#include "test_support/temp_folder.h"

namespace {

// Each test gets a new fixture and so a folder of its own. folder_ must stay declared before dir_,
// because members are initialised in that order and dir_ asks folder_ for its path.
class Scratch : public ::testing::Test {
protected:
    test_support::TempFolder folder_{"formats"};
    std::string dir_ = folder_.Path();
};

// An absent keyword gives a marker instead of an error, so a test can also expect the absence.
std::string Keyword(const formats::Frame& frame, const std::string& name) {
    const auto it = frame.keywords.find(name);
    return it == frame.keywords.end() ? std::string("<missing>") : it->second;
}

// The value `value_of` reads for each name of the table ("<missing>" for an absent one).
template <typename ValueOf>
void ExpectValues(const ValueOf& value_of, const std::vector<std::pair<std::string, std::string>>& expected) {
    for (const auto& [name, value] : expected) EXPECT_EQ(value_of(name), value) << name;
}

TEST(FrameFits, KeepsEvery32BitValueAndTheObserversKeywords) {
    const int width = 7, height = 5;
    std::vector<int32_t> pixels(width * height);
    const int32_t extremes[] = {INT32_MIN, -1, 0, 1, 65535, INT32_MAX};
    // The first six pixels are the extremes, where a detour through 16 bits or a float would show.
    // The other 29 are multiples of 1000003, up to 34 * 1000003 = 34000102, which still fits in 32
    // bits.
    for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = i < 6 ? extremes[i] : static_cast<int32_t>(i * 1000003);
    formats::FrameInfo info;
    info.exposure_seconds = 2.5;
    info.image_type = "lamp";
    info.temperature_celsius = 23.25;
    info.date_obs = "2026-01-02T03:04:05.678";
    // FITS writes an apostrophe inside a text as two, so this value checks that the writer doubles
    // it and the reader undoes that.
    info.extra = {formats::Keyword::Text("ZSOURCE", "it's a lamp"), formats::Keyword::Logical("ZNOISE", false)};
    std::vector<unsigned char> file;
    std::string error;
    ASSERT_TRUE(formats::FrameToFits(pixels.data(), width, height, info, &file, &error)) << error;
    // A FITS file consists of whole 2880-byte blocks, so even the 140 bytes of pixels here must be
    // padded.
    EXPECT_EQ(file.size() % 2880, 0u);
    ASSERT_TRUE(formats::LooksLikeFits(file));
    formats::Frame frame;
    ASSERT_TRUE(formats::FitsToFrame(file, &frame, &error)) << error;
    EXPECT_EQ(frame.width, width);
    EXPECT_EQ(frame.height, height);
    EXPECT_EQ(frame.pixels, pixels);
    ExpectValues([&frame](const std::string& name) { return Keyword(frame, name); },
                 {{"BITPIX", "32"},
                  {"IMAGETYP", "lamp"},
                  {"DATE-OBS", "2026-01-02T03:04:05.678"},
                  {"INSTRUME", "Zantrel"},
                  {"ZSOURCE", "it's a lamp"},
                  {"ZNOISE", "F"}});
    // Compared as numbers, because the writer is free in how it spells a real value.
    EXPECT_DOUBLE_EQ(std::stod(Keyword(frame, "EXPTIME")), 2.5);
    EXPECT_DOUBLE_EQ(std::stod(Keyword(frame, "CCD-TEMP")), 23.25);
}

TEST(FrameFits, UnknownTemperatureLeavesCcdTempOut) {
    std::vector<int32_t> pixels(4, 1);
    formats::FrameInfo info;
    // NaN is how a caller says that the temperature is unknown; the keyword must then be absent,
    // not hold a NaN.
    info.temperature_celsius = std::nan("");
    std::vector<unsigned char> file;
    std::string error;
    ASSERT_TRUE(formats::FrameToFits(pixels.data(), 2, 2, info, &file, &error)) << error;
    formats::Frame frame;
    ASSERT_TRUE(formats::FitsToFrame(file, &frame, &error)) << error;
    EXPECT_EQ(Keyword(frame, "CCD-TEMP"), "<missing>");
    EXPECT_EQ(Keyword(frame, "DATE-OBS").size(), 23u);  // now, to the millisecond
}

TEST(FrameFits, DamagedFilesAreRefused) {
    std::vector<int32_t> pixels(16, 7);
    std::vector<unsigned char> file;
    std::string error;
    ASSERT_TRUE(formats::FrameToFits(pixels.data(), 4, 4, formats::FrameInfo{}, &file, &error));
    formats::Frame frame;
    std::vector<unsigned char> cut(file.begin(), file.begin() + 2880);  // the header only
    EXPECT_FALSE(formats::FitsToFrame(cut, &frame, &error));
    // Two full blocks, so the size alone looks right and the content has to give the file away.
    std::vector<unsigned char> garbage(5760, 'x');
    EXPECT_FALSE(formats::FitsToFrame(garbage, &frame, &error));
    EXPECT_FALSE(formats::FitsToFrame({}, &frame, &error));
}

// The even points step by exactly 0.25, which a double holds without rounding. The uneven ones
// still increase, but each step is larger than the last: 0.01001, then 0.01003. The last value
// starts at 34 and goes up after every ten points, so 57 points reach 39.
std::vector<formats::SpectrumPoint> Points(size_t n, bool even) {
    std::vector<formats::SpectrumPoint> points;
    for (size_t i = 0; i < n; ++i) {
        const double x = static_cast<double>(i);
        const double wavelength = even ? 400.0 + 0.25 * x : 400.0 + 0.01 * x + 1e-5 * x * x;
        points.push_back({wavelength, 100.0 + x, 2.0 * x, 34 + static_cast<int>(i / 10)});
    }
    return points;
}

TEST(SpectrumFits, TableRoundTripsWithAndWithoutVariance) {
    for (const bool variance : {false, true}) {
        formats::SpectrumInfo info;
        info.has_variance = variance;
        const auto points = Points(57, false);
        std::vector<unsigned char> file;
        std::string error;
        ASSERT_TRUE(formats::SpectrumToFits(points, info, &file, &error)) << error;
        std::vector<formats::SpectrumPoint> back;
        // Starts as the opposite of the expected answer, so the check passes only if the reader
        // really sets it.
        bool has_variance = !variance;
        ASSERT_TRUE(formats::FitsToSpectrum(file, &back, &has_variance, &error)) << error;
        EXPECT_EQ(has_variance, variance);
        // Stops the test on a wrong size, since the loop below indexes both lists.
        ASSERT_EQ(back.size(), points.size());
        for (size_t i = 0; i < points.size(); ++i) {
            // Exact equality on purpose: a table that stored the wavelengths in single precision
            // would fail here.
            EXPECT_EQ(back[i].wavelength_nm, points[i].wavelength_nm);
            EXPECT_EQ(back[i].flux, points[i].flux);
            EXPECT_EQ(back[i].order, points[i].order);
            // The points carry variances in both rounds; without the column they must come back as
            // 0, not as leftovers.
            EXPECT_EQ(back[i].variance, variance ? points[i].variance : 0.0);
        }
    }
}

TEST(SpectrumFits, WavelengthsThatDoNotIncreaseAreRefused) {
    auto points = Points(10, true);
    // Points 4 and 5 are now both at 401.0 nm: equal neighbours are enough for a refusal, not just
    // falling ones. The empty list below is refused as well.
    points[5].wavelength_nm = points[4].wavelength_nm;
    std::vector<unsigned char> file;
    std::string error;
    EXPECT_FALSE(formats::SpectrumToFits(points, formats::SpectrumInfo{}, &file, &error));
    EXPECT_FALSE(formats::SpectrumToFits({}, formats::SpectrumInfo{}, &file, &error));
}

TEST_F(Scratch, FrameFilesAreReadAsFitsOrRaw) {
    std::vector<int32_t> pixels(6 * 4);
    // Runs from -3 to 20, so that the sign has to survive in both kinds of file.
    for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<int32_t>(i) - 3;
    std::vector<unsigned char> fits, raw;
    std::string error;
    ASSERT_TRUE(formats::FrameToFits(pixels.data(), 6, 4, formats::FrameInfo{}, &fits, &error));
    // The raw form is the bare pixels, four bytes each with the lowest byte first: -3 becomes FD
    // FF FF FF.
    for (const int32_t v : pixels) {
        const auto u = static_cast<uint32_t>(v);
        for (int b = 0; b < 4; ++b) raw.push_back(static_cast<unsigned char>(u >> (8 * b)));
    }
    ASSERT_TRUE(formats::WriteFileAtomically(dir_ + "/f.fits", fits, &error)) << error;
    ASSERT_TRUE(formats::WriteFileAtomically(dir_ + "/f.raw", raw, &error)) << error;
    for (const char* name : {"/f.fits", "/f.raw"}) {
        std::vector<int32_t> back;
        ASSERT_TRUE(formats::ReadFrameFile(dir_ + name, 6, 4, &back, &error)) << error;
        EXPECT_EQ(back, pixels) << name;
        // Asks for 30 pixels where the file holds 24, which both kinds can detect.
        EXPECT_FALSE(formats::ReadFrameFile(dir_ + name, 6, 5, &back, &error)) << name;
        // 4 by 6 has the same 24 pixels as 6 by 4. A raw file holds no shape and cannot tell the
        // two apart; the FITS header can.
        if (std::string(name) == "/f.fits") {
            EXPECT_FALSE(formats::ReadFrameFile(dir_ + name, 4, 6, &back, &error));
        }
    }
    std::vector<int32_t> back;
    EXPECT_FALSE(formats::ReadFrameFile(dir_ + "/missing.fits", 6, 4, &back, &error));
    EXPECT_FALSE(formats::ReadFrameFile(dir_, 6, 4, &back, &error));  // a folder
}

// A frame file's temperature: a FITS frame's CCD-TEMP when it holds one, and why not else.
TEST_F(Scratch, AFrameFileSaysItsTemperatureOrWhyItIsUnknown) {
    const struct {
        const char* name;
        std::vector<formats::Keyword> keywords;
        double temperature;  // NaN: none written by FrameToFits
        bool known;
        double celsius;
        const char* note;
    } cases[] = {
        {"warm", {}, 24.0, true, 24.0, ""},
        {"below zero", {}, -12.5, true, -12.5, ""},
        {"none", {}, std::nan(""), false, 0.0, "the frame has no CCD-TEMP"},
        {"unknown", {}, 999.0, false, 0.0, "the frame's CCD-TEMP is 999 (unknown)"},
        {"absurd", {}, 5000.0, false, 0.0, "no temperature in degrees Celsius"},
        {"text", {formats::Keyword::Text("CCD-TEMP", "warm")}, std::nan(""), false, 0.0, "is not a number"},
    };
    const std::vector<int32_t> pixels(6 * 4, 7);
    for (const auto& c : cases) {
        formats::FrameInfo info;
        info.temperature_celsius = c.temperature;
        info.extra = c.keywords;
        std::vector<unsigned char> file;
        std::string error;
        ASSERT_TRUE(formats::FrameToFits(pixels.data(), 6, 4, info, &file, &error)) << c.name;
        ASSERT_TRUE(formats::WriteFileAtomically(dir_ + "/t.fits", file, &error)) << error;
        std::vector<int32_t> back;
        formats::FrameFileFacts facts;
        ASSERT_TRUE(formats::ReadFrameFile(dir_ + "/t.fits", 6, 4, &back, &error, &facts)) << error;
        EXPECT_TRUE(facts.fits) << c.name;
        EXPECT_EQ(facts.has_temperature, c.known) << c.name;
        if (c.known) {
            EXPECT_DOUBLE_EQ(facts.temperature_celsius, c.celsius) << c.name;
        }
        EXPECT_NE(facts.temperature_note.find(c.note), std::string::npos) << c.name << ": " << facts.temperature_note;
    }
    std::vector<unsigned char> raw(6 * 4 * 4, 0);
    std::string error;
    ASSERT_TRUE(formats::WriteFileAtomically(dir_ + "/t.raw", raw, &error)) << error;
    std::vector<int32_t> back;
    formats::FrameFileFacts facts;
    ASSERT_TRUE(formats::ReadFrameFile(dir_ + "/t.raw", 6, 4, &back, &error, &facts)) << error;
    EXPECT_FALSE(facts.fits);
    EXPECT_FALSE(facts.has_temperature);
    EXPECT_EQ(facts.temperature_note, "a raw frame carries no temperature");
}

TEST_F(Scratch, AWriteReplacesALinkInsteadOfFollowingIt) {
    const std::string victim = dir_ + "/victim";
    std::string error;
    ASSERT_TRUE(formats::WriteFileAtomically(victim, {'k', 'e', 'e', 'p'}, &error)) << error;
    ASSERT_EQ(symlink(victim.c_str(), (dir_ + "/spectrum.fits").c_str()), 0);
    // Writes to the link's name. Had the write followed the link, the victim would now read "new".
    ASSERT_TRUE(formats::WriteFileAtomically(dir_ + "/spectrum.fits", {'n', 'e', 'w'}, &error)) << error;
    std::vector<unsigned char> bytes;
    ASSERT_TRUE(formats::ReadWholeFile(victim, &bytes, &error));
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "keep");
    struct stat info {};
    // lstat looks at the name itself; stat would follow a surviving link and report the victim's
    // regular file.
    ASSERT_EQ(lstat((dir_ + "/spectrum.fits").c_str(), &info), 0);
    EXPECT_TRUE(S_ISREG(info.st_mode));
    // The mode is part of the contract: a temporary file left readable by its owner alone would
    // fail here.
    EXPECT_EQ(info.st_mode & 0777, 0644u);
    EXPECT_FALSE(formats::WriteFileAtomically(dir_ + "/no/such/folder/x", {'x'}, &error));
}

TEST(QuickLook, IsAPngOfTheFrameWithItsMarginAndScalePanel) {
    std::vector<int32_t> pixels(64 * 32, 200);
    std::vector<unsigned char> file;
    std::string error;
    ASSERT_TRUE(formats::FrameToPng(pixels.data(), 64, 32, {{10.0, 2.0, 3.0, 40}, {1e9, 0, 0, 41}}, &file, &error))
        << error;
    ASSERT_GT(file.size(), 33u);
    const unsigned char signature[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    EXPECT_TRUE(std::equal(signature, signature + 8, file.begin()));
    auto be32 = [&](size_t at) {
        return static_cast<uint32_t>(file[at]) << 24 | static_cast<uint32_t>(file[at + 1]) << 16 |
               static_cast<uint32_t>(file[at + 2]) << 8 | file[at + 3];
    };
    EXPECT_EQ(be32(16), static_cast<uint32_t>(formats::kQuickLookLeft + 64 + formats::kQuickLookRight));
    EXPECT_EQ(be32(20), static_cast<uint32_t>(formats::kQuickLookMinimumHeight));  // room for the scale
}

}  // namespace

namespace {

// The value text of a card of the primary header, read straight from the file's bytes.
std::string Card(const std::vector<unsigned char>& file, const std::string& name) {
    // Header cards are 80 bytes each. The search ends at END, at the end of the file or after four
    // blocks, which is 144 cards.
    for (size_t at = 0; at + 80 <= file.size() && at < 2880 * 4; at += 80) {
        const std::string card(file.begin() + static_cast<std::ptrdiff_t>(at),
                               file.begin() + static_cast<std::ptrdiff_t>(at + 80));
        // The name is padded to eight characters, so that NAXIS does not match NAXIS1.
        if (card.compare(0, 8, (name + "        ").substr(0, 8)) == 0 && card.compare(8, 2, "= ") == 0) {
            // With no comment on the card, find returns npos and substr takes the rest. Quotes and
            // the blanks inside them stay, hence 'WAVE    ' in the test below.
            std::string value = card.substr(10, card.find(" /", 10) - 10);
            while (!value.empty() && value.front() == ' ') value.erase(0, 1);
            while (!value.empty() && value.back() == ' ') value.pop_back();
            return value;
        }
        if (card.compare(0, 3, "END") == 0) break;
    }
    return "<missing>";
}

TEST(SpectrumFits, EvenSpacingTakesTheLinearSolutionAndUnevenTheTable) {
    std::vector<unsigned char> even, uneven;
    std::string error;
    ASSERT_TRUE(formats::SpectrumToFits(Points(40, true), formats::SpectrumInfo{}, &even, &error)) << error;
    ASSERT_TRUE(formats::SpectrumToFits(Points(40, false), formats::SpectrumInfo{}, &uneven, &error)) << error;
    // Read from the raw cards, because the points that FitsToSpectrum returns do not show which
    // solution was written.
    ExpectValues([&even](const std::string& name) { return Card(even, name); },
                 {{"CTYPE1", "'WAVE    '"}, {"PS1_0", "<missing>"}});
    // The linear solution is the first wavelength and the step: point 39 lies at 400 + 39 * 0.25 =
    // 409.75.
    EXPECT_DOUBLE_EQ(std::stod(Card(even, "CRVAL1")), 400.0);
    EXPECT_DOUBLE_EQ(std::stod(Card(even, "CDELT1")), 0.25);
    ExpectValues([&uneven](const std::string& name) { return Card(uneven, name); },
                 {{"CTYPE1", "'WAVE-TAB'"}, {"PS1_0", "'WCS-TAB '"}, {"CUNIT1", "'nm      '"}, {"NAXIS1", "40"}});
}

}  // namespace
