// A command's checks as a table of steps, run in order on one run object that holds what the
// steps share.  Each step reports itself; one that returns false ends the run, and the later
// steps are then reported as skipped for the reason it names.
#pragma once

#include <cstddef>
#include <string>

#include "camera/dynamic_library.h"
#include "report.h"

namespace zcheck {

template <typename Run>
struct Step {
    const char* name;
    bool (Run::*check)();
    const char* needs;  // why the later steps are skipped when this one ends the run (null: not listed)
};

template <typename Run, size_t N>
void RunSteps(Run& run, Report& report, const Step<Run> (&steps)[N]) {
    for (const Step<Run>* step = steps; step != steps + N; ++step) {
        const auto check = step->check;
        if ((run.*check)()) continue;
        if (step->needs == nullptr) return;
        for (const Step<Run>* later = step + 1; later != steps + N; ++later) report.Skipped(later->name, step->needs);
        return;
    }
}

// "PATH does not load: WHY" for a library whose Load failed, without the system's line end.
inline std::string NotLoaded(const zantrel::camera::TDynamicLibrary& loader) {
    std::string found = Format("%s does not load: %s", loader.Path(), loader.LastError());
    while (!found.empty() && (found.back() == '\n' || found.back() == '\r')) found.pop_back();
    return found;
}

}  // namespace zcheck
