#include "instrument/model.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <memory>
#include <mutex>

namespace instrument {
namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr double kCentreColumn = kDetectorWidth / 2.0;

// A small deterministic generator (splitmix64), so that line lists and noise are the same
// with every compiler and standard library.
class Random {
public:
    explicit Random(uint64_t seed) : state_(seed) {}
    uint64_t Next() {
        uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    // Uniform in [0, 1).
    double Uniform() { return static_cast<double>(Next() >> 11) * (1.0 / 9007199254740992.0); }
    double Between(double lo, double hi) { return lo + (hi - lo) * Uniform(); }
    double Gaussian() {
        double u1 = Uniform();
        // Uniform can return exactly 0, whose logarithm is minus infinity; the floor caps the
        // deviate at about 37 instead.
        if (u1 < 1e-300) u1 = 1e-300;
        const double u2 = Uniform();
        return std::sqrt(-2.0 * std::log(u1)) * std::cos(2.0 * kPi * u2);
    }

private:
    uint64_t state_;
};

// Standard normal cumulative distribution.
double Phi(double x) { return 0.5 * std::erfc(-x / std::sqrt(2.0)); }

// The fraction of a unit Gaussian (centre, sigma) that falls on the pixel [p - 0.5, p + 0.5].
double PixelFraction(double p, double centre, double sigma) {
    // Neighbouring pixels share an edge, so the fractions along a row or column of pixels add up
    // to 1 and no flux is lost. A Gaussian of sigma 1 centred on a pixel leaves about 0.383 there.
    return Phi((p + 0.5 - centre) / sigma) - Phi((p - 0.5 - centre) / sigma);
}

// The integral of Phi(x / sigma) over x from -infinity to x, which makes the pixel integral
// of a uniform slit image blurred by a Gaussian a difference of four terms.
double PhiIntegral(double x, double sigma) {
    const double t = x / sigma;
    return sigma * (t * Phi(t) + std::exp(-0.5 * t * t) / std::sqrt(2.0 * kPi));
}

// The limit at zero is returned directly, since sin(x) / x would be 0 / 0 exactly at a blaze
// centre.
double Sinc(double x) { return std::fabs(x) < 1e-12 ? 1.0 : std::sin(x) / x; }

// Star continuum: a 5800 K black-body shape, 1 at 500 nm, in counts per nm per second at
// the blaze peak once scaled.
constexpr double kStarScale = 2.0e6;
constexpr double kFlatLevel = 2.5e6;

// Gives the shape only: the constant factor is left out because StarContinuum divides by the value
// at 500 nm.
double Planck(double wavelength_nm, double kelvin) {
    const double c2 = 1.4387769e7;  // second radiation constant in nm K
    const double x = c2 / (wavelength_nm * kelvin);
    return 1.0 / (std::pow(wavelength_nm, 5.0) * (std::exp(x) - 1.0));
}

double StarContinuum(double wavelength_nm) {
    static const double norm = Planck(500.0, 5800.0);
    return kStarScale * Planck(wavelength_nm, 5800.0) / norm;
}

constexpr double kListStart = 432.0;
constexpr double kListEnd = 722.0;

// A list of lines from kListStart to kListEnd nm: gaps of min_gap plus up to gap_spread nm
// drawn from a generator seeded with seed, each line made by make(wavelength, random) at its
// wavelength rounded to 0.00001 nm.
template <typename Line, typename MakeLine>
std::vector<Line> LineList(uint64_t seed, double min_gap, double gap_spread, MakeLine make) {
    std::vector<Line> lines;
    Random random(seed);
    double w = kListStart;
    for (;;) {
        // The gap is added before the range test, so the first lamp line lies between 432.22 and
        // 432.72 nm. Only the copy handed to make is rounded; w keeps its full precision, so
        // rounding errors do not build up along the list.
        w += min_gap + random.Uniform() * gap_spread;
        if (w > kListEnd) break;
        // make draws from the same generator as the gaps. Changing how many numbers it takes moves
        // every later line.
        lines.push_back(make(std::round(w * 1e5) / 1e5, random));
    }
    return lines;
}

std::vector<EmissionLine> MakeLampLines() {
    return LineList<EmissionLine>(0x5A4E5452454C4C41ull, 0.22, 0.5, [](double wavelength, Random& random) {
        // A uniform exponent spreads the intensities evenly in logarithm: a draw of 0.5 gives
        // about 31,600, not the midpoint of the range.
        const double intensity = 5000.0 * std::pow(40.0, random.Uniform());  // 5e3 .. 2e5
        return EmissionLine{wavelength, std::round(intensity)};
    });
}

std::vector<AbsorptionLine> MakeStarLines() {
    return LineList<AbsorptionLine>(0x53544152ull, 0.45, 1.4, [](double wavelength, Random& random) {
        // Initialisers in braces are evaluated left to right, so the two draws keep a fixed order.
        // As function arguments their order would depend on the compiler.
        return AbsorptionLine{wavelength, random.Between(0.15, 0.7), random.Between(0.008, 0.03)};
    });
}

}  // namespace

Displacement DriftAt(const TemperatureModel& model, double temperature_celsius) {
    // Positive when the instrument is colder than at calibration. With a calibration at 20 and a
    // temperature of 18, d is 2 and dx is twice x_change_per_degree plus x_adjustment; at 20 only
    // the adjustments remain.
    const double d = model.calibrated_celsius - temperature_celsius;
    return {d * model.x_change_per_degree + model.x_adjustment, d * model.y_change_per_degree + model.y_adjustment};
}

// The list is built on the first call, which the language makes thread-safe, and the reference
// stays valid until the program ends.
const std::vector<EmissionLine>& LampLines() {
    static const std::vector<EmissionLine> lines = MakeLampLines();
    return lines;
}

const std::vector<AbsorptionLine>& StarLines() {
    static const std::vector<AbsorptionLine> lines = MakeStarLines();
    return lines;
}

double InstrumentModel::Wavelength(int order_index, double column) const {
    // Scales the column to -1 at column 0 and 0 at the centre column, where the order's blaze
    // wavelength falls.
    const double u = (column - kCentreColumn) / kCentreColumn;
    const double centre = p_.grating_constant_nm / OrderNumber(order_index);
    return centre * (1.0 + u * (p_.dispersion_a1 + u * (p_.dispersion_a2 + u * p_.dispersion_a3)));
}

double InstrumentModel::Dispersion(int order_index, double column) const {
    const double u = (column - kCentreColumn) / kCentreColumn;
    const double centre = p_.grating_constant_nm / OrderNumber(order_index);
    // The derivative of Wavelength with respect to the column, in nm per column; dividing by
    // kCentreColumn converts from the scaled u. It must change together with that polynomial, as
    // Column uses it for its Newton steps.
    return centre * (p_.dispersion_a1 + u * (2.0 * p_.dispersion_a2 + u * 3.0 * p_.dispersion_a3)) / kCentreColumn;
}

double InstrumentModel::Column(int order_index, double wavelength_nm) const {
    // Newton's method from the linear estimate; the polynomial is monotonic over the detector.
    const double centre = p_.grating_constant_nm / OrderNumber(order_index);
    // Inverts the polynomial with its two higher terms dropped, so dispersion_a1 must not be zero.
    // The result is not clamped and can lie off the detector, which ColumnFlux relies on for lines
    // just beyond the edge.
    double column = kCentreColumn + (wavelength_nm / centre - 1.0) / p_.dispersion_a1 * kCentreColumn;
    for (int i = 0; i < 20; ++i) {
        const double step = (Wavelength(order_index, column) - wavelength_nm) / Dispersion(order_index, column);
        column -= step;
        if (std::fabs(step) < 1e-10) break;
    }
    return column;
}

double InstrumentModel::TraceRow(int order_index, double column) const {
    const double u = (column - kCentreColumn) / kCentreColumn;
    const double k = order_index;
    // The gap from order k to k + 1 at a fixed column is row_spacing + k * spacing_growth. Order 3
    // therefore lies three spacings plus three growths (0 + 1 + 2) from order 0.
    return p_.first_row + k * p_.row_spacing + k * (k - 1.0) / 2.0 * p_.spacing_growth + p_.tilt * u +
           p_.curvature * u * u;
}

double InstrumentModel::ProfileFraction(double d) const {
    const double sigma = p_.profile_sigma;
    const double lo = d - 0.5, hi = d + 0.5;
    double core;
    if (p_.profile_flat_top > 0.0) {
        // A uniform image of width w blurred by the Gaussian: (1/w) times the integral over the
        // pixel of Phi((x + w/2) / s) - Phi((x - w/2) / s).
        const double w = p_.profile_flat_top;
        core = (PhiIntegral(hi + 0.5 * w, sigma) - PhiIntegral(lo + 0.5 * w, sigma) - PhiIntegral(hi - 0.5 * w, sigma) +
                PhiIntegral(lo - 0.5 * w, sigma)) /
               w;
    } else if (p_.profile_asymmetry != 0.0) {
        // Two half Gaussians of widths s1 (above the trace, lower rows) and s2 joined at their
        // common peak; the distribution is 2 s1 / (s1 + s2) Phi(x / s1) below zero and
        // (s1 + s2 (2 Phi(x / s2) - 1)) / (s1 + s2) above.
        const double s1 = sigma * (1.0 - p_.profile_asymmetry);
        const double s2 = sigma * (1.0 + p_.profile_asymmetry);
        auto cdf = [&](double x) {
            return x < 0.0 ? 2.0 * s1 * Phi(x / s1) / (s1 + s2) : (s1 + s2 * (2.0 * Phi(x / s2) - 1.0)) / (s1 + s2);
        };
        core = cdf(hi) - cdf(lo);
    } else {
        core = Phi(hi / sigma) - Phi(lo / sigma);
    }
    if (!(p_.profile_wing_fraction > 0.0)) return core;
    const double wing_sigma = p_.profile_wing_sigma > 0.0 ? p_.profile_wing_sigma : 3.0 * sigma;
    const double wing = Phi(hi / wing_sigma) - Phi(lo / wing_sigma);
    return (1.0 - p_.profile_wing_fraction) * core + p_.profile_wing_fraction * wing;
}

double InstrumentModel::ProfileReach() const {
    double widest = p_.profile_sigma * (1.0 + std::fabs(p_.profile_asymmetry)) + 0.5 * p_.profile_flat_top;
    if (p_.profile_wing_fraction > 0.0)
        widest = std::max(widest, p_.profile_wing_sigma > 0.0 ? p_.profile_wing_sigma : 3.0 * p_.profile_sigma);
    return 7.0 * widest;
}

double InstrumentModel::Blaze(int order_index, double wavelength_nm) const {
    const int m = OrderNumber(order_index);
    const double centre = p_.grating_constant_nm / m;
    // The blaze is 1 at the order's centre and first drops to zero at a distance of centre / m on
    // either side.
    const double s = Sinc(kPi * m * (wavelength_nm - centre) / centre);
    return s * s;
}

double InstrumentModel::CrossoverWavelength(int order_index) const {
    // Order k runs to longer wavelengths than order k + 1 (lower order number); between their
    // blaze wavelengths the blaze of k rises and that of k + 1 falls.  Bisect for equality.
    double hi = p_.grating_constant_nm / OrderNumber(order_index);
    double lo = p_.grating_constant_nm / OrderNumber(order_index + 1);
    // Sixty halvings shrink the interval below what a double can resolve, so no convergence test
    // is needed.
    for (int i = 0; i < 60; ++i) {
        const double mid = 0.5 * (lo + hi);
        if (Blaze(order_index, mid) < Blaze(order_index + 1, mid)) {
            lo = mid;
        } else {
            hi = mid;
        }
    }
    return 0.5 * (lo + hi);
}

// Returns counts per column summed across the order, stored order after order: element k *
// kDetectorWidth + c. Only dx matters here; RenderLight applies dy.
std::vector<double> ColumnFlux(const InstrumentModel& model, Source source, double exposure_seconds,
                               Displacement displacement) {
    const int orders = model.OrderCount();
    std::vector<double> flux(static_cast<size_t>(orders) * kDetectorWidth, 0.0);
    if (source == Source::kDark) return flux;
    const double sigma_x = model.Parameters().line_sigma;
    for (int k = 0; k < orders; ++k) {
        double* out = flux.data() + static_cast<size_t>(k) * kDetectorWidth;
        if (source == Source::kLamp) {
            // The limits reach ten columns past each edge, in undisplaced coordinates, so that a
            // line centred just off the detector still adds its wing.
            const double lo = model.Wavelength(k, -10.0 - displacement.dx);
            const double hi = model.Wavelength(k, kDetectorWidth + 10.0 - displacement.dx);
            for (const EmissionLine& line : LampLines()) {
                if (line.wavelength_nm < lo || line.wavelength_nm > hi) continue;
                const double at = model.Column(k, line.wavelength_nm) + displacement.dx;
                const double total = line.intensity * exposure_seconds * model.Blaze(k, line.wavelength_nm);
                // Beyond seven sigma the remaining light is negligible. Clamping to the detector
                // leaves an empty loop when the line lies wholly outside.
                const int first = std::max(0, static_cast<int>(std::floor(at - 7.0 * sigma_x)));
                const int last = std::min(kDetectorWidth - 1, static_cast<int>(std::ceil(at + 7.0 * sigma_x)));
                for (int c = first; c <= last; ++c) out[c] += total * PixelFraction(c, at, sigma_x);
            }
            continue;
        }
        for (int c = 0; c < kDetectorWidth; ++c) {
            // Column c shows what column c - dx shows without drift: with dx = 2, column 100 gets
            // the wavelength of column 98.
            const double xr = c - displacement.dx;
            const double w = model.Wavelength(k, xr);
            const double density = source == Source::kStar ? StarContinuum(w) : kFlatLevel;
            // Density is per nm, so the dispersion in nm per column turns it into counts per
            // column.
            out[c] = density * model.Blaze(k, w) * model.Dispersion(k, xr) * exposure_seconds;
        }
        if (source != Source::kStar) continue;
        // Absorption lines: each takes away its equivalent width, spread by the instrument's
        // line spread function on top of its own width.
        const double lo = model.Wavelength(k, -10.0 - displacement.dx);
        const double hi = model.Wavelength(k, kDetectorWidth + 10.0 - displacement.dx);
        std::vector<double> absorbed(kDetectorWidth, 0.0);
        for (const AbsorptionLine& line : StarLines()) {
            if (line.wavelength_nm < lo || line.wavelength_nm > hi) continue;
            const double xr = model.Column(k, line.wavelength_nm);
            const double at = xr + displacement.dx;
            const double sigma_intrinsic = line.sigma_nm / model.Dispersion(k, xr);
            const double sigma = std::sqrt(sigma_intrinsic * sigma_intrinsic + sigma_x * sigma_x);
            // The area of the intrinsic profile in columns. It stays fixed while the profile
            // widens, so blurring makes a line shallower: depth 0.5 with an intrinsic sigma of 1
            // and a line_sigma of 1 gives a sigma of 1.41 and a central depth of about 0.35.
            const double area = line.depth * sigma_intrinsic * std::sqrt(2.0 * kPi);
            const int first = std::max(0, static_cast<int>(std::floor(at - 7.0 * sigma)));
            const int last = std::min(kDetectorWidth - 1, static_cast<int>(std::ceil(at + 7.0 * sigma)));
            for (int c = first; c <= last; ++c) absorbed[c] += area * PixelFraction(c, at, sigma);
        }
        // Overlapping lines add their absorption and may exceed 1 together; the floor keeps the
        // flux from turning negative.
        for (int c = 0; c < kDetectorWidth; ++c) out[c] *= std::max(0.0, 1.0 - absorbed[c]);
    }
    return flux;
}

namespace {

// The noiseless light of a frame (orders and scattered light, no bias), in counts.
std::vector<float> RenderLight(const InstrumentModel& model, Source source, double exposure_seconds,
                               Displacement displacement) {
    std::vector<float> light(kDetectorPixels, 0.0f);
    if (source == Source::kDark) return light;
    const std::vector<double> flux = ColumnFlux(model, source, exposure_seconds, displacement);
    const ModelParameters& p = model.Parameters();
    const bool gaussian = !(p.profile_wing_fraction > 0.0) && p.profile_asymmetry == 0.0 && !(p.profile_flat_top > 0.0);
    const double sigma_y = p.profile_sigma;
    const int reach = static_cast<int>(std::ceil(model.ProfileReach()));
    double total = 0.0;
    for (int k = 0; k < model.OrderCount(); ++k) {
        const double* column_flux = flux.data() + static_cast<size_t>(k) * kDetectorWidth;
        for (int c = 0; c < kDetectorWidth; ++c) {
            const double f = column_flux[c];
            total += f;
            if (f == 0.0) continue;
            const double centre = model.TraceRow(k, c - displacement.dx) + displacement.dy;
            const int middle = static_cast<int>(std::lround(centre));
            for (int r = std::max(0, middle - reach); r <= std::min(kDetectorHeight - 1, middle + reach); ++r) {
                const double share = gaussian ? PixelFraction(r, centre, sigma_y) : model.ProfileFraction(r - centre);
                light[static_cast<size_t>(r) * kDetectorWidth + c] += static_cast<float>(f * share);
            }
        }
    }
    // Scattered light: a smooth, gently sloped sheet under the orders.
    const double level = model.Parameters().scattered_light * total / kDetectorWidth / model.OrderCount();
    for (int r = 0; r < kDetectorHeight; ++r) {
        for (int c = 0; c < kDetectorWidth; ++c) {
            const double sheet = level * (1.0 + 0.5 * c / kDetectorWidth + 0.3 * r / kDetectorHeight);
            light[static_cast<size_t>(r) * kDetectorWidth + c] += static_cast<float>(sheet);
        }
    }
    return light;
}

bool SameParameters(const ModelParameters& a, const ModelParameters& b) {
    return a.first_order == b.first_order && a.order_count == b.order_count &&
           a.grating_constant_nm == b.grating_constant_nm && a.dispersion_a1 == b.dispersion_a1 &&
           a.dispersion_a2 == b.dispersion_a2 && a.dispersion_a3 == b.dispersion_a3 && a.first_row == b.first_row &&
           a.row_spacing == b.row_spacing && a.spacing_growth == b.spacing_growth && a.tilt == b.tilt &&
           a.curvature == b.curvature && a.profile_sigma == b.profile_sigma &&
           a.profile_wing_fraction == b.profile_wing_fraction && a.profile_wing_sigma == b.profile_wing_sigma &&
           a.profile_asymmetry == b.profile_asymmetry && a.profile_flat_top == b.profile_flat_top &&
           a.line_sigma == b.line_sigma && a.scattered_light == b.scattered_light;
}

// Rendering the light takes a few tens of milliseconds; a camera hands out many frames of the
// same scene, so the last light image of each source is kept.
struct LightKey {
    ModelParameters parameters;
    double exposure = 0.0;
    double dx = 0.0;
    double dy = 0.0;
};

// One slot per source, indexed by the enum's value, which must therefore stay below 4. The mutex
// covers both arrays, so a key and its image change together.
struct LightCache {
    std::mutex mutex;
    std::array<LightKey, 4> keys;
    std::array<std::shared_ptr<const std::vector<float>>, 4> images;
};

std::shared_ptr<const std::vector<float>> Light(const InstrumentModel& model, Source source, double exposure_seconds,
                                                Displacement displacement) {
    static LightCache cache;
    const auto slot = static_cast<size_t>(source);
    {
        std::lock_guard<std::mutex> lock(cache.mutex);
        const LightKey& key = cache.keys[slot];
        // The null test comes first because an unfilled slot holds a default key that could match
        // a real request.
        if (cache.images[slot] && SameParameters(key.parameters, model.Parameters()) &&
            key.exposure == exposure_seconds && key.dx == displacement.dx && key.dy == displacement.dy) {
            // The shared pointer keeps this image alive for its caller even if another thread
            // replaces the slot meanwhile.
            return cache.images[slot];
        }
    }
    // Rendered without the lock so that other callers are not held up. Two threads missing at once
    // both render; each returns its own image and the later one stays in the slot.
    auto image = std::make_shared<const std::vector<float>>(RenderLight(model, source, exposure_seconds, displacement));
    std::lock_guard<std::mutex> lock(cache.mutex);
    cache.keys[slot] = {model.Parameters(), exposure_seconds, displacement.dx, displacement.dy};
    cache.images[slot] = image;
    return image;
}

// One table of standard normal deviates, read with a seed-dependent start and stride, gives
// each frame its own noise at the cost of two look-ups per pixel.
constexpr uint32_t kNoiseTableSize = 1u << 20;

const std::vector<float>& NoiseTable() {
    static const std::vector<float> table = [] {
        std::vector<float> values(kNoiseTableSize);
        Random random(0x4E4F495345ull);
        for (float& v : values) v = static_cast<float>(random.Gaussian());
        return values;
    }();
    return table;
}

}  // namespace

void RenderFrame(const InstrumentModel& model, const TemperatureModel& temperature, Source source,
                 double temperature_celsius, const RenderSettings& settings, uint32_t seed, int32_t* pixels) {
    if (pixels == nullptr) return;
    Displacement displacement = DriftAt(temperature, temperature_celsius);
    double exposure = settings.exposure_seconds;
    if (!std::isfinite(displacement.dx) || !std::isfinite(displacement.dy) || !std::isfinite(exposure) ||
        exposure < 0.0 || std::fabs(displacement.dx) > kDetectorWidth || std::fabs(displacement.dy) > kDetectorHeight) {
        // No light reaches the detector through settings no instrument has.
        source = Source::kDark;
        displacement = {};
        exposure = 0.0;
    }
    const std::shared_ptr<const std::vector<float>> light = Light(model, source, exposure, displacement);
    const std::vector<float>& noise = NoiseTable();
    Random random(0x46524D45ull ^ (static_cast<uint64_t>(seed) << 17) ^ seed);
    const uint32_t mask = kNoiseTableSize - 1;
    uint32_t read_at = static_cast<uint32_t>(random.Next()) & mask;
    uint32_t shot_at = static_cast<uint32_t>(random.Next()) & mask;
    const uint32_t read_step = (static_cast<uint32_t>(random.Next()) & mask) | 1u;
    const uint32_t shot_step = (static_cast<uint32_t>(random.Next()) & mask) | 1u;
    const float bias = static_cast<float>(model.Parameters().bias);
    const float read_sigma = settings.read_noise ? static_cast<float>(model.Parameters().read_noise) : 0.0f;
    const float* in = light->data();
    for (int i = 0; i < kDetectorPixels; ++i) {
        float value = in[i] + bias;
        if (settings.shot_noise && in[i] > 0.0f) value += std::sqrt(in[i]) * noise[shot_at];
        value += read_sigma * noise[read_at];
        read_at = (read_at + read_step) & mask;
        shot_at = (shot_at + shot_step) & mask;
        double rounded = std::floor(static_cast<double>(value) + 0.5);
        const double top = settings.saturate ? static_cast<double>(kSaturation) : 2147483647.0;
        const double bottom = settings.saturate ? 0.0 : -2147483648.0;
        rounded = std::isnan(rounded) ? bottom : std::min(std::max(rounded, bottom), top);
        pixels[i] = static_cast<int32_t>(rounded);
    }
    for (const CosmicTrack& track : settings.tracks) AddTrack(track, pixels);
}

void AddTrack(const CosmicTrack& track, int32_t* pixels) {
    if (pixels == nullptr || !(track.length > 0.0) || !(track.counts_per_pixel > 0.0)) return;
    const double dr = std::cos(track.angle) * track.length;
    const double dc = std::sin(track.angle) * track.length;
    const double r0 = track.row - dr / 2, c0 = track.column - dc / 2;
    if (!std::isfinite(r0 + c0 + dr + dc)) return;
    // The segment's parameters where it crosses a pixel edge (at half-integer rows and
    // columns); between two of them it lies inside one pixel.
    std::vector<double> cuts = {0.0, 1.0};
    auto add_cuts = [&cuts](double start, double span) {
        if (span == 0.0) return;
        const double lo = std::min(start, start + span), hi = std::max(start, start + span);
        for (double edge = std::ceil(lo - 0.5) + 0.5; edge < hi; edge += 1.0) cuts.push_back((edge - start) / span);
    };
    add_cuts(r0, dr);
    add_cuts(c0, dc);
    std::sort(cuts.begin(), cuts.end());
    for (size_t i = 0; i + 1 < cuts.size(); ++i) {
        const double part = cuts[i + 1] - cuts[i];
        if (part <= 0.0) continue;
        const double middle = (cuts[i] + cuts[i + 1]) / 2;
        const double r = std::floor(r0 + middle * dr + 0.5), c = std::floor(c0 + middle * dc + 0.5);
        if (r < 0 || r >= kDetectorHeight || c < 0 || c >= kDetectorWidth) continue;
        int32_t& pixel = pixels[static_cast<size_t>(r) * kDetectorWidth + static_cast<size_t>(c)];
        const double value = std::floor(pixel + part * track.length * track.counts_per_pixel + 0.5);
        pixel = static_cast<int32_t>(std::min(value, static_cast<double>(kSaturation)));
    }
}

// Convenience form with the default model, temperature model and noise settings; only the exposure
// is set. The model is built once and shared between calls.
void RenderFrame(Source source, double temperature_celsius, double exposure_seconds, uint32_t seed, int32_t* pixels) {
    static const InstrumentModel model;
    RenderSettings settings;
    settings.exposure_seconds = exposure_seconds;
    RenderFrame(model, TemperatureModel{}, source, temperature_celsius, settings, seed, pixels);
}

}  // namespace instrument
