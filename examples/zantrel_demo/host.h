// What the demo needs of the operating system beyond the SDK: running the compatibility
// server once to register it, and setting an environment variable for this process.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

namespace demo {

// Runs program with arguments (no shell), waits for it and returns its exit code; -1 when it
// could not be started or did not exit normally.  Its output goes to this process's output.
int RunProgram(const std::string& program, const std::vector<std::string>& arguments);

// Sets an environment variable of this process, replacing an existing value.
bool SetEnvironment(const std::string& name, const std::string& value);

// Creates a folder and its missing parents.  True when it exists afterwards.
bool MakeFolders(const std::string& path);

// The absolute form of a path (relative paths are taken from the current folder).
std::string AbsolutePath(const std::string& path);

bool FileExists(const std::string& path);

}  // namespace demo
