/*
 * Turns a command line into one server operation and an exit code. ProcessMain puts the
 * executable's path in front of the split words and hands the list to ServerMain, which builds the
 * COM objects, picks a mode from the second element and calls the matching COMServer method. A
 * nonzero result or a thrown FatalText from that method ends in one message box; a usage request
 * only writes trace lines.
 */
#include "ServerMain.h"

#include <iostream>
#include <memory>

#include "COMFramework.h"
#include "COMServer.h"
#include "IFZantrel.h"
#include "Registry.h"
#include "Trace.h"
#include "ZantrelServer.h"

namespace zantrel_server {

namespace {

constexpr const char kCaption[] = "Zantrel compatibility server";

bool IsWhiteSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

enum class Mode { Serve, Register, Unregister, Usage };

// Looks only at the first word after the path; later words are ignored. The comparison is exact
// and case-sensitive, so "/regserver" gives Usage, while no word at all means Serve.
Mode ModeOf(const std::vector<std::string>& arguments) {
    if (arguments.size() < 2) return Mode::Serve;
    const std::string& word = arguments[1];
    if (word == "/RegServer") return Mode::Register;
    if (word == "/UnregServer") return Mode::Unregister;
    if (word == "-Embedding" || word == "/Embedding") return Mode::Serve;
    return Mode::Usage;
}

}  // namespace

std::vector<std::string> SplitCommandLine(const char* commandLine) {
    std::vector<std::string> words;
    if (commandLine == nullptr) return words;
    const char* p = commandLine;
    for (;;) {
        while (*p != '\0' && IsWhiteSpace(*p)) ++p;
        // White space at the end leads here instead of yielding an empty word: " /RegServer  x "
        // gives "/RegServer" and "x".
        if (*p == '\0') break;
        const char* start = p;
        while (*p != '\0' && !IsWhiteSpace(*p)) ++p;
        words.emplace_back(start, p);
    }
    return words;
}

int ServerMain(const std::vector<std::string>& arguments) {
    for (std::size_t i = 0; i < arguments.size(); ++i) Trace("argv[", i, "] = [[", arguments[i], "]]");

    // Destroyed in reverse order: the server, the type library description, then the class
    // record with its class object and factory.
    auto classRecord = std::make_unique<COMClassRecord<COMCls_ZantrelServer, CZantrelServer>>(
        "ZantrelServer Class Object", &CLSID_COMCls_ZantrelServer);
    auto typeLib = std::make_unique<COMTypeLib>(OLESTR("IFZantrel.tlb"), &LIBID_IFZantrelLib);
    auto server = std::make_unique<COMServer>(typeLib.get(), classRecord.get());

    int result = 0;
    // Names the running mode for the failure box below; null means that no box is due.
    const char* operation = nullptr;
    try {
        const Mode mode = ModeOf(arguments);
        // ModeOf gives Usage only for two or more elements, so arguments[0] exists here.
        if (mode == Mode::Usage) {
            const std::string& path = arguments[0];
            Trace("Usage: ", path, " /RegServer");
            Trace("       ", path);
            Trace("       ", path, " { /Help }");
            return 1;
        }
        if (mode == Mode::Register) {
            operation = "Server registration";
            result = server->RegisterServer();
        } else if (mode == Mode::Unregister) {
            operation = "Server deregistration";
            result = server->UnregisterServer();
        } else {
            operation = "Server execution";
            result = server->Run();
        }
    } catch (const FatalText& failure) {
        const std::string message = std::string("Fatal error: ") + failure.what();
        MessageBoxA(nullptr, message.c_str(), kCaption, MB_OK | MB_ICONERROR);
        std::cerr << message << std::endl;
        result = 1;
        // The operation threw before it could report: no second box.
        operation = nullptr;
    }

    if (result != 0 && operation != nullptr) {
        const std::string message = std::string(operation) + " failed";
        MessageBoxA(nullptr, message.c_str(), kCaption, MB_OK | MB_ICONERROR);
    }
    Trace("DONE");
    Sleep(0);
    return result;
}

int ProcessMain(const char* commandLine) {
    std::vector<std::string> arguments;
    // The path must come first, so that the first command-line word lands at index 1, where ModeOf
    // reads it.
    arguments.push_back(ModulePath());
    for (std::string& word : SplitCommandLine(commandLine)) arguments.push_back(std::move(word));
    return ServerMain(arguments);
}

}  // namespace zantrel_server
