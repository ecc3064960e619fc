// One session with the real library, the real 32-bit server and its engine, and the camera
// stand-in: initialise, calibrate, compensate, generate, save, pad, back up and restore.
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <regex>
#include <vector>

#include "e2e_support.h"
#include "instrument/folder.h"
#include "vkmcd_sim.h"
#include "vkzantrel.h"

namespace e2e {
namespace {

constexpr int kOrders = 20;
constexpr int kColumns = 1024;
constexpr int kCount = kOrders * kColumns;  // the simulated engine's element count
constexpr double kWavelengthUnitNm = 0.00001;

struct Spectrum {
    int code = -1;
    int points = -1;
    std::vector<int> records = std::vector<int>(static_cast<size_t>(kCount) * 3, -7);
    double values[4] = {-1, -1, -1, -1};
};

Spectrum Generate(const std::vector<int32_t>& frame) {
    Spectrum s;
    s.code = ZantrelGenerateSpectrum(frame.data(), s.records.data(), &s.points, s.values);
    return s;
}

// The first `width` columns of the first `height` rows of a 1024 x 1024 frame.
std::vector<int32_t> Cut(const std::vector<int32_t>& full, int width, int height) {
    std::vector<int32_t> cut(static_cast<size_t>(width) * static_cast<size_t>(height));
    for (int row = 0; row < height; ++row) {
        std::memcpy(&cut[static_cast<size_t>(row) * static_cast<size_t>(width)], &full[static_cast<size_t>(row) * 1024],
                    static_cast<size_t>(width) * sizeof(int32_t));
    }
    return cut;
}

using Session = SessionTest;

TEST_F(Session, InitialisesCalibratesGeneratesAndShutsDown) {
    int count = 0;
    ASSERT_EQ(Init(&count), ZANTREL_SUCCESS);
    EXPECT_EQ(count, kCount);
    int size = 0;
    EXPECT_EQ(ZantrelSpectrumMaxArraySize(&size), ZANTREL_SUCCESS);
    EXPECT_EQ(size, 50000);
    float saved = 0;
    EXPECT_EQ(ZantrelGetSavedCalibrationTemperature(&saved), ZANTREL_SUCCESS);
    EXPECT_FLOAT_EQ(saved, 20.0f);

    const std::vector<int32_t> lamp = Frame(instrument::Source::kLamp, 20.0);
    std::vector<int> entries(280, -7);
    int minimum_lines = 0, lines_used = -1;
    ASSERT_EQ(ZantrelCalibrate("lamp", &minimum_lines, lamp.data(), entries.data(), &lines_used), ZANTREL_SUCCESS);
    EXPECT_GT(lines_used, 0);
    for (int k = 0; k < kOrders; ++k) {
        EXPECT_EQ(entries[static_cast<size_t>(k) * 14], 34 + k) << "order index " << k;
        EXPECT_EQ(entries[static_cast<size_t>(k) * 14 + 1], 0) << "fit status of order index " << k;
    }

    const Spectrum s = Generate(Frame(instrument::Source::kStar, 20.0));
    ASSERT_EQ(s.code, ZANTREL_SUCCESS);
    ASSERT_GT(s.points, 1000);
    ASSERT_LE(s.points, kCount);
    EXPECT_LT(s.values[0], s.values[1]);
    EXPECT_NEAR(s.values[0], s.records[0] * kWavelengthUnitNm, 1e-3);
    EXPECT_NEAR(s.values[1], s.records[static_cast<size_t>(s.points - 1) * 3] * kWavelengthUnitNm, 1e-3);
    for (int i = 1; i < s.points; ++i) {
        ASSERT_GT(s.records[static_cast<size_t>(i) * 3], s.records[static_cast<size_t>(i - 1) * 3]) << "point " << i;
    }

    EXPECT_EQ(ZantrelShutdown(), ZANTREL_SUCCESS);
    EXPECT_EQ(Generate(Frame(instrument::Source::kStar, 20.0)).code, ZANTREL_NOT_INITIALIZED);
}

// The instrument drifts with its internal temperature; the sensor read over the camera's
// I2C bus and the temperature calibration move the frame back, pixel for pixel.
TEST_F(Session, TemperatureDriftIsUndoneByTheImageAdjustment) {
    ASSERT_EQ(Init(), ZANTREL_SUCCESS);
    vksim_SetTemperature(24.0);
    float temperature = 0;
    ASSERT_EQ(ZantrelGetInternalTemperature(&temperature), ZANTREL_SUCCESS);
    EXPECT_FLOAT_EQ(temperature, 24.0f);

    std::vector<int32_t> frame = Frame(instrument::Source::kStar, 24.0, false);
    const std::vector<int32_t> reference = Frame(instrument::Source::kStar, 20.0, false);
    int horizontal = 0, vertical = 0;
    ASSERT_EQ(ZantrelImageTemperatureAdjust(frame.data(), &temperature, &horizontal, &vertical), ZANTREL_SUCCESS);
    // d = 20 - 24 = -4 degrees: x 1.25 and y 0.5 per degree.
    EXPECT_EQ(horizontal, -5);
    EXPECT_EQ(vertical, -2);
    int differing = 0;
    for (int row = 2; row < 1024; ++row) {
        for (int column = 5; column < 1024; ++column) {
            const size_t i = static_cast<size_t>(row) * 1024 + static_cast<size_t>(column);
            differing += std::abs(frame[i] - reference[i]) > 1;
        }
    }
    EXPECT_EQ(differing, 0);

    // Within half a degree nothing is done.
    float close = 20.3f;
    EXPECT_EQ(ZantrelImageTemperatureAdjust(frame.data(), &close, &horizontal, &vertical),
              ZANTREL_TEMPERATURE_UNCHANGED);
    EXPECT_EQ(horizontal, 0);
    EXPECT_EQ(vertical, 0);
}

TEST_F(Session, SaveCalibrationStoresTheEngineCalibrationAndTheTemperature) {
    ASSERT_EQ(Init(), ZANTREL_SUCCESS);
    const std::vector<int32_t> lamp = Frame(instrument::Source::kLamp, 20.0);
    std::vector<int> entries(280);
    int minimum_lines = 0, lines_used = 0;
    ASSERT_EQ(ZantrelCalibrate("", &minimum_lines, lamp.data(), entries.data(), &lines_used), ZANTREL_SUCCESS);

    float temperature = 25.0f;
    ASSERT_EQ(ZantrelSaveCalibration(&temperature), ZANTREL_SUCCESS);
    float saved = 0;
    EXPECT_EQ(ZantrelGetSavedCalibrationTemperature(&saved), ZANTREL_SUCCESS);
    EXPECT_FLOAT_EQ(saved, 25.0f);
    EXPECT_TRUE(FileExists(InstrumentFile(instrument::kEngineCalibrationFileName)));
    const std::string file = ReadFile(InstrumentFile(instrument::kTemperatureFileName));
    EXPECT_NE(file.find(std::string("25.0\0\n", 6)), std::string::npos) << file;
    // The same temperature again: the engine saves, the file stays.
    EXPECT_EQ(ZantrelSaveCalibration(&temperature), ZANTREL_TEMPERATURE_UNCHANGED);

    // A temperature outside what the file holds: the file gets the unknown 999.0, while the
    // library reports the temperature as given until the next initialisation reads the file.
    float hot = 75.0f;
    ASSERT_EQ(ZantrelSaveCalibration(&hot), ZANTREL_SUCCESS);
    const std::string rewritten = ReadFile(InstrumentFile(instrument::kTemperatureFileName));
    EXPECT_NE(rewritten.find(std::string("\n999.0\0\n", 8)), std::string::npos) << rewritten;
    EXPECT_EQ(rewritten.find(std::string("25.0\0\n", 6)), std::string::npos) << rewritten;
    EXPECT_EQ(ZantrelGetSavedCalibrationTemperature(&saved), ZANTREL_SUCCESS);
    EXPECT_FLOAT_EQ(saved, 75.0f);
    ASSERT_EQ(ZantrelShutdown(), ZANTREL_SUCCESS);
    ASSERT_EQ(Init(), ZANTREL_SUCCESS);
    EXPECT_EQ(ZantrelGetSavedCalibrationTemperature(&saved), ZANTREL_SUCCESS);
    EXPECT_EQ(saved, 999.0f);
}

// A camera of another size: the image that reaches the server is exactly what
// vksys_PadOutImage makes of it.  Only the pixel count decides whether the library pads:
// 1024 x 1000 is padded, 512 x 2048 goes to the server as it is.
TEST_F(Session, PaddedImageIsWhatPadOutImageMakes) {
    const std::vector<int32_t> full = Frame(instrument::Source::kStar, 20.0);
    const struct {
        int width;
        int height;
    } sizes[] = {{1000, 1000}, {1024, 1000}, {512, 2048}};
    std::vector<Spectrum> from_camera;
    std::vector<std::vector<int32_t>> at_server;
    for (const auto& size : sizes) {
        SCOPED_TRACE(std::to_string(size.width) + " x " + std::to_string(size.height));
        const bool padded = size.width * size.height != 1024 * 1024;
        const std::vector<int32_t> camera = padded ? Cut(full, size.width, size.height) : full;
        ASSERT_EQ(Init(nullptr, size.width, size.height), ZANTREL_SUCCESS);
        at_server.push_back(full);
        if (padded) {
            ASSERT_EQ(vksys_PadOutImage(camera.data(), at_server.back().data()), ZANTREL_SUCCESS);
        }
        from_camera.push_back(Generate(camera));
        ASSERT_EQ(from_camera.back().code, ZANTREL_SUCCESS);
        ASSERT_EQ(ZantrelShutdown(), ZANTREL_SUCCESS);
    }

    ASSERT_EQ(Init(), ZANTREL_SUCCESS);
    for (size_t i = 0; i < at_server.size(); ++i) {
        SCOPED_TRACE(std::to_string(sizes[i].width) + " x " + std::to_string(sizes[i].height));
        const Spectrum expected = Generate(at_server[i]);
        ASSERT_EQ(expected.code, ZANTREL_SUCCESS);
        EXPECT_EQ(from_camera[i].points, expected.points);
        EXPECT_EQ(from_camera[i].records, expected.records);
    }
    EXPECT_NE(from_camera[0].records, from_camera[2].records) << "the padded images differ from the full frame";
}

// A backup to the EEPROM, then both calibration files lost: the next initialisation
// rebuilds them, with their "VELKO" copies, from the EEPROM.
TEST_F(Session, BackupThenLostFilesAreRestoredAtTheNextInit) {
    ASSERT_EQ(Init(), ZANTREL_SUCCESS);
    ASSERT_EQ(ZantrelBackupCalibration(), ZANTREL_SUCCESS);
    unsigned char markers[8] = {};
    ASSERT_EQ(vksim_PeekEeprom(0, markers, 8), 8);
    const unsigned char expected[8] = {0x00, 0x00, 0x0C, 0x42, 0x00, 0x00, 0x60, 0x42};  // 35.0f, 56.0f
    EXPECT_EQ(std::memcmp(markers, expected, 8), 0);
    // The markers were not there when this initialisation looked: no restore until the next.
    EXPECT_EQ(ZantrelRestoreCalibration(), ZANTREL_ERROR);
    ASSERT_EQ(ZantrelShutdown(), ZANTREL_SUCCESS);

    const std::string temperature_file = InstrumentFile(instrument::kTemperatureFileName);
    const std::string constants_file = InstrumentFile(instrument::kConstantsFileName);
    ASSERT_EQ(unlink(temperature_file.c_str()), 0);
    ASSERT_EQ(unlink(constants_file.c_str()), 0);
    ASSERT_EQ(Init(), ZANTREL_SUCCESS);
    EXPECT_TRUE(FileExists(temperature_file));
    EXPECT_TRUE(FileExists(constants_file));
    EXPECT_TRUE(FileExists(temperature_file + "VELKO"));
    EXPECT_TRUE(FileExists(constants_file + "VELKO"));
    float saved = 0;
    EXPECT_EQ(ZantrelGetSavedCalibrationTemperature(&saved), ZANTREL_SUCCESS);
    EXPECT_FLOAT_EQ(saved, 20.0f);
    EXPECT_EQ(ZantrelRestoreCalibration(), ZANTREL_SUCCESS);
}

// The library's diagnostic log in this process's temporary folder.
std::string DiagnosticLog() {
    const char* temp = std::getenv("TMPDIR");
    return std::string(temp != nullptr ? temp : "/tmp") + "/vkzantrel.log";
}

struct TraceRecord {
    std::string function;
    int line = 0;
    std::string message;
};

// The records of a log text, in order.
std::vector<TraceRecord> TraceRecords(const std::string& text) {
    const std::regex record(R"((?:INFO |DEBUG) \[\d+\] \[([\w:~]+)@(\d+)\] ([^\n]*))");
    std::vector<TraceRecord> records;
    for (std::sregex_iterator it(text.begin(), text.end(), record), end; it != end; ++it) {
        records.push_back({(*it)[1].str(), std::stoi((*it)[2].str()), (*it)[3].str()});
    }
    return records;
}

// With debug records admitted, a camera image that is padded: the padding export's records
// lie inside those of the server exports, whose apartment entry ends after their "Leave",
// while that of ZantrelSaveCalibration ends before it.  Every record carries the source
// line of the statement that wrote it.
TEST_F(Session, RecordsOfTheServerExportsAtDebug) {
    const std::vector<int32_t> lamp = Cut(Frame(instrument::Source::kLamp, 20.0), 1000, 1000);
    const std::vector<int32_t> star = Cut(Frame(instrument::Source::kStar, 20.0), 1000, 1000);
    ASSERT_EQ(Init(nullptr, 1000, 1000), ZANTREL_SUCCESS);
    const std::string log = DiagnosticLog();
    const size_t before = ReadFile(log).size();
    ASSERT_EQ(ZantrelSetLogSeverity(ZANTREL_LOG_DEBUG), ZANTREL_SUCCESS);
    std::vector<int> entries(280);
    int minimum_lines = 0, lines_used = 0;
    const int calibrated = ZantrelCalibrate("", &minimum_lines, lamp.data(), entries.data(), &lines_used);
    float temperature = 20.0f;
    ZantrelSaveCalibration(&temperature);
    const int generated = Generate(star).code;
    ZantrelSetLogSeverity(ZANTREL_LOG_INFO);
    EXPECT_EQ(calibrated, ZANTREL_SUCCESS);
    EXPECT_EQ(generated, ZANTREL_SUCCESS);

    const std::vector<std::string> apartment_start = {
        "CoInitializeThread::CoInitializeThread:Enter",
        "CoInitializeThread::CoInitializeThread:Leave",
    };
    const std::vector<std::string> apartment_end = {
        "CoInitializeThread::~CoInitializeThread:Enter",  "CoInitializeThread::IsMainThread: Enter",
        "CoInitializeThread::IsMainThread:Leave (false)", "CoInitializeThread::RemoveThread:Enter",
        "CoInitializeThread::RemoveThread:Leave",         "CoInitializeThread::~CoInitializeThread:Leave",
    };
    const std::vector<std::string> padding = {"vksys_PadOutImage:Enter", "vksys_PadOutImage:Leave"};
    std::vector<std::string> expected;
    auto add = [&expected](const std::vector<std::string>& part) {
        expected.insert(expected.end(), part.begin(), part.end());
    };
    add({"ZantrelCalibrate:Enter"});
    add(apartment_start);
    add(padding);
    add({"ZantrelCalibrate:Leave"});
    add(apartment_end);
    add({"ZantrelSaveCalibration:Enter"});
    add(apartment_start);
    add(apartment_end);
    add({"ZantrelSaveCalibration:Leave"});
    add({"ZantrelGenerateSpectrum:Enter"});
    add(apartment_start);
    add(padding);
    add({"ZantrelGenerateSpectrum:Leave"});
    add(apartment_end);

    const std::vector<TraceRecord> records = TraceRecords(ReadFile(log).substr(before));
    std::vector<std::string> seen;
    std::map<std::string, std::vector<int>> lines;
    for (const TraceRecord& r : records) {
        seen.push_back(r.function + ":" + r.message);
        lines[r.function].push_back(r.line);
    }
    EXPECT_EQ(seen, expected);
    for (const char* name : {"ZantrelCalibrate", "ZantrelSaveCalibration", "ZantrelGenerateSpectrum"}) {
        ASSERT_EQ(lines[name].size(), 2u) << name;
        EXPECT_GT(lines[name][0], 0) << name;
        EXPECT_NE(lines[name][0], lines[name][1]) << name << ": its Enter and Leave are written by different lines";
    }
}

// The log's records of ZantrelInit and ZantrelShutdown: at the default severity only their
// info records; a second ZantrelInit writes its "Leave" at debug, so not at all.
TEST_F(Session, InitAndShutdownRecordsAtTheDefaultSeverity) {
    const std::string log = DiagnosticLog();
    const std::string before = ReadFile(log);
    ASSERT_EQ(Init(), ZANTREL_SUCCESS);
    ASSERT_EQ(Init(), ZANTREL_SUCCESS);
    ASSERT_EQ(ZantrelShutdown(), ZANTREL_SUCCESS);
    EXPECT_EQ(ZantrelShutdown(), ZANTREL_NOT_INITIALIZED);
    const std::string text = ReadFile(log).substr(before.size());
    std::string seen;
    for (const TraceRecord& r : TraceRecords(text)) seen += r.function + " " + r.message + ";";
    EXPECT_EQ(seen,
              "ZantrelInit Enter;ZantrelInit Leave;ZantrelInit Enter;ZantrelShutdown Enter;ZantrelShutdown Leave;"
              "ZantrelShutdown Enter;ZantrelShutdown Leave (20003);")
        << text;
}

}  // namespace
}  // namespace e2e
