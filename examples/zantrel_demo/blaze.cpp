/*
 * Reads the configuration and builds the instrument model on each call, then turns each point into
 * an order index, a detector column and a response to divide by, keeping the input order.
 */
#include "blaze.h"

#include <cmath>

#include "instrument/folder.h"
#include "instrument/model.h"

namespace demo {

std::vector<SpectrumPoint> BlazeCorrected(const std::vector<SpectrumPoint>& raw, const std::string& configuration) {
    instrument::InstrumentConfiguration c;
    std::string error;
    std::vector<SpectrumPoint> corrected;
    if (!instrument::ReadConfiguration(configuration, &c, &error)) return corrected;
    const instrument::InstrumentModel model(c.model);
    corrected.reserve(raw.size());
    for (const SpectrumPoint& p : raw) {
        const int k = p.order - model.OrderNumber(0);
        if (k < 0 || k >= model.OrderCount()) continue;
        const double column = model.Column(k, p.wavelength_nm);
        const double response = model.Blaze(k, p.wavelength_nm) * std::fabs(model.Dispersion(k, column)) / 0.01;
        // The dispersion cancels, leaving a blaze limit of 0.02. Written as a negation, the test
        // also drops NaN and zero dispersion, so neither reaches the division.
        if (!(response > 0.02 * std::fabs(model.Dispersion(k, column)) / 0.01)) continue;  // far out on the blaze wing
        corrected.push_back({p.wavelength_nm, p.intensity / response, p.order});
    }
    return corrected;
}

}  // namespace demo
