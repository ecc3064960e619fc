// The background's kernels: the medians of a few values by sorting networks, and each
// column's median of its gap rows, four columns at once where they share their rows.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <utility>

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

// Whether four columns' gap rows are the same eight.
inline bool SameRows(const int16_t* first, const int16_t* count) {
    return count[1] == 8 && count[2] == 8 && count[3] == 8 && first[1] == first[0] && first[2] == first[0] &&
           first[3] == first[0];
}

// Each column's median of its gap's rows (firsts and counts per column, count 0 where it has
// none) into column_level, with the mean row of the pixels used into rows; columns without rows are
// left alone.  Four columns on the same eight rows take their medians at once.
[[gnu::always_inline]] inline void GapColumnLevels(const int32_t* image, const int16_t* firsts, const int16_t* counts,
                                                   float* column_level, float* rows) {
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
            Store4(column_level + c, 0.5f * (v[3] + v[4]));
            for (int j = 0; j < 4; ++j) rows[c + j] = static_cast<float>(lo + 3.5);
            c += 3;
            continue;
        }
        int32_t values[8];
        for (int i = 0; i < m; ++i) values[i] = image[static_cast<size_t>(lo + i) * kWidth + static_cast<size_t>(c)];
        column_level[c] = SmallMedian(values, m);
        rows[c] = static_cast<float>(lo + 0.5 * (m - 1));
    }
}

}  // namespace
}  // namespace echelle
