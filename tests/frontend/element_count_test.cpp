// ZantrelGenerateSpectrum refuses an element count that the engine should never report
// before it builds any array or calls the server.  The counts the stand-in engine reports
// all lie inside the range, so the state is set here directly.
#include <gtest/gtest.h>

#include <climits>
#include <thread>

#include "apartment_tracker.h"
#include "state.h"
#include "vkzantrel.h"

namespace {

TEST(ElementCount, OutsideOneTo120000IsRefusedWithoutTouchingTheOutputs) {
    CoInitializeThread::StartUp();
    std::thread([] { CoInitializeThread initialising; }).join();  // the main thread's entry
    ASSERT_EQ(CoInitializeThread::EntryCount(), 1u);
    zantrel::state::initialised = true;  // no server: a call that got past the gate would crash

    static const int image[1024 * 1024] = {};
    for (const int count : {0, -1, 120001, INT_MAX}) {
        SCOPED_TRACE(count);
        zantrel::state::elementCount = count;
        int spectrum[3] = {-7, -7, -7};
        int spectrumValue = -7;
        double values[4] = {-7, -7, -7, -7};
        EXPECT_EQ(ZantrelGenerateSpectrum(image, spectrum, &spectrumValue, values), ZANTREL_NOT_INITIALIZED);
        EXPECT_EQ(spectrum[0], -7);
        EXPECT_EQ(spectrumValue, -7);
        EXPECT_EQ(values[0], -7);
        EXPECT_EQ(CoInitializeThread::EntryCount(), 1u) << "the call's apartment entry is gone again";
    }

    zantrel::state::initialised = false;
    zantrel::state::elementCount = 0;
    CoInitializeThread::RemoveThread();
    CoInitializeThread::CleanUp();
}

}  // namespace
