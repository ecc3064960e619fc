// The engine's six C entry points, on the real "IFZantrel.dll" loaded by this program, and
// the engine's handling of configuration, saved calibration and bad input.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <atomic>
#include <thread>
#include <vector>

#include <sys/stat.h>

#include "engine_functions.h"
#include "engine_support.h"
#include "platform/win32.h"

namespace {

using echelle::SpectrumRecord;
using engine_test::Render;
using engine_test::ScratchFolder;
using instrument::Source;

// Drives the engine library through its init, calibrate, extract, generate, save and shutdown
// functions and compares return codes and buffers with what the instrument model predicts. The
// frames are rendered from that model, so the true wavelengths and traces are known. A typical
// test lays out a folder, calls Init and passes a frame to extract, whose order records go to
// generate to be merged into one spectrum. A successful calibrate replaces the calibration those
// two work with, and save stores it for a later init. The functions take no handle: the state
// belongs to the library, so the order of calls matters throughout.
constexpr int kW = instrument::kDetectorWidth;
// calibrate fills one flat int array: entry k starts at k * kEntryFields, and a buffer must have
// room for all kEntries entries even when the instrument has fewer orders.
constexpr int kEntryInts = echelle::kEntries * echelle::kEntryFields;
// Written into outputs before a call, so that a value the engine left alone can be told from one
// it set, including a set 0.
constexpr int kSentinel = 0x5A5A5A5A;

// The engine library as the server meets it: loaded by path, six functions looked up by name.
class EngineLibrary : public zantrel::engine::TEngineFunctions {
public:
    // A constructor cannot use the ASSERT macros, so the outcome of loading and lookup is only
    // kept here; SetUp turns it into a test failure. The lookup stores the addresses in the
    // inherited function pointers.
    EngineLibrary() {
        module_ = LoadLibraryA(ZANTREL_ENGINE_LIBRARY);
        complete_ = zantrel::engine::LookUpEngineFunctions(module_, this);
    }
    ~EngineLibrary() {
        // The inherited pointers lead into the module, so none of them may be called after this.
        if (module_ != nullptr) FreeLibrary(module_);
    }
    // A copy would free the same module handle a second time in its destructor.
    EngineLibrary(const EngineLibrary&) = delete;
    EngineLibrary& operator=(const EngineLibrary&) = delete;
    bool Complete() const { return complete_; }

private:
    HMODULE module_ = nullptr;
    bool complete_ = false;
};

// GoogleTest builds a new fixture object for each test, so each test loads the library itself and
// gets an empty folder of its own.
class EntryPoints : public ::testing::Test {
protected:
    void SetUp() override {
        // The cast gives the comparison a plain object pointer that GoogleTest can print. A failed
        // ASSERT here skips the test body, so the tests may call the six functions without
        // checking them for null.
        ASSERT_NE(nullptr, reinterpret_cast<void*>(lib_.init)) << "cannot load " << ZANTREL_ENGINE_LIBRARY;
        ASSERT_TRUE(lib_.Complete());
        // The result is ignored on purpose: with no engine initialised, shutdown answers
        // ZANTREL_ENGINE_NOT_INITIALISED, which is the expected case here.
        lib_.shutdown();  // every test starts with an engine that is not initialised
    }
    void TearDown() override {
        // TearDown runs even when SetUp has failed, so the pointer can still be null at this
        // point.
        if (lib_.shutdown) lib_.shutdown();
    }

    // Initialises with the one detector size the engine accepts and leaves the element count in
    // count_. The sentinel goes in first, so a count that init did not write cannot pass for a
    // result of the previous call.
    int Init(const std::string& path) {
        count_ = kSentinel;
        return lib_.init(kW, kW, path.c_str(), &count_);
    }

