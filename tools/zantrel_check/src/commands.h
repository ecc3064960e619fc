// The commands of zantrel_check.  Each takes its own arguments (after the command's name)
// and returns the exit code: 0 every check passed, 1 a problem, 2 a usage error.
#pragma once

#include <string>
#include <vector>

namespace zcheck {

struct Options {
    bool json = false;
    std::vector<std::string> arguments;  // everything after the command but --json
};

struct Command {
    const char* name;
    const char* synopsis;
    int (*run)(const Options& options);
};

// The commands this build has (the 32-bit build has only the engine's, since the camera SDK
// and the SDK library are 64-bit), and a note on where the others are.
const std::vector<Command>& Commands();
const char* MissingCommandsNote();

int RunInstall(const Options& options);
int RunCamera(const Options& options);
int RunEngine(const Options& options);

}  // namespace zcheck
