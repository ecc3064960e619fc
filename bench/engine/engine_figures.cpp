// Draws the pictures of docs/echelle-reduction.md from frames of the simulated instrument:
//   zantrel_engine_figures <folder>
// writes <folder>/engine-traced-frame.png (a lamp frame with the traced orders and their
// extraction windows) and <folder>/engine-star-merged.png (a star's merged spectrum,
// raw above, blaze-corrected with the flat's measured response below, one colour per order).
#include <png.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "robustness_cases.h"

namespace {

// Pixels lie row after row from the top, three bytes each with no padding, which lets Write hand
// each row to libpng in place.
struct Image {
    int width, height;
    std::vector<unsigned char> rgb;
    Image(int w, int h, unsigned char fill) : width(w), height(h), rgb(static_cast<size_t>(w) * h * 3, fill) {}
    // Points outside the image are dropped, so callers may draw lines that run over an edge.
    void Set(int x, int y, const unsigned char* c) {
        if (x < 0 || y < 0 || x >= width || y >= height) return;
        unsigned char* p = &rgb[(static_cast<size_t>(y) * width + x) * 3];
        p[0] = c[0];
        p[1] = c[1];
        p[2] = c[2];
    }
    void Line(double x0, double y0, double x1, double y1, const unsigned char* c) {
        // Counting along the longer axis plus one keeps each step under a pixel, so the line has
        // no gaps, and keeps the divisor above zero when both ends coincide. From (0, 0) to (10,
        // 4) it gives 11 steps and 12 points.
        const int steps = static_cast<int>(std::max(std::fabs(x1 - x0), std::fabs(y1 - y0))) + 1;
        for (int i = 0; i <= steps; ++i) {
            const double t = static_cast<double>(i) / steps;
            Set(static_cast<int>(std::lround(x0 + t * (x1 - x0))), static_cast<int>(std::lround(y0 + t * (y1 - y0))),
                c);
        }
    }
    bool Write(const std::string& path) const {
        FILE* f = std::fopen(path.c_str(), "wb");
        if (f == nullptr) return false;
        png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
        png_infop info = png_create_info_struct(png);
        // libpng reports an error by jumping back here, so a failure in the png calls below ends
        // in this one clean-up path.
        if (setjmp(png_jmpbuf(png))) {
            png_destroy_write_struct(&png, &info);
            std::fclose(f);
            return false;
        }
        png_init_io(png, f);
        png_set_IHDR(png, info, static_cast<png_uint_32>(width), static_cast<png_uint_32>(height), 8,
                     PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
        png_write_info(png, info);
        for (int y = 0; y < height; ++y) {
            png_write_row(png, const_cast<png_bytep>(&rgb[static_cast<size_t>(y) * width * 3]));
        }
        png_write_end(png, nullptr);
        png_destroy_write_struct(&png, &info);
        // Closing flushes the last buffered bytes, so a write error may show up only here.
        return std::fclose(f) == 0;
    }
};

// Indexed by order number modulo 6: neighbouring orders get different colours, and order 7 shares
// that of order 1.
const unsigned char kPalette[6][3] = {{31, 119, 180},  {214, 39, 40},  {44, 160, 44},
                                      {148, 103, 189}, {255, 127, 14}, {23, 190, 207}};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: zantrel_engine_figures <folder>\n");
        return 2;
    }
    const std::string folder = argv[1];
    const instrument::InstrumentModel truth;
    const engine_cases::Light flat_light = engine_cases::RenderLight(truth, instrument::Source::kFlat, 1.0);
    const engine_cases::Frame flat = engine_cases::Expose(flat_light, truth, 91);
    instrument::InstrumentConfiguration c = engine_cases::Design();
    // Must match the name of the file that the callback below writes into the instrument folder.
    c.flat_field_name = "Flat.raw";
    engine_cases::Session session(c, [&](const engine_cases::Folder& f) {
        std::ofstream out(f.Instrument("Flat.raw"), std::ios::binary);
        // Each pixel goes out as four bytes, lowest first, whatever the host's byte order. The
        // unsigned copy keeps the bit pattern of negative values: -2 becomes FE FF FF FF.
        for (int32_t v : flat) {
            const auto u = static_cast<uint32_t>(v);
            const char b[4] = {static_cast<char>(u), static_cast<char>(u >> 8), static_cast<char>(u >> 16),
                               static_cast<char>(u >> 24)};
            out.write(b, 4);
        }
    });
    engine_cases::Frame lamp = engine_cases::Lamp(truth, 92);
    engine_cases::AddCosmicRays(lamp, 300, 93);
    // The order matters: Calibrate runs only on a session that is ok, and the calibration and
    // configuration read below count on its success.
    if (!session.ok || session.Calibrate(lamp) != ZANTREL_ENGINE_SUCCESS) {
        std::fprintf(stderr, "calibration failed\n");
        return 1;
    }
    const echelle::Calibration calibration = session.Current();
    instrument::InstrumentConfiguration used;
    // Bias and window width are taken from the engine's current configuration, not from the one
    // passed in.
    session.engine.CurrentConfiguration(&used);

