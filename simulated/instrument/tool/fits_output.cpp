/*
 * Packs a rendered frame and its facts into a FITS image and writes it to disk. WriteFitsFrame
 * copies the facts into the header description, encodes everything in memory and only then touches
 * the file.
 */
#include "fits_output.h"

#include "formats/files.h"
#include "formats/fits.h"
#include "instrument/model.h"

namespace tool {

bool FitsAvailable() { return true; }

// Only the data pointer is passed on, without a length, so pixels must hold at least
// kDetectorWidth * kDetectorHeight values.
bool WriteFitsFrame(const std::string& path, const std::vector<int32_t>& pixels, const FrameFacts& facts,
                    std::string* error) {
    using formats::Keyword;
    formats::FrameInfo info;
    info.exposure_seconds = facts.exposure_seconds;
    info.image_type = facts.image_type;
    info.temperature_celsius = facts.temperature_celsius;
    info.instrument = "Zantrel (simulated)";
    info.extra = {
        Keyword::Text("ZSOURCE", facts.source, "simulated light source"),
        Keyword::Real("ZTEMPCAL", facts.calibrated_celsius, "[C] calibration temperature of the model"),
        Keyword::Real("ZDRIFTX", facts.drift_columns, "[pix] true image shift to higher columns"),
        Keyword::Real("ZDRIFTY", facts.drift_rows, "[pix] true image shift to higher rows"),
        Keyword::Integer("ZSEED", static_cast<long long>(facts.seed), "noise seed"),
        Keyword::Logical("ZNOISE", facts.noise, "read and photon noise rendered"),
        Keyword::Integer("ZFORDER", facts.first_order, "physical number of the first order"),
        Keyword::Integer("ZNORDERS", facts.order_count, "orders on the detector"),
        Keyword::Integer("ZSATURAT", instrument::kSaturation, "[adu] largest pixel value"),
    };
    std::vector<unsigned char> file;
    // The second step runs only if the first succeeds, so a frame that cannot be encoded never
    // reaches the path.
    return formats::FrameToFits(pixels.data(), instrument::kDetectorWidth, instrument::kDetectorHeight, info, &file,
                                error) &&
           formats::WriteFileAtomically(path, file, error);
}

}  // namespace tool
