#include "reduction.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <utility>

namespace echelle {
namespace {

constexpr double kCentre = kWidth / 2.0;
constexpr int kMaxWindow = 40;  // rows of one column's window (half width at most 15)

double ToU(double column) { return (column - kCentre) / kCentre; }

// floor() for the values of pixel arithmetic (well inside the int range), without libm.
inline int FloorInt(double x) {
    const int i = static_cast<int>(x);
    return i - (x < i ? 1 : 0);
}

double Median(std::vector<double> values) {
    if (values.empty()) return 0.0;
    const size_t middle = values.size() / 2;
    std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(middle), values.end());
    return values[middle];
}

// Sorting networks (Batcher's odd-even merge sort) cut to the compare-exchanges that reach
// the middle pair: their sum is the median's, and the last exchange, which leaves the sum
// alone, is not made either.  No data-dependent branches, unlike a selection on so few
// values; on vectors they take the medians of four sets at once.
template <typename T>
inline void Exchange(T& a, T& b) {
    const T lo = a < b ? a : b;
    const T hi = a < b ? b : a;
    a = lo;
    b = hi;
}
template <typename T, size_t N, size_t... I>
inline void RunNetwork(T* v, const uint8_t (&network)[N][2], std::index_sequence<I...>) {
    (Exchange(v[network[I][0]], v[network[I][1]]), ...);
}
template <typename T, size_t N>
inline void RunNetwork(T* v, const uint8_t (&network)[N][2]) {
    RunNetwork(v, network, std::make_index_sequence<N>());
}
// Eight values: v[3] + v[4] of them sorted.
constexpr uint8_t kMiddleOfEight[][2] = {{0, 2}, {1, 3}, {4, 6}, {5, 7}, {0, 4}, {1, 5}, {2, 6}, {3, 7},
                                         {0, 1}, {2, 3}, {4, 5}, {6, 7}, {2, 4}, {3, 5}, {1, 4}, {3, 6}};
// Sixteen values: v[7] + v[8] of them sorted.
constexpr uint8_t kMiddleOfSixteen[][2] = {
    {0, 1},  {2, 3},  {4, 5},  {6, 7},   {8, 9},   {10, 11}, {12, 13}, {14, 15}, {0, 2},   {1, 3},   {4, 6},
    {5, 7},  {8, 10}, {9, 11}, {12, 14}, {13, 15}, {1, 2},   {5, 6},   {9, 10},  {13, 14}, {0, 4},   {1, 5},
    {2, 6},  {3, 7},  {8, 12}, {9, 13},  {10, 14}, {11, 15}, {2, 4},   {3, 5},   {10, 12}, {11, 13}, {1, 2},
    {3, 4},  {5, 6},  {9, 10}, {11, 12}, {13, 14}, {0, 8},   {1, 9},   {2, 10},  {3, 11},  {4, 12},  {5, 13},
    {6, 14}, {7, 15}, {4, 8},  {5, 9},   {6, 10},  {7, 11},  {6, 8},   {7, 9}};

// Median of a few values (up to eight).
float SmallMedian(int32_t* v, int n) {
    if (n == 8) {
        RunNetwork(v, kMiddleOfEight);
        return 0.5f * (static_cast<float>(v[3]) + static_cast<float>(v[4]));
    }
    for (int i = 1; i < n; ++i) {
        const int32_t x = v[i];
        int j = i - 1;
        while (j >= 0 && v[j] > x) {
            v[j + 1] = v[j];
            --j;
        }
        v[j + 1] = x;
    }
    return n % 2 == 1 ? static_cast<float>(v[n / 2])
                      : 0.5f * (static_cast<float>(v[n / 2 - 1]) + static_cast<float>(v[n / 2]));
}

float MedianOf(float* v, int n) {
    if (n == 16) {
        RunNetwork(v, kMiddleOfSixteen);
        return 0.5f * (v[7] + v[8]);
    }
    std::nth_element(v, v + n / 2, v + n);
    const float upper = v[n / 2];
    if (n % 2 == 1) return upper;
    return 0.5f * (upper + *std::max_element(v, v + n / 2));
}

double Phi(double x) { return 0.5 * std::erfc(-x / std::sqrt(2.0)); }

// Trace slope in rows per column.
inline double TraceSlope(const OrderSolution& s, double column) {
    const double u = ToU(column);
    return (s.trace[1] + 2.0 * s.trace[2] * u) / kCentre;
}

// The background of one column of an order: linear in row between the gaps above and below.
struct ColumnBackground {
    bool valid = false;
    bool bad = false;
    double level = 0, slope = 0, row = 0;  // level at row, change per row
    double At(double r) const { return level + slope * (r - row); }
};

inline ColumnBackground BackgroundFor(const FrameBackground& b, int k, int c) {
    ColumnBackground out;
    const size_t above = static_cast<size_t>(k) * kWidth + static_cast<size_t>(c);
    const size_t below = above + kWidth;
    const bool has_above = b.row[above] >= 0.0f;
    const bool has_below = b.row[below] >= 0.0f;
    out.bad = (has_above && b.bad[above]) || (has_below && b.bad[below]);
    if (has_above && has_below && b.row[below] - b.row[above] > 1.0f) {
        out.valid = true;
        out.row = b.row[above];
        out.level = b.level[above];
        out.slope = (b.level[below] - b.level[above]) / (b.row[below] - b.row[above]);
    } else if (has_above || has_below) {
        out.valid = true;
        const size_t at = has_above ? above : below;
        out.row = b.row[at];
        out.level = b.level[at];
    }
    return out;
}

// Four floats that the compiler keeps in one vector register (both targets' compilers
// support the notation; x86 builds always have SSE2).
typedef float Float4 __attribute__((vector_size(16)));
typedef int32_t Int4 __attribute__((vector_size(16)));
// Four values at any address into a vector and back.
template <typename V, typename T>
inline V LoadVector(const T* at) {
    V v;
    std::memcpy(&v, at, sizeof(v));
    return v;
}
template <typename V, typename T>
inline void StoreVector(T* at, V v) {
    std::memcpy(at, &v, sizeof(v));
}
inline Float4 Load4(const float* at) { return LoadVector<Float4>(at); }
inline void Store4(float* at, Float4 v) { StoreVector(at, v); }

// The 4 x 4 transpose: element j of vector i becomes element i of vector j.
template <typename V>
inline void Transpose4(V& r0, V& r1, V& r2, V& r3) {
    const V t0 = __builtin_shufflevector(r0, r1, 0, 4, 1, 5);
    const V t1 = __builtin_shufflevector(r0, r1, 2, 6, 3, 7);
    const V t2 = __builtin_shufflevector(r2, r3, 0, 4, 1, 5);
    const V t3 = __builtin_shufflevector(r2, r3, 2, 6, 3, 7);
    r0 = __builtin_shufflevector(t0, t2, 0, 1, 4, 5);
    r1 = __builtin_shufflevector(t0, t2, 2, 3, 6, 7);
    r2 = __builtin_shufflevector(t1, t3, 0, 1, 4, 5);
    r3 = __builtin_shufflevector(t1, t3, 2, 3, 6, 7);
}

// The passes of a column's fit over its pixels, in one loop or, where few vector registers
// would make one loop spill its sums, in a loop each (the same operations either way).
constexpr bool kSeparatePasses = kFewVectorRegisters;

// One column's profile fit.
struct ColumnFit {
    bool valid = false;
    double flux = 0, variance = 0;     // optimal
    double box = 0, box_variance = 0;  // window sum
    double g = 0, h = 0;               // Gauss-Newton step statistics of the trace position
    double gs = 0, hs = 0;             // ... of the profile width
    double centroid = 0;               // light-weighted row offset from y (cleaned pixels)
    double chi2 = 0;                   // of the pixels used, against the fitted profile
    double plain = 0;                  // the used pixels' sum over their profile's (no weights)
    double plain_variance = 0;         // ... the variance of its difference from flux
    int used = 0;                      // pixels used (after masking and rejection)
    bool masked_core = false;          // masked pixels hold more than kMaskedShare of the profile
    int rejected = 0;
};

// A column whose masked pixels (saturated, or dead) would hold more than this share of its
// light rests on the profile model rather than on the data: extraction drops it.
constexpr float kMaskedShare = 0.02f;

// What FitColumn works out beyond the flux.
enum class Derivatives { kNone, kPosition, kPositionAndWidth };

// Where one column's pixels lie: the pixel of row r at pixels[(r - row0) * stride].  The
// frame itself (row0 0, stride kWidth), or a block of columns copied out of it row by row:
// down a column of the frame every pixel falls on the same cache set.
struct ColumnPixels {
    const int32_t* pixels;
    int row0;
    int stride;
};

// The sums of four vectors' elements at once, (x0 + x1) + (x2 + x3) for each.
inline Float4 Sums4(Float4 a, Float4 b, Float4 c, Float4 d) {
    Transpose4(a, b, c, d);
    return (a + b) + (c + d);
}

// Lanes 0 to n - 1 of a four-row step set, the rest clear (n at least 1): the rows of a
// window past its end count for nothing.
alignas(16) constexpr float kKeep[8] = {1.0f, 1.0f, 1.0f, 1.0f, 0.0f, 0.0f, 0.0f, 0.0f};
inline Float4 KeepFirst(int n) { return Load4(kKeep + 4 - (n < 4 ? n : 4)); }

// The table value at phase and whole row j + 0..3, interpolated by frac to the next phase.
inline Float4 TableAt(const float* phase_row, int stride, Float4 frac) {
    const Float4 a = Load4(phase_row);
    const Float4 b = Load4(phase_row + stride);
    return a + frac * (b - a);
}

inline void FitColumn(const ColumnPixels& column, double y, const ProfileTable& table,
                      const ColumnBackground& background, const ExtractionSettings& s, Derivatives derivatives,
                      ColumnFit* out) {
    out->valid = false;
    out->rejected = 0;
    out->masked_core = false;
    if (!background.valid || background.bad) return;
    const double hw = s.half_width;
    int r0 = FloorInt(y - hw + 0.5);
    int r1 = FloorInt(y + hw + 0.5);
    const int first = r0;
    const int last = r1;
    if (r0 < 0) r0 = 0;
    if (r1 > kHeight - 1) r1 = kHeight - 1;
    const int n = r1 - r0 + 1;
    if (n < 3 || n > kMaxWindow) return;
    // Rows lie a whole row apart, so every row's table position has the same fraction.
    const double position = (r0 - y + table.reach) * kProfileSteps;
    const int base = FloorInt(position);
    const float frac = static_cast<float>(position - base);
    if (base < 0 || base + (n - 1) * kProfileSteps + 1 >= table.steps) return;
    const size_t table_at = static_cast<size_t>(base % kProfileSteps) * static_cast<size_t>(table.stride) +
                            static_cast<size_t>(base / kProfileSteps);
    // use[i] is 1 for a pixel that counts and 0 for a masked or rejected one: the sums take
    // it as a factor rather than a branch.
    // The passes go four pixels at a time; past the window's end the arrays hold pixels that
    // count for nothing (use 0, profile 0) to a whole number of fours.
    constexpr int kPadded = kMaxWindow + 4;
    alignas(16) float d[kPadded], p[kPadded], iv[kPadded], use[kPadded];
    const bool bias_high = s.bias > 5.0 * s.read_noise + 1.0;
    const float saturation = static_cast<float>(s.saturation);
    const double rn2 = s.read_noise * s.read_noise + 1.0;  // read noise and the converter's rounding
    double sky = background.At(y) - s.bias;
    if (sky < 0.0) sky = 0.0;
    const float v0 = static_cast<float>(rn2 + sky);
    const int32_t* px = column.pixels + static_cast<ptrdiff_t>(r0 - column.row0) * column.stride;
    int32_t gathered[kPadded];
    if (column.stride != 1) {
        for (int i = 0; i < n; ++i) gathered[i] = px[static_cast<ptrdiff_t>(i) * column.stride];
        for (int i = n; i < kPadded; ++i) gathered[i] = 0;
        px = gathered;
    }
    const int n4 = (n + 3) & ~3;
    // A pixel counts below saturation and, with the bias well above zero, above zero (a
    // count at or below zero is a dead or an emptied pixel): an integer count is at least
    // one exactly when its float value is.
    const Float4 zero = {0.0f, 0.0f, 0.0f, 0.0f};
    const Float4 one = zero + 1.0f;
    const Float4 steps = {0.0f, 1.0f, 2.0f, 3.0f};
    const Float4 saturation4 = zero + saturation;
    const Float4 lowest4 = zero + (bias_high ? 1.0f : -std::numeric_limits<float>::infinity());
    const Float4 frac4 = zero + frac;
    const float level_step = static_cast<float>(background.slope);
    Float4 level4 = static_cast<float>(background.At(r0)) + steps * level_step;
    const Float4 level_advance = zero + 4.0f * level_step;
    const float* tp = table.p.data() + table_at;
    Float4 used4 = zero, pp4 = zero, pd4 = zero, count4 = zero, d4 = zero;
    auto sum = [&](Float4 pi, Float4 di, Float4 ui) {
        const Float4 pu = pi * ui;
        count4 += ui;
        d4 += di * ui;
        used4 += pu;
        pp4 += pu * pi;
        pd4 += pu * di;
    };
    // One step of four rows; past the window's end (the last step only) keep clears them.
    auto fill = [&](int i, Float4 keep, bool tail) {
        Int4 raw;
        std::memcpy(&raw, px + i, sizeof(raw));
        const Float4 value = __builtin_convertvector(raw, Float4);
        Float4 pi = TableAt(tp + i, table.stride, frac4);
        Float4 di = value - level4;
        Int4 counts = (value < saturation4) & (value >= lowest4);
        if (tail) {
            pi *= keep;
            di *= keep;
            counts &= keep > zero;
        }
        const Float4 ui = reinterpret_cast<Float4>(counts & reinterpret_cast<Int4>(one));
        Store4(p + i, pi);
        Store4(d + i, di);
        Store4(use + i, ui);
        level4 += level_advance;
        if constexpr (!kSeparatePasses) sum(pi, di, ui);
    };
    int i4 = 0;
    for (; i4 + 4 <= n; i4 += 4) fill(i4, one, false);
    if (i4 < n) fill(i4, KeepFirst(n - i4), true);
    if constexpr (kSeparatePasses) {
        for (int i = 0; i < n4; i += 4) sum(Load4(p + i), Load4(d + i), Load4(use + i));
    }
    const Float4 sums = Sums4(used4, pp4, pd4, count4);
    float used_p = sums[0];
    const float sum_pp = sums[1];
    const float sum_pd = sums[2];
    int used = static_cast<int>(sums[3]);
    float sum_d = (d4[0] + d4[1]) + (d4[2] + d4[3]);
    if (used < n) {
        // Some pixels masked: how much of the profile they hold (the window's rows by the table).
        float masked = 0.0f;
        for (int i = 0; i < n; ++i) masked += use[i] != 0.0f ? 0.0f : p[i];
        out->masked_core = masked > kMaskedShare;
    }
    if (used_p < 0.25f || !(sum_pp > 0.0f)) return;
    float f = sum_pd / sum_pp;
    float a = 0.0f;
    float chi2 = 0.0f;
    const float clip2 = static_cast<float>(s.clip * s.clip);
    for (int iteration = 0; iteration < 10; ++iteration) {
        // Weights from the current flux, and in the same pass the largest deviation from it:
        // usually nothing lies beyond the limit, and the weighted flux is the answer.
        const Float4 fv = zero + f;
        const Float4 v0v = zero + v0;
        Float4 av = zero, bv = zero, largest4 = zero, chi4 = zero;
        auto weigh = [&](int i) {
            const Float4 model = fv * Load4(p + i);
            const Float4 ivi = Load4(use + i) / (v0v + (model > zero ? model : zero));
            Store4(iv + i, ivi);
            return ivi;
        };
        auto sum_weighted = [&](int i, Float4 ivi) {
            const Float4 pi = Load4(p + i), di = Load4(d + i);
            av += pi * pi * ivi;
            bv += pi * di * ivi;
            const Float4 e = di - fv * pi;
            const Float4 z = e * e * ivi;
            chi4 += z;
            largest4 = z > largest4 ? z : largest4;
        };
        if constexpr (kSeparatePasses) {
            for (int i = 0; i < n4; i += 4) weigh(i);
            for (int i = 0; i < n4; i += 4) sum_weighted(i, Load4(iv + i));
        } else {
            for (int i = 0; i < n4; i += 4) sum_weighted(i, weigh(i));
        }
        a = (av[0] + av[1]) + (av[2] + av[3]);
        const float b = (bv[0] + bv[1]) + (bv[2] + bv[3]);
        const float largest = std::max(std::max(largest4[0], largest4[1]), std::max(largest4[2], largest4[3]));
        chi2 = (chi4[0] + chi4[1]) + (chi4[2] + chi4[3]);
        if (!(a > 0.0f)) return;
        const float previous = f;
        f = b / a;
        if (largest <= clip2) break;
        // The worst pixel beyond the limit, pixels above the profile first: a hit pulls the
        // fitted flux up, which leaves the good pixels around the peak below the profile.
        int worst = -1, worst_low = -1;
        float worst_z = clip2, worst_low_z = clip2;
        for (int i = 0; i < n; ++i) {
            const float e = d[i] - previous * p[i];
            const float z = e * e * iv[i];
            if (e > 0.0f) {
                if (z > worst_z) {
                    worst_z = z;
                    worst = i;
                }
            } else if (z > worst_low_z) {
                worst_low_z = z;
                worst_low = i;
            }
        }
        if (worst < 0) worst = worst_low;
        if (worst < 0) break;
        use[worst] = 0.0f;
        ++out->rejected;
        --used;
        sum_d -= d[worst];
        used_p -= p[worst];
        if (used_p < 0.25f) return;
    }
    out->valid = true;
    out->flux = f;
    out->variance = 1.0 / a;
    out->chi2 = chi2;
    out->used = used;
    // The plain sum and the profile fit estimate the same flux; their difference has the
    // plain sum's variance less the fit's (the fit is the efficient one).
    out->plain = sum_d / used_p;
    const double plain_variance = (used * static_cast<double>(v0) + std::max(0.0f, f) * used_p) / (used_p * used_p);
    // With a floor for what the profile model misses, which the brightest columns show.
    out->plain_variance = std::max(plain_variance - out->variance, 0.1 * plain_variance) +
                          kProfilePrecision * kProfilePrecision * out->flux * out->flux;
    if (!s.optimal) {
        // Window sum: the first and last rows weighted by how much of them lies inside the
        // window; rejected and masked pixels replaced by the profile's value; over the share of
        // the profile that the window holds (wings reach beyond it).
        const double top = y - hw;
        const double bottom = y + hw;
        double box = 0.0, box_v = 0.0, inside = 0.0;
        for (int i = 0; i < n; ++i) {
            const int r = r0 + i;
            double w = 1.0;
            if (r == first || r == last) {
                const double lo = r - 0.5 > top ? r - 0.5 : top;
                const double hi = r + 0.5 < bottom ? r + 0.5 : bottom;
                w = hi > lo ? hi - lo : 0.0;
            }
            const double model = f * p[i];
            box += w * (use[i] != 0.0f ? d[i] : model);
            box_v += w * w * (v0 + (model > 0.0 ? model : 0.0));
            inside += w * p[i];
        }
        if (inside > 0.5) {
            box /= inside;
            box_v /= inside * inside;
        }
        out->box = box;
        out->box_variance = box_v;
    }
    if (derivatives == Derivatives::kNone) return;
    // Past the window's end d, p and iv are zero: those rows add nothing.
    const Float4 fv = zero + f;
    Float4 g4 = zero, h4 = zero, m04 = zero, m14 = zero;
    Float4 delta4 = static_cast<float>(r0 - y) + steps;
    const float* tdp = table.dp.data() + table_at;
    for (int i = 0; i < n4; i += 4) {
        const Float4 di = Load4(d + i), pi = Load4(p + i), ivi = Load4(iv + i);
        // The centroid takes every pixel the detector measured: far off the trace the
        // profile fit rejects the light it does not expect.
        const Float4 light = di < saturation4 ? di : fv * pi;
        m04 += light;
        m14 += light * delta4;
        const Float4 e = di - fv * pi;
        const Float4 jy = -fv * TableAt(tdp + i, table.stride, frac4);
        g4 += e * jy * ivi;
        h4 += jy * jy * ivi;
        delta4 += 4.0f;
    }
    const Float4 moments = Sums4(m04, m14, g4, h4);
    const float m0 = moments[0];
    const float m1 = moments[1];
    out->g = moments[2];
    out->h = moments[3];
    out->centroid = m0 > 0.0f ? m1 / m0 : 0.0f;
    if (derivatives != Derivatives::kPositionAndWidth) return;
    Float4 gs4 = zero, hs4 = zero;
    const float* tds = table.ds.data() + table_at;
    for (int i = 0; i < n4; i += 4) {
        const Float4 di = Load4(d + i), pi = Load4(p + i), ivi = Load4(iv + i);
        const Float4 e = di - fv * pi;
        const Float4 js = fv * TableAt(tds + i, table.stride, frac4);
        gs4 += e * js * ivi;
        hs4 += js * js * ivi;
    }
    out->gs = (gs4[0] + gs4[1]) + (gs4[2] + gs4[3]);
    out->hs = (hs4[0] + hs4[1]) + (hs4[2] + hs4[3]);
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

namespace {
// Lays out a table's values (at d = -reach + i / kProfileSteps) by phase.
void LayOutByPhase(const std::vector<float>& p, const std::vector<float>& dp, const std::vector<float>& ds,
                   ProfileTable* table);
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

namespace {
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

double MeasuredProfile::At(double d) const {
    if (share.empty() || !(d > -reach && d < reach)) return 0.0;
    const int bins = static_cast<int>(share.size());
    const double x = (d + reach) * kMeasuredBins - 0.5;
    if (x <= 0.0) return share.front();
    if (x >= bins - 1) return share.back();
    const int i = FloorInt(x);
    const double f = x - i;
    return share[static_cast<size_t>(i)] + f * (share[static_cast<size_t>(i + 1)] - share[static_cast<size_t>(i)]);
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

namespace {
// The centre and width of a profile's light within kCoreRows of the trace (the faint outer
// rows carry the background's noise).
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
}  // namespace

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
    const double reach = hw + 2.5;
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
    // A light smoothing over three bins; the pixel-integrated profile is smooth on that scale.
    std::vector<double> share(static_cast<size_t>(bins));
    for (int i = 0; i < bins; ++i) {
        const double left = median[static_cast<size_t>(std::max(0, i - 1))];
        const double right = median[static_cast<size_t>(std::min(bins - 1, i + 1))];
        share[static_cast<size_t>(i)] = 0.25 * left + 0.5 * median[static_cast<size_t>(i)] + 0.25 * right;
    }
    // Away from the core, light that the noise does not show is none: the background's noise
    // summed over the outer rows would otherwise pass for wings.
    for (int i = 0; i < bins; ++i) {
        const double d = -reach + (i + 0.5) / kMeasuredBins;
        if (std::fabs(d) > kCoreRows && share[static_cast<size_t>(i)] < 3.0 * noise[static_cast<size_t>(i)])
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

GapRows FindGapRows(const std::vector<OrderGeometry>& orders, double dy, const ExtractionSettings& settings) {
    const int count = static_cast<int>(orders.size());
    GapRows g;
    g.gaps = count + 1;
    g.first.assign(static_cast<size_t>(g.gaps) * kWidth, 0);
    g.count.assign(static_cast<size_t>(g.gaps) * kWidth, 0);
    const double clearance = settings.half_width + 2.0;
    constexpr int kRows = 8;
    for (int gap = 0; gap < g.gaps; ++gap) {
        const OrderSolution* above = gap > 0 ? &orders[static_cast<size_t>(gap - 1)].solution : nullptr;
        const OrderSolution* below = gap < count ? &orders[static_cast<size_t>(gap)].solution : nullptr;
        for (int c = 0; c < kWidth; ++c) {
            int lo, hi;
            if (above != nullptr && below != nullptr) {
                const double ra = above->Row(c) + dy + clearance;
                const double rb = below->Row(c) + dy - clearance;
                const int middle = FloorInt(0.5 * (ra + rb));
                lo = std::max(middle - kRows / 2 + 1, FloorInt(ra) + 1);
                hi = std::min(middle + kRows / 2, FloorInt(rb));
            } else if (below != nullptr) {
                hi = FloorInt(below->Row(c) + dy - clearance);
                lo = hi - kRows + 1;
            } else {
                lo = FloorInt(above->Row(c) + dy + clearance) + 1;
                hi = lo + kRows - 1;
            }
            lo = std::max(lo, 0);
            hi = std::min(hi, kHeight - 1);
            const int n = std::min(hi - lo + 1, kRows);
            if (n < 3) continue;
            g.first[static_cast<size_t>(gap) * kWidth + static_cast<size_t>(c)] = static_cast<int16_t>(lo);
            g.count[static_cast<size_t>(gap) * kWidth + static_cast<size_t>(c)] = static_cast<int16_t>(n);
        }
    }
    return g;
}

void MeasureBackground(const int32_t* image, const std::vector<OrderGeometry>& orders, double dy,
                       const ExtractionSettings& settings, FrameBackground* background) {
    MeasureBackground(image, FindGapRows(orders, dy, settings), settings, background);
}

namespace {

// Whether four columns' gap rows are the same eight.
inline bool SameRows(const int16_t* first, const int16_t* count) {
    return count[1] == 8 && count[2] == 8 && count[3] == 8 && first[1] == first[0] && first[2] == first[0] &&
           first[3] == first[0];
}

}  // namespace

void MeasureBackground(const int32_t* image, const GapRows& gap_rows, const ExtractionSettings& settings,
                       FrameBackground* background) {
    const int gaps = gap_rows.gaps;
    FrameBackground& b = *background;
    b.gaps = gaps;
    b.level.assign(static_cast<size_t>(gaps) * kWidth, 0.0f);
    b.row.assign(static_cast<size_t>(gaps) * kWidth, -1.0f);
    b.bad.assign(static_cast<size_t>(gaps) * kWidth, 0);
    std::vector<float> column_level(static_cast<size_t>(kWidth));
    std::vector<float> blocks;
    std::vector<float> block_centre;
    for (int g = 0; g < gaps; ++g) {
        float* level = b.level.data() + static_cast<size_t>(g) * kWidth;
        float* rows = b.row.data() + static_cast<size_t>(g) * kWidth;
        uint8_t* bad = b.bad.data() + static_cast<size_t>(g) * kWidth;
        const int16_t* firsts = gap_rows.first.data() + static_cast<size_t>(g) * kWidth;
        const int16_t* counts = gap_rows.count.data() + static_cast<size_t>(g) * kWidth;
        for (int c = 0; c < kWidth; ++c) {
            const int m = counts[c];
            if (m == 0) continue;
            const int lo = firsts[c];
            if ((c & 15) == 0 && c + 16 < kWidth) {
                // The next sixteen columns' pixels (the next cache line of each row) are
                // fetched while these are read.
                for (int i = 0; i < m; ++i) __builtin_prefetch(image + static_cast<size_t>(lo + i) * kWidth + c + 16);
            }
            if (m == 8 && (c & 3) == 0 && SameRows(firsts + c, counts + c)) {
                // Four columns on the same eight rows: their medians at once, on the rows'
                // values as floats (in the same order as the counts).
                Float4 v[8];
                for (int i = 0; i < 8; ++i) {
                    Int4 raw;
                    std::memcpy(&raw, image + static_cast<size_t>(lo + i) * kWidth + c, sizeof(raw));
                    v[i] = __builtin_convertvector(raw, Float4);
                }
                RunNetwork(v, kMiddleOfEight);
                Store4(column_level.data() + c, 0.5f * (v[3] + v[4]));
                for (int j = 0; j < 4; ++j) rows[c + j] = static_cast<float>(lo + 3.5);
                c += 3;
                continue;
            }
            int32_t values[8];
            for (int i = 0; i < m; ++i)
                values[i] = image[static_cast<size_t>(lo + i) * kWidth + static_cast<size_t>(c)];
            column_level[static_cast<size_t>(c)] = SmallMedian(values, m);
            rows[c] = static_cast<float>(lo + 0.5 * (m - 1));
        }
        // Block medians, joined linearly between the block centres.
        blocks.clear();
        block_centre.clear();
        for (int start = 0; start < kWidth; start += kBackgroundBlock) {
            float v[kBackgroundBlock];
            int n = 0;
            for (int c = start; c < start + kBackgroundBlock; ++c) {
                if (rows[c] >= 0.0f) v[n++] = column_level[static_cast<size_t>(c)];
            }
            if (n < kBackgroundBlock / 4) continue;
            blocks.push_back(MedianOf(v, n));
            block_centre.push_back(static_cast<float>(start + (kBackgroundBlock - 1) / 2.0));
        }
        if (blocks.empty()) {
            for (int c = 0; c < kWidth; ++c) rows[c] = -1.0f;
            continue;
        }
        size_t j = 0;
        for (int c = 0; c < kWidth; ++c) {
            while (j + 1 < blocks.size() && block_centre[j + 1] < c) ++j;
            float v;
            if (c <= block_centre.front()) {
                v = blocks.front();
            } else if (j + 1 >= blocks.size()) {
                v = blocks.back();
            } else {
                const float t = (c - block_centre[j]) / (block_centre[j + 1] - block_centre[j]);
                v = blocks[j] + t * (blocks[j + 1] - blocks[j]);
            }
            level[c] = v;
        }
        // Columns whose own level lies far off: hot or emptied columns.
        // Their spread from every fourth column.
        float deviation[kWidth / 4];
        int n = 0;
        for (int c = 1; c < kWidth; c += 4) {
            if (rows[c] >= 0.0f) deviation[n++] = std::fabs(column_level[static_cast<size_t>(c)] - level[c]);
        }
        if (n < 16) continue;
        const float spread = 1.4826f * MedianOf(deviation, n);
        const float limit = 8.0f * spread + 2.0f * static_cast<float>(settings.read_noise);
        for (int c = 0; c < kWidth; ++c) {
            if (rows[c] >= 0.0f && std::fabs(column_level[static_cast<size_t>(c)] - level[c]) > limit) bad[c] = 1;
        }
    }
}

void ExtractOrderFlux(const int32_t* image, const OrderGeometry& order, int k, const FrameBackground& background,
                      double dy, double dx, const ExtractionSettings& settings, OrderFlux* out,
                      DriftAccumulator* drift) {
    out->flux.assign(kWidth, 0.0);
    out->variance.assign(kWidth, 0.0);
    out->valid.assign(kWidth, 0);
    out->fit_quality.assign(kWidth, -1.0f);
    out->plain.assign(kWidth, 0.0f);
    out->rejected = 0;
    out->masked_core = 0;
    for (int i = 0; i < kTraceSegments; ++i) out->segment_g[i] = out->segment_h[i] = 0.0;
    const OrderSolution& s = order.solution;
    ColumnFit fit;
    // Columns go in blocks of kBlock: the rows of a block's windows are copied out of the
    // frame row by row (whole cache lines), each column's pixels then lie next to each other.
    constexpr int kBlock = 16;
    constexpr int kSpan = 2 * kMaxWindow;  // rows of one block's copy
    // Four more: a window at the end of the last column is read in whole fours.
    int32_t copy[kBlock * kSpan + 4] = {};
    double ys[kBlock], slopes[kBlock];
    static_assert(kWidth % kBlock == 0, "whole blocks of columns");
    const int hw_rows = static_cast<int>(settings.half_width) + 2;
    int block_row0 = 0, block_rows = 0;
    for (int c = 0; c < kWidth; ++c) {
        const int j = c % kBlock;
        if (j == 0) {
            double lowest = 1e300, highest = -1e300;
            for (int i = 0; i < kBlock; ++i) {
                slopes[i] = TraceSlope(s, c + i);
                ys[i] = s.Row(c + i) + dy - slopes[i] * dx;
                lowest = std::min(lowest, ys[i]);
                highest = std::max(highest, ys[i]);
            }
            block_row0 = std::max(0, FloorInt(lowest) - hw_rows);
            const int last = std::min(kHeight - 1, FloorInt(highest) + hw_rows + 1);
            block_rows = last - block_row0 + 1;
            if (!(lowest > -1e6 && highest < 1e6) || block_rows > kSpan) {
                block_rows = 0;  // far off or steep: read down the frame's columns
            } else {
                // Four rows by four columns at a time, turned around on vectors.  The next
                // block's columns of each row (the next cache line) are fetched while this
                // block is fitted.
                int r = 0;
                for (; r + 4 <= block_rows; r += 4) {
                    const int32_t* row = image + static_cast<size_t>(block_row0 + r) * kWidth + c;
                    for (int m = 0; m < 4; ++m) __builtin_prefetch(row + m * kWidth + kBlock);
                    for (int i = 0; i < kBlock; i += 4) {
                        Int4 q0 = LoadVector<Int4>(row + i), q1 = LoadVector<Int4>(row + kWidth + i);
                        Int4 q2 = LoadVector<Int4>(row + 2 * kWidth + i), q3 = LoadVector<Int4>(row + 3 * kWidth + i);
                        Transpose4(q0, q1, q2, q3);
                        StoreVector(copy + i * kSpan + r, q0);
                        StoreVector(copy + (i + 1) * kSpan + r, q1);
                        StoreVector(copy + (i + 2) * kSpan + r, q2);
                        StoreVector(copy + (i + 3) * kSpan + r, q3);
                    }
                }
                for (; r < block_rows; ++r) {
                    const int32_t* row = image + static_cast<size_t>(block_row0 + r) * kWidth + c;
                    __builtin_prefetch(row + kBlock);
                    for (int i = 0; i < kBlock; ++i) copy[i * kSpan + r] = row[i];
                }
            }
        }
        const double slope = slopes[j];
        const double y = ys[j];
        const ColumnPixels pixels =
            block_rows > 0 ? ColumnPixels{copy + j * kSpan, block_row0, 1} : ColumnPixels{image + c, 0, kWidth};
        // The offset statistics come from every fourth column: plenty for the precision.
        const bool sample = drift != nullptr && (c & 3) == 2;
        FitColumn(pixels, y, *order.profile, BackgroundFor(background, k, c), settings,
                  sample ? Derivatives::kPosition : Derivatives::kNone, &fit);
        if (!fit.valid) continue;
        out->rejected += fit.rejected;

        out->valid[static_cast<size_t>(c)] = 1;
        if (fit.used > 1) out->fit_quality[static_cast<size_t>(c)] = static_cast<float>(fit.chi2 / (fit.used - 1));
        out->plain[static_cast<size_t>(c)] = static_cast<float>(fit.plain);
        if (settings.optimal) {
            out->flux[static_cast<size_t>(c)] = fit.flux;
            out->variance[static_cast<size_t>(c)] = fit.variance;
        } else {
            out->flux[static_cast<size_t>(c)] = fit.box;
            out->variance[static_cast<size_t>(c)] = fit.box_variance;
        }
        if (sample && fit.h > 0.0 && fit.flux > 0.0) {
            const double sx = -slope;
            drift->a11 += fit.h;
            drift->a12 += fit.h * sx;
            drift->a22 += fit.h * sx * sx;
            drift->b1 += fit.g;
            drift->b2 += fit.g * sx;
            drift->light += fit.flux;
            drift->centroid += fit.flux * fit.centroid;
            out->segment_g[c / kSegmentColumns] += fit.g;
            out->segment_h[c / kSegmentColumns] += fit.h;
        }
        // Dropped after its position counted: the trace statistics take every column.
        if (settings.drop_unreliable &&
            (fit.masked_core || fit.rejected > kMostRejected ||
             (fit.plain - fit.flux) * (fit.plain - fit.flux) > kPlainLimit * kPlainLimit * fit.plain_variance)) {
            ++out->masked_core;
            out->valid[static_cast<size_t>(c)] = 0;
            out->fit_quality[static_cast<size_t>(c)] = -1.0f;
        }
    }
}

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
        for (int k = 1; k < 2 * n - 1; ++k) powers[k] = powers[k - 1] * u[i];
        for (int r = 0; r < n; ++r) {
            for (int c = 0; c < n; ++c) a[r][c] += w * powers[r + c];
            a[r][n] += w * powers[r] * y[i];
        }
    }
    for (int col = 0; col < n; ++col) {
        int pivot = col;
        for (int r = col + 1; r < n; ++r) {
            if (std::fabs(a[r][col]) > std::fabs(a[pivot][col])) pivot = r;
        }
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
            if (f == 0.0) continue;
            for (int c = col; c < n; ++c) a[static_cast<size_t>(r * n + c)] -= f * a[static_cast<size_t>(col * n + c)];
            b[static_cast<size_t>(r)] -= f * b[static_cast<size_t>(col)];
        }
    }
    for (int r = 0; r < n; ++r) b[static_cast<size_t>(r)] /= a[static_cast<size_t>(r * n + r)];
    return true;
}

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
            if (light[static_cast<size_t>(d + rows)] > best) {
                best = light[static_cast<size_t>(d + rows)];
                *dy = d;
                *dx = shift;
            }
        }
    }
}

