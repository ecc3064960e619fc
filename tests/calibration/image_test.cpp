/*
 * Checks the temperature adjustment of an image, the two shifting passes it is described with, and
 * the padding to 1024 x 1024. The adjustment turns the difference between calibrated and current
 * temperature into a column shift and a row shift, clears uncovered columns to 0 and fills
 * uncovered rows from a patch of the original image. The expected pixels are computed in the tests
 * from numbered images, so a misplaced pixel shows up by its value. Refused input has to leave the
 * pixels as they were.
 */
#include <gtest/gtest.h>

#include <numeric>
#include <vector>

#include "calibration/image.h"

using namespace zantrel::calibration;
using namespace zantrel::camera;

namespace {

// Fields not set here keep their defaults, which the tests rely on for a usable record and for
// shifts of zero.
TTemperatureCalibration Record(int width, int height) {
    TTemperatureCalibration r;
    r.Width = width;
    r.Height = height;
    r.CalibratedTemperature = 20.0f;
    return r;
}

std::vector<int> Numbered(int width, int height) {
    // Each pixel holds its index + 1, so values are unique and none equals the 0 of a cleared
    // pixel. The sides must not be negative, as the casts would turn them into huge sizes.
    std::vector<int> image(static_cast<size_t>(width) * static_cast<size_t>(height));
    std::iota(image.begin(), image.end(), 1);
    return image;
}

// The fill row: the 20 pixels ending row 3 of the original, repeated.
int Fill(const std::vector<int>& original, int width, int column) {
    // For width 24 the patch is indexes 76 to 95. Columns 0 and 20 both take index 76, which holds
    // 77 in a numbered image.
    return original[static_cast<size_t>(4 * width - 20 + column % 20)];
}

}  // namespace

TEST(ImageAdjustment, RefusalsLeaveTheImageAndZeroShifts) {
    struct Case {
        float calibrated, current;
        bool valid;
        int expected;
    };
    // 21003 answers a difference that is too small: 0.4 degrees either way is refused, while 0.6
    // in the next test is not. 21002 answers an unusable temperature on either side, or a record
    // not marked valid, shown with a temperature pair that other tests accept.
    const Case cases[] = {
        {20.0f, 20.4f, true, 21003},  {20.0f, 19.6f, true, 21003}, {20.0f, 999.0f, true, 21002},
        {20.0f, 0.0f, true, 21002},   {20.0f, 60.0f, true, 21002}, {999.0f, 25.0f, true, 21002},
        {20.0f, 25.0f, false, 21002}, {60.0f, 30.0f, true, 21002}, {20.0f, -5.0f, true, 21002},
    };
    for (const Case& c : cases) {
        TTemperatureCalibration r = Record(32, 8);
        r.CalibratedTemperature = c.calibrated;
        r.Valid = c.valid ? 1 : 0;
        // Steep enough for a wrongly applied adjustment to show: even 0.4 degrees would give two
        // columns.
        r.XChangePerDegree = 5.0f;
        std::vector<int> image = Numbered(32, 8);
        const std::vector<int> original = image;
        // Non-zero at the start, so the zeros expected below must have been written by the call.
        int h = 9, v = 9;
        EXPECT_EQ(AdjustImageForTemperature(r, image.data(), c.current, &h, &v), c.expected)
            << c.calibrated << " " << c.current;
        EXPECT_EQ(h, 0);
        EXPECT_EQ(v, 0);
        EXPECT_EQ(image, original);
    }
}

TEST(ImageAdjustment, ShiftsRoundToZeroLeaveTheImage) {
    TTemperatureCalibration r = Record(32, 8);
    std::vector<int> image = Numbered(32, 8);
    const std::vector<int> original = image;
    int h = 9, v = 9;
    // 0.6 degrees is enough to be processed, hence the success code 20002 although both shifts
    // come to 0.
    EXPECT_EQ(AdjustImageForTemperature(r, image.data(), 19.4f, &h, &v), 20002);
    EXPECT_EQ(h, 0);
    EXPECT_EQ(v, 0);
    EXPECT_EQ(image, original);
}

