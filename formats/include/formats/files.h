// Whole-file reads and writes for the output files of the programs.
#pragma once

#include <string>
#include <vector>

namespace formats {

// Writes bytes to path with platform::WriteFileAtomically (a reader never sees half a
// file, a failure keeps the old one, and a link planted at path is replaced, not followed).
bool WriteFileAtomically(const std::string& path, const std::vector<unsigned char>& bytes, std::string* error);

// Reads a regular file whole; at most limit bytes.
bool ReadWholeFile(const std::string& path, std::vector<unsigned char>* bytes, std::string* error,
                   size_t limit = size_t{1} << 30);

}  // namespace formats
