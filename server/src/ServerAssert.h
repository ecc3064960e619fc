// Fatal failures of the process environment: an assertion report naming the condition and
// the source file, then abnormal termination.  Always active, also in optimised builds,
// because the checked call is part of the condition.
//
// The report goes to standard error and into a message box: the server is a program of the
// graphical subsystem, so when COM starts it nobody sees its standard error.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/win32.h"

namespace zantrel_server {

constexpr const char kAssertionCaption[] = "Zantrel compatibility server";

// The source file's own name: compilers give __FILE__ with either separator.
inline const char* SourceFileName(const char* file) {
    const char* name = file;
    for (const char* p = file; *p != '\0'; ++p) {
        if (*p == '/' || *p == '\\') name = p + 1;
    }
    return name;
}

[[noreturn]] inline void AssertionFailed(const char* condition, const char* file, int line) {
    const std::string report = std::string("Assertion failed: ") + condition + ", file " + SourceFileName(file) +
                               ", line " + std::to_string(line);
    std::fprintf(stderr, "%s\n", report.c_str());
    std::fflush(stderr);
    // Task-modal and brought to the front: the server has no window of its own to own the box.
    MessageBoxA(nullptr, report.c_str(), kAssertionCaption, MB_OK | MB_ICONERROR | MB_TASKMODAL | MB_SETFOREGROUND);
    std::abort();
}

}  // namespace zantrel_server

// Checks a condition; the report names it by the text given.
#define ZANTREL_SERVER_VERIFY(condition, text) \
    ((condition) ? static_cast<void>(0) : ::zantrel_server::AssertionFailed((text), __FILE__, __LINE__))