    // Members are destroyed in reverse order: the folder goes first, then the library. TearDown
    // has shut the engine down before either happens.
    EngineLibrary lib_;
    ScratchFolder folder_;
    // The count from the latest init: the number of records that the extract and generate buffers
    // must hold. It is 0 after a refused init, so buffers sized from it then would be empty.
    int count_ = 0;
};

// One element per order and detector column: 20 orders of 1024 columns give 20480, and 5 orders
// give 5120. The second Init comes without a shutdown in between, so a running engine must take
// over the new configuration.
TEST_F(EntryPoints, InitReadsTheConfigurationAndReportsTheElementCount) {
    ASSERT_EQ(Init(folder_.Lay()), ZANTREL_ENGINE_SUCCESS);
    EXPECT_EQ(count_, 20 * kW);
    EXPECT_GE(count_, 1);
    EXPECT_LE(count_, 50000);

    instrument::InstrumentConfiguration five;
    five.model.order_count = 5;
    ASSERT_EQ(Init(folder_.Lay(five)), ZANTREL_ENGINE_SUCCESS);
    EXPECT_EQ(count_, 5 * kW);
}

TEST_F(EntryPoints, InitRefusesBadArgumentsAndConfigurations) {
    const std::string good = folder_.Lay();
    // The temporary stream is closed at the end of its statement, so the text is completely on
    // disk before the returned path reaches init.
    auto write = [&](const std::string& name, const std::string& text) {
        std::ofstream(folder_.File(name), std::ios::binary) << text;
        return folder_.File(name);
    };
    // The two size cases use the good configuration and the others the accepted 1024 x 1024 size,
    // so each expected code can come from one cause only. OrderCount=21 is just one more than the
    // 20 orders of the default instrument.
    const struct {
        const char* what;
        int width;
        int height;
        std::string path;
        int expected;
    } cases[] = {
        {"width 1000", 1000, 1024, good, ZANTREL_ENGINE_BAD_SIZE},
        {"height 0", 1024, 0, good, ZANTREL_ENGINE_BAD_SIZE},
        {"missing file", 1024, 1024, folder_.File("none.cfg"), ZANTREL_ENGINE_BAD_CONFIGURATION},
        {"unknown key", 1024, 1024, write("a.cfg", "Colour=3\n"), ZANTREL_ENGINE_BAD_CONFIGURATION},
        {"not a number", 1024, 1024, write("b.cfg", "FirstOrder=many\n"), ZANTREL_ENGINE_BAD_CONFIGURATION},
        {"out of range", 1024, 1024, write("c.cfg", "OrderCount=21\n"), ZANTREL_ENGINE_BAD_CONFIGURATION},
        {"path in a name", 1024, 1024, write("d.cfg", "EchelleCalibration name=\"../x.txt\"\n"),
         ZANTREL_ENGINE_BAD_CONFIGURATION},
        {"wavelengths beyond the record", 1024, 1024, write("e.cfg", "FirstOrder=1\nGratingConstant=900000\n"),
         ZANTREL_ENGINE_BAD_CONFIGURATION},
    };
    for (const auto& c : cases) {
        count_ = kSentinel;
        EXPECT_EQ(lib_.init(c.width, c.height, c.path.c_str(), &count_), c.expected) << c.what;
        // A refused init sets the count to 0, so a caller that sizes its buffers from it does not
        // work with an old or random number.
        EXPECT_EQ(count_, 0) << c.what;
    }
    // A null path still gets its count cleared; with a null count pointer there is nothing to
    // clear, and only the return code tells.
    count_ = kSentinel;
    EXPECT_EQ(lib_.init(kW, kW, nullptr, &count_), ZANTREL_ENGINE_BAD_ARGUMENT);
    EXPECT_EQ(count_, 0);
    EXPECT_EQ(lib_.init(kW, kW, good.c_str(), nullptr), ZANTREL_ENGINE_BAD_ARGUMENT);

    // A minimal file (the constants line only) describes the instrument as built.
    EXPECT_EQ(Init(write("f.cfg", "CalibrationConstants name=\"ZantrelConstants.txt\"\r\n")), ZANTREL_ENGINE_SUCCESS);
    EXPECT_EQ(count_, 20 * kW);
}

// The files the engine reads are outside input: only regular files of a bounded size are
// read, and a FIFO planted under a name is refused at once instead of blocking the engine.
TEST_F(EntryPoints, OnlyBoundedRegularFilesAreRead) {
    const std::string good = folder_.Lay();
    // Nothing ever writes to this FIFO, so an engine that opened it in the ordinary blocking way
    // would hang the test here instead of failing it.
    ASSERT_EQ(mkfifo(folder_.File("fifo.cfg").c_str(), 0600), 0);
    std::filesystem::create_directories(folder_.File("folder.cfg"));
    {
        std::ofstream big(folder_.File("big.cfg"), std::ios::binary);
        // The text is 16 bytes with its newline, so 70 * 1024 / 16 = 4480 rounds make a file of
        // 71680 bytes, which must lie above the engine's size limit.
        for (int i = 0; i < 70 * 1024 / 16; ++i) big << "// padding line\n";
    }
    for (const char* name : {"fifo.cfg", "folder.cfg", "big.cfg"}) {
        count_ = kSentinel;
        EXPECT_EQ(lib_.init(kW, kW, folder_.File(name).c_str(), &count_), ZANTREL_ENGINE_BAD_CONFIGURATION) << name;
        EXPECT_EQ(count_, 0) << name;
    }
    // A FIFO in place of the line list: the engine starts without one (and cannot calibrate).
    std::filesystem::remove(folder_.InstrumentFile(instrument::kLineListFileName));
    ASSERT_EQ(mkfifo(folder_.InstrumentFile(instrument::kLineListFileName).c_str(), 0600), 0);
    // Unlike a bad configuration, an unusable line list does not stop init: extraction can do
    // without it, and only calibrate reports it, with the configuration code.
    ASSERT_EQ(Init(good), ZANTREL_ENGINE_SUCCESS);
    const std::vector<int32_t> lamp = Render(instrument::InstrumentModel{}, Source::kLamp);
    std::vector<int> entries(kEntryInts);
    int lines = 0;
    EXPECT_EQ(lib_.calibrate("", 0, lamp.data(), entries.data(), &lines), ZANTREL_ENGINE_BAD_CONFIGURATION);
    // Lay writes the sample folder again below, line list included, so the FIFO must be out of its
    // way by then.
    std::filesystem::remove(folder_.InstrumentFile(instrument::kLineListFileName));
    // A configured flat that is missing, a FIFO or of the wrong size fails the initialisation.
    instrument::InstrumentConfiguration with_flat;
    with_flat.flat_field_name = "Flat.raw";
    // Lay only enters the name of the flat in the configuration and does not create the file,
    // which gives the missing-flat case without further work.
    const std::string flat_config = folder_.Lay(with_flat);
    EXPECT_EQ(Init(flat_config), ZANTREL_ENGINE_BAD_CONFIGURATION) << "missing flat";
    std::ofstream(folder_.InstrumentFile("Flat.raw"), std::ios::binary) << "short";
    EXPECT_EQ(Init(flat_config), ZANTREL_ENGINE_BAD_CONFIGURATION) << "short flat";
    // mkfifo fails when the name already exists, so the short file has to go first.
    std::filesystem::remove(folder_.InstrumentFile("Flat.raw"));
    ASSERT_EQ(mkfifo(folder_.InstrumentFile("Flat.raw").c_str(), 0600), 0);
    EXPECT_EQ(Init(flat_config), ZANTREL_ENGINE_BAD_CONFIGURATION) << "FIFO flat";
}

// With EngineTrace configured, every extraction appends its line with the frame's offset.
TEST_F(EntryPoints, ExtractionsAreTracedWhenTheConfigurationAsks) {
    instrument::InstrumentConfiguration traced;
    traced.engine_trace_name = "EngineTrace.log";
    ASSERT_EQ(Init(folder_.Lay(traced)), ZANTREL_ENGINE_SUCCESS);
    const instrument::InstrumentModel model;
    instrument::TemperatureModel shifted;
    // Only the rendering gets this shift; the folder is laid out with the default temperature
    // model. The star frame therefore lies 0.4 pixels away from the calibration, and that is the
    // offset the trace must report.
    shifted.x_adjustment = 0.4;
    std::vector<int32_t> star(instrument::kDetectorPixels);
    instrument::RenderFrame(model, shifted, Source::kStar, 20.0, {}, 3, star.data());
    std::vector<SpectrumRecord> orders(static_cast<size_t>(count_));
    int n = 0;
    // Tracing the same frame twice must give two identical lines, so the file is appended to and a
    // line may hold nothing that changes between calls, such as a time.
    for (int i = 0; i < 2; ++i) ASSERT_EQ(lib_.extract(star.data(), orders.data(), &n), ZANTREL_ENGINE_SUCCESS);
    std::ifstream in(folder_.InstrumentFile("EngineTrace.log"));
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], lines[1]);
    // rfind with position 0 matches only at the start of the line. Further digits may follow, so
    // an offset reported as +0.41 would pass as well.
    EXPECT_EQ(lines[0].rfind("ZantrelExtractOrders: frame offset from the calibration +0.4", 0), 0u) << lines[0];
    EXPECT_NE(lines[0].find("0 order columns without flux"), std::string::npos) << lines[0];
    // Without the key nothing is written.
    std::filesystem::remove(folder_.InstrumentFile("EngineTrace.log"));
    ASSERT_EQ(Init(folder_.Lay()), ZANTREL_ENGINE_SUCCESS);
    ASSERT_EQ(lib_.extract(star.data(), orders.data(), &n), ZANTREL_ENGINE_SUCCESS);
    EXPECT_FALSE(std::filesystem::exists(folder_.InstrumentFile("EngineTrace.log")));
}

