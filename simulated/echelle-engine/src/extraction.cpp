/*
 * Turns one order of a frame into a flux, variance and validity flag per column, then finds peaks
 * in that spectrum and measures their centres. ExtractOrderFlux fits each column around the
 * shifted trace, withdraws doubtful columns once the fits are in, and can add to running sums for
 * the frame's offset. FindLines works on the filled OrderFlux alone, so it has to run afterwards,
 * and it skips peaks that have an invalid column close by.
 */
#include <algorithm>
#include <cmath>
#include <cstring>

#include "reduction.h"
#include "reduction_kernels.h"
#include "track_check.h"

namespace echelle {

// Everything in out is overwritten, while drift is only added to, so its sums can run over several
// calls. A null drift turns the offset statistics off.
void ExtractOrderFlux(const int32_t* image, const OrderGeometry& order, int k, const FrameBackground& background,
                      double dy, double dx, const ExtractionSettings& settings, OrderFlux* out,
                      DriftAccumulator* drift) {
    out->flux.assign(kWidth, 0.0);
    out->variance.assign(kWidth, 0.0);
    out->valid.assign(kWidth, 0);
    out->fit_quality.assign(kWidth, -1.0f);
    out->plain.assign(kWidth, 0.0f);
    out->rejected = 0;
    out->misfit = 0;
    out->masked_core = 0;
    for (int i = 0; i < kTraceSegments; ++i) out->segment_g[i] = out->segment_h[i] = 0.0;
    const OrderSolution& s = order.solution;
    ColumnFit fit;
    // Columns go in blocks of kBlock: the rows of a block's windows are copied out of the
    // frame row by row (whole cache lines), each column's pixels then lie next to each other.
    int32_t copy[kBlockCopy] = {};
    double ys[kBlock], slopes[kBlock];
    static_assert(kWidth % kBlock == 0, "whole blocks of columns");
    const int hw_rows = static_cast<int>(settings.half_width) + 2;
    int block_row0 = 0, block_rows = 0;
    uint8_t track_evidence[kWidth] = {};
    int fitted = 0, masked = 0;
    for (int c = 0; c < kWidth; ++c) {
        const int j = c % kBlock;
        if (j == 0) {
            double lowest = 1e300, highest = -1e300;
            for (int i = 0; i < kBlock; ++i) {
                slopes[i] = TraceSlope(s, c + i);
                // A shift of dx moves the trace sideways, so its row at a fixed column changes by
                // -slope * dx. With slope 0.02, dx 0.5 and dy 0.3 the row moves by 0.3 - 0.01 =
                // 0.29.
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
                CopyBlock(image + static_cast<size_t>(block_row0) * kWidth + c, block_rows, copy);
            }
        }
        const double slope = slopes[j];
        const double y = ys[j];
        // Neighbouring rows are one element apart in the copy but kWidth apart in the frame, and
        // the copy starts at block_row0 instead of row 0.
        const ColumnPixels pixels =
            block_rows > 0 ? ColumnPixels{copy + j * kSpan, block_row0, 1} : ColumnPixels{image + c, 0, kWidth};
        // The offset statistics come from every fourth column: plenty for the precision.
        const bool sample = drift != nullptr && (c & 3) == 2;
        FitColumn(pixels, y, *order.profile, BackgroundFor(background, k, c), settings,
                  sample ? Derivatives::kPosition : Derivatives::kNone, &fit);
        // A failed fit keeps the defaults set at the top: zero flux, not valid, quality -1.
        if (!fit.valid) continue;
        ++fitted;
        out->rejected += fit.rejected;

        out->valid[static_cast<size_t>(c)] = 1;
        // One degree of freedom goes to the fitted flux: chi2 12 over 9 pixels gives 1.5.
        if (fit.used > 1) out->fit_quality[static_cast<size_t>(c)] = static_cast<float>(fit.chi2 / (fit.used - 1));
        out->plain[static_cast<size_t>(c)] = static_cast<float>(fit.plain);
        if (settings.optimal) {
            out->flux[static_cast<size_t>(c)] = fit.flux;
            out->variance[static_cast<size_t>(c)] = fit.variance;
        } else {
            out->flux[static_cast<size_t>(c)] = fit.box;
            out->variance[static_cast<size_t>(c)] = fit.box_variance;
        }
        // Sums for a least-squares solution in dy and dx. The row changes by 1 per unit of dy and
        // by -slope per unit of dx, hence sx; slope 0.1 and h 200 add -20 to a12 and 2 to a22.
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
            if (fit.masked_core) ++masked;
            out->valid[static_cast<size_t>(c)] = 0;
            out->fit_quality[static_cast<size_t>(c)] = -1.0f;
        }
        track_evidence[c] = TrackEvidence(fit);
    }
    // Needs the evidence of the whole order, so it follows the loop, and it must precede the count
    // of kept columns.
    if (settings.drop_unreliable) DropTrackColumns(image, order, k, background, dy, dx, settings, track_evidence, out);
    int kept = 0;
    for (int c = 0; c < kWidth; ++c) kept += out->valid[static_cast<size_t>(c)];
    // Fitted columns lost for reasons other than a masked core: 4000 fitted, 20 masked and 3950
    // kept give 30.
    out->misfit = fitted - masked - kept;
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
        // The floor of 1 keeps the noise from vanishing, so a peak needs a flux of at least 10.
        // Variance 400 asks for 200.
        const double noise = std::sqrt(std::max(1.0, order.variance[static_cast<size_t>(i)]));
        if (v < 10.0 * noise) continue;
        bool peak = true;
        for (int d = 1; d <= 2 && peak; ++d) {
            // Strict on the left only, so two equal top columns count once, at the left one.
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
                // Share of column p inside the window. For x = 100.3 the window is 96.8 to 103.8:
                // column 97 counts 0.7, column 104 counts 0.3, and the six between count fully.
                const double w = std::max(0.0, std::min(p + 0.5, hi) - std::max(p - 0.5, lo));
                weight += w * flux[static_cast<size_t>(p)];
                moment += w * flux[static_cast<size_t>(p)] * p;
            }
            if (weight <= 0.0) break;
            const double next = moment / weight;
            // A centre over two columns from its starting peak has wandered off, and the peak is
            // given up.
            if (std::fabs(next - i) > 2.0) break;
            converged = std::fabs(next - x) < 1e-5;
            x = next;
            if (converged) break;
        }
        // These limits also keep the error loop below, which has no bounds check, within columns 1
        // to n - 2.
        if (!converged || !(x > kHalfWindow + 1) || !(x < n - 2 - kHalfWindow)) continue;
        // Standard error of the centre from the columns' variances.
        double error2 = 0.0;
        const double lo = x - kHalfWindow;
        const double hi = x + kHalfWindow;
        for (int p = FloorInt(lo + 0.5); p <= FloorInt(hi + 0.5); ++p) {
            const double w = std::max(0.0, std::min(p + 0.5, hi) - std::max(p - 0.5, lo));
            // The centre changes by w * (p - x) / weight per unit of flux in column p, so outer
            // columns add most error for equal variance. The division by weight comes at the end.
            const double t = w * (p - x);
            error2 += t * t * order.variance[static_cast<size_t>(p)];
        }
        FoundLine line;
        line.x = x;
        line.error = std::sqrt(error2) / weight;
        line.flux = weight;
        // Two peaks can settle on nearly the same centre; the one with more flux in its window is
        // kept.
        if (!found.empty() && x - found.back().x < 2.0) {
            if (found.back().flux < line.flux) found.back() = line;
            continue;
        }
        found.push_back(line);
    }
    return found;
}

}  // namespace echelle
