// A server registered for the whole machine serves every user: the superuser registers the
// real 32-bit server into a machine's registry tree, and a user without a registry of their
// own (nobody, whose home folder does not exist) runs a whole session through it and gets the
// spectrum a user who registered the server themselves gets.  Unregistering as the superuser
// takes it away from everyone.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "test_support/files.h"
#include "test_support/process.h"
#include "test_support/temp_folder.h"

namespace {

using test_support::Environment;
using test_support::ProgramResult;
using test_support::ProgramRun;

const std::string kServerDir = ZANTREL_SERVER32_DIR;
const std::string kBinDir = ZANTREL_BIN_DIR;
const std::string kClient = ZANTREL_E2E_CLIENT;
constexpr const char kClass[] = "HKEY_CLASSES_ROOT/CLSID/{14104231-BF9E-4005-8BE6-F897E995FC27}";

ProgramResult RunAs(const std::string& program, const std::vector<std::string>& arguments,
                    const Environment& environment, const std::string& input = "") {
    ProgramRun run;
    run.path = program;
    run.arguments = arguments;
    run.environment = environment;
    run.input = input;
    run.merge_output = true;
    run.timeout_ms = 60000;
    return test_support::RunProgram(run);
}

// Everything below `path` made the other user's, as their own working files would be.
void GiveToOtherUser(const std::string& path) {
    ASSERT_EQ(::chown(path.c_str(), test_support::kOtherUser, test_support::kOtherUser), 0);
    for (const auto& entry : std::filesystem::recursive_directory_iterator(path)) {
        ASSERT_EQ(::lchown(entry.path().c_str(), test_support::kOtherUser, test_support::kOtherUser), 0);
    }
}

class MachineRegistration : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "registering for the machine and acting as another user need root";
        if (kServerDir.empty()) GTEST_SKIP() << "no 32-bit server tree (ZANTREL_SERVER32_DIR)";
        ASSERT_EQ(::chmod(sandbox_.Path().c_str(), 0755), 0);  // the other user reaches the machine's tree
        // The other user's working folder: the instrument, the frames, the EEPROM, the
        // temporary and endpoint folders.
        ASSERT_EQ(::mkdir(work_.c_str(), 0700), 0);
        const Environment none;
        ASSERT_EQ(RunAs(kBinDir + "/zantrel_instrument_tool", {"folder", work_ + "/instrument"}, none).exit_code, 0);
        for (const char* source : {"lamp", "star"}) {
            ASSERT_EQ(RunAs(kBinDir + "/zantrel_instrument_tool",
                            {"render", source, work_ + "/" + source + ".raw", "--format", "raw"}, none)
                          .exit_code,
                      0);
        }
        ASSERT_EQ(::mkdir((work_ + "/tmp").c_str(), 0700), 0);
        GiveToOtherUser(work_);
    }

    // The session of the e2e client as the other user would run it in a login shell: no
    // registry settings, a home folder that does not exist; the lines it printed.
    std::vector<std::string> SessionAsOtherUser() {
        const std::string output = work_ + "/session.out";
        ::unlink(output.c_str());
        const bool ran = test_support::AsOtherUser([&] {
            for (const char* name : {"ZWIN_REGISTRY_ROOT", "XDG_DATA_HOME", "XDG_RUNTIME_DIR"}) ::unsetenv(name);
            ::setenv("HOME", "/nonexistent", 1);
            const ProgramResult result = RunAs(kClient, {"session", work_ + "/instrument/zantrel.cfg"},
                                               SessionEnvironment(work_), SessionInput(work_));
            return test_support::WriteFile(output, result.out) && result.exit_code == 0;
        });
        EXPECT_TRUE(ran) << test_support::ReadFile(output);
        ProgramResult session;
        session.out = test_support::ReadFile(output);
        return session.Lines();
    }

    Environment SessionEnvironment(const std::string& folder) const {
        return {{"ZWIN_MACHINE_REGISTRY_ROOT", machine_},
                {"ZWIN_COM_ENDPOINT_DIR", folder + "/com"},
                {"TMPDIR", folder + "/tmp"},
                {"VKMCD_SIM_EEPROM", folder + "/eeprom.bin"}};
    }
    static std::string SessionInput(const std::string& folder) {
        return "calibrate " + folder + "/lamp.raw\nspectrum " + folder + "/star.raw\nshutdown\n";
    }

    ProgramResult AsSuperuser(const char* mode) const {
        return RunAs(kServerDir + "/IFZantrel", {mode},
                     {{"ZWIN_REGISTRY_ROOT", machine_}, {"ZWIN_MACHINE_REGISTRY_ROOT", machine_}});
    }

    test_support::TempFolder sandbox_{"zantrel-machine-registration"};
    const std::string machine_ = sandbox_ / "machine";
    const std::string work_ = sandbox_ / "nobody";
};

