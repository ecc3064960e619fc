// Two applications at once, as two processes against the one server: with the same
// configuration both get correct spectra and neither changes the other's calibration; with
// another configuration the second one is refused cleanly and the first goes on unharmed.
// A server that an application's activation starts keeps out of that application's output.
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "e2e_support.h"
#include "result_digest.h"
#include "instrument/folder.h"
#include "vkzantrel.h"

namespace e2e {
namespace {

using SharedServer = SessionTest;

std::string WriteFrame(const std::string& path, const std::vector<int32_t>& frame) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(frame.data()),
              static_cast<std::streamsize>(frame.size() * sizeof(int32_t)));
    return path;
}

// This process's spectrum of a frame, as "spectrum <code> <points> <hash>".
std::string OwnSpectrum(const std::vector<int32_t>& frame, int count) {
    std::vector<int> records(static_cast<size_t>(count) * 3, 0);
    int points = 0;
    double values[4] = {};
    const int code = ZantrelGenerateSpectrum(frame.data(), records.data(), &points, values);
    std::ostringstream line;
    line << "spectrum " << code << " " << points << " " << SpectrumHash(points, records);
    return line.str();
}

// The answer of the other application to a command.
std::string Ask(Child& other, const std::string& command) {
    std::string line;
    if (!other.Send(command) || !other.ReadLine(&line, 30000)) return "(no answer to " + command + ")";
    return line;
}

// The first line the other application prints for its initialisation.
std::string Started(Child& other) {
    std::string line;
    while (other.ReadLine(&line, 30000)) {
        if (line.rfind("init ", 0) == 0) return line;
    }
    return "(no init line)";
}

TEST_F(SharedServer, SameConfigurationSharesTheEngineAndItsFreshCalibration) {
    int count = 0;
    ASSERT_EQ(Init(&count), ZANTREL_SUCCESS);
    // At 30 degrees the spectrum moves on the detector: the nominal (saved) calibration and
    // a fresh one from a lamp frame at 30 degrees give different spectra of a star frame.
    const std::vector<int32_t> lamp = Frame(instrument::Source::kLamp, 30.0);
    const std::vector<int32_t> star = Frame(instrument::Source::kStar, 30.0);
    const std::string nominal = OwnSpectrum(star, count);
    std::vector<int> entries(280);
    int minimumLines = 0, linesUsed = 0;
    ASSERT_EQ(ZantrelCalibrate("lamp", &minimumLines, lamp.data(), entries.data(), &linesUsed), ZANTREL_SUCCESS);
    const std::string fresh = OwnSpectrum(star, count);
    ASSERT_EQ(fresh.rfind("spectrum 20002 ", 0), 0u) << fresh;
    ASSERT_NE(fresh, nominal) << "the test needs a calibration that changes the spectrum";
    const std::string starFile = WriteFrame(Sandbox() / "star.bin", star);

    Child other(ClientProgram(), {"session", Config()}, true);
    EXPECT_EQ(Started(other), "init 20002 " + std::to_string(count));
    EXPECT_EQ(ServerProcesses(RegistryRoot()).size(), 1u);
    // The second application works on the first one's state: its fresh calibration.
    EXPECT_EQ(Ask(other, "spectrum " + starFile), fresh);
    EXPECT_EQ(OwnSpectrum(star, count), fresh);
    // Both at once, several times over.
    for (int round = 0; round < 3; ++round) {
        ASSERT_TRUE(other.Send("spectrum " + starFile));
        EXPECT_EQ(OwnSpectrum(star, count), fresh) << round;
        std::string line;
        ASSERT_TRUE(other.ReadLine(&line, 30000));
        EXPECT_EQ(line, fresh) << round;
    }
    // Its shutdown leaves the engine to this application.
    EXPECT_EQ(Ask(other, "shutdown"), "shutdown 20002");
    EXPECT_EQ(OwnSpectrum(star, count), fresh);
    other.EndInput();
    EXPECT_EQ(ZantrelShutdown(), ZANTREL_SUCCESS);
}

TEST_F(SharedServer, AnotherConfigurationIsRefusedAndTheFirstGoesOn) {
    int count = 0;
    ASSERT_EQ(Init(&count), ZANTREL_SUCCESS);
    const std::vector<int32_t> star = Frame(instrument::Source::kStar, 20.0);
    const std::string before = OwnSpectrum(star, count);
    ASSERT_EQ(before.rfind("spectrum 20002 ", 0), 0u) << before;

    // The same instrument folder in another place: another configuration for the engine.
    std::string error;
    ASSERT_TRUE(instrument::WriteSampleFolder(Sandbox() / "second", instrument::InstrumentConfiguration{},
                                              instrument::TemperatureModel{}, &error))
        << error;
    const std::string secondConfig = instrument::JoinPath(Sandbox() / "second", instrument::kConfigurationName);
    const std::string starFile = WriteFrame(Sandbox() / "star.bin", star);
    Child other(ClientProgram(), {"session", secondConfig}, true);
    EXPECT_EQ(Started(other), "init 23001 0");
    // Not initialised, its calls stop in the library; this application's go on unchanged.
    EXPECT_EQ(Ask(other, "spectrum " + starFile), "spectrum 20003 0 " + std::to_string(SpectrumHash(0, {})));
    // Its instrument files are open (a whole set: valid), but it has no temperature record.
    EXPECT_EQ(Ask(other, "maintenance"), "maintenance 20002 1 20001 20001 20003");
    EXPECT_EQ(OwnSpectrum(star, count), before);
    other.EndInput();

    // Once this one has shut down, the other configuration gets the engine.
    EXPECT_EQ(ZantrelShutdown(), ZANTREL_SUCCESS);
    Child later(ClientProgram(), {"session", secondConfig}, true);
    EXPECT_EQ(Started(later), "init 20002 " + std::to_string(count));
    EXPECT_EQ(Ask(later, "spectrum " + starFile), before);
    EXPECT_EQ(Ask(later, "shutdown"), "shutdown 20002");
}

// An application whose activation starts the server: its standard output and error hold
// only its own lines, while the server's trace goes to the server output file of the
// endpoint folder.
TEST_F(SharedServer, TheServerStartedForAnApplicationKeepsOutOfItsOutput) {
    const ProgramResult run = RunProgram(Merged(ClientProgram(), {"report", Config()}));
    ASSERT_EQ(run.exit_code, 0) << run.out;
    std::istringstream lines(run.out);
    std::string line;
    int count = 0;
    while (std::getline(lines, line)) {
        ++count;
        const size_t equals = line.find('=');
        const bool exportName = line.rfind("Zantrel", 0) == 0 || line.rfind("vksys_", 0) == 0;
        EXPECT_TRUE(exportName && equals != std::string::npos &&
                    line.find_first_not_of("-0123456789", equals + 1) == std::string::npos)
            << "not the application's own line: " << line;
    }
    EXPECT_EQ(count, 5) << run.out;
    EXPECT_NE(run.out.find("ZantrelInit=20002\n"), std::string::npos) << run.out;
    ASSERT_TRUE(WaitForNoServer(RegistryRoot(), 5000));
    const std::string trace = ReadFile(Sandbox() / "com/IFZantrel.log");
    EXPECT_NE(trace.find("argv[1] = [[-Embedding]]\n"), std::string::npos) << trace;
    EXPECT_NE(trace.find("Enter ZantrelInit\n"), std::string::npos) << trace;
    EXPECT_NE(trace.find("\ncouninit\n"), std::string::npos) << trace;
}

}  // namespace
}  // namespace e2e
