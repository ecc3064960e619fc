/*
 * Locates the orders' light on a frame and refits the traces to it. An order's wavelength and row
 * are polynomials in the scaled column u, which the methods at the top evaluate and invert.
 * CoarseFrameOffset and CoarseRowOffset sum light along shifted traces to find how far the frame
 * lies off them, within a reach that RowCapture can supply. TraceOrders starts from the prior
 * traces, alternates background measurement, column fits and clipped polynomial corrections, then
 * hands the kept columns to CarryPoorTraces, which replaces badly measured traces by a surface
 * fitted across the orders. The two small least-squares solvers serve these steps.
 */
#include <algorithm>
#include <cmath>
#include <limits>

#include "reduction.h"
#include "reduction_kernels.h"

namespace echelle {
namespace {

// Takes its argument by value because nth_element reorders it. An even count gives the upper of
// the middle two: 1, 2, 3, 4 gives 3. An empty list gives 0.
double Median(std::vector<double> values) {
    if (values.empty()) return 0.0;
    const size_t middle = values.size() / 2;
    std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(middle), values.end());
    return values[middle];
}

}  // namespace

// Horner form of a cubic in u, with wave[0] the wavelength at u = 0.
double OrderSolution::Wavelength(double column) const {
    const double u = ToU(column);
    return wave[0] + u * (wave[1] + u * (wave[2] + u * wave[3]));
}

// Derivative of Wavelength by column: the cubic is differentiated in u, and the division by
// kCentre turns "per u" into "per column". The sign is kept, so callers wanting a size take fabs.
double OrderSolution::Dispersion(double column) const {
    const double u = ToU(column);
    return (wave[1] + u * (2.0 * wave[2] + u * 3.0 * wave[3])) / kCentre;
}

double OrderSolution::Row(double column) const {
    const double u = ToU(column);
    return trace[0] + u * (trace[1] + u * trace[2]);
}

// Inverts Wavelength by Newton steps, starting from the straight line through the first two
// coefficients, so wave[1] must not be zero. The result is not limited to the detector: a
// wavelength outside the order gives an extrapolated column, which the caller has to check.
double OrderSolution::Column(double wavelength_nm) const {
    double column = kCentre + (wavelength_nm - wave[0]) / wave[1] * kCentre;
    for (int i = 0; i < 30; ++i) {
        const double slope = Dispersion(column);
        // Written as a negated comparison so that a NaN slope ends the loop as well as a flat one;
        // the column reached so far is then returned.
        if (!(std::fabs(slope) > 1e-12)) break;
        const double step = (Wavelength(column) - wavelength_nm) / slope;
        column -= step;
        if (std::fabs(step) < 1e-9) break;
    }
    return column;
}

// Weighted least squares through the normal equations, with the right-hand side kept as an extra
// column of the matrix. On success four coefficients are written whatever the degree, so the
// caller's array needs room for four. On failure the array is left untouched, which the clipping
// loop of TraceOrders relies on to keep its previous round's fit.
bool FitPolynomial(const std::vector<double>& u, const std::vector<double>& y, int degree, double* coefficients,
                   const std::vector<double>* weights) {
    const int n = degree + 1;
    if (degree < 0 || degree > 3 || u.size() != y.size() || static_cast<int>(u.size()) < n) return false;
    if (weights != nullptr && weights->size() != u.size()) return false;
    double a[4][5] = {};
    for (size_t i = 0; i < u.size(); ++i) {
        const double w = weights != nullptr ? (*weights)[i] : 1.0;
        double powers[7];
        powers[0] = 1.0;
        // Matrix element (r, c) needs the power r + c, so powers up to twice the degree are built:
        // u^0 to u^4 for a quadratic, and u^0 to u^6 for a cubic, which fills the array.
        for (int k = 1; k < 2 * n - 1; ++k) powers[k] = powers[k - 1] * u[i];
        for (int r = 0; r < n; ++r) {
            for (int c = 0; c < n; ++c) a[r][c] += w * powers[r + c];
            a[r][n] += w * powers[r] * y[i];
        }
    }
    // Gauss-Jordan elimination: each column is cleared above and below its pivot, so the matrix
    // ends diagonal and one division per row gives the solution.
    for (int col = 0; col < n; ++col) {
        int pivot = col;
        for (int r = col + 1; r < n; ++r) {
            if (std::fabs(a[r][col]) > std::fabs(a[pivot][col])) pivot = r;
        }
        // The pivot is judged relative to a[0][0], so the test does not depend on the scale of the
        // weights. It fails when the points cannot fix the polynomial, such as a quadratic through
        // two distinct values of u, and also when the weights are all zero or a NaN has crept in.
        if (!(std::fabs(a[pivot][col]) > 1e-12 * std::fabs(a[0][0]))) return false;
        if (pivot != col) {
            for (int c = 0; c <= n; ++c) std::swap(a[col][c], a[pivot][c]);
        }
        for (int r = 0; r < n; ++r) {
            if (r == col) continue;
            const double factor = a[r][col] / a[col][col];
            for (int c = col; c <= n; ++c) a[r][c] -= factor * a[col][c];
        }
    }
    for (int r = 0; r < n; ++r) coefficients[r] = a[r][n] / a[r][r];
    for (int r = n; r < 4; ++r) coefficients[r] = 0.0;
    return true;
}

