/*
 * Starts child programs for the tests and gathers what they print, either in one call that feeds
 * and drains pipes until a timeout, or through an object that talks to the child line by line, or
 * one that sends its streams to files read back while it runs. These paths describe the child's
 * streams in a Streams and start it through Spawn. Where pipes are used, the parent closes its
 * copies of the child's ends straight after the start, because a reader sees the end of a pipe
 * only once its last writer is gone.
 */
#include "test_support/process.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <thread>

#include "test_support/files.h"

extern char** environ;

namespace test_support {
namespace {

using Clock = std::chrono::steady_clock;

// Clamped at zero because poll takes a negative timeout as "wait for ever". Part milliseconds are
// cut off, so 0.4 ms left already reads as 0.
int MillisecondsLeft(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

// environ with the variables of `extra` replacing or adding to it.
std::vector<std::string> EnvironmentWith(const Environment& extra) {
    std::vector<std::string> result;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string text = *entry;
        // Only the first '=' divides name from value, so "A=b=c" has the name "A".
        const std::string name = text.substr(0, text.find('='));
        bool replaced = false;
        for (const auto& variable : extra) replaced = replaced || variable.first == name;
        if (!replaced) result.push_back(text);
    }
    for (const auto& [name, value] : extra) result.push_back(name + "=" + value);
    return result;
}

// The pointers lead into `words`, which must stay alive and unchanged while they are in use. The
// closing null ends the list for posix_spawn.
std::vector<char*> Pointers(std::vector<std::string>& words) {
    std::vector<char*> pointers;
    for (std::string& w : words) pointers.push_back(w.data());
    pointers.push_back(nullptr);
    return pointers;
}

// Setting the descriptor to -1 makes a second call harmless, so callers can close on every path
// without tracking what is still open.
void CloseFd(int& fd) {
    if (fd >= 0) close(fd);
    fd = -1;
}

// Where a child's standard streams go: a descriptor of ours, or a file opened in the child.
struct Streams {
    int input = -1;  // -1: /dev/null
    int output = -1;
    int error = -1;
    std::string output_file;  // used when output is -1
    std::string error_file;   // used when error is -1
};

// Starts `program` with `arguments` (argument 0 included) in `folder`; the pid, or -1 with
// the reason in *why.
pid_t Spawn(const std::string& program, std::vector<std::string> arguments, const Environment& environment,
            const Streams& streams, const std::string& folder, std::string* why) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The duplicate made by dup2 does not inherit close-on-exec, so the child keeps its standard
    // streams while the O_CLOEXEC originals vanish at exec.
    if (streams.input >= 0) {
        posix_spawn_file_actions_adddup2(&actions, streams.input, STDIN_FILENO);
    } else {
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    }
    const auto place = [&](int fd, const std::string& file, int target) {
        if (fd >= 0) {
            posix_spawn_file_actions_adddup2(&actions, fd, target);
        } else {
            posix_spawn_file_actions_addopen(&actions, target, file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        }
    };
    place(streams.output, streams.output_file, STDOUT_FILENO);
    place(streams.error, streams.error_file, STDERR_FILENO);
    // The actions run in the order added: output files are opened before the folder changes, so
    // their relative names count from the parent's folder, while a relative program path is
    // resolved in the new one.
    if (!folder.empty()) posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
    std::vector<std::string> environment_words = EnvironmentWith(environment);
    std::vector<char*> argv = Pointers(arguments);
    std::vector<char*> envp = Pointers(environment_words);
    pid_t pid = -1;
    // posix_spawn returns the error number itself, so the reason comes from `failed` and not from
    // errno. It does not search PATH.
    const int failed = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (failed != 0) {
        if (why != nullptr) *why = "cannot start " + program + ": " + std::strerror(failed);
        return -1;
    }
    return pid;
}

std::vector<std::string> WithProgram(const std::string& program, const std::vector<std::string>& arguments) {
    std::vector<std::string> words{program};
    words.insert(words.end(), arguments.begin(), arguments.end());
    return words;
}

}  // namespace

std::vector<std::string> ProgramResult::Lines() const { return SplitLines(out); }

ProgramResult RunProgram(const ProgramRun& run) {
    ProgramResult result;
    // A child that ends before reading all its input must not end the test with SIGPIPE.
    signal(SIGPIPE, SIG_IGN);

    // Starting from -1 lets the failure path close all six, whichever pipes were opened.
    int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1};
    // O_CLOEXEC matters when RunPrograms starts children from several threads: one that inherited
    // another's write end would hold that pipe open. With merged output the err pair stays at -1.
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || (!run.merge_output && pipe2(err, O_CLOEXEC) != 0)) {
        for (int* fds : {in, out, err}) {
            CloseFd(fds[0]);
            CloseFd(fds[1]);
        }
        result.err = "pipe failed";
        return result;
    }
    Streams streams;
    streams.input = in[0];
    streams.output = out[1];
    streams.error = run.merge_output ? out[1] : err[1];
    const pid_t pid =
        Spawn(run.path, WithProgram(run.path, run.arguments), run.environment, streams, run.folder, &result.err);
    CloseFd(in[0]);
    CloseFd(out[1]);
    CloseFd(err[1]);
    int input_fd = in[1];
    int output_fd = out[0];
    int error_fd = err[0];
    if (pid < 0) {
        CloseFd(input_fd);
        CloseFd(output_fd);
        CloseFd(error_fd);
        return result;
    }

    // A blocking write could wait on a child that is itself stuck writing output nobody reads.
    // Non-blocking, the write takes what fits and the loop returns to draining.
    fcntl(input_fd, F_SETFL, O_NONBLOCK);
    size_t written = 0;
    // With nothing to send, the child sees the end of its input at once.
    if (run.input.empty()) CloseFd(input_fd);
    const auto deadline = Clock::now() + std::chrono::milliseconds(run.timeout_ms);
    while (output_fd >= 0 || error_fd >= 0) {
        const int left = MillisecondsLeft(deadline);
        if (left <= 0) {
            // The killed child is still reaped by the waitpid below, and the output read so far is
            // kept.
            kill(pid, SIGKILL);
            result.timed_out = true;
            break;
        }
        // poll skips negative descriptors and leaves their revents at 0, so closed streams can
        // keep their places in the array.
        pollfd fds[3] = {{output_fd, POLLIN, 0}, {error_fd, POLLIN, 0}, {input_fd, POLLOUT, 0}};
        if (poll(fds, 3, left) < 0 && errno != EINTR) break;
        char buffer[4096];
        for (int i = 0; i < 2; ++i) {
            // Any event counts, not only POLLIN: a hang-up without data must reach read, whose 0
            // closes the stream and lets the loop end. After an interrupted poll revents is still
            // 0 from the initialiser.
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                (i == 0 ? result.out : result.err).append(buffer, static_cast<size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                CloseFd(i == 0 ? output_fd : error_fd);
            }
        }
        if (input_fd >= 0 && fds[2].revents != 0) {
            // Continues where the last write stopped: if 65536 of 100000 bytes went in, the next
            // call offers the remaining 34464. Closing after the last byte gives the child its end
            // of input.
            const ssize_t n = write(input_fd, run.input.data() + written, run.input.size() - written);
            if (n > 0) written += static_cast<size_t>(n);
            if (n < 0 || written == run.input.size()) CloseFd(input_fd);
        }
    }
    CloseFd(input_fd);
    CloseFd(output_fd);
    CloseFd(error_fd);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // An exit and a death by signal exclude each other, so at most one of these fields is set.
    if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
    return result;
}

