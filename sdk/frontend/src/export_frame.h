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
#pragma once

#include "log.h"

namespace zantrel {

class ExportFrame {
public:
    explicit ExportFrame(const char* name, int severity = log::kDebug, int line = __builtin_LINE())
        : name_(name), severity_(severity) {
        Trace("Enter", line);
    }
    ExportFrame(const ExportFrame&) = delete;
    ExportFrame& operator=(const ExportFrame&) = delete;

    // Writes "Leave" and hands the code back for the return statement.
    int Leave(int code, int line = __builtin_LINE()) const {
        Trace("Leave", line);
        return code;
    }

    // One record of this export, admitted or not at its severity before anything is built.
    void Trace(const char* message, int line = __builtin_LINE()) const {
        if (log::Admits(severity_)) log::Record(severity_, name_, line) << message;
    }

private:
    const char* name_;
    int severity_;
};

}  // namespace zantrel
