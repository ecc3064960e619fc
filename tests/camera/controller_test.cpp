#include <gtest/gtest.h>

#include <string>

#include "camera/i2c.h"
#include "camera/result_codes.h"
#include "camera/sdk_control.h"
#include "sim_fixture.h"

using namespace zantrel::camera;

using Controller = SimulatedCamera;

// The probe is a GetPixelSize call, and its answer 20075 is what leads to Initialize. The inner
// block ends the controller's life before the last check, because ShutDown comes from its
// destructor.
TEST_F(Controller, InitialisesTheSdkWhenTheProbeSaysSoAndShutsItDownAtTheEnd) {
    {
        TSDKControl control("", StandInPath().c_str());
        EXPECT_EQ(vksim_CallCount("GetPixelSize"), 1);
        EXPECT_EQ(vksim_CallCount("Initialize"), 1);
        EXPECT_TRUE(control.InitialisedHere());
        EXPECT_EQ(control.GetInterfaceCount(), 1);
        EXPECT_NE(control.GetI2CInterface(0), nullptr);
        EXPECT_NE(control.GetDetectorInterface(0), nullptr);
        EXPECT_STREQ(control.LoadError(), "No Error");
    }
    EXPECT_EQ(vksim_CallCount("ShutDown"), 1);
}

// Whoever initialised the SDK keeps the duty to shut it down. A controller that finds it already
// running must leave it running when it goes, or it would cut off the other user.
TEST_F(Controller, AnAlreadyInitialisedSdkIsNeitherInitialisedNorShutDown) {
    vksim_SetInitialized(1);
    {
        TSDKControl control("", StandInPath().c_str());
        EXPECT_EQ(control.GetInterfaceCount(), 1);
        EXPECT_FALSE(control.InitialisedHere());
    }
    EXPECT_EQ(vksim_CallCount("Initialize"), 0);
    EXPECT_EQ(vksim_CallCount("ShutDown"), 0);
}

// Even an error such as 20080 does not lead to Initialize. The last two arguments skip no calls
// and fail one, which is the probe.
TEST_F(Controller, AnyOtherProbeAnswerCountsAsInitialised) {
    vksim_FailCall("GetPixelSize", 20080, 0, 1);
    TSDKControl control("", StandInPath().c_str());
    EXPECT_EQ(control.GetInterfaceCount(), 1);
    EXPECT_EQ(vksim_CallCount("Initialize"), 0);
}

// There is nothing to undo after a failed Initialize, so the destructor must not call ShutDown.
// The accessors give null here even for index 0.
TEST_F(Controller, FailedInitialiseLeavesItEmptyAndWithoutShutDown) {
    vksim_SetInitializeResult(20991);
    {
        TSDKControl control("", StandInPath().c_str());
        EXPECT_EQ(control.GetInterfaceCount(), 0);
        EXPECT_EQ(control.GetI2CInterface(0), nullptr);
        EXPECT_EQ(control.GetDetectorInterface(0), nullptr);
    }
    EXPECT_EQ(vksim_CallCount("Initialize"), 1);
    EXPECT_EQ(vksim_CallCount("ShutDown"), 0);
}

TEST_F(Controller, IndexesOutsideTheTableGiveNull) {
    TSDKControl control("", StandInPath().c_str());
    for (int index : {-1, 1, 127, 128}) {
        EXPECT_EQ(control.GetI2CInterface(index), nullptr) << index;
        EXPECT_EQ(control.GetDetectorInterface(index), nullptr) << index;
    }
}

// The constructor does not throw when the library is absent. Callers learn of it from the count of
// 0 and from the error text, checked here by its beginning.
TEST_F(Controller, MissingLibraryLeavesItEmptyWithTheReason) {
    TSDKControl control("", (ProgramFolder() + "absent.DLL").c_str());
    EXPECT_EQ(control.GetInterfaceCount(), 0);
    EXPECT_EQ(std::string(control.LoadError()).rfind("Error ", 0), 0u);
}

// The controller has to find every SDK function before it calls one. This library lacks
// vksys_EEPPR but has a working Initialize, so starting the SDK too early would show in the
// counter.
TEST(IncompleteSdk, OneMissingFunctionLeavesTheControllerEmptyBeforeAnyCall) {
    const std::string path = ProgramFolder() + "VKMCD_INCOMPLETE.DLL";
    TSDKControl control("", path.c_str());
    EXPECT_EQ(control.GetInterfaceCount(), 0);
    EXPECT_EQ(control.GetI2CInterface(0), nullptr);
    // The library stays loaded while the controller lives: its counter is still reachable.
    HMODULE again = LoadLibraryA(path.c_str());
    ASSERT_NE(again, nullptr);
    // The second load returns the module already in memory, so this counter is the one the
    // controller would have raised. The cast goes through a plain function pointer type to avoid a
    // compiler warning about unlike function types.
    auto calls =
        reinterpret_cast<int (*)()>(reinterpret_cast<void (*)()>(GetProcAddress(again, "incomplete_InitializeCalls")));
    ASSERT_NE(calls, nullptr);
    EXPECT_EQ(calls(), 0);
    // Gives back just the reference taken by this test's own load.
    FreeLibrary(again);
}

