#include "reduction.h"

#include <algorithm>
#include <cmath>

namespace echelle {
namespace {

constexpr double kCentre = kWidth / 2.0;

double ToU(double column) { return (column - kCentre) / kCentre; }

double Median(std::vector<double> values) {
    if (values.empty()) return 0.0;
    const size_t middle = values.size() / 2;
    std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(middle), values.end());
    return values[middle];
}

// Per-column background of one order from its two bands (unsmoothed); the count of band
// pixels used goes to *pixels (0 when both bands are off the detector).
double BandMean(const int32_t* image, const ColumnFootprint& f) {
    double sum = 0.0;
    int n = 0;
    for (int32_t band : {f.low_band, f.high_band}) {
        if (band < 0) continue;
        for (int r = 0; r < kBandRows; ++r) sum += image[band + r * kWidth];
        n += kBandRows;
    }
    return n > 0 ? sum / n : 0.0;
}

}  // namespace

double OrderSolution::Wavelength(double column) const {
    const double u = ToU(column);
    return wave[0] + u * (wave[1] + u * (wave[2] + u * wave[3]));
}

double OrderSolution::Dispersion(double column) const {
    const double u = ToU(column);
    return (wave[1] + u * (2.0 * wave[2] + u * 3.0 * wave[3])) / kCentre;
}

double OrderSolution::Row(double column) const {
    const double u = ToU(column);
    return trace[0] + u * (trace[1] + u * trace[2]);
}

double OrderSolution::Column(double wavelength_nm) const {
    double column = kCentre + (wavelength_nm - wave[0]) / wave[1] * kCentre;
    for (int i = 0; i < 30; ++i) {
        const double slope = Dispersion(column);
        if (!(std::fabs(slope) > 1e-12)) break;
        const double step = (Wavelength(column) - wavelength_nm) / slope;
        column -= step;
        if (std::fabs(step) < 1e-9) break;
    }
    return column;
}

std::vector<ColumnFootprint> BuildFootprint(const OrderSolution& order, double half_width) {
    std::vector<ColumnFootprint> footprint(kWidth);
    for (int c = 0; c < kWidth; ++c) {
        ColumnFootprint& f = footprint[static_cast<size_t>(c)];
        const double centre = order.Row(c);
        const double top = centre - half_width;
        const double bottom = centre + half_width;
        // Pixel row r covers [r - 0.5, r + 0.5].
        const int first = static_cast<int>(std::floor(top + 0.5));
        const int last = static_cast<int>(std::floor(bottom + 0.5));
        const int clipped_first = std::max(first, 0);
        const int clipped_last = std::min(last, kHeight - 1);
        if (clipped_first <= clipped_last) {
            f.first_pixel = clipped_first * kWidth + c;
            f.rows = clipped_last - clipped_first + 1;
            auto overlap = [&](int r) {
                return static_cast<float>(std::max(0.0, std::min(r + 0.5, bottom) - std::max(r - 0.5, top)));
            };
            f.first_weight = overlap(clipped_first);
            f.last_weight = overlap(clipped_last);
            double sum = 0.0;
            for (int r = clipped_first; r <= clipped_last; ++r) sum += overlap(r);
            f.weight_sum = static_cast<float>(sum);
        }
        const int low = first - 2 - kBandRows;
        const int high = last + 3;
        f.low_band = low >= 0 && low + kBandRows <= kHeight ? low * kWidth + c : -1;
        f.high_band = high >= 0 && high + kBandRows <= kHeight ? high * kWidth + c : -1;
    }
    return footprint;
}

void ExtractOrder(const int32_t* image, const std::vector<ColumnFootprint>& footprint, double* flux) {
    // Background: the bands' mean per column, smoothed along the order with a running mean,
    // which leaves a linear background exact and averages the read noise down.
    double background[kWidth];
    double prefix[kWidth + 1];
    prefix[0] = 0.0;
    for (int c = 0; c < kWidth; ++c) {
        background[c] = BandMean(image, footprint[static_cast<size_t>(c)]);
        prefix[c + 1] = prefix[c] + background[c];
    }
    for (int c = 0; c < kWidth; ++c) {
        const int lo = std::max(0, c - kBackgroundSmoothing);
        const int hi = std::min(kWidth - 1, c + kBackgroundSmoothing);
        background[c] = (prefix[hi + 1] - prefix[lo]) / (hi - lo + 1);
    }
    for (int c = 0; c < kWidth; ++c) {
        const ColumnFootprint& f = footprint[static_cast<size_t>(c)];
        if (f.rows == 0) {
            flux[c] = 0.0;
            continue;
        }
        const int32_t* p = image + f.first_pixel;
        double sum;
        if (f.rows == 1) {
            sum = static_cast<double>(f.first_weight) * p[0];
        } else {
            int64_t inner = 0;
            for (int r = 1; r + 1 < f.rows; ++r) inner += p[r * kWidth];
            sum = static_cast<double>(inner) + static_cast<double>(f.first_weight) * p[0] +
                  static_cast<double>(f.last_weight) * p[(f.rows - 1) * kWidth];
        }
        flux[c] = sum - background[c] * static_cast<double>(f.weight_sum);
    }
}

