// rtprocess_demo: sets the camera up, then sets each of the camera SDK's three real-time
// processing settings and reads it back, printing the result codes and whether the value
// read back is the value set.  Takes no input.
//
// Every read starts from a value no setting takes, so a read-back that fails without
// writing its output shows "Failure" rather than an earlier value.
#include "camera_setup.h"
#include "vkmcd64d_acquisition.h"

#include <climits>
#include <cstdio>

namespace {

constexpr int kUnread = INT_MIN;

void SetAndReadBack(int (*set)(int), int (*get)(int*), int value) {
    camera_demo::PrintResult(set(value));
    int read = kUnread;
    const int result = get(&read);
    std::printf("%d %s\n", result, read == value ? "Success" : "Failure");
}

}  // namespace

int main() {
    camera_demo::SetUpCamera();
    SetAndReadBack(SetRealTimeFilterMode, GetRealTimeFilterMode, 5);
    SetAndReadBack(SetRealTimeAveraging, GetRealTimeAveraging, 3);
    SetAndReadBack(SetRealTimeFilterMode, GetRealTimeFilterMode, 6);
    SetAndReadBack(SetRealTimeBackgroundMode, GetRealTimeBackgroundMode, 4);
    return 0;
}
