// Critical sections, events, the handle table, sleeping and thread identity.
#include <pthread.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>
#include <thread>
#include <unordered_map>

#include "internal.h"
#include "zwin/kernel.h"

// ---- Critical sections -----------------------------------------------------------------------

namespace {

// The mutex is built directly inside the section's opaque bytes, so a platform whose
// pthread_mutex_t outgrew or out-aligned them must fail to compile rather than overwrite what
// follows the section.
static_assert(sizeof(pthread_mutex_t) <= sizeof(CRITICAL_SECTION), "CRITICAL_SECTION too small");
static_assert(alignof(pthread_mutex_t) <= alignof(CRITICAL_SECTION), "CRITICAL_SECTION badly aligned");

// The bytes hold a mutex only after InitializeCriticalSection has constructed one there, hence the
// launder. Calling this before initialization or after DeleteCriticalSection gives a pointer to no
// usable mutex.
pthread_mutex_t* MutexOf(LPCRITICAL_SECTION section) {
    return std::launder(reinterpret_cast<pthread_mutex_t*>(section->opaque_.bytes_));
}

}  // namespace

void InitializeCriticalSection(LPCRITICAL_SECTION lpCriticalSection) {
    pthread_mutexattr_t attributes;
    pthread_mutexattr_init(&attributes);
    // A Win32 critical section may be entered again by the thread that owns it. The default mutex
    // type does not promise this; with the recursive type each successful enter needs its own
    // leave.
    pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutex_t* mutex = new (lpCriticalSection->opaque_.bytes_) pthread_mutex_t;
    pthread_mutex_init(mutex, &attributes);
    pthread_mutexattr_destroy(&attributes);
}

// The spin count is ignored, as it only tunes performance, and the section behaves as one from
// InitializeCriticalSection.
BOOL InitializeCriticalSectionAndSpinCount(LPCRITICAL_SECTION lpCriticalSection, DWORD) {
    InitializeCriticalSection(lpCriticalSection);
    return TRUE;
}

void EnterCriticalSection(LPCRITICAL_SECTION lpCriticalSection) { pthread_mutex_lock(MutexOf(lpCriticalSection)); }

// The owning thread succeeds here too, because the mutex is recursive, and that success also has
// to be paired with a LeaveCriticalSection.
BOOL TryEnterCriticalSection(LPCRITICAL_SECTION lpCriticalSection) {
    return pthread_mutex_trylock(MutexOf(lpCriticalSection)) == 0 ? TRUE : FALSE;
}

void LeaveCriticalSection(LPCRITICAL_SECTION lpCriticalSection) { pthread_mutex_unlock(MutexOf(lpCriticalSection)); }

void DeleteCriticalSection(LPCRITICAL_SECTION lpCriticalSection) { pthread_mutex_destroy(MutexOf(lpCriticalSection)); }

// ---- Handle table ------------------------------------------------------------------------------

namespace {

// The lock covers both the map and the counter. The map's shared_ptr is the reference an open
// handle stands for.
struct HandleTable {
    std::mutex lock;
    std::unordered_map<uintptr_t, std::shared_ptr<zwin::KernelObject>> objects;
    uintptr_t next = 0x100;
};

HandleTable& Handles() {
    static HandleTable* table = new HandleTable;  // never destroyed: handles outlive statics
    return *table;
}

}  // namespace

namespace zwin {

HANDLE InsertHandle(std::shared_ptr<KernelObject> object) {
    HandleTable& table = Handles();
    std::lock_guard<std::mutex> guard(table.lock);
    // Values run 0x100, 0x104, 0x108 and so on, and removal does not wind the counter back. A
    // closed handle therefore fails its lookup instead of reaching a newer object.
    const uintptr_t value = table.next;
    table.next += 4;  // Windows handles are multiples of four, too
    table.objects.emplace(value, std::move(object));
    return reinterpret_cast<HANDLE>(value);
}

// The caller gets a reference of its own, so the object outlives a CloseHandle made by another
// thread while it is in use. An unknown handle gives null and leaves the last error to the caller.
std::shared_ptr<KernelObject> LookupHandle(HANDLE handle) {
    HandleTable& table = Handles();
    std::lock_guard<std::mutex> guard(table.lock);
    auto it = table.objects.find(reinterpret_cast<uintptr_t>(handle));
    return it != table.objects.end() ? it->second : nullptr;
}

bool RemoveHandle(HANDLE handle) {
    std::shared_ptr<KernelObject> object;  // destroyed outside the lock
    HandleTable& table = Handles();
    std::lock_guard<std::mutex> guard(table.lock);
    auto it = table.objects.find(reinterpret_cast<uintptr_t>(handle));
    if (it == table.objects.end()) return false;
    // Moving the pointer out lets erase drop an empty one. Since object is declared before guard,
    // it is destroyed after the mutex is released.
    object = std::move(it->second);
    table.objects.erase(it);
    return true;
}

}  // namespace zwin

