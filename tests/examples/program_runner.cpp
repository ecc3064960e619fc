/*
 * Starts a program with its three standard streams on pipes, feeds it the scripted input while
 * collecting both outputs, and reports how it ended. One poll loop serves the three pipes, so
 * neither side can block the other when a pipe is full. Several programs run on one thread each,
 * and their results are gathered in the order of the requests. Shell command lines take a simpler
 * way through popen, without input or time limit.
 */
#include "program_runner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <future>
#include <map>

extern char** environ;

namespace program_runner {
namespace {

// Goes through a map so that an addition replaces an inherited variable of the same name instead
// of standing beside it. Entries are split at the first '=', so values may contain more of them.
std::vector<std::string> Environment(const ProgramRun& run) {
    std::map<std::string, std::string> variables;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry = *e;
        const size_t equals = entry.find('=');
        if (equals != std::string::npos) variables[entry.substr(0, equals)] = entry.substr(equals + 1);
    }
    for (const auto& [name, value] : run.environment) variables[name] = value;
    std::vector<std::string> list;
    for (const auto& [name, value] : variables) list.push_back(name + "=" + value);
    return list;
}

// Setting -1 makes a second call harmless and also takes the pipe out of the poll loop, since poll
// skips negative descriptors.
void CloseFd(int& fd) {
    if (fd >= 0) close(fd);
    fd = -1;
}

}  // namespace

ProgramResult RunProgram(const ProgramRun& run) {
    ProgramResult result;
    // A child that ends before reading all its input must not end the test with SIGPIPE.
    signal(SIGPIPE, SIG_IGN);

    int in[2], out[2], err[2];
    // Close-on-exec is set at creation because other threads may be spawning programs at the same
    // time. A child that inherited the write end of another's input pipe would keep that program
    // from seeing its end of input. The dup2 copies stay open in the child.
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
        result.err = "pipe failed";
        return result;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);

    const std::vector<std::string> environment = Environment(run);
    std::vector<char*> envp;
    // These pointers lead into the strings of `environment`, which must live unchanged until the
    // spawn.
    for (const std::string& e : environment) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    std::vector<char*> argv{const_cast<char*>(run.path.c_str())};
    for (const std::string& argument : run.arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);

    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, run.path.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // The child's ends have to be closed here, or reading the outputs would never reach their end.
    close(in[0]);
    close(out[1]);
    close(err[1]);
    if (spawned != 0) {
        close(in[1]);
        close(out[0]);
        close(err[0]);
        result.err = std::string("cannot start ") + run.path + ": " + std::strerror(spawned);
        return result;
    }

    int input_fd = in[1];
    int output_fd = out[0];
    int error_fd = err[0];
    // Without this, a long input could block the write while the child itself waits for its output
    // to be read.
    fcntl(input_fd, F_SETFL, O_NONBLOCK);
    size_t written = 0;
    if (run.input.empty()) CloseFd(input_fd);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(run.timeout_ms);
    while (output_fd >= 0 || error_fd >= 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0) {
            // The result then normally shows SIGKILL as signal and keeps -1 as exit code.
            kill(pid, SIGKILL);
            result.timed_out = true;
            break;
        }
        pollfd fds[3] = {{output_fd, POLLIN, 0}, {error_fd, POLLIN, 0}, {input_fd, POLLOUT, 0}};
        if (poll(fds, 3, static_cast<int>(left)) < 0 && errno != EINTR) break;
        char buffer[4096];
        for (int i = 0; i < 2; ++i) {
            // A hang-up without data counts too: the read then returns 0 and the pipe is closed.
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                (i == 0 ? result.out : result.err).append(buffer, static_cast<size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                CloseFd(i == 0 ? output_fd : error_fd);
            }
        }
        if (input_fd >= 0 && fds[2].revents != 0) {
            const ssize_t n = write(input_fd, run.input.data() + written, run.input.size() - written);
            if (n > 0) written += static_cast<size_t>(n);
            // Closing after the last byte gives the child its end of input. A failed write, as
            // when the child has closed its side, drops the rest.
            if (n < 0 || written == run.input.size()) CloseFd(input_fd);
        }
    }
    CloseFd(input_fd);
    CloseFd(output_fd);
    CloseFd(error_fd);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
    return result;
}

std::vector<ProgramResult> RunPrograms(const std::vector<ProgramRun>& runs) {
    std::vector<std::future<ProgramResult>> pending;
    for (const ProgramRun& run : runs) {
        // Without launch::async the library could put the calls off and run them one by one inside
        // get().
        pending.push_back(std::async(std::launch::async, [&run] { return RunProgram(run); }));
    }
    std::vector<ProgramResult> results;
    for (auto& p : pending) results.push_back(p.get());
    return results;
}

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

}  // namespace program_runner
