/*
 * Checks storing a float in the EEPROM byte by byte and reading it back, against a simulated I2C
 * bus. The tests first load cells or plan call failures, then call the reader or writer and
 * compare the recorded bus trace, call counts and waits. Waits normally go to a counter, so timing
 * is checked without sleeping. A failed read must leave zero in the output and the bus switched
 * off.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>

#include "calibration/eeprom.h"
#include "calibration_fixture.h"

using namespace zantrel::calibration;
using namespace zantrel::camera;

using Eeprom = CameraRig;

TEST_F(Eeprom, WriteSendsFourBytePairsThenVerifies) {
    ASSERT_TRUE(WriteEepromFloat(bus(), 35.0f, 0));
    // 35.0f is 0x420C0000 and its lowest byte goes first: 00, 00, 0c, 42 at addresses 0 to 3. The
    // verify sets address 0 once and then reads two halves of two bytes.
    EXPECT_EQ(Trace(),
              "bus 1\n"
              "bw 12 [00 00]\n"
              "bw 12 [01 00]\n"
              "bw 12 [02 0c]\n"
              "bw 12 [03 42]\n"
              "bus 0\n"
              "bus 1\n"
              "bw 12 [00]\n"
              "br 12 2 -> [00 00]\n"
              "br 12 2 -> [0c 42]\n"
              "bus 0\n");
    EXPECT_EQ(WaitCounter::Total(), 60);
    EXPECT_EQ(WaitCounter::Calls(), 4);
    float back = 0.0f;
    EXPECT_TRUE(ReadEepromFloat(bus(), 0, &back));
    EXPECT_EQ(back, 35.0f);
}

TEST_F(Eeprom, ReadWhoseAddressWriteFailsGivesZeroAndSwitchesTheBusOff) {
    const float stored = 12.5f;
    vksim_LoadEeprom(48, reinterpret_cast<const unsigned char*>(&stored), 4);
    vksim_FailCall("I2CBurstWrite", 20081, 0, 1);
    float value = 7.0f;
    EXPECT_FALSE(ReadEepromFloat(bus(), 48, &value));
    EXPECT_EQ(value, 0.0f);
    EXPECT_EQ(Trace(), "bus 1\nbw 12 [30] = 20081\nbus 0\n");
    EXPECT_EQ(vksim_BusIsOn(), 0);
    // The planned failure covers one call, so the same read now succeeds and shows that the zero
    // came from the failure.
    EXPECT_TRUE(ReadEepromFloat(bus(), 48, &value));
    EXPECT_EQ(value, 12.5f);
}

TEST_F(Eeprom, ReadWhoseDataReadsFailIsAFailureWithTheSameBusSequence) {
    vksim_FailCall("I2CBurstRead", 20067, 0, 1);
    float value = 7.0f;
    EXPECT_FALSE(ReadEepromFloat(bus(), 8, &value));
    EXPECT_EQ(value, 0.0f);
    EXPECT_EQ(vksim_CallCount("I2CBurstRead"), 2) << "both halves are still read";
    EXPECT_EQ(vksim_BusIsOn(), 0);
}

TEST_F(Eeprom, FailedByteWriteStopsAndSkipsTheVerify) {
    vksim_FailCall("I2CBurstWrite", 20068, 1, 1);  // the second byte fails
    EXPECT_FALSE(WriteEepromFloat(bus(), 1.0f, 100));
    EXPECT_EQ(vksim_CallCount("I2CBurstWrite"), 2);
    EXPECT_EQ(vksim_CallCount("I2CBurstRead"), 0);
    EXPECT_EQ(vksim_BusIsOn(), 0);
    EXPECT_EQ(WaitCounter::Total(), 30);
}

TEST_F(Eeprom, WriteThatDoesNotVerifyFails) {
    // The last byte write is answered 20002 but never reaches the cell.
    vksim_FailCall("I2CBurstWrite", 20002, 3, 1);
    // 2.0f is stored as 00 00 00 40, so losing the last write loses its only non-zero byte.
    EXPECT_FALSE(WriteEepromFloat(bus(), 2.0f, 8));
    EXPECT_EQ(vksim_CallCount("I2CBurstRead"), 2) << "the verifying read ran";
    // A verifying read that fails counts as not verified as well.
    vksim_FailCall("I2CBurstRead", 20067, 0, 1);
    EXPECT_FALSE(WriteEepromFloat(bus(), 2.0f, 8));
    EXPECT_TRUE(WriteEepromFloat(bus(), 2.0f, 8));
}

TEST_F(Eeprom, NoInterfaceNoTraffic) {
    TMCDI2CInterfaceWrapper empty(nullptr);
    float value = 5.0f;
    EXPECT_FALSE(ReadEepromFloat(&empty, 0, &value));
    EXPECT_EQ(value, 0.0f);
    EXPECT_FALSE(WriteEepromFloat(&empty, 1.0f, 0));
    EXPECT_FALSE(ReadEepromFloat(nullptr, 0, &value));
    EXPECT_FALSE(WriteEepromFloat(nullptr, 1.0f, 0));
    EXPECT_EQ(Trace(), "");
    EXPECT_EQ(WaitCounter::Calls(), 0);
}

TEST_F(Eeprom, TheProductWaitsForReal) {
    // A null function selects the real wait. The counter has to be put back afterwards, so the
    // write is checked with EXPECT, which does not leave the test early as ASSERT would.
    timing::WaitFunction counting = timing::SetWaitFunction(nullptr);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(WriteEepromFloat(bus(), 4.5f, 200));
    const auto elapsed = std::chrono::steady_clock::now() - start;
    timing::SetWaitFunction(counting);
    EXPECT_GE(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count(), 60);
}
