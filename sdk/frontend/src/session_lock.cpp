#include "session_lock.h"

#include <chrono>
#include <shared_mutex>
#include <thread>

namespace zantrel::session {
namespace {

std::shared_mutex& StateMutex() {
    static std::shared_mutex mutex;
    return mutex;
}

std::shared_mutex& CalibrationMutex() {
    static std::shared_mutex mutex;
    return mutex;
}

// How deep the calling thread is in exports that hold the state (an exclusive holder
// counts as one).
thread_local int t_depth = 0;

}  // namespace

SharedUse::SharedUse() {
    if (t_depth++ == 0) StateMutex().lock_shared();
}

SharedUse::~SharedUse() {
    if (--t_depth == 0) StateMutex().unlock_shared();
}

ExclusiveUse::ExclusiveUse(int patienceMs) {
    if (t_depth != 0) return;
    if (patienceMs < 0) {
        StateMutex().lock();
        held_ = true;
    } else {
        // Tried again every millisecond rather than a timed lock: the calls it waits for
        // are short, and a plain try is what every thread checker understands.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(patienceMs);
        while (!(held_ = StateMutex().try_lock()) && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    if (held_) t_depth = 1;
}

ExclusiveUse::~ExclusiveUse() {
    if (!held_) return;
    t_depth = 0;
    StateMutex().unlock();
}

CalibrationUse::CalibrationUse(bool exclusive) : exclusive_(exclusive) {
    if (exclusive_) {
        CalibrationMutex().lock();
    } else {
        CalibrationMutex().lock_shared();
    }
}

CalibrationUse::~CalibrationUse() {
    if (exclusive_) {
        CalibrationMutex().unlock();
    } else {
        CalibrationMutex().unlock_shared();
    }
}

}  // namespace zantrel::session
