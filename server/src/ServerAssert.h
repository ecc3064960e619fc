// Fatal failures of the process environment: an assertion report naming the condition and
// the source file on standard error, then abnormal termination.  Always active, also in
// optimised builds, because the checked call is part of the condition.
#pragma once

namespace zantrel_server {

[[noreturn]] void AssertionFailed(const char* condition, const char* file, int line);

}  // namespace zantrel_server

// Checks a condition; the report names it by the text given.
#define ZANTREL_SERVER_VERIFY(condition, text) \
    ((condition) ? static_cast<void>(0) : ::zantrel_server::AssertionFailed((text), __FILE__, __LINE__))
