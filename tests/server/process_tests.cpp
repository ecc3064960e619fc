// The real IFZantrel program: its modes and exit codes, the usage text, self-registration
// in a registry of the test's own, and the failure boxes.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "IFZantrel.h"
#include "Trace.h"
#include "platform/win32.h"
#include "test_support.h"

using namespace server_test;

namespace {

const std::string kServerDir = ZANTREL_TEST_SERVER_DIR;

// The program prints its own path and writes it into the registry, and the tests compare that text
// exactly. The canonical form has no symbolic links or relative parts; the call throws if the
// program is not there.
std::string ServerPath() { return std::filesystem::canonical(kServerDir + "/IFZantrel").string(); }

// Passing false gives the GUID in digits, as registry keys need it, and not a symbolic name such
// as {IID_IUnknown}.
std::string ClassKey() { return "CLSID\\" + zantrel_server::GuidName(CLSID_COMCls_ZantrelServer, false); }
std::string LocalServerKey() { return ClassKey() + "\\LocalServer32"; }
std::string TypeLibKey() { return "TypeLib\\" + zantrel_server::GuidName(LIBID_IFZantrelLib, false); }
std::string InterfaceKey() { return "Interface\\" + zantrel_server::GuidName(IID_IZantrelServer, false); }

bool KeyExists(const std::string& key) {
    HKEY handle = nullptr;
    if (RegOpenKeyExA(HKEY_CLASSES_ROOT, key.c_str(), 0, KEY_READ, &handle) != ERROR_SUCCESS) return false;
    RegCloseKey(handle);
    return true;
}

// A REG_SZ value of a key below HKEY_CLASSES_ROOT ("" is the default value), or "<none>".
std::string StringValue(const std::string& key, const std::string& name) {
    HKEY handle = nullptr;
    if (RegOpenKeyExA(HKEY_CLASSES_ROOT, key.c_str(), 0, KEY_READ, &handle) != ERROR_SUCCESS) return "<no key>";
    char data[1024] = {};
    DWORD size = sizeof data - 1;
    DWORD type = 0;
    const LONG status = RegQueryValueExA(handle, name.empty() ? nullptr : name.c_str(), nullptr, &type,
                                         reinterpret_cast<BYTE*>(data), &size);
    RegCloseKey(handle);
    if (status != ERROR_SUCCESS || type != REG_SZ) return "<none>";
    return std::string(data);
}

// RegCreateKeyExA also creates the missing keys on the way, so one call for a\b\c makes all three.
// A failed assertion leaves only this helper; the calling test goes on.
void CreateKey(const std::string& key) {
    HKEY handle = nullptr;
    ASSERT_EQ(RegCreateKeyExA(HKEY_CLASSES_ROOT, key.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_SET_VALUE,
                              nullptr, &handle, nullptr),
              ERROR_SUCCESS);
    const char text[] = "x";
    // The size includes the terminating null, so two bytes are stored.
    RegSetValueExA(handle, "v", 0, REG_SZ, reinterpret_cast<const BYTE*>(text), sizeof text);
    RegCloseKey(handle);
}

bool HasLine(const std::vector<std::string>& lines, const std::string& line) { return FindLine(lines, line) >= 0; }

// Every test runs against a registry of its own; the test process reads it too.
class ServerProgram : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = registryDir_.Path() + "/registry";
        // Set in the test process too, so that KeyExists, StringValue and CreateKey work on the
        // same registry as the server program started by RunServer.
        setenv("ZWIN_REGISTRY_ROOT", root_.c_str(), 1);
    }
    void TearDown() override { unsetenv("ZWIN_REGISTRY_ROOT"); }

    ProgramResult RunServer(const std::vector<std::string>& words, const std::string& program = ServerPath()) {
        return server_test::Run(program, words, {{"ZWIN_REGISTRY_ROOT", root_}});
    }

    TempFolder registryDir_;
    std::string root_;
};