// The arguments are otherwise acceptable, so the missing init is the only reason to refuse. The
// sentinels then show that the outputs were not touched, which differs from init, where a refusal
// clears the count.
TEST_F(EntryPoints, EveryOperationRefusesAnEngineThatIsNotInitialised) {
    std::vector<int32_t> image(instrument::kDetectorPixels, 0);
    std::vector<SpectrumRecord> a(20 * kW), b(20 * kW);
    std::vector<int> entries(kEntryInts, kSentinel);
    int value = kSentinel;
    double values[4] = {1, 2, 3, 4};
    EXPECT_EQ(lib_.calibrate("", 0, image.data(), entries.data(), &value), ZANTREL_ENGINE_NOT_INITIALISED);
    EXPECT_EQ(lib_.extract(image.data(), a.data(), &value), ZANTREL_ENGINE_NOT_INITIALISED);
    EXPECT_EQ(lib_.generate(0, a.data(), b.data(), &value, values, 0), ZANTREL_ENGINE_NOT_INITIALISED);
    EXPECT_EQ(lib_.save(), ZANTREL_ENGINE_NOT_INITIALISED);
    EXPECT_EQ(lib_.shutdown(), ZANTREL_ENGINE_NOT_INITIALISED);
    EXPECT_EQ(value, kSentinel);
    EXPECT_EQ(entries[0], kSentinel);
    EXPECT_EQ(values[0], 1.0);

    // A failed Init after a good one leaves the engine uninitialised, too.
    ASSERT_EQ(Init(folder_.Lay()), ZANTREL_ENGINE_SUCCESS);
    // The earlier good state is dropped rather than kept, so a caller whose init fails must
    // initialise again before any other call.
    EXPECT_EQ(Init(folder_.File("none.cfg")), ZANTREL_ENGINE_BAD_CONFIGURATION);
    EXPECT_EQ(lib_.extract(image.data(), a.data(), &value), ZANTREL_ENGINE_NOT_INITIALISED);
}

TEST_F(EntryPoints, NullBuffersAndCountsOutOfRangeAreRefused) {
    ASSERT_EQ(Init(folder_.Lay()), ZANTREL_ENGINE_SUCCESS);
    std::vector<int32_t> image(instrument::kDetectorPixels, 200);
    std::vector<SpectrumRecord> orders(static_cast<size_t>(count_)), spectrum(static_cast<size_t>(count_));
    std::vector<int> entries(kEntryInts);
    int value = kSentinel;
    double values[4] = {};
    EXPECT_EQ(lib_.calibrate("", 0, nullptr, entries.data(), &value), ZANTREL_ENGINE_BAD_ARGUMENT);
    EXPECT_EQ(lib_.calibrate("", 0, image.data(), nullptr, &value), ZANTREL_ENGINE_BAD_ARGUMENT);
    EXPECT_EQ(lib_.calibrate("", 0, image.data(), entries.data(), nullptr), ZANTREL_ENGINE_BAD_ARGUMENT);
    EXPECT_EQ(lib_.extract(nullptr, orders.data(), &value), ZANTREL_ENGINE_BAD_ARGUMENT);
    EXPECT_EQ(lib_.extract(image.data(), nullptr, &value), ZANTREL_ENGINE_BAD_ARGUMENT);
    EXPECT_EQ(lib_.extract(image.data(), orders.data(), nullptr), ZANTREL_ENGINE_BAD_ARGUMENT);
    // Refused calls leave the count alone, so all six calls above can share one sentinel.
    EXPECT_EQ(value, kSentinel);
    ASSERT_EQ(lib_.extract(image.data(), orders.data(), &value), ZANTREL_ENGINE_SUCCESS);
    EXPECT_EQ(value, count_);
    // Each row spoils exactly one argument of a valid call. The count of count_ + 1 has to be
    // refused before any record is read, because the input buffer holds only count_ of them.
    const struct {
        const char* what;
        int extraction;
        const void* in;
        void* out;
        int* points;
        double* doubles;
        int flag;
    } cases[] = {
        {"no orders", count_, nullptr, spectrum.data(), &value, values, 0},
        {"no spectrum", count_, orders.data(), nullptr, &value, values, 0},
        {"no point count", count_, orders.data(), spectrum.data(), nullptr, values, 0},
        {"no values", count_, orders.data(), spectrum.data(), &value, nullptr, 0},
        {"negative count", -1, orders.data(), spectrum.data(), &value, values, 0},
        {"count beyond the buffers", count_ + 1, orders.data(), spectrum.data(), &value, values, 0},
        {"flag 2", count_, orders.data(), spectrum.data(), &value, values, 2},
    };
    for (const auto& c : cases) {
        value = kSentinel;
        EXPECT_EQ(lib_.generate(c.extraction, c.in, c.out, c.points, c.doubles, c.flag), ZANTREL_ENGINE_BAD_ARGUMENT)
            << c.what;
        EXPECT_EQ(value, kSentinel) << c.what;
    }
    // No points at all is a valid, empty spectrum.
    EXPECT_EQ(lib_.generate(0, nullptr, spectrum.data(), &value, values, 0), ZANTREL_ENGINE_SUCCESS);
    EXPECT_EQ(value, 0);
}

