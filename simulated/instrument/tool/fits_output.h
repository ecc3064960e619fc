// The FITS side of the instrument tool: a rendered frame with the keywords an observer
// expects and the simulation's truth.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tool {

// What a rendered frame shows, for its header.
struct FrameFacts {
    std::string image_type;  // lamp, flat, object, dark
    std::string source;      // the tool's name of the light source
    double exposure_seconds = 0.0;
    double temperature_celsius = 0.0;
    double calibrated_celsius = 0.0;
    double drift_columns = 0.0;  // displacement of this frame against the reference frame
    double drift_rows = 0.0;
    unsigned long seed = 0;
    bool noise = true;
    int first_order = 0;
    int order_count = 0;
};

// True when this build writes FITS files.
bool FitsAvailable();

// Writes the frame as a FITS file; false with the reason in error.
bool WriteFitsFrame(const std::string& path, const std::vector<int32_t>& pixels, const FrameFacts& facts,
                    std::string* error);

}  // namespace tool
