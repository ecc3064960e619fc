/*
 * Stores single floats in the EEPROM as four bytes in the host's byte order and reads them back.
 * Both directions first check that the bus can be reached, switch the external bus on for the
 * transfer and switch it off again afterwards. A write ends with a read of the same address, so
 * its success means the value was seen again.
 */
#include "calibration/eeprom.h"

#include <cstring>

#include "calibration/bus_wait.h"
#include "camera/i2c.h"
#include "camera/result_codes.h"

namespace zantrel::calibration {

namespace {
bool Reachable(camera::TI2CInterface* bus) {
    if (bus == nullptr) return false;
    // Only this wrapper class can exist without an interface behind it; other bus types count as
    // reachable once they are not null.
    const auto* wrapper = dynamic_cast<const camera::TMCDI2CInterfaceWrapper*>(bus);
    return wrapper == nullptr || wrapper->HasInterface();
}
}  // namespace

bool ReadEepromFloat(camera::TI2CInterface* bus, BYTE address, float* value) {
    float scratch = 0.0f;
    float& out = value != nullptr ? *value : scratch;
    // Cleared first, so that a failed read leaves 0 in the caller's variable.
    out = 0.0f;
    if (!Reachable(bus)) return false;

    BYTE bytes[4] = {0, 0, 0, 0};
    bus->EnableExternalBus(1);
    BYTE pointer = address;
    // A one-byte write sets the address; the two reads below send none and rely on the device
    // continuing from there.
    const bool addressed = bus->BurstWrite(kEepromDevice, 1, &pointer) == codes::kSuccess;
    bool readOk = false;
    if (addressed) {
        // Both halves are always read, so the bus sees the same sequence either way.
        const int low = bus->BurstRead(kEepromDevice, 2, bytes);
        const int high = bus->BurstRead(kEepromDevice, 2, bytes + 2);
        readOk = low == codes::kSuccess && high == codes::kSuccess;
    }
    bus->EnableExternalBus(0);
    if (!addressed || !readOk) return false;
    std::memcpy(&out, bytes, sizeof out);
    return true;
}

bool WriteEepromFloat(camera::TI2CInterface* bus, float value, BYTE address) {
    if (!Reachable(bus)) return false;
    BYTE bytes[4];
    std::memcpy(bytes, &value, sizeof bytes);

    bus->EnableExternalBus(1);
    bool written = true;
    for (int i = 0; i < 4; ++i) {
        const BYTE pair[2] = {static_cast<BYTE>(address + i), bytes[i]};
        const int result = bus->BurstWrite(kEepromDevice, 2, pair);
        // The wait follows each byte, a failed one included, before the bus is used again or
        // switched off.
        timing::Wait(timing::kByteWriteWaitMs);
        if (result != codes::kSuccess) {
            written = false;
            break;
        }
    }
    bus->EnableExternalBus(0);
    if (!written) return false;

    float back = 0.0f;
    // A NaN never equals itself, so storing one reports failure even though its bytes were
    // written.
    return ReadEepromFloat(bus, address, &back) && back == value;
}

}  // namespace zantrel::calibration
