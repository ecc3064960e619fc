// Frame acquisition, post-processing and real-time settings of the camera stand-in, called in
// process through its headers.
#include "vkmcd64d.h"
#include "vkmcd64d_acquisition.h"
#include "vkmcd_sim.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

namespace {

// Gives each test an initialised camera whose simulator state has been reset. The tests run in one
// process and share that simulator, so both resets run before and after each test; otherwise a
// detector size, frame source or fault set by one test would reach the next.
class CameraAcquisition : public testing::Test {
protected:
    void SetUp() override {
        vksim_Reset();
        vksim_ResetAcquisition();
        ASSERT_EQ(Initialize(""), VKMCD_SUCCESS);
    }
    void TearDown() override {
        // The result is not checked: a test may already have stopped the acquisition, which then
        // answers VKMCD_IDLE, or may have shut the camera down.
        StopAcquisition();
        vksim_Reset();
        vksim_ResetAcquisition();
    }

    // One frame of the current image area.
    int Take(std::vector<int>& frame) {
        // A refused start returns -1 and leaves the frame as the caller filled it.
        if (StartAcquisition() != VKMCD_SUCCESS) return -1;
        WaitForFrame();
        // The fetch must come before StopAcquisition, because a stopped camera answers VKMCD_IDLE.
        // The caller sizes the vector to the pixels of the image area; another size gives
        // VKMCD_SIZE_MISMATCH.
        const int result = GetFrameData(frame.data(), static_cast<int>(frame.size()));
        StopAcquisition();
        return result;
    }
};

TEST_F(CameraAcquisition, CallsBeforeInitialiseAreRefused) {
    // Undoes the Initialize of SetUp, so the calls below meet a camera that is not initialised.
    ShutDown();
    std::vector<int> frame(4);
    EXPECT_EQ(SetExposureTime(1.0f), VKMCD_NOT_INITIALIZED);
    EXPECT_EQ(SetImageArea(1, 1, 1, 2, 1, 2), VKMCD_NOT_INITIALIZED);
    EXPECT_EQ(StartAcquisition(), VKMCD_NOT_INITIALIZED);
    EXPECT_EQ(GetFrameData(frame.data(), 4), VKMCD_NOT_INITIALIZED);
    int mode = 0;
    EXPECT_EQ(GetRealTimeFilterMode(&mode), VKMCD_NOT_INITIALIZED);
}

TEST_F(CameraAcquisition, LampFrameShowsTheInstrumentsLight) {
    int width = 0;
    int height = 0;
    ASSERT_EQ(GetDetector(&width, &height), VKMCD_SUCCESS);
    ASSERT_EQ(width, 1024);
    ASSERT_EQ(height, 1024);
    vksim_SetFrameSource(VKMCD_SIM_SOURCE_LAMP);
    // No pixel can be -1, so a minimum of 0 or more proves that every element was written.
    std::vector<int> lamp(static_cast<size_t>(width) * height, -1);
    ASSERT_EQ(Take(lamp), VKMCD_SUCCESS);
    vksim_SetFrameSource(VKMCD_SIM_SOURCE_DARK);
    std::vector<int> dark(lamp.size(), -1);
    ASSERT_EQ(Take(dark), VKMCD_SUCCESS);
    // Every pixel written, within the 16-bit converter's range; the lamp's lines stand out
    // above a dark frame's bias.
    EXPECT_EQ(*std::min_element(lamp.begin(), lamp.end()) >= 0, true);
    EXPECT_LE(*std::max_element(lamp.begin(), lamp.end()), 65535);
    EXPECT_GE(*std::min_element(dark.begin(), dark.end()), 0);
    // Compares the brightest pixels and asks for a margin of more than 1000 counts, so a slightly
    // brighter background does not pass for lamp lines.
    EXPECT_GT(*std::max_element(lamp.begin(), lamp.end()), *std::max_element(dark.begin(), dark.end()) + 1000);
}

TEST_F(CameraAcquisition, ImageAreaCutsAndBins) {
    vksim_SetDetector(8, 6);                                   // synthetic pattern: 1000 + (7x + 13y + 101n) mod 4096
    ASSERT_EQ(SetImageArea(2, 3, 3, 6, 1, 6), VKMCD_SUCCESS);  // columns 3-6, rows 1-6
    std::vector<int> frame(4, -1);                             // 2 x 2 bins
    ASSERT_EQ(Take(frame), VKMCD_SUCCESS);
    // Leaves out the 101n term, which is 0 for the first frame after the reset. Coordinates count
    // from 0 here but from 1 in SetImageArea, so column 3 is x = 2.
    auto pixel = [](int x, int y) { return 1000 + (7 * x + 13 * y) % 4096; };
    auto bin = [&](int x0, int y0) {
        int sum = 0;
        for (int y = y0; y < y0 + 3; ++y)
            for (int x = x0; x < x0 + 2; ++x) sum += pixel(x, y);
        return sum;
    };
    // Bins come row by row, left to right. The first, bin(2, 0), adds x 2-3 over y 0-2: 6 x 1000 +
    // 7 x 15 + 13 x 6 = 6183.
    EXPECT_EQ(frame, (std::vector<int>{bin(2, 0), bin(4, 0), bin(2, 3), bin(4, 3)}));
}

TEST_F(CameraAcquisition, RefusedSettingsAndCounts) {
    EXPECT_EQ(SetExposureTime(-1.0f), VKMCD_BAD_PARAMETER);
    EXPECT_EQ(SetAcquisitionMode(0), VKMCD_BAD_PARAMETER);
    EXPECT_EQ(SetReadoutMode(6), VKMCD_BAD_PARAMETER);
    // Column 1025 is one past the detector's 1024.
    EXPECT_EQ(SetImageArea(1, 1, 1, 1025, 1, 1024), VKMCD_BAD_PARAMETER);
    EXPECT_EQ(SetImageArea(3, 1, 1, 1024, 1, 1024), VKMCD_BAD_PARAMETER);  // 1024 not a multiple of 3
    // The area would end at column 4, before its start at column 5.
    EXPECT_EQ(SetImageArea(1, 1, 5, 4, 1, 1024), VKMCD_BAD_PARAMETER);
    ASSERT_EQ(StartAcquisition(), VKMCD_SUCCESS);
    // Settings are locked while an acquisition runs, even valid ones.
    EXPECT_EQ(SetExposureTime(2.0f), VKMCD_ACQUIRING);
    EXPECT_EQ(StartAcquisition(), VKMCD_ACQUIRING);
    std::vector<int> frame(1024 * 1024);
    EXPECT_EQ(GetFrameData(frame.data(), static_cast<int>(frame.size())), VKMCD_NO_NEW_DATA);
    WaitForFrame();
    // A fetch with the wrong size does not use up the frame: the next call, with the right size,
    // still gets it. After that the same frame is no longer new.
    EXPECT_EQ(GetFrameData(frame.data(), 1000), VKMCD_SIZE_MISMATCH);
    EXPECT_EQ(GetFrameData(frame.data(), static_cast<int>(frame.size())), VKMCD_SUCCESS);
    EXPECT_EQ(GetFrameData(frame.data(), static_cast<int>(frame.size())), VKMCD_NO_NEW_DATA);
    EXPECT_EQ(StopAcquisition(), VKMCD_SUCCESS);
    EXPECT_EQ(StopAcquisition(), VKMCD_IDLE);
    EXPECT_EQ(GetFrameData(frame.data(), static_cast<int>(frame.size())), VKMCD_IDLE);
    EXPECT_EQ(vksim_FramesExposed(), 1);
    EXPECT_EQ(vksim_FramesDelivered(), 1);
    // Refused calls count too: no data yet, wrong size, success, no new data, idle. Only the
    // success counts as a delivered frame.
    EXPECT_EQ(vksim_CallCount("GetFrameData"), 5);
}

// Each frame takes its exposure time, the first from StartAcquisition, the next from the end
// of the one before; StopAcquisition from another thread ends the exposure under way.
TEST_F(CameraAcquisition, ExposuresTakeTheirTimeUntilAnotherThreadStopsThem) {
    using Clock = std::chrono::steady_clock;
    ASSERT_EQ(SetExposureTime(0.3f), VKMCD_SUCCESS);
    const Clock::time_point start = Clock::now();
    ASSERT_EQ(StartAcquisition(), VKMCD_SUCCESS);
    EXPECT_EQ(WaitForFrame(), VKMCD_SUCCESS);
    // Only lower limits are checked here, as a busy machine can make a wait longer but not
    // shorter.
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(300));
    EXPECT_EQ(WaitForFrame(), VKMCD_SUCCESS);
    // Measured from the same start, so two exposures of 0.3 s must add up to at least 0.6 s.
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(600));
    EXPECT_EQ(StopAcquisition(), VKMCD_SUCCESS);

    ASSERT_EQ(SetExposureTime(60.0f), VKMCD_SUCCESS);
    ASSERT_EQ(StartAcquisition(), VKMCD_SUCCESS);
    // The pause gives this thread time to be inside WaitForFrame when the stop arrives.
    std::thread stopper([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        StopAcquisition();
    });
    const Clock::time_point waited = Clock::now();
    EXPECT_EQ(WaitForFrame(), VKMCD_IDLE);
    stopper.join();
    // A wait that ignored the stop would last the full 60 s; 30 s tells the two apart with ample
    // room for a slow machine.
    EXPECT_LT(Clock::now() - waited, std::chrono::seconds(30));
    // Counts over both acquisitions: the two finished exposures, not the one cut short.
    EXPECT_EQ(vksim_FramesExposed(), 2);
    std::vector<int> frame(1024 * 1024);
    EXPECT_EQ(GetFrameData(frame.data(), static_cast<int>(frame.size())), VKMCD_IDLE);
}

