#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "camera/internal_temperature.h"
#include "camera/sdk_control.h"
#include "sim_fixture.h"

using namespace zantrel::camera;

using TemperatureSensor = SimulatedCamera;

// The two bytes form an unsigned number, high byte first, in steps of 1/128 degree: 0x1234 is
// 4660, and 4660 / 128 = 36.40625 gives 36.4. The range is tested after rounding to tenths, and
// 0.0 and 60.0 are themselves outside it.
TEST_F(TemperatureSensor, ConvertsAndRoundsTheSensorBytes) {
    TSDKControl control("", StandInPath().c_str());
    TI2CInterface* bus = control.GetI2CInterface(0);
    ASSERT_NE(bus, nullptr);
    struct Case {
        BYTE high, low;
        float expected;
    };
    const Case cases[] = {
        {0x0C, 0x80, 25.0f},  {0x12, 0x34, 36.4f},
        {0x0C, 0x8D, 25.1f},  {0x1D, 0xFA, 999.0f},  // 59.953125 rounds to 60.0
        {0x1E, 0x00, 999.0f}, {0x00, 0x05, 999.0f},  // 0.0390625 rounds to 0.0
        {0x80, 0x00, 999.0f},                        // top bit set: 256 degrees
        {0x00, 0x07, 0.1f},   {0x1D, 0xF3, 59.9f},
    };
    for (const Case& c : cases) {
        vksim_SetSensorBytes(c.high, c.low);
        // No row expects -1, so a value left unwritten fails the comparison.
        float t = -1.0f;
        EXPECT_EQ(ReadInternalTemperature(bus, &t), 20002);
        EXPECT_EQ(t, c.expected) << std::hex << int(c.high) << " " << int(c.low);
    }
}

TEST_F(TemperatureSensor, BusSequenceSelectsRegisterZeroAndSwitchesTheBusOff) {
    TSDKControl control("", StandInPath().c_str());
    vksim_SetSensorBytes(0x0C, 0x80);
    // Drops the calls made while the library was opened, so that the trace holds this one reading.
    vksim_ClearTrace();
    float t = 0.0f;
    ASSERT_EQ(ReadInternalTemperature(control.GetI2CInterface(0), &t), 20002);
    EXPECT_EQ(Trace(), "bus 1\nbw 49 [00]\nbr 49 2 -> [0c 80]\nbus 0\n");
}

// The injected 20067 and 20080 come back as 3 and 1, so callers should compare with 20002 and not
// look for the SDK's own failure codes. The bus is switched off after either failure.
TEST_F(TemperatureSensor, FailedWriteSkipsTheReadAndPassesItsResult) {
    TSDKControl control("", StandInPath().c_str());
    vksim_FailCall("I2CBurstWrite", 20067, 0, 1);
    vksim_ClearTrace();
    float t = 0.0f;
    EXPECT_EQ(ReadInternalTemperature(control.GetI2CInterface(0), &t), 3);
    EXPECT_EQ(t, 999.0f);
    // Has to be checked before the second half, where a read does take place.
    EXPECT_EQ(vksim_CallCount("I2CBurstRead"), 0);
    EXPECT_EQ(vksim_BusIsOn(), 0);

    vksim_FailCall("I2CBurstRead", 20080, 0, 1);
    // Set back to 0, or the 999 left from the first half would satisfy the check.
    t = 0.0f;
    EXPECT_EQ(ReadInternalTemperature(control.GetI2CInterface(0), &t), 1);
    EXPECT_EQ(t, 999.0f);
    EXPECT_EQ(vksim_BusIsOn(), 0);
}

TEST_F(TemperatureSensor, WithoutAnInterfaceNothingIsCalled) {
    float t = 0.0f;
    EXPECT_NE(ReadInternalTemperature(nullptr, &t), 20002);
    EXPECT_EQ(t, 999.0f);
    EXPECT_EQ(vksim_CallCount("vksys_EnableExternalI2CBus"), 0);
}

TEST_F(TemperatureSensor, ResultCodesOfAWrapperCountAsSuccessToo) {
    TSDKControl control("", StandInPath().c_str());
    TMCDI2CInterfaceWrapper wrapper(control.GetI2CInterface(0));
    // 23.4 * 128 is 2995.2, not a whole step, but rounding to tenths brings back 23.4.
    vksim_SetTemperature(23.4);
    float t = 0.0f;
    EXPECT_EQ(ReadInternalTemperature(&wrapper, &t), 20002);
    EXPECT_EQ(t, 23.4f);
}

// The I2C sequences of one library never overlap: many threads reading the sensor at once,
// beside threads running sequences of their own through the EEPROM's wrapper, all succeed
// with the right value.
TEST_F(TemperatureSensor, ConcurrentReadersAllSucceed) {
    TSDKControl control("", StandInPath().c_str());
    TI2CInterface* bus = control.GetI2CInterface(0);
    ASSERT_NE(bus, nullptr);
    TMCDI2CInterfaceWrapper wrapper(bus);
    vksim_SetSensorBytes(0x12, 0x34);
    bus->EnableExternalBus(0);  // ends a sequence that an earlier test of this thread left open
    constexpr int kReaders = 16;
    constexpr int kWrapped = 4;
    constexpr int kRounds = 100;
    // One slot per thread, sized before any thread starts, so the counters need no lock.
    std::vector<int> failures(kReaders + kWrapped, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kReaders; ++t) {
        // The index is copied because the loop changes it; the other captures are references to
        // locals that outlive the threads through the join below.
        threads.emplace_back([&, t] {
            for (int round = 0; round < kRounds; ++round) {
                float celsius = 0.0f;
                if (ReadInternalTemperature(bus, &celsius) != 20002 || celsius != 36.4f) ++failures[t];
            }
        });
    }
    for (int t = kReaders; t < kReaders + kWrapped; ++t) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < kRounds; ++round) {
                wrapper.EnableExternalBus(1);
                const BYTE pointer = 0x00;
                BYTE bytes[2] = {};
                // A failed write skips the read, but the result is kept in ok instead of leaving
                // the round, so that the bus is still switched off and the sequence ended.
                const bool ok = wrapper.BurstWrite(kTemperatureSensorDevice, 1, &pointer) == 20002 &&
                                wrapper.BurstRead(kTemperatureSensorDevice, 2, bytes) == 20002 && bytes[0] == 0x12 &&
                                bytes[1] == 0x34;
                wrapper.EnableExternalBus(0);
                if (!ok) ++failures[t];
            }
        });
    }
    // All threads must have finished before the counters and the final bus state are read.
    for (std::thread& thread : threads) thread.join();
    for (size_t t = 0; t < failures.size(); ++t) EXPECT_EQ(failures[t], 0) << "thread " << t;
    EXPECT_EQ(vksim_BusIsOn(), 0);
}