TEST_F(ServerProgram, UnrecognisedWordsPrintTheUsage) {
    const std::string p = ServerPath();
    const ProgramResult help = RunServer({"/Help"});
    EXPECT_EQ(help.Status(), 1);
    // The whole output is compared, so a line added anywhere in a run of the program breaks this
    // test. Even a plain request for help ends with status 1, after the normal shutdown lines.
    EXPECT_EQ(help.Lines(), (std::vector<std::string>{
                                "argv[0] = [[" + p + "]]",
                                "argv[1] = [[/Help]]",
                                "changing dir to [" + std::filesystem::path(p).parent_path().string() + "]",
                                "coinit",
                                "Usage: " + p + " /RegServer",
                                "       " + p,
                                "       " + p + " { /Help }",
                                "make sure everything is shut down",
                                "tear_down()",
                                "couninit",
                            }));
    EXPECT_EQ(help.err, "") << "usage shows no box";

    // Words are matched exactly, including case and the leading slash. The valid "/RegServer" in
    // second place must not count, since only the first word selects the mode; the missing class
    // key proves that nothing was registered.
    for (const char* word : {"/regserver", "/unregserver", "-embedding", "RegServer", "/RegServer2", "x"}) {
        const ProgramResult usage = RunServer({word, "/RegServer"});
        EXPECT_EQ(usage.Status(), 1) << word;
        EXPECT_TRUE(HasLine(usage.Lines(), "Usage: " + p + " /RegServer")) << word;
        EXPECT_FALSE(HasLine(usage.Lines(), "DONE")) << word;
        EXPECT_FALSE(KeyExists(ClassKey())) << word;
    }
}

TEST_F(ServerProgram, RegistrationWritesTheKeysAndRepeats) {
    const std::string p = ServerPath();
    // The second round registers over the keys of the first and must give the same output and the
    // same values.
    for (int run = 0; run < 2; ++run) {
        const ProgramResult reg = RunServer({"/RegServer"});
        ASSERT_EQ(reg.Status(), 0) << reg.out << reg.err;
        EXPECT_EQ(reg.err, "");
        const std::vector<std::string> expected = {
            "I hope you ran this in Admin mode, otherwise it won't work...",
            "registering typelib from [IFZantrel.tlb]...",
            "-> The operation completed successfully.",
            "registering local server as [" + p + "]",
            "CLSID = [{14104231-BF9E-4005-8BE6-F897E995FC27}]",
            "DONE",
        };
        EXPECT_TRUE(ContainsRun(reg.Lines(), expected)) << reg.out;
        EXPECT_EQ(StringValue(ClassKey(), ""), "ZantrelServer Class Object");
        // The default value is a command line, so the path stands in quotes to survive spaces in
        // folder names. ServerExecutable holds a plain path and has none.
        EXPECT_EQ(StringValue(LocalServerKey(), ""), "\"" + p + "\"");
        EXPECT_EQ(StringValue(LocalServerKey(), "ServerExecutable"), p);
        EXPECT_TRUE(KeyExists(TypeLibKey() + "\\1.0"));
        EXPECT_TRUE(KeyExists(InterfaceKey()));
    }
    // Words after the first are ignored; they show only in the argument trace.
    const ProgramResult extra = RunServer({"/RegServer", "more", "words"});
    EXPECT_EQ(extra.Status(), 0);
    EXPECT_TRUE(ContainsRun(extra.Lines(), {"argv[1] = [[/RegServer]]", "argv[2] = [[more]]", "argv[3] = [[words]]"}));
}

TEST_F(ServerProgram, DeregistrationRemovesTheLocalServerAndTheTypeLibrary) {
    // Every later check needs a registered server, so the test stops here if that fails.
    ASSERT_EQ(RunServer({"/RegServer"}).Status(), 0);
    // A LocalServer32 key with nested subkeys goes bottom-up.
    CreateKey(LocalServerKey() + "\\a\\b\\c");
    // With d beside b and e beside a, the deletion meets several children on one level and not
    // just a single chain.
    CreateKey(LocalServerKey() + "\\a\\d");
    CreateKey(LocalServerKey() + "\\e");

    const ProgramResult unreg = RunServer({"/UnregServer"});
    ASSERT_EQ(unreg.Status(), 0) << unreg.out << unreg.err;
    EXPECT_EQ(unreg.err, "");
    // The 0 after "successfully." is part of the program's text and has to match.
    EXPECT_TRUE(ContainsRun(unreg.Lines(), {"I hope you ran this in Admin mode, otherwise it won't work...",
                                            "unregistering existing typelib {LIBID_IFZantrelLib}...",
                                            "-> The operation completed successfully.0", "unregistering local server",
                                            "CLSID = [{14104231-BF9E-4005-8BE6-F897E995FC27}]", "DONE"}))
        << unreg.out;
    // Only the LocalServer32 branch goes with its nested keys; the class key above it remains.
    EXPECT_FALSE(KeyExists(LocalServerKey()));
    EXPECT_EQ(StringValue(ClassKey(), ""), "ZantrelServer Class Object") << "the class key keeps its name";
    EXPECT_FALSE(KeyExists(TypeLibKey() + "\\1.0")) << "the type library registration is removed";
    EXPECT_FALSE(KeyExists(InterfaceKey()));

    // Again: the type library is no longer registered, so the first step fails.
    const ProgramResult again = RunServer({"/UnregServer"});
    // The failed type library step does not stop the run: it still reaches "DONE", but the exit
    // status is 1 and the failure box is shown. Box texts arrive on standard error as the caption,
    // a colon and the message.
    EXPECT_EQ(again.Status(), 1);
    EXPECT_TRUE(HasLine(again.Lines(), "error: " + zantrel_server::HResultText(E_INVALIDARG))) << again.out;
    EXPECT_TRUE(HasLine(again.Lines(), "DONE"));
    EXPECT_EQ(again.err, "Zantrel compatibility server: Server deregistration failed\n");
}