// Solves a x = b by the same elimination for an n by n matrix stored row by row. Both arguments
// are worked on in place: b becomes the solution and a is destroyed, so callers that need the
// matrix again pass a copy. After a false return neither holds anything usable.
bool SolveLinear(std::vector<double>& a, std::vector<double>& b, int n) {
    for (int col = 0; col < n; ++col) {
        int pivot = col;
        for (int r = col + 1; r < n; ++r) {
            if (std::fabs(a[static_cast<size_t>(r * n + col)]) > std::fabs(a[static_cast<size_t>(pivot * n + col)]))
                pivot = r;
        }
        const double p = a[static_cast<size_t>(pivot * n + col)];
        if (!(std::fabs(p) > 1e-300)) return false;
        if (pivot != col) {
            for (int c = 0; c < n; ++c)
                std::swap(a[static_cast<size_t>(col * n + c)], a[static_cast<size_t>(pivot * n + c)]);
            std::swap(b[static_cast<size_t>(col)], b[static_cast<size_t>(pivot)]);
        }
        for (int r = 0; r < n; ++r) {
            if (r == col) continue;
            const double f = a[static_cast<size_t>(r * n + col)] / a[static_cast<size_t>(col * n + col)];
            // Skipping zero factors saves much of the work in the matrix of CarryPoorTraces, where
            // the block of the orders' offsets is diagonal.
            if (f == 0.0) continue;
            for (int c = col; c < n; ++c) a[static_cast<size_t>(r * n + c)] -= f * a[static_cast<size_t>(col * n + c)];
            b[static_cast<size_t>(r)] -= f * b[static_cast<size_t>(col)];
        }
    }
    for (int r = 0; r < n; ++r) b[static_cast<size_t>(r)] /= a[static_cast<size_t>(r * n + r)];
    return true;
}

// Tries whole-row shifts at every second column shift and keeps the pair whose shifted traces
// collect the most light. Both reaches are cut to whole numbers; a column reach of 4 tries -4, -2,
// 0, 2 and 4. The two shifts must be searched together because a tilted trace moved along the
// columns also changes its row.
void CoarseFrameOffset(const int32_t* image, const std::vector<OrderSolution>& traces, double row_reach,
                       double column_reach, double* dy, double* dx) {
    *dy = *dx = 0.0;
    const int rows = static_cast<int>(row_reach);
    const int columns = static_cast<int>(column_reach);
    constexpr int kColumnStep = 2;
    constexpr int kSample = 8;  // every eighth column of each order
    double best = -1e300;
    std::vector<double> light(static_cast<size_t>(2 * rows + 1));
    for (int shift = -columns; shift <= columns; shift += kColumnStep) {
        std::fill(light.begin(), light.end(), 0.0);
        for (const OrderSolution& order : traces) {
            for (int c = kSample / 2; c < kWidth; c += kSample) {
                // The frame's column c shows calibrated column c - shift.
                const int centre = static_cast<int>(std::lround(order.Row(c - shift)));
                // Light is summed over three rows about the trial position, and rows off the
                // detector add nothing. One slot per row shift gathers the sums of the sampled
                // columns of the orders together.
                for (int d = -rows; d <= rows; ++d) {
                    double sum = 0.0;
                    for (int r = centre + d - 1; r <= centre + d + 1; ++r) {
                        if (r >= 0 && r < kHeight)
                            sum += image[static_cast<size_t>(r) * kWidth + static_cast<size_t>(c)];
                    }
                    light[static_cast<size_t>(d + rows)] += sum;
                }
            }
        }
        for (int d = -rows; d <= rows; ++d) {
            // The strict comparison keeps the first of equal sums, so ties go to the smaller
            // column shift, then to the smaller row shift.
            if (light[static_cast<size_t>(d + rows)] > best) {
                best = light[static_cast<size_t>(d + rows)];
                *dy = d;
                *dx = shift;
            }
        }
    }
}