TEST_F(EntryPoints, SpectrumRecordsAndSummaryValues) {
    ASSERT_EQ(Init(folder_.Lay()), ZANTREL_ENGINE_SUCCESS);
    const instrument::InstrumentModel model;
    const std::vector<int32_t> star = Render(model, Source::kStar, 20.0, 3);
    std::vector<SpectrumRecord> orders(static_cast<size_t>(count_));
    int extracted = 0;
    ASSERT_EQ(lib_.extract(star.data(), orders.data(), &extracted), ZANTREL_ENGINE_SUCCESS);
    ASSERT_EQ(extracted, count_);
    // Records are stored order by order, 1024 columns each, so i / kW is the order index and i %
    // kW the column: record 1554 belongs to index 1, column 530. The step of 777 does not divide
    // the width, so the samples fall on changing columns.
    for (int i = 0; i < count_; i += 777) {
        EXPECT_EQ(orders[static_cast<size_t>(i)].field[0], model.OrderNumber(i / kW));
        EXPECT_EQ(orders[static_cast<size_t>(i)].field[1], i % kW);
    }
    for (int flag : {0, 1}) {
        // The filling of 7s shows that generate clears the records behind the last point itself; a
        // buffer of zeros would hide an engine that leaves them as they were.
        std::vector<SpectrumRecord> spectrum(static_cast<size_t>(count_), SpectrumRecord{{7, 7, 7}});
        int points = 0;
        double values[16] = {};
        ASSERT_EQ(lib_.generate(extracted, orders.data(), spectrum.data(), &points, values, flag),
                  ZANTREL_ENGINE_SUCCESS);
        ASSERT_GT(points, 12000);
        // The merged spectrum has fewer points than there were records, so a caller must use the
        // returned number of points and not the count it passed in.
        ASSERT_LT(points, count_);
        // Summed as a double because the fluxes of thousands of points could overflow an int. A
        // double holds whole numbers of this size exactly, so the near-exact comparison with
        // values[3] works.
        double total = 0.0;
        for (int i = 0; i < points; ++i) total += spectrum[static_cast<size_t>(i)].field[1];
        EXPECT_NEAR(values[0], spectrum[0].field[0] * echelle::kWavelengthUnit, echelle::kWavelengthUnit);
        EXPECT_NEAR(values[1], spectrum[static_cast<size_t>(points - 1)].field[0] * echelle::kWavelengthUnit,
                    echelle::kWavelengthUnit);
        // The spectrum runs towards longer wavelengths, and a higher order number means shorter
        // ones. It therefore begins at column 0 of the last order and ends at the last column of
        // order index 0.
        EXPECT_NEAR(values[0], model.Wavelength(model.OrderCount() - 1, 0), 0.01);
        EXPECT_NEAR(values[1], model.Wavelength(0, kW - 1), 0.01);
        // The four values are the first wavelength, the last wavelength, the mean step between
        // neighbouring points and the total flux. There is one step fewer than points, hence
        // points - 1.
        EXPECT_NEAR(values[2], (values[1] - values[0]) / (points - 1), 1e-12);
        EXPECT_DOUBLE_EQ(values[3], total);
        EXPECT_EQ(values[4], 0.0) << "only four values are written";
        for (int i = points; i < count_; ++i) {
            ASSERT_EQ(spectrum[static_cast<size_t>(i)].field[0], 0) << i;
            ASSERT_EQ(spectrum[static_cast<size_t>(i)].field[2], 0) << i;
        }
    }
    // Flag 1 joins the orders of a flat-field frame into a smooth continuum: no step where
    // they meet.
    {
        const std::vector<int32_t> flat = Render(model, Source::kFlat, 20.0, 3);
        std::vector<SpectrumRecord> flat_orders(static_cast<size_t>(count_));
        std::vector<SpectrumRecord> spectrum(static_cast<size_t>(count_));
        int n = 0;
        int points = 0;
        double values[4];
        ASSERT_EQ(lib_.extract(flat.data(), flat_orders.data(), &n), ZANTREL_ENGINE_SUCCESS);
        ASSERT_EQ(lib_.generate(n, flat_orders.data(), spectrum.data(), &points, values, 1), ZANTREL_ENGINE_SUCCESS);
        int joins = 0;
        for (int i = 1; i < points; ++i) {
            // field[2] of a spectrum record changes where one order hands over to the next. Each
            // order contributes a single unbroken stretch, so 20 orders must give exactly 19
            // joins.
            if (spectrum[static_cast<size_t>(i)].field[2] == spectrum[static_cast<size_t>(i - 1)].field[2]) continue;
            // Comparing three points on either side keeps the points right at the join out of the
            // ratio. It needs each join to be at least three points away from both ends of the
            // spectrum.
            const double before = spectrum[static_cast<size_t>(i - 3)].field[1];
            const double after = spectrum[static_cast<size_t>(i + 3)].field[1];
            EXPECT_NEAR(after / before, 1.0, 0.03) << "join at point " << i;
            ++joins;
        }
        EXPECT_EQ(joins, model.OrderCount() - 1);
    }
    // Records of orders or columns the engine does not know are skipped.
    orders[500].field[0] = 999;
    orders[501].field[1] = kW;
    std::vector<SpectrumRecord> spectrum(static_cast<size_t>(count_));
    int with_all = 0;
    int without = 0;
    double values[4];
    // Copied after the damage and then repaired: records 500 and 501 belong to order index 0,
    // columns 500 and 501. The two inputs thus differ in these records only, and skipping both
    // must shorten the spectrum by exactly two points.
    std::vector<SpectrumRecord> clean(orders);
    clean[500].field[0] = model.OrderNumber(0);
    clean[501].field[1] = 501;
    ASSERT_EQ(lib_.generate(extracted, clean.data(), spectrum.data(), &with_all, values, 0), ZANTREL_ENGINE_SUCCESS);
    ASSERT_EQ(lib_.generate(extracted, orders.data(), spectrum.data(), &without, values, 0), ZANTREL_ENGINE_SUCCESS);
    EXPECT_EQ(without, with_all - 2);
}