TEST_F(CameraAcquisition, FetchThatNeverSucceeds) {
    vksim_SetFetchFails(1);
    // The value 77 marks the buffer, so the check below shows that a failed fetch left its first
    // element alone.
    std::vector<int> frame(1024 * 1024, 77);
    EXPECT_EQ(Take(frame), VKMCD_NO_NEW_DATA);
    EXPECT_EQ(frame[0], 77);
    vksim_SetFetchFails(0);
    EXPECT_EQ(Take(frame), VKMCD_SUCCESS);
}

TEST_F(CameraAcquisition, PostProcessingMeanAndSumWithMaskedEdge) {
    const int rows = 4;
    const int columns = 5;
    const int frames = 3;
    const int p = rows * columns;
    std::vector<int> input(static_cast<size_t>(p * frames));
    for (int f = 0; f < frames; ++f)
        for (int i = 0; i < p; ++i) input[static_cast<size_t>(f * p + i)] = 10 * i + f + (f == 2 ? 1 : 0);
    // Pixel i holds 10 i, 10 i + 1, 10 i + 3 in the three frames: sum 30 i + 4, mean 10 i + 1.33.
    std::vector<int> mean(input.size(), -5);
    // Both outputs start at -5, a value no result here takes, so untouched elements can be
    // recognised.
    std::vector<int> sum(input.size(), -5);
    ASSERT_EQ(
        PostProcessFrames(input.data(), mean.data(), p * frames, frames, VKMCD_POSTPROCESS_MEAN, rows, columns, 1, 2),
        VKMCD_SUCCESS);
    ASSERT_EQ(
        PostProcessFrames(input.data(), sum.data(), p * frames, frames, VKMCD_POSTPROCESS_SUM, rows, columns, 0, 0),
        VKMCD_SUCCESS);
    for (int r = 0; r < rows; ++r) {
        for (int c = 0; c < columns; ++c) {
            const int i = r * columns + c;
            // Masks 1 row at top and bottom and 2 columns at each side. Of the 4 x 5 pixels only 7
            // and 12 remain, with means 71 and 121; the sum was asked for with no mask.
            const bool edge = r < 1 || r >= rows - 1 || c < 2 || c >= columns - 2;
            EXPECT_EQ(mean[static_cast<size_t>(i)], edge ? 0 : 10 * i + 1) << r << "," << c;
            EXPECT_EQ(sum[static_cast<size_t>(i)], 30 * i + 4) << r << "," << c;
        }
    }
    EXPECT_EQ(mean[static_cast<size_t>(p)], -5);  // past the result frame: untouched

    // The count must equal frames x rows x columns, here 60; 59 is refused.
    EXPECT_EQ(PostProcessFrames(input.data(), mean.data(), p * frames - 1, frames, 5, rows, columns, 0, 0),
              VKMCD_SIZE_MISMATCH);
    EXPECT_EQ(PostProcessFrames(input.data(), mean.data(), p * frames, frames, 7, rows, columns, 0, 0),
              VKMCD_BAD_PARAMETER);
    EXPECT_EQ(PostProcessFrames(nullptr, mean.data(), p * frames, frames, 5, rows, columns, 0, 0), VKMCD_BAD_PARAMETER);
}

