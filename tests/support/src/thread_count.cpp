// Counts the threads a test program starts: its own pthread_create comes before the C
// library's in the program's symbol lookup, for the program and every library it loads,
// and hands each call on to the next definition.
#include "thread_count.h"

#include <dlfcn.h>
#include <pthread.h>

#include <atomic>

namespace {

std::atomic<unsigned long> g_started{0};

using CreateFunction = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);

}  // namespace

extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attributes, void* (*start)(void*),
                              void* argument) {
    static const auto next = reinterpret_cast<CreateFunction>(dlsym(RTLD_NEXT, "pthread_create"));
    const int result = next(thread, attributes, start, argument);
    if (result == 0) g_started.fetch_add(1, std::memory_order_relaxed);
    return result;
}

namespace test_support {

bool CountingThreads() { return true; }
unsigned long ThreadsStarted() { return g_started.load(std::memory_order_relaxed); }

}  // namespace test_support
