// FNV-1a, the 64-bit hash by which the tests compare results across builds and processes:
// equal bytes give equal hashes on every build.
#pragma once

#include <cstddef>
#include <cstdint>

namespace test_support {

inline constexpr uint64_t kFnv1aStart = 0xcbf29ce484222325ull;

// The hash of size more bytes at data, continuing from hash.
inline uint64_t Fnv1a(uint64_t hash, const void* data, size_t size) {
    const auto* bytes = static_cast<const unsigned char*>(data);
    for (size_t i = 0; i < size; ++i) hash = (hash ^ bytes[i]) * 0x100000001b3ull;
    return hash;
}

}  // namespace test_support
