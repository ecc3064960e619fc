#include "probe_runner.h"

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "program_runner.h"

namespace probe {

TempFolder::TempFolder() {
    char pattern[] = "/tmp/vkzantrel-test-XXXXXX";
    if (mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = std::string(pattern) + "/";
}

TempFolder::~TempFolder() {
    const std::string command = "rm -rf '" + path_ + "'";
    if (std::system(command.c_str()) != 0) {
        // Leftovers in /tmp are harmless.
    }
}

Result Run(const std::string& program, const std::vector<std::string>& args, const std::string& tmpdir) {
    program_runner::ProgramRun run;
    run.path = program;
    run.arguments = args;
    run.environment = {{"TMPDIR", tmpdir}};
    const program_runner::ProgramResult ran = program_runner::RunProgram(run);
    Result result;
    result.exitCode = ran.signal != 0 ? 128 + ran.signal : ran.exit_code;
    result.out = ran.out;
    result.err = ran.err;
    if (ran.timed_out) result.err += "\n(killed: did not end in time)";
    return result;
}

Result RunProbe(const std::vector<std::string>& commands, const std::string& tmpdir) {
    std::vector<std::string> args{VKZANTREL_LIBRARY};
    args.insert(args.end(), commands.begin(), commands.end());
    return Run(VKZANTREL_PROBE, args, tmpdir);
}

bool Exists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void WriteFile(const std::string& path, const std::string& content) {
    std::ofstream(path, std::ios::binary) << content;
}

std::vector<std::string> LogLines(const std::string& path) {
    std::string text = ReadFile(path);
    if (text.compare(0, 3, "\xEF\xBB\xBF") == 0) text.erase(0, 3);
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

}  // namespace probe