double RowCapture(const std::vector<OrderSolution>& traces) {
    double spacing = 1e300;
    for (size_t k = 1; k < traces.size(); ++k) {
        spacing = std::min(spacing, std::fabs(traces[k].Row(kCentre) - traces[k - 1].Row(kCentre)));
    }
    return traces.size() > 1 ? std::max(1.0, std::min(16.0, std::floor(spacing / 3.0))) : 16.0;
}

// The frame may lie several rows off the traces (a new instrument setting, a design value,
// flexure), further than the profile fits can reach.
double CoarseRowOffset(const int32_t* image, const std::vector<OrderSolution>& prior, double row_reach) {
    if (prior.empty()) return 0.0;
    const int reach = static_cast<int>(row_reach);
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
    if (best > 0 && best < static_cast<std::ptrdiff_t>(light.size()) - 1) {
        const double left = light[static_cast<size_t>(best - 1)];
        const double middle = light[static_cast<size_t>(best)];
        const double right = light[static_cast<size_t>(best + 1)];
        const double curvature = left - 2.0 * middle + right;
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
    const double scale = std::max(1.0, chi2 / static_cast<double>(n - 3));
    const double ends[2] = {-1.0, (kWidth - 1 - kCentre) / kCentre};
    for (int e = 0; e < 2; ++e) {
        // v' A^-1 v by solving A x = v.
        std::vector<double> m = a;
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
    auto well = [&](int k) {
        return q[static_cast<size_t>(k)].traced && q[static_cast<size_t>(k)].end_error[0] <= kTraceEndError &&
               q[static_cast<size_t>(k)].end_error[1] <= kTraceEndError;
    };
    bool any_poor = false;
    for (int k = 0; k < orders; ++k) any_poor = any_poor || !well(k);
    if (!any_poor) return;
    auto scaled = [&](int k) { return orders > 1 ? 2.0 * k / (orders - 1) - 1.0 : 0.0; };
    // Unknowns: the offsets of the traced orders, then the six shape terms.
    std::vector<int> offset_of(static_cast<size_t>(orders), -1);
    int n = 0;
    for (int k = 0; k < orders; ++k) {
        if (q[static_cast<size_t>(k)].traced && !us[static_cast<size_t>(k)].empty())
            offset_of[static_cast<size_t>(k)] = n++;
    }
    constexpr int kShape = 6;
    const int traced = n;
    if (traced < 3) return;  // nothing to carry them with: they stay poor
    n += kShape;
    auto shape_terms = [&](double u, double t, double* v) {
        int i = 0;
        for (int power = 1; power <= 2; ++power) {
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
    std::vector<double> normal = a, solution = b;
    if (!SolveLinear(normal, solution, n)) return;
    double chi2 = 0.0;
    for_each_point([&](int o, const double* v, double w, double y) {
        double model = solution[static_cast<size_t>(o)];
        for (int j = 0; j < kShape; ++j) model += solution[static_cast<size_t>(traced + j)] * v[j];
        chi2 += w * (y - model) * (y - model);
    });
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
                v[static_cast<size_t>(o)] = 1.0;
                variance = variance_of(v);
            } else {
                variance = variance_of(v) + run_spread * run_spread;
            }
            quality_k.end_error[e] = std::sqrt(variance);
        }
        s.trace[0] = offset;
        s.trace[1] = shape1;
        s.trace[2] = shape2;
        quality_k.carried = true;
    }
}

}  // namespace

