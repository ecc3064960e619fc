/*
 * Starts programs for the tests with a temporary folder of their own, puts the library's path in
 * front of the probe's commands, and turns the resulting log into plain lines.
 */
#include "probe_runner.h"

namespace probe {

test_support::ProgramResult Run(const std::string& program, const std::vector<std::string>& args,
                                const std::string& tmpdir) {
    test_support::ProgramRun run;
    run.path = program;
    run.arguments = args;
    run.environment = {{"TMPDIR", tmpdir}};
    test_support::ProgramResult result = test_support::RunProgram(run);
    if (result.timed_out) result.err += "\n(killed: did not end in time)";
    return result;
}

test_support::ProgramResult RunProbe(const std::vector<std::string>& commands, const std::string& tmpdir) {
    std::vector<std::string> args{VKZANTREL_LIBRARY};
    args.insert(args.end(), commands.begin(), commands.end());
    return Run(VKZANTREL_PROBE, args, tmpdir);
}

std::vector<std::string> LogLines(const std::string& path) {
    std::string text = test_support::ReadFile(path);
    // Without this the mark would stick to the first line; a text under three bytes just does not
    // match.
    if (text.compare(0, 3, "\xEF\xBB\xBF") == 0) text.erase(0, 3);
    return test_support::SplitLines(text);
}

}  // namespace probe