// How many rows a search may move the traces: a third of the closest spacing at the centre column,
// in whole rows from 1 to 16. A spacing of 20 rows gives 6 and one of 60 gives 16. A larger reach
// could bring a trace onto its neighbour's light, which the sums cannot tell from its own.
double RowCapture(const std::vector<OrderSolution>& traces) {
    double spacing = 1e300;
    for (size_t k = 1; k < traces.size(); ++k) {
        spacing = std::min(spacing, std::fabs(traces[k].Row(kCentre) - traces[k - 1].Row(kCentre)));
    }
    // With fewer than two orders there is no neighbour to confuse, so the full 16 rows are
    // allowed.
    return traces.size() > 1 ? std::max(1.0, std::min(16.0, std::floor(spacing / 3.0))) : 16.0;
}

// The frame may lie several rows off the traces (a new instrument setting, a design value,
// flexure), further than the profile fits can reach.
double CoarseRowOffset(const int32_t* image, const std::vector<OrderSolution>& prior, double row_reach) {
    if (prior.empty()) return 0.0;
    const int reach = static_cast<int>(row_reach);
    constexpr int kStep = 4;
    constexpr int kBox = 2;  // rows on each side summed at every trial shift
    // One sum per whole-row shift, with shift d at index d + reach. A constant level under the
    // image adds equally to the trial shifts while the boxes stay on the detector, so no
    // background has to be removed first.
    std::vector<double> light(static_cast<size_t>(2 * reach + 1), 0.0);
    for (const OrderSolution& order : prior) {
        for (int c = kStep / 2; c < kWidth; c += kStep) {
            const int centre = static_cast<int>(std::lround(order.Row(c)));
            for (int d = -reach; d <= reach; ++d) {
                double sum = 0.0;
                for (int r = centre + d - kBox; r <= centre + d + kBox; ++r) {
                    if (r >= 0 && r < kHeight) sum += image[r * kWidth + c];
                }
                light[static_cast<size_t>(d + reach)] += sum;
            }
        }
    }
    const auto best = std::max_element(light.begin(), light.end()) - light.begin();
    double offset = static_cast<double>(best - reach);
    // The refinement needs a neighbour on both sides; a maximum at the end of the range is
    // returned as the whole-row shift.
    if (best > 0 && best < static_cast<std::ptrdiff_t>(light.size()) - 1) {
        const double left = light[static_cast<size_t>(best - 1)];
        const double middle = light[static_cast<size_t>(best)];
        const double right = light[static_cast<size_t>(best + 1)];
        const double curvature = left - 2.0 * middle + right;
        // Vertex of the parabola through the three sums. With 80, 100 and 90 the curvature is -30
        // and the offset moves by 0.5 * (-10) / (-30) = 0.17 rows towards the brighter side. A
        // flat top has no curvature and is left alone.
        if (curvature < 0.0) offset += 0.5 * (left - right) / curvature;
    }
    return offset;
}

