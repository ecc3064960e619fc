#include "formats/png.h"

#include <png.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstring>

namespace formats {

namespace {

void AppendBytes(png_structp png, png_bytep data, png_size_t length) {
    auto* out = static_cast<std::vector<unsigned char>*>(png_get_io_ptr(png));
    out->insert(out->end(), data, data + length);
}

// Given because libpng, without a flush function, falls back on one that treats the io pointer as
// a FILE*.
void NoFlush(png_structp) {}

// The value below which the given fraction of the pixels lie.
double Percentile(std::vector<int32_t> values, double fraction) {
    if (values.empty()) return 0.0;
    // 200 values at 0.05 give index 10; a fraction of 1.0 would give 200, one past the end, and is
    // capped to 199.
    const size_t index =
        std::min(values.size() - 1, static_cast<size_t>(fraction * static_cast<double>(values.size())));
    // Puts just this one element in its sorted place, which is cheaper than a full sort; it
    // reorders the by-value copy, not the caller's sample.
    std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(index), values.end());
    return values[index];
}

// Writes the rows with libpng; false on a libpng error (reported through longjmp).
bool Encode(const std::vector<unsigned char>& rgb, int width, int height, std::vector<unsigned char>* file,
            std::string* error) {
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    if (png == nullptr) {
        *error = "libpng: cannot start the writer";
        return false;
    }
    png_infop info = png_create_info_struct(png);
    if (info == nullptr) {
        png_destroy_write_struct(&png, nullptr);
        *error = "libpng: cannot start the writer";
        return false;
    }
    // Built before setjmp, since a longjmp back over a vector's construction would skip its
    // destructor, which C++ leaves undefined.
    std::vector<png_bytep> rows(static_cast<size_t>(height));
    for (int y = 0; y < height; ++y) {
        rows[static_cast<size_t>(y)] =
            const_cast<png_bytep>(rgb.data() + static_cast<size_t>(y) * static_cast<size_t>(width) * 3);
    }
    file->clear();
    // Gives 0 when set up and non-zero when libpng jumps back with an error; the file may then
    // hold the bytes written before the failure.
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        *error = "libpng failed to encode the quick look";
        return false;
    }
    png_set_write_fn(png, file, AppendBytes, NoFlush);
    png_set_IHDR(png, info, static_cast<png_uint_32>(width), static_cast<png_uint_32>(height), 8, PNG_COLOR_TYPE_RGB,
                 PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_text text[1];
    text[0].compression = PNG_TEXT_COMPRESSION_NONE;
    text[0].key = const_cast<png_charp>("Software");
    text[0].text = const_cast<png_charp>("Zantrel SDK quick look");
    text[0].text_length = 0;
    png_set_text(png, info, text, 1);
    png_set_rows(png, info, rows.data());
    png_write_png(png, info, PNG_TRANSFORM_IDENTITY, nullptr);
    png_destroy_write_struct(&png, &info);
    return true;
}

// A 5 x 7 pixel font for the labels: each glyph's rows, the leftmost pixel the highest bit.
struct Glyph {
    char c;
    unsigned char rows[7];
};
constexpr Glyph kGlyphs[] = {
    {'0', {14, 17, 19, 21, 25, 17, 14}}, {'1', {4, 12, 4, 4, 4, 4, 14}},    {'2', {14, 17, 1, 2, 4, 8, 31}},
    {'3', {31, 2, 4, 2, 1, 17, 14}},     {'4', {2, 6, 10, 18, 31, 2, 2}},   {'5', {31, 16, 30, 1, 1, 17, 14}},
    {'6', {6, 8, 16, 30, 17, 17, 14}},   {'7', {31, 1, 2, 4, 8, 8, 8}},     {'8', {14, 17, 17, 14, 17, 17, 14}},
    {'9', {14, 17, 17, 15, 1, 2, 12}},   {'-', {0, 0, 0, 31, 0, 0, 0}},     {'.', {0, 0, 0, 0, 0, 12, 12}},
    {'c', {0, 0, 14, 16, 16, 17, 14}},   {'o', {0, 0, 14, 17, 17, 17, 14}}, {'u', {0, 0, 17, 17, 17, 19, 13}},
    {'n', {0, 0, 22, 25, 17, 17, 17}},   {'t', {8, 8, 28, 8, 8, 9, 6}},     {'s', {0, 0, 14, 16, 14, 1, 30}},
    {'a', {0, 0, 14, 1, 15, 17, 15}},    {'r', {0, 0, 22, 25, 16, 16, 16}}, {'d', {1, 1, 13, 19, 17, 17, 15}},
    {'e', {0, 0, 14, 17, 31, 16, 14}},
};

using Colour = std::array<unsigned char, 3>;
constexpr Colour kSaturated = {255, 0, 255};
constexpr Colour kLabel = {230, 230, 230};
constexpr Colour kOrderColours[] = {{255, 64, 64}, {64, 200, 255}, {255, 200, 0}, {80, 255, 120}};

// The RGB canvas and the drawing on it; pixels outside it are dropped.
class Canvas {
public:
    Canvas(int width, int height) : width_(width), height_(height), rgb_(static_cast<size_t>(width) * height * 3) {}
    int Width() const { return width_; }
    int Height() const { return height_; }
    void Set(int x, int y, const Colour& c) {
        if (x < 0 || y < 0 || x >= width_ || y >= height_) return;
        unsigned char* p = &rgb_[(static_cast<size_t>(y) * static_cast<size_t>(width_) + static_cast<size_t>(x)) * 3];
        std::memcpy(p, c.data(), 3);
    }
    // Text with its top left corner at (x, y), each font pixel scale x scale.
    void Text(int x, int y, const char* text, const Colour& c, int scale = 1) {
        for (; *text != '\0'; ++text, x += 6 * scale) {
            for (const Glyph& g : kGlyphs) {
                if (g.c != *text) continue;
                for (int row = 0; row < 7; ++row) {
                    for (int column = 0; column < 5; ++column) {
                        if (!(g.rows[row] & (16 >> column))) continue;
                        for (int d = 0; d < scale * scale; ++d)
                            Set(x + column * scale + d % scale, y + row * scale + d / scale, c);
                    }
                }
            }
        }
    }
    const std::vector<unsigned char>& Rgb() const { return rgb_; }

private:
    int width_;
    int height_;
    std::vector<unsigned char> rgb_;
};

// The grey of a count on the display stretch.
Colour Grey(double value, double low, double high) {
    const double t = std::clamp((value - low) / (high - low), 0.0, 1.0);
    const auto g = static_cast<unsigned char>(std::lround(255.0 * std::sqrt(t)));
    return {g, g, g};
}

// The intensity scale in the right panel: the stretch from high (top) to low (bottom) with
// the counts at its ends and middle, and the key of the saturated pixels.
void DrawScale(Canvas& canvas, int left, double low, double high, bool saturation) {
    const int top = 20;
    const int bar = std::min(256, canvas.Height() - top - 40);
    canvas.Text(left, 4, "counts", kLabel);
    for (int y = 0; y < bar; ++y) {
        // Equal steps of grey: the count at grey g is low + (high - low) g^2.
        const double g = 1.0 - static_cast<double>(y) / (bar - 1);
        const Colour c = Grey(low + (high - low) * g * g, low, high);
        for (int x = 0; x < 14; ++x) canvas.Set(left + x, top + y, c);
    }
    char text[32];
    const double marks[] = {1.0, 0.5, 0.0};
    for (const double g : marks) {
        const int y = top + static_cast<int>(std::lround((1.0 - g) * (bar - 1)));
        for (int x = 14; x < 18; ++x) canvas.Set(left + x, y, kLabel);
        std::snprintf(text, sizeof text, "%.0f", low + (high - low) * g * g);
        canvas.Text(left + 20, y - 3, text, kLabel);
    }
    if (saturation) {
        for (int y = 0; y < 10; ++y) {
            for (int x = 0; x < 14; ++x) canvas.Set(left + x, top + bar + 12 + y, kSaturated);
        }
        canvas.Text(left + 20, top + bar + 14, "sat", kLabel);
    }
}

}  // namespace

