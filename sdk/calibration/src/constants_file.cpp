#include "calibration/constants_file.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "calibration/eeprom.h"
#include "platform/files.h"
#include "text_io.h"

namespace zantrel::calibration {

using text_io::LineResult;

// Rewrites the text in place, and the result is longer than the input, so the buffer must hold
// kConstantNumberLength + 1 characters. "1.23456E+02" becomes " 0.123456E+03", and "-5.00000E-01"
// becomes "-0.500000E+00". Text of another shape is replaced by an empty string.
bool FormatConstant(char* text) {
    const size_t length = std::strlen(text);
    const char* digits = text + (length == 12 ? 1 : 0);  // d.dddddE+ee
    auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
    bool wellFormed = (length == 11 || length == 12) && (length == 11 || text[0] == '-') && isDigit(digits[0]) &&
                      digits[1] == '.' && digits[7] == 'E' && (digits[8] == '+' || digits[8] == '-') &&
                      isDigit(digits[9]) && isDigit(digits[10]);
    for (int i = 2; wellFormed && i < 7; ++i) wellFormed = isDigit(digits[i]);
    const bool positive = wellFormed && digits[8] == '+';
    const int printed = wellFormed ? (digits[9] - '0') * 10 + (digits[10] - '0') : 0;
    // The mantissa moves one digit to the right: the signed exponent grows by one.
    const int exponent = (positive ? printed : -printed) + 1;
    // An exponent of 100 would not fit the two digits (no float gets there).
    if (!wellFormed || exponent > 99) {
        text[0] = '\0';
        return false;
    }
    char out[kConstantNumberLength + 1];
    out[0] = length == 12 ? '-' : ' ';
    out[1] = '0';
    out[2] = '.';
    out[3] = digits[0];
    std::memcpy(out + 4, digits + 2, 5);
    out[9] = 'E';
    const int magnitude = exponent < 0 ? -exponent : exponent;
    out[10] = exponent < 0 ? '-' : '+';
    out[11] = static_cast<char>('0' + magnitude / 10);
    out[12] = static_cast<char>('0' + magnitude % 10);
    out[kConstantNumberLength] = '\0';
    std::memcpy(text, out, sizeof out);
    return true;
}

void FormatConstantValue(float value, char* out) {
    char printed[64];
    text_io::FormatScientific5(static_cast<double>(value), printed, sizeof printed);
    // Text too long for the caller's buffer is emptied before the copy. FormatConstant then
    // rejects it, as it does the text of an infinity or a NaN, so out ends up empty.
    if (std::strlen(printed) > kConstantNumberLength) printed[0] = '\0';
    std::memcpy(out, printed, std::strlen(printed) + 1);
    FormatConstant(out);
}

bool ReadCalibrationConstants(const char* path, float* values) {
    std::FILE* f = platform::OpenRegularFile(path, "rb");
    if (f == nullptr) return false;
    constexpr size_t kRoom = 119;
    char line[kRoom + 1];
    bool ok = true;
    for (int i = 0; i < kCalibrationConstantCount && ok; ++i) {
        // A line without its line feed is where a write was cut short.
        if (text_io::ReadLine(f, line, kRoom) != LineResult::Line || text_io::LineWasCut(f)) {
            ok = false;
            break;
        }
        const size_t length = std::strlen(line);  // a NUL byte ends the line's text
        bool spaced = false;
        for (size_t k = 0; k < 3 && k < length; ++k) spaced = spaced || line[k] == ' ';
        if (!spaced) {
            ok = false;
            break;
        }
        // Sign from the fourth character, digits from the fifth up to the next space or
        // the end of the line.
        char number[kRoom + 2];
        number[0] = length > 3 && line[3] == '-' ? '-' : '+';
        size_t n = 1;
        for (size_t k = 4; k < length && line[k] != ' '; ++k) number[n++] = line[k];
        number[n] = '\0';
        values[i] = text_io::AsciiToFloat(number);
    }
    std::fclose(f);
    return ok;
}

bool WriteCalibrationConstants(char* path, size_t pathSize, const float* values) {
    if (path == nullptr || *path == '\0') return false;
    // A name that cannot take the file (read-only, a folder, a FIFO) gives way to the fallback.
    if (!platform::CanWriteFile(path)) {
        if (!text_io::Append(path, pathSize, "1")) return false;
        if (!platform::CanWriteFile(path)) return false;
    }
    std::string text;
    char line[kConstantLineLength + 2];
    for (int i = 0; i < kCalibrationConstantCount; ++i) {
        char number[kConstantNumberLength + 1];
        FormatConstantValue(values[i], number);
        std::snprintf(line, sizeof line, "   %s   %s   %s   %s\n", number, number, number, number);
        text += line;
    }
    return platform::WriteFileAtomically(path, text.data(), text.size());
}

bool ConstantsFileComplete(const char* path) {
    float values[kCalibrationConstantCount];
    return ReadCalibrationConstants(path, values);
}

}  // namespace zantrel::calibration
