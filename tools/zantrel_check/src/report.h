// The checks of one command and how they are shown: one line a check (human-readable) or
// one JSON document (--json), then a summary.  The exit code is 0 when nothing is a problem.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

namespace zcheck {

enum class Status { Ok, Problem, Skipped };

struct Check {
    std::string name;  // what is checked, e.g. "server registration"
    Status status = Status::Ok;
    std::string found;  // what the check found, always filled
    std::string fix;    // for a problem: what to do about it
};

class Report {
public:
    // The first human-readable line echoes the command: "zantrel_check <command> <echo>",
    // echo being the arguments as given (the subject when empty).
    Report(std::string command, std::string subject, bool json, std::FILE* out, const std::string& echo = {});

    // Human-readable lines are written as the checks come, so that a crash inside the code
    // under test still shows which check was running.
    void Ok(const std::string& name, const std::string& found);
    void Problem(const std::string& name, const std::string& found, const std::string& fix);
    void Skipped(const std::string& name, const std::string& why);
    void Add(Check check);

    // What the checks foretell of a call of the SDK, for instance ZantrelInit's result:
    // a line before the summary, and "predictions" in the JSON document.
    void Predict(const std::string& function, int code, const std::string& why);

    // The summary (and, with --json, the whole document); returns the exit code.
    int Finish();

    int Problems() const;
    const std::vector<Check>& Checks() const { return checks_; }

private:
    std::string command_;
    std::string subject_;
    bool json_;
    std::FILE* out_;
    std::vector<Check> checks_;
    struct Prediction {
        std::string function;
        int code = 0;
        std::string why;
    };
    std::vector<Prediction> predictions_;
};

// printf-style formatting into a std::string.
std::string Format(const char* format, ...) __attribute__((format(gnu_printf, 1, 2)));

}  // namespace zcheck
