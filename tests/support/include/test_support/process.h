// Running programs from a test as a user would: their own process, an argument vector (no
// shell), the test's environment with additions, scripted standard input.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace test_support {

// Variables that replace or add to the test's own environment, in this order.
using Environment = std::vector<std::pair<std::string, std::string>>;

struct ProgramRun {
    std::string path;
    std::vector<std::string> arguments;  // after the program's name
    Environment environment;
    std::string input;   // standard input, then its end
    std::string folder;  // working folder; "" for this process's own
    int timeout_ms = 20000;
    bool merge_output = false;  // standard error into `out`, in the order written
};

struct ProgramResult {
    std::string out;
    std::string err;         // empty with merge_output; why it did not start when it did not
    int exit_code = -1;      // when it exited
    int signal = 0;          // when a signal ended it
    bool timed_out = false;  // it outlived its time and was killed

    // The exit code, 128 + the signal when one ended it, -1 when it did not start or end.
    int Status() const { return timed_out ? -1 : signal != 0 ? 128 + signal : exit_code; }
    std::vector<std::string> Lines() const;
};

// Runs the program to its end; one that outlives its time is killed.
ProgramResult RunProgram(const ProgramRun& run);
// Runs all at once (each may pause before it ends); results in the same order.
std::vector<ProgramResult> RunPrograms(const std::vector<ProgramRun>& runs);

// Standard output of a shell command line and its exit status (-1 when it did not exit).
// Only for command lines the test writes itself.
std::string CommandOutput(const std::string& command, int* status = nullptr);

// Sends `signal` to `pid` only when it is a process of this user that runs `program` (its
// executable's path), and never to this process: a pid that a failed call left at 0 or that
// a peer reported must not reach kill(), where 0 and -1 mean whole groups.  False when it
// was not sent.
bool SignalProgram(pid_t pid, const std::string& program, int signal);

// The unprivileged user (nobody) whose steps show what another user of the machine can do.
constexpr uid_t kOtherUser = 65534;

// Runs `step` in a child process (a fork of this one) as kOtherUser, which needs root;
// true when the child became that user and the step returned true.
bool AsOtherUser(const std::function<bool()>& step);

// A program that runs beside the test, its standard output and error on one pipe read line
// by line, and its standard input a pipe when with_input is set (else /dev/null).
class Child {
public:
    Child(const std::string& program, const std::vector<std::string>& arguments, bool with_input = false,
          const Environment& environment = {});
    ~Child();  // kills the child if it still runs
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    pid_t Pid() const { return pid_; }
    // The next line of output without its line feed; false at its end or after timeout_ms.
    bool ReadLine(std::string* line, int timeout_ms);
    // Writes one line (a line feed is added) to its standard input.
    bool Send(const std::string& line);
    // Closes its standard input.
    void EndInput();
    void Kill();

private:
    pid_t pid_ = -1;
    int output_ = -1;
    int input_ = -1;
    std::string pending_;
};

// A program that runs beside the test with its standard output and error in files of
// `output_folder`, so that they can be read while it runs and after it ended; standard
// input is /dev/null.
class Process {
public:
    // `arguments` starts with argument 0.
    Process(const std::string& program, const std::vector<std::string>& arguments, const Environment& environment,
            const std::string& output_folder, const std::string& working_folder = "/");
    ~Process();  // kills the process if it still runs
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    // The exit code, or -1 when the process did not end in time (it then still runs), or
    // 128 + signal when a signal ended it.
    int Wait(std::chrono::milliseconds timeout);
    bool Running();
    void Kill();
    // Waits until standard output holds `text`, or the time is up, or the process ended.
    bool WaitForOutput(const std::string& text, std::chrono::milliseconds timeout);

    std::string Output() const;
    std::string Errors() const;
    std::vector<std::string> OutputLines() const;
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
    int status_ = -1;
    bool ended_ = false;
    std::string out_;
    std::string err_;
};

}  // namespace test_support