// A failed query answers 2 and must not write through the pointer, so a caller's earlier value
// survives.
TEST_F(Controller, DetectorQueriesPassValuesOrLeaveOutputsAlone) {
    vksim_SetDetector(2048, 512);
    vksim_SetPixelSize(13.5f, 16.0f);
    TSDKControl control("", StandInPath().c_str());
    TDetectorInterface* detector = control.GetDetectorInterface(0);
    ASSERT_NE(detector, nullptr);
    float pixel = 0.0f;
    int width = 0;
    EXPECT_EQ(detector->GetPixelWidth(&pixel), 0);
    EXPECT_EQ(pixel, 13.5f);
    EXPECT_EQ(detector->GetPixelHeight(&pixel), 0);
    EXPECT_EQ(pixel, 16.0f);
    EXPECT_EQ(detector->GetDetectorWidth(&width), 0);
    EXPECT_EQ(width, 2048);

    // The count of -1 keeps the failure in force, which GetPixelSize needs because the width and
    // the height each call it. It is set after construction, since the constructor's probe uses
    // the same function.
    vksim_FailCall("GetDetector", 20075, 0, -1);
    vksim_FailCall("GetPixelSize", 20075, 0, -1);
    // Values no detector would report, so any write to the outputs would be noticed.
    width = -5;
    pixel = -5.0f;
    EXPECT_EQ(detector->GetDetectorWidth(&width), 2);
    EXPECT_EQ(detector->GetPixelWidth(&pixel), 2);
    EXPECT_EQ(detector->GetPixelHeight(&pixel), 2);
    EXPECT_EQ(width, -5);
    EXPECT_EQ(pixel, -5.0f);
}

// What TSDKI2CInterface makes of the SDK's answers, per slot.
TEST_F(Controller, I2CInterfaceTurnsSdkAnswersIntoSmallResults) {
    TSDKControl control("", StandInPath().c_str());
    TI2CInterface* i2c = control.GetI2CInterface(0);
    ASSERT_NE(i2c, nullptr);
    // The SDK function made to fail, the code it answers, and the small result the interface
    // should return for it.
    struct Case {
        const char* function;
        int sdkAnswer;
        int expected;
    };
    // Each function has its own set of codes that give 3, and other failures give 1. The same code
    // can therefore differ between functions: 20067 is 3 from I2CRead but 1 from vksys_EEPPR, so
    // the mappings cannot be merged into one.
    const Case cases[] = {
        {"I2CWrite", 20066, 3},
        {"I2CWrite", 20068, 3},
        {"I2CWrite", 20080, 1},
        {"I2CRead", 20067, 3},
        {"I2CRead", 20069, 1},
        {"I2CBurstWrite", 20068, 3},
        {"I2CBurstWrite", 20065, 1},
        {"I2CBurstRead", 20066, 3},
        {"I2CBurstRead", 20001, 1},
        {"vksys_EEPPR", 20066, 3},
        {"vksys_EEPPR", 20067, 1},
        {"vksys_EnableExternalI2CBus", 20066, 3},
        {"vksys_EnableExternalI2CBus", 20068, 1},
    };
    BYTE bytes[2] = {0, 0};
    for (const Case& c : cases) {
        // The failure lasts for one call, so it is used up by its own row and cannot leak into the
        // next.
        vksim_FailCall(c.function, c.sdkAnswer, 0, 1);
        const std::string name = c.function;
        // Starts at -1, which no row expects, so a function name that matches none of the branches
        // below fails its row.
        int result = -1;
        if (name == "I2CWrite") result = i2c->Write(0x12, 0, 0);
        if (name == "I2CRead") result = i2c->Read(0x12, 0, bytes);
        if (name == "I2CBurstWrite") result = i2c->BurstWrite(0x12, 1, bytes);
        if (name == "I2CBurstRead") result = i2c->BurstRead(0x12, 2, bytes);
        if (name == "vksys_EEPPR") result = i2c->EEPPR(0);
        if (name == "vksys_EnableExternalI2CBus") result = i2c->EnableExternalBus(1);
        EXPECT_EQ(result, c.expected) << c.function << " answering " << c.sdkAnswer;
    }
    // Success maps to 0; the bus must be on for transfers.
    EXPECT_EQ(i2c->EnableExternalBus(1), 0);
    EXPECT_EQ(i2c->Write(0x12, 5, 0xAB), 0);
    BYTE value = 0;
    EXPECT_EQ(i2c->Read(0x12, 5, &value), 0);
    EXPECT_EQ(value, 0xAB);
    EXPECT_EQ(i2c->EEPPR(0), 0);
    EXPECT_EQ(i2c->EnableExternalBus(0), 0);
    EXPECT_EQ(i2c->Write(0x12, 5, 0xAB), 3) << "bus off";
}