namespace {

// The standard errors at u = -1 and u = 1023/512 - 1 of a weighted quadratic fit in u with
// residuals r, its covariance scaled by the reduced chi-square when that exceeds one.
bool QuadraticEndErrors(const std::vector<double>& u, const std::vector<double>& r, const std::vector<double>& w,
                        double* errors) {
    const size_t n = u.size();
    // Three coefficients are fitted, so a fourth point is the least that leaves a degree of
    // freedom for the spread below.
    if (n < 4) return false;
    std::vector<double> a(9, 0.0);
    double chi2 = 0.0;
    for (size_t i = 0; i < n; ++i) {
        const double v[3] = {1.0, u[i], u[i] * u[i]};
        for (int p = 0; p < 3; ++p) {
            for (int q = 0; q < 3; ++q) a[static_cast<size_t>(p * 3 + q)] += w[i] * v[p] * v[q];
        }
        chi2 += w[i] * r[i] * r[i];
    }
    // Scatter larger than the weights predict widens the errors; scatter smaller than predicted
    // does not shrink them.
    const double scale = std::max(1.0, chi2 / static_cast<double>(n - 3));
    const double ends[2] = {-1.0, (kWidth - 1 - kCentre) / kCentre};
    for (int e = 0; e < 2; ++e) {
        // v' A^-1 v by solving A x = v.
        std::vector<double> m = a;
        // SolveLinear overwrites x with A^-1 v, hence the copy v for the product and the fresh
        // copy of the matrix for each end.
        std::vector<double> x = {1.0, ends[e], ends[e] * ends[e]};
        const std::vector<double> v = x;
        if (!SolveLinear(m, x, 3)) return false;
        const double variance = v[0] * x[0] + v[1] * x[1] + v[2] * x[2];
        if (!(variance >= 0.0)) return false;
        errors[e] = std::sqrt(variance * scale);
    }
    return true;
}

// The row of trace coefficients t at u.
inline double TraceAt(const double* t, double u) { return t[0] + u * (t[1] + u * t[2]); }

// Carries the orders whose traces are not well measured (see TraceOrders) on one surface
// fitted to the kept columns of every traced order at once: row = c_k + sum over i = 1, 2 and
// j = 0..2 of b_ij u^i t^j, t the order index scaled to -1..1, with an offset c_k of each
// traced order's own.  An order without an offset of its own takes the quadratic in t through
// the traced orders' offsets.  The carried error at an end is the surface's standard error
// there (scaled by the residuals' spread), with the offset's.
void CarryPoorTraces(std::vector<OrderSolution>* current, const std::vector<std::vector<double>>& us,
                     const std::vector<std::vector<double>>& rows, const std::vector<std::vector<double>>& weights,
                     std::vector<TraceQuality>* quality) {
    const int orders = static_cast<int>(current->size());
    std::vector<TraceQuality>& q = *quality;
    // An order needs both ends within the limit. The errors are looked at just for a traced order,
    // since otherwise they were never computed.
    auto well = [&](int k) {
        return q[static_cast<size_t>(k)].traced && q[static_cast<size_t>(k)].end_error[0] <= kTraceEndError &&
               q[static_cast<size_t>(k)].end_error[1] <= kTraceEndError;
    };
    bool any_poor = false;
    for (int k = 0; k < orders; ++k) any_poor = any_poor || !well(k);
    if (!any_poor) return;
    // Order index on -1..1: five orders give -1, -0.5, 0, 0.5 and 1. A lone order sits at 0.
    auto scaled = [&](int k) { return orders > 1 ? 2.0 * k / (orders - 1) - 1.0 : 0.0; };
    // Unknowns: the offsets of the traced orders, then the six shape terms.
    std::vector<int> offset_of(static_cast<size_t>(orders), -1);
    int n = 0;
    for (int k = 0; k < orders; ++k) {
        // An unknown is given just to orders that bring points; one without any would leave an
        // empty row in the matrix and make it singular.
        if (q[static_cast<size_t>(k)].traced && !us[static_cast<size_t>(k)].empty())
            offset_of[static_cast<size_t>(k)] = n++;
    }
    constexpr int kShape = 6;
    const int traced = n;
    // The surface is quadratic in t, and fewer than three different orders cannot fix its three
    // terms per power of u.
    if (traced < 3) return;  // nothing to carry them with: they stay poor
    n += kShape;
    auto shape_terms = [&](double u, double t, double* v) {
        int i = 0;
        for (int power = 1; power <= 2; ++power) {
            // The order of the terms, u times 1, t, t^2 and then u^2 times the same, is what the
            // code below relies on when it reads the solution at traced + j and traced + 3 + j.
            const double up = power == 1 ? u : u * u;
            v[i++] = up;
            v[i++] = up * t;
            v[i++] = up * t * t;
        }
    };
    // Every kept column of every traced order: its offset's unknown, shape terms, weight, row.
    auto for_each_point = [&](auto&& use) {
        for (int k = 0; k < orders; ++k) {
            const int o = offset_of[static_cast<size_t>(k)];
            if (o < 0) continue;
            const double t = scaled(k);
            for (size_t i = 0; i < us[static_cast<size_t>(k)].size(); ++i) {
                double v[kShape];
                shape_terms(us[static_cast<size_t>(k)][i], t, v);
                use(o, v, weights[static_cast<size_t>(k)][i], rows[static_cast<size_t>(k)][i]);
            }
        }
    };
    std::vector<double> a(static_cast<size_t>(n * n), 0.0), b(static_cast<size_t>(n), 0.0);
    int points = 0;
    for_each_point([&](int o, const double* v, double w, double y) {
        // A point touches seven unknowns, its order's offset and the six shape terms, so its
        // contribution is added through an index list instead of over the full n by n matrix.
        int index[kShape + 1];
        double value[kShape + 1];
        index[0] = o;
        value[0] = 1.0;
        for (int j = 0; j < kShape; ++j) {
            index[j + 1] = traced + j;
            value[j + 1] = v[j];
        }
        for (int r = 0; r <= kShape; ++r) {
            for (int c = 0; c <= kShape; ++c)
                a[static_cast<size_t>(index[r] * n + index[c])] += w * value[r] * value[c];
            b[static_cast<size_t>(index[r])] += w * value[r] * y;
        }
        ++points;
    });
    // The elimination runs on copies because variance_of needs the untouched matrix later.
    std::vector<double> normal = a, solution = b;
    if (!SolveLinear(normal, solution, n)) return;
    double chi2 = 0.0;
    for_each_point([&](int o, const double* v, double w, double y) {
        double model = solution[static_cast<size_t>(o)];
        for (int j = 0; j < kShape; ++j) model += solution[static_cast<size_t>(traced + j)] * v[j];
        chi2 += w * (y - model) * (y - model);
    });
    // The spread uses points less unknowns, held at one or more so that a fit with no points to
    // spare does not divide by zero or turn negative.
    const double scale = std::max(1.0, chi2 / std::max(1, points - n));
    // v' A^-1 v, the variance of a combination v of the unknowns.
    auto variance_of = [&](const std::vector<double>& v) {
        std::vector<double> m = a, x = v;
        if (!SolveLinear(m, x, n)) return 1e18;
        double sum = 0.0;
        for (int i = 0; i < n; ++i) sum += v[static_cast<size_t>(i)] * x[static_cast<size_t>(i)];
        return std::max(0.0, sum) * scale;
    };
    // The offsets of the traced orders as a quadratic in t, for the orders without one.
    std::vector<double> ts, cs;
    for (int k = 0; k < orders; ++k) {
        if (offset_of[static_cast<size_t>(k)] < 0) continue;
        ts.push_back(scaled(k));
        cs.push_back(solution[static_cast<size_t>(offset_of[static_cast<size_t>(k)])]);
    }
    double run[4] = {0, 0, 0, 0};
    double run_spread = 1e9;
    // Five offsets leave at least two degrees of freedom for the spread about the quadratic.
    // Without such a fit, run_spread keeps its 1e9 and passes into the end errors of the orders
    // that have no offset of their own.
    if (ts.size() >= 5 && FitPolynomial(ts, cs, 2, run)) {
        double sum = 0.0;
        for (size_t i = 0; i < ts.size(); ++i) {
            const double d = cs[i] - (run[0] + ts[i] * (run[1] + ts[i] * run[2]));
            sum += d * d;
        }
        run_spread = std::sqrt(sum / static_cast<double>(ts.size() - 3));
    }
    const double ends[2] = {-1.0, (kWidth - 1 - kCentre) / kCentre};
    for (int k = 0; k < orders; ++k) {
        if (well(k)) continue;
        TraceQuality& quality_k = q[static_cast<size_t>(k)];
        OrderSolution& s = (*current)[static_cast<size_t>(k)];
        const double t = scaled(k);
        const int o = offset_of[static_cast<size_t>(k)];
        // The trace in u: offset, then the surface's terms in u and u^2 at this order.
        double shape1 = 0.0, shape2 = 0.0;
        for (int j = 0; j < 3; ++j) {
            const double tj = j == 0 ? 1.0 : (j == 1 ? t : t * t);
            // Sums the surface's terms in t at this order, leaving the plain u and u^2
            // coefficients that a trace stores.
            shape1 += solution[static_cast<size_t>(traced + j)] * tj;
            shape2 += solution[static_cast<size_t>(traced + 3 + j)] * tj;
        }
        const double offset = o >= 0 ? solution[static_cast<size_t>(o)] : run[0] + t * (run[1] + t * run[2]);
        for (int e = 0; e < 2; ++e) {
            std::vector<double> v(static_cast<size_t>(n), 0.0);
            double terms[kShape];
            shape_terms(ends[e], t, terms);
            for (int j = 0; j < kShape; ++j) v[static_cast<size_t>(traced + j)] = terms[j];
            double variance;
            if (o >= 0) {
                // Setting the offset's entry brings in its covariance with the shape terms, so the
                // error is that of the whole trace at this end.
                v[static_cast<size_t>(o)] = 1.0;
                variance = variance_of(v);
            } else {
                // The offset comes from the quadratic across orders here, not from an unknown of
                // the system, so its scatter is added as a separate variance.
                variance = variance_of(v) + run_spread * run_spread;
            }
            quality_k.end_error[e] = std::sqrt(variance);
        }
        // The whole trace is replaced, also for a poorly traced order: its offset is then the one
        // solved together with the surface, not the one from its own fit.
        s.trace[0] = offset;
        s.trace[1] = shape1;
        s.trace[2] = shape2;
        quality_k.carried = true;
    }
}

}  // namespace