TEST_F(EntryPoints, CalibrationIsSavedAndLoadedByTheNextInit) {
    // The configured design is wrong on purpose while the frames come from the true instrument, so
    // the nominal calibration does not fit them and calibrate has a real error to remove.
    instrument::InstrumentConfiguration design;
    design.model.grating_constant_nm += 5.0;
    design.model.first_row -= 1.5;
    const std::string config = folder_.Lay(design);
    ASSERT_EQ(Init(config), ZANTREL_ENGINE_SUCCESS);
    const instrument::InstrumentModel truth;
    const std::vector<int32_t> lamp = Render(truth, Source::kLamp, 20.0, 9);
    const std::vector<int32_t> star = Render(truth, Source::kStar, 20.0, 10);

    // Flattens only the points in use, three numbers each, so two spectra differ when any field
    // differs and also when their lengths do.
    auto spectrum_of = [&](const std::vector<int32_t>& frame) {
        std::vector<SpectrumRecord> orders(static_cast<size_t>(count_)), spectrum(static_cast<size_t>(count_));
        int n = 0;
        int points = 0;
        double values[4];
        EXPECT_EQ(lib_.extract(frame.data(), orders.data(), &n), ZANTREL_ENGINE_SUCCESS);
        EXPECT_EQ(lib_.generate(n, orders.data(), spectrum.data(), &points, values, 0), ZANTREL_ENGINE_SUCCESS);
        std::vector<int32_t> flat;
        for (int i = 0; i < points; ++i) {
            for (int f = 0; f < 3; ++f) flat.push_back(spectrum[static_cast<size_t>(i)].field[f]);
        }
        return flat;
    };
    const std::vector<int32_t> nominal = spectrum_of(star);

    std::vector<int> entries(kEntryInts, kSentinel);
    int lines = 0;
    ASSERT_EQ(lib_.calibrate("lamp A", 0, lamp.data(), entries.data(), &lines), ZANTREL_ENGINE_SUCCESS);
    int sum = 0;
    for (int k = 0; k < echelle::kEntries; ++k) {
        const int* e = entries.data() + k * echelle::kEntryFields;
        EXPECT_EQ(e[0], truth.OrderNumber(k));
        EXPECT_EQ(e[1], echelle::kFitted);
        sum += e[2];
        // Wavelengths at the ends and the dispersion in the middle, in their fixed-point units.
        EXPECT_NEAR(e[4] * echelle::kWavelengthUnit, truth.Wavelength(k, 0), 0.002);
        EXPECT_NEAR(e[5] * echelle::kWavelengthUnit, truth.Wavelength(k, kW - 1), 0.002);
        EXPECT_NEAR(e[6] * ZANTREL_ENGINE_DISPERSION_UNIT_NM, truth.Dispersion(k, kW / 2), 2e-5);
        // The trace row comes in thousandths of a row. The limit of 0.2 rows is far below the 1.5
        // rows by which the design is off, so a result left at the nominal trace would not pass.
        EXPECT_NEAR(e[11] * 0.001, truth.TraceRow(k, kW / 2), 0.2);
    }
    EXPECT_EQ(sum, lines);
    const std::vector<int32_t> calibrated = spectrum_of(star);
    EXPECT_NE(calibrated, nominal);

    ASSERT_EQ(lib_.save(), ZANTREL_ENGINE_SUCCESS);
    std::ifstream saved(folder_.InstrumentFile(instrument::kEngineCalibrationFileName));
    ASSERT_TRUE(saved.good());
    std::string first, second;
    std::getline(saved, first);
    std::getline(saved, second);
    // The label given to calibrate is stored with the calibration and written out by save.
    EXPECT_EQ(second, "Source=lamp A");
    saved.close();

    ASSERT_EQ(lib_.shutdown(), ZANTREL_ENGINE_SUCCESS);
    ASSERT_EQ(Init(config), ZANTREL_ENGINE_SUCCESS);
    // The comparison is exact, so the text file must keep enough digits of the fit that no whole
    // number in the spectrum changes after a reload.
    EXPECT_EQ(spectrum_of(star), calibrated) << "the saved calibration is loaded";

    // A damaged file is not used: the engine starts from the configuration's nominal one.
    {
        std::ofstream damaged(folder_.InstrumentFile(instrument::kEngineCalibrationFileName), std::ios::binary);
        damaged << "Orders=20 First=34\nOrder=34 1 2 three\n";
    }
    ASSERT_EQ(Init(config), ZANTREL_ENGINE_SUCCESS);
    EXPECT_EQ(spectrum_of(star), nominal);
    // The opening ofstream truncates, so each text replaces the previous file. They include counts
    // and order numbers far too large for an int and a header without its orders; a calibration
    // that cannot be used must not make init fail, unlike a bad configuration or flat.
    for (const char* text : {"Orders=1e300 First=34\n", "Orders=20 First=-1e300\n", "Order=1e300 1 1 1 1 1 1 1 1 1\n",
                             "Orders=20 First=34\nOrder=34 -5 0 1 1 1 1 1 1 1\n", "\0\0\0", "Orders=20\n"}) {
        std::ofstream(folder_.InstrumentFile(instrument::kEngineCalibrationFileName), std::ios::binary) << text;
        ASSERT_EQ(Init(config), ZANTREL_ENGINE_SUCCESS) << text;
        EXPECT_EQ(spectrum_of(star), nominal) << text;
    }
    // So is a well-formed file whose traces lie far off the detector.
    {
        std::ofstream far(folder_.InstrumentFile(instrument::kEngineCalibrationFileName), std::ios::binary);
        far << "Orders=20 First=34\n";
        for (int k = 0; k < 20; ++k) {
            // The wavelengths follow the order number as in a plausible file: 700 for order 34,
            // 680 for order 35. The numbers can all be parsed, so the 1e300 has to be caught by
            // checking what the values mean and not by reading them.
            far << "Order=" << 34 + k << " 10 0.01 " << 700.0 * 34 / (34 + k) << " 12 0.4 0.03 1e300 0 0\n";
        }
    }
    ASSERT_EQ(Init(config), ZANTREL_ENGINE_SUCCESS);
    EXPECT_EQ(spectrum_of(star), nominal);
}

