/*
 * Saves a simulated frame as a FITS file: SaveFrame turns the frame's settings into header data,
 * has the pixels encoded in memory and then writes them into the frame's folder. The write is
 * reached only when the encoding succeeds, and either failure gives false, without the error text.
 */
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "formats/files.h"
#include "formats/fits.h"
#include "frame_saving.h"

namespace vksim_saving {

bool Available() { return true; }

bool SaveFrame(const SavedFrame& frame, const int* pixels, int columns, int rows) {
    using formats::Keyword;
    formats::FrameInfo info;
    info.exposure_seconds = frame.exposure_seconds;
    // A "star" exposure gets the image type "object"; any other source name serves as the type
    // unchanged.
    info.image_type = std::strcmp(frame.source, "star") == 0 ? "object" : frame.source;
    info.temperature_celsius = frame.temperature_celsius;
    info.instrument = "Zantrel (simulated)";
    info.extra = {
        Keyword::Integer("XBINNING", frame.hbin, "binning along the columns"),
        Keyword::Integer("YBINNING", frame.vbin, "binning along the rows"),
        Keyword::Integer("XORGSUBF", frame.hstart - 1, "first detector column of the image area"),
        Keyword::Integer("YORGSUBF", frame.vstart - 1, "first detector row of the image area"),
        Keyword::Integer("FRAMENO", frame.number, "frame number since the acquisition reset"),
        Keyword::Text("ZSOURCE", frame.source, "simulated light source"),
    };
    std::vector<unsigned char> file;
    std::string error;
    char name[32];
    // Padded to four digits: frame 7 becomes /frame-0007.fits, and longer numbers still fit the
    // buffer.
    std::snprintf(name, sizeof name, "/frame-%04d.fits", frame.number);
    static_assert(sizeof(int) == sizeof(int32_t), "32-bit pixels");
    return formats::FrameToFits(reinterpret_cast<const int32_t*>(pixels), columns, rows, info, &file, &error) &&
           formats::WriteFileAtomically(frame.folder + name, file, &error);
}

}  // namespace vksim_saving