TEST_F(ServerProgram, DeregistrationWithoutALocalServerKeySucceeds) {
    ASSERT_EQ(RunServer({"/RegServer"}).Status(), 0);
    // Removes the key directly from the test process, which leaves the type library registered.
    // The first step of the deregistration therefore succeeds and only the second finds nothing to
    // delete.
    ASSERT_EQ(RegDeleteKeyA(HKEY_CLASSES_ROOT, LocalServerKey().c_str()), ERROR_SUCCESS);
    const ProgramResult unreg = RunServer({"/UnregServer"});
    // A missing local server key is reported but does not count as a failure, unlike a missing
    // type library registration.
    EXPECT_EQ(unreg.Status(), 0) << unreg.out;
    EXPECT_TRUE(
        ContainsRun(unreg.Lines(), {"CLSID = [{14104231-BF9E-4005-8BE6-F897E995FC27}]", "Key not found.", "DONE"}))
        << unreg.out;
}

TEST_F(ServerProgram, KeyThatCannotBeCreatedIsAFatalError) {
    // The registry keeps each key as a folder; a plain file where the CLSID key would be
    // makes every key below it impossible to create.
    std::filesystem::create_directories(root_ + "/HKEY_CLASSES_ROOT");
    // The parent folder has to exist before this file can be written, and the program must not
    // have run yet, or CLSID could already be a folder.
    WriteFile(root_ + "/HKEY_CLASSES_ROOT/CLSID", "not a key");
    const ProgramResult reg = RunServer({"/RegServer"});
    EXPECT_EQ(reg.Status(), 1);
    // The message arrives twice: once from the box, with its caption in front, and once as a plain
    // line.
    EXPECT_EQ(reg.err,
              "Zantrel compatibility server: Fatal error: could not create registry keys\n"
              "Fatal error: could not create registry keys\n");
    EXPECT_TRUE(HasLine(reg.Lines(), "DONE"));
}

TEST_F(ServerProgram, MissingTypeLibraryFailsRegistration) {
    TempFolder lonely;
    const std::string copy = lonely / "IFZantrel";
    // Only the program is copied, so its new folder has no type library. The program changes to
    // its own folder at the start, which is why the bare name IFZantrel.tlb is looked for there
    // and not beside the original.
    ASSERT_TRUE(CopyFile(ServerPath(), copy));
    const ProgramResult reg = RunServer({"/RegServer"}, copy);
    EXPECT_EQ(reg.Status(), 1);
    const std::string text = zantrel_server::HResultText(TYPE_E_CANTLOADLIBRARY);
    // The same error text is expected twice, first as the result of the type library step and then
    // as the error of the whole run.
    EXPECT_TRUE(ContainsRun(reg.Lines(),
                            {"registering typelib from [IFZantrel.tlb]...", "-> " + text, "error: " + text, "DONE"}))
        << reg.out;
    EXPECT_EQ(reg.err, "Zantrel compatibility server: Server registration failed\n");
    EXPECT_FALSE(KeyExists(ClassKey())) << "the local server is not touched";
}