TEST_F(CameraAcquisition, PostProcessingRoundsAndClips) {
    const int max = 2147483647;
    // Pixel 0 takes elements 0, 3 and 6 (max, max, -5), pixel 1 takes max, 1, 0 and pixel 2 takes
    // -1, -1, 0.
    const std::vector<int> input = {max, max, -1, max, 1, -1, -5, 0, 0};  // 3 frames of 3 pixels
    std::vector<int> out(9, 0);
    ASSERT_EQ(PostProcessFrames(input.data(), out.data(), 9, 3, VKMCD_POSTPROCESS_SUM, 1, 3, 0, 0), VKMCD_SUCCESS);
    EXPECT_EQ(out[0], max);  // 2 max - 5, clipped
    EXPECT_EQ(out[1], max);  // max + 1, clipped
    EXPECT_EQ(out[2], -2);
    ASSERT_EQ(PostProcessFrames(input.data(), out.data(), 9, 3, VKMCD_POSTPROCESS_MEAN, 1, 3, 0, 0), VKMCD_SUCCESS);
    // Dividing an already clipped sum would give 715827882 instead.
    EXPECT_EQ(out[0], 1431655763);  // (2 max - 5) / 3, summed without overflow
    EXPECT_EQ(out[1], 715827883);   // 715827882.67 rounded to nearest
    // Integer division would cut -2 / 3 to 0.
    EXPECT_EQ(out[2], -1);          // -0.67 rounded to nearest
}

