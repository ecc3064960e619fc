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

// A block of kBlock columns copied out of the frame for the column fits, kSpan rows at most:
// column i's rows at copy[i * kSpan ...], next to each other, where down a column of the frame
// every pixel falls on the same cache set.  Four more: a window at the end of the last column
// is read in whole fours.
constexpr int kBlock = 16;
constexpr int kSpan = 2 * kMaxWindow;
constexpr int kBlockCopy = kBlock * kSpan + 4;

// Copies a block's first rows from the frame (corner: the pixel of its first row and column),
// four rows by four columns at a time, turned around on vectors.  The next block's columns of
// each row (the next cache line) are fetched while this block is fitted.
[[gnu::always_inline]] inline void CopyBlock(const int32_t* corner, int rows, int32_t* copy) {
    int r = 0;
    for (; r + 4 <= rows; r += 4) {
        const int32_t* row = corner + static_cast<size_t>(r) * kWidth;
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
    for (; r < rows; ++r) {
        const int32_t* row = corner + static_cast<size_t>(r) * kWidth;
        __builtin_prefetch(row + kBlock);
        for (int i = 0; i < kBlock; ++i) copy[i * kSpan + r] = row[i];
    }
}

// The steps of the column fit below are always inlined into it: it is the reduction's hottest
// loop, and its window's arrays and sums stay in registers and on its own stack frame.  Its
// passes over the window's rows go four rows at a time on vectors (VectorPasses); the tests
// run the fit with the plain passes of reference_kernels.h as well, which must agree bit for
// bit.
//
// Where one column's window lies, on the detector and in the profile table.
struct WindowPlace {
    int first = 0, last = 0;    // the window's rows before the detector's edges cut it
    int r0 = 0, n = 0, n4 = 0;  // the rows fitted, r0 to r0 + n - 1; n rounded up to fours
    size_t table_at = 0;        // where row r0 lies in the profile table
    float frac = 0.0f;          // ... and its fraction of a step towards the next phase
};

// A window's rows laid out for the fit's passes: the pixel less the background (d), the
// profile (p), the weight of the current iteration (iv), and whether the pixel counts (use:
// 1, or 0 for a masked or rejected one; the sums take it as a factor rather than a branch).
// The passes go four rows at a time; past the window's end the arrays hold rows that count
// for nothing (use 0, profile 0) to a whole number of fours.
struct WindowRows {
    static constexpr int kPadded = kMaxWindow + 4;
    alignas(16) float d[kPadded];
    alignas(16) float p[kPadded];
    alignas(16) float iv[kPadded];
    alignas(16) float use[kPadded];
};

// The window of half width hw around row y, on the detector and in the profile table; false
// when fewer than three rows are left or the table does not reach them.
[[gnu::always_inline]] inline bool PlaceWindow(double y, double hw, const ProfileTable& table, WindowPlace* w) {
    int r0 = FloorInt(y - hw + 0.5);
    int r1 = FloorInt(y + hw + 0.5);
    w->first = r0;
    w->last = r1;
    if (r0 < 0) r0 = 0;
    if (r1 > kHeight - 1) r1 = kHeight - 1;
    const int n = r1 - r0 + 1;
    if (n < 3 || n > kMaxWindow) return false;
    // Rows lie a whole row apart, so every row's table position has the same fraction.
    const double position = (r0 - y + table.reach) * kProfileSteps;
    const int base = FloorInt(position);
    const float frac = static_cast<float>(position - base);
    if (base < 0 || base + (n - 1) * kProfileSteps + 1 >= table.steps) return false;
    w->r0 = r0;
    w->n = n;
    w->n4 = (n + 3) & ~3;
    w->table_at = static_cast<size_t>(base % kProfileSteps) * static_cast<size_t>(table.stride) +
                  static_cast<size_t>(base / kProfileSteps);
    w->frac = frac;
    return true;
}

// The variance of a pixel at row y without the order's light: read noise, the converter's
// rounding and the background's photons.
[[gnu::always_inline]] inline float DarkVariance(const ColumnBackground& background, double y,
                                                 const ExtractionSettings& s) {
    const double rn2 = s.read_noise * s.read_noise + 1.0;
    double sky = background.At(y) - s.bias;
    if (sky < 0.0) sky = 0.0;
    return static_cast<float>(rn2 + sky);
}

// The unweighted sums over a window's counted pixels.
struct WindowSums {
    float used_p = 0.0f;  // the profile they hold
    float sum_pp = 0.0f;  // of the profile's square
    float sum_pd = 0.0f;  // of the profile times the pixel
    float sum_d = 0.0f;   // of the pixels
    int used = 0;         // how many there are
};

// The weighted sums of one iteration of the flux fit over the pixels that count, with V the
// variance of a pixel under the current flux F: sum(P^2 / V), sum(P D / V), the chi-square
// sum((D - F P)^2 / V) and its largest term.
struct WeightedSums {
    float a = 0.0f, b = 0.0f, chi2 = 0.0f, largest = 0.0f;
};

// The column fit's passes over the window's rows, four rows at a time.  Each lane of a vector
// sums every fourth row, and the lanes are added last, (0 + 1) + (2 + 3).
struct VectorPasses {
    // Fills the window from the pixels, the background and the profile table, and sums it.  A
    // pixel counts below saturation and, with the bias well above zero, above zero (a count
    // at or below zero is a dead or an emptied pixel): an integer count is at least one
    // exactly when its float value is.
    [[gnu::always_inline]] static WindowSums Fill(const ColumnPixels& column, const ProfileTable& table,
                                                  const ColumnBackground& background, const ExtractionSettings& s,
                                                  const WindowPlace& w, WindowRows* rows) {
        const int n = w.n;
        const bool bias_high = s.bias > 5.0 * s.read_noise + 1.0;
        const float saturation = static_cast<float>(s.saturation);
        const int32_t* px = column.pixels + static_cast<ptrdiff_t>(w.r0 - column.row0) * column.stride;
        int32_t gathered[WindowRows::kPadded];
        if (column.stride != 1) {
            for (int i = 0; i < n; ++i) gathered[i] = px[static_cast<ptrdiff_t>(i) * column.stride];
            for (int i = n; i < WindowRows::kPadded; ++i) gathered[i] = 0;
            px = gathered;
        }
        const Float4 zero = {0.0f, 0.0f, 0.0f, 0.0f};
        const Float4 one = zero + 1.0f;
        const Float4 steps = {0.0f, 1.0f, 2.0f, 3.0f};
        const Float4 saturation4 = zero + saturation;
        const Float4 lowest4 = zero + (bias_high ? 1.0f : -std::numeric_limits<float>::infinity());
        const Float4 frac4 = zero + w.frac;
        const float level_step = static_cast<float>(background.slope);
        Float4 level4 = static_cast<float>(background.At(w.r0)) + steps * level_step;
        const Float4 level_advance = zero + 4.0f * level_step;
        const float* tp = table.p.data() + w.table_at;
        float* p = rows->p;
        float* d = rows->d;
        float* use = rows->use;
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
            for (int i = 0; i < w.n4; i += 4) sum(Load4(p + i), Load4(d + i), Load4(use + i));
        }
        const Float4 sums = Sums4(used4, pp4, pd4, count4);
        WindowSums out;
        out.used_p = sums[0];
        out.sum_pp = sums[1];
        out.sum_pd = sums[2];
        out.used = static_cast<int>(sums[3]);
        out.sum_d = (d4[0] + d4[1]) + (d4[2] + d4[3]);
        return out;
    }

    // The weights of every row from the flux f (into rows->iv), and in the same pass the weighted
    // sums: usually nothing lies beyond the rejection limit, and the weighted flux is the answer.
    [[gnu::always_inline]] static WeightedSums Weigh(const WindowPlace& w, float v0, float f, WindowRows* rows) {
        const int n4 = w.n4;
        const float* p = rows->p;
        const float* d = rows->d;
        const float* use = rows->use;
        float* iv = rows->iv;
        const Float4 zero = {0.0f, 0.0f, 0.0f, 0.0f};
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
        WeightedSums out;
        out.a = (av[0] + av[1]) + (av[2] + av[3]);
        out.b = (bv[0] + bv[1]) + (bv[2] + bv[3]);
        out.largest = std::max(std::max(largest4[0], largest4[1]), std::max(largest4[2], largest4[3]));
        out.chi2 = (chi4[0] + chi4[1]) + (chi4[2] + chi4[3]);
        return out;
    }

    // The Gauss-Newton statistics of the trace position (the profile's derivative along the
    // column from the table's dp) and the light's centroid.  The centroid takes every pixel the
    // detector measured: far off the trace the profile fit rejects the light it does not expect.
    // Past the window's end d, p and iv are zero: those rows add nothing.
    [[gnu::always_inline]] static void Position(const WindowPlace& w, const WindowRows& rows, const ProfileTable& table,
                                                double y, float f, float saturation, ColumnFit* out) {
        const Float4 zero = {0.0f, 0.0f, 0.0f, 0.0f};
        const Float4 steps = {0.0f, 1.0f, 2.0f, 3.0f};
        const Float4 saturation4 = zero + saturation;
        const Float4 frac4 = zero + w.frac;
        const Float4 fv = zero + f;
        Float4 g4 = zero, h4 = zero, m04 = zero, m14 = zero;
        Float4 delta4 = static_cast<float>(w.r0 - y) + steps;
        const float* tdp = table.dp.data() + w.table_at;
        for (int i = 0; i < w.n4; i += 4) {
            const Float4 di = Load4(rows.d + i), pi = Load4(rows.p + i), ivi = Load4(rows.iv + i);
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
    }

    // The Gauss-Newton statistics of the profile's width (its derivative from the table's ds).
    [[gnu::always_inline]] static void Width(const WindowPlace& w, const WindowRows& rows, const ProfileTable& table,
                                             float f, ColumnFit* out) {
        const Float4 zero = {0.0f, 0.0f, 0.0f, 0.0f};
        const Float4 frac4 = zero + w.frac;
        const Float4 fv = zero + f;
        Float4 gs4 = zero, hs4 = zero;
        const float* tds = table.ds.data() + w.table_at;
        for (int i = 0; i < w.n4; i += 4) {
            const Float4 di = Load4(rows.d + i), pi = Load4(rows.p + i), ivi = Load4(rows.iv + i);
            const Float4 e = di - fv * pi;
            const Float4 js = fv * TableAt(tds + i, table.stride, frac4);
            gs4 += e * js * ivi;
            hs4 += js * js * ivi;
        }
        out->gs = (gs4[0] + gs4[1]) + (gs4[2] + gs4[3]);
        out->hs = (hs4[0] + hs4[1]) + (hs4[2] + hs4[3]);
    }
};

// The share of the profile that a window's pixels that do not count hold.
[[gnu::always_inline]] inline float MaskedProfile(const WindowPlace& w, const WindowRows& rows) {
    float masked = 0.0f;
    for (int i = 0; i < w.n; ++i) masked += rows.use[i] != 0.0f ? 0.0f : rows.p[i];
    return masked;
}

// The profile fit's flux, the sum of its weights (the inverse of its variance) and the
// chi-square of the pixels used.
struct FluxFit {
    float f = 0.0f, a = 0.0f, chi2 = 0.0f;
};

// The weighted flux F = sum(P D / V) / sum(P^2 / V) with V from the previous iteration's F,
// from the unweighted one on; each iteration that finds pixels beyond clip2 (in squared
// standard deviations) rejects the worst of them (counted in *rejected, taken out of sums)
// and goes again.  False when the weights vanish or the pixels that count hold less than a
// quarter of the profile.
template <typename Passes>
[[gnu::always_inline]] inline bool FitFlux(const WindowPlace& w, float v0, float clip2, WindowRows* rows,
                                           WindowSums* sums, FluxFit* fit, int* rejected) {
    if (sums->used_p < 0.25f || !(sums->sum_pp > 0.0f)) return false;
    const int n = w.n;
    const float* p = rows->p;
    const float* d = rows->d;
    const float* iv = rows->iv;
    float* use = rows->use;
    float f = sums->sum_pd / sums->sum_pp;
    float a = 0.0f;
    float chi2 = 0.0f;
    for (int iteration = 0; iteration < 10; ++iteration) {
        const WeightedSums weighted = Passes::Weigh(w, v0, f, rows);
        a = weighted.a;
        const float b = weighted.b;
        const float largest = weighted.largest;
        chi2 = weighted.chi2;
        if (!(a > 0.0f)) return false;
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
        ++*rejected;
        --sums->used;
        sums->sum_d -= d[worst];
        sums->used_p -= p[worst];
        if (sums->used_p < 0.25f) return false;
    }
    fit->f = f;
    fit->a = a;
    fit->chi2 = chi2;
    return true;
}

// The plain sum of the pixels used over their profile's share, and the variance of its
// difference from the fit's flux.  The two estimate the same flux; their difference has the
// plain sum's variance less the fit's (the fit is the efficient one), with a floor for what
// the profile model misses, which the brightest columns show.
[[gnu::always_inline]] inline void PlainSum(const WindowSums& sums, const FluxFit& fit, float v0, ColumnFit* out) {
    out->plain = sums.sum_d / sums.used_p;
    const double plain_variance =
        (sums.used * static_cast<double>(v0) + std::max(0.0f, fit.f) * sums.used_p) / (sums.used_p * sums.used_p);
    out->plain_variance = std::max(plain_variance - out->variance, 0.1 * plain_variance) +
                          kProfilePrecision * kProfilePrecision * out->flux * out->flux;
}

// The window sum: the first and last rows weighted by how much of them lies inside the
// window, rows from y - hw to y + hw; rejected and masked pixels replaced by the profile's
// value; over the share of the profile that the window holds (wings reach beyond it).
[[gnu::always_inline]] inline void BoxSum(const WindowPlace& w, const WindowRows& rows, float v0, double y, double hw,
                                          float f, ColumnFit* out) {
    const double top = y - hw;
    const double bottom = y + hw;
    double box = 0.0, box_v = 0.0, inside = 0.0;
    for (int i = 0; i < w.n; ++i) {
        const int r = w.r0 + i;
        double weight = 1.0;
        if (r == w.first || r == w.last) {
            const double lo = r - 0.5 > top ? r - 0.5 : top;
            const double hi = r + 0.5 < bottom ? r + 0.5 : bottom;
            weight = hi > lo ? hi - lo : 0.0;
        }
        const double model = f * rows.p[i];
        box += weight * (rows.use[i] != 0.0f ? rows.d[i] : model);
        box_v += weight * weight * (v0 + (model > 0.0 ? model : 0.0));
        inside += weight * rows.p[i];
    }
    if (inside > 0.5) {
        box /= inside;
        box_v /= inside * inside;
    }
    out->box = box;
    out->box_variance = box_v;
}

// One column's profile fit at trace row y: the window placed and filled, the flux fitted
// with outlier rejection, the plain and (for box extraction) the window sums, and the
// derivatives asked for.
template <typename Passes = VectorPasses>
inline void FitColumn(const ColumnPixels& column, double y, const ProfileTable& table,
                      const ColumnBackground& background, const ExtractionSettings& s, Derivatives derivatives,
                      ColumnFit* out) {
    out->valid = false;
    out->rejected = 0;
    out->masked_core = false;
    if (!background.valid || background.bad) return;
    WindowPlace w;
    if (!PlaceWindow(y, s.half_width, table, &w)) return;
    const float v0 = DarkVariance(background, y, s);
    WindowRows rows;
    WindowSums sums = Passes::Fill(column, table, background, s, w, &rows);
    // Some pixels masked: how much of the profile they hold.
    if (sums.used < w.n) out->masked_core = MaskedProfile(w, rows) > kMaskedShare;
    FluxFit fit;
    if (!FitFlux<Passes>(w, v0, static_cast<float>(s.clip * s.clip), &rows, &sums, &fit, &out->rejected)) return;
    out->valid = true;
    out->flux = fit.f;
    out->variance = 1.0 / fit.a;
    out->chi2 = fit.chi2;
    out->used = sums.used;
    PlainSum(sums, fit, v0, out);
    if (!s.optimal) BoxSum(w, rows, v0, y, s.half_width, fit.f, out);
    if (derivatives == Derivatives::kNone) return;
    Passes::Position(w, rows, table, y, fit.f, static_cast<float>(s.saturation), out);
    if (derivatives == Derivatives::kPositionAndWidth) Passes::Width(w, rows, table, fit.f, out);
}

}  // namespace
}  // namespace echelle
