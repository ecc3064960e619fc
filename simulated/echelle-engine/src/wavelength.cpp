// The wavelength solution of all orders at once: lamp lines identified with the line list
// through a wide cross-correlation offset search, then one polynomial
//     wavelength x order number = P(u, t),  u = (column - 512) / 512,  t = the order index
// scaled to [-1, 1], fitted to the lines of every order with clipping.  The solution is
// accepted only when it explains the lines within their measured centre errors and finds
// most of the lines that each order should show.
#include <algorithm>
#include <cmath>

#include "reduction.h"

namespace echelle {
namespace {

constexpr double kCentre = kWidth / 2.0;
// Dispersion offsets of the prior that the search covers, columns.
constexpr int kSearch = 250;
// Centre error added in quadrature to the statistical one: what a line's centroid misses of
// the true centre on a perfect instrument (sampling, the blaze slope across a line).
constexpr double kSystematic = 0.01;
// The smallest share of an order's expected lines (and of its strong detected lines) that
// a solution must match.
constexpr double kMinimumFraction = 0.6;
// Largest reduced chi of the residuals, and largest residual RMS of an order in columns (a
// sanity bound: the limit that counts is three times what the centre errors predict).
constexpr double kMaximumChi = 3.0;
constexpr double kMaximumRms = 0.3;
// The largest scatter of the line list's own wavelengths (columns) that the fit takes on:
// residuals beyond the centre errors, the same in every order, are the list's, and the
// solution over hundreds of lines stays good to a small fraction of it.
constexpr double kMaximumListScatter = 0.1;

double ToU(double column) { return (column - kCentre) / kCentre; }

double Median(std::vector<double> values) {
    if (values.empty()) return 0.0;
    const size_t middle = values.size() / 2;
    std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(middle), values.end());
    return values[middle];
}

struct Candidate {
    double wavelength;
    double intensity;
    int index;  // in the catalogue
};

struct Pair {
    int found;      // index into the order's found lines
    int candidate;  // index into the order's candidates
};

// Pairs each candidate with the nearest found line within the tolerance of its predicted
// column; a found line claimed by two candidates is dropped.
template <typename Predict>
std::vector<Pair> Match(const std::vector<FoundLine>& found, const std::vector<Candidate>& candidates, Predict predict,
                        double tolerance) {
    std::vector<int> claimed(found.size(), -1);
    std::vector<int> chosen(candidates.size(), -1);
    for (size_t i = 0; i < candidates.size(); ++i) {
        const double at = predict(candidates[i].wavelength);
        double nearest = tolerance;
        for (size_t j = 0; j < found.size(); ++j) {
            const double d = std::fabs(found[j].x - at);
            if (d <= nearest) {
                nearest = d;
                chosen[i] = static_cast<int>(j);
            }
        }
        if (chosen[i] < 0) continue;
        int& owner = claimed[static_cast<size_t>(chosen[i])];
        owner = owner == -1 ? static_cast<int>(i) : -2;
    }
    std::vector<Pair> pairs;
    for (size_t i = 0; i < candidates.size(); ++i) {
        if (chosen[i] < 0 || claimed[static_cast<size_t>(chosen[i])] != static_cast<int>(i)) continue;
        pairs.push_back({chosen[i], static_cast<int>(i)});
    }
    return pairs;
}

// The two-dimensional polynomial: terms u^i t^j, j up to a limit per power of u.
struct Surface {
    int limits[4] = {0, 0, 0, 0};
    std::vector<double> a;  // in the order of Terms()
    int Terms() const {
        int n = 0;
        for (int i = 0; i < 4; ++i) n += limits[i] + 1;
        return n;
    }
    void Basis(double u, double t, double* out) const {
        int n = 0;
        double ui = 1.0;
        for (int i = 0; i < 4; ++i) {
            double tj = 1.0;
            for (int j = 0; j <= limits[i]; ++j) {
                out[n++] = ui * tj;
                tj *= t;
            }
            ui *= u;
        }
    }
    // The order's wavelength polynomial in u: P(u, t) / m.
    void OrderPolynomial(double t, int m, double* wave) const {
        int n = 0;
        for (int i = 0; i < 4; ++i) {
            double sum = 0.0;
            double tj = 1.0;
            for (int j = 0; j <= limits[i]; ++j) {
                sum += a[static_cast<size_t>(n++)] * tj;
                tj *= t;
            }
            wave[i] = sum / m;
        }
    }
};

struct Point {
    int order;
    double u, t, y, weight;  // y = wavelength x m
    double x, error, wavelength;
    bool used = true;
};

bool FitSurface(std::vector<Point>& points, int distinct_orders, Surface* surface, double* chi) {
    const int jt = std::min(3, distinct_orders - 1);
    const int jh = std::min(2, distinct_orders - 1);
    surface->limits[0] = jt;
    surface->limits[1] = jt;
    surface->limits[2] = jh;
    surface->limits[3] = jh;
    const int n = surface->Terms();
    for (int round = 0; round < 6; ++round) {
        std::vector<double> a(static_cast<size_t>(n * n), 0.0), b(static_cast<size_t>(n), 0.0);
        int used = 0;
        double basis[16];
        for (const Point& p : points) {
            if (!p.used) continue;
            ++used;
            surface->Basis(p.u, p.t, basis);
            for (int r = 0; r < n; ++r) {
                b[static_cast<size_t>(r)] += p.weight * basis[r] * p.y;
                for (int c = 0; c < n; ++c) a[static_cast<size_t>(r * n + c)] += p.weight * basis[r] * basis[c];
            }
        }
        if (used < n + 2 || !SolveLinear(a, b, n)) return false;
        surface->a = b;
        // Normalised residuals; clip beyond five times their robust spread (at least five).
        std::vector<double> z(points.size());
        std::vector<double> kept;
        double sum = 0.0;
        for (size_t i = 0; i < points.size(); ++i) {
            surface->Basis(points[i].u, points[i].t, basis);
            double model = 0.0;
            for (int r = 0; r < n; ++r) model += surface->a[static_cast<size_t>(r)] * basis[r];
            z[i] = (points[i].y - model) * std::sqrt(points[i].weight);
            if (points[i].used) {
                kept.push_back(std::fabs(z[i]));
                sum += z[i] * z[i];
            }
        }
        *chi = std::sqrt(sum / std::max(1, used - n));
        const double limit = 5.0 * std::max(1.0, 1.4826 * Median(kept));
        bool changed = false;
        for (size_t i = 0; i < points.size(); ++i) {
            const bool keep = std::fabs(z[i]) <= limit;
            if (keep != points[i].used) changed = true;
            points[i].used = keep;
        }
        if (!changed) return true;
    }
    return true;
}

// Catalogue lines that the prior puts on the detector or within the search of it, per
// order, with the columns the prior predicts for them.
void GatherCandidates(const std::vector<OrderSolution>& prior, const std::vector<instrument::EmissionLine>& catalogue,
                      std::vector<std::vector<Candidate>>* candidates, std::vector<std::vector<double>>* predicted) {
    const int count = static_cast<int>(prior.size());
    candidates->assign(static_cast<size_t>(count), {});
    predicted->assign(static_cast<size_t>(count), {});
    for (int k = 0; k < count; ++k) {
        const OrderSolution& order = prior[static_cast<size_t>(k)];
        const double a = order.Wavelength(-kSearch - 20.0);
        const double b = order.Wavelength(kWidth + kSearch + 20.0);
        const double lo = std::min(a, b), hi = std::max(a, b);
        for (size_t i = 0; i < catalogue.size(); ++i) {
            if (catalogue[i].wavelength_nm < lo || catalogue[i].wavelength_nm > hi) continue;
            (*candidates)[static_cast<size_t>(k)].push_back(
                {catalogue[i].wavelength_nm, catalogue[i].intensity, static_cast<int>(i)});
            (*predicted)[static_cast<size_t>(k)].push_back(order.Column(catalogue[i].wavelength_nm));
        }
    }
}

// The offset search's votes: every pairing of a found line with a candidate votes for its
// offset (bin b for b - kSearch columns), per order and over all orders.
constexpr int kBins = 2 * kSearch + 1;
struct OffsetVotes {
    std::vector<std::vector<double>> per_order;
    int best = kSearch;  // the bin of the offset shared by all orders
};

// A bin's votes with its two neighbours'.
double SmoothedVotes(const std::vector<double>& h, int b) {
    double s = h[static_cast<size_t>(b)];
    if (b > 0) s += h[static_cast<size_t>(b - 1)];
    if (b + 1 < kBins) s += h[static_cast<size_t>(b + 1)];
    return s;
}

OffsetVotes VoteOffsets(const WavelengthFitInput& input, const std::vector<std::vector<double>>& predicted) {
    const int count = static_cast<int>(input.prior.size());
    OffsetVotes votes;
    votes.per_order.assign(static_cast<size_t>(count), std::vector<double>(kBins, 0.0));
    std::vector<double> total(kBins, 0.0);
    for (int k = 0; k < count; ++k) {
        for (const FoundLine& line : input.lines[static_cast<size_t>(k)]) {
            for (double p : predicted[static_cast<size_t>(k)]) {
                const double d = line.x - p;
                if (!(std::fabs(d) < kSearch)) continue;
                const int bin = static_cast<int>(std::lround(d)) + kSearch;
                votes.per_order[static_cast<size_t>(k)][static_cast<size_t>(bin)] += 1.0;
                total[static_cast<size_t>(bin)] += 1.0;
            }
        }
    }
    double best_score = -1.0;
    for (int b = 0; b < kBins; ++b) {
        const double s = SmoothedVotes(total, b);
        if (s > best_score) {
            best_score = s;
            votes.best = b;
        }
    }
    return votes;
}

// One order's lines matched on its own: its offset within a few columns of the shared one,
// then matches with corrections of growing order (a linear one to the prior, then a cubic
// wavelength polynomial of its own, into *solution).
std::vector<Pair> MatchOrder(const std::vector<FoundLine>& found, const std::vector<Candidate>& cand,
                             const OrderSolution& prior, const std::vector<double>& votes, int best,
                             OrderSolution* solution) {
    int own = best;
    double own_score = -1.0;
    for (int b = std::max(0, best - 12); b <= std::min(kBins - 1, best + 12); ++b) {
        const double s = SmoothedVotes(votes, b);
        if (s > own_score) {
            own_score = s;
            own = b;
        }
    }
    if (own_score < 3.0) own = best;
    const double shift = own - kSearch;
    double a0 = shift, a1 = 0.0;
    auto linear = [&](double w) {
        const double p = prior.Column(w);
        return p + a0 + a1 * ToU(p);
    };
    std::vector<Pair> m = Match(found, cand, linear, 3.0);
    if (m.size() >= 4) {
        std::vector<double> us, ds;
        for (const Pair& p : m) {
            const double col = prior.Column(cand[static_cast<size_t>(p.candidate)].wavelength);
            us.push_back(ToU(col));
            ds.push_back(found[static_cast<size_t>(p.found)].x - col);
        }
        double c[4];
        if (FitPolynomial(us, ds, 1, c)) {
            a0 = c[0];
            a1 = c[1];
        }
        m = Match(found, cand, linear, 2.0);
    }
    OrderSolution s = prior;
    for (int round = 0; round < 3 && m.size() >= 6; ++round) {
        std::vector<double> us, ws;
        for (const Pair& p : m) {
            us.push_back(ToU(found[static_cast<size_t>(p.found)].x));
            ws.push_back(cand[static_cast<size_t>(p.candidate)].wavelength);
        }
        double c[4];
        if (!FitPolynomial(us, ws, 3, c)) break;
        std::copy(c, c + 4, s.wave);
        if (!(s.Dispersion(kCentre) > 0.0)) break;
        m = Match(
            found, cand, [&](double w) { return s.Column(w); }, round == 0 ? 1.5 : 1.0);
    }
    *solution = s;
    return m;
}

// The found lines, each order's candidates and the pairs matched between them, with the
// line list's scatter once measured: what the surface is fitted to.
struct LineMatches {
    const WavelengthFitInput& input;
    std::vector<std::vector<Candidate>> candidates;  // per order
    std::vector<std::vector<Pair>> pairs;            // per order
    double list_scatter = 0.0;                       // of the line list's wavelengths, columns
    int Count() const { return static_cast<int>(input.prior.size()); }
};

// Order k's index scaled to [-1, 1].
double OrderT(int k, int count) { return count > 1 ? 2.0 * k / (count - 1) - 1.0 : 0.0; }

// The surface's points: the matched lines of the included orders, weighted by their centre
// errors in wavelength x order number (the dispersion from scale).
std::vector<Point> CollectPoints(const LineMatches& lines, const std::vector<bool>& include,
                                 const std::vector<OrderSolution>& scale) {
    const int count = lines.Count();
    std::vector<Point> points;
    for (int k = 0; k < count; ++k) {
        if (!include[static_cast<size_t>(k)]) continue;
        const int m = lines.input.prior[static_cast<size_t>(k)].order_number;
        for (const Pair& p : lines.pairs[static_cast<size_t>(k)]) {
            const FoundLine& line = lines.input.lines[static_cast<size_t>(k)][static_cast<size_t>(p.found)];
            const double w = lines.candidates[static_cast<size_t>(k)][static_cast<size_t>(p.candidate)].wavelength;
            const double dispersion = std::fabs(scale[static_cast<size_t>(k)].Dispersion(line.x)) * m;
            const double sigma = dispersion * std::sqrt(line.error * line.error + kSystematic * kSystematic +
                                                        lines.list_scatter * lines.list_scatter);
            Point point;
            point.order = k;
            point.u = ToU(line.x);
            point.t = OrderT(k, count);
            point.y = w * m;
            point.weight = 1.0 / (sigma * sigma);
            point.x = line.x;
            point.error = line.error;
            point.wavelength = w;
            points.push_back(point);
        }
    }
    return points;
}

// Every order's wavelength polynomial from the surface.
void ApplySurface(const Surface& surface, std::vector<OrderSolution>* solution) {
    const int count = static_cast<int>(solution->size());
    for (int k = 0; k < count; ++k) {
        OrderSolution& s = (*solution)[static_cast<size_t>(k)];
        surface.OrderPolynomial(OrderT(k, count), s.order_number, s.wave);
    }
}

// The line list's own scatter (columns) in the residuals beyond the centre errors, when it is
// the same in every order and small enough to take on; 0 otherwise.
double ListScatter(const std::vector<Point>& points, const std::vector<OrderSolution>& solution) {
    const int count = static_cast<int>(solution.size());
    double excess = 0.0;
    int n = 0;
    std::vector<double> per_order_excess(static_cast<size_t>(count), 0.0);
    std::vector<int> per_order_n(static_cast<size_t>(count), 0);
    for (const Point& p : points) {
        if (!p.used) continue;
        const OrderSolution& s = solution[static_cast<size_t>(p.order)];
        const double r = (s.Wavelength(p.x) - p.wavelength) / s.Dispersion(p.x);
        const double e = r * r - p.error * p.error - kSystematic * kSystematic;
        excess += e;
        per_order_excess[static_cast<size_t>(p.order)] += e;
        ++per_order_n[static_cast<size_t>(p.order)];
        ++n;
    }
    const double scatter = n > 0 && excess > 0.0 ? std::sqrt(excess / n) : 0.0;
    // The same in every order with lines enough to tell: within twice the common value.
    bool alike = true;
    for (int k = 0; k < count; ++k) {
        const int m = per_order_n[static_cast<size_t>(k)];
        if (m >= 8 && per_order_excess[static_cast<size_t>(k)] / m > 4.0 * scatter * scatter) alike = false;
    }
    return alike && scatter > 0.0 && scatter <= kMaximumListScatter ? scatter : 0.0;
}

// One order's lines under the solution: those the surface kept, with their residuals' sum
// of squares (columns) and its expectation from the errors, and the pairs that lie within
// half a column of the solution.
struct OrderLines {
    int used = 0;
    double square = 0.0, expected = 0.0;
    std::vector<int> matched_catalogue, matched_found;
};

// Every order's lines under the solution; into ratios the found lines' fluxes over what the
// catalogue and the blaze predict for them.
std::vector<OrderLines> CountOrderLines(const LineMatches& lines, const std::vector<Point>& points,
                                        const std::vector<OrderSolution>& solution,
                                        const instrument::InstrumentModel& model, std::vector<double>* ratios) {
    const int count = lines.Count();
    std::vector<OrderLines> orders(static_cast<size_t>(count));
    for (const Point& p : points) {
        if (!p.used) continue;
        const OrderSolution& s = solution[static_cast<size_t>(p.order)];
        const double r = (s.Wavelength(p.x) - p.wavelength) / s.Dispersion(p.x);
        OrderLines& o = orders[static_cast<size_t>(p.order)];
        ++o.used;
        o.square += r * r;
        o.expected += p.error * p.error + kSystematic * kSystematic + lines.list_scatter * lines.list_scatter;
    }
    for (int k = 0; k < count; ++k) {
        const OrderSolution& s = solution[static_cast<size_t>(k)];
        OrderLines& o = orders[static_cast<size_t>(k)];
        for (const Pair& p : lines.pairs[static_cast<size_t>(k)]) {
            const FoundLine& line = lines.input.lines[static_cast<size_t>(k)][static_cast<size_t>(p.found)];
            const double r = (s.Wavelength(line.x) -
                              lines.candidates[static_cast<size_t>(k)][static_cast<size_t>(p.candidate)].wavelength) /
                             s.Dispersion(line.x);
            if (std::fabs(r) > 0.5) continue;
            o.matched_catalogue.push_back(p.candidate);
            o.matched_found.push_back(p.found);
            const Candidate& c = lines.candidates[static_cast<size_t>(k)][static_cast<size_t>(p.candidate)];
            const double blaze = model.Blaze(k, c.wavelength);
            if (blaze > 0.05 && c.intensity > 0.0) ratios->push_back(line.flux / (c.intensity * blaze));
        }
    }
    return orders;
}

// Order k's lines, residual RMS and status.  A line counts as expected when its predicted
// flux (the lamp's brightness scale times the catalogue and the blaze) is well above what
// the search detects (ten times the noise at its peak column) and it has no close neighbour;
// an order must match most of its expected lines and of its strong found lines.
void JudgeOrder(const LineMatches& lines, int k, const OrderLines& o, double scale, int needed,
                const instrument::InstrumentModel& model, OrderSolution* solution) {
    OrderSolution& s = *solution;
    const int n = o.used;
    s.lines = n;
    s.rms_pixels = n > 0 ? std::sqrt(o.square / n) : 0.0;
    const double expected_rms = n > 0 ? std::sqrt(o.expected / n) : 0.0;
    const std::vector<double>& noises = lines.input.noise;
    const double noise = k < static_cast<int>(noises.size()) ? noises[static_cast<size_t>(k)] : 1.0;
    const double detectable = 3.0 * 10.0 * noise / 0.3;
    const std::vector<Candidate>& cand = lines.candidates[static_cast<size_t>(k)];
    int expected_lines = 0, expected_found = 0;
    for (size_t i = 0; i < cand.size(); ++i) {
        const double col = s.Column(cand[i].wavelength);
        if (col < 12 || col > kWidth - 13) continue;
        const double flux = scale * cand[i].intensity * model.Blaze(k, cand[i].wavelength);
        if (!(flux > detectable)) continue;
        bool isolated = true;
        for (size_t j = 0; j < cand.size() && isolated; ++j) {
            if (j == i) continue;
            isolated = std::fabs(s.Column(cand[j].wavelength) - col) > 5.0;
        }
        if (!isolated) continue;
        ++expected_lines;
        const std::vector<int>& mc = o.matched_catalogue;
        if (std::find(mc.begin(), mc.end(), static_cast<int>(i)) != mc.end()) ++expected_found;
    }
    int strong = 0, strong_matched = 0;
    const std::vector<FoundLine>& found = lines.input.lines[static_cast<size_t>(k)];
    for (size_t j = 0; j < found.size(); ++j) {
        if (!(found[j].flux > detectable) || found[j].x < 12 || found[j].x > kWidth - 13) continue;
        ++strong;
        const std::vector<int>& mf = o.matched_found;
        if (std::find(mf.begin(), mf.end(), static_cast<int>(j)) != mf.end()) ++strong_matched;
    }
    const bool enough_expected = expected_lines < 5 || expected_found >= kMinimumFraction * expected_lines;
    const bool enough_strong = strong < 5 || strong_matched >= kMinimumFraction * strong;
    const bool tight = s.rms_pixels <= std::min(kMaximumRms, 3.0 * expected_rms);
    if (n >= needed) {
        s.status = tight && enough_expected && enough_strong ? kFitted : kPoorFit;
    } else {
        // Too few lines of its own; the surface may carry it when its few lines agree.
        s.status = enough_strong && (n == 0 || tight) ? kTooFewLines : kPoorFit;
    }
}

}  // namespace