TEST_F(CameraAcquisition, RealTimeSettingsAndTheirReadBackFaults) {
    int value = -1;
    // Three different values, so a getter that returned another setting would be noticed.
    ASSERT_EQ(SetRealTimeFilterMode(6), VKMCD_SUCCESS);
    ASSERT_EQ(SetRealTimeAveraging(3), VKMCD_SUCCESS);
    ASSERT_EQ(SetRealTimeBackgroundMode(4), VKMCD_SUCCESS);
    EXPECT_EQ(GetRealTimeFilterMode(&value), VKMCD_SUCCESS);
    EXPECT_EQ(value, 6);
    EXPECT_EQ(GetRealTimeAveraging(&value), VKMCD_SUCCESS);
    EXPECT_EQ(value, 3);
    EXPECT_EQ(GetRealTimeBackgroundMode(&value), VKMCD_SUCCESS);
    EXPECT_EQ(value, 4);
    EXPECT_EQ(SetRealTimeFilterMode(7), VKMCD_BAD_PARAMETER);
    EXPECT_EQ(SetRealTimeAveraging(0), VKMCD_BAD_PARAMETER);
    EXPECT_EQ(SetRealTimeBackgroundMode(-1), VKMCD_BAD_PARAMETER);

    // The second argument tells whether the getter still writes the value along with the error
    // code. The 3 read back also shows that the refused 0 above did not replace the setting.
    vksim_SetReadBackFault(20991, 1);
    value = -1;
    EXPECT_EQ(GetRealTimeAveraging(&value), 20991);
    EXPECT_EQ(value, 3);
    vksim_SetReadBackFault(20991, 0);
    // Set back to -1 so that a value left from the last read cannot pass for a new one.
    value = -1;
    EXPECT_EQ(GetRealTimeAveraging(&value), 20991);
    EXPECT_EQ(value, -1);
    vksim_SetReadBackFault(0, 0);
    EXPECT_EQ(GetRealTimeAveraging(&value), VKMCD_SUCCESS);
}

}  // namespace