// Runs all programs at once, a thread for each. Results are fetched in the order of `runs`,
// whichever ends first, and fetching them all keeps the captured references valid.
std::vector<ProgramResult> RunPrograms(const std::vector<ProgramRun>& runs) {
    std::vector<std::future<ProgramResult>> pending;
    for (const ProgramRun& run : runs) {
        pending.push_back(std::async(std::launch::async, [&run] { return RunProgram(run); }));
    }
    std::vector<ProgramResult> results;
    for (auto& p : pending) results.push_back(p.get());
    return results;
}

// The command goes through the shell and only its standard output is captured. *status is the exit
// code, or -1 when the pipe could not be opened or the shell did not exit normally.
std::string CommandOutput(const std::string& command, int* status) {
    std::string output;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
        if (status != nullptr) *status = -1;
        return output;
    }
    char buffer[4096];
    size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
    const int result = pclose(pipe);
    if (status != nullptr) *status = WIFEXITED(result) ? WEXITSTATUS(result) : -1;
    return output;
}

// Signals the process only if it belongs to the effective user and runs the file `program`, since
// a remembered pid may have passed to another process. Values below 1 are refused because kill
// would address groups of processes.
bool SignalProgram(pid_t pid, const std::string& program, int signal) {
    if (pid <= 1 || pid == getpid()) return false;
    const std::string proc = "/proc/" + std::to_string(pid);
    struct stat st;
    if (stat(proc.c_str(), &st) != 0 || st.st_uid != geteuid()) return false;
    char exe[4096];
    // readlink adds no terminating null, so the length has to come from `n`.
    const ssize_t n = readlink((proc + "/exe").c_str(), exe, sizeof exe - 1);
    // The link in /proc names the resolved file, so symbolic links in `program` must be resolved
    // before comparing.
    char* expected = realpath(program.c_str(), nullptr);
    const bool same = n > 0 && expected != nullptr && std::string(exe, static_cast<size_t>(n)) == expected;
    std::free(expected);
    return same && kill(pid, signal) == 0;
}

