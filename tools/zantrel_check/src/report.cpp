/*
 * Collects the outcome of a command's checks and presents it either as running text or as one JSON
 * document. In text mode each result is printed and flushed as it is added; in JSON mode nothing
 * is written until Finish, which builds the document from the stored checks and predictions. Both
 * modes store the results, because the summary and the exit code are counted from them at the end.
 * Finish therefore has to come last, once per report: a second call would print the ending again.
 */
#include "report.h"

#include <cstdarg>
#include <utility>

#include "vkzantrel_results.h"

namespace zcheck {
namespace {

std::string JsonText(const std::string& text) {
    std::string out = "\"";
    for (const unsigned char c : text) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20) {
                    out += Format("\\u%04x", c);
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    return out + "\"";
}

const char* StatusName(Status s) {
    switch (s) {
        case Status::Ok: return "ok";
        case Status::Problem: return "problem";
        case Status::Skipped: return "skipped";
    }
    // A value outside the enumeration is reported as a problem, not as a pass.
    return "problem";
}

}  // namespace

std::string Format(const char* format, ...) {
    va_list args;
    va_start(args, format);
    // The measuring call consumes its argument list, so it gets a copy and the original stays
    // usable for the real write.
    va_list copy;
    va_copy(copy, args);
    const int n = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    std::string out;
    // An encoding error gives a negative length, which, like zero, yields an empty string.
    if (n > 0) {
        // vsnprintf also writes a terminating null. For "abc" n is 3, the buffer is 4, and the
        // last resize drops the null again.
        out.resize(static_cast<size_t>(n) + 1);
        std::vsnprintf(&out[0], out.size(), format, args);
        out.resize(static_cast<size_t>(n));
    }
    va_end(args);
    return out;
}

// A non-empty echo replaces the subject in the heading line; the JSON document carries the subject
// regardless.
Report::Report(std::string command, std::string subject, bool json, std::FILE* out, const std::string& echo)
    : command_(std::move(command)), subject_(std::move(subject)), json_(json), out_(out) {
    if (!json_) {
        const std::string& arguments = echo.empty() ? subject_ : echo;
        std::fprintf(out_, "zantrel_check %s%s%s\n", command_.c_str(), arguments.empty() ? "" : " ", arguments.c_str());
        std::fflush(out_);
    }
}

void Report::Ok(const std::string& name, const std::string& found) { Add(Check{name, Status::Ok, found, ""}); }

void Report::Problem(const std::string& name, const std::string& found, const std::string& fix) {
    Add(Check{name, Status::Problem, found, fix});
}

void Report::Skipped(const std::string& name, const std::string& why) { Add(Check{name, Status::Skipped, why, ""}); }

void Report::Add(Check check) {
    if (!json_) {
        const char* label = check.status == Status::Ok ? "ok" : check.status == Status::Skipped ? "skipped" : "problem";
        std::fprintf(out_, "  %-8s %s: %s\n", label, check.name.c_str(), check.found.c_str());
        if (check.status == Status::Problem && !check.fix.empty()) {
            std::fprintf(out_, "  %-8s fix: %s\n", "", check.fix.c_str());
        }
        // Flushing per check keeps the results so far visible if a later check hangs or crashes
        // the process.
        std::fflush(out_);
    }
    checks_.push_back(std::move(check));
}

// Predictions are kept apart from the checks: they don't enter the summary counts or the exit
// code.
void Report::Predict(const std::string& function, int code, const std::string& why) {
    if (!json_) {
        std::fprintf(out_, "%s is expected to return %d (%s)%s%s\n", function.c_str(), code, ZantrelResultName(code),
                     why.empty() ? "" : ": ", why.c_str());
        std::fflush(out_);
    }
    predictions_.push_back(Prediction{function, code, why});
}

int Report::Problems() const {
    int n = 0;
    for (const Check& c : checks_) n += c.status == Status::Problem ? 1 : 0;
    return n;
}

// Skipped checks don't fail the run: 3 ok, 0 problems and 2 skipped returns 0, while a single
// problem returns 1.
int Report::Finish() {
    int ok = 0, skipped = 0;
    for (const Check& c : checks_) {
        ok += c.status == Status::Ok ? 1 : 0;
        skipped += c.status == Status::Skipped ? 1 : 0;
    }
    const int problems = Problems();
    if (json_) {
        std::fprintf(out_, "{\n  \"command\": %s,\n  \"subject\": %s,\n  \"checks\": [", JsonText(command_).c_str(),
                     JsonText(subject_).c_str());
        for (size_t i = 0; i < checks_.size(); ++i) {
            const Check& c = checks_[i];
            std::fprintf(out_, "%s\n    {\"name\": %s, \"status\": \"%s\", \"found\": %s", i == 0 ? "" : ",",
                         JsonText(c.name).c_str(), StatusName(c.status), JsonText(c.found).c_str());
            // A problem has this key even when its fix is empty, whereas the text form leaves the
            // fix line out.
            if (c.status == Status::Problem) std::fprintf(out_, ", \"fix\": %s", JsonText(c.fix).c_str());
            std::fprintf(out_, "}");
        }
        std::fprintf(out_, "\n  ],\n  \"predictions\": [");
        for (size_t i = 0; i < predictions_.size(); ++i) {
            const Prediction& p = predictions_[i];
            std::fprintf(out_, "%s\n    {\"function\": %s, \"code\": %d, \"name\": %s, \"why\": %s}", i == 0 ? "" : ",",
                         JsonText(p.function).c_str(), p.code, JsonText(ZantrelResultName(p.code)).c_str(),
                         JsonText(p.why).c_str());
        }
        std::fprintf(out_, "%s],\n  \"summary\": {\"checks\": %zu, \"ok\": %d, \"problems\": %d, \"skipped\": %d},\n",
                     predictions_.empty() ? "" : "\n  ", checks_.size(), ok, problems, skipped);
        std::fprintf(out_, "  \"result\": \"%s\"\n}\n", problems == 0 ? "ok" : "problem");
    } else {
        std::fprintf(out_, "%zu %s: %d ok, %d %s, %d skipped\n", checks_.size(),
                     checks_.size() == 1 ? "check" : "checks", ok, problems, problems == 1 ? "problem" : "problems",
                     skipped);
    }
    std::fflush(out_);
    return problems == 0 ? 0 : 1;
}

}  // namespace zcheck
