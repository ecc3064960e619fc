/*
 * Checks the apartment bookkeeping of single threads: the codes for first, repeated and
 * conflicting initialisation, the count of calls that must be undone, and the return to no
 * apartment at all. The counting runs on fresh threads, so state left on the main thread cannot
 * disturb it.
 */
#include <gtest/gtest.h>

#include <thread>

#include "platform/win32.h"

namespace {

TEST(Apartment, CodesAndCountsPerThread) {
    std::thread([] {
        EXPECT_FALSE(zwin::ThreadInApartment());
        EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
        EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_FALSE);
        EXPECT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), RPC_E_CHANGED_MODE);
        EXPECT_EQ(zwin::ApartmentInitCount(), 2u);  // the refusal is not counted

        // Another thread has its own apartment state.
        std::thread([] {
            EXPECT_FALSE(zwin::ThreadInApartment());
            EXPECT_EQ(CoInitialize(nullptr), S_OK);
            EXPECT_EQ(zwin::CurrentApartment(), zwin::ApartmentKind::SingleThreaded);
            EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), RPC_E_CHANGED_MODE);
            CoUninitialize();
            EXPECT_FALSE(zwin::ThreadInApartment());
        }).join();

        CoUninitialize();
        // Two calls had succeeded, so the first CoUninitialize lowers the count from 2 to 1 and
        // the apartment remains.
        EXPECT_EQ(zwin::CurrentApartment(), zwin::ApartmentKind::MultiThreaded);
        CoUninitialize();
        EXPECT_FALSE(zwin::ThreadInApartment());
        CoUninitialize();  // one too many: ignored
        // Leaving lets the thread choose the other model.
        EXPECT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
        CoUninitialize();
    }).join();
    // The reserved argument must be null.
    int reserved = 0;
    EXPECT_EQ(CoInitializeEx(&reserved, COINIT_MULTITHREADED), E_INVALIDARG);
}

}  // namespace
