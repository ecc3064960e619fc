// The hash by which the client program and the tests compare spectra across processes.
#pragma once

#include <cstdint>
#include <vector>

#include "test_support/digest.h"

namespace e2e {

// FNV-1a over the points and the spectrum's records: equal spectra have equal hashes.
inline uint64_t SpectrumHash(int points, const std::vector<int>& records) {
    uint64_t hash = test_support::kFnv1aStart;
    auto add = [&hash](uint32_t word) {
        const unsigned char bytes[4] = {static_cast<unsigned char>(word), static_cast<unsigned char>(word >> 8),
                                        static_cast<unsigned char>(word >> 16), static_cast<unsigned char>(word >> 24)};
        hash = test_support::Fnv1a(hash, bytes, sizeof bytes);
    };
    add(static_cast<uint32_t>(points));
    for (int value : records) add(static_cast<uint32_t>(value));
    return hash;
}

}  // namespace e2e