TEST_F(MachineRegistration, AUserWithoutARegistrationRunsASessionThroughTheMachines) {
    ProgramResult registered = AsSuperuser("/RegServer");
    ASSERT_EQ(registered.exit_code, 0) << registered.out;
    const std::string entry = test_support::ReadFile(machine_ + "/" + kClass + "/LocalServer32/@");
    EXPECT_NE(entry.find("\"ServerExecutable\" = sz:\"" + kServerDir + "/IFZantrel\""), std::string::npos) << entry;
    const std::vector<std::string> theirs = SessionAsOtherUser();
    ASSERT_EQ(theirs.size(), 4u) << testing::PrintToString(theirs);
    EXPECT_EQ(theirs[0].rfind("init 20002 ", 0), 0u) << theirs[0];
    EXPECT_EQ(theirs[1], "calibrate 20002");
    EXPECT_EQ(theirs[2].rfind("spectrum 20002 ", 0), 0u) << theirs[2];
    EXPECT_EQ(theirs[3], "shutdown 20002");
    // COM started the machine's server for them, in their own endpoint folder.
    const std::string trace = test_support::ReadFile(work_ + "/com/IFZantrel.log");
    EXPECT_NE(trace.find("argv[0] = [[" + kServerDir + "/IFZantrel]]"), std::string::npos) << trace;
    EXPECT_NE(trace.find("argv[1] = [[-Embedding]]"), std::string::npos) << trace;

    // Nor can they unregister it: the registration stays.
    ASSERT_TRUE(test_support::AsOtherUser([&] {
        ::unsetenv("ZWIN_REGISTRY_ROOT");
        ::setenv("HOME", "/nonexistent", 1);
        const ProgramResult result =
            RunAs(kServerDir + "/IFZantrel", {"/UnregServer"}, {{"ZWIN_MACHINE_REGISTRY_ROOT", machine_}});
        return result.exit_code == 1 && result.out.find("Server deregistration failed") != std::string::npos;
    }));
    EXPECT_EQ(test_support::ReadFile(machine_ + "/" + kClass + "/LocalServer32/@"), entry);

    // A user who registered the server in their own registry: the same spectrum.
    const std::string own = sandbox_ / "own";
    ASSERT_EQ(::mkdir(own.c_str(), 0700), 0);
    ASSERT_EQ(::mkdir((own + "/tmp").c_str(), 0700), 0);
    Environment environment = SessionEnvironment(own);
    environment.emplace_back("ZWIN_REGISTRY_ROOT", own + "/registry");
    ASSERT_EQ(RunAs(kServerDir + "/IFZantrel", {"/RegServer"}, environment).exit_code, 0);
    const ProgramResult mine =
        RunAs(kClient, {"session", work_ + "/instrument/zantrel.cfg"}, environment, SessionInput(work_));
    ASSERT_EQ(mine.Lines().size(), 4u) << mine.out;
    EXPECT_EQ(mine.Lines()[2], theirs[2]);

    // Unregistered by the superuser, the class is gone for everyone: the session cannot start.
    ProgramResult unregistered = AsSuperuser("/UnregServer");
    ASSERT_EQ(unregistered.exit_code, 0) << unregistered.out;
    EXPECT_FALSE(std::filesystem::exists(machine_ + "/" + kClass + "/LocalServer32"));
    const std::vector<std::string> after = SessionAsOtherUser();
    ASSERT_FALSE(after.empty());
    EXPECT_EQ(after[0].rfind("init 20002 ", 0), std::string::npos) << after[0];
}

}  // namespace
