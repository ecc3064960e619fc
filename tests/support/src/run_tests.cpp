/*
 * Runs the GoogleTest cases and can fail the run when a case starts threads in a program that was
 * not declared threaded. A listener compares the thread count around each case and collects the
 * offenders, which are reported after the last one.
 */
#include "test_support/run_tests.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "thread_count.h"

namespace test_support {
namespace {

class ThreadDeclarationCheck : public ::testing::EmptyTestEventListener {
public:
    explicit ThreadDeclarationCheck(bool declared) : declared_(declared) {}

    void OnTestStart(const ::testing::TestInfo&) override { before_ = ThreadsStarted(); }
    void OnTestEnd(const ::testing::TestInfo& info) override {
        // The count only grows, so threads already joined are included: 3 before and 5 after gives
        // 2.
        const unsigned long started = ThreadsStarted() - before_;
        if (started == 0 || declared_) return;
        undeclared_.push_back(std::string(info.test_suite_name()) + "." + info.name() + " started " +
                              std::to_string(started) + " thread(s)");
    }

    // The cases that started threads undeclared, printed; false when there were any.
    bool Report() const {
        for (const std::string& line : undeclared_) {
            std::fprintf(stderr,
                         "%s but is not declared threaded: add it to the THREADED filter of its test program "
                         "(zantrel_add_gtest)\n",
                         line.c_str());
        }
        return undeclared_.empty();
    }

private:
    bool declared_;
    unsigned long before_ = 0;
    std::vector<std::string> undeclared_;
};

}  // namespace

int RunAllTests() {
    const char* declared = std::getenv("ZANTREL_TEST_THREADED");
    ThreadDeclarationCheck* check = nullptr;
    // Without the variable, or where threads are not counted, no check is made. "1" declares the
    // program threaded; another value makes the listener record offenders.
    if (declared != nullptr && CountingThreads()) {
        check = new ThreadDeclarationCheck(std::strcmp(declared, "1") == 0);
        ::testing::UnitTest::GetInstance()->listeners().Append(check);  // the listeners own it
    }
    const int status = RUN_ALL_TESTS();
    // A failing status from the tests is kept; otherwise undeclared threads turn success into 1.
    if (check != nullptr && !check->Report()) return status != 0 ? status : 1;
    return status;
}

}  // namespace test_support
