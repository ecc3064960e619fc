/*
 * Converts text between UTF-8 and UTF-16 one code point at a time. The whole-string functions loop
 * over a decoder, put U+FFFD in place of what it refuses, and pass the result to the encoder of
 * the other form. The decoders move the shared index themselves, and by at least one unit even on
 * failure, which is what ends those loops.
 */
#include "text/utf.h"

namespace zwin::text {

bool DecodeUtf8(const unsigned char* s, size_t n, size_t& i, char32_t& cp) {
    const unsigned char b = s[i];
    if (b < 0x80) {
        cp = b;
        ++i;
        return true;
    }
    size_t length;
    // The smallest code point that needs this length; a lower result is an overlong form.
    char32_t min;
    if ((b & 0xE0) == 0xC0) {
        length = 2, cp = b & 0x1F, min = 0x80;
    } else if ((b & 0xF0) == 0xE0) {
        length = 3, cp = b & 0x0F, min = 0x800;
    } else if ((b & 0xF8) == 0xF0) {
        length = 4, cp = b & 0x07, min = 0x10000;
    } else {
        ++i;
        return false;
    }
    // Must come before the loop below, which reads up to s[i + length - 1].
    if (i + length > n) {
        ++i;
        return false;
    }
    for (size_t k = 1; k < length; ++k) {
        if ((s[i + k] & 0xC0) != 0x80) {
            // Consuming just the lead byte lets the next byte start afresh: E2 41 gives one
            // failure, then "A".
            ++i;
            return false;
        }
        cp = (cp << 6) | (s[i + k] & 0x3F);
    }
    // C0 80, for example, decodes to 0, below the minimum 0x80, and is refused.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        ++i;
        return false;
    }
    i += length;
    return true;
}

bool DecodeUtf16(const char16_t* s, size_t n, size_t& i, char32_t& cp) {
    cp = s[i++];
    if (cp >= 0xD800 && cp <= 0xDBFF && i < n && s[i] >= 0xDC00 && s[i] <= 0xDFFF) {
        // D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
        cp = 0x10000 + ((cp - 0xD800) << 10) + (static_cast<char32_t>(s[i]) - 0xDC00);
        ++i;
        return true;
    }
    // A lone surrogate is still left in cp, so callers must check the result before using it.
    return cp < 0xD800 || cp > 0xDFFF;
}

int EncodeUtf8(char32_t cp, char* out) {
    if (cp < 0x80) {
        out[0] = static_cast<char>(cp);
        return 1;
    }
    if (cp < 0x800) {
        out[0] = static_cast<char>(0xC0 | (cp >> 6));
        out[1] = static_cast<char>(0x80 | (cp & 0x3F));
        return 2;
    }
    if (cp < 0x10000) {
        out[0] = static_cast<char>(0xE0 | (cp >> 12));
        out[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out[2] = static_cast<char>(0x80 | (cp & 0x3F));
        return 3;
    }
    out[0] = static_cast<char>(0xF0 | (cp >> 18));
    out[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out[3] = static_cast<char>(0x80 | (cp & 0x3F));
    return 4;
}

int EncodeUtf16(char32_t cp, char16_t* out) {
    if (cp < 0x10000) {
        out[0] = static_cast<char16_t>(cp);
        return 1;
    }
    // Leaves 20 bits, ten for each surrogate: 0x1F600 becomes 0xF600, split into 0x3D and 0x200.
    cp -= 0x10000;
    out[0] = static_cast<char16_t>(0xD800 + (cp >> 10));
    out[1] = static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
    return 2;
}

std::string Narrow(const char16_t* text) {
    std::string out;
    if (text == nullptr) return out;
    size_t n = 0;
    while (text[n] != 0) ++n;
    for (size_t i = 0; i < n;) {
        char32_t cp;
        if (!DecodeUtf16(text, n, i, cp)) cp = kReplacement;
        char bytes[4];
        out.append(bytes, static_cast<size_t>(EncodeUtf8(cp, bytes)));
    }
    return out;
}

std::u16string Widen(const std::string& text) {
    std::u16string out;
    const unsigned char* s = reinterpret_cast<const unsigned char*>(text.data());
    // Runs to size(), so an embedded NUL is converted like other characters.
    for (size_t i = 0; i < text.size();) {
        char32_t cp;
        if (!DecodeUtf8(s, text.size(), i, cp)) cp = kReplacement;
        char16_t units[2];
        out.append(units, static_cast<size_t>(EncodeUtf16(cp, units)));
    }
    return out;
}

}  // namespace zwin::text
