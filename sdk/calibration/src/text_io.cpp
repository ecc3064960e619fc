#include "text_io.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

#include "platform/files.h"

namespace zantrel::calibration::text_io {

LineResult ReadLine(std::FILE* file, char* buffer, size_t room, size_t* length) {
    size_t n = 0;
    buffer[0] = '\0';
    if (length != nullptr) *length = 0;
    int c = std::getc(file);
    if (c == EOF) return LineResult::End;
    while (c != EOF && c != '\n') {
        if (n == room) {
            buffer[n] = '\0';
            if (length != nullptr) *length = n;
            return LineResult::TooLong;
        }
        buffer[n++] = static_cast<char>(c);
        c = std::getc(file);
    }
    buffer[n] = '\0';
    if (length != nullptr) *length = n;
    return LineResult::Line;
}

bool LineWasCut(std::FILE* file) { return std::feof(file) != 0; }

namespace {

bool IsClassicSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

bool StartsWithNoCase(const char* text, const char* word) {
    for (; *word != '\0'; ++text, ++word) {
        if (std::tolower(static_cast<unsigned char>(*text)) != *word) return false;
    }
    return true;
}

// The signed decimal exponent that starts at p, saturated far beyond any double's range.
long SignedExponent(const char* p, const char* last) {
    bool negative = false;
    if (p < last && (*p == '+' || *p == '-')) negative = *p++ == '-';
    long exponent = 0;
    while (p < last && std::isdigit(static_cast<unsigned char>(*p))) {
        if (exponent < 100000) exponent = exponent * 10 + (*p - '0');
        ++p;
    }
    return negative ? -exponent : exponent;
}

// from_chars reports values beyond the double range as out_of_range without a value;
// atof answers an infinity for overflow and (about) zero for underflow.  Tell them apart
// by the magnitude of the digits [first, last): decimal digits with an "e" exponent of ten,
// or (hexadecimal) the digits after "0x" with a "p" exponent of two.
double OutOfRangeValue(const char* first, const char* last, bool hexadecimal) {
    // Each digit is worth one power of the exponent's base: ten, or 2^4 for hexadecimal.
    const long digitWeight = hexadecimal ? 4 : 1;
    auto isDigit = [hexadecimal](char c) {
        const auto u = static_cast<unsigned char>(c);
        return hexadecimal ? std::isxdigit(u) != 0 : std::isdigit(u) != 0;
    };
    const char* p = first;
    while (p < last && *p == '0') ++p;
    long integerDigits = 0;
    while (p < last && isDigit(*p)) {
        ++integerDigits;
        ++p;
    }
    long magnitude = digitWeight * integerDigits;  // power of the base of the leading digit, roughly
    if (p < last && *p == '.') {
        ++p;
        if (integerDigits == 0) {
            while (p < last && *p == '0') {
                magnitude -= digitWeight;
                ++p;
            }
        }
        while (p < last && isDigit(*p)) ++p;
    }
    if (p < last && std::tolower(static_cast<unsigned char>(*p)) == (hexadecimal ? 'p' : 'e')) {
        magnitude += SignedExponent(p + 1, last);
    }
    return magnitude > 0 ? std::numeric_limits<double>::infinity() : 0.0;
}

}  // namespace

double AsciiToDouble(const char* text) {
    const char* p = text;
    while (IsClassicSpace(*p)) ++p;
    bool negative = false;
    if (*p == '+' || *p == '-') negative = *p++ == '-';
    // One sign only: after it a number must begin ("--5", "+-5" read as 0, as atof has them).
    if (*p == '+' || *p == '-') return 0.0;
    const char* end = p + std::strlen(p);

    double value = 0.0;
    if (StartsWithNoCase(p, "inf")) {
        value = std::numeric_limits<double>::infinity();
    } else if (StartsWithNoCase(p, "nan")) {
        value = std::numeric_limits<double>::quiet_NaN();
    } else if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X') &&
               (std::isxdigit(static_cast<unsigned char>(p[2])) ||
                (p[2] == '.' && std::isxdigit(static_cast<unsigned char>(p[3]))))) {
        const auto r = std::from_chars(p + 2, end, value, std::chars_format::hex);
        if (r.ec == std::errc::result_out_of_range) value = OutOfRangeValue(p + 2, r.ptr, true);
        // "0x" with no hexadecimal digits after it still reads as the 0 before the x.
        if (r.ec == std::errc::invalid_argument) value = 0.0;
    } else {
        const auto r = std::from_chars(p, end, value, std::chars_format::general);
        if (r.ec == std::errc::result_out_of_range) value = OutOfRangeValue(p, r.ptr, false);
        // No number at all: atof's 0 carries no sign.
        if (r.ec == std::errc::invalid_argument) return 0.0;
    }
    return negative ? -value : value;
}

