// How many threads this process has started, counted at pthread_create.
#pragma once

namespace test_support {

// False where the count is not kept (the sanitizer trees, whose runtimes take
// pthread_create themselves).
bool CountingThreads();
unsigned long ThreadsStarted();

}  // namespace test_support
