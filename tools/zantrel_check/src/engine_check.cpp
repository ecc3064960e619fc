// zantrel_check engine LIBRARY: loads an echelle engine the way the compatibility server
// does and checks its six entry points on the sample instrument, with an inaccessible guard
// page after every buffer it is handed: Init and the element count, Calibrate on a rendered
// lamp frame, ExtractOrders and GenerateSpectrum with records inside their documented
// ranges, the same results from several threads when the engine is thread-safe,
// SaveCalibration and Shutdown.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "camera/dynamic_library.h"
#include "commands.h"
#include "engine_functions.h"
#include "host.h"
#include "instrument/folder.h"
#include "instrument/model.h"
#include "report.h"
#include "steps.h"

namespace zcheck {

using zantrel::camera::TDynamicLibrary;

namespace {

// Drives an engine library through its whole life, from loading to shutdown, and judges what it
// writes into guarded buffers. RunEngine reads the arguments, runs the table kEngineSteps on one
// EngineRun and removes the scratch folder at the end. The checks build on each other: CheckSample
// supplies the instrument and frames, CheckInit the element count that sizes later buffers, and
// CheckExtractOrders the reduction that the spectrum and thread checks reuse. Reduce does the pair
// of extraction and spectrum calls for them, on buffers of its own.
constexpr char kEngineUsage[] = "usage: zantrel_check engine LIBRARY [--thread-safe] [--threads N] [--json]\n";
constexpr int kSuccess = ZANTREL_ENGINE_SUCCESS;
constexpr int kMaxElementCount = 120000;  // the SDK refuses larger counts
// Three 4-byte integers: RecordField picks them out by index 0 to 2.
constexpr size_t kRecordBytes = 12;
// The cast on the first factor makes the whole product a size_t.
constexpr size_t kImageBytes = static_cast<size_t>(ZANTREL_ENGINE_WIDTH) * ZANTREL_ENGINE_HEIGHT * 4;
// 20 records of 14 fields with 4 bytes each, which is 20 x 14 x 4 = 1,120.
constexpr size_t kEntriesBytes = ZANTREL_ENGINE_ENTRIES * ZANTREL_ENGINE_ENTRY_FIELDS * 4;  // 1,120
constexpr int kDoubleValues = ZANTREL_ENGINE_DOUBLE_VALUES;
// Read as a 32-bit integer, four such bytes give -1515870811. An untouched field therefore fails
// the tests for order numbers, for positive wavelengths and for zeroed tails, where a fill of zero
// could pass.
constexpr unsigned char kUnwritten = 0xA5;  // fill of output buffers, to see what was written

using Engine = zantrel::engine::TEngineFunctions;

// Buffers handed to one call, each with its guard page; Overruns names those reached past.
class Buffers {
public:
    // The returned reference stays valid while more buffers are added, because the vector holds
    // pointers and moving those does not move the buffers. It ends with the Buffers object.
    GuardedBuffer& Add(const char* name, size_t size, unsigned char fill = 0) {
        buffers_.push_back(std::make_unique<GuardedBuffer>(size, fill));
        names_.push_back(name);
        return *buffers_.back();
    }
    // An empty string means that every buffer was obtained and none was reached past. To be called
    // after the engine call it is to judge. Callers search the text for buffer names and for "past
    // the end", so the wording is part of the contract.
    std::string Overruns() const {
        std::string out;
        for (size_t i = 0; i < buffers_.size(); ++i) {
            // A buffer without memory is reported as such and not asked for an overrun.
            if (!buffers_[i]->ok()) {
                out += Format("%sno memory for the %s buffer", out.empty() ? "" : "; ", names_[i].c_str());
            } else if (buffers_[i]->Overrun()) {
                const size_t at = buffers_[i]->FirstOverrun();
                out += Format("%sreached byte %zu past the end of the %s buffer (%zu bytes)", out.empty() ? "" : "; ",
                              at, names_[i].c_str(), buffers_[i]->size());
            }
        }
        return out;
    }
    // Reduce asks this before copying into the buffers or passing them to the engine.
    bool ok() const {
        for (const auto& b : buffers_) {
            if (!b->ok()) return false;
        }
        return true;
    }

private:
    std::vector<std::unique_ptr<GuardedBuffer>> buffers_;
    std::vector<std::string> names_;
};

const char kOverrunFix[] =
    "the engine wrote or read past a buffer the server allocates to the documented size (orders and spectrum: "
    "element count x 12 bytes; entries: 1,120 bytes; four doubles): in the server this corrupts its memory; "
    "report it to the engine's maker";

struct Sample {
    // Filled as soon as the scratch folder exists, so that RunEngine can remove it even when a
    // later part of MakeSample fails.
    std::string folder;
    std::string config;
    instrument::InstrumentConfiguration configuration;
    std::vector<int32_t> lamp;
    std::vector<int32_t> star;
};

// Writes the sample instrument into a scratch folder and renders one lamp and one star frame for
// it. On failure it returns false with the reason in error, and the sample may be partly filled.
bool MakeSample(Sample* sample, std::string* error) {
    sample->folder = MakeScratchFolder();
    if (sample->folder.empty()) {
        *error = "no scratch folder below " + TemporaryFolder();
        return false;
    }
    // The same temperature model goes into the folder and into both frames, so the frames match
    // the instrument the engine reads from the configuration.
    instrument::TemperatureModel temperature;
    if (!instrument::WriteSampleFolder(sample->folder, sample->configuration, temperature, error)) return false;
    sample->config = instrument::JoinPath(sample->folder, instrument::kConfigurationName);
    // Sized before rendering, as RenderFrame receives a bare pointer and cannot enlarge the
    // vector.
    sample->lamp.resize(instrument::kDetectorPixels);
    sample->star.resize(instrument::kDetectorPixels);
    instrument::RenderFrame(instrument::Source::kLamp, temperature.calibrated_celsius, 1.0, 1, sample->lamp.data());
    instrument::RenderFrame(instrument::Source::kStar, temperature.calibrated_celsius, 1.0, 2, sample->star.data());
    return true;
}

// One ExtractOrders and GenerateSpectrum on their own guarded buffers.
struct Reduction {
    // The results and values stay zero and the vectors empty when there was no memory for the
    // buffers; overruns then says so.
    int extractResult = 0;
    int extractionValue = 0;
    int generateResult = 0;
    int spectrumValue = 0;
    std::vector<unsigned char> orders;
    std::vector<unsigned char> spectrum;
    double values[kDoubleValues] = {};
    std::string overruns;
};

// Uses nothing but local buffers and its arguments, which it reads without changing, so several
// threads may call it at once with the same frame. The count must be positive, and the frame must
// hold at least kImageBytes. GenerateSpectrum is called whatever ExtractOrders answered; callers
// look at extractResult first.
Reduction Reduce(const Engine& e, const std::vector<int32_t>& frame, int count, int flag) {
    Reduction r;
    Buffers buffers;
    GuardedBuffer& image = buffers.Add("image", kImageBytes);
    // Room for exactly count records, so that one record too many already leaves the buffer. At
    // the largest accepted count this is 120,000 x 12 = 1,440,000 bytes.
    GuardedBuffer& orders = buffers.Add("orders", static_cast<size_t>(count) * kRecordBytes, kUnwritten);
    GuardedBuffer& extraction = buffers.Add("extractionValue", sizeof(int));
    if (!buffers.ok()) {
        r.overruns = buffers.Overruns();
        return r;
    }
    std::memcpy(image.data(), frame.data(), kImageBytes);
    r.extractResult =
        e.extract(static_cast<const int*>(image.data()), orders.data(), static_cast<int*>(extraction.data()));
    // Copied out with memcpy, as the buffer hands out untyped memory.
    std::memcpy(&r.extractionValue, extraction.data(), sizeof(int));
    // Taken before GenerateSpectrum runs on the same buffer, so this copy shows what ExtractOrders
    // alone left there.
    r.orders.assign(static_cast<unsigned char*>(orders.data()),
                    static_cast<unsigned char*>(orders.data()) + orders.size());

    // A second set, created after the first call. Keeping the two apart does not separate the
    // blame by itself; the buffer names in the text do that.
    Buffers more;
    GuardedBuffer& spectrum = more.Add("spectrum", static_cast<size_t>(count) * kRecordBytes, kUnwritten);
    GuardedBuffer& spectrumValue = more.Add("spectrumValue", sizeof(int));
    GuardedBuffer& values = more.Add("doubleValues", kDoubleValues * sizeof(double));
    if (more.ok()) {
        // Receives the extraction value and the orders buffer just as ExtractOrders left them, the
        // way a server would pass them on.
        r.generateResult =
            e.generate(r.extractionValue, orders.data(), spectrum.data(), static_cast<int*>(spectrumValue.data()),
                       static_cast<double*>(values.data()), flag);
        std::memcpy(&r.spectrumValue, spectrumValue.data(), sizeof(int));
        std::memcpy(r.values, values.data(), sizeof r.values);
        r.spectrum.assign(static_cast<unsigned char*>(spectrum.data()),
                          static_cast<unsigned char*>(spectrum.data()) + spectrum.size());
    }
    // Asked only after both calls, so that an access by GenerateSpectrum past the orders buffer is
    // found as well.
    r.overruns = buffers.Overruns();
    const std::string later = more.Overruns();
    if (!later.empty()) r.overruns += (r.overruns.empty() ? "" : "; ") + later;
    return r;
}

// Reads one field at byte record x 12 + field x 4; field 1 of record 2 starts at byte 28. memcpy
// avoids any demand on alignment. There is no range check, so the caller must keep the record
// inside the vector.
int32_t RecordField(const std::vector<unsigned char>& bytes, size_t record, int field) {
    int32_t v;
    std::memcpy(&v, bytes.data() + record * kRecordBytes + static_cast<size_t>(field) * 4, 4);
    return v;
}

// One run of the checks: the engine under test, the sample instrument and what the earlier
// checks found.
struct EngineRun {
    EngineRun(Report& out, const std::string& library, bool safe, int threadCount)
        : report(out), loader(library.c_str()), threadSafe(safe), threads(threadCount) {}