void AccumulateRowOffset(const int32_t* image, const std::vector<ColumnFootprint>& footprint,
                         const OrderSolution& order, int step, double* weight, double* moment) {
    for (int c = step / 2; c < kWidth; c += step) {
        const ColumnFootprint& f = footprint[static_cast<size_t>(c)];
        if (f.rows < 3 || f.low_band < 0 || f.high_band < 0) continue;
        const double background = BandMean(image, f);
        const double centre = order.Row(c);
        const int first_row = f.first_pixel / kWidth;
        for (int r = 0; r < f.rows; ++r) {
            const double v = image[f.first_pixel + r * kWidth] - background;
            *weight += v;
            *moment += v * (first_row + r - centre);
        }
    }
}

bool FitPolynomial(const std::vector<double>& u, const std::vector<double>& y, int degree, double* coefficients) {
    const int n = degree + 1;
    if (degree < 0 || degree > 3 || u.size() != y.size() || static_cast<int>(u.size()) < n) return false;
    double a[4][5] = {};
    for (size_t i = 0; i < u.size(); ++i) {
        double powers[7];
        powers[0] = 1.0;
        for (int k = 1; k < 2 * n - 1; ++k) powers[k] = powers[k - 1] * u[i];
        for (int r = 0; r < n; ++r) {
            for (int c = 0; c < n; ++c) a[r][c] += powers[r + c];
            a[r][n] += powers[r] * y[i];
        }
    }
    for (int col = 0; col < n; ++col) {
        int pivot = col;
        for (int r = col + 1; r < n; ++r) {
            if (std::fabs(a[r][col]) > std::fabs(a[pivot][col])) pivot = r;
        }
        if (std::fabs(a[pivot][col]) < 1e-12) return false;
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

namespace {

// Solves the n x n system a x = b in place (Gaussian elimination, partial pivoting).
bool SolveLinear(std::vector<double>& a, std::vector<double>& b, int n) {
    for (int col = 0; col < n; ++col) {
        int pivot = col;
        for (int r = col + 1; r < n; ++r) {
            if (std::fabs(a[static_cast<size_t>(r * n + col)]) > std::fabs(a[static_cast<size_t>(pivot * n + col)])) pivot = r;
        }
        const double p = a[static_cast<size_t>(pivot * n + col)];
        if (!(std::fabs(p) > 1e-300)) return false;
        if (pivot != col) {
            for (int c = 0; c < n; ++c) std::swap(a[static_cast<size_t>(col * n + c)], a[static_cast<size_t>(pivot * n + c)]);
            std::swap(b[static_cast<size_t>(col)], b[static_cast<size_t>(pivot)]);
        }
        for (int r = 0; r < n; ++r) {
            if (r == col) continue;
            const double f = a[static_cast<size_t>(r * n + col)] / a[static_cast<size_t>(col * n + col)];
            if (f == 0.0) continue;
            for (int c = col; c < n; ++c) a[static_cast<size_t>(r * n + c)] -= f * a[static_cast<size_t>(col * n + c)];
            b[static_cast<size_t>(r)] -= f * b[static_cast<size_t>(col)];
        }
    }
    for (int r = 0; r < n; ++r) b[static_cast<size_t>(r)] /= a[static_cast<size_t>(r * n + r)];
    return true;
}

// One block's measured trace position: the order, u at the block's centre, the measured
// offset from the current trace, and the light that carried it.
struct TracePoint {
    int order;
    double u;
    double offset;
    double weight;
};

}  // namespace

namespace {

// The whole-row shift that puts the most light under the prior traces: the frame may lie
// several rows off them (a new instrument setting, a design value), further than the
// centroids below can reach.  Searched up to a third of the smallest order spacing, so that
// an order is not mistaken for its neighbour.
double CoarseRowOffset(const int32_t* image, const std::vector<OrderSolution>& prior) {
    if (prior.empty()) return 0.0;
    double spacing = 1e300;
    for (size_t k = 1; k < prior.size(); ++k) {
        spacing = std::min(spacing, std::fabs(prior[k].Row(kCentre) - prior[k - 1].Row(kCentre)));
    }
    const int reach = prior.size() > 1 ? std::max(1, std::min(16, static_cast<int>(spacing / 3.0))) : 16;
    constexpr int kStep = 4;
    constexpr int kBox = 2;  // rows on each side summed at every trial shift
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
    // Parabola through the peak and its neighbours for the fraction of a row.
    if (best > 0 && best < static_cast<std::ptrdiff_t>(light.size()) - 1) {
        const double left = light[static_cast<size_t>(best - 1)];
        const double middle = light[static_cast<size_t>(best)];
        const double right = light[static_cast<size_t>(best + 1)];
        const double curvature = left - 2.0 * middle + right;
        if (curvature < 0.0) offset += 0.5 * (left - right) / curvature;
    }
    return offset;
}

}  // namespace

std::vector<OrderSolution> RefineTraces(const int32_t* image, const std::vector<OrderSolution>& prior,
                                        double half_width) {
    constexpr int kBlock = 32;
    std::vector<OrderSolution> current = prior;
    const int orders = static_cast<int>(prior.size());
    const double coarse = CoarseRowOffset(image, prior);
    for (OrderSolution& order : current) order.trace[0] += coarse;
    for (int iteration = 0; iteration < 3; ++iteration) {
        std::vector<TracePoint> points;
        for (int k = 0; k < orders; ++k) {
            const OrderSolution& order = current[static_cast<size_t>(k)];
            const std::vector<ColumnFootprint> footprint = BuildFootprint(order, half_width);
            // Noise of one pixel, from the scatter of the band pixels about their column means.
            std::vector<double> deviations;
            deviations.reserve(kWidth / 4 * 2 * kBandRows);
            for (int c = 0; c < kWidth; c += 4) {
                const ColumnFootprint& f = footprint[static_cast<size_t>(c)];
                const double mean = BandMean(image, f);
                for (int32_t band : {f.low_band, f.high_band}) {
                    if (band < 0) continue;
                    for (int r = 0; r < kBandRows; ++r) deviations.push_back(std::fabs(image[band + r * kWidth] - mean));
                }
            }
            const double pixel_noise = std::max(1.0, 1.4826 * Median(deviations));
            for (int start = 0; start < kWidth; start += kBlock) {
                double weight = 0.0;
                double moment = 0.0;
                int pixels = 0;
                for (int c = start; c < start + kBlock; ++c) {
                    const ColumnFootprint& f = footprint[static_cast<size_t>(c)];
                    if (f.rows < 3) continue;
                    const double background = BandMean(image, f);
                    const double centre = order.Row(c);
                    const int first_row = f.first_pixel / kWidth;
                    for (int r = 0; r < f.rows; ++r) {
                        const double v = image[f.first_pixel + r * kWidth] - background;
                        weight += v;
                        moment += v * (first_row + r - centre);
                    }
                    pixels += f.rows;
                }
                if (pixels == 0 || weight < 20.0 * pixel_noise * std::sqrt(static_cast<double>(pixels))) continue;
                const double offset = moment / weight;
                if (std::fabs(offset) > half_width / 2.0) continue;
                points.push_back({k, ToU(start + (kBlock - 1) / 2.0), offset, weight});
            }
        }
        if (points.empty()) break;
        // The orders share one geometry: each order moves by its own offset, all of them
        // tilt and bend alike.  Unknowns: offsets a_k, then the common tilt b and bend c.
        // A faint pull towards a_k = 0 keeps orders without measurements where they were.
        const int n = orders + 2;
        double total = 0.0;
        for (const TracePoint& p : points) total += p.weight;
        std::vector<bool> used(points.size(), true);
        std::vector<double> solution;
        for (int clip = 0; clip < 2; ++clip) {
            std::vector<double> a(static_cast<size_t>(n * n), 0.0);
            std::vector<double> rhs(static_cast<size_t>(n), 0.0);
            for (int k = 0; k < orders; ++k) a[static_cast<size_t>(k * n + k)] += 1e-9 * total;
            for (size_t i = 0; i < points.size(); ++i) {
                if (!used[i]) continue;
                const TracePoint& p = points[i];
                const int index[3] = {p.order, orders, orders + 1};
                const double basis[3] = {1.0, p.u, p.u * p.u};
                for (int r = 0; r < 3; ++r) {
                    for (int c = 0; c < 3; ++c) a[static_cast<size_t>(index[r] * n + index[c])] += p.weight * basis[r] * basis[c];
                    rhs[static_cast<size_t>(index[r])] += p.weight * basis[r] * p.offset;
                }
            }
            if (!SolveLinear(a, rhs, n)) break;
            solution = rhs;
            // Drop blocks far off the common fit (a stray feature), once.
            double sum = 0.0;
            double weights = 0.0;
            std::vector<double> residual(points.size(), 0.0);
            for (size_t i = 0; i < points.size(); ++i) {
                const TracePoint& p = points[i];
                residual[i] = p.offset - (solution[static_cast<size_t>(p.order)] + solution[static_cast<size_t>(orders)] * p.u +
                                          solution[static_cast<size_t>(orders + 1)] * p.u * p.u);
                if (!used[i]) continue;
                sum += p.weight * residual[i] * residual[i];
                weights += p.weight;
            }
            const double limit = std::max(0.5, 4.0 * std::sqrt(sum / weights));
            bool dropped = false;
            for (size_t i = 0; i < points.size(); ++i) {
                if (used[i] && std::fabs(residual[i]) > limit) {
                    used[i] = false;
                    dropped = true;
                }
            }
            if (!dropped) break;
        }
        if (solution.empty()) break;
        for (int k = 0; k < orders; ++k) {
            OrderSolution& order = current[static_cast<size_t>(k)];
            order.trace[0] += solution[static_cast<size_t>(k)];
            order.trace[1] += solution[static_cast<size_t>(orders)];
            order.trace[2] += solution[static_cast<size_t>(orders + 1)];
        }
    }
    return current;
}

std::vector<double> FindLines(const std::vector<double>& flux) {
    const int n = static_cast<int>(flux.size());
    std::vector<double> centres;
    if (n < 16) return centres;
    // Noise per column from the first differences (robust against the lines themselves).
    std::vector<double> differences;
    differences.reserve(static_cast<size_t>(n));
    for (int i = 1; i < n; ++i) differences.push_back(std::fabs(flux[i] - flux[i - 1]));
    const double noise = std::max(1.0, 1.4826 * Median(differences) / std::sqrt(2.0));
    const double threshold = 10.0 * noise;
    constexpr double kHalfWindow = 3.5;
    for (int i = 4; i < n - 4; ++i) {
        const double v = flux[i];
        if (v < threshold) continue;
        bool peak = true;
        for (int d = 1; d <= 2 && peak; ++d) peak = v > flux[i - d] && v >= flux[i + d];
        if (!peak) continue;
        // Centre of gravity over a window that follows the estimate; on a symmetric profile it
        // converges on the true centre.
        double x = i;
        bool converged = false;
        for (int iteration = 0; iteration < 20; ++iteration) {
            const double lo = x - kHalfWindow;
            const double hi = x + kHalfWindow;
            double weight = 0.0;
            double moment = 0.0;
            for (int p = static_cast<int>(std::floor(lo + 0.5)); p <= static_cast<int>(std::floor(hi + 0.5)); ++p) {
                if (p < 0 || p >= n) continue;
                const double w = std::max(0.0, std::min(p + 0.5, hi) - std::max(p - 0.5, lo));
                weight += w * flux[p];
                moment += w * flux[p] * p;
            }
            if (weight <= 0.0) break;
            const double next = moment / weight;
            if (std::fabs(next - i) > 2.0) break;
            converged = std::fabs(next - x) < 1e-5;
            x = next;
            if (converged) break;
        }
        if (converged && x > kHalfWindow && x < n - 1 - kHalfWindow) centres.push_back(x);
    }
    return centres;
}

OrderFit FitWavelengths(const std::vector<double>& centres, const std::vector<instrument::EmissionLine>& catalogue,
                        const OrderSolution& prior, int minimum_lines) {
    OrderFit result;
    result.solution = prior;
    result.solution.lines = 0;
    result.solution.rms_pixels = 0.0;
    result.solution.status = kTooFewLines;

    // Catalogue lines that the prior solution puts on the detector or near it.
    constexpr double kSearch = 30.0;
    const double lo = std::min(prior.Wavelength(-kSearch), prior.Wavelength(kWidth + kSearch));
    const double hi = std::max(prior.Wavelength(-kSearch), prior.Wavelength(kWidth + kSearch));
    std::vector<double> waves;
    std::vector<double> predicted;
    for (const instrument::EmissionLine& line : catalogue) {
        if (line.wavelength_nm < lo || line.wavelength_nm > hi) continue;
        waves.push_back(line.wavelength_nm);
        predicted.push_back(prior.Column(line.wavelength_nm));
    }
    if (waves.empty() || centres.empty()) return result;

    // A common offset between prediction and measurement, by vote: the offset on which most
    // measured lines agree with some catalogue line.
    constexpr double kBin = 0.5;
    const int bins = static_cast<int>(2 * kSearch / kBin) + 1;
    std::vector<int> votes(static_cast<size_t>(bins), 0);
    for (double x : centres) {
        for (double p : predicted) {
            const double d = x - p;
            if (std::fabs(d) > kSearch) continue;
            ++votes[static_cast<size_t>(std::lround((d + kSearch) / kBin))];
        }
    }
    int best = 0;
    int best_score = -1;
    for (int b = 1; b + 1 < bins; ++b) {
        const int score = votes[static_cast<size_t>(b - 1)] + votes[static_cast<size_t>(b)] + votes[static_cast<size_t>(b + 1)];
        if (score > best_score) {
            best_score = score;
            best = b;
        }
    }
    double offset = best * kBin - kSearch;

    // Pairs each catalogue line with the nearest measured line within the tolerance; a
    // measured line claimed by two catalogue lines is dropped.
    auto match = [&](const OrderSolution& solution, double shift, double tolerance, std::vector<double>* xs,
                     std::vector<double>* ws) {
        xs->clear();
        ws->clear();
        std::vector<int> claimed(centres.size(), -1);
        std::vector<int> chosen(waves.size(), -1);
        for (size_t i = 0; i < waves.size(); ++i) {
            const double at = solution.Column(waves[i]) + shift;
            double nearest = tolerance;
            for (size_t j = 0; j < centres.size(); ++j) {
                const double d = std::fabs(centres[j] - at);
                if (d <= nearest) {
                    nearest = d;
                    chosen[i] = static_cast<int>(j);
                }
            }
            if (chosen[i] < 0) continue;
            int& owner = claimed[static_cast<size_t>(chosen[i])];
            owner = owner == -1 ? static_cast<int>(i) : -2;
        }
        for (size_t i = 0; i < waves.size(); ++i) {
            if (chosen[i] < 0 || claimed[static_cast<size_t>(chosen[i])] != static_cast<int>(i)) continue;
            xs->push_back(centres[static_cast<size_t>(chosen[i])]);
            ws->push_back(waves[i]);
        }
    };

    const int needed = std::max(4, minimum_lines);
    OrderSolution solution = prior;
    std::vector<double> xs;
    std::vector<double> ws;
    double tolerance = 1.5;
    double rms = 0.0;
    for (int round = 0; round < 5; ++round) {
        match(solution, offset, tolerance, &xs, &ws);
        if (static_cast<int>(xs.size()) < needed) {
            result.solution.lines = static_cast<int>(xs.size());
            return result;
        }
        // Fit, then drop lines far off the fit and fit again.
        for (int clip = 0; clip < 3; ++clip) {
            std::vector<double> us(xs.size());
            for (size_t i = 0; i < xs.size(); ++i) us[i] = ToU(xs[i]);
            double coefficients[4];
            if (!FitPolynomial(us, ws, 3, coefficients)) return result;
            OrderSolution fitted = solution;
            std::copy(coefficients, coefficients + 4, fitted.wave);
            std::vector<double> residuals(xs.size());
            double sum = 0.0;
            for (size_t i = 0; i < xs.size(); ++i) {
                residuals[i] = (fitted.Wavelength(xs[i]) - ws[i]) / fitted.Dispersion(xs[i]);
                sum += residuals[i] * residuals[i];
            }
            rms = std::sqrt(sum / static_cast<double>(xs.size()));
            solution = fitted;
            const double limit = std::max(3.0 * rms, 0.25);
            std::vector<double> kept_x;
            std::vector<double> kept_w;
            for (size_t i = 0; i < xs.size(); ++i) {
                if (std::fabs(residuals[i]) <= limit) {
                    kept_x.push_back(xs[i]);
                    kept_w.push_back(ws[i]);
                }
            }
            if (kept_x.size() == xs.size() || static_cast<int>(kept_x.size()) < needed) break;
            xs.swap(kept_x);
            ws.swap(kept_w);
        }
        offset = 0.0;
        tolerance = 0.75;
    }
    result.solution = solution;
    result.solution.lines = static_cast<int>(xs.size());
    result.solution.rms_pixels = rms;
    result.solution.status = rms < 0.5 ? kFitted : kPoorFit;
    result.columns = xs;
    result.wavelengths = ws;
    return result;
}

}  // namespace echelle
