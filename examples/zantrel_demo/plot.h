// Output files of the demo: the spectrum as CSV and as an SVG plot that any browser opens.
#pragma once

#include <string>
#include <vector>

namespace demo {

// One point of a generated spectrum, in the units a person reads.
struct SpectrumPoint {
    double wavelength_nm;
    double intensity;
    int order;
};

// "wavelength_nm,intensity,order", one point per line.  False when the file cannot be written.
bool WriteSpectrumCsv(const std::string& path, const std::vector<SpectrumPoint>& points);

// A line plot of intensity against wavelength, one colour per echelle order, with axes, tick
// labels, a title and the intensity axis's label.  False when the file cannot be written or
// there is nothing to plot.
bool WriteSpectrumSvg(const std::string& path, const std::vector<SpectrumPoint>& points, const std::string& title,
                      const std::string& intensityLabel = "intensity (counts)");

}  // namespace demo
