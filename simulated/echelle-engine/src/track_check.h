// Cosmic-ray tracks across the orders.  A track that crosses an order along the rows leaves an
// almost flat excess over many rows of one column's window.  Where it crosses the core the
// excess looks like more light (the core's photon noise hides it, and a flat excess under a
// peaked profile is nearly a profile a little wider), so the column's profile fit takes it for
// flux; its wing rows are the evidence, whether the fit rejected them or not.  A track slanted
// from the rows goes on into the neighbouring columns, where its piece may lie in the core
// alone; one along the order leaves a pixel or two in each column it crosses, each below the
// rejection limit where the core's noise is large.  A faint track down the core of a bright
// column is too little of a run on its own (a clean column of a frame reaches as much); with it
// the column's flux stands above the spectrum its neighbours draw.
//
// After an order's columns are fitted, this pass tests the columns that show a sign of an
// excess (a rejected pixel, a chi-square well above its degrees of freedom) for a positive
// flat run of rows against the fitted profile.  Then, column after column from every column
// with a deposit (a rejected pixel or a run), the neighbour is tested with lesser limits: a
// run, or a pixel above the profile next to a row where the deposit's column has one.  A
// column with a track carries no flux.  A column whose flux lies well above what its
// neighbours' fluxes make of it is tested for a long run with a lesser limit.
//
// Included by the extraction after the column fit's pieces (reduction_kernels.h).
#pragma once

#include <cmath>
#include <cstdint>
#include <vector>

