// The optical model of the simulated Zantrel instrument.
//
// One model serves the camera stand-in (which renders the frames it hands out), the echelle
// engine stand-in (which reads the nominal geometry from the instrument configuration) and
// the tests (which compare the engine's results with the model's truth).
//
// Geometry.  The detector has 1024 x 1024 pixels, row-major, row r starting at pixel
// r * 1024.  OrderCount() echelle orders lie on it as curved horizontal stripes; order index
// k = 0 .. OrderCount()-1 has the physical order number m = first_order + k and lies lower on
// the detector (higher row numbers) for higher k.  With u = (column - 512) / 512:
//   wavelength(k, column) = G / m * (1 + a1 u + a2 u^2 + a3 u^3)             [nm]
//   trace row(k, column)  = first_row + k * row_spacing + k (k - 1) / 2 * spacing_growth
//                           + tilt * u + curvature * u^2                     [rows]
// where G is the grating constant (m times the blaze wavelength).  Wavelength grows with the
// column; neighbouring orders overlap in wavelength near their ends.  The light of an order
// is spread across rows by a Gaussian profile (profile_sigma rows) and along the order by a
// Gaussian line spread function (line_sigma columns).  The profile across the order may
// also carry wings (a wider Gaussian holding a fraction of the light), be asymmetric (the
// two halves of the core Gaussian of different widths) or have a flat top (a uniform slit
// image blurred by the core Gaussian), as slicers and fibres give.  The blaze efficiency of order m at
// wavelength w is sinc^2(pi m (w - G/m) / (G/m)), 1 at the order's blaze wavelength.
//
// Temperature.  A frame rendered at internal temperature T is the reference frame displaced
// by dx = (Tcal - T) * x_change + x_adjustment columns towards higher column numbers and
// dy = (Tcal - T) * y_change + y_adjustment rows towards higher row numbers, the per-degree
// model of the instrument's CalTemperature.txt.  Shifting the frame back by the rounded
// displacement (the SDK's image temperature adjustment) undoes the whole-pixel part.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace instrument {

inline constexpr int kDetectorWidth = 1024;
inline constexpr int kDetectorHeight = 1024;
inline constexpr int kDetectorPixels = kDetectorWidth * kDetectorHeight;
// The largest pixel value the simulated 16-bit converter delivers.
inline constexpr int32_t kSaturation = 65535;

// The instrument's optical and detector parameters.  The defaults describe the simulated
// instrument as built; the configuration file carries the same values for the engine.
struct ModelParameters {
    int first_order = 34;  // physical order number of order index 0
    int order_count = 20;
    double grating_constant_nm = 23800.0;  // m * blaze wavelength
    double dispersion_a1 = 0.0175;         // wavelength polynomial in u, relative to G / m
    double dispersion_a2 = 0.0006;
    double dispersion_a3 = 0.00004;
    double first_row = 70.0;        // trace of order 0 at the centre column
    double row_spacing = 41.0;      // rows between order 0 and order 1
    double spacing_growth = 0.35;   // extra rows per further order
    double tilt = 6.0;              // rows added at the right edge (u = 1)
    double curvature = 18.0;        // rows added at both edges (u = +-1)
    double profile_sigma = 1.8;     // rows, Gaussian across the order
    // The profile's shape beyond the Gaussian (rendering only; the engine measures it):
    double profile_wing_fraction = 0.0;  // share of the light in the wings
    double profile_wing_sigma = 0.0;     // rows, the wings' Gaussian width (0: 3 profile_sigma)
    double profile_asymmetry = 0.0;      // -0.9..0.9: core widths (1 - a) sigma above, (1 + a) sigma below the trace
    double profile_flat_top = 0.0;       // rows, width of a flat top (uniform, blurred by profile_sigma)
    double line_sigma = 1.2;        // columns, Gaussian line spread function
    double bias = 200.0;            // counts added to every pixel
    double read_noise = 4.0;        // counts rms per pixel
    double scattered_light = 0.01;  // background level, as a fraction of an order's mean column flux
};

// The per-degree temperature model of CalTemperature.txt (values of the sample folder).
struct TemperatureModel {
    double calibrated_celsius = 20.0;
    double x_change_per_degree = 1.25;
    double y_change_per_degree = 0.5;
    double x_adjustment = 0.0;
    double y_adjustment = 0.0;
};

struct Displacement {
    double dx = 0.0;  // columns towards higher column numbers
    double dy = 0.0;  // rows towards higher row numbers
};

// The image displacement at an internal temperature.
Displacement DriftAt(const TemperatureModel& model, double temperature_celsius);