TEST(ImageAdjustment, HorizontalShiftRoundsAwayFromZeroAndClearsUncoveredColumns) {
    const int w = 40, hgt = 6;
    TTemperatureCalibration r = Record(w, hgt);
    r.XChangePerDegree = 1.25f;  // d = -2: -2.5 rounds to -3
    std::vector<int> image = Numbered(w, hgt);
    const std::vector<int> original = image;
    int h = 0, v = 0;
    ASSERT_EQ(AdjustImageForTemperature(r, image.data(), 22.0f, &h, &v), 20002);
    EXPECT_EQ(h, -3);
    EXPECT_EQ(v, 0);
    for (int row = 0; row < hgt; ++row) {
        for (int col = 0; col < w; ++col) {
            // Output column col takes input column col + h. With h = -3 the image moves right:
            // column 3 gets column 0, and columns 0 to 2 have no source.
            const int expected = col < 3 ? 0 : original[static_cast<size_t>(row * w + col - 3)];
            ASSERT_EQ(image[static_cast<size_t>(row * w + col)], expected) << row << "," << col;
        }
    }
}

TEST(ImageAdjustment, VerticalShiftFillsFromTheFourthRowsPatch) {
    const int w = 24, hgt = 6;
    TTemperatureCalibration r = Record(w, hgt);
    // The shift is the change per degree times d, plus the fixed adjustment: 0.5 * -1.5 - 0.25 =
    // -1.0.
    r.YChangePerDegree = 0.5f;
    r.YAdjustment = -0.25f;  // d = -1.5: -1.0 -> -1
    std::vector<int> image = Numbered(w, hgt);
    const std::vector<int> original = image;
    int h = 0, v = 0;
    ASSERT_EQ(AdjustImageForTemperature(r, image.data(), 21.5f, &h, &v), 20002);
    EXPECT_EQ(h, 0);
    EXPECT_EQ(v, -1);
    // With v = -1, row 0 would need row -1, so it takes the fill pixels.
    for (int col = 0; col < w; ++col) EXPECT_EQ(image[static_cast<size_t>(col)], Fill(original, w, col)) << col;
    for (int row = 1; row < hgt; ++row) {
        for (int col = 0; col < w; ++col) {
            ASSERT_EQ(image[static_cast<size_t>(row * w + col)], original[static_cast<size_t>((row - 1) * w + col)]);
        }
    }
}

TEST(ImageAdjustment, ShiftsBeyondTheImage) {
    // The smallest size that is accepted. The fill patch is then the whole of row 3, values 61 to
    // 80.
    const int w = 20, hgt = 4;
    TTemperatureCalibration r = Record(w, hgt);
    r.XAdjustment = 20.0f;  // >= width: all zero before the vertical pass
    r.YAdjustment = 0.0f;
    std::vector<int> image = Numbered(w, hgt);
    int h = 0, v = 0;
    ASSERT_EQ(AdjustImageForTemperature(r, image.data(), 25.0f, &h, &v), 20002);
    EXPECT_EQ(h, 20);
    EXPECT_EQ(image, std::vector<int>(80, 0));

    r.XAdjustment = 0.0f;
    r.YAdjustment = -4.0f;  // |t| >= height: only fill rows
    image = Numbered(w, hgt);
    const std::vector<int> original = image;
    ASSERT_EQ(AdjustImageForTemperature(r, image.data(), 25.0f, &h, &v), 20002);
    EXPECT_EQ(v, -4);
    for (int i = 0; i < 80; ++i) ASSERT_EQ(image[static_cast<size_t>(i)], Fill(original, w, i % w));

    // Converting so large a float to int is undefined in C++, so the shift has to be limited while
    // it is still a float. Only the image is checked here, not v.
    r.YAdjustment = 1.0e30f;  // far past any int: still just fill rows
    image = Numbered(w, hgt);
    ASSERT_EQ(AdjustImageForTemperature(r, image.data(), 25.0f, &h, &v), 20002);
    for (int i = 0; i < 80; ++i) ASSERT_EQ(image[static_cast<size_t>(i)], Fill(original, w, i % w));
}

