// What the library answers when a part of the system is missing or fails: no registered
// server, no camera library, lost calibration files with and without an EEPROM copy, an
// engine that refuses its configuration, an unreadable temperature calibration, null
// arguments, a shutdown while another call runs, and every export after a shutdown.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "e2e_support.h"
#include "instrument/folder.h"
#include "vkmcd_sim.h"
#include "vkzantrel.h"

namespace e2e {
namespace {

using Failures = SessionTest;

class Unregistered : public SessionTest {
protected:
    Unregistered() { register_in_setup_ = false; }
};

TEST_F(Unregistered, InitFailsWithAMessageAndALaterInitWorks) {
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(Init(), ZANTREL_ERROR);
    const std::string shown = ::testing::internal::GetCapturedStderr();
    // One message box line with the system's text for the activation's HRESULT.
    const size_t box = shown.find("vkzantrel: ");
    ASSERT_NE(box, std::string::npos) << shown;
    EXPECT_GT(shown.find('\n', box), box + 11) << shown;
    EXPECT_NE(shown.find("Class not registered", box), std::string::npos) << shown;

    std::vector<int> image(1024 * 1024), entries(280);
    int value = 0, calibration_value = 0, count = -1;
    EXPECT_EQ(ZantrelCalibrate("", &value, image.data(), entries.data(), &calibration_value), ZANTREL_NOT_INITIALIZED);
    EXPECT_EQ(ZantrelBackupCalibration(), ZANTREL_NOT_INITIALIZED);  // no instrument files without a server
    EXPECT_EQ(vksys_GetSmoothCount(&count), ZANTREL_ERROR);

    ASSERT_TRUE(RegisterServer());
    EXPECT_EQ(Init(), ZANTREL_SUCCESS);
}

// The client program copied into a folder without "VKMCD64D.DLL" and run from there (a bare
// library name is also looked for in the current folder), with no library path.
ProgramResult RunWithoutCameraLibrary(const TempFolder& sandbox, const std::string& mode, const std::string& config) {
    const std::string folder = sandbox / "nocamera";
    mkdir(folder.c_str(), 0755);
    const std::string program = folder + "/zantrel_e2e_client";
    EXPECT_TRUE(WriteFile(program, ReadFile(ClientProgram())));
    EXPECT_EQ(chmod(program.c_str(), 0755), 0);
    ProgramRun run = Merged(program, {mode, config});
    run.environment = {{"LD_LIBRARY_PATH", ""}};
    run.folder = folder;
    return RunProgram(run);
}

TEST_F(Failures, NoCameraLibrary) {
    const ProgramResult run = RunWithoutCameraLibrary(Sandbox(), "report", Config());
    ASSERT_EQ(run.exit_code, 0) << run.out;
    EXPECT_NE(run.out.find("ZantrelInit=21001\n"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("ZantrelCalibrate=20003\n"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("ZantrelGetInternalTemperature=20003\n"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("vksys_RecheckFiles=20003\n"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("ZantrelShutdown=20003\n"), std::string::npos) << run.out;
}

// Without the camera library ZantrelInit keeps the server object it made; the next
// ZantrelInit releases it (the server, sharing the client's output, traces the object's end)
// before it makes its own.
TEST_F(Failures, ALaterInitReleasesTheServerThatAFailedOneKept) {
    const ProgramResult run = RunWithoutCameraLibrary(Sandbox(), "twice", Config());
    ASSERT_EQ(run.exit_code, 0) << run.out;
    const size_t first = run.out.find("first=21001\n");
    const size_t second = run.out.find("second=21001\n");
    ASSERT_NE(first, std::string::npos) << run.out;
    ASSERT_NE(second, std::string::npos) << run.out;
    // The server's trace, in its output file in the endpoint folder: the first object goes
    // before the second is made.
    const std::string trace = ReadFile(Sandbox() / "com/IFZantrel.log");
    const size_t made = trace.find("NEW CZantrelServer");
    const size_t released = trace.find("DEL CZantrelServer");
    ASSERT_NE(made, std::string::npos) << trace;
    ASSERT_NE(released, std::string::npos) << trace;
    EXPECT_LT(made, released) << trace;
    EXPECT_LT(released, trace.find("NEW CZantrelServer", made + 1)) << trace;
}

TEST_F(Failures, LostCalibrationFilesAreRestoredFromAnEepromCopy) {
    const float temperature[7] = {20.0f, 1.25f, 0.5f, 0.0f, 0.0f, 7.0f, 1.0f};
    float constants[24];
    instrument::SampleConstants(instrument::ModelParameters{}, constants);
    const std::vector<unsigned char> image = EepromImage(temperature, constants);
    ASSERT_EQ(vksim_LoadEeprom(0, image.data(), static_cast<int>(image.size())), static_cast<int>(image.size()));
    const std::string temperature_file = InstrumentFile(instrument::kTemperatureFileName);
    const std::string constants_file = InstrumentFile(instrument::kConstantsFileName);
    ASSERT_EQ(unlink(temperature_file.c_str()), 0);
    ASSERT_EQ(unlink(constants_file.c_str()), 0);

    int count = 0;
    ASSERT_EQ(Init(&count), ZANTREL_SUCCESS);
    EXPECT_GT(count, 0);
    EXPECT_TRUE(FileExists(temperature_file + "VELKO"));
    EXPECT_TRUE(FileExists(constants_file + "VELKO"));
    EXPECT_EQ(ReadFile(temperature_file).substr(0, 6), std::string("20.0\0\n", 6));
    int valid = 0;
    EXPECT_EQ(vksys_RecheckFiles(&valid), ZANTREL_SUCCESS);
    EXPECT_EQ(valid, 1);
}

TEST_F(Failures, LostCalibrationFileWithoutEepromCopy) {
    const std::string temperature_file = InstrumentFile(instrument::kTemperatureFileName);
    const std::string kept = ReadFile(temperature_file);
    ASSERT_EQ(unlink(temperature_file.c_str()), 0);

    EXPECT_EQ(Init(), 0);
    EXPECT_TRUE(WaitForNoServer(RegistryRoot(), 5000)) << "the server was not released";
    // The instrument file set stays; nothing else does.
    int valid = -1, smooth = -1;
    float residual = -1;
    EXPECT_EQ(vksys_RecheckFiles(&valid), ZANTREL_SUCCESS);
    EXPECT_EQ(valid, 0);
    EXPECT_EQ(ZantrelGetPixelResidual(&residual), ZANTREL_ERROR);
    EXPECT_EQ(residual, 0.0f);
    EXPECT_EQ(vksys_GetSmoothCount(&smooth), ZANTREL_ERROR);
    EXPECT_EQ(ZantrelRestoreCalibration(), ZANTREL_ERROR);
    std::vector<int> image(1024 * 1024), entries(280);
    int value = 0, calibration_value = 0;
    EXPECT_EQ(ZantrelCalibrate("", &value, image.data(), entries.data(), &calibration_value), ZANTREL_NOT_INITIALIZED);

    // With the file back a new initialisation replaces the objects of the failed one.
    ASSERT_TRUE(WriteFile(temperature_file, kept));
    EXPECT_EQ(vksys_RecheckFiles(&valid), ZANTREL_SUCCESS);
    EXPECT_EQ(valid, 1);
    EXPECT_EQ(Init(), ZANTREL_SUCCESS);
}

// The engine refuses the configuration: its code comes back, the server goes, and the
// instrument file set that was made before stays usable.  The backup writes the EEPROM.
TEST_F(Failures, EngineThatFailsInit) {
    ASSERT_TRUE(WriteFile(Config(), ReadFile(Config()) + "OrderCount=0\n"));
    const int code = Init();
    EXPECT_NE(code, ZANTREL_SUCCESS);
    EXPECT_GE(code, 22000) << "the engine's own code";
    EXPECT_TRUE(WaitForNoServer(RegistryRoot(), 5000)) << "the server was not released";
    int valid = 0;
    EXPECT_EQ(vksys_RecheckFiles(&valid), ZANTREL_SUCCESS);
    EXPECT_EQ(valid, 1);
    float residual = -1;
    EXPECT_EQ(ZantrelGetPixelResidual(&residual), ZANTREL_ERROR);
    EXPECT_EQ(ZantrelBackupCalibration(), ZANTREL_SUCCESS);
    unsigned char markers[8] = {};
    vksim_PeekEeprom(0, markers, 8);
    const unsigned char expected[8] = {0x00, 0x00, 0x0C, 0x42, 0x00, 0x00, 0x60, 0x42};
    EXPECT_EQ(std::memcmp(markers, expected, 8), 0);
}

// A temperature calibration that cannot be used: initialised all the same, without
// temperature compensation.
TEST_F(Failures, UnusableTemperatureCalibration) {
    instrument::TemperatureModel hot;
    hot.calibrated_celsius = 75.0;
    ASSERT_TRUE(instrument::WriteTemperatureFile(InstrumentFile(instrument::kTemperatureFileName), hot));
    ASSERT_EQ(Init(), ZANTREL_NO_TEMPERATURE_CALIBRATION);
    float temperature = 0;
    EXPECT_EQ(ZantrelGetInternalTemperature(&temperature), ZANTREL_NO_TEMPERATURE_CALIBRATION);
    EXPECT_EQ(temperature, 999.0f);
    EXPECT_EQ(ZantrelGetSavedCalibrationTemperature(&temperature), ZANTREL_NO_TEMPERATURE_CALIBRATION);
    std::vector<int32_t> frame = Frame(instrument::Source::kStar, 20.0);
    int h = 0, v = 0;
    EXPECT_EQ(ZantrelImageTemperatureAdjust(frame.data(), &temperature, &h, &v), ZANTREL_NO_TEMPERATURE_CALIBRATION);
    int smooth = -1;
    float residual = -1;
    EXPECT_EQ(vksys_GetSmoothCount(&smooth), ZANTREL_SUCCESS);
    EXPECT_EQ(smooth, 0);
    EXPECT_EQ(ZantrelGetPixelResidual(&residual), ZANTREL_SUCCESS);
    EXPECT_EQ(residual, 1.0f);
    std::vector<int> spectrum(20 * 1024 * 3);
    int points = 0;
    double values[4];
    EXPECT_EQ(ZantrelGenerateSpectrum(frame.data(), spectrum.data(), &points, values), ZANTREL_SUCCESS);
}

TEST_F(Failures, NullArgumentsAreRefused) {
    int value = 0, number = 0;
    EXPECT_EQ(ZantrelInit(1024, 1024, nullptr, &number), ZANTREL_ERROR);
    EXPECT_EQ(ZantrelInit(1024, 1024, Config().c_str(), nullptr), ZANTREL_ERROR);
    ASSERT_EQ(Init(), ZANTREL_SUCCESS);
    std::vector<int> image(1024 * 1024), entries(280), spectrum(20 * 1024 * 3);
    float temperature = 20.0f;
    double values[4];
    const struct {
        const char* name;
        int code;
    } cases[] = {
        {"Calibrate text", ZantrelCalibrate(nullptr, &value, image.data(), entries.data(), &number)},
        {"Calibrate value", ZantrelCalibrate("", nullptr, image.data(), entries.data(), &number)},
        {"Calibrate image", ZantrelCalibrate("", &value, nullptr, entries.data(), &number)},
        {"Calibrate entries", ZantrelCalibrate("", &value, image.data(), nullptr, &number)},
        {"Calibrate calibrationValue", ZantrelCalibrate("", &value, image.data(), entries.data(), nullptr)},
        {"GenerateSpectrum image", ZantrelGenerateSpectrum(nullptr, spectrum.data(), &number, values)},
        {"GenerateSpectrum spectrum", ZantrelGenerateSpectrum(image.data(), nullptr, &number, values)},
        {"GenerateSpectrum spectrumValue", ZantrelGenerateSpectrum(image.data(), spectrum.data(), nullptr, values)},
        {"GenerateSpectrum values", ZantrelGenerateSpectrum(image.data(), spectrum.data(), &number, nullptr)},
        {"SpectrumMaxArraySize", ZantrelSpectrumMaxArraySize(nullptr)},
        {"SaveCalibration", ZantrelSaveCalibration(nullptr)},
        {"ImageTemperatureAdjust image", ZantrelImageTemperatureAdjust(nullptr, &temperature, &number, &value)},
        {"ImageTemperatureAdjust temperature", ZantrelImageTemperatureAdjust(image.data(), nullptr, &number, &value)},
        {"ImageTemperatureAdjust horizontal",
         ZantrelImageTemperatureAdjust(image.data(), &temperature, nullptr, &value)},
        {"ImageTemperatureAdjust vertical",
         ZantrelImageTemperatureAdjust(image.data(), &temperature, &number, nullptr)},
        {"GetSavedCalibrationTemperature", ZantrelGetSavedCalibrationTemperature(nullptr)},
        {"GetInternalTemperature", ZantrelGetInternalTemperature(nullptr)},
        {"GetPixelResidual", ZantrelGetPixelResidual(nullptr)},
        {"GetSmoothCount", vksys_GetSmoothCount(nullptr)},
        {"PadOutImage image", vksys_PadOutImage(nullptr, image.data())},
        {"PadOutImage padded", vksys_PadOutImage(image.data(), nullptr)},
        {"RecheckFiles", vksys_RecheckFiles(nullptr)},
    };
    for (const auto& c : cases) EXPECT_EQ(c.code, ZANTREL_ERROR) << c.name;
    // The library still works.
    EXPECT_EQ(ZantrelSpectrumMaxArraySize(&number), ZANTREL_SUCCESS);
}

// Part of the library's contract: after ZantrelShutdown no export answers with the objects
// of the initialisation that ended.
TEST_F(Failures, AfterShutdownNothingAnswersWithStaleData) {
    ASSERT_EQ(Init(), ZANTREL_SUCCESS);
    ASSERT_EQ(ZantrelShutdown(), ZANTREL_SUCCESS);
    std::vector<int> image(1024 * 1024, 5), padded(1024 * 1024, -7), entries(280, -7), spectrum(20 * 1024 * 3, -7);
    int value = 0, out = -7, h = -7, v = -7;
    float temperature = 21.0f, got = -7;
    double values[4] = {-7, -7, -7, -7};
    EXPECT_EQ(ZantrelCalibrate("", &value, image.data(), entries.data(), &out), ZANTREL_NOT_INITIALIZED);
    EXPECT_EQ(ZantrelGenerateSpectrum(image.data(), spectrum.data(), &out, values), ZANTREL_NOT_INITIALIZED);
    EXPECT_EQ(ZantrelSpectrumMaxArraySize(&out), ZANTREL_NOT_INITIALIZED);
    EXPECT_EQ(ZantrelSaveCalibration(&temperature), ZANTREL_NOT_INITIALIZED);
    EXPECT_EQ(ZantrelImageTemperatureAdjust(image.data(), &temperature, &h, &v), ZANTREL_NOT_INITIALIZED);
    EXPECT_EQ(ZantrelBackupCalibration(), ZANTREL_NOT_INITIALIZED);
    EXPECT_EQ(ZantrelRestoreCalibration(), ZANTREL_NOT_INITIALIZED);
    EXPECT_EQ(out, -7);
    EXPECT_EQ(entries[0], -7);
    EXPECT_EQ(spectrum[0], -7);
    EXPECT_EQ(values[0], -7);
    EXPECT_EQ(h, -7);
    EXPECT_EQ(image[0], 5);
    EXPECT_EQ(ZantrelGetSavedCalibrationTemperature(&got), ZANTREL_NOT_INITIALIZED);
    EXPECT_EQ(got, 999.0f);
    got = -7;
    EXPECT_EQ(ZantrelGetInternalTemperature(&got), ZANTREL_NOT_INITIALIZED);
    EXPECT_EQ(got, 999.0f);
    got = -7;
    EXPECT_EQ(ZantrelGetPixelResidual(&got), ZANTREL_NOT_INITIALIZED);
    EXPECT_EQ(got, 0.0f);
    EXPECT_EQ(vksys_GetSmoothCount(&out), ZANTREL_ERROR);
    EXPECT_EQ(out, 0);
    out = -7;
    EXPECT_EQ(vksys_RecheckFiles(&out), ZANTREL_NOT_INITIALIZED);
    EXPECT_EQ(out, 0);
    EXPECT_EQ(vksys_PadOutImage(image.data(), padded.data()), ZANTREL_ERROR);
    EXPECT_EQ(padded[0], -7);
    EXPECT_EQ(ZantrelShutdown(), ZANTREL_NOT_INITIALIZED);
}

// A shutdown while another thread's call is inside the server refuses and changes nothing.
TEST_F(Failures, ShutdownWhileAnotherCallRunsIsRefused) {
    ASSERT_EQ(Init(), ZANTREL_SUCCESS);
    const std::vector<pid_t> servers = ServerProcesses(RegistryRoot());
    ASSERT_EQ(servers.size(), 1u);
    const std::vector<int32_t> frame = Frame(instrument::Source::kStar, 20.0);
    std::vector<int> spectrum(20 * 1024 * 3);
    int points = 0;
    double values[4];
    int code = -1;
    ASSERT_EQ(kill(servers[0], SIGSTOP), 0);  // the call below stays inside the server
    std::thread caller([&] { code = ZantrelGenerateSpectrum(frame.data(), spectrum.data(), &points, values); });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const int refused = ZantrelShutdown();
    kill(servers[0], SIGCONT);
    caller.join();
    EXPECT_EQ(refused, ZANTREL_ERROR);
    EXPECT_EQ(code, ZANTREL_SUCCESS);
    int size = 0;
    EXPECT_EQ(ZantrelSpectrumMaxArraySize(&size), ZANTREL_SUCCESS) << "still initialised";
    EXPECT_EQ(ZantrelShutdown(), ZANTREL_SUCCESS);
}

}  // namespace
}  // namespace e2e