float NarrowToFloat(double value) {
    // Round to nearest, ties to even, as the assignment does: a value above the largest
    // float rounds down to it unless it lies at or beyond the midpoint to the next power of
    // two, 2^128 - 2^103 (the largest float's last bit is odd, so the tie goes up).
    constexpr double kMax = static_cast<double>(std::numeric_limits<float>::max());
    constexpr double kOverflow = kMax + 0x1p103;
    if (value >= kOverflow) return std::numeric_limits<float>::infinity();
    if (value <= -kOverflow) return -std::numeric_limits<float>::infinity();
    if (value > kMax) return std::numeric_limits<float>::max();
    if (value < -kMax) return -std::numeric_limits<float>::max();
    return static_cast<float>(value);
}

float AsciiToFloat(const char* text) { return NarrowToFloat(AsciiToDouble(text)); }

namespace {
size_t Finish(char* out, size_t size, char* first, std::to_chars_result r) {
    if (r.ec != std::errc()) {
        out[0] = '\0';
        return 0;
    }
    const size_t n = static_cast<size_t>(r.ptr - first);
    if (n >= size) {
        out[0] = '\0';
        return 0;
    }
    std::memcpy(out, first, n);
    out[n] = '\0';
    return n;
}
}  // namespace

size_t FormatFixed(double value, int decimals, char* out, size_t size) {
    if (size == 0) return 0;
    char text[400];
    return Finish(out, size, text, std::to_chars(text, text + sizeof text, value, std::chars_format::fixed, decimals));
}

size_t FormatScientific5(double value, char* out, size_t size) {
    if (size == 0) return 0;
    char text[64];
    const size_t n =
        Finish(out, size, text, std::to_chars(text, text + sizeof text, value, std::chars_format::scientific, 5));
    for (size_t i = 0; i < n; ++i) out[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(out[i])));
    return n;
}

namespace {

struct TemperatureLine {
    const char* comment;
    int decimals;  // < 0: an integer, "%d"
};
constexpr TemperatureLine kTemperatureLines[] = {
    {"//calibrated temperature", 1}, {"//x change", 3},     {"//y change", 3},
    {"//x adjustment", 1},           {"//y adjustment", 1}, {"//CrossTalkPeakWidth", -1},
    {"//PixelResidual", 1},          {"//Smooth", -1},
};
constexpr int kTemperatureLineCount = static_cast<int>(sizeof kTemperatureLines / sizeof kTemperatureLines[0]);

void AppendNulLine(std::string* text, const char* line) {
    text->append(line);
    text->push_back('\0');
    text->push_back('\n');
}

}  // namespace

std::string TemperatureLines(const double* values, int count, bool comments) {
    std::string out;
    for (int i = 0; i < count && i < kTemperatureLineCount; ++i) {
        const TemperatureLine& line = kTemperatureLines[i];
        if (comments) AppendNulLine(&out, line.comment);
        char text[400];
        if (line.decimals < 0) {
            // Truncated toward zero; a value outside the int range (never a valid one) as 0.
            const double v = values[i];
            const int whole = v > -2147483649.0 && v < 2147483648.0 ? static_cast<int>(v) : 0;
            std::snprintf(text, sizeof text, "%d", whole);
        } else {
            FormatFixed(values[i], line.decimals, text, sizeof text);
        }
        AppendNulLine(&out, text);
    }
    return out;
}

bool CanOpenForReading(const char* path) {
    std::FILE* f = platform::OpenRegularFile(path, "rb");
    if (f == nullptr) return false;
    std::fclose(f);
    return true;
}

bool Append(char* buffer, size_t size, const char* text) {
    const size_t have = std::strlen(buffer);
    const size_t add = std::strlen(text);
    if (have + add + 1 > size) return false;
    std::memcpy(buffer + have, text, add + 1);
    return true;
}

}  // namespace zantrel::calibration::text_io
