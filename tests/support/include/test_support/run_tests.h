// Running a test program's cases, for the main of every GoogleTest program of the tree.
#pragma once

namespace test_support {

// RUN_ALL_TESTS() with one check beside the cases: a case that starts a thread in this
// process must be declared threaded, the label under which the ThreadSanitizer tree runs it
// (cmake/ZantrelTesting.cmake).  CTest tells each case what it was declared as
// (ZANTREL_TEST_THREADED=1 or 0); run by hand, and in the sanitizer trees, nothing is
// checked.  A case that breaks the rule is named on standard error and makes the result 1.
int RunAllTests();

}  // namespace test_support
