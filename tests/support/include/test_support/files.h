// Whole-file reads and writes for tests.
#pragma once

#include <string>
#include <vector>

namespace test_support {

// The bytes of the file; "" when it cannot be read.
std::string ReadFile(const std::string& path);
// Replaces the file's content with `content`; false when it cannot be written.
bool WriteFile(const std::string& path, const std::string& content);
// True when `path` names anything (a link is followed).
bool FileExists(const std::string& path);
// Copies the file, overwriting `to`, with the permissions of `from`; false on failure.
bool CopyFile(const std::string& from, const std::string& to);
// The lines of `text` without their line feeds (a last line without one counts too).
std::vector<std::string> SplitLines(const std::string& text);

}  // namespace test_support
