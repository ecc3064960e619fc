// Plain forms of the reduction's vectorised kernels, one value at a time and written for
// reading.  The engine does not use them: the tests run them beside the fast kernels on the
// same inputs and require the same results bit for bit, so that a change to a fast kernel
// can be checked against a form whose meaning is plain, and a change of meaning made here
// first.
//
// Float sums depend on their order.  Where a fast kernel sums on the four lanes of a vector
// (row i in lane i % 4, the lanes added as (0 + 1) + (2 + 3) at the end), its plain form
// keeps the same four partial sums (LaneSums) and adds them the same way; so do the running
// values that step four rows at a time (the background level, the rows' distance from the
// trace).  Rows past the window's end, which the fast kernels carry to a whole number of
// fours, add exact zeros there and are left out here.
#pragma once

#include <algorithm>
#include <cstdint>
#include <limits>
#include <vector>

#include "background_kernels.h"
#include "reduction_kernels.h"

namespace echelle {
namespace {

// Four partial sums: row i goes to sum i % 4.
struct LaneSums {
    float lane[4] = {0.0f, 0.0f, 0.0f, 0.0f};
    void Add(int row, float x) { lane[row % 4] += x; }
    float Total() const { return (lane[0] + lane[1]) + (lane[2] + lane[3]); }
};

// The median of n values: sorted, the middle one, or the mean of the middle two.  The
// reference of SmallMedian, MedianOf and the four-column medians of GapColumnLevels.
template <typename T>
float ReferenceMedian(const T* values, int n) {
    std::vector<T> sorted(values, values + n);
    std::sort(sorted.begin(), sorted.end());
    const size_t middle = static_cast<size_t>(n / 2);
    if (n % 2 == 1) return static_cast<float>(sorted[middle]);
    return 0.5f * (static_cast<float>(sorted[middle - 1]) + static_cast<float>(sorted[middle]));
}

// GapColumnLevels a column at a time.
inline void ReferenceGapColumnLevels(const int32_t* image, const int16_t* firsts, const int16_t* counts,
                                     float* column_level, float* rows) {
    for (int c = 0; c < kWidth; ++c) {
        const int m = counts[c];
        if (m == 0) continue;
        const int lo = firsts[c];
        int32_t values[8];
        for (int i = 0; i < m; ++i) values[i] = image[static_cast<size_t>(lo + i) * kWidth + static_cast<size_t>(c)];
        column_level[c] = ReferenceMedian(values, m);
        rows[c] = static_cast<float>(lo + 0.5 * (m - 1));
    }
}

// CopyBlock a pixel at a time.
inline void ReferenceCopyBlock(const int32_t* corner, int rows, int32_t* copy) {
    for (int r = 0; r < rows; ++r) {
        for (int i = 0; i < kBlock; ++i) copy[i * kSpan + r] = corner[static_cast<size_t>(r) * kWidth + i];
    }
}

// The column fit's passes (VectorPasses) a row at a time.
struct ReferencePasses {
    // A table's value at the window's row i: at the window's phase, interpolated by its
    // fraction towards the next phase.
    static float TableValue(const std::vector<float>& values, const WindowPlace& w, int stride, int i) {
        const float a = values[w.table_at + static_cast<size_t>(i)];
        const float b = values[w.table_at + static_cast<size_t>(stride + i)];
        return a + w.frac * (b - a);
    }

