#include "session_lock.h"

#include <shared_mutex>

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

ExclusiveUse::ExclusiveUse(bool wait) {
    if (t_depth != 0) return;
    if (wait) {
        StateMutex().lock();
        held_ = true;
    } else {
        held_ = StateMutex().try_lock();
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
