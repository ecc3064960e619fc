// rtprocess_demo: sets the camera up, then sets each of the camera SDK's three real-time
// processing settings and reads it back, printing the result codes and whether the value
// read back is the value set.  Takes no input.
//
// Every read starts from a value no setting takes, so a read-back that fails without
// writing its output shows "Failure" rather than an earlier value.
#include "vkmcd64d.h"
#include "vkmcd64d_acquisition.h"

#include <climits>
#include <cstdio>

namespace {

constexpr int kUnread = INT_MIN;

void Print(int result) { std::printf("%d\n", result); }

void SetAndReadBack(int (*set)(int), int (*get)(int*), int value) {
    Print(set(value));
    int read = kUnread;
    const int result = get(&read);
    std::printf("%d %s\n", result, read == value ? "Success" : "Failure");
}

}  // namespace

int main() {
    Print(Initialize(""));
    int first = 0;
    int second = 0;
    Print(GetDetector(&first, &second));
    Print(SetExposureTime(0.0f));
    Print(SetAcquisitionMode(4));
    Print(SetReadoutMode(5));
    Print(SetImageArea(1, 1, 1, first, 1, second));

    SetAndReadBack(SetRealTimeFilterMode, GetRealTimeFilterMode, 5);
    SetAndReadBack(SetRealTimeAveraging, GetRealTimeAveraging, 3);
    SetAndReadBack(SetRealTimeFilterMode, GetRealTimeFilterMode, 6);
    SetAndReadBack(SetRealTimeBackgroundMode, GetRealTimeBackgroundMode, 4);
    return 0;
}
