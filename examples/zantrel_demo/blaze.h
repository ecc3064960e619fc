// The blaze-corrected form of the demo's merged spectrum, beside the raw one.
#pragma once

#include <string>
#include <vector>

#include "plot.h"

namespace demo {

// Each point's intensity divided by its order's blaze efficiency times the dispersion, in
// counts per 0.01 nm, from the instrument model of the configuration file: the orders then
// join into one continuum.  (The SDK hands out the raw merged spectrum; the engine applies
// the same correction, or a flat field's measured one, when asked for it directly.)  Empty
// when the configuration cannot be read.
std::vector<SpectrumPoint> BlazeCorrected(const std::vector<SpectrumPoint>& raw, const std::string& configuration);

}  // namespace demo
