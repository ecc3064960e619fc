// Running the real IFZantrel executable from a test: arguments as an argument vector (no
// shell), the environment with a few overrides, standard output and error into files.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

namespace server_test {

// A folder below the system's temporary folder, removed with everything in it.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& text);
void CopyFile(const std::string& from, const std::string& to);
std::vector<std::string> SplitLines(const std::string& text);

class Process {
public:
    // Starts `program` with `arguments` (argument 0 is the program), its working folder
    // `workingDir`, output into files of `outputDir`.
    Process(const std::string& program, const std::vector<std::string>& arguments,
            const std::map<std::string, std::string>& environment, const std::string& outputDir,
            const std::string& workingDir = "/");
    ~Process();
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    // The exit code, or -1 when the process did not end in time (it is then still running),
    // or 128 + signal when it was killed by one.
    int Wait(std::chrono::milliseconds timeout);
    bool Running();
    void Kill();
    // Waits until standard output holds `text`, or the time is up, or the process ended.
    bool WaitForOutput(const std::string& text, std::chrono::milliseconds timeout);

    std::string Output() const { return ReadFile(out_); }
    std::string Errors() const { return ReadFile(err_); }
    std::vector<std::string> OutputLines() const { return SplitLines(Output()); }
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
    int status_ = -1;
    bool ended_ = false;
    std::string out_;
    std::string err_;
};

struct RunResult {
    int exitCode;
    std::string out;
    std::string err;
    std::vector<std::string> lines;
};

// Runs the program to its end (at most a few seconds).
RunResult Run(const std::string& program, const std::vector<std::string>& words,
              const std::map<std::string, std::string>& environment);

}  // namespace server_test
