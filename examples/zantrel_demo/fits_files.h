// The demo's FITS and PNG files: the frame it reduced, the merged spectrum and a quick look
// of the frame with the traced orders' extraction windows.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "formats/fits.h"
#include "plot.h"

namespace demo {

// Reads a frame file of width x height pixels: FITS, or raw 32-bit little-endian pixels;
// facts receives what the file says of the frame (a FITS frame's CCD-TEMP).
bool ReadFrameFile(const std::string& path, int width, int height, std::vector<int32_t>* frame,
                   formats::FrameFileFacts* facts, std::string* error);

struct FrameFacts {
    double exposure_seconds = 1.0;
    double temperature_celsius = 0.0;  // the internal temperature the frame was taken at; NaN: unknown
    std::string date_obs;              // empty: now
    std::string image_type = "object";
};

// frame.fits: the frame as reduced (after the temperature shift), 32-bit pixels.
bool WriteFrameFits(const std::string& path, const std::vector<int32_t>& frame, int width, int height,
                    const FrameFacts& facts, std::string* error);

// spectrum.fits: the merged spectrum (table and 1-D image with its wavelength solution).
bool WriteSpectrumFits(const std::string& path, const std::vector<SpectrumPoint>& points, const FrameFacts& facts,
                       std::string* error);

// A PNG of the frame with the extraction windows of the calibration entries' traces (the
// SDK's 20 records of 14 values; records without an order number are skipped), numbered, and
// the saturated pixels marked, as the configuration file sets the engine's window and
// saturation level.
bool WriteQuickLookPng(const std::string& path, const std::vector<int32_t>& frame, int width, int height,
                       const std::vector<int>& entries, const std::string& configuration, std::string* error);

}  // namespace demo
