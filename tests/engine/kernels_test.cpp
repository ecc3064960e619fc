// The engine's vectorised kernels against their plain forms (reference_kernels.h), bit for
// bit, on rendered frames: the column fit with every kind of window (cut by the detector's
// edges, fewer rows than a vector's four lanes, masked and rejected pixels, box sums, the
// derivatives), the sorting-network medians, each gap column's median and the block copy.
// The extraction test runs the library's own build of the kernels (its flags, its inlining)
// against the plain column fit.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "reduction.h"
#include "reference_kernels.h"
#include "robustness_cases.h"

namespace {

using echelle::ColumnFit;
using echelle::Derivatives;
using engine_cases::Frame;

// Compares bytes and not values: 0.0 and -0.0 differ here although == calls them equal, and two
// NaNs of one bit pattern agree although == never does. Both arguments must have the same type, or
// the call does not compile.
template <typename T>
bool SameBits(T a, T b) {
    return std::memcmp(&a, &b, sizeof(T)) == 0;
}

// Every field of two column fits, bit for bit; the first that differs, or empty.
std::string FitDifference(const ColumnFit& a, const ColumnFit& b) {
    // The flag and the pixel counts come first, so a disagreement about which pixels took part is
    // named before the sums that follow from it.
    if (a.valid != b.valid) return "valid";
    if (a.used != b.used) return "used";
    if (a.rejected != b.rejected) return "rejected";
    if (a.masked_core != b.masked_core) return "masked_core";
    // Pairs each name with a member pointer so that one loop compares all the listed doubles. A
    // field added to ColumnFit goes uncompared until it is listed here too.
    const std::pair<const char*, double ColumnFit::*> fields[] = {{"flux", &ColumnFit::flux},
                                                                  {"variance", &ColumnFit::variance},
                                                                  {"box", &ColumnFit::box},
                                                                  {"box_variance", &ColumnFit::box_variance},
                                                                  {"g", &ColumnFit::g},
                                                                  {"h", &ColumnFit::h},
                                                                  {"gs", &ColumnFit::gs},
                                                                  {"hs", &ColumnFit::hs},
                                                                  {"centroid", &ColumnFit::centroid},
                                                                  {"chi2", &ColumnFit::chi2},
                                                                  {"plain", &ColumnFit::plain},
                                                                  {"plain_variance", &ColumnFit::plain_variance}};
    for (const auto& [name, field] : fields) {
        if (!SameBits(a.*field, b.*field)) return name;
    }
    return "";
}

// The frames every test takes its pixels from, rendered once: a lamp, a star with cosmic-ray
// hits, a lamp exposed into saturation with dead (zero) pixels, and the design's traces.
struct Frames {
    instrument::InstrumentModel truth;
    Frame lamp, hits, saturated;
    echelle::Calibration traces;
    Frames() {
        // Each random step has its own fixed seed, so every run sees the same pixels and a failure
        // can be repeated.
        lamp = engine_cases::Lamp(truth, 11);
        hits = engine_cases::Expose(engine_cases::RenderLight(truth, instrument::Source::kStar, 3.0), truth, 12);
        engine_cases::AddCosmicRays(hits, 2000, 13);
        saturated = engine_cases::Lamp(truth, 14, 40.0);
        std::mt19937 random(15);
        std::uniform_int_distribution<size_t> pixel(0, saturated.size() - 1);
        // Positions are drawn independently and may repeat, so at most 20000 pixels become zero.
        for (int i = 0; i < 20000; ++i) saturated[pixel(random)] = 0;
        // The traces come straight from the parameters the frames were rendered with; no
        // calibration is run, so a fault in calibrating cannot disturb the kernel tests.
        traces = echelle::NominalCalibration(truth.Parameters());
    }
    // The pointers lead into this object and hold only as long as it does; the tests use the
    // static one from TestFrames, which lasts until the program ends.
    std::vector<const Frame*> All() const { return {&lamp, &hits, &saturated}; }
};

const Frames& TestFrames() {
    // Built on the first call and shared by the later tests. It is const because a test that
    // changed a pixel would change the input of those after it.
    static const Frames frames;
    return frames;
}

// The background of a frame under the given traces, as extraction measures it.
echelle::FrameBackground BackgroundOf(const Frame& frame, const std::vector<echelle::OrderGeometry>& geometry,
                                      const echelle::ExtractionSettings& settings) {
    echelle::FrameBackground background;
    echelle::MeasureBackground(frame.data(), geometry, 0.0, settings, &background);
    return background;
}

// Gives every order the same profile table. The table is handed on by pointer, so the caller keeps
// it alive while the geometry is in use.
std::vector<echelle::OrderGeometry> GeometryOf(const echelle::Calibration& traces, const echelle::ProfileTable* table) {
    std::vector<echelle::OrderGeometry> geometry;
    for (const echelle::OrderSolution& s : traces.orders) geometry.push_back({s, table});
    return geometry;
}

// Runs the column fit twice on the same window, once with the engine's passes and once with
// ReferencePasses, for each combination of case, frame, order, sampled column, row and wanted
// derivatives. The counters then show whether the hard kinds of window really occurred.
TEST(EngineKernels, ColumnFitAgreesWithItsPlainFormBitForBit) {
    const Frames& frames = TestFrames();
    const instrument::ModelParameters& model = frames.truth.Parameters();
    const echelle::ProfileTable gaussian = echelle::MakeProfileTable(model.profile_sigma, 12.0);
    // Built through the other overload, from a sampled profile, and 1.3 times as wide as the
    // model's, so the fit also meets light that its profile does not match.
    const echelle::ProfileTable measured =
        echelle::MakeProfileTable(echelle::GaussianProfile(1.3 * model.profile_sigma, 12.0), 12.0);
    struct Case {
        const char* name;
        double half_width;
        bool optimal;
        double bias;  // low: pixels at or below zero count too
        const echelle::ProfileTable* table;
    };
    const Case cases[] = {
        {"optimal", 8.0, true, 200.0, &gaussian},          {"box", 8.0, false, 200.0, &gaussian},
        {"measured profile", 6.5, true, 200.0, &measured}, {"three rows", 1.2, true, 200.0, &gaussian},
        {"five rows", 2.3, false, 200.0, &gaussian},       {"low bias", 4.0, true, 0.0, &gaussian},
        {"widest", 15.0, false, 200.0, &measured},
    };
    const Derivatives derivatives[] = {Derivatives::kNone, Derivatives::kPosition, Derivatives::kPositionAndWidth};
    // What the table covers, so that it cannot pass on easy windows only.
    int fits = 0, valid = 0, rejecting = 0, masked = 0, cut = 0, short_windows = 0;
    for (const Case& c : cases) {
        echelle::ExtractionSettings settings;
        settings.half_width = c.half_width;
        settings.optimal = c.optimal;
        settings.bias = c.bias;
        for (const Frame* frame : frames.All()) {
            const echelle::FrameBackground background =
                BackgroundOf(*frame, GeometryOf(frames.traces, c.table), settings);
            const int orders = static_cast<int>(frames.traces.orders.size());
            for (int k = 0; k < orders; ++k) {
                const echelle::OrderSolution& s = frames.traces.orders[static_cast<size_t>(k)];
                // Seven is odd, so the sampled columns 1, 8, 15, 22 and so on fall on every
                // remainder by four while only a seventh of the columns is fitted.
                for (int column = 1; column < echelle::kWidth; column += 7) {
                    const echelle::ColumnBackground under = echelle::BackgroundFor(background, k, column);
                    // On the trace, off it by a fraction of a row, and (first and last order)
                    // pushed onto the detector's edges, where the window is cut.
                    std::vector<double> ys = {s.Row(column), s.Row(column) + 0.37 - 0.11 * (column % 5)};
                    // Runs from row 1.0 to 2.84. At row 1.0 a half width of 8 asks for rows -7 to
                    // 9, of which only 0 to 9 exist.
                    if (k == 0) ys.push_back(1.0 + 0.23 * (column % 9));
                    // Runs from kHeight - 1.6 up to kHeight - 3.46. With a half width of 8 the
                    // first of these asks for rows down to kHeight + 6, past the last row, kHeight
                    // - 1.
                    if (k == orders - 1) ys.push_back(echelle::kHeight - 1.6 - 0.31 * (column % 7));
                    for (double y : ys) {
                        for (Derivatives wanted : derivatives) {
                            // Starts at the column's pixel in row 0 and steps one full detector
                            // row at a time, so y counts in the frame's own rows.
                            const echelle::ColumnPixels pixels{frame->data() + column, 0, echelle::kWidth};
                            ColumnFit fast, plain;
                            echelle::FitColumn(pixels, y, *c.table, under, settings, wanted, &fast);
                            echelle::FitColumn<echelle::ReferencePasses>(pixels, y, *c.table, under, settings, wanted,
                                                                         &plain);
                            const std::string difference = FitDifference(fast, plain);
                            // ASSERT leaves the test at the first difference, since one faulty
                            // kernel would otherwise report thousands of windows.
                            ASSERT_EQ(difference, "") << c.name << ", column " << column << ", row " << y;
                            ++fits;
                            valid += fast.valid ? 1 : 0;
                            rejecting += fast.rejected > 0 ? 1 : 0;
                            masked += fast.masked_core ? 1 : 0;
                            // The window's edges rounded to whole rows: y = 100.4 with a half
                            // width of 8 gives floor(92.9) = 92 to floor(108.9) = 108, which is 17
                            // rows. The edges are not clipped here, so that a cut window can be
                            // recognised.
                            const int top = echelle::FloorInt(y - c.half_width + 0.5);
                            const int bottom = echelle::FloorInt(y + c.half_width + 0.5);
                            if (fast.valid && (top < 0 || bottom > echelle::kHeight - 1)) ++cut;
                            // Fewer pixels than one vector holds, so the fit depends on how the
                            // leftover rows are handled: a half width of 1.2 at y = 100.0 covers
                            // rows 99 to 101 only.
                            if (fast.valid && fast.used + fast.rejected < 4) ++short_windows;
                        }
                    }
                }
            }
        }
    }
    // Two invalid fits can agree without much being computed, so more than half must be valid, and
    // each hard kind of window must turn up at least 101 times. Changing the cases or frames can
    // trip these floors although the kernels still agree.
    EXPECT_GT(valid, fits / 2);
    EXPECT_GT(rejecting, 100);
    EXPECT_GT(masked, 100);
    EXPECT_GT(cut, 100);
    EXPECT_GT(short_windows, 100);
}

// The library's extraction (its kernels as the engine is built: the block copy, the vector
// passes) against the plain column fit down the frame's columns, column by column.
TEST(EngineKernels, ExtractionAgreesWithThePlainColumnFit) {
    const Frames& frames = TestFrames();
    const echelle::ProfileTable table = echelle::MakeProfileTable(frames.truth.Parameters().profile_sigma, 12.0);
    const std::vector<echelle::OrderGeometry> geometry = GeometryOf(frames.traces, &table);
    for (bool optimal : {true, false}) {
        echelle::ExtractionSettings settings;
        settings.optimal = optimal;
        for (const Frame* frame : frames.All()) {
            // Measured once and given to both sides, so a difference below can come only from the
            // extraction and not from the background.
            const echelle::FrameBackground background = BackgroundOf(*frame, geometry, settings);
            for (double dx : {0.0, 0.4}) {
                for (int k = 0; k < static_cast<int>(geometry.size()); ++k) {
                    echelle::OrderFlux flux;
                    echelle::ExtractOrderFlux(frame->data(), geometry[static_cast<size_t>(k)], k, background, 0.3, dx,
                                              settings, &flux, nullptr);
                    const echelle::OrderSolution& s = geometry[static_cast<size_t>(k)].solution;
                    int rejected = 0;
                    for (int c = 0; c < echelle::kWidth; ++c) {
                        // The row the extraction must arrive at by itself. Moving a sloped trace
                        // by dx columns shifts it by slope * dx rows: at row 100, with slope 0.05
                        // and dx = 0.4, y = 100 + 0.3 - 0.02 = 100.28. Keep the order of the
                        // operations, since a change in the last bit of y can spoil the bitwise
                        // comparison.
                        const double y = s.Row(c) + 0.3 - echelle::TraceSlope(s, c) * dx;
                        ColumnFit fit;
                        echelle::FitColumn<echelle::ReferencePasses>(
                            echelle::ColumnPixels{frame->data() + c, 0, echelle::kWidth}, y, table,
                            echelle::BackgroundFor(background, k, c), settings, Derivatives::kNone, &fit);
                        const size_t at = static_cast<size_t>(c);
                        ASSERT_EQ(flux.valid[at] != 0, fit.valid) << "order " << k << ", column " << c;
                        // Without a valid fit only the flag is compared, and the column's rejected
                        // pixels stay out of the order's total.
                        if (!fit.valid) continue;
                        rejected += fit.rejected;
                        ASSERT_TRUE(SameBits(flux.flux[at], optimal ? fit.flux : fit.box)) << k << ", " << c;
                        ASSERT_TRUE(SameBits(flux.variance[at], optimal ? fit.variance : fit.box_variance));
                        // The extraction keeps this value as a float, so the double is narrowed in
                        // the same way before the bits are compared.
                        ASSERT_TRUE(SameBits(flux.plain[at], static_cast<float>(fit.plain)));
                        // Chi-square per degree of freedom, one degree being spent on the flux: 17
                        // used pixels with a chi2 of 24 give 24 / 16 = 1.5. With a single pixel no
                        // degree is left, and -1 marks the quality as unknown.
                        const float quality = fit.used > 1 ? static_cast<float>(fit.chi2 / (fit.used - 1)) : -1.0f;
                        ASSERT_TRUE(SameBits(flux.fit_quality[at], quality));
                    }
                    EXPECT_EQ(flux.rejected, rejected) << "order " << k;
                }
            }
        }
    }
}

TEST(EngineKernels, SortingNetworkMediansAgreeWithSorting) {
    std::mt19937 random(21);
    // Narrow ranges give ties; wide ones values that a float does not hold exactly.
    for (int range : {3, 1000, 1 << 30}) {
        // With a range of 3 there are only seven possible values, so eight draws always contain a
        // tie.
        std::uniform_int_distribution<int32_t> value(-range, range);
        for (int trial = 0; trial < 2000; ++trial) {
            for (int n = 1; n <= 8; ++n) {
                int32_t v[8];
                for (int i = 0; i < n; ++i) v[i] = value(random);
                int32_t work[8];
                // The kernel gets a scratch copy that it may reorder, while the reference works
                // from the values as drawn.
                std::copy(v, v + n, work);
                ASSERT_TRUE(SameBits(echelle::SmallMedian(work, n), echelle::ReferenceMedian(v, n))) << n;
            }
            for (int n = 1; n <= 16; ++n) {
                float v[16];
                // The factor gives the values fractional parts, so any averaging of the middle
                // pair for an even n has to round as the plain form does.
                for (int i = 0; i < n; ++i) v[i] = static_cast<float>(value(random)) * 0.37f;
                float work[16];
                std::copy(v, v + n, work);
                ASSERT_TRUE(SameBits(echelle::MedianOf(work, n), echelle::ReferenceMedian(v, n))) << n;
            }
        }
    }
}

TEST(EngineKernels, GapColumnLevelsAgreeWithTheirPlainForm) {
    const Frames& frames = TestFrames();
    const echelle::ProfileTable table = echelle::MakeProfileTable(frames.truth.Parameters().profile_sigma, 12.0);
    const std::vector<echelle::OrderGeometry> geometry = GeometryOf(frames.traces, &table);
    // Also the traces moved so far that the outer gaps run off the detector: fewer rows than
    // eight, or none.
    const double clearance = echelle::ExtractionSettings{}.half_width + 2.0;
    // Puts the first order's middle at row 4 + clearance, which leaves about four rows, 0 to 3,
    // beyond the clearance. With a half width of 8 the clearance would be 10 and the trace would
    // lie at row 14. Away from the middle column the trace's curve changes the number of rows
    // left.
    const double to_top = 4.0 + clearance - frames.traces.orders.front().Row(echelle::kWidth / 2);
    // The mirror image at the lower edge: the clearance ends at kHeight - 5, which leaves rows
    // kHeight - 4 to kHeight - 1.
    const double to_bottom = echelle::kHeight - 5.0 - clearance - frames.traces.orders.back().Row(echelle::kWidth / 2);
    int short_columns = 0, four_at_once = 0;
    for (double dy : {0.0, -0.6, to_top, to_bottom}) {
        const echelle::GapRows rows = echelle::FindGapRows(geometry, dy, echelle::ExtractionSettings{});
        for (const Frame* frame : frames.All()) {
            for (int g = 0; g < rows.gaps; ++g) {
                // The rows of all gaps lie in one flat array, kWidth entries to a gap: column 5 of
                // gap 2 is at 2 * kWidth + 5.
                const int16_t* firsts = rows.first.data() + static_cast<size_t>(g) * echelle::kWidth;
                const int16_t* counts = rows.count.data() + static_cast<size_t>(g) * echelle::kWidth;
                // Both sides start from the same filler, so a column that one form writes and the
                // other leaves alone shows up as a difference.
                std::vector<float> level(echelle::kWidth, -7.0f), row(echelle::kWidth, -7.0f);
                std::vector<float> plain_level = level, plain_row = row;
                echelle::GapColumnLevels(frame->data(), firsts, counts, level.data(), row.data());
                echelle::ReferenceGapColumnLevels(frame->data(), firsts, counts, plain_level.data(), plain_row.data());
                for (int c = 0; c < echelle::kWidth; ++c) {
                    ASSERT_TRUE(SameBits(level[c], plain_level[c])) << "gap " << g << ", column " << c;
                    ASSERT_TRUE(SameBits(row[c], plain_row[c])) << "gap " << g << ", column " << c;
                    if (counts[c] > 0 && counts[c] < 8) ++short_columns;
                    // Looks at each aligned group of four columns once and counts those that share
                    // their rows and have eight of them, the groups a vector can take together.
                    if (c % 4 == 0 && echelle::SameRows(firsts + c, counts + c) && counts[c] == 8) ++four_at_once;
                }
            }
        }
    }
    // Without these floors the comparison could pass on one kind of column alone, with either the
    // short columns or the groups of four hardly tried.
    EXPECT_GT(short_columns, 100);
    EXPECT_GT(four_at_once, 1000);
}

TEST(EngineKernels, BlockCopyAgreesWithItsPlainForm) {
    const Frame& frame = TestFrames().hits;
    for (int rows = 1; rows <= echelle::kSpan; ++rows) {
        for (int column : {0, 16, 512, echelle::kWidth - echelle::kBlock}) {
            // Spreads the starting rows over the frame. The remainder is at most kHeight - rows,
            // so the last row copied is still on the detector; a block of 3 rows, for example,
            // starts at row 111.
            const int first_row = (rows * 37) % (echelle::kHeight - rows + 1);
            const int32_t* at = frame.data() + static_cast<size_t>(first_row) * echelle::kWidth + column;
            // The whole buffer is compared, also what lies beyond the rows copied, so the kernel
            // must leave the same entries at -1 as the plain form does.
            std::vector<int32_t> fast(echelle::kBlockCopy, -1), plain(echelle::kBlockCopy, -1);
            echelle::CopyBlock(at, rows, fast.data());
            echelle::ReferenceCopyBlock(at, rows, plain.data());
            ASSERT_EQ(fast, plain) << rows << " rows at column " << column;
        }
    }
}

}  // namespace
