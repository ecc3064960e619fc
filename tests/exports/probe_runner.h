// Runs vkzantrel_probe in a fresh process whose temporary folder is a folder of the test's
// own, and reads the log the library leaves there.
#pragma once

#include <string>
#include <vector>

#include "test_support/files.h"
#include "test_support/process.h"
#include "test_support/temp_folder.h"

namespace probe {

// Runs `program args...` with TMPDIR=tmpdir (and the rest of the environment as it is).
test_support::ProgramResult Run(const std::string& program, const std::vector<std::string>& args,
                                const std::string& tmpdir);
// The probe, loading the library built in this tree.
test_support::ProgramResult RunProbe(const std::vector<std::string>& commands, const std::string& tmpdir);

// The log's lines without the byte-order mark and the line ends.
std::vector<std::string> LogLines(const std::string& path);

}  // namespace probe
