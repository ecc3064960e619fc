#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>

#include "reduction.h"
#include "reduction_kernels.h"

namespace echelle {
namespace {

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

}  // namespace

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

}  // namespace echelle