TEST_F(EntryPoints, SaveReportsAFolderThatCannotBeWritten) {
    const std::string config = folder_.Lay();
    ASSERT_EQ(Init(config), ZANTREL_ENGINE_SUCCESS);
    // Removed only after Init, so the engine is in order and save alone meets the problem; it
    // reports it instead of creating the folder again.
    std::filesystem::remove_all(folder_.File(instrument::kInstrumentFolderName));
    EXPECT_EQ(lib_.save(), ZANTREL_ENGINE_SAVE_FAILED);
}

TEST_F(EntryPoints, AFailedCalibrationKeepsTheCurrentOne) {
    ASSERT_EQ(Init(folder_.Lay()), ZANTREL_ENGINE_SUCCESS);
    const instrument::InstrumentModel truth;
    const std::vector<int32_t> star = Render(truth, Source::kStar, 20.0, 4);
    const std::vector<int32_t> dark = Render(truth, Source::kDark, 20.0, 4);
    std::vector<int> entries(kEntryInts, kSentinel);
    int lines = kSentinel;
    // A dark frame has no lines; a star frame has no emission lines to identify.
    for (const std::vector<int32_t>* frame : {&dark, &star}) {
        // A null label is accepted. A failed calibration still fills the entries and the line
        // count, so a caller can see which orders were not fitted.
        EXPECT_EQ(lib_.calibrate(nullptr, 0, frame->data(), entries.data(), &lines), ZANTREL_ENGINE_CALIBRATION_FAILED);
        EXPECT_LT(lines, 20 * 8);
        int unfitted = 0;
        for (int k = 0; k < echelle::kEntries; ++k)
            unfitted += entries[static_cast<size_t>(k * echelle::kEntryFields + 1)] != 0;
        EXPECT_GT(unfitted, 10);
    }
    // Still the nominal calibration: a lamp frame demanding more lines than any order has fails.
    const std::vector<int32_t> lamp = Render(truth, Source::kLamp, 20.0, 4);
    // The second argument is the number of lines demanded of each order. No order can supply 1000,
    // so the first entry reports too few lines although the frame itself is good.
    EXPECT_EQ(lib_.calibrate("", 1000, lamp.data(), entries.data(), &lines), ZANTREL_ENGINE_CALIBRATION_FAILED);
    EXPECT_EQ(entries[1], echelle::kTooFewLines);
    // The same frame succeeds with 0, which leaves the demand to the engine, so the failures
    // before it did no harm. More than 160 lines over 20 orders means above 8 per order on
    // average.
    EXPECT_EQ(lib_.calibrate("", 0, lamp.data(), entries.data(), &lines), ZANTREL_ENGINE_SUCCESS);
    EXPECT_GT(lines, 20 * 8);
    // Entries beyond the instrument's orders are zero.
    instrument::InstrumentConfiguration three;
    three.model.order_count = 3;
    ASSERT_EQ(Init(folder_.Lay(three)), ZANTREL_ENGINE_SUCCESS);
    EXPECT_EQ(lib_.calibrate("", 0, lamp.data(), entries.data(), &lines), ZANTREL_ENGINE_SUCCESS);
    // The previous call filled all 20 orders into this same buffer, so the zeros behind the third
    // entry must have been written by this call.
    for (int i = 3 * echelle::kEntryFields; i < kEntryInts; ++i) ASSERT_EQ(entries[static_cast<size_t>(i)], 0) << i;
}

