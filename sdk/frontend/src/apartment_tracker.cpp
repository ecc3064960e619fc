/*
 * Keeps a process-wide list whose length is what callers test, and a per-thread ledger of what
 * each live object did. StartUp must run before the other members are used and CleanUp after them,
 * since the lock and list exist only in between. The constructor fills a ledger slot and the
 * destructor reads it back to decide what to undo. The stored thread ids are never read.
 */
#include "apartment_tracker.h"

#include <list>

#include "log.h"

namespace VelkoUtility {

TAutoVelkoCriticalSection::TAutoVelkoCriticalSection(CRITICAL_SECTION* section) : section_(section) {
    EnterCriticalSection(section_);
}

TAutoVelkoCriticalSection::~TAutoVelkoCriticalSection() { LeaveCriticalSection(section_); }

}  // namespace VelkoUtility

namespace {

using zantrel::log::kDebug;

// Created at load, destroyed at unload.
CRITICAL_SECTION g_trackerLock;
std::list<DWORD>* g_threads = nullptr;

// What each live CoInitializeThread of this thread did, innermost last.  Objects live on
// the stack, so they end in the reverse order of their construction.
struct ThreadLedger {
    static constexpr unsigned kDepth = 32;
    unsigned depth = 0;
    bool addedEntry[kDepth];
    bool initialised[kDepth];
};
thread_local ThreadLedger t_ledger;

}  // namespace

void CoInitializeThread::StartUp() {
    if (g_threads != nullptr) return;
    InitializeCriticalSection(&g_trackerLock);
    g_threads = new std::list<DWORD>;
}

void CoInitializeThread::CleanUp() {
    if (g_threads == nullptr) return;
    delete g_threads;
    g_threads = nullptr;
    DeleteCriticalSection(&g_trackerLock);
}

size_t CoInitializeThread::EntryCount() {
    VelkoUtility::TAutoVelkoCriticalSection lock(&g_trackerLock);
    return g_threads->size();
}

CoInitializeThread::CoInitializeThread() {
    ZLOG_OBJECT(kDebug, "CoInitializeThread::CoInitializeThread", this) << "Enter";
    VelkoUtility::TAutoVelkoCriticalSection lock(&g_trackerLock);
    const HRESULT hr = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    // The cast rejects failures: RPC_E_CHANGED_MODE is negative as an HRESULT and would pass a
    // signed test, but is far above 1 as a ULONG. S_FALSE counts because it also needs a matching
    // CoUninitialize.
    const bool initialised = static_cast<ULONG>(hr) <= 1;  // S_OK or S_FALSE
    const bool add = initialised || g_threads->empty();
    if (add) g_threads->push_back(GetCurrentThreadId());  // may throw; the lock is released
    ThreadLedger& ledger = t_ledger;
    if (ledger.depth < ThreadLedger::kDepth) {
        ledger.addedEntry[ledger.depth] = add;
        ledger.initialised[ledger.depth] = initialised;
    }
    // Counts past kDepth too, so the destructor's decrement matches; a 33rd nested object has
    // index 32 and stores nothing.
    ++ledger.depth;
    ZLOG_OBJECT(kDebug, "CoInitializeThread::CoInitializeThread", this) << "Leave";
}

CoInitializeThread::~CoInitializeThread() {
    ZLOG_OBJECT(kDebug, "CoInitializeThread::~CoInitializeThread", this) << "Enter";
    ThreadLedger& ledger = t_ledger;
    --ledger.depth;
    bool added = true;
    bool initialised = true;
    if (ledger.depth < ThreadLedger::kDepth) {
        added = ledger.addedEntry[ledger.depth];
        initialised = ledger.initialised[ledger.depth];
    }
    // With one entry left by initialisation, a later call makes the length 2 and its destructor
    // pops back to 1; the initialising object sees 1 and undoes nothing.
    if (!IsMainThread()) {
        if (added) RemoveThread();
        if (initialised) CoUninitialize();
    }
    ZLOG_OBJECT(kDebug, "CoInitializeThread::~CoInitializeThread", this) << "Leave";
}

bool CoInitializeThread::IsMainThread() {
    ZLOG(kDebug, "CoInitializeThread::IsMainThread") << " Enter";
    VelkoUtility::TAutoVelkoCriticalSection lock(&g_trackerLock);
    const bool main = g_threads->size() == 1;
    ZLOG(kDebug, "CoInitializeThread::IsMainThread") << (main ? "Leave (true)" : "Leave (false)");
    return main;
}

void CoInitializeThread::RemoveThread() {
    ZLOG(kDebug, "CoInitializeThread::RemoveThread") << "Enter";
    VelkoUtility::TAutoVelkoCriticalSection lock(&g_trackerLock);
    // A failed activation in ZantrelInit removes its entry early, so the destructor can arrive
    // with an empty list, where pop_back is undefined.
    if (!g_threads->empty()) g_threads->pop_back();
    ZLOG(kDebug, "CoInitializeThread::RemoveThread") << "Leave";
}
