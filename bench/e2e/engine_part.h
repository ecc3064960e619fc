// The engine's own time for one frame, called in-process (kept in a file of its own: the
// engine's header declares C functions with the same names as the SDK's exports).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct EngineTimes {
    bool ok = false;
    double extract_ms = 0;
    double generate_ms = 0;
    double calibrate_ms = 0;
};

EngineTimes MeasureEngine(const std::string& config, const std::vector<int32_t>& star, const std::vector<int32_t>& lamp,
                          int repeats);
