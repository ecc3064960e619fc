// The main of the GoogleTest programs that need no start of their own.
#include <gtest/gtest.h>

#include "test_support/run_tests.h"

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    return test_support::RunAllTests();
}
