// The camera SDK stand-in itself: bus rules, the two devices, and configuration through the
// environment (read at load and by vksim_Reset).
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "sim_fixture.h"
#include "vkmcd64d.h"

using Simulator = SimulatedCamera;

// 20075 is the answer that the controller's probe relies on, and it must return after ShutDown as
// well.
TEST_F(Simulator, PixelSizeAnswersNotInitialisedUntilInitialize) {
    float w = 0, h = 0;
    EXPECT_EQ(GetPixelSize(&w, &h), 20075);
    EXPECT_EQ(Initialize(""), 20002);
    EXPECT_EQ(GetPixelSize(&w, &h), 20002);
    EXPECT_EQ(ShutDown(), 20002);
    EXPECT_EQ(GetPixelSize(&w, &h), 20075);
}

// The checks run in a fixed order: first the camera (20066), then the bus (20067), then the device
// address (20068). A bad length or a null buffer gives 20080.
TEST_F(Simulator, TransfersNeedAnInitialisedCameraAndTheBusOn) {
    unsigned char bytes[2] = {0, 0};
    EXPECT_EQ(I2CBurstWrite(0x12, 1, bytes), 20066);
    EXPECT_EQ(vksys_EnableExternalI2CBus(1), 20066);
    ASSERT_EQ(Initialize(""), 20002);
    EXPECT_EQ(I2CBurstWrite(0x12, 1, bytes), 20067) << "bus off";
    EXPECT_EQ(vksys_EnableExternalI2CBus(2), 20991);
    ASSERT_EQ(vksys_EnableExternalI2CBus(1), 20002);
    EXPECT_EQ(I2CBurstWrite(0x33, 1, bytes), 20068) << "nobody at 0x33";
    EXPECT_EQ(I2CBurstRead(0x12, -1, bytes), 20080);
    EXPECT_EQ(I2CBurstRead(0x12, 2, nullptr), 20080);
    // Just the successful switch is counted; the one before Initialize and the one with the
    // argument 2 are not.
    EXPECT_EQ(vksim_BusSwitchCount(1), 1);
    EXPECT_EQ(vksim_BusSwitchCount(0), 0);
}

// The first byte of a burst write sets an 8-bit address pointer, so three data bytes from 0xFE
// land at 0xFE, 0xFF and 0x00.
TEST_F(Simulator, EepromAddressPointerAdvancesAndWraps) {
    ASSERT_EQ(Initialize(""), 20002);
    ASSERT_EQ(vksys_EnableExternalI2CBus(1), 20002);
    unsigned char write[4] = {0xFE, 1, 2, 3};
    ASSERT_EQ(I2CBurstWrite(0x12, 4, write), 20002);  // 0xFE, 0xFF, then 0x00
    unsigned char at[1] = {0xFE};
    // A write of the address alone moves the pointer back without storing anything. The two reads
    // below then share it, the second going on where the first stopped.
    ASSERT_EQ(I2CBurstWrite(0x12, 1, at), 20002);
    unsigned char read[3] = {};
    ASSERT_EQ(I2CBurstRead(0x12, 2, read), 20002);
    ASSERT_EQ(I2CBurstRead(0x12, 1, read + 2), 20002);
    EXPECT_EQ(read[0], 1);
    EXPECT_EQ(read[1], 2);
    EXPECT_EQ(read[2], 3);
    // Address bytes do not count as written, so the five bytes sent give 3.
    EXPECT_EQ(vksim_EepromBytesWritten(), 3);
    unsigned char value = 0;
    EXPECT_EQ(I2CRead(0x12, 0xFF, &value), 20002);
    EXPECT_EQ(value, 2);
}

// The reading is in steps of 1/128 degree with the high byte first: 25.0 times 128 is 3200, or
// 0x0C80.
TEST_F(Simulator, SensorReportsItsTemperatureBigEndian) {
    ASSERT_EQ(Initialize(""), 20002);
    ASSERT_EQ(vksys_EnableExternalI2CBus(1), 20002);
    vksim_SetTemperature(25.0);
    unsigned char reg[1] = {0};
    unsigned char bytes[2] = {};
    ASSERT_EQ(I2CBurstWrite(0x49, 1, reg), 20002);
    ASSERT_EQ(I2CBurstRead(0x49, 2, bytes), 20002);
    EXPECT_EQ(bytes[0], 0x0C);
    EXPECT_EQ(bytes[1], 0x80);
    vksim_SetSensorBytes(0x12, 0x34);
    EXPECT_DOUBLE_EQ(vksim_GetTemperature(), 0x1234 / 128.0);
}

// The arguments after the answer are calls to let through and calls to fail, so 1 and 2 make the
// second and third calls fail.
TEST_F(Simulator, FailuresCanSkipCallsAndRunOut) {
    vksim_FailCall("Initialize", 20991, 1, 2);
    EXPECT_EQ(Initialize(""), 20002);
    EXPECT_EQ(Initialize(""), 20991);
    EXPECT_EQ(Initialize(""), 20991);
    EXPECT_EQ(Initialize(""), 20002);
    EXPECT_EQ(vksim_CallCount("Initialize"), 4);
    vksim_SetInitializeResult(20001);
    ShutDown();
    EXPECT_EQ(Initialize(""), 20001);
    float w, h;
    EXPECT_EQ(GetPixelSize(&w, &h), 20075);
}

TEST_F(Simulator, EnvironmentConfiguresTheCamera) {
    setenv("VKMCD_SIM_TEMPERATURE", "30.5", 1);
    setenv("VKMCD_SIM_INITIALIZED", "1", 1);
    setenv("VKMCD_SIM_FAIL", "I2CRead=20067,GetDetector=20080", 1);
    setenv("VKMCD_SIM_DETECTOR", "2048x512", 1);
    vksim_Reset();
    // The variables are removed as soon as the reset has read them, or the reset in TearDown would
    // apply them to the next test too.
    unsetenv("VKMCD_SIM_TEMPERATURE");
    unsetenv("VKMCD_SIM_INITIALIZED");
    unsetenv("VKMCD_SIM_FAIL");
    unsetenv("VKMCD_SIM_DETECTOR");

    EXPECT_DOUBLE_EQ(vksim_GetTemperature(), 30.5);
    float pw = 0, ph = 0;
    EXPECT_EQ(GetPixelSize(&pw, &ph), 20002) << "already initialised";
    int w = 0, h = 0;
    EXPECT_EQ(GetDetector(&w, &h), 20080);
    unsigned char value = 0;
    EXPECT_EQ(I2CRead(0x12, 0, &value), 20067);
    // A failure count of 0 lifts the failure set through the environment, so the configured
    // detector size can be read.
    vksim_FailCall("GetDetector", 0, 0, 0);
    EXPECT_EQ(GetDetector(&w, &h), 20002);
    EXPECT_EQ(w, 2048);
    EXPECT_EQ(h, 512);
}