// Returns the prior orders with refitted traces and widths. With one profile per order in profiles
// it refines: there is no coarse shift, and linearised steps are used from the first pass.
// Otherwise it finds the coarse offset first, and its first pass uses centroids. Tables and
// background are rebuilt in each pass from the current traces, since the column fits depend on
// both. The prior is not changed, and quality may be null.
std::vector<OrderSolution> TraceOrders(const int32_t* image, const std::vector<OrderSolution>& prior,
                                       const ExtractionSettings& settings, double prior_sigma,
                                       std::vector<TraceQuality>* quality,
                                       const std::vector<MeasuredProfile>* profiles) {
    std::vector<OrderSolution> current = prior;
    const int orders = static_cast<int>(prior.size());
    // A profile list of another length cannot be matched to the orders, so it is ignored and the
    // full search runs instead.
    const bool refine = profiles != nullptr && profiles->size() == prior.size();
    const double coarse = refine ? 0.0 : CoarseRowOffset(image, prior, RowCapture(prior));
    for (OrderSolution& order : current) {
        order.trace[0] += coarse;
        // A width has to be set before the tables are built below; a missing, zero or NaN one
        // takes the caller's value.
        if (!(order.profile_sigma > 0.0)) order.profile_sigma = prior_sigma;
    }
    ExtractionSettings fit_settings = settings;
    fit_settings.optimal = true;
    const double reach = settings.half_width + 3.0;
    std::vector<double> us, ys, ws;
    std::vector<TraceQuality> judged(static_cast<size_t>(orders));
    std::vector<std::vector<double>> kept_u(static_cast<size_t>(orders)), kept_row(static_cast<size_t>(orders)),
        kept_w(static_cast<size_t>(orders));
    constexpr int kIterations = 3;
    for (int iteration = 0; iteration < kIterations; ++iteration) {
        std::vector<ProfileTable> tables;
        std::vector<OrderGeometry> geometry(static_cast<size_t>(orders));
        tables.reserve(static_cast<size_t>(orders));
        for (int k = 0; k < orders; ++k) {
            const double sigma = current[static_cast<size_t>(k)].profile_sigma;
            const bool measured = refine && !GaussianFits((*profiles)[static_cast<size_t>(k)], sigma);
            tables.push_back(measured ? MakeProfileTable((*profiles)[static_cast<size_t>(k)], reach)
                                      : MakeProfileTable(sigma, reach));
            geometry[static_cast<size_t>(k)].solution = current[static_cast<size_t>(k)];
        }
        // The pointers are taken in a loop of their own, after the last table has been added, so
        // that growth of the vector cannot leave them dangling.
        for (int k = 0; k < orders; ++k) geometry[static_cast<size_t>(k)].profile = &tables[static_cast<size_t>(k)];
        FrameBackground background;
        MeasureBackground(image, geometry, 0.0, fit_settings, &background);
        std::vector<bool> traced(static_cast<size_t>(orders), false);
        std::vector<double> change(static_cast<size_t>(orders), 0.0);
        for (int k = 0; k < orders; ++k) {
            OrderSolution& s = current[static_cast<size_t>(k)];
            us.clear();
            ys.clear();
            ws.clear();
            double gs = 0.0, hs = 0.0;
            // Faint columns count together, kFaintBlock at a time: the position steps of their
            // fits add up (a faint lamp's light is spread over many weak lines).
            constexpr int kFaintBlock = 16;
            double block_g = 0.0, block_h = 0.0, block_u = 0.0;
            ColumnFit fit;
            for (int c = 0; c < kWidth; ++c) {
                const double y = s.Row(c);
                // The column is described by its top pixel, first row 0 and a stride of one image
                // row, so the fit reads the frame in place.
                FitColumn(ColumnPixels{image + c, 0, kWidth}, y, tables[static_cast<size_t>(k)],
                          BackgroundFor(background, k, c), fit_settings, Derivatives::kPositionAndWidth, &fit);
                // Bright means a flux above 20 standard errors: with a variance of 100 it must
                // exceed 200. The test on h protects the division fit.g / fit.h.
                const bool bright = fit.valid && fit.flux > 20.0 * std::sqrt(fit.variance) && fit.h > 0.0;
                const bool stepped = iteration > 0 || refine;
                // Linearised steps hold near the trace, so the first pass of a full search does
                // without them and without the faint blocks, which are made of such steps.
                if (stepped && !bright && fit.valid && fit.flux > 0.0 && fit.h > 0.0) {
                    block_g += fit.g;
                    block_h += fit.h;
                    block_u += fit.h * ToU(c);
                }
                if (stepped && c % kFaintBlock == kFaintBlock - 1) {
                    // A block whose step is known to a quarter of a row.
                    if (block_h > 16.0 && std::fabs(block_g / block_h) <= settings.half_width / 2.0) {
                        // Both the place and the step are means weighted by h. Two columns with g
                        // = 2, h = 10 and g = 4, h = 10 give a step of 6 / 20 = 0.3 rows.
                        us.push_back(block_u / block_h);
                        ys.push_back(block_g / block_h);
                        // The inverse of h is the step's variance, and 0.003 rows squared is added
                        // to it. For h = 16 this hardly matters; for h = 1e6 the weight falls from
                        // 1e6 to 1e5, so a few very bright columns cannot rule the fit.
                        ws.push_back(1.0 / (1.0 / block_h + 0.003 * 0.003));
                    }
                    block_g = block_h = block_u = 0.0;
                }
                if (!bright) continue;
                double offset;
                double weight;
                if (!stepped) {
                    // A light-weighted centroid reaches further than the linearised step.
                    offset = fit.centroid;
                    // Equal weights let the centroids count alike, whatever the brightness of
                    // their columns.
                    weight = 1.0;
                } else {
                    offset = fit.g / fit.h;
                    // Statistical weight, with a floor for what the profile model misses.
                    weight = 1.0 / (1.0 / fit.h + 0.003 * 0.003);
                    // The width's sums gather over the bright columns before the offset test
                    // below, so a column dropped from the trace fit still counts here. They stay
                    // zero in a centroid pass, which leaves the width as it was.
                    gs += fit.gs;
                    hs += fit.hs;
                }
                // An offset beyond half the window's half width is not believed: with a half width
                // of 6 the limit is 3 rows.
                if (std::fabs(offset) > settings.half_width / 2.0) continue;
                us.push_back(ToU(c));
                ys.push_back(offset);
                ws.push_back(weight);
            }
            // Too few points: the order stays untraced in this pass and moves with its neighbours
            // below.
            if (us.size() < 12) continue;
            // Quadratic correction of the trace, fitted with clipping of the columns off it.
            std::vector<bool> keep(us.size(), true);
            double coefficients[4] = {0, 0, 0, 0};
            bool fitted = false;
            for (int round = 0; round < 4; ++round) {
                std::vector<double> fu, fy, fw;
                for (size_t i = 0; i < us.size(); ++i) {
                    if (!keep[i]) continue;
                    fu.push_back(us[i]);
                    fy.push_back(ys[i]);
                    fw.push_back(ws[i]);
                }
                // When clipping leaves too few points or the fit fails, the coefficients of the
                // round before remain in use; if there was none, fitted stays false.
                if (fu.size() < 12 || !FitPolynomial(fu, fy, 2, coefficients, &fw)) break;
                fitted = true;
                std::vector<double> z;
                z.reserve(us.size());
                for (size_t i = 0; i < us.size(); ++i) {
                    const double r = ys[i] - (coefficients[0] + us[i] * (coefficients[1] + us[i] * coefficients[2]));
                    z.push_back(std::fabs(r) * std::sqrt(ws[i]));
                }
                std::vector<double> kept_z;
                for (size_t i = 0; i < us.size(); ++i) {
                    if (keep[i]) kept_z.push_back(z[i]);
                }
                // The factor 1.4826 turns a median absolute deviation into a standard deviation
                // for normal scatter: a median of 0.5 gives 0.74 and a cut at 2.97. The floor
                // keeps a nearly perfect fit from rejecting points over rounding.
                const double spread = std::max(1e-9, 1.4826 * Median(kept_z));
                bool changed = false;
                for (size_t i = 0; i < us.size(); ++i) {
                    // Points clipped earlier are tested again against the new fit, so one can come
                    // back once the outliers that pulled the curve are gone.
                    const bool k_now = z[i] <= 4.0 * spread;
                    if (k_now != keep[i]) changed = true;
                    keep[i] = k_now;
                }
                if (!changed) break;
            }
            if (!fitted) continue;
            if (iteration == kIterations - 1) {
                // The judgement of this order's trace, from the columns the last fit kept.
                std::vector<double>& ku = kept_u[static_cast<size_t>(k)];
                std::vector<double>& kr = kept_row[static_cast<size_t>(k)];
                std::vector<double>& kw = kept_w[static_cast<size_t>(k)];
                std::vector<double> residual;
                for (size_t i = 0; i < us.size(); ++i) {
                    if (!keep[i]) continue;
                    ku.push_back(us[i]);
                    // The offsets are relative to the trace the columns were fitted at, so the
                    // absolute row must be formed here, before the correction is added to s.trace
                    // below.
                    kr.push_back(TraceAt(s.trace, us[i]) + ys[i]);
                    kw.push_back(ws[i]);
                    residual.push_back(ys[i] - (coefficients[0] + us[i] * (coefficients[1] + us[i] * coefficients[2])));
                }
                TraceQuality& q = judged[static_cast<size_t>(k)];
                // An order whose errors cannot be computed counts as not traced, even though its
                // correction is still applied.
                q.traced = QuadraticEndErrors(ku, residual, kw, q.end_error);
            }
            s.trace[0] += coefficients[0];
            s.trace[1] += coefficients[1];
            s.trace[2] += coefficients[2];
            // Just the constant term is remembered, the shift at the centre, for the untraced
            // orders to follow.
            change[static_cast<size_t>(k)] = coefficients[0];
            traced[static_cast<size_t>(k)] = true;
            if (hs > 0.0) {
                // The width's step is held to 0.3 rows per pass: gs = 50 with hs = 100 asks for
                // 0.5, and a width of 1.5 becomes 1.8. The outer limits keep the width usable for
                // the next pass's table.
                const double step = std::max(-0.3, std::min(0.3, gs / hs));
                s.profile_sigma = std::max(0.3, std::min(20.0, s.profile_sigma + step));
            }
        }
        // Orders without enough light move with their nearest traced neighbours.
        for (int k = 0; k < orders; ++k) {
            if (traced[static_cast<size_t>(k)]) continue;
            int lo = k - 1, hi = k + 1;
            while (lo >= 0 && !traced[static_cast<size_t>(lo)]) --lo;
            while (hi < orders && !traced[static_cast<size_t>(hi)]) ++hi;
            double shift = 0.0;
            if (lo >= 0 && hi < orders) {
                // The plain mean of the two neighbours' shifts, whatever their distance: 0.4 and
                // 0.2 give 0.3. The moved order is not marked as traced, so its borrowed shift is
                // not passed on to others.
                shift = 0.5 * (change[static_cast<size_t>(lo)] + change[static_cast<size_t>(hi)]);
            } else if (lo >= 0) {
                shift = change[static_cast<size_t>(lo)];
            } else if (hi < orders) {
                shift = change[static_cast<size_t>(hi)];
            }
            current[static_cast<size_t>(k)].trace[0] += shift;
        }
    }
    // Runs after the last pass because it needs the kept columns, which are collected there as
    // absolute rows. It may overwrite both the traces and their end errors, so the quality is
    // handed out afterwards.
    CarryPoorTraces(&current, kept_u, kept_row, kept_w, &judged);
    if (quality != nullptr) *quality = judged;
    return current;
}

}  // namespace echelle
