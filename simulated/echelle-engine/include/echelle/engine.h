// The echelle reduction behind "IFZantrel.dll", as a C++ library (zantrel_echelle): the
// exported C functions are a thin layer over Engine.  Record layouts, units, result codes
// and the file formats are described in zantrel_engine.h.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "instrument/folder.h"
#include "zantrel_engine.h"

namespace echelle {

inline constexpr int kWidth = ZANTREL_ENGINE_WIDTH;
inline constexpr int kHeight = ZANTREL_ENGINE_HEIGHT;
inline constexpr int kEntries = ZANTREL_ENGINE_ENTRIES;
inline constexpr int kEntryFields = ZANTREL_ENGINE_ENTRY_FIELDS;
inline constexpr double kWavelengthUnit = ZANTREL_ENGINE_WAVELENGTH_UNIT_NM;

// One SpectrumEntry record.
struct SpectrumRecord {
    int32_t field[3];
};
static_assert(sizeof(SpectrumRecord) == 12, "SpectrumEntry is three 32-bit words");

// kCarried: the order has fewer lamp lines than asked, and the two-dimensional solution
// that the other orders determine gives its wavelengths (its own lines agree with it).
enum OrderStatus { kFitted = 0, kTooFewLines = 1, kPoorFit = 2, kCarried = 3 };

// One order's calibration.  With u = (column - 512) / 512:
//   wavelength(u) = wave[0] + wave[1] u + wave[2] u^2 + wave[3] u^3   [nm]
//   centre row(u) = trace[0] + trace[1] u + trace[2] u^2
struct OrderSolution {
    int order_number = 0;
    double wave[4] = {0, 0, 0, 0};
    double trace[3] = {0, 0, 0};
    double profile_sigma = 0;  // Gaussian width of the order across its trace, rows (0: the model's)
    int lines = 0;             // lamp lines of the fit (0 for the nominal calibration)
    double rms_pixels = 0;     // RMS of the fit residuals in columns
    int status = kFitted;

    double Wavelength(double column) const;
    double Dispersion(double column) const;  // nm per column
    double Row(double column) const;
    // The column of a wavelength (inverse of Wavelength over the detector and a little beyond).
    double Column(double wavelength_nm) const;
};

struct Calibration {
    std::string source;  // label of the lamp frame it came from
    std::vector<OrderSolution> orders;
};

// The calibration that the configuration's instrument model predicts.
Calibration NominalCalibration(const instrument::ModelParameters& model);
// An order's profile across the trace as measured on a lamp or flat (reduction.h).
struct MeasuredProfile;
// Writes a calibration, with each order's measured profile where profiles holds one.
bool WriteCalibrationFile(const std::string& path, const Calibration& calibration,
                          const std::vector<MeasuredProfile>* profiles = nullptr);
// Reads a saved calibration; false when it is missing, malformed, or does not match the
// configuration's first order and order count.  With profiles given, also each order's saved
// measured profile (empty where the file has none).
bool ReadCalibrationFile(const std::string& path, const instrument::ModelParameters& model, Calibration* calibration,
                         std::vector<MeasuredProfile>* profiles = nullptr);

// One calibration attempt's outcome per order, as written into the CalibrationEntry records.
struct CalibrationReport {
    Calibration calibration;  // the fitted (or kept) solutions
    int total_lines = 0;
    bool all_fitted = false;
};

class ReductionState;

// What one extraction measured, beyond the records: flux and variance per order and column
// (order index major), which columns carry flux, and the frame's offset from the calibration.
struct ExtractionDetail {
    bool per_column = true;  // false: only the summary below is filled in
    std::vector<double> flux, variance;
    std::vector<uint8_t> valid;
    double dx = 0, dy = 0;  // columns, rows the frame lies off the calibration (corrected)
    bool dx_measured = false, dy_measured = false;
    double dx_error = 0, dy_error = 0;
    int rejected_pixels = 0;  // rejected against the profile (cosmic rays, hot pixels)
    int masked_columns = 0;   // order columns without flux
    int passes = 0;           // extractions of the frame (1 unless it lay off the traces)
};

// The engine.  Each operation takes a snapshot of the current state and works on it without
// holding a lock, so calls may run concurrently; Init, Calibrate and Shutdown replace the
// snapshot as a whole.
class Engine {
public:
    Engine();
    ~Engine();
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    int Init(int width, int height, const char* path, int* count);
    int Calibrate(const char* text, int value, const int32_t* image, int32_t* entries, int* calibration_value);
    int ExtractOrders(const int32_t* image, SpectrumRecord* orders, int* extraction_value,
                      ExtractionDetail* detail = nullptr);
    int GenerateSpectrum(int extraction_value, const SpectrumRecord* orders, SpectrumRecord* spectrum,
                         int* spectrum_value, double* values, int flag);
    int Shutdown();
    int SaveCalibration();

    // The current calibration, for inspection; false when not initialised.
    bool CurrentCalibration(Calibration* calibration) const;
    // The configuration read by the last successful Init.
    bool CurrentConfiguration(instrument::InstrumentConfiguration* configuration) const;

private:
    std::shared_ptr<const ReductionState> Snapshot() const;
    int Load(int width, int height, const char* path, int* count);

    mutable std::mutex mutex_;
    std::shared_ptr<const ReductionState> state_;
    uint32_t sessions_ = 0;  // successful Init calls so far
};

// The engine behind the exported functions.
Engine& ProcessEngine();

}  // namespace echelle