    Report& report;
    TDynamicLibrary loader;
    bool threadSafe;
    int threads;
    Engine e;
    Sample sample;
    int firstOrder = 0;
    int orderCount = 0;
    // Sizes the orders and spectrum buffers of every later call, which is why CheckInit lets the
    // run continue only with a count in the accepted range.
    int count = 0;     // the element count of Init
    // Kept as the reference: CheckSpectrum(0) judges its spectrum and CheckThreads compares the
    // parallel results with it.
    Reduction single;  // ExtractOrders and GenerateSpectrum (flag 0) on the star frame

    bool CheckLibrary();
    bool CheckEntryPoints();
    bool CheckSample();
    bool CheckInit();
    bool CheckCalibrate();
    bool CheckExtractOrders();
    // The step table takes methods without arguments, so the two small methods below bind the
    // flag.
    bool CheckSpectrum(int flag);
    bool CheckSpectrum0() { return CheckSpectrum(0); }
    bool CheckSpectrum1() { return CheckSpectrum(1); }
    bool CheckThreads();
    bool CheckSaveCalibration();
    bool CheckShutdown();
};

// On failure the advice depends on the cause. If the file's bitness is known and differs from this
// program's, the message points to the build that can load it; otherwise it asks for the right
// path and the dependencies.
bool EngineRun::CheckLibrary() {
    if (loader.Load() != 0) {
        std::string found = NotLoaded(loader);
        const int bits = FileBitness(loader.Path());
        std::string fix = "give the path of the engine library file (IFZantrel.dll) whose dependencies are installed";
        if (bits != 0 && bits != OwnBitness()) {
            // A process cannot load a library of the other bitness, so no path or dependency would
            // help in this case.
            found += Format(" (a %d-bit library; this zantrel_check is %d-bit)", bits, OwnBitness());
            fix = Format(
                "use the %d-bit zantrel_check (the SDK installs the 32-bit one beside the server, in "
                "lib/zantrel/server/), which loads engines as the 32-bit server does",
                bits);
        }
        report.Problem("library", found, fix);
        return false;
    }
    report.Ok("library", Format("%s loaded (%d-bit)", loader.Path(), OwnBitness()));
    return true;
}

// Fills the function table that all later checks call through, so it returns false if a single
// name is missing. With two missing, the report starts "4 of 6 found".
bool EngineRun::CheckEntryPoints() {
    std::vector<std::string> missing;
    if (!zantrel::engine::LookUpEngineFunctions(loader.Module(), &e, &missing)) {
        std::string list;
        for (const std::string& n : missing) list += (list.empty() ? "" : ", ") + n;
        report.Problem("six entry points", Format("%zu of 6 found; missing: %s", 6 - missing.size(), list.c_str()),
                       "the server looks the six functions up by these undecorated names (cdecl); an engine without "
                       "one of them is not used");
        return false;
    }
    report.Ok("six entry points", "all found by name");
    return true;
}

// Creates the sample and copies the first order number and the number of orders out of its
// configuration, as the checks on records compare against both.
bool EngineRun::CheckSample() {
    std::string error;
    if (!MakeSample(&sample, &error)) {
        report.Problem("sample instrument", error, "give the temporary folder room and write access (TMPDIR)");
        return false;
    }
    report.Ok("sample instrument", sample.config + ", lamp and star frames rendered");
    firstOrder = sample.configuration.model.first_order;
    orderCount = sample.configuration.model.order_count;
    return true;
}

bool EngineRun::CheckInit() {
    // One record per order and column: 10 orders of 1024 columns would give 10,240.
    const int expectedCount = orderCount * ZANTREL_ENGINE_WIDTH;
    Buffers b;
    // Room for the path and its terminating zero and no more, so an engine that reads on past the
    // terminator leaves the buffer.
    GuardedBuffer& path = b.Add("path", sample.config.size() + 1);
    GuardedBuffer& countOut = b.Add("count", sizeof(int));
    std::memcpy(path.data(), sample.config.c_str(), sample.config.size() + 1);
    const int r = e.init(ZANTREL_ENGINE_WIDTH, ZANTREL_ENGINE_HEIGHT, static_cast<const char*>(path.data()),
                         static_cast<int*>(countOut.data()));
    std::memcpy(&count, countOut.data(), sizeof(int));
    const std::string over = b.Overruns();
    // An overrun is reported ahead of the result code here and in the other checks, because values
    // from a call that left its buffers mean little.
    if (!over.empty()) {
        report.Problem("Init", over, kOverrunFix);
    } else if (r != kSuccess) {
        report.Problem("Init", Format("answered %d on the sample instrument (count %d)", r, count),
                       "the engine must accept the sample instrument's configuration file");
    } else if (count < 1 || count > kMaxElementCount) {
        report.Problem("Init", Format("answered 20002 with the count %d", count),
                       "the SDK takes counts of 1 to 120,000 SpectrumEntry records only");
    } else if (count != expectedCount) {
        report.Problem("Init",
                       Format("answered 20002 with the count %d, not %d orders x %d columns = %d", count, orderCount,
                              ZANTREL_ENGINE_WIDTH, expectedCount),
                       "the count is the number of records ExtractOrders writes: one per order and column");
    } else {
        report.Ok("Init", Format("20002, count %d (%d orders x %d columns)", count, orderCount, ZANTREL_ENGINE_WIDTH));
    }
    // Looser than the report: a count that differs from the expected one is a problem, yet the run
    // goes on, since the buffers can still be sized by it. Without success or with a count outside
    // 1 to 120,000 the method returns false.
    return r == kSuccess && count >= 1 && count <= kMaxElementCount;
}

// Hands over the lamp frame and checks the returned records field by field. The method returns
// true even after a problem, so extraction is still tried.
bool EngineRun::CheckCalibrate() {
    Buffers b;
    const char label[] = "zantrel_check lamp";
    // sizeof counts the terminating zero of the label, so the engine gets a complete C string that
    // ends exactly with the buffer.
    GuardedBuffer& text = b.Add("text", sizeof label);
    GuardedBuffer& image = b.Add("image", kImageBytes);
    GuardedBuffer& entries = b.Add("entries", kEntriesBytes, kUnwritten);
    GuardedBuffer& value = b.Add("calibrationValue", sizeof(int));
    std::memcpy(text.data(), label, sizeof label);
    std::memcpy(image.data(), sample.lamp.data(), kImageBytes);
    const int r = e.calibrate(static_cast<const char*>(text.data()), 0, static_cast<const int*>(image.data()),
                              static_cast<int*>(entries.data()), static_cast<int*>(value.data()));
    int lines = 0;
    std::memcpy(&lines, value.data(), sizeof(int));
    std::string bad;
    int sum = 0, fitted = 0;
    // Field f of record k lies at byte (k x 14 + f) x 4; field 3 of record 2 is at (28 + 3) x 4 =
    // 124.
    auto entry = [&](int k, int f) {
        int32_t v;
        std::memcpy(&v, static_cast<const unsigned char*>(entries.data()) + (static_cast<size_t>(k) * 14 + f) * 4, 4);
        return v;
    };
    // Stops after the first bad record, so the message names that one. The sums are then
    // incomplete, which is why the comparison of the line count further down needs an empty
    // message.
    for (int k = 0; k < ZANTREL_ENGINE_ENTRIES && bad.empty(); ++k) {
        // Records beyond the instrument's orders must have been cleared by the engine. The buffer
        // was filled with kUnwritten, so records it merely skipped are noticed.
        if (k >= orderCount) {
            for (int f = 0; f < 14; ++f) {
                if (entry(k, f) != 0) bad = Format("record %d (beyond the %d orders) is not all zero", k, orderCount);
            }
            continue;
        }
        // Record k must describe order firstOrder + k, so orders may be neither left out nor
        // swapped, even when one of them could not be fitted.
        if (entry(k, 0) != firstOrder + k) {
            bad = Format("record %d names order %d, not %d", k, entry(k, 0), firstOrder + k);
        } else if (entry(k, 1) < 0 || entry(k, 1) > 2) {
            bad = Format("record %d has the status %d (0, 1 or 2)", k, entry(k, 1));
        } else if (entry(k, 2) < 0 || entry(k, 3) < 0) {
            bad = Format("record %d has %d lines and an RMS of %d", k, entry(k, 2), entry(k, 3));
        } else if (entry(k, 4) <= 0 || entry(k, 5) <= 0 || entry(k, 6) == 0) {
            bad = Format("record %d has the wavelengths %d, %d and the dispersion %d", k, entry(k, 4), entry(k, 5),
                         entry(k, 6));
        }
        sum += entry(k, 2);
        // Only status 0 counts as fitted; 1 and 2 are allowed values but lower the number shown in
        // the report.
        fitted += entry(k, 1) == 0 ? 1 : 0;
    }
    if (bad.empty() && lines != sum)
        bad = Format("calibrationValue is %d, the records' lines add up to %d", lines, sum);
    const std::string over = b.Overruns();
    if (!over.empty()) {
        report.Problem("Calibrate", over, kOverrunFix);
    } else if (r != kSuccess) {
        report.Problem("Calibrate",
                       Format("answered %d on the rendered lamp frame (%d of %d orders fitted)", r, fitted, orderCount),
                       "the engine must calibrate every order of the sample instrument from its lamp frame");
    } else if (!bad.empty()) {
        report.Problem("Calibrate", bad,
                       "the 20 CalibrationEntry records must keep the documented layout (zantrel_engine.h)");
    } else {
        report.Ok("Calibrate", Format("20002, %d of %d orders fitted with %d lamp lines", fitted, orderCount, lines));
    }
    return true;
}

// Runs the reference reduction and checks the order and column of its records. The intensities are
// not judged here.
bool EngineRun::CheckExtractOrders() {
    single = Reduce(e, sample.star, count, 0);
    std::string bad;
    // The vector is empty when a buffer could not be had; the loop must then not read from it.
    for (int i = 0; i < count && bad.empty() && !single.orders.empty(); ++i) {
        const int32_t order = RecordField(single.orders, static_cast<size_t>(i), 0);
        const int32_t column = RecordField(single.orders, static_cast<size_t>(i), 1);
        // Records run through the columns of one order before the next begins. With 1024 columns,
        // record 1030 belongs to order firstOrder + 1, column 6.
        if (order != firstOrder + i / ZANTREL_ENGINE_WIDTH || column != i % ZANTREL_ENGINE_WIDTH) {
            bad = Format("record %d holds order %d, column %d; expected order %d, column %d", i, order, column,
                         firstOrder + i / ZANTREL_ENGINE_WIDTH, i % ZANTREL_ENGINE_WIDTH);
        }
    }
    // The reduction covers both engine calls, so its text may concern either. If it names a
    // spectrum or doubleValues buffer, it is left to CheckSpectrum, so that the blame falls on
    // GenerateSpectrum.
    if (!single.overruns.empty() && single.overruns.find("spectrum") == std::string::npos &&
        single.overruns.find("doubleValues") == std::string::npos) {
        report.Problem("ExtractOrders", single.overruns, kOverrunFix);
    } else if (single.extractResult != kSuccess) {
        report.Problem("ExtractOrders", Format("answered %d on a star frame", single.extractResult),
                       "the engine must extract the orders of a frame of the sample instrument");
    } else if (single.extractionValue != count) {
        report.Problem("ExtractOrders",
                       Format("extractionValue %d, the element count is %d", single.extractionValue, count),
                       "extractionValue is the number of records written: the element count");
    } else if (!bad.empty()) {
        report.Problem("ExtractOrders", bad,
                       "records are order by order, column 0..1023 within each (zantrel_engine.h)");
    } else {
        report.Ok("ExtractOrders", Format("20002, %d records in order and column, none past the buffer", count));
    }
    return true;
}

// Checks the spectrum for one flag value. Flag 0 uses the reduction CheckExtractOrders already
// made; another flag needs a new one.
bool EngineRun::CheckSpectrum(int flag) {
    const Reduction flagged = flag == 0 ? Reduction() : Reduce(e, sample.star, count, flag);
    // Refers to one of the two without copying the vectors. flagged lives until the end of the
    // method, so the reference stays valid.
    const Reduction& r = flag == 0 ? single : flagged;
    const std::string name = flag == 0 ? "GenerateSpectrum" : "GenerateSpectrum (flag 1)";
    if (r.extractResult != kSuccess) {
        report.Skipped(name, "needs a successful ExtractOrders");
        return true;
    }
    std::string bad;
    const int points = r.spectrumValue;
    // Also covers a spectrum vector left empty for want of memory: its value is then 0, the
    // message is set, and the loop below does not read from it.
    if (points < 1 || points > count) bad = Format("spectrumValue %d, not 1 to %d", points, count);
    int32_t previous = 0;
    for (int i = 0; i < count && bad.empty(); ++i) {
        const int32_t w = RecordField(r.spectrum, static_cast<size_t>(i), 0);
        const int32_t intensity = RecordField(r.spectrum, static_cast<size_t>(i), 1);
        const int32_t order = RecordField(r.spectrum, static_cast<size_t>(i), 2);
        if (i < points) {
            // Equal neighbours pass, since only a fall in wavelength is refused. The first point
            // is compared with 0 and must be above it.
            if (w <= 0 || w < previous) {
                bad = Format("point %d has the wavelength %d after %d: not increasing", i, w, previous);
            } else if (order < firstOrder || order >= firstOrder + orderCount) {
                bad = Format("point %d names order %d, outside %d..%d", i, order, firstOrder,
                             firstOrder + orderCount - 1);
            }
            // Advanced for points only; the zeroed records behind them take the other branch.
            previous = w;
        } else if (w != 0 || intensity != 0 || order != 0) {
            bad = Format("record %d after the %d points is not zero", i, points);
        }
    }
    if (bad.empty()) {
        // Integer wavelengths become nanometres: at 0.00001 nm per count, 50,000,000 is 500 nm.
        // The first and last point are then compared with the engine's own doubles, to within 0.01
        // nm.
        const double first = RecordField(r.spectrum, 0, 0) * ZANTREL_ENGINE_WAVELENGTH_UNIT_NM;
        const double last =
            RecordField(r.spectrum, static_cast<size_t>(points - 1), 0) * ZANTREL_ENGINE_WAVELENGTH_UNIT_NM;
        // The comparisons are negated as a whole on purpose of NaN: a NaN makes the inner test
        // false and so counts as bad, whereas a plain >= would let it through.
        if (!(std::fabs(r.values[0] - first) < 0.01) || !(std::fabs(r.values[1] - last) < 0.01) ||
            !(r.values[2] > 0.0) || !std::isfinite(r.values[3])) {
            bad = Format("doubleValues %g, %g, %g, %g; the points run from %g to %g nm", r.values[0], r.values[1],
                         r.values[2], r.values[3], first, last);
        }
    }
    // Searching for "spectrum" finds the spectrumValue buffer too, as its name begins the same
    // way.
    const size_t at = r.overruns.find("spectrum");
    const size_t atValues = r.overruns.find("doubleValues");
    if (at != std::string::npos || atValues != std::string::npos) {
        report.Problem(name, r.overruns, kOverrunFix);
    } else if (r.generateResult != kSuccess) {
        report.Problem(name, Format("answered %d on the extracted orders", r.generateResult),
                       "the engine must turn the orders it extracted into a spectrum");
    } else if (!bad.empty()) {
        report.Problem(
            name, bad,
            "spectrum records are wavelength (0.00001 nm), intensity, order, increasing in wavelength, "
            "zero after the last point; doubleValues first and last wavelength, step, sum (zantrel_engine.h)");
    } else {
        report.Ok(name, Format("20002, %d points from %.3f to %.3f nm, zero after them, none past any buffer", points,
                               r.values[0], r.values[1]));
    }
    return true;
}

// Repeats the reference reduction on several threads at once and expects identical bytes. It runs
// only on request, and only if the reference itself succeeded, since there would otherwise be
// nothing to compare with.
bool EngineRun::CheckThreads() {
    if (!threadSafe) {
        report.Skipped("threads",
                       "give --thread-safe when the engine's documentation says its functions may run on several "
                       "threads at once (the server does not serialise engine calls)");
    } else if (single.extractResult != kSuccess || single.generateResult != kSuccess) {
        report.Skipped("threads", "needs a successful ExtractOrders and GenerateSpectrum");
    } else {
        constexpr int kRounds = 3;
        // One slot per thread, created before the first thread starts. Each thread writes to its
        // own slot and the vector does not grow, so no lock is needed.
        std::vector<std::string> differences(static_cast<size_t>(threads));
        std::vector<std::thread> pool;
        for (int t = 0; t < threads; ++t) {
            // t is captured by value because the loop changes it while threads are running; the
            // rest is shared by reference and outlives the threads, which are joined below.
            pool.emplace_back([&, t] {
                // A thread ends its rounds at its first difference, so its slot keeps the message
                // that came first. With the default of 4 threads and 3 rounds, up to 12 reductions
                // run.
                for (int round = 0; round < kRounds && differences[static_cast<size_t>(t)].empty(); ++round) {
                    const Reduction r = Reduce(e, sample.star, count, 0);
                    std::string& d = differences[static_cast<size_t>(t)];
                    if (!r.overruns.empty()) {
                        d = r.overruns;
                    } else if (r.extractResult != single.extractResult || r.generateResult != single.generateResult) {
                        d = Format("answered %d and %d", r.extractResult, r.generateResult);
                    } else if (r.orders != single.orders) {
                        // The vectors include the bytes the engine did not write. Those hold the
                        // same fill in both runs, so they do not cause a false difference.
                        d = "other orders";
                    } else if (r.spectrum != single.spectrum || r.spectrumValue != single.spectrumValue ||
                               std::memcmp(r.values, single.values, sizeof r.values) != 0) {
                        d = "another spectrum";
                    }
                }
            });
        }
        // The slots may be read only after every thread has ended.
        for (std::thread& th : pool) th.join();
        std::string found;
        for (int t = 0; t < threads; ++t) {
            if (!differences[static_cast<size_t>(t)].empty())
                found += Format("%sthread %d: %s", found.empty() ? "" : "; ", t + 1,
                                differences[static_cast<size_t>(t)].c_str());
        }
        if (found.empty()) {
            report.Ok("threads",
                      Format("%d threads x %d reductions at once gave the single-thread result byte for byte", threads,
                             kRounds));
        } else {
            // The advice is chosen by words that Buffers::Overruns puts into its message. If that
            // wording changes, this search must change with it.
            report.Problem("threads", found,
                           found.find("past the end") != std::string::npos
                               ? kOverrunFix
                               : "the server calls the engine from several threads at once; an engine that is not "
                                 "thread-safe needs a server that serialises its calls");
        }
    }
    return true;
}

// Takes no arguments: the engine has to know the folder from Init. The folder is still there, as
// RunEngine removes it after the last step.
bool EngineRun::CheckSaveCalibration() {
    const int r = e.save();
    if (r == kSuccess) {
        report.Ok("SaveCalibration", "20002 (into the sample instrument folder)");
    } else {
        report.Problem("SaveCalibration", Format("answered %d", r),
                       "the engine must store its calibration in the instrument folder it was initialised with");
    }
    return true;
}

// Shuts the engine down and then calls ExtractOrders once more. The answer to that late call is
// only printed; what counts is that Shutdown succeeds and that the late call stays inside its
// buffers.
bool EngineRun::CheckShutdown() {
    const int r = e.shutdown();
    Buffers b;
    GuardedBuffer& image = b.Add("image", kImageBytes);
    // The documented size again, so that an engine which still extracts after Shutdown has the
    // room it is entitled to.
    GuardedBuffer& orders = b.Add("orders", static_cast<size_t>(count) * kRecordBytes);
    GuardedBuffer& value = b.Add("extractionValue", sizeof(int));
    std::memcpy(image.data(), sample.star.data(), kImageBytes);
    const int afterwards =
        e.extract(static_cast<const int*>(image.data()), orders.data(), static_cast<int*>(value.data()));
    const std::string over = b.Overruns();
    if (r != kSuccess) {
        report.Problem("Shutdown", Format("answered %d", r),
                       "ZantrelShutdown passes the engine's answer on; a clean shutdown answers 20002");
    } else if (!over.empty()) {
        report.Problem("Shutdown", "ExtractOrders after Shutdown " + over, kOverrunFix);
    } else {
        report.Ok("Shutdown", Format("20002; ExtractOrders afterwards answers %d%s", afterwards,
                                     afterwards == kSuccess ? "" : " (not initialised)"));
    }
    return true;
}

// The checks in their order: each engine call relies on those before it.
constexpr Step<EngineRun> kEngineSteps[] = {
    {"library", &EngineRun::CheckLibrary, "needs the library"},
    {"six entry points", &EngineRun::CheckEntryPoints, "needs all six entry points"},
    {"sample instrument", &EngineRun::CheckSample, "needs the sample instrument"},
    {"Init", &EngineRun::CheckInit, "needs a successful Init"},
    {"Calibrate", &EngineRun::CheckCalibrate, nullptr},
    {"ExtractOrders", &EngineRun::CheckExtractOrders, nullptr},
    {"GenerateSpectrum", &EngineRun::CheckSpectrum0, nullptr},
    {"GenerateSpectrum (flag 1)", &EngineRun::CheckSpectrum1, nullptr},
    {"threads", &EngineRun::CheckThreads, nullptr},
    {"SaveCalibration", &EngineRun::CheckSaveCalibration, nullptr},
    {"Shutdown", &EngineRun::CheckShutdown, nullptr},
};

}  // namespace

// Takes one library path and the options in any order. Usage errors go to stderr and return 2
// before a library is loaded or a folder made. The thread count has no effect without
// --thread-safe, as CheckThreads then skips.
int RunEngine(const Options& options) {
    std::string library;
    bool threadSafe = false;
    int threads = 4;
    for (size_t i = 0; i < options.arguments.size(); ++i) {
        const std::string& a = options.arguments[i];
        if (a == "--thread-safe") {
            threadSafe = true;
        } else if (a == "--threads" && i + 1 < options.arguments.size()) {
            // Consumes the value, so the loop does not see it as a path. atoi gives 0 for text
            // that is no number, which the range test then refuses. A final --threads without a
            // value falls through to the unexpected argument message.
            threads = std::atoi(options.arguments[++i].c_str());
            if (threads < 2 || threads > 64) {
                std::fprintf(stderr, "zantrel_check engine: --threads takes 2 to 64\n%s", kEngineUsage);
                return 2;
            }
        } else if (library.empty() && a.rfind("--", 0) != 0) {
            library = a;
        } else {
            std::fprintf(stderr, "zantrel_check engine: unexpected argument \"%s\"\n%s", a.c_str(), kEngineUsage);
            return 2;
        }
    }
    if (library.empty()) {
        std::fprintf(stderr, "%s", kEngineUsage);
        return 2;
    }
    Report report("engine", library, options.json, stdout);
    EngineRun run(report, library, threadSafe, threads);
    // Set up before the first engine call and kept until the function returns, so it is in force
    // during all the steps.
    GuardTrap trap;
    RunSteps(run, report, kEngineSteps);
    // The name is empty when the run ended before the sample was made, and then there is nothing
    // to remove.
    if (!run.sample.folder.empty()) RemoveTree(run.sample.folder);
    return report.Finish();
}

}  // namespace zcheck