TEST(ImageAdjustment, ImagesWithoutAFillPatchAreRefused) {
    // Width 19 cannot hold the 20 patch pixels, and height 3 has no row 3.
    for (const auto& [w, hgt] : {std::pair{19, 8}, std::pair{32, 3}, std::pair{0, 0}, std::pair{-5, 10}}) {
        TTemperatureCalibration r = Record(w, hgt);
        r.XAdjustment = 1.0f;
        // A fixed size larger than these shapes, since Numbered cannot take a negative width.
        std::vector<int> image(64 * 64, 7);
        int h = 5, v = 5;
        EXPECT_EQ(AdjustImageForTemperature(r, image.data(), 25.0f, &h, &v), 20001) << w << "x" << hgt;
        EXPECT_EQ(h, 0);
        EXPECT_EQ(image, std::vector<int>(64 * 64, 7));
    }
    TTemperatureCalibration r = Record(32, 8);
    r.XAdjustment = 1.0f;
    int h = 0, v = 0;
    EXPECT_EQ(AdjustImageForTemperature(r, nullptr, 25.0f, &h, &v), 20001);
}

// The two passes on a 5 x 4 image, shifts of 1, 3, the width and the height, both ways.
TEST(ImagePasses, ShiftColumnsTable) {
    const int w = 5, hgt = 4;
    const std::vector<int> in = Numbered(w, hgt);
    // 5 is the width and 7 lies beyond it, so no column has a source and the whole output is 0.
    for (int s : {1, 3, 5, 7, -1, -3, -5, 0}) {
        // -1 marks pixels that were not written, which a start value of 0 would hide among the
        // cleared ones.
        std::vector<int> out(in.size(), -1);
        ShiftColumns(in.data(), out.data(), w, hgt, s);
        for (int row = 0; row < hgt; ++row) {
            for (int col = 0; col < w; ++col) {
                const int source = col + s;
                const int expected = source >= 0 && source < w ? in[static_cast<size_t>(row * w + source)] : 0;
                ASSERT_EQ(out[static_cast<size_t>(row * w + col)], expected) << "shift " << s;
            }
        }
    }
}

TEST(ImagePasses, ShiftRowsTable) {
    const int w = 5, hgt = 4;
    const std::vector<int> in = Numbered(w, hgt);
    // Negative, so a fill pixel cannot pass for an image pixel; those run from 1 to 20.
    const std::vector<int> fill = {-1, -2, -3, -4, -5};
    for (int t : {1, 3, 4, 9, -1, -3, -4, 0}) {
        std::vector<int> out(in.size(), 99);
        ShiftRows(in.data(), out.data(), fill.data(), w, hgt, t);
        for (int row = 0; row < hgt; ++row) {
            // With t = 1, row 0 takes row 1, and row 3 would need row 4 and takes the fill.
            const int source = row + t;
            for (int col = 0; col < w; ++col) {
                const int expected = source >= 0 && source < hgt ? in[static_cast<size_t>(source * w + col)]
                                                                 : fill[static_cast<size_t>(col)];
                ASSERT_EQ(out[static_cast<size_t>(row * w + col)], expected) << "shift " << t;
            }
        }
    }
}

TEST(ImagePasses, InPlaceGivesTheSameAsSeparateImages) {
    const int w = 7, hgt = 5;
    const std::vector<int> in = Numbered(w, hgt);
    const std::vector<int> fill = {-1, -2, -3, -4, -5, -6, -7};
    // Both signs matter in place: a positive shift reads ahead of the pixel being written and a
    // negative one behind it, so a single copying direction would overwrite pixels still to be
    // read for one of them.
    for (int s : {1, 3, 7, 9, -1, -3, -7, 0}) {
        std::vector<int> apart(in.size()), inPlace = in;
        ShiftColumns(in.data(), apart.data(), w, hgt, s);
        ShiftColumns(inPlace.data(), inPlace.data(), w, hgt, s);
        EXPECT_EQ(inPlace, apart) << "columns " << s;
        apart.assign(in.size(), 0);
        // Back to the input, since the column pass has already changed this copy.
        inPlace = in;
        ShiftRows(in.data(), apart.data(), fill.data(), w, hgt, s);
        ShiftRows(inPlace.data(), inPlace.data(), fill.data(), w, hgt, s);
        EXPECT_EQ(inPlace, apart) << "rows " << s;
    }
}

