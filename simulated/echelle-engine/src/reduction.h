// The reduction steps of the engine: the inter-order background, profile-weighted (optimal)
// and box extraction with outlier rejection, frame drift, order tracing, the lamp line
// search and the two-dimensional wavelength solution.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "echelle/engine.h"

namespace echelle {

// Whether the target has only eight vector registers (32-bit x86): the hottest loops are
// then split where one loop would keep more values live than fit.  Results do not depend on it.
inline constexpr bool kFewVectorRegisters = sizeof(void*) == 4;

// Detector and extraction settings that every frame's reduction uses.
struct ExtractionSettings {
    double half_width = 8.0;      // rows on each side of the trace
    bool optimal = true;          // profile-weighted; false: box sums
    double read_noise = 4.0;      // counts per pixel (gain taken as one count per electron)
    double bias = 200.0;          // counts; the photon noise of the background is above it
    double saturation = 65535.0;  // pixels at or above are not used
    double clip = 5.0;            // outlier rejection against the profile, in standard deviations
    // Columns that rest on the profile model rather than on their pixels get no flux: masked
    // pixels holding a share of the light, more than kMostRejected pixels rejected, or a plain
    // sum of the pixels more than kPlainLimit standard errors from the profile fit's flux (a
    // cosmic-ray track down the column: a flat excess the profile does not have).
    bool drop_unreliable = false;
};

// The pixel-integrated Gaussian profile across an order as a function of the distance of a
// pixel centre from the trace, P(d) = Phi((d + 1/2) / s) - Phi((d - 1/2) / s), tabulated in
// steps of 1/kProfileSteps row together with dP/dd and dP/ds, so that a frame costs only
// table look-ups.  The rows of one window lie a whole row apart, so the tables are kept by
// phase: the value at d = -reach + (phase + kProfileSteps j) / kProfileSteps is at
// [phase * stride + j], phase 0 to kProfileSteps, and a window's rows are read four at a time.
inline constexpr int kProfileSteps = 64;
struct ProfileTable {
    double sigma = 1.0;
    double reach = 0.0;  // |d| covered; beyond it P = 0
    int steps = 0;       // table positions covered (kProfileSteps per row)
    int stride = 0;      // whole rows per phase, with zeros beyond the reach
    std::vector<float> p, dp, ds;
};
ProfileTable MakeProfileTable(double sigma, double reach);

// A profile across an order measured on a frame, whatever its shape (wings, asymmetry, a flat
// top): the share of the order's light in a pixel whose centre lies d rows from the trace, in
// bins of 1/kMeasuredBins row from -reach to reach, the mean over the order's bright columns
// of each pixel over its column's window sum (clipped, weighted by the sum), each phase's rows
// then scaled to the same total.  Normalised so that a column's pixels hold its
// whole light: the light beyond the reach is extrapolated from the last two rows (a falling
// exponential).  Empty when the order has too few bright, unsaturated columns.
inline constexpr int kMeasuredBins = 4;
inline constexpr double kCoreRows = 3.0;
struct MeasuredProfile {
    double reach = 0.0;
    std::vector<double> share;  // bin i centred at d = -reach + (i + 1/2) / kMeasuredBins
    std::vector<double> noise;  // the standard error of each bin's share
    int columns = 0;            // columns it was measured on
    double centre = 0.0;        // rows: the mean distance from the trace of the light within kCoreRows
    double width = 0.0;         // rows: its standard deviation about the centre
    bool Measured() const { return !share.empty(); }
    double At(double d) const;  // linear between the bin centres, 0 beyond the reach
};
// Sets a profile's centre and width from its shares: the light within kCoreRows of the trace
// (the faint outer rows carry the background's noise).
void CoreMoments(MeasuredProfile* profile);
// The table of a measured profile (dP/dd by central differences; no width derivative).
ProfileTable MakeProfileTable(const MeasuredProfile& profile, double reach);
// Whether the pixel-integrated Gaussian of width sigma describes a measured profile well enough
// that extraction with it is biased by at most kGaussianBias at any phase and no bin differs from
// it by more than kGaussianShape of its peak (more by four standard errors of the measurement):
// the Gaussian's table is then used, as it is for a profile not measured.  kGaussianShape keeps
// a full-well column's peak pixel within about two of its standard deviations of the model.
inline constexpr double kGaussianBias = 0.003;
inline constexpr double kGaussianShape = 0.01;
bool GaussianFits(const MeasuredProfile& profile, double sigma);
// The pixel-integrated Gaussian as a measured profile would give it.
MeasuredProfile GaussianProfile(double sigma, double reach);

// The geometry of one order that extraction follows: its calibrated trace and profile.
struct OrderGeometry {
    OrderSolution solution;
    const ProfileTable* profile = nullptr;
};

// The background under the orders of one frame: the light between the orders (the gaps
// above, between and below them), one robust level per gap and column: the median of the
// gap's middle rows in each column, then the median over blocks of kBackgroundBlock columns,
// joined linearly.  Columns whose own gap median lies far from the block level (a hot or an
// emptied column) are marked bad.  Gap g lies above order g; gap OrderCount() below the last.
inline constexpr int kBackgroundBlock = 16;
struct FrameBackground {
    int gaps = 0;
    std::vector<float> level;  // gaps x kWidth, counts; invalid where row < 0
    std::vector<float> row;    // gaps x kWidth, mean row of the pixels used, -1 when none
    std::vector<uint8_t> bad;  // gaps x kWidth
};
// The rows of each gap and column that the background uses (first row, count; count 0 where
// none), for traces moved by dy rows.
struct GapRows {
    int gaps = 0;
    std::vector<int16_t> first, count;  // gaps x kWidth
};
GapRows FindGapRows(const std::vector<OrderGeometry>& orders, double dy, const ExtractionSettings& settings);
void MeasureBackground(const int32_t* image, const GapRows& rows, const ExtractionSettings& settings,
                       FrameBackground* background);
void MeasureBackground(const int32_t* image, const std::vector<OrderGeometry>& orders, double dy,
                       const ExtractionSettings& settings, FrameBackground* background);

// Measures order k's profile on a frame whose content lies dy rows and dx columns off the
// order's trace.
MeasuredProfile MeasureProfile(const int32_t* image, const OrderGeometry& order, int k,
                               const FrameBackground& background, double dy, double dx,
                               const ExtractionSettings& settings);

// One order's extraction: flux and its variance per column; valid false where no flux could
// be measured (every pixel masked, or the order off the detector).  With drift statistics
// asked for, also the trace offsets of the order's stretches of kSegmentColumns columns.
inline constexpr int kTraceSegments = 8;
inline constexpr int kMostRejected = 5;
inline constexpr double kPlainLimit = 6.0;
inline constexpr double kProfilePrecision = 0.003;  // of the flux: what a profile model misses
inline constexpr int kSegmentColumns = kWidth / kTraceSegments;
struct OrderFlux {
    std::vector<double> flux, variance;
    std::vector<uint8_t> valid;
    std::vector<float> fit_quality;  // per column the fit's chi-square per degree of freedom (-1: none)
    std::vector<float> plain;        // per column the unmasked pixels' sum over their profile's
    int rejected = 0;                // pixels rejected against the profile
    int masked_core = 0;             // columns dropped as unreliable (settings.drop_unreliable)
    int misfit = 0;                  // columns fitted but dropped with no pixel masked (rejections, plain sum, tracks)
    double segment_g[kTraceSegments] = {}, segment_h[kTraceSegments] = {};  // Gauss-Newton sums
};

// The least-squares statistics of the row offset of a frame's orders from the footprints
// they were extracted on: per column the Gauss-Newton step of the trace position, modelled
// as dy - slope(c) dx (a shift of the frame by dx columns and dy rows).
struct DriftAccumulator {
    double a11 = 0, a12 = 0, a22 = 0, b1 = 0, b2 = 0;
    double light = 0;
    double centroid = 0;  // light-weighted sum of the columns' centroid offsets
};

// Extracts one order (k) of a frame whose content lies dy rows and dx columns off the
// calibration.  Optimal: per column F = sum(P D / V) / sum(P^2 / V) with V = read noise^2
// + background photons + F P, iterated, rejecting the worst pixel beyond settings.clip
// standard deviations until none is left; box: the window sum with rejected pixels replaced
// by F P.  Saturated pixels, pixels at or below zero (when the bias lies well above zero)
// and bad columns are masked.  With drift non-null the order's offset statistics are added.
void ExtractOrderFlux(const int32_t* image, const OrderGeometry& order, int k, const FrameBackground& background,
                      double dy, double dx, const ExtractionSettings& settings, OrderFlux* out,
                      DriftAccumulator* drift);

// Least-squares polynomial in u of the given degree (at most 3), optionally weighted.
// False when singular.
bool FitPolynomial(const std::vector<double>& u, const std::vector<double>& y, int degree, double* coefficients,
                   const std::vector<double>* weights = nullptr);
// Solves the n x n system a x = b in place (Gaussian elimination, partial pivoting).
bool SolveLinear(std::vector<double>& a, std::vector<double>& b, int n);

// Traces the orders of a lamp or flat frame, starting from the prior traces: a coarse
// whole-frame row offset, then per order and column the profile fit's trace position, a
// quadratic per order fitted with clipped weights, and the profile width.  Returns the
// traced solutions (wavelengths untouched); orders with too little light keep the prior
// shape, moved with their neighbours.
//
// Each order's trace is judged at the detector's first and last columns: its standard error
// there (from the fit's covariance, scaled by the residuals' spread) must be at most
// kTraceEndError rows.  An order that misses it, or has too little light to be traced, is
// carried: its trace follows the smooth run of the well-traced orders' coefficients (each a
// quadratic in the order index), with its own centre where it has one, and its error is the
// spread of the well-traced orders about that run.
inline constexpr double kTraceEndError = 0.05;
struct TraceQuality {
    double end_error[2] = {1e9, 1e9};  // rows, at columns 0 and kWidth - 1
    bool traced = false;               // measured on the frame (enough bright columns)
    bool carried = false;              // from the smooth run of the other orders
};
// With profiles (measured about the prior's traces), an order whose profile is not the Gaussian
// of its width is traced with its measured profile from the prior on (no centroid round).
std::vector<OrderSolution> TraceOrders(const int32_t* image, const std::vector<OrderSolution>& prior,
                                       const ExtractionSettings& settings, double prior_sigma,
                                       std::vector<TraceQuality>* quality = nullptr,
                                       const std::vector<MeasuredProfile>* profiles = nullptr);

// The whole-row shift, up to reach rows, that puts the most light under the traces (five
// rows around each, every fourth column).
double CoarseRowOffset(const int32_t* image, const std::vector<OrderSolution>& traces, double reach);
// The whole-row and even-column shift of a frame, up to the reaches, that puts the most light
// under the traces (three rows around each, every eighth column): a start for the profile
// fits when the frame lies further off than they reach.
void CoarseFrameOffset(const int32_t* image, const std::vector<OrderSolution>& traces, double row_reach,
                       double column_reach, double* dy, double* dx);
// The rows a frame may lie off the traces without an order being taken for its neighbour:
// a third of the smallest order spacing (16 for a single order).
double RowCapture(const std::vector<OrderSolution>& traces);

// A lamp line found in an extracted order.
struct FoundLine {
    double x = 0;      // centre, columns
    double error = 0;  // standard error of the centre, columns
    double flux = 0;   // counts in the line
};
std::vector<FoundLine> FindLines(const OrderFlux& order);

// The wavelength calibration of all orders at once from their lamp lines.
struct WavelengthFitInput {
    std::vector<OrderSolution> prior;           // traced orders with the prior wavelengths
    std::vector<std::vector<FoundLine>> lines;  // per order
    std::vector<double> noise;                  // per order, typical flux noise per column
    std::vector<double> blaze_peak_column;      // unused when empty
    int minimum_lines = 8;
};
struct WavelengthFitResult {
    std::vector<OrderSolution> orders;  // status, lines, rms and wavelengths per order
    bool accepted = false;
    int total_lines = 0;
    double offset_pixels = 0;  // the prior's offset found by the search
    double reduced_chi = 0;    // of the accepted solution
};
WavelengthFitResult FitWavelengthSolution(const WavelengthFitInput& input,
                                          const std::vector<instrument::EmissionLine>& catalogue,
                                          const instrument::InstrumentModel& model);

}  // namespace echelle
