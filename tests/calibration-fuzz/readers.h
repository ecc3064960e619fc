// The three text readers fed with arbitrary bytes.  Each writes the bytes to a file, runs
// the reader and checks the documented outcome; a violation aborts (so that both the
// deterministic corpus test and libFuzzer report it).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace reader_fuzz {

// A scratch file for this process; the readers open it by path.
const std::string& ScratchPath();

void TemperatureFile(const uint8_t* data, size_t size);
void ConstantsFile(const uint8_t* data, size_t size);
void ConfigurationFile(const uint8_t* data, size_t size);
void TemperatureValues(const uint8_t* data, size_t size);

}  // namespace reader_fuzz
