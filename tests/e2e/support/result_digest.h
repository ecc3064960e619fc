// The hash by which the client program and the tests compare spectra across processes.
#pragma once

#include <cstdint>
#include <vector>

namespace e2e {

// FNV-1a over the points and the spectrum's records: equal spectra have equal hashes.
inline uint64_t SpectrumHash(int points, const std::vector<int>& records) {
    uint64_t hash = 14695981039346656037ull;
    auto add = [&hash](uint32_t word) {
        for (int i = 0; i < 4; ++i) {
            hash ^= (word >> (8 * i)) & 0xFFu;
            hash *= 1099511628211ull;
        }
    };
    add(static_cast<uint32_t>(points));
    for (int value : records) add(static_cast<uint32_t>(value));
    return hash;
}

}  // namespace e2e
