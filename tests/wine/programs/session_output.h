// What the Wine suite's programs share, so that their lines compare one to one: the frame
// size, the frame files they read and the way they print arrays and real numbers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace session_output {

// Frames are kSide x kSide pixels.
constexpr int kSide = 1024;

// An FNV-1a sum of the bytes, as eight hexadecimal digits.
inline std::string Sum(const void* data, std::size_t bytes) {
    std::uint32_t hash = 2166136261u;
    const unsigned char* p = static_cast<const unsigned char*>(data);
    for (std::size_t i = 0; i < bytes; ++i) hash = (hash ^ p[i]) * 16777619u;
    char text[32];
    std::snprintf(text, sizeof text, "%08x", static_cast<unsigned>(hash));
    return text;
}

// A real number with six significant digits.
inline std::string Float(double value) {
    char text[64];
    std::snprintf(text, sizeof text, "%.6g", value);
    return text;
}

// A frame file: kSide x kSide 32-bit little-endian pixels.  False when the file is shorter.
inline bool ReadFrame(const char* path, std::vector<int>& image) {
    image.assign(static_cast<std::size_t>(kSide) * kSide, 0);
    std::ifstream file(path, std::ios::binary);
    const std::streamsize bytes = static_cast<std::streamsize>(image.size() * sizeof(int));
    return static_cast<bool>(file.read(reinterpret_cast<char*>(image.data()), bytes));
}

}  // namespace session_output