    static WindowSums Fill(const ColumnPixels& column, const ProfileTable& table, const ColumnBackground& background,
                           const ExtractionSettings& s, const WindowPlace& w, WindowRows* rows) {
        const bool bias_high = s.bias > 5.0 * s.read_noise + 1.0;
        const float saturation = static_cast<float>(s.saturation);
        const float lowest = bias_high ? 1.0f : -std::numeric_limits<float>::infinity();
        // The background under row i, stepped four rows at a time in each lane.
        const float level_step = static_cast<float>(background.slope);
        float level[4];
        for (int lane = 0; lane < 4; ++lane) {
            level[lane] = static_cast<float>(background.At(w.r0)) + static_cast<float>(lane) * level_step;
        }
        LaneSums used_p, sum_pp, sum_pd, sum_d, used;
        for (int i = 0; i < w.n; ++i) {
            const int32_t pixel = column.pixels[static_cast<ptrdiff_t>(w.r0 + i - column.row0) * column.stride];
            const float value = static_cast<float>(pixel);
            const float p = TableValue(table.p, w, table.stride, i);
            const float d = value - level[i % 4];
            level[i % 4] += 4.0f * level_step;
            const bool counts = value < saturation && value >= lowest;
            rows->p[i] = p;
            rows->d[i] = d;
            rows->use[i] = counts ? 1.0f : 0.0f;
            if (!counts) continue;
            used_p.Add(i, p);
            sum_pp.Add(i, p * p);
            sum_pd.Add(i, p * d);
            sum_d.Add(i, d);
            used.Add(i, 1.0f);
        }
        WindowSums out;
        out.used_p = used_p.Total();
        out.sum_pp = sum_pp.Total();
        out.sum_pd = sum_pd.Total();
        out.sum_d = sum_d.Total();
        out.used = static_cast<int>(used.Total());
        return out;
    }

    static WeightedSums Weigh(const WindowPlace& w, float v0, float f, WindowRows* rows) {
        LaneSums a, b, chi2;
        float largest[4] = {0.0f, 0.0f, 0.0f, 0.0f};
        for (int i = 0; i < w.n; ++i) {
            const float p = rows->p[i], d = rows->d[i];
            const float model = f * p;
            const float iv = rows->use[i] / (v0 + (model > 0.0f ? model : 0.0f));
            rows->iv[i] = iv;
            a.Add(i, p * p * iv);
            b.Add(i, p * d * iv);
            const float e = d - f * p;
            const float z = e * e * iv;
            chi2.Add(i, z);
            if (z > largest[i % 4]) largest[i % 4] = z;
        }
        WeightedSums out;
        out.a = a.Total();
        out.b = b.Total();
        out.chi2 = chi2.Total();
        out.largest = std::max(std::max(largest[0], largest[1]), std::max(largest[2], largest[3]));
        return out;
    }

    static void Position(const WindowPlace& w, const WindowRows& rows, const ProfileTable& table, double y, float f,
                         float saturation, ColumnFit* out) {
        // Row i's distance from the trace, stepped four rows at a time in each lane.
        float delta[4];
        for (int lane = 0; lane < 4; ++lane) delta[lane] = static_cast<float>(w.r0 - y) + static_cast<float>(lane);
        LaneSums m0, m1, g, h;
        for (int i = 0; i < w.n; ++i) {
            const float d = rows.d[i], p = rows.p[i], iv = rows.iv[i];
            const float light = d < saturation ? d : f * p;
            m0.Add(i, light);
            m1.Add(i, light * delta[i % 4]);
            delta[i % 4] += 4.0f;
            const float e = d - f * p;
            const float jy = -f * TableValue(table.dp, w, table.stride, i);
            g.Add(i, e * jy * iv);
            h.Add(i, jy * jy * iv);
        }
        out->g = g.Total();
        out->h = h.Total();
        out->centroid = m0.Total() > 0.0f ? m1.Total() / m0.Total() : 0.0f;
    }

    static void Width(const WindowPlace& w, const WindowRows& rows, const ProfileTable& table, float f,
                      ColumnFit* out) {
        LaneSums gs, hs;
        for (int i = 0; i < w.n; ++i) {
            const float e = rows.d[i] - f * rows.p[i];
            const float js = f * TableValue(table.ds, w, table.stride, i);
            gs.Add(i, e * js * rows.iv[i]);
            hs.Add(i, js * js * rows.iv[i]);
        }
        out->gs = gs.Total();
        out->hs = hs.Total();
    }
};

}  // namespace
}  // namespace echelle
