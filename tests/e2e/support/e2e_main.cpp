// main of the end-to-end test programs.  The library sets up its log in the temporary
// folder while the program is loaded, before main runs; so the program first gives itself a
// temporary folder of its own and starts again in it.  Tests running side by side then
// never share a log, and everything a test leaves behind goes when the program ends.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "test_support/run_tests.h"
#include "test_support/temp_folder.h"

namespace {

constexpr char kOwnTemp[] = "ZANTREL_E2E_OWN_TMPDIR";

}  // namespace

int main(int argc, char** argv) {
    const char* own = getenv(kOwnTemp);
    if (own == nullptr) {
        const char* base = getenv("TMPDIR");
        std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/zantrel-e2e-run-XXXXXX";
        std::vector<char> folder(pattern.begin(), pattern.end());
        folder.push_back('\0');
        if (mkdtemp(folder.data()) != nullptr) {
            setenv("TMPDIR", folder.data(), 1);
            setenv(kOwnTemp, folder.data(), 1);
            execv("/proc/self/exe", argv);
            perror("execv");  // go on in the shared temporary folder
            unsetenv(kOwnTemp);
        }
    }
    testing::InitGoogleTest(&argc, argv);
    const int result = test_support::RunAllTests();
    if (own != nullptr) test_support::RemoveTree(own);
    return result;
}