std::vector<OrderSolution> TraceOrders(const int32_t* image, const std::vector<OrderSolution>& prior,
                                       const ExtractionSettings& settings, double prior_sigma,
                                       std::vector<TraceQuality>* quality) {
    std::vector<OrderSolution> current = prior;
    const int orders = static_cast<int>(prior.size());
    const double coarse = CoarseRowOffset(image, prior, RowCapture(prior));
    for (OrderSolution& order : current) {
        order.trace[0] += coarse;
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
            tables.push_back(MakeProfileTable(current[static_cast<size_t>(k)].profile_sigma, reach));
            geometry[static_cast<size_t>(k)].solution = current[static_cast<size_t>(k)];
        }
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
                FitColumn(ColumnPixels{image + c, 0, kWidth}, y, tables[static_cast<size_t>(k)],
                          BackgroundFor(background, k, c), fit_settings, Derivatives::kPositionAndWidth, &fit);
                const bool bright = fit.valid && fit.flux > 20.0 * std::sqrt(fit.variance) && fit.h > 0.0;
                if (iteration > 0 && !bright && fit.valid && fit.flux > 0.0 && fit.h > 0.0) {
                    block_g += fit.g;
                    block_h += fit.h;
                    block_u += fit.h * ToU(c);
                }
                if (iteration > 0 && c % kFaintBlock == kFaintBlock - 1) {
                    // A block whose step is known to a quarter of a row.
                    if (block_h > 16.0 && std::fabs(block_g / block_h) <= settings.half_width / 2.0) {
                        us.push_back(block_u / block_h);
                        ys.push_back(block_g / block_h);
                        ws.push_back(1.0 / (1.0 / block_h + 0.003 * 0.003));
                    }
                    block_g = block_h = block_u = 0.0;
                }
                if (!bright) continue;
                double offset;
                double weight;
                if (iteration == 0) {
                    // A light-weighted centroid reaches further than the linearised step.
                    offset = fit.centroid;
                    weight = 1.0;
                } else {
                    offset = fit.g / fit.h;
                    // Statistical weight, with a floor for what the profile model misses.
                    weight = 1.0 / (1.0 / fit.h + 0.003 * 0.003);
                    gs += fit.gs;
                    hs += fit.hs;
                }
                if (std::fabs(offset) > settings.half_width / 2.0) continue;
                us.push_back(ToU(c));
                ys.push_back(offset);
                ws.push_back(weight);
            }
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
                const double spread = std::max(1e-9, 1.4826 * Median(kept_z));
                bool changed = false;
                for (size_t i = 0; i < us.size(); ++i) {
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
                    kr.push_back(TraceAt(s.trace, us[i]) + ys[i]);
                    kw.push_back(ws[i]);
                    residual.push_back(ys[i] - (coefficients[0] + us[i] * (coefficients[1] + us[i] * coefficients[2])));
                }
                TraceQuality& q = judged[static_cast<size_t>(k)];
                q.traced = QuadraticEndErrors(ku, residual, kw, q.end_error);
            }
            s.trace[0] += coefficients[0];
            s.trace[1] += coefficients[1];
            s.trace[2] += coefficients[2];
            change[static_cast<size_t>(k)] = coefficients[0];
            traced[static_cast<size_t>(k)] = true;
            if (hs > 0.0) {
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
                shift = 0.5 * (change[static_cast<size_t>(lo)] + change[static_cast<size_t>(hi)]);
            } else if (lo >= 0) {
                shift = change[static_cast<size_t>(lo)];
            } else if (hi < orders) {
                shift = change[static_cast<size_t>(hi)];
            }
            current[static_cast<size_t>(k)].trace[0] += shift;
        }
    }
    CarryPoorTraces(&current, kept_u, kept_row, kept_w, &judged);
    if (quality != nullptr) *quality = judged;
    return current;
}

