// The grating spectrograph SDK stand-in, called in process through its public header.
#include "QuillonCIF.h"
#include "QuillonCIF_sim.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>

namespace {

// The simulated devices are state shared by the whole process. Resetting before and after each
// test keeps injected failures, device counts and moved gratings from reaching the next one, and
// each test starts with the SDK open and one device.
class QuillonSdk : public testing::Test {
protected:
    void SetUp() override {
        QuillonSimReset();
        ASSERT_EQ(QuillonInitialize(""), QUILLON_SUCCESS);
    }
    void TearDown() override { QuillonSimReset(); }
};

// The buffer is filled with 'x' first, so the returned string can end early only at a terminator
// the SDK has written.
std::string Description(int code) {
    char text[QUILLON_TEXT_SIZE];
    std::memset(text, 'x', sizeof text);
    QuillonGetFunctionReturnDescription(code, text, sizeof text);
    return text;
}

TEST_F(QuillonSdk, EveryCodeHasAText) {
    for (int code :
         {QUILLON_COMMUNICATION_ERROR, QUILLON_SUCCESS, QUILLON_NOT_INITIALIZED, QUILLON_NOT_AVAILABLE,
          QUILLON_INVALID_DEVICE, QUILLON_P1_INVALID, QUILLON_P2_INVALID, QUILLON_P3_INVALID, QUILLON_P4_INVALID}) {
        char text[QUILLON_TEXT_SIZE] = "";
        EXPECT_EQ(QuillonGetFunctionReturnDescription(code, text, sizeof text), QUILLON_SUCCESS) << code;
        EXPECT_GT(std::strlen(text), 0u) << code;
    }
    EXPECT_EQ(Description(QUILLON_SUCCESS), "Function call successful");
    char text[QUILLON_TEXT_SIZE];
    // An unknown code is refused and yet gets a text, so a caller that ignores the result still
    // has something to print.
    EXPECT_EQ(QuillonGetFunctionReturnDescription(12345, text, sizeof text), QUILLON_P1_INVALID);
    EXPECT_STREQ(text, "Unknown result code");
    // Cut to the buffer, always terminated; works whether or not the SDK is open.
    QuillonClose();
    // Five bytes hold four characters and the terminator, hence "Func". With size 0 there is no
    // room even for the terminator, which is refused as the third parameter.
    char small[5];
    EXPECT_EQ(QuillonGetFunctionReturnDescription(QUILLON_SUCCESS, small, sizeof small), QUILLON_SUCCESS);
    EXPECT_STREQ(small, "Func");
    EXPECT_EQ(QuillonGetFunctionReturnDescription(QUILLON_SUCCESS, small, 0), QUILLON_P3_INVALID);
}

TEST_F(QuillonSdk, DevicesNeedAnOpenSdkAndAValidIndex) {
    int count = 0;
    EXPECT_EQ(QuillonGetNumberDevices(&count), QUILLON_SUCCESS);
    EXPECT_EQ(count, 1);
    char serial[QUILLON_TEXT_SIZE];
    // Device indexes start at 0 and the serial numbers at QN23-10001, so index 2 gives QN23-10003.
    // With one device, 1 is already out of range.
    EXPECT_EQ(QuillonGetSerialNumber(0, serial), QUILLON_SUCCESS);
    EXPECT_STREQ(serial, "QN23-10001");
    EXPECT_EQ(QuillonGetSerialNumber(1, serial), QUILLON_INVALID_DEVICE);
    EXPECT_EQ(QuillonGetSerialNumber(-1, serial), QUILLON_INVALID_DEVICE);

    // The new count takes effect while the SDK is open, without another initialise.
    ASSERT_EQ(QuillonSimSetDeviceCount(3), QUILLON_SUCCESS);
    EXPECT_EQ(QuillonGetNumberDevices(&count), QUILLON_SUCCESS);
    EXPECT_EQ(count, 3);
    EXPECT_EQ(QuillonGetSerialNumber(2, serial), QUILLON_SUCCESS);
    EXPECT_STREQ(serial, "QN23-10003");

    // After closing, even index 0 gives "not initialized", and so does closing a second time.
    EXPECT_EQ(QuillonClose(), QUILLON_SUCCESS);
    EXPECT_EQ(QuillonGetNumberDevices(&count), QUILLON_NOT_INITIALIZED);
    EXPECT_EQ(QuillonGetSerialNumber(0, serial), QUILLON_NOT_INITIALIZED);
    EXPECT_EQ(QuillonClose(), QUILLON_NOT_INITIALIZED);
}

TEST_F(QuillonSdk, SerialNumbersAreCutTo63Characters) {
    const std::string long_serial(100, 'S');
    ASSERT_EQ(QuillonSimSetSerialNumber(0, long_serial.c_str()), QUILLON_SUCCESS);
    // Eight spare bytes filled with '#' lie behind the 64 the call may use. The 100 letters must
    // be cut to 63 and a terminator, and the byte at index 64 must still be '#'.
    char serial[QUILLON_TEXT_SIZE + 8];
    std::memset(serial, '#', sizeof serial);
    EXPECT_EQ(QuillonGetSerialNumber(0, serial), QUILLON_SUCCESS);
    EXPECT_EQ(std::string(serial), std::string(63, 'S'));
    EXPECT_EQ(serial[QUILLON_TEXT_SIZE], '#');  // nothing written past the 64 bytes
}

TEST_F(QuillonSdk, TurretAndGratingsRefuseInvalidValues) {
    struct Case {
        const char* name;
        int result;
        int expected;
    };
    // The calls run while the table is being filled, from top to bottom; the loop merely compares.
    // The value -38 is what Enter gives as a digit, 10 - 48. INT_MIN has no positive counterpart
    // in int, so a check by absolute value would overflow, and NaN compares false with both
    // limits, so a plain "below or above" test would let it pass. The null outputs beside an
    // invalid grating show that the grating number is judged first.
    const Case cases[] = {
        {"turret 0", QuillonSetTurret(0, 0), QUILLON_P1_INVALID},
        {"turret 4", QuillonSetTurret(0, 4), QUILLON_P1_INVALID},
        {"turret 9", QuillonSetTurret(0, 9), QUILLON_P1_INVALID},
        {"grating 4", QuillonSetGrating(0, 4), QUILLON_P1_INVALID},
        {"grating -38 (Enter)", QuillonSetGrating(0, '\n' - '0'), QUILLON_P1_INVALID},
        {"grating offset of grating 0", QuillonSetGratingOffset(0, 0, 10), QUILLON_P1_INVALID},
        {"grating offset 50001", QuillonSetGratingOffset(0, 1, 50001), QUILLON_P2_INVALID},
        {"grating offset INT_MIN", QuillonSetGratingOffset(0, 1, std::numeric_limits<int>::min()), QUILLON_P2_INVALID},
        {"detector offset 10001", QuillonSetDetectorOffset(0, 10001), QUILLON_P1_INVALID},
        {"detector offset -10001", QuillonSetDetectorOffset(0, -10001), QUILLON_P1_INVALID},
        {"wavelength 1400.5 nm on 1200 l/mm", QuillonSetWavelength(0, 1400.5f), QUILLON_P1_INVALID},
        {"wavelength -1 nm", QuillonSetWavelength(0, -1.0f), QUILLON_P1_INVALID},
        {"wavelength NaN", QuillonSetWavelength(0, std::nanf("")), QUILLON_P1_INVALID},
        {"grating info of grating 4", QuillonGetGratingInfo(0, 4, nullptr, nullptr, nullptr, nullptr),
         QUILLON_P1_INVALID},
        {"limits of grating 0", QuillonGetWavelengthLimits(0, 0, nullptr, nullptr), QUILLON_P1_INVALID},
    };
    for (const Case& c : cases) EXPECT_EQ(c.result, c.expected) << c.name;
    // Nothing changed.
    int value = 0;
    QuillonGetTurret(0, &value);
    EXPECT_EQ(value, 1);
    QuillonGetGrating(0, &value);
    EXPECT_EQ(value, 1);
    QuillonGetDetectorOffset(0, &value);
    EXPECT_EQ(value, 0);
    // Starts at a value the drive cannot have, so the check for 0 fails if the call writes
    // nothing.
    float nm = -5.0f;
    QuillonGetWavelength(0, &nm);
    EXPECT_EQ(nm, 0.0f);
}

TEST_F(QuillonSdk, TurretsCarryTheirOwnGratings) {
    // Grating 3 of turret 1 is chosen and shifted before the change, so the later checks can tell
    // a fresh turret from one that took over the old grating number or offset.
    ASSERT_EQ(QuillonSetGrating(0, 3), QUILLON_SUCCESS);
    ASSERT_EQ(QuillonSetGratingOffset(0, 3, -250), QUILLON_SUCCESS);
    ASSERT_EQ(QuillonSetTurret(0, 2), QUILLON_SUCCESS);
    int value = 0;
    EXPECT_EQ(QuillonGetGrating(0, &value), QUILLON_SUCCESS);
    EXPECT_EQ(value, 1);  // a new turret starts at its first grating
    EXPECT_EQ(QuillonGetNumberGratings(0, &value), QUILLON_SUCCESS);
    EXPECT_EQ(value, 2);
    EXPECT_EQ(QuillonSetGrating(0, 3), QUILLON_P1_INVALID);

    float lines = 0.0f;
    char blaze[QUILLON_TEXT_SIZE];
    int home = 0;
    // The 7 makes sure that the 0 expected below was written by the call.
    int offset = 7;
    EXPECT_EQ(QuillonGetGratingInfo(0, 2, &lines, blaze, &home, &offset), QUILLON_SUCCESS);
    EXPECT_EQ(lines, 1200.0f);
    EXPECT_STREQ(blaze, "750NM");
    EXPECT_EQ(home, 22000);
    EXPECT_EQ(offset, 0);

    ASSERT_EQ(QuillonSetTurret(0, 1), QUILLON_SUCCESS);
    // Grating 3 is queried by its number without being selected again, and the offset set before
    // the trip to turret 2 is still there.
    EXPECT_EQ(QuillonGetGratingInfo(0, 3, &lines, blaze, &home, &offset), QUILLON_SUCCESS);
    EXPECT_EQ(lines, 300.0f);
    EXPECT_EQ(offset, -250);  // each grating keeps its offset
}

TEST_F(QuillonSdk, WavelengthDriveFollowsTheGratingLimits) {
    float minimum = 1.0f;
    float maximum = 0.0f;
    // Limits can be asked for a grating that is not in place; grating 1 is still the current one
    // here. Both variables start with wrong values so that the call has to write them.
    EXPECT_EQ(QuillonGetWavelengthLimits(0, 2, &minimum, &maximum), QUILLON_SUCCESS);
    EXPECT_EQ(minimum, 0.0f);
    EXPECT_EQ(maximum, 2800.0f);

    int at_zero = 0;
    EXPECT_EQ(QuillonAtZeroOrder(0, &at_zero), QUILLON_SUCCESS);
    EXPECT_EQ(at_zero, 1);
    // The grating must change first: 2000 nm lies beyond the limit of grating 1 and would be
    // refused there.
    ASSERT_EQ(QuillonSetGrating(0, 2), QUILLON_SUCCESS);
    ASSERT_EQ(QuillonSetWavelength(0, 2000.0f), QUILLON_SUCCESS);
    EXPECT_EQ(QuillonAtZeroOrder(0, &at_zero), QUILLON_SUCCESS);
    EXPECT_EQ(at_zero, 0);
    // The 1200 l/mm grating reaches 1400 nm: the drive stops there.
    ASSERT_EQ(QuillonSetGrating(0, 1), QUILLON_SUCCESS);
    float nm = 0.0f;
    EXPECT_EQ(QuillonGetWavelength(0, &nm), QUILLON_SUCCESS);
    EXPECT_EQ(nm, 1400.0f);
    EXPECT_EQ(QuillonWavelengthReset(0), QUILLON_SUCCESS);
    EXPECT_EQ(QuillonGetWavelength(0, &nm), QUILLON_SUCCESS);
    EXPECT_EQ(nm, 0.0f);
    // The reset has left the drive at 0, so it is moved away first; otherwise going to zero order
    // would have nothing to prove.
    ASSERT_EQ(QuillonSetWavelength(0, 650.0f), QUILLON_SUCCESS);
    EXPECT_EQ(QuillonGotoZeroOrder(0), QUILLON_SUCCESS);
    EXPECT_EQ(QuillonAtZeroOrder(0, &at_zero), QUILLON_SUCCESS);
    EXPECT_EQ(at_zero, 1);
}

TEST_F(QuillonSdk, MissingTurretOrDriveAreReportedAndRefused) {
    // The first argument is the device, the second the flag. Asking whether a part is present
    // still succeeds and gives 0, while calls that need the part answer "not available".
    ASSERT_EQ(QuillonSimSetTurretPresent(0, 0), QUILLON_SUCCESS);
    ASSERT_EQ(QuillonSimSetWavelengthPresent(0, 0), QUILLON_SUCCESS);
    int present = -1;
    EXPECT_EQ(QuillonGratingIsPresent(0, &present), QUILLON_SUCCESS);
    EXPECT_EQ(present, 0);
    EXPECT_EQ(QuillonWavelengthIsPresent(0, &present), QUILLON_SUCCESS);
    EXPECT_EQ(present, 0);
    int value = 0;
    EXPECT_EQ(QuillonGetTurret(0, &value), QUILLON_NOT_AVAILABLE);
    EXPECT_EQ(QuillonSetGrating(0, 1), QUILLON_NOT_AVAILABLE);
    float nm = 0.0f;
    EXPECT_EQ(QuillonGetWavelength(0, &nm), QUILLON_NOT_AVAILABLE);
    EXPECT_EQ(QuillonGotoZeroOrder(0), QUILLON_NOT_AVAILABLE);
}

TEST_F(QuillonSdk, InjectedResultsAndCallCounts) {
    // Function names are taken with or without the "Quillon" prefix, in setting a result as well
    // as in counting, so the test mixes both forms.
    ASSERT_EQ(QuillonSimSetResult("QuillonGetGrating", QUILLON_COMMUNICATION_ERROR), QUILLON_SUCCESS);
    int grating = -7;
    EXPECT_EQ(QuillonGetGrating(0, &grating), QUILLON_COMMUNICATION_ERROR);
    EXPECT_EQ(grating, -7);  // a failing call writes nothing
    EXPECT_EQ(QuillonSimCallCount("GetGrating"), 1);
    // A result of 0 removes the injected one, and the next call works normally. The count of 2
    // includes the call that failed.
    ASSERT_EQ(QuillonSimSetResult("GetGrating", 0), QUILLON_SUCCESS);
    EXPECT_EQ(QuillonGetGrating(0, &grating), QUILLON_SUCCESS);
    EXPECT_EQ(QuillonSimCallCount("QuillonGetGrating"), 2);
    EXPECT_EQ(QuillonSimSetResult("NoSuchFunction", 1), QUILLON_P1_INVALID);

    // SetUp has already opened the SDK, so the state is reset before a failing Initialize is
    // tried; after it the SDK must not count as open.
    QuillonSimReset();
    ASSERT_EQ(QuillonSimSetResult("Initialize", QUILLON_COMMUNICATION_ERROR), QUILLON_SUCCESS);
    EXPECT_EQ(QuillonInitialize(""), QUILLON_COMMUNICATION_ERROR);
    EXPECT_EQ(QuillonSimIsInitialized(), 0);
}

// The code names the position of the refused parameter without counting the device index: in the
// limits call the grating is the first, the minimum the second and the null maximum the third.
TEST_F(QuillonSdk, NullOutputsAreRefused) {
    EXPECT_EQ(QuillonGetNumberDevices(nullptr), QUILLON_P1_INVALID);
    EXPECT_EQ(QuillonGetSerialNumber(0, nullptr), QUILLON_P1_INVALID);
    float f = 0.0f;
    EXPECT_EQ(QuillonEepromGetOpticalParams(0, &f, &f, nullptr), QUILLON_P3_INVALID);
    EXPECT_EQ(QuillonGetWavelengthLimits(0, 1, &f, nullptr), QUILLON_P3_INVALID);
    EXPECT_EQ(QuillonAtZeroOrder(0, nullptr), QUILLON_P1_INVALID);
}

}  // namespace
