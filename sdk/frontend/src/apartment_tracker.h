// Per-thread COM apartment bookkeeping for the exports that call the compatibility server,
// and the scoped lock it uses.
//
// An export that calls through the server constructs a CoInitializeThread on its stack
// right after its gate.  The constructor puts the thread into the multithreaded apartment
// and adds an entry to a process-wide list; the destructor takes one entry out again and
// leaves the apartment, unless the list holds a single entry: that entry belongs to the
// thread that initialised the library, which stays in the apartment until ZantrelShutdown
// removes it (RemoveThread).  The list's length tells whether other calls are in progress.
//
// Balance per thread: a destructor undoes only what its own constructor did.  A thread that
// is already in a single-threaded apartment gets RPC_E_CHANGED_MODE; it adds an entry only
// when the list was empty (so it can become the main thread), and it never calls
// CoUninitialize for an initialisation that did not succeed, nor removes an entry that
// another call added.
#pragma once

#include <cstddef>

#include "platform/win32.h"

namespace VelkoUtility {

// Enters a critical section for the lifetime of the object.
class TAutoVelkoCriticalSection {
public:
    explicit TAutoVelkoCriticalSection(CRITICAL_SECTION* section);
    virtual ~TAutoVelkoCriticalSection();
    TAutoVelkoCriticalSection(const TAutoVelkoCriticalSection&) = delete;
    TAutoVelkoCriticalSection& operator=(const TAutoVelkoCriticalSection&) = delete;

private:
    CRITICAL_SECTION* section_;  // not owned
};

}  // namespace VelkoUtility

class CoInitializeThread {
public:
    CoInitializeThread();
    ~CoInitializeThread();
    CoInitializeThread(const CoInitializeThread&) = delete;
    CoInitializeThread& operator=(const CoInitializeThread&) = delete;

    // True when the list holds exactly one entry.
    static bool IsMainThread();
    // Removes the most recently added entry, if any.
    static void RemoveThread();

    // Library load and unload: the list and its lock.
    static void StartUp();
    static void CleanUp();
    // The list's length (for tests and diagnostics).
    static size_t EntryCount();
};