// ---- Events ------------------------------------------------------------------------------------

namespace {

class Event final : public zwin::KernelObject {
public:
    Event(bool manualReset, bool signalled) : manualReset_(manualReset), signalled_(signalled) {}

    void Set() {
        {
            std::lock_guard<std::mutex> guard(lock_);
            signalled_ = true;
        }
        // Every waiter may pass a manual-reset event, but only one can consume an auto-reset
        // signal, so waking more would be wasted. With no waiter the flag stays set for the next
        // Wait.
        if (manualReset_) {
            changed_.notify_all();
        } else {
            changed_.notify_one();
        }
    }

    void Reset() {
        std::lock_guard<std::mutex> guard(lock_);
        signalled_ = false;
    }

    // The predicate absorbs spurious wakeups and lets an already signalled event return at once,
    // so a timeout of 0 is a plain poll. The mutex is held again when the wait ends, which makes
    // testing and clearing the flag one step.
    DWORD Wait(DWORD milliseconds) override {
        std::unique_lock<std::mutex> guard(lock_);
        auto ready = [this] { return signalled_; };
        if (milliseconds == INFINITE) {
            changed_.wait(guard, ready);
        } else if (!changed_.wait_for(guard, std::chrono::milliseconds(milliseconds), ready)) {
            return WAIT_TIMEOUT;
        }
        if (!manualReset_) signalled_ = false;  // an auto-reset event releases one waiter
        return WAIT_OBJECT_0;
    }

private:
    const bool manualReset_;
    bool signalled_;
    std::mutex lock_;
    std::condition_variable changed_;
};

// The cast turns away handles of other kernel object kinds just like unknown ones.
std::shared_ptr<Event> LookupEvent(HANDLE handle) {
    auto event = std::dynamic_pointer_cast<Event>(zwin::LookupHandle(handle));
    if (event == nullptr) SetLastError(ERROR_INVALID_HANDLE);
    return event;
}

}  // namespace

HANDLE CreateEventA(LPSECURITY_ATTRIBUTES, BOOL bManualReset, BOOL bInitialState, LPCSTR lpName) {
    if (lpName != nullptr) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return nullptr;
    }
    HANDLE handle = zwin::InsertHandle(std::make_shared<Event>(bManualReset != FALSE, bInitialState != FALSE));
    // Win32 callers may check the last error after a successful create to detect an existing
    // event, so a stale code must not remain.
    SetLastError(ERROR_SUCCESS);
    return handle;
}

BOOL SetEvent(HANDLE hEvent) {
    auto event = LookupEvent(hEvent);
    if (event == nullptr) return FALSE;
    event->Set();
    return TRUE;
}

BOOL ResetEvent(HANDLE hEvent) {
    auto event = LookupEvent(hEvent);
    if (event == nullptr) return FALSE;
    event->Reset();
    return TRUE;
}

DWORD WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds) {
    // This local reference keeps the object alive for the whole wait, even if its handle is closed
    // meanwhile.
    auto object = zwin::LookupHandle(hHandle);
    if (object == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return WAIT_FAILED;
    }
    return object->Wait(dwMilliseconds);
}

BOOL CloseHandle(HANDLE hObject) {
    if (!zwin::RemoveHandle(hObject)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    return TRUE;
}

// ---- Threads -----------------------------------------------------------------------------------

void Sleep(DWORD dwMilliseconds) {
    if (dwMilliseconds == 0) {
        sched_yield();
        return;
    }
    if (dwMilliseconds == INFINITE) {
        // pause returns after a signal handler has run, so an endless sleep has to call it again.
        for (;;) pause();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(dwMilliseconds));
}

// Not cached: a forked child's thread has a new id.
DWORD GetCurrentThreadId() { return static_cast<DWORD>(syscall(SYS_gettid)); }

DWORD GetCurrentProcessId() { return static_cast<DWORD>(getpid()); }
