// The pieces that the reduction's steps share: the detector's column scale, pixel arithmetic,
// the per-column background, the vector types and the column's profile fit.  They keep
// internal linkage, so that the compiler inlines them into the steps' loops.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "reduction.h"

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
}  // namespace echelle
