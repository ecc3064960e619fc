#include "camera/internal_temperature.h"

#include <charconv>

#include "camera/result_codes.h"

namespace zantrel::camera {

namespace {
bool TransferOk(int result) { return result == codes::kI2COk || result == codes::kSuccess; }

// The reading rounded to one decimal as "%.1f" prints it, read back as a float.  to_chars
// and from_chars give printf's correctly rounded digits without depending on the locale.
float RoundToTenth(float value) {
    char text[64];
    const auto printed =
        std::to_chars(text, text + sizeof text, static_cast<double>(value), std::chars_format::fixed, 1);
    double back = 0.0;
    std::from_chars(text, printed.ptr, back);
    return static_cast<float>(back);
}
}  // namespace

float SensorBytesToCelsius(BYTE high, BYTE low) {
    const float raw = static_cast<float>(high) * 2.0f + static_cast<float>(low) / 128.0f;
    const float celsius = RoundToTenth(raw);
    return celsius <= 0.0f || celsius >= 60.0f ? kUnknownTemperature : celsius;
}

int ReadInternalTemperature(TI2CInterface* bus, float* temperature) {
    if (bus == nullptr) {
        if (temperature != nullptr) *temperature = kUnknownTemperature;
        return codes::kI2CFailed;
    }
    float scratch = 0.0f;
    float& out = temperature != nullptr ? *temperature : scratch;

    bus->EnableExternalBus(1);
    BYTE buffer[2] = {0x00, 0x00};  // register 0: the temperature
    int result = bus->BurstWrite(kTemperatureSensorDevice, 1, buffer);
    if (TransferOk(result)) result = bus->BurstRead(kTemperatureSensorDevice, 2, buffer);
    if (!TransferOk(result)) {
        bus->EnableExternalBus(0);
        out = kUnknownTemperature;
        return result;
    }
    out = SensorBytesToCelsius(buffer[0], buffer[1]);
    bus->EnableExternalBus(0);
    return codes::kSuccess;
}

}  // namespace zantrel::camera
