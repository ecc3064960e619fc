// Saving delivered frames as FITS files (acquisition.cpp), where the build has cfitsio.
// Internal to the "VKMCD64D.DLL" stand-in.
#pragma once

#include <string>

namespace vksim_saving {

struct SavedFrame {
    std::string folder;
    int number = 0;
    const char* source = "lamp";  // dark, lamp, star, flat
    double exposure_seconds = 0.0;
    double temperature_celsius = 0.0;
    int hbin = 1;
    int vbin = 1;
    int hstart = 1;
    int vstart = 1;
};

// True when this build can save frames.
bool Available();

// Writes folder/frame-<number>.fits from columns x rows pixels; false when it could not.
bool SaveFrame(const SavedFrame& frame, const int* pixels, int columns, int rows);

}  // namespace vksim_saving