// A type library beside the server that no longer describes the interface the server was
// built for (an array made a number, a record shrunk) is refused at load: registration fails
// before anything is written, as for a missing library.
TEST_F(ServerProgram, TypeLibraryThatNoLongerMatchesTheServerFailsRegistration) {
    // Each edit leaves a description that agrees with itself. The record goes from 12 bytes with
    // three fields of 4 to 8 bytes with two, so it can be refused only by comparing it with what
    // the server expects.
    const struct {
        const char* from;
        const char* to;
    } edits[] = {{"param in sa(i4) image", "param in i4 image"},
                 {"SpectrumEntry 12 3\nfield Word0 i4\nfield Word1 i4\nfield Word2 i4\n",
                  "SpectrumEntry 8 2\nfield Word0 i4\nfield Word1 i4\n"}};
    for (const auto& e : edits) {
        SCOPED_TRACE(e.to);
        TempFolder lonely;
        const std::string copy = lonely / "IFZantrel";
        ASSERT_TRUE(CopyFile(ServerPath(), copy));
        std::string library = ReadFile(kServerDir + "/IFZantrel.tlb");
        const size_t at = library.find(e.from);
        // Without this check a changed library text would make the edit miss its place, and the
        // test would no longer try what it is meant to try.
        ASSERT_NE(at, std::string::npos);
        // Changes only the first match and writes the result beside the copied program; the
        // library in the server's folder stays as it was.
        WriteFile(lonely / "IFZantrel.tlb", library.replace(at, std::string(e.from).size(), e.to));
        const ProgramResult reg = RunServer({"/RegServer"}, copy);
        EXPECT_EQ(reg.Status(), 1);
        const std::string text = zantrel_server::HResultText(TYPE_E_CANTLOADLIBRARY);
        EXPECT_TRUE(ContainsRun(
            reg.Lines(), {"registering typelib from [IFZantrel.tlb]...", "-> " + text, "error: " + text, "DONE"}))
            << reg.out;
        // All three keys must be absent, which shows that the library is examined before the first
        // registry write.
        EXPECT_FALSE(KeyExists(TypeLibKey()));
        EXPECT_FALSE(KeyExists(InterfaceKey()));
        EXPECT_FALSE(KeyExists(ClassKey()));
    }
}

TEST_F(ServerProgram, ServingWithoutAClientWaits) {
    // No word at all and both spellings of the Embedding word start the server. The spelling
    // counts: "-embedding" in small letters prints the usage instead.
    for (const std::vector<std::string>& words :
         {std::vector<std::string>{}, std::vector<std::string>{"-Embedding"}, std::vector<std::string>{"/Embedding"}}) {
        TempFolder output;
        std::vector<std::string> arguments{ServerPath()};
        arguments.insert(arguments.end(), words.begin(), words.end());
        // Run would wait 20 seconds for an end that does not come, so the process is held here and
        // watched while it works. Each round gets its own endpoint folder below its output folder.
        Process server(ServerPath(), arguments,
                       {{"ZWIN_REGISTRY_ROOT", root_}, {"ZWIN_COM_ENDPOINT_DIR", output / "com"}}, output.Path());
        // The newline in the text makes sure that the whole line has been written before the
        // output is compared.
        ASSERT_TRUE(server.WaitForOutput("... wait for signal\n", std::chrono::seconds(10)))
            << server.Output() << server.Errors();
        EXPECT_TRUE(ContainsRun(WithoutClassObjectReferences(server.OutputLines()),
                                {"coinit", "start_up()", "creating class object", "coregister",
                                 "registered class object", "... wait for signal"}))
            << server.Output();
        // The wait line alone would also be left behind by a server that ended right after it.
        EXPECT_TRUE(server.Running());
        server.Kill();
    }
}

TEST_F(ServerProgram, ClassObjectThatCannotBeRegisteredEndsWithAnAssertionReport) {
    // A plain file where the COM layer's endpoint folder should be: the class object
    // cannot be registered.
    const std::string endpoints = registryDir_ / "endpoints";
    WriteFile(endpoints, "not a folder");
    const ProgramResult serve = server_test::Run(ServerPath(), {"-Embedding"},
                                                 {{"ZWIN_REGISTRY_ROOT", root_}, {"ZWIN_COM_ENDPOINT_DIR", endpoints}});
    // The failed assertion aborts the program, and Wait reports a signal as 128 plus its number;
    // SIGABRT is 6 on Linux, which gives 134.
    EXPECT_EQ(serve.Status(), 128 + SIGABRT) << serve.out << serve.err;
    // The text stops before the line number, so edits to COMServer.cpp do not break the test.
    EXPECT_NE(serve.err.find("Assertion failed: SUCCEEDED(hr), file COMServer.cpp, line "), std::string::npos)
        << serve.err;
    // Also in a message box: nobody sees the standard error of a program that COM started.
    EXPECT_NE(
        serve.err.find("Zantrel compatibility server: Assertion failed: SUCCEEDED(hr), file COMServer.cpp, line "),
        std::string::npos)
        << serve.err;
    const auto lines = WithoutClassObjectReferences(serve.Lines());
    ASSERT_FALSE(lines.empty());
    // The abort comes straight after the registration attempt, so neither "registered class
    // object" nor the shutdown lines follow.
    EXPECT_EQ(lines.back(), "coregister") << serve.out;
    EXPECT_FALSE(HasLine(lines, "DONE"));
}

}  // namespace
