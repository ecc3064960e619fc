// Crash points of the file seam (platform/file_seam.h): a few named points, each armed for
// one hit count; the process ends at the point as a kill would, without unwinding.
#include <atomic>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "platform/file_seam.h"

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace platform::seam {
namespace {

struct Armed {
    std::string name;
    int remaining;
};

std::atomic<bool> anyArmed{false};

std::mutex& ArmedLock() {
    static std::mutex lock;
    return lock;
}

std::vector<Armed>& ArmedPoints() {
    static std::vector<Armed> points;
    return points;
}

[[noreturn]] void EndProcess() {
#ifdef _WIN32
    TerminateProcess(GetCurrentProcess(), kCrashExitCode);
#endif
    ::_exit(kCrashExitCode);
}

}  // namespace

void ArmCrashPoint(const char* name, int hit) {
    const std::lock_guard<std::mutex> guard(ArmedLock());
    ArmedPoints().push_back({name, hit < 1 ? 1 : hit});
    anyArmed.store(true, std::memory_order_release);
}

void DisarmCrashPoints() {
    const std::lock_guard<std::mutex> guard(ArmedLock());
    ArmedPoints().clear();
    anyArmed.store(false, std::memory_order_release);
}

void CrashPoint(const char* name) {
    if (!anyArmed.load(std::memory_order_relaxed)) return;
    const std::lock_guard<std::mutex> guard(ArmedLock());
    for (Armed& point : ArmedPoints()) {
        if (point.name == name && --point.remaining == 0) EndProcess();
    }
}

}  // namespace platform::seam
