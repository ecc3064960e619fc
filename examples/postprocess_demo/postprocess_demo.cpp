// postprocess_demo: sets the camera up, takes ten frames into one buffer and runs the camera
// SDK's post-processing over them twice: once for the mean of the frames, once for their sum.
// Prints the result code of each call it keeps, one per line.  Takes no input.
//
// A failed frame fetch leaves the write position where it is, so the next frame lands in the
// same place.  The buffers start cleared.  When the detector size gives no frame that fits
// the buffers (no pixels, or more values than the SDK's int counts can address) or the
// buffers cannot be allocated, the program says so on standard error and ends with exit
// code 1 before taking any frame.
#include "camera_setup.h"
#include "vkmcd64d.h"
#include "vkmcd64d_acquisition.h"

#include <climits>
#include <cstdint>
#include <cstdio>
#include <new>
#include <vector>

namespace {

constexpr int kFrames = 10;
constexpr int kEdge = 4;  // rows and columns of the masked detector edge

using camera_demo::PrintResult;

}  // namespace

int main() {
    const camera_demo::Detector detector = camera_demo::SetUpCamera();
    const int first = detector.first;
    const int second = detector.second;

    const long long pixels = static_cast<long long>(first) * second;
    const long long values = pixels * kFrames;
    if (first <= 0 || second <= 0 || values > INT_MAX) {
        std::fflush(stdout);
        std::fprintf(stderr, "postprocess_demo: no frame buffers for a detector of %d x %d pixels\n", first, second);
        return 1;
    }
    std::vector<int32_t> frames;
    std::vector<int32_t> mean;
    std::vector<int32_t> sum;
    try {
        frames.assign(static_cast<size_t>(values), 0);
        mean.assign(static_cast<size_t>(values), 0);
        sum.assign(static_cast<size_t>(values), 0);
    } catch (const std::bad_alloc&) {
        std::fflush(stdout);
        std::fprintf(stderr, "postprocess_demo: cannot allocate three buffers of %lld values\n", values);
        return 1;
    }
    const int p = static_cast<int>(pixels);
    const int v = static_cast<int>(values);

    PrintResult(StartAcquisition());
    int32_t* write_position = frames.data();
    for (int i = 0; i < kFrames; ++i) {
        WaitForFrame();
        if (GetFrameData(write_position, p) == VKMCD_SUCCESS) write_position += p;
    }
    PrintResult(StopAcquisition());

    // The post-processing takes rows before columns: the other order from the image area.
    PrintResult(
        PostProcessFrames(frames.data(), mean.data(), v, kFrames, VKMCD_POSTPROCESS_MEAN, second, first, kEdge, kEdge));
    PrintResult(
        PostProcessFrames(frames.data(), sum.data(), v, kFrames, VKMCD_POSTPROCESS_SUM, second, first, kEdge, kEdge));
    return 0;
}
