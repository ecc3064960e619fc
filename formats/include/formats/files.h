// Whole-file reads and writes for the output files of the programs.
#pragma once

#include <string>
#include <vector>

namespace formats {

// Writes bytes to path through a new file beside it that replaces path when complete (a
// reader never sees half a file, and a link planted at path is replaced, not followed).
// The file gets mode 0644.
bool WriteFileAtomically(const std::string& path, const std::vector<unsigned char>& bytes, std::string* error);

// Reads a regular file whole; at most limit bytes.
bool ReadWholeFile(const std::string& path, std::vector<unsigned char>* bytes, std::string* error,
                   size_t limit = size_t{1} << 30);

}  // namespace formats