// The rights are dropped in a forked child, so this process keeps its own. Groups go first and the
// user last, as after setuid the others would be refused. Only the step's true or false comes
// back, through the exit code; what it changes in memory is lost.
bool AsOtherUser(const std::function<bool()>& step) {
    const pid_t child = fork();
    if (child == 0) {
        // Root's supplementary groups go too: the step has none of this process's rights.
        if (setgroups(0, nullptr) != 0 || setgid(kOtherUser) != 0 || setuid(kOtherUser) != 0) _exit(10);
        // _exit skips the exit handlers and buffered output copied from the parent, which would
        // otherwise run or appear twice.
        _exit(step() ? 0 : 11);
    }
    int status = 0;
    if (child < 0) return false;
    while (waitpid(child, &status, 0) < 0) {
        if (errno != EINTR) return false;
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

Child::Child(const std::string& program, const std::vector<std::string>& arguments, bool with_input,
             const Environment& environment) {
    // A child that ended must fail a Send, not end this process.
    if (with_input) signal(SIGPIPE, SIG_IGN);
    int out[2] = {-1, -1}, in[2] = {-1, -1};
    if (pipe2(out, O_CLOEXEC) != 0) return;
    if (with_input && pipe2(in, O_CLOEXEC) != 0) {
        CloseFd(out[0]);
        CloseFd(out[1]);
        return;
    }
    Streams streams;
    streams.input = in[0];
    streams.output = out[1];
    // Both streams share one pipe, so ReadLine returns error lines among the output lines.
    streams.error = out[1];
    pid_ = Spawn(program, WithProgram(program, arguments), environment, streams, std::string(), nullptr);
    CloseFd(out[1]);
    CloseFd(in[0]);
    if (pid_ < 0) {
        CloseFd(out[0]);
        CloseFd(in[1]);
        return;
    }
    output_ = out[0];
    input_ = in[1];
}

Child::~Child() {
    EndInput();
    Kill();
    CloseFd(output_);
}

bool Child::Send(const std::string& line) {
    if (input_ < 0) return false;
    const std::string whole = line + "\n";
    return write(input_, whole.data(), whole.size()) == static_cast<ssize_t>(whole.size());
}

void Child::EndInput() { CloseFd(input_); }

// Waiting after the kill leaves no zombie, and clearing pid_ keeps a second call from signalling a
// reused pid.
void Child::Kill() {
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
}

// pending_ keeps what was read beyond the returned line. After reading "a\nb\nc", two calls give
// "a" and "b", and "c" waits for its newline. A timeout loses nothing, and buffered lines are
// returned before the deadline is looked at.
bool Child::ReadLine(std::string* line, int timeout_ms) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        const size_t end = pending_.find('\n');
        if (end != std::string::npos) {
            *line = pending_.substr(0, end);
            pending_.erase(0, end + 1);
            return true;
        }
        if (output_ < 0) return false;
        pollfd fd{output_, POLLIN, 0};
        if (poll(&fd, 1, MillisecondsLeft(deadline)) <= 0) return false;
        char buffer[1024];
        const ssize_t n = read(output_, buffer, sizeof buffer);
        if (n <= 0) return false;
        pending_.append(buffer, static_cast<size_t>(n));
    }
}

Process::Process(const std::string& program, const std::vector<std::string>& arguments, const Environment& environment,
                 const std::string& output_folder, const std::string& working_folder) {
    // Shared by all objects, so that several in one folder get separate files: stdout.0, then
    // stdout.1.
    static std::atomic<int> outputs{0};
    const int n = outputs++;
    out_ = output_folder + "/stdout." + std::to_string(n);
    err_ = output_folder + "/stderr." + std::to_string(n);
    Streams streams;
    streams.output_file = out_;
    streams.error_file = err_;
    // The files exist from the start, so that the output reads "" rather than fails.
    WriteFile(out_, std::string());
    WriteFile(err_, std::string());
    // The arguments go on unchanged, so here the caller supplies argument 0.
    pid_ = Spawn(program, arguments, environment, streams, working_folder, nullptr);
}

Process::~Process() { Kill(); }

// Returns -1 on a timeout. A child can be reaped only once, so its status is kept for later calls.
// Death by signal gives 128 plus its number, so SIGKILL (9) gives 137.
int Process::Wait(std::chrono::milliseconds timeout) {
    if (pid_ <= 0) return -1;
    const auto deadline = Clock::now() + timeout;
    while (!ended_) {
        int status = 0;
        const pid_t r = waitpid(pid_, &status, WNOHANG);
        if (r == pid_) {
            ended_ = true;
            status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            break;
        }
        // Checked after waitpid, so a zero timeout still looks once.
        if (Clock::now() >= deadline) return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return status_;
}

bool Process::Running() { return Wait(std::chrono::milliseconds(0)) == -1; }

void Process::Kill() {
    // Once reaped, the pid may belong to another process and must not be signalled.
    if (pid_ > 0 && !ended_) {
        kill(pid_, SIGKILL);
        Wait(std::chrono::seconds(5));
    }
}

bool Process::WaitForOutput(const std::string& text, std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        if (Output().find(text) != std::string::npos) return true;
        // Reads once more after the end, as the text may have been written between the first look
        // and the exit.
        if (!Running() || Clock::now() >= deadline) return Output().find(text) != std::string::npos;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

std::string Process::Output() const { return ReadFile(out_); }
std::string Process::Errors() const { return ReadFile(err_); }
std::vector<std::string> Process::OutputLines() const { return SplitLines(Output()); }

}  // namespace test_support
