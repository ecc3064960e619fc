/*
 * Measures the background light in the gaps between the orders, and outside the first and last
 * one, for each detector column. FindGapRows picks rows clear of the order profiles;
 * MeasureBackground takes each column's median over them, smooths these medians along the gap and
 * flags columns that stray from the smooth level. The rows depend on the traces, dy and the
 * settings but not on the pixels, so one overload accepts rows found beforehand.
 */
#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>

#include "background_kernels.h"
#include "reduction.h"
#include "reduction_kernels.h"

namespace echelle {

GapRows FindGapRows(const std::vector<OrderGeometry>& orders, double dy, const ExtractionSettings& settings) {
    const int count = static_cast<int>(orders.size());
    GapRows g;
    // Gap g lies between orders g - 1 and g, so the first and last gaps have an order on one side
    // only.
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
                // Up to eight rows around the middle, cut where the clearance ends. With ra =
                // 110.3 and rb = 130.6 the middle is 120 and rows 117 to 124 are taken; with rb =
                // 115.6 only rows 111 to 115 remain.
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
            // Too narrow a gap, or one off the detector (n may be negative), keeps count 0, which
            // GapColumnLevels skips.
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

void MeasureBackground(const int32_t* image, const GapRows& gap_rows, const ExtractionSettings& settings,
                       FrameBackground* background) {
    const int gaps = gap_rows.gaps;
    FrameBackground& b = *background;
    b.gaps = gaps;
    b.level.assign(static_cast<size_t>(gaps) * kWidth, 0.0f);
    // Row -1 marks a column without a measurement. The tests of rows[c] below rely on it, because
    // column_level is reused and may still hold the previous gap's value there.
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
        GapColumnLevels(image, firsts, counts, column_level.data(), rows);
        // Block medians, joined linearly between the block centres.
        blocks.clear();
        block_centre.clear();
        for (int start = 0; start < kWidth; start += kBackgroundBlock) {
            float v[kBackgroundBlock];
            int n = 0;
            for (int c = start; c < start + kBackgroundBlock; ++c) {
                if (rows[c] >= 0.0f) v[n++] = column_level[static_cast<size_t>(c)];
            }
            // A block with under a quarter of its columns measured gives no median; its neighbours
            // bridge it.
            if (n < kBackgroundBlock / 4) continue;
            blocks.push_back(MedianOf(v, n));
            block_centre.push_back(static_cast<float>(start + (kBackgroundBlock - 1) / 2.0));
        }
        // Without a single block the level stays 0 and the whole gap is marked unmeasured.
        if (blocks.empty()) {
            for (int c = 0; c < kWidth; ++c) rows[c] = -1.0f;
            continue;
        }
        // Since c only rises, j never has to step back. Outside the outermost block centres the
        // end value is held; a quarter of the way between blocks of 100 and 108 the level is 102.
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
        // The factor 1.4826 turns a median absolute deviation into a Gaussian standard deviation,
        // so a few hot columns hardly widen the limit.
        const float spread = 1.4826f * MedianOf(deviation, n);
        // The read noise term keeps the limit from collapsing when the spread is near zero: spread
        // 3 and read noise 5 give 24 + 10 = 34 counts.
        const float limit = 8.0f * spread + 2.0f * static_cast<float>(settings.read_noise);
        for (int c = 0; c < kWidth; ++c) {
            if (rows[c] >= 0.0f && std::fabs(column_level[static_cast<size_t>(c)] - level[c]) > limit) bad[c] = 1;
        }
    }
}

}  // namespace echelle