    // 1. The lamp frame (asinh stretch), the traces and the extraction windows, half size.
    {
        constexpr int kScale = 2;
        Image image(engine_cases::kW / kScale, engine_cases::kH / kScale, 0);
        for (int y = 0; y < image.height; ++y) {
            for (int x = 0; x < image.width; ++x) {
                double v = 0.0;
                for (int j = 0; j < kScale; ++j) {
                    for (int i = 0; i < kScale; ++i) {
                        v += lamp[static_cast<size_t>(y * kScale + j) * engine_cases::kW +
                                  static_cast<size_t>(x * kScale + i)];
                    }
                }
                // The mean of the 2 x 2 block less the bias, so an unlit pixel comes out near
                // zero.
                v = v / (kScale * kScale) - used.model.bias;
                // Nearly linear below 20 and logarithmic far above it, so faint and bright lines
                // show together. A level of 20 gives grey 27 and 40000 gives 255; negative levels
                // become black and higher ones stay at 255.
                const double s = std::asinh(std::max(0.0, v) / 20.0) / std::asinh(40000.0 / 20.0);
                const auto g = static_cast<unsigned char>(std::min(255.0, 255.0 * s));
                const unsigned char grey[3] = {g, g, g};
                image.Set(x, y, grey);
            }
        }
        const unsigned char trace[3] = {255, 80, 40};
        const unsigned char window[3] = {60, 140, 255};
        for (const echelle::OrderSolution& o : calibration.orders) {
            for (int x = 0; x + 1 < engine_cases::kW; x += 2) {
                for (double offset : {-used.extraction_half_width, 0.0, used.extraction_half_width}) {
                    // The centre trace is solid, while the window edges are drawn for one segment
                    // in three (x = 0, 6, 12), which makes them dashed.
                    if (offset != 0.0 && (x / 2) % 3 != 0) continue;
                    image.Line(x / static_cast<double>(kScale), (o.Row(x) + offset) / kScale,
                               (x + 2) / static_cast<double>(kScale), (o.Row(x + 2) + offset) / kScale,
                               offset == 0.0 ? trace : window);
                }
            }
        }
        if (!image.Write(folder + "/engine-traced-frame.png")) return 1;
    }

    // 2. A star's merged spectrum: raw (flag 0) above, blaze-corrected (flag 1) below.
    {
        const engine_cases::Frame star =
            engine_cases::Expose(engine_cases::RenderLight(truth, instrument::Source::kStar, 3.0), truth, 94);
        const std::vector<echelle::SpectrumRecord> orders = session.Extract(star);
        // Both spectra come from the same extracted orders, so the panels differ only by the flag.
        const std::vector<echelle::SpectrumRecord> raw = session.Spectrum(orders, 0);
        const std::vector<echelle::SpectrumRecord> corrected = session.Spectrum(orders, 1);
        constexpr int kWidth = 1400, kPanel = 360, kMargin = 40;
        Image image(kWidth, 2 * kPanel + 3 * kMargin, 255);
        // The first and last raw points set the wavelength scale of both panels, so a given
        // wavelength stands at the same x in each.
        const double w0 = raw.front().field[0] * echelle::kWavelengthUnit;
        const double w1 = raw.back().field[0] * echelle::kWavelengthUnit;
        auto panel = [&](const std::vector<echelle::SpectrumRecord>& s, int top) {
            // Each panel is scaled to its own peak, so heights cannot be compared between the two.
            double peak = 0.0;
            for (const echelle::SpectrumRecord& r : s) peak = std::max(peak, static_cast<double>(r.field[1]));
            const unsigned char axis[3] = {0, 0, 0};
            image.Line(kMargin, top + kPanel, kWidth - kMargin, top + kPanel, axis);
            image.Line(kMargin, top, kMargin, top + kPanel, axis);
            // Ticks every 20 nm along the bottom, every fifth of the peak up the side.
            for (double w = std::ceil(w0 / 20.0) * 20.0; w <= w1; w += 20.0) {
                const double x = kMargin + (w - w0) / (w1 - w0) * (kWidth - 2 * kMargin);
                image.Line(x, top + kPanel, x, top + kPanel + 6, axis);
            }
            // 5.5 is 5 times the 1.1 headroom used for the curve, so the fifth tick, 327 pixels
            // up, meets the peak.
            for (int i = 1; i <= 5; ++i)
                image.Line(kMargin - 6, top + kPanel - i * kPanel / 5.5, kMargin, top + kPanel - i * kPanel / 5.5,
                           axis);
            for (size_t i = 1; i < s.size(); ++i) {
                // Only neighbours of the same order are joined; otherwise strokes would link
                // different orders where they meet or overlap.
                if (s[i].field[2] != s[i - 1].field[2]) continue;
                const double xa =
                    kMargin + (s[i - 1].field[0] * echelle::kWavelengthUnit - w0) / (w1 - w0) * (kWidth - 2 * kMargin);
                const double xb =
                    kMargin + (s[i].field[0] * echelle::kWavelengthUnit - w0) / (w1 - w0) * (kWidth - 2 * kMargin);
                // Image rows grow downwards, hence the subtraction from the bottom axis. Negative
                // intensities are drawn on the axis, and half the peak lies about 164 pixels above
                // it.
                const double ya = top + kPanel - std::max(0.0, s[i - 1].field[1] / (1.1 * peak)) * kPanel;
                const double yb = top + kPanel - std::max(0.0, s[i].field[1] / (1.1 * peak)) * kPanel;
                image.Line(xa, ya, xb, yb, kPalette[static_cast<size_t>(s[i].field[2]) % 6]);
            }
        };
        panel(raw, kMargin);
        // The first panel ends at row 400, so starting at 440 leaves one margin for its ticks.
        panel(corrected, 2 * kMargin + kPanel);
        if (!image.Write(folder + "/engine-star-merged.png")) return 1;
        std::printf("spectrum %.3f to %.3f nm, %zu points\n", w0, w1, raw.size());
    }
    return 0;
}
