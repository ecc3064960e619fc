// Quick-look PNG of a frame, with the traced echelle orders drawn over it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace formats {

// One traced order: its centre row at a column is t0 + t1 u + t2 u^2, u = (column - c) / c
// with c = width / 2.
struct Trace {
    double t0 = 0.0;
    double t1 = 0.0;
    double t2 = 0.0;
};

// An 8-bit RGB PNG of the frame, grey scale stretched between two percentiles of the
// pixels (square-root scale, so that faint orders show), each trace drawn over it in colour.
bool FrameToPng(const int32_t* pixels, int width, int height, const std::vector<Trace>& traces,
                std::vector<unsigned char>* file, std::string* error);

}  // namespace formats
