/*
 * Starts a program as a child process with redirected output and lets a test wait for it, watch it
 * or kill it. The constructor forks and sends the child's standard output and error into numbered
 * files, which are read back by path at any time, even while the child still runs. Wait is the
 * only place that collects the exit status; Running, Kill and WaitForOutput go through it, and the
 * result is kept because a child can be collected only once. Run combines these steps for a
 * program that ends by itself.
 */
#include "process_support.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace server_test {

namespace {

// Numbers the output files, so several processes can share one output folder.
std::atomic<int> g_outputs{0};

}  // namespace

TempDir::TempDir() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/zantrel-server-XXXXXX";
    // mkdtemp writes the final name over the X characters, so it needs a writable, null-terminated
    // copy. If it fails, path_ stays empty and the destructor removes nothing.
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (mkdtemp(buffer.data()) != nullptr) path_ = buffer.data();
}

TempDir::~TempDir() {
    // The overload with an error code does not throw on a failed removal, which matters in a
    // destructor.
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
}

std::string ReadFile(const std::string& path) {
    // A file that cannot be opened gives an empty string, not an error.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void WriteFile(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

void CopyFile(const std::string& from, const std::string& to) {
    std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing);
    std::filesystem::permissions(to, std::filesystem::status(from).permissions());
}

std::vector<std::string> SplitLines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    // A final newline adds no empty line: "a\n\nb\n" gives "a", "" and "b".
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

Process::Process(const std::string& program, const std::vector<std::string>& arguments,
                 const std::map<std::string, std::string>& environment, const std::string& outputDir,
                 const std::string& workingDir) {
    const int n = g_outputs++;
    out_ = outputDir + "/stdout." + std::to_string(n);
    err_ = outputDir + "/stderr." + std::to_string(n);

    // Everything the child needs is prepared before fork: the child only calls
    // async-signal-safe functions.
    std::map<std::string, std::string> merged;
    for (char** e = environ; *e != nullptr; ++e) {
        // Splits at the first equals sign, so "A=b=c" gives the name A and the value "b=c".
        const char* eq = std::strchr(*e, '=');
        if (eq != nullptr) merged[std::string(*e, static_cast<std::size_t>(eq - *e))] = eq + 1;
    }
    for (const auto& [name, value] : environment) merged[name] = value;
    std::vector<std::string> envText;
    for (const auto& [name, value] : merged) envText.push_back(name + "=" + value);
    // The pointers refer to the strings in envText, so that vector must be complete first; growing
    // it later could move them.
    std::vector<char*> envp;
    for (std::string& e : envText) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> argText = arguments;
    std::vector<char*> argv;
    for (std::string& a : argText) argv.push_back(a.data());
    argv.push_back(nullptr);

    // The close-on-exec flag drops these descriptors in the new program, while the copies made by
    // dup2 do not inherit it and stay open.
    const int out = open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const int err = open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const int in = open("/dev/null", O_RDONLY | O_CLOEXEC);
    pid_ = fork();
    if (pid_ == 0) {
        dup2(in, 0);
        dup2(out, 1);
        dup2(err, 2);
        // _exit leaves without running the parent's exit handlers or flushing its copied buffers.
        // Code 126 means the working folder failed, 127 that the program could not be started.
        if (chdir(workingDir.c_str()) != 0) _exit(126);
        execve(program.c_str(), argv.data(), envp.data());
        _exit(127);
    }
    close(out);
    close(err);
    close(in);
}

Process::~Process() {
    if (pid_ > 0 && !ended_) {
        Kill();
    }
}

int Process::Wait(std::chrono::milliseconds timeout) {
    if (pid_ <= 0) return -1;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!ended_) {
        int status = 0;
        const pid_t r = waitpid(pid_, &status, WNOHANG);
        if (r == pid_) {
            ended_ = true;
            // An exit code of 3 stays 3; a child ended by signal 9 gives 137.
            status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            break;
        }
        // Tested after waitpid, so a timeout of 0 still looks once, which Running relies on.
        if (std::chrono::steady_clock::now() >= deadline) return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return status_;
}

bool Process::Running() { return Wait(std::chrono::milliseconds(0)) == -1; }

void Process::Kill() {
    if (pid_ > 0 && !ended_) {
        kill(pid_, SIGKILL);
        Wait(std::chrono::seconds(5));
    }
}

bool Process::WaitForOutput(const std::string& text, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (Output().find(text) != std::string::npos) return true;
        // Reads once more, since the text may have arrived between the first read and the end of
        // the process.
        if (!Running() || std::chrono::steady_clock::now() >= deadline) return Output().find(text) != std::string::npos;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

RunResult Run(const std::string& program, const std::vector<std::string>& words,
              const std::map<std::string, std::string>& environment) {
    // Declared before the process, so the folder outlives it.
    TempDir output;
    std::vector<std::string> arguments{program};
    arguments.insert(arguments.end(), words.begin(), words.end());
    Process process(program, arguments, environment, output.path());
    RunResult result;
    result.exitCode = process.Wait(std::chrono::seconds(20));
    // The exit code stays -1 after the kill, and the output written so far is still returned.
    if (result.exitCode == -1) process.Kill();
    result.out = process.Output();
    result.err = process.Errors();
    result.lines = SplitLines(result.out);
    return result;
}

}  // namespace server_test