TEST(ImagePadding, ExactPixelCountIsCopiedUnchanged) {
    // All three shapes have 1048576 pixels. 512 x 2048 passes although it is higher than 1024,
    // because the exact count decides.
    for (const auto& [w, hgt] : {std::pair{1024, 1024}, std::pair{2048, 512}, std::pair{512, 2048}}) {
        const std::vector<int> in = Numbered(w, hgt);
        std::vector<int> out(1024 * 1024, 0);
        EXPECT_EQ(PadImageTo1024(w, hgt, in.data(), out.data()), 20002);
        EXPECT_EQ(out, in) << w << "x" << hgt;
    }
}

TEST(ImagePadding, ColumnsRepeatTheRowsLastPixelsAndRowsTheLastRow) {
    for (const auto& [w, hgt] : {std::pair{1000, 1024}, std::pair{1024, 1000}, std::pair{1000, 1000}, std::pair{512, 3},
                                 std::pair{1500, 700}}) {
        const std::vector<int> in = Numbered(w, hgt);
        std::vector<int> out(1024 * 1024, 0);
        ASSERT_EQ(PadImageTo1024(w, hgt, in.data(), out.data()), 20002);
        auto input = [&](int row, int col) { return in[static_cast<size_t>(row) * w + col]; };
        for (int row = 0; row < 1024; ++row) {
            // Rows past the input repeat its last one: with height 3, rows 3 to 1023 all come from
            // row 2.
            const int r = row < hgt ? row : hgt - 1;
            for (int col = 0; col < 1024; ++col) {
                // Width 512 is the narrowest that works: column 512 maps to 0 and column 1023 to
                // 511, while width 511 would send column 511 to -2. With width 1500 the first
                // branch always applies and the row is cut after 1024 columns.
                const int expected = col < w ? input(r, col) : input(r, col + w - 1024);
                ASSERT_EQ(out[static_cast<size_t>(row) * 1024 + col], expected)
                    << w << "x" << hgt << " " << row << "," << col;
            }
        }
    }
    // The example: width 1000 repeats input columns 976 to 999 in columns 1000 to 1023.
    const std::vector<int> in = Numbered(1000, 1000);
    std::vector<int> out(1024 * 1024);
    ASSERT_EQ(PadImageTo1024(1000, 1000, in.data(), out.data()), 20002);
    EXPECT_EQ(out[1000], in[976]);
    EXPECT_EQ(out[1023], in[999]);
    EXPECT_EQ(out[1023u * 1024 + 5], out[999u * 1024 + 5]);
}

TEST(ImagePadding, ShapesOutsideTheDesignAreRefusedWithoutWriting) {
    const std::vector<int> in(2048 * 2, 1);
    // -1024 x -1024 multiplies to exactly 1048576, so the signs have to be checked before the
    // product can count as an exact fit.
    for (const auto& [w, hgt] :
         {std::pair{511, 100}, std::pair{600, 1025}, std::pair{1024, 0}, std::pair{0, 10}, std::pair{-1024, -1024}}) {
        std::vector<int> out(1024 * 1024, 5);
        EXPECT_EQ(PadImageTo1024(w, hgt, in.data(), out.data()), 20001) << w << "x" << hgt;
        EXPECT_EQ(out, std::vector<int>(1024 * 1024, 5));
    }
    std::vector<int> out(1024 * 1024);
    EXPECT_EQ(PadImageTo1024(1024, 1024, nullptr, out.data()), 20001);
    EXPECT_EQ(PadImageTo1024(1024, 1024, in.data(), nullptr), 20001);
    // This overload takes the size from the record. 1024 x 2 reads 2048 of the 4096 input pixels.
    TTemperatureCalibration r = Record(1024, 2);
    EXPECT_EQ(PadImageTo1024(r, in.data(), out.data()), 20002);
}
