// Runs a program as a user would: its own process, given arguments and environment
// additions, scripted standard input; collects standard output, standard error and how it
// ended.  A program that outlives its time is killed.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace program_runner {

struct ProgramRun {
    std::string path;
    std::vector<std::string> arguments;                            // after the program's name
    std::vector<std::pair<std::string, std::string>> environment;  // added to the test's own
    std::string input;                                             // then end of input
    int timeout_ms = 20000;
};

struct ProgramResult {
    std::string out;
    std::string err;
    int exit_code = -1;  // when it exited
    int signal = 0;      // when a signal ended it
    bool timed_out = false;
};

ProgramResult RunProgram(const ProgramRun& run);

// Runs all at once (each program may pause before it ends); results in the same order.
std::vector<ProgramResult> RunPrograms(const std::vector<ProgramRun>& runs);

// Standard output of a shell command line, and its exit status (-1 when it did not exit).
std::string CommandOutput(const std::string& command, int* status = nullptr);

}  // namespace program_runner
