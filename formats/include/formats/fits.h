// FITS frames and spectra of the Zantrel instrument, written and read through cfitsio.
//
// Files are built in memory (an INDI driver sends them as BLOBs, a program writes them with
// WriteFileAtomically) and read from memory, so one code path serves both.
//
// Frame: a primary image of BITPIX 32 (the SDK's 32-bit signed pixels, exactly), NAXIS1 the
// width, NAXIS2 the height, row 0 of the frame first (FITS row 1), with the observer's
// keywords: EXPTIME, DATE-OBS, IMAGETYP, CCD-TEMP, INSTRUME and any the caller adds.
//
// Spectrum (spectrum.fits):
//   primary HDU   the merged flux as a 1-D image (BUNIT the flux unit) with its wavelength
//                 solution: linear (CTYPE1 'WAVE', CRVAL1/CDELT1 in nm) when the points are
//                 evenly spaced, else tabulated (CTYPE1 'WAVE-TAB', the wavelengths in the
//                 'WCS-TAB' extension), exact either way
//   'SPECTRUM'    binary table, one row a point in increasing wavelength: WAVELENGTH (nm),
//                 FLUX, VARIANCE (when given), ORDER (the physical echelle order)
//   'WCS-TAB'     for the tabulated solution: one row, column COORDS with every wavelength
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace formats {

// One header keyword: a text, an integer, a real number or a logical.
struct Keyword {
    enum class Kind { kText, kInteger, kReal, kLogical };
    std::string name;
    Kind kind = Kind::kText;
    std::string text;
    long long integer = 0;
    double real = 0.0;
    bool logical = false;
    std::string comment;

    static Keyword Text(std::string name, std::string value, std::string comment = {});
    static Keyword Integer(std::string name, long long value, std::string comment = {});
    static Keyword Real(std::string name, double value, std::string comment = {});
    static Keyword Logical(std::string name, bool value, std::string comment = {});
};

// The time now as FITS writes it in DATE and DATE-OBS: "YYYY-MM-DDThh:mm:ss.sss", UTC.
std::string UtcTimestamp();

// The keywords every frame carries.  NaN temperature: not known, CCD-TEMP left out.
struct FrameInfo {
    double exposure_seconds = 0.0;
    std::string date_obs;               // empty: now
    std::string image_type = "object";  // lamp, flat, object, dark
    double temperature_celsius = 0.0;   // the internal temperature of the instrument
    std::string instrument = "Zantrel";
    std::vector<Keyword> extra;  // written after the standard ones
};

// A frame of width x height 32-bit pixels, row after row, as a FITS file.
bool FrameToFits(const int32_t* pixels, int width, int height, const FrameInfo& info, std::vector<unsigned char>* file,
                 std::string* error);

// A frame read back from a FITS file: its pixels (converted to 32-bit integers, rounded,
// whatever BITPIX the file has), size and every header keyword as the text FITS holds.
struct Frame {
    int width = 0;
    int height = 0;
    std::vector<int32_t> pixels;
    std::map<std::string, std::string> keywords;
};
bool FitsToFrame(const std::vector<unsigned char>& file, Frame* frame, std::string* error);

// True when bytes begin like a FITS file ("SIMPLE  =").
bool LooksLikeFits(const std::vector<unsigned char>& bytes);

// What a frame file says about itself besides its pixels.
struct FrameFileFacts {
    bool fits = false;             // a FITS file (else raw pixels, which carry nothing)
    bool has_temperature = false;  // CCD-TEMP holds a usable temperature
    double temperature_celsius = 0.0;
    std::string temperature_note;  // why a FITS frame's temperature is unknown: "no CCD-TEMP", ...
};

// The internal temperature a FITS frame's header gives in CCD-TEMP (degrees Celsius): false,
// with the reason in *note, when the keyword is missing, not a number, 999 (the SDK's
// unknown temperature) or outside -100 to 100 degrees.
bool FrameTemperature(const std::map<std::string, std::string>& keywords, double* celsius, std::string* note);

// Reads a frame file: FITS (recognised by its first card) or raw, width x height 32-bit
// signed little-endian pixels with nothing else.  A FITS frame must have the size given.
// facts, when given, receives what the file says of the frame.
bool ReadFrameFile(const std::string& path, int width, int height, std::vector<int32_t>* pixels, std::string* error,
                   FrameFileFacts* facts = nullptr);

struct SpectrumPoint {
    double wavelength_nm = 0.0;
    double flux = 0.0;
    double variance = 0.0;  // read only when SpectrumInfo::has_variance
    int order = 0;
};

struct SpectrumInfo {
    // FITS unit text of FLUX (VARIANCE has its square).  The extracted flux is a sum of
    // pixel values, "adu" as in the frames; specutils' table reader takes a FLUX column of
    // "adu", "ct/s" or a flux density, not one of plain counts.
    std::string flux_unit = "adu";
    bool has_variance = false;
    double exposure_seconds = 0.0;  // < 0: EXPTIME left out
    std::string date_obs;           // empty: left out
    std::string instrument = "Zantrel";
    std::vector<Keyword> extra;  // written into the primary header
};

// The merged spectrum, points in increasing wavelength, as a FITS file (layout above).
bool SpectrumToFits(const std::vector<SpectrumPoint>& points, const SpectrumInfo& info,
                    std::vector<unsigned char>* file, std::string* error);

// The SPECTRUM table of a spectrum file read back, for programs that take spectra in.
bool FitsToSpectrum(const std::vector<unsigned char>& file, std::vector<SpectrumPoint>* points, bool* has_variance,
                    std::string* error);

}  // namespace formats
