// Faults on demand for the tests of the file writers: the system calls of
// WriteFileAtomically go through a table that a test may replace (a write that fails, a
// rename that fails), and named crash points end the process between two steps, as a kill
// or a power loss would.  Nothing in the product replaces the table or arms a point; both
// are reachable only through these functions, from a test's own code.
#pragma once

#include <cstddef>

#ifndef _WIN32
#include <sys/types.h>
#endif

namespace platform::seam {

#ifndef _WIN32
// The calls the atomic writer makes, with the system's signatures.
struct FileCalls {
    int (*openat)(int folder, const char* name, int flags, mode_t mode);
    ssize_t (*write)(int fd, const void* data, size_t size);
    int (*fsync)(int fd);
    int (*renameat)(int fromFolder, const char* from, int toFolder, const char* to);
};

// The system's own calls.
const FileCalls& SystemFileCalls();
// The calls in use: the system's, unless a test installed others.
const FileCalls& CurrentFileCalls();
// Installs calls (nullptr: the system's again) and returns those in use before.  The table
// must outlive its use; install it before the writers that should meet it start.
const FileCalls* InstallFileCalls(const FileCalls* calls);
#endif

// The exit code of a process ended at a crash point.
inline constexpr int kCrashExitCode = 86;

// Arms the point `name`: the hit-th time the process reaches it (1: the next time), the
// process ends at once with kCrashExitCode, without unwinding or flushing anything.
void ArmCrashPoint(const char* name, int hit = 1);
void DisarmCrashPoints();

// Marks a step of the product.  Costs one relaxed load while nothing is armed.
void CrashPoint(const char* name);

}  // namespace platform::seam
