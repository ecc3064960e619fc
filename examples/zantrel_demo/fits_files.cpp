/*
 * Converts the demo's frames, spectrum points and calibration records into the formats library's
 * structures and has them encoded as FITS or PNG. Each writer builds the whole file in memory
 * first and hands it to WriteFileAtomically only when encoding succeeded, so a failed encoding
 * leaves the path untouched. Both stages report through the same error string. The functions share
 * no state and can be called in any order.
 */
#include "fits_files.h"

#include <cmath>

#include "formats/files.h"
#include "formats/fits.h"
#include "formats/png.h"
#include "instrument/folder.h"
#include "zantrel_engine_abi.h"

namespace demo {

namespace {

constexpr int kEntryFields = ZANTREL_ENGINE_ENTRY_FIELDS;
constexpr double kRowUnit = 0.001;  // trace coefficients: thousandths of a row

}  // namespace

bool ReadFrameFile(const std::string& path, int width, int height, std::vector<int32_t>* frame,
                   formats::FrameFileFacts* facts, std::string* error) {
    return formats::ReadFrameFile(path, width, height, frame, error, facts);
}

bool WriteFrameFits(const std::string& path, const std::vector<int32_t>& frame, int width, int height,
                    const FrameFacts& facts, std::string* error) {
    formats::FrameInfo info;
    info.exposure_seconds = facts.exposure_seconds;
    info.date_obs = facts.date_obs;
    info.image_type = facts.image_type;
    info.temperature_celsius = facts.temperature_celsius;
    std::vector<unsigned char> file;
    return formats::FrameToFits(frame.data(), width, height, info, &file, error) &&
           formats::WriteFileAtomically(path, file, error);
}

bool WriteSpectrumFits(const std::string& path, const std::vector<SpectrumPoint>& points, const FrameFacts& facts,
                       std::string* error) {
    std::vector<formats::SpectrumPoint> table;
    table.reserve(points.size());
    for (const SpectrumPoint& p : points) table.push_back({p.wavelength_nm, p.intensity, 0.0, p.order});
    formats::SpectrumInfo info;
    info.flux_unit = "adu";
    info.exposure_seconds = facts.exposure_seconds;
    info.date_obs = facts.date_obs;
    // NaN stands for an unknown temperature and a FITS header cannot hold it as a number, so the
    // keyword is then left out.
    if (std::isfinite(facts.temperature_celsius)) {
        info.extra = {formats::Keyword::Real("CCD-TEMP", facts.temperature_celsius, "[C] internal temperature")};
    }
    std::vector<unsigned char> file;
    return formats::SpectrumToFits(table, info, &file, error) && formats::WriteFileAtomically(path, file, error);
}

bool WriteQuickLookPng(const std::string& path, const std::vector<int32_t>& frame, int width, int height,
                       const std::vector<int>& entries, const std::string& configuration, std::string* error) {
    std::vector<formats::Trace> traces;
    // The bound admits whole records only: 280 values at 14 each give k = 0 to 19, a trailing
    // partial record is ignored, and an empty vector yields no traces.
    for (size_t k = 0; (k + 1) * kEntryFields <= entries.size(); ++k) {
        const int* entry = &entries[k * kEntryFields];
        if (entry[0] == 0) continue;
        // Fields 11 to 13 are integers in thousandths, so 512250 becomes 512.25 rows; the order
        // number goes along as the label.
        traces.push_back({entry[11] * kRowUnit, entry[12] * kRowUnit, entry[13] * kRowUnit, entry[0]});
    }
    // The engine's window and saturation level from the configuration; its defaults else.
    instrument::InstrumentConfiguration c;
    // Kept apart from error because an unreadable configuration does not fail the picture, and the
    // caller should not find a message beside a true result.
    std::string ignored;
    instrument::ReadConfiguration(configuration, &c, &ignored);
    formats::QuickLookMarks marks;
    marks.window_half_width = c.extraction_half_width;
    marks.saturation = c.saturation;
    std::vector<unsigned char> file;
    return formats::FrameToPng(frame.data(), width, height, traces, &file, error, marks) &&
           formats::WriteFileAtomically(path, file, error);
}

}  // namespace demo
