#include "plot.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include "platform/files.h"

namespace demo {
namespace {

// Plot area inside the picture, in SVG user units (pixels).
constexpr double kWidth = 1200.0;
constexpr double kHeight = 560.0;
constexpr double kLeft = 90.0;
constexpr double kRight = 30.0;
constexpr double kTop = 50.0;
constexpr double kBottom = 60.0;

const char* const kColours[] = {"#1f77b4", "#d62728", "#2ca02c", "#9467bd", "#ff7f0e",
                                "#17becf", "#8c564b", "#e377c2", "#7f7f7f", "#bcbd22"};

// A tick step of 1, 2 or 5 times a power of ten that cuts span into about count pieces.
double NiceStep(double span, int count) {
    const double raw = span / count;
    const double power = std::pow(10.0, std::floor(std::log10(raw)));
    const double fraction = raw / power;
    const double nice = fraction < 1.5 ? 1.0 : fraction < 3.5 ? 2.0 : fraction < 7.5 ? 5.0 : 10.0;
    return nice * power;
}

// The tick values from low to high: whole multiples of a NiceStep for about count pieces, so
// that no label reads "-0" or drifts by rounding.
std::vector<double> Ticks(double low, double high, int count) {
    const double step = NiceStep(high - low, count);
    std::vector<double> ticks;
    for (long k = std::lround(std::ceil(low / step)); k * step <= high; ++k) ticks.push_back(k * step);
    return ticks;
}

std::string Escape(const std::string& text) {
    std::string out;
    for (char c : text) {
        switch (c) {
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '&': out += "&amp;"; break;
            case '"': out += "&quot;"; break;
            default: out += c;
        }
    }
    return out;
}

class Axes {
public:
    Axes(double x0, double x1, double y0, double y1) : x0_(x0), x1_(x1), y0_(y0), y1_(y1) {}
    double X(double value) const { return kLeft + (value - x0_) / (x1_ - x0_) * (kWidth - kLeft - kRight); }
    double Y(double value) const {
        return kHeight - kBottom - (value - y0_) / (y1_ - y0_) * (kHeight - kTop - kBottom);
    }

private:
    double x0_, x1_, y0_, y1_;
};

// A file's text gathered in memory, then written whole (platform::WriteFileAtomically), so
// that a failure keeps the previous output and a link at its name is replaced, not followed.
class WholeFile {
public:
    WholeFile() : file_(open_memstream(&data_, &size_)) {}
    ~WholeFile() {
        if (file_ != nullptr) std::fclose(file_);
        std::free(data_);
    }
    WholeFile(const WholeFile&) = delete;
    WholeFile& operator=(const WholeFile&) = delete;
    FILE* get() const { return file_; }
    bool WriteTo(const std::string& path) {
        if (file_ == nullptr) return false;
        const bool complete = std::ferror(file_) == 0;
        const bool closed = std::fclose(file_) == 0;
        file_ = nullptr;
        return complete && closed && platform::WriteFileAtomically(path.c_str(), data_, size_);
    }

private:
    char* data_ = nullptr;
    size_t size_ = 0;
    FILE* file_;
};

}  // namespace

bool WriteSpectrumCsv(const std::string& path, const std::vector<SpectrumPoint>& points) {
    WholeFile whole;
    FILE* file = whole.get();
    if (file == nullptr) return false;
    std::fprintf(file, "wavelength_nm,intensity,order\n");
    for (const SpectrumPoint& p : points) std::fprintf(file, "%.5f,%.3f,%d\n", p.wavelength_nm, p.intensity, p.order);
    return whole.WriteTo(path);
}

bool WriteSpectrumSvg(const std::string& path, const std::vector<SpectrumPoint>& points, const std::string& title,
                      const std::string& intensityLabel) {
    if (points.empty()) return false;
    // The intensity axis starts at 0: counts below it come only from columns that hold no
    // light (for instance those a temperature shift emptied) and are drawn at the axis; the
    // CSV file keeps their values.
    double x0 = std::numeric_limits<double>::max(), x1 = -x0, y0 = 0.0, y1 = -x0;
    for (const SpectrumPoint& p : points) {
        x0 = std::min(x0, p.wavelength_nm);
        x1 = std::max(x1, p.wavelength_nm);
        y1 = std::max(y1, p.intensity);
    }
    if (!(x1 > x0)) x1 = x0 + 1.0;
    if (!(y1 > y0)) y1 = y0 + 1.0;
    y1 += (y1 - y0) * 0.05;
    const Axes axes(x0, x1, y0, y1);

    WholeFile whole;
    FILE* file = whole.get();
    if (file == nullptr) return false;
    std::fprintf(file,
                 "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"%.0f\" height=\"%.0f\" "
                 "viewBox=\"0 0 %.0f %.0f\" font-family=\"sans-serif\" font-size=\"13\">\n"
                 "<rect width=\"100%%\" height=\"100%%\" fill=\"white\"/>\n"
                 "<text x=\"%.0f\" y=\"28\" text-anchor=\"middle\" font-size=\"17\">%s</text>\n",
                 kWidth, kHeight, kWidth, kHeight, kWidth / 2, Escape(title).c_str());

    // Grid and tick labels.
    for (const double v : Ticks(x0, x1, 10)) {
        std::fprintf(file,
                     "<line x1=\"%.1f\" y1=\"%.1f\" x2=\"%.1f\" y2=\"%.1f\" stroke=\"#e0e0e0\"/>"
                     "<text x=\"%.1f\" y=\"%.1f\" text-anchor=\"middle\">%g</text>\n",
                     axes.X(v), kTop, axes.X(v), kHeight - kBottom, axes.X(v), kHeight - kBottom + 18, v);
    }
    for (const double v : Ticks(y0, y1, 6)) {
        std::fprintf(file,
                     "<line x1=\"%.1f\" y1=\"%.1f\" x2=\"%.1f\" y2=\"%.1f\" stroke=\"#e0e0e0\"/>"
                     "<text x=\"%.1f\" y=\"%.1f\" text-anchor=\"end\">%g</text>\n",
                     kLeft, axes.Y(v), kWidth - kRight, axes.Y(v), kLeft - 6, axes.Y(v) + 4, v);
    }
    std::fprintf(file,
                 "<rect x=\"%.1f\" y=\"%.1f\" width=\"%.1f\" height=\"%.1f\" fill=\"none\" stroke=\"black\"/>\n"
                 "<text x=\"%.0f\" y=\"%.0f\" text-anchor=\"middle\">wavelength (nm)</text>\n"
                 "<text transform=\"translate(22 %.0f) rotate(-90)\" text-anchor=\"middle\">%s</text>\n"
                 "<text x=\"%.0f\" y=\"%.0f\" text-anchor=\"end\" font-size=\"12\" fill=\"#555\">"
                 "each colour is one echelle order</text>\n",
                 kLeft, kTop, kWidth - kLeft - kRight, kHeight - kTop - kBottom, kWidth / 2, kHeight - 16,
                 (kHeight - kBottom + kTop) / 2, Escape(intensityLabel).c_str(), kWidth - kRight - 6, kTop + 16);

    // One polyline per run of points of the same order.  Runs longer than the plot is wide
    // keep the lowest and highest point of every horizontal pixel, which looks the same.
    size_t start = 0;
    int run = 0;
    while (start < points.size()) {
        size_t end = start;
        while (end < points.size() && points[end].order == points[start].order) ++end;
        std::fprintf(file, "<polyline fill=\"none\" stroke-width=\"1\" stroke=\"%s\" points=\"",
                     kColours[run++ % (sizeof kColours / sizeof kColours[0])]);
        long pixel = std::numeric_limits<long>::min();
        double low = 0, high = 0;
        auto flush = [&](double x) {
            if (pixel == std::numeric_limits<long>::min()) return;
            std::fprintf(file, "%.1f,%.1f ", x, axes.Y(std::max(low, y0)));
            if (high != low) std::fprintf(file, "%.1f,%.1f ", x, axes.Y(std::max(high, y0)));
        };
        double last_x = 0;
        for (size_t i = start; i < end; ++i) {
            const double x = axes.X(points[i].wavelength_nm);
            const long column = std::lround(x * 2);  // half-pixel resolution
            if (column != pixel) {
                flush(last_x);
                pixel = column;
                low = high = points[i].intensity;
            } else {
                low = std::min(low, points[i].intensity);
                high = std::max(high, points[i].intensity);
            }
            last_x = x;
        }
        flush(last_x);
        std::fprintf(file, "\"/>\n");
        start = end;
    }
    std::fprintf(file, "</svg>\n");
    return whole.WriteTo(path);
}

}  // namespace demo
