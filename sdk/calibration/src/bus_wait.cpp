/*
 * Provides the pause used between EEPROM accesses through an atomically replaceable function,
 * initially Sleep; setting null brings Sleep back.
 */
#include "calibration/bus_wait.h"

#include <atomic>

namespace zantrel::calibration::timing {
namespace {
void SystemSleep(DWORD milliseconds) { Sleep(milliseconds); }
std::atomic<WaitFunction> current{&SystemSleep};
}  // namespace

void Wait(DWORD milliseconds) { current.load()(milliseconds); }

WaitFunction SetWaitFunction(WaitFunction f) { return current.exchange(f != nullptr ? f : &SystemSleep); }

}  // namespace zantrel::calibration::timing