bool FrameToPng(const int32_t* pixels, int width, int height, const std::vector<Trace>& traces,
                std::vector<unsigned char>* file, std::string* error, const QuickLookMarks& marks) {
    if (pixels == nullptr || width <= 0 || height <= 0 || width > 65536 || height > 65536) {
        *error = "no frame for the quick look";
        return false;
    }
    const size_t count = static_cast<size_t>(width) * static_cast<size_t>(height);
    // Percentiles from a sample of the pixels: enough for a display stretch.
    std::vector<int32_t> sample;
    const size_t stride = std::max<size_t>(1, count / 65536);
    for (size_t i = 0; i < count; i += stride) sample.push_back(pixels[i]);
    const double low = Percentile(sample, 0.05);
    double high = Percentile(sample, 0.998);
    if (high <= low) high = low + 1.0;

    Canvas canvas(kQuickLookLeft + width + kQuickLookRight, std::max(height, kQuickLookMinimumHeight));
    const bool marksSaturation = marks.saturation > 0.0;
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const int32_t v = pixels[static_cast<size_t>(y) * static_cast<size_t>(width) + static_cast<size_t>(x)];
            canvas.Set(kQuickLookLeft + x, y,
                       marksSaturation && v >= marks.saturation ? kSaturated : Grey(v, low, high));
        }
    }
    // Each window's edges on the rows just outside it (the window holds the rows whose
    // centres lie within the half width of the trace), one pixel wide.
    const double centre = width / 2.0;
    const double half = std::max(0.0, marks.window_half_width);
    for (size_t k = 0; k < traces.size(); ++k) {
        const Colour& colour = kOrderColours[k % 4];
        for (int x = 0; x < width; ++x) {
            const double u = (x - centre) / centre;
            const double row = traces[k].t0 + traces[k].t1 * u + traces[k].t2 * u * u;
            if (!std::isfinite(row) || std::fabs(row) > 1e6) continue;
            const int first = static_cast<int>(std::ceil(row - half - 1e-9));
            const int last = static_cast<int>(std::floor(row + half + 1e-9));
            if (first - 1 >= 0) canvas.Set(kQuickLookLeft + x, first - 1, colour);
            if (last + 1 < height) canvas.Set(kQuickLookLeft + x, last + 1, colour);
        }
        // The order number in the margin, at the trace's row at the frame's left edge.
        const double row = traces[k].t0 - traces[k].t1 + traces[k].t2;
        if (traces[k].order != 0 && std::isfinite(row) && row > -7 && row < height + 7) {
            char number[16];
            std::snprintf(number, sizeof number, "%d", traces[k].order);
            const int digits = static_cast<int>(std::strlen(number));
            canvas.Text(kQuickLookLeft - 4 - digits * 12, static_cast<int>(std::lround(row)) - 7, number, colour, 2);
        }
    }
    DrawScale(canvas, kQuickLookLeft + width + 8, low, high, marksSaturation);
    return Encode(canvas.Rgb(), canvas.Width(), canvas.Height(), file, error);
}

}  // namespace formats
