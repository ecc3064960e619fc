// The trace frame of an export: an "Enter" record when the frame is made, a "Leave" record
// on every return path, both with the export's name as function field and the source line
// of the statement that writes them.  Typical use:
//
//   const ExportFrame frame("ZantrelCalibrate");
//   if (!state::initialised) return frame.Leave(ZANTREL_NOT_INITIALIZED);
//   CoInitializeThread apartment;
//   return frame.Leave(ops::CalibrateThroughServer(...));
//
// Leave writes its record while the function's locals still live, so an apartment object
// made after the frame ends after the "Leave" record.  Nothing is written on destruction.
//
// The frame also holds the library-wide state for shared use while it lives (see
// session_lock.h), except in ZantrelInit and ZantrelShutdown, which change that state and
// take it themselves (kChangesState).
#pragma once

#include <optional>

#include "log.h"
#include "session_lock.h"

namespace zantrel {

// How an exit record reads when it is not the plain "Leave" at the entry's severity: at
// another severity, and "Leave (<code>)" when withCode is set.
struct ExitRecord {
    int severity;
    bool withCode = false;
};

class ExportFrame {
public:
    enum Use { kReadsState, kChangesState };

    explicit ExportFrame(const char* name, int severity = log::kDebug, Use use = kReadsState,
                         int line = __builtin_LINE())
        : name_(name), severity_(severity) {
        if (use == kReadsState) state_.emplace();
        Trace("Enter", line);
    }
    ExportFrame(const ExportFrame&) = delete;
    ExportFrame& operator=(const ExportFrame&) = delete;

    // Writes "Leave" and hands the code back for the return statement.
    int Leave(int code, int line = __builtin_LINE()) const {
        Trace("Leave", line);
        return code;
    }
    int LeaveAs(int code, ExitRecord record, int line = __builtin_LINE()) const {
        if (!log::Admits(record.severity)) return code;
        log::Record out(record.severity, name_, line);
        out << "Leave";
        if (record.withCode) out << " (" << code << ")";
        return code;
    }

    // One record of this export, admitted or not at its severity before anything is built.
    void Trace(const char* message, int line = __builtin_LINE()) const {
        if (log::Admits(severity_)) log::Record(severity_, name_, line) << message;
    }

private:
    const char* name_;
    int severity_;
    std::optional<session::SharedUse> state_;
};

}  // namespace zantrel
