// The server's main routine: reads the mode from the command line, runs it and turns the
// outcome into the process exit code.
#pragma once

#include <string>
#include <vector>

namespace zantrel_server {

// The command line (without the program name) cut into words at white space; quotes mean
// nothing.
std::vector<std::string> SplitCommandLine(const char* commandLine);

// Runs the mode that the arguments name: element 0 is the executable's full path, the
// rest the command-line words.  Returns the exit code: 0 for success, 1 for failure or
// usage.
int ServerMain(const std::vector<std::string>& arguments);

// The whole process: fetches the executable's path, splits the command line and runs the
// main routine.  A failure to fetch the path ends the process abnormally.
int ProcessMain(const char* commandLine);

}  // namespace zantrel_server