enum class Source {
    kDark,  // no light: bias and read noise only
    kLamp,  // calibration lamp: emission lines of LampLines()
    kStar,  // star-like continuum with the absorption lines of StarLines()
    kFlat,  // flat-field lamp: a smooth continuum
};

// A calibration lamp line: wavelength in nm (as the line list gives it) and its total counts
// per second at the blaze peak.
struct EmissionLine {
    double wavelength_nm;
    double intensity;
};

// A stellar absorption line: wavelength in nm, central depth (0..1) and Gaussian width in nm.
struct AbsorptionLine {
    double wavelength_nm;
    double depth;
    double sigma_nm;
};

// The lamp's line list, sorted by wavelength; the list ships with the stand-ins and is
// written into the sample instrument folder.  Deterministic (the same on every run).
const std::vector<EmissionLine>& LampLines();
// The star's absorption lines, sorted by wavelength.  Deterministic.
const std::vector<AbsorptionLine>& StarLines();

class InstrumentModel {
public:
    InstrumentModel() = default;
    explicit InstrumentModel(const ModelParameters& parameters) : p_(parameters) {}

    const ModelParameters& Parameters() const { return p_; }
    int OrderCount() const { return p_.order_count; }
    int OrderNumber(int order_index) const { return p_.first_order + order_index; }

    // Wavelength in nm at a (fractional) column of the reference frame; pixel centres lie at
    // whole column numbers.
    double Wavelength(int order_index, double column) const;
    // Nanometres per column at a column.
    double Dispersion(int order_index, double column) const;
    // The column at which a wavelength falls in an order (the inverse of Wavelength).
    double Column(int order_index, double wavelength_nm) const;
    // The order's centre row at a column of the reference frame.
    double TraceRow(int order_index, double column) const;
    // The fraction of an order's light in the detector row whose centre lies at distance
    // d rows from the trace (towards higher rows): the profile integrated over the pixel.
    double ProfileFraction(double d) const;
    // Rows from the trace beyond which the profile holds a negligible share of the light.
    double ProfileReach() const;
    // Blaze efficiency (0..1) of an order at a wavelength.
    double Blaze(int order_index, double wavelength_nm) const;
    // The wavelength where two neighbouring orders k and k+1 are equally efficient: the
    // natural place to join them in a merged spectrum.  The column of this wavelength lies
    // near the high-column end of order k and the low-column end of order k+1.
    double CrossoverWavelength(int order_index) const;

private:
    ModelParameters p_;
};

// A cosmic-ray track: a straight segment of charge through the detector.  Each pixel it
// crosses gets counts_per_pixel times the length of the segment inside that pixel.
struct CosmicTrack {
    double row = 0.0, column = 0.0;  // the segment's centre
    double angle = 0.0;              // radians from the column direction (0: down a column)
    double length = 0.0;             // pixels
    double counts_per_pixel = 0.0;   // charge per pixel of path
};

// Adds a track's charge to a rendered frame, clipping at kSaturation.
void AddTrack(const CosmicTrack& track, int32_t* pixels);

// Rendering settings of one frame.
struct RenderSettings {
    double exposure_seconds = 1.0;  // light scales with it; bias and read noise do not
    bool read_noise = true;         // Gaussian read noise of ModelParameters::read_noise
    bool shot_noise = true;         // Gaussian approximation of photon noise
    bool saturate = true;           // clip to 0 .. kSaturation like a 16-bit converter
    std::vector<CosmicTrack> tracks;  // added after the noise (their own charge is exact)
};

// The noiseless counts that fall into one column of one order (summed over the order's
// profile, without bias and scattered light) for a source, exposure and displacement:
// OrderCount() * kDetectorWidth values, order by order, column by column, in detector columns.
// This is the truth with which order extraction is compared.
std::vector<double> ColumnFlux(const InstrumentModel& model, Source source, double exposure_seconds,
                               Displacement displacement);

// Renders one frame of kDetectorPixels values into pixels.  The seed picks the noise; the
// same arguments give the same frame.  Thread-safe.  A temperature or exposure that is not
// a finite number (or a negative exposure, or a drift beyond the detector) gives a dark frame.
void RenderFrame(const InstrumentModel& model, const TemperatureModel& temperature, Source source,
                 double temperature_celsius, const RenderSettings& settings, uint32_t seed, int32_t* pixels);

// The same with the default model, the sample folder's temperature model and default settings
// apart from the exposure: what the camera stand-in uses for its frame fetch.
void RenderFrame(Source source, double temperature_celsius, double exposure_seconds, uint32_t seed, int32_t* pixels);

}  // namespace instrument
