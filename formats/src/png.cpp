/*
 * Turns a frame of 32-bit pixels into an 8-bit RGB PNG held in memory, with the traces drawn over
 * it as coloured lines. FrameToPng takes a black and a white level from percentiles of a pixel
 * sample, stretches the frame to grey, paints the traces and passes the finished buffer to Encode.
 * Encode runs libpng, whose output reaches the caller's vector through AppendBytes. Failures come
 * back as false with a text in *error.
 */
#include "formats/png.h"

#include <png.h>

#include <algorithm>
#include <cmath>
#include <csetjmp>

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

}  // namespace

bool FrameToPng(const int32_t* pixels, int width, int height, const std::vector<Trace>& traces,
                std::vector<unsigned char>* file, std::string* error) {
    if (pixels == nullptr || width <= 0 || height <= 0 || width > 65536 || height > 65536) {
        *error = "no frame for the quick look";
        return false;
    }
    const size_t count = static_cast<size_t>(width) * static_cast<size_t>(height);
    // Percentiles from a sample of the pixels: enough for a display stretch.
    std::vector<int32_t> sample;
    // A 1024 by 1024 frame gives a stride of 16 and 65536 samples; below 131072 pixels the stride
    // is 1.
    const size_t stride = std::max<size_t>(1, count / 65536);
    for (size_t i = 0; i < count; i += stride) sample.push_back(pixels[i]);
    const double low = Percentile(sample, 0.05);
    double high = Percentile(sample, 0.998);
    // A flat frame has equal percentiles; the gap of 1 avoids dividing by zero.
    if (high <= low) high = low + 1.0;
    std::vector<unsigned char> rgb(count * 3);
    for (size_t i = 0; i < count; ++i) {
        const double t = std::clamp((pixels[i] - low) / (high - low), 0.0, 1.0);
        // The square root lifts faint light: a quarter of the way up gives 128, where a linear
        // scale would give 64.
        const auto grey = static_cast<unsigned char>(std::lround(255.0 * std::sqrt(t)));
        rgb[3 * i] = rgb[3 * i + 1] = rgb[3 * i + 2] = grey;
    }
    // The traces, one colour after another, drawn as a line one pixel wide.
    static const unsigned char kColours[][3] = {{255, 64, 64}, {64, 200, 255}, {255, 200, 0}, {80, 255, 120}};
    const double centre = width / 2.0;
    for (size_t k = 0; k < traces.size(); ++k) {
        const unsigned char* colour = kColours[k % 4];
        int previous = -1;
        for (int x = 0; x < width; ++x) {
            const double u = (x - centre) / centre;
            const double row = traces[k].t0 + traces[k].t1 * u + traces[k].t2 * u * u;
            if (!std::isfinite(row)) continue;
            const int y = static_cast<int>(std::lround(row));
            // Join steep steps so the line stays connected.
            const int from = previous < 0 ? y : std::min(previous + 1, y);
            const int to = previous < 0 ? y : std::max(previous - 1, y);
            for (int yy = std::min(from, to); yy <= std::max(from, to); ++yy) {
                if (yy < 0 || yy >= height) continue;
                unsigned char* p =
                    &rgb[(static_cast<size_t>(yy) * static_cast<size_t>(width) + static_cast<size_t>(x)) * 3];
                p[0] = colour[0];
                p[1] = colour[1];
                p[2] = colour[2];
            }
            previous = y;
        }
    }
    return Encode(rgb, width, height, file, error);
}

}  // namespace formats