namespace echelle {
namespace {

// The generalised likelihood ratio of a flat excess over a run of rows added to the fitted
// profile: its amplitude over its standard error, each pixel's deviation counted at most
// kTrackPixelLimit standard errors (a single hit is not a run).  Above kTrackLimit the
// column has a track in it; a clean column reaches it far less than once in a frame.
inline constexpr double kTrackPixelLimit = 5.0;
inline constexpr double kTrackLimit = 6.0;
inline constexpr int kTrackShortest = 2;  // rows: a run of one is a hit, which rejection handles
// Next to a column with a deposit, a run above this, or a pixel more than kTrackNeighbourPixel
// standard errors above the profile within a row of one of the deposit's, continues it.  A
// column whose only sign is a pixel the fit kept (no rejection, no run) is a deposit when the
// pixel lies more than kTrackSeedPixel above, and continued only by pixels as far above.
inline constexpr double kTrackAnchoredLimit = 3.0;
inline constexpr double kTrackNeighbourPixel = 3.0;
inline constexpr double kTrackSeedPixel = 3.5;
// The columns worth testing: a pixel rejected, or a chi-square per degree of freedom above this
// (a clean column of 17 pixels reaches it about once in 100; one pixel 4.5 standard errors off
// takes it there).
inline constexpr double kTrackScreen = 2.5;
// A column whose flux lies more than kTrackRiseLimit standard errors above the cubic through its
// two neighbours on each side (a clean column with the star's absorption lines around it
// reaches it a few times in a frame), and whose window holds a run of kTrackLongRun rows or
// more above kTrackLongLimit (a few clean columns in a frame each), has a faint track across
// its core: the run is the part of the excess the profile cannot take up, the rise the part it
// does, and in a clean column the two are independent.
inline constexpr double kTrackRiseLimit = 4.0;
inline constexpr int kTrackLongRun = 8;
inline constexpr double kTrackLongLimit = 4.2;

// What the column loop notes for the pass (bits per column).
inline constexpr uint8_t kTrackRejected = 1;  // a pixel rejected against the profile
inline constexpr uint8_t kTrackScreened = 2;  // a chi-square above kTrackScreen per degree of freedom
inline uint8_t TrackEvidence(const ColumnFit& fit) {
    return static_cast<uint8_t>((fit.rejected > 0 ? kTrackRejected : 0) |
                                (fit.used > 1 && fit.chi2 > kTrackScreen * (fit.used - 1) ? kTrackScreened : 0));
}

// What one column's window shows above its fitted profile.
// (No member initialisers: a pass keeps one per column and fills only those it measures.)
struct ColumnExcess {
    bool run;         // a flat run of rows beyond its limit
    int row0;         // the window's first row
    uint64_t rows;    // bit i: row row0 + i lies more than kTrackNeighbourPixel standard errors above
    uint64_t hidden;  // ... of them, the rows within the rejection limit: the fit kept them
    uint64_t high;    // ... of them, the rows more than kTrackSeedPixel above
};

// Rows next to the given ones (and themselves), from a window starting at row0 into one
// starting at into: where a deposit's track goes on in a neighbouring column.
inline uint64_t Around(uint64_t rows, int row0, int into) {
    const int shift = row0 - into;
    if (shift >= 64 || shift <= -64) return 0;
    const uint64_t around = rows | rows << 1 | rows >> 1;
    return shift >= 0 ? around << shift : around >> -shift;
}

// The column's window as FitColumn reads it, against the profile with the given flux, moved by
// shift rows (what the order's trace statistics say is left: the extraction follows a frame
// within 0.05 row, which leaves a bright column above its profile on one flank and below it on
// the other); with any_rejected, the fit rejected the pixels beyond its limit (else none).  Only
// runs that begin or end at a row of anchor (bit i: row row0 + i of the window) count; with an
// anchor, the runs are those of the pixels the fit kept (a neighbour's own hit is no run).  Runs
// of kTrackLongRun rows or more count above long_limit where that is the lesser.
inline ColumnExcess MeasureExcess(const ColumnPixels& column, double y, double shift, const ProfileTable& table,
                                  const ColumnBackground& background, const ExtractionSettings& s, double flux,
                                  bool any_rejected, bool own, int anchor_row0, uint64_t anchor,
                                  double long_limit = kTrackLimit, float* deviation = nullptr) {
    ColumnExcess out{};
    const double hw = s.half_width;
    const int r0 = std::max(0, FloorInt(y - hw + 0.5));
    const int r1 = std::min(kHeight - 1, FloorInt(y + hw + 0.5));
    const int n = r1 - r0 + 1;
    out.row0 = r0;
    if (!background.valid || n < kTrackShortest || n > kMaxWindow) return out;
    const double position = (r0 - y + table.reach) * kProfileSteps;
    const int base = FloorInt(position);
    if (base < 0 || base + (n - 1) * kProfileSteps + 1 >= table.steps) return out;
    const size_t table_at = static_cast<size_t>(base % kProfileSteps) * static_cast<size_t>(table.stride) +
                            static_cast<size_t>(base / kProfileSteps);
    const double frac = position - base;
    const bool bias_high = s.bias > 5.0 * s.read_noise + 1.0;
    double sky = background.At(y) - s.bias;
    if (sky < 0.0) sky = 0.0;
    const double v0 = s.read_noise * s.read_noise + 1.0 + sky;
    const double f = std::max(0.0, flux);
    // Per row: the profile p, the deviation e from it, the variance the fit weighs with (vf) and
    // with the profile model's own precision (v); whether the pixel counts, and whether the fit
    // rejected it.
    double p[kMaxWindow], e[kMaxWindow], v[kMaxWindow], vf[kMaxWindow];
    bool counts[kMaxWindow], rejected[kMaxWindow];
    int rejections = 0;
    double a = 0.0, b = 0.0;  // sums of w p^2 and w p e over the pixels the fit kept
    for (int i = 0; i < n; ++i) {
        const double value = column.pixels[static_cast<ptrdiff_t>(r0 + i - column.row0) * column.stride];
        const float* at = table.p.data() + table_at + static_cast<size_t>(i);
        const float* slope = table.dp.data() + table_at + static_cast<size_t>(i);
        p[i] = at[0] + frac * (at[table.stride] - at[0]);
        const double q = slope[0] + frac * (slope[table.stride] - slope[0]);
        counts[i] = value < s.saturation && (!bias_high || value >= 1.0);
        const double model = f * p[i] > 0.0 ? f * p[i] : 0.0;
        vf[i] = v0 + model;
        v[i] = vf[i] + kProfilePrecision * kProfilePrecision * model * model;
        e[i] = value - background.At(r0 + i) - f * (p[i] - shift * q);
        rejected[i] = counts[i] && any_rejected && e[i] * e[i] > s.clip * s.clip * vf[i];
        rejections += rejected[i] ? 1 : 0;
        if (counts[i] && !rejected[i]) {
            a += p[i] * p[i] / v[i];
            b += p[i] * e[i] / v[i];
        }
    }
    if (!(a > 0.0)) return out;
    // The rejected pixels count in the runs (as far as the cap) where a track may have left
    // them: two or more of them in the column, and no anchor from a neighbour.  One alone is a
    // hit, and with it a run of the core rows would look like a track.
    const bool with_rejected = rejections >= 2 && own;
    // Per row: w = 1 / V, w e (capped) and w p, each 0 for a pixel that does not count in the
    // runs, e taken from the flux fitted to these pixels (a window sum, in box extraction, is
    // not the fit's own).
    double w[kMaxWindow], we[kMaxWindow], wp[kMaxWindow];
    const double df = b / a;
    for (int i = 0; i < n; ++i) {
        const double d = e[i] - df * p[i];
        const double z2 = d * std::fabs(d) / vf[i];  // pixel by pixel, as the fit weighs
        if (counts[i] && z2 > kTrackNeighbourPixel * kTrackNeighbourPixel) {
            out.rows |= uint64_t{1} << i;
            if (!rejected[i]) out.hidden |= uint64_t{1} << i;
            if (z2 > kTrackSeedPixel * kTrackSeedPixel) out.high |= uint64_t{1} << i;
        }
        const double cap = kTrackPixelLimit * std::sqrt(v[i]);
        w[i] = counts[i] && (!rejected[i] || with_rejected) ? 1.0 / v[i] : 0.0;
        we[i] = w[i] * (d < cap ? d : cap);
        wp[i] = w[i] * p[i];
        if (deviation) {
            const double z = counts[i] ? d / std::sqrt(vf[i]) : 0.0;
            deviation[i] = static_cast<float>(std::max(-kTrackPixelLimit, std::min(kTrackPixelLimit, z)));
        }
    }
    // Where a run may start or end to count with the lesser limit: next to the anchor's rows,
    // and next to the pixels the fit rejected here (a track going on from its rejected part).
    anchor = Around(anchor, anchor_row0, r0) | Around(out.rows & ~out.hidden, r0, r0);
    for (int first = 0; first + kTrackShortest <= n && !out.run; ++first) {
        double sw = 0.0, swe = 0.0, swp = 0.0;
        for (int last = first; last < n; ++last) {
            sw += w[last];
            swe += we[last];
            swp += wp[last];
            if (last - first + 1 < kTrackShortest || !(swe > 0.0)) continue;
            const bool anchored = ((anchor >> first) & 1) != 0 || ((anchor >> last) & 1) != 0;
            double limit = anchored ? kTrackAnchoredLimit : kTrackLimit;
            if (last - first + 1 >= kTrackLongRun) limit = std::min(limit, long_limit);
            const double spread = sw - swp * swp / a;
            if (spread > 0.0 && swe * swe > limit * limit * spread) {
                out.run = true;
                break;
            }
        }
    }
    return out;
}

// Whether a neighbour's excess continues a deposit: next to a strong deposit (a run or a
// rejected pixel), a run from its rows or a pixel the fit kept within a row of one of its pixels
// above the profile; next to a weak one, such a pixel as high as the deposit's.
inline bool Continues(const ColumnExcess& deposit, bool strong, const ColumnExcess& next) {
    if (strong) return next.run || (next.hidden & Around(deposit.rows, deposit.row0, next.row0)) != 0;
    return (next.hidden & next.high & Around(deposit.high, deposit.row0, next.row0)) != 0;
}

// Marks the columns whose flux lies more than kTrackRiseLimit standard errors above the cubic
// through the fluxes of their two neighbours on each side (all five kept); risen has kWidth
// entries.
inline void MarkRisenColumns(const OrderFlux& order, uint8_t* risen) {
    const double* f = order.flux.data();
    const double* v = order.variance.data();
    const uint8_t* valid = order.valid.data();
    risen[0] = risen[1] = risen[kWidth - 2] = risen[kWidth - 1] = 0;
    for (int c = 2; c + 2 < kWidth; ++c) {
        const double rise = f[c] - (4.0 * (f[c - 1] + f[c + 1]) - f[c - 2] - f[c + 2]) * (1.0 / 6.0);
        const double variance = v[c] + (16.0 * (v[c - 1] + v[c + 1]) + v[c - 2] + v[c + 2]) * (1.0 / 36.0);
        const bool kept = (valid[c - 2] & valid[c - 1] & valid[c] & valid[c + 1] & valid[c + 2]) != 0;
        risen[c] =
            static_cast<uint8_t>(kept & (rise > 0.0) & (rise * rise > kTrackRiseLimit * kTrackRiseLimit * variance));
    }
}

// A track along the order: a chain of pixels above the profile along a straight line across
// kChainColumns columns or more, each too little for its column's own test.  A star's
// absorption lines scale the whole profile, so they leave no chain.  The stretches worth the
// search are those whose columns' chi-squares together lie more than kChainScreen standard
// errors above their degrees of freedom; a line whose pixels (two rows a column, each deviation
// capped at kTrackPixelLimit) sum more than kChainLimit standard errors above the profile is a
// track.  A column it crosses carries no flux where the line's two rows lie more than
// kChainColumnLimit standard errors above the profile and a run from them passes the lesser
// limit (kTrackAnchoredLimit): where the profile took up the track's charge.
inline constexpr int kChainColumns = 12;
inline constexpr double kChainScreen = 4.5;
inline constexpr double kChainLimit = 7.0;
inline constexpr double kChainColumnLimit = 3.0;
inline constexpr double kChainControl = 5.0;   // the same rows either side: the profile's own
inline constexpr double kChainSlope = 0.0875;  // rows per column: 5 degrees from the rows
inline constexpr int kChainSlopes = 8;

// Searches order k's stretches of kChainColumns columns (every half stretch) for a chain along
// the order and drops the columns it crosses; measure(c, ..., deviation) gives column c's window
// with the deviation of each row from the profile in standard errors.
template <typename Measure, typename Drop>
void DropChainColumns(const Measure& measure, const OrderSolution& solution, double dy, double dx,
                      const ExtractionSettings& s, const Drop& drop, OrderFlux* out) {
    const float* quality = out->fit_quality.data();
    const double dof = 2.0 * s.half_width;
    const double screen = kChainScreen * std::sqrt(2.0 * dof * kChainColumns);
    std::vector<float> deviation;  // per column kMaxWindow rows, measured when a stretch needs them
    std::vector<int> row0;
    for (int c0 = 0; c0 + kChainColumns <= kWidth; c0 += kChainColumns / 2) {
        double excess = 0.0;
        for (int c = c0; c < c0 + kChainColumns; ++c) {
            if (quality[c] >= 0.0f) excess += (quality[c] - 1.0) * dof;
        }
        if (!(excess > screen)) continue;
        if (deviation.empty()) {
            deviation.assign(static_cast<size_t>(kWidth) * kMaxWindow, 0.0f);
            row0.assign(kWidth, -1);
        }
        for (int c = c0; c < c0 + kChainColumns; ++c) {
            if (row0[static_cast<size_t>(c)] >= 0) continue;
            float* z = deviation.data() + static_cast<size_t>(c) * kMaxWindow;
            row0[static_cast<size_t>(c)] = measure(c, true, 0, 0, kTrackLimit, z).row0;
        }
        // Lines through the middle column's window, every half row, at kChainSlopes slopes.
        const int middle = c0 + kChainColumns / 2;
        const double centre = solution.Row(middle) + dy - TraceSlope(solution, middle) * dx;
        double best = 0.0, best_row = 0.0, best_slope = 0.0;
        for (double row = centre - s.half_width; row <= centre + s.half_width; row += 0.5) {
            for (int j = 0; j < kChainSlopes; ++j) {
                const double slope = kChainSlope * (2.0 * j / (kChainSlopes - 1) - 1.0);
                double sum = 0.0;
                int rows = 0;
                for (int c = c0; c < c0 + kChainColumns; ++c) {
                    const int r = FloorInt(row + slope * (c - middle));
                    const float* z = deviation.data() + static_cast<size_t>(c) * kMaxWindow;
                    for (int i = r - row0[static_cast<size_t>(c)]; i <= r + 1 - row0[static_cast<size_t>(c)]; ++i) {
                        if (i < 0 || i >= kMaxWindow) continue;
                        sum += z[i];
                        ++rows;
                    }
                }
                if (rows > 0 && sum > best * std::sqrt(static_cast<double>(rows))) {
                    best = sum / std::sqrt(static_cast<double>(rows));
                    best_row = row;
                    best_slope = slope;
                }
            }
        }
        if (!(best > kChainLimit)) continue;
        // A profile the model misses leaves the same rows of the window high all along the
        // order; a track is a chain these columns have and the stretches either side have not.
        const int middle_row = FloorInt(best_row) - row0[static_cast<size_t>(middle)];
        double control = 0.0;
        int control_rows = 0;
        for (int c = c0 - kChainColumns; c < c0 + 2 * kChainColumns; ++c) {
            if (c < 0 || c >= kWidth || (c >= c0 && c < c0 + kChainColumns)) continue;
            if (row0[static_cast<size_t>(c)] < 0) {
                float* z = deviation.data() + static_cast<size_t>(c) * kMaxWindow;
                row0[static_cast<size_t>(c)] = measure(c, true, 0, 0, kTrackLimit, z).row0;
            }
            const float* z = deviation.data() + static_cast<size_t>(c) * kMaxWindow;
            for (int i = middle_row; i <= middle_row + 1; ++i) {
                if (i < 0 || i >= kMaxWindow) continue;
                control += z[i];
                ++control_rows;
            }
        }
        if (control_rows > 0 && control > kChainControl * std::sqrt(static_cast<double>(control_rows))) continue;
        for (int c = c0; c < c0 + kChainColumns; ++c) {
            const int r = FloorInt(best_row + best_slope * (c - middle));
            const float* z = deviation.data() + static_cast<size_t>(c) * kMaxWindow;
            double sum = 0.0;
            for (int i = r - row0[static_cast<size_t>(c)]; i <= r + 1 - row0[static_cast<size_t>(c)]; ++i) {
                if (i >= 0 && i < kMaxWindow) sum += z[i];
            }
            if (!(sum > kChainColumnLimit * std::sqrt(2.0)) || out->valid[static_cast<size_t>(c)] == 0) continue;
            // The line's two rows as the anchor of a run with the lesser limit.
            const int at = r - row0[static_cast<size_t>(c)];
            const uint64_t rows = at >= 0 && at < 62 ? uint64_t{3} << at : at == -1 ? 1 : 0;
            if (measure(c, false, row0[static_cast<size_t>(c)], rows).run) drop(c);
        }
    }
}

// Drops the columns of order k that a track crosses (out->valid 0), given each column's
// TrackEvidence; the flux tested against is the extraction's own (out->flux).
inline void DropTrackColumns(const int32_t* image, const OrderGeometry& order, int k, const FrameBackground& background,
                             double dy, double dx, const ExtractionSettings& s, const uint8_t* evidence,
                             OrderFlux* out) {
    const OrderSolution& solution = order.solution;
    // The trace offset left in each stretch of columns (a Gauss-Newton step of the position).
    double shifts[kTraceSegments] = {};
    for (int i = 0; i < kTraceSegments; ++i) {
        if (out->segment_h[i] > 0.0) shifts[i] = out->segment_g[i] / out->segment_h[i];
    }
    auto measure = [&](int c, bool own, int anchor_row0, uint64_t anchor, double long_limit = kTrackLimit,
                       float* deviation = nullptr) {
        const double y = solution.Row(c) + dy - TraceSlope(solution, c) * dx;
        return MeasureExcess(ColumnPixels{image + c, 0, kWidth}, y, shifts[c / kSegmentColumns], *order.profile,
                             BackgroundFor(background, k, c), s, out->flux[static_cast<size_t>(c)],
                             (evidence[c] & kTrackRejected) != 0, own, anchor_row0, anchor, long_limit, deviation);
    };
    auto drop = [out](int c) {
        ++out->masked_core;
        out->valid[static_cast<size_t>(c)] = 0;
        out->fit_quality[static_cast<size_t>(c)] = -1.0f;
    };
    // The columns with a deposit whose neighbours are still to be tested (a run, a rejected
    // pixel, or a pixel well above the profile), each column once; a neighbour is measured with
    // the lesser limits once from each side.  A strong deposit (a run or a rejected pixel) lets
    // a run continue it.
    int deposits[kWidth];
    ColumnExcess excess[kWidth];
    uint8_t queued[kWidth] = {}, strong[kWidth] = {}, measured[kWidth] = {};
    int count = 0;
    // The columns that rise above their neighbours, found before any is dropped here.
    uint8_t risen[kWidth];
    MarkRisenColumns(*out, risen);
    for (int c = 0; c < kWidth; ++c) {
        if (risen[c] && out->valid[static_cast<size_t>(c)] != 0 && measure(c, true, 0, 0, kTrackLongLimit).run) drop(c);
    }
    for (int c = 0; c < kWidth; ++c) {
        if (evidence[c] == 0) continue;
        // A column dropped already is measured for its neighbours' sake.
        excess[c] = measure(c, true, 0, 0);
        if (excess[c].run && out->valid[static_cast<size_t>(c)] != 0) drop(c);
        strong[c] = excess[c].run || (evidence[c] & kTrackRejected) != 0;
        if (strong[c] || excess[c].high != 0) {
            deposits[count++] = c;
            queued[c] = 1;
        }
    }
    while (count > 0) {
        const int c = deposits[--count];
        for (int next : {c - 1, c + 1}) {
            const uint8_t side = next < c ? 1 : 2;  // the deposit to the neighbour's right, or its left
            if (next < 0 || next >= kWidth || (measured[next] & side) || out->valid[static_cast<size_t>(next)] == 0)
                continue;
            measured[next] |= side;
            const ColumnExcess& deposit = excess[c];
            const ColumnExcess seen = measure(next, false, deposit.row0, strong[c] ? deposit.rows : 0);
            if (!Continues(deposit, strong[c] != 0, seen)) continue;
            // Both lie on the track: pixels of the deposit's that the fit kept are part of it.
            drop(next);
            if (excess[c].hidden != 0 && out->valid[static_cast<size_t>(c)] != 0) drop(c);
            excess[next] = seen;
            strong[next] = 1;
            if (!queued[next]) {
                deposits[count++] = next;
                queued[next] = 1;
            }
        }
    }
    DropChainColumns(measure, solution, dy, dx, s, drop, out);
}

}  // namespace
}  // namespace echelle
