// The reduction steps of the engine: extraction footprints, order extraction, trace fitting,
// lamp line search and the per-order wavelength fit.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "echelle/engine.h"

namespace echelle {

// Where one column of one order is summed.  Window rows run from first_pixel downwards in
// steps of a row; the first and last rows are weighted by how much of them lies inside the
// window, the rows between by 1.  The two background bands (four rows each, two rows clear
// of the window) start at low_band and high_band; -1 marks a band off the detector.
struct ColumnFootprint {
    int32_t first_pixel = 0;
    int32_t rows = 0;
    float first_weight = 0.0f;
    float last_weight = 0.0f;
    float weight_sum = 0.0f;
    int32_t low_band = -1;
    int32_t high_band = -1;
};

inline constexpr int kBandRows = 4;
inline constexpr int kBackgroundSmoothing = 8;  // columns on each side averaged

std::vector<ColumnFootprint> BuildFootprint(const OrderSolution& order, double half_width);

// Background-subtracted flux of every column of one order.
void ExtractOrder(const int32_t* image, const std::vector<ColumnFootprint>& footprint, double* flux);

// Light-weighted row offset of the frame's orders from their footprints, sampled every
// `step` columns: adds the light (sum of background-subtracted pixels) to *weight and the
// light times the row distance from the trace to *moment.
void AccumulateRowOffset(const int32_t* image, const std::vector<ColumnFootprint>& footprint,
                         const OrderSolution& order, int step, double* weight, double* moment);

// Least-squares polynomial in u of the given degree (at most 3).  False when singular.
bool FitPolynomial(const std::vector<double>& u, const std::vector<double>& y, int degree, double* coefficients);

// Refines the orders' traces on a lamp frame: centroids of the light in blocks of columns,
// then one fit for all orders (an offset per order, a common change of tilt and bend).
// Returns the refined solutions (wavelengths untouched).
std::vector<OrderSolution> RefineTraces(const int32_t* image, const std::vector<OrderSolution>& prior,
                                        double half_width);

// Lamp line centres (columns) in an extracted order.
std::vector<double> FindLines(const std::vector<double>& flux);

struct OrderFit {
    OrderSolution solution;
    std::vector<double> columns;      // measured centres of the lines used
    std::vector<double> wavelengths;  // their catalogue wavelengths
};

// Identifies measured line centres with the catalogue, starting from the prior solution, and
// fits the order's wavelength polynomial.  Fills lines, rms_pixels and status.
OrderFit FitWavelengths(const std::vector<double>& centres, const std::vector<instrument::EmissionLine>& catalogue,
                        const OrderSolution& prior, int minimum_lines);

}  // namespace echelle