TEST_F(EntryPoints, CalibrationNeedsTheLineList) {
    const std::string config = folder_.Lay();
    std::filesystem::remove(folder_.InstrumentFile(instrument::kLineListFileName));
    ASSERT_EQ(Init(config), ZANTREL_ENGINE_SUCCESS);
    const std::vector<int32_t> lamp = Render(instrument::InstrumentModel{}, Source::kLamp);
    std::vector<int> entries(kEntryInts, kSentinel);
    int lines = kSentinel;
    EXPECT_EQ(lib_.calibrate("", 0, lamp.data(), entries.data(), &lines), ZANTREL_ENGINE_BAD_CONFIGURATION);
    // Here the outputs are cleared, unlike a refusal for a missing init or a null buffer, which
    // leaves them as they were.
    EXPECT_EQ(lines, 0);
    EXPECT_EQ(entries[0], 0);
}

// Several threads extract and generate at once, as the server's COM threads do; each result
// must equal the one computed alone.
TEST_F(EntryPoints, ConcurrentCallsGiveTheSerialResults) {
    ASSERT_EQ(Init(folder_.Lay()), ZANTREL_ENGINE_SUCCESS);
    const instrument::InstrumentModel model;
    std::vector<std::vector<int32_t>> frames;
    for (Source s : {Source::kStar, Source::kFlat, Source::kLamp, Source::kDark})
        frames.push_back(Render(model, s, 20.0, 2));
    const int count = count_;
    // Puts the return code and the number of points in front of the records, so a failed call
    // shows up as a mismatch as well. The whole buffer is compared, including the cleared part
    // behind the last point.
    auto reduce = [&](const std::vector<int32_t>& frame, int flag) {
        std::vector<SpectrumRecord> orders(static_cast<size_t>(count)), spectrum(static_cast<size_t>(count));
        int n = 0;
        int points = 0;
        double values[4];
        int rc = lib_.extract(frame.data(), orders.data(), &n);
        if (rc == ZANTREL_ENGINE_SUCCESS) rc = lib_.generate(n, orders.data(), spectrum.data(), &points, values, flag);
        std::vector<int32_t> out{rc, points};
        for (const SpectrumRecord& r : spectrum) out.insert(out.end(), r.field, r.field + 3);
        return out;
    };
    std::vector<std::vector<int32_t>> expected;
    for (size_t i = 0; i < frames.size(); ++i) expected.push_back(reduce(frames[i], static_cast<int>(i % 2)));
    // Each thread counts in an element of its own, so no lock is needed. The checks are made after
    // the joins, on the main thread.
    std::vector<int> mismatches(8, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < 6; ++round) {
                // Starting one frame further per thread lets different frames run side by side:
                // thread 0 takes 0, 1, 2, 3, 0, 1 while thread 1 takes 1, 2, 3, 0, 1, 2.
                const size_t i = static_cast<size_t>((t + round) % 4);
                if (reduce(frames[i], static_cast<int>(i % 2)) != expected[i]) ++mismatches[static_cast<size_t>(t)];
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    for (int t = 0; t < 8; ++t) EXPECT_EQ(mismatches[static_cast<size_t>(t)], 0) << "thread " << t;
}

// Calls made while another thread initialises and calibrates again and again each work on
// one calibration or the other, never on a mixture or a half-replaced state, and never meet
// an engine that is not initialised.  (Extraction and generation are separate calls; each
// is checked on its own.)
TEST_F(EntryPoints, CallsDuringACalibrationUseOneCalibrationOrTheOther) {
    instrument::InstrumentConfiguration design;
    design.model.grating_constant_nm += 5.0;
    design.model.first_row += 1.0;
    ASSERT_EQ(Init(folder_.Lay(design)), ZANTREL_ENGINE_SUCCESS);
    const instrument::InstrumentModel truth;
    const std::vector<int32_t> lamp = Render(truth, Source::kLamp, 20.0, 8);
    const std::vector<int32_t> star = Render(truth, Source::kStar, 20.0, 8);
    // The readers must use this copy. Init writes count_, first the sentinel and then the new
    // count, while they are running, so reading the member there would be a data race and could
    // give a wrong buffer size.
    const int count = count_;
    auto flatten = [](const std::vector<SpectrumRecord>& records) {
        std::vector<int32_t> out;
        for (const SpectrumRecord& r : records) out.insert(out.end(), r.field, r.field + 3);
        return out;
    };
    auto extract = [&] {
        std::vector<SpectrumRecord> orders(static_cast<size_t>(count));
        int n = 0;
        // A failed call returns an empty vector, which equals neither reference, so meeting an
        // uninitialised engine counts as odd too.
        if (lib_.extract(star.data(), orders.data(), &n) != ZANTREL_ENGINE_SUCCESS)
            return std::vector<SpectrumRecord>{};
        return orders;
    };
    // generate works on these fixed orders each time, so its result depends only on the
    // calibration it finds and not on which one an extraction before it had used.
    const std::vector<SpectrumRecord> orders = extract();
    auto generate = [&] {
        std::vector<SpectrumRecord> spectrum(static_cast<size_t>(count));
        int points = 0;
        double values[4];
        if (lib_.generate(count, orders.data(), spectrum.data(), &points, values, 0) != ZANTREL_ENGINE_SUCCESS)
            return std::vector<int32_t>{};
        return flatten(spectrum);
    };
    const std::vector<int32_t> extracted_before = flatten(orders);
    const std::vector<int32_t> generated_before = generate();
    std::vector<int> entries(kEntryInts);
    int lines = 0;
    ASSERT_EQ(lib_.calibrate("", 0, lamp.data(), entries.data(), &lines), ZANTREL_ENGINE_SUCCESS);
    const std::vector<int32_t> extracted_after = flatten(extract());
    const std::vector<int32_t> generated_after = generate();
    // If the two calibrations gave equal results, the readers could not tell one from the other
    // and the test would prove nothing.
    ASSERT_NE(extracted_before, extracted_after);
    ASSERT_NE(generated_before, generated_after);
    // Goes back to the nominal calibration: save is not called in this test, so the folder holds
    // no fitted one for init to load.
    ASSERT_EQ(Init(folder_.File(instrument::kConfigurationName)), ZANTREL_ENGINE_SUCCESS);

    std::atomic<bool> done{false};
    std::atomic<int> odd{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 4; ++t) {
        readers.emplace_back([&, t] {
            // The body runs before the flag is tested, so each reader makes at least one check
            // even if the main loop has already finished.
            do {
                if (t % 2 == 0) {
                    const std::vector<int32_t> e = flatten(extract());
                    if (e != extracted_before && e != extracted_after) ++odd;
                } else {
                    const std::vector<int32_t> g = generate();
                    if (g != generated_before && g != generated_after) ++odd;
                }
            } while (!done);
        });
    }
    std::vector<int> mine(kEntryInts);
    for (int round = 0; round < 3; ++round) {
        // EXPECT and not ASSERT: returning from here with the readers still running would destroy
        // joinable threads, which ends the program.
        EXPECT_EQ(lib_.calibrate("", 0, lamp.data(), mine.data(), &lines), ZANTREL_ENGINE_SUCCESS);
        // There is deliberately no shutdown before this, as it would leave a gap without an engine
        // that the readers would count as odd. Init itself has to replace the running state
        // without such a gap.
        EXPECT_EQ(Init(folder_.File(instrument::kConfigurationName)), ZANTREL_ENGINE_SUCCESS);
    }
    done = true;
    for (std::thread& reader : readers) reader.join();
    EXPECT_EQ(odd, 0);
}

// Frames and records that no instrument makes: extreme pixels, noise, garbage records.
// The engine answers with its documented codes and stays within the buffers (the asan tree
// runs this under AddressSanitizer).
TEST_F(EntryPoints, HostileFramesAndRecordsAreHandled) {
    ASSERT_EQ(Init(folder_.Lay()), ZANTREL_ENGINE_SUCCESS);
    const int count = count_;
    std::vector<std::vector<int32_t>> frames;
    frames.emplace_back(instrument::kDetectorPixels, INT32_MAX);
    frames.emplace_back(instrument::kDetectorPixels, INT32_MIN);
    std::vector<int32_t> noise(instrument::kDetectorPixels);
    uint32_t x = 12345;
    for (int32_t& v : noise) {
        // Unsigned arithmetic wraps around by definition, and the start value is fixed, so the
        // noise is the same on each run and a failure can be repeated.
        x = x * 1664525u + 1013904223u;
        v = static_cast<int32_t>(x);
    }
    frames.push_back(noise);
    std::vector<int32_t> stripes(instrument::kDetectorPixels);
    // i / kW is the row, so rows 0, 7, 14 and so on are bright across the full width: strong
    // traces that have nothing to do with where the orders lie.
    for (size_t i = 0; i < stripes.size(); ++i) stripes[i] = (i / kW) % 7 == 0 ? 60000 : 0;
    frames.push_back(stripes);
    for (const std::vector<int32_t>& frame : frames) {
        std::vector<int> entries(kEntryInts);
        int lines = 0;
        const int rc = lib_.calibrate("x", 0, frame.data(), entries.data(), &lines);
        // Either outcome is allowed. After a success the extraction below and the frames that
        // follow run on whatever calibration was fitted to this input, which puts the later steps
        // under strain as well.
        EXPECT_TRUE(rc == ZANTREL_ENGINE_SUCCESS || rc == ZANTREL_ENGINE_CALIBRATION_FAILED) << rc;
        // One record more than the engine is told about; its -9 must survive. The spectrum and the
        // fifth of the values below are guarded in the same way.
        std::vector<SpectrumRecord> orders(static_cast<size_t>(count) + 1, SpectrumRecord{{-9, -9, -9}});
        int n = 0;
        ASSERT_EQ(lib_.extract(frame.data(), orders.data(), &n), ZANTREL_ENGINE_SUCCESS);
        EXPECT_EQ(orders[static_cast<size_t>(count)].field[0], -9) << "nothing written past the buffer";
        std::vector<SpectrumRecord> spectrum(static_cast<size_t>(count) + 1, SpectrumRecord{{-9, -9, -9}});
        int points = 0;
        double values[5] = {0, 0, 0, 0, -9};
        for (int flag : {0, 1}) {
            ASSERT_EQ(lib_.generate(n, orders.data(), spectrum.data(), &points, values, flag), ZANTREL_ENGINE_SUCCESS);
            EXPECT_LE(points, count);
            EXPECT_EQ(spectrum[static_cast<size_t>(count)].field[0], -9);
            EXPECT_EQ(values[4], -9);
        }
    }
    std::vector<SpectrumRecord> garbage(static_cast<size_t>(count));
    for (SpectrumRecord& r : garbage) {
        for (int32_t& f : r.field) {
            x = x * 1664525u + 1013904223u;
            // About a third of the fields keep a full 32-bit value. The rest fall into 0 to 2047,
            // a range that contains the real columns and order numbers, so records can be wrong in
            // one field and plausible in another.
            f = static_cast<int32_t>(x % 3 == 0 ? x : x % 2048);
        }
    }
    std::vector<SpectrumRecord> spectrum(static_cast<size_t>(count));
    int points = 0;
    double values[4];
    // Flag 1 is used because joining the orders also computes with the fluxes, which are garbage
    // here. Skipped records may shorten the spectrum, but it must not grow beyond the count.
    ASSERT_EQ(lib_.generate(count, garbage.data(), spectrum.data(), &points, values, 1), ZANTREL_ENGINE_SUCCESS);
    EXPECT_LE(points, count);
}

}  // namespace