WavelengthFitResult FitWavelengthSolution(const WavelengthFitInput& input,
                                          const std::vector<instrument::EmissionLine>& catalogue,
                                          const instrument::InstrumentModel& model) {
    WavelengthFitResult result;
    const int count = static_cast<int>(input.prior.size());
    result.orders = input.prior;
    for (OrderSolution& s : result.orders) {
        s.lines = 0;
        s.rms_pixels = 0.0;
        s.status = kTooFewLines;
    }
    if (count == 0 || catalogue.empty()) return result;
    const int needed = std::max(4, input.minimum_lines);

    LineMatches lines{input, {}, {}, 0.0};
    std::vector<std::vector<double>> predicted;
    GatherCandidates(input.prior, catalogue, &lines.candidates, &predicted);
    const OffsetVotes votes = VoteOffsets(input, predicted);
    result.offset_pixels = votes.best - kSearch;
    lines.pairs.assign(static_cast<size_t>(count), {});
    std::vector<OrderSolution> per_order = input.prior;
    for (int k = 0; k < count; ++k) {
        lines.pairs[static_cast<size_t>(k)] =
            MatchOrder(input.lines[static_cast<size_t>(k)], lines.candidates[static_cast<size_t>(k)],
                       input.prior[static_cast<size_t>(k)], votes.per_order[static_cast<size_t>(k)], votes.best,
                       &per_order[static_cast<size_t>(k)]);
    }

    // First surface on the orders with enough lines, then every order matched against it.
    std::vector<bool> include(static_cast<size_t>(count), false);
    int distinct = 0;
    for (int k = 0; k < count; ++k) {
        if (static_cast<int>(lines.pairs[static_cast<size_t>(k)].size()) >= needed) {
            include[static_cast<size_t>(k)] = true;
            ++distinct;
        }
    }
    if (distinct == 0) {
        for (int k = 0; k < count; ++k)
            result.orders[static_cast<size_t>(k)].lines = static_cast<int>(lines.pairs[static_cast<size_t>(k)].size());
        return result;
    }
    Surface surface;
    double chi = 0.0;
    std::vector<Point> points = CollectPoints(lines, include, per_order);
    if (!FitSurface(points, distinct, &surface, &chi)) return result;
    std::vector<OrderSolution> solution = input.prior;
    ApplySurface(surface, &solution);
    for (int round = 0; round < 2; ++round) {
        for (int k = 0; k < count; ++k) {
            const OrderSolution& s = solution[static_cast<size_t>(k)];
            if (!(s.Dispersion(kCentre) > 0.0)) return result;
            lines.pairs[static_cast<size_t>(k)] = Match(
                input.lines[static_cast<size_t>(k)], lines.candidates[static_cast<size_t>(k)],
                [&](double w) { return s.Column(w); }, round == 0 ? 1.0 : 0.5);
        }
        distinct = 0;
        for (int k = 0; k < count; ++k) {
            include[static_cast<size_t>(k)] = !lines.pairs[static_cast<size_t>(k)].empty();
            distinct += include[static_cast<size_t>(k)] ? 1 : 0;
        }
        points = CollectPoints(lines, include, solution);
        if (!FitSurface(points, distinct, &surface, &chi)) return result;
        ApplySurface(surface, &solution);
    }
    if (chi > kMaximumChi) {
        // Residuals beyond the centre errors: the line list's own scatter, when it is the same
        // in every order and small, is taken on and the surface fitted once more with it.
        const double scatter = ListScatter(points, solution);
        if (scatter > 0.0) {
            lines.list_scatter = scatter;
            points = CollectPoints(lines, include, solution);
            if (!FitSurface(points, distinct, &surface, &chi)) return result;
            ApplySurface(surface, &solution);
        }
    }
    result.reduced_chi = chi;

    std::vector<double> ratios;
    const std::vector<OrderLines> order_lines = CountOrderLines(lines, points, solution, model, &ratios);
    // The lamp's brightness scale, for the lines each order should show.
    const double scale = Median(ratios);
    int fitted = 0;
    bool poor = false;
    for (int k = 0; k < count; ++k) {
        OrderSolution& s = solution[static_cast<size_t>(k)];
        JudgeOrder(lines, k, order_lines[static_cast<size_t>(k)], scale, needed, model, &s);
        if (s.status == kFitted) ++fitted;
        if (s.status == kPoorFit) poor = true;
        result.total_lines += s.lines;
    }
    const bool accepted = !poor && chi <= kMaximumChi && fitted >= std::max(1, (count + 1) / 2);
    if (accepted) {
        for (OrderSolution& s : solution) {
            if (s.status == kTooFewLines) s.status = kCarried;
        }
    }
    result.orders = solution;
    result.accepted = accepted;
    return result;
}

}  // namespace echelle
