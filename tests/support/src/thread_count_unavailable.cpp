// The sanitizer trees keep no count: their runtimes define pthread_create themselves.
#include "thread_count.h"

namespace test_support {

bool CountingThreads() { return false; }
unsigned long ThreadsStarted() { return 0; }

}  // namespace test_support
