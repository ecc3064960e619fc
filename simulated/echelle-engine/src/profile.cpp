#include <algorithm>
#include <cmath>

#include "reduction.h"
#include "reduction_kernels.h"

namespace echelle {
namespace {

double Phi(double x) { return 0.5 * std::erfc(-x / std::sqrt(2.0)); }

// The smoothing of a measured profile's bins (MeasureProfile).
constexpr double kProfileSmoothing[7] = {-1.0 / 64, -2.0 / 64, 17.0 / 64, 36.0 / 64, 17.0 / 64, -2.0 / 64, -1.0 / 64};

// Lays out a table's values (at d = -reach + i / kProfileSteps) by phase.
void LayOutByPhase(const std::vector<float>& p, const std::vector<float>& dp, const std::vector<float>& ds,
                   ProfileTable* table) {
    ProfileTable& t = *table;
    const int size = static_cast<int>(p.size());
    // By phase; four zeros beyond the last row let a window be read in whole fours.
    t.steps = size;
    t.stride = (size - 1) / kProfileSteps + 1 + 4;
    const size_t entries = static_cast<size_t>(kProfileSteps + 1) * static_cast<size_t>(t.stride);
    t.p.assign(entries, 0.0f);
    t.dp.assign(entries, 0.0f);
    t.ds.assign(entries, 0.0f);
    for (int phase = 0; phase <= kProfileSteps; ++phase) {
        for (int j = 0; phase + j * kProfileSteps < size; ++j) {
            const size_t from = static_cast<size_t>(phase + j * kProfileSteps);
            const size_t to = static_cast<size_t>(phase) * static_cast<size_t>(t.stride) + static_cast<size_t>(j);
            t.p[to] = p[from];
            t.dp[to] = dp[from];
            t.ds[to] = ds[from];
        }
    }
}

}  // namespace

ProfileTable MakeProfileTable(double sigma, double reach) {
    ProfileTable t;
    t.sigma = sigma;
    t.reach = reach;
    const int size = static_cast<int>(2.0 * reach * kProfileSteps) + 2;
    std::vector<float> p(static_cast<size_t>(size)), dp(static_cast<size_t>(size)), ds(static_cast<size_t>(size));
    const double norm = 1.0 / (sigma * std::sqrt(2.0 * 3.14159265358979323846));
    // Both pixel edges d - 1/2 and d + 1/2 lie on one grid of the table's step, half a row
    // (kProfileSteps / 2 steps) beyond the table at each end: the distribution and the
    // density are worked out once per grid point.
    const int edges = size + kProfileSteps;
    std::vector<double> cumulative(static_cast<size_t>(edges)), density(static_cast<size_t>(edges)),
        scaled(static_cast<size_t>(edges));
    for (int j = 0; j < edges; ++j) {
        const double x = (-reach - 0.5 + static_cast<double>(j) / kProfileSteps) / sigma;
        cumulative[static_cast<size_t>(j)] = Phi(x);
        density[static_cast<size_t>(j)] = norm * std::exp(-0.5 * x * x);
        scaled[static_cast<size_t>(j)] = x;
    }
    for (int i = 0; i < size; ++i) {
        const size_t lo = static_cast<size_t>(i);
        const size_t hi = static_cast<size_t>(i + kProfileSteps);
        p[lo] = static_cast<float>(cumulative[hi] - cumulative[lo]);
        dp[lo] = static_cast<float>(density[hi] - density[lo]);
        // dP/dsigma = -(hi phi(hi) - lo phi(lo)) / sigma, with phi in units of the density above.
        ds[lo] = static_cast<float>(-(scaled[hi] * density[hi] - scaled[lo] * density[lo]));
    }
    LayOutByPhase(p, dp, ds, &t);
    return t;
}

double MeasuredProfile::At(double d) const {
    if (share.empty() || !(d > -reach && d < reach)) return 0.0;
    const int bins = static_cast<int>(share.size());
    const double x = (d + reach) * kMeasuredBins - 0.5;
    if (x <= 0.0) return share.front();
    if (x >= bins - 1) return share.back();
    const int i = FloorInt(x);
    const double t = x - i;
    // Catmull-Rom between the bin centres (the two nearest at the ends): a profile side as
    // narrow as half a row bends too much within a bin for a straight line.
    const double p1 = share[static_cast<size_t>(i)], p2 = share[static_cast<size_t>(i + 1)];
    const double p0 = i > 0 ? share[static_cast<size_t>(i - 1)] : p1;
    const double p3 = i + 2 < bins ? share[static_cast<size_t>(i + 2)] : p2;
    const double value =
        p1 + 0.5 * t * ((p2 - p0) + t * ((2.0 * p0 - 5.0 * p1 + 4.0 * p2 - p3) + t * (3.0 * (p1 - p2) + p3 - p0)));
    return value > 0.0 ? value : 0.0;
}

ProfileTable MakeProfileTable(const MeasuredProfile& profile, double reach) {
    ProfileTable t;
    t.reach = reach;
    const int size = static_cast<int>(2.0 * reach * kProfileSteps) + 2;
    std::vector<float> p(static_cast<size_t>(size)), dp(static_cast<size_t>(size)), ds(static_cast<size_t>(size), 0.0f);
    constexpr double h = 0.5 / kMeasuredBins;  // half a bin either side
    double square = 0.0;
    for (int i = 0; i < size; ++i) {
        const double d = -reach + static_cast<double>(i) / kProfileSteps;
        const double value = profile.At(d);
        p[static_cast<size_t>(i)] = static_cast<float>(value);
        dp[static_cast<size_t>(i)] = static_cast<float>((profile.At(d + h) - profile.At(d - h)) / (2.0 * h));
        if (i % kProfileSteps == 0) square += value * value;
    }
    // The width of the Gaussian with the same sum of squares (the read noise of a column).
    t.sigma = square > 0.0 ? 1.0 / (2.0 * std::sqrt(3.14159265358979323846) * square) : 1.0;
    LayOutByPhase(p, dp, ds, &t);
    return t;
}

void CoreMoments(MeasuredProfile* profile) {
    double m0 = 0.0, m1 = 0.0, m2 = 0.0;
    for (size_t i = 0; i < profile->share.size(); ++i) {
        const double d = -profile->reach + (static_cast<double>(i) + 0.5) / kMeasuredBins;
        if (std::fabs(d) > kCoreRows) continue;
        m0 += profile->share[i];
        m1 += profile->share[i] * d;
        m2 += profile->share[i] * d * d;
    }
    if (!(m0 > 0.0)) return;
    profile->centre = m1 / m0;
    profile->width = std::sqrt(std::max(0.0, m2 / m0 - profile->centre * profile->centre));
}

MeasuredProfile GaussianProfile(double sigma, double reach) {
    MeasuredProfile p;
    p.reach = reach;
    const int bins = static_cast<int>(2.0 * reach * kMeasuredBins);
    for (int i = 0; i < bins; ++i) {
        const double d = -reach + (i + 0.5) / kMeasuredBins;
        p.share.push_back(Phi((d + 0.5) / sigma) - Phi((d - 0.5) / sigma));
    }
    p.noise.assign(p.share.size(), 0.0);
    CoreMoments(&p);
    return p;
}

bool GaussianFits(const MeasuredProfile& profile, double sigma) {
    if (!profile.Measured()) return true;
    const int bins = static_cast<int>(profile.share.size());
    // The shape: every bin within kGaussianShape of the peak of the Gaussian as the measurement
    // sees it (each bin the mean over its quarter row, then smoothed), more by
    // four standard errors.  A profile whose flux the Gaussian gets right at a faint column can
    // still differ from it by more than a bright column's noise (an asymmetric profile, the
    // Gaussian centred between its peak and its mean): the pixels would be rejected against it.
    std::vector<double> seen(static_cast<size_t>(bins));
    for (int i = 0; i < bins; ++i) {
        const double d = -profile.reach + (i + 0.5) / kMeasuredBins;
        double mean = 0.0;
        for (int j = 0; j < 4; ++j) {
            for (int step = -3; step <= 3; ++step) {
                const double x = d + static_cast<double>(step) / kMeasuredBins + (j - 1.5) / (4.0 * kMeasuredBins);
                mean += kProfileSmoothing[step + 3] * (Phi((x + 0.5) / sigma) - Phi((x - 0.5) / sigma));
            }
        }
        seen[static_cast<size_t>(i)] = mean / 4.0;
    }
    const double peak = *std::max_element(seen.begin(), seen.end());
    for (int i = 0; i < bins; ++i) {
        const double difference = std::fabs(profile.share[static_cast<size_t>(i)] - seen[static_cast<size_t>(i)]);
        if (!(difference <= kGaussianShape * peak + 4.0 * profile.noise[static_cast<size_t>(i)])) return false;
    }
    // Per phase, the optimal flux with the Gaussian over the true one: sum(G M) / sum(G G)
    // (weights of a faint column, where the bias is largest).
    for (int phase = 0; phase < kMeasuredBins; ++phase) {
        double gm = 0.0, gg = 0.0, gn = 0.0;
        for (int i = phase; i < bins; i += kMeasuredBins) {
            const double d = -profile.reach + (i + 0.5) / kMeasuredBins;
            const double g = Phi((d + 0.5) / sigma) - Phi((d - 0.5) / sigma);
            gm += g * profile.share[static_cast<size_t>(i)];
            gg += g * g;
            gn += g * g * profile.noise[static_cast<size_t>(i)] * profile.noise[static_cast<size_t>(i)];
        }
        // What the measurement's own noise allows on top.
        const double allowed = kGaussianBias + 4.0 * std::sqrt(gn) / gg;
        if (!(gg > 0.0) || !(std::fabs(gm / gg - 1.0) <= allowed)) return false;
    }
    return true;
}

MeasuredProfile MeasureProfile(const int32_t* image, const OrderGeometry& order, int k,
                               const FrameBackground& background, double dy, double dx,
                               const ExtractionSettings& settings) {
    MeasuredProfile out;
    const OrderSolution& s = order.solution;
    const double hw = settings.half_width;
    // The rows measured reach past the window as far as the gaps' background rows allow
    // (their eight rows, half a row clear): wide wings hold light well beyond the window,
    // and a tail extrapolated from the last rows' noisy light would stand in for it.
    double room = 40.0;
    for (int c = 0; c < kWidth; c += 8) {
        const double y = s.Row(c) + dy - TraceSlope(s, c) * dx;
        for (const size_t at : {static_cast<size_t>(k) * kWidth + static_cast<size_t>(c),
                                static_cast<size_t>(k + 1) * kWidth + static_cast<size_t>(c)}) {
            if (background.row[at] >= 0.0f) room = std::min(room, std::fabs(background.row[at] - y) - 4.5);
        }
    }
    const double reach = hw + 2.5 + std::max(0.0, std::floor(room - (hw + 2.5)));
    const int bins = static_cast<int>(2.0 * reach * kMeasuredBins);
    const bool bias_high = settings.bias > 5.0 * settings.read_noise + 1.0;
    const double rn2 = settings.read_noise * settings.read_noise + 1.0;
    // Each sample with its weight: the column's window sum (the share's photon noise falls
    // as one over its square root).
    std::vector<std::vector<std::pair<float, float>>> samples(static_cast<size_t>(bins));
    std::vector<double> light;
    int columns = 0;
    for (int c = 0; c < kWidth; ++c) {
        const ColumnBackground b = BackgroundFor(background, k, c);
        if (!b.valid || b.bad) continue;
        const double y = s.Row(c) + dy - TraceSlope(s, c) * dx;
        const int r0 = FloorInt(y - reach) + 1;
        const int r1 = FloorInt(y + reach);
        if (r0 < 0 || r1 >= kHeight || r1 - r0 > 64) continue;
        light.clear();
        double sum = 0.0, variance = 0.0;
        bool clean = true;
        for (int r = r0; r <= r1 && clean; ++r) {
            const double value = image[static_cast<size_t>(r) * kWidth + static_cast<size_t>(c)];
            clean = value < settings.saturation && (!bias_high || value > 0.0);
            const double d = value - b.At(r);
            light.push_back(d);
            if (std::fabs(r - y) <= hw) {
                sum += d;
                variance += rn2 + std::max(0.0, value - settings.bias);
            }
        }
        if (!clean || !(sum > 15.0 * std::sqrt(variance))) continue;
        ++columns;
        for (int r = r0; r <= r1; ++r) {
            const int bin = FloorInt((r - y + reach) * kMeasuredBins);
            if (bin < 0 || bin >= bins) continue;
            samples[static_cast<size_t>(bin)].emplace_back(static_cast<float>(light[static_cast<size_t>(r - r0)] / sum),
                                                           static_cast<float>(sum));
        }
    }
    constexpr int kMinimumColumns = 48;
    if (columns < kMinimumColumns) return out;
    // Each bin's weighted mean of the samples within four robust standard deviations of its
    // median (cosmic-ray hits left out); a bin with too few samples (a phase the traces hardly
    // cross) takes the mean of its neighbours.
    std::vector<double> median(static_cast<size_t>(bins), 0.0), noise(static_cast<size_t>(bins), 1.0);
    std::vector<float> values;
    std::vector<uint8_t> have(static_cast<size_t>(bins), 0);
    int empty = 0;
    for (int i = 0; i < bins; ++i) {
        std::vector<std::pair<float, float>>& v = samples[static_cast<size_t>(i)];
        if (v.size() < 3) {
            ++empty;
            continue;
        }
        values.clear();
        for (const auto& x : v) values.push_back(x.first);
        std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2), values.end());
        const double middle = values[values.size() / 2];
        for (float& x : values) x = static_cast<float>(std::fabs(x - middle));
        std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2), values.end());
        const double spread = 1.4826 * values[values.size() / 2];
        double sw = 0.0, swx = 0.0, swxx = 0.0;
        int inliers = 0;
        for (const auto& x : v) {
            if (std::fabs(x.first - middle) > 4.0 * spread) continue;
            sw += x.second;
            swx += x.second * x.first;
            swxx += x.second * x.first * x.first;
            ++inliers;
        }
        if (!(sw > 0.0) || inliers < 3) {
            ++empty;
            continue;
        }
        const double mean = swx / sw;
        median[static_cast<size_t>(i)] = mean;
        have[static_cast<size_t>(i)] = 1;
        // The mean's standard error from the weighted spread of its samples.
        noise[static_cast<size_t>(i)] = std::sqrt(std::max(0.0, swxx / sw - mean * mean) / inliers);
    }
    if (empty > bins / 8) return out;  // the traces did not sample the phases
    for (int i = 0; i < bins; ++i) {
        if (have[static_cast<size_t>(i)]) continue;
        int lo = i - 1, hi = i + 1;
        while (lo >= 0 && !have[static_cast<size_t>(lo)]) --lo;
        while (hi < bins && !have[static_cast<size_t>(hi)]) ++hi;
        if (lo < 0 && hi >= bins) return out;
        const double a = lo >= 0 ? median[static_cast<size_t>(lo)] : median[static_cast<size_t>(hi)];
        const double b = hi < bins ? median[static_cast<size_t>(hi)] : a;
        const double t = lo >= 0 && hi < bins ? static_cast<double>(i - lo) / (hi - lo) : 0.0;
        median[static_cast<size_t>(i)] = a + t * (b - a);
    }
    // A light smoothing over five bins: the three-bin smoothing S twiced (2 S - S S), which takes
    // out most of what S alone takes off a narrow peak (a sixtieth of a row squared times the
    // curvature) and keeps most of its noise reduction.
    std::vector<double> share(static_cast<size_t>(bins));
    for (int i = 0; i < bins; ++i) {
        double sum = 0.0;
        for (int j = -3; j <= 3; ++j)
            sum += kProfileSmoothing[j + 3] * median[static_cast<size_t>(std::max(0, std::min(bins - 1, i + j)))];
        share[static_cast<size_t>(i)] = sum;
    }
    // Away from the core, light that the noise does not show is none: the background's noise
    // summed over the outer rows would otherwise pass for wings.  The limit is low: the faint
    // end of wide wings spreads over many bins, each within a few standard errors of zero,
    // and cutting them at three took a quarter per cent of the light.
    for (int i = 0; i < bins; ++i) {
        const double d = -reach + (i + 0.5) / kMeasuredBins;
        if (std::fabs(d) > kCoreRows && share[static_cast<size_t>(i)] < 1.25 * noise[static_cast<size_t>(i)])
            share[static_cast<size_t>(i)] = 0.0;
    }
    // The light inside the reach per phase (the rows a whole row apart), on average.
    double inside = 0.0;
    for (int i = 0; i < bins; ++i) inside += share[static_cast<size_t>(i)];
    inside /= kMeasuredBins;
    // Beyond the reach: each side's last row of bins against the one before, as a geometric
    // series; a profile that does not fall there is not contained in the window.
    auto tail = [&](int last, int step) {
        double outer = 0.0, inner = 0.0;
        for (int j = 0; j < kMeasuredBins; ++j) {
            outer += share[static_cast<size_t>(last - step * j)];
            inner += share[static_cast<size_t>(last - step * (j + kMeasuredBins))];
        }
        outer /= kMeasuredBins;
        inner /= kMeasuredBins;
        if (!(outer > 0.0) || !(inner > 0.0)) return 0.0;
        const double ratio = std::min(0.8, outer / inner);
        return outer * ratio / (1.0 - ratio);
    };
    const double total = inside + tail(0, -1) + tail(bins - 1, 1);
    if (!(total > 0.0)) return out;
    // Each phase's rows (a whole row apart) must hold the same light: a column's flux rests on
    // them, so the noise of the bins is taken out of their sums.
    for (int phase = 0; phase < kMeasuredBins; ++phase) {
        double rows = 0.0;
        for (int i = phase; i < bins; i += kMeasuredBins) rows += share[static_cast<size_t>(i)];
        if (!(rows > 0.0)) return out;
        for (int i = phase; i < bins; i += kMeasuredBins) share[static_cast<size_t>(i)] *= inside / rows / total;
    }
    for (double& v : noise) v /= total;
    out.reach = reach;
    out.share = std::move(share);
    out.noise = std::move(noise);
    out.columns = columns;
    CoreMoments(&out);
    return out;
}

}  // namespace echelle
