// The sample instrument folder of the simulated instrument, and the files in it.
//
// Layout (names as the sample uses them):
//   <folder>/zantrel.cfg                        instrument configuration file
//   <folder>/Instrument/CalTemperature.txt      temperature calibration (per-degree image drift)
//   <folder>/Instrument/ZantrelConstants.txt    the 24 calibration constants
//   <folder>/Instrument/LampLines.txt           the calibration lamp's line list
//   <folder>/Instrument/EchelleCalibration.txt  written by the engine when it saves
//
// The configuration file is text, one entry per line, lines ended by a line feed (a carriage
// return before it is ignored).  Empty lines and lines starting with "//" or "#" are comments.
//   CalibrationConstants name="ZantrelConstants.txt"   the constants file in Instrument/
//   EchelleCalibration name="EchelleCalibration.txt"   the engine's saved calibration
//   LampLines name="LampLines.txt"                     the lamp line list
//   FlatField name="Flat.raw"                          optional flat-field frame
//   Key=value                                          one model parameter
// The model keys: FirstOrder, OrderCount (1..20), GratingConstant, DispersionA1..A3, FirstRow,
// RowSpacing, SpacingGrowth, Tilt, Curvature, ProfileSigma, LineSigma, Bias, ReadNoise,
// ScatteredLight (the fields of ModelParameters); the engine's keys: ExtractionHalfWidth,
// OptimalExtraction (1, or 0 for box sums) and Saturation (counts).  The file is read only
// when it is a regular file of at most kMaxConfigurationBytes.
// File names are plain names inside the Instrument folder: a name with a path separator, a
// drive colon or a ".." is refused.  Model parameters that the file does not give keep the
// values of the simulated instrument as built; an unknown key, a value that is not a number
// and a value out of its range make the file invalid.
//
// zantrel_instrument_tool (tool/main.cpp) writes this folder and renders frames to files:
// 1024 x 1024 pixels, row after row, each a 32-bit signed little-endian integer, no header.
//
// LampLines.txt: "//" comment lines, then one line per lamp line: the wavelength in nm and
// the relative intensity, separated by white space, sorted by wavelength.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "instrument/model.h"

namespace instrument {

inline constexpr char kConfigurationName[] = "zantrel.cfg";
inline constexpr char kInstrumentFolderName[] = "Instrument";
inline constexpr char kTemperatureFileName[] = "CalTemperature.txt";
inline constexpr char kConstantsFileName[] = "ZantrelConstants.txt";
inline constexpr char kLineListFileName[] = "LampLines.txt";
inline constexpr char kEngineCalibrationFileName[] = "EchelleCalibration.txt";

struct InstrumentConfiguration {
    ModelParameters model;
    std::string constants_name = kConstantsFileName;
    std::string engine_calibration_name = kEngineCalibrationFileName;
    std::string line_list_name = kLineListFileName;
    double extraction_half_width = 8.0;  // rows on each side of the trace summed by extraction
    // A flat-field frame (raw 1024 x 1024 frame file in Instrument/), empty for none: the
    // engine traces the orders on it and measures the blaze and flat response from it.
    std::string flat_field_name;
    // The engine's trace file in Instrument/, empty for none: one line per extraction with
    // the frame's measured offset from the calibration.
    std::string engine_trace_name;
    bool optimal_extraction = true;   // profile-weighted extraction; false: box sums
    double saturation = kSaturation;  // pixels at or above this value are not used
};

// Files larger than these are refused (they are outside input).
inline constexpr size_t kMaxConfigurationBytes = 64 * 1024;
inline constexpr size_t kMaxLineListBytes = 4 * 1024 * 1024;

// True when name is a plain file name (no separator, drive colon or ".." component).
bool IsPlainFileName(const std::string& name);

// Numbers in the instrument's text files (and the engine's saved calibration): the shortest
// text that reads back as the same double, "." as the decimal point; and its reading, the
// whole text one finite number, a leading "+" taken only where `plus` allows it.
std::string FormatNumber(double value);
bool ParseNumber(const std::string& text, double* value, bool plus = false);

// Writes the configuration file.  False when the file cannot be written.
bool WriteConfiguration(const std::string& path, const InstrumentConfiguration& configuration);
// Reads a configuration file; on failure returns false with a one-line reason in *error.
bool ReadConfiguration(const std::string& path, InstrumentConfiguration* configuration, std::string* error);

bool WriteLineList(const std::string& path, const std::vector<EmissionLine>& lines);
// Reads a line list; false when the file is missing, malformed or empty.
bool ReadLineList(const std::string& path, std::vector<EmissionLine>* lines);

// CalTemperature.txt: sixteen lines, each its text, a NUL byte and a line feed.
bool WriteTemperatureFile(const std::string& path, const TemperatureModel& model);
// The 24-line calibration constants file.
bool WriteConstantsFile(const std::string& path, const float (&constants)[24]);
// The constants the sample folder carries: the model's main parameters.
void SampleConstants(const ModelParameters& model, float (&constants)[24]);

// The folder of a file path (text before its last separator), or "." without one.
std::string FolderOf(const std::string& path);
// folder + separator + name.
std::string JoinPath(const std::string& folder, const std::string& name);

// Lays out the sample instrument folder in folder (created when missing): the configuration
// file, and in Instrument/ the temperature file, the constants file and the line list.  An
// existing engine calibration is removed, so the engine starts from its nominal calibration.
bool WriteSampleFolder(const std::string& folder, const InstrumentConfiguration& configuration,
                       const TemperatureModel& temperature, std::string* error);

}  // namespace instrument