// A length of 0 with a null pointer is a valid request and must reach the SDK instead of being
// answered early. Clearing the trace first removes the bus switch, leaving just the empty burst to
// address 12 hex.
TEST_F(Controller, BurstWriteOfNothingStillCallsTheSdk) {
    TSDKControl control("", StandInPath().c_str());
    TI2CInterface* i2c = control.GetI2CInterface(0);
    ASSERT_NE(i2c, nullptr);
    i2c->EnableExternalBus(1);
    vksim_ClearTrace();
    EXPECT_EQ(i2c->BurstWrite(0x12, 0, nullptr), 0);
    EXPECT_EQ(vksim_CallCount("I2CBurstWrite"), 1);
    EXPECT_EQ(Trace(), "bw 12 []\n");
    i2c->EnableExternalBus(0);
}

TEST_F(Controller, BurstWriteLeavesTheCallersBytesAlone) {
    TSDKControl control("", StandInPath().c_str());
    TI2CInterface* i2c = control.GetI2CInterface(0);
    i2c->EnableExternalBus(1);
    // The first byte is the EEPROM address and the other two are data, so 0x77 and 0x88 are looked
    // for from 0x10 on. The array is const, while the SDK function takes a pointer to writable
    // bytes.
    const BYTE bytes[3] = {0x10, 0x77, 0x88};
    EXPECT_EQ(i2c->BurstWrite(0x12, 3, bytes), 0);
    unsigned char stored[2] = {};
    vksim_PeekEeprom(0x10, stored, 2);
    EXPECT_EQ(stored[0], 0x77);
    EXPECT_EQ(stored[1], 0x88);
    i2c->EnableExternalBus(0);
}

// A TI2CInterface answering a fixed small result, to see the wrapper alone.
class FixedInterface final : public TI2CInterface {
public:
    explicit FixedInterface(int answer) : answer_(answer) {}
    // The comma operator counts the call and then returns the fixed answer, so a test can tell
    // whether the wrapper passed a call on.
    int Write(BYTE, BYTE, BYTE) override { return ++calls, answer_; }
    int Read(BYTE, BYTE, BYTE*) override { return ++calls, answer_; }
    int BurstWrite(BYTE, int, const BYTE*) override { return ++calls, answer_; }
    int BurstRead(BYTE, int, BYTE*) override { return ++calls, answer_; }
    int EEPPR(int) override { return ++calls, answer_; }
    int EnableExternalBus(int) override { return ++calls, answer_; }
    int calls = 0;

private:
    int answer_;
};

// The wrapper keeps just success or failure: 0 becomes 20002, while 1 and 3 both become 20081.
// EEPPR answers 20002 even over an interface that fails, so its result says nothing about the
// device.
TEST(Wrapper, AnswersResultCodesAndKeepsEepprToItself) {
    for (const auto& [answer, expected] : {std::pair{0, 20002}, std::pair{1, 20081}, std::pair{3, 20081}}) {
        FixedInterface bare(answer);
        TMCDI2CInterfaceWrapper wrapper(&bare);
        BYTE b[2] = {};
        EXPECT_EQ(wrapper.Write(1, 2, 3), expected);
        EXPECT_EQ(wrapper.Read(1, 2, b), expected);
        EXPECT_EQ(wrapper.BurstWrite(1, 2, b), expected);
        EXPECT_EQ(wrapper.BurstRead(1, 2, b), expected);
        EXPECT_EQ(wrapper.EnableExternalBus(1), expected);
        EXPECT_EQ(bare.calls, 5);
        EXPECT_EQ(wrapper.EEPPR(1), 20002);
        EXPECT_EQ(bare.calls, 5) << "EEPPR must not reach the wrapped interface";
    }
}

// A null interface is allowed. The wrapper must check for it before each transfer or bus switch,
// and EEPPR still answers 20002.
TEST(Wrapper, WithoutAnInterfaceEverythingFailsWithoutCalling) {
    TMCDI2CInterfaceWrapper wrapper(nullptr);
    BYTE b[2] = {};
    EXPECT_FALSE(wrapper.HasInterface());
    EXPECT_EQ(wrapper.Write(1, 2, 3), 20081);
    EXPECT_EQ(wrapper.Read(1, 2, b), 20081);
    EXPECT_EQ(wrapper.BurstWrite(1, 2, b), 20081);
    EXPECT_EQ(wrapper.BurstRead(1, 2, b), 20081);
    EXPECT_EQ(wrapper.EnableExternalBus(1), 20081);
    EXPECT_EQ(wrapper.EEPPR(1), 20002);
}
