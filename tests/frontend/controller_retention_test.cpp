// The camera SDK controllers that initialisations leave behind stay bounded: however often
// ZantrelInit builds a new one, the library keeps at most two (the current one and the one
// that initialised the camera SDK), and its memory stays flat.  Every Init here fails at
// the server's activation (nothing is registered in the private registry) after it has
// built its controller, which keeps each round short.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "apartment_tracker.h"
#include "session.h"
#include "test_support/temp_folder.h"
#include "vkzantrel.h"

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kPlainAllocator = false;  // freed blocks wait in the sanitizer's quarantine
#else
constexpr bool kPlainAllocator = true;
#endif

// Standard error into /dev/null while the object lives: each round's message box is a line.
class QuietStandardError {
public:
    QuietStandardError() : saved_(::dup(2)) {
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 2);
        ::close(null);
    }
    ~QuietStandardError() {
        ::dup2(saved_, 2);
        ::close(saved_);
    }
    QuietStandardError(const QuietStandardError&) = delete;
    QuietStandardError& operator=(const QuietStandardError&) = delete;

private:
    int saved_;
};

TEST(ControllerRetention, TenThousandInitialisationsKeepAtMostTwoControllersAndFlatMemory) {
    const test_support::TempFolder sandbox("zantrel-controllers");
    ::setenv("ZWIN_REGISTRY_ROOT", (sandbox / "registry").c_str(), 1);
    ::setenv("ZWIN_COM_ENDPOINT_DIR", (sandbox / "com").c_str(), 1);
    CoInitializeThread::StartUp();
    const std::string config = sandbox / "Zantrel.cfg";
    size_t warmedUp = 0;
    {
        const QuietStandardError quiet;
        for (int round = 0; round < 10000; ++round) {
            int count = 0;
            ASSERT_EQ(ZantrelInit(1024, 1024, config.c_str(), &count), ZANTREL_ERROR) << round;
            ASSERT_LE(zantrel::ops::RetainedControllers(), 2u) << round;
            if (round == 999) warmedUp = mallinfo2().uordblks;
        }
    }
    if (kPlainAllocator) {
        const size_t now = mallinfo2().uordblks;
        // 9,000 more rounds: before the controllers were bounded that was about 27 MB.
        EXPECT_LT(now, warmedUp + 64 * 1024) << "from " << warmedUp << " to " << now << " bytes in use";
    }
    CoInitializeThread::CleanUp();
    ::unsetenv("ZWIN_REGISTRY_ROOT");
    ::unsetenv("ZWIN_COM_ENDPOINT_DIR");
}

}  // namespace