std::vector<FoundLine> FindLines(const OrderFlux& order) {
    const int n = static_cast<int>(order.flux.size());
    std::vector<FoundLine> found;
    if (n < 16) return found;
    const std::vector<double>& flux = order.flux;
    constexpr double kHalfWindow = 3.5;
    for (int i = 4; i < n - 4; ++i) {
        bool usable = true;
        for (int d = -4; d <= 4 && usable; ++d) usable = order.valid[static_cast<size_t>(i + d)] != 0;
        if (!usable) continue;
        const double v = flux[static_cast<size_t>(i)];
        const double noise = std::sqrt(std::max(1.0, order.variance[static_cast<size_t>(i)]));
        if (v < 10.0 * noise) continue;
        bool peak = true;
        for (int d = 1; d <= 2 && peak; ++d) {
            peak = v > flux[static_cast<size_t>(i - d)] && v >= flux[static_cast<size_t>(i + d)];
        }
        if (!peak) continue;
        // Centre of gravity over a window that follows the estimate; on a symmetric profile
        // it converges on the true centre.
        double x = i;
        bool converged = false;
        double weight = 0.0;
        for (int iteration = 0; iteration < 20; ++iteration) {
            const double lo = x - kHalfWindow;
            const double hi = x + kHalfWindow;
            double moment = 0.0;
            weight = 0.0;
            for (int p = FloorInt(lo + 0.5); p <= FloorInt(hi + 0.5); ++p) {
                if (p < 0 || p >= n) continue;
                const double w = std::max(0.0, std::min(p + 0.5, hi) - std::max(p - 0.5, lo));
                weight += w * flux[static_cast<size_t>(p)];
                moment += w * flux[static_cast<size_t>(p)] * p;
            }
            if (weight <= 0.0) break;
            const double next = moment / weight;
            if (std::fabs(next - i) > 2.0) break;
            converged = std::fabs(next - x) < 1e-5;
            x = next;
            if (converged) break;
        }
        if (!converged || !(x > kHalfWindow + 1) || !(x < n - 2 - kHalfWindow)) continue;
        // Standard error of the centre from the columns' variances.
        double error2 = 0.0;
        const double lo = x - kHalfWindow;
        const double hi = x + kHalfWindow;
        for (int p = FloorInt(lo + 0.5); p <= FloorInt(hi + 0.5); ++p) {
            const double w = std::max(0.0, std::min(p + 0.5, hi) - std::max(p - 0.5, lo));
            const double t = w * (p - x);
            error2 += t * t * order.variance[static_cast<size_t>(p)];
        }
        FoundLine line;
        line.x = x;
        line.error = std::sqrt(error2) / weight;
        line.flux = weight;
        if (!found.empty() && x - found.back().x < 2.0) {
            if (found.back().flux < line.flux) found.back() = line;
            continue;
        }
        found.push_back(line);
    }
    return found;
}

}  // namespace echelle
